// The rich chat's attachments: the box in a bubble, their bytes (windows read from the backend,
// decrypted copies kept within bounds, media URLs), the picture and video viewer and the
// transfers' progress bars.
import { el, errCode, errText, isolated, keepTabIn, show } from './app.js';
import { invoke } from './backend.js';
import { service } from './events.js';
import { asBytes, AUTO_LOAD_IMAGE, canPreview, fmtSize, isAudio, isImage, isTextFile, isVideo, MEDIA_CACHE_BYTES, MEDIA_CACHE_ENTRIES, MEDIA_URL_REUSE, pendingEls, READ_WINDOW, TEXT_PREVIEW_MAX, thumbUrl, toast, TOO_LARGE_VIDEO, transferBars, VIDEO_MEMORY_MAX } from './rich-base.js';

const mediaState = {
  blobBytes: 0,
  idleAsked: false,
  viewerReturn: /** @type {HTMLElement | null} */ (null),  // what had the focus before the viewer opened
  // Whether the system has a Share UI (the backend asks the shell once, at the start): without one
  // a share can only fail, so it is not offered.
  shareUi: false,
};

/* ---------- attachments: the box ---------- */

/** @typedef {{ id: string, att?: Partial<Zolt.Attachment> | null }} Held a message, a saved one or a note under review, with its attachment */

/** @param {string} conv @param {Held} m @param {boolean} [saved] */
export function attachmentEl(conv, m, saved) {
  const a = /** @type {Zolt.Attachment} */ (m.att);  // (called only on a message that has one)
  const box = el('div', 'att');
  // a voice or video note's own box (the notes'), or none for any other file
  const noteBox = service('noteBox');
  const note = noteBox ? noteBox(m, conv, saved) : null;
  if (note) {
    box.append(note);
  } else if (isImage(a) && (a.thumb || a.size <= AUTO_LOAD_IMAGE)) {
    const frame = el('div', 'att-frame');
    const img = el('img', 'att-img');
    img.alt = String(a.name || '');
    // The picture is decoded off the page's thread, so a chat full of them paints without waiting.
    img.decoding = 'async';
    if (a.thumb) img.src = thumbUrl(a) || '';
    frame.append(img);
    frame.addEventListener('click', () => openMedia(conv, m, saved));
    // The picture is a button that opens the viewer, by keyboard too.
    img.tabIndex = 0;
    img.setAttribute('role', 'button');
    img.setAttribute('aria-label', 'Open ' + String(a.name || 'picture'));
    img.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      e.preventDefault();
      e.stopPropagation();
      openMedia(conv, m, saved);
    });
    const load = () => loadMedia(conv, m, saved).then((/** @type {string} */ url) => { img.src = url; }, () => addLoadError(box, conv, m, saved));
    if (a.size <= AUTO_LOAD_IMAGE) {
      load();
    } else {
      const cover = el('button', 'play', '⤓');
      cover.type = 'button';
      cover.title = 'Load ' + fmtSize(a.size);
      cover.setAttribute('aria-label', cover.title);
      cover.addEventListener('click', (e) => { e.stopPropagation(); cover.remove(); load(); });
      frame.append(cover);
    }
    box.append(frame);
  } else if (isVideo(a)) {
    const frame = el('div', 'att-frame att-vid');
    if (a.thumb) {
      const img = el('img', 'att-img');
      img.alt = String(a.name || '');
      img.src = thumbUrl(a) || '';
      frame.append(img);
    } else {
      const card = el('div', 'att-card', '🎞 ');
      card.append(isolated(a.name));
      frame.append(card);
    }
    frame.append(el('span', 'att-size', fmtSize(a.size)));
    const play = el('button', 'play', '▶');
    play.type = 'button';
    play.title = 'Play';
    play.setAttribute('aria-label', 'Play ' + String(a.name || ''));
    frame.append(play);
    frame.addEventListener('click', () => openMedia(conv, m, saved));
    box.append(frame);
  } else {
    const icon = isImage(a) ? '🖼' : isAudio(a) || /^audio\//.test(String(a.mime || '')) ? '🎵' : '📄';
    const card = el('div', 'att-card');
    const name = el('span', 'att-name');
    name.append(isolated(a.name));
    card.append(el('span', 'att-icon', icon), name, el('span', 'att-size', fmtSize(a.size)));
    if (canPreview(a)) {
      const open = el('button', 'ghost tight', 'Open');
      open.type = 'button';
      open.addEventListener('click', (e) => { e.stopPropagation(); openMedia(conv, m, saved); });
      card.append(open);
    }
    const save = el('button', 'ghost tight', 'Save');
    save.type = 'button';
    save.addEventListener('click', (e) => { e.stopPropagation(); saveAttachment(conv, m, saved); });
    card.append(save);
    box.append(card);
  }
  const bar = el('div', 'att-bar hidden');
  bar.append(el('div', 'fill'));
  box.append(bar);
  if (!saved) transferBars.set('dl-' + m.id, bar);
  return box;
}

