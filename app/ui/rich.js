// The rich chat: message bubbles, avatars, the open chat kept current, items from outside, message
// info, saved messages, the rich settings and the wiring; its attachments and viewer
// (rich-media.js), sending (rich-send.js) and menus with replies (rich-menu.js) are modules of
// their own, over the helpers they share (rich-base.js). Every byte of an attachment comes through
// page commands in windows, and decrypted copies live only as in-memory object URLs. Text another
// person wrote is always set as text.
import { convById, current, me } from './store.js';
import { $, announce, devName, el, errCode, errText, fmtTime, isolated, shortDev, show, zoltTest } from './app.js';
import { alertBox, invoke, listen } from './backend.js';
import { asBytes, avatarEl, avatarMap, b64ToBytes, fmtSize, insertMessageEl, isImage, isVideo, msgCache, READ_WINDOW, readOnlyNow, resizeJpeg, setAvatarMap } from './rich-base.js';
import { refreshList } from './list.js';
import { dialogsHooks } from './dialogs.js';
import { swipeHooks } from './swipe.js';
import { CHAT_PAGE, chatAway, chatHooks, chatComplete, messageRow, messageRows, oldestRead, openConv, removeMessageRow, renderChat, showAround } from './chat.js';
import { addLoadError, askShareUi, attachmentEl, closeViewer, forgetUrl, idleWaiting, loadMedia, onTransfer, openMedia, saveAttachment } from './rich-media.js';
import { appendLocal, composerSubmit, onDrop, onPaste, pendingSendEl, pickAttachment, refreshOutbox, runPending, sendStaged, stageFile, unstage } from './rich-send.js';
import { attachContext, buildEmoji, chooser, clearReply, clearReplyOfOtherChat, closeContext, closeEmoji, doReact, emojiAction, emojiGridKeys, focusedMessageId, insertAtCursor, menuHooks, MSG_INNER, msgTabStop, openEmojiPicker, pickGo, replaceRow, takeReply, wireContext } from './rich-menu.js';

/* ---------- module state ---------- */

const richState = {
  expiryTimer: /** @type {ReturnType<typeof setTimeout> | null} */ (null),
  senderRowsOf: /** @type {{ [account: string]: string } | null} */ (null),  // the avatar map they were drawn with
  savedGen: 0,
};


/* ---------- avatars ---------- */


async function loadAvatars() {
  try {
    const map = await invoke('avatars');
    if (map && typeof map === 'object') setAvatarMap(map);
  } catch (_) { /* keep the old pictures */ }
  renderMeAvatar();
}

export async function adoptHomeAvatar() {
  try {
    const pic = await invoke('avatar_home');
    if (!pic) return;
    const bytes = b64ToBytes(pic);
    if (bytes) await setAvatarFromBlob(new Blob([bytes]));
  } catch (_) { /* silently kept as it was */ }
}


/** @param {Blob} blob */
async function setAvatarFromBlob(blob) {
  const data = await resizeJpeg(blob, 128, 45056);
  if (!data) throw new Error('could not process that picture');
  await invoke('avatar_set', { data });
  await loadAvatars();
  await refreshList();
  await renderChat();
}

/* ---------- drawing a message ---------- */


/** @typedef {Zolt.Message} Message */

/** @param {Partial<Message>} m */
export function ticksEl(m) {
  // A message drawn before its conversation reaches the list (just started, the list not yet read
  // again) is still sent: it shows its mark, with no members to count yet.
  const c = convById(current);
  const mine = me && me.account;
  const others = ((c && c.members) || []).filter((/** @type {string} */ a) => a !== mine).length;
  const delivered = Object.keys(m.delivered || {}).length;
  const read = Object.keys(m.read_by || {}).length;
  const allRead = others > 0 && read >= others;
  const allDelivered = delivered >= others && delivered > 0;
  const t = el('span', 'ticks' + (allRead ? ' read' : ''), allRead || allDelivered ? '✓✓' : '✓');
  t.title = allRead ? 'Read' : allDelivered ? 'Delivered' : 'Sent';
  // The marks' meaning in words for a screen reader.
  t.setAttribute('role', 'img');
  t.setAttribute('aria-label', t.title);
  return t;
}

