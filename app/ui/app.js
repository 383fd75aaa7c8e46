// The shell script of the page: commands and events, shared state and helpers, the start, sign-in
// and sign-out, the connection dot, the conversation list, the chat frame and the dialogs around a
// conversation. Text from the backend and from people is always set as plain text.
'use strict';

/* ---------- bridge, shared state, helpers ---------- */

const bridge = window.__ZOLT__;

let me = null;        // last `status` answer
let convs = [];       // conversations shown as chats
let current = null;   // id of the open conversation
let contacts = {};    // account -> Contact

const $ = (id) => document.getElementById(id);

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

// Text another person wrote, set among other text: a `bdi` element, so its direction comes from its
// own first letter and a direction override in it reorders only itself. The browser ends that
// isolation with the same character a text can carry, so an isolation end the text did not begin is
// dropped, one it left open is ended, and paragraph separators (which end every isolation) become
// spaces.
const BIDI_RISKY = /[\n\r\u001c-\u001e\u0085\u2029\u2066-\u2069]/;

function bidiSafe(text) {
  const s = String(text ?? '');
  if (!BIDI_RISKY.test(s)) return s;
  let open = 0;
  let out = '';
  for (const ch of s.replace(/[\n\r\u001c-\u001e\u0085\u2029]/g, ' ')) {
    if (ch === '\u2066' || ch === '\u2067' || ch === '\u2068') open++;
    else if (ch === '\u2069') {
      if (open === 0) continue;
      open--;
    }
    out += ch;
  }
  return out + '\u2069'.repeat(open);
}

function isolated(text) {
  return el('bdi', null, bidiSafe(text));
}

// Names joined by a separator, each isolated on its own.
function isolatedList(names, separator) {
  const f = document.createDocumentFragment();
  names.forEach((n, i) => {
    if (i) f.append(separator);
    f.append(isolated(n));
  });
  return f;
}

// The same isolation inside a plain text (a message box): isolate marks around the text.
function isolatedText(text) {
  return '\u2068' + bidiSafe(text) + '\u2069';
}

function show(id, on = true) {
  const e = typeof id === 'string' ? $(id) : id;
  if (e) e.classList.toggle('hidden', !on);
}

function invoke(command, args) {
  return bridge.invoke(command, args || {});
}

function listen(event, handler) {
  return bridge.listen(event, handler);
}

function errText(e) {
  let t = e && typeof e === 'object' && 'message' in e ? e.message : e;
  t = String(t);
  return t.startsWith('Error: ') ? t.slice(7) : t;
}

// Formatters are made once: making one per message costs more than drawing the message.
const timeFormat = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
const dayFormat = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });

function fmtTime(ms) {
  const d = new Date(Number(ms));
  const now = new Date();
  const time = timeFormat.format(d);
  if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) return time;
  return dayFormat.format(d) + ' ' + time;
}

function shortDev(device) {
  const s = String(device || '');
  const i = s.indexOf('/');
  return i < 0 ? s : s.slice(0, i);
}

function devName(device) {
  const s = String(device || '');
  const i = s.indexOf('/');
  return i < 0 ? s : s.slice(i + 1);
}

const isAndroid = /android/i.test(navigator.userAgent);

// A function of a later page script, or undefined while that script is not part of the page.
function feature(name) {
  const f = window[name];
  return typeof f === 'function' ? f : undefined;
}

// The shell's message dialog: alerts do not wait, confirmations answer yes only on OK.
function alertBox(text) {
  try {
    const r = window.alert(String(text));
    if (r && typeof r.catch === 'function') r.catch(() => {});
  } catch (_) { /* no dialog: nothing to show it with */ }
}

async function ask(text) {
  try {
    return (await window.confirm(String(text))) === true;
  } catch (_) {
    return false;
  }
}

/* ---------- start, sign-in, sign-out ---------- */

let booted = false;
// A saved session this device holds but could not open: signing in is refused until it signs out.
let stuck = false;
const ALREADY_SIGNED_IN = 'this device is already signed in; sign out first';

async function boot() {
  if (booted) return;
  booted = true;
  wire();
  try {
    me = await invoke('status');
  } catch (e) {
    me = { signed_in: false, version: '?', api: '' };
    $('si-err').textContent = errText(e);
    stuck = true;
  }
  show('boot', false);
  if (me && me.signed_in) await enterMain();
  else enterSignIn();
}

