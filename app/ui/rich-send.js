// The rich chat's sending: a file staged with its thumbnail, the send of a text, a file or a
// reply, and the outbox rows of the open chat.
import { current } from './store.js';
import { $, announce, announceOnce, el, errCode, errText, isolated, show } from './app.js';
import { invoke } from './backend.js';
import { asBytes, blobToB64, bytesToB64, canvasJpeg, cssId, fmtDur, fmtSize, isImage, isVideo, PASTE_MAX, pendingEls, READ_WINDOW, THUMB_BYTES, THUMB_READ_IMAGE, THUMB_READ_VIDEO, THUMB_SIDE, toast, transferBars } from './rich-base.js';
import { emit, on, service } from './events.js';
import { refreshList } from './list.js';
import { autosize, editText, patchMessages, readOutbox, sendingTexts, sendPlain, showBelow, showSent, timeline } from './chat.js';
import { takeReply } from './rich-menu.js';

export const sendState = {
  staged: /** @type {Zolt.Staged | null} */ (null),
  tagSeq: 0,
  outboxTimer: /** @type {ReturnType<typeof setTimeout> | null} */ (null),
};

/* ---------- staging ---------- */


/** @param {Zolt.Staged} s */
export function stageFile(s) {
  sendState.staged = { ...s };
  $('stage-name').textContent = String(s.name || '') + ' · ' + fmtSize(s.size);
  const img = $('stage-img');
  img.removeAttribute('src');
  show(img, false);
  show('stagebar', true);
  void emit('composer changed', null);
  makeThumb(sendState.staged).catch(() => { /* the file goes without a thumbnail */ });
  $('text').focus();
}

/** @template T @param {Promise<T>} promise @param {number} ms @param {string} what @returns {Promise<T>} */
function withTimeout(promise, ms, what) {
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  let t;
  return Promise.race([promise, new Promise((/** @type {(v: T) => void} */ _, reject) => { t = setTimeout(() => reject(new Error(what)), ms); })]).finally(() => clearTimeout(t));
}

/** @param {EventTarget} target @param {string} ok the event that says it is ready @param {number} ms */
function once(target, ok, ms) {
  return withTimeout(new Promise((resolve, reject) => {
    target.addEventListener(ok, resolve, { once: true });
    target.addEventListener('error', () => reject(new Error('cannot read it')), { once: true });
  }), ms, 'timed out');
}

// A JPEG of at most THUMB_BYTES of a picture or frame whose longer side is at most THUMB_SIDE.
/** @param {CanvasImageSource} source @param {number} w @param {number} h */
async function thumbOf(source, w, h) {
  const k = Math.min(1, THUMB_SIDE / Math.max(w, h));
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round(w * k));
  canvas.height = Math.max(1, Math.round(h * k));
  const g = canvas.getContext('2d');
  if (!g) return null;
  g.drawImage(source, 0, 0, canvas.width, canvas.height);
  for (const q of [0.6, 0.45, 0.3]) {
    const out = await canvasJpeg(canvas, q);
    if (out && out.size <= THUMB_BYTES) return blobToB64(out);
  }
  return null;
}

