// The workspace pages' pure parts under Node: the copy of the role rules, initials and counted
// words, account completion, the channel directory's order, who may take over as owner, quiet
// hours and presence, clear-after times, the time presets, sizes and cuts of texts.
//
//   node --test teams-helpers.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { runScripts } from './page-scripts.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..');
const plain = (v) => JSON.parse(JSON.stringify(v));

// The four modules in one bare context without a page: their pure parts, as the modules export them.
function load() {
  const context = vm.createContext({ window: {}, navigator: { userAgent: 'node' }, Intl, Date, Math, console });
  runScripts(context, ['app.js', 'events.js', 'timeline.js', 'chat.js', 'teams.js', 'teams-roles.js', 'teams-people.js', 'teams-find.js']);
  return (name) => vm.runInContext(name, context);
}
const point = load();

const ME = 'me@zolt.test';
const ws = (role, roles, extra = {}) => ({ enforced: true, role, roles: { [ME]: role, ...roles }, ...extra });

test('grantable: what each role may give whom', () => {
  const grantable = point('grantable');
  const rows = [
    // [my role, target's role, other owners?, expected]
    ['owner', 'member', false, ['owner', 'admin', 'member', 'guest']],
    ['owner', 'admin', false, ['owner', 'admin', 'member', 'guest']],
    ['owner', 'guest', false, ['owner', 'admin', 'member', 'guest']],
    ['owner', 'owner', true, ['owner', 'admin', 'member', 'guest']],
    ['admin', 'member', false, ['member', 'guest']],
    ['admin', 'guest', false, ['member', 'guest']],
    ['admin', 'admin', false, []],
    ['admin', 'owner', false, []],
    ['member', 'guest', false, []],
    ['guest', 'member', false, []],
  ];
  for (const [mine, theirs, twoOwners, want] of rows) {
    const roles = { 'x@zolt.test': theirs };
    if (twoOwners) roles['z@zolt.test'] = 'owner';
    assert.deepEqual(plain(grantable(ws(mine, roles), 'x@zolt.test', ME)), want, mine + ' -> ' + theirs);
  }
  // nobody is offered a role in their own row, nor anything in a workspace without roles
  assert.deepEqual(plain(grantable(ws('owner', {}), ME, ME)), []);
  assert.deepEqual(plain(grantable({ enforced: false, roles: {} }, 'x@zolt.test', ME)), []);
  // the last owner keeps only "owner" as a choice: nothing could demote them
  const solo = { enforced: true, role: 'owner', roles: { 'x@zolt.test': 'owner' } };
  assert.deepEqual(plain(grantable(solo, 'x@zolt.test', ME)), ['owner']);
});

test('remove, ban, invite and create follow the roles and settings', () => {
  const mayRemove = point('rolesMayRemove');
  const mayBan = point('rolesMayBan');
  const canInvite = point('canInvite');
  const canCreate = point('canCreate');
  const old = { enforced: false, roles: {} };
  assert.equal(mayRemove(old, { account: 'x@zolt.test' }, ME), true);
  assert.equal(mayRemove(old, { account: ME }, ME), false);
  assert.equal(mayBan(old, { account: 'x@zolt.test' }, ME), false);
  for (const [mine, theirs, remove, ban] of [['owner', 'admin', true, true], ['admin', 'admin', false, false], ['admin', 'member', true, true], ['member', 'guest', false, false]]) {
    const t = ws(mine, { 'x@zolt.test': theirs });
    assert.equal(mayRemove(t, { account: 'x@zolt.test' }, ME), remove, mine + ' removes ' + theirs);
    assert.equal(mayBan(t, { account: 'x@zolt.test' }, ME), ban, mine + ' bans ' + theirs);
  }
  for (const [role, invite, want] of [['member', 'everyone', true], ['member', 'admins', false], ['admin', 'admins', true], ['guest', 'everyone', false]])
    assert.equal(canInvite(ws(role, {}, { settings: { invite } })), want, role + ' under ' + invite);
  assert.equal(canInvite(ws('member', {}, { settings: {} })), true);
  assert.equal(canCreate(ws('member', {}, { settings: { create_public: 'admins' } }), true), false);
  assert.equal(canCreate(ws('member', {}, { settings: { create_public: 'admins' } }), false), true);
  assert.equal(canCreate(old, true), true);
});

