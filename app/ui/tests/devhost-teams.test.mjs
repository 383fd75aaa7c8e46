// Workspaces end to end over development hosts (alice, bob, carol and dan) and one loopback test
// server, driven from their pages' bridges: a channel creation cut short by SIGKILL leaves nothing
// half made once the host is started again; a conversation the selected workspace's list hides is
// never unread without a sign.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-teams.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { hostCommands, hostPage, signInHosts, startHost, startRun, stopAll } from './devhost-hosts.mjs';

const hosts = {};
const procs = {};
const envs = {};
const pages = {};
let browser;
let server;
let scratch;

async function openHost(who) {
  ({ url: hosts[who], proc: procs[who] } = await startHost(envs[who]));
  pages[who] = await hostPage(browser, hosts[who]);
}

// A command through the page's bridge: { value } or { error } with the rejection's text.
const { call, ok, until } = hostCommands(pages);



const admin = (path, body, method = 'POST') => fetch(server.admin + path, {
  method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
}).then((r) => assert.equal(r.status, 200));

const channelsNamed = (list, title) => list.filter((c) => c.kind === 'channel' && c.title === title);

before(async () => {
  const people = ['alice', 'bob', 'carol', 'dan'];
  ({ scratch, server, browser } = await startRun('teams', people.flatMap((u) => ['--account', `${u}@zolt.test:${u}-password`])));
  await signInHosts({ scratch, server }, pages, people, openHost, envs);
});

after(() => stopAll(browser));

test('a channel creation cut short by SIGKILL is finished once after the restart, nothing half made', async () => {
  const team = (await ok('alice', 'team_create', { name: 'Ops', topic: '', accounts: ['bob@zolt.test'] })).id;
  await until('bob', 'team', { team }, (v) => v?.channels?.some((c) => c.name === 'general' && c.joined), 'bob is in general');

  // Every send hangs, so the host dies in the middle of the creation, its new group already saved.
  for (const path of ['/v1/send', '/v1/sealed/send'])
    await admin('/faults', { path, count: 50, action: 'delay', delay_ms: 20000 });
  await pages.alice.evaluate((t) => {
    window.__ZOLT__.invoke('team_channel_create', { team: t, name: 'plans', topic: '', public: false, accounts: ['bob@zolt.test'] }).catch(() => {});
  }, team);
  await until('alice', 'conversations', {}, (l) => channelsNamed(l, 'plans').length === 1, 'the new group is saved');
  const ended = new Promise((res) => procs.alice.once('exit', res));
  procs.alice.kill('SIGKILL');
  await ended;
  await admin('/faults', undefined, 'DELETE');
  await pages.alice.context().close();

  await openHost('alice');
  assert.equal((await ok('alice', 'status')).signed_in, true);
  // The channel was kept from its start: the rounds after the restart finish it, once, and it is
  // whole on both sides; the workspace is whole.
  const whole = (l) => channelsNamed(l, 'plans').length === 1 && channelsNamed(l, 'plans')[0].members.length === 2;
  await until('alice', 'conversations', {}, whole, 'the cut channel is finished');
  const plans = channelsNamed(await ok('alice', 'conversations'), 'plans')[0].id;
  await until('bob', 'conversations', {}, (l) => l.some((c) => c.id === plans && c.active), 'bob is in the finished channel');
  await until('alice', 'conversation_waiting', { conversation: plans }, (w) => w === null, 'the channel waits for nothing');
  const view = await ok('alice', 'team', { team });
  assert.ok(view.channels.some((c) => c.name === 'general' && c.joined));
  assert.equal(view.channels.filter((c) => c.name === 'plans' && c.joined).length, 1);
  assert.equal(channelsNamed(await ok('bob', 'conversations'), 'plans').length, 1);
});

// The list's filter keeps, under a selected workspace, its channels and the chats with its
// members; whatever else is unread shows as the switcher's dot and its words for screen readers.
test('a chat the selected workspace hides still shows that it is unread', async () => {
  const ALICE = 'alice@zolt.test';
  const BOB = 'bob@zolt.test';
  // Before the workspace: a chat with carol, who is in no workspace, and a group with bob and carol.
  const withCarol = await ok('carol', 'start_conversation', { accounts: [ALICE], title: '' });
  const group = await ok('alice', 'start_conversation', { accounts: [BOB, 'carol@zolt.test'], title: 'Trip' });
  await until('alice', 'conversations', {}, (l) => l.some((c) => c.id === withCarol), 'carol\'s chat arrives');
  await until('carol', 'conversations', {}, (l) => l.some((c) => c.id === group), 'the group reaches carol');

  // A workspace made on the page: it is selected, in workspace mode.
  const page = pages.alice;
  await page.reload();
  await page.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  if (await page.locator('#dlg-join[open]').count()) await page.click('#jn-cancel');
  await page.click('#btn-new');
  await page.click('#team-menu button:has-text("New workspace")');
  await page.fill('#nt-name', 'Lab');
  await page.fill('#nt-who', 'bob');
  await page.click('#nt-go');
  await page.locator('#dlg-newteam').waitFor({ state: 'hidden', timeout: 120000 });
  const lab = await (await page.waitForFunction(() => {
    const sel = teamSel;
    return sel && teamById(sel)?.name === 'Lab' ? sel : null;
  }, null, { timeout: 60000 })).jsonValue();
  assert.match(lab, /^[0-9a-f]{32}$/);
  const unreadSign = () => page.evaluate(() => ({
    dot: !document.getElementById('team-sw-dot').classList.contains('hidden'),
    sr: document.getElementById('team-sw-sr').textContent,
  }));
  const settle = async (id) => {
    await ok('alice', 'mark_read', { conversation: id });
    await page.evaluate(() => refreshList());
    await page.waitForFunction(() => document.getElementById('team-sw-dot').classList.contains('hidden'), null, { timeout: 30000 });
  };
  await settle(withCarol);
  await settle(group);
  const hidden = (id) => page.evaluate((c) => !teamShows(convById(c)), id);
  assert.equal(await hidden(withCarol), true, 'the filter hides the chat with someone outside the workspace');
  assert.equal(await hidden(group), true, 'the filter hides the group');

  const cases = [
    { what: 'a direct chat with someone outside the workspace', send: () => ok('carol', 'send_text', { conversation: withCarol, text: 'are you there?' }), id: () => withCarol },
    { what: 'a group', send: () => ok('bob', 'send_text', { conversation: group, text: 'tickets booked' }), id: () => group },
    {
      what: 'a new contact\'s first message',
      send: async () => {
        const id = await ok('dan', 'start_conversation', { accounts: [ALICE], title: '' });
        await ok('dan', 'send_text', { conversation: id, text: 'hello, we have not met' });
        cases[2].conv = id;
      },
      id: () => cases[2].conv,
    },
  ];
  for (const c of cases) {
    await c.send();
    await page.waitForFunction(() => !document.getElementById('team-sw-dot').classList.contains('hidden'), null, { timeout: 90000 })
      .catch(() => {});
    const sign = await unreadSign();
    assert.equal(sign.dot, true, `${c.what}: the switcher shows a dot`);
    assert.match(sign.sr, /, unread outside this workspace$/, `${c.what}: and says so`);
    assert.equal(await hidden(c.id()), true, `${c.what}: the list's filter still holds`);
    await settle(c.id());
  }
});
