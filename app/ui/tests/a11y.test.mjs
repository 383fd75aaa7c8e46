// The page for a person on a keyboard or a screen reader, in Debian's Chromium (headless) over the
// fake backend under the shell's content-security policy: axe-core over every main screen, the
// keyboard alone through a message's menu, a reply, a reaction, the picture viewer and the task
// console with the focus shown and given back, Chromium's accessibility tree for the names of the
// buttons and rows and for what is said as it happens, and the thread pane's narrow layout.
//
//   ZOLT_CATALOGUE=build/app/shell/catalogue.json node --test a11y.test.mjs
//   (ZOLT_SCREENSHOTS=DIR keeps screenshots of the focus states)
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { fakeBackend } from './catalogue.mjs';
import { checkedShot, servePage } from './page-files.mjs';
import { axeFindings, axeRuleFindings, axNodes, focusState, liveTexts } from './a11y.mjs';
import { launchPageBrowser } from './page-browser.mjs';
import { reachModules } from './page-modules.mjs';
import { answerQuestion } from './questions.mjs';
import { wheelToRow } from './rows.mjs';

const ALICE = 'alice@zolt.test';
const BOB = 'bob@zolt.test';
const CAROL = 'carol@zolt.test';
const CI = 'ci@zolt.test';
const ME = ALICE + '/desktop-abc123';
const C1 = 'a'.repeat(32);
const C2 = 'b'.repeat(32);
const SYS = 'f'.repeat(32);
const DEV = 'd'.repeat(32);
const id16 = (c) => c.repeat(16).slice(0, 16);

const BUILT = ['send_message', 'react', 'forward', 'delete_local', 'attachment_fetch', 'attachment_read', 'attachment_save',
  'attachment_share', 'avatars', 'avatar_home', 'avatar_set', 'task_tree', 'conv_set_archived', 'channel_create'];

// A 2 by 1 PNG (red, blue).
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAADUlEQVR4nGP4zwAE/wEHAAH/4iOeWQAAAABJRU5ErkJggg==';
const att = (id, over) => ({ id: id.repeat(64).slice(0, 64), key: 'k', digest: 'd', name: 'f', mime: 'application/octet-stream', size: 10, ct: 110, expires: 0, downloaded: false, owner: false, ...over });
const msg = (id, over) => ({ id: id16(id), from: BOB + '/laptop-111111', body: '', ts: 1_700_000_000_000, mine: false, reactions: {}, delivered: {}, read_by: {}, ...over });
const conv = (id, over) => ({ id, title: '', topic: '', members: [ALICE, BOB], unread: 0, mentions: 0, alert: null, active: true, ttl: null,
  kind: 'direct', archived: false, prefs: { hidden: false }, pins: [], last_ts: 0, tree_ts: 0, ...over });

function seed(over = {}) {
  const messages = [
    msg('1', { body: 'hi alice' }),
    msg('2', { att: att('2', { name: 'photo.png', mime: 'image/png', size: Buffer.from(PNG, 'base64').length, thumb: PNG, w: 2, h: 1 }) }),
    msg('3', { att: att('3', { name: 'paper.pdf', mime: 'application/pdf', size: 4321 }) }),
    msg('4', { body: 'a reply', reply: { id: id16('1'), from: BOB, preview: 'hi alice' }, reactions: { [BOB]: { emoji: '👍', ts: 1 } } }),
    msg('5', { from: ME, mine: true, body: 'mine, seen', delivered: { [BOB]: 1_700_000_000_500 }, read_by: { [BOB]: 1_700_000_001_000 } }),
    msg('6', { body: 'the newest' }),
  ];
  return {
    signedIn: true,
    account: ALICE,
    passwords: { alice: 'alice-password' },
    convs: [
      conv(C1, { unread: 2, last_ts: 9 }),
      conv(C2, { title: 'Team', members: [ALICE, BOB, CAROL], kind: 'group', last_ts: 8 }),
      conv(SYS, { members: [ALICE, CI], tree_ts: Date.now() - 60_000, last_ts: 3 }),
      conv('9'.repeat(32), { title: 'Old', prefs: { hidden: true } }),
    ],
    messages: { [C1]: messages, [C2]: [], [SYS]: [] },
    contacts: [{ account: BOB, devices: {}, verified: false }, { account: CI, devices: {}, verified: true }],
    files: { [messages[1].att.id]: PNG },
    trees: { [SYS]: { ts: Date.now(), host: 'builder', from: CI, tasks: [
      { id: 'A', title: 'Build', status: 'running', thread: null },
      { id: 'B', title: 'Test', status: 'pending', parent: 'A', thread: null },
    ] } },
    ...over,
  };
}

// Workspace mode on, with a channel and a thread.
function wsSeed() {
  return seed({
    wsPrefs: { enabled: true, sections: [], systems: { [CI]: { granted: 1_700_000_000_000, label: 'Builder', notify: true } } },
    convs: [
      conv(DEV, { kind: 'channel', title: 'dev', topic: 'builds', members: [ALICE, BOB, CAROL], unread: 3, mentions: 1, last_ts: 5 }),
      conv(C1, { unread: 1, last_ts: 9 }),
      conv(SYS, { members: [ALICE, CI], tree_ts: Date.now() - 60_000, last_ts: 3 }),
    ],
    messages: {
      [DEV]: [
        msg('1', { body: 'release today?', replies: 1 }),
        msg('3', { from: CAROL + '/x-2', body: 'after lunch', thread: id16('1'), reply: { id: id16('1'), from: BOB, preview: 'release today?' } }),
      ],
      [C1]: [msg('5', { body: 'hi' })], [SYS]: [msg('9', { from: CI + '/agent-1', body: 'build started' })],
    },
  });
}

// A workspace of alice's, selected, beside a chat with someone outside it and a group: the list
// shows the workspace and says what it leaves out.
const T1 = '1'.repeat(32);
const GEN = '7'.repeat(32);
const DM = '8'.repeat(32);
const ZED = 'zed@zolt.test';
const channelRow = (id, name, over = {}) => ({ id, name, topic: '', public: true, archived: false, default: false, members: 3, joined: false, pending: false, posting: 'everyone', admin: false, ...over });
function teamSeed(over = {}) {
  return seed({
    wsPrefs: { enabled: true, sections: [], systems: {} },
    convs: [
      conv(GEN, { kind: 'channel', title: 'general', team: T1, members: [ALICE, BOB, CAROL], last_ts: 6 }),
      conv(DM, { members: [ALICE, ZED], unread: 2, last_ts: 9 }),
      conv(C2, { title: 'Team', members: [ALICE, BOB, ZED], kind: 'group', unread: 1, last_ts: 8 }),
      conv(T1, { kind: 'team', title: 'Acme', members: [ALICE, BOB, CAROL] }),
    ],
    messages: { [GEN]: [msg('1', { body: 'welcome', replies: 1 }), msg('3', { body: 'in the thread', thread: id16('1'), reply: { id: id16('1'), from: BOB, preview: 'welcome' } })], [DM]: [msg('2', { from: ZED + '/pc-1', body: 'from outside' })], [C2]: [], [T1]: [] },
    teams: [{ id: T1, name: 'Acme', topic: 'Rockets', members: [ALICE, BOB, CAROL], created: 1, unread: 0, enforced: true, role: 'owner',
      roles: { [ALICE]: 'owner', [BOB]: 'admin' },
      settings: { invite: 'everyone', create_public: 'everyone', create_private: 'everyone', default_ttl: null, default_channels: [], icon: null },
      banned: [], groups: {}, channels: [channelRow(GEN, 'general', { default: true, joined: true, admin: true }), channelRow('6'.repeat(32), 'random')] }],
    roster: {}, audit: {}, asks: {},
    ...over,
  });
}
// The page opened with that workspace selected (as the switcher keeps it).
const selected = (page) => page.evaluate((t) => teamSelect(t), T1);

