// The backup page in Debian's Chromium over the fake backend: the Backup dialog's phases and
// buttons, the three-word check (Enter and Cancel in it), the confirmations, the status texts, the
// Restore dialog's counter, completions and answers, the chat of a conversation a restored device
// waits to be added back to, and a printed page that holds only the recovery sheet.
//
//   ZOLT_CATALOGUE=build/app/shell/catalogue.json node --test backup.test.mjs
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, mkdtempSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { dirname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { fakeBackend } from './catalogue.mjs';
import { launchPageBrowser } from './page-browser.mjs';
import { reachModules } from './page-modules.mjs';
import { answerQuestion } from './questions.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..');
const ALICE = 'alice@zolt.test';

function seed(backup = {}) {
  return { signedIn: true, account: ALICE, passwords: {}, convs: [], messages: {}, contacts: [], backup };
}

let browser;
before(async () => { browser = await launchPageBrowser(); });
afterEach(async () => { await browser?.settle(); });
after(async () => { await browser?.close(); });

async function open(state, { width = 1040 } = {}) {
  const context = await browser.newContext({ viewport: { width, height: 760 } });
  const page = reachModules(await context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // the engine's own box is never used: every question is in the page's dialog
  page.on('dialog', (d) => { errors.push('the engine\'s ' + d.type() + ' box: ' + d.message()); d.dismiss().catch(() => {}); });
  await page.addInitScript(fakeBackend(state));
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== 'http://page.test') return route.abort();
    // The QR generator is served from npm's copy, as the program embeds it.
    const path = url.pathname === '/assets/qrcode.js'
      ? join(ui, 'vendor', 'node_modules', 'qrcode-generator', 'dist', 'qrcode.js')
      : normalize(join(ui, url.pathname === '/' ? 'index.html' : url.pathname));
    if (!path.startsWith(ui)) return route.abort();
    let body;
    try { body = readFileSync(path); } catch { return route.fulfill({ status: 404, body: '' }); }
    const type = path.endsWith('.js') ? 'text/javascript' : path.endsWith('.css') ? 'text/css'
      : path.endsWith('.svg') ? 'image/svg+xml' : 'text/html';
    return route.fulfill({ status: 200, contentType: type, body });
  });
  await page.goto('http://page.test/index.html');
  await page.locator('#main').waitFor();
  page.errors = errors;
  return page;
}

const visible = (page, id) => page.locator('#' + id).isVisible();
const count = (page, cmd) => page.evaluate((c) => window.__fake.count(c), cmd);
const buttons = async (page) => {
  const out = [];
  for (const id of ['bk-disable', 'bk-close', 'bk-back', 'bk-enable', 'bk-next', 'bk-check', 'bk-done'])
    if (await visible(page, id)) out.push(id);
  return out;
};

test('backup off: the off section with Close and Turn on; set-up shows the words and cannot be left before the check', async () => {
  const page = await open(seed());
  await page.evaluate(() => openBackup());
  await page.locator('#bk-off').waitFor();
  assert.deepEqual(await buttons(page), ['bk-close', 'bk-enable']);
  assert.equal(await page.locator('#bk-title').textContent(), 'Backup');

  await page.click('#bk-enable');
  await page.locator('#bk-words').waitFor();
  assert.equal(await page.locator('#bk-grid li').count(), 24);
  assert.deepEqual(await buttons(page), ['bk-next']);
  assert.equal(await page.locator('#bk-title').textContent(), 'Recovery phrase');
  const words = await page.evaluate(() => window.__fake.st.backup.phrase);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#dlg-backup').evaluate((d) => d.open), true);

  await page.click('#bk-next');
  const fields = page.locator('#bk-confirm-fields input');
  assert.equal(await fields.count(), 3);
  assert.deepEqual(await buttons(page), ['bk-back', 'bk-check']);
  const pos = await fields.evaluateAll((l) => l.map((i) => Number(i.dataset.pos)));
  assert.deepEqual([...pos].sort((a, b) => a - b), pos);
  assert.equal(new Set(pos).size, 3);
  // Three letters of a longer word do not count (a word of three letters is whole in them); two
  // wrong fields give the plural text.
  const short = [0, 1, 2].find((k) => words[pos[k]].length > 3);
  assert.notEqual(short, undefined, 'the three words asked for are all of three letters');
  const [wrong, right] = [0, 1, 2].filter((k) => k !== short);
  await fields.nth(short).fill(words[pos[short]].slice(0, 3));
  await fields.nth(wrong).fill('qqqq');
  await fields.nth(right).fill(words[pos[right]].toUpperCase());
  await page.click('#bk-check');
  const bad = [pos[short], pos[wrong]].sort((a, b) => a - b);
  assert.equal(await page.locator('#bk-err').textContent(),
    `Words #${bad[0] + 1}, #${bad[1] + 1} do not match. Check what you wrote down.`);
  assert.equal(await fields.nth(short).evaluate((i) => i.classList.contains('bad')), true);
  assert.equal(await fields.nth(right).evaluate((i) => i.classList.contains('bad')), false);
  await fields.nth(short).fill(' ' + words[pos[short]].slice(0, 4).toUpperCase());
  await page.click('#bk-check');
  assert.equal(await page.locator('#bk-err').textContent(), `Word #${pos[wrong] + 1} does not match. Check what you wrote down.`);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#dlg-backup').evaluate((d) => d.open), true);
  await fields.nth(wrong).fill(words[pos[wrong]]);
  await page.click('#bk-check');
  await page.locator('#bk-on').waitFor();
  assert.deepEqual(await buttons(page), ['bk-disable', 'bk-close']);
  assert.equal(await page.locator('#bk-grid li').count(), 0);
  assert.equal(await page.locator('#bk-st').textContent(), 'On · encrypted with your recovery phrase');
  assert.match(await page.locator('#bk-last').textContent(), /^just now · /);
  assert.equal(await page.locator('#bk-size').textContent(), '2.0 KB');
  assert.deepEqual(page.errors, []);
});

