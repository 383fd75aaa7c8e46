// The rich chat's menus: a message's menu with its reactions and replies, the message list by
// keyboard, the emoji picker and the conversation chooser for forwarding.
import { convById, convs, current, me } from './store.js';
import { $, el, errText, fmtTime, inPlaceOf, isolated, isolatedList, shortDev, show, zoltTest } from './app.js';
import { invoke } from './backend.js';
import { emit, on } from './events.js';
import { avatarEl, canPreview, noteKind, readOnlyNow, toast } from './rich-base.js';
import { refreshList } from './list.js';
import { autosize, patchMessages } from './chat.js';
import { messageRow, messageRows, shownRow } from './rich-list.js';
import { emojiMatches, QUICK_NAMES, QUICK_REACTIONS } from './emoji.js';
import { openMedia, saveAttachment, shareAttachment, shareUiShown } from './rich-media.js';

const menuState = {
  // The message the open menu is about: the focus goes back to it when the menu closes from the
  // keyboard or an item runs.
  ctxReturn: /** @type {HTMLElement | null} */ (null),
  emojiPick: /** @type {((emoji: string) => void) | null} */ (null),
  emojiKeep: false,
  emojiReturn: /** @type {HTMLElement | null} */ (null),  // what had the focus before the picker took it
  pickAction: /** @type {((targets: string[]) => Promise<void>) | null} */ (null),
  pickChosen: /** @type {string[]} */ ([]),
  replyTo: /** @type {Zolt.Message | null} */ (null),
  replyConv: /** @type {string | null} */ (null),  // the conversation of the message answered
};

/* ---------- the message menu ---------- */

/** @param {string} id @param {string} emoji */
export async function doReact(id, emoji) {
  const conv = current;
  if (!conv) return;
  try {
    await invoke('react', { conversation: conv, id, emoji });
    await patchMessages([id]);
  } catch (e) {
    toast('Could not react: ' + errText(e));
  }
}

export function closeContext() {
  const m = document.getElementById('ctx');
  const back = menuState.ctxReturn;
  menuState.ctxReturn = null;
  if (!m) return;
  const had = m.contains(document.activeElement);
  m.remove();
  if (had && back) focusMessageRow(back);
}

/* ---------- the message list by keyboard ---------- */

// The list is one tab stop (the list keeps it on a shown message); the arrow keys, Home and End
// move between the messages shown; Enter, Shift+F10 or the menu key opens a message's menu.

// The focus back on a message's row, the one drawn in its place when a patch replaced it.
/** @param {HTMLElement} li */
function focusMessageRow(li) {
  const again = inPlaceOf(li);
  if (again && again.isConnected) again.focus({ preventScroll: true });
}

/** @param {EventTarget | null} target @returns {HTMLElement | null} */
function msgRowOf(target) {
  const t = /** @type {Element | null} */ (target);
  return t && t.closest ? t.closest('#msgs > li[data-id], #msgs > .blk > li[data-id]') : null;
}

/** @param {KeyboardEvent} e */
function onMsgKey(e) {
  const li = msgRowOf(e.target);
  if (!li || e.target !== li || e.ctrlKey || e.metaKey || e.altKey) return;
  // the messages the person sees (workspace mode hides thread replies)
  const rows = [...messageRows($('msgs'))].filter(shownRow);
  const i = rows.indexOf(li);
  const go = (/** @type {number} */ j) => {
    e.preventDefault();
    const to = rows[Math.max(0, Math.min(rows.length - 1, j))];
    if (!to) return;
    to.focus({ preventScroll: true });
    to.scrollIntoView({ block: 'nearest' });
  };
  if (e.key === 'ArrowDown') go(i + 1);
  else if (e.key === 'ArrowUp') go(i - 1);
  else if (e.key === 'Home') go(0);
  else if (e.key === 'End') go(rows.length - 1);
  else if (e.key === 'Enter' || e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
    const m = li.richMessage;
    if (!m) return;
    e.preventDefault();
    const r = li.getBoundingClientRect();
    showContext(m, r.left + 24, Math.min(r.bottom, window.innerHeight - 6), li);
  }
}

