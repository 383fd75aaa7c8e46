// The rich chat: message bubbles with attachments, avatars, the full-window viewer and transfer
// progress; the composer with replies, staging and the outbox rows; the message menu, the emoji
// picker, forwarding, saved messages and the rich settings. Every byte of an attachment comes
// through page commands in windows, and decrypted copies live only as in-memory object URLs.
// Text another person wrote is always set as text.
import { convs, current, me } from './store.js';
import { $, announce, devName, el, errCode, errText, extensionPoints, feature, fmtTime, isolated, isolatedList, keepTabIn, shortDev, show } from './app.js';
import { alertBox, invoke, listen } from './backend.js';
import { convById, refreshList } from './list.js';
import { autosize, messageRow, messageRows, openConv, removeMessageRow, renderChat, scrollToEnd } from './chat.js';
import { QUICK_REACTIONS } from './emoji.js';

/* ---------- constants and media groups ---------- */

const AUTO_LOAD_IMAGE = 12582912;   // images and round videos up to this load by themselves
export const READ_WINDOW = 2097152;        // the largest window asked of a read command
const TEXT_PREVIEW_MAX = 1048576;   // the most of a text file the viewer shows
// Decrypted copies kept as object URLs, least recently used first out: bounded in bytes and count.
const MEDIA_CACHE_BYTES = 268435456;
const MEDIA_CACHE_ENTRIES = 200;
// A video larger than this is never read whole into the page: where the backend serves media URLs
// it plays from one (no limit), else it is saved or shared instead.
const VIDEO_MEMORY_MAX = 67108864;
// A media URL is used again for this long; the backend keeps it for 30 minutes.
const MEDIA_URL_REUSE = 1200000;
const TOO_LARGE_VIDEO = 'this video is too large to play here; save it to watch it';
const PASTE_MAX = 31457280;
const THUMB_READ_IMAGE = 41943040;
const THUMB_READ_VIDEO = 25165824;
const THUMB_SIDE = 240;
const THUMB_BYTES = 20480;

const IMAGE_MIMES = ['image/jpeg', 'image/png', 'image/webp', 'image/gif'];
const VIDEO_MIMES = ['video/mp4', 'video/webm'];
const TEXT_MIMES = ['application/json', 'application/xml', 'application/x-yaml', 'application/yaml', 'application/toml',
  'application/javascript', 'application/x-javascript', 'application/x-sh', 'application/x-shellscript',
  'application/sql', 'application/x-subrip', 'application/ld+json'];
const TEXT_EXT = new Set(('txt text md markdown csv tsv log json xml yaml yml toml ini cfg conf env sh bash zsh ps1 bat '
  + 'py rs go js mjs ts tsx jsx java kt kts swift c h cc cpp hpp cs rb php pl lua sql html htm css scss svg srt vtt '
  + 'diff patch ics vcf tex rst org gradle properties').split(' '));

function isImage(a) { return !!a && IMAGE_MIMES.includes(String(a.mime || '').toLowerCase()); }
function isVideo(a) { return !!a && VIDEO_MIMES.includes(String(a.mime || '').toLowerCase()); }
function isTextFile(a) {
  if (!a) return false;
  const mime = String(a.mime || '').toLowerCase();
  if (mime.startsWith('text/') || TEXT_MIMES.includes(mime)) return true;
  const name = String(a.name || '');
  const dot = name.lastIndexOf('.');
  return dot >= 0 && TEXT_EXT.has(name.slice(dot + 1).toLowerCase());
}
function canPreview(a) { return isImage(a) || isVideo(a) || isTextFile(a); }

/* ---------- module state ---------- */

const richState = {
  avatarMap: {},
  expiryTimer: null,
  senderRowsOf: null,  // the avatar map they were drawn with
  blobBytes: 0,
  idleAsked: false,
  // Media URLs the backend serves with range requests: false once it has answered that it has none.
  mediaUrls: true,
  viewerReturn: null,  // what had the focus before the viewer opened
  // Whether the system has a Share UI (the backend asks the shell once, at the start): without one
  // a share can only fail, so it is not offered.
  shareUi: false,
  replyTo: null,
  replyConv: null,  // the conversation of the message answered
  staged: null,
  tagSeq: 0,
  outboxTimer: null,
  // The message the open menu is about: the focus goes back to it when the menu closes from the
  // keyboard or an item runs.
  ctxReturn: null,
  // The list is one tab stop: the message last focused (else the newest) takes Tab; the arrow keys,
  // Home and End move between messages; Enter, Shift+F10 or the menu key opens a message's menu.
  msgFocusId: null,
  emojiPick: null,
  emojiKeep: false,
  emojiReturn: null,  // what had the focus before the picker took it
  pickAction: null,
  pickChosen: [],
  savedGen: 0,
};
export const msgCache = new Map();       // message id -> JSON text as last drawn
const transferBars = new Map();   // progress tag -> bar element

/* ---------- small helpers ---------- */

function fmtSize(n) {
  const b = Number(n) || 0;
  if (b < 1024) return b + ' B';
  if (b < 1048576) return Math.round(b / 1024) + ' KB';
  return (b / 1048576).toFixed(1) + ' MB';
}

function thumbUrl(a) {
  return a && a.thumb ? 'data:image/jpeg;base64,' + a.thumb : null;
}

function toast(text) {
  const ol = document.getElementById('msgs');
  if (!ol) return;
  const li = el('li', 'sys toast', text);
  ol.append(li);
  announce(text);
  ol.scrollTop = ol.scrollHeight;
  setTimeout(() => li.remove(), 4000);
}

// Standard base64 of bytes, converted in slices so a large file does not overflow the call stack.
function bytesToB64(bytes) {
  const u = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let s = '';
  for (let i = 0; i < u.length; i += 32768) s += String.fromCharCode.apply(null, u.subarray(i, i + 32768));
  return btoa(s);
}

function b64ToBytes(text) {
  try {
    const s = atob(String(text));
    const u = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) u[i] = s.charCodeAt(i);
    return u;
  } catch (_) {
    return null;
  }
}

