// The recovery phrase through the real backend: a development host of alice turns backup on from
// the Backup dialog, the phrase written down and checked; then "New phrase" with the upload's
// PUT answered 503, cut before the server takes it, or taken by the server with its answer lost.
// Each time the page shows no words, the phrase alice wrote down stays in force, and after one
// round of her host it still opens the server's copy: a fresh host of hers restores with it. A
// failed "Turn on backup" on bob's host leaves backup off, its set-up offered again.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-backup.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  bridgeSource, devhost, hostCommands, hostEnv, launchBrowser, startHost, startServer, stopAll,
} from './devhost-hosts.mjs';
import { reachModules } from './page-modules.mjs';

let browser;
let server;
let scratch;
const hosts = {};
const pages = {};
const { ok, until } = hostCommands(pages);

const admin = async (method, path, body) => {
  const r = await fetch(server.admin + path, {
    method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(r.ok, `${method} ${path}: ${r.status}`);
  return r.json();
};

async function openHost(who, user) {
  ({ url: hosts[who] } = await startHost(hostEnv(server, join(scratch, who))));
  const context = await browser.newContext({ viewport: { width: 1040, height: 760 } });
  const page = reachModules(await context.newPage());
  await page.addInitScript(bridgeSource);
  // Every "online" the page is told, each after a round of its host's loop.
  await page.addInitScript(() => {
    window.__online = 0;
    window.__ZOLT__.listen('zolt://net', (e) => { if (e.payload === 'online') window.__online += 1; });
  });
  await page.goto(hosts[who] + '/');
  await page.locator('#signin:not(.hidden), #main:not(.hidden)').first().waitFor();
  pages[who] = page;
  await ok(who, 'sign_in', { home: 'zolt.test', username: user, password: user + '-password', label: 'Desk' });
  await page.reload();
  await page.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  if (await page.locator('#dlg-join[open]').count()) await page.click('#jn-cancel');
}

before(async () => {
  assert.ok(devhost, 'ZOLT_DEVHOST names the development host');
  scratch = mkdtempSync(join(tmpdir(), 'zolt-devhost-backup-'));
  server = await startServer();
  browser = await launchBrowser();
  await openHost('alice', 'alice');
  await openHost('bob', 'bob');
});

after(async () => {
  await stopAll(browser);
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

// Turns backup on (or makes a new phrase) in alice's dialog and passes the three-word check: the
// words the person was shown and wrote down.
async function writtenDown(page, button) {
  await page.click(button);
  await page.locator('#bk-words').waitFor({ timeout: 60000 });
  const words = await page.locator('#bk-grid li').allTextContents();
  assert.equal(words.length, 24);
  await page.click('#bk-next');
  const fields = page.locator('#bk-confirm-fields input');
  for (let i = 0; i < 3; i++) {
    const pos = Number(await fields.nth(i).getAttribute('data-pos'));
    await fields.nth(i).fill(words[pos]);
  }
  await page.click('#bk-check');
  await page.locator('#bk-on').waitFor({ timeout: 60000 });
  return words;
}

// One round of alice's host after now: bob writes, her page gets the text from the round that
// applied it, and that round ends with "online".
async function oneRound(conv, n) {
  const text = 'round after the fault ' + n;
  await ok('bob', 'send_text', { conversation: conv, text });
  await until('alice', 'messages', { conversation: conv }, (l) => l.some((m) => m.body === text), 'alice gets bob\'s text');
  const seen = await pages.alice.evaluate(() => window.__online);
  await pages.alice.waitForFunction((s) => window.__online > s, seen, { timeout: 90000 });
}

// Whether `words` open the server's copy: a fresh device of alice restores from it.
async function opensServerCopy(words) {
  const r = await pages.check.evaluate(async (p) => {
    try { return { value: await window.__ZOLT__.invoke('backup_restore', { phrase: p }) }; } catch (e) { return { error: String(e) }; }
  }, words.join(' '));
  return r;
}

test('a new phrase whose upload is refused, cut or loses its answer leaves the written-down phrase opening the server\'s copy', { timeout: 600_000 }, async () => {
  const conv = await ok('alice', 'start_conversation', { accounts: ['bob@zolt.test'], title: '' });
  await until('bob', 'conversations', {}, (l) => l.some((c) => c.id === conv && c.active), 'bob joins');
  await openHost('check', 'alice');

  const page = pages.alice;
  await page.evaluate(() => openBackup());
  await page.locator('#bk-off').waitFor();
  const words = await writtenDown(page, '#bk-enable');
  const faults = [
    { action: 'status', status: 503, error: 'injected fault' },
    { action: 'cut' },
    { action: 'cut_served' },
  ];
  for (const [n, fault] of faults.entries()) {
    await admin('POST', '/faults', { path: '/v1/backup', method: 'PUT', ...fault });
    await page.evaluate(() => { document.getElementById('bk-err').textContent = ''; });
    await page.click('#bk-rotate');
    await page.locator('#bk-err:not(:empty)').waitFor({ timeout: 60000 });
    const shown = await page.locator('#bk-err').textContent();
    assert.equal(await page.locator('#bk-words').isVisible(), false, `${fault.action}: no words shown (${shown})`);
    assert.equal(await page.locator('#bk-on').isVisible(), true);
    assert.deepEqual((await ok('alice', 'backup_phrase')).words, words, fault.action);
    assert.equal((await ok('alice', 'backup_status')).enabled, true);
    await oneRound(conv, n);
    const restored = await opensServerCopy(words);
    assert.equal(restored.error, undefined, `${fault.action}: the written-down words no longer open the server's copy`);
    assert.equal(restored.value.conversations, 1);
  }

  // Without a fault the new phrase takes over, and only it opens the copy from then on.
  await page.click('#bk-close');
  await page.evaluate(() => openBackup());
  await page.locator('#bk-on').waitFor();
  const next = await writtenDown(page, '#bk-rotate');
  assert.notDeepEqual(next, words);
  assert.equal((await opensServerCopy(next)).error, undefined);
  assert.equal((await opensServerCopy(words)).error, 'this recovery phrase does not open the backup');
  await page.click('#bk-close');
});

test('a failed "Turn on backup" leaves backup off, its set-up offered again when the dialog opens', { timeout: 180_000 }, async () => {
  const page = pages.bob;
  await page.evaluate(() => openBackup());
  await page.locator('#bk-off').waitFor();
  await admin('POST', '/faults', { path: '/v1/backup', method: 'PUT', action: 'status', status: 503, error: 'injected fault' });
  await page.click('#bk-enable');
  await page.locator('#bk-err').filter({ hasText: 'server error 503: injected fault' }).waitFor({ timeout: 60000 });
  assert.equal(await page.locator('#bk-off').isVisible(), true);
  await page.click('#bk-close');
  await page.evaluate(() => openBackup());
  await page.locator('#bk-off').waitFor();
  assert.equal(await page.locator('#bk-enable').isVisible(), true);
  assert.deepEqual(await ok('bob', 'backup_status'), { enabled: false, phrase_on_device: false, last_backup: null, bytes: 0 });
  assert.equal(await ok('bob', 'backup_phrase'), null);
  // Turned on again, it works.
  const words = await writtenDown(page, '#bk-enable');
  assert.equal(words.length, 24);
  assert.equal((await ok('bob', 'backup_status')).enabled, true);
});