// The menu's handlers sit once on the message list (a chat holds thousands of messages): each
// drawn message only carries its record.
/** @param {HTMLElement} li @param {Zolt.Message} m */
export function attachContext(li, m) {
  li.richMessage = m;
}

/** @param {EventTarget | null} target */
function messageAt(target) {
  const t = /** @type {Element | null} */ (target);
  const li = t && t.closest ? t.closest('#msgs > li[data-id], #msgs > .blk > li[data-id]') : null;
  return li && li.richMessage ? li.richMessage : null;
}

/** @param {HTMLElement} ol */
export function wireContext(ol) {
  ol.addEventListener('contextmenu', (e) => {
    const m = messageAt(e.target);
    if (!m) return;
    e.preventDefault();
    // the menu key on a focused message gives a keydown first, which opened it already
    if (document.getElementById('ctx') && menuState.ctxReturn === msgRowOf(e.target)) return;
    showContext(m, e.clientX, e.clientY, msgRowOf(e.target));
  });
  ol.addEventListener('keydown', onMsgKey);
  // A touch or pen held 480 ms without moving more than 12 px opens it too.
  /** @type {ReturnType<typeof setTimeout> | null} */
  let timer = null;
  /** @type {{ x: number, y: number } | null} */
  let start = null;
  const cancel = () => { if (timer !== null) clearTimeout(timer); timer = null; };
  ol.addEventListener('pointerdown', (e) => {
    cancel();
    if (e.pointerType === 'mouse') return;
    const m = messageAt(e.target);
    if (!m) return;
    const at = { x: e.clientX, y: e.clientY };
    start = at;
    timer = setTimeout(() => { timer = null; showContext(m, at.x, at.y); }, 480);
  });
  ol.addEventListener('pointermove', (e) => {
    if (timer && start && Math.abs(e.clientX - start.x) + Math.abs(e.clientY - start.y) > 12) cancel();
  });
  for (const t of ['pointerup', 'pointercancel']) ol.addEventListener(t, cancel);
}

// The menu's keys, as the menu pattern has them: the arrows move through its items (the reactions'
// row first), Home and End go to the ends, Escape and Tab close it and give the focus back.
/** @param {KeyboardEvent} e */
function ctxKeys(e) {
  const menu = /** @type {HTMLElement} */ (e.currentTarget);
  const items = [.../** @type {NodeListOf<HTMLElement>} */ (menu.querySelectorAll('[role="menuitem"]'))];
  const i = items.indexOf(/** @type {HTMLElement} */ (document.activeElement));
  const to = (/** @type {number} */ j) => { e.preventDefault(); items[(j + items.length) % items.length].focus(); };
  if (e.key === 'ArrowDown' || e.key === 'ArrowRight') to(i + 1);
  else if (e.key === 'ArrowUp' || e.key === 'ArrowLeft') to(i - 1);
  else if (e.key === 'Home') to(0);
  else if (e.key === 'End') to(items.length - 1);
  else if (e.key === 'Escape' || e.key === 'Tab') {
    e.preventDefault();
    e.stopPropagation();
    closeContext();
  }
}