/** @param {Message} m */
function reactionsEl(m) {
  const groups = new Map();  // emoji -> accounts, in first-seen order
  for (const [account, r] of Object.entries(m.reactions || {})) {
    if (!r || typeof r.emoji !== 'string') continue;
    if (!groups.has(r.emoji)) groups.set(r.emoji, []);
    groups.get(r.emoji).push(account);
  }
  const row = el('div', 'reacts');
  const own = me && me.account;
  for (const [emoji, accounts] of groups) {
    const b = el('button', 'react' + (accounts.includes(own) ? ' mine' : ''), emoji + ' ' + accounts.length);
    b.type = 'button';
    b.title = accounts.join(', ');
    b.setAttribute('aria-label', emoji + ' ' + accounts.length + ': ' + b.title);
    b.setAttribute('aria-pressed', String(accounts.includes(own)));
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      if (readOnlyNow()) return;
      doReact(m.id, accounts.includes(own) ? null : emoji);
    });
    row.append(b);
  }
  return row;
}

// What the messenger's later modules fill in once they are read: workspace mode's body of a
// message (its formatting and mentions) and decorations, the task cards, the workspaces' badges.
// A message is drawn plainly until then.
/** @type {Zolt.RichHooks} */
export const richHooks = {
  wsBodyEl: null,
  wsTaskCard: null,
  wsDecorateMessage: null,
  teamDecorateMessage: null,
};

/** @param {Message} m */
function bodyEl(m) {
  if (richHooks.wsBodyEl) return richHooks.wsBodyEl(m);
  const body = el('div', 'body', m.deleted ? 'Message deleted' : m.body);
  body.dir = 'auto';
  return body;
}

// A chat's bubbles repeat a few sender rows (an avatar and a name, or "sent by you on" a device):
// each is built once and copied, since building it costs more than copying it. A new avatar map
// starts them afresh.
const senderRows = new Map();  // sender device -> the row as drawn

/** @param {Message} m */
function senderRow(m) {
  if (richState.senderRowsOf !== avatarMap()) { senderRows.clear(); richState.senderRowsOf = avatarMap(); }
  const key = (m.mine ? 'self:' : 'peer:') + String(m.from || '');
  let row = senderRows.get(key);
  if (!row) {
    if (m.mine) {
      row = el('div', 'who self', 'sent by you on ');
      row.append(isolated(devName(m.from)));
    } else {
      const account = shortDev(m.from);
      row = el('div', 'who');
      row.append(avatarEl(account, 'sm'), isolated(account));
    }
    senderRows.set(key, row);
  }
  return row.cloneNode(true);
}