/** @param {Zolt.Staged} s */
async function makeThumb(s) {
  const image = isImage(s);
  if (!image && !isVideo(s)) return;
  const limit = Math.min(Number(s.size) || 0, image ? THUMB_READ_IMAGE : THUMB_READ_VIDEO);
  const parts = [];
  for (let offset = 0; offset < limit;) {
    const chunk = asBytes(await invoke('attachment_staged_read', { token: s.token, offset, len: Math.min(READ_WINDOW, limit - offset) }));
    if (!chunk.length) break;
    parts.push(chunk);
    offset += chunk.length;
  }
  const blob = new Blob(/** @type {BlobPart[]} */ (parts), { type: s.mime });
  let thumb;
  if (image) {
    const bmp = await createImageBitmap(blob);
    s.w = bmp.width;
    s.h = bmp.height;
    thumb = await thumbOf(bmp, bmp.width, bmp.height);
    bmp.close();
  } else {
    const url = URL.createObjectURL(blob);
    const v = document.createElement('video');
    v.muted = true;
    v.preload = 'auto';
    try {
      v.src = url;
      await once(v, 'loadeddata', 8000);
      const at = Math.min(1, (v.duration || 0) * 0.1);
      v.currentTime = at;
      await once(v, 'seeked', 2000).catch(() => {});
      s.w = v.videoWidth;
      s.h = v.videoHeight;
      if (Number.isFinite(v.duration)) s.dur = Math.round(v.duration * 1000);
      thumb = s.w && s.h ? await thumbOf(v, s.w, s.h) : null;
    } finally {
      v.removeAttribute('src');
      URL.revokeObjectURL(url);
    }
  }
  if (thumb) s.thumb = thumb;
  if (sendState.staged && sendState.staged.token === s.token) {
    sendState.staged.w = s.w; sendState.staged.h = s.h; sendState.staged.dur = s.dur;
    if (thumb) {
      sendState.staged.thumb = thumb;
      const img = $('stage-img');
      img.src = 'data:image/jpeg;base64,' + thumb;
      show(img, true);
    }
  }
}

export function unstage() {
  if (sendState.staged) invoke('attachment_unstage', { token: sendState.staged.token }).catch(() => {});
  sendState.staged = null;
  show('stagebar', false);
  void emit('composer changed', null);
}

export async function pickAttachment() {
  try {
    const s = await invoke('attachment_pick');
    if (s) stageFile(s);
  } catch (e) {
    toast(errText(e));
  }
}

/** @param {File} file */
async function stageBlob(file) {
  if (file.size > PASTE_MAX) throw new Error('Use the attach button for files over 30 MB.');
  const data = bytesToB64(new Uint8Array(await file.arrayBuffer()));
  const s = await invoke('attachment_stage_bytes', { name: file.name || 'pasted-image.png', mime: file.type || '', data });
  stageFile(s);
}

/** @param {ClipboardEvent} e */
export function onPaste(e) {
  const cd = e.clipboardData;
  if (!cd) return;
  const files = [...(cd.files || [])];
  if (files.length && current) {
    e.preventDefault();
    stageBlob(files[0]).catch((err) => toast(errText(err)));
    return;
  }
  if (!cd.types || !cd.types.includes('text/plain')) invoke('clipboard_files').catch(() => {});
}

/** @param {DragEvent} e */
export function onDrop(e) {
  const files = e.dataTransfer ? [...(e.dataTransfer.files || [])] : [];
  if (!files.length) return;
  e.preventDefault();
  if (current) stageBlob(files[0]).catch((err) => toast(errText(err)));
}

/* ---------- sending ---------- */

/** @param {Zolt.Message} m */
function appendLocal(m) {
  if (!m || !m.id) return;
  showSent(m);
  refreshList();
}

// A text with its reply, through the backend's send.
/** @type {(conv: string, text: string, replyTo?: string | null) => Promise<any>} */
export function sendMessage(conv, text, replyTo) {
  return invoke('send_message', { conversation: conv, text, replyTo: replyTo || null });
}

// The composer's text goes out through `sendMessage`, or through the send workspace mode provides
// once it is read (its mentions and threads).
/** @type {Zolt.TextSend} */
export function sendComposerText(conv, text, reply) {
  const send = service('sendText') || sendMessage;
  return send(conv, text, reply ? reply.id : null);
}

/** @param {SubmitEvent} ev */
export function composerSubmit(ev) {
  ev.preventDefault();
  if (sendState.staged) {
    const ta = $('text');
    const s = sendState.staged;
    sendState.staged = null;
    show('stagebar', false);
    const caption = ta.value;
    ta.value = '';
    autosize();
    sendStaged(s, caption, takeReply());
    return;
  }
  sendPlain(ev, sendComposerText, takeReply);
}

/** @param {Zolt.Staged} s */
function pendingLabel(s) {
  if (s.note === 'voice') return 'Voice message · ' + fmtDur(s.dur);
  if (s.note === 'video') return 'Video message · ' + fmtDur(s.dur);
  return String(s.name || '') + ' · ' + fmtSize(s.size);
}


