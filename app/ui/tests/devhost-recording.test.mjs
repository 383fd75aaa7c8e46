// The recording and virtual-camera commands over the development host's HTTP bridge, as the page
// reaches them: chunks as raw bytes through /invoke-raw with their token header, the refusals of
// each command without a session, and the setting written where LOCALAPPDATA points.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-recording.test.mjs
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { children, start } from './devhost-hosts.mjs';

const devhost = process.env.ZOLT_DEVHOST;
const scratch = mkdtempSync(join(tmpdir(), 'zolt-devhost-recording-'));

after(() => {
  for (const c of children) c.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
});

// A host over a home of its own: one program per data folder.
async function host(name) {
  assert.ok(devhost, 'ZOLT_DEVHOST names the development host');
  const home = join(scratch, name);
  mkdirSync(home, { recursive: true });
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'), LOCALAPPDATA: join(home, 'local') };
  for (const k of ['DBUS_SESSION_BUS_ADDRESS', 'ZOLT_HOME']) delete env[k];
  const { url } = await start(devhost, [], env);
  const answer = async (r) => {
    assert.equal(r.status, 200);
    const j = await r.json();
    return j.ok ? { value: j.value } : { error: j.error };
  };
  const invoke = async (command, args = {}) => answer(await fetch(url + '/invoke', {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ command, args }),
  }));
  const raw = async (command, bytes, token) => answer(await fetch(url + '/invoke-raw?command=' + command, {
    method: 'POST', body: bytes,
    headers: { 'content-type': 'application/octet-stream', ...(token === undefined ? {} : { 'x-rec-token': token }) },
  }));
  return { url, home, invoke, raw };
}

test('recording chunks travel as raw bytes with their token; the rest is refused as the commands say', async () => {
  const h = await host('recording');
  assert.deepEqual(await h.invoke('call_rec_chunk', { data: 'AAAA' }), { error: 'recording chunks are sent as raw bytes' });
  assert.deepEqual(await h.raw('call_rec_chunk', new Uint8Array(10), 'a'.repeat(32)), { error: 'no such recording' });
  assert.deepEqual(await h.raw('call_rec_chunk', new Uint8Array(10)), { error: 'no such recording' });
  assert.deepEqual(await h.raw('call_rec_chunk', new Uint8Array(8 * 1024 * 1024 + 1), 'x'),
    { error: 'recording chunk larger than 8 MiB' });
  assert.deepEqual(await h.raw('no_such_command', new Uint8Array(1)), { error: 'Command no_such_command not found' });
  // Only the page's own kind of call: a form post or a JSON body is not a chunk.
  const refused = await fetch(h.url + '/invoke-raw?command=call_rec_chunk', {
    method: 'POST', headers: { 'content-type': 'text/plain' }, body: 'x',
  });
  assert.equal(refused.status, 403);

  assert.deepEqual(await h.invoke('call_rec_start', { call: 'c1', mime: 'video/webm' }), { error: 'not signed in' });
  assert.deepEqual(await h.invoke('call_rec_finish', { token: 'x' }), { error: 'not signed in' });
  assert.deepEqual(await h.invoke('call_rec_cancel', { token: 'x' }), { value: null });
  assert.deepEqual(await h.invoke('call_rec_save', { token: 'x', name: 'Meeting' }), { error: 'no such recording' });
});

test('the virtual-camera setting is stored under LOCALAPPDATA and applied only at the next start', async () => {
  const h = await host('vcam');
  const before = await h.invoke('calls_vcam');
  // (the host's bridge sorts the keys of the answers it relays)
  assert.deepEqual(Object.keys(before.value).sort(), ['applied', 'on', 'sources', 'supported']);
  assert.equal(before.value.supported, true);
  assert.equal(before.value.on, false);
  const set = await h.invoke('calls_set_vcam', { on: true, restart: false });
  assert.equal(set.value.on, true);
  assert.equal(set.value.applied, false);
  assert.equal(readFileSync(join(h.home, 'local', 'example.zolt.desktop', 'calls.json'), 'utf8'), '{"virtual_cameras":true}');
  assert.match((await h.invoke('calls_set_vcam', { on: true })).error, /restart/);
});