test('the check: Enter checks from any field, Cancel goes back to the words, still in the set-up', async () => {
  const page = await open(seed());
  await page.evaluate(() => openBackup());
  await page.click('#bk-enable');
  await page.locator('#bk-words').waitFor();
  const words = await page.evaluate(() => window.__fake.st.backup.phrase);
  await page.click('#bk-next');
  const fields = page.locator('#bk-confirm-fields input');
  let pos = await fields.evaluateAll((l) => l.map((i) => Number(i.dataset.pos)));
  // A wrong word: Enter in the first field checks all three and names it.
  await fields.nth(0).fill('qqqq');
  await fields.nth(1).fill(words[pos[1]]);
  await fields.nth(2).fill(words[pos[2]]);
  await fields.nth(0).press('Enter');
  await page.locator('#bk-err').filter({ hasText: `Word #${pos[0] + 1} does not match. Check what you wrote down.` }).waitFor();
  assert.equal(await visible(page, 'bk-confirm'), true);

  // Cancel: the same words again, to be looked up, and the set-up goes on from them.
  await page.click('#bk-back');
  await page.locator('#bk-words').waitFor();
  assert.deepEqual(await page.locator('#bk-grid li').allTextContents(), words);
  assert.deepEqual(await buttons(page), ['bk-next']);
  assert.equal(await page.locator('#bk-title').textContent(), 'Recovery phrase');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#dlg-backup').evaluate((d) => d.open), true);

  await page.click('#bk-next');
  pos = await fields.evaluateAll((l) => l.map((i) => Number(i.dataset.pos)));
  for (let i = 0; i < 3; i++) await fields.nth(i).fill(words[pos[i]]);
  await fields.nth(2).press('Enter');
  await page.locator('#bk-on').waitFor();
  assert.equal(await page.locator('#bk-grid li').count(), 0);
  assert.equal(await count(page, 'backup_enable'), 1);
  assert.deepEqual(page.errors, []);
});

test('a conversation this device waits to be added back to says so, and its composer comes back with the join', async () => {
  const restored = 'a'.repeat(32);
  const removed = 'b'.repeat(32);
  const state = seed();
  state.convs = [
    { id: restored, title: 'Restored', members: ['bob@zolt.test', ALICE], unread: 0, alert: null, active: false, ttl: null, kind: 'group', prefs: { hidden: false } },
    { id: removed, title: 'Removed', members: ['bob@zolt.test', ALICE], unread: 0, alert: 'you were removed from this conversation', active: false, ttl: null, kind: 'group', prefs: { hidden: false } },
  ];
  state.messages[restored] = [{ id: '1'.repeat(16), from: 'bob@zolt.test/pc-1', body: 'from the backup', ts: 1_700_000_000_000, mine: false }];
  const page = await open(state);
  // the line stands where the composer stands, not among the messages
  const line = () => page.locator('#chat-waiting:not(.hidden)').allTextContents();
  const inList = () => page.locator('#msgs li.sys').count();

  await page.click(`#convs li[data-conv="${removed}"]`);
  await page.locator('#chat-waiting:not(.hidden)').waitFor();
  assert.deepEqual(await line(), ['You are no longer in this conversation.']);

  await page.click(`#convs li[data-conv="${restored}"]`);
  await page.locator('#msgs .body', { hasText: 'from the backup' }).waitFor();
  assert.deepEqual(await line(), ['This device is waiting to be added back to this conversation by another member\'s app. ' +
    'You can read it meanwhile; you can write once it is back.']);
  assert.equal(await inList(), 0);
  assert.equal(await visible(page, 'composer'), false);
  const below = await page.evaluate(() => {
    const w = document.getElementById('chat-waiting').getBoundingClientRect();
    const m = document.getElementById('msgs').getBoundingClientRect();
    return w.top >= m.bottom - 1 && w.bottom <= window.innerHeight + 1;
  });
  assert.ok(below, 'the line is under the messages, at the chat\'s foot');

  // A member's device added it back: the round's join event brings the composer, nothing else.
  await page.evaluate((c) => {
    window.__fake.st.convs.find((x) => x.id === c).active = true;
    window.__fake.emit('zolt://events', [{ kind: 'conversation', conversation: c }]);
  }, restored);
  await page.locator('#composer').waitFor();
  assert.deepEqual(await line(), []);
  assert.deepEqual(page.errors, []);
});