/** @param {Zolt.Message} m @param {number} x @param {number} y @param {HTMLElement | null} [from] */
export function showContext(m, x, y, from) {
  closeContext();
  closeEmoji();
  menuState.ctxReturn = from || msgRowOf(document.activeElement) || (m && m.id ? messageRow($('msgs'), m.id) : null);
  const conv = current;
  if (!conv) return;
  const ro = readOnlyNow();
  const menu = el('div', 'ctx');
  menu.id = 'ctx';
  menu.setAttribute('role', 'menu');
  menu.setAttribute('aria-label', 'Message');
  menu.addEventListener('keydown', ctxKeys);
  const quick = el('div', 'quick');
  quick.setAttribute('role', 'group');
  quick.setAttribute('aria-label', 'React');
  QUICK_REACTIONS.forEach((emoji, i) => {
    const b = el('button', 'q', emoji);
    b.type = 'button';
    b.setAttribute('role', 'menuitem');
    b.tabIndex = -1;
    b.setAttribute('aria-label', QUICK_NAMES[i]);
    b.title = QUICK_NAMES[i];
    b.addEventListener('click', (e) => { e.stopPropagation(); closeContext(); doReact(m.id, emoji); });
    quick.append(b);
  });
  const more = el('button', 'q', '＋');
  more.type = 'button';
  more.setAttribute('role', 'menuitem');
  more.tabIndex = -1;
  more.setAttribute('aria-label', 'More reactions');
  more.title = 'More';
  more.addEventListener('click', (e) => {
    e.stopPropagation();
    closeContext();
    openEmojiPicker((/** @type {string} */ emoji) => doReact(m.id, emoji), false);
  });
  quick.append(more);
  if (!ro) menu.append(quick);
  const item = (/** @type {string} */ label, /** @type {() => void} */ run) => {
    const b = el('button', 'item ctx-item', label);
    b.type = 'button';
    b.setAttribute('role', 'menuitem');
    b.tabIndex = -1;
    b.addEventListener('click', (e) => { e.stopPropagation(); closeContext(); run(); });
    menu.append(b);
  };
  if (!ro) item('Reply', () => startReply(m));
  // Workspace mode and the workspaces add their entries.
  /** @type {Array<[string, () => void]>} */
  const added = [];
  void emit('message menu', { m, items: added });
  for (const [label, run] of added) item(label, run);
  item('Forward…', () => forwardMsg(m));
  if (m.att) {
    if (canPreview(m.att) && !noteKind(m.att)) item('Open', () => openMedia(conv, m, false));
    item('Save to device', () => saveAttachment(conv, m, false));
    if (shareUiShown()) item('Share…', () => shareAttachment(conv, m, false));
  } else {
    item('Copy text', () => { try { navigator.clipboard.writeText(String(m.body || '')).catch(() => {}); } catch (_) { /* no clipboard */ } });
  }
  item('Save in ZOLT', async () => {
    try {
      await invoke('message_save', { conversation: conv, id: m.id });
      toast('Saved');
    } catch (e) {
      toast(errText(e));
    }
  });
  if (m.mine) item('Message info', () => openMsgInfo(m));
  item('Delete for me', async () => {
    try { await invoke('delete_local', { conversation: conv, id: m.id }); } catch (_) { /* the patch shows what is true */ }
    await patchMessages([m.id]);
  });
  document.body.append(menu);
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  menu.style.left = Math.max(6, Math.min(x, window.innerWidth - w - 6)) + 'px';
  menu.style.top = Math.max(6, Math.min(y, window.innerHeight - h - 6)) + 'px';
  const first = /** @type {HTMLElement | null} */ (menu.querySelector('[role="menuitem"]'));
  if (first) first.focus({ preventScroll: true });
}

/** @param {Zolt.Message} m */
function openMsgInfo(m) {
  const c = convById(current);
  const list = $('msginfo-list');
  list.replaceChildren();
  const mine = me && me.account;
  for (const a of ((c && c.members) || []).filter((/** @type {string} */ x) => x !== mine)) {
    const row = el('div', 'detail');
    const who = el('span', 'who mono');
    who.append(isolated(a));
    const read = (m.read_by || {})[a];
    const got = (m.delivered || {})[a];
    row.append(who, el('span', 'state', read ? 'Read ' + fmtTime(read) : got ? 'Delivered ' + fmtTime(got) : 'Sent'));
    list.append(row);
  }
  const d = $('dlg-msginfo');
  if (!d.open) d.showModal();
}

/* ---------- the emoji picker ---------- */


