// Voice and round video notes, recorded in the window with the web view's media recorder and sent
// through the common staged send; their players in the chat; and the GIF tab of the emoji picker,
// whose searches, previews and sends all go through page commands.
import { current } from './store.js';
import { $, el, errText, isolated, show, zoltTest } from './app.js';
import { invoke } from './backend.js';
import { asBytes, b64ToBytes, bytesToB64, fmtDur, noteKind, toast } from './rich-base.js';
import { on, provide } from './events.js';
import { addLoadError, loadMedia, openMedia, saveAttachment } from './rich-media.js';
import { clearReply, closeEmoji, replyTarget, takeReply } from './rich-menu.js';
import { pendingSendEl, runPending, sendStaged } from './rich-send.js';

/* ---------- constants and helpers ---------- */

const REC_AUDIO = ['audio/webm;codecs=opus', 'audio/ogg;codecs=opus', 'audio/mp4;codecs=mp4a.40.2', 'audio/mp4'];
const REC_VIDEO = ['video/webm;codecs=vp8,opus', 'video/webm;codecs=vp9,opus', 'video/webm', 'video/mp4;codecs=avc1,mp4a.40.2', 'video/mp4'];
const NOTE_VOICE_MAX = 1800000;
const NOTE_VIDEO_MAX = 60000;
const WAVE_MAX = 128;
const NOTE_FILE_MAX = 31457280;
const NOTE_MIN_MS = 400;


/** @typedef {ReturnType<typeof setInterval>} Interval */
/** @typedef {{ file: Blob, type: string, dur: number, wave: string | null, thumb: string | null }} Recorded */
/**
 * A note being recorded, from the press to its send or drop.
 * @typedef {{ video: boolean, conv: string, reply: { id: string } | null, levels: number[], start: number,
 *   starting: boolean, locked: boolean, finishing: boolean, review: boolean, pendingFinish: boolean | null,
 *   pendingReview: boolean, stream: MediaStream | null, mime: string | null, recorder: MediaRecorder | null,
 *   chunks: Blob[], ctx: AudioContext | null, tick: Interval | null, meter: Interval | null, stopAt: number,
 *   result?: Recorded, reviewUrl?: string }} Recording
 */
/** @typedef {{ id: string, att?: Partial<Zolt.Attachment> | null }} Note a message, a saved one or a recording under review, with its note */

/** @param {string[]} list */
function pickMime(list) {
  if (typeof MediaRecorder === 'undefined') return null;
  for (const t of list) {
    try { if (MediaRecorder.isTypeSupported(t)) return t; } catch (_) { /* unsupported */ }
  }
  return null;
}

// Levels (0..1) folded into at most WAVE_MAX bars of one byte each, scaled to the loudest.
/** @param {number[]} levels */
function foldWave(levels) {
  if (!levels || !levels.length) return null;
  const count = levels.length;
  const n = Math.min(count, WAVE_MAX);
  let peak = 0.02;
  for (const v of levels) if (v > peak) peak = v;
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) {
    const a = Math.floor((i * count) / n);
    const b = Math.max(a + 1, Math.floor(((i + 1) * count) / n));
    let top = 0;
    for (let k = a; k < b; k++) if (levels[k] > top) top = levels[k];
    out[i] = Math.round(Math.min(1, top / peak) * 255);
  }
  return out;
}

/** @param {Blob} blob */
async function decodeWave(blob) {
  const Ctx = window.AudioContext || window.webkitAudioContext;
  const ctx = new Ctx();
  try {
    const buf = await Promise.race([
      ctx.decodeAudioData(await blob.arrayBuffer()),
      new Promise((/** @type {(v: AudioBuffer) => void} */ _, reject) => setTimeout(() => reject(new Error('decode timed out')), 5000)),
    ]);
    const data = buf.getChannelData(0);
    const step = Math.max(1, Math.floor(data.length / WAVE_MAX));
    const levels = [];
    for (let i = 0; i < data.length; i += step) {
      let top = 0;
      const end = Math.min(data.length, i + step);
      for (let k = i; k < end; k++) { const v = Math.abs(data[k]); if (v > top) top = v; }
      levels.push(top);
    }
    return foldWave(levels);
  } finally {
    ctx.close().catch(() => {});
  }
}

// The byte helpers of the rich chat script.
/** @param {Uint8Array} bytes */
function noteB64(bytes) { return bytesToB64(bytes); }
/** @param {string} text */
function noteFromB64(text) { return b64ToBytes(text); }
/** @param {unknown} v */
function noteBytes(v) { return asBytes(v); }

/** @param {string} text */
function noteToast(text) {
  toast(text);
}

/* ---------- capability and the composer's buttons ---------- */