let browser;
before(async () => { browser = await launchPageBrowser(); });
afterEach(async () => { await browser?.settle(); });
after(async () => { await browser?.close(); });

// The QR generator is a package of the page's own (vendor/), put into the page as assets/qrcode.js.
const QR = join(dirname(fileURLToPath(import.meta.url)), '..', 'vendor', 'node_modules', 'qrcode-generator', 'dist', 'qrcode.js');

async function open(state, { width = 1040, height = 720 } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = reachModules(await context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // the engine's own box is never used: every question is in the page's dialog
  page.on('dialog', (d) => { errors.push('the engine\'s ' + d.type() + ' box: ' + d.message()); d.dismiss().catch(() => {}); });
  await page.addInitScript(fakeBackend(state) + ';window.__fake.built = new Set(' + JSON.stringify(BUILT) + ');');
  await servePage(page);
  await page.route('http://page.test/assets/qrcode.js', (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: readFileSync(QR) }));
  await page.goto('http://page.test/index.html');
  await page.locator(state.signedIn ? '#main' : '#signin').waitFor();
  page.errors = errors;
  return page;
}

const calls = (page, cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

async function openChat(page, id) {
  await page.locator(`#convs li[data-conv="${id}"], #ws-side li[data-conv="${id}"]`).click();
  await page.waitForFunction((c) => current === c && document.querySelectorAll('#msgs li[data-id]').length > 0, id);
}

// Every case runs, each on a page of its own (of its own state and window size, if it names them)
// with no script error; the failure names each case that failed and why.
async function runCases(cases) {
  const failed = [];
  for (const c of cases) {
    const page = await open(c.state || seed(), { width: c.width || 1040, height: c.height || 720 });
    try {
      await c.run(page);
      assert.deepEqual(page.errors, [], 'script errors');
    } catch (e) {
      failed.push(c.name + ': ' + String(e.message).split('\n')[0]);
    }
    await page.context().close();
  }
  assert.deepEqual(failed, []);
}

// The focus is on what `want` names (an id, or a function of the focus state) and shows its ring.
async function focusIs(page, want, what) {
  const f = await focusState(page);
  const ok = typeof want === 'function' ? want(f) : f.id === want;
  assert.ok(ok, what + ': the focus is on ' + JSON.stringify(f));
  assert.equal(f.ring, true, what + ': no focus ring on ' + JSON.stringify(f));
  return f;
}

const onMessage = (id) => (f) => f.tag === 'LI' && f.dataId === id;

// The focused element's message id, when it is a message.
async function focusedMessage(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    return a && a.matches && a.matches('#msgs li[data-id], #msgs .blk > li[data-id]') ? a.dataset.id : null;
  });
}

// The zoom levels every screen is looked at in: the window's CSS pixels at 100, 200 and 400 %.
const ZOOMS = [1, 2, 4];

test('axe-core finds no critical or serious violation on any main screen, at 100, 200 and 400 % zoom', async () => {
  // Each screen: how to get there from a fresh page over its seed, and the window it is seen in.
  const screens = [
    { name: 'sign-in', state: seed({ signedIn: false, convs: [] }), go: async () => {} },
    { name: 'sign-in failed', state: seed({ signedIn: false, convs: [] }), go: async (p) => {
      await p.fill('#si-user', 'alice'); await p.fill('#si-pass', 'wrong'); await p.click('#si-go');
      await p.locator('#si-err').filter({ hasText: 'sign-in' }).waitFor();
    } },
    { name: 'the chats with an archived row', go: async (p) => { await p.locator('#convs-archived').waitFor(); } },
    { name: 'the archived chats', go: async (p) => { await p.click('#convs-archived'); await p.locator('#convs li.back').waitFor(); } },
    { name: 'a chat of every kind of message', go: (p) => openChat(p, C1) },
    { name: 'a message\'s menu', go: async (p) => { await openChat(p, C1); await p.locator('#msgs li[data-id]').first().click({ button: 'right' }); await p.locator('#ctx').waitFor(); } },
    { name: 'a chat\'s row menu', go: async (p) => { await p.locator(`#convs li[data-conv="${C1}"]`).click({ button: 'right' }); await p.locator('#ctx').waitFor(); } },
    { name: 'the emoji picker', go: async (p) => { await openChat(p, C1); await p.click('#emoji-btn'); await p.locator('#emoji-grid .emo').first().waitFor(); } },
    { name: 'the picture viewer', go: async (p) => {
      await openChat(p, C1);
      const row = p.locator('#msgs li[data-id]:has(.att-frame)').first();
      await wheelToRow(p, await row.getAttribute('data-id'), '.att-frame');
      // (near its top: in a list this small, "Jump to the newest" covers its middle)
      await row.locator('.att-frame').click({ position: { x: 20, y: 10 } }); await p.locator('#lightbox .stage img').waitFor();
    } },
    { name: 'this device', go: async (p) => { await p.click('#btn-me'); await p.locator('#dlg-me[open]').waitFor(); } },
    { name: 'conversation details', go: async (p) => { await openChat(p, C1); await p.click('#btn-info'); await p.locator('#dlg-info[open]').waitFor(); } },
    { name: 'safety number', go: async (p) => { await p.evaluate((a) => openSafety(a), BOB); await p.locator('#dlg-safety[open]').waitFor(); } },
    { name: 'the ＋ menu', go: async (p) => { await p.click('#btn-new'); await p.locator('#team-menu button').first().waitFor(); } },
    { name: 'a chat 420 px wide', width: 420, height: 720, go: (p) => openChat(p, C1) },
    { name: 'a chat at 200 % zoom', width: 520, height: 360, go: (p) => openChat(p, C1) },
    { name: 'the channels view with a thread', state: wsSeed(), width: 1280, go: async (p) => {
      await openChat(p, DEV); await p.locator('#msgs .ws-replies, #msgs button', { hasText: 'reply' }).first().click();
      await p.locator('#ws-thread-msgs li').first().waitFor();
    } },
    { name: 'the quick switcher', state: wsSeed(), go: async (p) => { await p.keyboard.press('Control+k'); await p.locator('#ws-switch-list li').first().waitFor(); } },
    { name: 'the task console', state: wsSeed(), go: async (p) => { await openChat(p, SYS); await p.click('#cs-open'); await p.locator('#cs-tree li[data-task]').first().waitFor(); } },
    { name: 'a workspace selected, with the chats it leaves out', state: teamSeed(), go: async (p) => {
      await selected(p); await p.locator('#ws-side .ws-sect[data-key="other"]').waitFor();
      await p.click('#ws-side .ws-sect[data-key="other"] .ws-sect-btn'); await p.locator(`#ws-side li[data-conv="${DM}"]`).waitFor();
    } },
    { name: 'the workspace switcher', state: teamSeed(), go: async (p) => { await selected(p); await p.click('#team-switch'); await p.locator('#team-menu button').first().waitFor(); } },
    { name: 'the workspace page', state: teamSeed(), go: async (p) => {
      await p.evaluate((t) => teamPageOpen(t), T1); await p.waitForFunction(() => document.querySelectorAll('#tp-people select.tp-rolesel').length > 0);
    } },
    { name: 'a new workspace without a name', state: teamSeed(), go: async (p) => {
      await p.click('#btn-new'); await p.locator('#team-menu button', { hasText: 'New workspace' }).click();
      await p.locator('#dlg-newteam[open]').waitFor(); await p.click('#nt-go'); await p.locator('#nt-err', { hasText: 'name' }).waitFor();
    } },
    { name: 'a channel\'s settings', state: teamSeed(), go: async (p) => { await openChat(p, GEN); await p.click('#ws-settings'); await p.locator('#dlg-conv[open]').waitFor(); } },
    { name: 'the views dialog searching', state: teamSeed(), go: async (p) => {
      await openChat(p, GEN); await p.click('#ws-views'); await p.click('#vw-t-search'); await p.locator('#vw-q').waitFor();
    } },
    { name: 'the thread pane at 400 % zoom', state: teamSeed(), width: 260, height: 180, go: async (p) => {
      await openChat(p, GEN); await p.locator('#msgs .ws-replies, #msgs button', { hasText: 'reply' }).first().click();
      await p.locator('#ws-thread-msgs li').first().waitFor();
    } },
    { name: 'the question before deleting for everyone', go: async (p) => {
      await openChat(p, C1); await p.evaluate((id) => document.querySelector(`#msgs li[data-id="${id}"]`).focus(), id16('5'));
      await p.keyboard.press('Shift+F10'); await p.locator('#ctx').waitFor();
      await p.locator('#ctx button', { hasText: 'Delete for everyone' }).click(); await p.locator('#dlg-ask-here[open]').waitFor();
    } },
    { name: 'the edit dialog', state: teamSeed({ messages: { [GEN]: [msg('1', { from: ME, mine: true, body: 'my words' })], [DM]: [], [C2]: [], [T1]: [] } }), go: async (p) => {
      await openChat(p, GEN); await p.evaluate(() => document.querySelector('#msgs li[data-id]').focus());
      await p.keyboard.press('Shift+F10'); await p.locator('#ctx').waitFor();
      await p.locator('#ctx button', { hasText: /^Edit$/ }).click(); await p.locator('#dlg-edit[open]').waitFor();
    } },
    { name: 'the message search of the plain view with its hits', go: async (p) => {
      await p.keyboard.press('Control+Shift+f'); await p.locator('#dlg-views[open]').waitFor();
      await p.keyboard.type('alice'); await p.locator('#vw-list .vw-hit').first().waitFor();
    } },
    { name: 'the backup dialog', state: seed({ backup: { enabled: true, phrase: Array(24).fill('zoo'), last: 1, bytes: 9 } }), go: async (p) => {
      await p.evaluate(() => openBackup()); await p.locator('#bk-on:not(.hidden)').waitFor();
    } },
  ];
  // every screen is looked at in every zoom (one sized for a zoom of its own only in that), and
  // the failure names each screen with its findings
  const found = [];
  for (const s of screens) {
    for (const zoom of s.width ? [1] : ZOOMS) {
      const page = await open(s.state || seed(), { width: Math.round((s.width || 1040) / zoom), height: Math.round((s.height || 720) / zoom) });
      const name = s.name + (s.width ? '' : ' at ' + zoom * 100 + ' %');
      try {
        await s.go(page);
        for (const f of await axeFindings(page)) found.push(name + ': ' + f);
        if (page.errors.length) found.push(name + ': ' + page.errors.join(', '));
      } catch (e) {
        found.push(name + ': not reached: ' + String(e.message).split('\n')[0]);
      }
      await page.context().close();
    }
  }
  assert.deepEqual(found, [], found.join('\n'));
});