function enterSignIn() {
  show('main', false);
  show('signin', true);
  $('si-ver').textContent = 'v' + (me ? me.version : '?') + ' · ' + ((me && me.api) || '');
  if (!$('si-label').value) $('si-label').value = isAndroid ? 'phone' : 'desktop';
  offerSignOut();
  $('si-user').focus();
}

// The way out of a saved session that cannot be opened: the same sign-out as from the main screen.
function offerSignOut() {
  let out = $('si-out');
  if (!out && stuck) {
    out = el('button', 'ghost', 'Sign out of this device');
    out.id = 'si-out';
    out.type = 'button';
    out.addEventListener('click', signOut);
    $('signin-form').append(out);
  }
  if (out) show(out, stuck);
}

async function submitSignIn(ev) {
  ev.preventDefault();
  const go = $('si-go');
  $('si-err').textContent = '';
  go.disabled = true;
  go.textContent = 'Signing in…';
  try {
    await invoke('sign_in', {
      home: $('si-home').value,
      username: $('si-user').value,
      password: $('si-pass').value,
      label: $('si-label').value,
    });
    $('si-pass').value = '';
    me = await invoke('status');
    await enterMain();
    const openJoin = feature('openJoin');
    if (convs.length === 0 && openJoin) openJoin(true);
  } catch (e) {
    $('si-err').textContent = errText(e);
    if (errText(e) === ALREADY_SIGNED_IN) {
      stuck = true;
      offerSignOut();
    }
  } finally {
    go.disabled = false;
    go.textContent = 'Sign in';
  }
}

async function enterMain() {
  show('signin', false);
  show('main', true);
  show('storage-warn', !!(me && me.insecure_storage));
  await refreshContacts();
  for (const name of ['loadAvatars', 'wsLoad', 'teamsLoad']) {
    const f = feature(name);
    if (f) { try { await f(); } catch (_) { /* decoration only */ } }
  }
  await refreshList();
  for (const name of ['adoptHomeAvatar', 'checkShareIn']) {
    const f = feature(name);
    if (f) { try { await f(); } catch (_) { /* decoration only */ } }
  }
  const askN = feature('maybeAskNotifications');
  if (askN) setTimeout(() => { try { askN(); } catch (_) { /* nothing to ask */ } }, 800);
}

async function signOut() {
  if (!(await ask('Sign out and erase all ZOLT data on this device? Messages cannot be recovered.'))) return;
  try {
    await invoke('sign_out');
  } catch (e) {
    alertBox(errText(e));
  }
  $('dlg-me').close();
  current = null;
  closeChat();
  try {
    me = await invoke('status');
    stuck = false;
    $('si-err').textContent = '';
  } catch (e) {
    me = { signed_in: false, version: (me && me.version) || '?', api: (me && me.api) || '' };
  }
  if (typeof window.askShown !== 'undefined') window.askShown = false;
  if (typeof window.askPending !== 'undefined') window.askPending = false;
  for (const name of ['gifReset', 'wsReset', 'teamsReset']) {
    const f = feature(name);
    if (f) { try { f(); } catch (_) { /* nothing to reset */ } }
  }
  convs = [];
  contacts = {};
  $('convs').replaceChildren();
  enterSignIn();
}

/* ---------- connection dot ---------- */

function onNet(payload) {
  const dot = $('net');
  const on = payload === 'online';
  dot.className = 'dot ' + (on ? 'on' : 'off');
  dot.title = on ? 'connected' : String(payload);
}

/* ---------- conversation list ---------- */

const TTL_LABELS = { 300: '5m', 3600: '1h', 86400: '1d', 604800: '1w', 2419200: '4w' };

function ttlLabel(seconds) {
  return TTL_LABELS[seconds] || String(seconds) + 's';
}

function convById(id) {
  return convs.find((c) => c.id === id);
}

function otherMembers(c) {
  const mine = me && me.account;
  return (c.members || []).filter((m) => m !== mine);
}

function keysChanged(account) {
  const ct = contacts[account];
  if (!ct || !ct.devices) return false;
  return Object.values(ct.devices).some((d) => d && d.changed_to);
}

async function refreshContacts() {
  try {
    const list = await invoke('contacts');
    const map = {};
    if (Array.isArray(list)) for (const ct of list) map[ct.account] = ct;
    else if (list && typeof list === 'object') Object.assign(map, list);
    contacts = map;
  } catch (_) { /* keep the old map */ }
}