export const noteState = {
  noteCaps: /** @type {{ engine: string, voice: boolean, video: boolean, audioMime: string | null, videoMime: string | null, why: string | null } | null} */ (null),
  noteVideoMode: false,
  noteRec: /** @type {Recording | null} */ (null),
  playingVoice: /** @type {HTMLAudioElement | null} */ (null),
  press: /** @type {{ x: number, y: number, t: number, ended: boolean } | null} */ (null),
  // Waveforms are drawn once they come near the view: a chat holds many notes off screen.
  waveObserver: /** @type {IntersectionObserver | null} */ (null),
  gifEnabled: /** @type {boolean | null} */ (null),
  previewsInFlight: 0,
  gifObserver: /** @type {IntersectionObserver | null} */ (null),
  gifTimer: /** @type {ReturnType<typeof setTimeout> | null} */ (null),
};

async function noteCapabilities() {
  if (noteState.noteCaps) return noteState.noteCaps;
  let engine = 'webview';
  try {
    const c = await invoke('note_capture');
    if (c && typeof c.engine === 'string') engine = c.engine;
  } catch (_) { /* the page decides for itself */ }
  const access = !!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia);
  const audioMime = access ? pickMime(REC_AUDIO) : null;
  const videoMime = access ? pickMime(REC_VIDEO) : null;
  noteState.noteCaps = {
    engine, voice: !!audioMime, video: !!videoMime, audioMime, videoMime,
    why: !access ? "This system's web engine cannot use the microphone here." : !audioMime ? "This system's web engine cannot record audio." : null,
  };
  return noteState.noteCaps;
}

function updateComposer() {
  const ta = /** @type {HTMLTextAreaElement} */ (document.getElementById('text'));
  if (!ta) return;
  const stagebar = document.getElementById('stagebar');
  const empty = !ta.value.trim() && !(stagebar && !stagebar.classList.contains('hidden'));
  show('send', !empty);
  show('note-rec', empty);
  show('note-cam', empty);
  const rec = $('note-rec');
  rec.textContent = noteState.noteVideoMode ? '⏺' : '🎤';
  rec.title = noteState.noteVideoMode ? 'Hold to record a video message (click for hands-free)' : 'Hold to record a voice message (click for hands-free)';
  const cam = $('note-cam');
  cam.classList.toggle('on', noteState.noteVideoMode);
  cam.title = noteState.noteVideoMode ? 'Switch to voice messages' : 'Switch to video messages';
}

/* ---------- the note bar ---------- */

/** @param {'hold' | 'locked' | 'review'} mode */
function noteBar(mode) {
  show('composer', false);
  show('notebar', true);
  $('notebar').dataset.mode = mode;
  show('note-hint', mode === 'hold');
  show('note-lock', mode === 'hold');
  show('note-stop', mode === 'locked');
  show('note-send', mode !== 'hold');
  show('note-live', mode !== 'review');
  show('note-review', mode === 'review');
}

function noteBarClose() {
  show('notebar', false);
  show('vnote-pop', false);
  $('note-review').replaceChildren();
  $('note-hint').style.transform = '';
  show('composer', true);
  updateComposer();
}

/* ---------- recording ---------- */

/** @param {boolean} video @param {'hold' | 'locked'} mode */
export async function noteStart(video, mode) {
  if (noteState.noteRec || !current) return;
  const caps = await noteCapabilities();
  if (video ? !caps.video : !caps.voice) {
    noteToast(caps.why || (video ? 'Video messages cannot be recorded on this device.' : 'Voice messages cannot be recorded on this device.'));
    return;
  }
  /** @type {Recording} */
  const rec = {
    video, conv: current, reply: replyTarget(), levels: [], start: 0, starting: true, locked: mode === 'locked',
    finishing: false, review: false, pendingFinish: null, pendingReview: false, stream: null,
    mime: video ? caps.videoMime : caps.audioMime, recorder: null, chunks: [], ctx: null, tick: null, meter: null, stopAt: 0,
  };
  noteState.noteRec = rec;
  noteBar(mode);
  $('note-time').textContent = '0:00';
  if (video) {
    show('vnote-pop', true);
    show('vnote-live', true);
    show('vnote-frame', false);
  }
  try {
    await noteCapture(rec);
  } catch (e) {
    if (noteState.noteRec === rec) { noteState.noteRec = null; noteBarClose(); }
    noteToast((video ? 'Could not start the camera: ' : 'Could not start the microphone: ') + errText(e));
    return;
  }
  rec.starting = false;
  rec.start = performance.now();
  rec.tick = setInterval(() => noteTick(rec), 200);
  if (noteState.noteRec !== rec) {
    noteStopCapture(rec, false).catch(() => {});
    return;
  }
  if (rec.pendingFinish !== null) noteFinish(rec.pendingFinish);
  else if (rec.pendingReview) noteStopForReview();
}