/** @param {Message} m @returns {HTMLElement} */
export function renderMessage(m) {
  if (m.system) {
    const li = el('li', 'sys', m.system);
    li.dataset.id = m.id;
    li.tabIndex = m.id === focusedMessageId() ? 0 : -1;
    return li;
  }
  const conv = current;
  const li = el('li', 'msg' + (m.mine ? ' mine' : ''));
  li.dataset.id = m.id;
  li.tabIndex = m.id === focusedMessageId() ? 0 : -1;
  if (m.att) li.dataset.att = m.att.id;
  // Who wrote it, for a screen reader, where no sender row says it.
  if (m.mine && !(me && me.device && m.from && m.from !== me.device)) li.append(el('span', 'sr-only', 'You: '));
  if (!m.mine || (me && me.device && m.from && m.from !== me.device)) li.append(senderRow(m));
  if (m.forwarded) li.append(el('div', 'fwd', '↪ Forwarded'));
  if (m.reply) {
    const q = el('div', 'quote');
    if (m.reply.from) {
      const b = el('b');
      b.append(isolated(shortDev(m.reply.from)));
      q.append(b, ' ');
      if (m.reply.preview) q.append(isolated(m.reply.preview));
      else q.append(el('i', null, 'Message expired'));
    } else {
      // The quoted message was not on this device: what it says is only the sender's claim, and
      // no name stands above it.
      q.classList.add('claim');
      q.append(el('i', null, 'quoting a message not on this device'));
      if (m.reply.preview) q.append(' ', isolated(m.reply.preview));
    }
    q.addEventListener('click', (e) => { e.stopPropagation(); flashTo(m.reply.id); });
    li.append(q);
  }
  if (m.att) {
    li.append(attachmentEl(conv, m, false));
    if (m.att.caption) {
      const cap = el('div', 'att-cap body', m.att.caption);
      cap.dir = 'auto';
      li.append(cap);
    }
  } else if (m.request || m.request_blocked) {
    li.append(richHooks.wsTaskCard ? richHooks.wsTaskCard(m) : bodyEl(m));
  } else {
    li.append(bodyEl(m));
  }
  if (m.reactions && Object.keys(m.reactions).length) li.append(reactionsEl(m));
  const when = el('div', 'when', fmtTime(m.ts) + (m.ttl || m.expires_ms ? ' · ⏱' : ''));
  if (m.mine && !m.undelivered) when.append(' ', ticksEl(m));
  li.append(when);
  // Nobody got it: said in place of its marks, with why.
  if (m.mine && m.undelivered) li.append(el('div', 'fail', 'Not delivered: ' + m.undelivered));
  for (const f of [richHooks.wsDecorateMessage, richHooks.teamDecorateMessage]) {
    if (f) { try { f(li, m); } catch (_) { /* decoration only */ } }
  }
  attachContext(li, m);
  // Its buttons take Tab only while it is the list's tab stop.
  if (m.id !== focusedMessageId()) for (const c of /** @type {NodeListOf<HTMLElement>} */ (li.querySelectorAll(MSG_INNER))) c.tabIndex = -1;
  return li;
}

/* ---------- keeping the open chat current ---------- */

// A message not drawn yet is read with a page above it and a page below, drawn alone (nothing
// between it and the newest is read); one the list would hold if the chat had it is not asked for.
// Answers whether it flashed.
/** @param {string} id */
async function flashTo(id) {
  const conv = current;
  let li = messageRow($('msgs'), id);
  if (!li && !chatComplete()) {
    if (!(await showAround(id)) || current !== conv) return false;
    li = messageRow($('msgs'), id);
  }
  if (!li) return false;
  li.scrollIntoView({ block: 'center' });
  li.classList.add('flash');
  setTimeout(() => li.classList.remove('flash'), 900);
  return true;
}


