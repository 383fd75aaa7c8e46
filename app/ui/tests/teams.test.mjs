// The workspace pages in Debian's Chromium over the fake backend, under the shell's policy: the
// switcher and its menus, the new-workspace dialog, announcements, the workspace page with its
// channels, people, invitations, questions and leaving; roles, settings, icon and audit; the
// people sections; the find dialogs; hostile names as text; screenshots of the three pages.
//
//   ZOLT_CATALOGUE=build/app/shell/catalogue.json node --test teams.test.mjs
//   (ZOLT_SCREENSHOTS=DIR keeps the screenshots)
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fakeBackend } from './catalogue.mjs';
import { servePage } from './page-files.mjs';
import { launchPageBrowser } from './page-browser.mjs';
import { reachModules } from './page-modules.mjs';
import { answerQuestion } from './questions.mjs';
import { wholeChatReads } from './reads.mjs';

const shots = process.env.ZOLT_SCREENSHOTS;
if (shots) mkdirSync(shots, { recursive: true });


const ALICE = 'alice@zolt.test';
const BOB = 'bob@zolt.test';
const CAROL = 'carol@zolt.test';
const GUS = 'gus@zolt.test';
const T1 = '1'.repeat(32);
const T2 = '2'.repeat(32);
const GEN = 'a'.repeat(32);
const RND = 'b'.repeat(32);
const OPEN = 'c'.repeat(32);
const DM = 'd'.repeat(32);

const channel = (id, name, over = {}) => ({ id, name, topic: '', public: true, archived: false, default: false, members: 3, joined: false, pending: false, posting: 'everyone', admin: false, ...over });
const profile = (over = {}) => ({ display_name: '', title: '', pronouns: '', time_zone: '', status_emoji: '', status_text: '', status_until: null, ...over });

function workspace(over = {}) {
  return {
    id: T1, name: 'Acme', topic: 'Rockets and more', members: [ALICE, BOB, CAROL, GUS], created: 1, unread: 0, enforced: true, role: 'owner',
    roles: { [ALICE]: 'owner', [BOB]: 'admin', [GUS]: 'guest' },
    settings: { invite: 'everyone', create_public: 'everyone', create_private: 'everyone', default_ttl: null, default_channels: [], icon: null },
    banned: ['mallory@zolt.test'], groups: { ops: [BOB, CAROL] },
    channels: [channel(GEN, 'general', { default: true, joined: true, admin: true }), channel(RND, 'random', { topic: 'anything goes' }),
      channel(OPEN, 'design', { public: false, members: 2 }), channel('e'.repeat(32), 'old', { archived: true })],
    ...over,
  };
}

function seed(over = {}) {
  return {
    signedIn: true, account: ALICE, passwords: {},
    convs: [
      { id: GEN, title: 'general', members: [ALICE, BOB, CAROL, GUS], unread: 2, alert: null, active: true, ttl: null, kind: 'channel', team: T1, public: true, archived: false, prefs: { hidden: false } },
      { id: DM, title: '', members: [ALICE, BOB], unread: 0, alert: null, active: true, ttl: null, kind: 'direct', prefs: { hidden: false } },
      { id: T1, title: 'Acme', members: [ALICE, BOB, CAROL, GUS], unread: 0, alert: null, active: true, ttl: null, kind: 'team', prefs: { hidden: false } },
    ],
    messages: { [T1]: [{ id: '1'.repeat(16), from: '', body: '', system: 'Invited by bob@zolt.test', ts: 1_700_000_000_000 }], [GEN]: [], [DM]: [] },
    contacts: [{ account: BOB, devices: { [BOB + '/l-1']: { mls_key: 'k', first_seen: 1, changed_to: null } }, verified: true },
      { account: CAROL, devices: { [CAROL + '/l-1']: { mls_key: 'k', first_seen: 1, changed_to: 'k2' } }, verified: false }],
    teams: [workspace(), workspace({ id: T2, name: 'Book club', topic: '', members: [ALICE, CAROL], role: 'member', roles: {}, banned: [], groups: {}, channels: [], unread: 3 })],
    roster: { [T1]: [
      { account: BOB, role: 'admin', profile: profile({ display_name: 'Bob Builder', title: 'Engineer', status_emoji: '🚀', status_text: 'launching' }), presence: 'active' },
      { account: CAROL, role: 'member', profile: profile({ display_name: 'Carol', status_text: 'gone', status_until: 1000 }), presence: 'away' },
    ] },
    audit: { [T1]: Array.from({ length: 250 }, (_, i) => ({ ts: 1_700_000_000_000 + i, by: BOB, action: i === 249 ? 'unauthorised' : 'role', detail: 'change ' + i, conversation: T1 })) },
    asks: { [T1]: [{ account: 'dan@zolt.test', note: 'hello there', via: BOB, ts: 1_700_000_000_000 }] },
    ...over,
  };
}

let browser;
before(async () => { browser = await launchPageBrowser(); });
afterEach(async () => { await browser?.settle(); });
after(async () => { await browser?.close(); });

// A page over the fake backend; `wsOn` stands in for workspace mode's point when asked, and
// workspace mode's preference is on (the page without workspace mode keeps its switcher hidden).
// `known` are the workspace ids this device has already seen; the page's files named in `missing`
// are not there (404). The page's own route serves every file, so a file is left out here and not
// by a route of the context, which the page's route would take precedence over.
async function open(state, { width = 1100, height = 820, ws = true, known = [T1, T2], context, missing = [] } = {}) {
  const ctx = context || await browser.newContext({ viewport: { width, height } });
  const page = reachModules(await ctx.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // the engine's own box is never used: every question is in the page's dialog
  page.on('dialog', (d) => { errors.push('the engine\'s ' + d.type() + ' box: ' + d.message()); d.dismiss().catch(() => {}); });
  // With workspace mode's own script on the page, its preference turns the mode on.
  if (ws) state = { ...state, wsPrefs: { enabled: true, ...(state.wsPrefs || {}) } };
  await page.addInitScript(fakeBackend(state)
    + ';window.__csp = []; document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(e.violatedDirective + " " + e.blockedURI), true);'
    + (known ? 'try { if (!localStorage.getItem("zolt.team.known:' + ALICE + '")) localStorage.setItem("zolt.team.known:' + ALICE + '", ' + JSON.stringify(JSON.stringify(known)) + '); } catch (_) {}' : ''));
  await servePage(page, { missing: (p) => missing.includes(p.slice(1)) });
  await page.goto('http://page.test/index.html');
  await page.locator('#main:not(.hidden)').waitFor();
  page.errors = errors;
  return page;
}

const calls = (page, cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const csp = (page) => page.evaluate(() => window.__csp);
const text = (page, sel) => page.locator(sel).textContent();
const menuItems = (page) => page.locator('#team-menu button.item').evaluateAll((l) => l.map((b) => b.textContent));
async function shot(page, name) {
  const png = await page.screenshot();
  if (shots) writeFileSync(join(shots, name + '.png'), png);
  return png;
}
const pageOpen = (page, id = T1, focus) => page.evaluate(([i, f]) => teamPageOpen(i, f), [id, focus]);


// The server answered a removal that waited: the workspace no longer lists the person, and the
// page hears of it.
const serverTookRemoval = (page, team, account) => page.evaluate(([id, who]) => {
  const t = window.__fake.st.teams.find((x) => x.id === id);
  t.members = t.members.filter((m) => m !== who);
  t.removing = [];
  t.waiting = '';
  window.__fake.emit('zolt://events', [{ kind: 'team' }]);
}, [team, account]);

test('the switcher, its menus and keys, and the selection kept per account across a restart', async () => {
  const context = await browser.newContext({ viewport: { width: 1100, height: 820 } });
  const page = await open(seed(), { context });
  await page.locator('#team-bar:not(.hidden)').waitFor();
  assert.equal(await text(page, '#team-name-t'), 'All workspaces');
  assert.equal(await text(page, '#team-name-s'), '2 workspaces');
  assert.equal(await text(page, '#team-sw-sr'), 'Switch workspace (now: All), unread in another workspace');
  await page.click('#team-switch');
  // the words after each name are a screen reader's (its unread), inside the item's name
  assert.deepEqual(await menuItems(page), ['Alleverything', 'ACAcme, unread', 'BCBook club, unread', '＋ Create workspace']);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Alleverything');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '＋ Create workspace');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('End');
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'ACAcme, unread');
  assert.equal(await page.locator('#team-menu button.item').nth(2).getAttribute('aria-label'), null);
  assert.equal(await page.getByRole('menuitem', { name: /^Book club ?, unread$/ }).count(), 1);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#team-menu').isVisible(), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'team-switch');
  await page.click('#team-switch');
  await page.click('#team-menu button:has-text("Acme")');
  assert.equal(await text(page, '#team-name-t'), 'Acme');
  assert.equal(await text(page, '#team-name-s'), '4 people · 1 channel');
  assert.equal(await page.locator('#team-name').getAttribute('title'), 'Acme: workspace page');
  assert.equal(await page.evaluate(() => localStorage.getItem('zolt.team.sel:alice@zolt.test')), JSON.stringify(T1));
  // the new button's menu, with the invitation entry for the selected workspace
  await page.click('#btn-new');
  // (workspace mode's script adds the new channel, in the selected workspace)
  assert.deepEqual(await menuItems(page), ['New message', 'New group', 'New channelin Acme', 'New workspace', 'Ask to join a workspace', 'Invite peopleto Acme']);
  await page.click('#team-menu button:has-text("Invite people")');
  await page.locator('#dlg-team[open]').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'tp-add');
  await page.click('#tp-close');
  // a click outside closes a menu
  await page.click('#btn-new');
  await page.mouse.click(700, 400);
  assert.equal(await page.locator('#team-menu').isVisible(), false);
  // a restart keeps the choice
  await page.reload();
  await page.locator('#team-bar:not(.hidden)').waitFor();
  await page.waitForFunction(() => document.getElementById('team-name-t').textContent === 'Acme');
  // signing out forgets what the page held
  await page.evaluate(() => teamsReset());
  assert.equal(await page.locator('#team-bar').isVisible(), false);
  assert.deepEqual(page.errors, []);
  assert.deepEqual(await csp(page), []);
  await context.close();
});

