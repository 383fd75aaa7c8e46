// Workspace mode's and the task console's pure logic under Node: mentions, notification levels,
// mutes, sidebar sections, the console's tree, ages and routing, quiet hours, keywords, sections,
// accounts, countdowns and the patch the account settings send.
//
//   node --test workspace-logic.test.mjs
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
const ME = 'alice@zolt.test';

// The shared page script and the two scripts in one bare context, signed in as alice, with the
// workspace preferences `prefs`.
function load(prefs = {}) {
  const store = new Map();
  const context = vm.createContext({
    window: { localStorage: { getItem: (k) => (store.has(k) ? store.get(k) : null), setItem: (k, v) => store.set(k, String(v)) } },
    navigator: { userAgent: 'node', platform: 'Linux' }, Intl, console, Math, Date, Array, Object, JSON, Set, Map,
    setTimeout, clearTimeout, setInterval, clearInterval,
  });
  runScripts(context, ['app.js', 'events.js', 'timeline.js', 'chat.js', 'workspace.js', 'workspace-popups.js', 'workspace-tasks.js', 'workspace-dialogs.js', 'console.js']);
  const run = (code) => vm.runInContext(code, context);
  context.__prefs = prefs;
  run(`me = { signed_in: true, account: '${ME}' }; wsState.ws = Object.assign({ enabled: true, default_direct: 'all', default_group: 'all',
    default_channel: 'mentions', people: {}, keywords: [], sections: [], systems: {}, updated: 0 }, __prefs);`);
  return { run, context };
}

test('mentions are found after a start, a blank or punctuation, never inside a word or an address', () => {
  const { run } = load();
  const find = run('wsFindMentions');
  const cases = [
    ['@bob hi', [['bob', null, 0]]],
    ['hi @bob', [['bob', null, 3]]],
    ['(@bob)', [['bob', null, 1]]],
    ['mail bob@zolt.test', []],
    ['a@@bob', []],
    ['x_@bob', []],
    ['@bob@zolt.test and @carol', [['bob', 'zolt.test', 0], ['carol', null, 19]]],
    ['@bob.smith-2_x.', [['bob.smith-2_x.', null, 0]]],
    ['@.bob @-x @_y', []],
    ['@bob@zolt.test.', [['bob', 'zolt.test', 0]]],
    ['@bob@-bad', [['bob', null, 0]]],
    ['@Élodie, @9lives', [['Élodie', null, 0], ['9lives', null, 9]]],
    ['@', []],
    ['email:@bob', [['bob', null, 6]]],
  ];
  for (const [text, want] of cases) {
    assert.deepEqual(plain(find(text)).map((m) => [m.name, m.home, m.start]), want, text);
  }
});

test('mentions resolve against the members: everybody, a member of any home, a group only when no member has its name', () => {
  const { run } = load();
  const resolve = run('wsResolveMention');
  const members = [ME, 'bob@zolt.test', 'ops@other.test', 'carol@other.test'];
  const groups = (n) => (['ops', 'infra'].includes(n) ? '@' + n : null);
  const cases = [
    ['here', null, '*'], ['everyone', null, '*'], ['Channel', null, '*'],
    ['BOB', null, 'bob@zolt.test'], ['carol', null, 'carol@other.test'],
    ['bob', 'zolt.test', 'bob@zolt.test'], ['bob', 'other.test', null], ['carol', 'OTHER.test', 'carol@other.test'],
    ['ops', null, 'ops@other.test'],   // a member has the name: the member, not the group
    ['infra', null, '@infra'],
    ['nobody', null, null],
    ['alice', null, ME],
    ['here', 'zolt.test', null],
  ];
  for (const [name, home, want] of cases) assert.equal(resolve(name, home, members, groups), want, name + '@' + home);
  assert.equal(resolve('infra', null, members, null), null, 'without the people script there are no groups');
});

test('the mentions sent are the distinct resolved values in order, at most 50', () => {
  const { run } = load();
  const members = [ME, 'bob@zolt.test', ...Array.from({ length: 60 }, (_, i) => 'u' + i + '@zolt.test')];
  run('convs = ' + JSON.stringify([{ id: 'c', members }]));
  const of = (text) => plain(run('wsMentionsOf')(text, { id: 'c', members }));
  assert.deepEqual(of('@bob @here @Bob @everyone @nobody @bob@zolt.test'), ['bob@zolt.test', '*']);
  const many = Array.from({ length: 60 }, (_, i) => '@u' + i).join(' ');
  const sent = of(many);
  assert.equal(sent.length, 50);
  assert.equal(sent[0], 'u0@zolt.test');
  assert.equal(sent[49], 'u49@zolt.test');
});

