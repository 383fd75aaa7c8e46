// The call screen's rules under Node: the running time and status line, names and titles, the
// recording's block reasons, indicator, file name and media type, the recording frame's layout,
// the order in which keys are put, the video profile and the support result.
//
//   node --test calls-helpers.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { runScripts } from './page-scripts.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..');
const plain = (v) => JSON.parse(JSON.stringify(v));

// The shell's helpers and the call screen in one bare context, as the page loads them.
function load() {
  const context = vm.createContext({ window: {}, navigator: { userAgent: 'node' }, Intl, console, Math, Date, JSON });
  runScripts(context, ['app.js', 'events.js', 'calls.js']);
  return (code) => vm.runInContext(code, context);
}
const run = load();

const ME = 'alice@zolt.test/desktop-1';
const part = (pid, device, account, notice = true) => ({ pid, device, account, rec_notice: notice });

test('running time: minutes not wrapped and two-digit seconds, never negative', () => {
  const callDuration = run('callDuration');
  for (const [ms, want] of [[0, '0:00'], [999, '0:00'], [1000, '0:01'], [59999, '0:59'], [60000, '1:00'], [65000, '1:05'],
    [3599000, '59:59'], [3600000, '60:00'], [7265000, '121:05'], [-5000, '0:00']]) {
    assert.equal(callDuration(ms), want, String(ms));
  }
});

test('status line: the running time of an active call, people in a group call, ringing or connecting', () => {
  const callStatus = run('callStatus');
  const now = 1_000_000;
  for (const [info, remotes, want] of [
    [{ state: 'active', connected_at: now - 65000, group: false }, 1, '1:05'],
    [{ state: 'active', connected_at: now - 65000, group: true }, 2, '1:05 · 3 people'],
    [{ state: 'active', connected_at: now - 1000, group: true }, 0, '0:01 · 1 person'],
    [{ state: 'active', connected_at: 0, group: false }, 1, 'Connecting…'],
    [{ state: 'outgoing', connected_at: 0 }, 0, 'Ringing…'],
    [{ state: 'ringing', connected_at: 0 }, 0, 'Connecting…'],
    [null, 0, 'Connecting…'],
  ]) assert.equal(callStatus(info, remotes, now), want, JSON.stringify(info));
});

test('names come from the announced participants only; the title falls back in its order', () => {
  const participantName = run('participantName');
  const callTitle = run('callTitle');
  const info = { title: 'stored', participants: [part('p1', 'bob@zolt.test/laptop', 'bob@zolt.test'), part('p2', 'carol@zolt.test/x', '')] };
  assert.equal(participantName(info, 'p1'), 'bob');
  assert.equal(participantName(info, 'p2'), 'carol', 'the device when the account is empty');
  assert.equal(participantName(info, 'p3'), null, 'not announced');
  assert.equal(participantName(null, 'p1'), null);
  for (const [conv, inf, want] of [
    [{ title: 'Team', members: ['a', 'b'] }, info, 'Team'],
    [{ title: '', members: ['a@x', 'b@x'] }, info, 'a@x, b@x'],
    [{ title: '', members: [] }, info, 'stored'],
    [null, info, 'stored'],
    [null, { title: '' }, 'Call'],
  ]) assert.equal(callTitle(inf, conv), want);
});

test('the incoming box names the kind of call', () => {
  const incomingKind = run('incomingKind');
  for (const [video, group, want] of [[false, false, 'Voice call'], [true, false, 'Video call'], [false, true, 'Voice group call'], [true, true, 'Video group call']]) {
    assert.equal(incomingKind({ video, group }), want);
  }
});

test('why a call cannot be recorded, in the order of the checks; one account is named once', () => {
  const recBlock = run('recBlock');
  const ok = { recorder: true, mix: true };
  const active = (participants) => ({ state: 'active', participants });
  const mine = part('m', ME, 'alice@zolt.test', true);
  for (const [info, engine, want] of [
    [active([mine]), { recorder: false, mix: true }, 'This system\'s web engine can\'t record (no MediaRecorder).'],
    [active([mine]), { recorder: true, mix: false }, 'This system\'s web engine can\'t mix the call\'s audio for a recording.'],
    [{ state: 'outgoing', participants: [mine] }, ok, 'Recording can start once someone has joined.'],
    [active([mine, part('b', 'bob@zolt.test/l', 'bob@zolt.test', false)]), ok,
      'bob@zolt.test\'s ZOLT app is too old to show a recording notice, so this call can\'t be recorded.'],
    [active([mine, part('b', 'bob@zolt.test/l', 'bob@zolt.test', false), part('b2', 'bob@zolt.test/p', 'bob@zolt.test', false)]), ok,
      'bob@zolt.test\'s ZOLT app is too old to show a recording notice, so this call can\'t be recorded.'],
    [active([mine, part('b', 'bob@zolt.test/l', 'bob@zolt.test', false), part('c', 'carol/x', '', false)]), ok,
      'bob@zolt.test, carol/x\'s ZOLT apps are too old to show a recording notice, so this call can\'t be recorded.'],
    [active([part('m', ME, 'alice@zolt.test', false), part('b', 'bob@zolt.test/l', 'bob@zolt.test', true)]), ok, null],
  ]) assert.equal(recBlock(info, ME, engine), want);
});

