// Workspace mode, the "channels view": the sidebar in sections, channel headers, mentions, the
// thread pane, pins, the mention popup and the quick switcher; task request cards; and the dialogs
// of workspace mode (channels, conversation settings, pins, notifications, sections, the settings
// switch and systems in the safety panel). Every rule lives in the backend: this script draws its
// answers and sends the person's choices. While workspace mode is off every hook leaves the plain
// page as it is, except task cards and the archived banner. Text written by others is set as text.
import { convs, current, me } from './store.js';
import { $, devName, el, errCode, errText, extensionPoints, feature, fmtTime, iconTitle, isAndroid, isolated, isolatedList, isolatedText, shortDev, show } from './app.js';
import { alertBox, ask, invoke } from './backend.js';
import { avatarFor, convById, refreshList, rowLabel, ttlLabel } from './list.js';
import { openConv, renderChat } from './chat.js';
import { openSafety } from './dialogs.js';
import { msgCache } from './rich.js';

/* ---------- constants ---------- */

const WS_UNMUTED = 18446744073709551615;       // muted until unmuted (arrives as 2^64)
const WS_UNMUTED_FROM = 9007199254740992;      // any mute at or above this is until unmuted
const WS_LARGE_CHANNEL = 8;                    // a channel with more members is large
const WS_MENTIONS_MAX = 50;
const WS_SWITCH_MAX = 30;
const WS_POPUP_MAX = 8;
const WS_FIRST_ROWS = 40;                       // sidebar rows drawn before the first paint
const WS_POPUP_BLUR_MS = 150;
const WS_BOX_MAX_PX = 140;
const WS_KEYWORDS_MAX = 50;
const WS_ANSWER_MAX = 1000;
const WS_COLLAPSED_KEY = 'zolt.ws.collapsed';
const WS_ARCHIVED_OPEN = 'archived-open';
const WS_SECTION_TITLES = { starred: 'Starred', channels: 'Channels', direct: 'Direct messages', systems: 'Systems', archived: 'Archived' };
const WS_LEVEL_TEXTS = { all: 'All new messages', mentions: 'Mentions and keywords only', none: 'Nothing' };
const WS_MUTES = [['1 hour', 3600000], ['8 hours', 28800000], ['24 hours', 86400000], ['1 week', 604800000]];
const WS_EVERYONE = ['channel', 'here', 'everyone'];

/* ---------- page state ---------- */

const wsState = {
  ws: null,  // the page's copy of the workspace preferences, or null
  wsThreadRoot: null,  // the open thread's root message id
  wsThreadConv: null,  // and its conversation
  wsThreadGen: 0,  // a newer rendering of the pane drops the answers of an older one
  wsInPane: false,  // set while the thread pane (or the console's pane) renders messages
  wsHeld: null,  // {id, key}: the section the open conversation keeps until it is closed
  wsSideGen: 0,  // a newer drawing of the sidebar drops the rows an older one left to draw
  wsPop: null,  // {box, items, at, token, sel, el}
  wsPopBlur: null,
  wsSwitchSel: 0,
  wsSwitchHits: [],
  wsCountdownTimer: null,
  wsAcct: null,  // working copy: {people, systems} while the dialog is open
  wsAcctBase: null,  // the record the dialog opened with: only what differs from it is sent
  wsSafetyWho: null,
};
const wsRefusals = new Map();  // request message id -> refusal text of a failed answer (this window)

/* ---------- small helpers ---------- */

const wsMe = () => (me && me.account) || '';
const wsFeature = (name) => (typeof feature === 'function' ? feature(name) : undefined);

function wsPlural(n, one, many) {
  return n + ' ' + (n === 1 ? one : many);
}

// A full-width glyph kept as the text but drawn as its plain form (few fonts here carry it).
function wsWide(glyph, cls) {
  return el('span', cls, glyph);
}

function wsButton(label, cls, run) {
  const b = el('button', cls || 'ghost tight', label);
  b.type = 'button';
  if (run) b.addEventListener('click', (e) => { e.stopPropagation(); run(e); });
  return b;
}

// The local-storage value of `key`, or `fallback` when it cannot be read.
function wsStoreGet(key, fallback) {
  try {
    const v = JSON.parse(window.localStorage.getItem(key));
    return v && typeof v === 'object' && !Array.isArray(v) ? v : fallback;
  } catch (_) {
    return fallback;
  }
}

function wsStoreSet(key, value) {
  try { window.localStorage.setItem(key, JSON.stringify(value)); } catch (_) { /* storage is optional */ }
}

function wsIsMac() {
  return /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent || '');
}

/* ---------- preferences ---------- */

function wsOn() {
  return !!(wsState.ws && wsState.ws.enabled);
}

function wsRootClass() {
  if (typeof document !== 'undefined') document.documentElement.classList.toggle('ws', wsOn());
}

async function wsLoad() {
  try {
    const p = await invoke('ws_prefs');
    wsState.ws = p && typeof p === 'object' ? p : null;
  } catch (_) {
    wsState.ws = null;
  }
  wsRootClass();
  return wsState.ws;
}

function wsReset() {
  wsState.ws = null;
  wsState.wsHeld = null;
  wsThreadClose();
  wsRootClass();
}

// A change of the workspace preferences. Only what the person changed is sent: the record is read
// again first and the patch laid over that fresh copy, so a grant or a section that another device
// added since this page last read the record is kept. `patch` is an object, or a function of the
// fresh record that answers one (for changes inside a map, such as a system's notify).
async function wsSave(patch) {
  let base = wsState.ws;
  try {
    const fresh = await invoke('ws_prefs');
    if (fresh && typeof fresh === 'object') base = fresh;
  } catch (_) { /* the page's copy stands in */ }
  if (!base) throw new Error('Not available yet: sign in first.');
  const change = typeof patch === 'function' ? patch(base) : patch;
  const record = Object.assign({}, base, change, { updated: Date.now() });
  if (record.dnd === null || record.dnd === undefined) delete record.dnd;  // no quiet hours
  await invoke('ws_set_prefs', { prefs: record });
  wsState.ws = record;
  wsRootClass();
  return record;
}

// A conversation's own preferences, read normalised.
function wsConvPrefs(c) {
  const p = (c && c.prefs) || {};
  return {
    hidden: !!p.hidden,
    starred: !!p.starred,
    section: p.section === undefined || p.section === '' ? null : p.section,
    notify: p.notify === undefined ? null : p.notify,
    mute_until: p.mute_until === undefined || p.mute_until === 0 ? null : p.mute_until,
    people: p.people && typeof p.people === 'object' ? p.people : {},
    updated: p.updated || 0,
  };
}

async function wsConvSave(c, patch) {
  const prefs = Object.assign(wsConvPrefs(c), patch, { updated: Date.now() });
  await invoke('conv_set_prefs', { conversation: c.id, prefs });
  c.prefs = prefs;
  const mine = typeof convById === 'function' ? convById(c.id) : null;
  if (mine && mine !== c) mine.prefs = prefs;
  return prefs;
}

/* ---------- names and levels ---------- */

function isChannel(c) {
  return !!c && c.kind === 'channel';
}

function wsOthers(c) {
  const mine = wsMe();
  return ((c && c.members) || []).filter((m) => m !== mine);
}

function convName(c) {
  if (!c) return '';
  let name = c.title;
  if (!name) {
    const others = wsOthers(c);
    name = others.length ? others.join(', ') : 'just you';
  }
  return wsOn() && isChannel(c) ? '#' + name : name;
}

function wsSystemOf(c) {
  if (!c || isChannel(c) || !wsState.ws || !wsState.ws.systems) return null;
  return wsOthers(c).find((m) => Object.prototype.hasOwnProperty.call(wsState.ws.systems, m)) || null;
}

function isMuted(c, now = Date.now()) {
  const until = wsConvPrefs(c).mute_until;
  return until !== null && until > now;
}

function wsUntilUnmuted(until) {
  return until !== null && until >= WS_UNMUTED_FROM;
}

function wsDefaultLevel(c) {
  if (!wsState.ws) return 'all';
  const n = ((c && c.members) || []).length;
  if (isChannel(c) && n > WS_LARGE_CHANNEL) return wsState.ws.default_channel || 'all';
  if (!isChannel(c) && n <= 2) return wsState.ws.default_direct || 'all';
  return wsState.ws.default_group || 'all';
}

function wsLevel(c) {
  return wsConvPrefs(c).notify || wsDefaultLevel(c);
}

/* ---------- sections ---------- */

function wsArchivedFor(c) {
  return !!(c && (c.archived || wsConvPrefs(c).hidden));
}

// The section a conversation goes to, by the first rule that fits.
function wsSectionKey(c, openId) {
  const p = wsConvPrefs(c);
  if (wsArchivedFor(c) && c.id !== openId) return 'archived';
  if (p.starred) return 'starred';
  if (p.section !== null && wsState.ws && Array.isArray(wsState.ws.sections) && wsState.ws.sections.includes(p.section)) return 'u:' + p.section;
  if (wsSystemOf(c)) return 'systems';
  if (isChannel(c)) return 'channels';
  return 'direct';
}

// The sections in their order, each with its conversations sorted; the open conversation keeps the
// section it had when it was opened.
function wsPlace(list, openId) {
  const keys = ['starred', ...((wsState.ws && wsState.ws.sections) || []).map((s) => 'u:' + s), 'channels', 'direct', 'systems', 'archived'];
  const by = new Map(keys.map((k) => [k, []]));
  if (!openId) wsState.wsHeld = null;
  for (const c of list) {
    let key = wsSectionKey(c, openId);
    if (c.id === openId) {
      if (wsState.wsHeld && wsState.wsHeld.id === openId && by.has(wsState.wsHeld.key)) key = wsState.wsHeld.key;
      else wsState.wsHeld = { id: openId, key };
    }
    by.get(key).push(c);
  }
  const collator = typeof Intl !== 'undefined' ? new Intl.Collator() : null;
  const nameOf = (c) => c.title || convName(c);
  for (const [key, items] of by) {
    if (key === 'channels') items.sort((a, b) => (collator ? collator.compare(nameOf(a), nameOf(b)) : nameOf(a) < nameOf(b) ? -1 : 1));
    else items.sort((a, b) => (b.last_ts || 0) - (a.last_ts || 0));
  }
  const out = [];
  for (const key of keys) {
    const items = by.get(key);
    if (!items.length && (key === 'starred' || key === 'systems' || key === 'archived')) continue;
    out.push({ key, title: key.startsWith('u:') ? key.slice(2) : WS_SECTION_TITLES[key], items });
  }
  return out;
}

/* ---------- mentions ---------- */

const WS_MENTION_RE = /(?<![\p{L}\p{N}_@])@([\p{L}\p{N}][\p{L}\p{N}._-]*)(?:@([\p{L}\p{N}](?:[\p{L}\p{N}.-]*[\p{L}\p{N}])?))?/gu;

