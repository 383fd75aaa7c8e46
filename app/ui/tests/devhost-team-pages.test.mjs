// The workspace pages against the real backend: three development hosts (alice, bob and carol,
// each over a data folder of its own) and one loopback test server, driven through their pages.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-team-pages.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { bridgeSource, signInHosts, startHost, startRun, stopAll, hostCommands, quiet as quietHosts, SEND_PATHS, serverAdmin } from './devhost-hosts.mjs';
import { reachModules } from './page-modules.mjs';
import { answerQuestion } from './questions.mjs';

const ALICE = 'alice@zolt.test';
const BOB = 'bob@zolt.test';
const CAROL = 'carol@zolt.test';
const hosts = {};
const envs = {};
const pages = {};
let browser;
let server;
let scratch;

// A command through the page's bridge: its answer, or { error } with the rejection's text.
const { call, ok } = hostCommands(pages);


// Asks again until `check` holds for the answer (another device's sync loop brings it).
async function until(who, command, args, check, what, timeout = 90000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await ok(who, command, args);
    if (check(value)) return value;
    if (Date.now() > deadline) assert.fail(`${who}: ${what}; last ${JSON.stringify(value)}`);
    await new Promise((r) => setTimeout(r, 300));
  }
}

const admin = (method, path, body) => serverAdmin(server, method, path, body);

// The page of a host, in the messenger's main view, watching for page errors and policy violations.
async function openPage(who) {
  if (pages[who]) await pages[who].context().close().catch(() => {});
  const context = await browser.newContext({ viewport: { width: 1100, height: 820 } });
  const page = reachModules(await context.newPage());
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.addInitScript(bridgeSource);
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(e.violatedDirective), true);
    // every `messages` read the page makes
    const w = /** @type {any} */ (window);
    w.__reads = [];
    const plain = w.fetch;
    w.fetch = (url, init) => {
      if (String(url) === '/invoke') {
        const c = JSON.parse(init.body);
        if (c.command === 'messages') w.__reads.push(c.args);
      }
      return plain(url, init);
    };
  });
  await page.goto(hosts[who] + '/');
  await page.locator('#signin:not(.hidden), #main:not(.hidden)').first().waitFor({ timeout: 60000 });
  pages[who] = page;
  return page;
}

async function mainView(who) {
  const page = await openPage(who);
  await page.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  if (await page.locator('#dlg-join[open]').count()) await page.click('#jn-cancel');
  return page;
}

const teamOf = (who, id) => ok(who, 'teams').then((list) => list.find((t) => t.id === id));
const pageOpen = (page, id) => page.evaluate((i) => teamPageOpen(i), id);
const rowNames = (page) => page.locator('#tp-people > li.tp-person .nm').evaluateAll((l) => l.map((e) => e.firstChild.nextSibling.textContent + (e.textContent.includes('(you)') ? ' (you)' : '')));

before(async () => {
  ({ scratch, server, browser } = await startRun('teams'));
  await signInHosts({ scratch, server }, pages, ['alice', 'bob', 'carol'], async (who, env) => {
    const host = await startHost(env);
    hosts[who] = host.url;
    hosts[who + 'Proc'] = host.proc;
    await openPage(who);
  }, envs);
});

after(() => stopAll(browser));

let team;