test('without workspace mode the switcher stays hidden; the first-run card and its dismissal', async () => {
  const page = await open(seed({ teams: [], convs: [] }), { ws: false, known: null });
  await page.locator('#team-first:not(.hidden)').waitFor();
  assert.equal(await page.locator('#team-bar').isVisible(), false);
  await page.click('#team-first-x');
  assert.equal(await page.locator('#team-first').isVisible(), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('zolt.team.firstx:alice@zolt.test')), 'true');
  await page.reload();
  await page.locator('#main:not(.hidden)').waitFor();
  await page.waitForTimeout(100);
  assert.equal(await page.locator('#team-first').isVisible(), false);
  await page.context().close();
});

test('new workspace: the name is needed, the #general line counts the others, the creation is not announced', async () => {
  const page = await open(seed());
  await page.click('#btn-new');
  await page.click('#team-menu button:has-text("New workspace")');
  await page.locator('#dlg-newteam[open]').waitFor();
  assert.equal(await text(page, '#nt-general'), '#general will be created with everyone (just you for now).');
  await page.click('#nt-go');
  assert.equal(await text(page, '#nt-err'), 'Give the workspace a name.');
  assert.equal((await calls(page, 'team_create')).length, 0);
  await page.fill('#nt-who', 'dave');
  assert.equal(await text(page, '#nt-general'), '#general will be created with everyone (you and 1 other person).');
  await page.fill('#nt-who', 'dave, Erin@other.test, alice');
  assert.equal(await text(page, '#nt-general'), '#general will be created with everyone (you and 2 others).');
  await page.fill('#nt-name', '  Launch crew ');
  await page.fill('#nt-topic', ' the launch ');
  // a sync that reports the new workspace while it is being made announces nothing
  await page.evaluate(() => { window.__fake.hold.team_create = true; });
  await page.click('#nt-go');
  assert.equal(await text(page, '#nt-go'), 'Creating…');
  assert.equal(await page.locator('#nt-go').isDisabled(), true);
  await page.evaluate(() => {
    const a = window.__fake.calls.find((c) => c.cmd === 'team_create').args;
    window.__fake.release('team_create');
    window.__fake.emit('zolt://events', [{ kind: 'team', team: a.name }]);
  });
  await page.locator('#dlg-newteam').waitFor({ state: 'hidden' });
  assert.deepEqual(await calls(page, 'team_create'), [{ name: 'Launch crew', topic: 'the launch', accounts: ['dave@zolt.test', 'erin@other.test'] }]);
  await page.waitForFunction(() => document.getElementById('team-name-t').textContent === 'Launch crew');
  await page.waitForFunction(() => current !== null && convById(current) && convById(current).title === 'general');
  await page.waitForTimeout(200);
  assert.equal(await page.locator('#team-note').isVisible(), false);
  assert.equal(await text(page, '#nt-go'), 'Create workspace');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('creating a workspace keeps the other chats in reach: "Other chats" counts what its list leaves out and opens it in one step', async () => {
  const ZED = 'zed@zolt.test';
  const OUT = 'f'.repeat(32);
  const GROUP = '9'.repeat(32);
  const st = seed();
  st.convs.push({ id: OUT, title: '', members: [ALICE, ZED], unread: 2, alert: null, active: true, ttl: null, kind: 'direct', prefs: { hidden: false }, last_ts: 5 },
    { id: GROUP, title: 'Friends', members: [ALICE, BOB, ZED], unread: 1, alert: null, active: true, ttl: null, kind: 'group', prefs: { hidden: false }, last_ts: 4 });
  st.messages[OUT] = [];
  st.messages[GROUP] = [];
  const page = await open(st);
  await page.click('#btn-new');
  await page.click('#team-menu button:has-text("New workspace")');
  await page.fill('#nt-name', 'Launch crew');
  await page.click('#nt-go');
  await page.waitForFunction(() => document.getElementById('team-name-t').textContent === 'Launch crew');
  // the new workspace's list: its #general, and one closed section for everything else
  const other = page.locator('#ws-side .ws-sect[data-key="other"]');
  await other.waitFor();
  const toggle = other.locator('.ws-sect-btn');
  assert.equal((await toggle.textContent()).replace(/^[▸▾] /, ''), 'Other chats (5 unread)');
  assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
  assert.equal(await page.locator(`#ws-side li[data-conv="${OUT}"]`).count(), 0);
  // one click shows them, unread counts and all
  await toggle.click();
  await page.locator(`#ws-side .ws-sect[data-key="other"] li[data-conv="${OUT}"]`).waitFor();
  const rows = await page.locator('#ws-side .ws-sect[data-key="other"] li.conv').evaluateAll((l) => l.map((li) => li.getAttribute('aria-label')));
  assert.deepEqual(rows, [ZED + ', 2 unread', 'Friends, 1 unread', '#general, 2 unread', BOB]);
  await shot(page, 'workspace-other-chats');
  // a text from someone outside the workspace counts at once, and opens from there
  await page.evaluate(([c]) => {
    window.__fake.st.convs.find((x) => x.id === c).unread = 3;
    window.__fake.emit('zolt://events', [{ kind: 'message', conversation: c, message: { id: '7'.repeat(16), from: 'zed@zolt.test/pc', body: 'there?', ts: Date.now(), mine: false, reactions: {}, delivered: {}, read_by: {} } }]);
  }, [OUT]);
  await page.waitForFunction(() => /Other chats \(6 unread\)/.test(document.querySelector('#ws-side .ws-sect[data-key="other"] .ws-sect-btn').textContent));
  await page.locator(`#ws-side li[data-conv="${OUT}"]`).click();
  await page.waitForFunction((c) => current === c, OUT);
  // the switcher's "All" says something waits outside
  await page.click('#team-switch');
  assert.equal(await page.getByRole('menuitem', { name: /^All everything ?, unread$/ }).count(), 1);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('announcements: none on the first load of a device, once for a workspace that arrives later', async () => {
  const st = seed();
  const page = await open(st, { known: null });
  await page.waitForTimeout(200);
  assert.equal(await page.locator('#team-note').isVisible(), false);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('zolt.team.known:alice@zolt.test'))).sort(), [T1, T2]);
  await page.evaluate(([id]) => {
    const st = window.__fake.st;
    st.teams.push({ ...st.teams[1], id, name: 'Chess', members: ['alice@zolt.test', 'gus@zolt.test'] });
    st.messages[id] = [{ id: 'f'.repeat(16), from: '', body: '', system: 'Invited by gus@zolt.test', ts: 1 }];
    window.__fake.emit('zolt://events', [{ kind: 'team' }]);
  }, ['3'.repeat(32)]);
  await page.waitForFunction(() => document.getElementById('team-note').textContent === 'You were added to the workspace “Chess”. Invited by gus@zolt.test');
  await page.evaluate(() => window.__fake.emit('zolt://events', [{ kind: 'team' }]));
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'messages' && c.args.conversation === '3'.repeat(32)).length), 1);
  await page.context().close();
});