// Brings the open chat up to date, never reading the whole chat. With `ids` (the messages an event
// names) only those are asked for and drawn again, and a named one the chat no longer holds goes.
// Without, the chat's newest page is read and every drawn message it does not hold is asked for by
// id: a drawn one neither answer holds goes, and one newer than those drawn is drawn as a new
// message is. `newest` (after a send): the newest page alone, and of the drawn messages only those
// it spans can go.
/** @param {string[] | null} [ids] none: the newest page and all that is drawn @param {{ newest?: boolean }} [options] */
export async function patchMessages(ids, { newest = false } = {}) {
  const conv = current;
  if (!conv) return;
  const named = Array.isArray(ids) ? [...new Set(ids.filter((id) => typeof id === 'string' && id))] : null;
  if (named && !named.length) return;
  if (named) return patchNamed(conv, named);
  const ol = $('msgs');
  // The drawn rows as they stand when the reads are asked: only these are judged by the answers (a
  // message an event draws meanwhile is newer than they are).
  const rows = [...messageRows(ol)];
  const drawn = rows.map((li) => li.getAttribute('data-id'));
  // Away from the chat's end the list holds none of its newest page: the drawn messages alone are
  // asked for, by id.
  const away = chatAway();
  /** @type {Message[]} */
  let page = [];
  /** @type {Message[]} */
  let rest = [];
  try {
    if (!away) page = await invoke('messages', { conversation: conv, limit: CHAT_PAGE });
    if (current !== conv || !Array.isArray(page)) return;  // the person switched chats meanwhile
    const inPage = new Set(page.map((m) => m.id));
    const others = newest && !away ? [] : drawn.filter((id) => !inPage.has(id));
    if (others.length) rest = await invoke('messages', { conversation: conv, ids: others });
  } catch (_) {
    return;
  }
  // (the chat drawn anew meanwhile, at its end or away from it, is as it stands)
  if (current !== conv || !Array.isArray(rest) || away !== chatAway()) return;
  const whole = page.length < CHAT_PAGE;  // the newest page is the whole chat
  const oldest = oldestRead();
  // Where the page meets what is drawn: its first message drawn (or read as the oldest).
  const at = page.findIndex((m) => m.id === oldest || messageRow(ol, m.id));
  if (at < 0 && !whole && (rows.length || oldest !== null)) {
    // More than a page came that is not drawn: the chat is drawn anew at its newest page, as
    // opening it does, rather than with a hole above that page.
    await renderChat();
    return;
  }
  // what is older than the pages read so far is left to them (all of it is new to a chat that had none)
  const from = oldest === null ? 0 : Math.max(0, at);
  const kept = new Set([...page, ...rest].map((m) => m.id));
  // The drawn rows the answers speak for: all of them, or (the newest page alone) those from the
  // page's first drawn message on.
  let first = 0;
  if (newest && !whole) {
    first = drawn.findIndex((id) => kept.has(id));
    if (first < 0) first = rows.length;
  }
  for (let i = first; i < rows.length; i++) {
    const li = rows[i];
    if (kept.has(drawn[i]) || !li.isConnected) continue;
    msgCache.delete(drawn[i]);
    if (li.dataset.att) forgetUrl(li.dataset.att);
    removeMessageRow(li);
  }
  const atBottom = ol.scrollHeight - ol.scrollTop - ol.clientHeight < 80;
  // The drawn ones older than the page, then the page from where it meets what is drawn.
  for (const m of rest) redraw(ol, m, false);
  for (const m of from ? page.slice(from) : page) redraw(ol, m, true);
  if (atBottom) ol.scrollTop = ol.scrollHeight;
  msgTabStop();
  scheduleExpiry(null);
}

// One message drawn again when it changed; one not drawn yet is drawn as a new message is, where
// `add` says so.
/** @param {HTMLElement} ol @param {Message} m @param {boolean} add */
function redraw(ol, m, add) {
  const json = JSON.stringify(m);
  if (msgCache.get(m.id) === json) return;
  const old = messageRow(ol, m.id);
  if (!old && !add) return;
  msgCache.set(m.id, json);
  const li = renderMessage(m);
  // laid out as the one it replaces was, so an off-screen one does not fall back to an estimate
  if (old && old.classList.contains('laid')) li.classList.add('laid');
  if (old) replaceRow(old, li);
  else insertMessageEl(li);
}

// The messages an event names, and the replies quoting them (an edit or a deletion changes their
// quotes too), asked for by id; a named one the chat no longer holds goes.
/** @param {string} conv @param {string[]} named */
async function patchNamed(conv, named) {
  const asked = new Set(named);
  const replies = [];
  for (const [id, j] of msgCache) {
    if (asked.has(id) || !named.some((n) => j.includes(n))) continue;
    try {
      const m = JSON.parse(j);
      if (m.reply && asked.has(m.reply.id)) replies.push(id);
    } catch (_) { /* not a message */ }
  }
  // in the order they are drawn, oldest first (older pages are read after the newer ones)
  if (replies.length > 1) {
    const ol = $('msgs');
    const at = new Map(replies.map((id) => [id, messageRow(ol, id)]));
    replies.sort((a, b) => {
      const x = at.get(a);
      const y = at.get(b);
      if (!x || !y) return 0;
      return x.compareDocumentPosition(y) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1;
    });
  }
  named.push(...replies);
  let list;
  try {
    list = await invoke('messages', { conversation: conv, ids: named });
  } catch (_) {
    return;
  }
  if (current !== conv || !Array.isArray(list)) return;  // the person switched chats meanwhile
  const ol = $('msgs');
  const kept = new Set(list.map((m) => m.id));
  for (const li of named.map((id) => messageRow(ol, id)).filter(Boolean)) {
    const id = li.dataset.id;
    if (kept.has(id)) continue;
    msgCache.delete(id);
    if (li.dataset.att) forgetUrl(li.dataset.att);
    removeMessageRow(li);
  }
  const atBottom = ol.scrollHeight - ol.scrollTop - ol.clientHeight < 80;
  // A named message not drawn here (not yet, or no longer) is left to the drawing of the chat.
  for (const m of list) redraw(ol, m, false);
  if (atBottom) ol.scrollTop = ol.scrollHeight;
  msgTabStop();
  scheduleExpiry(null);
}