test('icon kinds from the base64 text, settings as sent, the audit window', () => {
  const iconKind = point('iconKind');
  for (const [b64, want] of [['/9j/4AAQ', 'image/jpeg'], ['iVBORw0K', 'image/png'], ['UklGRiQ', 'image/webp'], ['R0lGOD', null], ['', null]])
    assert.equal(iconKind(b64), want, b64);
  assert.deepEqual(plain(point('settingsOf')('admins', 'everyone', 'admins', '', ['a'])),
    { invite: 'admins', create_public: 'everyone', create_private: 'admins', default_ttl: null, default_channels: ['a'] });
  assert.equal(point('settingsOf')('everyone', 'everyone', 'everyone', '86400', []).default_ttl, 86400);
  const entries = Array.from({ length: 250 }, (_, i) => ({ ts: i }));
  const shown = plain(point('auditShown')(entries));
  assert.equal(shown.length, 200);
  assert.equal(shown[0].ts, 249);
  assert.equal(shown[199].ts, 50);
});

test('initials and counted words', () => {
  const initials = point('teamInitials');
  for (const [name, want] of [['Design team', 'DT'], ['acme', 'AC'], ['  ', '?'], ['', '?'], ['R&D-Lab', 'RD'], ['x', 'X'], ['über alles', 'ÜA'], ['🚀 Launch', 'LA']])
    assert.equal(initials(name), want, JSON.stringify(name));
  const plural = point('plural');
  assert.equal(plural(1, 'person', 'people'), '1 person');
  assert.equal(plural(0, 'person', 'people'), '0 people');
  assert.equal(plural(2, 'channel', 'channels'), '2 channels');
});

test('account completion: the entry typed, matches, what is already typed, taking one', () => {
  const suggest = point('acSuggest');
  const take = point('acTake');
  const known = ['ann@zolt.test', 'bob@zolt.test', 'bobby@other.test', 'carol@zolt.test', 'dave@zolt.test', 'eve@zolt.test', 'fay@zolt.test', 'gus@zolt.test', 'hal@zolt.test'];
  const names = { 'carol@zolt.test': 'Carol Bobbins' };
  const nameOf = (a) => names[a] || '';
  assert.deepEqual(plain(suggest('bo', known, nameOf)), ['bob@zolt.test', 'bobby@other.test', 'carol@zolt.test']);
  // two accounts typed: neither is offered again
  assert.deepEqual(plain(suggest('bob@zolt.test, carol@zolt.test; bo', known, nameOf)), ['bobby@other.test']);
  assert.deepEqual(plain(suggest('ann@zolt.test, ', known, nameOf)), []);
  assert.equal(suggest('p', Array.from({ length: 10 }, (_, i) => 'p' + i + '@zolt.test'), nameOf).length, 6);
  assert.deepEqual(plain(suggest('  BOBBY', known, nameOf)), ['bobby@other.test']);
  assert.equal(take('ann@zolt.test, bo', 'bob@zolt.test'), 'ann@zolt.test, bob@zolt.test, ');
  assert.equal(take('ann@zolt.test; bo', 'bob@zolt.test'), 'ann@zolt.test, bob@zolt.test, ');
  assert.equal(take('bo', 'bob@zolt.test'), 'bob@zolt.test, ');
});

test('the channel directory: filter, archived, order', () => {
  const rows = point('channelRowsOf');
  const ch = (name, over = {}) => ({ id: name, name, topic: '', public: true, archived: false, default: false, ...over });
  const list = [ch('random'), ch('general', { default: true }), ch('old', { archived: true }), ch('Alpha', { topic: 'the launch' }), ch('zeta')];
  assert.deepEqual(plain(rows(list, '', false)).map((c) => c.name), ['general', 'Alpha', 'random', 'zeta']);
  assert.deepEqual(plain(rows(list, '', true)).map((c) => c.name), ['general', 'Alpha', 'random', 'zeta', 'old']);
  assert.deepEqual(plain(rows(list, '#LAUNCH', false)).map((c) => c.name), ['Alpha']);
  assert.deepEqual(plain(rows(list, '#', false)).length, 4);
  assert.deepEqual(plain(rows(list, 'ol', false)), []);
});

