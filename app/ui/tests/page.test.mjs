// The page in Debian's Chromium (headless) over a fake backend: start, sign-in, layouts, the list
// and chat with live events and the read mark, row actions, dialogs, and text that must stay text.
//
//   ZOLT_CATALOGUE=build/app/shell/catalogue.json node --test page.test.mjs
//   (ZOLT_SCREENSHOTS=DIR keeps screenshots of the main screens)
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdirSync } from 'node:fs';
import { dirname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { fakeBackend } from './catalogue.mjs';
import { launchPageBrowser } from './page-browser.mjs';
import { reachModules } from './page-modules.mjs';
import { listRedrawn } from './reads.mjs';
import { answerQuestion } from './questions.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..');
const shots = process.env.ZOLT_SCREENSHOTS;
if (shots) mkdirSync(shots, { recursive: true });

const ALICE = 'alice@zolt.test';
const C1 = 'a'.repeat(32);
const C2 = 'b'.repeat(32);
const C3 = 'c'.repeat(32);

function seed(over = {}) {
  return {
    signedIn: true,
    account: ALICE,
    passwords: { alice: 'alice-password' },
    convs: [
      { id: C1, title: '', members: [ALICE, 'bob@zolt.test'], unread: 2, alert: null, active: true, ttl: 300, kind: 'direct', prefs: { hidden: false } },
      { id: C2, title: 'Team', members: [ALICE, 'bob@zolt.test', 'carol@zolt.test'], unread: 0, alert: null, active: true, ttl: 90, kind: 'group', prefs: { hidden: false } },
      { id: C3, title: '', members: [ALICE], unread: 0, alert: null, active: true, ttl: null, kind: 'group', prefs: { hidden: false } },
    ],
    messages: {
      [C1]: [{ id: '1'.repeat(16), from: 'bob@zolt.test/laptop-111111', body: 'hi alice', ts: 1_700_000_000_000, mine: false }],
    },
    contacts: [
      { account: 'bob@zolt.test', devices: { 'bob@zolt.test/laptop-111111': { changed_to: null } }, verified: false },
      { account: 'carol@zolt.test', devices: { 'carol@zolt.test/x-222222': { changed_to: 'newkey' } }, verified: false },
    ],
    ...over,
  };
}

let browser;
before(async () => { browser = await launchPageBrowser(); });
afterEach(async () => { await browser?.settle(); });
after(async () => { await browser?.close(); });

// A page over the fake backend; the page's files come from app/ui (or `files`, path -> text, in
// their place), anything else is refused.
async function open(state, { width = 1040, height = 720, clock = false, init = '', files = {} } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = reachModules(await context.newPage());
  const errors = [];
  const fetched = [];  // the paths the page asked for, in order
  page.on('pageerror', (e) => errors.push(String(e)));
  // the engine's own box is never used: every question is in the page's dialog
  page.on('dialog', (d) => { errors.push('the engine\'s ' + d.type() + ' box: ' + d.message()); d.dismiss().catch(() => {}); });
  if (clock) await page.clock.install({ time: new Date('2026-12-16T08:00:00Z') });
  await page.addInitScript(fakeBackend(state) + init);
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== 'http://page.test') return route.abort();
    fetched.push(url.pathname);
    const path = normalize(join(ui, url.pathname === '/' ? 'index.html' : url.pathname));
    if (!path.startsWith(ui)) return route.abort();
    let body = files[url.pathname];
    if (body === undefined) {
      try { body = readFileSync(path); } catch { return route.fulfill({ status: 404, body: '' }); }
    }
    const type = path.endsWith('.js') ? 'text/javascript' : path.endsWith('.css') ? 'text/css'
      : path.endsWith('.svg') ? 'image/svg+xml' : 'text/html';
    return route.fulfill({ status: 200, contentType: type, body });
  });
  await page.goto('http://page.test/index.html');
  await page.waitForLoadState('load');
  page.errors = errors;
  page.fetched = fetched;
  return page;
}