function avatarFor(text, size) {
  const f = feature('avatarEl');
  if (f) return f(text, size);
  const s = String(text || '?');
  const a = el('span', 'avatar ' + (size || ''), s.replace(/@.*/, '').slice(0, 2).toUpperCase());
  let h = 0;
  for (const ch of s) h = (h * 31 + ch.codePointAt(0)) >>> 0;
  a.dataset.hue = String(h % 8);
  return a;
}

function isArchivedConv(c) {
  return !!(c && c.prefs && c.prefs.hidden);
}

async function refreshList() {
  try {
    let list = await invoke('conversations');
    if (!Array.isArray(list)) list = [];
    const chatsOnly = feature('chatsOnly');
    convs = chatsOnly ? chatsOnly(list) : list;
  } catch (_) {
    return;  // the list stays as it was drawn
  }
  const chrome = feature('teamChrome');
  if (chrome) { try { chrome(); } catch (_) { /* decoration only */ } }
  const side = feature('wsSidebar');
  if (side && side()) return;
  const ul = $('convs');
  const remember = feature('swipeRemember');
  if (remember) remember();
  // A row that has the keyboard focus keeps it in the new list (events rebuild the list often).
  const focused = document.activeElement && ul.contains(document.activeElement) ? rowKey(document.activeElement.closest('#convs > li')) : null;
  ul.replaceChildren();
  const archived = convs.filter(isArchivedConv);
  const chats = convs.filter((c) => !isArchivedConv(c));
  if (window.archivedView && archived.length === 0) window.archivedView = false;
  show('convs-empty', convs.length === 0);
  if (window.archivedView) {
    const back = el('li', 'arch-row back');
    back.tabIndex = 0;
    back.setAttribute('role', 'button');
    back.append(el('span', 'mark mono', '‹'), el('span', 'txt', 'Chats'),
      el('span', 'note', 'Archived chats stay here until you unarchive them. Messages still arrive; only mentions and keywords notify.'));
    wireButton(back, () => { window.archivedView = false; refreshList(); });
    ul.append(back);
  } else if (archived.length) {
    const row = el('li', 'arch-row');
    row.id = 'convs-archived';
    row.tabIndex = 0;
    row.setAttribute('role', 'button');
    row.append(el('span', 'mark mono', '▤'), el('span', 'txt', 'Archived (' + archived.length + ')'));
    const unread = archived.reduce((n, c) => n + (c.unread || 0), 0);
    if (unread) row.append(el('span', 'badge-n', unread));
    wireButton(row, () => { window.archivedView = true; refreshList(); });
    ul.append(row);
  }
  for (const c of window.archivedView ? archived : chats) ul.append(convRowFor(c));
  if (focused) {
    const again = [...ul.children].find((li) => rowKey(li) === focused);
    if (again) again.focus({ preventScroll: true });
  }
}

function rowKey(li) {
  if (!li) return null;
  if (li.dataset.conv) return 'c:' + li.dataset.conv;
  return li.classList.contains('back') ? 'back' : li.id || null;
}

function wireButton(node, action) {
  node.addEventListener('click', action);
  node.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); action(); }
  });
}

function convRowFor(c) {
  const li = el('li', 'conv');
  li.dataset.conv = c.id;
  if (c.id === current) li.classList.add('sel');
  const others = otherMembers(c);
  li.append(avatarFor(others.length === 1 ? others[0] : (c.title || 'group'), 'sm'));
  const text = el('div', 'txt');
  const t = el('div', 't');
  if (c.alert) { t.classList.add('a'); t.textContent = '⚠ '; }
  t.append(c.title ? isolated(c.title) : isolatedList(c.members || [], ', '));
  const second = el('div', 's');
  second.append(others.length ? isolatedList(others, ', ') : 'just you');
  text.append(t, second);
  li.append(text);
  if (c.unread) li.append(el('span', 'badge-n', c.unread));
  const wire = feature('convRow');
  if (wire) {
    wire(li, c, () => openConv(c.id));
  } else {
    li.tabIndex = 0;
    wireButton(li, () => openConv(c.id));
  }
  return li;
}

/* ---------- chat view ---------- */

const msgCacheLocal = new Map();

function messageCache() {
  // eslint-disable-next-line no-undef
  return typeof msgCache !== 'undefined' && msgCache instanceof Map ? msgCache : msgCacheLocal;
}

function cacheMessage(m) {
  const cache = messageCache();
  if (cache instanceof Map) cache.set(m.id, JSON.stringify(m));
}