test('default notification levels: direct, group, and channels of 8 and 9 members', () => {
  const { run } = load({ default_direct: 'none', default_group: 'all', default_channel: 'mentions' });
  const level = run('wsDefaultLevel');
  const members = (n) => [ME, ...Array.from({ length: n - 1 }, (_, i) => 'p' + i + '@zolt.test')];
  const cases = [
    [{ kind: 'direct', members: members(2) }, 'none'],
    [{ kind: 'group', members: members(2) }, 'none'],
    [{ kind: 'group', members: members(3) }, 'all'],
    [{ kind: 'group', members: members(20) }, 'all'],
    [{ kind: 'channel', members: members(2) }, 'all'],
    [{ kind: 'channel', members: members(8) }, 'all'],
    [{ kind: 'channel', members: members(9) }, 'mentions'],
  ];
  for (const [c, want] of cases) assert.equal(level(c), want, c.kind + ' of ' + c.members.length);
  // The conversation's own level wins; without preferences everything is "all".
  assert.equal(run('wsLevel')({ kind: 'channel', members: members(9), prefs: { notify: 'none' } }), 'none');
  run('wsState.ws = null');
  assert.equal(level({ kind: 'channel', members: members(9) }), 'all');
});

test('mutes: a time in the past is not muted; from 2^53 on a mute lasts until unmuted', () => {
  const { run } = load();
  const muted = run('isMuted');
  const now = 1_800_000_000_000;
  for (const [until, want] of [[undefined, false], [0, false], [now - 1, false], [now, false], [now + 1, true], [18446744073709551615, true]]) {
    assert.equal(muted({ prefs: { mute_until: until } }, now), want, String(until));
  }
  const forever = run('wsUntilUnmuted');
  assert.equal(forever(9007199254740991), false);
  assert.equal(forever(9007199254740992), true);
  assert.equal(forever(18446744073709551615), true);
});

test('sections: each conversation goes to the first section that fits, in the section order, sorted', () => {
  const { run } = load({ sections: ['Ops', 'Later'], systems: { 'ci@zolt.test': { granted: 1, label: 'CI', notify: true } } });
  const c = (id, over) => ({ id, title: '', members: [ME, 'bob@zolt.test'], kind: 'direct', archived: false, last_ts: 0, prefs: {}, ...over });
  const list = [
    c('d1', { last_ts: 5 }),
    c('d2', { last_ts: 9, members: [ME, 'carol@zolt.test'] }),
    c('ch-b', { kind: 'channel', title: 'beta', members: [ME, 'bob@zolt.test', 'carol@zolt.test'] }),
    c('ch-a', { kind: 'channel', title: 'Alpha' }),
    c('star', { kind: 'channel', title: 'zed', prefs: { starred: true } }),
    c('ops', { prefs: { section: 'Ops' } }),
    c('gone', { prefs: { section: 'Removed section' } }),     // a section no longer in the list
    c('sys', { members: [ME, 'ci@zolt.test'] }),
    c('hid', { prefs: { hidden: true, starred: true } }),     // archived by the person wins over starred
    c('arch', { kind: 'channel', title: 'old', archived: true }),
  ];
  const place = (open) => plain(run('wsPlace')(list, open)).map((s) => [s.key, s.title, s.items.map((x) => x.id)]);
  assert.deepEqual(place(null), [
    ['starred', 'Starred', ['star']],
    ['u:Ops', 'Ops', ['ops']],
    ['u:Later', 'Later', []],
    ['channels', 'Channels', ['ch-a', 'ch-b']],
    ['direct', 'Direct messages', ['d2', 'd1', 'gone']],
    ['systems', 'Systems', ['sys']],
    ['archived', 'Archived', ['hid', 'arch']],
  ]);
  // The open conversation archived by the person stays where it was; empty Starred, Systems and
  // Archived are left out, empty Channels and user sections stay.
  const fewer = [c('d1', { prefs: { hidden: true } })];
  assert.deepEqual(plain(run('wsPlace')(fewer, 'd1')).map((s) => [s.key, s.items.length]),
    [['u:Ops', 0], ['u:Later', 0], ['channels', 0], ['direct', 1]]);
  // Once opened, a conversation keeps its section while it stays open, then moves.
  const d = [c('d1')];
  run('wsPlace')(d, 'd1');
  d[0].prefs = { starred: true };
  assert.deepEqual(plain(run('wsPlace')(d, 'd1')).find((s) => s.items.length).key, 'direct');
  assert.deepEqual(plain(run('wsPlace')(d, null)).find((s) => s.items.length).key, 'starred');
});

