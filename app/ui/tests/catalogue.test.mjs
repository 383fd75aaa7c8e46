// The contract between the page and the command catalogue: every command a page script invokes
// is in the catalogue or in its one list of names not built yet, and the fake backend of the page
// tests answers only what the real dispatcher answers.
//
//   ZOLT_CATALOGUE=build/app/shell/catalogue.json node --test catalogue.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { catalogue, fakeBackend } from './catalogue.mjs';
import { answers, differences, PNG } from './answers.mjs';
import { answerMisfits, misfits } from './shapes.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..');
const commands = new Set(catalogue.commands.map((c) => c.name));
const notYet = new Set(catalogue.not_yet);

// name -> the page scripts that invoke it by a literal name
function invokedByPage() {
  const out = new Map();
  for (const file of readdirSync(ui).filter((f) => f.endsWith('.js')).sort()) {
    const text = readFileSync(join(ui, file), 'utf8');
    for (const m of text.matchAll(/\binvoke\(\s*(['"`])([^'"`]*)\1/g)) {
      if (!out.has(m[2])) out.set(m[2], []);
      if (!out.get(m[2]).includes(file)) out.get(m[2]).push(file);
    }
  }
  return out;
}

// The fake backend run in a bare context (with the page's globals it uses): its window, with
// `__fake` and the bridge.
function fakeWindow(seed = { signedIn: false, account: '', passwords: {}, convs: [], messages: {}, contacts: [] }) {
  const context = vm.createContext({ window: {}, atob, btoa, TextEncoder, setTimeout, clearTimeout });
  vm.runInContext(fakeBackend(seed), context);
  return context.window;
}

test('the catalogue names each command once and no name is both built and not built yet', () => {
  assert.equal(commands.size, catalogue.commands.length);
  assert.equal(notYet.size, catalogue.not_yet.length);
  assert.deepEqual(catalogue.not_yet.filter((n) => commands.has(n)), []);
  for (const c of catalogue.commands) {
    assert.match(c.name, /^[a-z][a-z0-9_]*$/);
    assert.ok(['alone', 'session', 'locked'].includes(c.runs), c.name + ': ' + c.runs);
  }
});

test('every command a page script invokes is in the catalogue or listed as not built yet', () => {
  const invoked = invokedByPage();
  assert.ok(invoked.has('status') && invoked.has('conversations'), 'the page scripts were read');
  const lacking = [...invoked].filter(([name]) => !commands.has(name) && !notYet.has(name))
    .map(([name, files]) => name + ' (' + files.join(', ') + ')');
  assert.deepEqual(lacking, []);
});

test('the not-yet list holds only names a page script still invokes', () => {
  const invoked = invokedByPage();
  assert.deepEqual(catalogue.not_yet.filter((n) => !invoked.has(n)), []);
});

test('the fake backend handles only commands of the catalogue and answers other names as the dispatcher does', async () => {
  const window = fakeWindow();
  const handled = [...window.__fake.handled];  // an array of the page's realm
  assert.ok(handled.includes('status'), 'the fake\'s handlers were read');
  assert.deepEqual(handled.filter((n) => !commands.has(n)), []);
  // Every built command a page script invokes has its handler, so no page path meets a gap the
  // real dispatcher does not have.
  const invoked = invokedByPage();
  assert.deepEqual([...invoked.keys()].filter((n) => commands.has(n) && !handled.includes(n)), []);
  // Its stand-ins of commands not built yet are for names of the not-yet list only.
  const later = [...window.__fake.later];
  assert.ok(Array.isArray(later), 'the fake\'s stand-ins were read');
  assert.deepEqual(later.filter((n) => !notYet.has(n)), []);
  assert.deepEqual(later.filter((n) => handled.includes(n)), []);
  const answer = (name) => window.__ZOLT__.invoke(name, {}).then(() => 'resolved', (e) => [e.code, e.text, String(e)]);
  for (const name of catalogue.not_yet) {
    const text = name + ' is not available in this version yet';
    assert.deepEqual(await answer(name), ['not_yet', text, text]);
  }
  assert.deepEqual(await answer('Status'), ['unknown_command', 'Command Status not found', 'Command Status not found']);
  assert.deepEqual(await answer('status '), ['unknown_command', 'Command status  not found', 'Command status  not found']);
  assert.equal(await answer('status'), 'resolved');
  // a failure a test gives it keeps its code, one the dispatcher never gives is refused
  window.__fake.fail.status = { code: 'queued', text: 'waiting' };
  assert.deepEqual(await answer('status'), ['queued', 'waiting', 'waiting']);
  window.__fake.fail.status = { code: 'queud', text: 'waiting' };
  assert.equal((await answer('status'))[0], 'invalid');
});

test('the fake backend gives the answers the dispatcher gives, and fails as it fails', async () => {
  const ALICE = 'alice@zolt.test';
  const BOB = 'bob@zolt.test';
  const chat = 'a'.repeat(32);
  const gif = { id: 'g1', w: 498, h: 280, preview: '/v1/gifs/media/wave-p.01', mp4: '/v1/gifs/media/wave.02', gif: null, title: 'waving cat' };
  const text = { id: '1'.repeat(16), from: ALICE + '/desktop-abc123', body: 'react to me', ts: 1, mine: true, reactions: {}, delivered: {}, read_by: {} };
  const received = { id: '2'.repeat(16), from: BOB + '/desk-1', body: '[file: report.bin]', ts: 2, mine: false, reactions: {}, delivered: {}, read_by: {},
    att: { id: 'b'.repeat(64), key: '', digest: 'd', name: 'report.bin', mime: 'application/octet-stream', size: 70, ct: 113, expires: 0, downloaded: false, owner: false } };
  const window = fakeWindow({
    signedIn: true, account: ALICE, passwords: {}, contacts: [],
    convs: [{ id: chat, title: 'answers', members: [ALICE, BOB], unread: 0, alert: null, active: true, ttl: null, kind: 'group', prefs: { hidden: false } }],
    messages: { [chat]: [text, received] }, files: { [received.att.id]: PNG },
    gifResults: [gif], gifMedia: { [gif.mp4]: 'AAAAGGZ0eXBtcDQyAAAAAG1wNDJpc29t' },
  });
  const invoke = (command, args) => window.__ZOLT__.invoke(command, args);
  const f = {
    chat, text, received, invoke,
    gif: async () => (await invoke('gif_search', { q: 'waving cat' })).results[0],
    offline: (on) => { window.__fake.st.offline = on ? 'server error 503: busy' : null; },
  };
  const wrong = [];
  for (const a of answers) {
    f.offline(!!a.offline);
    const what = `${a.command} (${a.case})`;
    let r;
    try { r = { value: await invoke(a.command, await a.args(f)) }; } catch (e) { r = { error: e.text, code: e.code }; }
    if ('error' in a) {
      if (r.error !== a.error || r.code !== a.code) {
        wrong.push(`${what}: ${JSON.stringify(r).slice(0, 300)}, not the failure ${JSON.stringify([a.code, a.error])}`);
      }
    } else if ('error' in r) {
      wrong.push(`${what}: failed with ${JSON.stringify(r.error)}`);
    } else {
      // as the dispatcher answered it, and in the shape the catalogue declares
      wrong.push(...differences(a.value, r.value, what), ...answerMisfits(catalogue, a.command, r.value, what));
    }
  }
  assert.deepEqual(wrong, []);
});

// What the shape check of answers must refuse: each answer beside its command's declared result.
const message = { id: '1'.repeat(16), from: 'alice@zolt.test/desk', body: 'hi', ts: 1, mine: true };
const misshapen = [
  ['a required key left out', 'send_message', { ...message, mine: undefined }, /no mine \(Message\)/],
  ['a key the record does not have', 'send_message', { ...message, sender: 'alice' }, /sender, a key Message does not have/],
  ['a number as its text', 'outbox_list', [{ id: 'o', conversation: 'c', created: '1', tries: 0, error: null, text: 't', name: null, mime: null, size: null }], /\[0\]\.created: "1" is not a number/],
  ['null where the record is', 'status', null, /null is not an object \(StatusInfo\)/],
  ['a value where the command answers null', 'mark_read', true, /answers null/],
  ['text where raw bytes come', 'attachment_read', 'aGk=', /is not raw bytes/],
  ['a text where a flag or null is', 'receipts_get', { delivered: true, read: false, conversations: { c: { delivered: 'yes', read: null } }, updated: 0 }, /conversations\["c"\]\.delivered: "yes" is not a boolean/],
  ['a word outside its words', 'update_status', { state: 'done' }, /state: "done" is none of disabled, idle/],
];

test('an answer outside the shape its command declares is refused, in the place it differs', () => {
  for (const [what, command, value, where] of misshapen) {
    const found = answerMisfits(catalogue, command, JSON.parse(JSON.stringify(value) ?? 'null'));
    assert.ok(found.some((d) => where.test(d)), what + ': ' + JSON.stringify(found));
  }
  // and what the dispatcher writes passes
  assert.deepEqual(answerMisfits(catalogue, 'send_message', message), []);
  assert.deepEqual(answerMisfits(catalogue, 'attachment_read', new ArrayBuffer(2)), []);
  assert.deepEqual(misfits({ nullable: { list: 'string' } }, null, catalogue.shapes), []);
});
