// Workspace mode, the "channels view": the sidebar in sections, channel headers, mentions, the
// thread pane, events and the wiring; its pop-ups (workspace-popups.js), task request cards
// (workspace-tasks.js) and dialogs (workspace-dialogs.js) are modules of their own. Every rule
// lives in the backend: these scripts draw its answers and send the person's choices. While
// workspace mode is off, what it adds to the page's parts leaves them as they are, except task
// cards and the archived banner. Text written by others is set as text.
import { convById, convs, current, me } from './store.js';
import { $, el, errCode, errText, iconTitle, isAndroid, isolated, isolatedList, show } from './app.js';
import { invoke } from './backend.js';
import { emit, on, provide, service } from './events.js';
import { toast } from './rich-base.js';
import { alertLine, avatarFor, placeRows, refreshList, rowLabel, ttlLabel } from './list.js';
import { openConv, patchMessages, renderChat } from './chat.js';
import { renderMessage } from './rich.js';
import { sendMessage } from './rich-send.js';
import { convRow, heldByPress } from './swipe.js';

/* ---------- constants ---------- */

export const WS_UNMUTED = 18446744073709551615;       // muted until unmuted (arrives as 2^64)
const WS_UNMUTED_FROM = 9007199254740992;      // any mute at or above this is until unmuted
const WS_LARGE_CHANNEL = 8;                    // a channel with more members is large
const WS_MENTIONS_MAX = 50;
export const WS_SWITCH_MAX = 30;
export const WS_POPUP_MAX = 8;
const WS_FIRST_ROWS = 40;                       // sidebar rows drawn before the first paint
export const WS_POPUP_BLUR_MS = 150;
const WS_BOX_MAX_PX = 140;
export const WS_KEYWORDS_MAX = 50;
export const WS_ANSWER_MAX = 1000;
const WS_COLLAPSED_KEY = 'zolt.ws.collapsed';
const WS_ARCHIVED_OPEN = 'archived-open';
const WS_OTHER_OPEN = 'other-open';
export const WS_SECTION_TITLES = { starred: 'Starred', channels: 'Channels', direct: 'Direct messages', systems: 'Systems', archived: 'Archived' };
export const WS_LEVEL_TEXTS = { all: 'All new messages', mentions: 'Mentions and keywords only', none: 'Nothing' };
export const WS_MUTES = [['1 hour', 3600000], ['8 hours', 28800000], ['24 hours', 86400000], ['1 week', 604800000]];
const WS_EVERYONE = ['channel', 'here', 'everyone'];

/* ---------- page state ---------- */

const wsState = {
  ws: /** @type {Zolt.WorkspacePrefs | null} */ (null),  // the page's copy of the workspace preferences, or null
  wsThreadRoot: /** @type {string | null} */ (null),  // the open thread's root message id
  wsThreadConv: /** @type {string | null} */ (null),  // and its conversation
  wsThreadGen: 0,  // a newer rendering of the pane drops the answers of an older one
  wsInPane: false,  // set while the thread pane (or the console's pane) renders messages
  wsHeld: /** @type {{ id: string | null, key: string } | null} */ (null),  // the section the open conversation keeps until it is closed
  wsSideGen: 0,  // a newer drawing of the sidebar drops the rows an older one left to draw
  wsThreadBack: /** @type {Element | null} */ (null),  // what had the focus before the thread opened
};
export const wsRefusals = new Map();  // request message id -> refusal text of a failed answer (this window)

// The workspace preferences as the backend last gave them, and the message whose thread is open.
export function wsPrefs() {
  return wsState.ws;
}

export function wsThreadRootId() {
  return wsState.wsThreadRoot;
}

/* ---------- small helpers ---------- */

export const wsMe = () => (me && me.account) || '';

// Workspace mode's own later scripts, read right after this one (the popups: the switcher and the
// mention and emoji lists; the dialogs), provide what the sidebar's and the chat's buttons open.
/** @param {string | null} team */
function wsNewChannelIn(team) {
  const f = service('newChannel');
  if (f) f(team);
}

// Whether one of the popups is open (Escape closes it first).
function wsPopupOpen() {
  const f = service('popupOpen');
  return !!f && f();
}

