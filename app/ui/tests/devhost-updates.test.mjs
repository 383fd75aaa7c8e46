// The update commands against the real backend: development hosts with their own settings, called
// over the host's HTTP bridge (no page needed: these commands take no session).
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-updates.test.mjs
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const devhost = process.env.ZOLT_DEVHOST;
const scratch = mkdtempSync(join(tmpdir(), 'zolt-devhost-updates-'));
const children = [];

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
  const child = spawn(devhost, [], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  const url = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', (l) => resolve(JSON.parse(l).url));
    child.once('exit', (code) => reject(new Error(`the development host ended with ${code}`)));
  });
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
  return { invoke, updates };
}

const idle = {
  state: 'idle', current_version: '0.14.9', version: null, notes: null, reason: null, hint: null, checked_at: null,
  later: false, kind: 'manual', channel: 'stable',
};

test('a .deb copy: its status, a later or an install with nothing ready, and a check that finds no server', async () => {
  // Every connection goes through a proxy that refuses it, as on a computer without a network.
  const h = await host('plain', { https_proxy: 'http://127.0.0.1:9', HTTPS_PROXY: 'http://127.0.0.1:9', no_proxy: '' });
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