test('the keyboard alone: a message\'s menu, a reply, a reaction, the picture viewer and the console, with the focus shown and given back', async () => {
  // Into the message list from the chat's header: one tab stop, on the newest message.
  const intoList = async (page) => {
    await openChat(page, C1);
    await page.focus('#btn-info');
    await page.keyboard.press('Tab');
    await focusIs(page, (f) => f.tag === 'LI', 'Tab from the header');
    assert.equal(await focusedMessage(page), id16('6'));
  };
  const cases = [
    { name: 'a message\'s menu', run: async (page) => {
      await intoList(page);
      await page.keyboard.press('ArrowUp');
      assert.equal(await focusedMessage(page), id16('5'));
      await page.keyboard.press('Shift+F10');
      await page.locator('#ctx').waitFor();
      await focusIs(page, (f) => f.role === 'menuitem', 'the menu opened');
      await checkedShot(page, 'focus-message-menu');
      // the arrows walk every item, the reactions first, and wrap round
      const names = [];
      for (let i = 0; i < 20; i++) {
        names.push((await focusState(page)).text);
        await page.keyboard.press('ArrowDown');
      }
      assert.ok(names.includes('Thumbs up') && names.includes('Reply') && names.includes('Delete for me'), JSON.stringify(names));
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#ctx').count(), 0);
      await focusIs(page, (f) => f.tag === 'LI', 'Escape closed the menu');
      assert.equal(await focusedMessage(page), id16('5'));
      // the menu key and Enter open it too; Tab closes it back onto the message
      await page.keyboard.press('ContextMenu');
      await page.locator('#ctx').waitFor();
      await page.keyboard.press('Tab');
      assert.equal(await page.locator('#ctx').count(), 0);
      assert.equal(await focusedMessage(page), id16('5'));
      await page.keyboard.press('Enter');
      await page.locator('#ctx').waitFor();
      await page.keyboard.press('Escape');
      assert.equal(await focusedMessage(page), id16('5'));
    } },
    { name: 'a reply', run: async (page) => {
      await intoList(page);
      await page.keyboard.press('Home');
      assert.equal(await focusedMessage(page), id16('1'));
      await page.keyboard.press('Enter');
      await page.locator('#ctx').waitFor();
      // past the reactions to Reply
      for (let i = 0; i < 10 && (await focusState(page)).text !== 'Reply'; i++) await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await page.locator('#replybar').waitFor();
      assert.equal(await page.locator('#reply-text').textContent(), BOB + ': hi alice');
      await focusIs(page, 'text', 'the reply goes to the composer');
      await page.keyboard.type('yes');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'send_message'));
      assert.equal((await calls(page, 'send_message'))[0].replyTo, id16('1'));
    } },
    { name: 'a reaction', run: async (page) => {
      await intoList(page);
      await page.keyboard.press('ContextMenu');
      await page.locator('#ctx').waitFor();
      assert.equal((await focusState(page)).text, 'Thumbs up');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'react'));
      assert.deepEqual((await calls(page, 'react'))[0], { conversation: C1, id: id16('6'), emoji: '👍' });
      // the message is drawn again with its reaction and keeps the focus
      await page.locator(`#msgs li[data-id="${id16('6')}"] .reacts`).waitFor();
      await focusIs(page, (f) => f.tag === 'LI', 'after reacting');
      assert.equal(await focusedMessage(page), id16('6'));
      // a reaction from the whole picker: Down from its search into the grid, the arrows in it
      await page.keyboard.press('Enter');
      await page.locator('#ctx').waitFor();
      await page.keyboard.press('ArrowLeft');
      assert.equal((await focusState(page)).text !== 'More reactions', true);
      for (let i = 0; i < 10 && (await focusState(page)).text !== 'More reactions'; i++) await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await focusIs(page, 'emoji-q', 'the picker');
      await page.keyboard.press('ArrowDown');
      await focusIs(page, (f) => f.text === 'grinning face', 'into the grid');
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('ArrowDown');
      const picked = (await focusState(page)).text;
      assert.notEqual(picked, 'grinning face');
      // the grid is one tab stop: Tab leaves it
      assert.equal(await page.locator('#emoji-grid .emo[tabindex="0"]').count(), 1);
      await checkedShot(page, 'focus-emoji-grid');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'react').length === 2);
      await page.waitForFunction(() => document.activeElement && document.activeElement.dataset && document.activeElement.dataset.id);
      assert.equal(await focusedMessage(page), id16('6'));
    } },
    { name: 'the picture viewer', run: async (page) => {
      await intoList(page);
      // to the picture's message, then Tab onto the picture, which opens the viewer
      while ((await focusedMessage(page)) !== id16('2')) await page.keyboard.press('ArrowUp');
      await page.keyboard.press('Tab');
      await focusIs(page, (f) => f.role === 'button' && f.text === 'Open photo.png', 'the picture');
      await page.keyboard.press('Enter');
      await page.locator('#lightbox .stage img').waitFor();
      await focusIs(page, (f) => f.text === 'Close', 'the viewer opened');
      await checkedShot(page, 'focus-viewer');
      // Tab stays in the viewer, which covers the page
      for (let i = 0; i < 6; i++) {
        await page.keyboard.press('Tab');
        assert.equal(await page.evaluate(() => !!document.activeElement.closest('#lightbox')), true, 'Tab ' + i);
      }
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#lightbox').count(), 0);
      await focusIs(page, (f) => f.text === 'Open photo.png', 'the viewer closed');
      // from its menu too: Open
      await page.keyboard.press('Shift+Tab');
      assert.equal(await focusedMessage(page), id16('2'));
      await page.keyboard.press('Enter');
      for (let i = 0; i < 12 && (await focusState(page)).text !== 'Open'; i++) await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await page.locator('#lightbox .stage img').waitFor();
      await page.keyboard.press('Escape');
      assert.equal(await focusedMessage(page), id16('2'));
    } },
    { name: 'the task console', state: wsSeed(), run: async (page) => {
      await openChat(page, SYS);
      await page.focus('#cs-open');
      await page.keyboard.press('Enter');
      await page.locator('#cs-tree li[data-task]').first().waitFor();
      await focusIs(page, 'cs-tree', 'the console opened');
      await checkedShot(page, 'focus-console');
      // a screen reader follows the selected task
      assert.equal(await page.evaluate(() => document.getElementById(document.getElementById('cs-tree').getAttribute('aria-activedescendant')).dataset.task), 'A');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.evaluate(() => document.getElementById(document.getElementById('cs-tree').getAttribute('aria-activedescendant')).dataset.task), 'B');
      // Tab never leaves the console for the chat under it
      for (let i = 0; i < 8; i++) {
        await page.keyboard.press('Tab');
        assert.equal(await page.evaluate(() => !!document.activeElement.closest('#cs-layer')), true, 'Tab ' + i);
      }
      await page.focus('#cs-tree');
      for (let i = 0; i < 4 && (await page.locator('#cs-layer').isVisible()); i++) await page.keyboard.press('Escape');
      assert.equal(await page.locator('#cs-layer').isVisible(), false);
      await focusIs(page, 'cs-open', 'the console closed');
    } },
  ];
  await runCases(cases);
});