test('the recording indicator names "You" and the others before "@"; its tooltip the accounts', () => {
  const recIndicator = run('recIndicator');
  assert.equal(recIndicator({ recording: [] }, ME), null);
  assert.deepEqual(plain(recIndicator({ recording: [{ device: ME, account: 'alice@zolt.test' }] }, ME)),
    { text: '● Recording – You', title: 'You is recording this call' });
  assert.deepEqual(plain(recIndicator({ recording: [{ device: ME, account: 'alice@zolt.test' }, { device: 'bob@zolt.test/l', account: 'bob@zolt.test' }, { device: 'dev/x', account: '' }] }, ME)),
    { text: '● Recording – You, bob, dev/x', title: 'You, bob@zolt.test, dev/x are recording this call' });
});

test('a saved recording\'s name: local date and time, runs of unsafe characters as one space, at most 120 characters', () => {
  const recFileName = run('recFileName');
  const d = new Date(2026, 0, 2, 3, 4, 5);
  for (const [title, want] of [
    ['Team', 'ZOLT call Team 2026-01-02 03-04-05'],
    ['a/b:c', 'ZOLT call a b c 2026-01-02 03-04-05'],
    ['x\\\\//::**??""<<>>||y', 'ZOLT call x y 2026-01-02 03-04-05'],
  ]) assert.equal(recFileName(title, d), want);
  const long = recFileName('t'.repeat(200), d);
  assert.equal(long.length, 120);
  assert.ok(long.startsWith('ZOLT call ttt'));
});

test('the recording\'s media type: the first the recorder takes, video first when there is video', () => {
  const recMime = run('recMime');
  const only = (...types) => (t) => types.includes(t);
  for (const [video, supported, want] of [
    [true, () => true, 'video/webm;codecs=vp9,opus'],
    [true, only('video/webm', 'audio/webm'), 'video/webm'],
    [true, only('video/mp4', 'audio/ogg;codecs=opus'), 'video/mp4'],
    [true, only('audio/ogg;codecs=opus'), 'audio/ogg;codecs=opus'],
    [false, () => true, 'audio/webm;codecs=opus'],
    [false, only('video/webm', 'audio/mp4'), 'audio/mp4'],
    [false, only('video/webm'), null],
  ]) assert.equal(recMime(video, supported), want);
});

test('the recording frame: ceil(√(n·w/h)) columns (at most n) row by row; screens in the left 78 %', () => {
  const gridCells = run('gridCells');
  const frameCells = run('frameCells');
  assert.deepEqual(plain(gridCells(0, 0, 0, 1280, 720)), []);
  // √1.78 → 2 columns, but one tile fills its box
  assert.deepEqual(plain(gridCells(1, 0, 0, 1280, 720)), [{ x: 0, y: 0, w: 1280, h: 720 }]);
  assert.deepEqual(plain(gridCells(2, 0, 0, 1280, 720)).map((c) => [c.x, c.w, c.h]), [[0, 640, 720], [640, 640, 720]]);
  const four = plain(gridCells(4, 0, 0, 1200, 600));  // √8 → 3 columns, 2 rows
  assert.deepEqual(four, [{ x: 0, y: 0, w: 400, h: 300 }, { x: 400, y: 0, w: 400, h: 300 }, { x: 800, y: 0, w: 400, h: 300 }, { x: 0, y: 300, w: 400, h: 300 }]);
  const tall = plain(gridCells(3, 100, 0, 300, 900));  // √1 → 1 column, 3 rows
  assert.deepEqual(tall.map((c) => [c.x, c.y, c.w, c.h]), [[100, 0, 300, 300], [100, 300, 300, 300], [100, 600, 300, 300]]);
  const mixed = plain(frameCells(1, 2, 1280, 720));
  assert.deepEqual(mixed.screens, [{ x: 0, y: 0, w: 998, h: 720 }]);
  assert.deepEqual(mixed.people.map((c) => [c.x, c.w]), [[998, 282], [998, 282]]);
  assert.deepEqual(mixed.people.map((c) => c.y), [0, 360]);
  const screensOnly = plain(frameCells(2, 0, 1280, 720));
  assert.deepEqual(screensOnly.screens.map((c) => c.w), [640, 640]);
  assert.deepEqual(screensOnly.people, []);
  assert.deepEqual(plain(frameCells(0, 1, 1280, 720)), { screens: [], people: [{ x: 0, y: 0, w: 1280, h: 720 }] });
});

