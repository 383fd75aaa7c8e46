// The recovery phrase through the real backend: a development host of alice turns backup on from
// the Backup dialog, the phrase written down and checked; then "New phrase" with the upload's
// PUT answered 503, cut before the server takes it, or taken by the server with its answer lost.
// Each time the page shows no words, the phrase alice wrote down stays in force, and after one
// round of her host it still opens the server's copy: a fresh host of hers restores with it. A
// failed "Turn on backup" on bob's host leaves backup off, its set-up offered again. Carol's host
// killed and her database's log damaged: the start says so and offers the way out, whose "Restore
// from backup phrase" keeps her state aside with its date, signs her in again and puts the
// backup's history into a fresh database; bob's host adds her back, and she writes to him.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-backup.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  bridgeSource, devhost, hostCommands, hostEnv, launchBrowser, serverAdmin, startHost, startServer, stopAll,
} from './devhost-hosts.mjs';
import { reachModules } from './page-modules.mjs';
import { answerQuestion } from './questions.mjs';

let browser;
let server;
let scratch;
const hosts = {};
const pages = {};
const { ok, until } = hostCommands(pages);

const admin = (method, path, body) => serverAdmin(server, method, path, body);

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
  // a new phrase for a backup that is on is asked first
  if (button === '#bk-rotate') await answerQuestion(page, 'yes');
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
    await answerQuestion(page, 'yes');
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

// Where a host keeps its files under the data home `data`: the folder that holds `name`.
function folderHolding(data, name) {
  for (const e of readdirSync(data, { withFileTypes: true, recursive: true })) {
    if (e.name === name) return e.parentPath ?? e.path;
  }
  return null;
}

test('a damaged database: the start says so, and the way out keeps it aside and restores the backup\'s history into a fresh one', { timeout: 480_000 }, async () => {
  const data = join(scratch, 'carol');
  const first = await startHost(hostEnv(server, data));
  const open = async (url) => {
    const context = await browser.newContext({ viewport: { width: 1040, height: 760 } });
    const page = reachModules(await context.newPage());
    await page.addInitScript(bridgeSource);
    await page.goto(url + '/');
    await page.locator('#signin:not(.hidden), #main:not(.hidden)').first().waitFor();
    return page;
  };
  pages.carol = await open(first.url);
  await ok('carol', 'sign_in', { home: 'zolt.test', username: 'carol', password: 'carol-password', label: 'Desk' });
  await pages.carol.reload();
  await pages.carol.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  if (await pages.carol.locator('#dlg-join[open]').count()) await pages.carol.click('#jn-cancel');
  const conv = await ok('carol', 'start_conversation', { accounts: ['bob@zolt.test'], title: '' });
  await until('bob', 'conversations', {}, (l) => l.some((c) => c.id === conv && c.active), 'bob joins');
  for (const text of ['before the damage 1', 'before the damage 2']) await ok('carol', 'send_message', { conversation: conv, text });
  await until('bob', 'messages', { conversation: conv }, (l) => l.some((m) => m.body === 'before the damage 2'), 'bob reads');
  await pages.carol.evaluate(() => openBackup());
  await pages.carol.locator('#bk-off').waitFor();
  const words = await writtenDown(pages.carol, '#bk-enable');
  await pages.carol.click('#bk-close');
  // Bob's host has taken the announcement of her recovery key before her device is lost.
  await new Promise((res) => setTimeout(res, 5000));

  // Killed, and the header of its log damaged on the disk.
  await pages.carol.context().close();
  await new Promise((done) => { first.proc.once('exit', done); first.proc.kill('SIGKILL'); });
  const folder = folderHolding(data, 'state.db');
  assert.ok(folder, 'the host kept a database');
  const log = join(folder, 'state.db-wal');
  const bytes = readFileSync(log);
  for (let i = 0; i < 32; i++) bytes[i] ^= 0x5a;
  writeFileSync(log, bytes);
  const damagedLog = readFileSync(log);

  const again = await startHost(hostEnv(server, data));
  const page = await open(again.url);
  pages.carol = page;
  await page.locator('#si-way').waitFor({ timeout: 60000 });
  assert.equal(await page.locator('#si-way-case').textContent(), 'The history database on this device is damaged.');
  assert.equal(await page.locator('#signin-form').isVisible(), false);
  await page.click('#si-restore');
  await page.locator('#signin-form').waitFor();
  const kept = await page.locator('#si-kept').textContent();
  assert.match(kept, /^A copy was kept in .*\/kept\/\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.$/);
  const keptAt = kept.slice('A copy was kept in '.length, -1);
  assert.deepEqual(readFileSync(join(keptAt, 'state.db-wal')), damagedLog, 'kept as it was found');
  assert.equal(existsSync(join(folder, 'state.db')), false);
  await page.fill('#si-user', 'carol');
  await page.fill('#si-pass', 'carol-password');
  await page.click('#si-go');
  await page.locator('#dlg-restore[open]').waitFor({ timeout: 60000 });
  await page.fill('#rs-text', words.join(' '));
  await page.click('#rs-go');
  await page.locator('#rs-done').waitFor({ timeout: 120000 });
  assert.match(await page.locator('#rs-summary').textContent(), /^Restored 1 conversation and \d+ messages? from your backup/);
  await page.click('#rs-done');
  const history = await ok('carol', 'messages', { conversation: conv });
  for (const text of ['before the damage 1', 'before the damage 2']) assert.ok(history.some((m) => m.body === text), text);

  // Bob's host adds the new device back; it writes, and bob reads.
  await until('carol', 'conversations', {}, (l) => l.some((c) => c.id === conv && c.active), 'carol is added back', 240000);
  await ok('carol', 'send_message', { conversation: conv, text: 'after the way out' });
  await until('bob', 'messages', { conversation: conv }, (l) => l.some((m) => m.body === 'after the way out'), 'bob reads her again');
  await page.context().close();
});