/** @param {HTMLElement} box @param {string} conv @param {Held} m @param {boolean} [saved] */
export function addLoadError(box, conv, m, saved) {
  if (!box || !box.isConnected) return;
  const old = box.querySelector(':scope > .att-err');
  if (old) old.remove();
  const a = /** @type {Zolt.Attachment} */ (m.att);  // (called only on a message that has one)
  const expired = a.expires && a.expires * 1000 < Date.now();
  const line = el('div', 'att-err', expired ? 'Expired on the server. ' : 'Not downloaded. ');
  const retry = el('button', 'ghost tight', 'Retry');
  retry.type = 'button';
  retry.addEventListener('click', (e) => {
    e.stopPropagation();
    forgetUrl(a.id);
    box.replaceWith(attachmentEl(conv, m, saved));
  });
  line.append(retry);
  box.append(line);
}

/* ---------- attachments: the bytes ---------- */

// Decrypted copies: attachment id -> {url, size}, the least recently used first. A copy past the
// bounds is revoked, so memory stays bounded however many chats are opened.
/** @type {Map<string, { url: string, size: number }>} */
export const blobUrls = new Map();
/** @type {Map<string, Promise<string>>} attachment id -> the promise of its URL while it is being read */
const loading = new Map();

/** @param {string} id */
function cachedUrl(id) {
  const e = blobUrls.get(id);
  if (!e) return null;
  blobUrls.delete(id);
  blobUrls.set(id, e);
  return e.url;
}

/** @param {string} id @param {string} url @param {number} size */
function keepUrl(id, url, size) {
  forgetUrl(id);
  blobUrls.set(id, { url, size });
  mediaState.blobBytes += size;
  for (const [old, e] of blobUrls) {
    if (mediaState.blobBytes <= MEDIA_CACHE_BYTES && blobUrls.size <= MEDIA_CACHE_ENTRIES) break;
    if (old === id) continue;
    forgetUrl(old);
  }
}

/** @param {string} id */
export function forgetUrl(id) {
  const e = blobUrls.get(id);
  if (!e) return;
  blobUrls.delete(id);
  mediaState.blobBytes -= e.size;
  URL.revokeObjectURL(e.url);
}

/** @param {string} conv @param {Held} m */
function fetchAttachment(conv, m) {
  return invoke('attachment_fetch', { conversation: conv, id: m.id });
}

/** @param {string} conv @param {Held} m @param {boolean} saved @param {number} offset @param {number} len */
function readWindow(conv, m, saved, offset, len) {
  return saved
    ? invoke('saved_attachment_read', { id: m.id, offset, len })
    : invoke('attachment_read', { conversation: conv, id: m.id, offset, len });
}

/** @param {Partial<Zolt.Attachment>} a */
function mediaType(a) {
  const mime = String(a.mime || '').toLowerCase();
  if (isImage(a) || isVideo(a) || isAudio(a)) return mime;
  return 'application/octet-stream';
}

