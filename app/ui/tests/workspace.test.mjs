// Workspace mode and the task console in Debian's Chromium (headless) over the fake backend, under
// the shell's content-security policy: the sectioned sidebar, headers, threads with mentions, the
// quick switcher, task cards, a tour of every dialog, the console with its keys and routing, text
// written by others staying text, and the preferences sent as changed over what stands now.
//
//   ZOLT_CATALOGUE=build/app/shell/catalogue.json node --test workspace.test.mjs
//   (ZOLT_SCREENSHOTS=DIR keeps the screenshots)
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { fakeBackend } from './catalogue.mjs';
import { checkedShot, servePage } from './page-files.mjs';
import { launchPageBrowser } from './page-browser.mjs';
import { reachModules } from './page-modules.mjs';
import { wheelToRow } from './rows.mjs';
import { answerQuestion } from './questions.mjs';
import { listRedrawn, wholeChatReads } from './reads.mjs';



const ALICE = 'alice@zolt.test';
const BOB = 'bob@zolt.test';
const CAROL = 'carol@zolt.test';
const CI = 'ci@zolt.test';
const DEV = 'd'.repeat(32);
const OPS = 'e'.repeat(32);
const DM = 'a'.repeat(32);
const SYS = 'f'.repeat(32);
const OLD = '9'.repeat(32);
const ME = ALICE + '/desktop-abc123';
const id16 = (c) => c.repeat(16).slice(0, 16);
const ROOT = id16('1');
// The commands of the not-yet list that the fake stands in for, switched on.
const LATER = ['send_message', 'conv_set_archived', 'channel_create', 'conv_rename', 'conv_set_topic', 'remove_members',
  'grant_system', 'revoke_system', 'answer_request', 'task_tree', 'avatars', 'avatar_home'];

const msg = (id, over) => ({ id: id16(id), from: BOB + '/laptop-111111', body: '', ts: 1_700_000_000_000, mine: false, reactions: {}, delivered: {}, read_by: {}, ...over });
const conv = (id, over) => ({ id, title: '', topic: '', members: [ALICE, BOB], unread: 0, mentions: 0, alert: null, active: true, ttl: null,
  kind: 'direct', archived: false, prefs: {}, pins: [], last_ts: 0, tree_ts: 0, ...over });

function seed(over = {}) {
  return {
    signedIn: true,
    account: ALICE,
    passwords: {},
    wsPrefs: { enabled: true, sections: ['Ops'], systems: { [CI]: { granted: 1_700_000_000_000, label: 'Builder', notify: true } } },
    convs: [
      conv(DEV, { kind: 'channel', title: 'dev', topic: 'builds and deploys', members: [ALICE, BOB, CAROL], unread: 3, mentions: 1, pins: [id16('2')], last_ts: 5 }),
      conv(OPS, { kind: 'channel', title: 'ops', members: [ALICE, BOB], prefs: { section: 'Ops' }, last_ts: 4 }),
      conv(DM, { unread: 1, last_ts: 9 }),
      conv(SYS, { members: [ALICE, CI], title: '', tree_ts: Date.now() - 120_000, last_ts: 3 }),
      conv(OLD, { kind: 'channel', title: 'old', archived: true, members: [ALICE, BOB], last_ts: 1 }),
    ],
    messages: {
      [DEV]: [
        msg('1', { body: 'release today? @alice', replies: 2, mentions_me: true }),
        msg('2', { body: 'pinned note' }),
        msg('3', { from: CAROL + '/x-2', body: 'yes, after lunch', thread: ROOT, ts: 1_700_000_001_000, reply: { id: ROOT, from: BOB, preview: 'release today?' } }),
        msg('4', { body: 'ok @here', thread: ROOT, ts: 1_700_000_002_000 }),
      ],
      [OPS]: [], [DM]: [msg('5', { body: 'hi' })], [OLD]: [msg('6', { body: 'long ago' })],
      [SYS]: [],
    },
    contacts: [{ account: BOB, devices: {}, verified: false }, { account: CI, devices: {}, verified: true }, { account: CAROL, devices: {}, verified: true }],
    groups: { [DEV]: { infra: [BOB, CAROL] } },
    trees: {},
    ...over,
  };
}

let browser;
before(async () => { browser = await launchPageBrowser(); });
afterEach(async () => { await browser?.settle(); });
after(async () => { await browser?.close(); });

async function open(state, { width = 1280, height = 780, clock = null, context: reuse = null, drop = null, init = '', files = {} } = {}) {
  const context = reuse || await browser.newContext({ viewport: { width, height } });
  const page = reachModules(await context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // the engine's own box is never used: every question is in the page's dialog
  page.on('dialog', (d) => { errors.push('the engine\'s ' + d.type() + ' box: ' + d.message()); d.dismiss().catch(() => {}); });
  if (clock) await page.clock.install({ time: clock });
  await page.addInitScript(fakeBackend(state) + ';window.__fake.built = new Set(' + JSON.stringify(LATER) + ');'
    + 'window.__csp = []; document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(e.violatedDirective + " " + e.blockedURI), true);' + init);
  // A page without the scripts named in `drop`.
  await servePage(page, { empty: (p) => !!drop && [drop].flat().includes(p.slice(1)), files });
  await page.goto('http://page.test/index.html');
  await page.locator('#main').waitFor();
  page.errors = errors;
  return page;
}

const calls = (page, cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const csp = (page) => page.evaluate(() => window.__csp);
const row = (page, id) => page.locator(`#ws-side li[data-conv="${id}"]`);
const li = (page, id) => page.locator(`#msgs > li[data-id="${id16(id)}"]`);
const fake = (page, fn, arg) => page.evaluate(fn, arg);

async function openChat(page, id, drawn = true) {
  await row(page, id).click();
  await page.waitForFunction(([c, d]) => current === c && (!d || document.querySelectorAll('#msgs li').length > 0), [id, drawn]);
}

test('the sectioned sidebar: sections in order, rows, collapsing kept in local storage across a reload', async () => {
  const page = await open(seed());
  await page.locator('#ws-side').waitFor();
  assert.equal(await page.locator('#convs').isVisible(), false);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('ws')), true);
  const heads = await page.locator('#ws-side .ws-sect-btn').allTextContents();
  assert.deepEqual(heads, ['▾ Ops', '▾ Channels', '▾ Direct messages', '▾ Systems', '▸ Archived']);
  assert.deepEqual(await page.locator('#ws-side section[data-key="channels"] li[data-conv]').evaluateAll((l) => l.map((x) => x.dataset.conv)), [DEV]);
  assert.equal(await page.locator('#ws-side section[data-key="u:Ops"] li[data-conv]').getAttribute('data-conv'), OPS);
  assert.equal(await page.locator('#ws-side section[data-key="systems"] li[data-conv]').getAttribute('data-conv'), SYS);
  // A channel row: "#", its title, the mention count with its tooltip, the tooltip with the topic.
  assert.equal(await row(page, DEV).locator('.ws-hash').textContent(), '#');
  assert.equal(await row(page, DEV).locator('.t').textContent(), 'dev');
  assert.equal(await row(page, DEV).locator('.ws-at').textContent(), '@1');
  assert.equal(await row(page, DEV).locator('.ws-at').getAttribute('title'), '1 mention');
  assert.equal(await row(page, DEV).getAttribute('title'), '#dev: builds and deploys');
  assert.equal(await row(page, DM).getAttribute('title'), ALICE + ', ' + BOB);
  assert.match(await page.locator('#ws-jump').textContent(), /Jump to…Ctrl K/);
  assert.equal(await page.locator('#ws-side section[data-key="channels"] .ws-plus').getAttribute('title'), 'New channel');
  assert.equal(await page.locator('#ws-side section[data-key="u:Ops"] .ws-plus').getAttribute('title'), 'Sidebar sections');
  // Collapsing: the sum of unread counts shows; Archived opens with its own key.
  await page.locator('#ws-side section[data-key="channels"] .ws-sect-btn').click();
  await page.locator('#ws-side section[data-key="channels"] .ws-sect-btn', { hasText: '▸' }).waitFor();
  assert.equal(await page.locator('#ws-side section[data-key="channels"] .badge-n').textContent(), '3');
  await page.locator('#ws-side section[data-key="archived"] .ws-sect-btn').click();
  await row(page, OLD).waitFor();
  assert.equal(await row(page, OLD).locator('.tag').textContent(), 'read-only');
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('zolt.ws.collapsed'))), { channels: true, 'archived-open': true });
  const again = await open(seed(), { context: page.context() });
  await again.locator('#ws-side section[data-key="channels"] .ws-sect-btn', { hasText: '▸ Channels' }).waitFor();
  await row(again, OLD).waitFor();
  // Unreadable storage counts as nothing collapsed.
  await again.evaluate(() => { localStorage.setItem('zolt.ws.collapsed', '{not json'); });
  await again.evaluate(() => refreshList());
  await row(again, DEV).waitFor();
  assert.deepEqual(page.errors.concat(again.errors), []);
  assert.deepEqual(await csp(page), []);
});