// The drawn messages that carry a time they go at: only their texts are read back.
function drawnWithExpiry() {
  const out = [];
  for (const j of msgCache.values()) {
    if (!j.includes('"expires_ms":')) continue;
    try { out.push(JSON.parse(j)); } catch (_) { /* not a message */ }
  }
  return out;
}

// The timer that brings the chat up to date when its next message expires. Without a list it is
// armed from the messages drawn, so appending one keeps the others' deadlines; when it fires, the
// messages whose time is up are asked for by id (the chat answers them no more, and they go).
/** @param {Message[] | null} list */
export function scheduleExpiry(list) {
  clearTimeout(richState.expiryTimer);
  richState.expiryTimer = null;
  const all = Array.isArray(list) ? list : drawnWithExpiry();
  let next = Infinity;
  for (const m of all) if (m && m.expires_ms && m.expires_ms < next) next = m.expires_ms;
  if (next === Infinity) return;
  const wait = Math.min(Math.max(50, next - Date.now() + 50), 1800000);
  richState.expiryTimer = setTimeout(async () => {
    richState.expiryTimer = null;
    const now = Date.now();
    const due = drawnWithExpiry().filter((m) => m.expires_ms && m.expires_ms <= now).map((m) => m.id);
    if (due.length) await patchMessages(due);
    else scheduleExpiry(null);
    await refreshList();
  }, wait);
}

function richReset() {
  clearReplyOfOtherChat();
  msgCache.clear();
  senderRows.clear();
  clearTimeout(richState.expiryTimer);
  richState.expiryTimer = null;
  closeContext();
}


/* ---------- items shared, opened, dropped or pasted from outside ---------- */

export async function checkShareIn() {
  let s = null;
  try { s = await invoke('share_pending'); } catch (_) { s = null; }
  if (s) await handleShareIn(s);
}

// A drop that landed on the open conversation's pane.
/** @typedef {{ source?: string, at?: number[], items?: Zolt.Staged[], text?: string }} ShareIn what another program hands over, dropped or shared */

/** @param {ShareIn} s */
function droppedOnChat(s) {
  if (!s || s.source !== 'drop' || !current || !Array.isArray(s.at)) return false;
  const r = $('chat').getBoundingClientRect();
  const x = Number(s.at[0]), y = Number(s.at[1]);
  return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
}

/** @param {ShareIn} s */
async function handleShareIn(s) {
  if (!me || !me.signed_in) return;
  const items = Array.isArray(s.items) ? s.items : [];
  const text = String(s.text || '');
  if (droppedOnChat(s) && items.length) {
    stageFile(items[0]);
    for (const it of items.slice(1)) sendStaged(it, null, null).catch(() => { /* its bubble offers a retry */ });
    return;
  }
  const names = items.length ? items.map((i) => String(i.name || '')).join(', ') : text.slice(0, 60);
  const title = s.source === 'drop' ? 'Send ' + names + ' to' : 'Share: ' + names;
  // What has gone out already, by conversation: "Send" after a failure sends only the rest.
  const sent = new Set();
  chooser(title, async (targets) => {
    // Every chosen conversation gets the text and every file; a file stays staged until the
    // whole share is sent, so "Send" can run it again after a failure.
    for (const conv of targets) {
      if (text && !sent.has(conv + '\n')) {
        await invoke('send_message', { conversation: conv, text, replyTo: null });
        sent.add(conv + '\n');
      }
      for (const it of items) {
        const key = conv + '\n' + it.token;
        if (sent.has(key)) continue;
        await invoke('attachment_send', {
          conversation: conv, token: it.token, tag: 'up-share', caption: null, thumb: null,
          w: null, h: null, dur: null, replyTo: null, keep: true,
        });
        sent.add(key);
      }
    }
    for (const it of items) invoke('attachment_unstage', { token: it.token }).catch(() => {});
    await openConv(targets[0]);
  });
}

