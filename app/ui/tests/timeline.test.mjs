// The open chat's window (timeline.js) under Node, over a stand-in for the `messages` read that
// answers as the backend does: opening at the newest page and around a message, paging both ways
// with one request at a time in each, letting go at both ends, patching by id, live messages at
// and away from the end, and reads answered after the window was opened anew.
//
//   node --test timeline.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { runScripts } from './page-scripts.mjs';

const hex = (k) => k.toString(16).padStart(16, '0');
const range = (from, to) => Array.from({ length: to - from }, (_, k) => hex(from + k));
const C = 'c'.repeat(32);

// A chat of `n` texts and the reads asked of it; with `hold`, each read waits for `release`.
function chat(n) {
  const list = Array.from({ length: n }, (_, k) => ({ id: hex(k), from: 'bob@zolt.test/x', body: 'text ' + k, ts: k, mine: false }));
  const asked = [];
  const held = [];
  const state = { hold: false, fail: null };
  const answer = (args) => {
    if (state.fail) {
      const f = state.fail(args);
      if (f) throw f;
    }
    assert.equal(args.conversation, C);
    if (args.ids) return list.filter((m) => args.ids.includes(m.id));
    const place = (id) => {
      const i = list.findIndex((m) => m.id === id);
      if (i < 0) throw { code: 'not_found', text: 'no such message' };
      return i;
    };
    const limit = args.limit;
    if (args.around) {
      const i = place(args.around);
      const half = (limit - 1) / 2;
      return list.slice(Math.max(0, i - half), i + half + 1);
    }
    if (args.before) {
      const i = place(args.before);
      return list.slice(Math.max(0, i - limit), i);
    }
    if (args.after) {
      const i = place(args.after);
      return list.slice(i + 1, i + 1 + limit);
    }
    return list.slice(Math.max(0, list.length - limit));
  };
  const read = (args) => {
    args = JSON.parse(JSON.stringify(args));
    asked.push(args);
    const copy = () => JSON.parse(JSON.stringify(answer(args)));
    if (!state.hold) return Promise.resolve().then(copy);
    return new Promise((resolve, reject) => held.push(() => { try { resolve(copy()); } catch (e) { reject(e); } }));
  };
  const release = async () => {
    while (held.length) held.shift()();
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  return { list, asked, held, state, read, release };
}

// timeline.js as the page reads it (over the backend module), with the changes it says kept.
function timeline(backing, options = {}) {
  const context = vm.createContext({ window: {}, navigator: { userAgent: 'node' }, Intl, console, Promise, JSON, Map, Set, Math });
  runScripts(context, ['app.js', 'backend.js', 'timeline.js']);
  const Timeline = vm.runInContext('Timeline', context);
  const tl = new Timeline({ read: backing.read, ...options });
  const changes = [];
  tl.onChange((c) => { changes.push(JSON.parse(JSON.stringify(c))); return options.drawing ? options.drawing(c) : undefined; });
  return { tl, changes, ids: () => tl.rows.map((m) => m.id), kinds: () => changes.map((c) => c.kind) };
}

const settle = async () => { for (let i = 0; i < 10; i++) await Promise.resolve(); };

test('opened at the newest page: one read, the rows, older ones left to page, at the live end and following', async () => {
  const b = chat(500);
  const { tl, changes, ids } = timeline(b);
  assert.equal(await tl.load(C), true);
  assert.deepEqual(b.asked, [{ conversation: C, limit: 50 }]);
  assert.deepEqual(ids(), range(450, 500));
  assert.equal(changes.length, 1);
  assert.equal(changes[0].kind, 'reset');
  assert.equal(changes[0].at, null);
  assert.deepEqual(changes[0].rows.map((m) => m.id), range(450, 500));
  assert.deepEqual([tl.canPaginate('older'), tl.canPaginate('newer'), tl.atLiveEnd, tl.following], [true, false, true, true]);
  // A chat of fewer than a page holds its first message: nothing older to ask for.
  const small = chat(20);
  const s = timeline(small);
  await s.tl.load(C);
  assert.deepEqual([s.tl.canPaginate('older'), s.tl.canPaginate('newer')], [false, false]);
  assert.equal(await s.tl.paginate('older'), false);
  assert.equal(small.asked.length, 1);
});

test('opened around a message: a page above and below in one read, then older and newer pages from its ends, back to the live end', async () => {
  const b = chat(400);
  const { tl, changes, ids } = timeline(b, { keep: 1000 });
  assert.equal(await tl.load(C, { at: hex(200), offset: 30 }), true);
  assert.deepEqual(b.asked, [{ conversation: C, around: hex(200), limit: 101 }]);
  assert.deepEqual(ids(), range(150, 251));
  assert.deepEqual([changes[0].at, changes[0].offset], [hex(200), 30]);
  assert.deepEqual([tl.canPaginate('older'), tl.canPaginate('newer'), tl.atLiveEnd, tl.following], [true, true, false, false]);

  assert.equal(await tl.paginate('older'), true);
  assert.deepEqual(b.asked.at(-1), { conversation: C, before: hex(150), limit: 50 });
  assert.deepEqual(changes.at(-1), { ...changes.at(-1), kind: 'insert', end: 'older' });
  assert.deepEqual(changes.at(-1).rows.map((m) => m.id), range(100, 150));
  for (const [from, to] of [[251, 301], [301, 351], [351, 400]]) {
    assert.equal(await tl.paginate('newer'), true);
    assert.deepEqual(b.asked.at(-1), { conversation: C, after: hex(from - 1), limit: 50 });
    assert.deepEqual(ids().slice(-(to - from)), range(from, to));
  }
  // The last page was short: the window holds the newest message again.
  assert.deepEqual(changes.at(-1), { kind: 'end', live: true });
  assert.deepEqual([tl.canPaginate('newer'), tl.atLiveEnd], [false, true]);
  assert.deepEqual(ids(), range(100, 400));
  // Older pages down to the chat's first message; a full page may have more before it, an empty
  // one says there is none, and nothing more is asked.
  assert.equal(await tl.paginate('older'), true);
  assert.equal(await tl.paginate('older'), true);
  assert.equal(tl.canPaginate('older'), true);
  assert.equal(await tl.paginate('older'), false);
  assert.deepEqual(b.asked.at(-1), { conversation: C, before: hex(0), limit: 50 });
  assert.equal(tl.canPaginate('older'), false);
  const n = b.asked.length;
  assert.equal(await tl.paginate('older'), false);
  assert.equal(b.asked.length, n);
  assert.deepEqual(ids(), range(0, 400));
  // Near the chat's start, nothing is older than what the jump read.
  const c = timeline(chat(400));
  await c.tl.load(C, { at: hex(7) });
  assert.deepEqual(c.ids(), range(0, 58));
  assert.equal(c.tl.canPaginate('older'), false);
  // A message the chat does not hold: false, and the window is as it was.
  assert.equal(await tl.load(C, { at: 'f'.repeat(16) }), false);
  assert.deepEqual(ids(), range(0, 400));
});

test('one request at a time in each direction: asked again while one runs it answers that one, until its rows are drawn', async () => {
  const b = chat(1000);
  /** @type {Array<() => void>} */
  const drawing = [];
  let holdDrawing = false;
  const { tl, ids } = timeline(b, { keep: 1000, drawing: (c) => (holdDrawing && c.kind === 'insert' ? new Promise((r) => drawing.push(r)) : undefined) });
  await tl.load(C, { at: hex(500) });
  b.state.hold = true;
  const older = tl.paginate('older');
  const again = tl.paginate('older');
  const newer = tl.paginate('newer');
  assert.equal(again, older);
  assert.notEqual(newer, older);
  assert.deepEqual(b.asked.slice(1), [{ conversation: C, before: hex(450), limit: 50 }, { conversation: C, after: hex(550), limit: 50 }]);
  // Answered, but not yet drawn: the direction still has its one request.
  holdDrawing = true;
  await b.release();
  assert.equal(drawing.length, 2);
  assert.equal(tl.paginate('older'), older);
  assert.equal(b.asked.length, 3);
  drawing.splice(0).forEach((r) => r());
  assert.equal(await older, true);
  assert.equal(await newer, true);
  holdDrawing = false;
  // The next one starts from the rows the last one brought.
  const next = tl.paginate('older');
  assert.notEqual(next, older);
  assert.deepEqual(b.asked.at(-1), { conversation: C, before: hex(400), limit: 50 });
  await b.release();
  await next;
  assert.deepEqual(ids(), range(350, 601));
});

test('rows past the kept window go at the other end from the page read, only those out of sight; let go at the newer end, the window leaves the live end', async () => {
  const b = chat(1000);
  let sight = Infinity;  // how many rows at an end are out of sight
  const far = (end, excess) => Math.min(excess, sight);
  const { tl, changes, ids } = timeline(b, { page: 10, keep: 25, far });
  await tl.load(C);
  assert.deepEqual(ids(), range(990, 1000));
  await tl.paginate('older');
  await tl.paginate('older');
  assert.equal(ids().length, 25);
  // The newest went: the window is away from the live end, and the view no longer follows it.
  const drop = changes.find((c) => c.kind === 'drop');
  assert.deepEqual(drop, { kind: 'drop', end: 'newer', ids: range(995, 1000) });
  assert.deepEqual(changes.filter((c) => c.kind === 'end'), [{ kind: 'end', live: false }]);
  assert.deepEqual([tl.atLiveEnd, tl.following, tl.canPaginate('newer')], [false, false, true]);
  assert.deepEqual(ids(), range(970, 995));
  // Paged down again: the oldest go, and older ones may be read again.
  await tl.paginate('newer');
  assert.deepEqual(changes.at(-1), { kind: 'drop', end: 'older', ids: range(970, 975) });
  assert.deepEqual(ids(), range(975, 1000));
  assert.equal(tl.canPaginate('older'), true);
  // In sight nothing goes, however many rows the window holds.
  sight = 0;
  await tl.paginate('older');
  assert.deepEqual(ids(), range(965, 1000));
  // unpaginate by hand, at either end
  tl.unpaginate('older', 3);
  tl.unpaginate('newer', 2);
  assert.deepEqual(ids(), range(968, 998));
});

test('patched by id in one read: changed rows and the replies quoting them drawn again, gone ones dropped, the rest left', async () => {
  const b = chat(100);
  b.list[97].reply = { id: hex(95), from: 'bob@zolt.test', preview: 'text 95' };
  const { tl, changes, ids } = timeline(b);
  await tl.load(C);
  b.list[95].reactions = { 'bob@zolt.test': { emoji: '👍', ts: 1 } };
  b.list[97].reply.preview = 'edited';
  b.list.splice(98, 1);  // deleted
  const n = changes.length;
  await tl.patch([hex(95), hex(98), hex(96), hex(3), hex(95)]);
  assert.deepEqual(b.asked.at(-1), { conversation: C, ids: [hex(95), hex(98), hex(96), hex(3), hex(97)] });
  assert.equal(b.asked.length, 2);
  const seen = changes.slice(n);
  assert.deepEqual(seen.map((c) => c.kind), ['drop', 'replace']);
  assert.deepEqual(seen[0].ids, [hex(98)]);
  assert.deepEqual(seen[1].rows.map((m) => m.id), [hex(95), hex(97)]);
  assert.equal(tl.get(hex(95)).reactions['bob@zolt.test'].emoji, '👍');
  assert.equal(ids().includes(hex(3)), false);
  assert.equal(ids().length, 49);
  // Nothing changed: nothing drawn, unless forced.
  await tl.patch([hex(96)]);
  assert.equal(changes.length, n + 2);
  await tl.patch([hex(96)], { force: true });
  assert.deepEqual(changes.at(-1).rows.map((m) => m.id), [hex(96)]);
  // A read that fails leaves the window as it was.
  b.state.fail = (a) => (a.ids ? { code: 'storage', text: 'disk' } : null);
  await tl.patch([hex(95)]);
  assert.equal(changes.length, n + 3);
});

test('a live message at the end joins it; away from the end, or scrolled away, it is counted as missed; following again sees them', async () => {
  const b = chat(300);
  const { tl, changes, ids } = timeline(b);
  await tl.load(C);
  const live = (k) => ({ id: 'e' + hex(k).slice(1), from: 'bob@zolt.test/x', body: 'live ' + k, ts: 1e6 + k, mine: false });
  // at the end, following
  assert.equal(tl.take(live(1)), 'drawn');
  assert.deepEqual(changes.at(-1), { kind: 'insert', end: 'newer', rows: [live(1)], live: true });
  assert.equal(tl.missed, 0);
  // the same message again: drawn again only when it changed
  const n = changes.length;
  assert.equal(tl.take(live(1)), 'replaced');
  assert.equal(changes.length, n);
  assert.equal(tl.take({ ...live(1), body: 'changed' }), 'replaced');
  assert.equal(changes.at(-1).kind, 'replace');
  // at the end, but the person scrolled away: drawn, and missed
  tl.follow(false);
  assert.equal(tl.take(live(2)), 'drawn');
  assert.equal(tl.missed, 1);
  assert.deepEqual(changes.at(-1), { kind: 'missed', count: 1 });
  assert.equal(tl.follow(true), true);
  assert.equal(tl.missed, 0);
  assert.deepEqual(changes.slice(-2), [{ kind: 'missed', count: 0 }, { kind: 'follow', on: true }]);
  // away from the live end: nothing drawn, counted; one's own waits for the newest page
  await tl.load(C, { at: hex(100) });
  const held = ids();
  assert.equal(tl.take(live(3)), 'missed');
  assert.equal(tl.take(live(4)), 'missed');
  assert.equal(tl.take(live(5), { own: true }), 'away');
  assert.deepEqual([ids(), tl.missed], [held, 2]);
  // following is only at the live end
  assert.equal(tl.follow(true), false);
  assert.equal(tl.following, false);
  // one's own send at the end brings the view back to it
  await tl.load(C);
  tl.follow(false);
  assert.equal(tl.take(live(6), { own: true }), 'drawn');
  assert.equal(tl.following, true);
  assert.equal(tl.missed, 0);
});

test('a newer page read while a live message came does not say the live end is reached', async () => {
  const b = chat(300);
  const { tl, changes } = timeline(b);
  await tl.load(C, { at: hex(240) });
  b.state.hold = true;
  const page = tl.paginate('newer');
  tl.take({ id: 'e'.repeat(16), from: 'bob@zolt.test/x', body: 'live', ts: 1e7, mine: false });
  await b.release();
  await page;
  assert.equal(tl.atLiveEnd, false);
  assert.equal(changes.some((c) => c.kind === 'end'), false);
  assert.equal(tl.canPaginate('newer'), true);
});

test('answers for a window opened since are dropped: an earlier opening, and pages asked before it', async () => {
  const b = chat(1000);
  const { tl, changes, ids } = timeline(b);
  b.state.hold = true;
  const first = tl.load(C, { at: hex(300) });
  const second = tl.load(C);
  await b.release();
  assert.equal(await first, true);
  assert.equal(await second, true);
  assert.deepEqual(changes.map((c) => c.kind), ['reset']);
  assert.deepEqual(ids(), range(950, 1000));
  // a page on its way when the window opens anew
  const older = tl.paginate('older');
  const again = tl.load(C, { at: hex(500) });
  await b.release();
  assert.equal(await older, false);
  await again;
  assert.deepEqual(ids(), range(450, 551));
  // and the next page asks anew, from the new window
  b.state.hold = false;
  assert.equal(await tl.paginate('older'), true);
  assert.deepEqual(b.asked.at(-1), { conversation: C, before: hex(450), limit: 50 });
});

test('a page asked from a message deleted meanwhile is asked from the next one held; a failed read stops that direction until opened anew', async () => {
  const b = chat(500);
  const { tl, ids } = timeline(b);
  await tl.load(C, { at: hex(250) });
  b.list.splice(200, 1);  // the oldest held, deleted here
  assert.equal(await tl.paginate('older'), true);
  assert.deepEqual(b.asked.slice(-2).map((a) => a.before), [hex(200), hex(201)]);
  assert.deepEqual(ids().slice(0, 3), [hex(150), hex(151), hex(152)]);
  b.state.fail = (a) => (a.after ? { code: 'storage', text: 'disk' } : null);
  assert.equal(await tl.paginate('newer'), false);
  assert.equal(tl.canPaginate('newer'), false);
  b.state.fail = null;
  const n = b.asked.length;
  assert.equal(await tl.paginate('newer'), false);
  assert.equal(b.asked.length, n);
  await tl.load(C, { at: hex(250) });
  assert.equal(tl.canPaginate('newer'), true);
});

test('brought up to date from the newest page: new ones join the end, gone ones go, changed ones are drawn again; a gap opens anew', async () => {
  const b = chat(200);
  const { tl, changes, ids } = timeline(b);
  await tl.load(C);
  b.list.splice(160, 1);
  b.list[170].body = 'edited';
  for (let k = 0; k < 3; k++) b.list.push({ id: 'e' + hex(k).slice(1), from: 'a/x', body: 'new', ts: 1e6 + k, mine: true });
  const n = changes.length;
  assert.equal(await tl.sync(), true);
  assert.deepEqual(changes.slice(n).map((c) => c.kind), ['drop', 'replace', 'insert']);
  assert.deepEqual(changes.at(-1).rows.map((m) => m.body), ['new', 'new', 'new']);
  assert.equal(ids().length, 52);
  assert.equal(ids().includes(hex(160)), false);
  // more than a page came that the window does not hold
  for (let k = 3; k < 60; k++) b.list.push({ id: 'e' + hex(k).slice(1), from: 'a/x', body: 'new', ts: 1e6 + k, mine: true });
  assert.equal(await tl.sync({ newest: true }), false);
});
