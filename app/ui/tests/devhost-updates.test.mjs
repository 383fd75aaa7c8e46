// The update commands against the real backend: development hosts with their own settings, called
// over the host's HTTP bridge (no page needed: these commands take no session).
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-updates.test.mjs
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { children, start } from './devhost-hosts.mjs';

const devhost = process.env.ZOLT_DEVHOST;
const scratch = mkdtempSync(join(tmpdir(), 'zolt-devhost-updates-'));

after(() => {
  for (const c of children) c.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
});

// A development host with a home of its own, the given variables and update.json (when given).
async function host(name, vars, updateJson) {
  assert.ok(devhost, 'ZOLT_DEVHOST names the development host');
  const home = join(scratch, name);
  mkdirSync(join(home, 'config', 'example.zolt.desktop'), { recursive: true });
  if (updateJson !== undefined) writeFileSync(join(home, 'config', 'example.zolt.desktop', 'update.json'), updateJson);
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'), ...vars };
  for (const k of ['DBUS_SESSION_BUS_ADDRESS', 'ZOLT_HOME', 'ZOLT_UPDATES', 'ZOLT_UPDATE_CHANNEL'])
    if (!(k in vars)) delete env[k];
  const { url } = await start(devhost, [], env);
  const child = children.at(-1);
  const invoke = async (command, args = {}) => {
    const r = await (await fetch(url + '/invoke', {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ command, args }),
    })).json();
    if (!r.ok) throw new Error(r.error);
    return r.value;
  };
  let seen = 0;
  // The "zolt://update" payloads sent since the last call.
  const updates = async () => {
    const list = await (await fetch(url + '/events?after=' + seen)).json();
    for (const e of list) seen = Math.max(seen, e.seq);
    return list.filter((e) => e.event === 'zolt://update').map((e) => e.payload);
  };
  return { invoke, updates, child };
}

// This build has no update key, so it checks only on a channel named for it.
const named = { ZOLT_UPDATE_CHANNEL: 'stable' };

const idle = {
  state: 'idle', current_version: '0.14.9', version: null, notes: null, reason: null, hint: null, checked_at: null,
  later: false, kind: 'manual', channel: 'stable',
};

test('a .deb copy: its status, a later or an install with nothing ready, and a check that finds no server', async () => {
  // Every connection goes through a proxy that refuses it, as on a computer without a network.
  const h = await host('plain', { ...named, https_proxy: 'http://127.0.0.1:9', HTTPS_PROXY: 'http://127.0.0.1:9', no_proxy: '' });
  assert.deepEqual(await h.invoke('update_status'), idle);
  assert.deepEqual(await h.invoke('update_later'), idle);
  assert.deepEqual(await h.updates(), [idle]);  // emitted even though nothing changed
  assert.deepEqual(await h.invoke('update_apply'), idle);

  const before = Date.now();
  const checked = await h.invoke('update_check');
  assert.equal(checked.state, 'failed');
  assert.equal(checked.reason, 'no connection to the update server');
  assert.ok(checked.checked_at >= before && checked.checked_at <= Date.now() + 1000, String(checked.checked_at));
  const moves = await h.updates();
  assert.deepEqual(moves.map((s) => s.state), ['checking', 'failed']);
  assert.deepEqual(moves[1], checked);
  assert.deepEqual(await h.invoke('update_status'), checked);
});

test('updates turned off or on a bad channel: the check finds the gate closed', async () => {
  const cases = [
    // This build has no update key: it asks no update server unless a channel is named for it.
    [{}, undefined, 'Updates are off in development builds.'],
    [{ ZOLT_UPDATES: 'on' }, '{}', 'Updates are off in development builds.'],
    [{ ZOLT_UPDATES: ' Off ' }, undefined, 'Automatic updates are turned off on this computer (managed install).'],
    [{}, '{"enabled":false}', 'Automatic updates are turned off on this computer (managed install).'],
    [{}, '{"channel":"Nightly"}', 'Update channel "Nightly" is not valid.'],
    [{ ZOLT_UPDATE_CHANNEL: 'a_b' }, '{"channel":"beta"}', 'Update channel "a_b" is not valid.'],
  ];
  let i = 0;
  for (const [vars, file, reason] of cases) {
    const h = await host('off' + i++, vars, file);
    const want = { ...idle, state: 'disabled', reason };
    assert.deepEqual(await h.invoke('update_status'), want);
    assert.deepEqual(await h.invoke('update_check'), want);
    assert.deepEqual(await h.updates(), [want]);
  }
  // Turned on by the variable whatever the file says, on the file's channel.
  const on = await host('on', { ZOLT_UPDATES: 'TRUE' }, '{"enabled":false,"channel":"beta"}');
  assert.deepEqual(await on.invoke('update_status'), { ...idle, channel: 'beta' });
});