// Every mention written in a text: where it stands, its name and its home (or null).
function wsFindMentions(text) {
  const out = [];
  for (const m of String(text || '').matchAll(WS_MENTION_RE)) {
    out.push({ start: m.index, end: m.index + m[0].length, name: m[1], home: m[2] || null });
  }
  return out;
}

// What a mention means in a conversation: "*", an account, "@" and a group handle, or null.
function wsResolveMention(name, home, members, groupOf) {
  const n = String(name).toLowerCase();
  const local = (a) => String(a).slice(0, String(a).indexOf('@'));
  if (home) {
    const account = n + '@' + String(home).toLowerCase();
    return members.includes(account) ? account : null;
  }
  if (WS_EVERYONE.includes(n)) return '*';
  const member = members.find((m) => local(m) === n);
  if (!member && groupOf) {
    const g = groupOf(n);
    if (g) return g;
  }
  return member || null;
}

function wsGroupLookup(c) {
  const f = wsFeature('groupMention');
  return f ? (token) => f(token, c) : null;
}

// The mentions sent with a text: the distinct resolved values in order, at most 50.
function wsMentionsOf(text, c) {
  const members = ((c && c.members) || []).map((m) => String(m).toLowerCase());
  const groupOf = wsGroupLookup(c);
  const out = [];
  for (const m of wsFindMentions(text)) {
    const v = wsResolveMention(m.name, m.home, members, groupOf);
    if (v && !out.includes(v)) out.push(v);
    if (out.length >= WS_MENTIONS_MAX) break;
  }
  return out;
}

/* ---------- sidebar ---------- */

function wsSideEls() {
  let side = $('ws-side');
  if (side) return { side, tools: $('ws-tools') };
  const list = $('list');
  if (!list) return { side: null, tools: null };
  const tools = el('div', 'ws-tools hidden');
  tools.id = 'ws-tools';
  const jump = wsButton('Jump to…', 'ghost tight ws-jump', () => wsSwitchOpen());
  jump.id = 'ws-jump';
  jump.append(el('span', 'ws-key', wsIsMac() ? '⌘K' : 'Ctrl K'));
  const chans = wsButton('#', 'ghost tight', () => wsBrowseOrPage());
  chans.id = 'ws-channels';
  iconTitle(chans, 'Channels');
  const add = wsButton('', 'ghost tight', () => wsNewChannel());
  add.append(wsWide('＃', 'fwh'), wsWide('＋', 'fw'));
  add.id = 'ws-newchan';
  iconTitle(add, 'New channel');
  tools.append(jump, chans, add);
  side = el('div', 'ws-side hidden');
  side.id = 'ws-side';
  const ul = $('convs');
  list.insertBefore(tools, ul);
  list.insertBefore(side, ul.nextSibling);
  return { side, tools };
}

// "#" opens the selected workspace's channel page, or without one the channel browser.
function wsBrowseOrPage() {
  const sel = wsFeature('teamSel');
  const page = wsFeature('teamPageOpen');
  let team = null;
  try { team = sel ? sel() : null; } catch (_) { team = null; }
  if (team && page) page(team, 'channels');
  else wsBrowseOpen();
}

function wsCollapsed() {
  return wsStoreGet(WS_COLLAPSED_KEY, {});
}

function wsIsCollapsed(key, store) {
  if (key === 'archived') return !store[WS_ARCHIVED_OPEN];
  return !!store[key];
}

function wsToggleSection(key) {
  const store = wsCollapsed();
  const k = key === 'archived' ? WS_ARCHIVED_OPEN : key;
  if (store[k]) delete store[k];
  else store[k] = true;
  wsStoreSet(WS_COLLAPSED_KEY, store);
  wsSidebar();
}

function wsShown(list) {
  const f = wsFeature('teamShows');
  if (!f) return list;
  return list.filter((c) => { try { return f(c) !== false; } catch (_) { return true; } });
}

function wsSidebar() {
  const { side, tools } = wsSideEls();
  if (!side) return false;
  if (!wsOn()) {
    show(side, false);
    show(tools, false);
    show('convs', true);
    return false;
  }
  show('convs', false);
  show('convs-empty', false);
  show(side, true);
  show(tools, true);
  const store = wsCollapsed();
  const frag = document.createDocumentFragment();
  // The first rows are drawn at once and the rest right after that frame, so a workspace of
  // hundreds of channels is on screen as fast as a small one; a newer drawing drops the rest.
  const gen = ++wsState.wsSideGen;
  let budget = WS_FIRST_ROWS;
  const later = [];
  const active = /** @type {HTMLElement} */ (document.activeElement);
  const focusedConv = active && side.contains(active) && active.dataset ? active.dataset.conv : null;
  for (const s of wsPlace(wsShown(convs), current)) {
    const sect = el('section', 'ws-sect');
    sect.dataset.key = s.key;
    const head = el('div', 'ws-sect-head');
    const closed = wsIsCollapsed(s.key, store);
    const toggle = wsButton((closed ? '▸ ' : '▾ '), 'ws-sect-btn', () => wsToggleSection(s.key));
    toggle.append(s.title);
    toggle.setAttribute('aria-expanded', String(!closed));
    if (closed) {
      const unread = s.items.reduce((n, c) => n + (c.unread || 0), 0);
      if (unread) toggle.append(el('span', 'badge-n', unread));
    }
    head.append(toggle);
    if (s.key === 'channels') {
      const plus = wsButton('', 'icon ws-plus', () => wsNewChannel());
      plus.append(wsWide('＋', 'fw'));
      iconTitle(plus, 'New channel');
      head.append(plus);
    } else if (s.key.startsWith('u:')) {
      const plus = wsButton('', 'icon ws-plus', () => wsSectionsOpen());
      plus.append(wsWide('＋', 'fw'));
      iconTitle(plus, 'Sidebar sections');
      head.append(plus);
    }
    sect.append(head);
    if (!closed) {
      const ul = el('ul', 'convs ws-rows');
      const first = s.items.slice(0, Math.max(0, budget));
      budget -= first.length;
      for (const c of first) ul.append(wsRow(c));
      if (!s.items.length) {
        const empty = s.key === 'channels' ? 'No channels yet' : s.key === 'direct' ? 'No conversations yet' : 'Empty';
        ul.append(el('li', 'ws-empty faint small', empty));
      }
      const rest = s.items.slice(first.length);
      if (rest.length) later.push({ ul, rest, channels: s.key === 'channels' });
      else if (s.key === 'channels') wsSideExtra(ul);
      sect.append(ul);
    }
    frag.append(sect);
  }
  side.replaceChildren(frag);
  const refocus = () => {
    const again = focusedConv ? side.querySelector('li[data-conv="' + CSS.escape(focusedConv) + '"]') : null;
    if (again && document.activeElement !== again) again.focus({ preventScroll: true });
  };
  refocus();
  if (later.length) {
    requestAnimationFrame(() => setTimeout(() => {
      if (gen !== wsState.wsSideGen) return;
      for (const part of later) {
        const f = document.createDocumentFragment();
        for (const c of part.rest) f.append(wsRow(c));
        part.ul.append(f);
        if (part.channels) wsSideExtra(part.ul);
      }
      refocus();
    }, 0));
  }
  return true;
}

// The workspace script's extra rows at the end of an open Channels section.
function wsSideExtra(ul) {
  const extra = wsFeature('teamSidebarExtra');
  if (!extra) return;
  try {
    const row = extra(ul);
    if (row && !row.isConnected) ul.append(row);
  } catch (_) { /* its own rows */ }
}

function wsRow(c) {
  const li = el('li', 'conv ws-row');
  li.dataset.conv = c.id;
  const muted = isMuted(c);
  if (c.id === current) li.classList.add('sel');
  if (c.unread) li.classList.add('unread');
  if (muted) li.classList.add('muted');
  const others = wsOthers(c);
  if (isChannel(c)) li.append(el('span', 'ws-hash mono', '#'));
  else li.append(typeof avatarFor === 'function' ? avatarFor(others.length === 1 ? others[0] : (c.title || 'group'), 'sm') : el('span', 'av'));
  li.lastChild.setAttribute('aria-hidden', 'true');
  const text = el('div', 'txt');
  const t = el('div', 't');
  if (c.alert) { t.classList.add('a'); t.append('⚠ '); }
  t.append(isolated(isChannel(c) ? (c.title || 'channel') : convName(c)));
  const tag = wsFeature('teamTag');
  if (tag) { try { const x = tag(c); if (x) t.append(x); } catch (_) { /* decoration only */ } }
  if (c.archived) t.append(el('span', 'tag', 'read-only'));
  text.append(t);
  li.append(text);
  const end = el('span', 'ws-end');
  if (muted) end.append(el('span', 'ws-muted', '🔕'));
  if (c.mentions) {
    const at = el('span', 'badge-n ws-at', '@' + c.mentions);
    at.title = wsPlural(c.mentions, 'mention', 'mentions');
    end.append(at);
  } else if (c.unread) {
    end.append(el('span', 'badge-n', c.unread));
  }
  li.append(end);
  // What a screen reader says: the name with its counts and marks in words.
  const name = isChannel(c) ? '#' + (c.title || 'channel') : convName(c);
  let label = typeof rowLabel === 'function' ? rowLabel(name, c) : name;
  if (muted) label += ', muted';
  if (c.archived) label += ', read-only';
  li.setAttribute('aria-label', label);
  if (isChannel(c)) li.title = c.topic ? '#' + (c.title || 'channel') + ': ' + c.topic : '#' + (c.title || 'channel');
  else li.title = (c.members || []).join(', ');
  const wire = wsFeature('convRow');
  if (wire) wire(li, c, () => openConv(c.id));
  else {
    li.tabIndex = 0;
    li.addEventListener('click', () => openConv(c.id));
    li.addEventListener('keydown', (e) => { if (e.key === 'Enter') openConv(c.id); });
  }
  return li;
}

/* ---------- chat header ---------- */

function wsHeaderEls() {
  let bell = $('ws-bell');
  if (bell) return;
  const info = $('btn-info');
  if (!info) return;
  const bar = info.parentNode;
  // Before the call buttons when the call script put them there: those stay next to the details.
  const call = $('btn-call-voice');
  const at = call && call.parentNode === bar ? call : info;
  const make = (id, label, title, run) => {
    const b = wsButton(label, 'icon ws-only', run);
    b.id = id;
    iconTitle(b, title);
    bar.insertBefore(b, at);
    return b;
  };
  make('ws-members', '', 'Members', () => wsConvOpen(true));
  make('ws-pins', '📌', 'Pinned messages', () => wsPinsOpen());
  bell = make('ws-bell', '🔔', 'Notifications', () => wsNotifyOpen());
  make('ws-settings', '⚙', 'Conversation settings', () => wsConvOpen(false));
  const banner = el('div', 'banner ws-archived hidden');
  banner.id = 'ws-archived';
  banner.append(el('span', 'ws-archived-text', 'Archived: this conversation is read-only for everyone. '));
  const un = wsButton('Unarchive', 'ghost tight', () => wsUnarchiveBanner());
  un.id = 'ws-unarchive';
  banner.append(un, el('span', 'err ws-archived-err'));
  const alert = $('chat-alert');
  alert.parentNode.insertBefore(banner, alert.nextSibling);
}

