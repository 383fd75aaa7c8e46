// A removal and a ban as the person making them meets them, against the real backend: three
// development hosts (alice, bob and carol) and one loopback test server. The questions and what
// the page says afterwards tell that the person leaves the workspace and its channels; while some
// group does not have the removal yet (the server refusing posts), the people list and the
// channel's members show "removing…", until every group has it.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-removal.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { boardWith, openHostPage, plain, reopenPages, serverAdmin, signInHosts, startHost, startRun, stopAll, hostCommands, SEND_PATHS } from './devhost-hosts.mjs';
import { answerQuestion } from './questions.mjs';

const ALICE = 'alice@zolt.test';
const BOB = 'bob@zolt.test';
const CAROL = 'carol@zolt.test';
const hosts = {};
const pages = {};
let browser;
let server;
let scratch;
let team;
let finance;
let general;

const { ok, until } = hostCommands(pages);

const admin = (method, path, body) => serverAdmin(server, method, path, body);

async function openPage(who) {
  pages[who] = await openHostPage(browser, hosts[who]);
  return pages[who];
}

const teamOf = (who) => ok(who, 'teams').then((list) => list.find((t) => t.id === team));
const convOf = (who, id) => ok(who, 'conversations').then((list) => list.find((c) => c.id === id));
const row = (page, account) => page.locator(`#tp-people > li.tp-person[data-account="${account}"]`);
const note = (page) => page.locator('#team-note').textContent().then(plain);

before(async () => {
  ({ scratch, server, browser } = await startRun('removal'));
  await signInHosts({ scratch, server }, pages, ['alice', 'bob', 'carol'], async (who, env) => {
    hosts[who] = (await startHost(env)).url;
    await openPage(who);
  });
  team = await boardWith(pages, ['bob', 'carol']);
  general = (await teamOf('alice')).channels.find((c) => c.name === 'general').id;
  finance = await ok('alice', 'team_channel_create', { team, name: 'finance', topic: '', public: false, accounts: [BOB, CAROL] });
  for (const who of ['bob', 'carol'])
    await until(who, 'conversations', {}, (l) => l.some((c) => c.id === finance && c.active && c.members.includes(ALICE)), 'the private channel arrives', 120000);
  await reopenPages(pages, ['alice', 'bob', 'carol'], openPage);
});

after(() => stopAll(browser));

test('a ban the server cannot take yet: the question says they leave the channels too, and the people list and the channel\'s members show them as removing until every group has it', async () => {
  const alice = pages.alice;
  await alice.evaluate((t) => teamPageOpen(t), team);
  await row(alice, CAROL).locator('button[data-act="ban"]').waitFor({ timeout: 30000 });
  for (const path of SEND_PATHS) await admin('POST', '/faults', { path, status: 503, error: 'busy', count: 100000 });
  try {
    await row(alice, CAROL).locator('button[data-act="ban"]').click();
    const asked = await answerQuestion(alice, 'yes');
    await alice.waitForFunction(() => document.getElementById('team-note').textContent.includes('banned'), null, { timeout: 120000 });
    assert.equal(plain(asked.question), `Ban ${CAROL} from Board? They are removed from the workspace and its channels, and only an admin can add them again.`);
    assert.equal(await note(alice), `${CAROL} is banned. Removing them from the workspace and its channels…`);
    assert.equal(await alice.locator('#tp-err').textContent(), '');
    // The people list: carol's row says so and offers no action on her.
    assert.equal(await row(alice, CAROL).locator('.tag.removing').textContent(), 'removing…');
    assert.equal(await row(alice, CAROL).locator('button[data-act="ban"], button[data-act="remove"]').count(), 0);
    assert.ok((await teamOf('alice')).removing.includes(CAROL));
    // The private channel's members.
    await alice.evaluate(async (id) => { document.getElementById('dlg-team').close(); await openConv(id); wsConvOpen(true); }, finance);
    const member = alice.locator('#cv-people .person', { hasText: CAROL });
    await member.waitFor({ timeout: 30000 });
    assert.equal(await member.locator('.tag.removing').textContent(), 'removing…');
    assert.equal(await member.locator('button').count(), 0);
  } finally {
    await admin('DELETE', '/faults');
  }
  // Once the server takes posts again, every group gets it: nobody lists carol any more.
  await until('alice', 'teams', {}, (l) => l.find((t) => t.id === team).removing.length === 0, 'the removal is carried out', 180000);
  for (const id of [general, finance]) {
    await until('alice', 'conversations', {}, (l) => !l.find((c) => c.id === id).members.includes(CAROL), 'carol leaves the channel', 60000);
    await until('bob', 'conversations', {}, (l) => !l.find((c) => c.id === id).members.includes(CAROL), 'carol leaves the channel on bob\'s device', 60000);
    await until('carol', 'conversations', {}, (l) => l.find((c) => c.id === id).active === false, 'carol\'s device marks the channel', 60000);
    assert.equal((await convOf('carol', id)).alert, 'you were removed from this conversation');
  }
  // The note says what came of the ban, its page closed meanwhile.
  await alice.waitForFunction((t) => document.getElementById('team-note').textContent === t,
    `\u2068${CAROL}\u2069 is banned and removed from the workspace and its channels.`, { timeout: 60000 });
  await alice.evaluate(() => wsConvOpen(true));
  await alice.locator('#cv-people .person', { hasText: CAROL }).waitFor({ state: 'detached', timeout: 30000 });
  await alice.click('#cv-close');
  assert.deepEqual(alice.errors, []);
});

test('a removal: the question says they leave the workspace and its channels, and so does the note once it is done', async () => {
  const alice = pages.alice;
  await alice.evaluate((t) => teamPageOpen(t), team);
  await row(alice, BOB).locator('button[data-act="remove"]').click();
  const asked = await answerQuestion(alice, 'yes');
  // (the note of the ban before is still up: the wait is for bob's)
  await alice.waitForFunction((who) => {
    const text = document.getElementById('team-note').textContent;
    return text.includes(who) && text.includes('removed');
  }, BOB, { timeout: 120000 }).catch(async (e) => {
    throw new Error(`${e.message}; the note: ${await note(alice)}; removing: ${JSON.stringify((await teamOf('alice')).removing)}`);
  });
  assert.equal(plain(asked.question), `Remove ${BOB} from the workspace Board? They are removed from the workspace and its channels. Everyone sees that you did. They keep what they already received.`);
  assert.equal(await note(alice), `${BOB} is removed from the workspace and its channels.`);
  assert.equal(await row(alice, BOB).count(), 0);
  for (const id of [general, finance]) {
    assert.ok(!(await convOf('alice', id)).members.includes(BOB));
    await until('bob', 'conversations', {}, (l) => l.find((c) => c.id === id).active === false, 'bob\'s device marks the channel', 60000);
  }
  // no note of before in its place once his removal's events are in
  assert.equal(await note(alice), `${BOB} is removed from the workspace and its channels.`);
  assert.deepEqual(alice.errors, []);
});
