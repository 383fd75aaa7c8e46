// The conversation list: the contacts map, the rows of the flat list and the archived entry.
import { archivedView, contacts, convs, current, me, setArchivedView, setContacts, setConvs } from './store.js';
import { $, el, isolated, isolatedList, show } from './app.js';
import { invoke } from './backend.js';
import { emit, on, service } from './events.js';
import { avatarEl, avatarMap } from './rich-base.js';
import { convRow, heldByPress, swipeKeep, swipeRemember } from './swipe.js';

/* ---------- conversation list ---------- */

/** @type {{ [seconds: number]: string }} */
const TTL_LABELS = { 300: '5m', 3600: '1h', 86400: '1d', 604800: '1w', 2419200: '4w' };

/** @param {number} seconds */
export function ttlLabel(seconds) {
  return TTL_LABELS[seconds] || String(seconds) + 's';
}

/** @param {Zolt.ConversationInfo} c @returns {string[]} */
export function otherMembers(c) {
  const mine = me && me.account;
  return (c.members || []).filter((m) => m !== mine);
}

/** @param {string} account */
export function keysChanged(account) {
  const ct = contacts[account];
  if (!ct || !ct.devices) return false;
  return Object.values(ct.devices).some((d) => d && d.changed_to);
}

export async function refreshContacts() {
  try {
    const list = await invoke('contacts');
    /** @type {{ [account: string]: Zolt.Contact }} */
    const map = {};
    if (Array.isArray(list)) for (const ct of list) map[ct.account] = ct;
    else if (list && typeof list === 'object') Object.assign(map, list);
    setContacts(map);
  } catch (_) { /* keep the old map */ }
}

/** @param {string} text @param {'xs' | 'sm' | 'lg' | null} [size] */
export function avatarFor(text, size) {
  return avatarEl(text, size);
}

/** @param {Zolt.ConversationInfo} c */
function isArchivedConv(c) {
  return !!(c && c.prefs && c.prefs.hidden);
}

const listState = {
  // The rows the list last drew, by key, with what each was drawn from: a row whose conversation
  // did not change stays in the list as it is, so a new message restyles and lays out the rows it
  // changed and not the whole list.
  drawnRows: /** @type {Map<string, { sig: string | null, li: HTMLElement }>} */ (new Map()),
  reads: 0,  // the last read of the list
  latest: /** @type {Promise<void | null> | null} */ (null),  // the drawing of that read
};

// The list drawn from the backend's. Reads are answered in any order: an answer read before a
// later one's is not drawn over it, and its caller waits for the later one's drawing.
export function refreshList() {
  const run = drawList(++listState.reads);
  listState.latest = run;
  return run;
}

// The document's title, which the window shows: the product's name, and the count of unread
// messages across every conversation while there are any ("ZOLT (3)").
/** @param {Zolt.ConversationInfo[]} list */
export function showUnread(list) {
  const unread = list.reduce((n, c) => n + (c.unread || 0), 0);
  document.title = unread > 0 ? 'ZOLT (' + unread + ')' : 'ZOLT';
}

/** @param {number} seq @returns {Promise<void | null>} */
async function drawList(seq) {
  try {
    let list = await invoke('conversations');
    if (seq !== listState.reads) return listState.latest;
    if (!Array.isArray(list)) list = [];
    showUnread(list);
    // (the workspaces keep their own conversations from the chats)
    const only = service('chatsOnly');
    setConvs(only ? only(list) : list);
  } catch (_) {
    return;  // the list stays as it was drawn
  }
  void emit('conversations read', null);
  // Workspace mode draws its sidebar in the list's place.
  const side = service('drawSidebar');
  if (side && side()) return;
  const ul = $('convs');
  swipeRemember();
  // A row that has the keyboard focus keeps it in the new list (events rebuild the list often).
  const focused = document.activeElement && ul.contains(document.activeElement) ? rowKey(document.activeElement.closest('#convs > li')) : null;
  const archived = convs.filter(isArchivedConv);
  const chats = convs.filter((c) => !isArchivedConv(c));
  if (archivedView && archived.length === 0) setArchivedView(false);
  show('convs-empty', convs.length === 0);
  /** @type {HTMLElement[]} */
  const rows = [];
  const kept = new Map();
  /** @type {(key: string, sig: string | null, make: () => HTMLElement) => void} */
  const row = (key, sig, make) => {
    const had = listState.drawnRows.get(key);
    let li;
    if (had && had.sig === sig) li = had.li;
    else if (had && heldByPress(had.li, refreshList)) [li, sig] = [had.li, null];  // drawn again after the press
    else li = make();
    if (had && had.li === li) swipeKeep(li);
    kept.set(key, { sig, li });
    rows.push(li);
  };
  if (archivedView) {
    row('back', 'back', () => {
      const back = el('li', 'arch-row back');
      const go = archButton(back);
      go.append(el('span', 'mark mono', '‹'), el('span', 'txt', 'Chats'),
        el('span', 'note', 'Archived chats stay here until you unarchive them. Messages still arrive; only mentions and keywords notify.'));
      wireButton(go, () => { setArchivedView(false); refreshList(); });
      return back;
    });
  } else if (archived.length) {
    const unread = archived.reduce((n, c) => n + (c.unread || 0), 0);
    row('archived', archived.length + '/' + unread, () => {
      const li = el('li', 'arch-row');
      li.id = 'convs-archived';
      const go = archButton(li);
      go.append(el('span', 'mark mono', '▤'), el('span', 'txt', 'Archived (' + archived.length + ')'));
      if (unread) {
        go.append(el('span', 'badge-n', unread));
        go.setAttribute('aria-label', 'Archived (' + archived.length + '), ' + unread + ' unread');
      }
      wireButton(go, () => { setArchivedView(true); refreshList(); });
      return li;
    });
  }
  for (const c of archivedView ? archived : chats) row('c:' + c.id, rowSig(c), () => convRowFor(c));
  listState.drawnRows = kept;
  placeRows(ul, rows);
  if (focused && !ul.contains(document.activeElement)) {
    const again = rows.find((li) => rowKey(li) === focused);
    if (again) /** @type {HTMLElement} */ (again.querySelector('.arch-go') || again).focus({ preventScroll: true });
  }
}