async function wsUnarchiveBanner() {
  const c = convById(current);
  if (!c) return;
  const line = document.querySelector('#ws-archived .ws-archived-err');
  if (line) line.textContent = '';
  try {
    await invoke('conv_set_archived', { conversation: c.id, archived: false });
  } catch (e) {
    if (line) line.textContent = 'Could not unarchive: ' + errText(e);
    return;
  }
  await refreshList();
  await renderChat();
}

function wsDecorateChat(c) {
  wsHeaderEls();
  if (!c) return;
  if (wsState.wsThreadConv && wsState.wsThreadConv !== c.id) wsThreadClose();
  const banner = $('ws-archived');
  if (banner) {
    show(banner, !!c.archived);
    const line = banner.querySelector('.ws-archived-err');
    if (line) line.textContent = '';
  }
  if (c.archived) show('composer', false);
  const text = $('text');
  const on = wsOn();
  for (const b of document.querySelectorAll('#chat .ws-only')) show(b, on);
  if (!on) {
    if (text) text.placeholder = 'Message';
    return;
  }
  $('chat-title').replaceChildren(isolated(convName(c)));
  const sub = $('chat-members');
  if (isChannel(c)) sub.replaceChildren(c.topic ? isolated(c.topic) : 'No topic');
  else sub.replaceChildren(isolatedList(c.members || [], ' · '));
  if (c.ttl) sub.append('  ·  disappearing ' + ttlLabel(c.ttl));
  $('ws-members').textContent = '👥 ' + ((c.members || []).length);
  $('ws-members').setAttribute('aria-label', 'Members: ' + ((c.members || []).length));
  const level = wsLevel(c);
  const muted = isMuted(c);
  const bell = $('ws-bell');
  bell.textContent = muted || level === 'none' ? '🔕' : level === 'mentions' ? '@' : '🔔';
  iconTitle(bell, muted ? 'Muted' : 'Notifications: ' + WS_LEVEL_TEXTS[level]);
  const pins = $('ws-pins');
  const n = (c.pins || []).length;
  iconTitle(pins, 'Pinned messages (' + n + ')');
  pins.classList.toggle('on', n > 0);
  iconTitle($('ws-settings'), isChannel(c) ? 'Channel settings' : 'Conversation settings');
  if (text) text.placeholder = isChannel(c) ? 'Message #' + (c.title || 'channel') : 'Message';
}

/* ---------- messages ---------- */

function wsReadOnly() {
  if (!wsOn()) return false;
  const c = convById(current);
  return !!(c && c.archived);
}

// The body of a message: in workspace mode each resolved mention is a marked span.
function wsBodyEl(m) {
  const body = el('div', 'body');
  body.dir = 'auto';
  if (m.deleted) { body.textContent = 'Message deleted'; return body; }
  const text = String(m.body || '');
  const c = convById(current);
  if (!wsOn() || !c) { body.textContent = text; return body; }
  const members = (c.members || []).map((a) => String(a).toLowerCase());
  const groupOf = wsGroupLookup(c);
  let at = 0;
  for (const found of wsFindMentions(text)) {
    const v = wsResolveMention(found.name, found.home, members, groupOf);
    if (!v) continue;
    if (found.start > at) body.append(text.slice(at, found.start));
    const span = el('span', 'ws-mention' + (v === '*' ? ' all' : v === wsMe() ? ' me' : ''), text.slice(found.start, found.end));
    span.title = v === '*' ? 'Everyone here' : v;
    body.append(span);
    at = found.end;
  }
  if (at < text.length) body.append(text.slice(at));
  return body;
}

function wsDecorateMessage(li, m) {
  if (!wsOn() || m.system) return;
  const c = convById(current);
  if (m.thread && !wsState.wsInPane) li.classList.add('ws-in-thread');
  if (m.thread && wsState.wsInPane && m.reply && m.reply.id === m.thread) {
    const q = li.querySelector(':scope > .quote');
    if (q) q.classList.add('hidden');
  }
  if (m.mentions_me) li.classList.add('ws-mentions-me');
  if (c && (c.pins || []).includes(m.id)) li.insertBefore(el('div', 'ws-pinned', '📌 Pinned'), li.firstChild);
  if (!m.thread && m.replies > 0 && !wsState.wsInPane) {
    const b = wsButton(wsPlural(m.replies, 'reply', 'replies'), 'ghost tight ws-replies', () => wsThreadOpen(m.id));
    li.append(b);
  }
}

function wsContextItems(m) {
  if (!wsOn() || m.system) return [];
  const c = convById(current);
  const archived = !!(c && c.archived);
  const items = [];
  if (!archived && !m.thread) items.push(['Reply in thread', () => wsThreadOpen(m.id)]);
  if (!archived) {
    const on = !(c && (c.pins || []).includes(m.id));
    items.push([on ? 'Pin' : 'Unpin', () => wsPin(m, on)]);
  }
  return items;
}

function wsToast(text) {
  const f = wsFeature('toast');
  if (f) f(text);
}

async function wsPin(m, on) {
  const conv = current;
  try {
    await invoke('pin', { conversation: conv, message: m.id, on });
  } catch (e) {
    wsToast((on ? 'Could not pin: ' : 'Could not unpin: ') + errText(e));
    return;
  }
  await refreshList();
  if (current === conv) wsDecorateChat(convById(conv));
  wsRedrawMessages();
}

function wsRedrawMessages() {
  const cache = typeof msgCache !== 'undefined' && msgCache instanceof Map ? msgCache : null;
  if (cache) cache.clear();
  const patch = wsFeature('patchMessages');
  if (patch) patch();
  else renderChat();
}

/* ---------- sending ---------- */

async function wsSendText(conv, text, replyTo, thread = null) {
  if (!wsOn() && !thread) {
    try {
      return await invoke('send_message', { conversation: conv, text, replyTo: replyTo || null });
    } catch (e) {
      // A backend without the reply-capable send still sends a text without a reply.
      if (!replyTo && errCode(e) === 'not_yet') return invoke('send_text', { conversation: conv, text });
      throw e;
    }
  }
  const c = convById(conv);
  return invoke('send_rich', { conversation: conv, text, replyTo: replyTo || null, thread: thread || null, mentions: wsMentionsOf(text, c) });
}

/* ---------- thread pane ---------- */

function wsPaneEls() {
  let pane = $('ws-thread');
  if (pane) return pane;
  pane = el('aside', 'pane ws-thread hidden');
  pane.id = 'ws-thread';
  pane.setAttribute('aria-label', 'Thread');
  const bar = el('div', 'bar');
  const back = wsButton('‹', 'icon ws-thread-back', () => wsThreadClose());
  back.title = 'Back';
  back.setAttribute('aria-label', back.title);
  const box = el('div', 'titlebox');
  const head = el('div', null, 'Thread');
  const where = el('div', 'faint tiny mono');
  where.id = 'ws-thread-conv';
  box.append(head, where);
  const x = wsButton('✕', 'icon', () => wsThreadClose());
  x.id = 'ws-thread-x';
  x.title = 'Close the thread';
  x.setAttribute('aria-label', x.title);
  bar.append(back, box, el('div', 'spacer'), x);
  const ol = el('ol', 'msgs ws-thread-msgs');
  ol.id = 'ws-thread-msgs';
  const form = el('form', 'composer ws-thread-form');
  form.id = 'ws-thread-form';
  const ta = el('textarea');
  ta.id = 'ws-thread-text';
  ta.rows = 1;
  ta.placeholder = 'Reply in thread';
  ta.setAttribute('aria-label', 'Reply in thread');
  ta.maxLength = 16000;
  const send = el('button', null, 'Send');
  send.type = 'submit';
  send.id = 'ws-thread-send';
  form.append(ta, send);
  const err = el('div', 'err pad');
  err.id = 'ws-thread-err';
  err.setAttribute('role', 'alert');
  pane.append(bar, ol, form, err);
  $('main').append(pane);
  form.addEventListener('submit', (e) => { e.preventDefault(); wsThreadSend(); });
  ta.addEventListener('input', () => wsGrow(ta));
  ta.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !isAndroid && !e.isComposing) { e.preventDefault(); wsThreadSend(); }
    else if (e.key === 'Escape' && !wsPopupOpen()) { e.preventDefault(); wsThreadClose(); }
  });
  wsPopupAttach(ta);
  return pane;
}

function wsGrow(ta) {
  ta.style.height = 'auto';
  ta.style.height = Math.min(ta.scrollHeight + ta.offsetHeight - ta.clientHeight, WS_BOX_MAX_PX) + 'px';
}

async function wsThreadOpen(root) {
  if (!current) return;
  const pane = wsPaneEls();
  wsState.wsThreadRoot = root;
  wsState.wsThreadConv = current;
  $('main').classList.add('threading');
  show(pane, true);
  const c = convById(current);
  $('ws-thread-conv').replaceChildren(isolated(c ? convName(c) : ''));
  $('ws-thread-err').textContent = '';
  await wsThreadRender();
  if (!isAndroid && wsState.wsThreadRoot === root) $('ws-thread-text').focus();
}

function wsThreadClose() {
  wsState.wsThreadRoot = null;
  wsState.wsThreadConv = null;
  wsState.wsThreadGen++;
  const pane = typeof document !== 'undefined' ? document.getElementById('ws-thread') : null;
  if (!pane) return;
  show(pane, false);
  $('main').classList.remove('threading');
  $('ws-thread-msgs').replaceChildren();
  $('ws-thread-text').value = '';
}

// Messages drawn by the page's renderer with thread replies shown.
function wsRenderInPane(list) {
  const draw = wsFeature('renderMessage');
  wsState.wsInPane = true;
  try {
    return list.map((m) => (draw ? draw(m) : el('li', 'msg', m.body)));
  } finally {
    wsState.wsInPane = false;
  }
}