test('a redraw keeps the sidebar rows and sections it did not change as drawn, in place', async () => {
  const page = await open(seed());
  await row(page, SYS).waitFor();
  // Each drawn section and row marked, so one drawn again is told from one kept.
  const mark = () => page.evaluate(() => document.querySelectorAll('#ws-side section, #ws-side li').forEach((e, i) => { e.__drawn = i; }));
  const drawn = () => page.evaluate(() => [...document.querySelectorAll('#ws-side section')].map((s) => s.dataset.key + (s.__drawn === undefined ? '*' : '')
    + ':' + [...s.querySelectorAll('li')].map((l) => (l.dataset.conv || l.textContent).slice(0, 3) + (l.__drawn === undefined ? '*' : '')).join(',')));
  const cases = [
    ['a badge on one row', () => { window.__fake.st.convs.find((c) => c.title === '' && c.unread === 1).unread = 4; },
      ['u:Ops:eee', 'channels:ddd', 'direct:aaa*', 'systems:fff', 'archived:']],
    ['nothing the rows show', () => {}, ['u:Ops:eee', 'channels:ddd', 'direct:aaa', 'systems:fff', 'archived:']],
    ['a topic', () => { window.__fake.st.convs.find((c) => c.title === 'dev').topic = 'only builds'; },
      ['u:Ops:eee', 'channels:ddd*', 'direct:aaa', 'systems:fff', 'archived:']],
    ['a channel out of its section', () => { window.__fake.st.convs.find((c) => c.title === 'ops').prefs = {}; },
      ['u:Ops:Emp*', 'channels:ddd,eee*', 'direct:aaa', 'systems:fff', 'archived:']],
  ];
  for (const [what, change, want] of cases) {
    await mark();
    await listRedrawn(page, change);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    assert.deepEqual(await drawn(), want, what);
  }
  assert.equal(await row(page, DEV).getAttribute('title'), '#dev: only builds');
  await openChat(page, OPS, false);  // a kept row still opens its conversation
  assert.deepEqual(page.errors, []);
});

test('a sidebar row drawn again between a press and its release still opens its conversation, and shows the change after', async () => {
  const page = await open(seed());
  const box = await row(page, DEV).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await listRedrawn(page, () => { window.__fake.st.convs.find((c) => c.title === 'dev').topic = 'only builds'; });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  await page.mouse.up();
  await page.waitForFunction((c) => current === c, DEV, { timeout: 5000 });
  await page.waitForFunction((c) => document.querySelector(`#ws-side li[data-conv="${c}"]`).title === '#dev: only builds', DEV, { timeout: 5000 });
  assert.deepEqual(page.errors, []);
});

test('the sidebar scrolls only up and down: a sideways wheel does not bring the rows\' swipe actions into view', async () => {
  const page = await open(seed(), { width: 1040, height: 720 });
  await row(page, DEV).waitFor();
  assert.ok(await page.evaluate(() => document.querySelectorAll('#ws-side .swipe-actions').length > 0), 'the rows have their actions');
  // A sideways wheel over the sidebar, as a touchpad sends it.
  const box = await page.locator('#ws-side').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + 40);
  await page.mouse.wheel(300, 0);
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => document.getElementById('ws-side').scrollLeft), 0);
  await page.context().close();
});

test('mute marks: a mute in the past shows none, a running one the bell and the muted row', async () => {
  const s = seed();
  s.convs.find((c) => c.id === DM).prefs = { mute_until: Date.now() - 1000 };
  s.convs.find((c) => c.id === OPS).prefs = { section: 'Ops', mute_until: 18446744073709551615 };
  const page = await open(s);
  await row(page, DM).waitFor();
  assert.equal(await row(page, DM).locator('.ws-muted').count(), 0);
  assert.doesNotMatch(await row(page, DM).getAttribute('class'), /muted/);
  assert.equal(await row(page, OPS).locator('.ws-muted').textContent(), '🔕');
  assert.match(await row(page, OPS).getAttribute('class'), /muted/);
  assert.match(await row(page, DM).getAttribute('class'), /unread/);
  await openChat(page, OPS, false);
  await page.locator('#ws-bell[title="Muted"]').waitFor();
  assert.deepEqual(page.errors, []);
});

test('narrow windows: the thread pane and the console take the screen one after the other', async () => {
  const page = await open(seed(), { width: 700, height: 760 });
  await openChat(page, DEV);
  for (const id of ['ws-members', 'ws-pins', 'ws-bell']) assert.equal(await page.locator('#' + id).isVisible(), false, id);
  assert.equal(await page.locator('#ws-settings').isVisible(), true);
  await li(page, '1').locator('.ws-replies').click();
  await page.locator('#ws-thread-msgs li[data-id="' + ROOT + '"]').waitFor();
  const box = await page.locator('#ws-thread').boundingBox();
  assert.deepEqual([box.x, box.y, box.width], [0, 0, 700]);
  await page.locator('.ws-thread-back').click();
  assert.equal(await page.locator('#ws-thread').isVisible(), false);
  const s = seed();
  s.trees = { [SYS]: { ts: Date.now(), host: 'h', from: CI, tasks: [{ id: 'A', title: 'Only', status: 'running', thread: null }] } };
  const phone = await open(s, { width: 700, height: 760 });
  await openChat(phone, SYS, false);
  await phone.click('#cs-open');
  await phone.locator('#cs-tree li[data-task="A"]').click();
  await phone.locator('#cs-pane-body .cs-details').waitFor();
  assert.equal(await phone.locator('#cs-tree').isVisible(), false);
  assert.equal(await phone.locator('#cs-keys').isVisible(), false);
  await phone.click('#cs-pane-back');
  await phone.locator('#cs-tree').waitFor();
  assert.equal(await phone.locator('#cs-pane').isVisible(), false);
  assert.deepEqual(page.errors.concat(phone.errors), []);
});

test('a channel in workspace mode: header, mentions, pins mark, thread replies in the pane, a reply with a mention', async () => {
  const page = await open(seed());
  await openChat(page, DEV);
  assert.equal(await page.locator('#chat-title').textContent(), '#dev');
  assert.equal(await page.locator('#chat-members').textContent(), 'builds and deploys');
  assert.equal(await page.getAttribute('#text', 'placeholder'), 'Message #dev');
  assert.equal(await page.locator('#ws-members').textContent(), '👥 3');
  // A channel of 3 members follows the default for groups; the bell shows the level.
  assert.equal(await page.locator('#ws-bell').textContent(), '🔔');
  assert.equal(await page.locator('#ws-bell').getAttribute('title'), 'Notifications: All new messages');
  assert.equal(await page.locator('#ws-pins').getAttribute('title'), 'Pinned messages (1)');
  assert.equal(await page.locator('#ws-settings').getAttribute('title'), 'Channel settings');
  // The mention of the person is marked; thread replies are hidden in the list; the root offers them.
  await li(page, '1').waitFor();
  assert.equal(await li(page, '1').locator('.ws-mention.me').textContent(), '@alice');
  assert.equal(await li(page, '1').locator('.ws-mention.me').getAttribute('title'), ALICE);
  assert.match(await li(page, '1').getAttribute('class'), /ws-mentions-me/);
  assert.equal(await li(page, '2').locator('.ws-pinned').textContent(), '📌 Pinned');
  assert.equal(await li(page, '3').isVisible(), false);
  assert.equal(await li(page, '4').isVisible(), false);
  await li(page, '1').locator('.ws-replies', { hasText: '2 replies' }).click();
  await page.locator('#ws-thread-msgs li[data-id="' + ROOT + '"]').waitFor();
  const pane = await page.locator('#ws-thread-msgs > li').evaluateAll((l) => l.map((x) => x.dataset.id || x.textContent));
  assert.deepEqual(pane, [ROOT, '2 replies', id16('3'), id16('4')]);
  assert.equal(await page.locator('#ws-thread-msgs li[data-id="' + id16('3') + '"] .quote').isVisible(), false);
  assert.equal(await page.locator('#ws-thread-msgs li[data-id="' + id16('4') + '"] .ws-mention.all').getAttribute('title'), 'Everyone here');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ws-thread-text');
  // The popup: "@bo" offers bob; Enter inserts "@bob "; then Enter sends into the thread.
  await page.keyboard.type('thanks @bo');
  await page.locator('#ws-pop li').first().waitFor();
  assert.deepEqual(await page.locator('#ws-pop li').allTextContents(), [BOB]);
  await page.keyboard.press('Enter');
  assert.equal(await page.inputValue('#ws-thread-text'), 'thanks @bob ');
  await page.keyboard.type('and @car');
  await page.locator('#ws-pop li', { hasText: CAROL }).waitFor();
  await page.keyboard.press('Escape');  // closes the popup, not the pane
  assert.equal(await page.locator('#ws-pop').count(), 0);
  assert.equal(await page.locator('#ws-thread').isVisible(), true);
  await page.keyboard.press('Enter');
  await page.locator('#ws-thread-msgs > li.ws-count', { hasText: '3 replies' }).waitFor();
  const [sent] = await calls(page, 'send_rich');
  assert.deepEqual(sent, { conversation: DEV, text: 'thanks @bob and @car', replyTo: ROOT, thread: ROOT, mentions: [BOB] });
  assert.equal(await page.inputValue('#ws-thread-text'), '');
  assert.equal(await li(page, '1').locator('.ws-replies').textContent(), '3 replies');
  await checkedShot(page, 'workspace-thread');
  // A queued send clears the box; any other failure keeps it with its text.
  await page.evaluate(() => { window.__fake.fail.send_rich = 'queued: network down'; });
  await page.fill('#ws-thread-text', 'later');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('ws-thread-text').value === '');
  await page.evaluate(() => { window.__fake.fail.send_rich = 'you are no longer in this conversation'; });
  await page.fill('#ws-thread-text', 'kept');
  await page.keyboard.press('Enter');
  await page.locator('#ws-thread-err', { hasText: 'Not sent: you are no longer in this conversation' }).waitFor();
  assert.equal(await page.inputValue('#ws-thread-text'), 'kept');
  // Escape in the box closes the pane; leaving the conversation closes it too.
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#ws-thread').isVisible(), false);
  // The main composer sends with mentions through the rich send.
  await page.fill('#text', 'hey @carol and @nobody');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'send_rich').length === 4);
  const last = (await calls(page, 'send_rich')).at(-1);
  assert.deepEqual(last.mentions, [CAROL]);
  assert.equal(last.thread, null);
  assert.deepEqual(page.errors, []);
  assert.deepEqual(await csp(page), []);
});