// Everything a conversation's row is drawn from.
/** @param {Zolt.ConversationInfo} c */
function rowSig(c) {
  const others = otherMembers(c);
  const face = others.length === 1 ? others[0] : (c.title || 'group');
  return JSON.stringify([c, c.id === current, me && me.account, avatarMap()[face] || null]);
}

// The list's children made `rows` in order, moving only the rows not already in their place.
/** @param {HTMLElement} ul @param {HTMLElement[]} rows */
export function placeRows(ul, rows) {
  let at = ul.firstChild;
  for (const li of rows) {
    if (li === at) at = at.nextSibling;
    else ul.insertBefore(li, at);
  }
  while (at) {
    const next = at.nextSibling;
    at.remove();
    at = next;
  }
}

/** @param {Element | null} li */
function rowKey(li) {
  if (!li) return null;
  const conv = /** @type {HTMLElement} */ (li).dataset.conv;
  if (conv) return 'c:' + conv;
  return li.classList.contains('back') ? 'back' : li.id || null;
}

// The "Archived" and back rows: a list item holding the button, as a list holds only items.
/** @param {HTMLElement} li */
function archButton(li) {
  const go = el('div', 'arch-go');
  go.tabIndex = 0;
  go.setAttribute('role', 'button');
  li.append(go);
  return go;
}

// A row's warning in words ("You were removed from this conversation").
/** @param {string} alert */
export function alertLine(alert) {
  return alert.charAt(0).toUpperCase() + alert.slice(1);
}

// What a screen reader says for a row: its name, its warning, and its unread count in words.
/** @param {string} name @param {Zolt.ConversationInfo} c */
export function rowLabel(name, c) {
  let s = (c.alert ? 'Warning: ' : '') + name + (c.alert ? ', ' + c.alert : '');
  if (c.mentions) s += ', ' + c.mentions + (c.mentions === 1 ? ' mention' : ' mentions');
  else if (c.unread) s += ', ' + c.unread + ' unread';
  return s;
}

/** @param {HTMLElement} node @param {() => void} action */
function wireButton(node, action) {
  node.addEventListener('click', action);
  node.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); action(); }
  });
}

/** @param {Zolt.ConversationInfo} c */
function convRowFor(c) {
  const li = el('li', 'conv');
  li.dataset.conv = c.id;
  if (c.id === current) li.classList.add('sel');
  const others = otherMembers(c);
  const av = avatarFor(others.length === 1 ? others[0] : (c.title || 'group'), 'sm');
  av.setAttribute('aria-hidden', 'true');
  li.append(av);
  const text = el('div', 'txt');
  const t = el('div', 't');
  if (c.alert) { t.classList.add('a'); t.textContent = '⚠ '; }
  t.append(c.title ? isolated(c.title) : isolatedList(c.members || [], ', '));
  const second = el('div', 's');
  // a warning says why in place of the members (a chat the person was removed from stays, read-only)
  if (c.alert) { second.classList.add('a'); second.append(alertLine(c.alert)); }
  else second.append(others.length ? isolatedList(others, ', ') : 'just you');
  text.append(t, second);
  li.append(text);
  if (c.unread) li.append(el('span', 'badge-n', c.unread));
  li.setAttribute('aria-label', rowLabel(c.title || (c.members || []).join(', '), c));
  convRow(li, c, () => { void emit('conversation chosen', c.id); });
  return li;
}

// A conversation changed where the list is not the one that knows (a row's action, a dialog).
on('conversations changed', () => refreshList());
