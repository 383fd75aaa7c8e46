// Workspaces end to end over two development hosts (alice and bob) and one loopback test server,
// driven from their pages' bridges: a channel creation cut short by SIGKILL leaves nothing half
// made once the host is started again.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-teams.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { bridgeSource, devhost, hostEnv, launchBrowser, startHost, startServer, stopAll, hostCommands } from './devhost-hosts.mjs';

const hosts = {};
const procs = {};
const envs = {};
const pages = {};
let browser;
let server;
let scratch;

async function openHost(who) {
  ({ url: hosts[who], proc: procs[who] } = await startHost(envs[who]));
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.addInitScript(bridgeSource);
  await page.goto(hosts[who] + '/');
  pages[who] = page;
}

// A command through the page's bridge: { value } or { error } with the rejection's text.
const { call, ok, until } = hostCommands(pages);



const admin = (path, body, method = 'POST') => fetch(server.admin + path, {
  method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
}).then((r) => assert.equal(r.status, 200));

const channelsNamed = (list, title) => list.filter((c) => c.kind === 'channel' && c.title === title);

before(async () => {
  assert.ok(devhost, 'ZOLT_DEVHOST names the development host');
  scratch = mkdtempSync(join(tmpdir(), 'zolt-devhost-teams-'));
  server = await startServer();
  browser = await launchBrowser();
  for (const who of ['alice', 'bob']) {
    envs[who] = hostEnv(server, join(scratch, who));
    await openHost(who);
    await ok(who, 'sign_in', { home: 'zolt.test', username: who, password: who + '-password', label: 'Desk' });
  }
});

after(async () => {
  await stopAll(browser);
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

test('a channel creation cut short by SIGKILL leaves nothing half made after the restart', async () => {
  const team = (await ok('alice', 'team_create', { name: 'Ops', topic: '', accounts: ['bob@zolt.test'] })).id;
  await until('bob', 'team', { team }, (v) => v?.channels?.some((c) => c.name === 'general' && c.joined), 'bob is in general');

  // Every send hangs, so the host dies in the middle of the creation, its new group already saved.
  for (const path of ['/v1/send', '/v1/sealed/send'])
    await admin('/faults', { path, count: 50, action: 'delay', delay_ms: 20000 });
  await pages.alice.evaluate((t) => {
    window.__ZOLT__.invoke('team_channel_create', { team: t, name: 'plans', topic: '', public: false, accounts: ['bob@zolt.test'] }).catch(() => {});
  }, team);
  await until('alice', 'conversations', {}, (l) => channelsNamed(l, 'plans').length === 1, 'the new group is saved');
  const ended = new Promise((res) => procs.alice.once('exit', res));
  procs.alice.kill('SIGKILL');
  await ended;
  await admin('/faults', undefined, 'DELETE');
  await pages.alice.context().close();

  await openHost('alice');
  assert.equal((await ok('alice', 'status')).signed_in, true);
  // The group that welcomed nobody is forgotten; bob never gets it; the workspace is whole.
  await until('alice', 'conversations', {}, (l) => channelsNamed(l, 'plans').length === 0, 'the cut channel is forgotten');
  const view = await ok('alice', 'team', { team });
  assert.ok(view.channels.some((c) => c.name === 'general' && c.joined));
  assert.ok(!view.channels.some((c) => c.name === 'plans'));
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal(channelsNamed(await ok('bob', 'conversations'), 'plans').length, 0);

  // Made again, it is whole on both sides.
  const plans = await ok('alice', 'team_channel_create', { team, name: 'plans', topic: '', public: false, accounts: ['bob@zolt.test'] });
  await until('bob', 'conversations', {}, (l) => l.some((c) => c.id === plans && c.active), 'bob is in the new channel');
  assert.equal(channelsNamed(await ok('alice', 'conversations'), 'plans').length, 1);
});