test('an edit of a reply in the open thread shows in the thread pane', async () => {
  const page = await open(seed());
  await openChat(page, DEV);
  await li(page, '1').locator('.ws-replies', { hasText: '2 replies' }).click();
  await page.locator('#ws-thread-msgs li[data-id="' + id16('3') + '"]').waitFor();
  await fake(page, ([c, id]) => {
    const m = window.__fake.st.messages[c].find((x) => x.id === id);
    m.body = 'after lunch, edited';
    m.edited = 1_700_000_005_000;
    window.__fake.emit('zolt://events', [{ kind: 'edited', conversation: c, id }]);
  }, [DEV, id16('3')]);
  await page.locator('#ws-thread-msgs li[data-id="' + id16('3') + '"]', { hasText: 'after lunch, edited' }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the context menu: reply in thread and pin for messages, nothing for replies or archived conversations', async () => {
  const page = await open(seed());
  await openChat(page, DEV);
  await li(page, '2').click({ button: 'right' });
  const items = await page.locator('#ctx .ctx-item').allTextContents();
  assert.ok(items.includes('Reply in thread') && items.includes('Unpin'), items.join(','));
  await page.locator('#ctx .ctx-item', { hasText: 'Unpin' }).click();
  await page.waitForFunction(() => !document.querySelector('#msgs li .ws-pinned'));
  assert.deepEqual(await calls(page, 'pin'), [{ conversation: DEV, message: id16('2'), on: false }]);
  await page.evaluate(() => { window.__fake.fail.pin = 'this conversation is archived (read-only); unarchive it to post'; });
  await li(page, '2').click({ button: 'right' });
  await page.locator('#ctx .ctx-item', { hasText: /^Pin$/ }).click();
  await page.locator('#msgs li.toast', { hasText: 'Could not pin: this conversation is archived' }).waitFor();
  // An archived conversation: the banner, no composer, no thread or pin items, no reactions.
  await page.locator('#ws-side section[data-key="archived"] .ws-sect-btn').click();
  await openChat(page, OLD);
  assert.equal(await page.locator('#ws-archived').isVisible(), true);
  assert.equal(await page.locator('#composer').isVisible(), false);
  await li(page, '6').click({ button: 'right' });
  const ro = await page.locator('#ctx .ctx-item').allTextContents();
  assert.ok(!ro.includes('Reply in thread') && !ro.includes('Pin') && !ro.includes('Reply'), ro.join(','));
  await page.keyboard.press('Escape');
  await page.evaluate(() => { window.__fake.fail.conv_set_archived = 'security: only channel or workspace admins may archive this channel'; });
  await page.click('#ws-unarchive');
  await page.locator('#ws-archived .err', { hasText: 'Could not unarchive: security: only channel or workspace admins may archive this channel' }).waitFor();
  await page.click('#ws-unarchive');
  await page.locator('#ws-archived').waitFor({ state: 'hidden' });
  assert.deepEqual((await calls(page, 'conv_set_archived')).at(-1), { conversation: OLD, archived: false });
  assert.equal(await page.locator('#composer').isVisible(), true);
  assert.deepEqual(page.errors, []);
});

test('the quick switcher: Ctrl+K, matching without "#", tags, keys, and closing on a second press', async () => {
  const page = await open(seed());
  await page.keyboard.press('Control+k');
  await page.locator('#dlg-ws-switch').waitFor();
  assert.deepEqual(await page.locator('#ws-switch-list li').evaluateAll((l) => l.map((x) => x.dataset.conv)), [DEV, DM, OPS, SYS, OLD]);
  assert.equal(await page.locator(`#ws-switch-list li[data-conv="${OLD}"] .tag`).textContent(), 'archived');
  await page.keyboard.type('#OP');
  assert.deepEqual(await page.locator('#ws-switch-list li').evaluateAll((l) => l.map((x) => x.dataset.conv)), [OPS]);
  await page.keyboard.press('Enter');
  await page.waitForFunction((c) => current === c, OPS);
  assert.equal(await page.locator('#dlg-ws-switch').isVisible(), false);
  await page.keyboard.press('Control+k');
  await page.keyboard.type('zzz');
  assert.equal(await page.locator('#ws-switch-list').textContent(), 'Nothing matches');
  await page.keyboard.press('Control+k');
  assert.equal(await page.locator('#dlg-ws-switch').isVisible(), false);
  // Not while another dialog is open, and not with workspace mode off.
  await page.click('#btn-me');
  // The dialog opens once its answers are in; the key is pressed while it is open.
  await page.locator('#dlg-me').waitFor();
  await page.keyboard.press('Control+k');
  assert.equal(await page.locator('#dlg-ws-switch').isVisible(), false);
  assert.deepEqual(page.errors, []);
});

test('task cards: options, a declined danger question, refusals kept, typed answers, expiry and the answered state', async () => {
  const now = Date.parse('2026-12-16T08:00:00Z');
  const req = (over) => ({ task: 'T-7', title: 'Deploy 1.4?', options: [{ key: 'yes', label: 'Approve', style: 'primary' }, { key: 'no', label: 'Reject', style: 'danger' }], free_text: true, ...over });
  const s = seed();
  s.messages[SYS] = [
    msg('a', { from: CI + '/bot-1', body: 'Deploy 1.4?\nto production\nOptions: yes, no', request: req({ expires: now + 65_000 }) }),
    msg('b', { from: CI + '/bot-1', body: 'Old one', request: req({ task: 'T-1', expires: now - 1 }) }),
    msg('c', { from: CI + '/bot-1', body: 'Done one', request: req({ task: 'T-2' }), answer: { by: ME, key: 'text', note: 'ship it', ts: now - 60_000 } }),
    msg('d', { from: BOB + '/laptop', body: 'Approve me', request_blocked: 'bob@zolt.test is not an allowed system' }),
    msg('e', { from: ALICE + '/laptop-9', mine: true, body: 'my own request', request: req({ task: 'T-3' }) }),
    msg('f', { from: CI + '/bot-1', body: 'Other key', request: req({ task: 'T-4' }), answer: { by: BOB + '/laptop', key: 'maybe', note: null, ts: now - 60_000 } }),
  ];
  const page = await open(s, { clock: now });
  await openChat(page, SYS);
  const card = (id) => li(page, id).locator('.ws-card');
  assert.equal(await card('a').locator('.ws-card-head').textContent(), 'TASK · T-7Builder');
  assert.equal(await card('a').locator('.ws-card-title').textContent(), 'Deploy 1.4?');
  assert.equal(await card('a').locator('.body').textContent(), 'Deploy 1.4?\nto production');
  assert.deepEqual(await card('a').locator('.ws-card-opts button').allTextContents(), ['Approve', 'Reject']);
  assert.match(await card('a').locator('.ws-card-cd').textContent(), /^expires in (1:0\d|0:5\d)$/);
  assert.equal(await card('a').locator('input').getAttribute('maxlength'), '1000');
  assert.equal(await card('a').locator('input').getAttribute('placeholder'), 'Type an answer');
  assert.equal(await card('b').locator('.ws-card-state').textContent(), 'Expired at ' + await page.evaluate((t) => fmtTime(t), now - 1) + ': no answer can be sent.');
  assert.match(await card('c').locator('.ws-card-state').textContent(), /^Answered by you on desktop-abc123 at /);
  assert.equal(await card('c').locator('.ws-card-note').textContent(), 'ship it');
  assert.match(await card('f').locator('.ws-card-state').textContent(), /^maybe by bob@zolt\.test on laptop at /);
  assert.equal(await card('d').getAttribute('class'), 'ws-card plain');
  assert.equal(await card('d').locator('.ws-card-warn').textContent(), '⚠ bob@zolt.test is not an allowed system. Shown as plain text, without answer buttons. Safety number…');
  assert.equal(await card('e').getAttribute('class'), 'ws-card plain');
  assert.equal(await card('e').locator('button').count(), 0);
  // A danger option asks first; declining sends nothing and leaves the buttons on.
  await wheelToRow(page, id16('a'));
  await card('a').locator('button', { hasText: 'Reject' }).click();
  assert.deepEqual(await answerQuestion(page, 'no'), { question: 'Reject: are you sure? Your answer goes to the system that asked, which acts on it.', yes: 'Reject' });
  assert.deepEqual(await calls(page, 'answer_request'), []);
  assert.equal(await card('a').locator('button', { hasText: 'Approve' }).isEnabled(), true);
  // A typed answer of blanks is not sent.
  await card('a').locator('input').fill('   ');
  await card('a').locator('button', { hasText: 'Send answer' }).click();
  assert.deepEqual(await calls(page, 'answer_request'), []);
  // A refusal stays on the card in this window.
  await page.evaluate(() => { window.__fake.fail.answer_request = 'security: ci@zolt.test is not verified on this device: compare safety numbers to answer'; });
  await card('a').locator('button', { hasText: 'Approve' }).click();
  await card('a').locator('.ws-card-state', { hasText: 'Refused: security: ci@zolt.test is not verified' }).waitFor();
  assert.equal(await card('a').locator('button').count(), 0);
  await page.evaluate(() => patchMessages());
  assert.equal(await card('a').locator('.ws-card-state').textContent(), 'Refused: security: ci@zolt.test is not verified on this device: compare safety numbers to answer');
  assert.deepEqual(await calls(page, 'answer_request'), [{ conversation: SYS, request: id16('a'), key: 'yes', note: null }]);
  // The countdown reaching zero switches a card to expired.
  await page.evaluate(() => { window.__fake.st.messages['ffffffffffffffffffffffffffffffff'][0].request.expires = Date.now() + 3000; });
  // (the page's clock runs from `now` while the page opens, which a busy machine makes take seconds)
  const fresh = await open(Object.assign(seed(), { messages: { ...s.messages, [SYS]: [msg('g', { from: CI + '/bot-1', body: 'Soon', request: req({ expires: now + 60_000 }) })] } }), { clock: now });
  await openChat(fresh, SYS);
  assert.match(await li(fresh, 'g').locator('.ws-card-cd').textContent(), /^expires in (1:00|0:[1-5]\d)$/);
  await fresh.clock.runFor(60_500);
  await li(fresh, 'g').locator('.ws-card-state', { hasText: 'Expired at' }).waitFor();
  // A typed answer is sent with its key "text" and its note; the card shows the answer.
  await fresh.evaluate(() => { const m = window.__fake.st.messages['ffffffffffffffffffffffffffffffff'][0]; m.request.expires = null; });
  await fresh.evaluate(() => patchMessages(null, { force: true }));
  await li(fresh, 'g').locator('input').fill('  go ahead ');
  await li(fresh, 'g').locator('button', { hasText: 'Send answer' }).click();
  await li(fresh, 'g').locator('.ws-card-state.ok').waitFor();
  assert.deepEqual(await calls(fresh, 'answer_request'), [{ conversation: SYS, request: id16('g'), key: 'text', note: '  go ahead ' }]);
  assert.deepEqual(page.errors.concat(fresh.errors), []);
  assert.deepEqual(await csp(page), []);
});

test('Enter in the new channel\'s fields creates it, once, as its button does, under way until it answers', async () => {
  const page = await open(seed());
  await page.click('#ws-newchan');
  await page.locator('#dlg-ws-newchan[open]').waitFor();
  await page.fill('#nc-who', 'bob');
  await page.focus('#nc-name');
  await page.keyboard.type('launch');
  // while the backend has not answered (its sends meet a lost answer and go again), the dialog
  // says the channel is being made, and a second Enter asks nothing more
  await page.evaluate(() => { window.__fake.hold.channel_create = true; });
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__fake.held.some((h) => h.cmd === 'channel_create'));
  assert.equal(await page.locator('#nc-go').textContent(), 'Creating #launch\u2026');
  assert.equal(await page.locator('#nc-err').textContent(), '');
  await page.keyboard.press('Enter');
  await page.evaluate(() => { window.__fake.hold.channel_create = false; window.__fake.release('channel_create'); });
  await page.locator('#dlg-ws-newchan').waitFor({ state: 'hidden' });
  assert.equal(await page.locator('#nc-go').textContent(), 'Create');
  await page.waitForFunction(() => document.getElementById('chat-title').textContent === '#launch');
  assert.deepEqual(await calls(page, 'channel_create'), [{ accounts: [BOB], name: 'launch', topic: '' }]);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a tour of the dialogs: new channel, browser, settings, pins, notifications, account settings, sections, switch, systems', async () => {
  const now = Date.parse('2026-12-16T08:00:00Z');
  const page = await open(seed(), { clock: now });
  const err = (id) => page.locator('#' + id).textContent();
  // New channel.
  await page.click('#ws-newchan');
  await page.locator('#dlg-ws-newchan').waitFor();
  await page.click('#nc-go');
  assert.equal(await err('nc-err'), 'Give the channel a name.');
  await page.fill('#nc-name', '##design ');
  await page.click('#nc-go');
  assert.equal(await err('nc-err'), 'Add at least one member.');
  await page.fill('#nc-topic', ' pixels ');
  await page.fill('#nc-who', 'Bob, carol@zolt.test');
  await page.click('#nc-go');
  await page.waitForFunction(() => current && current.startsWith('d') && current !== 'd'.repeat(32));
  assert.deepEqual(await calls(page, 'channel_create'), [{ accounts: [BOB, CAROL], name: 'design', topic: 'pixels' }]);
  assert.equal(await page.locator('#chat-title').textContent(), '#design');
  // Channel browser: archived last, tags, and unarchive for everyone.
  await page.click('#ws-channels');
  await page.locator('#dlg-ws-browse').waitFor();
  assert.deepEqual(await page.locator('#br-list li.ws-chan > div:first-child').allTextContents(), ['#design', '#dev', '#ops', '#oldarchived · read-only']);
  assert.equal(await page.locator('#br-list li.ws-chan').nth(1).locator('.faint').textContent(), 'builds and deploys · 3 members');
  await page.fill('#br-q', '#deploy');
  assert.equal(await page.locator('#br-list li.ws-chan').count(), 1);
  await page.fill('#br-q', 'nothing here');
  assert.equal(await page.locator('#br-list').textContent(), 'No channel matches.');
  await page.fill('#br-q', 'old');
  await page.locator('#br-list button', { hasText: 'Unarchive for everyone' }).click();
  await page.waitForFunction(() => !document.querySelector('#br-list button') || ![...document.querySelectorAll('#br-list button')].some((b) => b.textContent === 'Unarchive for everyone'));
  assert.deepEqual((await calls(page, 'conv_set_archived')).at(-1), { conversation: OLD, archived: false });
  await page.locator('#dlg-ws-browse button', { hasText: 'Done' }).click();
  // Conversation settings of #dev.
  await openChat(page, DEV);
  await page.click('#ws-settings');
  await page.locator('#dlg-conv').waitFor();
  assert.equal(await page.locator('#cv-title').textContent(), '#dev');
  assert.equal(await page.locator('#cv-section option').first().textContent(), 'Automatic (Channels)');
  assert.equal(await err('cv-archive-hint'), 'Archiving makes it read-only for everyone.');
  await page.fill('#cv-name', ' ### ');
  await page.click('#cv-rename');
  assert.equal(await err('cv-err'), 'A name cannot be empty.');
  await page.fill('#cv-name', '#devs');
  await page.click('#cv-rename');
  await page.locator('#cv-title', { hasText: '#devs' }).waitFor();
  assert.deepEqual(await calls(page, 'conv_rename'), [{ conversation: DEV, title: 'devs' }]);
  await page.fill('#cv-topic', ' ci ');
  await page.click('#cv-topic-go');
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'conv_set_topic'));
  assert.deepEqual(await calls(page, 'conv_set_topic'), [{ conversation: DEV, topic: 'ci' }]);
  await page.check('#cv-starred');
  await page.selectOption('#cv-section', 'Ops');
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'conv_set_prefs').length === 2);
  const prefsSent = await calls(page, 'conv_set_prefs');
  assert.equal(prefsSent[0].prefs.starred, true);
  assert.equal(prefsSent[1].prefs.section, 'Ops');
  assert.equal(prefsSent[1].prefs.starred, true);
  // Archive and remove ask first; declining sends nothing.
  await page.click('#cv-archive');
  const asked = [await answerQuestion(page, 'escape')];
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cv-archive');
  await page.locator('#cv-people button', { hasText: 'Remove' }).first().click();
  asked.push(await answerQuestion(page, 'no'));
  assert.deepEqual(asked, [
    { question: 'Archive \u2068#devs\u2069 for everyone? It becomes read-only until someone unarchives it.', yes: 'Archive for everyone' },
    { question: 'Remove \u2068' + BOB + '\u2069 from \u2068#devs\u2069? They keep what they already received.', yes: 'Remove' }]);
  assert.equal((await calls(page, 'remove_members')).length, 0);
  assert.equal((await calls(page, 'conv_set_archived')).filter((a) => a.conversation === DEV).length, 0);
  await page.locator('#cv-people button', { hasText: 'Remove' }).first().click();
  await answerQuestion(page, 'yes');
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'remove_members'));
  assert.deepEqual(await calls(page, 'remove_members'), [{ conversation: DEV, accounts: [BOB] }]);
  await page.waitForFunction(() => document.querySelectorAll('#cv-people .person').length === 2);
  await page.fill('#cv-add', 'dave');
  await page.evaluate(() => { window.__fake.fail.add_members = 'nobody new to add'; });
  await page.click('#cv-add-go');
  await page.locator('#cv-err', { hasText: 'nobody new to add' }).waitFor();
  await page.click('#cv-close');
  // The conversation dialog's ways to the bookmark and files dialogs, each closing it first.
  for (const [button, label, dialog, done] of [['#cv-bookmark', '🔖 Add bookmark…', '#dlg-bookmark', '#bm-cancel'], ['#cv-files', '🗂 Files…', '#dlg-files', '#fl-close']]) {
    await page.click('#ws-settings');
    await page.locator('#dlg-conv').waitFor();
    assert.equal(await page.locator(button).textContent(), label);
    await page.click(button);
    await page.locator(dialog + '[open]').waitFor();
    assert.equal(await page.locator('#dlg-conv[open]').count(), 0);
    await page.click(done);
  }
  // Pins: a pin whose message is gone, Show and Unpin.
  await page.evaluate(() => { const c = window.__fake.st.convs.find((x) => x.id === 'd'.repeat(32)); c.pins = ['2'.repeat(16), 'f'.repeat(16)]; });
  await page.evaluate(() => refreshList());
  await page.click('#ws-pins');
  await page.locator('#dlg-ws-pins .ws-pin').nth(1).waitFor();
  assert.equal(await page.locator('#dlg-ws-pins .ws-pin').nth(1).textContent(), 'Message not on this device');
  assert.equal(await page.locator('#dlg-ws-pins .ws-pin .body').first().textContent(), 'pinned note');
  await page.locator('#dlg-ws-pins button', { hasText: 'Unpin' }).click();
  await page.waitForFunction(() => document.querySelectorAll('#dlg-ws-pins .ws-pin').length === 1);
  await page.locator('#dlg-ws-pins button', { hasText: 'Done' }).click();
  // Notifications of one conversation: mute for an hour, until unmuted, unmute, a person's rule.
  await page.click('#ws-bell');
  await page.locator('#dlg-ws-notify').waitFor();
  assert.equal(await page.locator('#nt-level option').first().textContent(), 'Default (All new messages)');
  await page.selectOption('#nt-mute', '3600000');
  await page.locator('#nt-state').waitFor();
  let sent = (await calls(page, 'conv_set_prefs')).at(-1).prefs;
  const clockNow = await page.evaluate(() => Date.now());
  assert.ok(Math.abs(sent.mute_until - (clockNow + 3600000)) < 2000, String(sent.mute_until - clockNow));
  assert.equal(await page.locator('#ws-bell').textContent(), '🔕');
  assert.equal(await page.locator('#ws-bell').getAttribute('title'), 'Muted');
  assert.equal(await page.locator('#nt-mute option').first().textContent(), 'Mute again…');
  await page.selectOption('#nt-mute', 'forever');
  await page.locator('#nt-state', { hasText: 'Muted until you unmute it.' }).waitFor();
  sent = (await calls(page, 'conv_set_prefs')).at(-1).prefs;
  assert.equal(sent.mute_until, 18446744073709551615);
  await page.click('#nt-unmute');
  await page.locator('#nt-state').waitFor({ state: 'detached' });
  assert.equal((await calls(page, 'conv_set_prefs')).at(-1).prefs.mute_until, null);
  await page.locator('#dlg-ws-notify .person select').first().selectOption('never');
  await page.waitForFunction(() => Object.keys(window.__fake.calls.filter((c) => c.cmd === 'conv_set_prefs').at(-1).args.prefs.people).length === 1);
  await page.locator('#dlg-ws-notify .person select').first().selectOption('default');
  await page.waitForFunction(() => Object.keys(window.__fake.calls.filter((c) => c.cmd === 'conv_set_prefs').at(-1).args.prefs.people).length === 0);
  // The account's settings: defaults, a rule, keywords, quiet hours over midnight, a system's notify.
  await page.locator('#dlg-ws-notify button', { hasText: 'Notification settings of the account…' }).click();
  await page.locator('#dlg-ws-acct #na-save').waitFor();
  await page.selectOption('#na-channel', 'all');
  await page.fill('#na-person', 'Zed');
  await page.locator('#dlg-ws-acct button', { hasText: 'Add' }).click();
  await page.locator('#na-people .person', { hasText: 'zed@zolt.test' }).waitFor();
  await page.fill('#na-keywords', 'deploy, outage,, deploy');
  await page.check('#na-dnd');
  await page.fill('#na-from', '22:00');
  await page.fill('#na-to', '07:00');
  await page.locator('#na-systems input[type=checkbox]').uncheck();
  await page.click('#na-save');
  await page.locator('#dlg-ws-acct').waitFor({ state: 'hidden' });
  const saved = await page.evaluate(() => window.__fake.st.wsPrefs);
  assert.equal(saved.default_channel, 'all');
  assert.deepEqual(saved.people, { 'zed@zolt.test': 'always' });
  assert.deepEqual(saved.keywords, ['deploy', 'outage']);
  assert.deepEqual(saved.dnd, { start_min: 1320, end_min: 420, except: [] });
  assert.equal(saved.systems[CI].notify, false);
  const sentPrefs = (await calls(page, 'ws_set_prefs')).at(-1).prefs;
  assert.deepEqual(sentPrefs.keywords, ['deploy', 'outage', 'deploy']);
  // Unchecking quiet hours sends no quiet hours.
  await page.click('#btn-me');
  await page.click('#me-ws-notify');
  // revoking a system there asks first; Cancel revokes nothing and gives the focus back
  const revoke = page.locator('#na-systems button', { hasText: 'Revoke' });
  await revoke.focus();
  await page.keyboard.press('Enter');
  assert.deepEqual(await answerQuestion(page, 'no'), { question: 'Revoke \u2068Builder\u2069? Its task requests will show as plain text, without buttons.', yes: 'Revoke' });
  assert.equal(await revoke.evaluate((b) => b === document.activeElement), true);
  assert.deepEqual(await calls(page, 'revoke_system'), []);
  await page.locator('#na-dnd').uncheck();
  await page.click('#na-save');
  await page.locator('#dlg-ws-acct').waitFor({ state: 'hidden' });
  assert.equal('dnd' in (await calls(page, 'ws_set_prefs')).at(-1).prefs, false);
  // Sidebar sections: add, refuse a built-in title and a repeat, move, delete.
  await page.click('#btn-me');
  await page.click('#me-ws-sections');
  await page.locator('#dlg-ws-sections').waitFor();
  await page.fill('#sc-name', 'channels');
  await page.click('#sc-add');
  assert.equal(await err('dlg-ws-sections-err'), 'That section already exists.');
  await page.fill('#sc-name', ' Later ');
  await page.click('#sc-add');
  await page.locator('#sc-list li', { hasText: 'Later' }).waitFor();
  await page.fill('#sc-name', 'Ops');
  await page.click('#sc-add');
  assert.equal(await err('dlg-ws-sections-err'), 'That section already exists.');
  assert.equal(await page.locator('#sc-list li').first().locator('button', { hasText: '↑' }).isDisabled(), true);
  await page.locator('#sc-list li').nth(1).locator('button', { hasText: '↑' }).click();
  await page.waitForFunction(() => JSON.stringify(window.__fake.st.wsPrefs.sections) === '["Later","Ops"]');
  await page.locator('#sc-list li', { hasText: 'Ops' }).locator('button', { hasText: 'Delete' }).click();
  await page.waitForFunction(() => JSON.stringify(window.__fake.st.wsPrefs.sections) === '["Later"]');
  await page.locator('#dlg-ws-sections button', { hasText: 'Done' }).click();
  // A conversation of a deleted section goes back to its automatic section; the open one, starred
  // meanwhile, stays where it was while it is open.
  assert.equal(await page.locator(`#ws-side section[data-key="channels"] li[data-conv="${DEV}"]`).count(), 1);
  assert.equal(await page.locator(`#ws-side section[data-key="channels"] li[data-conv="${OPS}"]`).count(), 1);
  // The switch: a failure shows an alert and goes back; off closes workspace mode.
  await page.click('#btn-me');
  await page.evaluate(() => { window.__fake.fail.ws_set_prefs = 'storage: disk full'; });
  await page.click('#me-ws-on');
  await page.waitForFunction(() => window.__fake.alerts.includes('storage: disk full'));
  assert.equal(await page.isChecked('#me-ws-on'), true);
  await page.click('#me-ws-on');
  await page.locator('#convs').waitFor();
  assert.equal(await page.locator('#ws-side').isVisible(), false);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('ws')), false);
  assert.equal(await page.locator('#me-ws-sections').isVisible(), false);
  await page.click('#me-close');
  assert.equal(await page.getAttribute('#text', 'placeholder'), 'Message');
  assert.equal(await page.locator('#ws-bell').isVisible(), false);
  // Systems in the safety panel: not verified, verified and not granted, granted, revoked.
  await page.evaluate(() => openSafety('bob@zolt.test'));
  await page.locator('#sf-system').waitFor();
  assert.match(await page.locator('#sf-system p').textContent(), /^Only a verified contact can be allowed as a system/);
  assert.equal(await page.locator('#sf-sys-grant').isDisabled(), true);
  assert.equal(await page.locator('#sf-sys-grant').getAttribute('title'), 'Verify this contact first');
  await page.click('#sf-verify');
  await page.locator('#sf-sys-grant:not([disabled])').waitFor();
  assert.match(await page.locator('#sf-system p').textContent(), /^Let this account send you task requests with answer buttons \(.*\)\. Only allow accounts you run or trust\.$/);
  assert.equal(await page.inputValue('#sf-sys-label'), 'bob');
  await page.fill('#sf-sys-label', '  ');
  await page.click('#sf-sys-grant');
  await page.locator('#sf-sys-revoke').waitFor();
  assert.deepEqual(await calls(page, 'grant_system'), [{ account: BOB, label: 'bob' }]);
  assert.match(await page.locator('#sf-system p').textContent(), /^Allowed as the system "bob" since .*: its task requests show answer buttons\.$/);
  await page.click('#sf-sys-revoke');
  assert.equal((await answerQuestion(page, 'escape')).question, 'Revoke \u2068bob\u2069 as a system? Its task requests will show as plain text, without buttons.');
  assert.deepEqual(await calls(page, 'revoke_system'), []);
  await page.click('#sf-sys-revoke');
  await answerQuestion(page, 'yes');
  await page.locator('#sf-sys-grant').waitFor();
  assert.deepEqual(await calls(page, 'revoke_system'), [{ account: BOB }]);
  // A granted system whose keys changed is suspended.
  await page.evaluate(() => { window.__fake.st.contacts.find((c) => c.account === 'ci@zolt.test').devices = { 'ci@zolt.test/bot-1': { changed_to: 'k' } }; });
  await page.evaluate(() => openSafety('ci@zolt.test', true));
  await page.locator('#sf-system p', { hasText: 'Allowed as a system, but suspended: its keys changed. Compare safety numbers and mark it verified again.' }).waitFor();
  assert.deepEqual(page.errors, []);
  assert.deepEqual(await csp(page), []);
});