const visible = (page, id) => page.locator('#' + id).isVisible();
const calls = (page, cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const shot = async (page, name) => { if (shots) await page.screenshot({ path: join(shots, name + '.png') }); };

test('start shows the sign-in screen, a bad password keeps what was typed, a good one enters', async () => {
  const page = await open(seed({ signedIn: false, convs: [] }));
  await page.locator('#signin').waitFor();
  assert.equal(await visible(page, 'boot'), false);
  assert.equal(await visible(page, 'main'), false);
  assert.equal(await page.locator('#si-ver').textContent(), 'v0.14.9 · http://127.0.0.1:1');
  assert.equal(await page.inputValue('#si-label'), 'desktop');
  assert.equal(await page.locator('#si-label').getAttribute('maxlength'), '24');
  await shot(page, 'signin');

  await page.fill('#si-user', 'alice');
  await page.fill('#si-pass', 'wrong');
  await page.click('#si-go');
  await page.locator('#si-err').filter({ hasText: 'sign-in' }).waitFor();
  assert.equal(await page.locator('#si-err').textContent(), 'sign-in failed: wrong user name or password');
  assert.equal(await page.inputValue('#si-user'), 'alice');
  assert.equal(await page.inputValue('#si-pass'), 'wrong');
  assert.equal(await page.inputValue('#si-label'), 'desktop');
  assert.equal(await page.locator('#si-go').textContent(), 'Sign in');
  assert.equal(await page.locator('#si-go').isEnabled(), true);

  await page.fill('#si-pass', 'alice-password');
  await page.click('#si-go');
  await page.locator('#main').waitFor();
  assert.deepEqual((await calls(page, 'sign_in'))[1], { home: 'zolt.test', username: 'alice', password: 'alice-password', label: 'desktop' });
  assert.equal(await page.inputValue('#si-pass'), '');
  assert.equal(await visible(page, 'signin'), false);
  await page.locator('#convs-empty').waitFor();  // shown once the list has been read
  assert.deepEqual(page.errors, []);
});

test('with the shell\'s word that no session is kept, the sign-in screen is drawn before the status answer, without the messenger\'s modules', async () => {
  const html = readFileSync(join(ui, 'index.html'), 'utf8').replace('<head>', '<head>\n<meta name="zolt-start" content="signed-out">');
  const page = await open(seed({ signedIn: false, convs: [] }), { files: { '/index.html': html }, init: ';window.__fake.hold.status = true;' });
  await page.locator('#signin:not(.hidden)').waitFor();
  assert.equal(await visible(page, 'boot'), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'si-user');
  // the status is still on its way: the version line waits for it
  assert.equal(await page.evaluate(() => window.__fake.held.length), 1);
  assert.doesNotMatch(await page.locator('#si-ver').textContent(), /127\.0\.0\.1/);
  // nothing of workspaces, calls, backup or the console was read
  const read = page.fetched.filter((p) => p.endsWith('.js')).map((p) => p.slice(1));
  for (const later of laterModules()) assert.ok(!read.includes(later), later + ' was read for the sign-in screen');
  assert.ok(!read.includes(callLibrary()));
  await page.evaluate(() => { window.__fake.hold.status = false; window.__fake.release('status'); });
  await page.waitForFunction(() => document.getElementById('si-ver').textContent === 'v0.14.9 · http://127.0.0.1:1');
  // signing in reads them, and enters
  await page.fill('#si-user', 'alice');
  await page.fill('#si-pass', 'alice-password');
  await page.click('#si-go');
  await page.locator('#main:not(.hidden)').waitFor();
  assert.ok(page.fetched.includes('/teams.js') && page.fetched.includes('/calls.js'));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('after a sign-in with no conversation, only a device of an account that has others is offered the link to one', async () => {
  for (const [others, offered] of [[[], false], [['alice@zolt.test/laptop-aaaaaa'], true]]) {
    const page = await open(seed({ signedIn: false, convs: [], ownDevices: others }));
    await page.locator('#signin:not(.hidden)').waitFor();
    await page.fill('#si-user', 'alice');
    await page.fill('#si-pass', 'alice-password');
    await page.click('#si-go');
    await page.locator('#convs-empty').waitFor();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'link_devices'));
    if (offered) {
      await page.locator('#dlg-join[open]').waitFor();
      assert.equal(await page.locator('#jn-cancel').textContent(), 'Not now');
    } else {
      await page.waitForTimeout(300);
      assert.equal(await page.locator('#dlg-join[open]').count(), 0, 'the first device is asked nothing');
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});

test('Ctrl+A selects the text of a field, never the whole window', async () => {
  const page = await open(seed());
  await page.locator('#main:not(.hidden)').waitFor();
  const selected = () => page.evaluate(() => String(window.getSelection()));
  await page.focus(`#convs li[data-conv="${C1}"]`);
  await page.keyboard.press('Control+a');
  assert.equal(await selected(), '');
  await page.locator(`#convs li[data-conv="${C1}"]`).click();
  await page.fill('#text', 'all of this');
  await page.keyboard.press('Control+a');
  await page.keyboard.type('new');
  assert.equal(await page.inputValue('#text'), 'new');
  await page.focus('#btn-info');
  await page.keyboard.press('Control+a');
  assert.equal(await selected(), '');
  await page.context().close();
});

test('the document: start screen only before the scripts run, unique ids, field limits', async () => {
  const context = await browser.newContext({ javaScriptEnabled: false, viewport: { width: 1040, height: 720 } });
  const page = reachModules(await context.newPage());
  await page.route('**/*', (route) => {
    const path = normalize(join(ui, new URL(route.request().url()).pathname));
    try { return route.fulfill({ body: readFileSync(path), contentType: path.endsWith('.css') ? 'text/css' : path.endsWith('.svg') ? 'image/svg+xml' : 'text/html' }); } catch { return route.abort(); }
  });
  await page.goto('http://page.test/index.html');
  assert.equal(await visible(page, 'boot'), true);
  for (const id of ['signin', 'main', 'dlg-new', 'dlg-info', 'dlg-safety', 'dlg-me', 'dlg-delconv']) assert.equal(await visible(page, id), false, id);
  const ids = await page.$$eval('[id]', (els) => els.map((e) => e.id));
  assert.equal(new Set(ids).size, ids.length);
  assert.equal(await page.getAttribute('#text', 'maxlength'), '16000');
  assert.equal(await page.getAttribute('#new-title', 'maxlength'), '80');
  // No inline script, style or handler attribute: the policy needs no 'unsafe-inline'.
  const html = readFileSync(join(ui, 'index.html'), 'utf8');
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)|<style|\sstyle=|\son[a-z]+=/i);
  await context.close();
});

test('a failing status leaves the sign-in screen with the error and a bare version line', async () => {
  const page = await open(seed({ signedIn: false }));
  await page.evaluate(() => {});
  const p2 = reachModules(await browser.newContext().then((c) => c.newPage()));
  await p2.addInitScript(fakeBackend(seed()) + ';window.__fake.fail.status = "Error: storage: broken";');
  await p2.route('**/*', (r) => {
    const u = new URL(r.request().url());
    const f = join(ui, u.pathname);
    try { return r.fulfill({ body: readFileSync(f), contentType: f.endsWith('.js') ? 'text/javascript' : f.endsWith('.css') ? 'text/css' : f.endsWith('.svg') ? 'image/svg+xml' : 'text/html' }); } catch { return r.abort(); }
  });
  await p2.goto('http://page.test/index.html');
  await p2.locator('#signin').waitFor();
  assert.equal(await p2.locator('#si-err').textContent(), 'storage: broken');
  assert.equal(await p2.locator('#si-ver').textContent(), 'v? · ');
  await page.context().close();
  await p2.context().close();
});

// A stored state the device cannot use, as the start fails with it.
const refused = (code, text) => `;window.__fake.fail.status = ${JSON.stringify({ code, text })};`;
const DAMAGED = refused('state_damaged', 'storage: The history database on this device is damaged.');
const wayButtons = (page) => page.$$eval('#si-way button:not(.hidden)', (bs) => bs.map((b) => b.textContent));

test('a stored state that cannot be used: its case in plain words, and the way out in its order instead of the sign-in form', async () => {
  const cases = [
    ['state_damaged', 'storage: The history database on this device is damaged.', 'The history database on this device is damaged.'],
    ['state_older', 'storage: the state database is older than its last save', /older than its last save/],
    ['state_log_missing', "storage: the state database's log is missing: the saves it held are gone", /log that held them is missing/],
    ['state_other_key', "storage: state file does not decrypt with this device's key", /another device's key/],
    // a failure of no case of its own: its words as the backend told them
    ['storage', 'storage: keystore entry could not be read', 'storage: keystore entry could not be read'],
  ];
  for (const [code, text, words] of cases) {
    const page = await open(seed(), { init: refused(code, text) });
    await page.locator('#si-way').waitFor();
    const said = await page.locator('#si-way-case').textContent();
    if (typeof words === 'string') assert.equal(said, words, code);
    else assert.match(said, words, code);
    assert.equal(await visible(page, 'signin-form'), false, code);
    assert.deepEqual(await wayButtons(page), ['Keep a copy aside', 'Restore from backup phrase', 'Sign in afresh'], code);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'si-keep', code);
    // nothing is done before the person chooses
    assert.deepEqual(await page.evaluate(() => window.__fake.calls.map((c) => c.cmd)
      .filter((c) => ['keep_aside', 'sign_out', 'sign_in'].includes(c))), [], code);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});

test('the way out: "Keep a copy aside" moves it and says where, and the sign-in goes on without erasing anything', async () => {
  const page = await open(seed({ signedIn: false }), { init: DAMAGED });
  await page.locator('#si-way').waitFor();
  await page.click('#si-keep');
  await page.locator('#si-keep').waitFor({ state: 'hidden' });
  assert.equal(await page.locator('#si-kept').textContent(), 'A copy was kept in /home/alice/.local/share/zolt/kept/2026-01-05T10-22-33.');
  assert.deepEqual(await wayButtons(page), ['Restore from backup phrase', 'Sign in afresh']);
  assert.equal(await visible(page, 'signin-form'), false);
  await page.click('#si-afresh');
  await page.locator('#signin-form').waitFor();
  assert.equal(await page.evaluate(() => window.__fake.count('keep_aside')), 1);
  await page.fill('#si-user', 'alice');
  await page.fill('#si-pass', 'alice-password');
  await page.click('#si-go');
  await page.locator('#main:not(.hidden)').waitFor();
  assert.equal(await page.evaluate(() => window.__fake.count('sign_out')), 0);
  assert.equal(await page.locator('#dlg-ask-here').count(), 0, 'nothing was asked');
  assert.equal(await visible(page, 'si-way'), false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the way out: "Sign in afresh" keeps the data aside first; with nothing to keep it says so', async () => {
  const page = await open({ ...seed({ signedIn: false }), kept: null }, { init: DAMAGED });
  await page.locator('#si-way').waitFor();
  await page.click('#si-afresh');
  await page.locator('#signin-form').waitFor();
  assert.equal(await page.evaluate(() => window.__fake.count('keep_aside')), 1);
  assert.equal(await page.locator('#si-kept').textContent(), 'There was nothing to keep.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'si-user');
  await page.context().close();
  // A copy that cannot be kept: the way out stays, with the reason, and no sign-in is offered.
  const stuck = await open(seed({ signedIn: false }), {
    init: DAMAGED + ';window.__fake.fail.keep_aside = { code: "storage", text: "storage: kept: Permission denied" };',
  });
  await stuck.locator('#si-way').waitFor();
  await stuck.click('#si-afresh');
  await stuck.waitForFunction(() => document.getElementById('si-kept').textContent !== '');
  assert.equal(await stuck.locator('#si-kept').textContent(), 'storage: kept: Permission denied');
  assert.equal(await visible(stuck, 'signin-form'), false);
  assert.deepEqual(await wayButtons(stuck), ['Keep a copy aside', 'Restore from backup phrase', 'Sign in afresh']);
  await stuck.context().close();
});

test('the way out: "Restore from backup phrase" keeps the data aside, signs in, then asks for the phrase', async () => {
  const page = await open(seed({ signedIn: false }), { init: DAMAGED });
  await page.locator('#si-way').waitFor();
  await page.click('#si-restore');
  await page.locator('#signin-form').waitFor();
  assert.equal(await page.evaluate(() => window.__fake.count('keep_aside')), 1);
  assert.equal(await page.locator('#si-err').textContent(), 'Sign in, then enter your recovery phrase.');
  await page.fill('#si-user', 'alice');
  await page.fill('#si-pass', 'alice-password');
  await page.click('#si-go');
  await page.locator('#dlg-restore[open]').waitFor();
  assert.equal(await visible(page, 'main'), true);
  // no offer to link to another device on top of it
  assert.equal(await page.locator('#dlg-join[open]').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a sign-in refused because the device holds a state it cannot open offers the same way out', async () => {
  const page = await open(seed({ signedIn: false }));
  await page.locator('#signin').waitFor();
  assert.equal(await visible(page, 'si-way'), false);
  await page.evaluate(() => { window.__fake.fail.sign_in = { code: 'already_signed_in', text: 'Error: this device is already signed in; sign out first' }; });
  await page.fill('#si-user', 'alice');
  await page.fill('#si-pass', 'alice-password');
  await page.click('#si-go');
  await page.locator('#si-way').waitFor();
  assert.equal(await page.locator('#si-way-case').textContent(), 'this device is already signed in; sign out first');
  assert.deepEqual(await wayButtons(page), ['Keep a copy aside', 'Restore from backup phrase', 'Sign in afresh']);
  await page.click('#si-afresh');
  await page.locator('#signin-form').waitFor();
  await page.click('#si-go');
  await page.locator('#main:not(.hidden)').waitFor();
  assert.equal(await page.evaluate(() => window.__fake.count('keep_aside')), 1);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('damage found while signed in: the list says so, and its button leaves for the way out', async () => {
  const page = await open(seed());
  await page.locator('#convs li').first().waitFor();
  assert.equal(await visible(page, 'damage-warn'), false);
  await page.evaluate(() => window.__fake.emit('zolt://storage', { code: 'state_damaged', text: 'storage: The history database on this device is damaged.' }));
  await page.locator('#damage-warn').waitFor();
  assert.equal(await page.locator('#damage-text').textContent(), 'The history database on this device is damaged.');
  await page.click('#damage-go');
  await page.locator('#si-way').waitFor();
  assert.equal(await visible(page, 'main'), false);
  assert.equal(await page.locator('#si-way-case').textContent(), 'The history database on this device is damaged.');
  await page.click('#si-keep');
  await page.locator('#si-keep').waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => window.__fake.count('keep_aside')), 1);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('one pane at 720 px, two at 721 px', async () => {
  for (const [width, both] of [[720, false], [721, true]]) {
    const page = await open(seed(), { width });
    await page.locator('#convs li').first().waitFor();
    assert.equal(await visible(page, 'list'), true, `list at ${width}`);
    assert.equal(await visible(page, 'chat'), both, `chat before opening at ${width}`);
    await page.locator('#convs li').first().click();
    await page.locator('#msgs li').first().waitFor();
    assert.equal(await visible(page, 'list'), both, `list while chatting at ${width}`);
    assert.equal(await visible(page, 'btn-back'), !both, `back button at ${width}`);
    await shot(page, `chat-${width}`);
    if (!both) {
      await page.click('#btn-back');
      assert.equal(await visible(page, 'list'), true);
      assert.equal(await page.evaluate(() => current), null);
    }
    await page.context().close();
  }
});

test('narrow windows: safety words in two columns at 400 px, three at 401 px; a tall dialog scrolls inside the window', async () => {
  // A group of seven makes the details dialog taller than the window.
  const state = seed();
  state.convs[1].members.push('dave@zolt.test', 'erin@zolt.test', 'frank@zolt.test', 'grace@zolt.test');
  for (const [width, columns] of [[400, 2], [401, 3]]) {
    const page = await open(state, { width, height: 520 });
    await page.locator('#main').waitFor();
    await page.evaluate(() => openSafety('bob@zolt.test'));
    const got = await page.locator('#sf-words .grid').first().evaluate((g) => getComputedStyle(g).gridTemplateColumns.split(' ').length);
    assert.equal(got, columns, `columns at ${width} px`);
    if (width === 400) {
      await page.click('#sf-close');
      await page.locator('#convs li').nth(1).click();
      await page.click('#btn-info');
      await page.locator('#dlg-info').waitFor();
      const box = await page.locator('#dlg-info').evaluate((d) => ({ h: d.getBoundingClientRect().height, scroll: d.scrollHeight > d.clientHeight }));
      assert.ok(box.h <= 520 - 24 + 0.5, `dialog ${box.h} px high in a 520 px window`);
      assert.equal(box.scroll, true);
    }
    await page.context().close();
  }
});

test('list rows: titles, second lines, badges and timer labels', async () => {
  const page = await open(seed());
  await page.locator('#convs li').nth(2).waitFor();
  const rows = await page.locator('#convs li .txt').allTextContents();
  assert.deepEqual(rows, ['alice@zolt.test, bob@zolt.testbob@zolt.test', 'Teambob@zolt.test, carol@zolt.test', 'alice@zolt.testjust you']);
  assert.deepEqual(await page.locator('#convs li .badge-n').allTextContents(), ['2']);
  await page.locator('#convs li').first().click();
  await page.locator('#msgs li').first().waitFor();
  assert.equal(await page.locator('#chat-members').textContent(), 'alice@zolt.test · bob@zolt.test  ·  disappearing 5m');
  assert.equal(await page.evaluate(() => ttlLabel(90)), '90s');
  assert.deepEqual(await calls(page, 'mark_read'), [{ conversation: C1 }]);
  assert.equal(await page.locator('#convs li .badge-n').count(), 0);
  await shot(page, 'list');
  await page.context().close();
});

test('live messages: the open chat appends, another only gets its badge, one read mark 800 ms after a burst', async () => {
  const page = await open(seed(), { clock: true });
  await page.clock.runFor(100);
  await page.locator('#convs li').first().click();
  await page.locator('#msgs li').first().waitFor();
  // The opening sends its own read mark before the composer takes the focus: counted from there,
  // a loaded machine cannot slip that mark in among the burst's.
  await page.waitForFunction(() => document.activeElement === document.getElementById('text'));
  const before = (await calls(page, 'mark_read')).length;
  for (let i = 0; i < 3; i++) {
    await page.evaluate(([c, i]) => {
      const m = { id: 'e' + i + 'e'.repeat(14), from: 'bob@zolt.test/laptop-111111', body: 'live ' + i, ts: Date.now(), mine: false };
      window.__fake.st.messages[c].push(m);
      window.__fake.st.convs.find((x) => x.id === c).unread = i + 1;
      window.__fake.emit('zolt://events', [{ kind: 'message', conversation: c, message: m }]);
    }, [C1, i]);
    // The clock moves on only once the page has taken the message (and with it put off the mark).
    await page.waitForFunction((n) => document.querySelectorAll('#msgs li').length === n, i + 2);
    await page.clock.runFor(300);
  }
  await page.clock.runFor(400);  // 700 ms after the last one
  assert.equal((await calls(page, 'mark_read')).length, before);
  await page.clock.runFor(200);  // 900 ms after the last one
  assert.equal((await calls(page, 'mark_read')).length, before + 1);
  assert.equal(await page.locator('#msgs li').count(), 4);
  // The open chat's row loses its badge once the mark is kept.
  await page.waitForFunction(() => !document.querySelector('#convs li .badge-n'));

  await page.evaluate((c) => {
    window.__fake.st.convs.find((x) => x.id === c).unread = 5;
    window.__fake.emit('zolt://events', [{ kind: 'message', conversation: c, message: { id: 'f'.repeat(16), from: 'carol@zolt.test/x-222222', body: 'elsewhere', ts: Date.now(), mine: false } }]);
  }, C2);
  await page.locator('#convs li .badge-n').filter({ hasText: '5' }).waitFor();
  assert.equal(await page.locator('#msgs li').count(), 4);
  await page.context().close();
});

test('a message that comes while the chat opens is drawn, though the opening read was made before it', async () => {
  const page = await open(seed());
  await page.evaluate(() => { window.__fake.hold.messages = true; });
  await page.locator(`#convs li[data-conv="${C1}"]`).click();
  await page.waitForFunction(() => window.__fake.held.length === 1);
  const m = { id: 'e'.repeat(16), from: 'bob@zolt.test/laptop-111111', body: 'while it opened', ts: Date.now(), mine: false };
  await page.evaluate(([c, m]) => window.__fake.emit('zolt://events', [{ kind: 'message', conversation: c, message: m }]), [C1, m]);
  // the event handled before the opening's answer comes
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  await page.evaluate(([c, m]) => {
    // the opening's answer, read before the message was kept
    window.__fake.hold.messages = false;
    window.__fake.release('messages');
    window.__fake.st.messages[c].push(m);
  }, [C1, m]);
  await page.locator('#msgs .body').filter({ hasText: 'while it opened' }).waitFor({ timeout: 5000 });
  const bodies = await page.locator('#msgs .body').allTextContents();
  assert.equal(bodies.filter((b) => b === 'while it opened').length, 1);
  assert.equal(bodies.at(-1), 'while it opened');
  await page.context().close();
});

test('peer text stays text: markup, script and right-to-left text are shown literally', async () => {
  const bodies = ['<img src=x onerror="window.__pwned=1">', '<script>window.__pwned=2</script>', 'שלום 👋 مرحبا'];
  const state = seed();
  state.messages[C1] = bodies.map((body, i) => ({ id: String(i).repeat(16), from: 'bob@zolt.test/l-1', body, ts: 1_700_000_000_000, mine: false }));
  state.convs[0].title = '<b>bold</b>';
  const page = await open(state);
  await page.locator('#convs li').first().click();
  await page.locator('#msgs li').nth(2).waitFor();
  assert.deepEqual(await page.locator('#msgs .body').allTextContents(), bodies);
  assert.equal(await page.locator('#msgs img, #msgs script, #convs b').count(), 0);
  assert.equal(await page.locator('#chat-title').textContent(), '<b>bold</b>');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.context().close();
});

// The characters of an element in the order they are drawn: line by line, left to right, blanks left out.
function drawnOrder(selector) {
  const chars = [];
  const walk = document.createTreeWalker(document.querySelector(selector), NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    for (let i = 0; i < n.data.length; i++) {
      if (/\s/.test(n.data[i])) continue;
      const r = document.createRange();
      r.setStart(n, i);
      r.setEnd(n, i + 1);
      const b = r.getBoundingClientRect();
      if (b.width > 0) chars.push({ c: n.data[i], x: b.left, y: b.top });
    }
  }
  chars.sort((a, b) => a.y - b.y);
  let line = 0;
  let top = chars.length ? chars[0].y : 0;
  for (const ch of chars) {
    if (ch.y - top > 4) { line++; top = ch.y; }
    ch.line = line;
  }
  chars.sort((a, b) => a.line - b.line || a.x - b.x);
  return chars.map((ch) => ch.c).join('');
}

test('names and titles another person wrote are isolated: a direction override reorders only the name itself', async () => {
  // A name, and how it is drawn on its own (the override turns what follows it around).
  const cases = [
    ['invoice_\u202efdp.exe', 'invoice_exe.pdf'],
    ['x\u2069\u202eevil', 'xlive'],           // an isolation end the name did not begin
    ['y\u2029\u202eevil', 'ylive'],           // a paragraph separator
    ['\u05d0\u2067', '\u05d0'],               // an isolation the name leaves open
  ];
  for (const [name, drawn] of cases) {
    const state = seed();
    state.convs[0].title = name;
    state.convs[1] = { ...state.convs[1], title: '', members: [ALICE, name, 'bob@zolt.test'], ttl: 300 };
    state.contacts.push({ account: name, devices: { [name + '/x-1']: { changed_to: 'newkey' } }, verified: false });
    const page = await open(state);
    await page.locator('#convs li').nth(2).waitFor();
    const order = (selector) => page.evaluate(drawnOrder, selector);
    const want = (...parts) => parts.join('').replace(/\s/g, '');
    const label = JSON.stringify(name);
    assert.equal(await order('#convs li:nth-child(2) .t'), want(ALICE, ',', drawn, ',bob@zolt.test'), label);
    assert.equal(await order('#convs li:nth-child(2) .s'), want(drawn, ',bob@zolt.test'), label);
    await page.locator('#convs li').nth(1).click();
    await page.waitForFunction((c) => current === c, C2);
    assert.equal(await order('#chat-title'), want(ALICE, ',', drawn, ',bob@zolt.test'), label);
    assert.equal(await order('#chat-members'), want(ALICE, '·', drawn, '·bob@zolt.test·disappearing 5m'), label);
    assert.equal(await order('#chat-alert'), want('Keys changed for ', drawn, '. Click to compare safety numbers.'), label);
    await page.evaluate((n) => openSafety(n), name);
    await page.locator('#dlg-safety').waitFor();
    assert.equal(await order('#dlg-safety p'), want('Read these words to ', drawn, " in person or on a call you trust, or compare screens. If they match, nobody — including ZOLT's servers — is in the middle."), label);
    await page.click('#sf-close');
    // the list's and the swipes' own functions, from their modules
    const swipes = (call, c) => page.evaluate(async ([call, c]) => {
      const [{ convById }, { convArchive, convDeleteAsk }] = await Promise.all([import('/store.js'), import('/swipe.js')]);
      if (call === 'delete') convDeleteAsk(convById(c));
      else await convArchive(convById(c), call === 'archive');
    }, [call, c]);
    await swipes('delete', C1);
    await page.locator('#dlg-delconv').waitFor();
    assert.equal(await order('#dlg-delconv h3'), want('Delete ', drawn, '?'), label);
    await page.click('#dc-cancel');
    await swipes('archive', C1);
    await page.locator('#snack').filter({ hasText: 'Archived' }).waitFor();
    assert.equal(await order('#snack .snack-text'), want('Archived ', drawn), label);
    await swipes('unarchive', C1);
    await page.locator('#snack').filter({ hasText: 'back to chats' }).waitFor();
    assert.equal(await order('#snack .snack-text'), want('Moved ', drawn, ' back to chats'), label);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});

test('connection dot follows zolt://net', async () => {
  const page = await open(seed());
  await page.locator('#main').waitFor();
  assert.equal(await page.getAttribute('#net', 'class'), 'dot');
  for (const [payload, cls, title] of [['online', 'dot on', 'connected'], ['offline: timed out', 'dot off', 'offline: timed out'], ['Online', 'dot off', 'Online']]) {
    await page.evaluate((p) => window.__fake.emit('zolt://net', p), payload);
    assert.equal(await page.getAttribute('#net', 'class'), cls);
    assert.equal(await page.getAttribute('#net', 'title'), title);
  }
  await page.context().close();
});

test('row keys: e archives with undo, Ctrl+e does nothing, Delete asks and deletes the open chat', async () => {
  const page = await open(seed());
  await page.locator('#convs li').nth(1).waitFor();
  await page.locator('#convs li').nth(1).focus();
  await page.keyboard.press('Control+e');
  assert.equal((await calls(page, 'conv_set_prefs')).length, 0);
  await page.keyboard.press('e');
  await page.locator('#snack').filter({ hasText: 'Archived Team' }).waitFor();
  const saved = (await calls(page, 'conv_set_prefs'))[0];
  assert.equal(saved.conversation, C2);
  assert.equal(saved.prefs.hidden, true);
  assert.ok(saved.prefs.updated > 0);
  assert.equal(await page.locator('#convs-archived').textContent(), '▤Archived (1)');
  await page.click('#snack button');
  await page.waitForFunction(() => !document.getElementById('convs-archived'));
  assert.equal((await calls(page, 'conv_set_prefs'))[1].prefs.hidden, false);

  await page.locator('#convs li').first().click();
  await page.locator('#msgs li').first().waitFor();
  await page.locator('#convs li').first().focus();
  await page.keyboard.press('Delete');
  await page.locator('#dlg-delconv').waitFor();
  assert.equal(await page.locator('#dc-name').textContent(), 'bob@zolt.test');
  assert.match(await page.locator('#dc-what').textContent(), /^You leave the conversation/);
  await page.evaluate(() => { window.__fake.fail.leave = 'network: unreachable'; });
  await page.click('#dc-go');
  await page.locator('#dc-err').filter({ hasText: 'unreachable' }).waitFor();
  assert.equal(await page.locator('#dlg-delconv').isVisible(), true);
  assert.equal(await page.locator('#dc-go').isEnabled(), true);
  await page.click('#dc-go');
  await page.locator('#snack').filter({ hasText: 'Deleted' }).waitFor();
  assert.equal(await page.locator('#dlg-delconv').isVisible(), false);
  assert.equal(await page.evaluate(() => current), null);
  assert.equal(await page.locator('#convs li').count(), 2);
  await page.context().close();
});

test('a focused row keeps the focus when events rebuild the list, so its keys still work', async () => {
  const page = await open(seed());
  await page.locator('#convs li').nth(1).waitFor();
  await page.locator('#convs li').nth(1).focus();
  await page.evaluate((c) => {
    window.__fake.st.convs.find((x) => x.id === c).unread = 3;
    window.__fake.emit('zolt://events', [{ kind: 'members', conversation: c }]);
  }, C3);
  await page.locator('#convs li .badge-n').filter({ hasText: '3' }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.dataset.conv), C2);
  await page.keyboard.press('Delete');
  await page.locator('#dlg-delconv').waitFor();
  assert.equal(await page.locator('#dc-name').textContent(), 'Team');
  await page.context().close();
});

test('an event redraws only the list rows it changed; the others stay as drawn, in place, an open strip open', async () => {
  const page = await open(seed());
  const row = page.locator(`#convs li[data-conv="${C1}"]`);
  await page.locator('#convs li').nth(2).waitFor();
  // Each drawn row marked, so a row drawn again is told from a row kept.
  const mark = () => page.evaluate(() => [...document.querySelectorAll('#convs > li')].forEach((li, i) => { li.__drawn = i; }));
  const rows = () => page.evaluate(() => [...document.querySelectorAll('#convs > li')].map((li) => [li.dataset.conv, li.__drawn ?? 'new']));
  // The first row's strip open: it stays open through the rebuilds that keep its row.
  const box = await row.boundingBox();
  await page.mouse.move(box.x + 300, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + 250, box.y + box.height / 2);
  await page.mouse.move(box.x + 200, box.y + box.height / 2);
  await page.mouse.up();
  await row.evaluate((r) => Promise.all(r.getAnimations({ subtree: true }).map((a) => a.finished.catch(() => {}))));
  assert.equal(await row.evaluate((r) => r.classList.contains('open')), true);
  const cases = [
    ['a badge on one row', () => { window.__fake.st.convs[2].unread = 4; }, [[C1, 0], [C2, 1], [C3, 'new']]],
    ['nothing the rows show', () => {}, [[C1, 0], [C2, 1], [C3, 2]]],
    ['a row moved to the top', () => { const l = window.__fake.st.convs; l.unshift(l.splice(1, 1)[0]); }, [[C2, 1], [C1, 0], [C3, 2]]],
    ['a title', () => { window.__fake.st.convs[0].title = 'Team B'; }, [[C2, 'new'], [C1, 1], [C3, 2]]],
    ['a conversation gone', () => { window.__fake.st.convs.splice(2, 1); }, [[C2, 0], [C1, 1]]],
  ];
  for (const [what, change, want] of cases) {
    await mark();
    await listRedrawn(page, change);
    await page.waitForFunction((k) => document.querySelectorAll('#convs > li').length === k, want.length);
    assert.deepEqual(await rows(), want, what);
  }
  assert.equal(await page.locator('#convs li', { hasText: 'Team B' }).count(), 1);
  assert.equal(await row.evaluate((r) => r.classList.contains('open')), true);
  await page.mouse.click(700, 400);  // a press elsewhere still closes it
  assert.equal(await row.evaluate((r) => r.classList.contains('open')), false);
  await page.context().close();
});

test('a row drawn again between a press and its release still opens its chat, and shows the change after', async () => {
  const page = await open(seed());
  const row = page.locator(`#convs li[data-conv="${C2}"]`);
  const box = await row.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await listRedrawn(page, () => { window.__fake.st.convs[1].title = 'Team B'; });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  await page.mouse.up();
  await page.waitForFunction((c) => current === c, C2, { timeout: 5000 });
  await page.locator(`#convs li[data-conv="${C2}"]`, { hasText: 'Team B' }).waitFor({ timeout: 5000 });
  await page.context().close();
});

// Every older page of the open chat, read as scrolling up reads them, the view left where it is.
const drawAll = (page) => page.evaluate(async () => { while (await loadOlder()); });

test('two reads of the list answered out of order: the later one is drawn, not the one read before it', async () => {
  const page = await open(seed());
  await page.locator(`#convs li[data-conv="${C1}"]`).waitFor();
  await page.evaluate(() => { window.__fake.hold.conversations = 'read'; });
  const fresh = 'd'.repeat(32);
  await page.evaluate(() => window.__fake.emit('zolt://events', [{ kind: 'alert' }]));
  await page.waitForFunction(() => window.__fake.held.length === 1);
  await page.evaluate((c) => {
    window.__fake.st.convs.unshift(c);
    window.__fake.emit('zolt://events', [{ kind: 'conversation', conversation: c.id }]);
  }, { id: fresh, title: 'Welcomed', members: [ALICE, 'bob@zolt.test'], unread: 1, alert: null, active: true, ttl: null, kind: 'group', prefs: { hidden: false } });
  await page.waitForFunction(() => window.__fake.held.length === 2);
  await page.evaluate(() => {
    window.__fake.hold.conversations = false;
    const [first, second] = window.__fake.held.splice(0);
    second.answer();
    setTimeout(() => first.answer(), 50);
  });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal(await page.locator(`#convs li[data-conv="${fresh}"]`).count(), 1);
  await page.context().close();
});

test('a long chat: the newest messages first, every message in order at the end, nothing of it in the next chat', async () => {
  const state = seed();
  const long = Array.from({ length: 1000 }, (_, k) => ({ id: k.toString(16).padStart(16, '0'), from: 'bob@zolt.test/l-1', body: 'm' + k, ts: 1_700_000_000_000 + k, mine: false }));
  state.messages[C1] = long;
  state.messages[C2] = [{ id: 'd'.repeat(16), from: 'carol@zolt.test/x-222222', body: 'team only', ts: 1_700_000_000_000, mine: false }];
  const page = await open(state);
  await page.locator('#convs li').first().click();
  await page.locator('#msgs li').first().waitFor();
  // A live message while older ones are still being drawn goes to the bottom.
  await page.evaluate((c) => {
    const m = { id: 'e'.repeat(16), from: 'bob@zolt.test/l-1', body: 'live', ts: Date.now(), mine: false };
    window.__fake.st.messages[c].push(m);
    window.__fake.emit('zolt://events', [{ kind: 'message', conversation: c, message: m }]);
  }, C1);
  await drawAll(page);
  await page.waitForFunction(() => document.querySelectorAll('#msgs li').length === 1001);
  const bodies = await page.locator('#msgs .body').allTextContents();
  assert.deepEqual(bodies, [...long.map((m) => m.body), 'live']);
  const atEnd = await page.evaluate(() => { const o = $('msgs'); return o.scrollHeight - o.scrollTop - o.clientHeight; });
  assert.ok(atEnd < 2, `scrolled ${atEnd} px above the end`);

  // Opening another chat at once ends the batches of the long one.
  await page.evaluate(async ([a, b]) => { await openConv(a); await openConv(b); }, [C1, C2]);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  assert.deepEqual(await page.locator('#msgs .body').allTextContents(), ['team only']);
  await page.context().close();
});

test('a long chat is drawn newest first and whole while its read mark is still being saved; the list follows the mark', { timeout: 60_000 }, async () => {
  const state = seed();
  state.messages[C1] = Array.from({ length: 1000 }, (_, k) => ({ id: k.toString(16).padStart(16, '0'), from: 'bob@zolt.test/l-1', body: 'm' + k, ts: 1_700_000_000_000 + k, mine: false }));
  const page = await open(state);
  await page.locator('#convs li').first().waitFor();
  await page.evaluate(() => { window.__fake.hold.mark_read = true; });
  // What the first frame with messages shows: the newest one at the bottom, scrolled to the end.
  const first = page.evaluate(() => new Promise((resolve) => {
    const step = () => requestAnimationFrame(() => {
      const li = document.querySelectorAll('#msgs li');
      if (!li.length) return step();
      const o = $('msgs');
      resolve({ last: li[li.length - 1].querySelector('.body').textContent, end: o.scrollHeight - o.scrollTop - o.clientHeight });
    });
    step();
  }));
  await page.locator('#convs li').first().click();
  const f = await first;
  assert.equal(f.last, 'm999');
  assert.ok(f.end < 2, `first frame ${f.end} px above the end`);
  await drawAll(page);
  await page.waitForFunction(() => document.querySelectorAll('#msgs li').length === 1000);
  assert.deepEqual(await page.locator('#msgs .body').allTextContents(), state.messages[C1].map((m) => m.body));
  const atEnd = await page.evaluate(() => { const o = $('msgs'); return o.scrollHeight - o.scrollTop - o.clientHeight; });
  assert.ok(atEnd < 2, `scrolled ${atEnd} px above the end`);
  // The mark is asked for once and not yet kept: the list still shows the badge as it was.
  assert.deepEqual(await calls(page, 'mark_read'), [{ conversation: C1 }]);
  assert.deepEqual(await page.locator('#convs li .badge-n').allTextContents(), ['2']);
  await page.evaluate(() => window.__fake.release('mark_read'));
  await page.waitForFunction(() => !document.querySelector('#convs li .badge-n'));
  assert.equal(await page.locator('#convs li.sel').count(), 1);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a long chat left open is laid out whole in idle time: scrolling to its start moves and resizes nothing, a message drawn again keeps its height, a quote jumps to the message far above', { timeout: 60_000 }, async () => {
  const state = seed();
  // Messages of different heights, so an estimated one would not match its drawn height.
  state.messages[C1] = Array.from({ length: 1000 }, (_, k) => ({ id: k.toString(16).padStart(16, '0'), from: 'bob@zolt.test/l-1',
    body: k % 5 === 2 ? 'tall\n'.repeat(4 + (k % 3)) : 'm' + k, ts: 1_700_000_000_000 + k, mine: false }));
  state.messages[C1][999].reply = { id: (3).toString(16).padStart(16, '0'), from: 'bob@zolt.test', preview: 'm3' };
  const page = await open(state);
  await page.locator('#convs li').first().click();
  await page.locator('#msgs li').first().waitFor();
  await drawAll(page);
  await page.waitForFunction(() => document.querySelectorAll('#msgs li').length === 1000);
  // Left alone, no message stays skipped by the browser's rendering, the oldest far above included.
  await page.waitForFunction(() => [...document.querySelectorAll('#msgs > *')].every((li) => li.firstElementChild.checkVisibility({ contentVisibilityAuto: true })),
    null, { timeout: 20_000 });
  const end = await page.evaluate(() => { const o = $('msgs'); return { height: o.scrollHeight, below: o.scrollHeight - o.scrollTop - o.clientHeight }; });
  assert.ok(end.below < 2, `scrolled ${end.below} px above the end`);
  const start = await page.evaluate(() => new Promise((done) => {
    const o = $('msgs');
    // the person's wheel, up to the start
    o.dispatchEvent(new WheelEvent('wheel', { deltaY: -100 })); o.scrollTop = 0;
    const tops = () => [...o.children].slice(0, 12).map((li) => li.getBoundingClientRect().top);
    const before = tops();
    let k = 5;
    const step = () => requestAnimationFrame(() => (--k ? step() : done({ height: o.scrollHeight, top: o.scrollTop, before, after: tops() })));
    step();
  }));
  assert.equal(start.height, end.height, 'the list kept its height');
  assert.equal(start.top, 0);
  assert.deepEqual(start.after, start.before, 'the first messages stayed where they were first shown');
  // A message far below drawn again (its receipts changed) keeps its drawn height.
  const id = (500).toString(16).padStart(16, '0');
  await page.evaluate(([c, id]) => {
    document.querySelector('#msgs li[data-id="' + id + '"]').drawnBefore = true;
    window.__fake.st.messages[c].find((m) => m.id === id).delivered = { 'alice@zolt.test': 1 };
    window.__fake.emit('zolt://events', [{ kind: 'receipt', conversation: c, ids: [id] }]);
  }, [C1, id]);
  await page.waitForFunction((id) => !document.querySelector('#msgs li[data-id="' + id + '"]').drawnBefore, id);
  const patched = await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => {
    const o = $('msgs');
    done({ height: o.scrollHeight, top: o.scrollTop });
  }))));
  assert.deepEqual(patched, { height: end.height, top: 0 }, 'after a message was drawn again');
  // From the end, the newest message's quote jumps to the one it answers, far above, into view.
  await page.evaluate(() => { const o = $('msgs'); o.scrollTop = o.scrollHeight; });
  await page.locator('#msgs li:last-child .quote').click();
  await page.waitForFunction(() => document.querySelector('#msgs li.flash')?.dataset.id === '0000000000000003');
  const shown = await page.evaluate(() => {
    const box = $('msgs').getBoundingClientRect();
    const r = document.querySelector('#msgs li.flash').getBoundingClientRect();
    return r.top >= box.top && r.bottom <= box.bottom;
  });
  assert.ok(shown, 'the quoted message is in view');
  // The menu of a message far above, drawn in a group of older ones, answers for that message.
  await page.locator('#msgs li[data-id="0000000000000003"]').click({ button: 'right' });
  await page.locator('#ctx .ctx-item', { hasText: 'Reply' }).click();
  assert.equal(await page.locator('#reply-text').textContent(), 'bob@zolt.test: m3');
  // The oldest 24 expire: they go, and so does the group they were drawn in, leaving no gap.
  const before = await page.evaluate(() => $('msgs').scrollHeight);
  await page.evaluate((c) => {
    const gone = window.__fake.st.messages[c].splice(0, 24);
    window.__fake.emit('zolt://events', [{ kind: 'expired', conversation: c, ids: gone.map((m) => m.id) }]);
  }, C1);
  await page.waitForFunction(() => document.querySelectorAll('#msgs li[data-id]').length === 976);
  const after = await page.evaluate(() => ({ height: $('msgs').scrollHeight, empty: [...$('msgs').children].filter((g) => !g.firstElementChild).length,
    first: $('msgs').querySelector('li[data-id]').dataset.id }));
  assert.deepEqual({ empty: after.empty, first: after.first }, { empty: 0, first: (24).toString(16).padStart(16, '0') });
  assert.ok(before - after.height > 24 * 20, `the list is ${before - after.height} px shorter`);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// A chat of 1,000 own texts to bob (`quoting`: message -> the one its quote answers).
async function longChat(quoting = {}) {
  const state = seed();
  state.messages[C1] = Array.from({ length: 1000 }, (_, k) => ({ id: hex(k), from: ALICE + '/desktop-abc123',
    body: 'm' + k, ts: 1_700_000_000_000 + k, mine: true, delivered: {}, read_by: {}, reactions: {} }));
  for (const [k, to] of Object.entries(quoting)) state.messages[C1][k].reply = { id: hex(to), from: ALICE, preview: 'm' + to };
  const page = await open(state);
  await page.locator('#convs li').first().click();
  await page.locator('#msgs li').first().waitFor();
  await drawAll(page);
  await page.waitForFunction(() => document.querySelectorAll('#msgs li[data-id]').length === 1000);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));  // the opening's reads are done
  return page;
}
const hex = (k) => k.toString(16).padStart(16, '0');

// One delivery of `events` to the open chat after `change` (a function body over the chat's stored
// list): which rows were drawn again (a row left alone stays the same element), how many are left,
// and what the page asked `messages` for meanwhile; it waits until each of `redrawn` is drawn again.
async function deliver(page, change, events, redrawn) {
  return page.evaluate(async ([c, change, events, redrawn]) => {
    for (const li of document.querySelectorAll('#msgs li[data-id]')) li.drawnBefore = true;
    const asked = window.__fake.calls.length;
    new Function('list', change)(window.__fake.st.messages[c]);
    window.__fake.emit('zolt://events', events.map((e) => ({ conversation: c, ...e })));
    await new Promise((done) => {
      const look = () => (redrawn.every((id) => !document.querySelector('#msgs li[data-id="' + id + '"]')?.drawnBefore) ? done() : setTimeout(look, 10));
      look();
    });
    await new Promise((r) => setTimeout(r, 200));
    const rows = [...document.querySelectorAll('#msgs li[data-id]')];
    return {
      reads: window.__fake.calls.slice(asked).filter((x) => x.cmd === 'messages').map((x) => x.args),
      drawnAgain: rows.filter((li) => !li.drawnBefore).map((li) => li.dataset.id).sort(),
      count: rows.length,
    };
  }, [C1, change, events, redrawn]);
}

test('an event of a 1,000-message chat draws again only the messages it names, asked for by id', { timeout: 60_000 }, async () => {
  const page = await longChat();
  // A read receipt for one message far above: it alone is asked for and drawn again, read.
  const one = await deliver(page, "list[500].read_by = { 'bob@zolt.test': 1 };", [{ kind: 'receipt', ids: [hex(500)] }], [hex(500)]);
  assert.deepEqual(one, { reads: [{ conversation: C1, ids: [hex(500)] }], drawnAgain: [hex(500)], count: 1000 });
  assert.equal(await page.locator(`#msgs li[data-id="${hex(500)}"] .ticks`).getAttribute('title'), 'Read');
  assert.equal(await page.locator(`#msgs li[data-id="${hex(501)}"] .ticks`).getAttribute('title'), 'Sent');
  // One delivery of several events: one read of the messages they name, each once; an expired one
  // goes, the rest of the chat stays as drawn.
  const batch = await deliver(page, `
    list[998].delivered = { 'bob@zolt.test': 1 };
    list[10].reactions = { 'bob@zolt.test': { emoji: '👍', ts: 1 } };
    list[997].read_by = { 'bob@zolt.test': 1 };
    list.splice(3, 1);`,
  [{ kind: 'receipt', ids: [hex(998)] }, { kind: 'reaction', id: hex(10) }, { kind: 'receipt', ids: [hex(998), hex(997)] }, { kind: 'expired', ids: [hex(3)] }],
  [hex(998), hex(10), hex(997)]);
  assert.deepEqual(batch, { reads: [{ conversation: C1, ids: [hex(998), hex(10), hex(997), hex(3)] }], drawnAgain: [hex(10), hex(997), hex(998)], count: 999 });
  assert.equal(await page.locator(`#msgs li[data-id="${hex(3)}"]`).count(), 0);
  assert.deepEqual(await page.locator(`#msgs li[data-id="${hex(10)}"] .react`).allTextContents(), ['👍 1']);
  // Events of another chat, or naming nothing, read nothing.
  const none = await deliver(page, '', [{ kind: 'receipt', conversation: C2, ids: [hex(1)] }, { kind: 'receipt', ids: [] }, { kind: 'reaction', conversation: C3, id: hex(2) }], []);
  assert.deepEqual(none, { reads: [], drawnAgain: [], count: 999 });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// A chat of 1,000 texts opened and left until its first page is drawn, none of the older ones read.
async function pagedChat(quoting = {}) {
  const state = seed();
  state.messages[C1] = Array.from({ length: 1000 }, (_, k) => ({ id: hex(k), from: 'bob@zolt.test/l-1',
    body: k % 5 === 2 ? 'tall\n'.repeat(2 + (k % 3)) : 'm' + k, ts: 1_700_000_000_000 + k, mine: false }));
  for (const [k, to] of Object.entries(quoting)) state.messages[C1][k].reply = { id: to, from: 'bob@zolt.test', preview: 'quoted' };
  const page = await open(state);
  await page.locator('#convs li').first().click();
  await page.locator('#msgs li').nth(49).waitFor();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  return page;
}
const drawnIds = (page) => page.evaluate(() => [...document.querySelectorAll('#msgs li[data-id]')].map((li) => li.dataset.id));
const range = (from, to) => Array.from({ length: to - from }, (_, k) => hex(from + k));

test('a chat of 1,000 texts opens with its newest 50; scrolling up reads each older page once, one at a time, and draws every message once and in order, the message under the eye staying put and a few pages drawn at most', { timeout: 90_000 }, async () => {
  const page = await pagedChat();
  assert.deepEqual(await drawnIds(page), range(950, 1000));
  assert.deepEqual(await calls(page, 'messages'), [{ conversation: C1, limit: 50 }]);
  // While a page is asked for, more scrolling near the top asks for nothing more.
  await page.evaluate(() => { window.__fake.hold.messages = true; });
  const held = await page.evaluate(async () => {
    const o = $('msgs');
    for (const top of [0, 5, 0]) { o.dispatchEvent(new WheelEvent('wheel', { deltaY: -100 })); o.scrollTop = top; o.dispatchEvent(new Event('scroll')); await new Promise((r) => requestAnimationFrame(r)); }
    return window.__fake.held.length;
  });
  assert.equal(held, 1);
  await page.evaluate(() => { window.__fake.hold.messages = false; window.__fake.release('messages'); });
  // (a page goes in a group a frame: the rounds start once it is all there)
  await page.waitForFunction(() => document.querySelectorAll('#msgs li[data-id]').length === 100);
  // The person scrolls to the top again and again: each time the message that was at the top
  // stays where it was while the older page goes in above it (the page is held until the place
  // of that message is taken). Past five pages the rows far below are let go.
  const seen = new Set(await drawnIds(page));
  for (let round = 0; round < 40; round++) {
    const step = await page.evaluate(async () => {
      const o = $('msgs');
      const until = (done) => new Promise((r) => { const look = () => (done() ? r() : setTimeout(look, 10)); look(); });
      const oldest = () => o.querySelector('li[data-id]').dataset.id;
      const was = oldest();
      if (was === '0000000000000000') return { done: true };
      window.__fake.hold.messages = true;
      o.dispatchEvent(new WheelEvent('wheel', { deltaY: -100 })); o.scrollTop = 0;
      await until(() => window.__fake.held.length === 1);
      const eye = o.querySelector('li[data-id]');
      const at = eye.getBoundingClientRect().top;
      window.__fake.hold.messages = false;
      window.__fake.release('messages');
      // (the whole page in: its oldest is 50 before the one that was at the top)
      await until(() => parseInt(oldest(), 16) === Math.max(0, parseInt(was, 16) - 50));
      return { done: false, moved: Math.abs(eye.getBoundingClientRect().top - at), eye: eye.dataset.id,
        drawn: [...o.querySelectorAll('li[data-id]')].map((li) => li.dataset.id) };
    });
    if (step.done) break;
    assert.ok(step.moved < 2, `the message ${step.eye} at the top moved by ${step.moved} px`);
    assert.ok(step.drawn.length <= 250, `${step.drawn.length} rows drawn`);
    for (const id of step.drawn) seen.add(id);
  }
  // Every message was drawn, in order, and the list holds the chat's start with a few pages below.
  assert.equal(seen.size, 1000);
  const drawn = await drawnIds(page);
  assert.ok(drawn.length >= 200 && drawn.length <= 250, `${drawn.length} rows drawn`);
  assert.deepEqual(drawn, range(0, drawn.length));
  // Each page asked for once, before the oldest one read; none after the first message is there.
  await page.evaluate(async () => { const o = $('msgs'); o.dispatchEvent(new WheelEvent('wheel', { deltaY: -100 })); o.scrollTop = 0; o.dispatchEvent(new Event('scroll')); await new Promise((r) => setTimeout(r, 200)); });
  const reads = await calls(page, 'messages');
  // (the page of the first 50 is as long as asked, so one more, empty, says nothing is older)
  const pages = Array.from({ length: 20 }, (_, k) => ({ conversation: C1, before: hex(950 - 50 * k), limit: 50 }));
  assert.deepEqual(reads, [{ conversation: C1, limit: 50 }, ...pages]);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a quote answering a message far above reads it with a page on each side in one read and shows it alone; one to a message not on this device reads nothing once all are drawn', { timeout: 60_000 }, async () => {
  const page = await pagedChat({ 999: hex(3), 998: 'f'.repeat(16) });
  await page.locator('#msgs li:last-child .quote').click();
  await page.waitForFunction(() => document.querySelector('#msgs li.flash')?.dataset.id === '0000000000000003', null, { timeout: 30_000 });
  const shown = await page.evaluate(() => {
    const box = $('msgs').getBoundingClientRect();
    const r = document.querySelector('#msgs li.flash').getBoundingClientRect();
    return r.top >= box.top && r.bottom <= box.bottom;
  });
  assert.ok(shown, 'the quoted message is in view');
  // the chat's first three above it, the page below it: nothing between it and the newest
  assert.deepEqual(await drawnIds(page), range(0, 54));
  let reads = await calls(page, 'messages');
  // the page of the first 50 drawn at the opening, then the jump: the quoted message with its pages
  assert.deepEqual(reads, [{ conversation: C1, limit: 50 }, { conversation: C1, around: hex(3), limit: 101 }]);
  // Back at the newest, every older page read (the view at the end, so nothing is let go): every
  // message is drawn, and a quote of one not on this device reads nothing more.
  await page.locator('#msgs-end').click();
  await page.waitForFunction(() => document.querySelector('#msgs > li:last-child')?.dataset.id === '00000000000003e7');
  await drawAll(page);
  await page.waitForFunction(() => document.querySelectorAll('#msgs li[data-id]').length === 1000);
  await page.evaluate(() => { for (const li of document.querySelectorAll('#msgs li.flash')) li.classList.remove('flash'); });
  reads = await calls(page, 'messages');
  const asked = reads.length;
  await page.locator('#msgs li[data-id="' + hex(998) + '"] .quote').click();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal((await calls(page, 'messages')).length, asked);
  assert.equal(await page.locator('#msgs li.flash').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a quote of a message not on this device asks for it once and shows nothing, the view where it was', { timeout: 60_000 }, async () => {
  const page = await pagedChat({ 999: 'f'.repeat(16) });
  const before = await page.evaluate(() => { const o = $('msgs'); return o.scrollHeight - o.scrollTop; });
  await page.locator('#msgs li:last-child .quote').click();
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'messages').length === 2, null, { timeout: 30_000 });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.deepEqual((await calls(page, 'messages')).slice(1), [{ conversation: C1, around: 'f'.repeat(16), limit: 101 }]);
  assert.deepEqual(await drawnIds(page), range(950, 1000));
  assert.equal(await page.locator('#msgs li.flash').count(), 0);
  const after = await page.evaluate(() => { const o = $('msgs'); return o.scrollHeight - o.scrollTop; });
  assert.ok(Math.abs(after - before) < 2, `the view moved by ${after - before} px from the end`);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('an edit names its message: it and the replies quoting it are asked for and drawn again, nothing else', { timeout: 60_000 }, async () => {
  const page = await longChat({ 400: 200, 900: 200, 901: 300 });
  const edit = await deliver(page, `
    list[200].body = 'edited text'; list[200].edited = 2;
    list[400].reply.preview = 'edited text'; list[900].reply.preview = 'edited text';`,
  [{ kind: 'edited', id: hex(200) }], [hex(200), hex(400), hex(900)]);
  assert.deepEqual(edit, { reads: [{ conversation: C1, ids: [hex(200), hex(400), hex(900)] }], drawnAgain: [hex(200), hex(400), hex(900)], count: 1000 });
  assert.match(await page.locator(`#msgs li[data-id="${hex(200)}"] .body`).first().textContent(), /^edited text/);
  assert.match(await page.locator(`#msgs li[data-id="${hex(900)}"] .quote`).textContent(), /edited text/);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// Bringing the open chat up to date without an event naming what changed, in a chat of 1,000 texts
// whose newest 100 are drawn (`older`: after one older page, else the newest 50 alone): the change
// to the stored chat, the reads asked for, and the chat drawn after it.
const without = (from, to, ...gone) => range(from, to).filter((id) => !gone.includes(id));
const unnamed = [
  { name: 'the drawn messages: the newest page, and the drawn ones older than it by id', older: true, newest: false,
    change: "list[930].body = 'edited'; list.splice(960, 1); list.splice(920, 1); list.push(...[2000, 2001].map(made));",
    // (the one deleted within the page is asked for too: it was drawn and the page does not hold it)
    reads: [{ conversation: C1, limit: 50 }, { conversation: C1, ids: [...range(900, 951), hex(960)] }],
    drawn: [...without(900, 1000, hex(920), hex(960)), hex(2000), hex(2001)], edited: hex(930) },
  { name: 'after a send: the newest page alone; a drawn message older than it stays as drawn', older: true, newest: true,
    change: 'list.splice(990, 1); list.splice(920, 1); list.push(...[2000, 2001, 2002].map(made));',
    reads: [{ conversation: C1, limit: 50 }],
    drawn: [...without(900, 1000, hex(990)), hex(2000), hex(2001), hex(2002)] },
  { name: 'more than a page came unseen: the chat is drawn anew at its newest page, with no hole above it', older: false, newest: true,
    change: 'list.push(...Array.from({ length: 60 }, (_, k) => made(2000 + k)));',
    reads: [{ conversation: C1, limit: 50 }, { conversation: C1, limit: 50 }],
    drawn: range(2010, 2060) },
];

test('without an event naming what changed, the open chat reads its newest page and its drawn messages, never the whole chat', { timeout: 120_000 }, async (t) => {
  for (const c of unnamed) {
    await t.test(c.name, async () => {
      const page = await pagedChat();
      if (c.older) {
        await page.evaluate(() => loadOlder());
        await page.waitForFunction(() => document.querySelectorAll('#msgs li[data-id]').length === 100);
      }
      const out = await page.evaluate(async ([conv, change, newest]) => {
        const made = (k) => ({ id: k.toString(16).padStart(16, '0'), from: 'bob@zolt.test/l-1', body: 'm' + k, ts: 1_700_000_000_000 + k, mine: false });
        new Function('list', 'made', change)(window.__fake.st.messages[conv], made);
        const asked = window.__fake.calls.length;
        await patchMessages(null, { newest });
        await new Promise((r) => setTimeout(r, 300));
        return { reads: window.__fake.calls.slice(asked).filter((x) => x.cmd === 'messages').map((x) => x.args),
          drawn: [...document.querySelectorAll('#msgs li[data-id]')].map((li) => li.dataset.id) };
      }, [C1, c.change, c.newest]);
      assert.deepEqual(out, { reads: c.reads, drawn: c.drawn });
      if (c.edited) assert.equal(await page.locator(`#msgs li[data-id="${c.edited}"] .body`).textContent(), 'edited');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }
});

test('the chat follows its newest message past a long one, alone or in one delivery with others, until the person scrolls away; then a new one leaves the view where it is, and the jump control brings the end', async () => {
  const state = seed();
  state.messages[C1] = Array.from({ length: 30 }, (_, k) => ({ id: k.toString(16).padStart(16, '0'), from: 'bob@zolt.test/l-1', body: k % 7 === 3 ? 'tall\n'.repeat(60) : 'm' + k, ts: 1_700_000_000_000 + k, mine: false }));
  const page = await open(state);
  await page.locator('#convs li').first().click();
  await page.locator('#msgs li').nth(29).waitFor();
  const long = Array.from({ length: 300 }, (_, i) => 'line ' + i).join('\n');
  const emit = (bodies) => page.evaluate(([c, bodies]) => {
    const list = bodies.map((body) => {
      const m = { id: Math.random().toString(16).slice(2, 18).padEnd(16, '0'), from: 'bob@zolt.test/l-1', body, ts: Date.now(), mine: false };
      window.__fake.st.messages[c].push(m);
      return { kind: 'message', conversation: c, message: m };
    });
    window.__fake.emit('zolt://events', list);
  }, [C1, bodies]);
  // Drawing an off-screen message takes frames; five are plenty for the list to settle.
  const settled = () => page.evaluate(() => new Promise((done) => {
    const step = (k) => (k ? requestAnimationFrame(() => step(k - 1)) : done());
    step(5);
  }));
  // How far the end of the list is below the view, and whether the newest message is in view.
  const where = () => page.evaluate(() => {
    const o = $('msgs');
    const box = o.getBoundingClientRect();
    const last = o.lastElementChild.getBoundingClientRect();
    return { below: Math.round(o.scrollHeight - o.scrollTop - o.clientHeight), newestShown: last.bottom <= box.bottom + 1 && last.bottom > box.top };
  });
  await settled();
  assert.deepEqual(await where(), { below: 0, newestShown: true }, 'after opening');
  for (const [what, bodies] of [['a long message', [long]], ['the next short one', ['short']], ['a long and a short one together', [long, 'after']], ['a short and a long one together', ['before', long]]]) {
    await emit(bodies);
    await settled();
    assert.deepEqual(await where(), { below: 0, newestShown: true }, what);
  }
  // Scrolled up, the list stays where the person put it while the messages coming into view are drawn.
  await page.mouse.move(700, 300);
  for (let i = 0; i < 6; i++) await page.mouse.wheel(0, -1500);
  await page.waitForFunction(() => { const o = $('msgs'); return o.scrollHeight - o.scrollTop - o.clientHeight > 3000; });
  await settled();
  const up = await where();
  assert.ok(up.below > 3000 && !up.newestShown, JSON.stringify(up));
  const top = await page.evaluate(() => $('msgs').scrollTop);
  await emit(['back to the end']);
  await page.waitForFunction(() => $('msgs').lastElementChild.textContent.includes('back to the end'));
  await settled();
  assert.equal(await page.evaluate(() => $('msgs').scrollTop), top, 'a new message after scrolling up moves nothing');
  assert.equal(await page.evaluate(() => $('msgs-end').className), 'ghost msgs-end new');
  await page.locator('#msgs-end').click();
  await settled();
  assert.deepEqual(await where(), { below: 0, newestShown: true }, 'after the jump control');
  assert.equal(await page.locator('#msgs-end').isHidden(), true);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('swipe: 85 px opens the strip, 84 px slides back, vertical movement scrolls, a long swipe archives', async () => {
  const page = await open(seed());
  const row = page.locator('#convs li').first();
  await row.waitFor();
  const box = await row.boundingBox();
  const y = box.y + box.height / 2;
  const drag = async (dx, dy = 0) => {
    await page.mouse.move(box.x + 300, y);
    await page.mouse.down();
    await page.mouse.move(box.x + 300 + dx / 2, y + dy / 2);
    await page.mouse.move(box.x + 300 + dx, y + dy);
    await page.mouse.up();
    // The row's slide has ended (however slow the machine), so the strip is where it rests.
    await row.evaluate((r) => Promise.all(r.getAnimations({ subtree: true }).map((a) => a.finished.catch(() => {}))));
  };
  await drag(-84);
  assert.equal(await row.evaluate((r) => r.classList.contains('open')), false);
  await drag(-85);
  assert.equal(await row.evaluate((r) => r.classList.contains('open')), true);
  // Pressed on an action, released on the row: neither the action nor the row's tap.
  const arch = await row.locator('.swipe-btn.arch').boundingBox();
  await page.mouse.move(arch.x + 20, y);
  await page.mouse.down();
  await page.mouse.move(box.x + 40, y);
  await page.mouse.up();
  assert.equal(await page.evaluate(() => current), null);
  assert.equal((await calls(page, 'conv_set_prefs')).length, 0);
  await page.mouse.click(700, 400);  // a press elsewhere closes it
  assert.equal(await row.evaluate((r) => r.classList.contains('open')), false);
  await drag(-30, -40);
  assert.equal(await row.evaluate((r) => r.style.transform), '');
  assert.equal(await page.evaluate(() => current), null);  // the drag's click opened nothing
  await drag(-250);
  await page.locator('#snack').filter({ hasText: 'Archived bob@zolt.test' }).waitFor();
  assert.equal((await calls(page, 'conv_set_prefs'))[0].conversation, C1);
  await page.context().close();
});

test('swipe: a long swipe whose archive fails slides the row back into the list and says why', async () => {
  const page = await open(seed());
  const row = page.locator('#convs li').first();
  await row.waitFor();
  const box = await row.boundingBox();
  const y = box.y + box.height / 2;
  await page.evaluate(() => { window.__fake.fail.conv_set_prefs = 'storage: disk full'; });
  await page.mouse.move(box.x + 300, y);
  await page.mouse.down();
  await page.mouse.move(box.x + 175, y);
  await page.mouse.move(box.x + 50, y);
  await page.mouse.up();
  await page.locator('#snack').filter({ hasText: 'Could not archive: storage: disk full' }).waitFor();
  await row.evaluate((r) => Promise.all(r.getAnimations({ subtree: true }).map((a) => a.finished.catch(() => {}))));
  assert.equal(await row.evaluate((r) => r.style.transform), '');
  assert.equal(await row.evaluate((r) => r.querySelector('.swipe-actions').style.width), '168px');
  assert.equal(await row.evaluate((r) => r.classList.contains('open')), false);
  const after = await row.boundingBox();
  assert.equal(after.x, box.x);
  assert.equal(await page.locator('#convs-archived').count(), 0);
  await page.context().close();
});

test('new conversation: accounts are parsed, lower-cased and put at the own home; separators alone do nothing', async () => {
  const page = await open(seed());
  await page.locator('#main').waitFor();
  await page.click('#btn-new');
  await page.click('#team-menu button:has-text("New message")');
  await page.fill('#new-who', ' , ;  ');
  await page.click('#new-go');
  assert.equal((await calls(page, 'start_conversation')).length, 0);
  assert.equal(await page.locator('#new-err').textContent(), '');
  await page.fill('#new-who', 'Dave, erin@Other.Home; frank');
  await page.fill('#new-title', 'Trip');
  await shot(page, 'new-conversation');
  await page.click('#new-go');
  await page.locator('#msgs').waitFor();
  await page.waitForFunction(() => current !== null);
  assert.deepEqual(await calls(page, 'start_conversation'), [{ accounts: ['dave@zolt.test', 'erin@other.home', 'frank@zolt.test'], title: 'Trip' }]);
  assert.equal(await page.locator('#chat-title').textContent(), 'Trip');
  assert.equal(await page.locator('#dlg-new').isVisible(), false);
  await page.context().close();
});

test('new conversation: Enter in either field starts it; Cancel, Escape and an empty people field start nothing', async () => {
  const page = await open(seed());
  await page.locator('#main').waitFor();
  const begin = async (who, title) => {
    await page.click('#btn-new');
    await page.click('#team-menu button:has-text("New message")');
    await page.locator('#dlg-new').waitFor();
    await page.fill('#new-who', who);
    await page.fill('#new-title', title);
  };
  for (const [field, who, title] of [['#new-who', 'Dave', ''], ['#new-title', 'erin', 'Plans']]) {
    const before = (await calls(page, 'start_conversation')).length;
    await begin(who, title);
    await page.focus(field);
    await page.keyboard.press('Enter');
    await page.locator('#dlg-new').waitFor({ state: 'hidden' });
    await page.waitForFunction((n) => window.__fake.count('start_conversation') === n + 1 && current === window.__fake.st.convs[0].id, before);
    assert.deepEqual((await calls(page, 'start_conversation')).at(-1), { accounts: [who.toLowerCase() + '@zolt.test'], title }, field);
    assert.equal(await page.locator('#chat-title').textContent(), title || [ALICE, who.toLowerCase() + '@zolt.test'].sort().join(', '));
  }
  const started = (await calls(page, 'start_conversation')).length;
  await begin('frank', 'Not this');
  await page.click('#new-cancel');
  await page.locator('#dlg-new').waitFor({ state: 'hidden' });
  await begin('frank', '');
  await page.focus('#new-who');
  await page.keyboard.press('Escape');
  await page.locator('#dlg-new').waitFor({ state: 'hidden' });
  // An empty people field: Enter leaves the dialog open and asks for nothing.
  await begin('', 'No one');
  await page.focus('#new-title');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#dlg-new').isVisible(), true);
  await page.click('#new-cancel');
  assert.equal((await calls(page, 'start_conversation')).length, started);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a change of members that waits for the server\'s answer is said plainly in the chat, no failure, until the round has it', async () => {
  const page = await open(seed());
  await page.locator(`#convs li[data-conv="${C1}"]`).click();
  await page.waitForFunction(() => current !== null);
  const banner = page.locator('#chat-alert');
  // An add whose commit's answer is lost: the dialog closes as for any add, and the chat says it.
  await page.click('#btn-info');
  await page.locator('#dlg-info').waitFor();
  await page.evaluate(() => { window.__fake.waits.add_members = true; });
  await page.fill('#info-add', 'erin');
  await page.click('#info-add-go');
  await page.locator('#dlg-info').waitFor({ state: 'hidden' });
  await banner.filter({ hasText: 'Adding erin@zolt.test… this finishes when the server answers' }).waitFor();
  assert.equal(await banner.evaluate((b) => b.classList.contains('waiting')), true);
  assert.equal(await page.locator('#info-err').textContent(), '');
  await shot(page, 'add-waiting');
  // The round sends it again and it is taken: the line goes, the newcomer is listed.
  await page.evaluate((c) => window.__fake.settle(c), C1);
  await banner.waitFor({ state: 'hidden' });
  await page.locator('#chat-members').filter({ hasText: 'erin@zolt.test' }).waitFor();
  // A start whose Welcome waits opens its conversation, which says so.
  await page.click('#btn-new');
  await page.click('#team-menu button:has-text("New message")');
  await page.evaluate(() => { window.__fake.waits.start_conversation = true; });
  await page.fill('#new-who', 'dave');
  await page.fill('#new-title', 'Trip');
  await page.click('#new-go');
  await page.locator('#dlg-new').waitFor({ state: 'hidden' });
  await page.waitForFunction(() => current === window.__fake.st.convs[0].id);
  await banner.filter({ hasText: 'Starting the conversation with dave@zolt.test… this finishes when the server answers' }).waitFor();
  assert.equal(await page.locator('#new-err').textContent(), '');
  await page.evaluate(() => window.__fake.settle(window.__fake.st.convs[0].id));
  await banner.waitFor({ state: 'hidden' });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('details dialog: the receipt selects are the rich chat\'s part, shown with the conversation\'s own choice', async () => {
  const state = seed();
  state.receipts = { delivered: true, read: true, conversations: { [C2]: { delivered: null, read: false } }, updated: 0 };
  const page = await open(state);
  await page.locator('#convs li').nth(1).click();
  await page.waitForFunction(() => current !== null);
  await page.click('#btn-info');
  await page.locator('#info-rc-del').waitFor();
  assert.equal(await page.locator('#info-rc-read').isVisible(), true);
  await page.waitForFunction(() => $('info-rc-read').value === 'off');
  assert.equal(await page.locator('#info-rc-del').inputValue(), '');
  await page.context().close();
});

test('details dialog: member states, the timer, adding people and its errors; Safety # and Delete chat lead on', async () => {
  const state = seed();
  state.contacts[0].verified = true;
  state.convs[1].members.push('dave@zolt.test');
  state.convs[1].ttl = 3600;
  const page = await open(state);
  await page.locator('#convs li').nth(1).click();
  await page.waitForFunction(() => current !== null);
  const openInfo = async () => { await page.click('#btn-info'); await page.locator('#dlg-info').waitFor(); };
  await openInfo();
  assert.equal(await page.locator('#info-title').textContent(), 'Team');
  const rows = await page.locator('#info-people .person').evaluateAll((list) => list.map((r) => [r.querySelector('.who').textContent, r.querySelector('.state') ? r.querySelector('.state').textContent : null]));
  assert.deepEqual(rows, [[ALICE + ' (you)', null], ['bob@zolt.test', 'verified'], ['carol@zolt.test', 'keys changed'], ['dave@zolt.test', 'not verified']]);
  assert.equal(await page.locator('#info-people .person').first().locator('button').count(), 0);
  assert.equal(await page.inputValue('#info-ttl'), '3600');
  await shot(page, 'details');

  // The timer: seconds, or null for Off; the chat's members line follows; a refusal is shown.
  await page.selectOption('#info-ttl', '300');
  await page.locator('#chat-members').filter({ hasText: 'disappearing 5m' }).waitFor();
  await page.selectOption('#info-ttl', '');
  await page.waitForFunction(() => !$('chat-members').textContent.includes('disappearing'));
  assert.deepEqual(await calls(page, 'set_disappearing'), [{ conversation: C2, ttl: 300 }, { conversation: C2, ttl: null }]);
  await page.evaluate(() => { window.__fake.fail.set_disappearing = 'Error: you are no longer in this conversation'; });
  await page.selectOption('#info-ttl', '86400');
  await page.locator('#info-err').filter({ hasText: 'no longer' }).waitFor();
  assert.equal(await page.locator('#info-err').textContent(), 'you are no longer in this conversation');

  // Adding people: nothing typed sends nothing; a refusal keeps the dialog; names go to the own home.
  await page.click('#info-add-go');
  assert.equal((await calls(page, 'add_members')).length, 0);
  await page.evaluate(() => { window.__fake.fail.add_members = 'not found'; });
  await page.fill('#info-add', 'Erin, frank@Other.Test');
  await page.click('#info-add-go');
  await page.locator('#info-err').filter({ hasText: 'not found' }).waitFor();
  assert.equal(await page.locator('#dlg-info').isVisible(), true);
  await page.click('#info-add-go');
  await page.locator('#dlg-info').waitFor({ state: 'hidden' });
  assert.deepEqual((await calls(page, 'add_members'))[1], { conversation: C2, accounts: ['erin@zolt.test', 'frank@other.test'] });

  // "Safety #" closes the details and opens that member's safety number.
  await openInfo();
  await page.locator('#info-people .person').nth(1).locator('button').click();
  await page.locator('#dlg-safety').waitFor();
  assert.equal(await page.locator('#dlg-info').isVisible(), false);
  assert.equal(await page.locator('#sf-who').textContent(), 'bob@zolt.test');
  assert.equal(await page.locator('#sf-verify').textContent(), 'Unmark verified');
  await shot(page, 'safety');
  await page.click('#sf-close');

  // "Delete chat" closes the details and asks to delete the conversation.
  await openInfo();
  await page.click('#info-leave');
  await page.locator('#dlg-delconv').waitFor();
  assert.equal(await page.locator('#dlg-info').isVisible(), false);
  assert.equal(await page.locator('#dc-name').textContent(), 'Team');
  await shot(page, 'delete');
  await page.context().close();
});

test('safety dialog: changed keys, the numbers view, sorted halves; sign-out asks first', async () => {
  const page = await open(seed());
  await page.locator('#main').waitFor();
  await page.evaluate(() => openSafety('carol@zolt.test'));
  await page.locator('#dlg-safety').waitFor();
  assert.equal(await visible(page, 'sf-accept'), true);
  assert.equal(await page.locator('#sf-verify').isDisabled(), true);
  assert.equal(await page.getAttribute('#sf-state', 'class'), 'small err');
  assert.deepEqual(await page.locator('#sf-words .half > div').allTextContents(), ['alice@zolt.test', 'carol@zolt.test']);
  assert.equal(await page.locator('#sf-words .half').first().locator('li').first().textContent(), '1w1');
  await page.click('#sf-form');
  assert.equal(await visible(page, 'sf-num'), true);
  assert.equal((await page.locator('#sf-num').textContent()).split('\n').length, 3);
  // Refusing asks first and leaves the change pending: both choices stay offered.
  await page.click('#sf-refuse');
  assert.deepEqual(await answerQuestion(page, 'no'), { question: 'Refuse \u2068carol@zolt.test\u2069\'s new keys? What they sent since the change is deleted unread, and messages stay blocked.', yes: 'Refuse the new keys' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sf-refuse');
  assert.equal((await calls(page, 'refuse_key_change')).length, 0);
  await page.click('#sf-refuse');
  await answerQuestion(page, 'yes');
  await page.waitForFunction(() => window.__fake.count('refuse_key_change') === 1);
  assert.deepEqual(await calls(page, 'refuse_key_change'), [{ account: 'carol@zolt.test' }]);
  assert.equal(await visible(page, 'sf-accept'), true);
  assert.equal(await visible(page, 'sf-refuse'), true);
  await page.click('#sf-accept');
  assert.equal((await answerQuestion(page, 'escape')).question, 'Accept \u2068carol@zolt.test\u2069\'s new keys? Only do this after comparing safety numbers.');
  assert.equal((await calls(page, 'accept_key_change')).length, 0);
  await page.click('#sf-accept');
  await answerQuestion(page, 'yes');
  await page.locator('#sf-verify:not([disabled])').waitFor();
  assert.equal(await page.locator('#sf-verify').textContent(), 'Mark verified');
  assert.equal(await visible(page, 'sf-refuse'), false);
  await page.click('#sf-close');
  await page.evaluate(() => openSafety('bob@zolt.test'));
  await page.locator('#dlg-safety').waitFor();
  assert.equal(await visible(page, 'sf-words'), true);  // the words again after reopening
  await page.click('#sf-close');

  await page.click('#btn-me');
  await page.locator('#dlg-me').waitFor();
  assert.equal(await page.locator('#me-acct').textContent(), ALICE);
  await shot(page, 'this-device');
  await page.click('#me-out');
  assert.deepEqual(await answerQuestion(page, 'no'), { question: 'Sign out and erase all ZOLT data on this device? Messages cannot be recovered.', yes: 'Sign out and erase' });
  assert.equal((await calls(page, 'sign_out')).length, 0);
  assert.equal(await page.locator('#dlg-me').isVisible(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'me-out');
  await page.evaluate(() => { window.__fake.hold.sign_out = true; });
  await page.click('#me-out');
  await answerQuestion(page, 'yes');
  // While the backend lets what is on its way end, the button says so.
  await page.locator('#me-out:disabled', { hasText: 'Signing out… what is on its way finishes first' }).waitFor();
  await page.evaluate(() => window.__fake.release('sign_out'));
  await page.locator('#signin').waitFor();
  assert.equal((await calls(page, 'sign_out')).length, 1);
  assert.equal(await page.locator('#me-out').textContent(), 'Sign out & erase');
  await page.context().close();
});

test('the composer grows with its text up to 140 px and never scrolls below that', async () => {
  const page = await open(seed());
  await page.locator('#convs li').first().click();
  await page.locator('#msgs li').first().waitFor();
  const size = () => page.locator('#text').evaluate((t) => ({ h: t.offsetHeight, over: t.scrollHeight > t.clientHeight }));
  await page.fill('#text', 'one line');
  const one = await size();
  assert.equal(one.over, false, 'one line fits');
  await page.fill('#text', 'a\nb\nc');
  const three = await size();
  assert.ok(three.h > one.h && three.over === false, JSON.stringify(three));
  await page.fill('#text', Array.from({ length: 30 }, (_, i) => 'line ' + i).join('\n'));
  assert.equal((await size()).h, 140);
  await page.context().close();
});

test('error texts lose one leading "Error: " only', async () => {
  const page = await open(seed());
  await page.locator('#main').waitFor();
  const got = await page.evaluate(() => [errText('Error: a Error: b'), errText(new Error('x')), errText('Error:no'), errText(42)]);
  assert.deepEqual(got, ['a Error: b', 'x', 'Error:no', '42']);
  await page.context().close();
});

// The outside scripts the main document loads (the QR generator, the call library), and the
// page's modules, in the order it names them.
const pageTags = (kind) => [...readFileSync(join(ui, 'index.html'), 'utf8').matchAll(/<script (defer|type="module") src="([^"]+)"><\/script>/g)]
  .filter((m) => (m[1] === 'defer') === (kind === 'classic')).map((m) => m[2]);
// The modules the start reads when the messenger is entered (start.js), and the call library the
// call screen reads when a call first needs it (calls.js): the page's, though the document does
// not name them.
const laterModules = () => JSON.parse(/export const LATER_MODULES = (\[[^\]]*\])/.exec(readFileSync(join(ui, 'start.js'), 'utf8'))[1].replace(/'/g, '"'));
const callLibrary = () => /const LIVEKIT_SRC = '([^']+)'/.exec(readFileSync(join(ui, 'calls.js'), 'utf8'))[1];
const pageScripts = () => [...pageTags('classic'), callLibrary()];
const pageModules = () => [...pageTags('module'), ...laterModules()];

// The modules a module imports, read from its import lines, and theirs, without the module itself.
function importsOf(file, seen = new Set()) {
  for (const m of readFileSync(join(ui, file), 'utf8').matchAll(/^import\s[^;]*?from\s+'\.\/([^']+)';/gm)) {
    if (seen.has(m[1]) || m[1] === file) continue;
    seen.add(m[1]);
    importsOf(m[1], seen);
  }
  return seen;
}

test('each module imports only what it declares: alone, it loads with its imports and nothing else, without an error', async () => {
  const html = readFileSync(join(ui, 'index.html'), 'utf8');
  const modules = pageModules();
  assert.ok(modules.includes('store.js') && modules.includes('start.js') && modules.includes('teams.js'), modules.join(' '));
  const tag = /<script (?:defer|type="module") src="([^"]+)"><\/script>\n/g;
  // the document's own classic script before every other (the WebRTC gate) stays
  const kept = [...html.matchAll(/<script src="([^"]+)"><\/script>/g)].map((m) => m[1]);
  assert.deepEqual(kept, ['gate.js']);
  for (const alone of modules) {
    const only = html.replace(tag, '').replace('</head>', '<script type="module" src="' + alone + '"></script>\n</head>');
    const page = await open(seed(), { files: { '/index.html': only } });
    const problems = [];
    // (the fonts are not among the page's files here; the start draws with them)
    page.on('console', (m) => { if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push(m.text()); });
    await page.evaluate(() => new Promise((r) => setTimeout(r, 150)));
    assert.deepEqual([...page.errors, ...problems], [], alone);
    if (alone === 'start.js') {
      // what the start imports is enough to start the page; entering the messenger reads the later
      // modules, in the list's order
      await page.locator('#main').waitFor();
      const later = new Set(laterModules().flatMap((m) => [m, ...importsOf(m)]));
      const scripts = page.fetched.filter((p) => p.endsWith('.js')).map((p) => p.slice(1)).filter((f) => !kept.includes(f));
      assert.deepEqual([...new Set(scripts)].sort(), [...new Set([alone, ...importsOf(alone), ...later])].sort(), alone);
      assert.deepEqual(scripts.filter((f) => laterModules().includes(f)), laterModules(), 'the later modules in order');
      assert.ok((await page.evaluate(() => window.__fake.calls.map((c) => c.cmd))).includes('status'));
    } else {
      const scripts = page.fetched.filter((p) => p.endsWith('.js')).map((p) => p.slice(1)).filter((f) => !kept.includes(f)).sort();
      assert.deepEqual(scripts, [alone, ...[...importsOf(alone)].filter((f) => f !== alone)].sort(), alone);
      // inert without the start: the start screen stays, and nothing was asked of the backend
      assert.equal(await visible(page, 'boot'), true, alone);
      assert.equal(await visible(page, 'main'), false, alone);
      assert.deepEqual((await page.evaluate(() => window.__fake.calls.map((c) => c.cmd))).sort(), [], alone);
    }
    await page.context().close();
  }
});

test('each outside script loads alone and stays inert while the page\'s modules are missing', async () => {
  const html = readFileSync(join(ui, 'index.html'), 'utf8');
  assert.ok(pageScripts().length >= 2, pageScripts().join(' '));
  for (const alone of pageScripts()) {
    const only = html.replace(/<script (?:defer|type="module") src="([^"]+)"><\/script>\n/g, '')
      .replace('</head>', '<script defer src="' + alone + '"></script>\n</head>');
    const page = await open(seed(), { files: { '/index.html': only } });
    const problems = [];
    page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
    await page.evaluate(() => new Promise((r) => setTimeout(r, 150)));
    assert.deepEqual([...page.errors, ...problems], [], alone);
    // Inert: the start screen stays, nothing was asked of the backend, nothing was drawn.
    assert.equal(await visible(page, 'boot'), true, alone);
    assert.equal(await visible(page, 'signin'), false, alone);
    assert.equal(await visible(page, 'main'), false, alone);
    assert.deepEqual(await page.evaluate(() => window.__fake.calls.map((c) => c.cmd)), [], alone);
    assert.equal(await page.locator('#convs li').count(), 0, alone);
    await page.context().close();
  }
});

test('every service a module asks for is one a module provides and asks for, every event heard is announced, and no module keeps slots for those above it', async () => {
  const uses = { service: new Map(), provide: new Map(), on: new Map(), emit: new Map() };
  const slots = [];
  for (const src of [...pageScripts(), ...pageModules()].filter((f) => !f.startsWith('vendor/') && !f.startsWith('assets/'))) {
    const text = readFileSync(join(ui, src), 'utf8');
    for (const [kind, seen] of Object.entries(uses)) {
      for (const m of text.matchAll(new RegExp('(?<![\\w.$])' + kind + "\\('([^']+)'", 'g'))) seen.set(m[1], [...new Set([...(seen.get(m[1]) || []), src])]);
    }
    // an object of empty slots a module exports for the modules above it to fill in
    for (const m of text.matchAll(/^export const ([A-Za-z_$][\w$]*) = \{\n(?:\s+[A-Za-z_$][\w$]*: null,\n)+\};/gm)) slots.push(src + ': ' + m[1]);
  }
  assert.ok(uses.service.size > 30 && uses.on.size > 20, 'the look-ups were found: ' + uses.service.size + ' services, ' + uses.on.size + ' events');
  const missing = (from, to) => [...from].filter(([name]) => !to.has(name)).map(([name, where]) => name + ' (' + where.join(', ') + ')');
  assert.deepEqual(missing(uses.service, uses.provide), [], 'asked for, provided by none');
  assert.deepEqual(missing(uses.provide, uses.service), [], 'provided, asked for by none');
  assert.deepEqual(missing(uses.on, uses.emit), [], 'heard, announced by none');
  assert.deepEqual(slots, []);
});

test('a module read after the page\'s own provides services and hears events: the start, the rows, the messages', async () => {
  // (its services stand in for those of the messenger's own later modules, once every module has run)
  const later = `import { el, whenAllLoaded } from './app.js';
import { on, provide } from './events.js';
import { MessageList } from './rich-list.js';
window.laterCalls = [];
on('messenger entered', () => { window.laterCalls.push('entered'); });
whenAllLoaded(() => {
  provide('conversationName', (c) => 'named ' + c.id.slice(0, 2));
  provide('messageList', new MessageList((m) => { const li = el('li', 'msg later'); li.dataset.id = m.id; li.textContent = 'later: ' + m.body; return li; }));
});
`;
  const html = readFileSync(join(ui, 'index.html'), 'utf8').replace('</head>', '<script type="module" src="later.js"></script>\n</head>');
  const page = await open(seed(), { files: { '/index.html': html, '/later.js': later } });
  await page.locator('#main').waitFor();
  await page.locator(`#convs li[data-conv="${C1}"]`).click();
  await page.locator('#msgs li.later').waitFor();
  assert.equal(await page.locator('#msgs li.later').textContent(), 'later: hi alice');
  assert.deepEqual(await page.evaluate(() => window.laterCalls), ['entered']);
  // The row actions use the name the later module gives.
  await page.locator(`#convs li[data-conv="${C1}"]`).click({ button: 'right' });
  await page.locator('#ctx button').first().click();
  await page.locator('#snack').filter({ hasText: 'Archived' }).waitFor();
  assert.equal(await page.locator('#snack .snack-text').textContent(), 'Archived named aa');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// The QR generator comes from the npm package the page embeds.
const qrSource = () => {
  try { return readFileSync(join(ui, 'vendor', 'node_modules', 'qrcode-generator', 'dist', 'qrcode.js'), 'utf8'); } catch { return null; }
};

test('link dialog of the existing device: offer with countdown, the answer and its code, progress to done; expiry offers a new code', async (t) => {
  const qr = qrSource();
  if (!qr) return t.skip('qrcode-generator is not installed (scripts/setup)');
  const page = await open(seed(), { clock: true, files: { '/assets/qrcode.js': qr } });
  await page.locator('#main:not(.hidden)').waitFor();
  await page.click('#btn-me');
  await page.click('#me-link');
  await page.locator('#dlg-link[open]').waitFor();
  assert.equal(await page.locator('#dlg-me[open]').count(), 0);
  assert.equal(await page.locator('#lk-acct').textContent(), ALICE);
  assert.match(await page.locator('#lk-text').inputValue(), /^zolt-link:v1:a{64}:/);
  // the words say what the new device can do: this desktop's link dialog takes the text pasted
  const how = await page.locator('#lk-offer p').first().textContent();
  assert.match(how, /Link to an existing device, then paste the text below there/);
  assert.doesNotMatch(how, /then scan this code/);
  const left = async () => {
    const m = /^valid (\d+):(\d\d) · single use$/.exec(await page.locator('#lk-left').textContent());
    assert.ok(m);
    return Number(m[1]) * 60 + Number(m[2]);
  };
  const first = await left();
  assert.ok(first >= 598 && first <= 600, String(first));
  // the canvas holds the code with its quiet zone: the corner is white, the finder pattern black
  const px = await page.evaluate(() => {
    const c = document.getElementById('lk-qr');
    const g = c.getContext('2d');
    const at = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
    const modules = qrcode(0, 'L');
    modules.addData(document.getElementById('lk-text').value, 'Byte');
    modules.make();
    const size = c.width / (modules.getModuleCount() + 8);
    return { corner: at(1, 1), finder: at(Math.floor(4.5 * size), Math.floor(4.5 * size)), whole: Number.isInteger(size) };
  });
  assert.deepEqual(px.corner, [255, 255, 255]);
  assert.deepEqual(px.finder, [0, 0, 0]);
  assert.ok(px.whole);
  await page.clock.runFor(61_000);
  assert.ok(Math.abs(first - 61 - (await left())) <= 1);

  // B answers: the code in two groups of three, "Codes match" confirms it
  await page.evaluate(() => { window.__fake.st.link.answer = { device: 'alice@zolt.test/Laptop', code: '042917' }; });
  await page.clock.runFor(2_000);
  await page.locator('#lk-request:not(.hidden)').waitFor();
  assert.equal(await page.locator('#lk-code').textContent(), '042 917');
  assert.equal(await page.locator('#lk-dev').textContent(), 'alice@zolt.test/Laptop');
  assert.equal(await visible(page, 'lk-offer'), false);
  await page.click('#lk-match');
  await page.locator('#lk-progress:not(.hidden)').waitFor();
  assert.deepEqual(await calls(page, 'link_confirm'), [{ device: 'alice@zolt.test/Laptop', code: '042917' }]);
  assert.equal(await page.locator('#lk-prog-text').textContent(), 'Adding Laptop to your conversations…');
  assert.equal(await page.locator('#lk-cancel').textContent(), 'Close');
  await page.evaluate(() => window.__fake.emit('zolt://events', [{ kind: 'link_progress', device: 'alice@zolt.test/Laptop', done: 1, total: 4 }]));
  assert.equal(await page.locator('#lk-prog-text').textContent(), 'Adding Laptop to your conversations: 1 of 4…');
  assert.equal(await page.evaluate(() => document.getElementById('lk-bar').style.width), '25%');
  // The bar is a 10 px framed track with its fill, not a page header's 56 px light slab.
  const bar = await page.evaluate(() => {
    const track = document.querySelector('#lk-progress .bar-track').getBoundingClientRect();
    const fill = document.getElementById('lk-bar');
    const style = getComputedStyle(fill);
    return { track: Math.round(track.height), fill: Math.round(fill.getBoundingClientRect().height), ground: style.backgroundColor,
      line: getComputedStyle(fill).borderBottomWidth };
  });
  assert.deepEqual(bar, { track: 10, fill: 8, ground: 'rgb(217, 220, 223)', line: '0px' });
  await page.evaluate(() => window.__fake.emit('zolt://events', [{ kind: 'link_done', device: 'alice@zolt.test/Laptop' }]));
  assert.equal(await page.locator('#lk-prog-text').textContent(), 'Laptop is linked: it is in your conversations and has your recent messages.');
  assert.equal(await visible(page, 'lk-done'), true);
  assert.equal(await visible(page, 'lk-cancel'), false);
  await page.click('#lk-done');
  assert.equal(await calls(page, 'link_cancel').then((c) => c.length), 0);

  // a new offer that runs out: "The code expired.", then "New code"; a late answer is ignored
  await page.evaluate(() => { window.__fake.st.link = { lifetime: 3 }; });
  await page.click('#btn-me');
  await page.click('#me-link');
  await page.clock.runFor(3_500);
  assert.equal(await page.locator('#lk-err').textContent(), 'The code expired.');
  assert.equal(await visible(page, 'lk-again'), true);
  await page.evaluate(() => { window.__fake.st.link.answer = { device: 'x@zolt.test/y', code: '111111' }; });
  await page.clock.runFor(4_000);
  assert.equal(await visible(page, 'lk-request'), false);
  // closing an expired offer cancels it; a failing cancel is ignored
  await page.evaluate(() => { window.__fake.fail.link_cancel = 'network: down'; });
  await page.click('#lk-cancel');
  assert.equal(await page.locator('#dlg-link[open]').count(), 0);
  assert.equal((await calls(page, 'link_cancel')).length, 1);
  assert.deepEqual(page.errors, []);
});

test('link progress with nothing to add shows a full bar; closing during progress cancels nothing', async (t) => {
  const qr = qrSource();
  if (!qr) return t.skip('qrcode-generator is not installed (scripts/setup)');
  const page = await open(seed(), { clock: true, files: { '/assets/qrcode.js': qr } });
  await page.locator('#main:not(.hidden)').waitFor();
  await page.evaluate(() => { window.__fake.st.link = { answer: { device: 'alice@zolt.test', code: '12345' } }; });
  await page.click('#btn-me');
  await page.click('#me-link');
  await page.clock.runFor(2_000);
  // not six digits: shown as it is; no "/" in the identity: named whole
  assert.equal(await page.locator('#lk-code').textContent(), '12345');
  await page.click('#lk-match');
  await page.locator('#lk-progress:not(.hidden)').waitFor();
  assert.equal(await page.locator('#lk-prog-text').textContent(), 'Adding alice@zolt.test to your conversations…');
  await page.evaluate(() => window.__fake.emit('zolt://events', [{ kind: 'link_progress', device: 'alice@zolt.test', done: 0, total: 0 }]));
  assert.equal(await page.evaluate(() => document.getElementById('lk-bar').style.width), '100%');
  await page.click('#lk-cancel');
  assert.equal(await page.locator('#dlg-link[open]').count(), 0);
  assert.equal((await calls(page, 'link_cancel')).length, 0);
});

test('the new device\'s dialog offers "Restore from backup", which opens the Restore dialog in its place', async () => {
  const page = await open(seed());
  await page.locator('#main:not(.hidden)').waitFor();
  await page.click('#btn-me');
  await page.click('#me-join');
  await page.locator('#dlg-join[open]').waitFor();
  assert.equal(await visible(page, 'jn-restore'), true);
  assert.equal(await page.locator('#jn-restore').textContent(), 'Restore from backup');
  await page.click('#jn-restore');
  await page.locator('#dlg-restore[open]').waitFor();
  assert.equal(await page.locator('#dlg-join[open]').count(), 0);
});

test('join dialog of the new device: text checks, the code, waiting through failures, and the import counts', async () => {
  const page = await open(seed(), { clock: true });
  await page.locator('#main:not(.hidden)').waitFor();
  await page.click('#btn-me');
  await page.click('#me-join');
  await page.locator('#dlg-join[open]').waitFor();
  assert.equal(await page.locator('#jn-cancel').textContent(), 'Cancel');
  assert.equal(await page.locator('#jn-how').textContent(), 'Then copy the text shown under its QR code and paste it here.');
  assert.equal(await visible(page, 'jn-scan'), false);
  await page.click('#jn-go');
  assert.equal(await page.locator('#jn-err').textContent(), 'Paste the link text first.');
  // What the person pastes next answers it: the request to paste does not stay.
  await page.fill('#jn-text', 'ZOLT-LINK:V1:' + 'a'.repeat(64));
  assert.equal(await page.locator('#jn-err').textContent(), '');
  await page.click('#jn-go');
  assert.equal(await page.locator('#jn-err').textContent(), 'That is not a ZOLT link code.');
  assert.equal((await calls(page, 'link_accept')).length, 0);
  // the backend's refusal is shown as it comes
  await page.fill('#jn-text', 'zolt-link:nope');
  await page.click('#jn-go');
  await page.waitForFunction(() => document.getElementById('jn-err').textContent === 'not a ZOLT link code');
  const text = 'zolt-link:v1:' + 'b'.repeat(64) + ':alice@zolt.test/Desk:KEY==';
  await page.evaluate(() => { window.__fake.st.link = { code: '000731' }; });
  await page.fill('#jn-text', '\n  ' + text + ' \t');
  await page.click('#jn-go');
  await page.locator('#jn-wait:not(.hidden)').waitFor();
  assert.deepEqual((await calls(page, 'link_accept')).at(-1), { qr: text });
  assert.equal(await page.locator('#jn-code').textContent(), '000 731');
  // a desktop's words: a button is clicked
  assert.equal(await page.locator('#jn-wait p').first().textContent(), 'Check that your other device shows exactly this code, then click Codes match there.');
  assert.equal(await page.locator('#jn-state').textContent(), 'Waiting for your other device…');
  assert.equal(await page.locator('#jn-cancel').textContent(), 'Close');
  await page.evaluate(() => { window.__fake.fail.link_finish = 'network: connection refused'; });
  await page.clock.runFor(2_000);
  await page.waitForFunction(() => document.getElementById('jn-state').textContent === 'Still waiting (network: connection refused)');
  await page.evaluate(() => { window.__fake.st.link.finish = { state: 'done', conversations: 1, messages: 0 }; });
  await page.clock.runFor(2_000);
  await page.waitForFunction(() => document.getElementById('jn-state').textContent === 'Linked. Imported 1 conversation and 0 messages.');
  assert.equal(await visible(page, 'jn-done'), true);
  assert.equal(await visible(page, 'jn-cancel'), false);
  const finishes = (await calls(page, 'link_finish')).length;
  await page.clock.runFor(6_000);
  assert.equal((await calls(page, 'link_finish')).length, finishes, 'the poll stopped');
  await page.click('#jn-done');
  assert.equal(await page.locator('#dlg-join[open]').count(), 0);
});

test('join dialog: an expired link says so and stops waiting', async () => {
  const page = await open(seed(), { clock: true });
  await page.locator('#main:not(.hidden)').waitFor();
  await page.click('#btn-me');
  await page.click('#me-join');
  await page.fill('#jn-text', 'zolt-link:v1:' + 'b'.repeat(64) + ':alice@zolt.test/Desk:K');
  await page.click('#jn-go');
  await page.locator('#jn-wait:not(.hidden)').waitFor();
  await page.evaluate(() => { window.__fake.st.link = { finish: { state: 'expired' } }; });
  await page.clock.runFor(2_000);
  await page.waitForFunction(() => document.getElementById('jn-err').textContent === 'The link expired. Start again on your other device.');
  assert.equal(await page.locator('#jn-state').textContent(), '');
});