test('the accessibility tree: every button has a name in words; rows say their name, unread count and the open one', async () => {
  const unnamed = (nodes) => nodes.filter((n) => ['button', 'menuitem', 'tab'].includes(n.role) && !n.hidden && !/[\p{L}\p{N}]/u.test(n.name))
    .map((n) => n.role + ' ' + JSON.stringify(n.name));
  const page = await open(seed());
  await openChat(page, C1);
  assert.deepEqual(unnamed(await axNodes(page)), [], 'the chat');
  await page.locator('#msgs li[data-id]').last().click({ button: 'right' });
  await page.locator('#ctx').waitFor();
  assert.deepEqual(unnamed(await axNodes(page)), [], 'the menu');
  await page.keyboard.press('Escape');
  await page.click('#emoji-btn');
  assert.deepEqual(unnamed(await axNodes(page)), [], 'the emoji picker');
  await page.click('#emoji-btn');
  const nodes = await axNodes(page);
  const names = nodes.map((n) => n.role + ' ' + n.name);
  for (const want of ['button Voice call', 'button Video call', 'button Conversation details', 'button This device', 'button Attach a file', 'button Emoji and GIFs'])
    assert.ok(names.includes(want), want + ' in ' + JSON.stringify(names.filter((n) => n.startsWith('button'))));
  // the open chat's row is the current one and says its unread count in words; the avatar's
  // letters are not part of its name
  const row = await page.evaluate((c) => {
    const li = document.querySelector(`#convs li[data-conv="${c}"]`);
    return { current: li.getAttribute('aria-current'), label: li.getAttribute('aria-label') };
  }, C1);
  assert.deepEqual(row, { current: 'true', label: ALICE + ', ' + BOB });
  const other = await page.locator(`#convs li[data-conv="${C2}"]`).getAttribute('aria-current');
  assert.equal(other, null);
  const rowNode = nodes.find((n) => n.role === 'listitem' && n.name.startsWith(ALICE + ', ' + BOB));
  assert.ok(rowNode, 'the row in the tree');
  // an own message says it is one's own, and its ticks say what they mean
  const mine = await page.evaluate((id) => {
    const li = document.querySelector(`#msgs li[data-id="${id}"]`);
    return { you: li.querySelector('.sr-only').textContent, ticks: li.querySelector('.ticks').getAttribute('aria-label') };
  }, id16('5'));
  assert.deepEqual(mine, { you: 'You: ', ticks: 'Read' });
  assert.ok(names.includes('image Read') || names.includes('img Read'), 'the ticks in the tree: ' + JSON.stringify(names.filter((n) => /Read/.test(n))));
  assert.deepEqual(page.errors, []);
  await page.context().close();

  // A row's unread count in words: a chat that is not open.
  const second = await open(seed());
  assert.equal(await second.locator(`#convs li[data-conv="${C1}"]`).getAttribute('aria-label'), ALICE + ', ' + BOB + ', 2 unread');
  // a dialog is named by its heading
  await second.click('#btn-me');
  await second.locator('#dlg-me[open]').waitFor();
  assert.ok((await axNodes(second)).some((n) => n.role === 'dialog' && n.name === 'This device'));
  await second.context().close();

  // The channels view: its header, sidebar and thread pane, and the task console.
  const ws = await open(wsSeed());
  await openChat(ws, DEV);
  await ws.locator('#msgs button', { hasText: 'reply' }).first().click();
  await ws.locator('#ws-thread-msgs li').first().waitFor();
  assert.deepEqual(unnamed(await axNodes(ws)), [], 'the channels view');
  assert.equal(await ws.locator(`#ws-side li[data-conv="${DEV}"]`).getAttribute('aria-label'), '#dev, 1 mention');
  await openChat(ws, SYS);
  await ws.click('#cs-open');
  await ws.locator('#cs-tree li[data-task]').first().waitFor();
  // the page under it is inert once the console is painted
  await ws.waitForFunction(() => document.getElementById('main').inert);
  const inConsole = await axNodes(ws);
  assert.deepEqual(unnamed(inConsole), [], 'the console');
  assert.ok(inConsole.some((n) => n.role === 'dialog' && n.name === 'Task console'));
  // nothing of the chat under it is in the tree while it is open
  assert.ok(!inConsole.some((n) => n.role === 'button' && n.name === 'Conversation details'), 'the chat under the console');
  assert.deepEqual(ws.errors, []);
  await ws.context().close();
});

