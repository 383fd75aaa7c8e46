// The call screen in Debian's Chromium (headless, fake camera and microphone) over the fake
// backend, under the shell's content-security policy, with LiveKit's own client, key provider and
// encryption worker and a stand-in for the conference room at the client's Room: the incoming box,
// answering, declining, tiles, the verification dialog, the controls, the keys handed to the key
// provider, screen sharing, recording with its chunks and saving, failures, the support result and
// text that must stay text.
//
//   ZOLT_CATALOGUE=build/app/shell/catalogue.json node --test calls.test.mjs
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { hkdfSync } from 'node:crypto';
import { createSocket } from 'node:dgram';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { fakeBackend } from './catalogue.mjs';
import { servePage } from './page-files.mjs';
import { assertAxeClean, axNodes, focusState, liveTexts } from './a11y.mjs';
import { launchPageBrowser } from './page-browser.mjs';
import { reachModules } from './page-modules.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..');
const livekit = join(ui, 'vendor', 'node_modules', 'livekit-client', 'dist');

// The shell's policy for the page, as a meta element.

const ALICE = 'alice@zolt.test';
const BOB = 'bob@zolt.test';
const ME = ALICE + '/desktop-abc123';
const C1 = 'a'.repeat(32);
const C2 = 'b'.repeat(32);
const CALL = '0d'.repeat(16);
const MYPID = '0a'.repeat(16);
const BOBPID = '0b'.repeat(16);
const STRANGER = '0c'.repeat(16);
const BASE17 = Buffer.alloc(32, 17);
const BASE18 = Buffer.alloc(32, 18);

const CALLS = ['calls', 'call_keys', 'call_start', 'call_accept', 'call_decline', 'call_hangup', 'calls_tick', 'call_engine',
  'call_debug', 'call_report_stats', 'call_report_support', 'call_take_pending', 'call_audio_session', 'call_rec_start',
  'call_rec_chunk', 'call_rec_finish', 'call_rec_cancel', 'call_rec_save', 'calls_vcam', 'calls_set_vcam'];

// The frame keys and the verification code as the backend derives them (HKDF-SHA256, no salt).
const FRAME_LABEL = 'zolt call frame key v1';
const VERIFY_LABEL = 'zolt call verify v1';
const frameKey = (base, pid) => Buffer.from(hkdfSync('sha256', base, Buffer.alloc(32), Buffer.from(FRAME_LABEL + '\0' + pid), 32));
function verifyCode(base) {
  const v = Buffer.from(hkdfSync('sha256', base, Buffer.alloc(32), Buffer.from(VERIFY_LABEL + '\0'), 32));
  const d = (v.readBigUInt64BE(0) % 1000000000000n).toString().padStart(12, '0');
  return d.slice(0, 4) + ' ' + d.slice(4, 8) + ' ' + d.slice(8);
}
// What the page derives from a key it handed over, to compare it without exporting it.
const probe = (key) => Buffer.from(hkdfSync('sha256', key, Buffer.from('probe'), Buffer.from('probe'), 32)).toString('hex');

function seed(over = {}) {
  return {
    signedIn: true,
    account: ALICE,
    passwords: {},
    convs: [
      { id: C1, title: '', members: [ALICE, BOB], unread: 0, alert: null, active: true, ttl: null, kind: 'direct', prefs: { hidden: false } },
      { id: C2, title: 'Team', members: [ALICE, BOB, 'carol@zolt.test'], unread: 0, alert: null, active: true, ttl: null, kind: 'group', prefs: { hidden: false } },
    ],
    messages: { [C1]: [], [C2]: [] },
    contacts: [],
    ...over,
  };
}

// A ringing call from bob in the group, with two epochs: 18 derived "just now", so 17 is sent with.
function ringEntry(over = {}) {
  return {
    record: {
      id: CALL, conversation: C2, title: 'Team', video: true, group: true, state: 'ringing', reason: null, initiator: BOB + '/laptop',
      participants: [{ pid: BOBPID, device: BOB + '/laptop', account: BOB, rec_notice: true }],
      ring_until: Date.now() + 600000, connected_at: 0, recording: [], ...over,
    },
    pid: MYPID,
    epochs: [{ epoch: 17, base: BASE17.toString('base64'), created_ms: 0 }, { epoch: 18, base: BASE18.toString('base64'), created_ms: Date.now() + 3600000 }],
  };
}

