// The update and push sections of the "This device" dialog, the share-in chooser, and what the
// window shows of the page as a desktop program (the unread count in its title, the recipients
// offered, the Undo bar's time, the reason of a chat's warning), in Debian's Chromium over the
// fake backend under the page's policy.
//
//   ZOLT_CATALOGUE=build/app/shell/catalogue.json node --test desktop.test.mjs
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { fakeBackend } from './catalogue.mjs';
import { servePage } from './page-files.mjs';
import { launchPageBrowser } from './page-browser.mjs';
import { reachModules } from './page-modules.mjs';


const ALICE = 'alice@zolt.test';
const BOB = 'bob@zolt.test';
const C1 = 'a'.repeat(32);
const C2 = 'b'.repeat(32);
const b64 = (text) => Buffer.from(text).toString('base64');
const tok = (c) => c.repeat(32);
const staged = (c, name) => ({ token: tok(c), name, mime: 'text/plain', size: 5 });

function seed(over = {}) {
  return {
    signedIn: true,
    account: ALICE,
    passwords: {},
    convs: [
      { id: C1, title: '', members: [ALICE, BOB], unread: 0, alert: null, active: true, ttl: null, kind: 'direct', prefs: { hidden: false } },
      { id: C2, title: 'Team', members: [ALICE, BOB, 'carol@zolt.test'], unread: 0, alert: null, active: true, ttl: null, kind: 'group', prefs: { hidden: false } },
    ],
    messages: { [C1]: [], [C2]: [] },
    contacts: [],
    stagedFiles: { [tok('1')]: { name: 'a.txt', mime: 'text/plain', data: b64('one..') },
      [tok('2')]: { name: 'b.txt', mime: 'text/plain', data: b64('two..') },
      [tok('3')]: { name: 'c.txt', mime: 'text/plain', data: b64('three') } },
    ...over,
  };
}

const STATUS = { state: 'idle', current_version: '0.14.9', version: null, notes: null, reason: null, hint: null,
  checked_at: null, later: false, kind: 'self_update', channel: 'stable' };

let browser;
before(async () => { browser = await launchPageBrowser(['--unsafely-treat-insecure-origin-as-secure=http://page.test']); });
afterEach(async () => { await browser?.settle(); });
after(async () => { await browser?.close(); });

async function open(state, { main = true, clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1040, height: 760 } });
  const page = reachModules(await context.newPage());
  if (clock) await page.clock.install({ time: new Date('2026-12-16T08:00:00Z') });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(fakeBackend(state));
  await servePage(page);
  await page.goto('http://page.test/index.html');
  await page.locator(main ? '#main' : '#signin').waitFor();
  page.errors = errors;
  return page;
}

const calls = (page, cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);
const visible = (page, id) => page.evaluate((i) => !document.getElementById(i).classList.contains('hidden'), id);
const text = (page, id) => page.locator('#' + id).textContent();

test('the update section says each state and offers what fits it', async () => {
  const page = await open(seed());
  const cases = [
    [{ state: 'disabled', reason: null }, 'Automatic updates are off.', ['me-upd-check', false]],
    [{ state: 'disabled', reason: 'Updates are off here.' }, 'Updates are off here.', ['me-upd-check', false]],
    [{ state: 'idle' }, 'Checks for updates shortly after start and every 6 hours.', ['me-upd-check', true]],
    [{ state: 'checking' }, 'Checking for updates…', ['me-upd-check', false]],
    [{ state: 'up_to_date' }, 'Up to date.', ['me-upd-check', true]],
    [{ state: 'up_to_date', channel: 'beta' }, 'Up to date. (channel: beta)', ['me-upd-check', true]],
    [{ state: 'downloading', version: '0.15.0' }, 'Downloading ZOLT 0.15.0…', ['me-upd-check', false]],
    [{ state: 'installing', version: '0.15.0' }, 'Installing ZOLT 0.15.0…', ['me-upd-check', false]],
    [{ state: 'failed', reason: 'no connection to the update server', hint: 'Try later.' },
      'Last check did not work: no connection to the update server. ZOLT tries again in 6 hours. Try later.', ['me-upd-check', true]],
    [{ state: 'failed' }, 'Last check did not work: unknown error. ZOLT tries again in 6 hours.', ['me-upd-check', true]],
    [{ state: 'ready', version: '0.15.0' }, 'Update ready: ZOLT 0.15.0. Restart to finish, or it installs when you quit ZOLT.', ['me-upd-check', false]],
  ];
  for (const [over, want, [button, shown]] of cases) {
    await emit(page, 'zolt://update', { ...STATUS, ...over });
    assert.equal(await text(page, 'me-upd'), want, JSON.stringify(over));
    assert.equal(await visible(page, button), shown, JSON.stringify(over));
    assert.equal(await page.evaluate(() => $('me-upd').classList.contains('warn')), over.state === 'failed');
  }
  // The checked time as the local hour and minute.
  const at = await page.evaluate(() => new Date(2026, 11, 17, 9, 5).getTime());
  await emit(page, 'zolt://update', { ...STATUS, state: 'up_to_date', checked_at: at });
  assert.equal(await text(page, 'me-upd'), 'Up to date (checked 09:05).');
  assert.deepEqual(page.errors, []);
});