// One message as plain text, used while the rich renderer is not part of the page.
function plainMessage(m) {
  const li = el('li', m.system ? 'sys' : 'msg' + (m.mine ? ' mine' : ''));
  li.dataset.id = m.id;
  if (m.system) {
    li.textContent = m.system;
    return li;
  }
  li.append(el('div', 'from', m.mine ? 'you' : shortDev(m.from)));
  const body = el('div', 'body', m.deleted ? 'Message deleted' : m.body);
  body.dir = 'auto';  // the text's own direction, from its first letter
  li.append(body);
  li.append(el('div', 'time', fmtTime(m.ts)));
  return li;
}

function messageEl(m) {
  const f = feature('renderMessage');
  return f ? f(m) : plainMessage(m);
}

async function openConv(id) {
  current = id;
  $('main').classList.add('chatting');
  $('chat').classList.add('has');
  await renderChat();
  try { await invoke('mark_read', { conversation: id }); } catch (_) { /* the next mark shows what is true */ }
  await refreshList();
  if (!isAndroid) $('text').focus();
}

// The chat follows its newest message. A message off screen has only an estimated height until it
// is drawn, so a scroll to the end lands short of the end of a long one: while following, every
// change of a watched message's height scrolls to the end again, until the person scrolls away.
let followEnd = false;
const endWatch = typeof ResizeObserver === 'function'
  ? new ResizeObserver(() => { if (followEnd) { const ol = $('msgs'); ol.scrollTop = ol.scrollHeight; } })
  : null;

function scrollToEnd(drawn) {
  const ol = $('msgs');
  followEnd = true;
  ol.scrollTop = ol.scrollHeight;
  if (!endWatch) return;
  endWatch.observe(ol);  // a taller composer or a smaller window
  for (const li of drawn) endWatch.observe(li);
}

function onMsgsScroll() {
  const ol = $('msgs');
  followEnd = ol.scrollHeight - ol.scrollTop - ol.clientHeight < 4;
}

// Messages drawn at once when a chat opens; the older ones follow in one step after that paint.
const CHAT_FIRST = 40;
let chatGen = 0;  // a newer rendering of the chat drops the pending older messages of an older one

async function renderChat() {
  const c = convById(current);
  if (!c) return;
  const reset = feature('richReset');
  if (reset) reset();
  else msgCacheLocal.clear();
  $('chat-title').replaceChildren(c.title ? isolated(c.title) : isolatedList(c.members || [], ', '));
  $('chat-members').replaceChildren(isolatedList(c.members || [], ' · '));
  if (c.ttl) $('chat-members').append('  ·  disappearing ' + ttlLabel(c.ttl));
  const changed = otherMembers(c).filter(keysChanged);
  const banner = $('chat-alert');
  if (changed.length) {
    banner.replaceChildren('Keys changed for ', isolatedList(changed, ', '), '. Tap to compare safety numbers.');
    banner.onclick = () => openSafety(changed[0]);
    show(banner, true);
  } else if (c.alert) {
    banner.textContent = c.alert;
    banner.onclick = () => openInfo();
    show(banner, true);
  } else {
    banner.textContent = '';
    banner.onclick = null;
    show(banner, false);
  }
  show('composer', !!c.active);
  for (const name of ['csDecorateChat', 'wsDecorateChat', 'teamDecorateChat']) {
    const f = feature(name);
    if (f) { try { f(c); } catch (_) { /* decoration only */ } }
  }
  let list;
  try {
    list = await invoke('messages', { conversation: c.id });
  } catch (_) {
    return;  // the message list stays as it was
  }
  if (current !== c.id) return;
  const all = Array.isArray(list) ? list : [];
  const draw = (m) => { cacheMessage(m); return messageEl(m); };
  const ol = $('msgs');
  const items = document.createDocumentFragment();
  if (!c.active) items.append(el('li', 'sys', 'You are no longer in this conversation.'));
  // The newest messages are drawn at once and the older ones above them right after that frame, so
  // a long chat is on screen as fast as a short one. The older ones go in as one fragment: each
  // insertion costs a layout of the list, so one step is cheaper than several smaller ones.
  const gen = ++chatGen;
  const from = Math.max(0, all.length - CHAT_FIRST);
  for (let i = from; i < all.length; i++) items.append(draw(all[i]));
  if (endWatch) endWatch.disconnect();
  ol.replaceChildren(items);
  scrollToEnd(ol.children);
  const older = () => {
    if (gen !== chatGen) return;
    const part = document.createDocumentFragment();
    for (let i = 0; i < from; i++) part.append(draw(all[i]));
    const fromBottom = ol.scrollHeight - ol.scrollTop;
    ol.insertBefore(part, c.active ? ol.firstChild : ol.firstChild && ol.firstChild.nextSibling);
    ol.scrollTop = ol.scrollHeight - fromBottom;
  };
  // Queued from the next frame's callbacks, so it runs once the newest messages are painted.
  if (from > 0) requestAnimationFrame(() => setTimeout(older, 0));
  const expiry = feature('scheduleExpiry');
  if (expiry) expiry(list);
  const outbox = feature('refreshOutbox');
  if (outbox) outbox();
  else {
    drawPending();
    await refreshWaiting();
  }
}

