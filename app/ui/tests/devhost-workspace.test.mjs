// Workspace mode end to end: two development hosts (alice and bob) over one loopback test server,
// alice in the embedded page under the shell's policy. Alice turns the channels view on, answers
// bob's message in a thread with a mention picked from the popup, pins it, and sends a line from
// the task console; bob's device gets each of them.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-workspace.test.mjs
//   (ZOLT_SCREENSHOTS=DIR keeps the screenshot)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { bridgeSource, hostEnv, startHost, startRun, stopAll } from './devhost-hosts.mjs';
import { reachModules } from './page-modules.mjs';

const shots = process.env.ZOLT_SCREENSHOTS;
if (shots) mkdirSync(shots, { recursive: true });
const BOB = 'bob@zolt.test';
const hosts = {};
const pages = {};
let browser;
let server;
let scratch;
let conversation;

const call = (who, command, args = {}) => pages[who].evaluate(async ([c, a]) => {
  try { return { value: await window.__ZOLT__.invoke(c, a) }; } catch (e) { return { error: String(e) }; }
}, [command, args]);

async function ok(who, command, args) {
  const r = await call(who, command, args);
  assert.equal(r.error, undefined, `${who} ${command}: ${r.error}`);
  return r.value;
}

async function until(who, command, args, check, what) {
  const deadline = Date.now() + 60000;
  for (;;) {
    const value = await ok(who, command, args);
    if (check(value)) return value;
    if (Date.now() > deadline) assert.fail(`${who}: ${what}; last ${JSON.stringify(value)}`);
    await new Promise((r) => setTimeout(r, 300));
  }
}

before(async () => {
  ({ scratch, server, browser } = await startRun('ws'));
  for (const who of ['alice', 'bob']) {
    hosts[who] = (await startHost(hostEnv(server, join(scratch, who)))).url;
    const context = await browser.newContext({ viewport: { width: 1280, height: 760 } });
    const page = reachModules(await context.newPage());
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(String(e)));
    await page.addInitScript(bridgeSource);
    await page.addInitScript(() => {
      window.__csp = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(e.violatedDirective + ' ' + e.blockedURI), true);
    });
    await page.goto(hosts[who] + '/');
    await page.locator('#signin:not(.hidden)').waitFor();
    pages[who] = page;
  }
  // bob signs in through the bridge; alice through the page, as a person does.
  await ok('bob', 'sign_in', { home: 'zolt.test', username: 'bob', password: 'bob-password', label: 'Desk' });
  const alice = pages.alice;
  await alice.fill('#si-user', 'alice');
  await alice.fill('#si-pass', 'alice-password');
  await alice.click('#si-go');
  await alice.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  // The join dialog opens by itself once the sign-in is through, after the main view shows.
  await alice.waitForFunction(() => !document.getElementById('si-go').disabled, null, { timeout: 60000 });
  if (await alice.locator('#dlg-join[open]').count()) await alice.click('#jn-cancel');
  conversation = await ok('alice', 'start_conversation', { accounts: [BOB], title: 'Launch' });
  await until('bob', 'conversations', {}, (l) => l.some((c) => c.id === conversation), 'the conversation arrives');
});

after(() => stopAll(browser));

test('the channels view switched on in the page is the account\'s preference', async () => {
  const page = pages.alice;
  await page.click('#btn-me');
  await page.locator('#me-ws-on:not([disabled])').waitFor();
  assert.equal(await page.isChecked('#me-ws-on'), false);
  await page.click('#me-ws-on');
  await page.locator('#ws-side:not(.hidden)').waitFor();
  await page.click('#me-close');
  const prefs = await ok('alice', 'ws_prefs');
  assert.equal(prefs.enabled, true);
  assert.ok(prefs.updated > 0);
  assert.deepEqual(await page.locator('#ws-side .ws-sect-btn').allTextContents(), ['▾ Channels', '▾ Direct messages']);
  await page.locator(`#ws-side section[data-key="direct"] li[data-conv="${conversation}"]`).waitFor();
  // The conversation's own choices as the page sends them are what the backend keeps: starred,
  // and muted until unmuted (2^64 - 1 arrives as a floating-point number).
  await page.locator(`#ws-side li[data-conv="${conversation}"]`).click();
  await page.click('#ws-settings');
  await page.check('#cv-starred');
  await until('alice', 'conversations', {}, (l) => l.find((c) => c.id === conversation).prefs.starred === true, 'starred');
  await page.click('#cv-notify');
  await page.selectOption('#nt-mute', 'forever');
  await page.locator('#nt-state', { hasText: 'Muted until you unmute it.' }).waitFor();
  const muted = (await ok('alice', 'conversations')).find((c) => c.id === conversation).prefs;
  assert.ok(muted.mute_until >= 2 ** 63, String(muted.mute_until));
  assert.equal(muted.starred, true);
  await page.click('#nt-unmute');
  await until('alice', 'conversations', {}, (l) => !l.find((c) => c.id === conversation).prefs.mute_until, 'unmuted');
  await page.locator('#dlg-ws-notify button', { hasText: 'Done' }).click();
  assert.deepEqual(page.errors, []);
});