async function blobToB64(blob) {
  return bytesToB64(new Uint8Array(await blob.arrayBuffer()));
}

// A binary command answer as bytes, whichever form the bridge hands it in.
function asBytes(v) {
  if (v instanceof Uint8Array) return v;
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  if (Array.isArray(v)) return Uint8Array.from(v);
  if (typeof v === 'string') return b64ToBytes(v) || new Uint8Array(0);
  return new Uint8Array(0);
}

// A command the backend of this version does not have yet.
function isNotYet(e) {
  return errCode(e) === 'not_yet';
}

function cssId(id) { return CSS.escape(String(id)); }

/* ---------- avatars ---------- */

function hashHue(text) {
  let h = 0;
  for (const ch of String(text || '')) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  return h % 360;
}

function initials(name) {
  const s = String(name || '');
  const at = s.indexOf('@');
  const user = at < 0 ? s : s.slice(0, at);
  const words = user.replace(/[^A-Za-z0-9 ]/g, ' ').trim().split(/\s+/).filter((w) => w);
  if (!words.length) return '?';
  return (words[0][0] + (words[1] ? words[1][0] : '')).toUpperCase();
}

function avatarEl(account, size) {
  const cls = 'av' + (size === 'sm' || size === 'xs' ? ' sm' : size === 'lg' ? ' lg' : '');
  const url = richState.avatarMap[account];
  if (typeof url === 'string' && /^(data:image\/|blob:)/.test(url)) {
    const img = el('img', cls);
    img.src = url;
    img.alt = String(account || '');
    return img;
  }
  const span = el('span', cls, initials(account));
  span.style.backgroundColor = 'hsl(' + hashHue(account) + ', 25%, 60%)';
  return span;
}

async function loadAvatars() {
  try {
    const map = await invoke('avatars');
    if (map && typeof map === 'object') richState.avatarMap = map;
  } catch (_) { /* keep the old pictures */ }
  renderMeAvatar();
}

async function adoptHomeAvatar() {
  try {
    const pic = await invoke('avatar_home');
    if (!pic) return;
    const bytes = b64ToBytes(pic);
    if (bytes) await setAvatarFromBlob(new Blob([bytes]));
  } catch (_) { /* silently kept as it was */ }
}

function canvasJpeg(canvas, quality) {
  return new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', quality));
}

// A centred square of the picture, `side` pixels, as base64 JPEG of at most `limit` bytes, or null.
export async function resizeJpeg(blob, side, limit) {
  const bmp = await createImageBitmap(blob);
  const edge = Math.min(bmp.width, bmp.height);
  const canvas = document.createElement('canvas');
  canvas.width = side;
  canvas.height = side;
  canvas.getContext('2d').drawImage(bmp, (bmp.width - edge) / 2, (bmp.height - edge) / 2, edge, edge, 0, 0, side, side);
  bmp.close();
  for (const q of [0.82, 0.7, 0.55, 0.4]) {
    const out = await canvasJpeg(canvas, q);
    if (out && out.size <= limit) return blobToB64(out);
  }
  return null;
}

async function setAvatarFromBlob(blob) {
  const data = await resizeJpeg(blob, 128, 45056);
  if (!data) throw new Error('could not process that picture');
  await invoke('avatar_set', { data });
  await loadAvatars();
  await refreshList();
  await renderChat();
}

/* ---------- drawing a message ---------- */

function readOnlyNow() {
  const f = feature('wsReadOnly');
  return f ? !!f() : false;
}