async function wsThreadRender() {
  const root = wsState.wsThreadRoot;
  const conv = wsState.wsThreadConv;
  if (!root || !conv) return;
  const gen = ++wsState.wsThreadGen;
  let list;
  try {
    list = await invoke('thread_messages', { conversation: conv, root });
  } catch (_) {
    list = [];
  }
  if (gen !== wsState.wsThreadGen || root !== wsState.wsThreadRoot) return;  // another thread was opened meanwhile
  if (!Array.isArray(list)) list = [];
  const first = list.length && list[0].id === root ? list[0] : null;
  const replies = first ? list.slice(1) : list;
  const ol = $('ws-thread-msgs');
  const items = [];
  if (first) items.push(...wsRenderInPane([first]));
  else items.push(el('li', 'sys', 'The first message of this thread is no longer here.'));
  items.push(el('li', 'sys ws-count', wsPlural(replies.length, 'reply', 'replies')));
  items.push(...wsRenderInPane(replies));
  ol.replaceChildren(...items);
  ol.scrollTop = ol.scrollHeight;
  const c = convById(conv);
  const post = wsFeature('canPostIn');
  const can = !!(c && c.active && !c.archived && (!post || post(c) !== false));
  show('ws-thread-form', can);
}

async function wsThreadSend() {
  const ta = $('ws-thread-text');
  const text = ta.value;
  const root = wsState.wsThreadRoot;
  const conv = wsState.wsThreadConv;
  if (!root || !conv || !text.trim()) return;
  $('ws-thread-err').textContent = '';
  const sendBtn = $('ws-thread-send');
  sendBtn.disabled = true;
  try {
    await wsSendText(conv, text, root, root);
    ta.value = '';
    wsGrow(ta);
  } catch (e) {
    const t = errText(e);
    if (errCode(e) === 'queued') { ta.value = ''; wsGrow(ta); }  // it waits in the outbox
    else $('ws-thread-err').textContent = 'Not sent: ' + t;
  } finally {
    sendBtn.disabled = false;
  }
  await wsThreadRender();
  if (current === conv) {
    await refreshList();
    wsRedrawMessages();
  }
}

/* ---------- mention popup ---------- */


function wsPopupOpen() {
  return !!(wsState.wsPop && wsState.wsPop.el && wsState.wsPop.el.isConnected);
}

function wsPopupClose() {
  if (wsState.wsPop && wsState.wsPop.el) wsState.wsPop.el.remove();
  wsState.wsPop = null;
}

// The mention being typed before the caret: its start and text, or null.
function wsTypedMention(before) {
  const m = /(?:^|[\s(])@([\p{L}\p{N}._-]*)$/u.exec(before);
  if (!m) return null;
  return { at: before.length - m[1].length - 1, token: m[1] };
}

// Candidates of the popup for a typed prefix: [{insert, label}], at most 8.
function wsCandidates(c, typed) {
  const t = String(typed).toLowerCase();
  const mine = wsMe();
  const local = (a) => a.slice(0, a.indexOf('@'));
  const people = ((c && c.members) || []).filter((a) => a !== mine)
    .filter((a) => a.toLowerCase().startsWith(t) || local(a).toLowerCase().includes(t));
  const count = new Map();
  for (const a of people) count.set(local(a).toLowerCase(), (count.get(local(a).toLowerCase()) || 0) + 1);
  const out = people.map((a) => ({ insert: count.get(local(a).toLowerCase()) > 1 ? a : local(a), label: a }));
  for (const w of ['channel', 'here']) if (w.startsWith(t)) out.push({ insert: w, label: '@' + w + ': everyone in this conversation' });
  const groups = wsFeature('groupCandidates');
  if (groups) {
    try {
      for (const g of groups(c, t) || []) out.push({ insert: String(g.insert || g.handle || '').replace(/^@/, ''), label: g.label });
    } catch (_) { /* no groups */ }
  }
  return out.slice(0, WS_POPUP_MAX);
}

function wsPopupUpdate(box) {
  if (!wsOn()) { wsPopupClose(); return; }
  const caret = box.selectionStart;
  const typed = wsTypedMention(box.value.slice(0, caret));
  const c = convById(current);
  if (!typed || !c) { wsPopupClose(); return; }
  const items = wsCandidates(c, typed.token);
  if (!items.length) { wsPopupClose(); return; }
  if (wsState.wsPop && wsState.wsPop.box !== box) wsPopupClose();
  const pop = (wsState.wsPop && wsState.wsPop.el) || el('ul', 'ws-pop');
  pop.id = 'ws-pop';
  pop.setAttribute('role', 'listbox');
  wsState.wsPop = { box, items, at: typed.at, token: typed.token, sel: 0, el: pop };
  wsPopupDraw();
  if (!pop.isConnected) {
    box.parentNode.append(pop);
  }
}

function wsPopupDraw() {
  const pop = wsState.wsPop.el;
  pop.replaceChildren();
  wsState.wsPop.items.forEach((it, i) => {
    const li = el('li', i === wsState.wsPop.sel ? 'sel' : null);
    li.setAttribute('role', 'option');
    li.append(isolated(it.label));
    li.addEventListener('mousedown', (e) => { e.preventDefault(); wsState.wsPop.sel = i; wsPopupInsert(); });
    pop.append(li);
  });
}

function wsPopupInsert() {
  if (!wsState.wsPop) return;
  const { box, at, token } = wsState.wsPop;
  const it = wsState.wsPop.items[wsState.wsPop.sel];
  const end = at + 1 + token.length;
  const text = '@' + it.insert + ' ';
  box.value = box.value.slice(0, at) + text + box.value.slice(end);
  const caret = at + text.length;
  box.setSelectionRange(caret, caret);
  wsPopupClose();
  box.dispatchEvent(new Event('input'));
}

// The popup's keys, before the composer's own (Enter sends there).
function wsPopupKeys(e) {
  if (!wsPopupOpen() || e.target !== wsState.wsPop.box) return;
  const n = wsState.wsPop.items.length;
  if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    wsState.wsPop.sel = (wsState.wsPop.sel + (e.key === 'ArrowDown' ? 1 : n - 1)) % n;
    wsPopupDraw();
  } else if (e.key === 'Enter' || e.key === 'Tab') {
    wsPopupInsert();
  } else if (e.key === 'Escape') {
    wsPopupClose();
  } else {
    return;
  }
  e.preventDefault();
  e.stopImmediatePropagation();
}

function wsPopupAttach(box) {
  if (!box || box.dataset.wsPop) return;
  box.dataset.wsPop = '1';
  box.addEventListener('input', () => wsPopupUpdate(box));
  box.addEventListener('blur', () => {
    clearTimeout(wsState.wsPopBlur);
    wsState.wsPopBlur = setTimeout(() => { if (document.activeElement !== box && wsState.wsPop && wsState.wsPop.box === box) wsPopupClose(); }, WS_POPUP_BLUR_MS);
  });
}

/* ---------- quick switcher ---------- */

// The conversations matching a query, best first, at most 30.
function wsSwitchMatches(list, query) {
  const q = String(query || '').trim().toLowerCase().replace(/^#/, '');
  const hit = (c) => !q || String(c.title || '').toLowerCase().includes(q)
    || (c.members || []).some((m) => String(m).toLowerCase().includes(q)) || String(c.topic || '').toLowerCase().includes(q);
  return list.filter(hit)
    .sort((a, b) => (b.mentions || 0) - (a.mentions || 0) || (b.unread || 0) - (a.unread || 0) || (b.last_ts || 0) - (a.last_ts || 0))
    .slice(0, WS_SWITCH_MAX);
}


function wsDialog(id, cls, title) {
  let d = $(id);
  if (d) return d;
  d = el('dialog', cls || null);
  d.id = id;
  if (title) d.append(el('h3', null, title));
  document.body.append(d);
  return d;
}

function wsSwitchEls() {
  let d = $('dlg-ws-switch');
  if (d) return d;
  d = wsDialog('dlg-ws-switch', 'ws-switch', null);
  const q = el('input');
  q.id = 'ws-switch-q';
  q.placeholder = 'Jump to a conversation';
  q.autocomplete = 'off';
  q.spellcheck = false;
  // A combo box over a list box, the chosen row its active option.
  q.setAttribute('role', 'combobox');
  q.setAttribute('aria-label', 'Jump to a conversation');
  q.setAttribute('aria-expanded', 'true');
  q.setAttribute('aria-controls', 'ws-switch-list');
  q.setAttribute('aria-autocomplete', 'list');
  const ul = el('ul', 'chooser');
  ul.id = 'ws-switch-list';
  ul.setAttribute('role', 'listbox');
  ul.setAttribute('aria-label', 'Conversations');
  d.append(q, ul);
  q.addEventListener('input', () => { wsState.wsSwitchSel = 0; wsSwitchDraw(); });
  q.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const n = wsState.wsSwitchHits.length;
      if (n) wsState.wsSwitchSel = (wsState.wsSwitchSel + (e.key === 'ArrowDown' ? 1 : n - 1)) % n;
      wsSwitchDraw();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      const c = wsState.wsSwitchHits[wsState.wsSwitchSel];
      if (c) wsSwitchGo(c);
    }
  });
  return d;
}

function wsSwitchDraw() {
  const ul = $('ws-switch-list');
  wsState.wsSwitchHits = wsSwitchMatches(convs, $('ws-switch-q').value);
  ul.replaceChildren();
  const q = $('ws-switch-q');
  if (!wsState.wsSwitchHits.length) {
    const none = el('li', 'faint', 'Nothing matches');
    none.setAttribute('role', 'option');
    none.setAttribute('aria-disabled', 'true');
    ul.append(none);
    q.removeAttribute('aria-activedescendant');
    return;
  }
  wsState.wsSwitchHits.forEach((c, i) => {
    const li = el('li', i === wsState.wsSwitchSel ? 'sel' : null);
    li.dataset.conv = c.id;
    li.id = 'ws-switch-opt-' + i;
    li.setAttribute('role', 'option');
    li.setAttribute('aria-selected', String(i === wsState.wsSwitchSel));
    if (i === wsState.wsSwitchSel) q.setAttribute('aria-activedescendant', li.id);
    li.append(el('span', 'mono', isChannel(c) ? '#' : '@'), ' ', isolated(isChannel(c) ? (c.title || 'channel') : convName(c)));
    if (c.archived) li.append(el('span', 'tag', 'archived'));
    else if (wsConvPrefs(c).hidden) li.append(el('span', 'tag', 'hidden'));
    if (c.mentions) li.append(el('span', 'badge-n', '@' + c.mentions));
    else if (c.unread) li.append(el('span', 'badge-n', c.unread));
    li.addEventListener('click', () => wsSwitchGo(c));
    ul.append(li);
  });
}

function wsSwitchGo(c) {
  $('dlg-ws-switch').close();
  openConv(c.id);
}

function wsSwitchOpen() {
  const d = wsSwitchEls();
  if (d.open) { d.close(); return; }
  $('ws-switch-q').value = '';
  wsState.wsSwitchSel = 0;
  wsSwitchDraw();
  d.showModal();
  $('ws-switch-q').focus();
}