/** @param {Recording} rec */
async function noteCapture(rec) {
  const audio = { echoCancellation: true, noiseSuppression: true };
  rec.stream = await navigator.mediaDevices.getUserMedia(rec.video
    ? { audio, video: { facingMode: 'user', width: { ideal: 480 }, height: { ideal: 480 } } }
    : { audio });
  /** @type {MediaRecorderOptions} */
  const opts = { mimeType: rec.mime || undefined, audioBitsPerSecond: 32000 };
  if (rec.video) opts.videoBitsPerSecond = 700000;
  rec.recorder = new MediaRecorder(rec.stream, opts);
  rec.recorder.addEventListener('dataavailable', (e) => { if (e.data && e.data.size) rec.chunks.push(e.data); });
  rec.recorder.start(250);
  if (rec.video) {
    const live = $('vnote-live');
    live.muted = true;
    live.srcObject = rec.stream;
    live.play().catch(() => {});
  }
  try {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    rec.ctx = new Ctx();
    const an = rec.ctx.createAnalyser();
    an.fftSize = 1024;
    rec.ctx.createMediaStreamSource(new MediaStream(rec.stream.getAudioTracks())).connect(an);
    const buf = new Uint8Array(an.fftSize);
    rec.meter = setInterval(() => {
      an.getByteTimeDomainData(buf);
      let sum = 0;
      for (const v of buf) { const x = (v - 128) / 128; sum += x * x; }
      rec.levels.push(Math.min(1, Math.sqrt(sum / buf.length) * 3));
      noteMeterDraw(rec.levels);
    }, 100);
  } catch (_) {
    rec.ctx = null;  // no meter
  }
}

/** @param {number[]} levels */
function noteMeterDraw(levels) {
  const c = $('note-meter');
  const g = c.getContext('2d');
  g.clearRect(0, 0, c.width, c.height);
  g.fillStyle = '#e8edf2';
  const count = Math.floor(c.width / 4);
  const shown = levels.slice(-count);
  const x0 = c.width - shown.length * 4;
  shown.forEach((v, i) => {
    const h = Math.max(2, v * c.height);
    g.fillRect(x0 + i * 4, (c.height - h) / 2, 2, h);
  });
}

/** @param {Recording} rec */
function noteTick(rec) {
  if (rec.starting || !rec.start) return;
  const max = rec.video ? NOTE_VIDEO_MAX : NOTE_VOICE_MAX;
  const elapsed = performance.now() - rec.start;
  $('note-time').textContent = fmtDur(elapsed);
  $('note-vtime').textContent = fmtDur(max - elapsed);
  if (elapsed >= max && noteState.noteRec === rec) noteFinish(true);
}

/** @param {HTMLVideoElement} v @returns {Promise<string | null>} */
function jpegFromVideo(v) {
  if (!v.videoWidth || !v.videoHeight) return Promise.resolve(null);
  const c = document.createElement('canvas');
  c.width = 240;
  c.height = 240;
  const edge = Math.min(v.videoWidth, v.videoHeight);
  const g = c.getContext('2d');
  if (!g) return Promise.resolve(null);
  g.drawImage(v, (v.videoWidth - edge) / 2, (v.videoHeight - edge) / 2, edge, edge, 0, 0, 240, 240);
  return (async () => {
    for (const q of [0.7, 0.55, 0.4, 0.3]) {
      const b = await new Promise((r) => c.toBlob(r, 'image/jpeg', q));
      if (b && b.size <= 20480) return noteB64(new Uint8Array(await b.arrayBuffer()));
    }
    return null;
  })();
}

/** @param {Recording} rec @param {boolean} keep @returns {Promise<Recorded | null>} */
async function noteStopCapture(rec, keep) {
  clearInterval(rec.tick ?? undefined);
  clearInterval(rec.meter ?? undefined);
  rec.stopAt = performance.now();
  const dur = Math.round(rec.stopAt - rec.start);
  let thumb = null;
  if (keep && rec.video) thumb = await jpegFromVideo($('vnote-live')).catch(() => /** @type {string | null} */ (null));
  let stopped = true;
  const r = rec.recorder;
  if (r && r.state !== 'inactive') {
    stopped = await new Promise((resolve) => {
      const t = setTimeout(() => resolve(false), 4000);
      r.addEventListener('stop', () => { clearTimeout(t); resolve(true); }, { once: true });
      try { r.stop(); } catch (_) { clearTimeout(t); resolve(false); }
    });
  }
  if (rec.stream) for (const t of rec.stream.getTracks()) t.stop();
  if (rec.ctx) rec.ctx.close().catch(() => {});
  if (rec.video) $('vnote-live').srcObject = null;
  if (!keep) return null;
  if (!stopped) throw new Error('the recorder did not finish; nothing was sent');
  const type = String((r && r.mimeType) || rec.mime || '').split(';')[0].trim() || (rec.video ? 'video/webm' : 'audio/webm');
  const file = new Blob(rec.chunks, { type });
  let wave = null;
  if (!rec.video) {
    let w = null;
    try { w = await decodeWave(file); } catch (_) { w = null; }
    if (!w) w = foldWave(rec.levels);
    wave = w ? noteB64(w) : null;
  }
  return { file, type, dur, wave, thumb };
}

