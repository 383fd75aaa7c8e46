// What the chat's scripts share beneath the rich chat: the kinds and sizes of attachments, bytes
// as base64, the toast, avatars, and the progress bars and bubbles of what this page is sending.
import { announce, el } from './app.js';
import { service } from './events.js';

/* ---------- constants and media groups ---------- */

export const AUTO_LOAD_IMAGE = 12582912;   // images and round videos up to this load by themselves
export const READ_WINDOW = 2097152;        // the largest window asked of a read command
export const TEXT_PREVIEW_MAX = 1048576;   // the most of a text file the viewer shows
// Decrypted copies kept as object URLs, least recently used first out: bounded in bytes and count.
export const MEDIA_CACHE_BYTES = 268435456;
export const MEDIA_CACHE_ENTRIES = 200;
// A video larger than this is never read whole into the page: where the backend serves media URLs
// it plays from one (no limit), else it is saved or shared instead.
export const VIDEO_MEMORY_MAX = 67108864;
// A media URL is used again for this long; the backend keeps it for 30 minutes.
export const MEDIA_URL_REUSE = 1200000;
export const TOO_LARGE_VIDEO = 'this video is too large to play here; save it to watch it';
export const PASTE_MAX = 31457280;
export const THUMB_READ_IMAGE = 41943040;
export const THUMB_READ_VIDEO = 25165824;
export const THUMB_SIDE = 240;
export const THUMB_BYTES = 20480;

const IMAGE_MIMES = ['image/jpeg', 'image/png', 'image/webp', 'image/gif'];
const VIDEO_MIMES = ['video/mp4', 'video/webm'];
const TEXT_MIMES = ['application/json', 'application/xml', 'application/x-yaml', 'application/yaml', 'application/toml',
  'application/javascript', 'application/x-javascript', 'application/x-sh', 'application/x-shellscript',
  'application/sql', 'application/x-subrip', 'application/ld+json'];
const TEXT_EXT = new Set(('txt text md markdown csv tsv log json xml yaml yml toml ini cfg conf env sh bash zsh ps1 bat '
  + 'py rs go js mjs ts tsx jsx java kt kts swift c h cc cpp hpp cs rb php pl lua sql html htm css scss svg srt vtt '
  + 'diff patch ics vcf tex rst org gradle properties').split(' '));

/** @typedef {Zolt.FileLike | null | undefined} File */

/** @param {File} a */
export function isImage(a) { return !!a && IMAGE_MIMES.includes(String(a.mime || '').toLowerCase()); }
/** @param {File} a */
export function isVideo(a) { return !!a && VIDEO_MIMES.includes(String(a.mime || '').toLowerCase()); }
/** @param {File} a */
export function isTextFile(a) {
  if (!a) return false;
  const mime = String(a.mime || '').toLowerCase();
  if (mime.startsWith('text/') || TEXT_MIMES.includes(mime)) return true;
  const name = String(a.name || '');
  const dot = name.lastIndexOf('.');
  return dot >= 0 && TEXT_EXT.has(name.slice(dot + 1).toLowerCase());
}
/** @param {File} a */
export function canPreview(a) { return isImage(a) || isVideo(a) || isTextFile(a); }

const AUDIO_MIMES = ['audio/webm', 'audio/ogg', 'audio/mp4', 'audio/aac', 'audio/mpeg'];

/** @param {File} a */
export function isAudio(a) { return !!a && AUDIO_MIMES.includes(String(a.mime || '').toLowerCase()); }

/** @param {number | null | undefined} ms */
export function fmtDur(ms) {
  const total = Math.max(0, Math.round((Number(ms) || 0) / 1000));
  return Math.floor(total / 60) + ':' + String(total % 60).padStart(2, '0');
}

/** @param {File} a */
export function noteKind(a) {
  if (!a) return null;
  if (a.note === 'voice' || a.note === 'video' || a.note === 'gif') return a.note;
  return isAudio(a) ? 'audio' : null;
}

/* ---------- shared state ---------- */

/** @type {Map<string, HTMLElement>} progress tag -> bar element */
export const transferBars = new Map();

// The bubbles of this page's sends not settled yet (in flight, or failed with their Retry), each
// with the conversation and, for a file, its name and size: the chat drawn again shows them again,
// and the outbox row of a file they are sending is not drawn beside them.
/** @type {Set<HTMLElement>} */
export const pendingEls = new Set();