test('status texts, the four questions (Cancel calls nothing), show, forget and turn off', async () => {
  const now = Math.floor(Date.now() / 1000);
  const page = await open(seed({ enabled: true, phrase: Array(24).fill('zoo'), last: now - 95 * 60, bytes: 1536 }));
  await page.evaluate(() => openBackup());
  await page.locator('#bk-on').waitFor();
  assert.match(await page.locator('#bk-last').textContent(), /^2 h ago · /);
  assert.equal(await page.locator('#bk-size').textContent(), '1.5 KB');
  assert.equal(await page.locator('#bk-onphone').textContent(), 'Kept on this device (can be shown again)');

  // each question in the page's dialog; Cancel (Enter on it) and Escape both call nothing and
  // give the focus back to the button that asked
  const questions = [
    ['bk-reveal', 'no', 'Show your recovery phrase? Make sure nobody can see your screen.'],
    ['bk-rotate', 'escape', 'Make a new recovery phrase? The backup is re-encrypted with it and the old phrase stops working. Write the new one down.'],
    ['bk-forget', 'no', 'Forget the recovery phrase on this device? Backups keep running, but the phrase can\'t be shown here again. Only do this if it is written down.'],
    ['bk-disable', 'escape', 'Turn off backup and delete the backup on the server? If you then lose this device, your messages cannot be recovered.'],
  ];
  for (const [id, how, question] of questions) {
    await page.focus('#' + id);
    await page.keyboard.press('Enter');
    assert.equal((await answerQuestion(page, how)).question, question);
    assert.equal(await page.evaluate(() => document.activeElement.id), id, id + ': the focus back');
  }
  for (const c of ['backup_phrase', 'backup_new_phrase', 'backup_forget_phrase', 'backup_disable'])
    assert.equal(await count(page, c), 0, c);
  assert.equal(await visible(page, 'bk-on'), true);

  await page.click('#bk-reveal');
  await answerQuestion(page, 'yes');
  await page.locator('#bk-words').waitFor();
  assert.deepEqual(await buttons(page), ['bk-close', 'bk-done']);
  await page.click('#bk-done');
  await page.locator('#bk-on').waitFor();

  await page.click('#bk-forget');
  await answerQuestion(page, 'yes');
  await page.locator('#bk-onphone').filter({ hasText: 'Not on this device (forgotten here)' }).waitFor();
  assert.equal(await visible(page, 'bk-reveal'), false);
  assert.equal(await visible(page, 'bk-forget'), false);
  await page.evaluate(() => window.__fake.st.backup.last = 0);
  await page.click('#bk-now');
  await page.locator('#bk-last').filter({ hasText: 'just now' }).waitFor();
  assert.equal(await page.locator('#bk-now').textContent(), 'Back up now');

  await page.evaluate(() => { window.__fake.fail.backup_disable = 'network: down'; });
  await page.click('#bk-disable');
  await answerQuestion(page, 'yes');
  await page.locator('#bk-err').filter({ hasText: 'network: down' }).waitFor();
  await page.click('#bk-disable');
  await answerQuestion(page, 'yes');
  await page.locator('#bk-off').waitFor();
  assert.deepEqual(page.errors, []);
});