// The own-side bubble of a send in flight, with its progress bar registered under the tag.
/** @param {string} tag @param {string} label @param {{ name: string, size: number } | null} [file] */
export function pendingSendEl(tag, label, file) {
  const li = el('li', 'msg mine pending');
  li.dataset.pending = tag;
  li.pendingConv = current;
  li.pendingFile = file || null;
  const row = el('div', 'att-card', '⏫ ');
  row.append(isolated(label));
  const bar = el('div', 'att-bar keep');
  bar.append(el('div', 'fill'));
  li.append(row, bar);
  transferBars.set(tag, bar);
  pendingEls.add(li);
  showBelow(li, 'sending');
  return li;
}

/** @param {HTMLElement} li @param {string} tag */
function dropPendingEl(li, tag) {
  transferBars.delete(tag);
  pendingEls.delete(li);
  const list = service('messageList');
  if (list) list.takeBelow(li);
  else li.remove();
}

// The open chat's pending bubbles a new drawing of the chat left out, back at its end.
function redrawPendingEls() {
  const list = service('messageList');
  if (!list) return;
  for (const li of pendingEls) if (li.pendingConv === current && !li.isConnected) list.putBelow(li, 'sending');
}

// "Not sent: {}" with Retry under a bubble; the earlier line goes first.
/** @param {HTMLElement} li @param {string} text @param {() => void} retry */
function failedLine(li, text, retry) {
  const old = li.querySelector(':scope > .fail');
  if (old) old.remove();
  const line = el('div', 'fail', 'Not sent: ' + text + ' ');
  announce('Not sent: ' + text, true);
  const b = el('button', 'ghost tight', 'Retry');
  b.type = 'button';
  b.addEventListener('click', (e) => { e.stopPropagation(); line.remove(); retry(); });
  line.append(b);
  li.append(line);
}

// One send of a pending bubble: success draws the message, "queued" moves it to an outbox row,
// anything else leaves Retry.
/** @param {HTMLElement} li @param {string} tag @param {string} conv @param {() => Promise<Zolt.Message>} send */
export async function runPending(li, tag, conv, send) {
  const old = li.querySelector(':scope > .fail');
  if (old) old.remove();
  try {
    const m = await send();
    dropPendingEl(li, tag);
    if (current === conv) {
      appendLocal(m);
      // An outbox row drawn for it meanwhile gives way to the message at once.
      if ($('msgs').querySelector(':scope > li[data-outbox]')) refreshOutbox();
    } else refreshList();
  } catch (e) {
    const t = errText(e);
    if (errCode(e) === 'queued') {
      dropPendingEl(li, tag);
      refreshOutbox();
      return;
    }
    failedLine(li, t, () => runPending(li, tag, conv, send));
  }
}

/** @param {Zolt.Staged} s @param {string | null} caption @param {{ id: string } | null} reply */
export function sendStaged(s, caption, reply) {
  const conv = current;
  if (!conv) return Promise.resolve();
  const tag = 'up-' + ++sendState.tagSeq;
  const li = pendingSendEl(tag, pendingLabel(s), { name: s.name, size: s.size });
  const num = (/** @type {number | undefined} */ v) => (v ? v : null);
  const args = {
    conversation: conv, token: s.token, tag, caption: caption ? caption : null,
    thumb: s.thumb || null, w: num(s.w), h: num(s.h), dur: num(s.dur),
    replyTo: reply ? reply.id : null, note: s.note || null, wave: s.wave || null,
  };
  return runPending(li, tag, conv, () => invoke('attachment_send', args));
}

/* ---------- the outbox rows ---------- */

// Why a row of the outbox still waits, in plain words, by the code of its last failure; nothing
// when it was not tried yet. The failure's own words stay in the backend's log.
/** @param {string | null | undefined} code */
function waitingReason(code) {
  switch (code) {
    case 'network': return "Can't reach the server. Your message will be sent when it's back.";
    case 'server': return "The server isn't answering right now. Your message will be sent when it is.";
    case 'conflict': return 'The conversation changed meanwhile. Your message will be sent in a moment.';
    case 'protocol': return "The server's answer didn't come through. Your message will be sent again.";
    case 'storage': return "This device couldn't save it yet. It will be tried again.";
    default: return '';
  }
}