// The conference room at the client's seam: LiveKit's own module, whose Room is this stand-in. It
// follows the key provider's keys, starts the encryption worker as the client's manager does, and
// captures from the (fake) devices; tests add remote participants and drive its events.
function standIn(script) {
  return `(() => {
  const script = ${JSON.stringify(script)};
  window.__script = script;
  let real;
  const rooms = [];
  window.__rooms = rooms;
  const ev = (name) => real.RoomEvent[name];
  function track(mst, kind, source) {
    const els = [];
    return {
      kind, source, mediaStreamTrack: mst, restarts: [],
      attach() { const e = document.createElement(kind === 'audio' ? 'audio' : 'video'); e.srcObject = new MediaStream([mst]); els.push(e); return e; },
      detach() { const out = els.splice(0); out.forEach((e) => e.remove()); return out; },
      async restartTrack(opts) { this.restarts.push(opts); },
    };
  }
  function canvasTrack(colour) {
    const c = document.createElement('canvas');
    c.width = 320; c.height = 180;
    const g = c.getContext('2d');
    const paint = () => { g.fillStyle = colour; g.fillRect(0, 0, 320, 180); g.fillStyle = '#fff'; g.fillRect((Date.now() / 10) % 300, 80, 20, 20); };
    paint();
    setInterval(paint, 100);
    return c.captureStream(10).getVideoTracks()[0];
  }
  function toneTrack() {
    const ctx = new AudioContext();
    const osc = ctx.createOscillator();
    const dest = ctx.createMediaStreamDestination();
    osc.connect(dest);
    osc.start();
    return dest.stream.getAudioTracks()[0];
  }
  class StandInRoom {
    constructor(options) {
      this.options = options;
      this.handlers = {};
      this.state = 'disconnected';
      this.remoteParticipants = new Map();
      this.keys = [];
      this.workerAnswers = [];
      this.cryptor = [];
      this.micLog = [];
      this.camLog = [];
      this.shareLog = [];
      this.e2ee = false;
      const room = this;
      options.e2ee.keyProvider.on('setKey', (info) => room.keys.push(info));
      options.e2ee.worker.addEventListener('message', (e) => room.workerAnswers.push(e.data && e.data.kind));
      options.e2ee.worker.postMessage({ kind: 'init', data: { keyProviderOptions: options.e2ee.keyProvider.getOptions(), loglevel: 'warn' } });
      this.e2eeManager = { setParticipantCryptorEnabled(on, id) { room.cryptor.push([on, id]); } };
      // the client's own peer connection, made as the room is (its STUN server a test's listener)
      if (script.peer) {
        const pc = new RTCPeerConnection({ iceServers: [{ urls: 'stun:127.0.0.1:' + script.peer }] });
        pc.createDataChannel('room');
        pc.createOffer().then((o) => pc.setLocalDescription(o)).catch(() => {});
        window.__callPeers = (window.__callPeers || []).concat(pc);
      }
      if (script.roomError) throw new Error(script.roomError);
      const pubs = new Map();
      const publish = (pub) => { pubs.set(pub.source, pub); room.emit('LocalTrackPublished', pub, room.localParticipant); return pub; };
      const unpublish = (source) => { const pub = pubs.get(source); if (!pub) return; pubs.delete(source); pub.track.mediaStreamTrack.stop(); room.emit('LocalTrackUnpublished', pub, room.localParticipant); };
      this.localParticipant = {
        identity: '',
        trackPublications: pubs,
        get isE2EEEnabled() { return room.e2ee && !script.e2eeOff; },
        getTrackPublication(source) { return pubs.get(source); },
        async setMicrophoneEnabled(on) {
          room.micLog.push(on);
          const pub = pubs.get('microphone');
          if (pub) { pub.track.mediaStreamTrack.enabled = on; pub.isMuted = !on; return pub; }
          if (!on) return undefined;
          const s = await navigator.mediaDevices.getUserMedia({ audio: true });
          return publish({ kind: 'audio', source: 'microphone', isMuted: false, track: track(s.getAudioTracks()[0], 'audio', 'microphone') });
        },
        async setCameraEnabled(on, opts) {
          room.camLog.push([on, opts === undefined ? null : opts]);
          if (!on) { unpublish('camera'); return undefined; }
          if (pubs.get('camera')) return pubs.get('camera');
          const r = (opts && opts.resolution) || {};
          const s = await navigator.mediaDevices.getUserMedia({ video: { width: r.width, height: r.height, frameRate: r.frameRate } });
          return publish({ kind: 'video', source: 'camera', isMuted: false, track: track(s.getVideoTracks()[0], 'video', 'camera') });
        },
        async setScreenShareEnabled(on, opts) {
          room.shareLog.push([on, opts === undefined ? null : opts]);
          if (!on) { unpublish('screen_share'); return undefined; }
          if (script.shareError) { const e = new Error(script.shareError.message); e.name = script.shareError.name; throw e; }
          if (script.shareCancel) return undefined;
          return publish({ kind: 'video', source: 'screen_share', isMuted: false, track: track(canvasTrack('#246'), 'video', 'screen_share') });
        },
      };
      rooms.push(this);
    }
    on(name, fn) { const key = Object.keys(real.RoomEvent).find((k) => real.RoomEvent[k] === name) || name; (this.handlers[key] = this.handlers[key] || []).push(fn); return this; }
    emit(name, ...args) { for (const fn of this.handlers[name] || []) fn(...args); }
    async setE2EEEnabled(on) { this.e2ee = !!on; }
    async connect(url, token, opts) {
      this.connectArgs = { url, token, opts };
      // as LiveKit's room does: a failed attempt reports the room disconnected, then refuses
      if (script.connectError) {
        this.state = 'disconnected';
        this.emit('Disconnected', real.DisconnectReason.UNKNOWN_REASON);
        throw new Error(script.connectError);
      }
      // a conference server that does not answer: the attempt ends only when the room is left,
      // refused with LiveKit's own text
      if (script.connectPending) {
        this.state = 'connecting';
        await new Promise((_, reject) => { this.cancelConnect = reject; });
      }
      this.state = 'connected';
      this.emit('ConnectionStateChanged', 'connected');
    }
    async disconnect() {
      if (this.cancelConnect) this.cancelConnect(new Error('Client initiated disconnect'));
      this.state = 'disconnected'; this.disconnected = true; this.emit('Disconnected', real.DisconnectReason.CLIENT_INITIATED);
    }
    // a participant who joins the room with a camera and a microphone (both subscribed at once)
    addRemote(identity, { video = true, audio = true } = {}) {
      const p = { identity, trackPublications: new Map() };
      this.remoteParticipants.set(identity, p);
      this.emit('ParticipantConnected', p);
      if (video) this.addTrack(identity, 'video', 'camera', track(canvasTrack('#642'), 'video', 'camera'));
      if (audio) this.addTrack(identity, 'audio', 'microphone', track(toneTrack(), 'audio', 'microphone'));
      return p;
    }
    addTrack(identity, kind, source, t) {
      const p = this.remoteParticipants.get(identity);
      const room = this;
      const pub = {
        trackSid: identity + ':' + source, kind, source, track: t, isSubscribed: true, isMuted: false, subLog: [],
        setSubscribed(on) {
          this.subLog.push(on);
          if (this.isSubscribed === on) return;
          this.isSubscribed = on;
          room.emit(on ? 'TrackSubscribed' : 'TrackUnsubscribed', t, pub, p);
        },
      };
      p.trackPublications.set(pub.trackSid, pub);
      this.emit('TrackSubscribed', t, pub, p);
      return pub;
    }
    removeTrack(identity, source) {
      const p = this.remoteParticipants.get(identity);
      const pub = p.trackPublications.get(identity + ':' + source);
      p.trackPublications.delete(pub.trackSid);
      this.emit('TrackUnsubscribed', pub.track, pub, p);
    }
    removeRemote(identity) {
      const p = this.remoteParticipants.get(identity);
      this.remoteParticipants.delete(identity);
      this.emit('ParticipantDisconnected', p);
    }
    screenTrack() { return track(canvasTrack('#264'), 'video', 'screen_share'); }
  }
  Object.defineProperty(window, 'LivekitClient', {
    configurable: true,
    set(v) { real = v; },
    get() {
      if (!real) return undefined;
      return new Proxy(real, { get: (t, k) => (k === 'Room' ? StandInRoom : k === 'isE2EESupported' && script.noE2EE ? () => false : t[k]) });
    },
  });
  // the devices the fake engine lacks or refuses
  const gum = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
  navigator.mediaDevices.getUserMedia = (c) => {
    const refuse = (c && c.audio && script.mic) || (c && c.video && script.camera);
    if (refuse) return Promise.reject(new DOMException(refuse.message, refuse.name));
    return gum(c);
  };
  // every tone started: its pitch, the gain it goes through and how long it sounds
  window.__tones = [];
  const start = OscillatorNode.prototype.start;
  OscillatorNode.prototype.start = function (...a) { window.__tones.push({ hz: this.frequency.value, gain: this.__gain, at: Date.now() }); return start.apply(this, a); };
  const stop = OscillatorNode.prototype.stop;
  OscillatorNode.prototype.stop = function (when) { const t = window.__tones[window.__tones.length - 1]; if (t) t.length = Math.round((when - this.context.currentTime) * 10) / 10; return stop.call(this, when); };
  const connect = AudioNode.prototype.connect;
  AudioNode.prototype.connect = function (to, ...a) { if (this instanceof OscillatorNode && to instanceof GainNode) this.__gain = to.gain.value; return connect.call(this, to, ...a); };
  // an audio engine slow to start, as on a busy machine: each context is made that much later
  if (script.slowAudio) {
    const Real = window.AudioContext;
    window.AudioContext = class extends Real {
      constructor(...a) { const end = Date.now() + script.slowAudio; while (Date.now() < end); super(...a); }
    };
  }
  if (script.noWebRTC) { delete window.RTCPeerConnection; delete window.webkitRTCPeerConnection; }
  if (script.noGum) delete MediaDevices.prototype.getUserMedia, delete navigator.mediaDevices.getUserMedia;
})();`;
}