test('names: a channel gets "#" in workspace mode, others the members or "just you"', () => {
  const { run } = load();
  const name = run('convName');
  assert.equal(name({ kind: 'channel', title: 'dev', members: [ME] }), '#dev');
  assert.equal(name({ kind: 'group', title: '', members: [ME, 'bob@zolt.test', 'carol@zolt.test'] }), 'bob@zolt.test, carol@zolt.test');
  assert.equal(name({ kind: 'group', title: '', members: [ME] }), 'just you');
  run('wsState.ws.enabled = false');
  assert.equal(name({ kind: 'channel', title: 'dev', members: [ME] }), 'dev');
});

test('the mention popup: members by account start or name part, everyone words, at most 8, shared names as accounts', () => {
  const { run } = load();
  const c = { members: [ME, 'bob@zolt.test', 'bob@other.test', 'robert@zolt.test', ...Array.from({ length: 10 }, (_, i) => 'h' + i + '@zolt.test')] };
  const cand = (t) => plain(run('wsCandidates')(c, t)).map((x) => x.insert);
  assert.deepEqual(cand('bo'), ['bob@zolt.test', 'bob@other.test']);
  assert.deepEqual(cand('ber'), ['robert']);
  assert.deepEqual(cand('he'), ['here']);
  assert.deepEqual(cand('ch'), ['channel']);
  assert.equal(cand('').length, 8);
  assert.deepEqual(cand('alice'), []);
  const typed = run('wsTypedMention');
  assert.deepEqual(plain(typed('hi @bo')), { at: 3, token: 'bo' });
  assert.deepEqual(plain(typed('(@')), { at: 1, token: '' });
  assert.equal(typed('mail bob@zo'), null);
});

test('the quick switcher matches title, member or topic without a leading "#", best first, at most 30', () => {
  const { run } = load();
  const list = [
    { id: 'a', title: 'Deploys', members: [ME], topic: '', mentions: 0, unread: 1, last_ts: 1 },
    { id: 'b', title: 'x', members: [ME, 'deployer@zolt.test'], topic: '', mentions: 2, unread: 0, last_ts: 0 },
    { id: 'c', title: 'y', members: [ME], topic: 'all about deploying', mentions: 0, unread: 1, last_ts: 5 },
    { id: 'd', title: 'z', members: [ME], topic: '', mentions: 9, unread: 9, last_ts: 9 },
  ];
  assert.deepEqual(plain(run('wsSwitchMatches')(list, '  #DEPLOY ')).map((c) => c.id), ['b', 'c', 'a']);
  const many = Array.from({ length: 40 }, (_, i) => ({ id: String(i), title: 't' + i, members: [] }));
  assert.equal(run('wsSwitchMatches')(many, '').length, 30);
});

test('quiet hours over midnight are sent as minutes of the day; bad times are refused', () => {
  const { run } = load();
  const hm = run('wsHm');
  for (const [text, want] of [['22:00', 1320], ['07:00', 420], ['00:00', 0], ['23:59', 1439], ['7:05', 425],
    ['24:00', null], ['12:60', null], ['', null], ['noon', null]]) assert.equal(hm(text), want, text);
  assert.equal(run('wsMinToHm')(1320), '22:00');
  assert.equal(run('wsMinToHm')(420), '07:00');
});

test('keywords: split at commas and line breaks, trimmed, empty ones dropped, the first 50 kept', () => {
  const { run } = load();
  const kw = (t) => plain(run('wsKeywords')(t));
  assert.deepEqual(kw('deploy, outage,, deploy'), ['deploy', 'outage', 'deploy']);
  assert.deepEqual(kw(' a \n b\r\nc , '), ['a', 'b', 'c']);
  const fifty = kw(Array.from({ length: 60 }, (_, i) => 'k' + i).join(','));
  assert.equal(fifty.length, 50);
  assert.equal(fifty[49], 'k49');
});