export function ticksEl(m) {
  // A message drawn before its conversation reaches the list (just started, the list not yet read
  // again) is still sent: it shows its mark, with no members to count yet.
  const c = convById(current);
  const mine = me && me.account;
  const others = ((c && c.members) || []).filter((a) => a !== mine).length;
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

async function doReact(id, emoji) {
  const conv = current;
  if (!conv) return;
  try {
    await invoke('react', { conversation: conv, id, emoji });
    await patchMessages([id]);
  } catch (e) {
    toast('Could not react: ' + errText(e));
  }
}

function bodyEl(m) {
  const f = feature('wsBodyEl');
  if (f) return f(m);
  const body = el('div', 'body', m.deleted ? 'Message deleted' : m.body);
  body.dir = 'auto';
  return body;
}

// A chat's bubbles repeat a few sender rows (an avatar and a name, or "sent by you on" a device):
// each is built once and copied, since building it costs more than copying it. A new avatar map
// starts them afresh.
const senderRows = new Map();  // sender device -> the row as drawn

function senderRow(m) {
  if (richState.senderRowsOf !== richState.avatarMap) { senderRows.clear(); richState.senderRowsOf = richState.avatarMap; }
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

function renderMessage(m) {
  if (m.system) {
    const li = el('li', 'sys', m.system);
    li.dataset.id = m.id;
    li.tabIndex = m.id === richState.msgFocusId ? 0 : -1;
    return li;
  }
  const conv = current;
  const li = el('li', 'msg' + (m.mine ? ' mine' : ''));
  li.dataset.id = m.id;
  li.tabIndex = m.id === richState.msgFocusId ? 0 : -1;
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
    const card = feature('wsTaskCard');
    li.append(card ? card(m) : bodyEl(m));
  } else {
    li.append(bodyEl(m));
  }
  if (m.reactions && Object.keys(m.reactions).length) li.append(reactionsEl(m));
  const when = el('div', 'when', fmtTime(m.ts) + (m.ttl || m.expires_ms ? ' · ⏱' : ''));
  if (m.mine) when.append(' ', ticksEl(m));
  li.append(when);
  for (const name of ['wsDecorateMessage', 'teamDecorateMessage']) {
    const f = feature(name);
    if (f) { try { f(li, m); } catch (_) { /* decoration only */ } }
  }
  attachContext(li, m);
  // Its buttons take Tab only while it is the list's tab stop.
  if (m.id !== richState.msgFocusId) for (const c of li.querySelectorAll(MSG_INNER)) c.tabIndex = -1;
  return li;
}

/* ---------- attachments: the box ---------- */

function attachmentEl(conv, m, saved) {
  const a = m.att;
  const box = el('div', 'att');
  const noteEl = feature('noteEl');
  const note = noteEl ? noteEl(m, conv, saved) : null;
  if (note) {
    box.append(note);
  } else if (isImage(a) && (a.thumb || a.size <= AUTO_LOAD_IMAGE)) {
    const frame = el('div', 'att-frame');
    const img = el('img', 'att-img');
    img.alt = String(a.name || '');
    // The picture is decoded off the page's thread, so a chat full of them paints without waiting.
    img.decoding = 'async';
    if (a.thumb) img.src = thumbUrl(a);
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
    const load = () => loadMedia(conv, m, saved).then((url) => { img.src = url; }, () => addLoadError(box, conv, m, saved));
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
      img.src = thumbUrl(a);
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
    const isAudio = feature('isAudio');
    const icon = isImage(a) ? '🖼' : (isAudio && isAudio(a)) || /^audio\//.test(String(a.mime || '')) ? '🎵' : '📄';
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

function addLoadError(box, conv, m, saved) {
  if (!box || !box.isConnected) return;
  const old = box.querySelector(':scope > .att-err');
  if (old) old.remove();
  const a = m.att;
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
export const blobUrls = new Map();
const loading = new Map();  // attachment id -> the promise of its URL while it is being read

function cachedUrl(id) {
  const e = blobUrls.get(id);
  if (!e) return null;
  blobUrls.delete(id);
  blobUrls.set(id, e);
  return e.url;
}

function keepUrl(id, url, size) {
  forgetUrl(id);
  blobUrls.set(id, { url, size });
  richState.blobBytes += size;
  for (const [old, e] of blobUrls) {
    if (richState.blobBytes <= MEDIA_CACHE_BYTES && blobUrls.size <= MEDIA_CACHE_ENTRIES) break;
    if (old === id) continue;
    forgetUrl(old);
  }
}

function forgetUrl(id) {
  const e = blobUrls.get(id);
  if (!e) return;
  blobUrls.delete(id);
  richState.blobBytes -= e.size;
  URL.revokeObjectURL(e.url);
}

function fetchAttachment(conv, m) {
  return invoke('attachment_fetch', { conversation: conv, id: m.id });
}

function readWindow(conv, m, saved, offset, len) {
  return saved
    ? invoke('saved_attachment_read', { id: m.id, offset, len })
    : invoke('attachment_read', { conversation: conv, id: m.id, offset, len });
}

function mediaType(a) {
  const mime = String(a.mime || '').toLowerCase();
  const isAudio = feature('isAudio');
  if (isImage(a) || isVideo(a) || (isAudio && isAudio(a))) return mime;
  return 'application/octet-stream';
}

// The first `max` bytes (or all) of the plaintext, asked for in windows of READ_WINDOW.
async function readBytes(conv, m, saved, max) {
  const a = m.att;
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

async function readWhole(conv, m, saved) {
  if (!saved) await fetchAttachment(conv, m);
  const parts = await readBytes(conv, m, saved, Infinity);
  await idleTurn();
  return new Blob(/** @type {BlobPart[]} */ (parts), { type: mediaType(m.att) });
}

// Making a blob and its object URL are each a synchronous round trip to the browser (about half a
// millisecond): a chat that opens with a hundred pictures would spend its first paint on them. Reads
// that are done wait for the page's idle time and are made into copies then, the first done first;
// the timeout bounds the wait while the page is never idle.
const IDLE_WAIT_MAX = 500;
const idleWaiting = [];

function idleTurn() {
  if (typeof requestIdleCallback !== 'function') return Promise.resolve();
  return new Promise((resolve) => {
    idleWaiting.push(resolve);
    if (!richState.idleAsked) { richState.idleAsked = true; requestIdleCallback(idleRun, { timeout: IDLE_WAIT_MAX }); }
  });
}

function idleRun(deadline) {
  richState.idleAsked = false;
  // Each waiter makes its copy in the microtask after its resolve; a few at a time keep the idle
  // period's end.
  const n = deadline.didTimeout ? idleWaiting.length : Math.max(1, Math.floor(deadline.timeRemaining() / 2));
  for (const resolve of idleWaiting.splice(0, n)) resolve();
  if (idleWaiting.length) { richState.idleAsked = true; requestIdleCallback(idleRun, { timeout: IDLE_WAIT_MAX }); }
}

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
const mediaUrlCache = new Map();

// A URL a video element plays the plaintext from, without the page holding the file; null where
// the backend serves none (then the page reads windows as before). A saved item is held, never
// fetched.
async function mediaUrl(conv, m, saved) {
  if (!richState.mediaUrls) return null;
  const a = m.att;
  const key = saved ? 'saved:' + m.id : a.id;
  const kept = mediaUrlCache.get(key);
  if (kept && Date.now() - kept.at < MEDIA_URL_REUSE) return kept.url;
  const ask = () => invoke('attachment_media_url', saved ? { conversation: '', id: m.id, saved: true } : { conversation: conv, id: m.id });
  let url;
  try {
    url = await ask();
  } catch (e) {
    if (errCode(e) === 'unknown_command') {
      richState.mediaUrls = false;
      return null;
    }
    // A file not downloaded yet is refused as invalid: it is fetched and asked for again.
    if (saved || errCode(e) !== 'invalid') throw e;
    await fetchAttachment(conv, m);
    url = await ask();
  }
  if (typeof url !== 'string' || !url) return null;
  mediaUrlCache.set(key, { url, at: Date.now() });
  return url;
}

function loadMedia(conv, m, saved) {
  const a = m.att;
  const have = cachedUrl(a.id);
  if (have) return Promise.resolve(have);
  if (loading.has(a.id)) return loading.get(a.id);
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


function closeViewer() {
  const lb = /** @type {HTMLDialogElement} */ (document.getElementById('lightbox'));
  if (!lb) return;
  for (const v of lb.querySelectorAll('video')) v.pause();
  if (lb.open) lb.close();
  lb.remove();
  if (richState.viewerReturn && richState.viewerReturn.isConnected) richState.viewerReturn.focus({ preventScroll: true });
  richState.viewerReturn = null;
}

export async function openMedia(conv, m, saved) {
  closeViewer();
  const a = m.att;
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
  const button = (label, run) => {
    const b = el('button', 'ghost', label);
    b.type = 'button';
    b.addEventListener('click', run);
    return b;
  };
  top.append(name);
  if (richState.shareUi) top.append(button('Share', () => shareAttachment(conv, m, saved)));
  top.append(button('Save', () => saveAttachment(conv, m, saved)), button('Close', closeViewer));
  const stage = el('div', 'stage', 'Decrypting…');
  lb.append(top, stage);
  const back = document.activeElement;
  document.body.append(lb);
  lb.addEventListener('cancel', (e) => { e.preventDefault(); closeViewer(); });
  keepTabIn(lb);
  lb.showModal();
  richState.viewerReturn = back;
  top.lastChild.focus();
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
      const bytes = await readHead(conv, m, saved, TEXT_PREVIEW_MAX);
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

async function saveAttachment(conv, m, saved) {
  const a = m.att;
  try {
    if (!saved) await fetchAttachment(conv, m);
    const r = await invoke('attachment_save', { conversation: saved ? '' : conv, id: m.id, saved: !!saved, name: a.name, mime: a.mime });
    if (typeof r === 'string' && r) toast(r);
  } catch (e) {
    toast('Save failed: ' + errText(e));
  }
}


async function shareAttachment(conv, m, saved) {
  const a = m.att;
  try {
    await invoke('attachment_share', { conversation: saved ? '' : conv, id: m.id, saved: !!saved, name: a.name, mime: a.mime });
  } catch (e) {
    toast('Share failed: ' + errText(e));
  }
}

/* ---------- transfer progress ---------- */

function onTransfer(p) {
  if (!p || typeof p.tag !== 'string') return;
  const bar = transferBars.get(p.tag);
  if (!bar) return;
  // A pending send's bar is kept while a new drawing of the chat has it out of the page.
  if (!bar.isConnected && !pendingEls.has(bar.parentElement)) { transferBars.delete(p.tag); return; }
  const done = Math.max(0, Number(p.done) || 0);
  const total = Math.max(0, Number(p.total) || 0);
  show(bar, true);
  // A transfer that reports more than its total (a resumed part counted twice) stays at full.
  bar.firstChild.style.width = Math.min(100, Math.round((100 * done) / Math.max(1, total))) + '%';
  clearTimeout(bar.hideTimer);
  if (done >= total) bar.hideTimer = setTimeout(() => { if (!bar.classList.contains('keep')) show(bar, false); }, 400);
}

/* ---------- keeping the open chat current ---------- */

function flashTo(id) {
  const li = messageRow($('msgs'), id);
  if (!li) return;
  li.scrollIntoView({ block: 'center' });
  li.classList.add('flash');
  setTimeout(() => li.classList.remove('flash'), 900);
}

// Where new messages go: above what this page still waits to send.
function insertMessageEl(li) {
  const ol = $('msgs');
  ol.insertBefore(li, ol.querySelector(':scope > li[data-outbox], :scope > li[data-pending]'));
}

// Brings the open chat up to date. With `ids` (the messages an event names) only those are asked
// for and drawn again, and a named one the chat no longer holds goes: the rest of the chat is not
// read. Without, the whole chat is read and compared.
export async function patchMessages(ids) {
  const conv = current;
  if (!conv) return;
  const named = Array.isArray(ids) ? [...new Set(ids.filter((id) => typeof id === 'string' && id))] : null;
  if (named && !named.length) return;
  // An edit or a deletion changes the quote of every reply to the message too.
  if (named) {
    const asked = new Set(named);
    for (const [id, j] of msgCache) {
      if (asked.has(id) || !named.some((n) => j.includes(n))) continue;
      try {
        const m = JSON.parse(j);
        if (m.reply && asked.has(m.reply.id)) named.push(id);
      } catch (_) { /* not a message */ }
    }
  }
  let list;
  try {
    list = await invoke('messages', named ? { conversation: conv, ids: named } : { conversation: conv });
  } catch (_) {
    return;
  }
  if (current !== conv || !Array.isArray(list)) return;  // the person switched chats meanwhile
  const ol = $('msgs');
  const kept = new Set(list.map((m) => m.id));
  const rows = named ? named.map((id) => messageRow(ol, id)).filter(Boolean) : [...messageRows(ol)];
  for (const li of rows) {
    const id = li.dataset.id;
    if (kept.has(id) || li.classList.contains('toast')) continue;
    msgCache.delete(id);
    if (li.dataset.att) forgetUrl(li.dataset.att);
    removeMessageRow(li);
  }
  const atBottom = ol.scrollHeight - ol.scrollTop - ol.clientHeight < 80;
  for (const m of list) {
    const json = JSON.stringify(m);
    if (msgCache.get(m.id) === json) continue;
    const old = messageRow(ol, m.id);
    // A named message not drawn here (not yet, or no longer) is left to the drawing of the chat.
    if (named && !old) continue;
    msgCache.set(m.id, json);
    const li = renderMessage(m);
    // laid out as the one it replaces was, so an off-screen one does not fall back to an estimate
    if (old && old.classList.contains('laid')) li.classList.add('laid');
    if (old) replaceRow(old, li);
    else insertMessageEl(li);
  }
  if (atBottom) ol.scrollTop = ol.scrollHeight;
  msgTabStop();
  scheduleExpiry(named ? null : list);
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
function scheduleExpiry(list) {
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
  // A reply answers a message of its own chat: another chat's composer starts without it.
  if (richState.replyTo && richState.replyConv !== current) clearReply();
  msgCache.clear();
  senderRows.clear();
  clearTimeout(richState.expiryTimer);
  richState.expiryTimer = null;
  closeContext();
}

/* ---------- replies ---------- */


function startReply(m) {
  richState.replyTo = m;
  richState.replyConv = current;
  const text = m.att ? (m.att.caption || m.body) : m.body;
  $('reply-text').replaceChildren(isolated(shortDev(m.from)), ': ', isolated(text || ''));
  show('replybar', true);
  $('text').focus();
}

function clearReply() {
  richState.replyTo = null;
  show('replybar', false);
}

// The reply of the text the composer sends now; the bar closes.
function takeReply() {
  const r = richState.replyTo;
  clearReply();
  return r;
}

/* ---------- staging ---------- */


function stageFile(s) {
  richState.staged = { ...s };
  $('stage-name').textContent = String(s.name || '') + ' · ' + fmtSize(s.size);
  const img = $('stage-img');
  img.removeAttribute('src');
  show(img, false);
  show('stagebar', true);
  const up = feature('updateComposer');
  if (up) up();
  makeThumb(richState.staged).catch(() => { /* the file goes without a thumbnail */ });
  $('text').focus();
}

function withTimeout(promise, ms, what) {
  let t;
  return Promise.race([promise, new Promise((_, reject) => { t = setTimeout(() => reject(new Error(what)), ms); })]).finally(() => clearTimeout(t));
}

function once(target, ok, ms) {
  return withTimeout(new Promise((resolve, reject) => {
    target.addEventListener(ok, resolve, { once: true });
    target.addEventListener('error', () => reject(new Error('cannot read it')), { once: true });
  }), ms, 'timed out');
}

// A JPEG of at most THUMB_BYTES of a picture or frame whose longer side is at most THUMB_SIDE.
async function thumbOf(source, w, h) {
  const k = Math.min(1, THUMB_SIDE / Math.max(w, h));
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round(w * k));
  canvas.height = Math.max(1, Math.round(h * k));
  canvas.getContext('2d').drawImage(source, 0, 0, canvas.width, canvas.height);
  for (const q of [0.6, 0.45, 0.3]) {
    const out = await canvasJpeg(canvas, q);
    if (out && out.size <= THUMB_BYTES) return blobToB64(out);
  }
  return null;
}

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
  if (richState.staged && richState.staged.token === s.token) {
    richState.staged.w = s.w; richState.staged.h = s.h; richState.staged.dur = s.dur;
    if (thumb) {
      richState.staged.thumb = thumb;
      const img = $('stage-img');
      img.src = 'data:image/jpeg;base64,' + thumb;
      show(img, true);
    }
  }
}

function unstage() {
  if (richState.staged) invoke('attachment_unstage', { token: richState.staged.token }).catch(() => {});
  richState.staged = null;
  show('stagebar', false);
  const up = feature('updateComposer');
  if (up) up();
}

async function pickAttachment() {
  try {
    const s = await invoke('attachment_pick');
    if (s) stageFile(s);
  } catch (e) {
    toast(errText(e));
  }
}

async function stageBlob(file) {
  if (file.size > PASTE_MAX) throw new Error('Use the attach button for files over 30 MB.');
  const data = bytesToB64(new Uint8Array(await file.arrayBuffer()));
  const s = await invoke('attachment_stage_bytes', { name: file.name || 'pasted-image.png', mime: file.type || '', data });
  stageFile(s);
}

function onPaste(e) {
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

function onDrop(e) {
  const files = e.dataTransfer ? [...(e.dataTransfer.files || [])] : [];
  if (!files.length) return;
  e.preventDefault();
  if (current) stageBlob(files[0]).catch((err) => toast(errText(err)));
}

/* ---------- sending ---------- */

function appendLocal(m) {
  if (!m || !m.id) return;
  msgCache.set(m.id, JSON.stringify(m));
  const ol = $('msgs');
  const li = renderMessage(m);
  const old = messageRow(ol, m.id);
  if (old) replaceRow(old, li);
  else insertMessageEl(li);
  scrollToEnd([li]);
  msgTabStop();
  refreshList();
  scheduleExpiry();
}

// The composer's text: the workspace send when that script is part of the page; else with its
// reply, and through the plain text send while the reply-capable one is not built.
async function sendComposerText(conv, text, reply) {
  const ws = feature('wsSendText');
  if (ws) return ws(conv, text, reply ? reply.id : null);
  try {
    return await invoke('send_message', { conversation: conv, text, replyTo: reply ? reply.id : null });
  } catch (e) {
    if (!reply && isNotYet(e)) return invoke('send_text', { conversation: conv, text });
    throw e;
  }
}

function composerSubmit(ev) {
  ev.preventDefault();
  if (richState.staged) {
    const ta = $('text');
    const s = richState.staged;
    richState.staged = null;
    show('stagebar', false);
    const caption = ta.value;
    ta.value = '';
    autosize();
    sendStaged(s, caption, takeReply());
    return;
  }
  const plain = feature('sendPlain');
  if (plain) plain(ev);
}

function pendingLabel(s) {
  const dur = feature('fmtDur');
  if (s.note === 'voice') return 'Voice message · ' + (dur ? dur(s.dur) : '');
  if (s.note === 'video') return 'Video message · ' + (dur ? dur(s.dur) : '');
  return String(s.name || '') + ' · ' + fmtSize(s.size);
}

// The bubbles of this page's sends not settled yet (in flight, or failed with their Retry), each
// with the conversation and, for a file, its name and size: the chat drawn again shows them again,
// and the outbox row of a file they are sending is not drawn beside them.
const pendingEls = new Set();

// The own-side bubble of a send in flight, with its progress bar registered under the tag.
function pendingSendEl(tag, label, file) {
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
  $('msgs').append(li);
  scrollToEnd([li]);
  return li;
}

function dropPendingEl(li, tag) {
  transferBars.delete(tag);
  pendingEls.delete(li);
  li.remove();
}

// The open chat's pending bubbles a new drawing of the chat left out, back at its end.
function redrawPendingEls() {
  const ol = $('msgs');
  for (const li of pendingEls) if (li.pendingConv === current && !li.isConnected) ol.append(li);
}

// "Not sent: {}" with Retry under a bubble; the earlier line goes first.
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
async function runPending(li, tag, conv, send) {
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

function sendStaged(s, caption, reply) {
  const conv = current;
  if (!conv) return Promise.resolve();
  const tag = 'up-' + ++richState.tagSeq;
  const li = pendingSendEl(tag, pendingLabel(s), { name: s.name, size: s.size });
  const num = (v) => (v ? v : null);
  const args = {
    conversation: conv, token: s.token, tag, caption: caption ? caption : null,
    thumb: s.thumb || null, w: num(s.w), h: num(s.h), dur: num(s.dur),
    replyTo: reply ? reply.id : null, note: s.note || null, wave: s.wave || null,
  };
  return runPending(li, tag, conv, () => invoke('attachment_send', args));
}

/* ---------- the outbox rows ---------- */


async function refreshOutbox() {
  clearTimeout(richState.outboxTimer);
  richState.outboxTimer = null;
  redrawPendingEls();
  let rows;
  try {
    rows = await invoke('outbox_list');
  } catch (_) {
    return;
  }
  if (!Array.isArray(rows)) rows = [];
  const conv = current;
  const ol = $('msgs');
  // A file this page is sending shows as its bubble alone: its item waits in the outbox while it
  // uploads, and stays there only if the send ends queued, when the bubble goes.
  const sending = [...pendingEls].filter((li) => li.pendingConv === conv && li.pendingFile && !li.querySelector(':scope > .fail'))
    .map((li) => li.pendingFile);
  const own = (r) => {
    const i = sending.findIndex((f) => r.name !== null && f.name === r.name && f.size === r.size);
    if (i < 0) return false;
    sending.splice(i, 1);
    return true;
  };
  const mine = rows.filter((r) => r && r.conversation === conv && !own(r));
  const ids = new Set(mine.map((r) => r.id));
  let left = false;
  for (const li of [...ol.querySelectorAll(':scope > li[data-outbox]')]) {
    if (!ids.has(li.dataset.outbox)) { li.remove(); left = true; }
  }
  for (const r of mine) {
    if (ol.querySelector(':scope > li[data-outbox="' + cssId(r.id) + '"]')) continue;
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
    const line = el('div', 'row-actions');
    const retry = el('button', 'ghost tight', 'Retry now');
    retry.type = 'button';
    retry.addEventListener('click', async () => {
      retry.disabled = true;
      state.textContent = 'Sending…';
      try {
        // false: kept for another try (the server could not be reached): the row's reason says why.
        if ((await invoke('outbox_retry', { id: r.id })) === false) {
          const now = await invoke('outbox_list').then((l) => (Array.isArray(l) ? l : []).find((x) => x && x.id === r.id), () => null);
          state.textContent = now && now.error ? 'Not sent: ' + errText(now.error) : 'Waiting to send';
        }
      } catch (e) {
        state.textContent = 'Not sent: ' + errText(e);
      }
      retry.disabled = false;
      await refreshOutbox();
      await patchMessages();
      await refreshList();
    });
    const del = el('button', 'ghost tight', 'Delete');
    del.type = 'button';
    del.addEventListener('click', async () => {
      try { await invoke('outbox_discard', { id: r.id }); } catch (_) { /* the next refresh shows what is true */ }
      await refreshOutbox();
    });
    line.append(retry, del);
    li.append(state, line);
    ol.insertBefore(li, ol.querySelector(':scope > li[data-pending]'));
    scrollToEnd([li]);
  }
  if (left) {
    await patchMessages();
    await refreshList();
  }
  if (rows.length) richState.outboxTimer = setTimeout(refreshOutbox, 4000);
}

/* ---------- the message menu ---------- */


export function closeContext() {
  const m = document.getElementById('ctx');
  const back = richState.ctxReturn;
  richState.ctxReturn = null;
  if (!m) return;
  const had = m.contains(document.activeElement);
  m.remove();
  if (had && back) focusMessageRow(back);
}

/* ---------- the message list by keyboard ---------- */


function msgRowsAll(ol) {
  return [...ol.querySelectorAll(':scope > li[data-id], :scope > .blk > li[data-id]')];
}

// The row of a message, drawn again since (a patch replaces it): found by its id.
function focusMessageRow(li) {
  let row = li;
  if (!row.isConnected && row.dataset && row.dataset.id) row = messageRow($('msgs'), row.dataset.id);
  if (row && row.isConnected) row.focus({ preventScroll: true });
}

// A message's own controls (its picture, reactions, Open, Save, Retry): reached with Tab from the
// message while it is the list's tab stop.
const MSG_INNER = 'button, [tabindex]:not(li), a[href], video[controls], audio[controls]';

function setMsgTabStop(li) {
  const ol = $('msgs');
  for (const old of ol.querySelectorAll('li[data-id][tabindex="0"]')) {
    if (old === li) continue;
    old.tabIndex = -1;
    for (const c of old.querySelectorAll(MSG_INNER)) c.tabIndex = -1;
  }
  li.tabIndex = 0;
  for (const c of li.querySelectorAll(MSG_INNER)) c.tabIndex = 0;
  richState.msgFocusId = li.dataset.id || null;
}

// After a chat is drawn or a message added: exactly one message is the list's tab stop.
function msgTabStop() {
  const ol = document.getElementById('msgs');
  if (!ol) return;
  const stop = richState.msgFocusId ? messageRow(ol, richState.msgFocusId) : null;
  if (stop) { if (stop.tabIndex !== 0) setMsgTabStop(stop); return; }
  if (ol.querySelector('li[data-id][tabindex="0"]')) return;
  const rows = ol.querySelectorAll(':scope > li[data-id]');
  const last = rows[rows.length - 1] || msgRowsAll(ol).pop();
  if (last) {
    last.tabIndex = 0;
    for (const c of last.querySelectorAll(MSG_INNER)) c.tabIndex = 0;
    richState.msgFocusId = null;
  }
}

// A row drawn again takes the focus of the one it replaces.
function replaceRow(old, li) {
  const had = old.contains(document.activeElement);
  old.replaceWith(li);
  if (had) li.focus({ preventScroll: true });
}

function msgRowOf(target) {
  return target && target.closest ? target.closest('#msgs > li[data-id], #msgs > .blk > li[data-id]') : null;
}

function onMsgKey(e) {
  const li = msgRowOf(e.target);
  if (!li || e.target !== li || e.ctrlKey || e.metaKey || e.altKey) return;
  const rows = msgRowsAll($('msgs'));
  const i = rows.indexOf(li);
  const go = (j) => {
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
function attachContext(li, m) {
  li.richMessage = m;
}

function messageAt(target) {
  const li = target && target.closest ? target.closest('#msgs > li[data-id], #msgs > .blk > li[data-id]') : null;
  return li && li.richMessage ? li.richMessage : null;
}

function wireContext(ol) {
  ol.addEventListener('contextmenu', (e) => {
    const m = messageAt(e.target);
    if (!m) return;
    e.preventDefault();
    // the menu key on a focused message gives a keydown first, which opened it already
    if (document.getElementById('ctx') && richState.ctxReturn === msgRowOf(e.target)) return;
    showContext(m, e.clientX, e.clientY, msgRowOf(e.target));
  });
  ol.addEventListener('keydown', onMsgKey);
  ol.addEventListener('focusin', (e) => {
    const li = msgRowOf(e.target);
    if (li && li.tabIndex !== 0) setMsgTabStop(li);
  });
  // A touch or pen held 480 ms without moving more than 12 px opens it too.
  let timer = null;
  let start = null;
  const cancel = () => { clearTimeout(timer); timer = null; };
  ol.addEventListener('pointerdown', (e) => {
    cancel();
    if (e.pointerType === 'mouse') return;
    const m = messageAt(e.target);
    if (!m) return;
    start = { x: e.clientX, y: e.clientY };
    timer = setTimeout(() => { timer = null; showContext(m, start.x, start.y); }, 480);
  });
  ol.addEventListener('pointermove', (e) => {
    if (timer && start && Math.abs(e.clientX - start.x) + Math.abs(e.clientY - start.y) > 12) cancel();
  });
  for (const t of ['pointerup', 'pointercancel']) ol.addEventListener(t, cancel);
}

function noteKindOf(a) {
  const f = feature('noteKind');
  return f ? f(a) : null;
}

// The menu's keys, as the menu pattern has them: the arrows move through its items (the reactions'
// row first), Home and End go to the ends, Escape and Tab close it and give the focus back.
function ctxKeys(e) {
  const menu = e.currentTarget;
  const items = [...menu.querySelectorAll('[role="menuitem"]')];
  const i = items.indexOf(document.activeElement);
  const to = (j) => { e.preventDefault(); items[(j + items.length) % items.length].focus(); };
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

export function showContext(m, x, y, from) {
  closeContext();
  closeEmoji();
  richState.ctxReturn = from || msgRowOf(document.activeElement) || (m && m.id ? messageRow($('msgs'), m.id) : null);
  const conv = current;
  const ro = readOnlyNow();
  const menu = el('div', 'ctx');
  menu.id = 'ctx';
  menu.setAttribute('role', 'menu');
  menu.setAttribute('aria-label', 'Message');
  menu.addEventListener('keydown', ctxKeys);
  const quick = el('div', 'quick');
  quick.setAttribute('role', 'group');
  quick.setAttribute('aria-label', 'React');
  for (const emoji of QUICK_REACTIONS) {
    const b = el('button', 'q', emoji);
    b.type = 'button';
    b.setAttribute('role', 'menuitem');
    b.tabIndex = -1;
    const named = feature('emojiName');
    const said = named ? named(emoji) : null;
    if (said) b.setAttribute('aria-label', said);
    b.addEventListener('click', (e) => { e.stopPropagation(); closeContext(); doReact(m.id, emoji); });
    quick.append(b);
  }
  const more = el('button', 'q', '＋');
  more.type = 'button';
  more.setAttribute('role', 'menuitem');
  more.tabIndex = -1;
  more.setAttribute('aria-label', 'More reactions');
  more.title = 'More';
  more.addEventListener('click', (e) => {
    e.stopPropagation();
    closeContext();
    openEmojiPicker((emoji) => doReact(m.id, emoji), false);
  });
  quick.append(more);
  if (!ro) menu.append(quick);
  const item = (label, run) => {
    const b = el('button', 'item ctx-item', label);
    b.type = 'button';
    b.setAttribute('role', 'menuitem');
    b.tabIndex = -1;
    b.addEventListener('click', (e) => { e.stopPropagation(); closeContext(); run(); });
    menu.append(b);
  };
  if (!ro) item('Reply', () => startReply(m));
  for (const name of ['wsContextItems', 'teamContextItems']) {
    const f = feature(name);
    if (!f) continue;
    try {
      for (const [label, run] of f(m) || []) item(label, run);
    } catch (_) { /* their own entries */ }
  }
  item('Forward…', () => forwardMsg(m));
  if (m.att) {
    if (canPreview(m.att) && !noteKindOf(m.att)) item('Open', () => openMedia(conv, m, false));
    item('Save to device', () => saveAttachment(conv, m, false));
    if (richState.shareUi) item('Share…', () => shareAttachment(conv, m, false));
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
  const first = menu.querySelector('[role="menuitem"]');
  if (first) first.focus({ preventScroll: true });
}

/* ---------- the emoji picker ---------- */


function buildEmoji(filter, action) {
  const grid = $('emoji-grid');
  grid.replaceChildren();
  const matches = feature('emojiMatches');
  if (!matches) return;
  for (const cat of matches(filter)) {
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
  const first = grid.querySelector('.emo');
  if (first) first.tabIndex = 0;
}

function emojiGridKeys(e) {
  const grid = e.currentTarget;
  const all = [...grid.querySelectorAll('.emo')];
  const i = all.indexOf(document.activeElement);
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
    const line = (b) => b.offsetTop;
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

function emojiAction() {
  return (emoji) => {
    const pick = richState.emojiPick;
    if (!richState.emojiKeep) closeEmoji();
    if (pick) pick(emoji);
  };
}


function openEmojiPicker(action, keep = false) {
  if ($('emoji-pop').classList.contains('hidden')) richState.emojiReturn = document.activeElement;
  richState.emojiPick = action;
  richState.emojiKeep = !!keep;
  $('emoji-q').value = '';
  buildEmoji('', emojiAction());
  show('emoji-pop', true);
  const gif = feature('gifTabFor');
  if (gif) gif(richState.emojiKeep);
  else { show('tab-gif', false); show('emoji-panel', true); show('gif-panel', false); }
  $('emoji-q').focus();
}

function closeEmoji() {
  const pop = document.getElementById('emoji-pop');
  const had = pop && pop.contains(document.activeElement);
  if (pop) show(pop, false);
  richState.emojiPick = null;
  const back = richState.emojiReturn;
  richState.emojiReturn = null;
  if (had && back) focusMessageRow(back);
}

function insertAtCursor(emoji) {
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


function chooser(title, action) {
  richState.pickAction = action;
  richState.pickChosen = [];
  $('pick-title').textContent = title;
  $('pick-err').textContent = '';
  const list = $('pick-list');
  list.replaceChildren();
  const mine = me && me.account;
  for (const c of convs.filter((x) => x.active)) {
    const others = (c.members || []).filter((a) => a !== mine);
    const li = el('li', 'chooser-row');
    li.dataset.conv = c.id;
    li.tabIndex = 0;
    const name = el('span', 'txt');
    name.append(c.title ? isolated(c.title) : isolatedList(c.members || [], ', '));
    li.append(avatarEl(others[0] || mine, 'sm'), name);
    const toggle = () => {
      const i = richState.pickChosen.indexOf(c.id);
      if (i >= 0) richState.pickChosen.splice(i, 1);
      else richState.pickChosen.push(c.id);
      li.classList.toggle('sel', i < 0);
    };
    li.addEventListener('click', toggle);
    li.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); toggle(); } });
    list.append(li);
  }
  const d = $('dlg-pick');
  if (!d.open) d.showModal();
}

async function pickGo() {
  if (!richState.pickChosen.length || !richState.pickAction) return;
  const go = $('pick-go');
  go.disabled = true;
  $('pick-err').textContent = '';
  try {
    await richState.pickAction([...richState.pickChosen]);
    $('dlg-pick').close();
  } catch (e) {
    $('pick-err').textContent = errText(e);
  }
  go.disabled = false;
}

function forwardMsg(m) {
  const conv = current;
  chooser('Forward to', async (targets) => {
    await invoke('forward', { conversation: conv, id: m.id, targets });
    toast('Forwarded to ' + targets.length + ' conversation' + (targets.length === 1 ? '' : 's'));
    refreshList();
  });
}

/* ---------- items shared, opened, dropped or pasted from outside ---------- */

async function checkShareIn() {
  let s = null;
  try { s = await invoke('share_pending'); } catch (_) { s = null; }
  if (s) await handleShareIn(s);
}

// A drop that landed on the open conversation's pane.
function droppedOnChat(s) {
  if (!s || s.source !== 'drop' || !current || !Array.isArray(s.at)) return false;
  const r = $('chat').getBoundingClientRect();
  const x = Number(s.at[0]), y = Number(s.at[1]);
  return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
}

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

function openMsgInfo(m) {
  const c = convById(current);
  const list = $('msginfo-list');
  list.replaceChildren();
  const mine = me && me.account;
  for (const a of ((c && c.members) || []).filter((x) => x !== mine)) {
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
  show('me-pic-remove', typeof richState.avatarMap[me.account] === 'string');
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

const RC_VALUE = { '': null, on: true, off: false };

async function convRcRender(c) {
  try {
    const r = await invoke('receipts_get');
    const o = (r.conversations || {})[c.id] || { delivered: null, read: null };
    const word = (v) => (v === true ? 'on' : v === false ? 'off' : '');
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

function richWire() {
  listen('zolt://transfer', (e) => onTransfer(e.payload));
  invoke('share_ui_available').then((v) => { richState.shareUi = v === true; }, () => { /* none: not offered */ });
  wireContext($('msgs'));
  for (const id of ['attach', 'emoji-btn']) show(id, true);
  $('attach').addEventListener('click', pickAttachment);
  $('reply-x').addEventListener('click', clearReply);
  $('stage-x').addEventListener('click', unstage);
  $('emoji-btn').addEventListener('click', (e) => {
    e.stopPropagation();
    if (!$('emoji-pop').classList.contains('hidden')) closeEmoji();
    else openEmojiPicker(insertAtCursor, true);
  });
  $('emoji-q').addEventListener('input', () => buildEmoji($('emoji-q').value, emojiAction()));
  $('emoji-grid').addEventListener('keydown', emojiGridKeys);
  // Down from the search goes into the grid.
  $('emoji-q').addEventListener('keydown', (e) => {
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
  $('chat').addEventListener('dragover', (e) => e.preventDefault());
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

for (const [name, fn] of Object.entries({
  renderMessage, avatarEl, loadAvatars, adoptHomeAvatar, patchMessages, scheduleExpiry, richReset,
  refreshOutbox, appendLocal, takeReply, replyTarget: () => richState.replyTo, sendComposerText, composerSubmit, richWire, meRender,
  closeContext, openSaved, convRcRender, toast, fmtSize, loadMedia, addLoadError, openMedia,
  saveAttachment, stageFile, sendStaged, clearReply, closeEmoji, appendPending: pendingSendEl, runPending,
  bytesToB64, b64ToBytes, asBytes, isVideo, isImage, flashTo, chooser,
  checkShareIn, handleShareIn, droppedOnChat, copiesWaiting: () => idleWaiting.length > 0,
  msgTabStop, replaceRow,
})) extensionPoints.set(name, fn);

// The tests and the real-window tests reach these through the window.
Object.assign(window, { msgCache, ticksEl, blobUrls, openMedia, patchMessages, closeContext, showContext });
Object.defineProperty(window, 'staged', { get: () => richState.staged, configurable: true });
Object.defineProperty(window, 'outboxTimer', { get: () => richState.outboxTimer, configurable: true });