/** @param {string} filter @param {(emoji: string) => void} action */
export function buildEmoji(filter, action) {
  const grid = $('emoji-grid');
  grid.replaceChildren();
  for (const cat of emojiMatches(filter)) {
    grid.append(el('div', 'emoji-cat', cat.title));
    for (const [emoji, name] of cat.entries) {
      const b = el('button', 'emo', emoji);
      b.type = 'button';
      b.title = name;
      b.setAttribute('aria-label', name);
      b.tabIndex = -1;
      b.addEventListener('click', (e) => { e.stopPropagation(); action(emoji); });
      grid.append(b);
    }
  }
  // One tab stop in the grid; the arrow keys move in it.
  const first = /** @type {HTMLElement | null} */ (grid.querySelector('.emo'));
  if (first) first.tabIndex = 0;
}

/** @param {KeyboardEvent} e */
export function emojiGridKeys(e) {
  const grid = /** @type {HTMLElement} */ (e.currentTarget);
  const all = [.../** @type {NodeListOf<HTMLElement>} */ (grid.querySelectorAll('.emo'))];
  const i = all.indexOf(/** @type {HTMLElement} */ (document.activeElement));
  if (i < 0) return;
  const cur = all[i];
  let to = null;
  if (e.key === 'ArrowRight') to = all[i + 1];
  else if (e.key === 'ArrowLeft') to = all[i - 1];
  else if (e.key === 'Home') to = all[0];
  else if (e.key === 'End') to = all[all.length - 1];
  else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    // the button of the next (or previous) line nearest below (or above) this one
    const down = e.key === 'ArrowDown';
    const line = (/** @type {HTMLElement} */ b) => b.offsetTop;
    const rest = down ? all.slice(i + 1) : all.slice(0, i).reverse();
    const next = rest.find((b) => line(b) !== line(cur));
    if (next) {
      const row = rest.filter((b) => line(b) === line(next));
      to = row.reduce((best, b) => (Math.abs(b.offsetLeft - cur.offsetLeft) < Math.abs(best.offsetLeft - cur.offsetLeft) ? b : best), row[0]);
    }
  } else return;
  e.preventDefault();
  if (!to) return;
  cur.tabIndex = -1;
  to.tabIndex = 0;
  to.focus();
  to.scrollIntoView({ block: 'nearest' });
}

/** @returns {(emoji: string) => void} */
export function emojiAction() {
  return (emoji) => {
    const pick = menuState.emojiPick;
    if (!menuState.emojiKeep) closeEmoji();
    if (pick) pick(emoji);
  };
}


/** @param {(emoji: string) => void} action @param {boolean} [keep] */
export function openEmojiPicker(action, keep = false) {
  if ($('emoji-pop').classList.contains('hidden')) menuState.emojiReturn = /** @type {HTMLElement | null} */ (document.activeElement);
  menuState.emojiPick = action;
  menuState.emojiKeep = !!keep;
  $('emoji-q').value = '';
  buildEmoji('', emojiAction());
  show('emoji-pop', true);
  void emit('emoji picker opened', { composer: menuState.emojiKeep });
  $('emoji-q').focus();
}

export function closeEmoji() {
  const pop = document.getElementById('emoji-pop');
  const had = pop && pop.contains(document.activeElement);
  if (pop) show(pop, false);
  menuState.emojiPick = null;
  const back = menuState.emojiReturn;
  menuState.emojiReturn = null;
  if (had && back) focusMessageRow(back);
}

/** @param {string} emoji */
export function insertAtCursor(emoji) {
  const ta = $('text');
  const start = ta.selectionStart ?? ta.value.length;
  const end = ta.selectionEnd ?? ta.value.length;
  ta.value = ta.value.slice(0, start) + emoji + ta.value.slice(end);
  const at = start + emoji.length;
  ta.setSelectionRange(at, at);
  ta.focus();
  autosize();
}