/** @param {boolean} send */
export async function noteFinish(send) {
  const rec = noteState.noteRec;
  if (!rec) return;
  if (rec.starting) {
    if (!send) { noteState.noteRec = null; noteBarClose(); } else rec.pendingFinish = true;
    return;
  }
  if (rec.review) {
    noteState.noteRec = null;
    noteBarClose();
    if (send && rec.result) sendNote(rec, rec.result);
    if (rec.reviewUrl) URL.revokeObjectURL(rec.reviewUrl);
    return;
  }
  if (rec.finishing) return;
  rec.finishing = true;
  noteState.noteRec = null;
  noteBarClose();
  let result = null;
  try {
    result = await noteStopCapture(rec, send);
  } catch (e) {
    noteToast('Recording failed: ' + errText(e));
    return;
  }
  if (send && result) await sendNote(rec, result);
}

export async function noteStopForReview() {
  const rec = noteState.noteRec;
  if (!rec || rec.review) return;
  if (rec.starting) { rec.pendingReview = true; return; }
  let result;
  try {
    result = await noteStopCapture(rec, true);
  } catch (e) {
    if (noteState.noteRec === rec) noteState.noteRec = null;
    noteBarClose();
    noteToast('Recording failed: ' + errText(e));
    return;
  }
  if (!result) { if (noteState.noteRec === rec) noteState.noteRec = null; noteBarClose(); return; }
  rec.result = result;
  rec.review = true;
  show('vnote-pop', false);
  noteBar('review');
  rec.reviewUrl = URL.createObjectURL(result.file);
  const m = { id: '', att: { id: '', mime: result.type, name: '', size: result.file.size, note: rec.video ? 'video' : 'voice', dur: result.dur, wave: result.wave, thumb: result.thumb } };
  $('note-review').replaceChildren(rec.video ? videoNoteEl(m, null, false, rec.reviewUrl) : voiceEl(m, null, false, rec.reviewUrl));
}

/** @param {Recording} rec @param {Recorded} r */
export async function sendNote(rec, r) {
  if (r.file.size > NOTE_FILE_MAX) { noteToast('That recording is too long to send.'); return; }
  if (!r.file.size) { noteToast('Nothing was recorded.'); return; }
  const ext = r.type.includes('ogg') ? 'ogg' : r.type.includes('mp4') ? (rec.video ? 'mp4' : 'm4a') : 'webm';
  let s;
  try {
    s = await invoke('attachment_stage_bytes', {
      name: (rec.video ? 'video-message.' : 'voice-message.') + ext, mime: r.type,
      data: noteB64(new Uint8Array(await r.file.arrayBuffer())),
    });
  } catch (e) {
    noteToast('Not sent: ' + errText(e));
    return;
  }
  if (r.dur < NOTE_MIN_MS) {
    invoke('attachment_unstage', { token: s.token }).catch(() => {});
    noteToast(rec.video ? 'Hold longer to record a video message.' : 'Hold to record, release to send.');
    return;
  }
  if (current !== rec.conv) {
    invoke('attachment_unstage', { token: s.token }).catch(() => {});
    return;
  }
  if (rec.reply) clearReply();
  const max = rec.video ? NOTE_VIDEO_MAX : NOTE_VOICE_MAX;
  await sendStaged({
    ...s, note: rec.video ? 'video' : 'voice', dur: Math.min(r.dur, max), wave: r.wave || null,
    thumb: r.thumb || null, w: rec.video ? 480 : undefined, h: rec.video ? 480 : undefined,
  }, '', rec.reply);
}

/* ---------- gestures on the record button ---------- */