test('a new owner is chosen among the others by role, never a guest or a banned account', () => {
  const pick = point('ownerCandidatesOf');
  const t = { members: [ME, 'g@zolt.test', 'b@zolt.test', 'm2@zolt.test', 'a@zolt.test', 'm1@zolt.test'],
    roles: { [ME]: 'owner', 'g@zolt.test': 'guest', 'a@zolt.test': 'admin', 'b@zolt.test': 'admin' }, banned: ['m2@zolt.test'] };
  assert.deepEqual(plain(pick(t, ME)).map((c) => c.account + ':' + c.role), ['a@zolt.test:admin', 'b@zolt.test:admin', 'm1@zolt.test:member']);
});

test('quiet hours wrap midnight; presence from focus and input', () => {
  const inQuiet = point('inQuiet');
  const night = { start_min: 22 * 60, end_min: 7 * 60 };
  for (const [minute, want] of [[23 * 60 + 30, true], [6 * 60 + 59, true], [7 * 60, false], [22 * 60, true], [21 * 60 + 59, false], [12 * 60, false]])
    assert.equal(inQuiet(night, minute), want, String(minute));
  assert.equal(inQuiet({ start_min: 9 * 60, end_min: 17 * 60 }, 12 * 60), true);
  assert.equal(inQuiet({ start_min: 9 * 60, end_min: 17 * 60 }, 17 * 60), false);
  assert.equal(inQuiet({ start_min: 600, end_min: 600 }, 600), false);
  assert.equal(inQuiet(null, 600), false);
  const now = point('presenceNow');
  assert.equal(now(night, 23 * 60, true, true, 0), 'dnd');
  assert.equal(now(night, 12 * 60, true, true, 0), 'active');
  assert.equal(now(null, 0, true, true, 10 * 60 * 1000), 'away');
  assert.equal(now(null, 0, true, false, 0), 'away');
  assert.equal(now(null, 0, false, true, 0), 'away');
});

test('statuses that passed their clear-after time do not show; the clear-after choices', () => {
  const shown = point('statusShown');
  assert.equal(shown({ status_emoji: '🌴', status_text: 'away ', status_until: null }, 1000), '🌴 away');
  assert.equal(shown({ status_emoji: '', status_text: 'lunch', status_until: 999 }, 1000), '');
  assert.equal(shown({ status_emoji: '', status_text: 'lunch', status_until: 1001 }, 1000), 'lunch');
  assert.equal(shown({ status_emoji: '', status_text: '', status_until: 0 }, 1000), '');
  const until = point('untilOf');
  const now = new Date(2026, 11, 16, 10, 30).getTime();
  assert.equal(until('', now), null);
  assert.equal(until('3600000', now), now + 3600000);
  assert.equal(until('604800000', now), now + 604800000);
  assert.equal(until('today', now), new Date(2026, 11, 16, 23, 59, 59, 0).getTime());
  const handle = point('groupHandle');
  assert.equal(handle('  @@Ops '), '@ops');
  assert.equal(handle('@Ops'), 'ops');
  const id = point('isWorkspaceId');
  assert.equal(id('a'.repeat(31)), false);
  assert.equal(id('a'.repeat(32)), true);
  assert.equal(id('A'.repeat(32)), false);
});

test('time presets: "Monday 9:00" a week ahead on a Monday, a day ahead on a Sunday', () => {
  const presets = point('presets');
  const monday = (ms) => plain(presets(ms)).find(([l]) => l === 'Monday 9:00')[1];
  const at = (y, m, d, h = 0, min = 0) => new Date(y, m, d, h, min).getTime();
  // 14 December 2026 is a Monday
  assert.equal(monday(at(2026, 11, 14, 8)), at(2026, 11, 21, 9));
  assert.equal(monday(at(2026, 11, 14, 10)), at(2026, 11, 21, 9));
  assert.equal(monday(at(2026, 11, 13, 22)), at(2026, 11, 14, 9));
  assert.equal(monday(at(2026, 11, 16, 12)), at(2026, 11, 21, 9));
  const list = plain(presets(at(2026, 11, 16, 12)));
  assert.deepEqual(list.map(([l]) => l), ['In 20 minutes', 'In 1 hour', 'In 3 hours', 'Tomorrow 9:00', 'Monday 9:00']);
  assert.equal(list[0][1], at(2026, 11, 16, 12, 20));
  assert.equal(list[3][1], at(2026, 11, 17, 9));
  const fieldOf = point('fieldOf');
  const readField = point('readField');
  assert.equal(fieldOf(at(2026, 0, 5, 7, 3)), '2026-01-05T07:03');
  assert.equal(readField('2026-01-05T07:03'), at(2026, 0, 5, 7, 3));
  assert.equal(readField(''), null);
  assert.equal(readField('tomorrow'), null);
});