test('a ready update: the badge, Later, and Restart now called once however often it is pressed', async () => {
  const ready = { ...STATUS, state: 'ready', version: '0.15.0' };
  const page = await open(seed({ update: ready, installFails: 'the installer did not start' }));
  await page.waitForFunction(() => !$('upd-badge').classList.contains('hidden'));
  assert.equal(await page.locator('#btn-me').getAttribute('title'), 'This device · ZOLT 0.15.0 ready');
  await page.locator('#btn-me').click();
  for (const id of ['me-upd-later', 'me-upd-apply']) assert.equal(await visible(page, id), true, id);
  assert.equal(await visible(page, 'me-upd-check'), false);

  await page.evaluate(() => { window.__fake.hold.update_apply = true; });
  await page.locator('#me-upd-apply').click();
  await page.locator('#me-upd-apply').click({ force: true });
  assert.equal((await calls(page, 'update_apply')).length, 1);
  await page.evaluate(() => { window.__fake.hold.update_apply = false; window.__fake.release('update_apply'); });
  await page.waitForFunction(() => $('me-upd').textContent.startsWith('Last check did not work'));
  assert.equal(await text(page, 'me-upd'), 'Last check did not work: the installer did not start. ZOLT tries again in 6 hours.');
  assert.equal(await page.locator('#me-upd-apply').isDisabled(), false);

  await page.evaluate((r) => { window.__fake.st.update = r; }, ready);
  await emit(page, 'zolt://update', ready);
  await page.locator('#me-upd-later').click();
  await page.waitForFunction(() => $('me-upd-later').classList.contains('hidden'));
  assert.equal(await visible(page, 'me-upd-apply'), true);
  assert.equal(await visible(page, 'upd-badge'), false);
  assert.equal(await page.locator('#btn-me').getAttribute('title'), 'This device');
  assert.equal((await calls(page, 'update_later')).length, 1);
});

test('a rejected check shows its text; the push section explains this desktop', async () => {
  const page = await open(seed({ update: { ...STATUS, state: 'up_to_date' } }));
  await page.evaluate(() => { window.__fake.fail.update_check = 'Error: the check broke'; });
  await page.locator('#btn-me').click();
  // (the dialog fills its sections once the backend answers)
  await page.waitForFunction(() => document.getElementById('me-push')?.textContent !== '');
  assert.equal(await text(page, 'me-push'),
    'This computer keeps a live connection while ZOLT is open; push wake-ups are for Android.');
  for (const id of ['me-push-switch', 'me-notif', 'me-notif-go']) assert.equal(await visible(page, id), false, id);
  await page.locator('#me-upd-check').click();
  await page.waitForFunction(() => $('me-upd').textContent.startsWith('Last check did not work: the check broke'));

  // With the dialog closed an event is only kept; opening asks for the status again.
  await page.locator('#me-close').click();
  const asked = (await calls(page, 'push_status')).length;
  await emit(page, 'zolt://push', { state: 'failed', provider: null, mode: 'auto', gms: false, gms_detail: null,
    distributor: 'ntfy', distributors: ['ntfy'], endpoint_host: null, notifications: 'unsupported', detail: 'server error 503' });
  assert.equal(await text(page, 'me-push'),
    'This computer keeps a live connection while ZOLT is open; push wake-ups are for Android.');
  await page.locator('#btn-me').click();
  assert.equal((await calls(page, 'push_status')).length, asked + 1);
  // Open: an event shows at once.
  await emit(page, 'zolt://push', { state: 'failed', provider: null, mode: 'auto', gms: false, gms_detail: null,
    distributor: 'ntfy', distributors: ['ntfy'], endpoint_host: null, notifications: 'unsupported', detail: 'server error 503' });
  assert.match(await text(page, 'me-push'), /^Not working via UnifiedPush \(ntfy\): server error 503\. /);
  assert.equal(await page.evaluate(() => $('me-push').classList.contains('warn')), true);
});