let readTimer = null;

function markReadSoon() {
  clearTimeout(readTimer);
  readTimer = setTimeout(() => {
    readTimer = null;
    // The list is drawn again once the mark is kept, so the open chat's row loses its badge.
    if (current) invoke('mark_read', { conversation: current }).then(() => refreshList(), () => {});
  }, 800);
}

async function onEvents(list) {
  if (!Array.isArray(list)) return;
  for (const name of ['wsOnEvents', 'teamsOnEvents']) {
    const f = feature(name);
    if (f) { try { await f(list); } catch (_) { /* its own failure */ } }
  }
  let touchesContacts = false;
  const removed = new Set();
  for (const ev of list) {
    if (!ev || typeof ev !== 'object') continue;
    const open = ev.conversation !== undefined && ev.conversation === current;
    switch (ev.kind) {
      case 'link_progress':
      case 'link_done': {
        const f = feature('onLinkEvent');
        if (f) f(ev);
        break;
      }
      case 'message':
        if (open && ev.message) {
          cacheMessage(ev.message);
          const li = messageEl(ev.message);
          // Above what this page still waits to send.
          $('msgs').insertBefore(li, $('msgs').querySelector('li[data-outbox], li[data-pending]'));
          scrollToEnd([li]);
          markReadSoon();
        }
        break;
      case 'reaction':
      case 'receipt':
      case 'expired':
        if (open) {
          const f = feature('patchMessages');
          if (f) f();
          else renderChat();
        }
        break;
      case 'settings':
        if (open) await renderChat();
        break;
      case 'profile': {
        const f = feature('loadAvatars');
        if (f) { try { await f(); } catch (_) { /* keep the old pictures */ } }
        touchesContacts = true;
        break;
      }
      case 'saved': {
        const f = feature('openSaved');
        const d = $('dlg-saved');
        if (f && d && d.open) f();
        break;
      }
      case 'removed':
        removed.add(ev.conversation);
        touchesContacts = true;
        break;
      case 'alert':
      case 'members':
      case 'conversation':
        touchesContacts = true;
        break;
      default:
        break;
    }
  }
  if (touchesContacts) await refreshContacts();
  await refreshList();
  if (current && !convById(current) && removed.has(current)) closeChat();
  const del = $('dlg-delconv');
  if (del && del.open && window.delConv && !convById(window.delConv)) del.close();
  if (touchesContacts && current) await renderChat();
}

// The composer while the rich messaging script is not part of the page: text only, through the
// backend's text send. One press is one message: the text leaves the composer at once and shows
// as a pending bubble until the send answers; texts sent meanwhile follow it in order.
const pendingSends = [];  // {key, conv, text, el, error}
let pendingSeq = 0;
let sendChain = Promise.resolve();

function pendingBubble(p) {
  const li = el('li', 'msg mine pending');
  li.dataset.pending = p.key;
  li.append(el('div', 'from', 'you'), el('div', 'body', p.text));
  li.append(el('div', 'state', p.error ? 'Not sent: ' + p.error : 'Sending…'));
  if (p.error) li.classList.add('failed');
  return li;
}

function dropPending(p) {
  const i = pendingSends.indexOf(p);
  if (i >= 0) pendingSends.splice(i, 1);
  if (p.el) p.el.remove();
}

// The pending and failed bubbles of the open chat, after its messages and waiting rows.
function drawPending() {
  const ol = $('msgs');
  for (const p of pendingSends) {
    if (p.conv !== current) continue;
    p.el = pendingBubble(p);
    ol.append(p.el);
  }
}