function wireRecordButton() {
  const b = /** @type {HTMLButtonElement} */ ($('note-rec'));
  b.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    try { b.setPointerCapture(e.pointerId); } catch (_) { /* synthetic pointer */ }
    noteState.press = { x: e.clientX, y: e.clientY, t: performance.now(), ended: false };
    noteStart(noteState.noteVideoMode, 'hold');
  });
  b.addEventListener('pointermove', (e) => {
    if (!noteState.press || noteState.press.ended) return;
    const left = noteState.press.x - e.clientX;
    const up = noteState.press.y - e.clientY;
    $('note-hint').style.transform = left > 0 ? 'translateX(' + -left + 'px)' : '';
    if (left > 90) { noteState.press.ended = true; noteFinish(false); } else if (up > 70) { noteState.press.ended = true; noteLock(); }
  });
  b.addEventListener('pointerup', () => {
    $('note-hint').style.transform = '';
    const p = noteState.press;
    noteState.press = null;
    if (!p || p.ended || !noteState.noteRec) return;
    if (performance.now() - p.t < 350) noteLock();
    else noteFinish(true);
  });
  b.addEventListener('pointercancel', () => { noteState.press = null; if (noteState.noteRec) noteFinish(false); });
  b.addEventListener('click', (e) => { if (e.detail === 0 && !noteState.noteRec) noteStart(noteState.noteVideoMode, 'locked'); });
  b.addEventListener('contextmenu', (e) => e.preventDefault());
}

function noteLock() {
  if (!noteState.noteRec) return;
  noteState.noteRec.locked = true;
  noteBar('locked');
}

/* ---------- bubbles ---------- */


/** @param {Note} m @param {string | null} conv @param {boolean} [saved] */
function noteEl(m, conv, saved) {
  const kind = noteKind(m.att);
  if (kind === 'voice' || kind === 'audio') return voiceEl(m, conv, saved);
  if (kind === 'video') return videoNoteEl(m, conv, saved);
  if (kind === 'gif') return gifEl(m, conv, saved);
  return null;
}

/** @param {HTMLElement} box @param {Note} m @param {string | null} conv @param {boolean} saved @param {boolean} inChat */
function unplayable(box, m, conv, saved, inChat) {
  if (box.querySelector('.att-err.unplayable')) return;
  const line = el('div', 'att-err unplayable', 'This format does not play on this device. ');
  if (inChat) {
    const b = el('button', 'ghost tight', 'Save');
    b.type = 'button';
    b.addEventListener('click', (e) => { e.stopPropagation(); saveAttachment(conv || '', m, saved); });
    line.append(b);
  }
  box.append(line);
}

/** @param {Partial<Zolt.Attachment> | null | undefined} a @returns {number[]} */
function waveBars(a) {
  const bytes = a && a.wave ? noteFromB64(a.wave) : null;
  if (!bytes || !bytes.length) return new Array(40).fill(0.18);
  return [...bytes].map((v) => v / 255);
}

/** @param {Note} m @param {string | null} conv @param {boolean} saved @param {HTMLElement} box */
function loadNoteMedia(m, conv, saved, box) {
  return loadMedia(conv || '', m, saved).catch((e) => {
    addLoadError(/** @type {HTMLElement} */ (box.closest('.att') || box), conv || '', m, saved);
    throw e;
  });
}