function wsKeys(e) {
  wsPopupKeys(e);
  if (e.defaultPrevented) return;
  if ((e.key === 'k' || e.key === 'K') && (wsIsMac() ? e.metaKey : e.ctrlKey) && !e.shiftKey && !e.altKey) {
    if (!wsOn() || !me || !me.signed_in || $('main').classList.contains('hidden')) return;
    const sw = $('dlg-ws-switch');
    const other = [...document.querySelectorAll('dialog[open]')].some((d) => d !== sw);
    if (other || document.documentElement.classList.contains('consoling')) return;
    e.preventDefault();
    wsSwitchOpen();
  }
}

/* ---------- events ---------- */

async function wsOnEvents(list) {
  if (!Array.isArray(list)) return;
  let prefs = false;
  let reload = false;
  let pane = false;
  let pins = false;
  for (const ev of list) {
    if (!ev || typeof ev !== 'object') continue;
    const open = ev.conversation !== undefined && ev.conversation === current;
    if (ev.kind === 'workspace') prefs = true;
    else if (ev.kind === 'pins' && open) { reload = true; pins = true; }
    else if (ev.kind === 'answer' && (open || ev.conversation === wsState.wsThreadConv)) {
      reload = true;
      pins = true;
      const cache = typeof msgCache !== 'undefined' && msgCache instanceof Map ? msgCache : null;
      if (cache) cache.delete(ev.id);
      if (wsState.wsThreadRoot) pane = true;
    } else if (ev.kind === 'message' && open && ev.message && ev.message.thread) {
      reload = true;
      if (ev.message.thread === wsState.wsThreadRoot) pane = true;
    }
  }
  if (prefs) {
    await wsLoad();
    const d = $('dlg-ws-acct');
    if (d && d.open) wsAcctRender();
    const meDlg = $('dlg-me');
    if (meDlg && meDlg.open) wsMeRender();
  }
  if (reload) {
    await refreshList();
    wsRedrawMessages();
    const d = $('dlg-ws-pins');
    if (pins && d && d.open) wsPinsRender();
  }
  if (pane) await wsThreadRender();
  if ((prefs || reload) && current) wsDecorateChat(convById(current));
}

/* ---------- task request cards ---------- */

const wsCountdowns = new Set();  // {el, expires, id}

function wsCountdownText(left) {
  const s = Math.max(0, Math.floor(left / 1000));
  if (s >= 3600) return 'expires in ' + Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min';
  return 'expires in ' + Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

function wsTickCountdowns() {
  const now = Date.now();
  let ended = false;
  for (const cd of [...wsCountdowns]) {
    if (!cd.el.isConnected) { wsCountdowns.delete(cd); continue; }
    if (now >= cd.expires) { wsCountdowns.delete(cd); ended = true; continue; }
    cd.el.textContent = wsCountdownText(cd.expires - now);
  }
  if (!wsCountdowns.size) { clearInterval(wsState.wsCountdownTimer); wsState.wsCountdownTimer = null; }
  if (ended) wsRedrawMessages();
}

function wsSystemLabel(account) {
  const g = wsState.ws && wsState.ws.systems && wsState.ws.systems[account];
  return g && g.label ? g.label : account;
}

function wsOptionLabel(req, key) {
  if (key === 'text') return 'Answered';
  const o = (req.options || []).find((x) => x.key === key);
  return o ? o.label : key;
}

function wsTaskCard(m) {
  const card = el('div', 'ws-card');
  const sender = shortDev(m.from);
  const req = m.request;
  if (!req || m.request_blocked || m.mine) {
    card.classList.add('plain');
    if (m.request_blocked && !m.mine) {
      const warn = el('div', 'ws-card-warn', '⚠ ' + m.request_blocked + '. Shown as plain text, without answer buttons. ');
      warn.append(wsButton('Safety number…', 'ghost tight', () => openSafety(sender)));
      card.append(warn);
    }
    const body = el('div', 'body', m.body);
    body.dir = 'auto';
    card.append(body);
    return card;
  }
  const head = el('div', 'ws-card-head');
  head.append(el('span', 'mono', 'TASK · '), isolated(req.task), el('span', 'spacer'), isolated(wsSystemLabel(sender)));
  card.append(head, el('div', 'ws-card-title', req.title));
  const text = String(m.body || '').split('\n');
  const cut = text.findIndex((l) => l.startsWith('Options: '));
  const before = (cut < 0 ? text : text.slice(0, cut)).join('\n').trim();
  if (before && before !== req.title) {
    const b = el('div', 'body', before);
    b.dir = 'auto';
    card.append(b);
  }
  const state = el('div', 'ws-card-state');
  const c = convById(current);
  const now = Date.now();
  if (m.answer) {
    const a = m.answer;
    const who = shortDev(a.by) === wsMe() ? 'you' : shortDev(a.by);
    state.classList.add('ok');
    state.append(isolated(wsOptionLabel(req, a.key)), ' by ', isolated(who), ' on ', isolated(devName(a.by)), ' at ' + fmtTime(a.ts));
    card.append(state);
    if (a.note) card.append(el('div', 'ws-card-note', a.note));
    return card;
  }
  if (req.expires && now >= req.expires) {
    state.classList.add('bad');
    state.textContent = 'Expired at ' + fmtTime(req.expires) + ': no answer can be sent.';
    card.append(state);
    return card;
  }
  if (wsRefusals.has(m.id)) {
    state.classList.add('bad');
    state.textContent = 'Refused: ' + wsRefusals.get(m.id);
    card.append(state);
    return card;
  }
  if (c && c.archived) {
    state.textContent = 'This conversation is archived: no answer can be sent until it is unarchived.';
    card.append(state);
    return card;
  }
  const row = el('div', 'ws-card-opts');
  for (const o of req.options || []) {
    const cls = o.style === 'primary' ? 'primary' : o.style === 'danger' ? 'danger' : 'ghost';
    const b = wsButton(o.label, cls + ' tight', async () => {
      if (o.style === 'danger' && !(await ask(o.label + ': are you sure?'))) return;
      wsAnswer(card, m, o.key, null);
    });
    row.append(b);
  }
  card.append(row);
  if (req.free_text) {
    const form = el('form', 'ws-card-form');
    const input = el('input');
    input.maxLength = WS_ANSWER_MAX;
    input.placeholder = 'Type an answer';
    const go = el('button', 'ghost tight', 'Send answer');
    go.type = 'submit';
    form.append(input, go);
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      if (input.value.trim()) wsAnswer(card, m, 'text', input.value);
    });
    card.append(form);
  }
  if (req.expires) {
    const cd = el('div', 'ws-card-cd faint small', wsCountdownText(req.expires - now));
    card.append(cd);
    wsCountdowns.add({ el: cd, expires: req.expires, id: m.id });
    if (!wsState.wsCountdownTimer) wsState.wsCountdownTimer = setInterval(wsTickCountdowns, 1000);
  }
  return card;
}

async function wsAnswer(card, m, key, note) {
  for (const b of card.querySelectorAll('button, input')) b.disabled = true;
  const conv = current;
  try {
    await invoke('answer_request', { conversation: conv, request: m.id, key, note: note === null || note === undefined ? null : note });
  } catch (e) {
    wsRefusals.set(m.id, errText(e));
  }
  const cache = typeof msgCache !== 'undefined' && msgCache instanceof Map ? msgCache : null;
  if (cache) cache.delete(m.id);
  const li = card.closest('li[data-id]');
  if (li && !wsRefusals.has(m.id)) {
    // Drawn again from the stored message, which now carries the answer.
    const patch = wsFeature('patchMessages');
    if (patch) await patch();
  }
  if (li && li.isConnected && wsRefusals.has(m.id)) {
    const draw = wsFeature('renderMessage');
    if (draw) li.replaceWith(draw(m));
  }
  if (wsState.wsThreadRoot) await wsThreadRender();
}

/* ---------- dialogs: shared parts ---------- */

function wsParseAccounts(text) {
  const a = wsMe();
  const home = a.includes('@') ? a.slice(a.indexOf('@') + 1) : '';
  return String(text || '').split(/[\s,;]+/).map((p) => p.trim().toLowerCase()).filter((p) => p.length > 0)
    .map((p) => (p.includes('@') ? p : p + '@' + home));
}

function wsRowsDialog(id, title, wide) {
  const d = wsDialog(id, wide ? 'wide' : null, title);
  if (!d.querySelector('.ws-body')) {
    const body = el('div', 'ws-body');
    const err = el('div', 'err');
    err.id = id + '-err';
    const row = el('div', 'row');
    row.append(el('div', 'spacer'), wsButton('Done', '', () => d.close()));
    d.append(body, err, row);
  }
  return d;
}

function wsField(labelText, input) {
  const l = el('label', null, labelText);
  l.append(input);
  return l;
}

/* ---------- new channel and channel browser ---------- */

const WS_NEWCHAN_HINT = 'Everyone in the channel can rename it, change the topic and archive it. The name and topic travel encrypted, like messages.';

// The new-channel dialog; its workspace part (the choice nc-team, public or private, the members
// label and the hint) is filled by the workspace script when it is part of the page.
function wsNewChannel(team) {
  const d = wsDialog('dlg-ws-newchan', null, 'New channel');
  if (!$('nc-name')) {
    const name = el('input');
    name.id = 'nc-name';
    name.maxLength = 81;
    const topic = el('input');
    topic.id = 'nc-topic';
    topic.maxLength = 250;
    const teamSel = el('select');
    teamSel.id = 'nc-team';
    const teamRow = wsField('Workspace', teamSel);
    teamRow.id = 'nc-team-row';
    teamRow.classList.add('hidden');
    const kind = el('div', 'row hidden');
    kind.id = 'nc-kind';
    for (const [id, label, value] of [['nc-pub', 'Public', 'public'], ['nc-priv', 'Private', 'private']]) {
      const r = el('input');
      r.type = 'radio';
      r.name = 'nc-kind';
      r.id = id;
      r.value = value;
      const l = el('label', 'check');
      l.append(r, ' ' + label);
      kind.append(l);
      r.addEventListener('change', wsNewChannelMode);
    }
    teamSel.addEventListener('change', wsNewChannelMode);
    const who = el('input');
    who.id = 'nc-who';
    who.placeholder = 'bob@zolt.test, carol';
    who.autocomplete = 'off';
    const whoLabel = wsField('Members', who);
    whoLabel.id = 'nc-who-label';
    const hint = el('p', 'small dim', WS_NEWCHAN_HINT);
    hint.id = 'nc-hint';
    const err = el('div', 'err');
    err.id = 'nc-err';
    const row = el('div', 'row');
    const go = wsButton('Create', '', () => wsNewChannelGo());
    go.id = 'nc-go';
    row.append(wsButton('Cancel', 'ghost', () => d.close()), el('div', 'spacer'), go);
    d.append(wsField('Name', name), wsField('Topic (optional)', topic), teamRow, kind, whoLabel, hint, err, row);
  }
  for (const id of ['nc-name', 'nc-topic', 'nc-who']) $(id).value = '';
  $('nc-err').textContent = '';
  const prep = wsFeature('teamNewChannelPrepare');
  if (prep) { try { prep(team || null); } catch (_) { /* its own part */ } }
  wsNewChannelMode();
  if (!d.open) d.showModal();
  $('nc-name').focus();
}