test('sizes, links and cuts of texts', () => {
  const size = point('sizeText');
  for (const [n, want] of [[1048576, '1.0 MB'], [1536, '2 KB'], [1023, '1023 B'], [0, '0 B'], [1024, '1 KB']]) assert.equal(size(n), want, String(n));
  const linkOk = point('linkOk');
  for (const [url, want] of [['https://a.test/x', true], ['HTTP://A.TEST', true], ['ftp://a.test', false], ['https://a b', false], ['https://', false], ['javascript:alert(1)', false]])
    assert.equal(linkOk(url), want, url);
  const cut = point('cutUnits');
  const ell = point('cutEllipsis');
  assert.equal(cut('abc', 80), 'abc');
  // an emoji (two UTF-16 units) across the cut is left out whole, never halved
  const name = 'x'.repeat(79) + '📄.pdf';
  assert.equal(cut(name, 80), 'x'.repeat(79));
  assert.equal(cut('x'.repeat(78) + '📄.pdf', 80), 'x'.repeat(78) + '📄');
  for (let i = 0; i < 90; i++) {
    const s = cut('y'.repeat(i) + '😀'.repeat(50), 80);
    assert.ok(s.length <= 80 && !/[\ud800-\udbff]$/.test(s), String(i));
  }
  assert.equal(ell('z'.repeat(161), 160), 'z'.repeat(160) + '…');
  assert.equal(ell('z'.repeat(160), 160), 'z'.repeat(160));
});

test('events: heard in the order listened, a listener\'s promise waited for before the next, a failing one heard past, stopped by its answer', async () => {
  const context = vm.createContext({ console, setTimeout });
  runScripts(context, ['events.js']);
  const run = (code) => vm.runInContext(code, context);
  const heard = [];
  context.heard = heard;
  run(`
    on('conversation drawn', (c) => { heard.push('a ' + c.id); });
    on('conversation drawn', () => { throw new Error('its own failure'); });
    on('conversation drawn', async (c) => { await new Promise((r) => setTimeout(r, 20)); heard.push('b ' + c.id); });
    var stop = on('conversation drawn', (c) => { heard.push('c ' + c.id); });
    on('conversation drawn', () => Promise.reject(new Error('a refusal')));
    on('conversation drawn', (c) => { heard.push('d ' + c.id); });
  `);
  // The listeners that answer no promise before the first that does run before `emit` returns.
  const done = run("emit('conversation drawn', { id: 'x' })");
  assert.deepEqual(heard, ['a x']);
  await done;
  assert.deepEqual(heard, ['a x', 'b x', 'c x', 'd x']);
  run('stop()');
  await run("emit('conversation drawn', { id: 'y' })");
  assert.deepEqual(heard.slice(4), ['a y', 'b y', 'd y']);
  // An event nobody hears settles at once.
  assert.equal(await run("emit('pins changed', null)"), undefined);
});

test('services: undefined until a module provides one, the latest provided answers', () => {
  const context = vm.createContext({ console });
  runScripts(context, ['events.js']);
  const run = (code) => vm.runInContext(code, context);
  assert.equal(run("service('conversationName')"), undefined);
  run("provide('conversationName', (c) => 'first ' + c.id)");
  assert.equal(run("service('conversationName')({ id: 'k' })"), 'first k');
  run("provide('conversationName', (c) => 'second ' + c.id)");
  assert.equal(run("service('conversationName')({ id: 'k' })"), 'second k');
  assert.equal(run("service('muted')"), undefined);
});