/** @param {Note} m @param {string | null} conv @param {boolean} [saved] @param {string} [src] */
function voiceEl(m, conv, saved, src) {
  const a = /** @type {Zolt.Attachment} */ (m.att);  // (called only on a message that has one)
  const kind = noteKind(a) || 'audio';
  const row = el('div', 'voice');
  row.dataset.note = kind;
  const play = el('button', 'vplay', '▶');
  play.type = 'button';
  play.title = 'Play';
  const canvas = el('canvas', 'vwave');
  canvas.width = 200;
  canvas.height = 34;
  const durEl = el('span', 'vdur', a.dur ? fmtDur(a.dur) : '');
  const speed = el('button', 'vspeed', '1×');
  speed.type = 'button';
  speed.title = 'Playback speed';
  row.append(play, canvas, durEl, speed);
  const wrap = el('div', 'voice-wrap');
  wrap.append(row);
  if (kind === 'audio') {
    const n = el('div', 'vname');
    n.append(isolated(a.name));
    wrap.append(n);
  }
  const bars = waveBars(a);
  // The player is made on the first play or scrub: a chat holds many notes that are never played.
  /** @type {HTMLAudioElement | null} */
  let audio = null;
  /** @type {Promise<void> | null} */
  let loaded = null;
  let played = 0;
  const total = () => (a.dur ? a.dur / 1000 : audio && Number.isFinite(audio.duration) ? audio.duration : 0);
  const draw = () => {
    const g = canvas.getContext('2d');
    if (!g) return;
    const w = canvas.width;
    const h = canvas.height;
    g.clearRect(0, 0, w, h);
    const bw = w / bars.length;
    bars.forEach((v, i) => {
      g.fillStyle = (i + 0.5) / bars.length <= played ? '#e8edf2' : 'rgba(232, 237, 242, 0.35)';
      const bh = Math.max(2, v * (h - 4));
      g.fillRect(i * bw + bw * 0.2, (h - bh) / 2, Math.max(1, bw * 0.6), bh);
    });
  };
  const load = () => {
    if (!loaded) {
      loaded = (src ? Promise.resolve(src) : loadNoteMedia(m, conv, !!saved, wrap)).then((url) => { player().src = url; }, (e) => { loaded = null; throw e; });
    }
    return loaded;
  };
  const player = () => {
    if (audio) return audio;
    audio = new Audio();
    audio.preload = 'metadata';
    audio.playbackRate = rate;
    wirePlayer(audio);
    return audio;
  };
  let rate = 1;
  const wirePlayer = (/** @type {HTMLAudioElement} */ audio) => {
    audio.addEventListener('timeupdate', () => {
      const t = total();
      played = t ? Math.min(1, audio.currentTime / t) : 0;
      durEl.textContent = fmtDur(audio.currentTime * 1000);
      draw();
    });
    audio.addEventListener('ended', () => {
      audio.currentTime = 0;
      played = 0;
      durEl.textContent = fmtDur(total() * 1000);
      play.textContent = '▶';
      draw();
    });
    audio.addEventListener('play', () => { play.textContent = '❚❚'; });
    audio.addEventListener('pause', () => { play.textContent = '▶'; });
    audio.addEventListener('error', () => { if (audio.getAttribute('src')) unplayable(wrap, m, conv, !!saved, !src); });
  };
  play.addEventListener('click', async (e) => {
    e.stopPropagation();
    if (audio && !audio.paused) { audio.pause(); return; }
    try { await load(); } catch (_) { return; }
    if (noteState.playingVoice && noteState.playingVoice !== audio) noteState.playingVoice.pause();
    const playing = player();
    noteState.playingVoice = playing;
    playing.play().catch(() => unplayable(wrap, m, conv, !!saved, !src));
  });
  const seek = async (/** @type {PointerEvent} */ e) => {
    e.stopPropagation();
    const r = canvas.getBoundingClientRect();
    const f = Math.min(1, Math.max(0, (e.clientX - r.left) / r.width));
    try { await load(); } catch (_) { return; }
    const t = total();
    if (t) player().currentTime = f * t;
    played = f;
    draw();
  };
  canvas.waveDraw = draw;
  canvas.addEventListener('pointerdown', seek);
  canvas.addEventListener('pointermove', (e) => { if (e.buttons & 1) seek(e); });
  speed.addEventListener('click', (e) => {
    e.stopPropagation();
    const rates = [1, 1.5, 2];
    rate = rates[(rates.indexOf(rate) + 1) % rates.length];
    if (audio) audio.playbackRate = rate;
    speed.textContent = rate + '×';
  });
  drawWhenShown(canvas);
  return wrap;
}

/** @param {HTMLCanvasElement} canvas */
function drawWhenShown(canvas) {
  if (typeof IntersectionObserver !== 'function') { if (canvas.waveDraw) canvas.waveDraw(); return; }
  if (!noteState.waveObserver) {
    noteState.waveObserver = new IntersectionObserver((list) => {
      for (const x of list) {
        if (!x.isIntersecting) continue;
        if (noteState.waveObserver) noteState.waveObserver.unobserve(x.target);
        const draw = x.target.waveDraw;
        if (draw) draw();
      }
    }, { rootMargin: '300px' });
  }
  noteState.waveObserver.observe(canvas);
}

/** @param {Note} m @param {string | null} conv @param {boolean} [saved] @param {string} [src] */
function videoNoteEl(m, conv, saved, src) {
  const a = /** @type {Zolt.Attachment} */ (m.att);  // (called only on a message that has one)
  const box = el('div', 'vnote');
  const poster = el('img', 'vnote-poster');
  poster.alt = '';
  if (a.thumb) poster.src = 'data:image/jpeg;base64,' + a.thumb;
  const v = el('video');
  v.muted = true;
  v.loop = true;
  v.playsInline = true;
  box.append(poster, v, el('span', 'vnote-dur', a.dur ? fmtDur(a.dur) : ''), el('span', 'vnote-snd', '🔇'));
  /** @type {Promise<void> | null} */
  let loaded = null;
  const load = () => {
    if (!loaded) {
      loaded = (src ? Promise.resolve(src) : loadNoteMedia(m, conv, !!saved, box)).then((url) => { v.src = url; return v.play().catch(() => {}); }, (e) => { loaded = null; throw e; });
    }
    return loaded;
  };
  v.addEventListener('playing', () => box.classList.add('live'));
  v.addEventListener('error', () => { if (v.getAttribute('src')) unplayable(box, m, conv, !!saved, !src); });
  v.addEventListener('ended', () => { v.muted = true; v.loop = true; box.classList.remove('sound'); v.play().catch(() => {}); });
  box.addEventListener('click', async (e) => {
    e.stopPropagation();
    try { await load(); } catch (_) { return; }
    if (box.classList.contains('sound')) {
      box.classList.remove('sound');
      v.muted = true;
      v.loop = true;
    } else {
      box.classList.add('sound');
      v.loop = false;
      v.muted = false;
      v.currentTime = 0;
    }
    v.play().catch(() => {});
  });
  if (src || a.size <= 12582912) load().catch(() => {});
  return box;
}