async function sendOne(p) {
  try {
    const m = await invoke('send_text', { conversation: p.conv, text: p.text });
    dropPending(p);
    if (current === p.conv && m && m.id && !document.querySelector('#msgs li[data-id="' + CSS.escape(m.id) + '"]')) {
      cacheMessage(m);
      const li = messageEl(m);
      $('msgs').insertBefore(li, $('msgs').querySelector('li[data-outbox], li[data-pending]'));
      scrollToEnd([li]);
    }
    await refreshList();
  } catch (e) {
    const t = errText(e);
    if (t.startsWith('queued')) {
      // Kept in the outbox: it shows as waiting and goes out when the server answers again.
      dropPending(p);
      await refreshWaiting();
      return;
    }
    p.error = t;
    if (p.el) p.el.replaceWith(p.el = pendingBubble(p));
  }
}

function sendPlain(ev) {
  ev.preventDefault();
  const ta = $('text');
  const text = ta.value;
  if (!current || !text.trim()) return;
  const p = { key: 'p' + ++pendingSeq, conv: current, text, el: null, error: null };
  ta.value = '';
  autosize();
  pendingSends.push(p);
  p.el = pendingBubble(p);
  $('msgs').append(p.el);
  scrollToEnd([p.el]);
  sendChain = sendChain.then(() => sendOne(p)).catch(() => { /* the next send still runs */ });
}

// What waits in the outbox for the open chat, as rows at its end; while anything waits it is asked
// again every 4 seconds, and a row whose item left the outbox gives way to the sent message.
let waitingTimer = null;

async function refreshWaiting() {
  clearTimeout(waitingTimer);
  waitingTimer = null;
  let rows;
  try {
    rows = await invoke('outbox_list');
  } catch (_) {
    return;
  }
  if (!Array.isArray(rows)) rows = [];
  const ol = $('msgs');
  const mine = rows.filter((r) => r && r.conversation === current);
  const ids = new Set(mine.map((r) => r.id));
  let left = false;
  for (const li of [...ol.querySelectorAll('li[data-outbox]')]) {
    if (!ids.has(li.dataset.outbox)) { li.remove(); left = true; }
  }
  const firstPending = ol.querySelector('li[data-pending]');
  for (const r of mine) {
    let li = ol.querySelector('li[data-outbox="' + CSS.escape(r.id) + '"]');
    if (!li) {
      li = el('li', 'msg mine waiting');
      li.dataset.outbox = r.id;
      li.append(el('div', 'from', 'you'), el('div', 'body', r.name ? r.name : (r.text || '')));
      li.append(el('div', 'state', 'Waiting to send'));
      ol.insertBefore(li, firstPending);
      scrollToEnd([li]);
    }
    const tries = r.tries || 0;
    li.querySelector('.state').textContent = tries > 0 ? 'Waiting to send · tried ' + tries + (tries === 1 ? ' time' : ' times') : 'Waiting to send';
    li.title = r.error || '';
  }
  if (left) {
    await refreshList();
    if (current) await renderChat();
    return;
  }
  if (rows.length) waitingTimer = setTimeout(refreshWaiting, 4000);
}

function autosize() {
  const ta = $('text');
  ta.style.height = 'auto';
  // The height includes the borders (border-box); without them the text overflows and scrolls.
  ta.style.height = Math.min(ta.scrollHeight + ta.offsetHeight - ta.clientHeight, 140) + 'px';
  const f = feature('updateComposer');
  if (f) f();
}

/* ---------- dialogs ---------- */

function ownHome() {
  const a = (me && me.account) || '';
  const i = a.indexOf('@');
  return i < 0 ? '' : a.slice(i + 1);
}

function parseAccounts(text) {
  const home = ownHome();
  return String(text || '')
    .split(/[\s,;]+/)
    .filter((p) => p.length > 0)
    .map((p) => p.toLowerCase())
    .map((p) => (p.includes('@') ? p : p + '@' + home));
}

function openNew() {
  $('new-err').textContent = '';
  $('new-who').value = '';
  $('new-title').value = '';
  $('dlg-new').showModal();
}

// Enter in a field submits through the form's first submit button, "Start"; Cancel is a plain
// button, so it never stands in for it.
async function submitNew(ev) {
  ev.preventDefault();
  const accounts = parseAccounts($('new-who').value);
  if (accounts.length === 0) return;
  const go = $('new-go');
  go.disabled = true;
  $('new-err').textContent = '';
  try {
    const id = await invoke('start_conversation', { accounts, title: $('new-title').value || '' });
    $('dlg-new').close();
    await refreshContacts();
    await refreshList();
    await openConv(typeof id === 'string' ? id : id && id.id);
  } catch (e) {
    $('new-err').textContent = errText(e);
  } finally {
    go.disabled = false;
  }
}