test('the chooser sends the text and every file to every chosen conversation, then opens the first', async () => {
  const page = await open(seed({ share: { text: 'see these', items: [staged('1', 'a.txt'), staged('2', 'b.txt')], source: 'open', at: null } }));
  await page.locator('#dlg-pick[open]').waitFor();
  assert.equal(await text(page, 'pick-title'), 'Share: a.txt, b.txt');
  // "Send" with nothing chosen does nothing.
  await page.locator('#pick-go').click();
  assert.equal((await calls(page, 'send_message')).length, 0);
  assert.equal(await page.locator('#dlg-pick').evaluate((d) => d.open), true);
  await page.locator(`#pick-list li[data-conv="${C2}"]`).click();
  await page.locator(`#pick-list li[data-conv="${C1}"]`).click();
  await page.locator('#pick-go').click();
  await page.waitForFunction(() => !$('dlg-pick').open);
  const order = await page.evaluate(() => window.__fake.calls
    .filter((c) => c.cmd === 'send_message' || c.cmd === 'attachment_send')
    .map((c) => c.cmd + ' ' + c.args.conversation.slice(0, 1) + ' ' + (c.args.token ? c.args.token.slice(0, 1) : c.args.text)));
  assert.deepEqual(order, ['send_message b see these', 'attachment_send b 1', 'attachment_send b 2',
    'send_message a see these', 'attachment_send a 1', 'attachment_send a 2']);
  for (const a of await calls(page, 'attachment_send')) {
    assert.equal(a.tag, 'up-share');
    assert.equal(a.caption, null);
    assert.equal(a.replyTo, null);
  }
  // Both files were still there for the second conversation, and go once the share is sent.
  await page.waitForFunction(() => Object.keys(window.__fake.st.stagedFiles).length === 1);
  await page.waitForFunction((c) => current === c, C2);
  assert.deepEqual(page.errors, []);
});

test('a failed send keeps the chooser open with its text, and Send runs the whole share again', async () => {
  const page = await open(seed({ share: { text: '', items: [staged('3', 'c.txt')], source: 'paste', at: null } }));
  await page.locator('#dlg-pick[open]').waitFor();
  await page.evaluate(() => { window.__fake.fail.attachment_send = 'Error: network: down'; });
  await page.locator(`#pick-list li[data-conv="${C1}"]`).click();
  await page.locator('#pick-go').click();
  await page.waitForFunction(() => $('pick-err').textContent === 'network: down');
  assert.equal(await page.locator('#dlg-pick').evaluate((d) => d.open), true);
  await page.locator('#pick-go').click();
  await page.waitForFunction(() => !$('dlg-pick').open);
  const sent = await calls(page, 'attachment_send');
  assert.equal(sent.length, 2);
  assert.equal(sent[1].token, tok('3'));
});