test('sections: a name like a built-in title or an existing section is refused', () => {
  const { run } = load();
  const add = (list, name) => plain(run('wsSectionAdd')(list, name));
  assert.deepEqual(add(['Ops'], ' Later '), { sections: ['Ops', 'Later'] });
  for (const name of ['Ops', 'Channels', 'channels', 'Direct messages', 'Starred', 'Systems', 'archived']) {
    assert.deepEqual(add(['Ops'], name), { error: 'That section already exists.' }, name);
  }
  assert.deepEqual(add(['Ops'], '   '), { error: null });
});

test('accounts are split, lower-cased and completed with the own home', () => {
  const { run } = load();
  assert.deepEqual(plain(run('wsParseAccounts')(' Bob, carol@Other.test;dave  \n')), ['bob@zolt.test', 'carol@other.test', 'dave@zolt.test']);
  assert.deepEqual(plain(run('wsParseAccounts')(' , ')), []);
});

test('countdowns: hours and minutes, then minutes and two-digit seconds', () => {
  const { run } = load();
  const cd = run('wsCountdownText');
  for (const [ms, want] of [[7_260_000, 'expires in 2 h 1 min'], [3_600_000, 'expires in 1 h 0 min'], [3_599_999, 'expires in 59:59'],
    [65_000, 'expires in 1:05'], [999, 'expires in 0:00'], [-5, 'expires in 0:00']]) assert.equal(cd(ms), want, String(ms));
});

test('the account settings send only what changed, laid over the record as it stands now', () => {
  const { run } = load();
  const base = { enabled: true, default_direct: 'all', default_group: 'all', default_channel: 'mentions', people: { 'bob@zolt.test': 'never' },
    keywords: ['deploy'], dnd: null, sections: ['Ops'], systems: { 'ci@zolt.test': { granted: 1, label: 'CI', notify: true } }, updated: 5 };
  const form = { default_direct: 'all', default_group: 'none', default_channel: 'mentions', people: { 'bob@zolt.test': 'never', 'eve@zolt.test': 'always' },
    keywords: ['deploy'], dnd: { start_min: 1320, end_min: 420, except: [] }, systems: { 'ci@zolt.test': { granted: 1, label: 'CI', notify: false } } };
  // Meanwhile another device granted a system, added a rule and a keyword.
  const fresh = { ...base, people: { 'bob@zolt.test': 'never', 'zed@zolt.test': 'always' }, keywords: ['deploy', 'outage'],
    systems: { ...base.systems, 'bot@zolt.test': { granted: 2, label: 'Bot', notify: true } } };
  const patch = plain(run('wsAcctPatch')(base, form)(fresh));
  assert.deepEqual(Object.keys(patch).sort(), ['default_group', 'dnd', 'people', 'systems']);
  assert.equal(patch.default_group, 'none');
  assert.deepEqual(patch.dnd, { start_min: 1320, end_min: 420, except: [] });
  assert.deepEqual(patch.people, { 'bob@zolt.test': 'never', 'zed@zolt.test': 'always', 'eve@zolt.test': 'always' });
  assert.deepEqual(patch.systems, { 'ci@zolt.test': { granted: 1, label: 'CI', notify: false }, 'bot@zolt.test': { granted: 2, label: 'Bot', notify: true } });
  // Nothing changed: nothing is sent over the fresh record.
  const same = { default_direct: 'all', default_group: 'all', default_channel: 'mentions', people: base.people, keywords: base.keywords, dnd: null, systems: base.systems };
  assert.deepEqual(plain(run('wsAcctPatch')(base, same)(fresh)), {});
});

test('the console tree: roots, children in order, cycles and missing parents, folds and progress', () => {
  const { run } = load();
  const t = (id, parent, status = 'pending') => ({ id, parent, title: 'T ' + id, status });
  const rows = (tasks, folded = []) => plain(run('csVisible')(tasks, new Set(folded))).map((r) => [r.task.id, r.depth, r.kids, r.progress]);
  assert.deepEqual(rows([t('a'), t('b', 'a', 'done'), t('c', 'a', 'cancelled'), t('d', 'a'), t('e', 'missing'), t('f', 'f')]), [
    ['a', 0, true, '1/2'], ['b', 1, false, null], ['c', 1, false, null], ['d', 1, false, null], ['e', 0, false, null], ['f', 0, false, null],
  ]);
  assert.deepEqual(rows([t('a'), t('b', 'a'), t('c', 'b')], ['a']), [['a', 0, true, '0/1']]);
  // A cycle the backend left (it never should) shows each of its tasks once, after the roots.
  assert.deepEqual(rows([t('x', 'y'), t('y', 'x'), t('r')]).map((r) => [r[0], r[1]]), [['r', 0], ['x', 0], ['y', 1]]);
  assert.equal(run('csProgress')([]), null);
  assert.equal(run('csProgress')([t('1', null, 'cancelled')]), '0/0');
});