test('the workspace page: channels, join, people, questions answered no, invitations, name; screenshots', async () => {
  const page = await open(seed());
  await pageOpen(page, T1);
  await page.locator('#dlg-team[open]').waitFor();
  assert.equal(await text(page, '#tp-title'), 'Acme');
  assert.equal(await text(page, '#tp-desc'), 'Rockets and more');
  assert.deepEqual(await calls(page, 'mark_read').then((l) => l.filter((a) => a.conversation === T1).length), 1);
  const chans = () => page.locator('#tp-channels > li').evaluateAll((l) => l.map((li) => li.textContent));
  assert.deepEqual(await chans(), ['#general public defaultNo topic · 3 membersJoined', '#design privateNo topic · 2 membersMembers only',
    '#random publicanything goes · 3 membersJoin']);
  await page.check('#tp-charch');
  assert.equal((await chans()).length, 4);
  await page.fill('#tp-chq', '#zzz');
  assert.deepEqual(await chans(), ['No channel matches.']);
  await page.fill('#tp-chq', '');
  await page.uncheck('#tp-charch');
  await page.click('#tp-channels button:text-is("Join")');
  await page.waitForFunction(() => [...document.querySelectorAll('#tp-channels button')].some((b) => b.textContent === 'Requested' && b.disabled));
  assert.deepEqual(await calls(page, 'team_channel_join'), [{ team: T1, channel: RND }]);
  // activity: the workspace's system lines
  await page.locator('#tp-act-sect:not(.hidden)').waitFor();
  assert.match(await text(page, '#tp-activity'), /^Invited by bob@zolt.test · /);
  // people: own row first, display names, presence, key states, buttons by role
  await page.waitForFunction(() => document.querySelectorAll('#tp-people .pr-dot').length === 4);
  assert.equal(await text(page, '#tp-count'), '(4)');
  const rows = await page.locator('#tp-people > li').evaluateAll((l) => l.map((li) => li.textContent));
  assert.match(rows[0], /alice@zolt.test \(you\)Owner$/);
  assert.match(rows[1], /Bob Builderbob@zolt.test · Engineer🚀 launchingAdmin/);
  assert.match(rows[1], /verifiedMessageSafety #RemoveBan$/);
  assert.match(rows[2], /Carolcarol@zolt.test.*keys changed/);
  assert.doesNotMatch(rows[2], /gone/);  // a status past its clear-after time
  assert.equal(await page.locator('#tp-people .pr-active').count(), 1);
  assert.equal(await page.locator('#tp-people .pr-away').getAttribute('aria-label'), 'Away');
  // Remove and Ban answered no send nothing
  const asked = [];
  for (const [what, how] of [['Remove', 'no'], ['Ban', 'escape']]) {
    await page.click(`#tp-people button[aria-label="${what} carol@zolt.test"]`);
    asked.push(await answerQuestion(page, how));
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), what + ' carol@zolt.test', what + ': the focus back');
  }
  assert.deepEqual(asked, [
    { question: 'Remove \u2068carol@zolt.test\u2069 from the workspace \u2068Acme\u2069? They are removed from the workspace and its channels. Everyone sees that you did. They keep what they already received.', yes: 'Remove' },
    { question: 'Ban \u2068carol@zolt.test\u2069 from \u2068Acme\u2069? They are removed from the workspace and its channels, and only an admin can add them again.', yes: 'Ban' }]);
  assert.equal((await calls(page, 'team_remove')).length + (await calls(page, 'team_ban')).length, 0);
  await page.click('#tp-people button[aria-label="Remove carol@zolt.test"]');
  await answerQuestion(page, 'yes');
  await page.waitForFunction(() => window.__fake.count('team_remove') === 1);
  assert.deepEqual(await calls(page, 'team_remove'), [{ team: T1, accounts: [CAROL] }]);
  // inviting only members calls nothing
  await page.fill('#tp-add', 'bob, gus@zolt.test');
  await page.click('#tp-add-go');
  assert.equal(await text(page, '#tp-err'), 'Type the address of someone who is not in the workspace yet.');
  assert.equal((await calls(page, 'team_invite')).length, 0);
  await page.fill('#tp-add', 'bob, dave');
  await page.selectOption('#tp-add-role', 'guest');
  await page.press('#tp-add', 'Enter');
  await page.waitForFunction(() => window.__fake.count('team_invite_as') === 1);
  assert.deepEqual(await calls(page, 'team_invite_as'), [{ team: T1, accounts: ['dave@zolt.test'], role: 'guest' }]);
  assert.equal(await page.inputValue('#tp-add'), '');
  // an invitation under way says so until it answers; one whose commit then waits for the
  // server's answer says so plainly, as no failure
  await page.evaluate(() => { window.__fake.waits.team_invite = true; window.__fake.hold.team_invite = true; });
  await page.selectOption('#tp-add-role', 'member');
  await page.fill('#tp-add', 'erin, frank@elsewhere.test');
  await page.press('#tp-add', 'Enter');
  await page.waitForFunction(() => window.__fake.held.some((h) => h.cmd === 'team_invite'));
  assert.equal(await text(page, '#tp-add-go'), 'Inviting erin and frank@elsewhere.test\u2026');
  assert.equal(await text(page, '#tp-err'), '');
  await page.evaluate(() => { window.__fake.hold.team_invite = false; window.__fake.release('team_invite'); });
  await page.locator('#tp-err.waiting', { hasText: 'Adding erin@zolt.test, frank@elsewhere.test… this finishes when the server answers' }).waitFor();
  assert.equal(await text(page, '#tp-add-go'), 'Invite');
  assert.equal(await page.inputValue('#tp-add'), '');
  // and says it is done once the workspace lists erin and waits for nothing more
  await page.evaluate(([id]) => {
    const t = window.__fake.st.teams.find((x) => x.id === id);
    t.members = [...t.members, 'erin@zolt.test', 'frank@elsewhere.test'].sort();
    window.__fake.emit('zolt://events', [{ kind: 'team' }]);
  }, [T1]);
  await page.waitForFunction(() => document.getElementById('team-note').textContent.startsWith('\u2068erin@zolt.test\u2069, \u2068frank@elsewhere.test\u2069 are in '));
  assert.equal(await text(page, '#tp-err'), '');
  // so does a removal whose commit waits, and the page says it until the change is made
  await page.evaluate(() => { window.__fake.waits.team_remove = true; });
  await page.click('#tp-people button[aria-label="Remove bob@zolt.test"]');
  await answerQuestion(page, 'yes');
  await page.waitForFunction(() => document.getElementById('team-note').textContent === 'Removing bob@zolt.test… this finishes when the server answers');
  assert.equal(await text(page, '#tp-waiting'), 'Removing bob@zolt.test… this finishes when the server answers');
  assert.equal(await page.locator('#tp-waiting').isVisible(), true);
  // once the server has answered and the workspace no longer lists bob, the note says he is removed
  await serverTookRemoval(page, T1, 'bob@zolt.test');
  await page.waitForFunction(() => document.getElementById('team-note').textContent === '\u2068bob@zolt.test\u2069 is removed from the workspace and its channels.');
  assert.equal(await page.locator('#tp-waiting').isVisible(), false);
  // name and description
  await page.fill('#tp-name', ' ');
  await page.click('#tp-save');
  assert.equal(await text(page, '#tp-err'), 'A workspace needs a name.');
  await page.fill('#tp-name', 'Acme Corp');
  await page.click('#tp-save');
  await page.waitForFunction(() => document.getElementById('tp-title').textContent === 'Acme Corp');
  assert.deepEqual(await calls(page, 'team_rename'), [{ team: T1, name: 'Acme Corp', topic: null }]);
  await page.evaluate(() => document.getElementById('tp-title').scrollIntoView());
  const png = await shot(page, 'workspace-page');
  assert.ok(png.length > 20000, 'the workspace page has content');
  assert.deepEqual(page.errors, []);
  assert.deepEqual(await csp(page), []);
  await page.context().close();
});

