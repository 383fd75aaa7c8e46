// A device's data folder put back from an earlier copy, in the real page over two development hosts
// and the loopback test server (no keyring: the server keeps how far the device got): the page
// says in plain words that the data is older, and what the person then types reaches the other
// side, each text once.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-older.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { bridgeSource, hostCommands, signInHosts, startHost, startRun, stopAll, withBob } from './devhost-hosts.mjs';
import { reachModules } from './page-modules.mjs';

const hosts = {};
const procs = {};
const envs = {};
const pages = {};
let browser;
let server;
let scratch;
let chat;
const { ok, until } = hostCommands(pages);

const OLDER = "This device's data is older than what it last did: it was restored from an earlier copy.";

async function open(who) {
  ({ url: hosts[who], proc: procs[who] } = await startHost(envs[who]));
  if (!pages[who]) {
    pages[who] = reachModules(await (await browser.newContext()).newPage());
    await pages[who].addInitScript(bridgeSource);
  }
  await pages[who].goto(hosts[who] + '/');
}

// The host ends as the window does when it closes, and its page with it.
async function close(who) {
  const ended = new Promise((done) => procs[who].once('exit', done));
  procs[who].kill('SIGTERM');
  await ended;
  await pages[who].goto('about:blank');
}

const bodies = (who) => ok(who, 'messages', { conversation: chat }).then((list) => list.map((m) => m.body));
const sent = (who, text) => ok(who, 'send_text', { conversation: chat, text });

before(async () => {
  ({ scratch, server, browser } = await startRun('older'));
  await signInHosts({ scratch, server }, pages, ['alice', 'bob'], open, envs);
  [chat] = await withBob(pages, 'older');
  await sent('alice', 'before the copy');
  await until('bob', 'messages', { conversation: chat }, (l) => l.some((m) => m.body === 'before the copy'), 'the first text');
});

after(() => stopAll(browser));

test('a data folder put back from a copy says so, and the texts typed next all arrive', async () => {
  const folder = join(scratch, 'alice');
  const copy = join(scratch, 'alice-copy');
  await close('alice');
  cpSync(folder, copy, { recursive: true });
  await open('alice');
  for (let i = 0; i < 5; i++) await sent('alice', 'since the copy ' + i);
  await until('bob', 'messages', { conversation: chat }, (l) => l.some((m) => m.body === 'since the copy 4'), 'the texts since the copy');
  await close('alice');
  rmSync(folder, { recursive: true, force: true });
  cpSync(copy, folder, { recursive: true });

  await open('alice');
  const page = pages.alice;
  const warning = page.locator('#older-warn');
  await warning.waitFor({ state: 'visible', timeout: 60000 });
  assert.equal(await warning.textContent(), OLDER);

  // Typed in the composer, as the person does.
  await page.locator(`#convs li[data-conv="${chat}"]`).click();
  await page.waitForFunction((c) => current === c, chat);
  for (let i = 0; i < 5; i++) {
    await page.fill('#text', 'after the restore ' + i);
    await page.click('#send');
    await page.waitForFunction((t) => [...document.querySelectorAll('#msgs li[data-id]')].some((li) => li.textContent.includes(t)),
      'after the restore ' + i, { timeout: 60000 });
  }
  // None of them shown as not sent.
  assert.equal(await page.locator('#msgs li[data-pending] .fail, #msgs li[data-outbox]').count(), 0);
  const got = await until('bob', 'messages', { conversation: chat }, (l) => l.some((m) => m.body === 'after the restore 4'), 'the texts after the restore');
  for (let i = 0; i < 5; i++) assert.equal(got.filter((m) => m.body === 'after the restore ' + i).length, 1, 'after the restore ' + i);
  await sent('bob', 'from bob');
  await until('alice', 'messages', { conversation: chat }, (l) => l.some((m) => m.body === 'from bob'), "bob's answer");
  assert.deepEqual((await bodies('alice')).filter((b) => b === 'since the copy 0'), []);

  // The next start is as new as what the device did: no warning.
  await close('alice');
  await open('alice');
  await page.locator(`#convs li[data-conv="${chat}"]`).waitFor();
  assert.equal((await ok('alice', 'status')).older_copy, false);
  assert.equal(await warning.isVisible(), false);
});