let browser;
before(async () => { browser = await launchPageBrowser(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--unsafely-treat-insecure-origin-as-secure=http://page.test', '--autoplay-policy=no-user-gesture-required']); });
afterEach(async () => { await browser?.settle(); });
after(async () => { await browser?.close(); });

async function open(state, { script = {}, width = 1040, height = 760, storage = null, noLibrary = false } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = reachModules(await context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(fakeBackend(state) + ';window.__fake.built = new Set(' + JSON.stringify(CALLS) + ');'
    + 'window.__csp = []; document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(e.violatedDirective + " " + e.blockedURI), true);'
    + (storage ? 'localStorage.setItem("zolt.call.video", ' + JSON.stringify(storage) + ');' : '')
    + standIn(script));
  await servePage(page, { mounts: { '/vendor/livekit/': livekit }, missing: (p) => noLibrary && p.startsWith('/vendor/livekit/') });
  await page.goto('http://page.test/index.html');
  await page.locator('#main').waitFor();
  page.errors = errors;
  return page;
}

const calls = (page, cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const alerts = (page) => page.evaluate(() => window.__fake.alerts.slice());
const room = (page, fn, arg) => page.evaluate(([f, a]) => new Function('room', 'arg', 'return (' + f + ')(room, arg)')(window.__rooms[window.__rooms.length - 1], a), [String(fn), arg]);

async function clean(page) {
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  assert.deepEqual(page.errors, []);
  await page.context().close();
}

async function openChat(page, conv) {
  await page.locator(`#convs li[data-conv="${conv}"]`).click();
  await page.waitForFunction((c) => current === c, conv);
}

// The call is connected: its audio session was reported, the last step after the microphone and
// camera, in the same turn as the screen's update.
const connectedNow = () => window.__fake.calls.some((c) => c.cmd === 'call_audio_session' && c.args.active) && cur && !cur.ended;

// Rings this device with `entry` through the events channel.
async function ring(page, entry) {
  await page.evaluate((e) => {
    window.__fake.st.callTable = window.__fake.st.callTable || [];
    window.__fake.st.callTable.push(e);
    window.__fake.emit('zolt://events', [{ kind: 'call', call: e.record }]);
  }, entry);
}

// The call's record changed in the backend (someone joined, recording started): its event.
async function update(page, id, change) {
  await page.evaluate(([i, ch]) => {
    const e = window.__fake.st.callTable.find((x) => x.record.id === i);
    for (const [k, v] of Object.entries(ch)) e.record[k] = typeof v === 'string' && v === '__now' ? Date.now() : v;
    window.__fake.emit('zolt://events', [{ kind: 'call', call: e.record }]);
  }, [id, change]);
}

// Answers the ring of `ringEntry` and waits until the call is connected with its microphone on.
async function answered(page, over = {}) {
  await ring(page, ringEntry(over));
  await page.locator('#call-answer').click();
  await page.waitForFunction(connectedNow);
}

test('an incoming group video call: the box, answering, tiles of announced people only, keys in order with the send key last', async () => {
  const page = await open(seed());
  const incoming = ringEntry();
  await ring(page, incoming);
  const box = page.locator('#call-incoming');
  await box.waitFor();
  assert.equal(await box.locator('.eyebrow').textContent(), 'Video group call');
  assert.equal(await box.locator('.call-in-title').textContent(), 'Team');
  assert.equal(await page.locator('#call-answer').isEnabled(), true);
  // The box goes after answering; the call screen shows the title and the encrypted badge.
  await page.locator('#call-answer').click();
  await page.waitForFunction(connectedNow);
  assert.equal(await box.count(), 0);
  assert.deepEqual(await calls(page, 'call_accept'), [{ call: CALL }]);
  assert.equal(await page.locator('#call-title').textContent(), 'Team');
  assert.equal(await page.locator('#call-badge').textContent(), '🔒 encrypted');
  assert.equal(await page.locator('#call-cam').textContent(), 'Camera');
  const joined = await room(page, (r) => ({ url: r.connectArgs.url, token: r.connectArgs.token, opts: r.connectArgs.opts, e2ee: r.e2ee }));
  assert.deepEqual(joined, { url: 'wss://call.zolt.example', token: 'token-' + MYPID, opts: { autoSubscribe: true }, e2ee: true });

  // The keys of the answer: epochs 17 and 18 for this device and bob; 17 is sent with (18 is
  // younger than half a second), so this device's index-1 key comes last.
  const wantKey = (base, pid) => probe(frameKey(base, pid));
  const handed = await room(page, async (r) => {
    const out = [];
    for (const k of r.keys) {
      const bits = await crypto.subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: new TextEncoder().encode('probe'), info: new TextEncoder().encode('probe') }, k.key, 256);
      out.push({ pid: k.participantIdentity, index: k.keyIndex, probe: [...new Uint8Array(bits)].map((b) => b.toString(16).padStart(2, '0')).join(''),
        algorithm: k.key.algorithm.name, extractable: k.key.extractable });
    }
    return out;
  });
  assert.deepEqual(handed, [
    { pid: BOBPID, index: 1, probe: wantKey(BASE17, BOBPID), algorithm: 'HKDF', extractable: false },
    { pid: BOBPID, index: 2, probe: wantKey(BASE18, BOBPID), algorithm: 'HKDF', extractable: false },
    { pid: MYPID, index: 2, probe: wantKey(BASE18, MYPID), algorithm: 'HKDF', extractable: false },
    { pid: MYPID, index: 1, probe: wantKey(BASE17, MYPID), algorithm: 'HKDF', extractable: false },
  ]);
  // The real key provider took them with the screen's settings, and the real worker runs.
  const provider = await page.evaluate(() => {
    const o = cur.provider.getOptions();
    return { sharedKey: o.sharedKey, ratchetWindowSize: o.ratchetWindowSize, failureTolerance: o.failureTolerance, keyringSize: o.keyringSize, keySize: o.keySize };
  });
  assert.deepEqual(provider, { sharedKey: false, ratchetWindowSize: 0, failureTolerance: -1, keyringSize: 16, keySize: 256 });
  await page.waitForFunction(() => window.__rooms[0].workerAnswers.includes('initAck'));
  // The badge and the verification dialog show the code of the newest epoch.
  assert.equal(await page.locator('#call-badge').getAttribute('title'), 'Verification: ' + verifyCode(BASE18));
  await page.locator('#call-badge').click();
  await page.locator('#dlg-call-verify[open]').waitFor();
  assert.equal(await page.locator('#call-verify-code').textContent(), verifyCode(BASE18));
  assert.match(await page.locator('#dlg-call-verify').textContent(), /End-to-end encrypted.*compare this value with the others on the call/s);
  await page.locator('#call-verify-done').click();
  await page.locator('#dlg-call-verify').waitFor({ state: 'hidden' });

  // Bob and somebody nobody announced join the room: bob gets a tile and keys, the stranger neither.
  await room(page, (r, ids) => { r.addRemote(ids[0]); r.addRemote(ids[1]); }, [BOBPID, STRANGER]);
  await page.locator('#call-grid .tile[data-key="' + BOBPID + '"] video').waitFor();
  assert.equal(await page.locator('#call-grid .tile[data-key="' + BOBPID + '"] .name').textContent(), 'bob');
  assert.deepEqual(await page.locator('#call-grid .tile .name').allTextContents(), ['You', 'bob']);
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'call_keys').length >= 3);
  const stranger = await room(page, (r, id) => [...r.remoteParticipants.get(id).trackPublications.values()].map((p) => p.isSubscribed), STRANGER);
  assert.deepEqual(stranger, [false, false]);
  const asked = (await calls(page, 'call_keys')).map((a) => a.pids);
  assert.ok(asked.some((p) => p.includes(BOBPID)), JSON.stringify(asked));
  assert.ok(asked.every((p) => !p.includes(STRANGER)), JSON.stringify(asked));
  assert.ok((await room(page, (r) => r.keys.map((k) => k.participantIdentity))).every((p) => p !== STRANGER));
  // Decryption cannot be switched off for anybody.
  await room(page, (r, id) => r.e2eeManager.setParticipantCryptorEnabled(false, id), BOBPID);
  assert.deepEqual(await room(page, (r) => r.cryptor), [[true, BOBPID]]);

  // A second ring while in the call shows nothing.
  await ring(page, { ...ringEntry(), record: { ...ringEntry().record, id: 'ee'.repeat(16) } });
  await page.waitForTimeout(300);
  assert.equal(await page.locator('#call-incoming').count(), 0);

  // Bob leaves: his tile goes.
  await room(page, (r, id) => r.removeRemote(id), BOBPID);
  await page.waitForFunction((id) => !document.querySelector('#call-grid .tile[data-key="' + id + '"]'), BOBPID);

  // Hanging up: the backend is told, the room left, the screen closed, the audio session ended.
  await page.locator('#call-hangup').click();
  await page.waitForFunction(() => !cur);
  assert.deepEqual(await calls(page, 'call_hangup'), [{ call: CALL }]);
  assert.equal(await room(page, (r) => r.disconnected), true);
  assert.equal(await page.locator('#call-screen').isHidden(), true);
  assert.equal(await page.locator('#call-grid .tile').count(), 0);
  const sessions = await calls(page, 'call_audio_session');
  assert.deepEqual(sessions[0], { active: true, video: true, speaker: false });
  assert.deepEqual(sessions[sessions.length - 1], { active: false, video: false, speaker: false });
  assert.deepEqual(await alerts(page), []);
  await clean(page);
});

test('by keyboard and screen reader: a ringing call is an alert dialog with Answer focused, the call screen a modal dialog, the focus given back', async () => {
  const page = await open(seed());
  await openChat(page, C1);
  await page.focus('#text');
  const inside = (id) => page.evaluate((i) => !!document.activeElement && !!document.activeElement.closest('#' + i), id);
  const ring = async (page2, f) => { const st = await focusState(page2); assert.equal(st.ring, true, JSON.stringify(st)); assert.ok(f(st), JSON.stringify(st)); };

  // Declined with Escape: the focus goes back to the composer.
  await ring(page, () => true);
  await page.evaluate((e) => {
    window.__fake.st.callTable = [e];
    window.__fake.emit('zolt://events', [{ kind: 'call', call: e.record }]);
  }, ringEntry());
  await page.locator('#call-incoming').waitFor();
  await ring(page, (f) => f.id === 'call-answer');
  const box = (await axNodes(page)).find((n) => n.role === 'alertdialog');
  // (the kind is drawn in capitals)
  assert.equal(box && box.name.toLowerCase(), 'video group call team');
  await assertAxeClean(page, 'the incoming call');
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press('Tab');
    assert.equal(await inside('call-incoming'), true, 'Tab ' + i);
  }
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('call-incoming'));
  assert.deepEqual(await calls(page, 'call_decline'), [{ call: CALL }]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'text');

  // Answered with Enter: the call screen takes the focus and keeps it until Hang up gives it back.
  const second = { ...ringEntry(), record: { ...ringEntry().record, id: 'ee'.repeat(16) } };
  await page.evaluate((e) => {
    window.__fake.st.callTable.push(e);
    window.__fake.emit('zolt://events', [{ kind: 'call', call: e.record }]);
  }, second);
  await page.locator('#call-incoming').waitFor();
  await page.keyboard.press('Enter');
  await page.waitForFunction(connectedNow);
  await ring(page, (f) => f.id === 'call-mic');
  const screen = (await axNodes(page)).find((n) => n.role === 'dialog' && n.name === 'Team');
  assert.ok(screen, 'the call screen is a dialog named by its title');
  await assertAxeClean(page, 'the call screen');
  let reached = new Set();
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab');
    assert.equal(await inside('call-screen'), true, 'Tab ' + i);
    reached.add(await page.evaluate(() => document.activeElement.id));
  }
  assert.ok(reached.has('call-hangup') && reached.has('call-badge'), JSON.stringify([...reached]));
  // Escape does not leave the call
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#call-screen').isVisible(), true);
  await page.focus('#call-hangup');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !cur);
  assert.equal(await page.locator('#call-screen').isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'text');
  await clean(page);
});

