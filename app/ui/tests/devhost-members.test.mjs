// Changes of members through the real page over development hosts and the loopback test server,
// whose fault switch loses the answer to the commit: the add waits (no failure), the chat says so
// plainly, asking again waits with it and never answers in the MLS library's words, and once the
// server answers the add is done; a start likewise opens one conversation, asked again or not.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-members.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { bridgeSource, devhost, hostEnv, launchBrowser, quiet, startHost, startServer, stopAll, hostCommands } from './devhost-hosts.mjs';
import { reachModules } from './page-modules.mjs';

const pages = {};
let browser;
let server;
let scratch;
let chat;
const { call, ok, until } = hostCommands(pages);

const admin = (path, body, method = 'POST') => fetch(server.admin + path, {
  method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
}).then((r) => assert.equal(r.status, 200));
// Every commit and Welcome is taken by the server, its answer lost on the way.
const loseAnswers = () => admin('/faults', { path: '/v1/send', method: 'POST', action: 'cut_body', count: 1000 });
const WAITS = '\u2026 this finishes when the server answers';

before(async () => {
  assert.ok(devhost, 'ZOLT_DEVHOST names the development host');
  scratch = mkdtempSync(join(tmpdir(), 'zolt-devhost-members-'));
  server = await startServer();
  await admin('/accounts', { home: 'zolt.test', username: 'carol', password: 'carol-password' });
  browser = await launchBrowser();
  for (const who of ['alice', 'bob', 'carol']) {
    const { url } = await startHost(hostEnv(server, join(scratch, who)));
    const page = reachModules(await (await browser.newContext()).newPage());
    await page.addInitScript(bridgeSource);
    await page.goto(url + '/');
    pages[who] = page;
    await ok(who, 'sign_in', { home: 'zolt.test', username: who, password: who + '-password', label: 'Desk' });
  }
  chat = await ok('alice', 'start_conversation', { accounts: ['bob@zolt.test'], title: 'Plans' });
  await until('bob', 'conversations', {}, (l) => l.some((c) => c.id === chat), 'the conversation arrives');
  await pages.alice.reload();
  await pages.alice.locator(`#convs li[data-conv="${chat}"]`).click();
  await pages.alice.waitForFunction((c) => current === c, chat);
});

after(async () => {
  await admin('/faults', undefined, 'DELETE').catch(() => {});
  await stopAll(browser);
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

test('an add whose commit\'s answer is lost waits, says so in the chat, waits again when asked again, and is done once the server answers', async () => {
  const page = pages.alice;
  await quiet(server);
  await loseAnswers();
  try {
    await page.click('#btn-info');
    await page.locator('#dlg-info').waitFor();
    await page.fill('#info-add', 'carol');
    await page.click('#info-add-go');
    await page.locator('#dlg-info').waitFor({ state: 'hidden' });
    const line = 'Adding carol@zolt.test' + WAITS;
    await page.locator('#chat-alert.waiting', { hasText: line }).waitFor({ timeout: 60000 });
    assert.equal(await page.locator('#info-err').textContent(), '');
    // Asked again: the kept commit goes out again, nothing new is committed or claimed.
    assert.deepEqual(await call('alice', 'add_members', { conversation: chat, accounts: ['carol@zolt.test'] }), { value: { waiting: line } });
  } finally {
    await admin('/faults', undefined, 'DELETE');
  }
  // Asked again once the server answers: that same add, done now or already done by the round the
  // wait woke.
  assert.deepEqual(await call('alice', 'add_members', { conversation: chat, accounts: ['carol@zolt.test'] }), { value: null });
  await until('alice', 'conversation_waiting', { conversation: chat }, (v) => v === null, 'the add is done');
  const members = ['alice@zolt.test', 'bob@zolt.test', 'carol@zolt.test'];
  const joined = await until('carol', 'conversations', {}, (l) => l.some((c) => c.id === chat && c.title === 'Plans'), 'carol has the conversation with its title');
  assert.deepEqual(joined.find((c) => c.id === chat).members, members);
  await page.locator(`#convs li[data-conv="${chat}"]`).click();
  await page.locator('#chat-alert').waitFor({ state: 'hidden' });
});

test('a start whose Welcome\'s answer is lost opens its one conversation, which says so; asked again it is the same one', async () => {
  const page = pages.alice;
  await quiet(server);
  const before = (await ok('alice', 'conversations', {})).length;
  await loseAnswers();
  let id;
  try {
    await page.click('#btn-new');
    await page.click('#team-menu button:has-text("New message")');
    await page.fill('#new-who', 'carol');
    await page.fill('#new-title', 'Lunch');
    await page.click('#new-go');
    await page.locator('#dlg-new').waitFor({ state: 'hidden' });
    await page.locator('#chat-alert.waiting', { hasText: 'Starting the conversation with carol@zolt.test' + WAITS }).waitFor({ timeout: 60000 });
    id = await page.evaluate(() => current);
    assert.deepEqual(await call('alice', 'start_conversation', { accounts: ['carol@zolt.test'], title: 'Lunch' }), { value: id });
    assert.equal((await ok('alice', 'conversations', {})).length, before + 1);
  } finally {
    await admin('/faults', undefined, 'DELETE');
  }
  // Once the server answers, the next round sends the Welcome again and the start is done.
  await until('alice', 'conversation_waiting', { conversation: id }, (v) => v === null, 'the start is done');
  await page.locator('#chat-alert').waitFor({ state: 'hidden' });
  await until('carol', 'conversations', {}, (l) => l.some((c) => c.id === id && c.title === 'Lunch'), 'carol has the conversation with its title');
  assert.equal((await ok('alice', 'conversations', {})).length, before + 1);
  assert.equal((await ok('carol', 'conversations', {})).filter((c) => c.title === 'Lunch').length, 1);
});
