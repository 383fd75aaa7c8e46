// The call screen: the incoming box, the full-window call with its tiles, controls and
// verification dialog, recording and screen sharing, and the calls row of the device dialog.
// Media exists only here: every frame goes through LiveKit's encryption worker with keys that only
// the backend hands out, and a call that cannot be encrypted is never connected.
import { convById, current, me } from './store.js';
import { $, el, errText, iconTitle, isolated, keepTabIn, show, whenAllLoaded, zoltTest } from './app.js';
import { alertBox, invoke, listen } from './backend.js';
import { refreshList } from './list.js';
import { renderChat } from './chat.js';
import { on } from './events.js';

/* ---------- types ---------- */

// LiveKit's objects (the room, its participants, publications and tracks): the client library is
// read at run time from its own script, without types.
/** @typedef {any} LK */
/** @typedef {ReturnType<typeof setInterval>} Timer */
/** @typedef {{ name: string, width?: number, height?: number, fps?: number, codec?: string, adaptive?: boolean, maxBitrate?: number }} Profile a video quality */
/**
 * @typedef {object} Recording a recording of the call in progress
 * @property {string} token @property {string} mime @property {AudioContext} ctx
 * @property {MediaStreamAudioDestinationNode} dest @property {Map<string, MediaStreamAudioSourceNode>} sources
 * @property {Promise<void>} chain the chunks sent in order @property {number} bytes
 * @property {string | null} error @property {boolean} stopping @property {number} startedAt
 * @property {HTMLCanvasElement | null} canvas @property {CanvasRenderingContext2D | null} g
 * @property {Timer | null} timer @property {MediaRecorder | null} recorder @property {Promise<unknown> | null} done
 * @property {Promise<void>} [flow] its end, once asked for
 */
/**
 * @typedef {object} Call the call this device is in
 * @property {Zolt.CallRecord} info @property {string} pid @property {LK} room @property {LK} provider
 * @property {Worker | null} worker @property {Timer | null} keyTimer @property {Timer | null} tick
 * @property {string | null} verify @property {number | null} sendIndex @property {boolean} video
 * @property {string} facing @property {boolean} speaker @property {boolean} mic @property {boolean} noMic
 * @property {boolean} ended @property {number} startedAt @property {{ kind: string } | null} share
 * @property {Recording | null} rec @property {number} encErrors @property {string} lkState
 * @property {boolean} vcamOffered @property {Timer | null} aliveTimer @property {boolean} joined
 * @property {Promise<void>} [leaving] @property {boolean} [statusOverride] @property {string} [phaseSaid]
 * @property {Map<string, string | null>} [peopleSeen]
 */

// The WebRTC gate's switch (gate.js), held by the call screen alone: open from the moment a call
// connects until it is left, however it ends.
const callNetwork = typeof window !== 'undefined' && window.zoltGate ? window.zoltGate.claim() : () => {};

/* ---------- fixed values ---------- */

const CALL_LIMIT = 8;
export const CALL_WORKER = 'vendor/livekit/livekit-client.e2ee.worker.js';
const VIDEO_KEY = 'zolt.call.video';
/** @type {Profile[]} */
const QUALITY_PROFILES = [
  { name: 'auto' },
  { name: '720p', width: 1280, height: 720, fps: 30 },
  { name: '1080p', width: 1920, height: 1080, fps: 30 },
  { name: '1440p', width: 2560, height: 1440, fps: 30 },
  { name: '4K', width: 3840, height: 2160, fps: 30 },
];
const REC_VIDEO_TYPES = ['video/webm;codecs=vp9,opus', 'video/webm;codecs=vp8,opus', 'video/webm', 'video/mp4;codecs=avc1,mp4a.40.2', 'video/mp4'];
const REC_AUDIO_TYPES = ['audio/webm;codecs=opus', 'audio/webm', 'audio/mp4', 'audio/ogg;codecs=opus'];
const REC_FPS = 15;
const REC_W = 1280;
const REC_H = 720;

/* ---------- pure rules ---------- */