test('the catalogue holds the update commands, without arguments', async () => {
  const h = await host('names', {});
  for (const name of ['update_status', 'update_check', 'update_apply', 'update_later'])
    await assert.doesNotReject(h.invoke(name === 'update_check' ? 'update_status' : name));
  await assert.rejects(h.invoke('update_install'), /Command update_install not found/);
});

// A certificate authority made for this run and a certificate for 127.0.0.1 that it signed.
function testAuthority() {
  const dir = join(scratch, 'ca');
  mkdirSync(dir, { recursive: true });
  const ssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  writeFileSync(join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1\n');
  ssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
    '-subj', '/CN=zolt-test-ca', '-keyout', 'ca.key', '-out', 'ca.pem');
  ssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-subj', '/CN=127.0.0.1',
    '-keyout', 'server.key', '-out', 'server.csr');
  ssl('x509', '-req', '-days', '2', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-extfile', 'ext.cnf', '-out', 'server.pem');
  return { ca: join(dir, 'ca.pem'), key: readFileSync(join(dir, 'server.key')), cert: readFileSync(join(dir, 'server.pem')) };
}

// The update feed over HTTPS: "/{name}/updates/{channel}/latest.json" answers the feed named, or the
// fault it names ("status-N", "cut": the answer breaks off, "stall": no answer at all).
async function feedServer(tls, feeds) {
  const seen = [];
  const stalled = [];
  const server = createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    seen.push({ path: req.url, accept: req.headers.accept, agent: req.headers['user-agent'] });
    const name = req.url.split('/')[1];
    if (name === 'stall') { stalled.push(res); return; }
    if (name === 'cut') {
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': '200' });
      res.write('{"version":"0.1');
      setTimeout(() => res.socket.destroy(), 50);
      return;
    }
    if (name.startsWith('status-')) { res.writeHead(Number(name.slice(7))); res.end(); return; }
    if (!(name in feeds)) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(feeds[name]);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = (name) => `https://127.0.0.1:${server.address().port}/${name}/updates`;
  const close = () => { for (const r of stalled) r.socket.destroy(); server.close(); };
  return { seen, base, close };
}

// The feed's server is reached directly, whatever proxy the environment names.
const direct = { no_proxy: '127.0.0.1', NO_PROXY: '127.0.0.1' };

const release = (version, extra = '') => '{"version":"' + version + '","notes":"Faster sync",'
  + '"pub_date":"2026-12-17T19:00:00Z",' + extra
  + '"platforms":{"linux-x86_64":{"url":"https://127.0.0.1:9/zolt.deb","signature":"c2ln"}}}';