test('the console\'s ages, status texts, subtitle and placeholder', () => {
  const { run } = load();
  const age = run('csAge');
  const now = 1_800_000_000_000;
  for (const [ms, want] of [[0, ''], [now, 'now'], [now - 59_999, 'now'], [now - 60_000, '1m'], [now - 3_599_999, '59m'],
    [now - 3_600_000, '1h'], [now - 86_399_999, '23h'], [now - 86_400_000, '1d'], [now - 9 * 86_400_000, '9d'], [now + 5000, 'now']]) {
    assert.equal(age(ms, now), want, String(now - ms));
  }
  assert.deepEqual(plain(run('csStatus')('blocked')), ['⊘', 'blocked']);
  assert.deepEqual(plain(run('csStatus')('weird')), ['?', 'weird']);
  const tree = { ts: now - 120_000, host: 'ci', tasks: [{ status: 'running' }, { status: 'done' }, { status: 'running' }] };
  assert.equal(run('csSubtitle')(tree, now), 'ci · 3 tasks · 2 running · 1 done · updated 2m ago');
  assert.equal(run('csSubtitle')({ ts: now, host: '', tasks: [{ status: 'x' }] }, now), 'system · 1 task · 1 x · updated now ago');
  assert.equal(run('csSubtitle')(null), 'No task list from this system yet.');
  const ph = run('csPlaceholder');
  assert.equal(ph(null), 'Message the system, or /new <task>, /tasks');
  assert.equal(ph({ title: 'Ship it', thread: 'r1' }), 'Reply to "Ship it" · /sub <task> · /close');
  assert.equal(ph({ title: 'Ship it' }), 'Ask about "Ship it" · /new <task>');
  // Cut after 40 characters, never through the middle of one (39 letters then an emoji).
  const long = 'x'.repeat(39) + '🚀🚀';
  assert.equal(ph({ title: long }), 'Ask about "' + 'x'.repeat(39) + '🚀" · /new <task>');
});

test('the console routes what is typed by its command word and the selected task', () => {
  const { run } = load();
  const route = (entry, task) => plain(run('csRoute')(entry, task));
  const threaded = { id: 'T1', title: 'Build', thread: 'root1' };
  const bare = { id: 'T2', title: 'Lint' };
  const cases = [
    ['', null, { error: 'Type a command or a message.' }],
    ['   ', threaded, { error: 'Type a command or a message.' }],
    ['/tasks please now', threaded, { text: '/tasks', thread: null, task: null }],
    ['/TASKS', null, { text: '/tasks', thread: null, task: null }],
    ['/new', null, { error: 'Say what you want done after /new.' }],
    ['/new  ', threaded, { error: 'Say what you want done after /new.' }],
    ['/NEW fix the build', null, { text: '/NEW fix the build', thread: null, task: null }],
    ['/new fix it', threaded, { text: '/new fix it', thread: 'root1', task: threaded }],
    ['/new fix it', bare, { text: '/new fix it', thread: null, task: null }],
    ['/sub', threaded, { error: 'Say what the sub-task is after /sub.' }],
    ['/sub part two', null, { error: 'Select the task first: /sub works on the selected task.' }],
    ['/close', null, { error: 'Select the task first: /close works on the selected task.' }],
    ['/close', bare, { error: '"Lint" has no thread in this channel, so /close cannot reach it. Select a task that has one (shown with ⤷).' }],
    ['/Sub part two', threaded, { text: '/Sub part two', thread: 'root1', task: threaded }],
    ['/close', threaded, { text: '/close', thread: 'root1', task: threaded }],
    ['/status', threaded, { text: '/status', thread: null, task: null }],
    ['how is it going?', threaded, { text: 'how is it going?', thread: 'root1', task: threaded }],
    [' how is it going? ', bare, { text: '/re T2 how is it going?', thread: null, task: bare }],
    ['hello', null, { text: 'hello', thread: null, task: null }],
  ];
  for (const [entry, task, want] of cases) assert.deepEqual(route(entry, task), want, JSON.stringify([entry, task && task.id]));
});