async function openInfo() {
  const c = convById(current);
  if (!c) return;
  await refreshContacts();
  $('info-title').replaceChildren(c.title ? isolated(c.title) : 'Conversation');
  $('info-err').textContent = '';
  $('info-add').value = '';
  $('info-ttl').value = c.ttl ? String(c.ttl) : '';
  // The receipt selects show only where the rich messaging script drives them.
  const rc = feature('convRcRender');
  show('info-rc-del-row', !!rc);
  show('info-rc-read-row', !!rc);
  if (rc) rc(c);
  const box = $('info-people');
  box.replaceChildren();
  for (const m of c.members || []) {
    const row = el('div', 'person');
    row.append(avatarFor(m, 'xs'));
    const mine = me && m === me.account;
    const who = el('span', 'who mono');
    who.append(isolated(m));
    if (mine) who.append(' (you)');
    row.append(who);
    if (!mine) {
      const ct = contacts[m];
      let state;
      if (keysChanged(m)) state = el('span', 'state warn', 'keys changed');
      else if (ct && ct.verified) state = el('span', 'state dim', 'verified');
      else state = el('span', 'state faint', 'not verified');
      const b = el('button', 'ghost tight', 'Safety #');
      b.type = 'button';
      b.addEventListener('click', () => { $('dlg-info').close(); openSafety(m); });
      row.append(state, b);
    }
    box.append(row);
  }
  if (!$('dlg-info').open) $('dlg-info').showModal();
}

async function changeTtl() {
  const c = convById(current);
  if (!c) return;
  const v = $('info-ttl').value;
  try {
    await invoke('set_disappearing', { conversation: c.id, ttl: v === '' ? null : Number(v) });
  } catch (e) {
    $('info-err').textContent = errText(e);
  }
  await refreshList();
  await renderChat();
}

async function addPeople() {
  const c = convById(current);
  if (!c) return;
  const accounts = parseAccounts($('info-add').value);
  if (accounts.length === 0) return;
  try {
    await invoke('add_members', { conversation: c.id, accounts });
    $('dlg-info').close();
    await refreshList();
    await renderChat();
  } catch (e) {
    $('info-err').textContent = errText(e);
  }
}

let sfWho = null;
let sfDigits = false;
let sfCode = null;

function sfView() {
  show('sf-words', !sfDigits);
  show('sf-num', sfDigits);
  $('sf-form').textContent = sfDigits ? 'Show as words' : 'Show as numbers';
}

async function openSafety(account, refresh) {
  const dlg = $('dlg-safety');
  if (refresh && !dlg.open) return;
  // A fresh opening starts on the words; the dialog's close event is queued and may not have run yet.
  if (!refresh) sfDigits = false;
  sfWho = account;
  await refreshContacts();
  $('sf-who').replaceChildren(isolated(account));
  const words = $('sf-words');
  words.replaceChildren();
  try {
    sfCode = await invoke('safety_code', { account });
    const groups = String(sfCode.digits || '').split(' ');
    const lines = [];
    for (let i = 0; i < groups.length; i += 4) lines.push(groups.slice(i, i + 4).join(' '));
    $('sf-num').textContent = lines.join('\n');
    const pair = [(me && me.account) || '', account].sort();
    const list = Array.isArray(sfCode.words) ? sfCode.words : [];
    pair.forEach((who, half) => {
      const part = el('div', 'half');
      part.append(el('div', 'faint mono small', who));
      const grid = el('ol', 'grid');
      for (let k = 0; k < 9; k++) {
        const n = half * 9 + k;
        const li = el('li');
        li.append(el('span', 'n', n + 1), document.createTextNode(list[n] || ''));
        grid.append(li);
      }
      part.append(grid);
      words.append(part);
    });
  } catch (e) {
    words.textContent = errText(e);
    $('sf-num').textContent = errText(e);
  }
  sfView();
  const changed = keysChanged(account);
  const verified = !!(contacts[account] && contacts[account].verified);
  const st = $('sf-state');
  if (changed) {
    st.textContent = '⚠ This person\'s keys changed. Messages to and from them are blocked until you accept the new keys — compare first.';
    st.className = 'small err';
  } else {
    st.textContent = verified ? 'Verified.' : 'Not verified yet.';
    st.className = 'small dim';
  }
  show('sf-accept', changed);
  show('sf-refuse', changed);
  const v = $('sf-verify');
  v.textContent = verified ? 'Unmark verified' : 'Mark verified';
  v.disabled = changed;
  const sys = feature('wsSafetyRender');
  if (sys) sys(account, contacts[account], changed);
  if (!dlg.open) dlg.showModal();
}