test('a screen reader hears what changes in a call once, never its running time: connected, joined, muted, left', async () => {
  const page = await open(seed());
  await answered(page);
  // what the call screen's live regions hold, from the accessibility tree, as one text
  const heard = async () => (await liveTexts(page)).map((l) => l.text).join(' | ');
  await page.waitForFunction(() => document.getElementById('call-said').textContent.includes('Connected'));
  // the status line with its timer is no live region: seconds go by, nothing is said
  assert.equal(await page.locator('#call-status').getAttribute('role'), null);
  assert.equal(await page.locator('#call-status').getAttribute('aria-live'), null);
  const first = await page.locator('#call-status').textContent();
  await page.waitForFunction((t) => document.getElementById('call-status').textContent !== t, first);
  assert.match(await page.locator('#call-status').textContent(), /^0:0\d · 1 person$/);
  assert.doesNotMatch(await heard(), /\d:\d\d/);
  // bob joins, mutes his microphone and leaves: each said once, by his name
  await room(page, (r, id) => { r.addRemote(id); }, BOBPID);
  await page.waitForFunction(() => document.getElementById('call-said').textContent.includes('bob joined'));
  await room(page, (r, id) => {
    const p = r.remoteParticipants.get(id);
    const pub = [...p.trackPublications.values()].find((x) => x.kind === 'audio');
    pub.isMuted = true;
    r.emit('TrackMuted', pub, p);
  }, BOBPID);
  await page.waitForFunction(() => document.getElementById('call-said').textContent.includes('bob muted'));
  assert.match(await page.locator('#call-status').textContent(), / · 2 people$/);
  await room(page, (r, id) => r.removeRemote(id), BOBPID);
  await page.waitForFunction(() => document.getElementById('call-said').textContent.includes('bob left'));
  await page.waitForTimeout(1200);
  const said = await heard();
  for (const line of ['Connected', 'bob joined', 'bob muted', 'bob left']) assert.equal(said.split(line).length - 1, 1, line + ' in ' + said);
  assert.doesNotMatch(said, /\d:\d\d/);
  await page.locator('#call-hangup').click();
  await page.waitForFunction(() => !cur);
  await clean(page);
});

// A STUN server for the tests' peer connections: a UDP listener on this machine, with what it heard.
async function stunServer() {
  const socket = createSocket('udp4');
  const heard = [];
  socket.on('message', (m, from) => heard.push(from.port));
  await new Promise((r) => socket.bind(0, '127.0.0.1', r));
  return { port: socket.address().port, heard, close: () => new Promise((r) => socket.close(r)) };
}

// Every way of the page to the engine's WebRTC, with the gate's answer to each outside a call.
const WAYS = readFileSync(join(here, 'webrtc-ways.js'), 'utf8');

// Tries every way (those that need a window from a click of the person's too) and waits a second:
// every one is refused and the STUN server hears nothing.
async function webrtcRefused(page, when) {
  const stun = await stunServer();
  try {
    await page.evaluate(WAYS + ';0');
    const got = await page.evaluate((port) => window.__webrtcWays(port), stun.port);
    const at = await page.evaluate((port) => window.__webrtcClickWays(port), stun.port);
    await page.mouse.click(at.x, at.y);
    await page.waitForFunction(() => window.__webrtcClicked);
    Object.assign(got, await page.evaluate(() => window.__webrtcClicked));
    assert.deepEqual(await page.evaluate((a) => window.__webrtcWrong(a), got), [], when);
    assert.ok(Object.keys(got).length >= 20, when + ': ' + Object.keys(got).join(', '));
    assert.equal(await page.evaluate(() => window.length), 0, when + ': no frame');
    await page.waitForTimeout(1000);
    assert.deepEqual(stun.heard, [], when + ': STUN requests reached the listener');
  } finally {
    await stun.close();
  }
}

// Every way a call ends, from its start (an answered ring, or one placed from the chat) to its end.
const answer = (over) => async (page) => { await answered(page, over); };
const place = async (page) => { await openChat(page, C1); await page.locator('#btn-call-voice').click(); };
const CALL_ENDINGS = [
  { how: 'hung up', start: answer(), end: (page) => page.locator('#call-hangup').click() },
  { how: 'ended by the backend (the other side hung up)', start: answer(), end: (page) => update(page, CALL, { state: 'ended', reason: 'hangup' }) },
  { how: 'the room deleted', start: answer(), end: (page) => room(page, (r) => r.emit('Disconnected', window.LivekitClient.DisconnectReason.ROOM_DELETED)) },
  { how: 'the conference server gone', start: answer(), end: (page) => room(page, (r) => r.emit('Disconnected', window.LivekitClient.DisconnectReason.SERVER_SHUTDOWN)) },
  { how: 'the keys refused', start: answer(), end: (page) => page.evaluate(() => { window.__fake.fail.call_keys = 'the call has ended'; }) },
  { how: 'left to show virtual cameras', seed: { vcam: { supported: true, on: false, applied: false, sources: ['OBS Virtual Camera'] } },
    script: { camera: { name: 'NotFoundError', message: 'Requested device not found' } }, start: answer(),
    end: async (page) => { await page.locator('#call-vcam-go').click(); } },
  { how: 'the room not made', script: { roomError: 'no room here' }, start: place },
  { how: 'a full call', script: { connectError: 'Could not join: too MANY participants' }, start: place },
  { how: 'no connection', script: { connectError: 'websocket closed' }, start: place },
  { how: 'no encryption', script: { e2eeOff: true }, start: place },
  { how: 'the microphone refused', script: { mic: { name: 'NotAllowedError', message: 'Permission denied' } }, start: place },
];

test('WebRTC reaches the network only in a call: no way round the gate outside one, and a call\'s peer connections close however it ends', async () => {
  const inCall = await stunServer();
  try {
    for (const ending of CALL_ENDINGS) {
      const page = await open(seed(ending.seed), { script: { ...ending.script, peer: inCall.port } });
      // The call screen holds the switch; nothing else gets it.
      assert.equal(await page.evaluate(() => { try { window.zoltGate.claim(); return 'claimed'; } catch (e) { return e.name; } }), 'InvalidStateError');
      if (ending.how === 'hung up') await webrtcRefused(page, 'before any call');
      await ending.start(page);
      await page.waitForFunction(() => cur || window.__fake.alerts.length);
      if (ending.how === 'hung up') {
        // in the call the engine's WebRTC works: the room's peer connection and one made now reach the STUN server
        assert.equal(await page.evaluate(() => { try { window.__own = new RTCPeerConnection(); return 'made'; } catch (e) { return e.name; } }), 'made');
        for (let i = 0; i < 300 && !inCall.heard.length; i++) await new Promise((r) => setTimeout(r, 100));
        assert.ok(inCall.heard.length > 0, 'the room\'s peer connection reached the STUN server');
      }
      if (ending.end) await ending.end(page);
      await page.waitForFunction(() => !cur && window.__callPeers && window.__callPeers.length);
      await page.evaluate(() => callLastLeave);
      assert.equal((await calls(page, 'call_hangup')).length, 1, ending.how);
      const states = await page.evaluate(() => window.__callPeers.concat(window.__own || []).map((pc) => pc.signalingState));
      assert.ok(states.length && states.every((s) => s === 'closed'), ending.how + ': ' + states.join(' '));
      await webrtcRefused(page, 'after the call was ' + ending.how);
      await clean(page);
    }
  } finally {
    await inCall.close();
  }
});