/* ---------- the conversation chooser and forwarding ---------- */


/** @param {string} title @param {(targets: string[]) => Promise<void>} action */
export function chooser(title, action) {
  menuState.pickAction = action;
  menuState.pickChosen = [];
  $('pick-title').textContent = title;
  $('pick-err').textContent = '';
  const list = $('pick-list');
  list.setAttribute('role', 'listbox');
  list.setAttribute('aria-multiselectable', 'true');
  list.setAttribute('aria-label', 'Conversations');
  list.replaceChildren();
  const mine = me && me.account;
  for (const c of convs.filter((x) => x.active)) {
    const others = (c.members || []).filter((/** @type {string} */ a) => a !== mine);
    const li = el('li', 'chooser-row');
    li.dataset.conv = c.id;
    li.tabIndex = 0;
    const name = el('span', 'txt');
    name.append(c.title ? isolated(c.title) : isolatedList(c.members || [], ', '));
    li.append(avatarEl(others[0] || mine, 'sm'), name);
    li.setAttribute('role', 'option');
    li.setAttribute('aria-selected', 'false');
    const toggle = () => {
      const i = menuState.pickChosen.indexOf(c.id);
      if (i >= 0) menuState.pickChosen.splice(i, 1);
      else menuState.pickChosen.push(c.id);
      li.classList.toggle('sel', i < 0);
      li.setAttribute('aria-selected', String(i < 0));
      if (i < 0) $('pick-err').textContent = '';
    };
    li.addEventListener('click', toggle);
    li.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); toggle(); } });
    list.append(li);
  }
  const d = $('dlg-pick');
  if (!d.open) d.showModal();
}

export async function pickGo() {
  if (!menuState.pickAction) return;
  if (!menuState.pickChosen.length) {
    // Send with nothing chosen says what is missing, and the keyboard goes to the choices.
    $('pick-err').textContent = 'Choose a conversation first.';
    const first = $('pick-list').querySelector('li');
    if (first) first.focus();
    return;
  }
  const go = $('pick-go');
  go.disabled = true;
  $('pick-err').textContent = '';
  try {
    await menuState.pickAction([...menuState.pickChosen]);
    $('dlg-pick').close();
  } catch (e) {
    $('pick-err').textContent = errText(e);
  }
  go.disabled = false;
}

/** @param {Zolt.Message} m */
function forwardMsg(m) {
  const conv = current;
  if (!conv) return;
  chooser('Forward to', async (targets) => {
    await invoke('forward', { conversation: conv, id: m.id, targets });
    toast('Forwarded to ' + targets.length + ' conversation' + (targets.length === 1 ? '' : 's'));
    refreshList();
    // A forward into the chat that is open is drawn there, as a send is: from its newest page.
    if (current && targets.includes(current)) await patchMessages(null, { newest: true });
  });
}

/* ---------- replies ---------- */

/** @param {Zolt.Message} m */
export function startReply(m) {
  menuState.replyTo = m;
  menuState.replyConv = current;
  const text = m.att ? (m.att.caption || m.body) : m.body;
  $('reply-text').replaceChildren(isolated(shortDev(m.from)), ': ', isolated(text || ''));
  show('replybar', true);
  $('text').focus();
}

// The message the composer answers, or null.
export function replyTarget() { return menuState.replyTo; }

export function clearReply() {
  menuState.replyTo = null;
  show('replybar', false);
}

// A reply answers a message of its own chat: another chat's composer starts without it.
export function clearReplyOfOtherChat() {
  if (menuState.replyTo && menuState.replyConv !== current) clearReply();
}

// The reply of the text the composer sends now; the bar closes.
export function takeReply() {
  const r = menuState.replyTo;
  clearReply();
  return r;
}

// The real-window tests (app/shell/tests) read these through their interface.
Object.assign(zoltTest, { closeContext });

// A row's menu of the conversation list takes the place of a message's.
on('list menu opened', () => closeContext());