// The first `max` bytes (or all) of the plaintext, asked for in windows of READ_WINDOW.
/** @param {string} conv @param {Held} m @param {boolean} saved @param {number} max @returns {Promise<Uint8Array[]>} */
async function readBytes(conv, m, saved, max) {
  const a = /** @type {Zolt.Attachment} */ (m.att);  // (called only on a message that has one)
  const want = Math.min(Number(a.size) || 0, max);
  const parts = [];
  let offset = 0;
  while (offset < want) {
    const chunk = asBytes(await readWindow(conv, m, saved, offset, READ_WINDOW));
    if (!chunk.length) throw new Error('read failed');
    const take = chunk.length > want - offset ? chunk.subarray(0, want - offset) : chunk;
    parts.push(take);
    offset += take.length;
  }
  return parts;
}

/** @param {string} conv @param {Held} m @param {boolean} [saved] */
async function readWhole(conv, m, saved) {
  if (!saved) await fetchAttachment(conv, m);
  const parts = await readBytes(conv, m, !!saved, Infinity);
  await idleTurn();
  return new Blob(/** @type {BlobPart[]} */ (parts), { type: mediaType(m.att || {}) });
}

// Making a blob and its object URL are each a synchronous round trip to the browser (about half a
// millisecond): a chat that opens with a hundred pictures would spend its first paint on them. Reads
// that are done wait for the page's idle time and are made into copies then, the first done first;
// the timeout bounds the wait while the page is never idle.
const IDLE_WAIT_MAX = 500;
/** @type {Array<(value?: unknown) => void>} */
export const idleWaiting = [];

function idleTurn() {
  if (typeof requestIdleCallback !== 'function') return Promise.resolve();
  return new Promise((resolve) => {
    idleWaiting.push(resolve);
    if (!mediaState.idleAsked) { mediaState.idleAsked = true; requestIdleCallback(idleRun, { timeout: IDLE_WAIT_MAX }); }
  });
}

/** @param {IdleDeadline} deadline */
function idleRun(deadline) {
  mediaState.idleAsked = false;
  // Each waiter makes its copy in the microtask after its resolve; a few at a time keep the idle
  // period's end.
  const n = deadline.didTimeout ? idleWaiting.length : Math.max(1, Math.floor(deadline.timeRemaining() / 2));
  for (const resolve of idleWaiting.splice(0, n)) resolve();
  if (idleWaiting.length) { mediaState.idleAsked = true; requestIdleCallback(idleRun, { timeout: IDLE_WAIT_MAX }); }
}