/** @param {number} n @param {string} one @param {string} many */
export function wsPlural(n, one, many) {
  return n + ' ' + (n === 1 ? one : many);
}

// A full-width glyph kept as the text but drawn as its plain form (few fonts here carry it).
/** @param {string} glyph @param {string} cls */
function wsWide(glyph, cls) {
  return el('span', cls, glyph);
}

/** @param {string} label @param {string | null} cls @param {((e: MouseEvent) => unknown) | null} [run] */
export function wsButton(label, cls, run) {
  const b = el('button', cls || 'ghost tight', label);
  b.type = 'button';
  if (run) b.addEventListener('click', (e) => { e.stopPropagation(); run(e); });
  return b;
}

// The local-storage value of `key`, or `fallback` when it cannot be read.
/** @param {string} key @param {{ [k: string]: boolean }} fallback @returns {{ [k: string]: boolean }} */
function wsStoreGet(key, fallback) {
  try {
    const v = JSON.parse(window.localStorage.getItem(key) || 'null');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : fallback;
  } catch (_) {
    return fallback;
  }
}

/** @param {string} key @param {unknown} value */
function wsStoreSet(key, value) {
  try { window.localStorage.setItem(key, JSON.stringify(value)); } catch (_) { /* storage is optional */ }
}

export function wsIsMac() {
  return /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent || '');
}

/* ---------- preferences ---------- */

export function wsOn() {
  return !!(wsState.ws && wsState.ws.enabled);
}

function wsRootClass() {
  if (typeof document !== 'undefined') document.documentElement.classList.toggle('ws', wsOn());
}