test('the gate knows every markup parser of the engine: markup that would make a frame is refused by each, the page\'s own goes through', async () => {
  const page = await open(seed());
  const result = await page.evaluate(() => {
    const FRAME = '<p>x</p><iframe></iframe>';
    const host = () => { const d = document.createElement('div'); document.body.append(d); return d; };
    // how each is called with markup; a reader takes none
    const use = {
      'Element.prototype.getHTML': null,
      'ShadowRoot.prototype.getHTML': null,
      'Element.prototype.innerHTML': (m) => { host().innerHTML = m; },
      'Element.prototype.outerHTML': (m) => { host().outerHTML = m; },
      'Element.prototype.insertAdjacentHTML': (m) => host().insertAdjacentHTML('beforeend', m),
      'Element.prototype.setHTMLUnsafe': (m) => host().setHTMLUnsafe(m),
      'Element.prototype.setHTML': (m) => host().setHTML(m),
      'ShadowRoot.prototype.innerHTML': (m) => { host().attachShadow({ mode: 'open' }).innerHTML = m; },
      'ShadowRoot.prototype.setHTMLUnsafe': (m) => host().attachShadow({ mode: 'open' }).setHTMLUnsafe(m),
      'ShadowRoot.prototype.setHTML': (m) => host().attachShadow({ mode: 'open' }).setHTML(m),
      'Document.parseHTMLUnsafe': (m) => document.body.append(Document.parseHTMLUnsafe(m).body),
      'Document.parseHTML': (m) => document.body.append(Document.parseHTML(m).body),
      'Range.prototype.createContextualFragment': (m) => document.body.append(document.createRange().createContextualFragment(m)),
      'DOMParser.prototype.parseFromString': (m) => document.body.append(new DOMParser().parseFromString(m, 'text/html').body),
      'Document.prototype.write': (m) => { const d = document.implementation.createHTMLDocument(''); d.write(m); document.body.append(d.body); },
      'Document.prototype.writeln': (m) => { const d = document.implementation.createHTMLDocument(''); d.writeln(m); document.body.append(d.body); },
      'Document.prototype.execCommand': (m) => { const d = host(); d.contentEditable = 'true'; d.focus(); document.execCommand('insertHTML', false, m); },
    };
    const owners = { 'Element.prototype': Element.prototype, 'ShadowRoot.prototype': ShadowRoot.prototype, Document, 'Document.prototype': Document.prototype };
    const unknown = [];
    for (const [o, obj] of Object.entries(owners)) {
      for (const n of Object.getOwnPropertyNames(obj)) if (/html/i.test(n) && !((o + '.' + n) in use)) unknown.push(o + '.' + n);
    }
    const refused = {};
    const fine = {};
    for (const [name, call] of Object.entries(use)) {
      if (!call) continue;
      const [owner, member] = [name.slice(0, name.lastIndexOf('.')), name.slice(name.lastIndexOf('.') + 1)];
      const obj = owner === 'Document' ? Document : owner.split('.').reduce((x, k) => x[k], window);
      if (!(member in obj)) continue;
      try { call(FRAME); refused[name] = 'went through'; } catch (e) { refused[name] = e.name; }
      try { call('<p class="own">the page\'s own <b>markup</b></p>'); fine[name] = 'went through'; } catch (e) { fine[name] = e.name; }
    }
    return { unknown, refused, fine, frames: window.length + document.querySelectorAll('iframe').length };
  });
  assert.deepEqual(result.unknown, [], 'a markup parser the gate does not know');
  assert.ok(Object.keys(result.refused).length >= 10, JSON.stringify(result.refused));
  for (const [name, answer] of Object.entries(result.refused)) assert.equal(answer, 'NotSupportedError', name);
  for (const [name, answer] of Object.entries(result.fine)) assert.equal(answer, 'went through', name);
  assert.equal(result.frames, 0);
  await clean(page);
});

test('a voice call placed from the chat: ringing, the answer from bob, mute, camera, quality and its stored profile', async () => {
  const page = await open(seed(), { storage: JSON.stringify({ codec: 'vp9', maxBitrate: 800000 }) });
  await openChat(page, C1);
  assert.equal(await page.locator('#chat .bar #btn-call-voice').getAttribute('title'), 'Voice call');
  assert.equal(await page.locator('#btn-call-video').getAttribute('title'), 'Video call');
  assert.equal(await page.locator('#btn-call-video + #btn-info').count(), 1, 'before the details button');
  await page.locator('#btn-call-voice').click();
  await page.waitForFunction(connectedNow);
  assert.deepEqual(await calls(page, 'call_start'), [{ conversation: C1, video: false }]);
  assert.equal(await page.locator('#call-status').textContent(), 'Ringing…');
  assert.equal(await page.locator('#call-title').textContent(), ALICE + ', ' + BOB);
  assert.equal(await page.locator('#call-cam').textContent(), 'Camera off');
  assert.equal(await page.locator('#call-quality').textContent(), 'Auto');
  // The room's options follow the stored profile.
  const opts = await room(page, (r) => ({ ...r.options, e2ee: Object.keys(r.options.e2ee).sort() }));
  assert.deepEqual(opts, {
    adaptiveStream: { pauseVideoInBackground: false }, dynacast: true,
    publishDefaults: { simulcast: true, videoCodec: 'vp9', dtx: true, red: false, videoEncoding: { maxBitrate: 800000, maxFramerate: 30 } },
    audioCaptureDefaults: { echoCancellation: true, noiseSuppression: true, autoGainControl: true }, e2ee: ['keyProvider', 'worker'],
  });
  // The keys of a placed call: this device's one epoch, its key the send key.
  const start = await page.evaluate(() => window.__fake.st.callTable[0]);
  assert.deepEqual(await room(page, (r) => r.keys.map((k) => [k.participantIdentity, k.keyIndex])), [[start.pid, 1]]);

  // Bob answers: the call is active and counts its time.
  const bobDevice = BOB + '/phone';
  await update(page, start.record.id, { state: 'active', connected_at: '__now', participants: [...start.record.participants, { pid: BOBPID, device: bobDevice, account: BOB, rec_notice: true }] });
  await room(page, (r, id) => r.addRemote(id, { video: false }), BOBPID);
  await page.waitForFunction(() => /^0:0\d$/.test(document.getElementById('call-status').textContent));
  await page.locator('#call-grid .tile[data-key="' + BOBPID + '"]').waitFor();
  assert.equal(await page.locator('#call-grid .tile[data-key="' + BOBPID + '"] .letter').textContent(), 'B');
  await page.waitForFunction((id) => cur.provider.seen.has(id + '\u00001'), BOBPID);

  // Mute and unmute.
  await page.locator('#call-mic').click();
  await page.waitForFunction(() => document.getElementById('call-mic').textContent === 'Unmute');
  await page.locator('#call-mic').click();
  await page.waitForFunction(() => document.getElementById('call-mic').textContent === 'Mute');
  assert.deepEqual(await room(page, (r) => r.micLog), [true, false, true]);
  // The camera: on with the profile's request (its own tile, mirrored), reported; then off.
  await page.locator('#call-cam').click();
  await page.waitForFunction(() => document.getElementById('call-cam').textContent === 'Camera');
  await page.locator('#call-grid .tile[data-key="self"] video.mirror').waitFor();
  assert.deepEqual(await room(page, (r) => r.camLog), [[true, { resolution: { width: 1280, height: 720, frameRate: 30 } }]]);
  assert.deepEqual((await calls(page, 'call_audio_session')).slice(-1), [{ active: true, video: true, speaker: false }]);
  // The quality: 720p, stored with the codec kept, and the camera restarted with the new request.
  await page.locator('#call-quality').click();
  assert.equal(await page.locator('#call-quality').textContent(), '720p');
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('zolt.call.video'))),
    { name: '720p', width: 1280, height: 720, fps: 30, codec: 'vp9', maxBitrate: 800000 });
  await page.waitForFunction(() => window.__rooms[0].localParticipant.getTrackPublication('camera').track.restarts.length === 1);
  assert.deepEqual(await room(page, (r) => r.localParticipant.getTrackPublication('camera').track.restarts),
    [{ resolution: { width: 1280, height: 720, frameRate: 30 } }]);
  for (const want of ['1080p', '1440p', '4K', 'Auto']) {
    await page.locator('#call-quality').click();
    assert.equal(await page.locator('#call-quality').textContent(), want);
  }
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('zolt.call.video'))), { name: 'auto', codec: 'vp9', maxBitrate: 800000 });
  await page.locator('#call-cam').click();
  await page.waitForFunction(() => document.getElementById('call-cam').textContent === 'Camera off');
  assert.deepEqual((await calls(page, 'call_audio_session')).slice(-1), [{ active: true, video: false, speaker: false }]);

  // The backend ends the call (bob hung up): the screen closes without a message.
  await update(page, start.record.id, { state: 'ended', reason: 'hangup' });
  await page.waitForFunction(() => !cur);
  assert.equal(await page.locator('#call-screen').isHidden(), true);
  assert.deepEqual(await alerts(page), []);
  await clean(page);
});

test('a ring shown at start-up, declined; a ring that expires goes by the ring poll', async () => {
  const page = await open(seed({ callTable: [ringEntry({ video: false, group: false, conversation: C1, title: '' })] }),
    { script: { slowAudio: 700 } });
  await page.locator('#call-incoming').waitFor();
  assert.equal(await page.locator('#call-incoming .eyebrow').textContent(), 'Voice call');
  assert.equal(await page.locator('#call-incoming .call-in-title').textContent(), ALICE + ', ' + BOB);
  // The ring tone: 480 Hz at gain 0.05 for 1.2 s, every 3 s while the box is there (3 s from
  // tone to tone, however long the audio engine took to start).
  await page.waitForFunction(() => window.__tones.length >= 2, null, { timeout: 8000 });
  const tones = await page.evaluate(() => window.__tones);
  assert.deepEqual(tones.slice(0, 2).map((t) => [t.hz, Math.round(t.gain * 100) / 100, t.length]), [[480, 0.05, 1.2], [480, 0.05, 1.2]]);
  assert.ok(Math.abs(tones[1].at - tones[0].at - 3000) < 500, JSON.stringify(tones));
  await page.locator('#call-decline').click();
  await page.waitForFunction(() => !document.getElementById('call-incoming'));
  const rang = await page.evaluate(() => window.__tones.length);
  await page.waitForTimeout(3500);
  assert.equal(await page.evaluate(() => window.__tones.length), rang, 'the tone stops with the box');
  assert.deepEqual(await calls(page, 'call_decline'), [{ call: CALL }]);
  assert.equal(await page.evaluate(() => window.__fake.st.callTable[0].record.reason), 'declined');
  // A ring whose time runs out: the next tick ends it and the box goes.
  const late = ringEntry({ id: 'ee'.repeat(16), ring_until: Date.now() + 1500 });
  await ring(page, late);
  await page.locator('#call-incoming').waitFor();
  await page.waitForFunction(() => !document.getElementById('call-incoming'), null, { timeout: 8000 });
  assert.equal(await page.evaluate(() => window.__fake.st.callTable[1].record.reason), 'missed');
  assert.ok((await calls(page, 'calls_tick')).length >= 1);
  assert.deepEqual(await alerts(page), []);
  await clean(page);
});