/* ---------- the GIF tab ---------- */

const gifState = { q: '', next: /** @type {string | null} */ (null), loading: false, gen: 0, urls: /** @type {string[]} */ ([]) };
/** @type {Array<{ item: Zolt.GifItem, gen: number, cell: HTMLElement }>} */
const previewQueue = [];

async function gifServiceOn() {
  if (noteState.gifEnabled !== null) return noteState.gifEnabled;
  try {
    const s = await invoke('gif_service');
    noteState.gifEnabled = !!(s && s.enabled === true);
    return noteState.gifEnabled;
  } catch (_) {
    return false;
  }
}

export function gifReset() {
  noteState.gifEnabled = null;
}

/** @param {boolean} composer */
async function gifTabFor(composer) {
  pickTab('emoji', false);
  show('tab-gif', false);
  if (composer && current && (await gifServiceOn())) show('tab-gif', true);
}

/** @param {'emoji' | 'gif'} which @param {boolean} [focus] */
function pickTab(which, focus = true) {
  const gif = which === 'gif';
  $('tab-emoji').classList.toggle('on', !gif);
  $('tab-gif').classList.toggle('on', gif);
  // the tabs' state for a screen reader, and the one tab stop on the chosen tab
  $('tab-emoji').setAttribute('aria-selected', String(!gif));
  $('tab-gif').setAttribute('aria-selected', String(gif));
  $('tab-emoji').tabIndex = gif ? -1 : 0;
  $('tab-gif').tabIndex = gif ? 0 : -1;
  show('emoji-panel', !gif);
  show('gif-panel', gif);
  if (!focus) return;
  if (gif) {
    $('gif-q').focus();
    if (!$('gif-grid').children.length) gifLoad(true);
  } else {
    $('emoji-q').focus();
  }
}

/** @param {boolean} fresh */
async function gifLoad(fresh) {
  if (fresh) {
    gifState.gen++;
    gifState.next = null;
    gifState.q = $('gif-q').value.trim();
    for (const u of gifState.urls) URL.revokeObjectURL(u);
    gifState.urls = [];
    previewQueue.length = 0;
    $('gif-grid').replaceChildren();
    $('gif-foot').textContent = '';
  } else if (gifState.next === null || gifState.loading) {
    return;
  }
  const gen = gifState.gen;
  gifState.loading = true;
  $('gif-foot').textContent = 'Loading…';
  try {
    const page = await invoke('gif_search', { q: gifState.q, pos: fresh ? null : gifState.next });
    if (gen !== gifState.gen) return;
    gifState.next = page && typeof page.next === 'string' ? page.next : null;
    const grid = $('gif-grid');
    for (const item of (page && page.results) || []) grid.append(gifCell(item, gen));
    $('gif-foot').textContent = grid.children.length ? '' : gifState.q ? 'No GIFs found' : 'Nothing trending right now';
  } catch (e) {
    if (gen === gifState.gen) $('gif-foot').textContent = 'GIF search failed: ' + errText(e);
  } finally {
    if (gen === gifState.gen) gifState.loading = false;
  }
}

/** @param {Zolt.GifItem} item @param {number} gen */
function gifCell(item, gen) {
  const b = el('button', 'gif-cell');
  b.type = 'button';
  b.title = item.title || 'GIF';
  b.dataset.id = item.id;
  if (item.w && item.h) b.style.aspectRatio = item.w + ' / ' + item.h;
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    closeEmoji();
    sendGif(item);
  });
  const entry = { item, gen, cell: b };
  if (typeof IntersectionObserver === 'function') {
    if (!noteState.gifObserver) {
      noteState.gifObserver = new IntersectionObserver((list) => {
        for (const x of list) {
          if (!x.isIntersecting) continue;
          if (noteState.gifObserver) noteState.gifObserver.unobserve(x.target);
          if (x.target.gifEntry) { previewQueue.push(x.target.gifEntry); previewPump(); }
        }
      }, { root: document.getElementById('gif-grid'), rootMargin: '200px' });
    }
    b.gifEntry = entry;
    noteState.gifObserver.observe(b);
  } else {
    previewQueue.push(entry);
    previewPump();
  }
  return b;
}