test('through the pages: alice makes a workspace with bob, invites carol, opens a channel that bob asks to join, makes bob an admin, and the people pages list them', async () => {
  const alice = await mainView('alice');
  const bob = await mainView('bob');
  await mainView('carol');

  // The new workspace from the menu of the new button.
  await alice.click('#btn-new');
  await alice.click('#team-menu button:has-text("New workspace")');
  await alice.locator('#dlg-newteam[open]').waitFor();
  await alice.fill('#nt-name', 'Acme');
  await alice.fill('#nt-topic', 'Rockets');
  await alice.fill('#nt-who', 'bob');
  assert.equal(await alice.locator('#nt-general').textContent(), '#general will be created with everyone (you and 1 other person).');
  await alice.click('#nt-go');
  await alice.locator('#dlg-newteam').waitFor({ state: 'hidden', timeout: 120000 });
  assert.equal(await alice.locator('#nt-err').textContent(), '');
  // The dialog closes first; the new workspace is chosen once the lists are read again.
  team = await (await alice.waitForFunction(() => teamSel, null, { timeout: 60000 })).jsonValue();
  assert.match(team, /^[0-9a-f]{32}$/);
  const made = await teamOf('alice', team);
  assert.deepEqual([made.name, made.topic, made.members], ['Acme', 'Rockets', [ALICE, BOB]]);
  assert.deepEqual(made.channels.map((c) => [c.name, c.default, c.joined]), [['general', true, true]]);
  await until('bob', 'teams', {}, (list) => list.some((t) => t.id === team), 'the workspace arrives');

  // carol invited from the workspace page.
  await pageOpen(alice, team);
  await alice.locator('#dlg-team[open]').waitFor();
  assert.equal(await alice.locator('#tp-title').textContent(), 'Acme');
  await alice.fill('#tp-add', 'carol');
  await alice.click('#tp-add-go');
  await alice.waitForFunction(() => document.getElementById('tp-count').textContent === '(3)', null, { timeout: 120000 });
  assert.equal(await alice.locator('#tp-err').textContent(), '');
  assert.equal(await alice.locator('#tp-add').inputValue(), '');
  await until('carol', 'teams', {}, (list) => list.some((t) => t.id === team && t.members.length === 3), 'carol is in');

  // A public channel, made with the arguments the new-channel dialog sends.
  const channel = await ok('alice', 'team_channel_create', { team, name: 'launch', topic: 'T-minus', public: true, accounts: [] });
  await until('bob', 'teams', {}, (list) => list.find((t) => t.id === team)?.channels.some((c) => c.id === channel), 'the channel is listed for bob');

  // bob asks to join it from his workspace page; a device of alice adds him.
  await bob.evaluate(() => teamsLoad());
  await pageOpen(bob, team);
  await bob.locator('#dlg-team[open]').waitFor();
  const row = bob.locator('#tp-channels > li', { hasText: 'launch' });
  assert.equal(await row.textContent(), '#launch publicT-minus · 1 memberJoin');
  await row.locator('button', { hasText: 'Join' }).click();
  await row.locator('button', { hasText: /Requested|Joined/ }).waitFor();
  await row.locator('button', { hasText: 'Joined' }).waitFor({ timeout: 120000 });
  await until('alice', 'conversations', {}, (list) => list.find((c) => c.id === channel)?.members.includes(BOB), 'bob is in the channel');

  // alice makes bob an admin on the roles part of the page; bob's page shows it.
  assert.equal(await bob.locator('#tp-role').textContent(), 'You: Member');
  await alice.evaluate(() => teamPageRender());
  const choice = alice.locator('#tp-people select[aria-label="Role of bob@zolt.test"]');
  assert.deepEqual(await choice.locator('option').evaluateAll((l) => l.map((o) => o.textContent)),
    ['Owner', 'Admin', 'Member', 'Guest', 'Owner, and I step down to admin']);
  await choice.selectOption('admin');
  await answerQuestion(alice, 'yes');
  await alice.locator('#tp-people .tag.role-admin').waitFor({ timeout: 120000 });
  assert.equal(await alice.locator('#tp-err').textContent(), '');
  await bob.waitForFunction(() => document.getElementById('tp-role').textContent === 'You: Admin', null, { timeout: 120000 });
  await bob.locator('#tp-settings-sect:not(.hidden)').waitFor();

  // The people pages list the three, own account first.
  await bob.waitForFunction(() => document.querySelectorAll('#tp-people > li.tp-person').length === 3, null, { timeout: 60000 });
  assert.deepEqual(await rowNames(alice), ['alice@zolt.test (you)', 'bob@zolt.test', 'carol@zolt.test']);
  assert.deepEqual(await rowNames(bob), ['bob@zolt.test (you)', 'alice@zolt.test', 'carol@zolt.test']);
  assert.equal(await alice.locator('#tp-count').textContent(), '(3)');
  for (const p of [alice, bob]) {
    assert.deepEqual(p.errors, []);
    assert.deepEqual(await p.evaluate(() => window.__csp), []);
  }
});

// The workspace chat's system lines are read alone: the note of a device added to the workspace
// (which looks for its "Invited by" line) and the workspace page's activity (its newest 20 lines)
// never read the whole chat.
test('the note of a device added to a workspace and the workspace page\'s activity read its system lines alone', async () => {
  const bob = pages.bob;
  await bob.evaluate(() => teamPageRender());
  const activity = () => bob.locator('#tp-activity > li').evaluateAll((l) => l.map((x) => x.textContent.replace(/ · [^·]*$/, '')));
  await bob.waitForFunction(() => document.getElementById('tp-activity').textContent.includes('alice@zolt.test added carol@zolt.test'), null, { timeout: 60000 });
  const lines = await activity();
  // newest first
  assert.ok(lines.indexOf('alice@zolt.test added carol@zolt.test') >= 0, JSON.stringify(lines));
  assert.ok(lines.indexOf('alice@zolt.test added carol@zolt.test') < lines.indexOf('Invited by alice@zolt.test'), JSON.stringify(lines));
  const reads = {};
  for (const who of ['alice', 'bob', 'carol']) {
    reads[who] = await pages[who].evaluate((t) => /** @type {any} */ (window).__reads.filter((a) => a.conversation === t), team);
    const whole = reads[who].filter((a) => !['ids', 'before', 'limit', 'around', 'system', 'starts_with'].some((k) => a[k] !== undefined && a[k] !== null && a[k] !== false));
    assert.deepEqual(whole, [], who + ' read the whole workspace chat');
  }
  // carol's note looked for its line among the system lines; bob's page read the newest 20
  assert.ok(reads.carol.some((a) => a.system === true && a.limit === undefined), JSON.stringify(reads.carol));
  assert.ok(reads.bob.some((a) => a.system === true && a.limit === 20), JSON.stringify(reads.bob));
});

const quiet = () => quietHosts(server);

const UNSENT = 'saved on this device, not sent yet';