test('calls that fail: each leaves with its text, hangs up and closes the screen', async () => {
  const cases = [
    [{ script: { connectError: 'Could not join: too MANY participants' } }, 'This call is full (limit 8 people).'],
    [{ script: { connectError: 'websocket closed' } }, 'Could not connect: websocket closed'],
    [{ script: { e2eeOff: true } }, 'End-to-end encryption could not start, so the call was not connected.'],
    [{ script: { mic: { name: 'NotAllowedError', message: 'Permission denied' } } },
      'ZOLT may not use your microphone. Allow it in your system settings and call again. (Permission denied)'],
    [{ fail: 'the call has ended' }, 'The call ended.'],
  ];
  for (const [how, want] of cases) {
    const page = await open(seed(), { script: how.script || {} });
    if (how.fail) await page.evaluate((t) => { window.__fake.fail.call_keys = t; }, how.fail);
    await openChat(page, C1);
    await page.locator('#btn-call-voice').click();
    await page.waitForFunction(() => window.__fake.alerts.length > 0);
    assert.deepEqual(await alerts(page), [want]);
    assert.equal((await calls(page, 'call_hangup')).length, 1, want);
    assert.equal(await page.locator('#call-screen').isHidden(), true, want);
    assert.equal(await page.evaluate(() => cur), null);
    const report = (await calls(page, 'call_report_stats')).find((a) => a.state && a.state.lastError);
    assert.equal(report.state.lastError, want);
    await clean(page);
  }
});

test('hanging up while the room still connects leaves once and tells nothing: the cancelled attempt is no failure', async () => {
  const page = await open(seed(), { script: { connectPending: true } });
  await openChat(page, C1);
  await page.locator('#btn-call-voice').click();
  await page.waitForFunction(() => window.__rooms.length && window.__rooms[window.__rooms.length - 1].connectArgs);
  await page.waitForFunction(() => document.getElementById('call-status').textContent === 'Ringing…');
  await page.locator('#call-hangup').click();
  // the attempt is refused once the room is left; the leaving and anything after it have run
  const told = await page.evaluate(async () => { await callLastLeave; await new Promise((r) => setTimeout(r, 50)); return window.__fake.alerts.slice(); });
  assert.deepEqual(told, []);
  const placed = await page.evaluate(() => window.__fake.st.callTable[0].record.id);
  assert.deepEqual(await calls(page, 'call_hangup'), [{ call: placed }]);
  assert.equal(await page.locator('#call-screen').isHidden(), true);
  assert.equal(await page.evaluate(() => cur), null);
  assert.equal((await calls(page, 'call_report_stats')).some((a) => a.state && a.state.lastError), false);
  await clean(page);
});

test('a machine without a microphone joins muted with "No mic"; a failing start and answer are told', async () => {
  const page = await open(seed(), { script: { mic: { name: 'NotFoundError', message: 'Requested device not found' } } });
  await openChat(page, C1);
  await page.locator('#btn-call-voice').click();
  await page.waitForFunction(() => cur && document.getElementById('call-mic').textContent === 'No mic');
  assert.equal(await page.locator('#call-mic').isDisabled(), true);
  assert.deepEqual(await alerts(page), []);
  await page.locator('#call-hangup').click();
  await page.waitForFunction(() => !cur);
  // The backend refuses: nothing connects.
  await page.evaluate(() => { window.__fake.fail.call_start = 'you are already in a call'; });
  await page.locator('#btn-call-video').click();
  await page.waitForFunction(() => window.__fake.alerts.length === 1);
  await ring(page, ringEntry());
  await page.evaluate(() => { window.__fake.fail.call_accept = 'this call is no longer ringing'; });
  await page.locator('#call-answer').click();
  await page.waitForFunction(() => window.__fake.alerts.length === 2);
  assert.deepEqual(await alerts(page), ['Could not start the call: you are already in a call', 'Could not answer: this call is no longer ringing']);
  assert.equal(await page.evaluate(() => window.__rooms.length), 1);
  assert.equal(await page.locator('#call-incoming').count(), 0);
  await clean(page);
});

test('screen sharing: the picker\'s options, the bar, the engine\'s own stop; a remote screen takes the large tile', async () => {
  const page = await open(seed());
  await answered(page);
  await room(page, (r, id) => r.addRemote(id, { video: false }), BOBPID);
  await page.locator('#call-share').click();
  await page.locator('#call-sharing').waitFor();
  assert.equal(await page.locator('#call-sharing span').textContent(), 'You are sharing your screen');
  assert.equal(await page.locator('#call-share').textContent(), 'Stop sharing');
  assert.deepEqual(await room(page, (r) => r.shareLog), [[true, { audio: false, contentHint: 'detail', resolution: { width: 1920, height: 1080, frameRate: 15 } }]]);
  // The sharer sees the bar, not a mirror of its screen.
  assert.equal(await page.locator('#call-grid .tile.screen').count(), 0);
  // The engine's own stop control ends it.
  await room(page, (r) => r.localParticipant.trackPublications.get('screen_share') && (r.localParticipant.setScreenShareEnabled(false)));
  await page.locator('#call-sharing').waitFor({ state: 'hidden' });
  assert.equal(await page.locator('#call-share').textContent(), 'Share screen');
  // A closed picker changes nothing; a refusal is silent; another failure is told.
  await page.evaluate(() => { window.__script.shareCancel = true; });
  await page.locator('#call-share').click();
  await page.waitForFunction(() => window.__rooms[0].shareLog.length === 3);
  assert.equal(await page.locator('#call-sharing').isHidden(), true);
  await page.evaluate(() => { window.__script.shareCancel = false; window.__script.shareError = { name: 'NotAllowedError', message: 'denied' }; });
  await page.locator('#call-share').click();
  await page.waitForFunction(() => window.__rooms[0].shareLog.length === 4);
  await page.evaluate(() => { window.__script.shareError = { name: 'AbortError', message: 'no capturer' }; });
  await page.locator('#call-share').click();
  await page.waitForFunction(() => window.__fake.alerts.length === 1);
  assert.deepEqual(await alerts(page), ['Could not share the screen: no capturer']);

  // Bob shares his screen: a tile first in the grid, named for him, and the grid marked.
  await room(page, (r, id) => r.addTrack(id, 'video', 'screen_share', r.screenTrack()), BOBPID);
  const screenTile = page.locator('#call-grid .tile.screen');
  await screenTile.locator('video').waitFor();
  assert.equal(await screenTile.getAttribute('data-key'), BOBPID + ':screen');
  assert.equal(await screenTile.locator('.name').textContent(), 'bob · screen');
  assert.equal(await page.locator('#call-grid .tile').first().getAttribute('data-key'), BOBPID + ':screen');
  assert.match(await page.locator('#call-grid').getAttribute('class'), /has-screen/);
  assert.match(await page.locator('#call-grid').getAttribute('class'), /many/);
  assert.equal(await page.locator('#call-grid').evaluate((g) => g.style.getPropertyValue('--people')), '2');
  // Laid out: the screen on the left three quarters, across the people column.
  const boxes = await page.locator('#call-grid .tile').evaluateAll((ts) => ts.map((t) => { const b = t.getBoundingClientRect(); return [b.x, b.y, b.width, b.height]; }));
  assert.ok(boxes[0][2] > 2.5 * boxes[1][2], JSON.stringify(boxes));
  assert.ok(boxes[0][3] > 1.8 * boxes[1][3], JSON.stringify(boxes));
  assert.ok(boxes[1][0] > boxes[0][0] + boxes[0][2] - 1, JSON.stringify(boxes));
  await room(page, (r, id) => r.removeTrack(id, 'screen_share'), BOBPID);
  await page.waitForFunction(() => !document.querySelector('#call-grid .tile.screen'));
  assert.doesNotMatch(await page.locator('#call-grid').getAttribute('class'), /has-screen/);
  await clean(page);
});

async function recordSome(page) {
  await page.locator('#call-rec').click();
  await page.locator('#dlg-call-rec[open]').waitFor();
  assert.match(await page.locator('#dlg-call-rec').textContent(), /Record this call\?Everyone in this call will see that you are recording\./);
  await page.locator('#call-rec-go').click();
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'call_rec_chunk').length >= 2, null, { timeout: 10000 });
}