// The rows of `conv` to draw: not a text this page is sending now (its own bubble shows it, once)
// while its first send has it. A row not tried yet behind one that waits waits for that one: for
// the server, when that is what the one before waits for.
/**
 * @param {Zolt.OutboxView[]} rows @param {string} conv
 * @returns {Array<{ row: Zolt.OutboxView, reason: string }>}
 */
function outboxRows(rows, conv) {
  const typing = sendingTexts(conv);
  const out = [];
  /** @type {string | null} */
  let before = null;  // what the rows before wait for, once one waits
  for (const r of rows) {
    if (!r || r.conversation !== conv) continue;
    if (r.sending && !r.tries && !r.failed && !r.name) {
      const i = typing.indexOf(/** @type {string} */ (r.text));
      if (i >= 0) { typing.splice(i, 1); continue; }
    }
    let reason = '';
    if (!r.failed) {
      if (r.code) reason = waitingReason(r.code);
      else if (!r.tries && before !== null) {
        reason = before === 'network' || before === 'server' ? waitingReason(before) : 'It goes out after the message before it.';
      }
      before = r.code || before || '';
    }
    out.push({ row: r, reason });
  }
  return out;
}

// A row's state line: "Not sent: {}" only for a text refused for good; "Sending…" while a send
// has it; else "Waiting to send".
/** @param {Zolt.OutboxView} r */
function rowState(r) {
  if (r.failed) return 'Not sent: ' + errText(r.error);
  return r.sending ? 'Sending…' : 'Waiting to send';
}




// A row's state, reason and buttons as the backend's list has it now: "Not sent" only for a text
// refused for good (Retry, Edit, Delete), "Sending…" while a send has it, else "Waiting to send"
// with why, in plain words (Retry now, Delete).
/** @param {HTMLElement} li @param {Zolt.OutboxView} r @param {string} reason */
function paintRow(li, r, reason) {
  const failed = !!r.failed;
  const was = li.classList.contains('failed');
  li.classList.toggle('failed', failed);
  const part = (/** @type {string} */ sel) => /** @type {HTMLElement} */ (li.querySelector(sel));
  part(':scope > .state').textContent = rowState(r);
  part(':scope > .reason').textContent = reason;
  part(':scope > .row-actions .retry').textContent = failed ? 'Retry' : 'Retry now';
  const edit = li.querySelector(':scope > .row-actions .edit');
  if (failed && !edit && !r.name) part(':scope > .row-actions .del').before(editButton(r));
  else if (!failed && edit) edit.remove();
  if (failed && !was) announce(rowState(r), true);
  else if (!failed && rowState(r) === 'Waiting to send') announceOnce('wait:' + r.id, 'Waiting to send: ' + waitingWhat(r));
  li.outboxRow = r;
}

// Edit of a text refused for good: its words back in the composer, the row given up.
/** @param {Zolt.OutboxView} r */
function editButton(r) {
  const edit = el('button', 'ghost tight edit', 'Edit');
  edit.type = 'button';
  edit.addEventListener('click', async () => {
    try { await invoke('outbox_discard', { id: r.id }); } catch (_) { return; }
    editText(r.text || '');
    await refreshOutbox();
  });
  return edit;
}