test('under the server\'s refusal a role change is kept on the device and shown as not sent yet', async () => {
  const alice = pages.alice;
  await admin('DELETE', '/faults');
  for (const path of SEND_PATHS) await admin('POST', '/faults', { path, status: 503, error: 'busy', count: 1000 });
  try {
    const choice = alice.locator('#tp-people select[aria-label="Role of carol@zolt.test"]');
    assert.equal(await choice.inputValue(), 'member');
    await choice.selectOption('guest');
    await answerQuestion(alice, 'yes');
    await alice.locator('#tp-unsent:not(.hidden)').waitFor({ timeout: 120000 });
    assert.equal(await alice.locator('#tp-unsent').textContent(), UNSENT);
    // Not a failure: the change holds here, the choice and the tag show it.
    assert.equal(await alice.locator('#tp-err').textContent(), '');
    const row = alice.locator('#tp-people > li.tp-person', { hasText: CAROL });
    assert.equal(await row.locator('.tag.role-guest').count(), 1);
    assert.equal(await choice.inputValue(), 'guest');
    assert.equal((await teamOf('alice', team)).roles[CAROL], 'guest');
    assert.equal((await teamOf('bob', team)).roles[CAROL] ?? 'member', 'member', 'nothing reached bob meanwhile');
  } finally {
    await admin('DELETE', '/faults');
  }
  assert.deepEqual(alice.errors, []);
});

// The backend keeps the change and posts it again in its rounds until the server has it: once the
// server takes posts again it reaches bob, and alice's page drops its note.
test('once the server takes posts again the kept change reaches bob and the note goes', async () => {
  const alice = pages.alice;
  await until('bob', 'teams', {}, (list) => list.find((t) => t.id === team).roles[CAROL] === 'guest', 'the kept change arrives', 120000);
  await alice.locator('#tp-unsent.hidden').waitFor({ state: 'attached', timeout: 60000 });
  assert.equal((await teamOf('alice', team)).unsent, 0);
  assert.equal(await alice.locator('#tp-err').textContent(), '');
  assert.deepEqual(alice.errors, []);
});

test('a host killed in the middle of a role change comes back with the change once, the same as the others see it', async () => {
  let alice = pages.alice;
  await alice.evaluate(() => teamPageRender());
  const auditBefore = (await ok('alice', 'team_audit', { team })).length;
  // The change reaches the server, which holds it 10 s before it serves it; the host dies meanwhile.
  await quiet();
  for (const path of SEND_PATHS) await admin('POST', '/faults', { path, action: 'delay', delay_ms: 10000, count: 1 });
  await alice.locator('#tp-people select[aria-label="Role of carol@zolt.test"]').selectOption('admin');
  await answerQuestion(alice, 'yes');
  const deadline = Date.now() + 60000;
  for (;;) {
    const { faults } = await admin('GET', '/faults');
    if (faults.filter((r) => SEND_PATHS.includes(r.path)).length < SEND_PATHS.length) break;
    assert.ok(Date.now() < deadline, 'the change never reached the server');
    await new Promise((r) => setTimeout(r, 50));
  }
  const proc = hosts.aliceProc;
  await alice.context().close();
  pages.alice = null;
  const ended = new Promise((r) => proc.once('exit', r));
  proc.kill('SIGKILL');
  await ended;
  await admin('DELETE', '/faults');
  const restarted = await startHost(envs.alice);
  hosts.alice = restarted.url;
  hosts.aliceProc = restarted.proc;
  alice = await mainView('alice');
  const bobRole = async () => (await teamOf('bob', team)).roles[CAROL] ?? 'member';
  const aliceRole = async () => (await teamOf('alice', team)).roles[CAROL] ?? 'member';
  // Whatever came through, both sides end the same, and the change is in the log at most once.
  await new Promise((r) => setTimeout(r, 15000));
  const [a, b] = [await aliceRole(), await bobRole()];
  console.log('after the kill: alice sees', a, 'bob sees', b);
  assert.equal(a, b);
  const audit = await ok('alice', 'team_audit', { team });
  console.log('audit after the kill:', JSON.stringify(audit.slice(auditBefore)));
  assert.ok(audit.length - auditBefore <= 1, 'the change is in the log once');
  // The page shows it as it is, and a change after the restart goes through.
  await pageOpen(alice, team);
  await alice.locator('#dlg-team[open]').waitFor();
  await alice.waitForFunction(() => document.querySelectorAll('#tp-people > li.tp-person').length === 3, null, { timeout: 60000 });
  const choice = alice.locator('#tp-people select[aria-label="Role of carol@zolt.test"]');
  assert.equal(await choice.inputValue(), a);
  await choice.selectOption(a === 'admin' ? 'guest' : 'admin');
  await answerQuestion(alice, 'yes');
  const want = a === 'admin' ? 'guest' : 'admin';
  await until('bob', 'teams', {}, (list) => (list.find((t) => t.id === team).roles[CAROL] ?? 'member') === want, 'the change after the restart arrives', 120000);
  assert.equal(await aliceRole(), want);
  assert.equal(await alice.locator('#tp-err').textContent(), '');
  assert.deepEqual(alice.errors, []);
});