/** @param {string} conv @param {Held} m @param {boolean} saved @param {number} max */
async function readHead(conv, m, saved, max) {
  if (!saved) await fetchAttachment(conv, m);
  const parts = await readBytes(conv, m, saved, max);
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

// attachment id, or "saved:" and the saved message's id -> { url, at }: a saved item's URL lives
// with the saved entry, a conversation's with its message
/** @type {Map<string, { url: string, at: number }>} */
const mediaUrlCache = new Map();

// A URL a video element plays the plaintext from, without the page holding the file; null when the
// backend answers none (then the page reads windows). A saved item is held, never fetched.
/** @param {string} conv @param {Held} m @param {boolean} [saved] @returns {Promise<string | null>} */
async function mediaUrl(conv, m, saved) {
  const a = /** @type {Zolt.Attachment} */ (m.att);  // (called only on a message that has one)
  const key = saved ? 'saved:' + m.id : a.id;
  const kept = mediaUrlCache.get(key);
  if (kept && Date.now() - kept.at < MEDIA_URL_REUSE) return kept.url;
  const askUrl = () => invoke('attachment_media_url', saved ? { conversation: '', id: m.id, saved: true } : { conversation: conv, id: m.id });
  let url;
  try {
    url = await askUrl();
  } catch (e) {
    // A file not downloaded yet: it is fetched and asked for again.
    if (saved || errCode(e) !== 'not_downloaded') throw e;
    await fetchAttachment(conv, m);
    url = await askUrl();
  }
  if (typeof url !== 'string' || !url) return null;
  mediaUrlCache.set(key, { url, at: Date.now() });
  return url;
}

/** @param {string} conv @param {Held} m @param {boolean} [saved] @returns {Promise<string>} */
export function loadMedia(conv, m, saved) {
  const a = /** @type {Zolt.Attachment} */ (m.att);  // (called only on a message that has one)
  const have = cachedUrl(a.id);
  if (have) return Promise.resolve(have);
  const pending = loading.get(a.id);
  if (pending) return pending;
  const p = (isVideo(a) ? mediaUrl(conv, m, saved) : Promise.resolve(null)).then((url) => {
    if (url) return url;
    if (isVideo(a) && a.size > VIDEO_MEMORY_MAX) throw new Error(TOO_LARGE_VIDEO);
    return readWhole(conv, m, saved).then((blob) => {
      const url = URL.createObjectURL(blob);
      keepUrl(a.id, url, blob.size);
      return url;
    });
  }).finally(() => loading.delete(a.id));
  loading.set(a.id, p);
  return p;
}

// The text of a file's first bytes, or null when it is not text.
/** @param {Uint8Array} bytes @param {boolean} cut */
function previewText(bytes, cut) {
  if (bytes.indexOf(0) >= 0) return null;
  let t = new TextDecoder('utf-8', { ignoreBOM: true }).decode(bytes);
  if (cut) t = t.replace(/\uFFFD+$/, '');
  const bad = (t.match(/\uFFFD/g) || []).length;
  if (bad > 16 && bad > t.length * 0.01) return null;
  if (t.charCodeAt(0) === 0xFEFF) t = t.slice(1);
  return t;
}

/* ---------- the viewer ---------- */


export function closeViewer() {
  const lb = /** @type {HTMLDialogElement} */ (document.getElementById('lightbox'));
  if (!lb) return;
  for (const v of lb.querySelectorAll('video')) v.pause();
  if (lb.open) lb.close();
  lb.remove();
  if (mediaState.viewerReturn && mediaState.viewerReturn.isConnected) mediaState.viewerReturn.focus({ preventScroll: true });
  mediaState.viewerReturn = null;
}

/** @param {string} conv @param {Held} m @param {boolean} [saved] */
export async function openMedia(conv, m, saved) {
  closeViewer();
  const a = /** @type {Zolt.Attachment} */ (m.att);  // (called only on a message that has one)
  // A modal dialog over everything, the saved list's dialog too: the page beneath is out of reach
  // until it closes, and the focus goes back to what opened it.
  const lb = el('dialog');
  lb.id = 'lightbox';
  lb.setAttribute('aria-labelledby', 'lb-name');
  const top = el('div', 'row-top');
  const name = el('div', 'lb-name');
  name.id = 'lb-name';
  name.append(isolated(a.name));
  name.title = String(a.name || '') + ' · ' + fmtSize(a.size);
  const button = (/** @type {string} */ label, /** @type {() => void} */ run) => {
    const b = el('button', 'ghost', label);
    b.type = 'button';
    b.addEventListener('click', run);
    return b;
  };
  top.append(name);
  if (mediaState.shareUi) top.append(button('Share', () => shareAttachment(conv, m, saved)));
  top.append(button('Save', () => saveAttachment(conv, m, saved)), button('Close', closeViewer));
  const stage = el('div', 'stage', 'Decrypting…');
  lb.append(top, stage);
  const back = /** @type {HTMLElement | null} */ (document.activeElement);
  document.body.append(lb);
  lb.addEventListener('cancel', (e) => { e.preventDefault(); closeViewer(); });
  keepTabIn(lb);
  lb.showModal();
  mediaState.viewerReturn = back;
  /** @type {HTMLElement} */ (top.lastChild).focus();
  try {
    if (isImage(a) || isVideo(a)) {
      let url;
      try {
        url = await loadMedia(conv, m, saved);
      } catch (e) {
        if (!(e instanceof Error && e.message === TOO_LARGE_VIDEO)) throw e;
        if (lb.isConnected) stage.textContent = 'This video is too large to play here. Save or share it to open it in another app.';
        return;
      }
      if (!lb.isConnected) return;
      let media;
      if (isImage(a)) {
        media = el('img');
        media.alt = String(a.name || '');
      } else {
        media = el('video');
        media.controls = true;
        media.autoplay = true;
        media.playsInline = true;
      }
      media.src = url;
      stage.replaceChildren(media);
    } else if (isTextFile(a)) {
      const bytes = await readHead(conv, m, !!saved, TEXT_PREVIEW_MAX);
      if (!lb.isConnected) return;
      const text = previewText(bytes, a.size > TEXT_PREVIEW_MAX);
      if (text === null) {
        stage.textContent = 'This file is not text. Save or share it to open it in another app.';
      } else {
        const pre = el('pre', 'att-text', text);
        stage.replaceChildren(pre);
        if (a.size > TEXT_PREVIEW_MAX) {
          stage.append(el('div', 'att-text-more', 'Showing the first ' + fmtSize(TEXT_PREVIEW_MAX) + ' of ' + fmtSize(a.size) + '. Save it to see the rest.'));
        }
      }
    } else {
      stage.textContent = 'ZOLT cannot show this kind of file. Save or share it to open it in another app.';
    }
  } catch (e) {
    if (lb.isConnected) stage.textContent = 'Could not open: ' + errText(e);
  }
}

/** @param {string} conv @param {Held} m @param {boolean} [saved] */
export async function saveAttachment(conv, m, saved) {
  const a = /** @type {Zolt.Attachment} */ (m.att);  // (called only on a message that has one)
  try {
    if (!saved) await fetchAttachment(conv, m);
    const r = await invoke('attachment_save', { conversation: saved ? '' : conv, id: m.id, saved: !!saved, name: a.name, mime: a.mime });
    if (typeof r === 'string' && r) toast(r);
  } catch (e) {
    toast('Save failed: ' + errText(e));
  }
}


/** @param {string} conv @param {Held} m @param {boolean} [saved] */
export async function shareAttachment(conv, m, saved) {
  const a = /** @type {Zolt.Attachment} */ (m.att);  // (called only on a message that has one)
  try {
    await invoke('attachment_share', { conversation: saved ? '' : conv, id: m.id, saved: !!saved, name: a.name, mime: a.mime });
  } catch (e) {
    toast('Share failed: ' + errText(e));
  }
}

/* ---------- transfer progress ---------- */

/** @param {{ tag: string, done: number, total: number }} p a transfer's progress, as the backend tells it */
export function onTransfer(p) {
  if (!p || typeof p.tag !== 'string') return;
  const bar = transferBars.get(p.tag);
  if (!bar) return;
  // A pending send's bar is kept while a new drawing of the chat has it out of the page.
  if (!bar.isConnected && !(bar.parentElement && pendingEls.has(bar.parentElement))) { transferBars.delete(p.tag); return; }
  const done = Math.max(0, Number(p.done) || 0);
  const total = Math.max(0, Number(p.total) || 0);
  show(bar, true);
  // A transfer that reports more than its total (a resumed part counted twice) stays at full.
  /** @type {HTMLElement} */ (bar.firstChild).style.width = Math.min(100, Math.round((100 * done) / Math.max(1, total))) + '%';
  clearTimeout(bar.hideTimer);
  if (done >= total) bar.hideTimer = setTimeout(() => { if (!bar.classList.contains('keep')) show(bar, false); }, 400);
}

// Whether the system has a Share UI: the backend asks the shell once, at the start.
export function askShareUi() {
  invoke('share_ui_available').then((v) => { mediaState.shareUi = v === true; }, () => { /* none: not offered */ });
}

export function shareUiShown() {
  return mediaState.shareUi;
}