test('the page sends only what the person changed in the workspace preferences', async () => {
  const page = await open(seed());
  await page.locator('#ws-side').waitFor();
  // Another device of the account grants a system and adds a keyword; this page's copy is stale.
  await page.evaluate(() => {
    const p = window.__fake.st.wsPrefs;
    p.systems = { ...p.systems, 'bot@zolt.test': { granted: 42, label: 'Bot', notify: true } };
    p.keywords = ['outage'];
  });
  await page.click('#btn-me');
  await page.click('#me-ws-sections');
  await page.fill('#sc-name', 'Later');
  await page.click('#sc-add');
  await page.locator('#sc-list li', { hasText: 'Later' }).waitFor();
  const st = await page.evaluate(() => window.__fake.st.wsPrefs);
  assert.deepEqual(st.sections, ['Ops', 'Later']);
  assert.deepEqual(Object.keys(st.systems).sort(), ['bot@zolt.test', CI]);
  assert.deepEqual(st.keywords, ['outage']);
  // The same through the account's settings: a notify change keeps the other device's grant.
  await page.locator('#dlg-ws-sections button', { hasText: 'Done' }).click();
  await page.evaluate(() => { window.__fake.st.wsPrefs.systems['late@zolt.test'] = { granted: 43, label: 'Late', notify: true }; });
  await page.click('#btn-me');
  await page.click('#me-ws-notify');
  await page.evaluate(() => { delete window.__fake.st.wsPrefs.systems['late@zolt.test']; window.__fake.st.wsPrefs.systems['newer@zolt.test'] = { granted: 44, label: 'N', notify: true }; });
  await page.locator('#na-systems input[type=checkbox]').first().uncheck();
  await page.click('#na-save');
  await page.locator('#dlg-ws-acct').waitFor({ state: 'hidden' });
  const after = await page.evaluate(() => window.__fake.st.wsPrefs);
  assert.deepEqual(Object.keys(after.systems).sort(), ['bot@zolt.test', CI, 'newer@zolt.test']);
  assert.equal(after.systems['bot@zolt.test'].notify, false);
  assert.deepEqual(after.keywords, ['outage']);
  assert.deepEqual(page.errors, []);
});

