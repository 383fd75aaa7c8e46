// Files copied to the clipboard reach a conversation through the share-in chooser; a host killed
// while the chooser waits sends nothing after its restart and shows no share that is gone; and the
// device dialog shows the real update and push status: the page over two development hosts and
// the loopback test server.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-share.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { hostCommands, hostPage, signInHosts, startHost, startRun, stopAll, withBob } from './devhost-hosts.mjs';

const hosts = {};
const procs = {};
const envs = {};
const pages = {};
let browser;
let server;
let scratch;
let chat;

async function openHost(who) {
  ({ url: hosts[who], proc: procs[who] } = await startHost(envs[who]));
  pages[who] = await hostPage(browser, hosts[who]);
}

const { call, ok, until } = hostCommands(pages);



const platform = (who, answers) => fetch(hosts[who] + '/platform', {
  method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(answers),
}).then((r) => r.json());

before(async () => {
  ({ scratch, server, browser } = await startRun('share'));
  await signInHosts({ scratch, server }, pages, ['alice', 'bob'], openHost, envs);
  [chat] = await withBob(pages, 'shared');
  // The main screen, now that the session is there.
  await pages.alice.reload();
  await pages.alice.locator(`#convs li[data-conv="${chat}"]`).waitFor();
});

after(() => stopAll(browser));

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

test('a host killed while the chooser waits sends nothing after its restart and shows no share that is gone', async () => {
  const attachments = async () => (await ok('bob', 'messages', { conversation: chat })).filter((m) => m.att);
  const before = (await attachments()).length;
  const copied = join(scratch, 'copied', 'report.txt');
  writeFileSync(copied, 'the report');
  // The shares the page takes, with their staged tokens.
  const shares = [];
  const seen = [];
  pages.alice.on('response', (r) => {
    if (!r.url().endsWith('/invoke') || !String(r.request().postData()).includes('"share_pending"')) return;
    seen.push(r.json().then((a) => { if (a.ok && a.value) shares.push(a.value); }, () => {}));
  });
  await platform('alice', { clipboard: [copied] });
  await pages.alice.evaluate(() => { document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: new DataTransfer() })); });
  await pages.alice.locator('#dlg-pick[open]').waitFor();
  assert.equal(await pages.alice.locator('#pick-title').textContent(), 'Share: report.txt');
  for (let i = 0; i < 100 && !shares.length; ++i) {
    await Promise.all(seen);
    if (!shares.length) await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(shares.length, 1);
  assert.deepEqual(shares[0].items.map((i) => i.name), ['report.txt']);
  const token = shares[0].items[0].token;

  const ended = new Promise((res) => procs.alice.once('exit', res));
  procs.alice.kill('SIGKILL');
  await ended;
  // The page of the dead host says that the send failed and keeps the chooser open.
  const dead = pages.alice;
  await dead.locator(`#pick-list li[data-conv="${chat}"]`).click();
  await dead.locator('#pick-go').click();
  await dead.waitForFunction(() => document.getElementById('pick-err').textContent !== '', null, { timeout: 30000 });
  assert.equal(await dead.evaluate(() => document.getElementById('dlg-pick').open), true);
  await dead.context().close();

  await openHost('alice');
  assert.equal((await ok('alice', 'status')).signed_in, true);
  await pages.alice.locator(`#convs li[data-conv="${chat}"]`).waitFor();
  // The share died with the host: nothing waits, no chooser opens, its staged copy is gone
  // cleanly, and the copied file is where it was.
  assert.equal(await ok('alice', 'share_pending'), null);
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(await pages.alice.evaluate(() => document.getElementById('dlg-pick').open), false);
  const stale = await call('alice', 'attachment_send', {
    conversation: chat, token, tag: 'up-share', caption: null, thumb: null,
    w: null, h: null, dur: null, replyTo: null, keep: true,
  });
  assert.match(String(stale.error), /that file is no longer ready; attach it again/);
  assert.equal(readFileSync(copied, 'utf8'), 'the report');
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal((await attachments()).length, before, 'nothing of the share was sent');

  // Pasted again on the new host, it is sent once.
  await platform('alice', { clipboard: [copied] });
  await pages.alice.evaluate(() => { document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: new DataTransfer() })); });
  await pages.alice.locator('#dlg-pick[open]').waitFor();
  await pages.alice.locator(`#pick-list li[data-conv="${chat}"]`).click();
  await pages.alice.locator('#pick-go').click();
  await pages.alice.waitForFunction(() => !document.getElementById('dlg-pick').open, null, { timeout: 60000 });
  const got = await until('bob', 'messages', { conversation: chat },
    (list) => list.filter((m) => m.att).length > before, 'the file arrives');
  await new Promise((r) => setTimeout(r, 3000));
  const after = await attachments();
  assert.equal(after.length, before + 1, JSON.stringify(got.filter((m) => m.att).map((m) => m.att.name)));
  assert.equal(after.at(-1).att.name, 'report.txt');
  assert.equal(await ok('alice', 'share_pending'), null);
  assert.ok(existsSync(copied));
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
