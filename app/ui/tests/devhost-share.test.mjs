// Files copied to the clipboard reach a conversation through the share-in chooser, and the device
// dialog shows the real update and push status: the page over two development hosts and the
// loopback test server.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-share.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { bridgeSource, devhost, hostEnv, launchBrowser, startHost, startServer, stopAll, hostCommands } from './devhost-hosts.mjs';

const hosts = {};
const envs = {};
const pages = {};
let browser;
let server;
let scratch;
let chat;

async function openHost(who) {
  ({ url: hosts[who] } = await startHost(envs[who]));
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.addInitScript(bridgeSource);
  await page.goto(hosts[who] + '/');
  pages[who] = page;
}

const { call, ok, until } = hostCommands(pages);



const platform = (who, answers) => fetch(hosts[who] + '/platform', {
  method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(answers),
}).then((r) => r.json());

before(async () => {
  assert.ok(devhost, 'ZOLT_DEVHOST names the development host');
  scratch = mkdtempSync(join(tmpdir(), 'zolt-devhost-share-'));
  server = await startServer();
  browser = await launchBrowser();
  for (const who of ['alice', 'bob']) {
    envs[who] = hostEnv(server, join(scratch, who));
    await openHost(who);
    await ok(who, 'sign_in', { home: 'zolt.test', username: who, password: who + '-password', label: 'Desk' });
  }
  chat = await ok('alice', 'start_conversation', { accounts: ['bob@zolt.test'], title: 'shared' });
  await until('bob', 'conversations', {}, (list) => list.some((c) => c.id === chat), 'the conversation arrives');
  // The main screen, now that the session is there.
  await pages.alice.reload();
  await pages.alice.locator(`#convs li[data-conv="${chat}"]`).waitFor();
});

after(async () => {
  await stopAll(browser);
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

test('files copied to the clipboard are pasted, chosen for a conversation and arrive there', async () => {
  const page = pages.alice;
  mkdirSync(join(scratch, 'copied'), { recursive: true });
  writeFileSync(join(scratch, 'copied', 'minutes.txt'), 'the minutes of the meeting');
  writeFileSync(join(scratch, 'copied', 'plan.txt'), 'the plan');
  // A folder among the copied files is left out.
  await platform('alice', { clipboard: [join(scratch, 'copied', 'minutes.txt'), join(scratch, 'copied'), join(scratch, 'copied', 'plan.txt')] });
  await page.evaluate(() => { document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: new DataTransfer() })); });
  await page.locator('#dlg-pick[open]').waitFor();
  assert.equal(await page.locator('#pick-title').textContent(), 'Share: minutes.txt, plan.txt');
  await page.locator(`#pick-list li[data-conv="${chat}"]`).click();
  await page.locator('#pick-go').click();
  await page.waitForFunction(() => !document.getElementById('dlg-pick').open, null, { timeout: 60000 });
  assert.equal(await page.locator('#pick-err').textContent(), '');
  const got = await until('bob', 'messages', { conversation: chat },
    (list) => list.filter((m) => m.att).length === 2, 'both files arrive');
  assert.deepEqual(got.filter((m) => m.att).map((m) => m.att.name), ['minutes.txt', 'plan.txt']);
  // The staged files went with the share: nothing waits any more.
  assert.equal(await ok('alice', 'share_pending'), null);
});

test('the device dialog shows the update and push status of the backend', async () => {
  const page = pages.alice;
  await page.locator('#btn-me').click();
  await page.locator('#dlg-me[open]').waitFor();
  const status = await ok('alice', 'update_status');
  assert.ok((await page.locator('#me-upd').textContent()).length > 0);
  if (status.state === 'disabled') assert.equal(await page.locator('#me-upd').textContent(), status.reason);
  assert.equal(await page.locator('#me-push').textContent(),
    'This computer keeps a live connection while ZOLT is open; push wake-ups are for Android.');
  await page.locator('#me-close').click();
});