async function toggleVerified() {
  if (!sfWho) return;
  const verified = !!(contacts[sfWho] && contacts[sfWho].verified);
  try { await invoke('set_verified', { account: sfWho, verified: !verified }); } catch (_) { /* re-read below */ }
  await openSafety(sfWho, true);
}

async function acceptKeys() {
  if (!sfWho) return;
  const who = sfWho;
  if (!(await ask('Accept ' + isolatedText(who) + '\'s new keys? Only do this after comparing safety numbers.'))) return;
  try { await invoke('accept_key_change', { account: who }); } catch (_) { /* re-read below */ }
  await openSafety(who, true);
  await renderChat();
}

async function refuseKeys() {
  if (!sfWho) return;
  const who = sfWho;
  if (!(await ask('Refuse ' + who + '\'s new keys? What they sent since the change is deleted unread, and messages stay blocked.'))) return;
  try { await invoke('refuse_key_change', { account: who }); } catch (_) { /* re-read below */ }
  await openSafety(who, true);
}

async function openMe() {
  $('me-acct').textContent = (me && me.account) || '';
  $('me-dev').textContent = (me && me.device) || '';
  $('me-fp').textContent = (me && me.fingerprint) || '';
  $('me-api').textContent = (me && me.api) || '';
  $('me-ver').textContent = (me && me.version) || '';
  const push = feature('renderPush');
  if (push) { try { await push(); } catch (_) { /* its own section */ } }
  const ws = feature('wsMeRender');
  if (ws) { try { ws(); } catch (_) { /* its own section */ } }
  const upd = feature('renderUpdate');
  if (upd) {
    try { upd(await invoke('update_status')); } catch (_) { upd(window.lastUpdate); }
  }
  $('dlg-me').showModal();
}

/* ---------- wiring ---------- */

let wired = false;

function wire() {
  if (wired) return;
  wired = true;
  $('signin-form').addEventListener('submit', submitSignIn);
  $('btn-me').addEventListener('click', openMe);
  $('me-close').addEventListener('click', () => $('dlg-me').close());
  $('me-out').addEventListener('click', signOut);
  $('btn-info').addEventListener('click', openInfo);
  $('info-close').addEventListener('click', () => $('dlg-info').close());
  $('info-ttl').addEventListener('change', changeTtl);
  $('info-add-go').addEventListener('click', addPeople);
  $('info-leave').addEventListener('click', () => {
    $('dlg-info').close();
    const c = convById(current);
    const f = feature('convDeleteAsk');
    if (c && f) f(c);
  });
  $('sf-form').addEventListener('click', (e) => { e.preventDefault(); sfDigits = !sfDigits; sfView(); });
  $('sf-verify').addEventListener('click', toggleVerified);
  $('sf-accept').addEventListener('click', acceptKeys);
  $('sf-refuse').addEventListener('click', refuseKeys);
  $('sf-close').addEventListener('click', () => $('dlg-safety').close());
  $('dlg-safety').addEventListener('close', () => { sfDigits = false; });
  $('new-form').addEventListener('submit', submitNew);
  $('new-cancel').addEventListener('click', () => $('dlg-new').close());
  // The "+" menu of the workspace script opens the dialog in its modes; without it, "+" opens it.
  $('btn-new').addEventListener('click', () => { if (!feature('newConvOpen')) openNew(); });
  $('btn-back').addEventListener('click', () => {
    $('main').classList.remove('chatting');
    const th = feature('wsThreadClose');
    if (th) th();
    current = null;
    refreshList();
  });
  $('msgs').addEventListener('scroll', onMsgsScroll, { passive: true });
  const ta = $('text');
  ta.addEventListener('input', autosize);
  ta.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !isAndroid && !e.isComposing) {
      e.preventDefault();
      $('composer').requestSubmit();
    }
  });
  // The rich messaging script takes the composer over when it is part of the page.
  if (!feature('renderMessage')) $('composer').addEventListener('submit', sendPlain);
  listen('zolt://events', (e) => { onEvents(e.payload); });
  listen('zolt://net', (e) => onNet(e.payload));
}

if (bridge) {
  // The rich messaging script starts the page from its last line; without it the page starts once
  // every deferred script has run.
  document.addEventListener('DOMContentLoaded', () => { boot(); });
} else {
  document.addEventListener('DOMContentLoaded', () => {
    show('boot', false);
    show('signin', true);
    $('si-err').textContent = 'This page runs only inside ZOLT.';
  });
}