test('Send after a failure in the second conversation sends only what has not gone out', async () => {
  const page = await open(seed({ share: { text: 'see this', items: [staged('3', 'c.txt')], source: 'open', at: null } }));
  await page.locator('#dlg-pick[open]').waitFor();
  // The file's send to the second conversation fails once, after the first has had everything.
  await page.evaluate(() => { window.__fake.hold.attachment_send = true; });
  await page.locator(`#pick-list li[data-conv="${C1}"]`).click();
  await page.locator(`#pick-list li[data-conv="${C2}"]`).click();
  await page.locator('#pick-go').click();
  await page.waitForFunction(() => window.__fake.held.length === 1);
  await page.evaluate(() => {
    window.__fake.fail.attachment_send = 'Error: network: down';
    delete window.__fake.hold.attachment_send;
    window.__fake.held.shift().answer();
  });
  await page.waitForFunction(() => $('pick-err').textContent === 'network: down');
  assert.equal(await page.locator('#dlg-pick').evaluate((d) => d.open), true);
  await page.locator('#pick-go').click();
  await page.waitForFunction(() => !$('dlg-pick').open);
  const order = await page.evaluate(() => window.__fake.calls
    .filter((c) => c.cmd === 'send_message' || c.cmd === 'attachment_send')
    .map((c) => c.cmd + ' ' + c.args.conversation.slice(0, 1) + ' ' + (c.args.token ? c.args.token.slice(0, 1) : c.args.text)));
  assert.deepEqual(order, ['send_message a see this', 'attachment_send a 3', 'send_message b see this',
    'attachment_send b 3', 'attachment_send b 3']);
  assert.deepEqual(page.errors, []);
});

test('files dropped on the open chat: the first is staged, the others are sent; elsewhere the chooser asks', async () => {
  const page = await open(seed());
  await page.locator(`#convs li[data-conv="${C1}"]`).click();
  await page.waitForFunction((c) => current === c, C1);
  const box = await page.locator('#chat').boundingBox();
  await page.evaluate(([x, y, items]) => {
    window.__fake.st.share = { text: '', items, source: 'drop', at: [x, y] };
    window.__fake.emit('zolt://share', null);
  }, [box.x + box.width / 2, box.y + box.height / 2, [staged('1', 'a.txt'), staged('2', 'b.txt'), staged('3', 'c.txt')]]);
  await page.waitForFunction(() => !$('stagebar').classList.contains('hidden'));
  assert.match(await text(page, 'stage-name'), /^a\.txt/);
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'attachment_send').length === 2);
  assert.deepEqual((await calls(page, 'attachment_send')).map((a) => a.token), [tok('2'), tok('3')]);
  assert.equal(await page.locator('#dlg-pick').evaluate((d) => d.open), false);

  // Dropped on the conversation list: the chooser, titled by the names.
  const list = await page.locator('#convs').boundingBox();
  await page.evaluate(([x, y]) => {
    window.__fake.st.share = { text: '', items: [{ token: 'f'.repeat(32), name: 'x.png', mime: 'image/png', size: 3 }], source: 'drop', at: [x, y] };
    window.__fake.emit('zolt://share', null);
  }, [list.x + 5, list.y + 5]);
  await page.locator('#dlg-pick[open]').waitFor();
  assert.equal(await text(page, 'pick-title'), 'Send x.png to');
});

test('a text share shows its first 60 code units and sends it whole; paste asks for copied files only without text', async () => {
  const long = 'A'.repeat(58) + '😀 and the rest of a long line';
  const page = await open(seed({ share: { text: long, items: [], source: 'share', at: null } }));
  await page.locator('#dlg-pick[open]').waitFor();
  assert.equal(await text(page, 'pick-title'), 'Share: ' + long.slice(0, 60));
  await page.locator(`#pick-list li[data-conv="${C1}"]`).click();
  await page.locator('#pick-go').click();
  await page.waitForFunction(() => !$('dlg-pick').open);
  assert.deepEqual((await calls(page, 'send_message')).map((a) => a.text), [long]);

  // A paste of text never asks the backend; a paste without text does, and its files arrive.
  await page.evaluate(() => { setCurrent(null); });
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('text/plain', 'words');
    document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt }));
  });
  assert.equal((await calls(page, 'clipboard_files')).length, 0);
  await page.evaluate((items) => {
    window.__fake.st.clipboardShare = { text: '', items, source: 'paste', at: null };
    document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: new DataTransfer() }));
  }, [staged('2', 'b.txt')]);
  await page.locator('#dlg-pick[open]').waitFor();
  assert.equal(await text(page, 'pick-title'), 'Share: b.txt');
  assert.equal((await calls(page, 'clipboard_files')).length, 1);
});