test('a screen reader hears a new message of the open chat, a failed send and a failed sign-in', async () => {
  const page = await open(seed());
  await openChat(page, C1);
  await page.evaluate(([c, m]) => window.__fake.emit('zolt://events', [{ kind: 'message', conversation: c, message: m }]),
    [C1, msg('7', { body: 'are you there?', ts: Date.now() })]);
  await page.locator(`#msgs li[data-id="${id16('7')}"]`).waitFor();
  let live = await liveTexts(page);
  assert.ok(live.some((l) => l.live === 'polite' && l.text.includes(BOB + ': are you there?')), JSON.stringify(live));
  // a message of another chat is not said
  await page.evaluate(([c, m]) => window.__fake.emit('zolt://events', [{ kind: 'message', conversation: c, message: m }]),
    [C2, msg('8', { body: 'elsewhere', ts: Date.now() })]);
  await page.waitForTimeout(200);
  live = await liveTexts(page);
  assert.ok(!live.some((l) => l.text.includes('elsewhere')), JSON.stringify(live));

  // a notice of the snack bar: archiving by the row's key
  await page.focus(`#convs li[data-conv="${C2}"]`);
  await page.keyboard.press('e');
  await page.locator('#snack').filter({ hasText: 'Archived Team' }).waitFor();
  live = await liveTexts(page);
  assert.ok(live.some((l) => l.live === 'polite' && l.text.includes('Archived Team')), JSON.stringify(live));

  // a send refused for good: said at once
  await page.evaluate(() => { window.__fake.fail.send_message = 'Error: not a member of this conversation'; });
  await page.fill('#text', 'hello?');
  await page.keyboard.press('Enter');
  await page.locator('#msgs li.failed').waitFor();
  live = await liveTexts(page);
  assert.ok(live.some((l) => l.live === 'assertive' && l.text.includes('Not sent: not a member of this conversation')), JSON.stringify(live));
  assert.deepEqual(page.errors, []);
  await page.context().close();

  const out = await open(seed({ signedIn: false, convs: [] }));
  await out.fill('#si-user', 'alice');
  await out.fill('#si-pass', 'wrong');
  await out.focus('#si-go');
  await out.keyboard.press('Enter');
  await out.locator('#si-err').filter({ hasText: 'sign-in' }).waitFor();
  live = await liveTexts(out);
  assert.ok(live.some((l) => l.live === 'assertive' && l.text.includes('sign-in failed')), JSON.stringify(live));
  // the focus is back on the form, not on the page
  await focusIs(out, 'si-go', 'after the failed sign-in');
  await out.context().close();
});