test('text written by others stays text: hostile names, topics, bodies, tasks and mentions', async () => {
  const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script><a href="javascript:window.__pwned=3">x</a><b style="color:red">s</b>';
  const rtl = 'abc\u202Egnp.exe\u2066';
  const huge = 'N'.repeat(10_000);
  const s = seed();
  s.convs.push(conv('b'.repeat(32), { kind: 'channel', title: evil, topic: evil + rtl, members: [ALICE, BOB, 'x' + huge + '@zolt.test'], last_ts: 20 }));
  s.convs.push(conv('c'.repeat(32), { kind: 'group', title: huge, members: [ALICE, BOB, CAROL], last_ts: 19 }));
  s.messages['b'.repeat(32)] = [
    msg('h', { body: '@bob <span class="ws-mention all" title="Everyone here">@everyone</span> ' + evil + rtl, replies: 1 }),
    msg('i', { body: evil, thread: id16('h') }),
    msg('j', { from: CI + '/bot', body: evil, request: { task: evil, title: evil, options: [{ key: 'k', label: evil, style: 'x" onclick="window.__pwned=4' }], free_text: false } }),
  ];
  s.wsPrefs.systems[CI].label = evil;
  s.trees = { ['b'.repeat(32)]: { ts: Date.now(), host: evil, from: CI, tasks: [{ id: 'T1', title: evil, status: 'running', kind: '', host: rtl, owner: huge, created: 0, updated: 0, last: evil }] } };
  s.convs.at(-2).tree_ts = Date.now();
  const page = await open(s);
  await openChat(page, 'b'.repeat(32));
  assert.equal(await page.locator('#chat-title').textContent(), '#' + evil);
  // Only what the text says is marked: "@bob" and the "@everyone" inside the span written as text.
  assert.deepEqual(await li(page, 'h').locator('.ws-mention').allTextContents(), ['@bob', '@everyone']);
  assert.equal(await li(page, 'h').locator('.body span').count(), 2);
  assert.match(await li(page, 'h').locator('.body').textContent(), /<span class="ws-mention all"/);
  assert.equal(await li(page, 'j').locator('.ws-card-title').textContent(), evil);
  assert.equal(await li(page, 'j').locator('.ws-card-opts button').textContent(), evil);
  await li(page, 'h').locator('.ws-replies').click();
  await page.locator('#ws-thread-msgs li[data-id="' + id16('i') + '"]').waitFor();
  await page.click('#cs-open');
  await page.locator('#cs-tree li[data-task="T1"]').waitFor();
  assert.match(await page.locator('#cs-tree li[data-task="T1"] .cs-ttl').textContent(), /^<img/);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Control+k');
  await page.locator('#ws-switch-list li').first().waitFor();
  await page.keyboard.press('Escape');
  await page.click('#ws-settings');
  await page.locator('#dlg-conv').waitFor();
  await page.click('#cv-close');
  await page.click('#ws-channels');
  await page.locator('#br-list li.ws-chan').first().waitFor();
  const injected = await page.evaluate(() => ({
    pwned: window.__pwned,
    imgs: [...document.querySelectorAll('img')].filter((i) => i.getAttribute('src') === 'x').length,
    scripts: [...document.querySelectorAll('body script')].length,
    links: [...document.querySelectorAll('a[href^="javascript"]')].length,
    styled: [...document.querySelectorAll('b[style]')].length,
  }));
  assert.deepEqual(injected, { pwned: undefined, imgs: 0, scripts: 0, links: 0, styled: 0 });
  // A 10,000-character name does not stretch the sidebar past the window.
  const width = await page.locator('#list').evaluate((e) => e.getBoundingClientRect().width);
  assert.ok(width <= 330, String(width));
  assert.deepEqual(page.errors, []);
  assert.deepEqual(await csp(page), []);
});