test('the restore dialog: counter, completions from two letters, stale answers dropped, errors shown, then the restore and its summary', async () => {
  const page = await open(seed());
  await page.evaluate(() => openRestore());
  await page.locator('#rs-text').waitFor();
  assert.equal(await page.locator('#rs-count').textContent(), '0 of 24 words');
  await page.locator('#rs-text').pressSequentially('legal w');
  assert.equal(await page.locator('#rs-sugg .chip').count(), 0);
  assert.equal(await page.locator('#rs-count').textContent(), '2 of 24 words');
  // A slow answer to the older request never replaces the newer list.
  await page.evaluate(() => { window.__fake.hold.backup_word_suggestions = true; });
  await page.locator('#rs-text').pressSequentially('i');
  await page.locator('#rs-text').pressSequentially('n');
  await page.waitForFunction(() => window.__fake.held.length === 2);
  await page.evaluate(() => { window.__older = window.__fake.held[0]; window.__fake.held[1].answer(); window.__fake.held = []; });
  await page.waitForFunction(() => document.querySelectorAll('#rs-sugg .chip').length === 2);
  await page.evaluate(() => window.__older.answer());
  await page.waitForTimeout(200);
  assert.deepEqual(await page.locator('#rs-sugg .chip').allTextContents(), ['winner', 'winter']);
  await page.evaluate(() => { window.__fake.hold.backup_word_suggestions = false; });
  await page.click('#rs-sugg .chip >> text=winner');
  assert.equal(await page.inputValue('#rs-text'), 'legal winner ');
  await page.locator('#rs-text').pressSequentially('zo');
  await page.waitForFunction(() => document.querySelectorAll('#rs-sugg .chip').length === 2);  // zoo, zone
  await page.locator('#rs-text').pressSequentially('o');
  await page.waitForFunction(() => window.__fake.count('backup_word_suggestions') >= 5 &&
    document.querySelectorAll('#rs-sugg .chip').length === 0);  // the one word typed in full

  await page.click('#rs-go');
  await page.locator('#rs-err').filter({ hasText: 'a recovery phrase has 24 words; found 3' }).waitFor();
  assert.equal(await count(page, 'backup_restore'), 0);

  // 24 words pass the check; an account without a server copy is told so, and may try again.
  await page.fill('#rs-text', Array(24).fill('zoo').join(' '));
  await page.click('#rs-go');
  await page.locator('#rs-err').filter({ hasText: 'alice@zolt.test has no backup' }).waitFor();
  assert.deepEqual((await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'backup_restore')))[0].args,
    { phrase: Array(24).fill('zoo').join(' ') });
  assert.equal(await page.locator('#rs-go').textContent(), 'Restore');
  assert.equal(await visible(page, 'rs-done'), false);

  // With one: the counts and the backup's date, the phrase cleared, and the list read again.
  const lists = await count(page, 'conversations');
  const created = Date.UTC(2026, 2, 14, 12) / 1000;
  await page.evaluate((c) => { window.__fake.st.restore = { conversations: 1, messages: 7, created: c }; }, created);
  await page.click('#rs-go');
  await page.locator('#rs-done').waitFor();
  const date = await page.evaluate((c) => new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(c * 1000)), created);
  assert.equal(await page.locator('#rs-summary').textContent(),
    'Restored 1 conversation and 7 messages from your backup of ' + date + '. Messages and changes after that time are not in it.');
  // the date comes with its time of day
  assert.match(date, /\d{1,2}:\d{2}/);
  assert.equal(await page.inputValue('#rs-text'), '');
  assert.ok(await count(page, 'conversations') > lists);
  assert.deepEqual(page.errors, []);
});

test('printing the sheet prints only the sheet', async () => {
  const page = await open(seed({ enabled: true, phrase: Array.from({ length: 24 }, (_, i) => ['legal', 'winner', 'thank', 'year'][i % 4]), last: 1, bytes: 9 }));
  await page.evaluate(() => openBackup());
  await page.locator('#bk-on').waitFor();
  await page.click('#bk-reveal');
  await answerQuestion(page, 'yes');
  await page.locator('#bk-words').waitFor();
  // What the print button sets up, then the page as the printer gets it. The button takes its
  // class away again once print returns, so the sheet is rendered after that with the class
  // the printer saw put back.
  await page.evaluate(() => {
    window.print = () => { window.__printed = document.documentElement.classList.contains('printing-phrase'); };
  });
  await page.click('#bk-print');
  await page.waitForFunction(() => window.__printed !== undefined);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('printing-phrase')), false);
  await page.evaluate(() => document.documentElement.classList.add('printing-phrase'));
  await page.emulateMedia({ media: 'print' });
  const dir = mkdtempSync(join(tmpdir(), 'zolt-print-'));
  const pdf = join(dir, 'sheet.pdf');
  writeFileSync(pdf, await page.pdf({ format: 'A4' }));
  const text = execFileSync('pdftotext', ['-layout', pdf, '-']).toString();
  assert.match(text, /ZOLT recovery phrase/);
  assert.match(text, /alice@zolt\.test/);
  assert.match(text, /winner/);
  assert.match(text, /Made .* · https:\/\/zolt\.app/);
  for (const other of ['Backup', 'Show recovery phrase', 'Turn off backup', 'This device', 'Sign in'])
    assert.doesNotMatch(text, new RegExp(other), other);
  assert.equal(await page.evaluate(() => window.__printed), true);
});