// Minutes (not wrapped) and two-digit seconds.
/** @param {number} ms */
function callDuration(ms) {
  const s = Math.max(0, Math.floor(Number(ms) / 1000) || 0);
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

// The status line of a call: its running time (and the people in a group call), or where it stands.
/** @param {Zolt.CallRecord | null | undefined} info @param {number} remotes @param {number} now */
function callStatus(info, remotes, now) {
  if (!info) return 'Connecting…';
  if (info.state === 'active' && info.connected_at) {
    const t = callDuration(now - info.connected_at);
    const n = remotes + 1;
    return info.group ? t + ' · ' + n + (n === 1 ? ' person' : ' people') : t;
  }
  if (info.state === 'outgoing') return 'Ringing…';
  return 'Connecting…';
}

/** @param {unknown} s */
const callBeforeAt = (s) => String(s || '').split('@')[0];

// A participant's name by pid, or null when the backend never announced that pid.
/** @param {Zolt.CallRecord | null | undefined} info @param {string} pid */
function participantName(info, pid) {
  const p = ((info && info.participants) || []).find((x) => x.pid === pid);
  if (!p) return null;
  return callBeforeAt(p.account || p.device);
}

// The call's title: the conversation's title, its members, the record's title, or "Call".
/** @param {Zolt.CallRecord | null | undefined} info @param {Zolt.ConversationInfo | null | undefined} conv */
function callTitle(info, conv) {
  if (conv && conv.title) return conv.title;
  if (conv && conv.members && conv.members.length) return conv.members.join(', ');
  return (info && info.title) || 'Call';
}

/** @param {Zolt.CallRecord | null | undefined} info */
function incomingKind(info) {
  return (info && info.video ? 'Video' : 'Voice') + (info && info.group ? ' group call' : ' call');
}

// The accounts of the other participants whose app cannot show a recording notice, once each.
/** @param {Zolt.CallRecord | null | undefined} info @param {string} myDev */
function noNoticeNames(info, myDev) {
  /** @type {string[]} */
  const out = [];
  for (const p of (info && info.participants) || []) {
    if (p.device === myDev || p.rec_notice) continue;
    const n = p.account || p.device;
    if (!out.includes(n)) out.push(n);
  }
  return out;
}

// Why this call cannot be recorded now, or null.
/** @param {Zolt.CallRecord | null | undefined} info @param {string} myDev @param {{ recorder: boolean, mix: boolean }} eng */
function recBlock(info, myDev, eng) {
  if (!eng.recorder) return 'This system\'s web engine can\'t record (no MediaRecorder).';
  if (!eng.mix) return 'This system\'s web engine can\'t mix the call\'s audio for a recording.';
  if (!info || info.state !== 'active') return 'Recording can start once someone has joined.';
  const old = noNoticeNames(info, myDev);
  if (old.length === 1) return old[0] + '\'s ZOLT app is too old to show a recording notice, so this call can\'t be recorded.';
  if (old.length > 1) return old.join(', ') + '\'s ZOLT apps are too old to show a recording notice, so this call can\'t be recorded.';
  return null;
}

// The header's recording indicator and its tooltip, or null when nobody records.
/** @param {Zolt.CallRecord | null | undefined} info @param {string} myDev */
function recIndicator(info, myDev) {
  const list = (info && info.recording) || [];
  if (!list.length) return null;
  const names = list.map((r) => (r.device === myDev ? 'You' : callBeforeAt(r.account || r.device)));
  const who = list.map((r) => (r.device === myDev ? 'You' : (r.account || r.device)));
  return {
    text: '● Recording – ' + names.join(', '),
    title: who.join(', ') + (who.length === 1 ? ' is' : ' are') + ' recording this call',
  };
}

// The suggested name of a saved recording, in local time.
/** @param {string} title @param {Date} d */
function recFileName(title, d) {
  const p = (/** @type {number} */ n) => String(n).padStart(2, '0');
  const s = 'ZOLT call ' + title + ' ' + d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate())
    + ' ' + p(d.getHours()) + '-' + p(d.getMinutes()) + '-' + p(d.getSeconds());
  return s.replace(/[\\/:*?"<>|]+/g, ' ').slice(0, 120);
}

// The first media type the recorder takes: the video list (when the recording has video), then audio.
/** @param {boolean} video @param {(type: string) => boolean} supported */
function recMime(video, supported) {
  for (const t of (video ? REC_VIDEO_TYPES : []).concat(REC_AUDIO_TYPES)) if (supported(t)) return t;
  return null;
}

// Equal cells for n tiles in a box: ceil(√(n·w/h)) columns, filled row by row; never more columns
// than tiles, so one tile in a wide box fills it rather than its left half.
/** @param {number} n @param {number} x @param {number} y @param {number} w @param {number} h */
function gridCells(n, x, y, w, h) {
  if (!n) return [];
  const cols = Math.min(n, Math.ceil(Math.sqrt((n * w) / h)));
  const rows = Math.ceil(n / cols);
  const cw = w / cols;
  const ch = h / rows;
  const out = [];
  for (let i = 0; i < n; i++) out.push({ x: x + (i % cols) * cw, y: y + Math.floor(i / cols) * ch, w: cw, h: ch });
  return out;
}

// The recording frame's cells: screens in the left 78 % (all of it without people), people in the rest.
/** @param {number} screens @param {number} people @param {number} W @param {number} H */
function frameCells(screens, people, W, H) {
  if (!screens) return { screens: [], people: gridCells(people, 0, 0, W, H) };
  const sw = people ? Math.round(W * 0.78) : W;
  return { screens: gridCells(screens, 0, 0, sw, H), people: gridCells(people, sw, 0, W - sw, H) };
}

// The keys in the order they are put: others', then this device's other indexes, the send key last.
/** @param {Zolt.CallKeys | null | undefined} keys @param {string} myPid */
function keyOrder(keys, myPid) {
  if (!keys) return [];
  const list = (keys && keys.keys) || [];
  const mineAll = list.filter((k) => k.pid === myPid);
  return list.filter((k) => k.pid !== myPid)
    .concat(mineAll.filter((k) => k.index !== keys.send_index), mineAll.filter((k) => k.index === keys.send_index));
}

/** @param {Storage} storage @returns {Partial<Profile>} */
function loadProfile(storage) {
  try {
    const v = JSON.parse(storage.getItem(VIDEO_KEY) || 'null');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (_) {
    return {};
  }
}

// The quality after this one (auto → 720p → … → 4K → auto), keeping the codec.
/** @param {Partial<Profile>} profile @returns {Profile} */
function nextProfile(profile) {
  const at = QUALITY_PROFILES.findIndex((q) => q.name === (profile.name || 'auto'));
  const q = QUALITY_PROFILES[(at + 1) % QUALITY_PROFILES.length];
  /** @type {Profile} */
  const out = { name: q.name };
  if (q.width) Object.assign(out, { width: q.width, height: q.height, fps: q.fps });
  if (profile.codec !== undefined) out.codec = profile.codec;
  return out;
}

/** @param {Partial<Profile>} profile */
function profileLabel(profile) {
  return !profile.name || profile.name === 'auto' ? 'Auto' : profile.name;
}

/** @param {Partial<Profile>} profile */
function captureRequest(profile) {
  return { resolution: { width: profile.width || 1280, height: profile.height || 720, frameRate: profile.fps || 30 } };
}

// Whether this web engine can carry an encrypted call, and why not.
/** @param {Window} w */
function supportResult(w) {
  const liveKit = w.LivekitClient;
  if (!liveKit || typeof liveKit.Room !== 'function') return { ok: false, why: 'the call library did not load' };
  if (typeof (/** @type {any} */ (w)).RTCPeerConnection !== 'function') return { ok: false, why: 'this system\'s web engine has no WebRTC' };
  const md = w.navigator && w.navigator.mediaDevices;
  if (!md || typeof md.getUserMedia !== 'function') return { ok: false, why: 'this system\'s web engine cannot use the microphone or camera here' };
  let e2ee = false;
  try { e2ee = !!liveKit.isE2EESupported(); } catch (_) { e2ee = false; }
  if (!e2ee) return { ok: false, why: 'this system\'s web engine cannot encrypt call frames' };
  return { ok: true, why: '' };
}

/** @param {unknown} t */
const isFullText = (t) => /full|max.*participant|too many/i.test(String(t));

// No such device (as opposed to a refusal).
/** @param {any} e */
function noDevice(e) {
  const name = e && e.name;
  const msg = String((e && e.message) || e || '');
  return name === 'NotFoundError' || name === 'OverconstrainedError' || /not found|no device/i.test(msg);
}

/** @param {Array<[string, string]> | null | undefined} list */
function installText(list) {
  return (list || []).map((p) => p[0] + ':\n  ' + p[1]).join('\n');
}

/* ---------- state ---------- */

export const callState = {
  /** @type {Call | null} the current call */
  cur: null,
  /** @type {Zolt.CallRecord | null} the record shown in the incoming box */
  ringing: null,
  /** @type {HTMLElement | null} what had the focus before the incoming box took it */
  incomingReturn: null,
  /** @type {HTMLElement | null} and before the call screen did */
  callScreenReturn: null,
  callSupport: { ok: false, why: 'the call library did not load' },
  /** @type {{ available: boolean, install: Array<[string, string]> }} */
  callEngine: { available: false, install: [] },
  /** @type {Timer | null} */
  callTickTimer: null,
  /** @type {Timer | null} */
  callStatsTimer: null,
  /** @type {{ timer: Timer | null, ctx: AudioContext | null } | null} */
  callRingTone: null,
  /** @type {Promise<void>} */
  callLastLeave: Promise.resolve(),
  /** @type {LK} */
  KeyProviderClass: null,
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  recNoteTimer: undefined,
  /** @type {Promise<void> | null} the call library's load, once asked for */
  liveKitLoad: null,
  supportTold: '',  // the support result last told to the backend
};
/** @type {{ notes: string[], lastError: string }} */
export const callDiag = { notes: [], lastError: '' };

/** @returns {LK} */
const liveKit = () => window.LivekitClient;

// The call library (LiveKit's client, 610 KB) is read when a call first needs it: a ring, a call
// placed or answered, or the device dialog's calls row. The support result follows it.
const LIVEKIT_SRC = 'vendor/livekit/livekit-client.umd.js';

function loadLiveKit() {
  if (!callState.liveKitLoad) {
    callState.liveKitLoad = new Promise((done) => {
      if (liveKit()) { done(undefined); return; }
      const s = document.createElement('script');
      s.src = LIVEKIT_SRC;
      s.addEventListener('load', () => done(undefined));
      // a library that did not load leaves the support result saying so
      s.addEventListener('error', () => done(undefined));
      document.head.append(s);
    });
  }
  return callState.liveKitLoad;
}
// Calls are carried by this page's engine or not at all: no separate call window is offered.
const callMode = () => (callState.callSupport.ok ? 'inline' : 'none');
const callDevice = () => (me && me.device) || '';

/** @param {unknown} text */
function callNote(text) {
  const t = String(text).slice(0, 300);
  callDiag.notes.push(t);
  if (callDiag.notes.length > 15) callDiag.notes.shift();
  invoke('call_debug', { msg: t }).catch(() => {});
}

/* ---------- key provider ---------- */


function keyProviderClass() {
  if (callState.KeyProviderClass) return callState.KeyProviderClass;
  callState.KeyProviderClass = class ZoltKeyProvider extends liveKit().BaseKeyProvider {
    constructor() {
      super({ sharedKey: false, ratchetWindowSize: 0, failureTolerance: -1, keyringSize: 16, keySize: 256 });
      this.seen = new Map();
      this.offered = 0;
    }

    /** @param {string} pid @param {number} index @param {string} b64 */
    async putKey(pid, index, b64) {
      const id = pid + '\u0000' + index;
      if (this.seen.get(id) === b64) return;
      this.seen.set(id, b64);
      const raw = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      let material;
      try {
        material = await crypto.subtle.importKey('raw', raw, 'HKDF', false, ['deriveBits', 'deriveKey']);
      } catch (e) {
        this.seen.delete(id);
        throw e;
      } finally {
        raw.fill(0);
      }
      this.onSetEncryptionKey(material, pid, index);
      if (this.offered++ < 2) callNote('key ' + index);
    }
  };
  return callState.KeyProviderClass;
}

/** @param {Call} c @param {Zolt.CallKeys | null | undefined} keys */
async function applyKeys(c, keys) {
  if (!keys || !c.provider) return;
  for (const k of keyOrder(keys, c.pid)) await c.provider.putKey(k.pid, k.index, k.key);
  c.sendIndex = keys.send_index;
  c.verify = keys.verify;
  const badge = $('call-badge');
  if (badge) badge.title = 'Verification: ' + keys.verify;
  const v = $('call-verify-code');
  if (v && c.verify) v.textContent = c.verify;
}

// The announced remote participants now in the room.
/** @param {Call} c */
function announcedPids(c) {
  /** @type {string[]} */
  const out = [];
  if (!c.room) return out;
  for (const p of c.room.remoteParticipants.values()) if (participantName(c.info, p.identity) !== null) out.push(p.identity);
  return out;
}

async function refreshKeys(c = callState.cur) {
  if (!c || c.ended || c !== callState.cur) return;
  let keys;
  try {
    keys = await invoke('call_keys', { call: c.info.id, pids: announcedPids(c) });
  } catch (e) {
    console.error('call keys:', e);
    if (c === callState.cur && !c.ended) failCall(c, 'The call ended.');
    return;
  }
  if (c !== callState.cur || c.ended) return;
  await applyKeys(c, keys);
}

// Decryption stays on for every participant, whatever the conference server asks.
/** @param {LK} room */
function forceDecryption(room) {
  const m = room.e2eeManager;
  if (!m) throw new Error('end-to-end encryption did not start');
  if (m.__zoltForced) return;
  const orig = m.setParticipantCryptorEnabled;
  m.setParticipantCryptorEnabled = function (/** @type {boolean} */ _enabled, /** @type {string} */ identity) { return orig.call(this, true, identity); };
  m.__zoltForced = true;
}

/* ---------- the screen ---------- */

/** @param {string | null} id @param {string} text @param {string} [cls] */
function callButton(id, text, cls) {
  const b = el('button', cls || 'ghost', text);
  b.type = 'button';
  if (id) b.id = id;
  return b;
}

function buildScreen() {
  if ($('call-screen')) return;
  // A modal dialog over the whole window: nothing under it takes the keyboard while the call lasts.
  const s = document.createElement('dialog');
  s.className = 'call-screen';
  s.id = 'call-screen';
  s.setAttribute('aria-labelledby', 'call-title');
  s.setAttribute('aria-describedby', 'call-status');
  const head = el('div', 'call-head');
  const title = el('div', 'call-title');
  title.id = 'call-title';
  title.setAttribute('role', 'heading');
  title.setAttribute('aria-level', '2');
  // The status line holds the running time: it is read when the person asks for it, never said
  // every second. What changes (connected, someone joined or left, muted) is said once, by a
  // region of the screen itself (the page under the modal screen is not heard).
  const status = el('div', 'call-status mono small');
  status.id = 'call-status';
  const said = el('div', 'sr-only');
  said.id = 'call-said';
  said.setAttribute('role', 'status');
  const recInd = el('div', 'call-rec-ind mono small hidden');
  recInd.id = 'call-rec-ind';
  const quality = callButton('call-quality', 'Auto', 'ghost tight');
  quality.title = 'Video quality';
  const badge = callButton('call-badge', '🔒 encrypted', 'ghost tight call-badge');
  head.append(title, status, said, el('div', 'spacer'), recInd, quality, badge);
  const grid = el('div', 'call-grid');
  grid.id = 'call-grid';
  const offer = el('div', 'call-offer hidden');
  offer.id = 'call-offer';
  const bar = el('div', 'call-note hidden');
  bar.id = 'call-note';
  const sharing = el('div', 'call-sharing hidden');
  sharing.id = 'call-sharing';
  const stopShare = callButton('call-share-stop', 'Stop sharing', 'ghost tight');
  sharing.append(el('span', null, 'You are sharing your screen'), stopShare);
  const controls = el('div', 'call-controls');
  controls.id = 'call-controls';
  const flip = callButton('call-flip', 'Flip', 'ghost hidden');
  const speaker = callButton('call-speaker', 'Speaker', 'ghost hidden');
  controls.append(callButton('call-mic', 'Mute'), callButton('call-cam', 'Camera'), flip, speaker,
    callButton('call-share', 'Share screen'), callButton('call-rec', 'Record'), callButton('call-hangup', 'Hang up', 'danger'));
  s.append(head, grid, sharing, offer, bar, controls);
  document.body.append(s);
  // Escape does not leave the call (only Hang up does); a screen the engine closed while the call
  // lasts opens again.
  s.addEventListener('keydown', (e) => { if (e.key === 'Escape' && /** @type {Element} */ (e.target).closest('#call-screen') === s) e.preventDefault(); });
  s.addEventListener('cancel', (e) => e.preventDefault());
  keepTabIn(s);
  s.addEventListener('close', () => { if (callState.cur && !callState.cur.ended && s.isConnected) s.showModal(); });

  const d = document.createElement('dialog');
  d.id = 'dlg-call-verify';
  d.append(el('h3', null, 'End-to-end encrypted'),
    el('p', 'small dim', 'Only the people in this conversation hold the key for this call, derived on your devices from your end-to-end encrypted conversation. ZOLT\'s servers forward the media without being able to decrypt it.'),
    el('p', 'small dim', 'To check there is nobody in the middle, compare this value with the others on the call; it changes whenever someone joins or leaves.'));
  const code = el('div', 'big-code mono', '…');
  code.id = 'call-verify-code';
  const row = el('div', 'row');
  const done = callButton('call-verify-done', 'Done', '');
  row.append(el('div', 'spacer'), done);
  d.append(code, row);
  document.body.append(d);

  const rd = document.createElement('dialog');
  rd.id = 'dlg-call-rec';
  rd.append(el('h3', null, 'Record this call?'),
    el('p', 'small', 'Everyone in this call will see that you are recording.'),
    el('p', 'small dim', 'The recording is made on this device only, from the call as you hear and see it, and saved where you choose. ZOLT\'s servers never get it.'));
  const rrow = el('div', 'row');
  rrow.append(callButton('call-rec-cancel', 'Cancel'), el('div', 'spacer'), callButton('call-rec-go', 'Start recording', ''));
  rd.append(rrow);
  document.body.append(rd);

  $('call-badge').addEventListener('click', () => {
    $('call-verify-code').textContent = (callState.cur && callState.cur.verify) || '…';
    if (!d.open) d.showModal();
  });
  done.addEventListener('click', () => d.close());
  $('call-mic').addEventListener('click', toggleMic);
  $('call-cam').addEventListener('click', toggleCam);
  $('call-quality').addEventListener('click', cycleQuality);
  $('call-hangup').addEventListener('click', () => { if (callState.cur) leaveCall(callState.cur); });
  $('call-share').addEventListener('click', toggleShare);
  stopShare.addEventListener('click', () => { if (callState.cur && callState.cur.share) stopSharing(callState.cur); });
  $('call-rec').addEventListener('click', recButton);
  $('call-rec-cancel').addEventListener('click', () => rd.close('cancel'));
  $('call-rec-go').addEventListener('click', () => rd.close('start'));
}

/** @param {string} key @param {string} name @param {{ screen?: boolean, self?: boolean }} [opts] @returns {HTMLElement} */
function tileFor(key, name, opts = {}) {
  const grid = $('call-grid');
  /** @type {HTMLElement | null} */
  let t = grid.querySelector('.tile[data-key="' + CSS.escape(key) + '"]');
  if (!t) {
    t = el('div', 'tile' + (opts.screen ? ' screen' : '') + (opts.self ? ' self' : ''));
    t.dataset.key = key;
    const letter = el('div', 'letter', (String(name).charAt(0) || '?').toUpperCase());
    const label = el('div', 'name');
    label.append(isolated(name));
    t.append(letter, label);
    if (opts.screen) grid.prepend(t);
    else grid.append(t);
  }
  return t;
}

/** @param {HTMLElement & { __track?: LK }} t @param {HTMLVideoElement | null} node @param {boolean} [mirrored] */
function setTileVideo(t, node, mirrored) {
  for (const v of t.querySelectorAll('video')) v.remove();
  if (!node) { t.classList.remove('has-video'); return; }
  node.muted = true;
  node.playsInline = true;
  node.autoplay = true;
  node.classList.toggle('mirror', !!mirrored);
  t.prepend(node);
  t.classList.add('has-video');
}

function layoutGrid() {
  const grid = $('call-grid');
  if (!grid) return;
  const tiles = grid.querySelectorAll('.tile');
  const screens = grid.querySelectorAll('.tile.screen').length;
  grid.classList.toggle('has-screen', screens > 0);
  grid.classList.toggle('many', tiles.length >= 3);
  grid.style.setProperty('--people', String(Math.max(1, tiles.length - screens)));
}

// Every announced participant is subscribed and shown; anybody else is unsubscribed and hidden.
function updateTiles(c = callState.cur) {
  if (!c || !c.room || c !== callState.cur) return;
  const shown = new Set(['self']);
  for (const p of c.room.remoteParticipants.values()) {
    const name = participantName(c.info, p.identity);
    for (const pub of p.trackPublications.values()) {
      if (name === null) { if (pub.isSubscribed !== false) pub.setSubscribed(false); continue; }
      if (!pub.isSubscribed) pub.setSubscribed(true);
    }
    if (name === null) continue;
    const t = tileFor(p.identity, name);
    shown.add(p.identity);
    let video = null;
    let screen = null;
    for (const pub of p.trackPublications.values()) {
      const track = pub.track;
      if (!track || !pub.isSubscribed) continue;
      if (pub.kind === 'audio') {
        if (!track.__zoltAudio) { track.__zoltAudio = track.attach(); track.__zoltAudio.classList.add('hidden'); document.body.append(track.__zoltAudio); }
        continue;
      }
      if (pub.isMuted) continue;
      if (pub.source === liveKit().Track.Source.ScreenShare) screen = track;
      else video = track;
    }
    if (video) { if (!t.__track || t.__track !== video) { setTileVideo(t, video.attach(), false); t.__track = video; } }
    else if (t.__track) { setTileVideo(t, null); t.__track = null; }
    if (screen) {
      const st = tileFor(p.identity + ':screen', name + ' · screen', { screen: true });
      shown.add(p.identity + ':screen');
      if (st.__track !== screen) { setTileVideo(st, screen.attach(), false); st.__track = screen; }
    }
  }
  for (const t of [...$('call-grid').querySelectorAll('.tile')]) if (!shown.has(t.dataset.key)) t.remove();
  layoutGrid();
}

/** @param {LK} track */
function dropTrackElements(track) {
  if (!track) return;
  try { track.detach(); } catch (_) { /* gone already */ }
  if (track.__zoltAudio) { track.__zoltAudio.remove(); track.__zoltAudio = null; }
  for (const t of /** @type {NodeListOf<HTMLElement & { __track?: LK }>} */ (document.querySelectorAll('#call-grid .tile'))) if (t.__track === track) { setTileVideo(t, null); t.__track = null; }
}

// Says a change of the call once to a screen reader.
/** @param {string} text */
function callSay(text) {
  const region = $('call-said');
  if (!region || !text) return;
  region.append(el('div', null, text));
  while (region.firstElementChild && region.childElementCount > 6) region.firstElementChild.remove();
}

// Where the call stands, without its running time: said when it changes.
/** @param {Call} c */
function callPhase(c) {
  if (c.statusOverride) return 'Reconnecting…';
  const info = c.info;
  if (info && info.state === 'active' && info.connected_at) return 'Connected';
  return callStatus(info, 0, 0);
}

// The people of the call by pid, and what changed since the last look: who joined, who left.
/** @param {Call} c */
function callPeopleChanges(c) {
  /** @type {Map<string, string | null>} */
  const now = new Map();
  if (c.room) for (const pid of announcedPids(c)) now.set(pid, participantName(c.info, pid));
  const before = c.peopleSeen;
  c.peopleSeen = now;
  if (!before) return [];
  const out = [];
  for (const [pid, name] of now) if (!before.has(pid) && name) out.push(name + ' joined');
  for (const [pid, name] of before) if (!now.has(pid) && name) out.push(name + ' left');
  return out;
}

function updateStatus(c = callState.cur) {
  if (!c || c !== callState.cur) return;
  const remotes = c.room ? announcedPids(c).length : 0;
  const s = $('call-status');
  if (s && !c.statusOverride) s.textContent = callStatus(c.info, remotes, Date.now());
  const phase = callPhase(c);
  if (phase !== c.phaseSaid) { c.phaseSaid = phase; callSay(phase); }
  for (const line of callPeopleChanges(c)) callSay(line);
  const ind = recIndicator(c.info, callDevice());
  const ri = $('call-rec-ind');
  if (ri) {
    ri.textContent = ind ? ind.text : '';
    ri.title = ind ? ind.title : '';
    show(ri, !!ind);
  }
  updateRecButton(c);
}

function updateRecButton(c = callState.cur) {
  const b = $('call-rec');
  if (!b || !c) return;
  b.textContent = c.rec ? 'Stop recording' : 'Record';
  const why = c.rec ? null : recBlock(c.info, callDevice(), recEngine());
  b.classList.toggle('blocked', !!why);
  b.title = why || '';
  const sh = $('call-share');
  sh.textContent = c.share ? 'Stop sharing' : 'Share screen';
  const noShare = !(navigator.mediaDevices && typeof navigator.mediaDevices.getDisplayMedia === 'function');
  sh.classList.toggle('blocked', noShare);
  show('call-sharing', !!c.share);
}

/** @param {Call} c */
function showCallScreen(c) {
  buildScreen();
  const conv = convById(c.info.conversation);
  $('call-title').replaceChildren(isolated(callTitle(c.info, conv)));
  $('call-grid').replaceChildren();
  $('call-mic').textContent = 'Mute';
  $('call-mic').disabled = false;
  $('call-cam').textContent = c.video ? 'Camera' : 'Camera off';
  $('call-quality').textContent = profileLabel(loadProfile(localStorage));
  $('call-badge').title = '';
  $('call-status').textContent = 'Connecting…';
  $('call-said').replaceChildren();
  const s = $('call-screen');
  show(s, true);
  if (!s.open) {
    if (!callState.callScreenReturn) callState.callScreenReturn = /** @type {HTMLElement | null} */ (document.activeElement);
    s.showModal();
  }
  // The first control has the focus: the person can mute or hang up at once.
  $('call-mic').focus();
}

/* ---------- the incoming box ---------- */

function startRingTone() {
  stopRingTone();
  const beep = () => {
    try {
      const ctx = callState.callRingTone && callState.callRingTone.ctx ? callState.callRingTone.ctx : new AudioContext();
      if (callState.callRingTone) callState.callRingTone.ctx = ctx;
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.frequency.value = 480;
      gain.gain.value = 0.05;
      osc.connect(gain).connect(ctx.destination);
      osc.start();
      osc.stop(ctx.currentTime + 1.2);
    } catch (_) { /* no sound on this engine */ }
  };
  callState.callRingTone = { timer: null, ctx: null };
  beep();
  // Counted from the first tone, which waits for the audio engine to start.
  callState.callRingTone.timer = setInterval(beep, 3000);
}

function stopRingTone() {
  if (!callState.callRingTone) return;
  clearInterval(callState.callRingTone.timer ?? undefined);
  if (callState.callRingTone.ctx) callState.callRingTone.ctx.close().catch(() => {});
  callState.callRingTone = null;
}

/** @param {Zolt.CallRecord} info */
function showIncoming(info) {
  callState.ringing = info;
  removeIncoming(true);
  // An alert dialog over everything (an open dialog too): a screen reader says the ringing call at
  // once, and the focus is on Answer.
  const box = document.createElement('dialog');
  box.className = 'call-incoming';
  box.id = 'call-incoming';
  box.setAttribute('role', 'alertdialog');
  box.setAttribute('aria-labelledby', 'call-in-kind call-in-title');
  const card = el('div', 'card');
  const conv = convById(info.conversation);
  const kind = el('div', 'eyebrow', incomingKind(info));
  kind.id = 'call-in-kind';
  card.append(kind);
  const t = el('div', 'call-in-title');
  t.id = 'call-in-title';
  t.append(isolated(callTitle(info, conv)));
  card.append(t);
  if (callMode() === 'none') {
    box.setAttribute('aria-describedby', 'call-in-why');
    const why = el('p', 'small dim', 'This call can\'t be answered here: ' + callState.callSupport.why + ', and no browser engine that can carry calls is installed. Install one (see This device ≡ → Calls), or pick it up on another of your devices.');
    why.id = 'call-in-why';
    card.append(why);
  }
  const row = el('div', 'row');
  const decline = callButton('call-decline', 'Decline', 'danger');
  const answer = callButton('call-answer', 'Answer', '');
  answer.disabled = callMode() === 'none';
  row.append(decline, el('div', 'spacer'), answer);
  card.append(row);
  box.append(card);
  callState.incomingReturn = /** @type {HTMLElement | null} */ (document.activeElement);
  document.body.append(box);
  // Escape declines, as the Decline button does.
  box.addEventListener('cancel', (e) => { e.preventDefault(); declineCall(info.id); });
  keepTabIn(box);
  box.showModal();
  (answer.disabled ? decline : answer).focus();
  decline.addEventListener('click', () => declineCall(info.id));
  answer.addEventListener('click', () => answerCall(info.id));
  if (callMode() !== 'none') startRingTone();
  ensureTick();
}

/** @param {boolean} [keepRing] */
function removeIncoming(keepRing) {
  const b = $('call-incoming');
  if (b) {
    const had = b.contains(document.activeElement);
    if (b.open) b.close();
    b.remove();
    // declined or gone: the focus goes back to where it was (answering moves it to the call)
    if (had && callState.incomingReturn && callState.incomingReturn.isConnected && !callState.cur) callState.incomingReturn.focus({ preventScroll: true });
    if (had && callState.cur) callState.callScreenReturn = callState.incomingReturn;
  }
  callState.incomingReturn = null;
  stopRingTone();
  if (!keepRing) callState.ringing = null;
}

/** @param {string} id */
async function declineCall(id) {
  removeIncoming();
  try { await invoke('call_decline', { call: id }); } catch (_) { /* the ring ends anyway */ }
}

/* ---------- starting, answering, connecting ---------- */

async function recheckEngine() {
  await loadLiveKit();
  callState.callSupport = supportResult(window);
  const told = JSON.stringify(callState.callSupport);
  if (told !== callState.supportTold) {
    callState.supportTold = told;
    invoke('call_report_support', { ok: callState.callSupport.ok, why: callState.callSupport.ok ? '' : callState.callSupport.why, agent: navigator.userAgent }).catch(() => {});
  }
  try {
    const e = await invoke('call_engine');
    callState.callEngine = { available: !!(e && e.available), install: (e && e.install) || [] };
  } catch (_) {
    callState.callEngine = { available: false, install: [] };
  }
}

async function refusedHere() {
  if (callState.callSupport.ok) return false;
  await recheckEngine();
  if (callMode() !== 'none') return false;
  alertBox('Calls need a WebRTC engine, and ' + callState.callSupport.why + '. Install a browser ZOLT can run calls in, then try again (no need to restart ZOLT):\n\n'
    + installText(callState.callEngine.install) + '\n\nMessaging keeps working. ZOLT calls are always end-to-end encrypted; they are never offered without it.');
  return true;
}

/** @param {boolean} video */
async function startCall(video) {
  if (!current || callState.cur) return;
  if (await refusedHere()) return;
  let join;
  try {
    join = await invoke('call_start', { conversation: current, video: !!video });
  } catch (e) {
    alertBox('Could not start the call: ' + errText(e));
    return;
  }
  await connectCall(join);
}

/** @param {string} id */
async function answerCall(id) {
  if (callState.cur) return;
  if (await refusedHere()) return;
  let join;
  try {
    join = await invoke('call_accept', { call: id });
  } catch (e) {
    removeIncoming();
    alertBox('Could not answer: ' + errText(e));
    return;
  }
  await connectCall(join);
}

/** @param {Zolt.CallJoin} join */
async function connectCall(join) {
  const LK = liveKit();
  const info = join.call;
  callNote('connect ' + String(info.id).slice(0, 8) + ' ' + join.url);
  const profile = loadProfile(localStorage);
  /** @type {Call} */
  const c = {
    info, pid: join.pid, room: null, provider: null, worker: null, keyTimer: null, tick: null, verify: null,
    sendIndex: null, video: !!info.video, facing: 'user', speaker: false, mic: true, noMic: false, ended: false,
    startedAt: Date.now(), share: null, rec: null, encErrors: 0, lkState: '', vcamOffered: false, aliveTimer: null,
    joined: false,
  };
  callState.cur = c;
  const aliveEnd = Date.now() + 60000;
  c.aliveTimer = setInterval(() => {
    if (Date.now() > aliveEnd || c.ended) { clearInterval(c.aliveTimer || undefined); return; }
    callNote('alive ' + (c.room ? c.room.state : '-'));
  }, 3000);
  try {
    buildScreen();
    removeIncoming();
    // WebRTC may reach the network from here until the call is left (leaving closes it again)
    callNetwork(true);
    c.provider = new (keyProviderClass())();
    const worker = new Worker(CALL_WORKER);
    c.worker = worker;
    worker.addEventListener('error', (e) => callNote('e2ee worker error: ' + (e.message || 'failed')));
    /** @type {{ simulcast: boolean, videoCodec: string, dtx: boolean, red: boolean, videoEncoding?: { maxBitrate: number, maxFramerate: number } }} */
    const publish = { simulcast: true, videoCodec: profile.codec || 'vp8', dtx: true, red: false };
    if (profile.maxBitrate) publish.videoEncoding = { maxBitrate: profile.maxBitrate, maxFramerate: profile.fps || 30 };
    c.room = new LK.Room({
      adaptiveStream: profile.adaptive === false ? false : { pauseVideoInBackground: false },
      dynacast: true,
      publishDefaults: publish,
      audioCaptureDefaults: { echoCancellation: true, noiseSuppression: true, autoGainControl: true },
      e2ee: { keyProvider: c.provider, worker: c.worker },
    });
    showCallScreen(c);
    c.tick = setInterval(() => { updateStatus(c); updateTiles(c); }, 1000);
    forceDecryption(c.room);
    await applyKeys(c, join.keys);
    await c.room.setE2EEEnabled(true);
    await applyKeys(c, join.keys);
    subscribeRoom(c);
    const own = tileFor('self', 'You', { self: true });
    own.classList.add('self');
    c.keyTimer = setInterval(() => refreshKeys(c), 1000);
  } catch (e) {
    await failCall(c, 'The call failed: ' + errText(e));
    return;
  }
  try {
    await c.room.connect(join.url, join.token, { autoSubscribe: true });
  } catch (e) {
    const t = errText(e);
    await failCall(c, isFullText(t) ? 'This call is full (limit ' + CALL_LIMIT + ' people).' : 'Could not connect: ' + t);
    return;
  }
  if (c.ended) return;
  c.joined = true;
  try {
    await c.room.setE2EEEnabled(true);
    if (!c.room.localParticipant.isE2EEEnabled) {
      await failCall(c, 'End-to-end encryption could not start, so the call was not connected.');
      return;
    }
    forceDecryption(c.room);
    await refreshKeys(c);
    if (c.ended) return;
    try {
      await c.room.localParticipant.setMicrophoneEnabled(true);
    } catch (e) {
      if (!noDevice(e)) {
        await failCall(c, 'ZOLT may not use your microphone. Allow it in your system settings and call again. (' + errText(e) + ')');
        return;
      }
      c.noMic = true;
      c.mic = false;
      $('call-mic').textContent = 'No mic';
      $('call-mic').disabled = true;
    }
    if (c.ended) return;
    if (c.video) {
      try {
        await c.room.localParticipant.setCameraEnabled(true, captureRequest(profile));
      } catch (e) {
        c.video = false;
        $('call-cam').textContent = 'Camera off';
        if (noDevice(e)) offerVcam(c);
      }
    }
    invoke('call_audio_session', { active: true, video: c.video, speaker: c.speaker }).catch(() => {});
    if (c.info.state === 'active') c.info.connected_at = c.info.connected_at || Date.now();
    updateTiles(c);
    updateStatus(c);
  } catch (e) {
    await failCall(c, 'The call failed: ' + errText(e));
  }
}

/** @param {Call} c */
function subscribeRoom(c) {
  const LK = liveKit();
  const E = LK.RoomEvent;
  const room = c.room;
  const mineNow = () => c === callState.cur && !c.ended;
  room.on(E.EncryptionError, (/** @type {LK} */ e) => { c.encErrors++; console.error('call encryption error:', e); });
  room.on(E.ConnectionStateChanged, (/** @type {LK} */ s) => { c.lkState = s; callNote('lk: ' + s); });
  room.on(E.TrackSubscribed, (/** @type {LK} */ track, /** @type {LK} */ pub, /** @type {LK} */ p) => {
    if (!mineNow()) return;
    if (participantName(c.info, p.identity) === null) { refreshKeys(c); updateTiles(c); return; }
    updateTiles(c);
  });
  room.on(E.TrackUnsubscribed, (/** @type {LK} */ track) => { dropTrackElements(track); if (mineNow()) updateTiles(c); });
  // A microphone of someone shown in the call turned off or on is said once.
  const micSaid = (/** @type {LK} */ pub, /** @type {LK} */ p, /** @type {LK} */ on) => {
    if (!mineNow() || !pub || pub.kind !== 'audio' || !p || p === room.localParticipant) return;
    const name = participantName(c.info, p.identity);
    if (name) callSay(name + (on ? ' unmuted' : ' muted'));
  };
  room.on(E.TrackMuted, (/** @type {LK} */ pub, /** @type {LK} */ p) => { if (pub && pub.kind === 'video') dropTrackElements(pub.track); micSaid(pub, p, false); if (mineNow()) updateTiles(c); });
  room.on(E.TrackUnmuted, (/** @type {LK} */ pub, /** @type {LK} */ p) => { micSaid(pub, p, true); if (mineNow()) updateTiles(c); });
  room.on(E.ParticipantConnected, () => { if (mineNow()) { updateTiles(c); refreshKeys(c); } });
  room.on(E.ParticipantDisconnected, (/** @type {LK} */ p) => {
    if (!mineNow()) return;
    for (const pub of p.trackPublications.values()) dropTrackElements(pub.track);
    for (const key of [p.identity, p.identity + ':screen']) {
      const t = $('call-grid').querySelector('.tile[data-key="' + CSS.escape(key) + '"]');
      if (t) t.remove();
    }
    updateTiles(c);
  });
  room.on(E.LocalTrackPublished, (/** @type {LK} */ pub) => {
    if (!mineNow() || !pub || !pub.track) return;
    if (pub.source === LK.Track.Source.Camera) {
      setTileVideo(tileFor('self', 'You', { self: true }), pub.track.attach(), c.facing !== 'environment');
    }
  });
  room.on(E.LocalTrackUnpublished, (/** @type {LK} */ pub) => {
    if (!pub) return;
    if (pub.source === LK.Track.Source.ScreenShare && c.share) {
      c.share = null;
      updateRecButton(c);
    }
    if (pub.source === LK.Track.Source.Camera) {
      const t = $('call-grid') && $('call-grid').querySelector('.tile[data-key="self"]');
      if (t) setTileVideo(t, null);
    }
  });
  room.on(E.ConnectionQualityChanged, (/** @type {LK} */ q, /** @type {LK} */ p) => {
    if (!mineNow() || !p || p !== room.localParticipant) return;
    const Q = LK.ConnectionQuality;
    const text = q === Q.Excellent || q === Q.Good ? 'signal good' : q === Q.Poor ? 'signal poor' : 'signal lost';
    const s = $('call-status');
    s.dataset.signal = text;
    s.classList.toggle('warn', text !== 'signal good');
    s.title = text;
  });
  room.on(E.Reconnecting, () => { c.statusOverride = true; $('call-status').textContent = 'Reconnecting…'; updateStatus(c); });
  room.on(E.Reconnected, () => { c.statusOverride = false; refreshKeys(c); updateStatus(c); });
  room.on(E.Disconnected, (/** @type {LK} */ reason) => {
    callNote('lk-disconnected ' + reason);
    // A failed attempt to join reports the room disconnected before it refuses: the attempt's
    // own failure tells what went wrong.
    if (c.ended || c !== callState.cur || !c.joined) return;
    failCall(c, reason === LK.DisconnectReason.ROOM_DELETED ? 'The call ended.' : 'Disconnected.');
  });
}

/* ---------- controls ---------- */

async function toggleMic() {
  const c = callState.cur;
  if (!c || c.noMic) return;
  const on = !c.mic;
  try {
    await c.room.localParticipant.setMicrophoneEnabled(on);
    c.mic = on;
  } catch (e) {
    callNote('mic: ' + errText(e));
  }
  $('call-mic').textContent = c.mic ? 'Mute' : 'Unmute';
}

async function toggleCam() {
  const c = callState.cur;
  if (!c) return;
  const on = !c.video;
  try {
    await c.room.localParticipant.setCameraEnabled(on, on ? captureRequest(loadProfile(localStorage)) : undefined);
    c.video = on;
  } catch (e) {
    c.video = false;
    if (on && noDevice(e)) offerVcam(c);
    else callNote('camera: ' + errText(e));
  }
  $('call-cam').textContent = c.video ? 'Camera' : 'Camera off';
  invoke('call_audio_session', { active: true, video: c.video, speaker: c.speaker }).catch(() => {});
}

async function cycleQuality() {
  const next = nextProfile(loadProfile(localStorage));
  const keep = loadProfile(localStorage);
  if (keep.adaptive !== undefined) next.adaptive = keep.adaptive;
  if (keep.maxBitrate !== undefined) next.maxBitrate = keep.maxBitrate;
  localStorage.setItem(VIDEO_KEY, JSON.stringify(next));
  $('call-quality').textContent = profileLabel(next);
  const c = callState.cur;
  if (!c || !c.room || !c.video) return;
  const pub = c.room.localParticipant.getTrackPublication(liveKit().Track.Source.Camera);
  if (pub && pub.track && typeof pub.track.restartTrack === 'function') {
    try { await pub.track.restartTrack(captureRequest(next)); } catch (e) { callNote('quality: ' + errText(e)); }
  }
}

/** @param {Call} c */
async function offerVcam(c) {
  if (c.vcamOffered) return;
  c.vcamOffered = true;
  let st;
  try { st = await invoke('calls_vcam'); } catch (_) { return; }
  if (!st || !st.supported || st.on || !Array.isArray(st.sources) || !st.sources.length || c !== callState.cur) return;
  const box = $('call-offer');
  const more = st.sources.length > 1 ? ' and ' + (st.sources.length - 1) + ' more' : '';
  const p = el('p', 'small');
  p.append('No camera found. ', isolated(st.sources[0]), more + ' can be used once virtual cameras are shown.');
  const go = callButton('call-vcam-go', 'Show virtual cameras', 'ghost tight');
  const err = el('span', 'err');
  err.setAttribute('role', 'alert');
  box.replaceChildren(p, go, err, el('p', 'tiny faint', 'ZOLT restarts (this call ends; call again after). It may hide some built-in cameras.'));
  show(box, true);
  go.addEventListener('click', async () => {
    if (callState.cur) await leaveCall(callState.cur);
    try { await invoke('calls_set_vcam', { on: true, restart: true }); } catch (e) { err.textContent = errText(e); show(box, true); }
  });
}

/* ---------- leaving ---------- */

/** @param {Call} c @param {string} text */
async function failCall(c, text) {
  // A call already left (hung up, or failed and told once) has nothing more to tell: leaving
  // cancels the room's pending steps, and their refusals are no failure.
  if (c.ended) return;
  callDiag.lastError = text;
  invoke('call_report_stats', { stats: [], state: { lastError: text, recent: callDiag.notes.slice() } }).catch(() => {});
  await leaveCall(c);
  alertBox(text);
}

/** @param {Call} c */
function leaveCall(c) {
  if (!c || c.leaving) return c && c.leaving ? c.leaving : Promise.resolve();
  c.leaving = (async () => {
    c.ended = true;
    clearInterval(c.keyTimer ?? undefined);
    clearInterval(c.tick ?? undefined);
    clearInterval(c.aliveTimer ?? undefined);
    const saving = c.rec ? stopRecording(c, null) : Promise.resolve();
    if (c.share) { try { await stopSharing(c); } catch (_) { /* ends with the room */ } }
    invoke('call_hangup', { call: c.info.id }).catch(() => {});
    try { if (c.room) await c.room.disconnect(); } catch (_) { /* gone already */ }
    // whatever the room left behind sends nothing more
    if (!callState.cur || callState.cur === c) callNetwork(false);
    try { if (c.worker) c.worker.terminate(); } catch (_) { /* gone already */ }
    invoke('call_audio_session', { active: false, video: false, speaker: false }).catch(() => {});
    for (const a of document.querySelectorAll('body > audio')) a.remove();
    const screen = $('call-screen');
    if (screen && screen.open) screen.close();
    // the recording's bar outlives the screen: it goes back to the page
    const note = $('call-note');
    if (note && note.parentElement !== document.body) document.body.append(note);
    if (screen) show(screen, false);
    if (callState.callScreenReturn && callState.callScreenReturn.isConnected) callState.callScreenReturn.focus({ preventScroll: true });
    callState.callScreenReturn = null;
    if ($('call-grid')) $('call-grid').replaceChildren();
    if ($('call-offer')) { $('call-offer').replaceChildren(); show('call-offer', false); }
    for (const id of ['dlg-call-verify', 'dlg-call-rec']) { const d = $(id); if (d && d.open) d.close(); }
    show('call-sharing', false);
    if (callState.cur === c) callState.cur = null;
    await saving;
    if (current) { try { await renderChat(); } catch (_) { /* drawn later */ } }
    try { await refreshList(); } catch (_) { /* drawn later */ }
  })();
  callState.callLastLeave = c.leaving;
  return c.leaving;
}

/* ---------- call events ---------- */

/** @param {Zolt.CallRecord} info */
async function onCall(info) {
  if (!info || typeof info !== 'object') return;
  if (callState.cur && info.id === callState.cur.info.id) {
    const c = callState.cur;
    c.info = Object.assign({}, c.info, info);
    if (info.state === 'ended') { await leaveCall(c); return; }
    if (c.rec && !c.rec.stopping) {
      const mine = callDevice();
      const late = (info.participants || []).filter((p) => p.device !== mine && !p.rec_notice);
      const stillMine = (info.recording || []).some((r) => r.device === mine);
      if (late.length && !stillMine) {
        const names = late.map((p) => p.account).filter(Boolean);
        stopRecording(c, 'Recording stopped: ' + (names.length ? [...new Set(names)].join(', ') : 'someone') + ' joined with a ZOLT app that can\'t show a recording notice.');
      }
    }
    updateTiles(c);
    refreshKeys(c);
    updateStatus(c);
    return;
  }
  if (info.state === 'ringing') {
    if (callState.cur || (callState.ringing && callState.ringing.id === info.id)) return;
    // whether it can be answered here: the library is read for the first ring
    if (!callState.supportTold) await recheckEngine();
    if (callState.cur || (callState.ringing && callState.ringing.id === info.id)) return;
    showIncoming(info);
    return;
  }
  if (info.state === 'ended' && callState.ringing && callState.ringing.id === info.id) removeIncoming();
}

/** @param {any[]} list */
async function callEvents(list) {
  if (!Array.isArray(list)) return;
  for (const ev of list) {
    if (!ev || typeof ev !== 'object') continue;
    if (ev.kind === 'call') await onCall(ev.call);
    else if (ev.kind === 'members' && callState.cur && ev.conversation === callState.cur.info.conversation) refreshKeys(callState.cur);
  }
}

function ensureTick() {
  if (callState.callTickTimer) return;
  callState.callTickTimer = setInterval(async () => {
    if (!callState.cur && !callState.ringing) { clearInterval(callState.callTickTimer ?? undefined); callState.callTickTimer = null; return; }
    let list;
    try { list = await invoke('calls_tick'); } catch (_) { return; }
    await callEvents(list);
  }, 1500);
}

/* ---------- statistics ---------- */

async function reportStats() {
  const c = callState.cur;
  if (!c) {
    if (callDiag.lastError) invoke('call_report_stats', { stats: [], state: { lastError: callDiag.lastError, recent: callDiag.notes.slice() } }).catch(() => {});
    return;
  }
  if (!c.room || c.ended) return;
  /** @type {object[]} */
  const rows = [];
  /** @type {Array<[string, LK]>} */
  const tracks = [];
  for (const pub of c.room.localParticipant.trackPublications ? c.room.localParticipant.trackPublications.values() : []) if (pub.track) tracks.push(['local', pub]);
  for (const p of c.room.remoteParticipants.values()) for (const pub of p.trackPublications.values()) if (pub.track) tracks.push([p.identity, pub]);
  for (const [who, pub] of tracks) {
    try {
      const report = typeof pub.track.getRTCStatsReport === 'function' ? await pub.track.getRTCStatsReport() : null;
      if (!report) continue;
      report.forEach((/** @type {LK} */ s) => {
        if (s.type === 'outbound-rtp' || s.type === 'inbound-rtp') {
          rows.push({ who, kind: pub.kind, type: s.type, bytes: s.bytesSent ?? s.bytesReceived ?? 0, packets: s.packetsSent ?? s.packetsReceived ?? 0, lost: s.packetsLost ?? 0 });
        }
      });
    } catch (_) { /* that track has none */ }
  }
  const state = { call: c.info.id, state: c.info.state, lk: c.lkState, mic: c.mic, video: c.video, encErrors: c.encErrors, recording: !!c.rec, sharing: !!c.share };
  invoke('call_report_stats', { stats: rows, state }).catch(() => {});
}

/* ---------- screen sharing ---------- */

async function toggleShare() {
  const c = callState.cur;
  if (!c || !c.room) return;
  if (c.share) { await stopSharing(c); return; }
  if (!(navigator.mediaDevices && typeof navigator.mediaDevices.getDisplayMedia === 'function')) {
    alertBox('This system\'s web engine can\'t share the screen (no getDisplayMedia; on a Mac this needs macOS 13 or later).');
    return;
  }
  try {
    const pub = await c.room.localParticipant.setScreenShareEnabled(true, {
      audio: false, contentHint: 'detail', resolution: { width: 1920, height: 1080, frameRate: 15 },
    });
    if (!pub || c !== callState.cur) return;
    c.share = { kind: 'display' };
    callNote('screen share on (display)');
  } catch (e) {
    if (e instanceof Error && e.name === 'NotAllowedError') return;
    alertBox('Could not share the screen: ' + errText(e));
  }
  updateRecButton(c);
}

/** @param {Call} c */
async function stopSharing(c) {
  c.share = null;
  try { await c.room.localParticipant.setScreenShareEnabled(false); } catch (_) { /* already off */ }
  updateRecButton(c);
}

/* ---------- recording ---------- */

function recEngine() {
  const AC = window.AudioContext;
  return {
    recorder: typeof window.MediaRecorder === 'function',
    mix: typeof AC === 'function' && typeof AC.prototype.createMediaStreamDestination === 'function',
  };
}

async function recButton() {
  const c = callState.cur;
  if (!c) return;
  if (c.rec) { stopRecording(c, null); return; }
  const why = recBlock(c.info, callDevice(), recEngine());
  if (why) { alertBox(why); return; }
  const d = $('dlg-call-rec');
  d.returnValue = '';
  const answer = new Promise((res) => d.addEventListener('close', () => res(d.returnValue), { once: true }));
  d.showModal();
  if ((await answer) !== 'start' || c !== callState.cur || c.ended) return;
  try {
    await startRecording(c);
  } catch (e) {
    recNote('Could not start recording: ' + errText(e));
  }
}

/** @param {Call} c */
function recVideo(c) {
  if (c.info.video) return true;
  return [...document.querySelectorAll('#call-grid .tile')].some((t) => t.querySelector('video'));
}

/** @param {Call} c */
async function startRecording(c) {
  const video = recVideo(c);
  const mime = recMime(video, (t) => MediaRecorder.isTypeSupported(t));
  if (!mime) throw new Error('this system\'s web engine can\'t record in any format ZOLT stores');
  const started = await invoke('call_rec_start', { call: c.info.id, mime });
  for (const ev of (started && started.events) || []) {
    if (ev && ev.kind === 'call' && ev.call && ev.call.id === c.info.id) c.info = Object.assign({}, c.info, ev.call);
  }
  if (c !== callState.cur || c.ended) {
    invoke('call_rec_cancel', { token: started.token }).catch(() => {});
    return;
  }
  const ctx = new AudioContext();
  const dest = ctx.createMediaStreamDestination();
  /** @type {Recording} */
  const rec = {
    token: started.token, mime: started.mime, ctx, dest, sources: new Map(), chain: Promise.resolve(), bytes: 0,
    error: null, stopping: false, startedAt: Date.now(), canvas: null, g: null, timer: null, recorder: null, done: null,
  };
  const tracks = [dest.stream.getAudioTracks()[0]];
  if (video) {
    const canvas = document.createElement('canvas');
    rec.canvas = canvas;
    canvas.width = REC_W;
    canvas.height = REC_H;
    rec.g = canvas.getContext('2d');
    drawFrame(rec);
    tracks.push(canvas.captureStream(REC_FPS).getVideoTracks()[0]);
  }
  c.rec = rec;
  updateRecSources(c);
  rec.timer = setInterval(() => { if (rec.g) drawFrame(rec); updateRecSources(c); }, Math.round(1000 / REC_FPS));
  /** @type {MediaRecorder} */
  let recorder;
  try {
    recorder = new MediaRecorder(new MediaStream(tracks), { mimeType: mime, videoBitsPerSecond: 1500000, audioBitsPerSecond: 96000 });
    rec.recorder = recorder;
  } catch (e) {
    clearInterval(rec.timer || undefined);
    ctx.close().catch(() => {});
    c.rec = null;
    invoke('call_rec_cancel', { token: rec.token }).catch(() => {});
    updateStatus(c);
    throw e;
  }
  recorder.addEventListener('dataavailable', (ev) => {
    if (!ev.data || !ev.data.size) return;
    const blob = ev.data;
    rec.chain = rec.chain.then(async () => {
      if (rec.error) return;
      try {
        const bytes = new Uint8Array(await blob.arrayBuffer());
        await invoke('call_rec_chunk', bytes, { headers: { 'x-rec-token': rec.token } });
        rec.bytes += bytes.length;
      } catch (e) {
        const error = errText(e);
        rec.error = error;
        if (c === callState.cur && !rec.stopping) stopRecording(c, error);
      }
    });
  });
  rec.done = new Promise((res) => recorder.addEventListener('stop', res, { once: true }));
  recorder.start(1000);
  callNote('recording ' + mime);
  updateStatus(c);
}

// The local microphone and every announced participant's audio, connected once each.
/** @param {Call} c */
function updateRecSources(c) {
  const rec = c.rec;
  if (!rec || !c.room) return;
  /** @type {Map<string, MediaStreamTrack>} */
  const want = new Map();
  const add = (/** @type {LK} */ track) => { const m = track && track.mediaStreamTrack; if (m && m.readyState === 'live') want.set(m.id, m); };
  const lp = c.room.localParticipant;
  const mic = lp.getTrackPublication(liveKit().Track.Source.Microphone);
  if (mic) add(mic.track);
  for (const p of c.room.remoteParticipants.values()) {
    if (participantName(c.info, p.identity) === null) continue;
    for (const pub of p.trackPublications.values()) if (pub.kind === 'audio' && pub.isSubscribed) add(pub.track);
  }
  for (const [id, node] of rec.sources) if (!want.has(id)) { try { node.disconnect(); } catch (_) { /* gone */ } rec.sources.delete(id); }
  for (const [id, m] of want) {
    if (rec.sources.has(id)) continue;
    try {
      const node = rec.ctx.createMediaStreamSource(new MediaStream([m]));
      node.connect(rec.dest);
      rec.sources.set(id, node);
    } catch (_) { /* that track cannot be mixed */ }
  }
}

/** @param {Recording} rec */
function drawFrame(rec) {
  const g = rec.g;
  if (!g) return;
  g.fillStyle = '#000';
  g.fillRect(0, 0, REC_W, REC_H);
  const tiles = [...document.querySelectorAll('#call-grid .tile')];
  const screens = tiles.filter((t) => t.classList.contains('screen'));
  const people = tiles.filter((t) => !t.classList.contains('screen'));
  const cells = frameCells(screens.length, people.length, REC_W, REC_H);
  const paint = (/** @type {Element} */ t, /** @type {{ x: number, y: number, w: number, h: number }} */ cell, /** @type {boolean} */ screen) => {
    g.fillStyle = '#050606';
    g.fillRect(cell.x + 1, cell.y + 1, cell.w - 2, cell.h - 2);
    const v = t.querySelector('video');
    g.save();
    g.beginPath();
    g.rect(cell.x, cell.y, cell.w, cell.h);
    g.clip();
    if (v && v.videoWidth && v.readyState >= 2) {
      const s = screen ? Math.min(cell.w / v.videoWidth, cell.h / v.videoHeight) : Math.max(cell.w / v.videoWidth, cell.h / v.videoHeight);
      const w = v.videoWidth * s;
      const h = v.videoHeight * s;
      const x = cell.x + (cell.w - w) / 2;
      const y = cell.y + (cell.h - h) / 2;
      if (v.classList.contains('mirror')) {
        g.translate(x + w, y);
        g.scale(-1, 1);
        g.drawImage(v, 0, 0, w, h);
      } else {
        g.drawImage(v, x, y, w, h);
      }
    } else {
      const letter = t.querySelector('.letter');
      g.fillStyle = '#8a8f8f';
      g.font = Math.round(Math.min(cell.w, cell.h) / 4) + 'px monospace';
      g.textAlign = 'center';
      g.textBaseline = 'middle';
      g.fillText(letter ? letter.textContent : '', cell.x + cell.w / 2, cell.y + cell.h / 2);
    }
    g.restore();
    const name = (t.querySelector('.name') || {}).textContent || '';
    g.font = '16px monospace';
    g.textAlign = 'left';
    g.textBaseline = 'alphabetic';
    const tw = g.measureText(name).width;
    g.fillStyle = 'rgba(0,0,0,.7)';
    g.fillRect(cell.x + 8 - 4, cell.y + cell.h - 28 - 16, tw + 8, 22);
    g.fillStyle = '#e6e8e8';
    g.fillText(name, cell.x + 8, cell.y + cell.h - 28);
  };
  screens.forEach((t, i) => paint(t, cells.screens[i], true));
  people.forEach((t, i) => paint(t, cells.people[i], false));
}

// Stops the recorder, finishes the recording and offers it for saving; resolves once that is over.
/** @param {Call} c @param {string | null} why @returns {Promise<void>} */
function stopRecording(c, why) {
  const rec = c.rec;
  if (!rec) return Promise.resolve();
  if (rec.stopping) return rec.flow || Promise.resolve();
  rec.stopping = true;
  rec.flow = (async () => {
    try { if (rec.recorder && rec.recorder.state !== 'inactive') rec.recorder.stop(); } catch (_) { /* stopped already */ }
    await Promise.race([rec.done || Promise.resolve(), new Promise((res) => setTimeout(res, 3000))]);
    await rec.chain;
    clearInterval(rec.timer || undefined);
    for (const node of rec.sources.values()) { try { node.disconnect(); } catch (_) { /* gone */ } }
    rec.ctx.close().catch(() => {});
    if (c.rec === rec) c.rec = null;
    updateStatus(c);
    let size;
    try {
      size = await invoke('call_rec_finish', { token: rec.token });
    } catch (e) {
      invoke('call_rec_cancel', { token: rec.token }).catch(() => {});
      recNote('The recording could not be finished: ' + errText(e));
      return;
    }
    if (!size) {
      invoke('call_rec_cancel', { token: rec.token }).catch(() => {});
      recNote(why || 'Nothing was recorded.');
      return;
    }
    const conv = convById(c.info.conversation);
    await saveRecording(rec.token, recFileName(callTitle(c.info, conv), new Date(rec.startedAt)), why);
  })();
  return rec.flow;
}

/** @param {string} token @param {string} name @param {string | null} why */
async function saveRecording(token, name, why) {
  const pre = why ? why + ' ' : '';
  for (;;) {
    let where;
    try {
      where = await invoke('call_rec_save', { token, name });
    } catch (e) {
      if (await recAsk('The recording could not be saved: ' + errText(e), 'Try again', 'Discard')) continue;
      invoke('call_rec_cancel', { token }).catch(() => {});
      return;
    }
    if (where) { recNote(pre + where); return; }
    if (await recAsk(pre + 'The recording is not saved yet.', 'Save…', 'Discard')) continue;
    invoke('call_rec_cancel', { token }).catch(() => {});
    recNote('Recording discarded.');
    return;
  }
}

// The status bar of recordings: a note with "OK" that goes after 12 s, or a question until answered.
function recBar() {
  let b = $('call-note');
  if (!b) {
    b = el('div', 'call-note hidden');
    b.id = 'call-note';
    document.body.append(b);
  }
  // Shown above the call screen (inside it, as the screen is a modal dialog over the page), and on
  // its own once the call is over.
  const screen = $('call-screen');
  const home = screen && screen.open ? screen : document.body;
  if (b.parentElement !== home) home.append(b);
  return b;
}


/** @param {string} text */
function recNote(text) {
  const b = recBar();
  clearTimeout(callState.recNoteTimer);
  const ok = callButton(null, 'OK', 'ghost tight');
  b.replaceChildren(el('span', null, text), ok);
  b.dataset.kind = 'note';
  show(b, true);
  const close = () => { show(b, false); b.replaceChildren(); };
  ok.addEventListener('click', close);
  callState.recNoteTimer = setTimeout(close, 12000);
}

/** @param {string} text @param {string} yes @param {string} no @returns {Promise<boolean>} */
function recAsk(text, yes, no) {
  const b = recBar();
  clearTimeout(callState.recNoteTimer);
  return new Promise((res) => {
    const y = callButton(null, yes, 'tight');
    const n = callButton(null, no, 'ghost tight');
    b.replaceChildren(el('span', null, text), n, y);
    b.dataset.kind = 'ask';
    show(b, true);
    const done = (/** @type {boolean} */ v) => { show(b, false); b.replaceChildren(); res(v); };
    y.addEventListener('click', () => done(true));
    n.addEventListener('click', () => done(false));
  });
}

/* ---------- the device dialog's row ---------- */

async function meRow() {
  await recheckEngine();
  const dlg = $('dlg-me');
  if (!dlg) return;
  let sect = $('me-calls');
  if (!sect) {
    sect = el('div', 'sect');
    sect.id = 'me-calls';
    const before = dlg.querySelector('p.tiny.faint') || null;
    dlg.insertBefore(sect, before);
  }
  const h = el('h4', null, 'Calls');
  /** @type {HTMLElement[]} */
  const parts = [h];
  if (callMode() === 'none') {
    parts.push(el('p', 'small dim', 'Calls need a WebRTC engine, and ' + callState.callSupport.why + '. Install a browser ZOLT can run calls in, then press Check again (no restart needed):'));
    parts.push(el('pre', 'small mono', installText(callState.callEngine.install)));
    const again = callButton('me-calls-again', 'Check again');
    again.addEventListener('click', () => meRow());
    parts.push(el('div', 'row'));
    parts[parts.length - 1].append(again);
  } else {
    parts.push(el('p', 'small dim', 'Voice and video calls work on this device, end to end encrypted.'));
  }
  sect.replaceChildren(...parts);
  let st = null;
  try { st = await invoke('calls_vcam'); } catch (_) { st = null; }
  if (!st || !st.supported) return;
  const label = el('label', 'check');
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.id = 'me-vcam';
  box.checked = !!st.on;
  label.append(box, ' Show virtual cameras (OBS, ManyCam…)');
  const hint = el('p', 'tiny faint', 'ZOLT restarts to apply it. It may hide some built-in cameras (for example a Surface\'s front and back cameras).');
  sect.append(label, hint);
  box.addEventListener('change', async () => {
    const on = box.checked;
    try { await invoke('calls_set_vcam', { on, restart: true }); } catch (e) { box.checked = !on; hint.textContent = errText(e); }
  });
}

/* ---------- start-up ---------- */

function addCallButtons() {
  const info = $('btn-info');
  if (!info || $('btn-call-voice')) return;
  const voice = iconTitle(callButton('btn-call-voice', '☏', 'icon'), 'Voice call');
  const video = iconTitle(callButton('btn-call-video', '▶', 'icon'), 'Video call');
  info.before(voice, video);
  voice.addEventListener('click', () => startCall(false));
  video.addEventListener('click', () => startCall(true));
}

async function pickUp() {
  for (let i = 0; i < 20; i++) {
    try {
      const pending = await invoke('call_take_pending');
      const list = await invoke('calls');
      for (const r of Array.isArray(list) ? list : []) if (r && r.state === 'ringing') await onCall(r);
      if (pending) await answerCall(pending);
      return;
    } catch (_) {
      await new Promise((res) => setTimeout(res, 500));
    }
  }
}

async function callsStart() {
  addCallButtons();
  listen('zolt://events', (e) => { callEvents(e.payload); });
  callState.callStatsTimer = setInterval(reportStats, 2000);
  await pickUp();
}

if (typeof document !== 'undefined' && typeof document.addEventListener === 'function') {
  whenAllLoaded(() => {
    // Without the shell's bridge there is nothing to call through.
    if (!window.__ZOLT__) return;
    callsStart();
  });
}

// The calls' row of the device dialog.
on('device dialog drawn', () => meRow());
// The real-window tests (app/shell/tests) read these through their interface; the support result
// as a call would ask for it (the library read first).
Object.assign(zoltTest, {
  CALL_WORKER, callDiag, call: () => callState.cur, callLastLeave: () => callState.callLastLeave,
  callSupportNow: () => recheckEngine().then(() => callState.callSupport),
});