test('recording: the notice first, chunks with the token in order, the indicator, stopping and saving', async () => {
  const page = await open(seed());
  await answered(page);
  await room(page, (r, id) => r.addRemote(id), BOBPID);
  assert.equal(await page.locator('#call-rec').getAttribute('title'), '');
  await page.locator('#call-rec').click();
  await page.locator('#call-rec-cancel').click();
  await page.waitForTimeout(200);
  assert.deepEqual(await calls(page, 'call_rec_start'), []);
  await recordSome(page);
  const [start] = await calls(page, 'call_rec_start');
  assert.deepEqual(start, { call: CALL, mime: 'video/webm;codecs=vp9,opus' });
  const token = await page.evaluate(() => window.__fake.st.rec.active.token);
  const chunks = await calls(page, 'call_rec_chunk');
  assert.ok(chunks.every((c) => c.headers['x-rec-token'] === token && c.bytes > 0), JSON.stringify(chunks));
  // The recording is a WebM file from its first byte.
  const head = await page.evaluate(() => window.__fake.st.rec.active.chunks.flat().slice(0, 4));
  assert.deepEqual(head, [0x1a, 0x45, 0xdf, 0xa3]);
  assert.equal(await page.locator('#call-rec-ind').textContent(), '● Recording – You');
  assert.equal(await page.locator('#call-rec-ind').getAttribute('title'), 'You is recording this call');
  assert.equal(await page.locator('#call-rec').textContent(), 'Stop recording');
  // Stopping: finished, saved under the call's name, the location noted.
  await page.locator('#call-rec').click();
  await page.locator('#call-note[data-kind="note"]').waitFor();
  const saved = await calls(page, 'call_rec_save');
  assert.equal(saved.length, 1);
  assert.equal(saved[0].token, token);
  assert.match(saved[0].name, /^ZOLT call Team \d{4}-\d\d-\d\d \d\d-\d\d-\d\d$/);
  assert.equal(await page.locator('#call-note span').textContent(), 'Saved to /home/alice/Videos/' + saved[0].name + '.webm');
  assert.deepEqual(await calls(page, 'call_rec_finish'), [{ token }]);
  const sent = (await calls(page, 'call_rec_chunk')).reduce((n, c) => n + c.bytes, 0);
  assert.deepEqual(await page.evaluate(() => window.__fake.st.rec.saved.map((s) => [s.size, s.mime])), [[sent, 'video/webm']]);
  assert.deepEqual(await calls(page, 'call_rec_cancel'), []);
  assert.equal(await page.locator('#call-rec-ind').isHidden(), true);
  assert.equal(await page.locator('#call-rec').textContent(), 'Record');
  await page.locator('#call-note button').click();
  await page.locator('#call-note').waitFor({ state: 'hidden' });
  await clean(page);
});

test('recording: closing the save dialog twice then discarding; an upload failure stops it and offers what was stored', async () => {
  const page = await open(seed());
  await answered(page, { video: false });
  await room(page, (r, id) => r.addRemote(id, { video: false }), BOBPID);
  await page.evaluate(() => { window.__fake.st.rec = { saveAnswers: ['cancel', 'cancel'] }; });
  await recordSome(page);
  assert.equal((await calls(page, 'call_rec_start'))[0].mime, 'audio/webm;codecs=opus', 'a voice call without video records audio');
  await page.locator('#call-rec').click();
  const bar = page.locator('#call-note[data-kind="ask"]');
  await bar.waitFor();
  assert.equal(await bar.locator('span').textContent(), 'The recording is not saved yet.');
  assert.deepEqual(await bar.locator('button').allTextContents(), ['Discard', 'Save…']);
  await bar.locator('button', { hasText: 'Save…' }).click();
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'call_rec_save').length === 2);
  await bar.waitFor();
  await bar.locator('button', { hasText: 'Discard' }).click();
  await page.locator('#call-note[data-kind="note"]').waitFor();
  assert.equal(await page.locator('#call-note span').textContent(), 'Recording discarded.');
  const token = (await calls(page, 'call_rec_finish'))[0].token;
  assert.deepEqual(await calls(page, 'call_rec_cancel'), [{ token }]);

  // The backend refuses the second chunk: the recorder stops, the first is offered with the reason.
  const reason = 'Recording stopped: less than 1 GiB is free on this device';
  await page.evaluate((t) => { window.__fake.st.rec.chunkFail = { after: 1, text: t }; }, reason);
  await page.locator('#call-rec').click();
  await page.locator('#call-rec-go').click();
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'call_rec_save').length === 3, null, { timeout: 10000 });
  await page.locator('#call-note[data-kind="note"]').waitFor();
  const name = (await calls(page, 'call_rec_save'))[2].name;
  assert.equal(await page.locator('#call-note span').textContent(), reason + ' Saved to /home/alice/Videos/' + name + '.weba');
  // The second recording's chunks: the first stored, the second refused, none sent after it.
  const second = await page.evaluate(() => {
    const all = window.__fake.calls;
    const from = all.map((c) => c.cmd).lastIndexOf('call_rec_start');
    return all.slice(from).filter((c) => c.cmd === 'call_rec_chunk').map((c) => c.args.bytes);
  });
  assert.equal(second.length, 2, JSON.stringify(second));
  assert.deepEqual(await page.evaluate(() => window.__fake.st.rec.saved.map((s) => [s.size, s.mime])), [[second[0], 'audio/webm']]);
  await clean(page);
});

test('recording is refused while someone cannot be told; the backend\'s stop for a late joiner stops it', async () => {
  const page = await open(seed());
  const old = { pid: STRANGER, device: 'dave@zolt.test/old', account: 'dave@zolt.test', rec_notice: false };
  await answered(page, { participants: [...ringEntry().record.participants, old] });
  await page.waitForFunction(() => document.getElementById('call-rec').title !== '');
  assert.equal(await page.locator('#call-rec').getAttribute('title'), 'dave@zolt.test\'s ZOLT app is too old to show a recording notice, so this call can\'t be recorded.');
  assert.match(await page.locator('#call-rec').getAttribute('class'), /blocked/);
  await page.locator('#call-rec').click();
  await page.waitForFunction(() => window.__fake.alerts.length === 1);
  assert.deepEqual(await alerts(page), ['dave@zolt.test\'s ZOLT app is too old to show a recording notice, so this call can\'t be recorded.']);
  // He leaves; recording starts; he joins again and the backend has taken this device off the recorders.
  const parts = (await page.evaluate(() => cur.info.participants)).filter((p) => p.pid !== STRANGER);
  await update(page, CALL, { participants: parts });
  await recordSome(page);
  await update(page, CALL, { participants: [...parts, old], recording: [] });
  await page.locator('#call-note[data-kind="note"]').waitFor({ timeout: 10000 });
  assert.match(await page.locator('#call-note span').textContent(),
    /^Recording stopped: dave@zolt\.test joined with a ZOLT app that can't show a recording notice\. Saved to /);
  await clean(page);
});

test('the room\'s own events: reconnecting, the signal, statistics, and the room going away', async () => {
  for (const [reason, want] of [['ROOM_DELETED', 'The call ended.'], ['SERVER_SHUTDOWN', 'Disconnected.']]) {
    const page = await open(seed());
    await answered(page);
    await room(page, (r) => r.emit('Reconnecting'));
    assert.equal(await page.locator('#call-status').textContent(), 'Reconnecting…');
    const before = (await calls(page, 'call_keys')).length;
    await room(page, (r) => r.emit('Reconnected'));
    assert.ok((await calls(page, 'call_keys')).length > before, 'keys again after reconnecting');
    assert.notEqual(await page.locator('#call-status').textContent(), 'Reconnecting…');
    for (const [q, text, warn] of [['poor', 'signal poor', true], ['lost', 'signal lost', true], ['excellent', 'signal good', false]]) {
      await room(page, (r, quality) => r.emit('ConnectionQualityChanged', quality, r.localParticipant), q);
      assert.equal(await page.locator('#call-status').getAttribute('title'), text);
      assert.equal(await page.locator('#call-status').evaluate((e) => e.classList.contains('warn')), warn, text);
    }
    // Statistics every 2 s while in the call: its state, nothing shown.
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'call_report_stats' && c.args.state && c.args.state.call));
    const stat = (await calls(page, 'call_report_stats')).find((a) => a.state && a.state.call);
    assert.equal(stat.state.call, CALL);
    assert.ok(Array.isArray(stat.stats));
    await room(page, (r, why) => r.emit('Disconnected', window.LivekitClient.DisconnectReason[why]), reason);
    await page.waitForFunction(() => window.__fake.alerts.length === 1);
    assert.deepEqual(await alerts(page), [want]);
    assert.deepEqual(await calls(page, 'call_hangup'), [{ call: CALL }]);
    assert.equal(await page.locator('#call-screen').isHidden(), true);
    await clean(page);
  }
});

