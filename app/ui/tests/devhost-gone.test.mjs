// Someone taken out of a workspace reads on nowhere while the owner is away, as the people meet it
// in their pages: four development hosts (alice, bob, carol, dave) and one loopback test server.
// alice owns the workspace, made bob an admin and the private #finance with carol and dave (bob
// is not in it); alice's host stops; bob removes dave from the people list while dave's device
// hears nothing from the server. Within seconds nobody lists dave in a channel, what bob and carol
// post 5 s later reaches everyone but dave, and the text dave wrote after his removal shows in his
// chat as not delivered, with the reason, once his device hears again.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-gone.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { boardWith, hostCommands, openHostPage, plain, reopenPages, serverAdmin, signInHosts, startHost, startRun, stopAll } from './devhost-hosts.mjs';
import { answerQuestion } from './questions.mjs';

const PEOPLE = ['alice', 'bob', 'carol', 'dave'];
const ID = Object.fromEntries(PEOPLE.map((p) => [p, p + '@zolt.test']));
const hosts = {};
const pages = {};
let browser;
let server;
let scratch;
let team;
let general;
let finance;

const { ok, until } = hostCommands(pages);

const admin = (method, path, body) => serverAdmin(server, method, path, body);

async function openPage(who) {
  pages[who] = await openHostPage(browser, hosts[who].url);
  return pages[who];
}

const bodies = (who, id) => ok(who, 'messages', { conversation: id }).then((l) => l.map((m) => m.body));

before(async () => {
  ({ scratch, server, browser } = await startRun('gone', PEOPLE.flatMap((p) => ['--account', `${ID[p]}:${p}-password`])));
  await signInHosts({ scratch, server }, pages, PEOPLE, async (who, env) => {
    hosts[who] = await startHost(env);
    await openPage(who);
  });
  team = await boardWith(pages, ['bob', 'carol', 'dave']);
  await ok('alice', 'team_set_role', { team, account: ID.bob, role: 'admin' });
  general = (await ok('alice', 'teams')).find((t) => t.id === team).channels.find((c) => c.name === 'general').id;
  finance = await ok('alice', 'team_channel_create', { team, name: 'finance', topic: '', public: false, accounts: [ID.carol, ID.dave] });
  for (const who of ['carol', 'dave'])
    await until(who, 'conversations', {}, (l) => l.some((c) => c.id === finance && c.active && c.members.length === 3), 'the private channel arrives', 120000);
  await until('bob', 'teams', {}, (l) => l.find((t) => t.id === team).role === 'admin', 'bob is an admin', 60000);
  await reopenPages(pages, ['bob', 'carol', 'dave'], openPage);
});

after(() => stopAll(browser));

test('the owner away, an admin removes someone: within seconds no channel holds them, later posts reach them nowhere, and their text after it shows as not delivered', async () => {
  // alice's device is gone.
  await pages.alice.context().close();
  const stopped = new Promise((r) => hosts.alice.proc.once('exit', r));
  hosts.alice.proc.kill('SIGTERM');
  await stopped;
  // dave's device hears nothing from the server for now.
  const daveDevice = (await ok('dave', 'status')).device;
  await admin('POST', '/faults', { path: '/v1/inbox', sender: daveDevice, status: 503, count: 100000 });

  const bob = pages.bob;
  await bob.evaluate((t) => teamPageOpen(t), team);
  const row = bob.locator(`#tp-people > li.tp-person[data-account="${ID.dave}"]`);
  await row.locator('button[data-act="remove"]').click();
  await answerQuestion(bob, 'yes');
  await bob.waitForFunction(() => document.getElementById('team-note').textContent.includes('removed'), null, { timeout: 60000 });
  const answered = Date.now();
  assert.equal(plain(await bob.locator('#team-note').textContent()), `${ID.dave} is removed from the workspace and its channels.`);

  // dave, whose page still shows #finance as his, writes there; it leaves and is answered.
  const dave = pages.dave;
  await dave.evaluate(async (id) => { await openConv(id); }, finance);
  await dave.waitForFunction((c) => current === c, finance);
  await dave.fill('#text', 'dave after his removal');
  await dave.press('#text', 'Enter');
  await until('dave', 'messages', { conversation: finance }, (l) => l.some((m) => m.body === 'dave after his removal' && m.mine), 'dave\'s text is sent', 30000);

  // Within 10 s of the answer nobody there lists him in a channel; carol took him out of #finance.
  for (const [who, id] of [['bob', general], ['carol', general], ['carol', finance]])
    await until(who, 'conversations', {}, (l) => !l.find((c) => c.id === id).members.includes(ID.dave), `${who} lists dave no more`, Math.max(1, answered + 10000 - Date.now()));
  assert.ok(!(await ok('carol', 'teams')).find((t) => t.id === team).members.includes(ID.dave));

  // 5 s after the answer, bob and carol post.
  await new Promise((r) => setTimeout(r, Math.max(0, answered + 5000 - Date.now())));
  await ok('bob', 'send_text', { conversation: general, text: 'bob five seconds on' });
  await ok('carol', 'send_text', { conversation: finance, text: 'carol five seconds on' });
  await until('carol', 'messages', { conversation: general }, (l) => l.some((m) => m.body === 'bob five seconds on'), 'bob\'s post reaches carol', 60000);

  // dave's device hears again: his channels are gone, and his text says it did not arrive.
  await admin('DELETE', '/faults');
  for (const id of [general, finance])
    await until('dave', 'conversations', {}, (l) => l.find((c) => c.id === id).active === false, 'dave\'s device marks the channel', 60000);
  const mine = dave.locator('#msgs li.msg.mine', { hasText: 'dave after his removal' });
  await mine.locator('.fail').waitFor({ timeout: 30000 });
  assert.equal(await mine.locator('.fail').textContent(), 'Not delivered: You were removed from this conversation before it was delivered.');
  assert.equal(await mine.locator('.ticks').count(), 0);
  assert.ok(!(await bodies('carol', finance)).includes('dave after his removal'));
  assert.ok(!(await bodies('dave', general)).includes('bob five seconds on'));
  assert.ok(!(await bodies('dave', finance)).includes('carol five seconds on'));
  for (const who of ['bob', 'carol', 'dave']) assert.deepEqual(pages[who].errors, [], who);
});