test('a share that arrives on the sign-in screen waits for the sign-in', async () => {
  const page = await open(seed({ signedIn: false, passwords: { alice: 'pw' },
    share: { text: 'for later', items: [], source: 'open', at: null } }), { main: false });
  await emit(page, 'zolt://share', null);
  await page.waitForTimeout(100);
  assert.equal(await page.locator('#dlg-pick').evaluate((d) => d.open), false);
  await page.locator('#si-home').selectOption('zolt.test');
  await page.locator('#si-user').fill('alice');
  await page.locator('#si-pass').fill('pw');
  await page.locator('#si-go').click();
  await page.locator('#dlg-pick[open]').waitFor();
  assert.equal(await text(page, 'pick-title'), 'Share: for later');
});

test('the title counts the unread messages of every conversation and clears when they are read', async () => {
  const state = seed();
  state.convs[0].unread = 2;
  state.convs[1].unread = 1;
  state.convs.push({ id: 'c'.repeat(32), title: 'Old', members: [ALICE, BOB], unread: 4, alert: null, active: true, ttl: null,
    kind: 'group', prefs: { hidden: true } });
  const page = await open(state);
  // archived chats count too: their messages wait unread all the same
  await page.waitForFunction(() => document.title === 'ZOLT (7)');
  await page.evaluate(() => { for (const c of window.__fake.st.convs) c.unread = 0; window.__fake.st.convs[1].unread = 1; return refreshList(); });
  await page.waitForFunction(() => document.title === 'ZOLT (1)');
  await page.evaluate(() => { window.__fake.st.convs[1].unread = 0; return refreshList(); });
  await page.waitForFunction(() => document.title === 'ZOLT');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the New-message field never offers the person their own address, and a chat with only themselves is refused', async () => {
  for (const account of [ALICE, BOB]) {
    const page = await open(seed({ account, convs: [] }));
    await page.evaluate(() => openNew());
    await page.locator('#dlg-new[open]').waitFor();
    const offered = await page.locator('#new-who').getAttribute('placeholder');
    assert.ok(offered && !offered.includes(account) && offered.includes('@zolt.test'), offered);
    await page.fill('#new-who', account);
    await page.click('#new-go');
    await page.locator('#new-err').filter({ hasText: 'your own address' }).waitFor();
    assert.equal(await page.evaluate(() => window.__fake.count('start_conversation')), 0);
    const other = account === ALICE ? BOB : ALICE;
    await page.fill('#new-who', account + ', ' + other);
    await page.click('#new-go');
    await page.waitForFunction(() => window.__fake.count('start_conversation') === 1);
    assert.deepEqual((await calls(page, 'start_conversation'))[0].accounts, [other]);
    await page.context().close();
  }
});

test('the Undo bar of an archive stays 10 s, or until the next action elsewhere', async () => {
  const page = await open(seed(), { clock: true });
  const archive = async (id) => {
    await page.focus(`#convs li[data-conv="${id}"]`);
    await page.keyboard.press('e');
    await page.locator('#snack:not(.hidden)').filter({ hasText: 'Undo' }).waitFor();
  };
  await archive(C1);
  await page.clock.runFor(9500);
  assert.equal(await page.locator('#snack:not(.hidden)').count(), 1, 'gone before 10 s');
  // moving to its button by the keyboard is no action elsewhere
  await page.keyboard.press('Tab');
  await page.clock.runFor(600);
  assert.equal(await page.locator('#snack:not(.hidden)').count(), 0, 'still there after 10 s');
  // a press elsewhere ends the offer at once, and undoes nothing
  await archive(C2);
  await page.mouse.click(700, 300);
  await page.locator('#snack.hidden').waitFor({ state: 'attached' });
  assert.deepEqual((await calls(page, 'conv_set_prefs')).map((a) => a.prefs.hidden), [true, true]);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a chat the person was removed from says why on its row, to the eye and to a screen reader', async () => {
  const state = seed();
  state.convs[1] = { ...state.convs[1], title: 'general', kind: 'channel', alert: 'you were removed from this conversation' };
  const page = await open(state);
  const row = page.locator(`#convs li[data-conv="${C2}"]`);
  await row.waitFor();
  assert.equal(await row.locator('.t').textContent(), '⚠ general');
  assert.equal(await row.locator('.s').textContent(), 'You were removed from this conversation');
  assert.match(await row.getAttribute('aria-label'), /^Warning: general, you were removed from this conversation/);
  // a row without a warning still names the others
  assert.equal(await page.locator(`#convs li[data-conv="${C1}"] .s`).textContent(), BOB);
  await page.context().close();
});