test('hanging up while recording stops the recorder, and the recording is still finished and saved after the screen closed', async () => {
  const page = await open(seed());
  await answered(page);
  await room(page, (r, id) => r.addRemote(id), BOBPID);
  await recordSome(page);
  const token = await page.evaluate(() => window.__fake.st.rec.active.token);
  await page.locator('#call-hangup').click();
  await page.locator('#call-note[data-kind="note"]').waitFor({ timeout: 10000 });
  assert.equal(await page.locator('#call-screen').isHidden(), true);
  assert.match(await page.locator('#call-note span').textContent(), /^Saved to \/home\/alice\/Videos\/ZOLT call Team /);
  assert.deepEqual(await calls(page, 'call_rec_finish'), [{ token }]);
  assert.deepEqual(await calls(page, 'call_hangup'), [{ call: CALL }]);
  assert.equal(await page.evaluate(() => cur), null);
  await clean(page);
});

test('the layout: tiles fit narrow windows two per row; very small windows keep only the title and the recording indicator', async () => {
  const narrow = await open(seed(), { width: 500, height: 700 });
  await answered(narrow);
  await room(narrow, (r, ids) => { r.addRemote(ids[0]); }, [BOBPID]);
  await update(narrow, CALL, { participants: [...(await narrow.evaluate(() => cur.info.participants)), { pid: STRANGER, device: 'carol@zolt.test/x', account: 'carol@zolt.test', rec_notice: true }] });
  await room(narrow, (r, id) => r.addRemote(id), STRANGER);
  await narrow.locator('#call-grid .tile[data-key="' + STRANGER + '"]').waitFor();
  const boxes = await narrow.locator('#call-grid .tile').evaluateAll((ts) => ts.map((t) => { const b = t.getBoundingClientRect(); return [Math.round(b.x), Math.round(b.y), Math.round(b.width), Math.round(b.bottom)]; }));
  assert.equal(boxes.length, 3);
  assert.equal(boxes[0][1], boxes[1][1], 'two in the first row: ' + JSON.stringify(boxes));
  assert.ok(boxes[2][1] > boxes[0][1], JSON.stringify(boxes));
  assert.ok(boxes.every((b) => b[2] < 250 && b[3] <= 700), JSON.stringify(boxes));
  await clean(narrow);

  const tiny = await open(seed(), { width: 400, height: 500 });
  await answered(tiny);
  await update(tiny, CALL, { recording: [{ device: BOB + '/laptop', account: BOB }] });
  await tiny.waitForFunction(() => document.getElementById('call-rec-ind').textContent === '● Recording – bob');
  assert.equal(await tiny.locator('#call-title').isVisible(), true);
  assert.equal(await tiny.locator('#call-rec-ind').isVisible(), true);
  for (const id of ['#call-controls', '#call-status', '#call-grid .tile.self']) assert.equal(await tiny.locator(id).isVisible(), false, id);
  await clean(tiny);
});

test('hostile names and titles stay text in the incoming box, the call screen and its tiles', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const state = seed();
  state.convs[1].title = evil;
  const page = await open(state);
  await ring(page, ringEntry({ participants: [{ pid: BOBPID, device: '<b>x</b>@zolt.test/d', account: '<b>x</b>@zolt.test', rec_notice: true }] }));
  await page.locator('#call-incoming').waitFor();
  assert.equal(await page.locator('#call-incoming .call-in-title').textContent(), evil);
  await page.locator('#call-answer').click();
  await page.waitForFunction(connectedNow);
  await room(page, (r, id) => r.addRemote(id), BOBPID);
  await page.locator('#call-grid .tile[data-key="' + BOBPID + '"]').waitFor();
  assert.equal(await page.locator('#call-title').textContent(), evil);
  assert.equal(await page.locator('#call-grid .tile[data-key="' + BOBPID + '"] .name').textContent(), '<b>x</b>');
  assert.equal(await page.locator('#call-grid .tile[data-key="' + BOBPID + '"] .letter').textContent(), '<');
  assert.equal(await page.locator('#call-screen img, #call-screen b').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await clean(page);
});

test('the support result as computed when a call first needs it, and what a page that cannot carry calls offers', async () => {
  const cases = [
    [{ noLibrary: true }, 'the call library did not load'],
    [{ script: { noWebRTC: true } }, 'this system\'s web engine has no WebRTC'],
    [{ script: { noGum: true } }, 'this system\'s web engine cannot use the microphone or camera here'],
    [{ script: { noE2EE: true } }, 'this system\'s web engine cannot encrypt call frames'],
    [{}, null],
  ];
  for (const [how, why] of cases) {
    const page = await open(seed(), how);
    // the call library is not read at start: the first ring reads it and tells the backend
    assert.equal(await page.evaluate(() => typeof window.LivekitClient), 'undefined');
    assert.deepEqual(await calls(page, 'call_report_support'), []);
    await ring(page, ringEntry());
    await page.locator('#call-incoming').waitFor();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'call_report_support'));
    const [report] = await calls(page, 'call_report_support');
    assert.deepEqual(report, { ok: why === null, why: why || '', agent: await page.evaluate(() => navigator.userAgent) });
    if (why === null) {
      assert.equal(await page.locator('#call-answer').isEnabled(), true);
      await page.locator('#call-decline').click();
      await clean(page);
      continue;
    }
    // The ring shows why it cannot be answered here, without "Answer".
    assert.equal(await page.locator('#call-incoming p').textContent(), 'This call can\'t be answered here: ' + why
      + ', and no browser engine that can carry calls is installed. Install one (see This device ≡ → Calls), or pick it up on another of your devices.');
    assert.equal(await page.locator('#call-answer').isDisabled(), true);
    assert.equal(await page.evaluate(() => window.__tones.length), 0, 'no ring tone for a call that cannot be answered');
    await page.locator('#call-decline').click();
    // Starting asks the engine again and refuses with the install text.
    await openChat(page, C1);
    await page.locator('#btn-call-video').click();
    await page.waitForFunction(() => window.__fake.alerts.length === 1);
    assert.deepEqual(await alerts(page), ['Calls need a WebRTC engine, and ' + why + '. Install a browser ZOLT can run calls in, then try again (no need to restart ZOLT):\n\n\n\n'
      + 'Messaging keeps working. ZOLT calls are always end-to-end encrypted; they are never offered without it.']);
    assert.deepEqual(await calls(page, 'call_start'), []);
    // The device dialog's row says the same and offers "Check again".
    await page.locator('#btn-me').click();
    await page.locator('#me-calls').waitFor();
    assert.equal(await page.locator('#me-calls h4').textContent(), 'Calls');
    assert.equal(await page.locator('#me-calls p').first().textContent(), 'Calls need a WebRTC engine, and ' + why + '. Install a browser ZOLT can run calls in, then press Check again (no restart needed):');
    assert.equal(await page.locator('#me-calls-again').textContent(), 'Check again');
    await clean(page);
  }
});

test('the device dialog\'s calls row and the virtual-camera setting; the offer when no camera starts', async () => {
  const page = await open(seed({ vcam: { supported: true, on: false, applied: false, sources: ['OBS Virtual Camera', '<i>Cam</i>', 'Third'] } }),
    { script: { camera: { name: 'NotFoundError', message: 'Requested device not found' } } });
  await page.locator('#btn-me').click();
  await page.locator('#me-calls #me-vcam').waitFor();
  assert.equal(await page.locator('#me-calls p').first().textContent(), 'Voice and video calls work on this device, end to end encrypted.');
  assert.equal(await page.locator('#me-calls label.check').textContent(), ' Show virtual cameras (OBS, ManyCam…)');
  assert.equal(await page.locator('#me-vcam').isChecked(), false);
  // A refused change puts the box back and shows why.
  await page.evaluate(() => { window.__fake.fail.calls_set_vcam = 'no LOCALAPPDATA'; });
  await page.locator('#me-vcam').click();
  await page.waitForFunction(() => !document.getElementById('me-vcam').checked);
  assert.equal(await page.locator('#me-calls p.tiny').textContent(), 'no LOCALAPPDATA');
  await page.locator('#me-close').click();
  // A video call without a camera: it goes on with the camera off and offers the virtual cameras.
  await answered(page);
  await page.locator('#call-offer #call-vcam-go').waitFor();
  assert.equal(await page.locator('#call-cam').textContent(), 'Camera off');
  assert.equal(await page.locator('#call-offer p').first().textContent(), 'No camera found. OBS Virtual Camera and 2 more can be used once virtual cameras are shown.');
  await page.locator('#call-vcam-go').click();
  await page.waitForFunction(() => window.__fake.st.vcamRestarted === true);
  assert.deepEqual(await calls(page, 'call_hangup'), [{ call: CALL }]);
  assert.deepEqual((await calls(page, 'calls_set_vcam')).slice(-1), [{ on: true, restart: true }]);
  await clean(page);
});