export async function wsLoad() {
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
/** @param {Partial<Zolt.WorkspacePrefs> | ((base: Zolt.WorkspacePrefs) => Partial<Zolt.WorkspacePrefs>)} patch @returns {Promise<Zolt.WorkspacePrefs>} */
export async function wsSave(patch) {
  let base = wsState.ws;
  try {
    const fresh = await invoke('ws_prefs');
    if (fresh && typeof fresh === 'object') base = fresh;
  } catch (_) { /* the page's copy stands in */ }
  if (!base) throw new Error('Not available yet: sign in first.');
  const change = typeof patch === 'function' ? patch(base) : patch;
  const record = Object.assign({}, base, change, { updated: Date.now() });
  if (record.dnd === null || record.dnd === undefined) delete (/** @type {Partial<Zolt.WorkspacePrefs>} */ (record)).dnd;  // no quiet hours
  await invoke('ws_set_prefs', { prefs: record });
  wsState.ws = record;
  wsRootClass();
  return record;
}

// A conversation's own preferences, read normalised.
/** @param {Zolt.ConversationInfo | null | undefined} c */
export function wsConvPrefs(c) {
  const p = /** @type {Partial<Zolt.ConvPrefs>} */ ((c && c.prefs) || {});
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

/** @param {Zolt.ConversationInfo} c @param {Partial<Zolt.ConvPrefs>} patch */
export async function wsConvSave(c, patch) {
  const prefs = Object.assign(wsConvPrefs(c), patch, { updated: Date.now() });
  await invoke('conv_set_prefs', { conversation: c.id, prefs });
  c.prefs = prefs;
  const mine = convById(c.id);
  if (mine && mine !== c) mine.prefs = prefs;
  return prefs;
}

/* ---------- names and levels ---------- */

/** @param {Zolt.ConversationInfo | null | undefined} c */
export function isChannel(c) {
  return !!c && c.kind === 'channel';
}

/** @param {Zolt.ConversationInfo | null | undefined} c @returns {string[]} */
export function wsOthers(c) {
  const mine = wsMe();
  return ((c && c.members) || []).filter((m) => m !== mine);
}

/** @param {Zolt.ConversationInfo | null | undefined} c */
export function convName(c) {
  if (!c) return '';
  let name = c.title;
  if (!name) {
    const others = wsOthers(c);
    name = others.length ? others.join(', ') : 'just you';
  }
  return wsOn() && isChannel(c) ? '#' + name : name;
}

/** @param {Zolt.ConversationInfo | null | undefined} c */
export function wsSystemOf(c) {
  if (!c || isChannel(c) || !wsState.ws || !wsState.ws.systems) return null;
  const systems = wsState.ws.systems;
  return wsOthers(c).find((m) => Object.prototype.hasOwnProperty.call(systems, m)) || null;
}

/** @param {Zolt.ConversationInfo} c @param {number} [now] */
export function isMuted(c, now = Date.now()) {
  const until = wsConvPrefs(c).mute_until;
  return until !== null && until > now;
}

/** @param {number | null} until */
export function wsUntilUnmuted(until) {
  return until !== null && until >= WS_UNMUTED_FROM;
}

/** @param {Zolt.ConversationInfo} c @returns {'all' | 'mentions' | 'none'} */
export function wsDefaultLevel(c) {
  if (!wsState.ws) return 'all';
  const n = ((c && c.members) || []).length;
  if (isChannel(c) && n > WS_LARGE_CHANNEL) return wsState.ws.default_channel || 'all';
  if (!isChannel(c) && n <= 2) return wsState.ws.default_direct || 'all';
  return wsState.ws.default_group || 'all';
}

/** @param {Zolt.ConversationInfo} c */
function wsLevel(c) {
  return wsConvPrefs(c).notify || wsDefaultLevel(c);
}

/* ---------- sections ---------- */

/** @param {Zolt.ConversationInfo} c */
function wsArchivedFor(c) {
  return !!(c && (c.archived || wsConvPrefs(c).hidden));
}

// The section a conversation goes to, by the first rule that fits.
/** @param {Zolt.ConversationInfo} c @param {string | null} openId */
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
/** @param {Zolt.ConversationInfo[]} list @param {string | null} openId */
function wsPlace(list, openId) {
  const keys = ['starred', ...((wsState.ws && wsState.ws.sections) || []).map((s) => 'u:' + s), 'channels', 'direct', 'systems', 'archived'];
  /** @type {Map<string, Zolt.ConversationInfo[]>} */
  const by = new Map(keys.map((k) => [k, []]));
  if (!openId) wsState.wsHeld = null;
  for (const c of list) {
    let key = wsSectionKey(c, openId);
    if (c.id === openId) {
      if (wsState.wsHeld && wsState.wsHeld.id === openId && by.has(wsState.wsHeld.key)) key = wsState.wsHeld.key;
      else wsState.wsHeld = { id: openId, key };
    }
    const into = by.get(key) || [];
    by.set(key, into);
    into.push(c);
  }
  const collator = typeof Intl !== 'undefined' ? new Intl.Collator() : null;
  const nameOf = (/** @type {Zolt.ConversationInfo} */ c) => c.title || convName(c);
  for (const [key, items] of by) {
    if (key === 'channels') items.sort((a, b) => (collator ? collator.compare(nameOf(a), nameOf(b)) : nameOf(a) < nameOf(b) ? -1 : 1));
    else items.sort((a, b) => (b.last_ts || 0) - (a.last_ts || 0));
  }
  /** @type {Array<{ key: string, title: string, items: Zolt.ConversationInfo[] }>} */
  const out = [];
  for (const key of keys) {
    const items = by.get(key) || [];
    if (!items.length && (key === 'starred' || key === 'systems' || key === 'archived')) continue;
    out.push({ key, title: key.startsWith('u:') ? key.slice(2) : WS_SECTION_TITLES[/** @type {keyof typeof WS_SECTION_TITLES} */ (key)], items });
  }
  return out;
}

/* ---------- mentions ---------- */

const WS_MENTION_RE = /(?<![\p{L}\p{N}_@])@([\p{L}\p{N}][\p{L}\p{N}._-]*)(?:@([\p{L}\p{N}](?:[\p{L}\p{N}.-]*[\p{L}\p{N}])?))?/gu;

// Every mention written in a text: where it stands, its name and its home (or null).
/** @param {string} text @returns {Array<{ start: number, end: number, name: string, home: string | null }>} */
function wsFindMentions(text) {
  const out = [];
  for (const m of String(text || '').matchAll(WS_MENTION_RE)) {
    out.push({ start: m.index, end: m.index + m[0].length, name: m[1], home: m[2] || null });
  }
  return out;
}

// What a mention means in a conversation: "*", an account, "@" and a group handle, or null.
/** @param {string} name @param {string | null} home @param {string[]} members @param {((token: string) => string | null) | null} groupOf @returns {string | null} */
function wsResolveMention(name, home, members, groupOf) {
  const n = String(name).toLowerCase();
  const local = (/** @type {string} */ a) => String(a).slice(0, String(a).indexOf('@'));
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

/** @param {Zolt.ConversationInfo | undefined} c */
function wsGroupLookup(c) {
  const f = service('groupMention');
  return f && c ? (/** @type {string} */ token) => f(token, c) : null;
}

// The mentions sent with a text: the distinct resolved values in order, at most 50.
/** @param {string} text @param {Zolt.ConversationInfo | undefined} c */
function wsMentionsOf(text, c) {
  const members = ((c && c.members) || []).map((m) => String(m).toLowerCase());
  const groupOf = wsGroupLookup(c);
  /** @type {string[]} */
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
  const jump = wsButton('Jump to…', 'ghost tight ws-jump', () => { const f = service('openSwitcher'); if (f) f(); });
  jump.id = 'ws-jump';
  jump.append(el('span', 'ws-key', wsIsMac() ? '⌘K' : 'Ctrl K'));
  const chans = wsButton('#', 'ghost tight', () => wsBrowseOrPage());
  chans.id = 'ws-channels';
  iconTitle(chans, 'Channels');
  const add = wsButton('', 'ghost tight', () => wsNewChannelIn(wsSelectedTeam()));
  add.append(wsWide('＃', 'fwh'), wsWide('＋', 'fw'));
  add.id = 'ws-newchan';
  // a name apart from the Channels section's "New channel" a few stops away
  iconTitle(add, 'Create a channel');
  tools.append(jump, chans, add);
  side = el('div', 'ws-side hidden');
  side.id = 'ws-side';
  const ul = $('convs');
  list.insertBefore(tools, ul);
  list.insertBefore(side, ul.nextSibling);
  return { side, tools };
}

// The workspace the switcher shows, if any: a new channel made from its list is one of its own.
function wsSelectedTeam() {
  const f = service('selectedWorkspace');
  try { return f ? f() : null; } catch (_) { return null; }
}

// "#" opens the selected workspace's channel page, or without one the channel browser.
function wsBrowseOrPage() {
  const team = wsSelectedTeam();
  const page = service('openWorkspacePage');
  const browse = service('browseChannels');
  if (team && page) page(team, 'channels');
  else if (browse) browse();
}

function wsCollapsed() {
  return wsStoreGet(WS_COLLAPSED_KEY, {});
}

/** @param {string} key @param {{ [k: string]: boolean }} store */
function wsIsCollapsed(key, store) {
  if (key === 'archived') return !store[WS_ARCHIVED_OPEN];
  if (key === 'other') return !store[WS_OTHER_OPEN];
  return !!store[key];
}

/** @param {string} key */
function wsToggleSection(key) {
  const store = wsCollapsed();
  const k = key === 'archived' ? WS_ARCHIVED_OPEN : key === 'other' ? WS_OTHER_OPEN : key;
  if (store[k]) delete store[k];
  else store[k] = true;
  wsStoreSet(WS_COLLAPSED_KEY, store);
  wsSidebar();
}

/** @param {Zolt.ConversationInfo[]} list */
function wsShown(list) {
  const f = service('shownInWorkspace');
  if (!f) return list;
  return list.filter((c) => { try { return f(c) !== false; } catch (_) { return true; } });
}

// What the selected workspace's list leaves out (chats with people outside it, groups, other
// workspaces' channels) is one section at the list's end that says how much of it is unread and
// opens in one step: nothing the person has is out of sight.
/** @param {Zolt.ConversationInfo[]} shownList */
function wsOtherChats(shownList) {
  if (shownList.length === convs.length) return null;
  const shownIds = new Set(shownList.map((c) => c.id));
  const items = convs.filter((c) => !shownIds.has(c.id)).sort((a, b) => (b.last_ts || 0) - (a.last_ts || 0));
  if (!items.length) return null;
  const unread = items.reduce((n, c) => n + (c.unread || 0), 0);
  return { key: 'other', title: unread ? 'Other chats (' + unread + ' unread)' : 'Other chats', items };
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
  // Once it is drawn, a redraw (every event brings one) draws every row and keeps in place what
  // did not change.
  const first = !side.firstElementChild;
  const gen = ++wsState.wsSideGen;
  let budget = first ? WS_FIRST_ROWS : Infinity;
  /** @type {Array<{ ul: HTMLElement, rest: Zolt.ConversationInfo[], channels: boolean }>} */
  const later = [];
  const active = /** @type {HTMLElement} */ (document.activeElement);
  const focusedConv = active && side.contains(active) && active.dataset ? active.dataset.conv : null;
  const shownList = wsShown(convs);
  const sections = wsPlace(shownList, current);
  const other = wsOtherChats(shownList);
  if (other) sections.push(other);
  for (const s of sections) {
    const sect = el('section', 'ws-sect');
    sect.dataset.key = s.key;
    const head = el('div', 'ws-sect-head');
    const closed = wsIsCollapsed(s.key, store);
    const toggle = wsButton((closed ? '▸ ' : '▾ '), 'ws-sect-btn', () => wsToggleSection(s.key));
    toggle.append(s.title);
    toggle.setAttribute('aria-expanded', String(!closed));
    if (closed && s.key !== 'other') {
      const unread = s.items.reduce((n, c) => n + (c.unread || 0), 0);
      if (unread) toggle.append(el('span', 'badge-n', unread));
    }
    head.append(toggle);
    if (s.key === 'channels') {
      const plus = wsButton('', 'icon ws-plus', () => wsNewChannelIn(wsSelectedTeam()));
      plus.append(wsWide('＋', 'fw'));
      iconTitle(plus, 'New channel');
      head.append(plus);
    } else if (s.key.startsWith('u:')) {
      const plus = wsButton('', 'icon ws-plus', () => { const f = service('editSections'); if (f) f(); });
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
  if (first) side.replaceChildren(frag);
  else keepDrawn(side, /** @type {HTMLElement} */ (/** @type {unknown} */ (frag)));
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

// `old` made to hold what `drawn` holds, keeping each part whose drawing and conversation did not
// change, so a redraw for a new message restyles and lays out the rows it changed and not every
// channel's. A section or list that stayed is gone through the same way.
const rowFrom = new WeakMap();  // a row -> the conversation it was drawn from

/** @param {HTMLElement} old @param {HTMLElement} drawn */
function keepDrawn(old, drawn) {
  const had = new Map();
  for (const o of /** @type {HTMLCollectionOf<HTMLElement>} */ (old.children)) had.set(partKey(o), o);
  const parts = [];
  for (const n of [.../** @type {HTMLCollectionOf<HTMLElement>} */ (drawn.children)]) {
    const key = partKey(n);
    const o = had.get(key);
    had.delete(key);
    // A section or list is gone through part by part (its whole markup is not compared first).
    const deep = n.tagName === 'SECTION' || n.tagName === 'UL';
    if (o && deep && o.tagName === n.tagName && /** @type {Element} */ (o.cloneNode(false)).outerHTML === /** @type {Element} */ (n.cloneNode(false)).outerHTML) {
      keepDrawn(o, n);
      parts.push(o);
    } else if (o && !deep && ((rowFrom.get(o) === rowFrom.get(n) && o.outerHTML === n.outerHTML) || heldByPress(o, refreshList))) parts.push(o);
    else parts.push(n);
  }
  placeRows(old, parts);
}

/** @param {HTMLElement} e */
function partKey(e) {
  if (e.dataset.key) return 'k:' + e.dataset.key;
  if (e.dataset.conv) return 'c:' + e.dataset.conv;
  return e.tagName + '.' + e.className;
}

// The workspace script's extra rows at the end of an open Channels section.
/** @param {HTMLElement} ul */
function wsSideExtra(ul) {
  const extra = service('sidebarExtraRow');
  if (!extra) return;
  try {
    const row = extra(ul);
    if (row && !row.isConnected) ul.append(row);
  } catch (_) { /* its own rows */ }
}

/** @param {Zolt.ConversationInfo} c */
function wsRow(c) {
  const li = el('li', 'conv ws-row');
  li.dataset.conv = c.id;
  rowFrom.set(li, JSON.stringify(c));  // what its actions act on
  const muted = isMuted(c);
  if (c.id === current) li.classList.add('sel');
  if (c.unread) li.classList.add('unread');
  if (muted) li.classList.add('muted');
  const others = wsOthers(c);
  if (isChannel(c)) li.append(el('span', 'ws-hash mono', '#'));
  else li.append(avatarFor(others.length === 1 ? others[0] : (c.title || 'group'), 'sm'));
  /** @type {Element} */ (li.lastChild).setAttribute('aria-hidden', 'true');
  const text = el('div', 'txt');
  const t = el('div', 't');
  if (c.alert) { t.classList.add('a'); t.append('⚠ '); }
  t.append(isolated(isChannel(c) ? (c.title || 'channel') : convName(c)));
  const tag = service('workspaceTag');
  if (tag) { try { const x = tag(c); if (x) t.append(x); } catch (_) { /* decoration only */ } }
  if (c.archived) t.append(el('span', 'tag', 'read-only'));
  text.append(t);
  if (c.alert) text.append(el('div', 's a', alertLine(c.alert)));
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
  let label = rowLabel(name, c);
  if (muted) label += ', muted';
  if (c.archived) label += ', read-only';
  li.setAttribute('aria-label', label);
  if (isChannel(c)) li.title = c.topic ? '#' + (c.title || 'channel') + ': ' + c.topic : '#' + (c.title || 'channel');
  else li.title = (c.members || []).join(', ');
  convRow(li, c, () => openConv(c.id));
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
  const make = (/** @type {string} */ id, /** @type {string} */ label, /** @type {string} */ title, /** @type {() => void} */ run) => {
    const b = wsButton(label, 'icon ws-only', run);
    b.id = id;
    iconTitle(b, title);
    bar.insertBefore(b, at);
    return b;
  };
  const settings = (/** @type {boolean} */ members) => { const f = service('conversationSettings'); if (f) f(members); };
  make('ws-members', '', 'Members', () => settings(true));
  make('ws-pins', '📌', 'Pinned messages', () => { const f = service('openPins'); if (f) f(); });
  bell = make('ws-bell', '🔔', 'Notifications', () => { const f = service('openNotifications'); if (f) f(); });
  make('ws-settings', '⚙', 'Conversation settings', () => settings(false));
  const banner = el('div', 'banner ws-archived hidden');
  banner.id = 'ws-archived';
  banner.append(el('span', 'ws-archived-text', 'Archived: this conversation is read-only for everyone. '));
  const un = wsButton('Unarchive', 'ghost tight', () => wsUnarchiveBanner());
  un.id = 'ws-unarchive';
  const err = el('span', 'err ws-archived-err');
  err.setAttribute('role', 'alert');
  banner.append(un, err);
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

/** @param {Zolt.ConversationInfo | undefined} c */
export function wsDecorateChat(c) {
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
  iconTitle(bell, muted ? 'Muted' : 'Notifications: ' + WS_LEVEL_TEXTS[/** @type {keyof typeof WS_LEVEL_TEXTS} */ (level)]);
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
/** @param {Zolt.Message} m */
function wsBodyEl(m) {
  const body = el('div', 'body');
  body.dir = 'auto';
  if (m.deleted) { body.textContent = 'Message deleted'; return body; }
  const text = String(m.body || '');
  const c = convById(current);
  if (!wsOn() || !c) { body.textContent = text; return body; }
  const members = (c.members || []).map((/** @type {string} */ a) => String(a).toLowerCase());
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

/** @param {HTMLElement} li @param {Zolt.Message} m */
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
  if (!m.thread && (m.replies || 0) > 0 && !wsState.wsInPane) {
    const b = wsButton(wsPlural(m.replies || 0, 'reply', 'replies'), 'ghost tight ws-replies', () => wsThreadOpen(m.id));
    li.append(b);
  }
}

/** @param {Zolt.Message} m @returns {Zolt.MenuItem[]} */
function wsContextItems(m) {
  if (!wsOn() || m.system) return [];
  const c = convById(current);
  const archived = !!(c && c.archived);
  /** @type {Zolt.MenuItem[]} */
  const items = [];
  if (!archived && !m.thread) items.push(['Reply in thread', () => wsThreadOpen(m.id)]);
  if (!archived) {
    const on = !(c && (c.pins || []).includes(m.id));
    items.push([on ? 'Pin' : 'Unpin', () => wsPin(m, on)]);
  }
  return items;
}

/** @param {string} text */
function wsToast(text) {
  toast(text);
}

/** @param {Zolt.Message} m @param {boolean} on */
async function wsPin(m, on) {
  const conv = current;
  if (!conv) return;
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

export function wsRedrawMessages() {
  void patchMessages(null, { force: true });
}

/* ---------- sending ---------- */

/** @param {string} conv @param {string} text @param {string | null} replyTo @param {string | null} [thread] */
async function wsSendText(conv, text, replyTo, thread = null) {
  if (!wsOn() && !thread) return sendMessage(conv, text, replyTo);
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
  void emit('composer made', ta);
  pane.addEventListener('keydown', wsThreadKeys);
  if (typeof matchMedia === 'function') matchMedia(WS_NARROW).addEventListener('change', wsThreadModal);
  return pane;
}

// Where the window is narrow (or zoomed in) the thread pane covers the chat: it is then modal, the
// list and the chat under it out of reach of the keyboard and of screen readers, Tab kept inside
// it, and Escape back to the chat.
const WS_NARROW = '(max-width: 720px)';

function wsThreadCovers() {
  const pane = $('ws-thread');
  return !!pane && !pane.classList.contains('hidden') && $('main').classList.contains('threading')
    && typeof matchMedia === 'function' && matchMedia(WS_NARROW).matches;
}

function wsThreadModal() {
  const pane = $('ws-thread');
  if (!pane) return;
  const on = wsThreadCovers();
  for (const n of /** @type {HTMLCollectionOf<HTMLElement>} */ ($('main').children)) if (n !== pane) n.inert = on;
  if (on) {
    pane.setAttribute('role', 'dialog');
    pane.setAttribute('aria-modal', 'true');
    if (!pane.contains(document.activeElement)) {
      const ta = $('ws-thread-text');
      if (ta) ta.focus();
    }
  } else {
    pane.removeAttribute('role');
    pane.removeAttribute('aria-modal');
  }
}

/** @param {KeyboardEvent} e */
function wsThreadKeys(e) {
  if (!wsThreadCovers()) return;
  const pane = $('ws-thread');
  if (e.key === 'Escape' && !e.defaultPrevented && !wsPopupOpen()) {
    e.preventDefault();
    wsThreadClose();
    return;
  }
  if (e.key !== 'Tab' || e.ctrlKey || e.altKey || e.metaKey) return;
  const all = [...pane.querySelectorAll('button, [href], input, select, textarea, [tabindex]')]
    .filter((n) => n.tabIndex >= 0 && !n.disabled && n.getClientRects().length && !n.closest('[inert], .hidden'));
  if (!all.length) return;
  const at = document.activeElement;
  if (e.shiftKey && (at === all[0] || !pane.contains(at))) { e.preventDefault(); all[all.length - 1].focus(); }
  else if (!e.shiftKey && (at === all[all.length - 1] || !pane.contains(at))) { e.preventDefault(); all[0].focus(); }
}

/** @param {HTMLTextAreaElement} ta */
function wsGrow(ta) {
  ta.style.height = 'auto';
  ta.style.height = Math.min(ta.scrollHeight + ta.offsetHeight - ta.clientHeight, WS_BOX_MAX_PX) + 'px';
}

/** @param {string} root */
export async function wsThreadOpen(root) {
  if (!current) return;
  const pane = wsPaneEls();
  if (!pane.contains(document.activeElement)) wsState.wsThreadBack = document.activeElement;
  wsState.wsThreadRoot = root;
  wsState.wsThreadConv = current;
  $('main').classList.add('threading');
  show(pane, true);
  wsThreadModal();
  const c = convById(current);
  $('ws-thread-conv').replaceChildren(isolated(c ? convName(c) : ''));
  $('ws-thread-err').textContent = '';
  await wsThreadRender();
  if (!isAndroid && wsState.wsThreadRoot === root) $('ws-thread-text').focus();
}

export function wsThreadClose() {
  wsState.wsThreadRoot = null;
  wsState.wsThreadConv = null;
  wsState.wsThreadGen++;
  const pane = typeof document !== 'undefined' ? document.getElementById('ws-thread') : null;
  if (!pane) return;
  const held = pane.contains(document.activeElement);
  show(pane, false);
  $('main').classList.remove('threading');
  wsThreadModal();
  $('ws-thread-msgs').replaceChildren();
  $('ws-thread-text').value = '';
  // the focus goes back to what opened the thread, or to the chat's newest message
  const back = /** @type {HTMLElement | null} */ (wsState.wsThreadBack);
  wsState.wsThreadBack = null;
  if (held || !document.activeElement || document.activeElement === document.body) {
    const row = back && back.isConnected ? null : document.querySelector('#msgs li[data-id][tabindex="0"]');
    if (back && back.isConnected) back.focus({ preventScroll: true });
    else if (row) /** @type {HTMLElement} */ (row).focus({ preventScroll: true });
    else if ($('text')) $('text').focus({ preventScroll: true });
  }
}

// Messages drawn by the page's renderer with thread replies shown.
/** @param {Zolt.Message[]} list */
function wsRenderInPane(list) {
  wsState.wsInPane = true;
  try {
    return list.map((m) => renderMessage(m));
  } finally {
    wsState.wsInPane = false;
  }
}

export async function wsThreadRender() {
  const root = wsState.wsThreadRoot;
  const conv = wsState.wsThreadConv;
  if (!root || !conv) return;
  const gen = ++wsState.wsThreadGen;
  /** @type {Zolt.Message[]} */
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
  const post = service('canPostIn');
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

/* ---------- events ---------- */

/** @param {any[]} list */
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
      if (wsState.wsThreadRoot) pane = true;
    } else if (ev.kind === 'message' && open && ev.message && ev.message.thread) {
      reload = true;
      if (ev.message.thread === wsState.wsThreadRoot) pane = true;
    }
  }
  // (the dialogs open on them draw themselves again)
  if (prefs) {
    await wsLoad();
    void emit('workspace prefs changed', null);
  }
  if (reload) {
    await refreshList();
    wsRedrawMessages();
    if (pins) void emit('pins changed', current);
  }
  if (pane) await wsThreadRender();
  if ((prefs || reload) && current) wsDecorateChat(convById(current));
}

// What the page asks of workspace mode, and what it hears.
on('messenger entered', () => wsLoad());
on('signed out', () => wsReset());
on('message events', (list) => wsOnEvents(list));
on('conversation drawn', (c) => wsDecorateChat(c));
on('row drawn', ({ li, m }) => wsDecorateMessage(li, m));
on('message menu', ({ m, items }) => { items.push(...wsContextItems(m)); });
on('chat closed', () => wsThreadClose());
provide('workspaceModeOn', wsOn);
provide('saveWorkspacePrefs', wsSave);
provide('workspacePrefs', () => wsState.ws);
provide('conversationName', convName);
provide('isChannel', isChannel);
provide('muted', (c) => isMuted(c));
provide('saveConversationPrefs', wsConvSave);
provide('openThread', wsThreadOpen);
provide('redrawThread', () => (wsState.wsThreadRoot ? wsThreadRender() : Promise.resolve()));
provide('renderInPane', wsRenderInPane);
provide('drawSidebar', wsSidebar);
provide('readOnly', wsReadOnly);
provide('messageBody', wsBodyEl);
// The composer's texts go out through workspace mode's send (its mentions and threads).
provide('sendText', wsSendText);
