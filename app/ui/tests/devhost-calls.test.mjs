// Calls between two development hosts over one loopback test server, through the commands the
// call screen invokes and the events its hosts send (no page needed: the call screen's media runs
// against a conference server this machine does not have).
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-calls.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { devhost, children, hostEnv, startHost, startServer, hostCommands } from './devhost-hosts.mjs';

let server;
let scratch;
const hosts = {};

async function open(who) {
  const { url, proc } = await startHost(hostEnv(server, join(scratch, who)));
  hosts[who] = { url, proc, seen: 0, calls: [] };
}

async function call(who, command, args = {}) {
  const r = await (await fetch(hosts[who].url + '/invoke', {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ command, args }),
  })).json();
  return r.ok ? { value: r.value } : { error: r.error };
}

const { ok } = hostCommands(null, call);

// Waits for a `call` update on "zolt://events" that `check` accepts; the host's updates so far are
// kept in `calls`.
async function callUpdate(who, check, what) {
  const h = hosts[who];
  const deadline = Date.now() + 60000;
  for (;;) {
    const found = h.calls.find(check);
    if (found) return found;
    if (Date.now() > deadline) assert.fail(`${who}: ${what}; saw ${JSON.stringify(h.calls).slice(0, 400)}`);
    const list = await (await fetch(h.url + '/events?after=' + h.seen)).json();
    for (const e of list) {
      h.seen = Math.max(h.seen, e.seq);
      if (e.event === 'zolt://events') for (const ev of e.payload) if (ev.kind === 'call') h.calls.push(ev.call);
    }
  }
}

async function lines(who, conversation) {
  return (await ok(who, 'messages', { conversation })).filter((m) => m.system).map((m) => m.system);
}

let plans;

before(async () => {
  assert.ok(devhost, 'ZOLT_DEVHOST names the development host');
  scratch = mkdtempSync(join(tmpdir(), 'zolt-devhost-calls-'));
  server = await startServer();
  for (const [who, user] of [['alice', 'alice'], ['bob', 'bob']]) {
    await open(who);
    await ok(who, 'sign_in', { home: 'zolt.test', username: user, password: user + '-password', label: 'Desk' });
  }
  plans = await ok('alice', 'start_conversation', { accounts: ['bob@zolt.test'], title: 'Plans' });
  const deadline = Date.now() + 60000;
  while (!(await ok('bob', 'conversations')).some((c) => c.id === plans)) {
    assert.ok(Date.now() < deadline, 'the Welcome never reached bob');
    await new Promise((r) => setTimeout(r, 200));
  }
});

after(() => {
  for (const c of children) c.kill('SIGTERM');
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

test('alice rings bob, he answers, both hold the same keys, and her hang-up ends it on both', { timeout: 120_000 }, async () => {
  const placed = await ok('alice', 'call_start', { conversation: plans, video: false });
  assert.equal(placed.call.state, 'outgoing');
  assert.match(placed.pid, /^[0-9a-f]{32}$/);
  const ringing = await callUpdate('bob', (c) => c.id === placed.call.id && c.state === 'ringing', 'no ring');
  assert.equal(ringing.initiator, placed.call.initiator);
  assert.deepEqual((await ok('bob', 'calls')).map((c) => c.state), ['ringing']);

  const answered = await ok('bob', 'call_accept', { call: placed.call.id });
  assert.equal(answered.call.state, 'active');
  await callUpdate('alice', (c) => c.id === placed.call.id && c.state === 'active', 'the answer never arrived');
  const mine = await ok('alice', 'call_keys', { call: placed.call.id, pids: [] });
  const theirs = await ok('bob', 'call_keys', { call: placed.call.id, pids: [placed.pid] });
  const byPid = (k) => Object.fromEntries(k.keys.map((x) => [`${x.pid}/${x.index}`, x.key]));
  assert.deepEqual(byPid(mine), byPid(theirs));
  assert.equal(Object.keys(byPid(mine)).length, 2);
  assert.equal(mine.verify, theirs.verify);
  assert.match(mine.verify, /^\d{4} \d{4} \d{4}$/);

  const ended = await ok('alice', 'call_hangup', { call: placed.call.id });
  assert.deepEqual(ended.map((e) => e.kind), ['message', 'call']);
  assert.equal(ended[1].call.reason, 'hangup');
  const over = await callUpdate('bob', (c) => c.id === placed.call.id && c.state === 'ended', 'the hang-up never arrived');
  assert.equal(over.reason, 'hangup');
  assert.match((await lines('bob', plans)).at(-1), /^Voice call · \d+s$/);
  assert.match((await lines('alice', plans)).at(-1), /^Voice call · \d+s$/);
  assert.equal((await call('bob', 'call_keys', { call: placed.call.id, pids: [] })).error, 'the call has ended');
});

test('bob declines; a refused token answer places nothing', { timeout: 120_000 }, async () => {
  const placed = await ok('alice', 'call_start', { conversation: plans, video: true });
  await callUpdate('bob', (c) => c.id === placed.call.id && c.state === 'ringing', 'no ring');
  const no = await ok('bob', 'call_decline', { call: placed.call.id });
  assert.equal(no[0].message.system, 'Video call declined');
  const declined = await callUpdate('alice', (c) => c.id === placed.call.id && c.state === 'ended', 'no decline');
  assert.equal(declined.reason, 'declined');
  assert.equal((await call('bob', 'call_decline', { call: placed.call.id })).error, 'this call is no longer ringing');

  await fetch(server.admin + '/faults', {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ path: '/v1/calls/token', action: 'garbage' }),
  });
  const refused = await call('alice', 'call_start', { conversation: plans, video: false });
  assert.match(refused.error, /^protocol: bad response: /);
  assert.ok((await ok('alice', 'calls')).every((c) => c.state === 'ended'));
});

test('a host killed while its call rings forgets the call; the caller cancels without trouble', { timeout: 120_000 }, async () => {
  const placed = await ok('alice', 'call_start', { conversation: plans, video: false });
  await callUpdate('bob', (c) => c.id === placed.call.id && c.state === 'ringing', 'no ring');
  // Killed once the ring is acknowledged (before that, a restart would ring again).
  const devices = (await (await fetch(server.admin + '/devices')).json()).devices
    .filter((d) => d.device.startsWith('bob@zolt.test/') && d.active);
  const deadline = Date.now() + 30000;
  for (;;) {
    const waiting = await Promise.all(devices.map(async (d) =>
      (await (await fetch(server.admin + '/inbox?device=' + encodeURIComponent(d.device))).json()).items.length));
    if (waiting.every((n) => n === 0)) break;
    assert.ok(Date.now() < deadline, 'the ring was never acknowledged');
    await new Promise((r) => setTimeout(r, 100));
  }
  hosts.bob.proc.kill('SIGKILL');
  await new Promise((r) => hosts.bob.proc.once('exit', r));
  await open('bob');
  assert.equal((await ok('bob', 'status')).signed_in, true);
  assert.ok((await ok('bob', 'calls')).every((c) => c.id !== placed.call.id));
  assert.equal((await call('bob', 'call_accept', { call: placed.call.id })).error, 'not found');
  const cancelled = await ok('alice', 'call_hangup', { call: placed.call.id });
  assert.equal(cancelled[0].message.system, 'Voice call cancelled');
});