test('focus shows on check boxes and on the items of the ＋ menu, also under forced colours', async () => {
  const page = await open(seed());
  await page.click('#btn-me');
  await page.locator('#dlg-me[open]').waitFor();
  await page.focus('#me-rc-del');
  await page.keyboard.press('Space');
  await page.keyboard.press('Space');
  await focusIs(page, 'me-rc-del', 'a check box');
  await checkedShot(page, 'focus-checkbox', page.locator('#me-rich'));
  await page.keyboard.press('Escape');
  await page.emulateMedia({ forcedColors: 'active' });
  await page.focus('#btn-new');
  await page.keyboard.press('Enter');
  await page.locator('#team-menu button').first().waitFor();
  await page.keyboard.press('ArrowDown');
  const f = await focusIs(page, (x) => x.role === 'menuitem', 'a ＋ menu item');
  assert.equal(f.text, 'New group');
  await checkedShot(page, 'focus-plus-menu');
  // an item's dialog gives the focus back to the ＋ button
  await page.keyboard.press('Enter');
  await page.locator('#dlg-new[open]').waitFor();
  await page.keyboard.press('Escape');
  await page.locator('#dlg-new').waitFor({ state: 'hidden' });
  await focusIs(page, 'btn-new', 'the dialog closed');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the channels view with a thread open between 721 and 1100 px: the chat\'s header buttons stay in its column', async () => {
  for (const width of [800, 1000]) {
    const page = await open(wsSeed(), { width, height: 700 });
    await openChat(page, DEV);
    await page.locator('#msgs button', { hasText: 'reply' }).first().click();
    await page.locator('#ws-thread-msgs li').first().waitFor();
    const out = await page.evaluate(() => {
      const chat = document.getElementById('chat').getBoundingClientRect();
      const pane = document.getElementById('ws-thread').getBoundingClientRect();
      return [...document.querySelectorAll('#chat > .bar button')].filter((b) => b.offsetParent !== null).map((b) => {
        const r = b.getBoundingClientRect();
        return { id: b.id, inside: r.left >= chat.left - 1 && r.right <= chat.right + 1 && r.right <= pane.left + 1 };
      }).filter((b) => !b.inside).map((b) => b.id);
    });
    assert.deepEqual(out, [], width + ' px');
    if (width === 800) await checkedShot(page, 'thread-800');
    await page.context().close();
  }
});

test('the structure a screen reader walks: landmarks and headings, the emoji tabs, the link dialog, the quick switcher', async () => {
  // Each case: how to get there, then the nodes of Chromium's tree that must be there (role and
  // name), and a check of the page's own.
  const has = (nodes, role, name) => nodes.some((n) => n.role === role && (name instanceof RegExp ? name.test(n.name) : n.name === name));
  const cases = [
    { name: 'landmarks and headings', go: (p) => openChat(p, C1),
      want: [['navigation', 'Conversations'], ['main', ALICE + ', ' + BOB], ['heading', 'ZOLT'], ['heading', ALICE + ', ' + BOB], ['list', 'Messages'], ['list', 'Chats']] },
    { name: 'the emoji and GIF switch', go: async (p) => { await openChat(p, C1); await p.click('#emoji-btn'); await p.locator('#emoji-grid .emo').first().waitFor(); },
      want: [['tablist', 'Emoji or GIF'], ['tab', 'Emoji'], ['tabpanel', 'Emoji'], ['group', 'Emoji']],
      check: async (p) => assert.equal(await p.getAttribute('#tab-emoji', 'aria-selected'), 'true') },
    { name: 'the link dialog', go: async (p) => { await p.click('#btn-me'); await p.click('#me-link'); await p.locator('#dlg-link[open]').waitFor(); await p.waitForFunction(() => document.getElementById('lk-text').value); },
      want: [['dialog', 'Link another device'], ['image', 'QR code of the link text'], ['textbox', 'Link text']] },
    { name: 'the quick switcher', state: wsSeed(), go: async (p) => { await p.keyboard.press('Control+k'); await p.locator('#ws-switch-list li').first().waitFor(); },
      want: [['combobox', 'Jump to a conversation'], ['listbox', 'Conversations'], ['option', /dev/]],
      check: async (p) => {
        await p.keyboard.press('ArrowDown');
        const active = await p.evaluate(() => {
          const q = document.getElementById('ws-switch-q');
          const o = document.getElementById(q.getAttribute('aria-activedescendant'));
          return o && { selected: o.getAttribute('aria-selected'), index: [...o.parentNode.children].indexOf(o) };
        });
        assert.deepEqual(active, { selected: 'true', index: 1 });
      } },
  ];
  const failed = [];
  for (const c of cases) {
    const page = await open(c.state || seed());
    try {
      await c.go(page);
      const nodes = await axNodes(page);
      // Chromium names an image's role "image" (older ones "img")
      const missing = c.want.filter(([role, name]) => !has(nodes, role, name) && !(role === 'image' && has(nodes, 'img', name)));
      assert.deepEqual(missing, [], 'missing from the tree');
      if (c.check) await c.check(page);
      assert.deepEqual(page.errors, [], 'script errors');
    } catch (e) {
      failed.push(c.name + ': ' + String(e.message).split('\n')[0] + ' ' + JSON.stringify(e.actual || ''));
    }
    await page.context().close();
  }
  assert.deepEqual(failed, []);
});

test('a role changes only on Enter or a pick from its list, after a question, and the choice keeps the focus', async () => {
  const page = await open(teamSeed());
  await page.evaluate((t) => teamPageOpen(t), T1);
  const bob = '#tp-people select[aria-label="Role of ' + BOB + '"]';
  await page.locator(bob).waitFor();
  const changes = async () => (await calls(page, 'team_set_role')).length + (await calls(page, 'team_transfer')).length;
  await page.focus(bob);
  // the arrows on the closed choice move what it shows, and change nothing
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.inputValue(bob), 'guest');
  await page.waitForTimeout(100);
  assert.equal(await changes(), 0);
  assert.equal(await page.locator('#dlg-ask-here[open]').count(), 0);
  // an event's redraw meanwhile keeps the very control (an opened list would close under the pointer)
  const before = await page.locator(bob).elementHandle();
  await page.evaluate(() => teamPageRender());
  assert.equal(await before.evaluate((e) => e.isConnected && e === document.activeElement), true);
  // Escape puts it back; Enter asks, and a no changes nothing
  await page.keyboard.press('Escape');
  assert.equal(await page.inputValue(bob), 'admin');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.equal((await answerQuestion(page, 'no')).question,
    'Make \u2068' + BOB + '\u2069 a member of \u2068Acme\u2069? They no longer manage its people, roles and settings.');
  assert.equal(await page.inputValue(bob), 'admin');
  assert.equal(await changes(), 0);
  await focusIs(page, (f) => f.tag === 'SELECT' && f.text === 'Role of ' + BOB, 'after a no');
  // a yes changes it, and the focus is on bob's choice in the rows drawn again
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await answerQuestion(page, 'yes');
  await page.waitForFunction(() => window.__fake.count('team_set_role') === 1);
  assert.deepEqual((await calls(page, 'team_set_role'))[0], { team: T1, account: BOB, role: 'member' });
  await page.waitForFunction((sel) => document.querySelector(sel) && document.querySelector(sel).value === 'member', bob);
  await focusIs(page, (f) => f.tag === 'SELECT' && f.text === 'Role of ' + BOB, 'after the change');
  assert.notEqual(await before.evaluate((e) => e.isConnected), true, 'the row was drawn again');
  const tree = await axNodes(page);
  assert.ok(tree.some((n) => n.role === 'combobox' && n.name === 'Role of ' + BOB), 'the choice in the tree');
  // a pick from the list (no key on the closed choice) asks too, for a higher role
  await page.selectOption(bob, 'admin');
  assert.equal((await answerQuestion(page, 'yes')).question, 'Make \u2068' + BOB + '\u2069 an admin of \u2068Acme\u2069? Admins manage its people, roles and settings.');
  await page.waitForFunction(() => window.__fake.count('team_set_role') === 2);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('at 400 % zoom the thread pane covers the chat and is modal: the chat out of reach, Tab kept in it, Escape back', async () => {
  const page = await open(teamSeed(), { width: 260, height: 180 });
  await openChat(page, GEN);
  const reply = page.locator('#msgs button', { hasText: 'reply' }).first();
  await reply.focus();
  await page.keyboard.press('Enter');
  await page.locator('#ws-thread-msgs li').first().waitFor();
  await focusIs(page, 'ws-thread-text', 'the thread opened');
  // Tab goes round the pane's own controls only
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
    assert.equal(await page.evaluate(() => !!document.activeElement.closest('#ws-thread')), true, 'Tab ' + i);
  }
  // a screen reader finds the pane as a dialog, and nothing of the chat or the list under it
  const tree = await axNodes(page);
  assert.ok(tree.some((n) => n.role === 'dialog' && n.name === 'Thread'), 'the pane in the tree');
  for (const name of ['Conversation details', 'Message', 'This device']) assert.ok(!tree.some((n) => n.name === name), name + ' is under the pane');
  await checkedShot(page, 'thread-400');
  await page.keyboard.press('Escape');
  await page.locator('#ws-thread').waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => document.getElementById('chat').inert || document.getElementById('list').inert), false);
  await focusIs(page, (f) => f.tag === 'BUTTON' && /reply/.test(f.text), 'Escape closed the thread');
  // wide, the same pane is a column beside the chat: nothing is inert
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.locator('#msgs button', { hasText: 'reply' }).first().click();
  await page.locator('#ws-thread-msgs li').first().waitFor();
  assert.deepEqual(await page.evaluate(() => [document.getElementById('chat').inert, document.getElementById('ws-thread').getAttribute('aria-modal')]), [false, null]);
  // narrowed while it is open, it becomes modal
  await page.setViewportSize({ width: 260, height: 180 });
  await page.waitForFunction(() => document.getElementById('chat').inert === true);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('what a screen reader hears once: a message of another chat, a waiting send, and an error line until it is fixed', async () => {
  const page = await open(teamSeed());
  await openChat(page, GEN);
  const other = msg('9', { from: ZED + '/pc-1', body: 'secret words', ts: Date.now() });
  // the same message twice (its event again, and the group's): said once, who and where, not what
  for (let i = 0; i < 2; i++) await page.evaluate(([c, m]) => window.__fake.emit('zolt://events', [{ kind: 'message', conversation: c, message: m }]), [C2, other]);
  await page.waitForFunction(() => document.getElementById('live').textContent.includes('New message'));
  let live = await liveTexts(page);
  const polite = live.find((l) => l.live === 'polite');
  assert.equal(polite.text.split('New message from ' + ZED + ' in Team').length - 1, 1, JSON.stringify(live));
  assert.ok(!live.some((l) => l.text.includes('secret words')));
  // an error line is an alert, and it goes once what it speaks of is changed
  await page.click('#btn-new');
  await page.locator('#team-menu button', { hasText: 'New workspace' }).click();
  await page.click('#nt-go');
  await page.locator('#nt-err', { hasText: 'Give the workspace a name.' }).waitFor();
  live = await liveTexts(page);
  assert.ok(live.some((l) => l.live === 'assertive' && l.text === 'Give the workspace a name.'), JSON.stringify(live));
  await page.keyboard.type('Acme two');
  assert.equal(await page.locator('#nt-err').textContent(), '');
  // every error line of the page is such an alert
  const plain = await page.evaluate(() => [...document.querySelectorAll('.err')].filter((e) => e.getAttribute('role') !== 'alert').map((e) => e.id || e.className));
  assert.deepEqual(plain, []);
  assert.deepEqual(page.errors, []);
  await page.context().close();

  // a send the backend keeps for later: "Waiting to send" once, however often the rows are drawn
  const chat = await open(seed());
  await openChat(chat, C1);
  await chat.evaluate(() => { window.__fake.st.offline = 'network: unreachable'; });
  await chat.fill('#text', 'later please');
  await chat.keyboard.press('Enter');
  await chat.locator('#msgs li[data-outbox]').waitFor();
  await chat.evaluate(() => refreshOutbox());
  await chat.evaluate(() => refreshOutbox());
  assert.equal((await liveTexts(chat)).filter((l) => l.live === 'polite').map((l) => l.text.split('Waiting to send: later please').length - 1)[0], 1);
  assert.deepEqual(chat.errors, []);
  await chat.context().close();

  // a refused sign-in marks the two fields it speaks of, until they are typed in
  const out = await open(seed({ signedIn: false, convs: [] }));
  await out.fill('#si-user', 'alice');
  await out.fill('#si-pass', 'wrong');
  await out.click('#si-go');
  await out.locator('#si-err').filter({ hasText: 'sign-in' }).waitFor();
  const invalid = () => out.evaluate(() => ['si-user', 'si-pass'].map((id) => document.getElementById(id).getAttribute('aria-invalid')));
  assert.deepEqual(await invalid(), ['true', 'true']);
  await out.focus('#si-pass');
  await out.keyboard.type('x');
  assert.deepEqual(await invalid(), [null, null]);
  assert.equal(await out.locator('#si-err').textContent(), '');
  await out.context().close();
});

test('archiving a chat with E hands the keyboard to the next row', async () => {
  const page = await open(seed());
  const first = `#convs li[data-conv="${C1}"]`;
  await page.focus(first);
  await page.keyboard.press('e');
  await page.locator('#snack').filter({ hasText: 'Archived' }).waitFor();
  await page.waitForFunction((c) => !document.querySelector(`#convs li[data-conv="${c}"]`), C1);
  await focusIs(page, (f) => f.tag === 'LI' && f.text.startsWith('Team'), 'after archiving');
  await page.context().close();
});

test('the sign-in screen is a main landmark under its heading, and holds nothing outside a landmark', async () => {
  const page = await open(seed({ signedIn: false, convs: [] }));
  assert.deepEqual(await axeRuleFindings(page, ['region', 'landmark-one-main', 'page-has-heading-one']), []);
  const tree = await axNodes(page);
  assert.ok(tree.some((n) => n.role === 'main' && n.name === 'Sign in to ZOLT'), 'the landmark');
  assert.ok(tree.some((n) => n.role === 'heading' && n.name === 'Sign in to ZOLT'), 'the heading');
  await page.context().close();
});

// Waits until a screen reader hears `text` (without the isolating marks) in a polite live region
// it can reach: one outside an open modal dialog is out of its reach.
async function heard(page, text) {
  const plain = (t) => t.replace(/[\u2066-\u2069]/g, '');
  for (let i = 0; i < 100; i++) {
    const live = await liveTexts(page);
    if (live.some((l) => l.live === 'polite' && plain(l.text).includes(text))) return;
    if (i === 99) assert.fail('not heard: ' + text + ' in ' + JSON.stringify(live));
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Where the focus is: on a control shown inside `sel` (never the page's body), and which.
const focusWithin = (page, sel) => page.evaluate((q) => {
  const a = document.activeElement;
  return a && a !== document.body && !!a.closest(q) && a.getClientRects().length > 0 ? (a.getAttribute('aria-label') || a.id || a.tagName) : null;
}, sel);

test('the keyboard and a screen reader after each action: focus, names, lists, pop-ups, announcements, panels and landmarks', async () => {
  const rolesOf = (p) => p.evaluate(() => Object.fromEntries([...document.querySelectorAll('#tp-people select.tp-rolesel')].map((s) => [s.getAttribute('aria-label'), s.value])));
  const cases = [
    { name: 'the backup dialog at 400 %: the focus in view when it opens, then on each next step', width: 260, height: 180,
      state: seed({ backup: {} }), run: async (p) => {
        const inView = () => p.evaluate(() => {
          const a = document.activeElement;
          const r = a.getBoundingClientRect();
          return { id: a.id, seen: r.bottom > 0 && r.top < innerHeight && r.right > 0 && r.left < innerWidth };
        });
        await p.click('#btn-me'); await p.locator('#dlg-me[open]').waitFor();
        await p.focus('#me-backup'); await p.keyboard.press('Enter');
        await p.locator('#bk-off:not(.hidden)').waitFor();
        assert.deepEqual(await inView(), { id: 'bk-enable', seen: true });
        await p.keyboard.press('Enter');
        await p.locator('#bk-words:not(.hidden)').waitFor();
        assert.deepEqual(await inView(), { id: 'bk-next', seen: true });
        await p.keyboard.press('Enter');
        await p.locator('#bk-confirm:not(.hidden)').waitFor();
        await focusIs(p, (f) => f.tag === 'INPUT', 'the words to check');
        const words = await p.evaluate(() => window.__fake.st.backup.phrase);
        for (const input of await p.locator('#bk-confirm-fields input').all()) await input.fill(words[Number(await input.getAttribute('data-pos'))]);
        await p.click('#bk-check');
        await p.locator('#bk-on:not(.hidden)').waitFor();
        assert.deepEqual(await inView(), { id: 'bk-now', seen: true });
        await p.focus('#bk-disable'); await p.keyboard.press('Enter');
        await answerQuestion(p, 'yes');
        await p.locator('#bk-off:not(.hidden)').waitFor();
        assert.deepEqual(await inView(), { id: 'bk-enable', seen: true });
      } },
    { name: 'a ban and a transfer of ownership: the focus stays in the people list', state: teamSeed(), run: async (p) => {
        await p.evaluate((t) => teamPageOpen(t), T1);
        const ban = `#tp-people button[aria-label="Ban ${CAROL}"]`;
        await p.locator(ban).waitFor();
        await p.focus(ban); await p.keyboard.press('Enter');
        await answerQuestion(p, 'yes');
        await p.waitForFunction(() => window.__fake.count('team_ban') === 1);
        await p.waitForFunction((b) => !document.querySelector(b), ban);
        assert.ok(await focusWithin(p, '#tp-people li.tp-person'), 'after the ban');
        const bob = `#tp-people select[aria-label="Role of ${BOB}"]`;
        await p.focus(bob);
        await p.selectOption(bob, 'transfer');
        assert.equal((await answerQuestion(p, 'yes')).question, 'Make \u2068' + BOB + '\u2069 the owner of \u2068Acme\u2069? You become an admin.');
        await p.waitForFunction(() => window.__fake.count('team_transfer') === 1);
        await p.waitForFunction((b) => !document.querySelector(b), bob);
        assert.ok(await focusWithin(p, '#tp-people li.tp-person'), 'after the transfer');
        await heard(p, BOB + ' is now the owner of Acme, and you are an admin.');
      } },
    { name: 'a role moved by the arrows and left by Tab shows the role held', state: teamSeed(), run: async (p) => {
        await p.evaluate((t) => teamPageOpen(t), T1);
        const bob = `#tp-people select[aria-label="Role of ${BOB}"]`;
        await p.locator(bob).waitFor();
        await p.focus(bob);
        await p.keyboard.press('ArrowDown');
        assert.notEqual(await p.inputValue(bob), 'admin');
        await p.keyboard.press('Tab');
        assert.equal((await rolesOf(p))['Role of ' + BOB], 'admin');
        assert.equal(await p.locator('#dlg-ask-here[open]').count(), 0);
        assert.equal(await p.evaluate(() => window.__fake.count('team_set_role')), 0);
      } },
    { name: 'the emoji picker is a dialog that keeps Tab in it until Escape', run: async (p) => {
        await openChat(p, C1);
        await p.focus('#emoji-btn'); await p.keyboard.press('Enter');
        await p.locator('#emoji-grid .emo').first().waitFor();
        assert.ok((await axNodes(p)).some((n) => n.role === 'dialog' && n.name === 'Emoji and GIFs'));
        for (let i = 0; i < 8; i++) {
          await p.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
          assert.equal(await p.evaluate(() => !!document.activeElement.closest('#emoji-pop')), true, 'Tab ' + i);
        }
        await p.keyboard.press('Escape');
        await p.locator('#emoji-pop').waitFor({ state: 'hidden' });
        await focusIs(p, 'emoji-btn', 'the picker closed');
      } },
    { name: 'names: the people rows\' buttons in words, no two side by side alike', state: teamSeed(), run: async (p) => {
        await selected(p);
        await p.locator('#ws-tools:not(.hidden)').waitFor();
        // the list's buttons, each named apart from the others
        const names = await p.evaluate(() => [...document.querySelectorAll('#list button')].filter((b) => b.getClientRects().length)
          .map((b) => b.getAttribute('aria-label') || b.textContent.trim()));
        assert.deepEqual(names.filter((n, i) => names.indexOf(n) !== i), [], JSON.stringify(names));
        await p.evaluate((t) => teamPageOpen(t), T1);
        await p.locator(`#tp-people button[data-act="safety"]`).first().waitFor();
        const safety = await p.locator('#tp-people button[data-act="safety"]').evaluateAll((l) => l.map((b) => b.getAttribute('aria-label')));
        assert.deepEqual(safety, [BOB, CAROL].map((a) => 'Safety number of ' + a));
      } },
    { name: 'said to a screen reader: a workspace made, people invited, a role changed', state: teamSeed(), run: async (p) => {
        await p.evaluate((t) => teamPageOpen(t), T1);
        await p.locator('#tp-add').waitFor();
        await p.fill('#tp-add', 'gus@zolt.test');
        await p.press('#tp-add', 'Enter');
        await p.waitForFunction(() => window.__fake.count('team_invite') + window.__fake.count('team_invite_as') === 1);
        await heard(p, 'Invited gus@zolt.test to Acme.');
        const bob = `#tp-people select[aria-label="Role of ${BOB}"]`;
        await p.selectOption(bob, 'member');
        await answerQuestion(p, 'yes');
        await heard(p, BOB + ' is now a member of Acme.');
        await p.click('#tp-close');
        await p.click('#btn-new'); await p.locator('#team-menu button', { hasText: 'New workspace' }).click();
        await p.fill('#nt-name', 'Rockets'); await p.click('#nt-go');
        await heard(p, 'The workspace Rockets is made. You are its owner.');
      } },
    { name: 'the views dialog\'s tabs control its panel; its results are a list of buttons', state: teamSeed(), run: async (p) => {
        await openChat(p, GEN); await p.click('#ws-views'); await p.click('#vw-t-search');
        await p.fill('#vw-q', 'welcome');
        await p.locator('#vw-list .vw-hit').first().waitFor();
        const tabs = await p.evaluate(() => [...document.querySelectorAll('#dlg-views [role=tab]')].map((t) => t.getAttribute('aria-controls')));
        assert.deepEqual([...new Set(tabs)], ['vw-panel']);
        assert.equal(await p.getAttribute('#vw-panel', 'role'), 'tabpanel');
        assert.equal(await p.getAttribute('#vw-panel', 'aria-labelledby'), 'vw-t-search');
        assert.deepEqual(await axeRuleFindings(p, ['list', 'listitem', 'aria-required-children', 'aria-required-parent', 'nested-interactive']), []);
        const tree = await axNodes(p);
        assert.ok(tree.some((n) => n.role === 'tabpanel' && n.name === 'Search'), 'the panel named by its tab');
      } },
    { name: 'everything of the messenger is inside a landmark', run: async (p) => {
        await openChat(p, C1);
        assert.deepEqual(await axeRuleFindings(p, ['region']), []);
      } },
  ];
  await runCases(cases);
});

test('the message search in the plain view: Ctrl+F within the open chat, Ctrl+Shift+F everywhere, Enter opens the chat on the found message and says so', async () => {
  const far = msg('7', { body: 'the rocket launch is friday', ts: 1_600_000_000_000 });
  const page = await open(seed({ messages: { [C1]: seed().messages[C1], [C2]: [far, ...Array.from({ length: 80 }, (_, i) => msg('n' + i, { body: 'later ' + i }))], [SYS]: [] } }));
  await openChat(page, C1);
  await page.focus('#text');
  // within the open chat: nothing there
  await page.keyboard.press('Control+f');
  await page.locator('#dlg-views[open]').waitFor();
  assert.equal(await page.inputValue('#vw-scope'), 'here');
  assert.equal(await page.locator('#vw-tabs').isVisible(), false, 'the workspace views are not offered');
  assert.ok((await axNodes(page)).some((n) => n.role === 'dialog' && n.name === 'Search messages'));
  await page.keyboard.type('rocket');
  await page.locator('#vw-list li', { hasText: 'Nothing found on this device.' }).waitFor();
  assert.deepEqual((await calls(page, 'search_messages')).at(-1), { query: 'rocket', conversation: C1 });
  await page.keyboard.press('Escape');
  await page.locator('#dlg-views').waitFor({ state: 'hidden' });
  // every conversation: the hit in the other chat, a button in a list item
  await page.keyboard.press('Control+Shift+f');
  await page.locator('#dlg-views[open]').waitFor();
  assert.equal(await page.inputValue('#vw-scope'), '');
  const hit = page.locator('#vw-list > li > button.vw-hit', { hasText: 'the rocket launch is friday' });
  await hit.waitFor();
  assert.deepEqual((await calls(page, 'search_messages')).at(-1), { query: 'rocket', conversation: null });
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  await focusIs(page, (f) => f.tag === 'BUTTON' && f.text.startsWith('the rocket launch'), 'Tab to the hit');
  await page.keyboard.press('Enter');
  await page.waitForFunction((c) => current === c, C2);
  await page.locator(`#msgs li[data-id="${id16('7')}"]`).waitFor();
  await page.waitForFunction((id) => document.activeElement && document.activeElement.dataset && document.activeElement.dataset.id === id, id16('7'));
  await focusIs(page, onMessage(id16('7')), 'the found message');
  // it was read around the message, not from the newest
  assert.ok((await calls(page, 'messages')).some((a) => a.conversation === C2 && a.around === id16('7')));
  const live = await liveTexts(page);
  assert.ok(live.some((l) => l.live === 'polite' && l.text.includes('Found message from ' + BOB)), JSON.stringify(live));
  // the arrows go on from it
  await page.keyboard.press('ArrowDown');
  assert.equal(await focusedMessage(page), id16('n0'));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