/** @param {Zolt.OutboxView} r */
function outboxRowEl(r) {
  const li = el('li', 'msg mine waiting');
  li.dataset.outbox = r.id;
  if (r.name) {
    const card = el('div', 'att-card', '📎 ');
    card.append(isolated(r.name), ' · ' + fmtSize(r.size || 0));
    li.append(card);
  } else {
    const body = el('div', 'body', r.text || '');
    body.dir = 'auto';
    li.append(body);
  }
  const state = el('div', 'state', 'Waiting to send');
  const reason = el('div', 'reason');
  const line = el('div', 'row-actions');
  const retry = el('button', 'ghost tight retry', 'Retry now');
  retry.type = 'button';
  retry.addEventListener('click', async () => {
    retry.disabled = true;
    state.textContent = 'Sending…';
    reason.textContent = '';
    // Whatever the answer, the row then says what the backend keeps: gone once sent, waiting
    // (false, or a failure of a kind that waits), or refused for good.
    try { await invoke('outbox_retry', { id: r.id }); } catch (_) { /* the list says what became of it */ }
    retry.disabled = false;
    await refreshOutbox();
    if (li.isConnected && li.outboxRow && state.textContent === 'Sending…') paintRow(li, li.outboxRow, '');
    // what went out is the chat's newest
    await patchMessages(null, { newest: true });
    await refreshList();
  });
  line.append(retry);
  const del = el('button', 'ghost tight del', 'Delete');
  del.type = 'button';
  del.addEventListener('click', async () => {
    try { await invoke('outbox_discard', { id: r.id }); } catch (_) { /* the next refresh shows what is true */ }
    await refreshOutbox();
  });
  line.append(del);
  li.append(state, reason, line);
  return li;
}

// What a waiting row holds, in a few words for a screen reader.
/** @param {Zolt.OutboxView} r */
function waitingWhat(r) {
  const t = r.name ? String(r.name) : String(r.text || '');
  return t.length > 80 ? t.slice(0, 80) + '…' : t;
}

// `given`: the outbox as it was just read, instead of reading it again.
/** @param {Zolt.OutboxView[] | null} [given] */
export async function refreshOutbox(given) {
  clearTimeout(sendState.outboxTimer ?? undefined);
  sendState.outboxTimer = null;
  // away from the chat's end, drawn once the list holds its newest messages again
  if (!timeline.atLiveEnd || !current || timeline.conv !== current) return;
  redrawPendingEls();
  const rows = given || await readOutbox();
  if (!rows) return;
  const conv = current;
  const list = service('messageList');
  if (!list) return;
  const ol = $('msgs');
  // A file this page is sending shows as its bubble alone: its item waits in the outbox while it
  // uploads, and stays there only if the send ends queued, when the bubble goes.
  const sending = [...pendingEls].filter((li) => li.pendingConv === conv && li.pendingFile && !li.querySelector(':scope > .fail'))
    .map((li) => /** @type {{ name: string, size: number }} */ (li.pendingFile));
  const own = (/** @type {Zolt.OutboxView} */ r) => {
    const i = sending.findIndex((f) => r.name !== null && f.name === r.name && f.size === r.size);
    if (i < 0) return false;
    sending.splice(i, 1);
    return true;
  };
  const mine = outboxRows(rows, conv).filter((m) => !own(m.row));
  const ids = new Set(mine.map((m) => m.row.id));
  let left = false;
  for (const li of [...ol.querySelectorAll(':scope > li[data-outbox]')]) {
    if (!ids.has(/** @type {HTMLElement} */ (li).dataset.outbox || '')) { list.takeBelow(li); left = true; }
  }
  for (const { row: r, reason } of mine) {
    let li = ol.querySelector(':scope > li[data-outbox="' + cssId(r.id) + '"]');
    if (!li) {
      li = outboxRowEl(r);
      showBelow(li, 'waiting');
    }
    paintRow(li, r, reason);
  }
  if (left) {
    await patchMessages(null, { newest: true });
    await refreshList();
  }
  // Only what waits for the network is asked for again; a refused text waits for the person.
  if (rows.some((r) => r && !r.failed)) sendState.outboxTimer = setTimeout(refreshOutbox, 4000);
}

// The open chat's outbox rows follow its window: drawn once it holds the newest messages, and a row
// gives way to its message once that is drawn.
timeline.onChange((change) => {
  if ((change.kind === 'reset' && change.conv && change.at === null) || (change.kind === 'end' && change.live)) void refreshOutbox();
  if (change.kind !== 'insert' && change.kind !== 'replace') return;
  const list = service('messageList');
  const ol = document.getElementById('msgs');
  if (!list || !ol) return;
  for (const m of change.rows) {
    const waited = ol.querySelector(':scope > li[data-outbox="' + cssId(m.id) + '"]');
    if (waited) list.takeBelow(waited);
  }
});

// A text the chat's send left waiting in the outbox.
on('outbox changed', ({ rows }) => refreshOutbox(rows));