test('a check over HTTPS trusted through the test authority: announced, up to date, or the fault it met', async (t) => {
  const tls = testAuthority();
  const feed = await feedServer(tls, {
    newer: release('0.15.0'),
    same: release('v0.14.9'),
    beta: release('0.15.0-beta.1'),
    twice: '{"version":"0.15.0","version":"0.15.1","url":"https://127.0.0.1:9/p","signature":"c2ln"}',
    semver: release('0.15'),
  });
  t.after(feed.close);
  const announced = { ...idle, state: 'available', version: '0.15.0', notes: 'Faster sync' };
  const unreadable = { ...idle, state: 'failed', reason: 'the update feed could not be read' };
  const cases = [
    ['newer', {}, announced],
    ['same', {}, { ...idle, state: 'up_to_date' }],
    ['beta', {}, { ...idle, state: 'up_to_date' }],  // a pre-release is no update on stable
    ['beta', { ZOLT_UPDATE_CHANNEL: 'beta' }, { ...announced, version: '0.15.0-beta.1', channel: 'beta' }],
    ['twice', {}, unreadable],
    ['semver', {}, unreadable],
    ['status-204', {}, { ...idle, state: 'up_to_date' }],
    ['status-500', {}, unreadable],
    ['cut', {}, { ...idle, state: 'failed', reason: 'the update server could not be reached' }],
  ];
  let i = 0;
  for (const [name, vars, want] of cases) {
    const h = await host('feed' + i++, { ...named, ...direct, ZOLT_DEVHOST_UPDATE_BASE: feed.base(name), ZOLT_DEVHOST_UPDATE_CA: tls.ca, ...vars });
    const before = Date.now();
    const got = await h.invoke('update_check');
    assert.ok(got.checked_at >= before && got.checked_at <= Date.now() + 1000, name + ': ' + got.checked_at);
    assert.deepEqual({ ...got, checked_at: null }, want, name);
    assert.deepEqual((await h.updates()).map((s) => s.state), ['checking', want.state], name);
    const asked = feed.seen.at(-1);
    assert.equal(asked.path, `/${name}/updates/${want.channel}/latest.json`, name);
    assert.equal(asked.accept, 'application/json', name);
    assert.match(asked.agent, /^ZOLT\/0\.14\.9 \(linux; .*; x86_64\) updater$/, name);
  }
  // This copy is installed by the package manager: a newer version is announced, never fetched.
  assert.ok(!feed.seen.some((r) => r.path.endsWith('.deb')));
  assert.ok(!existsSync(join(scratch, 'feed0', 'cache', 'example.zolt.desktop', 'updates')));

  // Without the test authority the server is not trusted; an http feed is refused before asking.
  const asked = feed.seen.length;
  const untrusted = await host('untrusted', { ...named, ...direct, ZOLT_DEVHOST_UPDATE_BASE: feed.base('newer') });
  assert.deepEqual({ ...(await untrusted.invoke('update_check')), checked_at: null },
    { ...idle, state: 'failed', reason: 'the update server could not be reached' });
  assert.equal(feed.seen.length, asked, 'the handshake fails before any request');
  const plain = await host('plain-http', { ...named, ...direct, ZOLT_DEVHOST_UPDATE_BASE: feed.base('newer').replace('https:', 'http:'),
    ZOLT_DEVHOST_UPDATE_CA: tls.ca });
  assert.deepEqual({ ...(await plain.invoke('update_check')), checked_at: null },
    { ...idle, state: 'failed', reason: 'The configured updater endpoint must use a secure protocol like `https`.' });
  assert.equal(feed.seen.length, asked);
});

test('a host killed while its check waits starts again idle, and its next check gets through', async (t) => {
  const tls = testAuthority();
  const feed = await feedServer(tls, { newer: release('0.15.0') });
  t.after(feed.close);
  const first = await host('killed', { ...named, ...direct, ZOLT_DEVHOST_UPDATE_BASE: feed.base('stall'), ZOLT_DEVHOST_UPDATE_CA: tls.ca });
  const pending = first.invoke('update_check').catch((e) => e);
  while (!feed.seen.some((r) => r.path.startsWith('/stall/'))) await new Promise((r) => setTimeout(r, 20));
  assert.equal((await first.invoke('update_status')).state, 'checking');
  first.child.kill('SIGKILL');
  await new Promise((r) => first.child.once('exit', r));
  assert.ok((await pending) instanceof Error, 'the killed host gave no answer');

  const again = await host('killed', { ...named, ...direct, ZOLT_DEVHOST_UPDATE_BASE: feed.base('newer'), ZOLT_DEVHOST_UPDATE_CA: tls.ca });
  assert.deepEqual(await again.invoke('update_status'), idle);
  assert.ok(!existsSync(join(scratch, 'killed', 'cache', 'example.zolt.desktop', 'updates')));
  const got = await again.invoke('update_check');
  assert.equal(got.state, 'available');
  assert.equal(got.version, '0.15.0');
});