/* ---------- message info and saved messages ---------- */

/** @param {Message} m */
export function openMsgInfo(m) {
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


async function openSaved() {
  const gen = ++richState.savedGen;
  /** @type {Zolt.SavedItem[]} */
  let items;
  try {
    items = await invoke('saved_list');
  } catch (_) {
    items = [];
  }
  if (gen !== richState.savedGen) return;  // a newer opening draws the list
  if (!Array.isArray(items)) items = [];
  const list = $('saved-list');
  list.replaceChildren();
  show('saved-empty', items.length === 0);
  for (const it of items) {
    const m = it && it.message;
    if (!m) continue;
    const box = el('div', 'saved-item');
    const head = el('div', 'row');
    head.append(it.title ? isolated(it.title) : '', el('div', 'spacer'), el('span', 'faint tiny mono', fmtTime(m.ts)));
    const rm = el('button', 'ghost tight', 'Remove');
    rm.type = 'button';
    rm.addEventListener('click', async () => {
      try { await invoke('message_unsave', { id: m.id }); } catch (_) { /* the list shows what is true */ }
      openSaved();
    });
    head.append(rm);
    box.append(head);
    if (m.att) {
      box.append(attachmentEl(null, m, true));
      if (m.att.caption) box.append(el('div', 'att-cap', m.att.caption));
    } else {
      const body = el('div', 'body', m.body);
      body.dir = 'auto';
      box.append(body);
    }
    list.append(box);
  }
  const d = $('dlg-saved');
  if (!d.open) d.showModal();
}

/* ---------- settings: the own picture and receipts ---------- */

function renderMeAvatar() {
  const box = document.getElementById('me-pic');
  if (!box || !me || !me.account) return;
  box.replaceChildren(avatarEl(me.account, 'lg'));
  show('me-pic-remove', typeof avatarMap()[me.account] === 'string');
}

async function loadReceipts() {
  try {
    const r = await invoke('receipts_get');
    $('me-rc-del').checked = !!r.delivered;
    $('me-rc-read').checked = !!r.read;
  } catch (_) { /* the boxes stay as they were */ }
}

function saveReceipts() {
  invoke('receipts_set', { delivered: $('me-rc-del').checked, read: $('me-rc-read').checked }).catch(() => {});
}

async function changePicture() {
  try {
    const s = await invoke('attachment_pick');
    if (!s) return;
    const parts = [];
    for (let offset = 0; offset < s.size;) {
      const chunk = asBytes(await invoke('attachment_staged_read', { token: s.token, offset, len: Math.min(READ_WINDOW, s.size - offset) }));
      if (!chunk.length) break;
      parts.push(chunk);
      offset += chunk.length;
    }
    invoke('attachment_unstage', { token: s.token }).catch(() => {});
    await setAvatarFromBlob(new Blob(/** @type {BlobPart[]} */ (parts)));
  } catch (e) {
    alertBox(errText(e));
  }
}

async function removePicture() {
  try { await invoke('avatar_set', { data: null }); } catch (_) { /* the list shows what is true */ }
  await loadAvatars();
  await refreshList();
}

/** @type {{ [word: string]: boolean | null }} */
const RC_VALUE = { '': null, on: true, off: false };

/** @param {Zolt.ConversationInfo} c */
export async function convRcRender(c) {
  try {
    const r = await invoke('receipts_get');
    const o = (r.conversations || {})[c.id] || { delivered: null, read: null };
    const word = (/** @type {boolean | null} */ v) => (v === true ? 'on' : v === false ? 'off' : '');
    $('info-rc-del').value = word(o.delivered);
    $('info-rc-read').value = word(o.read);
  } catch (_) { /* the selects stay as they were */ }
}

function convRcChange() {
  if (!current) return;
  invoke('conv_receipts_set', {
    conversation: current,
    delivered: RC_VALUE[$('info-rc-del').value] ?? null,
    read: RC_VALUE[$('info-rc-read').value] ?? null,
  }).catch(() => {});
}

/* ---------- wiring ---------- */

export function richWire() {
  listen('zolt://transfer', (e) => onTransfer(e.payload));
  askShareUi();
  wireContext($('msgs'));
  for (const id of ['attach', 'emoji-btn']) show(id, true);
  $('attach').addEventListener('click', pickAttachment);
  $('reply-x').addEventListener('click', clearReply);
  $('stage-x').addEventListener('click', unstage);
  $('emoji-btn').addEventListener('click', (/** @type {MouseEvent} */ e) => {
    e.stopPropagation();
    if (!$('emoji-pop').classList.contains('hidden')) closeEmoji();
    else openEmojiPicker(insertAtCursor, true);
  });
  $('emoji-q').addEventListener('input', () => buildEmoji($('emoji-q').value, emojiAction()));
  $('emoji-grid').addEventListener('keydown', emojiGridKeys);
  // Down from the search goes into the grid.
  $('emoji-q').addEventListener('keydown', (/** @type {KeyboardEvent} */ e) => {
    if (e.key !== 'ArrowDown') return;
    const first = $('emoji-grid').querySelector('.emo[tabindex="0"]');
    if (first) { e.preventDefault(); first.focus(); }
  });
  document.addEventListener('click', (e) => {
    const target = /** @type {Node} */ (e.target);
    const menu = document.getElementById('ctx');
    if (menu && !menu.contains(target)) closeContext();
    const pop = $('emoji-pop');
    if (!pop.classList.contains('hidden') && !pop.contains(e.target) && !$('emoji-btn').contains(e.target)
      && !(menu && menu.contains(target))) closeEmoji();
  });
  // The viewer takes Escape before every other handler.
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    if (document.getElementById('lightbox')) {
      e.preventDefault();
      e.stopImmediatePropagation();
      closeViewer();
    } else if (document.getElementById('ctx')) {
      closeContext();
    } else if (!$('emoji-pop').classList.contains('hidden')) {
      closeEmoji();
    }
  }, true);
  document.addEventListener('paste', onPaste);
  $('chat').addEventListener('dragover', (/** @type {DragEvent} */ e) => e.preventDefault());
  $('chat').addEventListener('drop', onDrop);
  $('pick-go').addEventListener('click', pickGo);
  listen('zolt://share', () => { checkShareIn(); });
  $('pick-cancel').addEventListener('click', () => $('dlg-pick').close());
  $('msginfo-close').addEventListener('click', () => $('dlg-msginfo').close());
  $('saved-close').addEventListener('click', () => $('dlg-saved').close());
  $('me-saved').addEventListener('click', () => { $('dlg-me').close(); openSaved(); });
  $('me-rc-del').addEventListener('change', saveReceipts);
  $('me-rc-read').addEventListener('change', saveReceipts);
  $('me-pic-change').addEventListener('click', changePicture);
  $('me-pic-remove').addEventListener('click', removePicture);
  $('info-rc-del').addEventListener('change', convRcChange);
  $('info-rc-read').addEventListener('change', convRcChange);
  show('me-rich', true);
}

// Before the device dialog opens: the picture, then the receipt boxes.
export async function meRender() {
  renderMeAvatar();
  await loadReceipts();
}

Object.assign(chatHooks, {
  renderMessage, loadAvatars, patchMessages, scheduleExpiry, richReset, refreshOutbox, appendLocal, takeReply,
  openSaved, flashTo, copiesWaiting: () => idleWaiting.length > 0, msgTabStop, replaceRow,
});

Object.assign(dialogsHooks, { convRcRender, meRender });
swipeHooks.closeContext = closeContext;
menuHooks.openMsgInfo = openMsgInfo;

// The real-window tests (app/shell/tests) read these through their interface.
Object.assign(zoltTest, { ticksEl });