test('the task console: tree, keys, folds, the pane, routing and sending, the picker', async () => {
  const now = Date.now();
  const t = (id, parent, status, over = {}) => ({ id, parent, title: 'Task ' + id, status, kind: '', host: 'ci-1', owner: 'bob', created: now - 7_200_000, updated: now - 300_000, last: 'step ' + id, ...over });
  const s = seed();
  s.trees = { [SYS]: { ts: now - 120_000, host: 'builder', from: CI, tasks: [
    t('A', null, 'running', { thread: id16('7') }), t('B', 'A', 'done'), t('C', 'A', 'cancelled'), t('D', 'A', 'blocked', { thread: id16('8') }),
    t('E', null, 'failed'), t('F', 'E', 'pending'),
  ] } };
  s.messages[SYS] = [
    msg('7', { from: CI + '/bot', body: 'working on A' }),
    msg('b', { from: CI + '/bot', body: 'progress on A', thread: id16('7'), ts: 1_700_000_001_000 }),
    msg('9', { mine: true, from: ME, body: '/re E why?' }),
    msg('c', { from: CI + '/bot', body: 'because', thread: id16('9'), ts: 1_700_000_002_000 }),
  ];
  const page = await open(s);
  await openChat(page, SYS);
  assert.equal(await page.locator('#cs-open').isVisible(), true);
  await page.click('#cs-open');
  await page.locator('#cs-tree li[data-task]').first().waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('consoling')), true);
  assert.equal(await page.locator('#cs-title').textContent(), CI);
  assert.equal(await page.locator('#cs-sub').textContent(), 'builder · 6 tasks · 1 running · 1 done · 1 cancelled · 1 blocked · 1 failed · 1 waiting · updated 2m ago');
  const ids = () => page.locator('#cs-tree li[data-task]').evaluateAll((l) => l.map((x) => x.dataset.task));
  assert.deepEqual(await ids(), ['A', 'B', 'C', 'D', 'E', 'F']);
  const a = page.locator('#cs-tree li[data-task="A"]');
  assert.equal(await a.locator('.cs-line1').textContent(), '▾◐ Task A 1/2 ⤷');
  assert.equal(await a.locator('.cs-line2').textContent(), '  ci-1 · bob · 5m · step A');
  assert.equal(await a.getAttribute('title'), 'Task A\nrunning\nstep A');
  assert.equal(await a.getAttribute('aria-level'), '1');
  assert.equal(await a.getAttribute('aria-expanded'), 'true');
  assert.match(await a.getAttribute('class'), /st-running.*sel/);
  assert.equal(await page.locator('#cs-tree li[data-task="B"]').getAttribute('aria-level'), '2');
  assert.equal(await page.getAttribute('#cs-input', 'placeholder'), 'Reply to "Task A" · /sub <task> · /close');
  assert.equal(await page.locator('#cs-keys').textContent(), '↑↓ j k move · ←→ fold · Enter open · / command · Ctrl K systems · Esc back');
  // Keys: j and k move, h folds, l unfolds then goes to the first child, G and g, Enter opens.
  await page.keyboard.press('h');
  assert.deepEqual(await ids(), ['A', 'E', 'F']);
  await page.keyboard.press('l');
  assert.deepEqual(await ids(), ['A', 'B', 'C', 'D', 'E', 'F']);
  await page.keyboard.press('l');
  assert.equal(await page.locator('#cs-tree li.sel').getAttribute('data-task'), 'B');
  await page.keyboard.press('h');
  assert.equal(await page.locator('#cs-tree li.sel').getAttribute('data-task'), 'A');
  await page.keyboard.press('G');
  assert.equal(await page.locator('#cs-tree li.sel').getAttribute('data-task'), 'F');
  await page.keyboard.press('j');
  assert.equal(await page.locator('#cs-tree li.sel').getAttribute('data-task'), 'F');
  await page.keyboard.press('k');
  await page.keyboard.press('k');
  assert.equal(await page.locator('#cs-tree li.sel').getAttribute('data-task'), 'D');
  await page.keyboard.press('g');
  await page.keyboard.press('Enter');
  await page.locator('#cs-pane-body li[data-id="' + id16('b') + '"]').waitFor();
  assert.equal(await page.locator('#cs-pane-title').textContent(), '◐ Task A');
  assert.equal(await page.locator('#cs-pane-meta').textContent(), 'running · ci-1 · bob · updated 5m ago');
  assert.match(await page.locator('#cs-pane-body li[data-id="' + id16('7') + '"]').getAttribute('class'), /cs-root/);
  await checkedShot(page, 'task-console');
  // Routing: "/new" alone is refused with its hint and sends nothing; a reply goes into A's thread.
  await page.keyboard.press('/');
  assert.equal(await page.inputValue('#cs-input'), '/');
  await page.keyboard.type('new');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#cs-hint').textContent(), 'Say what you want done after /new.');
  assert.deepEqual(await calls(page, 'send_rich'), []);
  await page.fill('#cs-input', 'how far?');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('cs-input').value === '');
  assert.deepEqual((await calls(page, 'send_rich'))[0], { conversation: SYS, text: 'how far?', replyTo: id16('7'), thread: id16('7'), mentions: [] });
  await page.locator('#cs-pane-body li', { hasText: 'how far?' }).waitFor();
  // A task without a thread: its details, and what is asked about it with "/re".
  await page.keyboard.press('Escape');  // empty line: back to the list
  await page.keyboard.press('G');
  await page.keyboard.press('k');
  const readsBefore = (await calls(page, 'messages')).length;
  await page.keyboard.press('Enter');
  await page.locator('#cs-pane-body .cs-details').waitFor();
  assert.equal(await page.locator('#cs-pane-body .cs-details').evaluate((d) => [...d.querySelectorAll('dt')].map((x) => x.textContent).join(',')), 'Task,Status,Host,Owner,Started,Updated,Last');
  assert.deepEqual(await page.locator('#cs-pane-body > li[data-id]').evaluateAll((l) => l.map((x) => x.dataset.id)), [id16('9'), id16('c')]);
  // its questions and their answers read alone, not the whole channel
  assert.deepEqual((await calls(page, 'messages')).slice(readsBefore), [{ conversation: SYS, starts_with: '/re E ' }]);
  assert.equal(await page.getAttribute('#cs-input', 'placeholder'), 'Ask about "Task E" · /new <task>');
  await page.fill('#cs-input', '/close');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#cs-hint').textContent(), '"Task E" has no thread in this channel, so /close cannot reach it. Select a task that has one (shown with ⤷).');
  await page.fill('#cs-input', 'still failing?');
  await page.keyboard.press('Enter');
  await page.locator('#cs-pane-body li', { hasText: '/re E still failing?' }).waitFor();
  assert.deepEqual((await calls(page, 'send_rich')).at(-1), { conversation: SYS, text: '/re E still failing?', replyTo: null, thread: null, mentions: [] });
  // A queued send clears the line with the offline hint; another failure keeps it.
  await page.evaluate(() => { window.__fake.fail.send_rich = 'queued: network down'; });
  await page.fill('#cs-input', '/tasks all of them');
  await page.keyboard.press('Enter');
  await page.locator('#cs-hint', { hasText: 'Offline: it is sent as soon as the connection is back.' }).waitFor();
  assert.equal(await page.inputValue('#cs-input'), '');
  assert.equal((await calls(page, 'send_rich')).at(-1).text, '/tasks');
  await page.evaluate(() => { window.__fake.fail.send_rich = 'messages are 1..16384 bytes'; });
  await page.fill('#cs-input', 'x');
  await page.keyboard.press('Enter');
  await page.locator('#cs-hint', { hasText: 'Not sent: messages are 1..16384 bytes' }).waitFor();
  assert.equal(await page.inputValue('#cs-input'), 'x');
  // The page decides by the failure's code, never its wording: a queued send whose text reads
  // otherwise clears the line, a refusal whose text reads like one keeps it.
  await page.evaluate(() => { window.__fake.fail.send_rich = { code: 'queued', text: 'waiting for the network' }; });
  await page.fill('#cs-input', 'later again');
  await page.keyboard.press('Enter');
  await page.locator('#cs-hint', { hasText: 'Offline: it is sent as soon as the connection is back.' }).waitFor();
  assert.equal(await page.inputValue('#cs-input'), '');
  await page.evaluate(() => { window.__fake.fail.send_rich = { code: 'invalid', text: 'queued: only in its wording' }; });
  await page.fill('#cs-input', 'kept too');
  await page.keyboard.press('Enter');
  await page.locator('#cs-hint', { hasText: 'Not sent: queued: only in its wording' }).waitFor();
  assert.equal(await page.inputValue('#cs-input'), 'kept too');
  // Escape: clears the line, back to the list, closes the pane, clears the selection, closes.
  await page.keyboard.press('Escape');
  assert.equal(await page.inputValue('#cs-input'), '');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#cs-tree li.open').count(), 0);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#cs-tree li.sel').count(), 0);
  assert.equal(await page.getAttribute('#cs-input', 'placeholder'), 'Message the system, or /new <task>, /tasks');
  // A task tree event for the console's conversation reads the tree again.
  await page.evaluate(() => { window.__fake.st.trees['f'.repeat(32)].tasks.push({ id: 'G', title: 'Task G', status: 'pending' }); });
  await page.evaluate(() => window.__fake.emit('zolt://events', [{ kind: 'task_tree', conversation: 'f'.repeat(32) }]));
  await page.locator('#cs-tree li[data-task="G"]').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#cs-layer').isVisible(), false);
  // The picker: Ctrl+K inside the console, and "Console…" in the settings panel.
  await page.click('#btn-me');
  await page.click('#me-console');
  await page.locator('#dlg-cs-pick').waitFor();
  assert.match(await page.locator('#cs-pick-list li').first().textContent(), /^>_ ci@zolt\.test updated \d+m ago$/);
  await page.fill('#cs-pick-q', 'nothing');
  assert.match(await page.locator('#cs-pick-list').textContent(), /^No system has sent a task list yet\. /);
  await page.fill('#cs-pick-q', '');
  await page.keyboard.press('Enter');
  await page.locator('#cs-layer').waitFor();
  await page.keyboard.press('Control+k');
  await page.locator('#dlg-cs-pick').waitFor();
  assert.equal(await page.locator('#dlg-ws-switch').count() === 0 || !(await page.locator('#dlg-ws-switch').isVisible()), true);
  assert.deepEqual(page.errors, []);
  assert.deepEqual(await csp(page), []);
});