function previewPump() {
  while (noteState.previewsInFlight < 6 && previewQueue.length) {
    const entry = previewQueue.shift();
    if (!entry || entry.gen !== gifState.gen) continue;
    noteState.previewsInFlight++;
    invoke('gif_media', { path: entry.item.preview }).then((v) => {
      if (entry.gen !== gifState.gen) return;
      const bytes = noteBytes(v);
      const type = bytes[0] === 0x47 ? 'image/gif' : bytes[0] === 0x52 ? 'image/webp' : 'video/mp4';
      const url = URL.createObjectURL(new Blob(/** @type {BlobPart[]} */ ([bytes]), { type }));
      gifState.urls.push(url);
      let media;
      if (type === 'video/mp4') {
        media = el('video');
        media.muted = true;
        media.loop = true;
        media.autoplay = true;
        media.playsInline = true;
      } else {
        media = el('img');
        media.alt = entry.item.title || 'GIF';
      }
      media.addEventListener('error', () => entry.cell.classList.add('failed'));
      media.src = url;
      entry.cell.replaceChildren(media);
    }, () => {
      entry.cell.classList.add('failed');
    }).finally(() => {
      noteState.previewsInFlight--;
      previewPump();
    });
  }
}

/** @param {Zolt.GifItem} item */
async function sendGif(item) {
  const conv = current;
  if (!conv) return;
  const reply = takeReply();
  const tag = 'up-gif-' + Date.now();
  const li = pendingSendEl(tag, 'GIF');
  await runPending(li, tag, conv, () => invoke('gif_send', { conversation: conv, item, tag, replyTo: reply ? reply.id : null }));
}

/** @param {Note} m @param {string | null} conv @param {boolean} [saved] */
function gifEl(m, conv, saved) {
  const a = /** @type {Zolt.Attachment} */ (m.att);  // (called only on a message that has one)
  const frame = el('div', 'att-frame gif');
  if (a.w && a.h) frame.style.aspectRatio = a.w + ' / ' + a.h;
  const video = /^video\/(mp4|webm)$/i.test(String(a.mime || ''));
  /** @type {HTMLVideoElement | HTMLImageElement} */
  let media;
  if (video) {
    media = el('video');
    media.muted = true;
    media.loop = true;
    media.autoplay = true;
    media.playsInline = true;
    media.addEventListener('error', () => { if (media.getAttribute('src')) unplayable(frame, m, conv, !!saved, true); });
  } else {
    media = el('img');
    media.alt = 'GIF';
  }
  frame.append(media, el('span', 'gif-badge', 'GIF'));
  frame.addEventListener('click', () => openMedia(conv || '', m, saved));
  loadNoteMedia(m, conv, !!saved, frame).then((url) => { media.src = url; }, () => {});
  return frame;
}

/* ---------- wiring ---------- */

export function notesWire() {
  wireRecordButton();
  $('note-cam').addEventListener('click', () => { noteState.noteVideoMode = !noteState.noteVideoMode; updateComposer(); });
  $('note-x').addEventListener('click', () => noteFinish(false));
  $('note-lock').addEventListener('click', noteLock);
  $('note-stop').addEventListener('click', noteStopForReview);
  $('note-send').addEventListener('click', () => noteFinish(true));
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && noteState.noteRec) noteFinish(false); });
  $('tab-emoji').addEventListener('click', (/** @type {MouseEvent} */ e) => { e.stopPropagation(); pickTab('emoji'); });
  $('tab-gif').addEventListener('click', (/** @type {MouseEvent} */ e) => { e.stopPropagation(); pickTab('gif'); });
  // Left and Right move between the tabs, as tabs do.
  for (const id of ['tab-emoji', 'tab-gif']) {
    $(id).addEventListener('keydown', (/** @type {KeyboardEvent} */ e) => {
      if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
      if ($('tab-gif').classList.contains('hidden')) return;
      e.preventDefault();
      const to = id === 'tab-emoji' ? 'gif' : 'emoji';
      pickTab(to, false);
      $('tab-' + to).focus();
    });
  }
  $('gif-q').addEventListener('input', () => {
    clearTimeout(noteState.gifTimer ?? undefined);
    noteState.gifTimer = setTimeout(() => gifLoad(true), 350);
  });
  $('gif-grid').addEventListener('scroll', () => {
    const g = $('gif-grid');
    if (g.scrollHeight - g.scrollTop - g.clientHeight < 160) gifLoad(false);
  }, { passive: true });
  updateComposer();
}

// The composer's buttons follow what it holds; a note's attachment is drawn as its player; the
// emoji picker shows the GIF tab.
on('composer changed', () => updateComposer());
provide('noteBox', noteEl);
on('emoji picker opened', ({ composer }) => gifTabFor(composer));

// The real-window tests (app/shell/tests) read these through their interface.
Object.assign(zoltTest, { noteStart, noteFinish, noteStopForReview, noteRec: () => noteState.noteRec });
