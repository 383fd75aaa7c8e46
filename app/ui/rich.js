// The rich chat: message bubbles, avatars, the open chat kept current, items from outside, message
// info, saved messages, the rich settings and the wiring; its attachments and viewer
// (rich-media.js), sending (rich-send.js) and menus with replies (rich-menu.js) are modules of
// their own, over the helpers they share (rich-base.js). Every byte of an attachment comes through
// page commands in windows, and decrypted copies live only as in-memory object URLs. Text another
// person wrote is always set as text.
import { convById, current, me } from './store.js';
import { $, announce, devName, el, errCode, errText, fmtTime, isolated, keepTabIn, shortDev, show, zoltTest } from './app.js';
import { alertBox, invoke, listen } from './backend.js';
import { asBytes, avatarEl, avatarMap, b64ToBytes, fmtSize, isImage, isVideo, READ_WINDOW, readOnlyNow, resizeJpeg, setAvatarMap } from './rich-base.js';
import { emit, on, provide, service } from './events.js';
import { refreshList } from './list.js';
import { openConv, patchMessages, renderChat, showMessage, timeline } from './chat.js';
import { askShareUi, attachmentEl, closeViewer, onTransfer } from './rich-media.js';
import { onDrop, onPaste, pickAttachment, sendStaged, stageFile, unstage } from './rich-send.js';
import { MessageList, MSG_INNER } from './rich-list.js';
import { attachContext, buildEmoji, chooser, clearReply, clearReplyOfOtherChat, closeContext, closeEmoji, doReact, emojiAction, emojiGridKeys, insertAtCursor, openEmojiPicker, pickGo, wireContext } from './rich-menu.js';

/* ---------- module state ---------- */

const richState = {
  expiryTimer: /** @type {ReturnType<typeof setTimeout> | null} */ (null),
  senderRowsOf: /** @type {{ [account: string]: string } | null} */ (null),  // the avatar map they were drawn with
  savedGen: 0,
};


/* ---------- avatars ---------- */


export async function loadAvatars() {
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

// A message's body: workspace mode draws it its way (formatting, mentions) once it is read, and a
// task's card is its own; plainly until then.
/** @param {Message} m */
function bodyEl(m) {
  const f = service('messageBody');
  if (f) return f(m);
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
    li.tabIndex = -1;
    return li;
  }
  const conv = current || '';
  const li = el('li', 'msg' + (m.mine ? ' mine' : ''));
  li.dataset.id = m.id;
  li.tabIndex = -1;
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
    const quoted = m.reply.id;
    q.addEventListener('click', (e) => { e.stopPropagation(); void showMessage(quoted); });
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
    const card = service('taskCard');
    li.append(card ? card(m) : bodyEl(m));
  } else {
    li.append(bodyEl(m));
  }
  if (m.reactions && Object.keys(m.reactions).length) li.append(reactionsEl(m));
  const when = el('div', 'when', fmtTime(m.ts) + (m.ttl || m.expires_ms ? ' · ⏱' : ''));
  if (m.mine && !m.undelivered) when.append(' ', ticksEl(m));
  li.append(when);
  // Nobody got it: said in place of its marks, with why.
  if (m.mine && m.undelivered) li.append(el('div', 'fail', 'Not delivered: ' + m.undelivered));
  // Workspace mode and the workspaces decorate it (threads, pins, mentions, edits).
  void emit('row drawn', { li, m });
  attachContext(li, m);
  // Its buttons take Tab only while it is the list's tab stop (the list that holds it says which).
  for (const c of /** @type {NodeListOf<HTMLElement>} */ (li.querySelectorAll(MSG_INNER))) c.tabIndex = -1;
  return li;
}

/* ---------- keeping the open chat current ---------- */

// The timer that brings the chat up to date when its next message expires, armed from the rows the
// window holds whenever it changes; when it fires, the messages whose time is up are asked for by
// id (the chat answers them no more, and they go).
export function scheduleExpiry() {
  clearTimeout(richState.expiryTimer ?? undefined);
  richState.expiryTimer = null;
  let next = Infinity;
  for (const m of timeline.rows) if (m.expires_ms && m.expires_ms < next) next = m.expires_ms;
  if (next === Infinity) return;
  const wait = Math.min(Math.max(50, next - Date.now() + 50), 1800000);
  richState.expiryTimer = setTimeout(async () => {
    richState.expiryTimer = null;
    const now = Date.now();
    const due = timeline.rows.filter((m) => m.expires_ms && m.expires_ms <= now).map((m) => m.id);
    if (due.length) await patchMessages(due);
    else scheduleExpiry();
    await refreshList();
  }, wait);
}

// A chat drawn anew: another chat's reply and menu go, and its sender rows are built afresh. The
// expiry timer follows the rows the window holds, armed again only when they change (not when the
// view follows the end, leaves it or counts what it missed).
/** @param {Zolt.TimelineChange} change */
function onWindow(change) {
  if (change.kind === 'reset') {
    clearReplyOfOtherChat();
    senderRows.clear();
    closeContext();
  }
  if (change.kind === 'reset' || change.kind === 'insert' || change.kind === 'replace' || change.kind === 'drop') scheduleExpiry();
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
      box.append(attachmentEl('', m, true));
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
async function convRcRender(c) {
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
  messageList.wire();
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
  // while it is open the keyboard stays in the picker; Escape closes it
  keepTabIn($('emoji-pop'));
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
async function meRender() {
  renderMeAvatar();
  await loadReceipts();
}

// The open chat's messages are drawn into the list with this chat's rows.
const messageList = new MessageList(renderMessage);
provide('messageList', messageList);
timeline.onChange(onWindow);

// What the backend's events ask of the rich chat: the pictures read again after a profile's, the
// saved messages' dialog drawn again while it is open.
on('message events', async (list) => {
  if (list.some((ev) => ev && ev.kind === 'profile')) await loadAvatars();
  const d = $('dlg-saved');
  if (list.some((ev) => ev && ev.kind === 'saved') && d && d.open) void openSaved();
});
// The rich chat's parts of the details dialog (a conversation's receipts) and of the device dialog.
on('details drawn', (c) => {
  show('info-rc-del-row', true);
  show('info-rc-read-row', true);
  return convRcRender(c);
});
on('device dialog drawn', () => meRender());

// The real-window tests (app/shell/tests) read these through their interface.
Object.assign(zoltTest, { ticksEl });