test('a removal still under way says its outcome once it is done, also with the page closed, and never in place of a later removal\'s note', async () => {
  const page = await open(seed());
  const note = () => page.evaluate(() => document.getElementById('team-note').textContent);
  await pageOpen(page, T1);
  await page.evaluate(() => { window.__fake.waits.team_remove = true; });
  await page.click('#tp-people button[aria-label="Remove carol@zolt.test"]');
  await answerQuestion(page, 'yes');
  await page.waitForFunction(() => document.getElementById('team-note').textContent === 'Removing carol@zolt.test… this finishes when the server answers');
  await page.click('#tp-close');
  await page.locator('#dlg-team').waitFor({ state: 'hidden' });
  // the server answers while the page is closed
  await serverTookRemoval(page, T1, 'carol@zolt.test');
  await page.waitForFunction(() => document.getElementById('team-note').textContent === '\u2068carol@zolt.test\u2069 is removed from the workspace and its channels.');
  // the page again, and a removal whose commit is made at once while a channel still lists bob:
  // the note says it is under way, then that it is done, and stays through the events that follow
  await pageOpen(page, T1);
  await page.evaluate(() => { window.__fake.hold.team_remove = true; });
  await page.click('#tp-people button[aria-label="Remove bob@zolt.test"]');
  await answerQuestion(page, 'yes');
  await page.waitForFunction(() => window.__fake.held.some((h) => h.cmd === 'team_remove'));
  await page.evaluate(([id]) => {
    window.__fake.st.teams.find((x) => x.id === id).removing = ['bob@zolt.test'];
    window.__fake.hold.team_remove = false;
    window.__fake.release('team_remove');
  }, [T1]);
  await page.waitForFunction(() => document.getElementById('team-note').textContent === 'Removing \u2068bob@zolt.test\u2069 from the workspace and its channels…');
  await page.evaluate(([id]) => {
    window.__fake.st.teams.find((x) => x.id === id).removing = [];
    window.__fake.emit('zolt://events', [{ kind: 'members' }]);
  }, [T1]);
  const bob = '\u2068bob@zolt.test\u2069 is removed from the workspace and its channels.';
  await page.waitForFunction((t) => document.getElementById('team-note').textContent === t, bob);
  // his row, "removing…" meanwhile, goes with it; the keyboard stays in the people list
  await page.locator('#tp-people > li.tp-person[data-account="bob@zolt.test"]').waitFor({ state: 'detached', timeout: 5000 });
  assert.ok(await page.evaluate(() => !!document.activeElement.closest('#tp-people li.tp-person')));
  const reads = await page.evaluate(() => window.__fake.count('teams'));
  await page.evaluate(() => window.__fake.emit('zolt://events', [{ kind: 'team' }, { kind: 'members' }]));
  await page.waitForFunction((n) => window.__fake.count('teams') > n, reads);
  await page.waitForTimeout(200);
  assert.equal(await note(), bob);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('two reads of the workspaces answered out of order: the later one is kept, and the removal it settled stays done', async () => {
  const page = await open(seed());
  const note = () => page.evaluate(() => document.getElementById('team-note').textContent);
  const bobRow = page.locator(`#tp-people > li.tp-person[data-account="${BOB}"]`);
  await pageOpen(page, T1);
  // bob's removal, made at once while a channel still lists him: under way
  await page.evaluate(() => { window.__fake.hold.team_remove = true; });
  await page.click('#tp-people button[aria-label="Remove bob@zolt.test"]');
  await answerQuestion(page, 'yes');
  await page.waitForFunction(() => window.__fake.held.some((h) => h.cmd === 'team_remove'));
  await page.evaluate(([id, who]) => {
    window.__fake.st.teams.find((x) => x.id === id).removing = [who];
    window.__fake.hold.team_remove = false;
    window.__fake.release('team_remove');
  }, [T1, BOB]);
  await page.waitForFunction(() => document.getElementById('team-note').textContent === 'Removing \u2068bob@zolt.test\u2069 from the workspace and its channels…');
  await bobRow.locator('.tag.removing').waitFor();
  // a read while bob is still being removed, then one once every group has it
  await page.evaluate(() => {
    window.__fake.hold.teams = 'read';
    window.__fake.emit('zolt://events', [{ kind: 'members' }]);
  });
  await page.waitForFunction(() => window.__fake.held.length === 1);
  await page.evaluate(([id, who]) => {
    const t = window.__fake.st.teams.find((x) => x.id === id);
    t.removing = [];
    t.members = t.members.filter((m) => m !== who);
    window.__fake.emit('zolt://events', [{ kind: 'members' }]);
  }, [T1, BOB]);
  await page.waitForFunction(() => window.__fake.held.length === 2);
  // the later answer first; the earlier one once the page has taken it
  await page.evaluate(() => {
    window.__fake.hold.teams = false;
    window.__fake.held[1].answer();
  });
  const done = '\u2068bob@zolt.test\u2069 is removed from the workspace and its channels.';
  await page.waitForFunction((t) => document.getElementById('team-note').textContent === t, done);
  await bobRow.waitFor({ state: 'detached' });
  // (what the earlier answer brings is taken within the task it lands in)
  await page.evaluate(() => new Promise((r) => { window.__fake.held.splice(0)[0].answer(); setTimeout(r, 0); }));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  assert.equal(await bobRow.count(), 0);
  assert.equal(await note(), done);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the workspace page opens at its top with the focus on its heading; asked for, it shows the invitation field', async () => {
  const page = await open(seed(), { width: 1040, height: 720 });
  const view = () => page.evaluate(() => {
    const d = document.getElementById('dlg-team').getBoundingClientRect();
    const inView = (id) => { const r = document.getElementById(id).getBoundingClientRect(); return r.top >= d.top && r.bottom <= d.bottom; };
    return { focus: document.activeElement.id, title: inView('tp-title'), invite: inView('tp-add') };
  });
  await pageOpen(page, T1);
  await page.waitForFunction(() => document.querySelectorAll('#tp-people > li.tp-person .pr-dot').length === 4);
  assert.ok(await page.evaluate(() => { const d = document.getElementById('dlg-team'); return d.scrollHeight > d.clientHeight + 200; }), 'the page is longer than the window');
  assert.deepEqual(await view(), { focus: 'tp-title', title: true, invite: false });
  await page.click('#tp-close');
  await pageOpen(page, T1, 'invite');
  assert.deepEqual(await view(), { focus: 'tp-add', title: false, invite: true });
  await page.context().close();
});

// The shell's fields fill a line of their own: in the rows of the workspace page that left the
// names a letter a line, the buttons' words broken and the search field a sliver.
test('the workspace page keeps names, buttons and fields whole in its rows, wide and narrow', async () => {
  for (const width of [1100, 480]) {
    const page = await open(seed(), { width, height: 820 });
    await pageOpen(page, T1);
    await page.waitForFunction(() => document.querySelectorAll('#tp-people > li.tp-person .pr-dot').length === 4);
    await page.locator('#tp-me-sect:not(.hidden)').waitFor();
    const seen = await page.evaluate(() => {
      const lines = (e) => { const r = document.createRange(); r.selectNodeContents(e); return r.getClientRects().length; };
      const wide = (id) => Math.round(document.getElementById(id).getBoundingClientRect().width);
      return {
        names: [...document.querySelectorAll('#tp-people > li.tp-person .nm > bdi')].filter((b) => lines(b) !== 1).map((b) => b.textContent),
        buttons: [...document.querySelectorAll('#dlg-team .tp-list button, #dlg-team .row > button')].filter((b) => b.offsetParent && lines(b) !== 1).map((b) => b.textContent),
        narrow: ['tp-chq', 'tp-pq', 'tp-add', 'tp-st-text', 'tp-g-who'].filter((id) => wide(id) < 100).map((id) => id + ' ' + wide(id)),
        checks: ['tp-charch', 'tp-presence'].filter((id) => wide(id) > 30).map((id) => id + ' ' + wide(id)),
      };
    });
    assert.deepEqual(seen, { names: [], buttons: [], narrow: [], checks: [] }, 'at a width of ' + width);
    if (width === 480) {
      await page.locator('#tp-people').scrollIntoViewIfNeeded();
      await shot(page, 'workspace-people-narrow');
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});

test('roles: choices by role, questions that block, a declined transfer sends nothing; settings, audit, icon', async () => {
  const page = await open(seed());
  await pageOpen(page, T1);
  await page.locator('#tp-settings-sect:not(.hidden)').waitFor();
  assert.equal(await text(page, '#tp-role'), 'You: Owner');
  assert.equal(await text(page, '#tp-rules'), 'Owners and admins manage people, roles and settings. Everyone except guests can invite people.');
  const options = (acct) => page.locator('select[aria-label="Role of ' + acct + '"] option').evaluateAll((l) => l.map((o) => o.textContent));
  await page.waitForFunction(() => document.querySelectorAll('.tp-rolesel').length === 3);
  // No empty first entry: the menu starts at a role to choose.
  assert.deepEqual(await options(BOB), ['Owner', 'Admin', 'Member', 'Guest', 'Owner, and I step down to admin']);
  assert.equal(await page.locator('select[aria-label="Role of alice@zolt.test"]').count(), 0);
  assert.equal(await page.inputValue('select[aria-label="Role of bob@zolt.test"]'), 'admin');
  await page.selectOption('select[aria-label="Role of bob@zolt.test"]', 'transfer');
  assert.deepEqual(await answerQuestion(page, 'no'), { question: 'Make \u2068bob@zolt.test\u2069 the owner of \u2068Acme\u2069? You become an admin.', yes: 'Make them the owner' });
  assert.equal(await page.inputValue('select[aria-label="Role of bob@zolt.test"]'), 'admin');
  assert.equal((await calls(page, 'team_transfer')).length + (await calls(page, 'team_set_role')).length, 0);
  await page.selectOption('select[aria-label="Role of gus@zolt.test"]', 'member');
  await answerQuestion(page, 'yes');
  await page.waitForFunction(() => window.__fake.count('team_set_role') === 1);
  assert.deepEqual(await calls(page, 'team_set_role'), [{ team: T1, account: GUS, role: 'member' }]);
  // a refused change puts the choice back and shows the text
  await page.evaluate(() => { window.__fake.fail.team_set_role = 'security: not allowed: changing the role of someone at or above their own'; });
  await page.waitForFunction(() => document.querySelectorAll('.tp-rolesel').length === 3);
  await page.selectOption('select[aria-label="Role of carol@zolt.test"]', 'guest');
  await answerQuestion(page, 'yes');
  await page.waitForFunction(() => document.getElementById('tp-err').textContent !== '');
  assert.equal(await text(page, '#tp-err'), 'security: not allowed: changing the role of someone at or above their own');
  assert.equal(await page.inputValue('select[aria-label="Role of carol@zolt.test"]'), 'member');
  // bans: Unban
  assert.equal(await text(page, '#tp-banned'), 'mallory@zolt.testUnban');
  // settings: default channels by their flag while the list is empty; unsaved edits survive a render
  const ticks = () => page.locator('#tp-set-defaults input').evaluateAll((l) => l.map((i) => i.value.slice(0, 1) + (i.checked ? '+' : '-')));
  assert.deepEqual(await ticks(), ['a+', 'b-']);
  await page.selectOption('#tp-set-invite', 'admins');
  await page.check('#tp-set-defaults input[value="' + RND + '"]');
  await page.evaluate(() => window.__fake.emit('zolt://events', [{ kind: 'team' }]));
  await page.waitForTimeout(150);
  assert.equal(await page.inputValue('#tp-set-invite'), 'admins');
  await page.selectOption('#tp-set-ttl', '86400');
  await page.click('#tp-set-save');
  await page.waitForFunction(() => window.__fake.count('team_set_settings') === 1);
  assert.deepEqual(await calls(page, 'team_set_settings'), [{ team: T1, settings: { invite: 'admins', create_public: 'everyone', create_private: 'everyone', default_ttl: 86400, default_channels: [GEN, RND] } }]);
  await page.waitForFunction(() => document.getElementById('team-note').textContent === 'Workspace settings saved.');
  assert.equal(await text(page, '#tp-rules'), 'Owners and admins manage people, roles and settings. Only admins invite people.');
  // audit: the newest 200, newest first, the refused change marked
  await page.waitForFunction(() => document.querySelectorAll('#tp-audit li').length === 200);
  assert.match(await page.locator('#tp-audit li').first().textContent(), / bob@zolt.test change 249$/);
  assert.equal(await page.locator('#tp-audit li').first().getAttribute('class'), 'au-unauthorised warn');
  assert.match(await page.locator('#tp-audit li').last().textContent(), /change 50$/);
  // the icon: a large picture re-encoded as a 96 by 96 JPEG of at most 40960 bytes
  const big = await page.evaluate(async () => {
    const c = document.createElement('canvas');
    c.width = 900; c.height = 600;
    const g = c.getContext('2d');
    for (let i = 0; i < 4000; i++) { g.fillStyle = 'hsl(' + (i * 37 % 360) + ',80%,50%)'; g.fillRect((i * 97) % 900, (i * 53) % 600, 17, 11); }
    const b = await new Promise((r) => c.toBlob(r, 'image/png'));
    const bytes = new Uint8Array(await b.arrayBuffer());
    let s = '';
    for (const x of bytes) s += String.fromCharCode(x);
    return btoa(s);
  });
  await page.evaluate((data) => { window.__fake.st.picks = [window.__fake.st.stagedPick = null].filter(Boolean); window.__pick = data; }, big);
  await page.evaluate(() => {
    const f = window.__fake;
    const staged = window.__ZOLT__.invoke('attachment_stage_bytes', { name: 'logo.png', mime: 'image/png', data: window.__pick });
    return staged.then((s) => { f.st.picks = [s]; });
  });
  await page.click('#tp-icon-change');
  await page.waitForFunction(() => window.__fake.count('team_set_icon') === 1);
  const icon = await page.evaluate(async () => {
    const data = window.__fake.st.iconSent;
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const bmp = await createImageBitmap(new Blob([bytes]));
    return { size: bytes.length, w: bmp.width, h: bmp.height, jpeg: bytes[0] === 0xff && bytes[1] === 0xd8 };
  });
  assert.deepEqual({ ...icon, size: icon.size <= 40960 }, { size: true, w: 96, h: 96, jpeg: true });
  await page.locator('#tp-badge.img img').waitFor();
  assert.equal(await page.evaluate(() => window.__fake.st.stagedFiles && Object.keys(window.__fake.st.stagedFiles).length), 0);
  await page.locator('#tp-settings-sect').scrollIntoViewIfNeeded();
  const png = await shot(page, 'workspace-roles');
  assert.ok(png.length > 20000, 'the roles page has content');
  assert.deepEqual(page.errors, []);
  assert.deepEqual(await csp(page), []);
  await page.context().close();
});

// A workspace log change is kept on the device when its send fails: the page says it failed and
// then shows what the backend holds, not the role it had before.
test('a refused change that the backend kept shows its error and the role the backend holds; a refused settings save keeps the form', async () => {
  const page = await open(seed());
  await pageOpen(page, T1);
  await page.waitForFunction(() => document.querySelectorAll('.tp-rolesel').length === 3);
  const carol = 'select[aria-label="Role of carol@zolt.test"]';
  assert.equal(await page.inputValue(carol), 'member');
  await page.evaluate(() => { window.__fake.failSent.team_set_role = 'server error 503: busy'; });
  await page.selectOption(carol, 'guest');
  await answerQuestion(page, 'yes');
  await page.waitForFunction(() => document.getElementById('tp-err').textContent !== '');
  assert.equal(await text(page, '#tp-err'), 'server error 503: busy');
  assert.equal(await page.evaluate(() => window.__fake.st.teams[0].roles['carol@zolt.test']), 'guest');
  await page.waitForFunction((sel) => document.querySelector(sel)?.value === 'guest', carol, { timeout: 5000 })
    .catch(() => assert.fail('the role choice shows the role before the refusal, not the one the backend holds'));
  assert.equal(await page.locator('#tp-people > li.tp-person', { hasText: CAROL }).locator('.tag.role-guest').textContent(), 'Guest');
  assert.equal(await text(page, '#tp-err'), 'server error 503: busy');

  // A refusal that changed nothing: the redraw after it keeps the person's unsaved choices.
  await page.selectOption('#tp-set-invite', 'admins');
  const teamsBefore = await page.evaluate(() => window.__fake.count('teams'));
  await page.evaluate(() => { window.__fake.fail.team_set_settings = 'security: not allowed: changing the settings (admins only)'; });
  await page.click('#tp-set-save');
  await page.waitForFunction(() => document.getElementById('tp-err').textContent !== '');
  await page.waitForFunction((n) => window.__fake.count('teams') > n, teamsBefore);
  await page.waitForTimeout(100);
  assert.equal(await text(page, '#tp-err'), 'security: not allowed: changing the settings (admins only)');
  assert.equal(await page.inputValue('#tp-set-invite'), 'admins');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('roles seen by an admin, a member and in a workspace made before roles', async () => {
  const admin = workspace({ role: 'admin', roles: { [ALICE]: 'admin', [BOB]: 'owner', [CAROL]: 'admin', [GUS]: 'guest' } });
  const page = await open(seed({ teams: [admin] }));
  await pageOpen(page, T1);
  await page.waitForFunction(() => document.querySelectorAll('.tp-rolesel').length === 1);
  assert.deepEqual(await page.locator('select[aria-label="Role of gus@zolt.test"] option').evaluateAll((l) => l.map((o) => o.textContent)), ['Member', 'Guest']);
  assert.equal(await page.locator('#tp-people button[aria-label="Remove bob@zolt.test"]').count(), 0);
  assert.equal(await page.locator('#tp-people button[aria-label="Ban gus@zolt.test"]').count(), 1);
  await page.evaluate(() => {
    const t = window.__fake.st.teams[0];
    t.role = 'member'; t.roles['alice@zolt.test'] = 'member';
    window.__fake.emit('zolt://events', [{ kind: 'team' }]);
  });
  await page.waitForFunction(() => document.getElementById('tp-settings-sect').classList.contains('hidden'));
  assert.equal(await page.locator('.tp-rolesel').count(), 0);
  assert.equal(await page.isDisabled('#tp-name'), true);
  assert.equal(await text(page, '#tp-name-note'), 'Only admins rename the workspace.');
  assert.equal(await page.locator('#tp-audit-sect').isVisible(), false);
  await page.evaluate(() => {
    const t = window.__fake.st.teams[0];
    t.enforced = false;
    window.__fake.emit('zolt://events', [{ kind: 'team' }]);
  });
  await page.waitForFunction(() => document.getElementById('tp-rules').textContent.startsWith('Made before roles'));
  assert.equal(await page.locator('#tp-role').isVisible(), false);
  assert.equal(await page.isDisabled('#tp-name'), false);
  assert.equal(await page.locator('#tp-people button:has-text("Remove")').count(), 3);
  assert.equal(await page.locator('#tp-people button:has-text("Ban")').count(), 0);
  assert.equal(await page.locator('#tp-people .tag').count(), 0);
  await page.context().close();
});

test('leaving as the only owner needs a new owner: guests and banned accounts are not offered', async () => {
  const page = await open(seed());
  await page.click('#team-switch');
  await page.click('#team-menu button:has-text("Acme")');
  await pageOpen(page, T1);
  await page.click('#tp-leave');
  await page.locator('#dlg-teamleave[open]').waitFor();
  assert.equal(await text(page, '#tl-count'), '(1 channel)');
  assert.deepEqual(await page.locator('#tl-owner option').evaluateAll((l) => l.map((o) => o.textContent)), ['', 'bob@zolt.test (Admin)', 'carol@zolt.test (Member)']);
  await page.click('#tl-go');
  assert.equal(await text(page, '#tl-err'), 'Choose a new owner first (guests cannot own a workspace).');
  assert.equal((await calls(page, 'team_leave')).length, 0);
  await page.selectOption('#tl-owner', BOB);
  await page.click('#tl-go');
  await page.waitForFunction(() => window.__fake.count('team_leave') === 1);
  assert.deepEqual(await calls(page, 'team_transfer'), [{ team: T1, account: BOB }]);
  assert.deepEqual(await calls(page, 'team_leave'), [{ team: T1, leaveChannels: true }]);
  await page.waitForFunction(() => document.getElementById('team-note').textContent === 'You left the workspace “Acme” and its channels.');
  assert.equal(await page.locator('#dlg-team').isVisible(), false);
  assert.equal(await text(page, '#team-name-t'), 'All workspaces');
  await page.context().close();
});

test('the leave dialog labels the roles with the workspaces\' one table, also without the roles script', async () => {
  const labelsOf = async (page) => {
    await pageOpen(page, T1);
    await page.click('#tp-leave');
    await page.locator('#dlg-teamleave[open]').waitFor();
    return page.locator('#tl-owner option').evaluateAll((l) => l.map((o) => o.textContent));
  };
  const page = await open(seed());
  assert.deepEqual(await labelsOf(page), ['', 'bob@zolt.test (Admin)', 'carol@zolt.test (Member)']);
  await page.context().close();
  const alone = await open(seed(), { missing: ['teams-roles.js'] });
  assert.equal(await alone.locator('#tp-role').textContent(), '', 'the roles\' part of the page is not drawn');
  assert.deepEqual(await labelsOf(alone), ['', 'bob@zolt.test (Admin)', 'carol@zolt.test (Member)']);
  assert.deepEqual(alone.errors, []);
  await alone.context().close();
});

test('people: the search waits 150 ms and drops stale answers; own profile, status, groups, requests, ask to join; screenshot', async () => {
  const st = seed();
  st.roster[T1].push({ account: ALICE, role: 'owner', presence: 'active', profile: profile({ status_emoji: '☕', status_text: 'coffee' }) });
  const page = await open(st);
  await pageOpen(page, T1);
  await page.locator('#tp-me-sect:not(.hidden)').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('#tp-people > li').length === 4);
  const before = (await calls(page, 'team_members')).length;
  // Timed inside the page, so a slow machine cannot make the wait look shorter than it was.
  await page.evaluate(() => document.getElementById('tp-pq').addEventListener('input', () => { window.__lastKey = Date.now(); }));
  // Both keys within one task of the page: keys typed from outside can reach a loaded page more
  // than 150 ms apart, and then two searches are right.
  await page.evaluate(() => {
    const q = document.getElementById('tp-pq');
    q.focus();
    for (const v of ['b', 'bu']) { q.value = v; q.dispatchEvent(new Event('input', { bubbles: true })); }
  });
  await page.waitForFunction((n) => window.__fake.count('team_members') === n + 1, before);
  await page.waitForTimeout(200);
  const search = await page.evaluate(() => ({ n: window.__fake.count('team_members'), gap: window.__fake.calls.filter((c) => c.cmd === 'team_members').at(-1).t - window.__lastKey }));
  assert.equal(search.n, before + 1, 'one search for both keys');
  assert.ok(search.gap >= 145, 'sent ' + search.gap + ' ms after the last key');
  assert.deepEqual((await calls(page, 'team_members')).at(-1), { team: T1, query: 'bu', role: null });
  await page.waitForFunction(() => document.querySelectorAll('#tp-people > li').length === 1);
  await page.fill('#tp-pq', '');
  await page.selectOption('#tp-prole', 'admin');
  await page.waitForFunction(() => document.querySelectorAll('#tp-people > li').length === 1);
  assert.deepEqual((await calls(page, 'team_members')).at(-1), { team: T1, query: '', role: 'admin' });
  await page.selectOption('#tp-prole', '');
  await page.waitForFunction(() => document.querySelectorAll('#tp-people > li').length === 4);
  // profile keeps the status; status keeps the profile
  await page.fill('#tp-me-name', ' Alice A. ');
  await page.fill('#tp-me-tz', 'Europe/Berlin');
  await page.click('#tp-me-save');
  await page.waitForFunction(() => window.__fake.count('team_set_profile') === 1);
  const prof = (await calls(page, 'team_set_profile'))[0];
  assert.equal(prof.profile.display_name, 'Alice A.');
  assert.equal(prof.profile.time_zone, 'Europe/Berlin');
  assert.equal(prof.profile.status_text, 'coffee');
  await page.waitForFunction(() => document.getElementById('team-note').textContent === 'Profile saved for Acme.');
  await page.fill('#tp-st-emoji', '🌴');
  await page.fill('#tp-st-text', 'on leave');
  await page.selectOption('#tp-st-until', '3600000');
  const t0 = await page.evaluate(() => Date.now());
  await page.click('#tp-st-set');
  await page.waitForFunction(() => window.__fake.count('team_set_status') === 1);
  const st1 = (await calls(page, 'team_set_status'))[0];
  assert.equal(st1.emoji + st1.text, '🌴on leave');
  assert.ok(st1.until >= t0 + 3600000 && st1.until < t0 + 3600000 + 5000);
  await page.click('#tp-st-clear');
  await page.waitForFunction(() => window.__fake.count('team_set_status') === 2);
  assert.deepEqual((await calls(page, 'team_set_status'))[1], { team: T1, emoji: '', text: '', until: null });
  // presence sharing reports at once
  const sent = (await calls(page, 'presence_set')).length;
  await page.uncheck('#tp-presence');
  await page.waitForFunction((n) => window.__fake.count('presence_set') === n + 1, sent);
  assert.deepEqual(await calls(page, 'presence_set_sharing'), [{ on: false }]);
  // groups: delete asks first
  assert.match(await text(page, '#tp-groups'), /^@ops 2 people: Bob Builder, Carol/);
  await page.click('button[aria-label="Delete @ops"]');
  assert.deepEqual(await answerQuestion(page, 'escape'), { question: 'Delete the group @\u2068ops\u2069? Mentioning @\u2068ops\u2069 no longer reaches its members. Nobody leaves the workspace.', yes: 'Delete the group' });
  assert.equal((await calls(page, 'team_set_group')).length, 0);
  await page.fill('#tp-g-handle', '@@Ops');
  await page.click('#tp-g-save');
  assert.equal(await text(page, '#tp-err'), 'Add the group\'s people.');
  await page.fill('#tp-g-who', 'bob, dave');
  await page.click('#tp-g-save');
  await page.waitForFunction(() => window.__fake.count('team_set_group') === 1);
  assert.deepEqual(await calls(page, 'team_set_group'), [{ team: T1, handle: '@ops', members: [BOB, 'dave@zolt.test'] }]);
  // join requests
  assert.equal(await page.locator('#tp-asks li').count(), 1);
  assert.match(await text(page, '#tp-asks'), /dan@zolt.test via bob@zolt.test: “hello there” · /);
  await page.click('button[aria-label="Approve dan@zolt.test"]');
  await page.waitForFunction(() => window.__fake.count('team_ask_decide') === 1);
  assert.deepEqual(await calls(page, 'team_ask_decide'), [{ team: T1, account: 'dan@zolt.test', approve: true }]);
  await page.locator('#tp-people').scrollIntoViewIfNeeded();
  const png = await shot(page, 'workspace-people');
  assert.ok(png.length > 20000, 'the people page has content');
  await page.click('#tp-close');
  // ask to join: checks before anything is sent, an existing 1:1 is used
  await page.click('#btn-new');
  await page.click('#team-menu button:has-text("Ask to join a workspace")');
  await page.locator('#dlg-ask[open]').waitFor();
  assert.equal(await text(page, '#ak-mine'), 'None yet.');
  await page.click('#ak-go');
  assert.equal(await text(page, '#ak-err'), 'Type the address of someone in the workspace.');
  await page.fill('#ak-who', 'bob');
  await page.fill('#ak-team', 'a'.repeat(31));
  await page.click('#ak-go');
  assert.equal(await text(page, '#ak-err'), 'A workspace id is 32 characters, 0-9 and a-f.');
  assert.equal((await calls(page, 'team_ask')).length, 0);
  await page.fill('#ak-team', ' ' + 'F'.repeat(32) + ' ');
  await page.fill('#ak-note', 'let me in');
  await page.click('#ak-go');
  await page.waitForFunction(() => window.__fake.count('team_ask') === 1);
  assert.deepEqual(await calls(page, 'team_ask'), [{ conversation: DM, team: 'f'.repeat(32), note: 'let me in' }]);
  assert.equal((await calls(page, 'start_conversation')).length, 0);
  await page.waitForFunction(() => document.getElementById('ak-mine').textContent.includes('waiting'));
  assert.match(await text(page, '#ak-mine'), /^ffffffff… · via .* · waiting · /);
  assert.deepEqual(page.errors, []);
  assert.deepEqual(await csp(page), []);
  await page.context().close();
});

test('a workspace of 2,000 members: its page opens without holding the page up, and scrolling or the search reaches every one', async () => {
  const st = seed();
  const many = Array.from({ length: 1999 }, (_, i) => 'p' + String(i).padStart(4, '0') + '@zolt.test');
  st.teams[0].members = [ALICE, ...many];
  st.roster[T1] = many.map((account, i) => ({ account, role: 'member', presence: ['active', 'away', 'offline'][i % 3],
    profile: profile({ display_name: i % 2 ? 'Person ' + String(i).padStart(4, '0') : '', title: i % 5 ? '' : 'Engineer', status_text: i % 4 ? '' : 'busy' }) }));
  // (a page without channels, groups, requests, bans or audit log: the people list's end then
  // sits near the end of the page, where the focus on Done holds the view)
  Object.assign(st.teams[0], { channels: [], groups: {}, banned: [] });
  st.audit = {};
  st.asks = {};
  const page = await open(st, { width: 1040, height: 720 });
  // The longest time between two frames while the page opens and draws its people.
  await page.evaluate(() => {
    window.__gap = 0;
    let last = performance.now();
    const tick = (t) => { window.__gap = Math.max(window.__gap, t - last); last = t; if (!window.__gapDone) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
  });
  await pageOpen(page, T1);
  await page.waitForFunction(() => document.querySelectorAll('#tp-people > li.tp-person .pr-dot').length > 0);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 300))));
  const longest = await page.evaluate(() => { window.__gapDone = true; return window.__gap; });
  assert.ok(longest < 1000, 'the page was held up for ' + longest + ' ms');
  assert.equal(await text(page, '#tp-count'), '(2000)');
  // Left alone for a second, the list draws no more than its first slices.
  await page.waitForTimeout(1000);
  const opened = await page.locator('#tp-people > li.tp-person').count();
  assert.ok(opened <= 100, opened + ' rows drawn before any scrolling');
  assert.match(await page.locator('#tp-people > li.tp-person .nm').first().textContent(), /^alice@zolt\.test \(you\)$/);
  // Scrolled to its end again and again, the list draws on until the last person is there.
  for (let i = 0; i < 100 && await page.locator('#tp-people > li.tp-more').count(); i++) {
    await page.locator('#tp-people > li.tp-more').scrollIntoViewIfNeeded();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }
  assert.equal(await page.locator('#tp-people > li.tp-person').count(), 2000);
  // (the accounts without a display name sort before the names)
  assert.match(await page.locator('#tp-people > li.tp-person .nm').last().textContent(), /^Person 1997p1997@zolt\.test/);
  // An event redraws the page: the rows drawn stay drawn.
  await page.evaluate(() => window.__fake.emit('zolt://events', [{ kind: 'team' }]));
  await page.waitForFunction(() => window.__fake.count('team_members') >= 2);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal(await page.locator('#tp-people > li.tp-person').count(), 2000);
  // The search finds one far down the list; cleared, the list starts again from its first slice
  // and its button draws the next one.
  await page.fill('#tp-pq', 'p1998');
  await page.waitForFunction(() => document.querySelectorAll('#tp-people > li.tp-person').length === 1);
  assert.equal(await text(page, '#tp-people .nm'), 'p1998@zolt.test');
  await page.selectOption('#tp-prole', 'owner');
  await page.selectOption('#tp-prole', '');
  await page.fill('#tp-pq', '');
  await page.dispatchEvent('#tp-prole', 'change');
  await page.waitForFunction(() => document.querySelectorAll('#tp-people > li.tp-person').length > 1);
  const drawn = await page.locator('#tp-people > li.tp-person').count();
  assert.ok(drawn < 2000, drawn + ' rows drawn at once');
  await page.locator('#tp-people > li.tp-more button').click();
  assert.ok(await page.locator('#tp-people > li.tp-person').count() > drawn);
  assert.deepEqual(page.errors, []);
  assert.deepEqual(await csp(page), []);
  await page.context().close();
});

test('find: while the device still prepares its search, the Search tab shows the line beside the hits it has', async () => {
  const line = 'Search is still being prepared on this device: older messages may be missing.';
  const st = seed();
  st.searchPreparing = line;
  st.messages[GEN] = [{ id: '8'.repeat(16), from: BOB + '/l-1', body: 'the launch window is set', ts: Date.now(), mine: false, reactions: {}, delivered: {}, read_by: {} }];
  const page = await open(st);
  await page.evaluate((id) => openConv(id), GEN);
  await page.keyboard.press('Control+Shift+F');
  await page.locator('#dlg-views[open]').waitFor();
  await page.type('#vw-q', 'launch');
  await page.waitForFunction(() => document.querySelectorAll('#vw-list li > .vw-hit').length === 1);
  const rows = await page.locator('#vw-list > li').allTextContents();
  assert.equal(rows.length, 2);
  assert.equal(rows[0], line);
  assert.match(rows[1], /^the launch window is setbob@zolt.test in #general · /);
  // nothing found yet: the line, and that nothing was found
  await page.fill('#vw-q', 'zebra');
  await page.waitForFunction(() => document.querySelectorAll('#vw-list li > .vw-hit').length === 0 && document.querySelectorAll('#vw-list > li').length === 2);
  assert.deepEqual(await page.locator('#vw-list > li').allTextContents(), [line, 'Nothing found on this device.']);
  // once it is ready, the plain list again
  await page.evaluate(() => { window.__fake.st.searchPreparing = null; });
  await page.fill('#vw-q', 'launch');
  await page.waitForFunction(() => document.querySelectorAll('#vw-list li > .vw-hit').length === 1 && document.querySelectorAll('#vw-list > li').length === 1);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('find: Ctrl+Shift+F opens Search, two characters first; a file bookmark is cut on a character boundary', async () => {
  const name = 'x'.repeat(79) + '📄 report.pdf';
  const st = seed();
  st.messages[GEN] = [{ id: '9'.repeat(16), from: BOB + '/l-1', body: '', ts: Date.now() - 1000, mine: false, reactions: {}, delivered: {}, read_by: {},
    att: { id: '9'.repeat(64), key: '', digest: '', name, mime: 'application/pdf', size: 1536, ct: 1600, expires: 0, downloaded: false, owner: false } },
  { id: '8'.repeat(16), from: BOB + '/l-1', body: 'the launch window is set', ts: Date.now(), mine: false, reactions: {}, delivered: {}, read_by: {} }];
  const page = await open(st);
  await page.evaluate((id) => openConv(id), GEN);
  await page.keyboard.press('Control+Shift+F');
  await page.locator('#dlg-views[open]').waitFor();
  assert.equal(await page.getAttribute('#vw-t-search', 'aria-selected'), 'true');
  // the search text takes the row, the scope choice only its words
  const widths = await page.evaluate(() => ['vw-q', 'vw-scope'].map((id) => document.getElementById(id).getBoundingClientRect().width));
  assert.ok(widths[0] >= 200 && widths[0] > 1.5 * widths[1], JSON.stringify(widths));
  await page.type('#vw-q', 'l');
  await page.waitForTimeout(300);
  assert.equal(await text(page, '#vw-list'), 'Type at least two characters.');
  assert.equal((await calls(page, 'search_messages')).length, 0);
  await page.type('#vw-q', 'aunch');
  await page.waitForFunction(() => window.__fake.count('search_messages') === 1);
  await page.waitForFunction(() => document.querySelectorAll('#vw-list li > .vw-hit').length === 1);
  assert.match(await text(page, '#vw-list'), /^the launch window is setbob@zolt.test in #general · /);
  await page.keyboard.press('Escape');
  // "Bookmark this file": the title's cut keeps the emoji whole or leaves it out
  const labels = await page.evaluate(() => findContextItems(window.__fake.st.messages['a'.repeat(32)][0]).map(([l]) => l));
  assert.deepEqual(labels, ['Remind me…', 'Bookmark this file']);
  await page.evaluate(() => findContextItems(window.__fake.st.messages['a'.repeat(32)][0])[1][1]());
  await page.waitForFunction(() => window.__fake.count('bookmark_add') === 1);
  const added = (await calls(page, 'bookmark_add'))[0];
  assert.equal(added.title, 'x'.repeat(79));
  assert.equal(added.url, null);
  await page.locator('#bm-bar:not(.hidden) .bm-chip').waitFor();
  assert.equal(await page.locator('#bm-bar button').first().textContent(), '📄 ' + 'x'.repeat(79));
  // a reminder in the past is refused by the page
  await page.evaluate(() => findContextItems(window.__fake.st.messages['a'.repeat(32)][1])[0][1]());
  await page.locator('#dlg-remind[open]').waitFor();
  assert.deepEqual(await page.locator('#rm-presets button').evaluateAll((l) => l.map((b) => b.textContent)), ['In 20 minutes', 'In 1 hour', 'In 3 hours', 'Tomorrow 9:00', 'Monday 9:00']);
  await page.fill('#rm-at', '2001-01-01T10:00');
  await page.click('#rm-go');
  assert.equal(await text(page, '#rm-err'), 'Pick a time in the future.');
  await page.click('#rm-presets button:has-text("In 3 hours")');
  await page.click('#rm-go');
  await page.waitForFunction(() => window.__fake.count('remind_me') === 1);
  await page.waitForFunction(() => document.getElementById('team-note').textContent.startsWith('I\'ll remind you at '));
  assert.deepEqual(page.errors, []);
  assert.deepEqual(await csp(page), []);
  await page.context().close();
});

test('a file bookmark of a message that came after the chat was drawn shows it from the chat\'s newest page, never a read of the whole chat', async () => {
  const st = seed();
  const FILE = '9'.repeat(16);
  const text = (k) => ({ id: k.toString(16).padStart(16, '0'), from: BOB + '/l-1', body: 'line ' + k, ts: Date.now() - 100_000 + k, mine: false, reactions: {}, delivered: {}, read_by: {} });
  st.messages[GEN] = Array.from({ length: 70 }, (_, k) => text(k));
  st.bookmarks = { [GEN]: [{ id: 'b'.repeat(16), title: 'report.pdf', url: null, message: FILE, on: true, by: ALICE, ts: 1 }] };
  const page = await open(st);
  await page.evaluate((id) => openConv(id), GEN);
  await page.locator('#msgs li[data-id="' + text(69).id + '"]').waitFor();
  await page.locator('#bm-bar .bm-chip button', { hasText: 'report.pdf' }).waitFor();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));  // the opening's reads are done
  // the file came meanwhile, its event not seen by this page
  await page.evaluate(([c, id]) => window.__fake.st.messages[c].push({ id, from: 'bob@zolt.test/l-1', body: '', ts: Date.now(), mine: false, reactions: {}, delivered: {}, read_by: {},
    att: { id: '9'.repeat(64), key: '', digest: '', name: 'report.pdf', mime: 'application/pdf', size: 1536, ct: 1600, expires: 0, downloaded: false, owner: false } }), [GEN, FILE]);
  const asked = (await calls(page, 'messages')).length;
  await page.locator('#bm-bar .bm-chip button', { hasText: 'report.pdf' }).click();
  await page.waitForFunction((id) => document.querySelector('#msgs li.flash')?.dataset.id === id, FILE);
  const drawn = await page.evaluate(() => [...document.querySelectorAll('#msgs li[data-id]')].map((x) => x.dataset.id));
  assert.deepEqual(drawn.slice(-2), [text(69).id, FILE]);
  assert.equal(drawn.filter((id) => id === FILE).length, 1);
  const reads = (await calls(page, 'messages')).slice(asked);
  assert.ok(reads.length > 0, 'the chat is brought up to date');
  assert.deepEqual(wholeChatReads(reads), []);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('an audit line about one channel names it; one about the workspace names none', async () => {
  const page = await open(seed({ audit: { [T1]: [
    { ts: 1_700_000_000_000, by: BOB, action: 'channel', detail: 'created a public channel', conversation: GEN },
    { ts: 1_700_000_000_001, by: BOB, action: 'channel_rules', detail: 'made a channel announcement-only', conversation: 'f'.repeat(32) },
    { ts: 1_700_000_000_002, by: BOB, action: 'settings', detail: 'changed the settings', conversation: T1 },
  ] } }));
  await pageOpen(page, T1);
  await page.waitForFunction(() => document.querySelectorAll('#tp-audit li').length === 3);
  const lines = await page.locator('#tp-audit li').allTextContents();
  assert.match(lines[0], / bob@zolt\.test changed the settings$/);
  assert.match(lines[1], / made a channel announcement-only$/, 'a channel this device does not know is not named');
  assert.match(lines[2], / bob@zolt\.test created a public channel \(#general\)$/);
  assert.deepEqual(page.errors, []);
});

test('names, topics, statuses and audit details written by others stay text', async () => {
  const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script><a href="javascript:window.__pwned=3" style="color:red">x</a>\u202Egnp.exe';
  const long = 'W'.repeat(10000);
  const st = seed();
  const t = st.teams[0];
  t.name = evil;
  t.topic = evil;
  t.channels[1].name = evil;
  t.channels[1].topic = long;
  t.groups = { ops: [evil] };
  t.banned = [evil];
  st.teams[1].name = long;
  st.roster[T1][0].profile = profile({ display_name: evil, title: long, status_text: evil });
  st.audit[T1] = [{ ts: 1, by: evil, action: '<b>x</b>', detail: evil, conversation: T1 }];
  st.messages[T1] = [{ id: '1'.repeat(16), from: '', body: '', system: evil, ts: 1 }];
  st.asks[T1] = [{ account: evil, note: evil, via: evil, ts: 1 }];
  const page = await open(st, { known: [T1] });
  await page.click('#team-switch');
  await page.keyboard.press('Escape');
  await pageOpen(page, T1);
  await page.locator('#tp-audit li').first().waitFor();
  await page.waitForFunction(() => document.querySelectorAll('#tp-asks li').length === 1);
  // An alert is the workspace's refusal by its code, whatever its words say.
  await page.evaluate(() => window.__fake.emit('zolt://events', [{ kind: 'alert', conversation: '1'.repeat(32), detail: 'someone tried an unauthorised change', code: null }]));
  await page.waitForTimeout(300);
  assert.equal(await text(page, '#tp-alert'), '');
  await page.evaluate(() => window.__fake.emit('zolt://events', [{ kind: 'team' }, { kind: 'alert', conversation: '1'.repeat(32), detail: '<img src=x onerror=1> tried an unauthorised change', code: 'unauthorised' }]));
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('#dlg-team img:not(.av)').count(), 0);
  assert.equal(await page.locator('#dlg-team script, #dlg-team a[href], #team-note img, #dlg-team [style*="red"]').count(), 0);
  assert.equal(await text(page, '#tp-title'), evil);
  assert.equal(await text(page, '#tp-desc'), evil);
  assert.match(await text(page, '#tp-alert'), /^⚠ <img src=x onerror=1> tried an unauthorised change$/);
  // a direction override stays inside its own isolation
  assert.equal(await page.locator('#tp-title bdi').count(), 1);
  // a 10,000-character name does not widen the page
  const wide = await page.evaluate(() => document.getElementById('dlg-team').scrollWidth <= document.getElementById('dlg-team').clientWidth + 1);
  assert.equal(wide, true);
  assert.deepEqual(page.errors, []);
  assert.deepEqual(await csp(page), []);
  await page.context().close();
});

test('every element id of the page stands once, with all scripts loaded', async () => {
  const page = await open(seed());
  const dups = await page.evaluate(() => {
    const seen = new Map();
    for (const e of document.querySelectorAll('[id]')) seen.set(e.id, (seen.get(e.id) || 0) + 1);
    return [...seen].filter(([, n]) => n > 1).map(([id]) => id);
  });
  assert.deepEqual(dups, []);
  await page.context().close();
});

test('each script loads alone: the page starts and stays whole without any of the workspace scripts', async () => {
  for (const gone of ['teams.js', 'teams-roles.js', 'teams-people.js', 'teams-find.js']) {
    const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
    const page = await open(seed(), { context, missing: [gone] });
    await page.waitForTimeout(150);
    if (gone !== 'teams.js') {
      await pageOpen(page, T1);
      await page.locator('#dlg-team[open]').waitFor();
      await page.waitForTimeout(150);
    }
    assert.deepEqual(page.errors, [], gone);
    await context.close();
  }
});