test('a send from the console, a task\'s answer and a pin bring the open chat up to date without reading it whole', { timeout: 90_000 }, async () => {
  const req = { task: 'T-9', title: 'Ship?', options: [{ key: 'yes', label: 'Approve', style: 'primary' }], free_text: false };
  const s = seed();
  s.trees = { [SYS]: { ts: Date.now() - 120_000, host: 'builder', from: CI, tasks: [{ id: 'E', parent: null, title: 'Task E', status: 'failed', kind: '', host: 'ci-1', owner: 'bob', created: 1, updated: 2, last: 'step E' }] } };
  // more than two pages: the oldest ones drawn only once the person scrolls up
  const hex = (k) => k.toString(16).padStart(16, '0');
  s.messages[SYS] = [
    ...Array.from({ length: 110 }, (_, k) => msg('0', { id: hex(k), from: CI + '/bot-1', body: 'line ' + k, ts: 1_700_000_000_000 + k })),
    msg('a', { from: CI + '/bot-1', body: 'Ship?', request: req, ts: 1_700_000_001_000 }),
  ];
  const page = await open(s);
  await openChat(page, SYS);
  await page.evaluate(async () => { while (await loadOlder()); });
  await page.waitForFunction(() => document.querySelectorAll('#msgs li[data-id]').length === 111);
  let asked = (await calls(page, 'messages')).length;
  const readsSince = async () => { const all = await calls(page, 'messages'); const out = all.slice(asked); asked = all.length; return out; };
  // A task's answer: its card alone is asked for and drawn again, answered.
  await li(page, 'a').locator('.ws-card button', { hasText: 'Approve' }).click();
  await li(page, 'a').locator('.ws-card-state.ok').waitFor();
  assert.deepEqual(await readsSince(), [{ conversation: SYS, ids: [id16('a')] }]);
  // A pin: every message drawn is drawn again from what is stored (one deleted far above goes, one
  // edited there shows its text), and the pin's line, newer than all of them, comes at the end.
  await page.evaluate(() => {
    const list = window.__fake.st.messages['f'.repeat(32)];
    list[5].body = 'line 5, edited';
    list.splice(3, 1);
  });
  await li(page, 'a').click({ button: 'right' });
  await page.locator('#ctx .ctx-item', { hasText: /^Pin$/ }).click();
  await li(page, 'a').locator('.ws-pinned').waitFor();
  await page.locator('#msgs > li.sys', { hasText: 'You pinned a message' }).waitFor();
  assert.equal(await page.locator(`#msgs li[data-id="${hex(3)}"]`).count(), 0);
  assert.equal(await page.locator(`#msgs li[data-id="${hex(5)}"] .body`).textContent(), 'line 5, edited');
  const drawn = await page.evaluate(() => [...document.querySelectorAll('#msgs li[data-id]')].map((x) => x.dataset.id));
  assert.deepEqual(drawn.slice(0, 4), [hex(0), hex(1), hex(2), hex(4)]);
  assert.equal(drawn.length, 111);
  assert.equal(drawn.at(-2), id16('a'));
  assert.deepEqual(wholeChatReads(await readsSince()), []);
  // A question about a task without a thread, sent from the console: it shows once at the chat's end.
  await page.click('#cs-open');
  await page.locator('#cs-tree li[data-task="E"]').waitFor();
  await page.keyboard.press('Enter');
  await page.locator('#cs-pane-body .cs-details').waitFor();
  await readsSince();
  await page.fill('#cs-input', 'still failing?');
  await page.keyboard.press('Enter');
  await page.locator('#cs-pane-body li', { hasText: '/re E still failing?' }).waitFor();
  await page.locator('#msgs > li', { hasText: '/re E still failing?' }).waitFor({ state: 'attached' });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  assert.equal(await page.locator('#msgs li[data-id]', { hasText: '/re E still failing?' }).count(), 1);
  const reads = await readsSince();
  assert.ok(reads.length > 0, 'the chat is brought up to date');
  assert.deepEqual(wholeChatReads(reads), []);
  assert.deepEqual(page.errors, []);
  assert.deepEqual(await csp(page), []);
});