test('a threaded reply with a mention picked from the popup reaches bob as a mention in the thread', async () => {
  const page = pages.alice;
  const root = await ok('bob', 'send_message', { conversation, text: 'launch at noon?', replyTo: null });
  await page.locator(`#ws-side li[data-conv="${conversation}"]`).click();
  const rootLi = page.locator(`#msgs > li[data-id="${root.id}"]`);
  await rootLi.waitFor({ timeout: 60000 });
  await rootLi.click({ button: 'right' });
  await page.locator('#ctx .ctx-item', { hasText: 'Reply in thread' }).click();
  await page.locator(`#ws-thread-msgs li[data-id="${root.id}"]`).waitFor();
  await page.locator('#ws-thread-text').focus();
  await page.keyboard.type('yes @bo');
  await page.locator('#ws-pop li', { hasText: BOB }).waitFor();
  await page.keyboard.press('Tab');
  await page.keyboard.type('see you there');
  await page.keyboard.press('Enter');
  await page.locator('#ws-thread-msgs > li.ws-count', { hasText: '1 reply' }).waitFor();
  // bob's device: the reply is in the thread, mentions him, and quotes the root.
  const theirs = await until('bob', 'messages', { conversation }, (l) => l.some((m) => m.thread === root.id), 'the reply arrives');
  const reply = theirs.find((m) => m.thread === root.id);
  assert.equal(reply.body, 'yes @bob see you there');
  assert.deepEqual(reply.mentions, [BOB]);
  assert.equal(reply.mentions_me, true);
  assert.equal(reply.reply.id, root.id);
  const thread = await ok('bob', 'thread_messages', { conversation, root: root.id });
  assert.deepEqual(thread.map((m) => m.id), [root.id, reply.id]);
  // In alice's list the reply stays in the thread; the root offers it.
  await page.locator(`#msgs > li[data-id="${root.id}"] .ws-replies`, { hasText: '1 reply' }).waitFor();
  assert.equal(await page.locator(`#msgs > li[data-id="${reply.id}"]`).isVisible(), false);
  if (shots) await page.screenshot({ path: join(shots, 'workspace-devhost-thread.png') });
  // Pinning from the message menu reaches bob's pins.
  await page.keyboard.press('Escape');
  await rootLi.click({ button: 'right' });
  await page.locator('#ctx .ctx-item', { hasText: /^Pin$/ }).click();
  await until('bob', 'pinned_messages', { conversation }, (l) => l.some((m) => m.id === root.id), 'the pin arrives');
  await page.locator(`#msgs > li[data-id="${root.id}"] .ws-pinned`).waitFor();
  assert.equal(await page.locator('#ws-pins').getAttribute('title'), 'Pinned messages (1)');
  assert.deepEqual(page.errors, []);
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
});

test('the console\'s command line is sent as a message of the conversation', async () => {
  const page = pages.alice;
  await page.evaluate((c) => csOpenFor(c), conversation);
  await page.locator('#cs-layer:not(.hidden)').waitFor();
  // Without the task list command the console says so and still talks to the conversation.
  const hint = await page.locator('#cs-hint').textContent();
  assert.ok(hint === '' || hint.startsWith('Could not read the task list: '), hint);
  await page.fill('#cs-input', '/TASKS everything');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('cs-input').value === '');
  const theirs = await until('bob', 'messages', { conversation }, (l) => l.some((m) => m.body === '/tasks'), 'the line arrives');
  const line = theirs.find((m) => m.body === '/tasks');
  assert.equal(line.thread ?? null, null);
  assert.deepEqual(line.mentions ?? [], []);
  await page.keyboard.press('Escape');  // the empty line: back to the list
  await page.keyboard.press('Escape');  // nothing selected: the console closes
  await page.locator('#cs-layer').waitFor({ state: 'hidden' });
  assert.deepEqual(page.errors, []);
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
});