test('keys are put others first, then this device\'s other indexes, its send key last', () => {
  const keyOrder = run('keyOrder');
  const k = (pid, index) => ({ pid, index, key: pid + index });
  const keys = { send_index: 1, keys: [k('me', 1), k('bob', 1), k('carol', 1), k('me', 2), k('bob', 2), k('carol', 2)] };
  assert.deepEqual(plain(keyOrder(keys, 'me')).map((x) => x.pid + x.index), ['bob1', 'carol1', 'bob2', 'carol2', 'me2', 'me1']);
  const newest = { send_index: 2, keys: [k('me', 1), k('bob', 1), k('me', 2), k('bob', 2)] };
  assert.deepEqual(plain(keyOrder(newest, 'me')).map((x) => x.pid + x.index), ['bob1', 'bob2', 'me1', 'me2']);
  assert.deepEqual(plain(keyOrder({ send_index: 0, keys: [] }, 'me')), []);
});

test('the video profile: read from local storage, cycled through the qualities keeping its codec', () => {
  const loadProfile = run('loadProfile');
  const nextProfile = run('nextProfile');
  const profileLabel = run('profileLabel');
  const captureRequest = run('captureRequest');
  const store = (text) => ({ getItem: (k) => (k === 'zolt.call.video' ? text : null) });
  assert.deepEqual(plain(loadProfile(store(null))), {});
  assert.deepEqual(plain(loadProfile(store('not json'))), {});
  assert.deepEqual(plain(loadProfile(store('[1]'))), {});
  assert.deepEqual(plain(loadProfile(store('{"name":"720p","codec":"vp9"}'))), { name: '720p', codec: 'vp9' });
  let p = { codec: 'h264' };
  const seen = [];
  for (let i = 0; i < 5; i++) { p = nextProfile(p); seen.push(profileLabel(p)); assert.equal(p.codec, 'h264'); }
  assert.deepEqual(seen, ['720p', '1080p', '1440p', '4K', 'Auto']);
  assert.deepEqual(plain(nextProfile({ name: '1080p' })), { name: '1440p', width: 2560, height: 1440, fps: 30 });
  assert.deepEqual(plain(captureRequest({})), { resolution: { width: 1280, height: 720, frameRate: 30 } });
  assert.deepEqual(plain(captureRequest({ width: 3840, height: 2160, fps: 24 })), { resolution: { width: 3840, height: 2160, frameRate: 24 } });
});

test('the support result, in the order of its checks', () => {
  const supportResult = run('supportResult');
  const lk = (e2ee) => ({ Room: function Room() {}, isE2EESupported: () => e2ee });
  const full = { LivekitClient: lk(true), RTCPeerConnection: function () {}, navigator: { mediaDevices: { getUserMedia() {} } } };
  for (const [over, want] of [
    [{}, { ok: true, why: '' }],
    [{ LivekitClient: undefined }, { ok: false, why: 'the call library did not load' }],
    [{ RTCPeerConnection: undefined }, { ok: false, why: 'this system\'s web engine has no WebRTC' }],
    [{ navigator: {} }, { ok: false, why: 'this system\'s web engine cannot use the microphone or camera here' }],
    [{ LivekitClient: lk(false) }, { ok: false, why: 'this system\'s web engine cannot encrypt call frames' }],
    [{ LivekitClient: { Room() {}, isE2EESupported: () => { throw new Error('x'); } } }, { ok: false, why: 'this system\'s web engine cannot encrypt call frames' }],
    [{ LivekitClient: undefined, RTCPeerConnection: undefined }, { ok: false, why: 'the call library did not load' }],
  ]) assert.deepEqual(plain(supportResult({ ...full, ...over })), want, JSON.stringify(Object.keys(over)));
});

test('a full room, and a missing device as opposed to a refusal', () => {
  const isFullText = run('isFullText');
  const noDevice = run('noDevice');
  for (const [t, want] of [['room is FULL', true], ['max participants reached', true], ['Too Many people', true], ['TOO MANY', true],
    ['could not establish pc connection', false], ['maximum', false]]) assert.equal(isFullText(t), want, t);
  for (const [e, want] of [[{ name: 'NotFoundError' }, true], [{ name: 'OverconstrainedError' }, true], [{ name: 'Error', message: 'Requested device not found' }, true],
    [{ message: 'no device available' }, true], [{ name: 'NotAllowedError', message: 'Permission denied' }, false], ['plain refusal', false]]) {
    assert.equal(noDevice(e), want, JSON.stringify(e));
  }
});