// Public or private is a choice only for a channel of a workspace.
function wsNewChannelMode() {
  const mode = wsFeature('teamNewChannelMode');
  if (mode) { try { mode(); } catch (_) { /* its own part */ } }
  show('nc-kind', !!$('nc-team').value);
}

async function wsNewChannelGo() {
  const name = $('nc-name').value.replace(/^#+/, '').trim();
  const topic = $('nc-topic').value.trim();
  const accounts = wsParseAccounts($('nc-who').value);
  const err = $('nc-err');
  err.textContent = '';
  if (!name) { err.textContent = 'Give the channel a name.'; return; }
  const go = $('nc-go');
  go.disabled = true;
  try {
    // Inside a workspace the workspace script creates it; it answers null for a channel outside.
    const make = wsFeature('teamNewChannelCreate');
    let id = make ? await make(name, topic, accounts) : null;
    if (id === null || id === undefined) {
      if (!accounts.length) { err.textContent = 'Add at least one member.'; return; }
      id = await invoke('channel_create', { accounts, name, topic });
    }
    $('dlg-ws-newchan').close();
    await refreshList();
    if (typeof id === 'string') await openConv(id);
  } catch (e) {
    err.textContent = errText(e);
  } finally {
    go.disabled = false;
  }
}

function wsChannelMatches(list, query) {
  const q = String(query || '').trim().toLowerCase().replace(/^#/, '');
  const collator = typeof Intl !== 'undefined' ? new Intl.Collator() : null;
  return list.filter(isChannel)
    .filter((c) => !q || String(c.title || '').toLowerCase().includes(q) || String(c.topic || '').toLowerCase().includes(q))
    .sort((a, b) => (a.archived ? 1 : 0) - (b.archived ? 1 : 0) || (collator ? collator.compare(a.title || '', b.title || '') : 0));
}

function wsBrowseOpen() {
  const d = wsRowsDialog('dlg-ws-browse', 'Channels', true);
  if (!$('br-q')) {
    const q = el('input');
    q.id = 'br-q';
    q.placeholder = 'Find a channel';
    q.autocomplete = 'off';
    q.addEventListener('input', wsBrowseRender);
    const ul = el('ul', 'chooser');
    ul.id = 'br-list';
    d.querySelector('.ws-body').append(q, ul);
  }
  $('br-q').value = '';
  $('dlg-ws-browse-err').textContent = '';
  wsBrowseRender();
  if (!d.open) d.showModal();
  $('br-q').focus();
}

function wsBrowseRender() {
  const ul = $('br-list');
  const query = $('br-q').value;
  const hits = wsChannelMatches(convs, query);
  ul.replaceChildren();
  if (!hits.length) {
    ul.append(el('li', 'faint', query.trim() ? 'No channel matches.' : 'You are not in any channel yet.'));
    return;
  }
  const act = async (run) => {
    $('dlg-ws-browse-err').textContent = '';
    try { await run(); } catch (e) { $('dlg-ws-browse-err').textContent = errText(e); return; }
    await refreshList();
    wsBrowseRender();
  };
  for (const c of hits) {
    const li = el('li', 'ws-chan');
    const top = el('div');
    top.append(el('span', 'mono', '#'), isolated(c.title || 'channel'));
    if (c.archived) top.append(el('span', 'tag', 'archived · read-only'));
    if (wsConvPrefs(c).hidden) top.append(el('span', 'tag', 'archived by you'));
    const sub = el('div', 'faint small');
    sub.append(c.topic ? isolated(c.topic) : 'No topic', ' · ' + wsPlural((c.members || []).length, 'member', 'members'));
    const btns = el('div', 'row');
    if (wsConvPrefs(c).hidden) btns.append(wsButton('Unarchive', 'ghost tight', () => act(() => wsConvSave(c, { hidden: false }))));
    if (c.archived) btns.append(wsButton('Unarchive for everyone', 'ghost tight', () => act(() => invoke('conv_set_archived', { conversation: c.id, archived: false }))));
    btns.append(wsButton('Open', 'tight', () => { $('dlg-ws-browse').close(); openConv(c.id); }));
    li.append(top, sub, btns);
    ul.append(li);
  }
}

/* ---------- conversation settings ---------- */

async function cvDo(run) {
  const err = $('cv-err');
  err.textContent = '';
  try {
    await run();
  } catch (e) {
    err.textContent = errText(e);
    return false;
  }
  await refreshList();
  await renderChat();
  wsConvRender();
  return true;
}

function wsConvOpen(toMembers) {
  const d = $('dlg-conv');
  const c = convById(current);
  if (!d || !c) return;
  $('cv-err').textContent = '';
  $('cv-add').value = '';
  wsConvRender();
  if (!d.open) d.showModal();
  if (toMembers) $('cv-people').scrollIntoView({ block: 'start' });
}

function wsAutoSection(c) {
  if (wsSystemOf(c)) return WS_SECTION_TITLES.systems;
  return isChannel(c) ? WS_SECTION_TITLES.channels : WS_SECTION_TITLES.direct;
}

function wsConvRender() {
  const c = convById(current);
  const d = $('dlg-conv');
  if (!c || !d) return;
  const p = wsConvPrefs(c);
  $('cv-title').replaceChildren(isolated(convName(c)));
  const ro = c.archived || !c.active;
  $('cv-name').value = c.title || '';
  $('cv-topic').value = c.topic || '';
  for (const id of ['cv-name', 'cv-rename', 'cv-topic', 'cv-topic-go', 'cv-add', 'cv-add-go']) $(id).disabled = ro;
  $('cv-archive').textContent = c.archived ? 'Unarchive' : 'Archive';
  $('cv-archive').disabled = !c.active;
  $('cv-archive-hint').textContent = c.archived ? 'Archived: read-only for everyone (no renaming either) until unarchived.' : 'Archiving makes it read-only for everyone.';
  $('cv-starred').checked = p.starred;
  $('cv-hidden').checked = p.hidden;
  const sel = $('cv-section');
  sel.replaceChildren();
  const auto = el('option', null, 'Automatic (' + wsAutoSection(c) + ')');
  auto.value = '';
  sel.append(auto);
  for (const s of (wsState.ws && wsState.ws.sections) || []) {
    const o = el('option', null, s);
    o.value = s;
    sel.append(o);
  }
  sel.value = p.section !== null && wsState.ws && (wsState.ws.sections || []).includes(p.section) ? p.section : '';
  const box = $('cv-people');
  box.replaceChildren();
  for (const m of c.members || []) {
    const row = el('div', 'person');
    const who = el('span', 'who mono');
    who.append(isolated(m));
    if (m === wsMe()) who.append(' (you)');
    row.append(who);
    if (m !== wsMe() && c.active && !c.archived) {
      row.append(wsButton('Remove', 'danger tight', async () => {
        if (!(await ask('Remove ' + isolatedText(m) + ' from ' + isolatedText(convName(c)) + '? They keep what they already received.'))) return;
        await cvDo(() => invoke('remove_members', { conversation: c.id, accounts: [m] }));
      }));
    }
    box.append(row);
  }
  const roles = wsFeature('rolesConvSettings');
  if (roles) { try { roles(c); } catch (_) { /* its own section */ } }
}

function wsConvWire() {
  if (!$('dlg-conv') || $('dlg-conv').dataset.wired) return;
  $('dlg-conv').dataset.wired = '1';
  const conv = () => convById(current);
  $('cv-rename').addEventListener('click', () => {
    const c = conv();
    if (!c) return;
    const title = $('cv-name').value.trim().replace(/^#+/, '').trim();
    if (!title) { $('cv-err').textContent = 'A name cannot be empty.'; return; }
    cvDo(() => invoke('conv_rename', { conversation: c.id, title }));
  });
  $('cv-topic-go').addEventListener('click', () => {
    const c = conv();
    if (c) cvDo(() => invoke('conv_set_topic', { conversation: c.id, topic: $('cv-topic').value.trim() }));
  });
  $('cv-archive').addEventListener('click', async () => {
    const c = conv();
    if (!c) return;
    if (!c.archived && !(await ask('Archive ' + isolatedText(convName(c)) + ' for everyone? It becomes read-only until someone unarchives it.'))) return;
    cvDo(() => invoke('conv_set_archived', { conversation: c.id, archived: !c.archived }));
  });
  $('cv-starred').addEventListener('change', () => { const c = conv(); if (c) cvDo(() => wsConvSave(c, { starred: $('cv-starred').checked })); });
  $('cv-hidden').addEventListener('change', () => { const c = conv(); if (c) cvDo(() => wsConvSave(c, { hidden: $('cv-hidden').checked })); });
  $('cv-section').addEventListener('change', () => {
    const c = conv();
    if (c) cvDo(() => wsConvSave(c, { section: $('cv-section').value || null }));
  });
  $('cv-add-go').addEventListener('click', () => {
    const c = conv();
    const accounts = wsParseAccounts($('cv-add').value);
    if (c && accounts.length) cvDo(() => invoke('add_members', { conversation: c.id, accounts }));
  });
  $('cv-notify').addEventListener('click', () => { $('dlg-conv').close(); wsNotifyOpen(); });
  $('cv-pins').addEventListener('click', () => { $('dlg-conv').close(); wsPinsOpen(); });
  $('cv-close').addEventListener('click', () => $('dlg-conv').close());
}

/* ---------- pins ---------- */

async function wsPinsOpen() {
  const d = wsRowsDialog('dlg-ws-pins', 'Pinned messages', true);
  $('dlg-ws-pins-err').textContent = '';
  await wsPinsRender();
  if (!d.open) d.showModal();
}

async function wsPinsRender() {
  const conv = current;
  const c = convById(conv);
  if (!c) return;
  let list;
  try { list = await invoke('pinned_messages', { conversation: conv }); } catch (_) { list = []; }
  if (!Array.isArray(list)) list = [];
  const body = $('dlg-ws-pins').querySelector('.ws-body');
  const byId = new Map(list.map((m) => [m.id, m]));
  body.replaceChildren();
  const ids = (c.pins || []).length ? c.pins : list.map((m) => m.id);
  if (!ids.length) body.append(el('p', 'faint small', 'Nothing pinned yet.'));
  for (const id of ids) {
    const m = byId.get(id);
    const row = el('div', 'ws-pin');
    if (!m) {
      row.append(el('div', 'faint', 'Message not on this device'));
      body.append(row);
      continue;
    }
    const head = el('div', 'faint small mono');
    head.append(isolated(shortDev(m.from)), ' · ' + fmtTime(m.ts));
    const text = el('div', 'body', m.att ? (m.att.caption || m.att.name) : m.body);
    text.dir = 'auto';
    const btns = el('div', 'row');
    btns.append(wsButton('Show', 'ghost tight', () => {
      $('dlg-ws-pins').close();
      if (m.thread) wsThreadOpen(m.thread);
      else { const f = wsFeature('flashTo'); if (f) f(m.id); }
    }));
    btns.append(wsButton('Unpin', 'ghost tight', async () => {
      $('dlg-ws-pins-err').textContent = '';
      try { await invoke('pin', { conversation: conv, message: m.id, on: false }); } catch (e) { $('dlg-ws-pins-err').textContent = errText(e); return; }
      await refreshList();
      if (current === conv) wsDecorateChat(convById(conv));
      wsRedrawMessages();
      await wsPinsRender();
    }));
    row.append(head, text, btns);
    body.append(row);
  }
}

/* ---------- notifications of one conversation ---------- */

function wsNotifyOpen() {
  const d = wsRowsDialog('dlg-ws-notify', 'Notifications');
  $('dlg-ws-notify-err').textContent = '';
  wsNotifyRender();
  if (!d.open) d.showModal();
}

async function wsNotifyChange(patch) {
  const c = convById(current);
  if (!c) return;
  $('dlg-ws-notify-err').textContent = '';
  try {
    await wsConvSave(c, patch);
  } catch (e) {
    $('dlg-ws-notify-err').textContent = errText(e);
    return;
  }
  await refreshList();
  wsDecorateChat(convById(current));
  wsNotifyRender();
}

function wsNotifyRender() {
  const c = convById(current);
  if (!c) return;
  const p = wsConvPrefs(c);
  const body = $('dlg-ws-notify').querySelector('.ws-body');
  body.replaceChildren();
  const level = el('select');
  level.id = 'nt-level';
  const def = el('option', null, 'Default (' + WS_LEVEL_TEXTS[wsDefaultLevel(c)] + ')');
  def.value = '';
  level.append(def);
  for (const [k, t] of Object.entries(WS_LEVEL_TEXTS)) { const o = el('option', null, t); o.value = k; level.append(o); }
  level.value = p.notify || '';
  level.addEventListener('change', () => wsNotifyChange({ notify: level.value || null }));
  body.append(wsField('Notify me about', level));
  const muted = isMuted(c);
  const mute = el('select');
  mute.id = 'nt-mute';
  const none = el('option', null, muted ? 'Mute again…' : 'Not muted');
  none.value = '';
  mute.append(none);
  for (const [t, ms] of WS_MUTES) { const o = el('option', null, t); o.value = String(ms); mute.append(o); }
  const forever = el('option', null, 'Until I unmute');
  forever.value = 'forever';
  mute.append(forever);
  mute.addEventListener('change', () => {
    if (!mute.value) return;
    wsNotifyChange({ mute_until: mute.value === 'forever' ? WS_UNMUTED : Date.now() + Number(mute.value) });
  });
  body.append(wsField('Mute', mute));
  if (muted) {
    const line = el('div', 'small');
    line.id = 'nt-state';
    line.textContent = wsUntilUnmuted(p.mute_until) ? 'Muted until you unmute it.' : 'Muted until ' + fmtTime(p.mute_until) + '.';
    const un = wsButton('Unmute', 'ghost tight', () => wsNotifyChange({ mute_until: null }));
    un.id = 'nt-unmute';
    line.append(' ', un);
    body.append(line);
  }
  const others = wsOthers(c);
  if (others.length) body.append(el('h4', null, 'People'));
  for (const m of others) {
    const row = el('div', 'person');
    const who = el('span', 'who mono');
    who.append(isolated(m));
    const s = el('select');
    for (const [v, t] of [['default', 'Default'], ['always', 'Always'], ['never', 'Never']]) { const o = el('option', null, t); o.value = v; s.append(o); }
    s.value = p.people[m] || 'default';
    s.addEventListener('change', () => {
      const people = Object.assign({}, p.people);
      if (s.value === 'default') delete people[m];
      else people[m] = s.value;
      wsNotifyChange({ people });
    });
    row.append(who, s);
    body.append(row);
  }
  const acct = wsButton('Notification settings of the account…', 'ghost tight', () => { $('dlg-ws-notify').close(); wsAcctOpen(); });
  body.append(acct);
}

/* ---------- notification settings of the account ---------- */


function wsHm(text) {
  const m = /^(\d{1,2}):(\d{2})$/.exec(String(text || '').trim());
  if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) return null;
  return Number(m[1]) * 60 + Number(m[2]);
}

function wsMinToHm(min) {
  return String(Math.floor(min / 60)).padStart(2, '0') + ':' + String(min % 60).padStart(2, '0');
}

function wsKeywords(text) {
  return String(text || '').split(/[,\n\r]+/).map((k) => k.trim()).filter((k) => k).slice(0, WS_KEYWORDS_MAX);
}

async function wsAcctOpen() {
  const d = wsRowsDialog('dlg-ws-acct', 'Notification settings', true);
  await wsLoad();
  $('dlg-ws-acct-err').textContent = '';
  wsState.wsAcct = wsState.ws ? { people: Object.assign({}, wsState.ws.people || {}), systems: JSON.parse(JSON.stringify(wsState.ws.systems || {})) } : null;
  wsState.wsAcctBase = wsState.ws ? JSON.parse(JSON.stringify(wsState.ws)) : null;
  wsAcctRender();
  if (!d.open) d.showModal();
}

function wsLevelSelect(id, value) {
  const s = el('select');
  s.id = id;
  for (const [k, t] of Object.entries(WS_LEVEL_TEXTS)) { const o = el('option', null, t); o.value = k; s.append(o); }
  s.value = value || 'all';
  return s;
}

function wsAcctRender() {
  const body = $('dlg-ws-acct').querySelector('.ws-body');
  body.replaceChildren();
  if (!wsState.ws || !wsState.wsAcct) { body.append(el('p', 'small', 'Not available yet: sign in first.')); return; }
  body.append(wsField('Direct messages', wsLevelSelect('na-direct', wsState.ws.default_direct)),
    wsField('Groups', wsLevelSelect('na-group', wsState.ws.default_group)),
    wsField('Channels', wsLevelSelect('na-channel', wsState.ws.default_channel)));
  body.append(el('h4', null, 'People'));
  const rules = el('div');
  rules.id = 'na-people';
  const addWho = el('input');
  addWho.id = 'na-person';
  addWho.placeholder = 'bob@zolt.test';
  const addRule = el('select');
  addRule.id = 'na-person-rule';
  for (const [v, t] of [['always', 'Always'], ['never', 'Never']]) { const o = el('option', null, t); o.value = v; addRule.append(o); }
  const addRow = el('div', 'row');
  addRow.append(addWho, addRule, wsButton('Add', 'ghost tight', () => {
    for (const a of wsParseAccounts(addWho.value)) wsState.wsAcct.people[a] = addRule.value;
    addWho.value = '';
    wsAcctPeopleRender();
  }));
  body.append(rules, addRow);
  wsAcctPeopleRender();
  const kw = el('textarea');
  kw.id = 'na-keywords';
  kw.rows = 2;
  kw.value = (wsState.ws.keywords || []).join(', ');
  body.append(wsField('Keywords (separated by commas)', kw));
  const dnd = el('input');
  dnd.type = 'checkbox';
  dnd.id = 'na-dnd';
  dnd.checked = !!wsState.ws.dnd;
  const from = el('input');
  from.type = 'time';
  from.id = 'na-from';
  from.value = wsState.ws.dnd ? wsMinToHm(wsState.ws.dnd.start_min) : '22:00';
  const to = el('input');
  to.type = 'time';
  to.id = 'na-to';
  to.value = wsState.ws.dnd ? wsMinToHm(wsState.ws.dnd.end_min) : '07:00';
  const except = el('input');
  except.id = 'na-except';
  except.value = wsState.ws.dnd ? (wsState.ws.dnd.except || []).join(', ') : '';
  const quiet = el('label', 'check');
  quiet.append(dnd, ' Quiet hours');
  body.append(quiet, wsField('From', from), wsField('To', to), wsField('Still notify me about', except));
  body.append(el('h4', null, 'Systems'));
  const sys = el('div');
  sys.id = 'na-systems';
  body.append(sys);
  wsAcctSystemsRender();
  const save = wsButton('Save', '', () => wsAcctSave());
  save.id = 'na-save';
  body.append(save);
}

// The account's rules of the dialog's working copy, drawn alone so the rest of the form keeps what was typed.
function wsAcctPeopleRender() {
  const rules = $('na-people');
  rules.replaceChildren();
  const entries = Object.entries(wsState.wsAcct.people).filter(([, v]) => v === 'always' || v === 'never');
  if (!entries.length) rules.append(el('p', 'faint small', 'No rules: everyone follows the conversation\'s level.'));
  for (const [account, v] of entries) {
    const row = el('div', 'person');
    const who = el('span', 'who mono');
    who.append(isolated(account));
    row.append(who, el('span', 'small', v === 'always' ? 'Always' : 'Never'),
      wsButton('Remove', 'ghost tight', () => { delete wsState.wsAcct.people[account]; wsAcctPeopleRender(); }));
    rules.append(row);
  }
}

function wsAcctSystemsRender() {
  const sys = $('na-systems');
  sys.replaceChildren();
  const grants = Object.entries(wsState.wsAcct.systems);
  if (!grants.length) sys.append(el('p', 'faint small', 'No systems allowed.'));
  for (const [account, g] of grants) {
    const row = el('div', 'person');
    const who = el('span', 'who');
    who.append(isolated(g.label || account), ' ', el('span', 'mono faint small', account));
    const n = el('input');
    n.type = 'checkbox';
    n.checked = g.notify !== false;
    n.addEventListener('change', () => { wsState.wsAcct.systems[account].notify = n.checked; });
    const nl = el('label', 'check');
    nl.append(n, ' Notify');
    row.append(who, nl, wsButton('Revoke', 'ghost tight danger', async () => {
      if (!(await ask('Revoke ' + isolatedText(g.label || account) + '? Its task requests will show as plain text, without buttons.'))) return;
      try { await invoke('revoke_system', { account }); } catch (e) { $('dlg-ws-acct-err').textContent = errText(e); return; }
      delete wsState.wsAcct.systems[account];
      await wsLoad();
      wsAcctSystemsRender();
    }));
    sys.append(row);
  }
}

// What the person changed in the dialog, as a patch over a fresh copy of the record.
function wsAcctPatch(base, form) {
  const patch = {};
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  for (const k of ['default_direct', 'default_group', 'default_channel']) if (form[k] !== (base[k] || 'all')) patch[k] = form[k];
  if (!same(form.people, base.people || {})) patch.people = form.people;
  if (!same(form.keywords, base.keywords || [])) patch.keywords = form.keywords;
  if (!same(form.dnd, base.dnd || null)) patch.dnd = form.dnd;
  const notifyChanged = Object.entries(form.systems).filter(([a, g]) => !base.systems || !base.systems[a] || (base.systems[a].notify !== false) !== (g.notify !== false));
  const revoked = Object.keys(base.systems || {}).filter((a) => !(a in form.systems));
  return (fresh) => {
    const out = Object.assign({}, patch);
    if (patch.people) {
      // Rules added or removed here, over the rules as they stand now.
      const people = Object.assign({}, fresh.people || {});
      for (const a of Object.keys(base.people || {})) if (!(a in form.people)) delete people[a];
      for (const [a, v] of Object.entries(form.people)) if ((base.people || {})[a] !== v) people[a] = v;
      out.people = people;
    }
    if (notifyChanged.length || revoked.length) {
      const systems = JSON.parse(JSON.stringify(fresh.systems || {}));
      for (const [a, g] of notifyChanged) if (systems[a]) systems[a].notify = g.notify !== false;
      for (const a of revoked) delete systems[a];
      out.systems = systems;
    }
    return out;
  };
}

async function wsAcctSave() {
  if (!wsState.ws || !wsState.wsAcct || !wsState.wsAcctBase) return;
  const err = $('dlg-ws-acct-err');
  err.textContent = '';
  let dnd = null;
  if ($('na-dnd').checked) {
    const start = wsHm($('na-from').value);
    const end = wsHm($('na-to').value);
    if (start === null || end === null) { err.textContent = 'Quiet hours are times like 22:00.'; return; }
    dnd = { start_min: start, end_min: end, except: wsParseAccounts($('na-except').value) };
  }
  const form = {
    default_direct: $('na-direct').value, default_group: $('na-group').value, default_channel: $('na-channel').value,
    people: wsState.wsAcct.people, keywords: wsKeywords($('na-keywords').value), dnd, systems: wsState.wsAcct.systems,
  };
  const patch = wsAcctPatch(wsState.wsAcctBase, form);
  try {
    await wsSave(patch);
  } catch (e) {
    err.textContent = errText(e);
    return;
  }
  $('dlg-ws-acct').close();
  if (current) wsDecorateChat(convById(current));
}

/* ---------- sidebar sections ---------- */

function wsSectionsOpen() {
  const d = wsRowsDialog('dlg-ws-sections', 'Sidebar sections');
  $('dlg-ws-sections-err').textContent = '';
  wsSectionsRender();
  if (!d.open) d.showModal();
}

async function wsSectionsSave(sections) {
  $('dlg-ws-sections-err').textContent = '';
  try {
    await wsSave({ sections });
  } catch (e) {
    $('dlg-ws-sections-err').textContent = errText(e);
    return;
  }
  wsSectionsRender();
  refreshList();
}

// The list with a new section added, or the refusal's text.
function wsSectionAdd(sections, name) {
  const n = String(name || '').trim();
  if (!n) return { error: null };
  const builtIn = Object.values(WS_SECTION_TITLES).map((t) => t.toLowerCase());
  if (sections.includes(n) || builtIn.includes(n.toLowerCase())) return { error: 'That section already exists.' };
  return { sections: [...sections, n] };
}

function wsSectionsRender() {
  const body = $('dlg-ws-sections').querySelector('.ws-body');
  body.replaceChildren();
  const list = (wsState.ws && wsState.ws.sections) || [];
  const ul = el('ul', 'chooser');
  ul.id = 'sc-list';
  if (!list.length) ul.append(el('li', 'faint', 'No sections yet.'));
  list.forEach((s, i) => {
    const li = el('li');
    li.append(isolated(s), el('span', 'spacer'));
    const up = wsButton('↑', 'ghost tight', () => { const l = [...list]; [l[i - 1], l[i]] = [l[i], l[i - 1]]; wsSectionsSave(l); });
    up.disabled = i === 0;
    const down = wsButton('↓', 'ghost tight', () => { const l = [...list]; [l[i + 1], l[i]] = [l[i], l[i + 1]]; wsSectionsSave(l); });
    down.disabled = i === list.length - 1;
    li.append(up, down, wsButton('Delete', 'ghost tight danger', () => wsSectionsSave(list.filter((x) => x !== s))));
    ul.append(li);
  });
  const name = el('input');
  name.id = 'sc-name';
  name.maxLength = 40;
  name.placeholder = 'New section';
  const add = wsButton('Add', 'ghost tight', () => {
    const r = wsSectionAdd(list, name.value);
    if (r.error) { $('dlg-ws-sections-err').textContent = r.error; return; }
    if (r.sections) wsSectionsSave(r.sections);
  });
  add.id = 'sc-add';
  const row = el('div', 'row');
  row.append(name, add);
  body.append(ul, row);
}

/* ---------- the settings panel ---------- */

function wsMeRender() {
  let sect = $('me-ws');
  if (!sect) {
    sect = el('div', 'sect');
    sect.id = 'me-ws';
    const box = el('input');
    box.type = 'checkbox';
    box.id = 'me-ws-on';
    const l = el('label', 'check');
    l.append(box, ' Channels view');
    const sections = wsButton('Sidebar sections…', 'ghost', () => { $('dlg-me').close(); wsSectionsOpen(); });
    sections.id = 'me-ws-sections';
    const notes = wsButton('Notification settings…', 'ghost', () => { $('dlg-me').close(); wsAcctOpen(); });
    notes.id = 'me-ws-notify';
    const row = el('div', 'row');
    row.id = 'me-ws-row';
    row.append(sections, notes);
    sect.append(el('h4', null, 'Workspaces'), l, row);
    const rich = $('me-rich');
    rich.parentNode.insertBefore(sect, rich.nextSibling);
    box.addEventListener('change', () => wsSwitch(box));
  }
  const box = $('me-ws-on');
  box.checked = wsOn();
  box.disabled = !wsState.ws;
  show('me-ws-sections', wsOn());
  const cs = wsFeature('csMeRender');
  if (cs) { try { cs($('me-ws-row')); } catch (_) { /* its own entry */ } }
}

async function wsSwitch(box) {
  const on = box.checked;
  try {
    await wsSave({ enabled: on });
  } catch (e) {
    box.checked = !on;
    alertBox(errText(e));
    return;
  }
  if (!on) wsThreadClose();
  show('me-ws-sections', on);
  await refreshList();
  if (current) await renderChat();
}

/* ---------- systems in the safety panel ---------- */


function wsSafetyRender(account, contact, changed) {
  const box = $('sf-system');
  if (!box) return;
  wsState.wsSafetyWho = account;
  box.replaceChildren();
  if (!wsState.ws) { show(box, false); return; }
  show(box, true);
  const grant = wsState.ws.systems && wsState.ws.systems[account];
  const verified = !!(contact && contact.verified) && !changed;
  const text = el('p', 'small');
  const err = el('div', 'err');
  err.id = 'sf-sys-err';
  const name = account.includes('@') ? account.slice(0, account.indexOf('@')) : account;
  if (grant && verified) {
    text.append('Allowed as the system "', isolated(grant.label || account), '" since ' + fmtTime(grant.granted) + ': its task requests show answer buttons.');
  } else if (grant) {
    text.textContent = 'Allowed as a system, but suspended: ' + (changed ? 'its keys changed' : 'it is no longer verified') + '. Compare safety numbers and mark it verified again.';
  } else if (verified) {
    text.textContent = 'Let this account send you task requests with answer buttons (for example a build server asking to approve a deploy). Only allow accounts you run or trust.';
  } else {
    text.textContent = 'Only a verified contact can be allowed as a system: compare the safety number above first and mark it verified. Until then its task requests show as plain text.';
  }
  box.append(el('h4', null, 'System'), text);
  const after = async () => {
    await wsLoad();
    if (typeof openSafety === 'function') await openSafety(account, true);
    await refreshList();
    wsRedrawMessages();
  };
  if (!grant) {
    const label = el('input');
    label.id = 'sf-sys-label';
    label.setAttribute('aria-label', 'Name of the system');
    label.maxLength = 40;
    label.value = name;
    const go = wsButton('Allow as system', 'ghost', async () => {
      err.textContent = '';
      try { await invoke('grant_system', { account, label: label.value.trim() || name }); } catch (e) { err.textContent = errText(e); return; }
      await after();
    });
    go.id = 'sf-sys-grant';
    go.disabled = !verified;
    if (!verified) go.title = 'Verify this contact first';
    const row = el('div', 'row');
    row.append(label, go);
    box.append(row);
  } else {
    const n = el('input');
    n.type = 'checkbox';
    n.id = 'sf-sys-notify';
    n.checked = grant.notify !== false;
    n.addEventListener('change', async () => {
      err.textContent = '';
      try {
        await wsSave((fresh) => {
          const systems = JSON.parse(JSON.stringify(fresh.systems || {}));
          if (systems[account]) systems[account].notify = n.checked;
          return { systems };
        });
      } catch (e) { err.textContent = errText(e); n.checked = !n.checked; }
    });
    const nl = el('label', 'check');
    nl.append(n, ' Notify me about its task requests');
    const rev = wsButton('Revoke', 'ghost danger', async () => {
      if (!(await ask('Revoke ' + isolatedText(grant.label || account) + ' as a system? Its task requests will show as plain text, without buttons.'))) return;
      err.textContent = '';
      try { await invoke('revoke_system', { account }); } catch (e) { err.textContent = errText(e); return; }
      await after();
    });
    rev.id = 'sf-sys-revoke';
    box.append(nl, rev);
  }
  box.append(err);
}

/* ---------- wiring ---------- */

function wsWire() {
  // Inert without the page's shared script.
  if (typeof document === 'undefined' || typeof $ !== 'function' || typeof el !== 'function') return;
  document.addEventListener('keydown', wsKeys, true);
  wsPopupAttach($('text'));
  wsConvWire();
}

if (typeof document !== 'undefined' && document.addEventListener) {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wsWire);
  else wsWire();
}

for (const [name, fn] of Object.entries({
  wsLoad, wsReset, wsOn, wsSave, wsConvSave, convName, isChannel, isMuted, wsSidebar, wsDecorateChat, wsBodyEl,
  wsDecorateMessage, wsContextItems, wsReadOnly, wsSendText, wsThreadOpen, wsThreadClose, wsOnEvents, wsTaskCard,
  wsNewChannel, parseAccounts: wsParseAccounts, wsSafetyRender, wsMeRender, ws: () => wsState.ws, wsLevel, wsConvPrefs, cvDo,
  wsRenderInPane, wsSystemOf, wsThreadRoot: () => wsState.wsThreadRoot, wsThreadRender,
})) extensionPoints.set(name, fn);