test('workspace mode off: the plain list, plain sends, task cards and the archived banner still show', async () => {
  const s = seed();
  s.wsPrefs.enabled = false;
  s.messages[DM].push(msg('k', { from: CI + '/bot', body: 'Approve?', request: { task: 'T9', title: 'Approve?', options: [{ key: 'y', label: 'Yes', style: 'primary' }], free_text: false } }));
  const page = await open(s);
  await page.locator('#convs li[data-conv]').first().waitFor();
  assert.equal(await page.locator('#ws-side').isVisible(), false);
  await page.locator(`#convs li[data-conv="${DM}"]`).click();
  await page.waitForFunction((c) => current === c, DM);
  await li(page, 'k').locator('.ws-card button', { hasText: 'Yes' }).waitFor();
  await page.fill('#text', 'plain @bob');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'send_message'));
  assert.deepEqual(await calls(page, 'send_rich'), []);
  assert.equal(await page.locator('#ws-pop').count(), 0);
  await page.keyboard.press('Control+k');
  assert.equal(await page.locator('#dlg-ws-switch').count(), 0);
  await page.locator(`#convs li[data-conv]`).filter({ hasText: 'old' }).click();
  await page.locator('#ws-archived').waitFor();
  assert.equal(await page.locator('#composer').isVisible(), false);
  assert.deepEqual(page.errors, []);
});

test('the services workspace mode asks of the workspaces: the filter, tags, the extra row, groups in mentions, posting, the channel page, channels in a workspace', async () => {
  // Stand-ins for what the workspaces, roles and people modules provide, in the workspaces' place.
  const standIn = `import { provide } from './events.js';
provide('shownInWorkspace', (c) => c.id !== '${OPS}');
provide('workspaceTag', (c) => { if (c.kind !== 'channel') return null; const t = document.createElement('span'); t.className = 'tag'; t.textContent = 'WS'; return t; });
provide('sidebarExtraRow', () => { const li = document.createElement('li'); li.className = 'team-browse'; li.textContent = 'Browse channels'; return li; });
provide('groupCandidates', (c, p) => ('infra'.startsWith(p) ? [{ insert: '@infra', label: '@infra: group of 2 people' }] : []));
provide('groupMention', (t) => (t === 'infra' ? '@infra' : null));
provide('canPostIn', (c) => c.id !== '${DEV}');
provide('selectedWorkspace', () => 'T1');
provide('openWorkspacePage', (id, focus) => { window.__opened = [id, focus]; });
provide('createWorkspaceChannel', async (n, t, a) => (n === 'inws' ? (window.__made = [n, t, a], '${OPS}') : null));
`;
  const s = seed();
  s.messages[DEV].push(msg('g', { body: 'ping @infra now' }));
  const page = await open(s, { files: { '/teams.js': standIn }, drop: ['teams-roles.js', 'teams-people.js', 'teams-find.js'] });
  await row(page, DEV).waitFor();
  assert.equal(await row(page, OPS).count(), 0);
  assert.equal(await row(page, DEV).locator('.tag').textContent(), 'WS');
  assert.equal(await page.locator('#ws-side section[data-key="channels"] li').last().textContent(), 'Browse channels');
  await page.click('#ws-channels');
  assert.deepEqual(await page.evaluate(() => window.__opened), ['T1', 'channels']);
  await openChat(page, DEV);
  assert.equal(await li(page, 'g').locator('.ws-mention').getAttribute('title'), '@infra');
  await page.focus('#text');
  await page.keyboard.type('hi @inf');
  await page.locator('#ws-pop li', { hasText: '@infra: group of 2 people' }).waitFor();
  await page.keyboard.press('Enter');
  assert.equal(await page.inputValue('#text'), 'hi @infra ');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'send_rich'));
  assert.deepEqual((await calls(page, 'send_rich'))[0].mentions, ['@infra']);
  // Where the person may not post, the thread pane has no reply box.
  await li(page, '1').locator('.ws-replies').click();
  await page.locator('#ws-thread-msgs li[data-id="' + ROOT + '"]').waitFor();
  assert.equal(await page.locator('#ws-thread-form').isVisible(), false);
  // A channel in a workspace is made by the workspace script and opened.
  await page.click('#ws-newchan');
  await page.fill('#nc-name', 'inws');
  await page.click('#nc-go');
  await page.waitForFunction((c) => current === c, OPS);
  assert.deepEqual(await page.evaluate(() => window.__made), ['inws', '', []]);
  assert.deepEqual(await calls(page, 'channel_create'), []);
  assert.deepEqual(page.errors, []);
});

test('with the workspace pages\' own scripts: the switcher shows, and a public channel made in the chosen workspace is that workspace\'s', async () => {
  const T = '7'.repeat(32);
  const s = seed();
  s.teams = [{ id: T, name: 'Acme', topic: '', members: [ALICE, BOB, CAROL], created: 1, unread: 0, enforced: true, role: 'owner',
    roles: { [ALICE]: 'owner' }, banned: [], groups: {}, channels: [],
    settings: { invite: 'everyone', create_public: 'everyone', create_private: 'everyone', default_ttl: null, default_channels: [], icon: null } }];
  const page = await open(s);
  await page.locator('#team-bar:not(.hidden)').waitFor();
  await page.click('#ws-newchan');
  await page.locator('#dlg-ws-newchan[open]').waitFor();
  assert.equal(await page.locator('#nc-team-row').isVisible(), true);
  await page.selectOption('#nc-team', T);
  await page.check('input[name="nc-kind"][value="public"]');
  // The two choices are drawn as choices beside their words, the chosen one marked, not as fields
  // the width of the dialog that show no selection.
  const kinds = await page.locator('input[name="nc-kind"]').evaluateAll((l) => l.map((r) => {
    const box = r.getBoundingClientRect();
    const label = r.parentElement.getBoundingClientRect();
    return [r.value, r.checked, box.width < 24 && box.height < 24, label.height < 30, getComputedStyle(r).accentColor];
  }));
  assert.deepEqual(kinds, [['public', true, true, true, 'rgb(232, 237, 242)'], ['private', false, true, true, 'rgb(232, 237, 242)']]);
  await page.fill('#nc-name', '#launch');
  await page.click('#nc-go');
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'team_channel_create'));
  const made = (await calls(page, 'team_channel_create'))[0];
  assert.deepEqual([made.team, made.public, made.accounts], [T, true, []]);
  assert.match(made.name, /^#?launch$/);
  assert.deepEqual(await calls(page, 'channel_create'), []);
  await page.waitForFunction(() => convs.some((c) => c.id === current && c.title === 'launch'));
  assert.deepEqual(page.errors, []);
  assert.deepEqual(await csp(page), []);
});

test('each script loads alone: without workspace mode the console still works, without the console workspace mode does', async () => {
  const workspace = ['workspace.js', 'workspace-popups.js', 'workspace-tasks.js', 'workspace-dialogs.js'];
  for (const [drop, keep] of [[workspace, 'console.js'], [['console.js'], 'workspace.js']]) {
    const s = seed();
    s.trees = { [SYS]: { ts: Date.now(), host: 'h', from: CI, tasks: [{ id: 'A', title: 'Alone', status: 'done' }] } };
    const page = await open(s, { width: 1200, height: 760, drop });
    await page.locator('#convs li[data-conv], #ws-side li[data-conv]').first().waitFor();
    if (keep === 'console.js') {
      await page.locator(`#convs li[data-conv="${SYS}"]`).click();
      await page.locator('#cs-open').click();
      await page.locator('#cs-tree li[data-task="A"]').waitFor();
      // The pane draws messages with the page's renderer while workspace mode is missing.
      await page.keyboard.press('Enter');
      await page.locator('#cs-pane-body').waitFor();
    } else {
      await row(page, DEV).click();
      await page.locator('#chat-title', { hasText: '#dev' }).waitFor();
      assert.equal(await page.locator('#cs-open').count(), 0);
    }
    assert.deepEqual(page.errors, [], drop.join(' '));
    await page.context().close();
  }
});