/* ---------- avatars ---------- */

const avatarState = {
  map: /** @type {{ [account: string]: string }} */ ({}),  // account -> its picture's URL, as the backend last gave them
};

export function avatarMap() { return avatarState.map; }

/** @param {{ [account: string]: string }} map */
export function setAvatarMap(map) { avatarState.map = map; }

/** @param {string | null | undefined} text */
function hashHue(text) {
  let h = 0;
  for (const ch of String(text || '')) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  return h % 360;
}

/** @param {string | null | undefined} name */
function initials(name) {
  const s = String(name || '');
  const at = s.indexOf('@');
  const user = at < 0 ? s : s.slice(0, at);
  const words = user.replace(/[^A-Za-z0-9 ]/g, ' ').trim().split(/\s+/).filter((w) => w);
  if (!words.length) return '?';
  return (words[0][0] + (words[1] ? words[1][0] : '')).toUpperCase();
}

/** @param {string} account @param {'xs' | 'sm' | 'lg' | null} [size] */
export function avatarEl(account, size) {
  const cls = 'av' + (size === 'sm' || size === 'xs' ? ' sm' : size === 'lg' ? ' lg' : '');
  const url = avatarState.map[account];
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

/* ---------- small helpers ---------- */

/** @param {number | null | undefined} n */
export function fmtSize(n) {
  const b = Number(n) || 0;
  if (b < 1024) return b + ' B';
  if (b < 1048576) return Math.round(b / 1024) + ' KB';
  return (b / 1048576).toFixed(1) + ' MB';
}

/** @param {File} a */
export function thumbUrl(a) {
  return a && a.thumb ? 'data:image/jpeg;base64,' + a.thumb : null;
}

/** @param {string} text */
export function toast(text) {
  const list = service('messageList');
  if (list) list.note(text);
  else announce(text);
}

// Standard base64 of bytes, converted in slices so a large file does not overflow the call stack.
/** @param {Uint8Array | ArrayBuffer} bytes */
export function bytesToB64(bytes) {
  const u = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let s = '';
  for (let i = 0; i < u.length; i += 32768) s += String.fromCharCode.apply(null, /** @type {any} */ (u.subarray(i, i + 32768)));
  return btoa(s);
}

/** @param {string} text */
export function b64ToBytes(text) {
  try {
    const s = atob(String(text));
    const u = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) u[i] = s.charCodeAt(i);
    return u;
  } catch (_) {
    return null;
  }
}

/** @param {Blob} blob */
export async function blobToB64(blob) {
  return bytesToB64(new Uint8Array(await blob.arrayBuffer()));
}

// A binary command answer as bytes, whichever form the bridge hands it in.
/** @param {unknown} v */
export function asBytes(v) {
  if (v instanceof Uint8Array) return v;
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  if (Array.isArray(v)) return Uint8Array.from(v);
  if (typeof v === 'string') return b64ToBytes(v) || new Uint8Array(0);
  return new Uint8Array(0);
}

/** @param {string} id */
export function cssId(id) { return CSS.escape(String(id)); }

/** @param {HTMLCanvasElement} canvas @param {number} quality @returns {Promise<Blob | null>} */
export function canvasJpeg(canvas, quality) {
  return new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', quality));
}

// A centred square of the picture, `side` pixels, as base64 JPEG of at most `limit` bytes, or null.
/** @param {Blob} blob @param {number} side @param {number} limit */
export async function resizeJpeg(blob, side, limit) {
  const bmp = await createImageBitmap(blob);
  const edge = Math.min(bmp.width, bmp.height);
  const canvas = document.createElement('canvas');
  canvas.width = side;
  canvas.height = side;
  const g = canvas.getContext('2d');
  if (!g) { bmp.close(); return null; }
  g.drawImage(bmp, (bmp.width - edge) / 2, (bmp.height - edge) / 2, edge, edge, 0, 0, side, side);
  bmp.close();
  for (const q of [0.82, 0.7, 0.55, 0.4]) {
    const out = await canvasJpeg(canvas, q);
    if (out && out.size <= limit) return blobToB64(out);
  }
  return null;
}

// Whether the open conversation is read-only (workspace mode says so; without it none is).
export function readOnlyNow() {
  const f = service('readOnly');
  return f ? !!f() : false;
}
