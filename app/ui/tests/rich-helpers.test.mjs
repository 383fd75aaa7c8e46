// The rich chat's pure helpers under Node: sizes, durations, waveform folding, text previews,
// initials and hues, media groups, read windows, the decrypted-copy cache, progress and the
// expiry timer; and the emoji table against the Unicode data of Debian's unicode-data package.
//
//   node --test rich-helpers.test.mjs   (UNICODE_DATA=DIR for another copy of the Unicode files)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { runScripts } from './page-scripts.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..');
const unicode = process.env.UNICODE_DATA || '/usr/share/unicode';
// A value of the scripts' realm as plain data of this one.
const plain = (v) => JSON.parse(JSON.stringify(v));

// The three scripts in one bare context, as the page loads them, with the few page globals the
// helpers touch at call time.
function load(extra = {}) {
  const timers = [];
  const revoked = [];
  const context = vm.createContext({
    window: {}, navigator: { userAgent: 'node' }, Intl, console, TextDecoder, TextEncoder, Uint8Array, ArrayBuffer, Blob, atob, btoa, Math, Date,
    setTimeout: (fn, ms) => { timers.push({ fn, ms }); return timers.length; },
    clearTimeout: () => {},
    URL: { createObjectURL: () => 'blob:x', revokeObjectURL: (u) => revoked.push(u) },
    show: () => {}, errText: (e) => String(e && e.message ? e.message : e),
    ...extra,
  });
  runScripts(context, ['app.js', 'events.js', 'timeline.js', 'emoji.js', 'rich-base.js', 'chat.js', 'notes.js', 'rich.js', 'rich-media.js', 'rich-list.js', 'rich-send.js', 'rich-menu.js']);
  const run = (code) => vm.runInContext(code, context);
  return { run, context, timers, revoked };
}

test('sizes in bytes, kibibytes and mebibytes', () => {
  const { run } = load();
  const fmtSize = run('fmtSize');
  for (const [n, want] of [[0, '0 B'], [1023, '1023 B'], [1024, '1 KB'], [1535, '1 KB'], [1536, '2 KB'],
    [1048575, '1024 KB'], [1048576, '1.0 MB'], [1572864, '1.5 MB'], [104857600, '100.0 MB']]) {
    assert.equal(fmtSize(n), want, String(n));
  }
});

test('durations: rounded seconds, unbounded minutes, never negative', () => {
  const { run } = load();
  const fmtDur = run('fmtDur');
  for (const [ms, want] of [[0, '0:00'], [59499, '0:59'], [59500, '1:00'], [61000, '1:01'], [3600000, '60:00'], [-5, '0:00']]) {
    assert.equal(fmtDur(ms), want, String(ms));
  }
});

test('waveform folding: scaled to the loudest, at most 128 bars, nothing without levels', () => {
  const { run } = load();
  const foldWave = run('foldWave');
  assert.deepEqual([...foldWave([0.01, 0.01])], [128, 128]);  // 0.01 / 0.02 × 255 = 127.5
  assert.equal(foldWave([]), null);
  assert.equal(foldWave(null), null);
  const many = foldWave(Array.from({ length: 300 }, (_, i) => (i === 299 ? 1 : 0.5)));
  assert.equal(many.length, 128);
  assert.equal(many[127], 255);
  assert.equal(many[0], 128);
  // Each bar takes the largest level of its span.
  assert.deepEqual([...foldWave([0.1, 0.4, 0.2, 0.8])], [32, 128, 64, 255]);
});

test('initials and hues of accounts', () => {
  const { run } = load();
  const initials = run('initials');
  for (const [name, want] of [['north.star@zolt.test', 'NS'], ['x@zolt.test', 'X'], ['', '?'], ['@zolt.test', '?'],
    ['anna maria lee@h', 'AM'], ['élan vital@h', 'LV'], ['<img src=x>@h', 'IS']]) {
    assert.equal(initials(name), want, name);
  }
  const hashHue = run('hashHue');
  // h = h × 31 + unit, low 32 bits, modulo 360: "ab" is 97 × 31 + 98 = 3105, so 225.
  assert.equal(hashHue('ab'), 225);
  assert.equal(hashHue(''), 0);
  // A code point beyond the first plane counts once, by its first code unit (0xD83D for 😀).
  assert.equal(hashHue('😀'), 0xD83D % 360);
  // Long names stay within 32 bits.
  const h = hashHue('x'.repeat(10000));
  assert.ok(Number.isInteger(h) && h >= 0 && h < 360, String(h));
});

test('media groups: images, videos, text files by type or name, and what opens in the viewer', () => {
  const { run } = load();
  const groups = run('(a) => [isImage(a), isVideo(a), isTextFile(a), canPreview(a)]');
  for (const [mime, name, want] of [
    ['image/png', 'a.png', [true, false, false, true]],
    ['IMAGE/JPEG', 'a', [true, false, false, true]],
    ['image/svg+xml', 'a.svg', [false, false, true, true]],  // drawn as text, never as a picture
    ['video/webm', 'v.webm', [false, true, false, true]],
    ['video/quicktime', 'v.mov', [false, false, false, false]],
    ['text/csv', 'x', [false, false, true, true]],
    ['application/json', 'x', [false, false, true, true]],
    ['application/octet-stream', 'Main.KT', [false, false, true, true]],
    ['application/octet-stream', 'notes.txt.exe', [false, false, false, false]],
    ['application/pdf', 'paper.pdf', [false, false, false, false]],
    ['application/octet-stream', 'Makefile', [false, false, false, false]],
  ]) {
    assert.deepEqual(plain(groups({ mime, name })), want, mime + ' ' + name);
  }
});

test('text previews: NUL bytes, replacement characters against 1 %, a character cut in half, the byte-order mark', () => {
  const { run } = load();
  const previewText = run('previewText');
  const enc = (s) => new TextEncoder().encode(s);
  const join = (...parts) => { const n = parts.reduce((k, p) => k + p.length, 0); const out = new Uint8Array(n); let at = 0; for (const p of parts) { out.set(p, at); at += p.length; } return out; };
  const bad = (n) => new Uint8Array(n).fill(0xff);  // each 0xFF decodes to one U+FFFD
  assert.equal(previewText(enc('hello\u0000world'), false), null);
  assert.equal(previewText(enc('\uFEFFhello'), false), 'hello');
  assert.equal(previewText(join(bad(16), enc('ab')), false).length, 18);                 // 16 always pass
  assert.notEqual(previewText(join(bad(17), enc('a'.repeat(1683))), false), null);        // 17 in 1,700 units
  assert.equal(previewText(join(bad(17), enc('a'.repeat(1682))), false), null);           // 17 in 1,699 units
  // "é" cut after its first byte: dropped when the file was cut, kept as U+FFFD when it was whole.
  const cut = join(enc('caf'), new Uint8Array([0xc3]));
  assert.equal(previewText(cut, true), 'caf');
  assert.equal(previewText(cut, false), 'caf\uFFFD');
});

test('a 3,000,000-byte attachment is read in two windows of 2 MiB asked from offsets 0 and 2,097,152', async () => {
  const asked = [];
  const total = 3000000;
  const { run } = load({
    invoke: async (cmd, a) => {
      asked.push([cmd, a.offset, a.len]);
      if (cmd === 'attachment_fetch') return null;
      return new Uint8Array(Math.max(0, Math.min(a.len, total - a.offset))).buffer;
    },
    feature: () => undefined,
  });
  const head = await run('readHead')('c', { id: 'm1', att: { id: 'a1', size: total, mime: 'video/mp4' } }, false, Infinity);
  assert.equal(head.length, total);
  assert.deepEqual(asked, [['attachment_fetch', undefined, undefined], ['attachment_read', 0, 2097152], ['attachment_read', 2097152, 2097152]]);
  // The saved list reads by message id and never fetches; an empty window fails.
  asked.length = 0;
  const none = load({ invoke: async (cmd, a) => { asked.push([cmd, a.id]); return new ArrayBuffer(0); }, feature: () => undefined });
  await assert.rejects(none.run('readHead')(null, { id: 'm2', att: { id: 'a2', size: 10 } }, true, Infinity), /read failed/);
  assert.deepEqual(asked, [['saved_attachment_read', 'm2']]);
});

test('decrypted copies are bounded: the least recently used is revoked first', () => {
  const { run, revoked } = load();
  const keep = run('keepUrl');
  const get = run('cachedUrl');
  const MiB = 1048576;
  keep('a', 'blob:a', 100 * MiB);
  keep('b', 'blob:b', 100 * MiB);
  assert.equal(get('a'), 'blob:a');     // a is now the most recently used
  keep('c', 'blob:c', 100 * MiB);       // 300 MiB: over the bound, so the oldest (b) goes
  assert.deepEqual(revoked, ['blob:b']);
  assert.equal(get('b'), null);
  assert.equal(run('mediaState.blobBytes'), 200 * MiB);
  // One copy larger than the bound on its own stays (it is being shown) and pushes out the rest.
  keep('d', 'blob:d', 300 * MiB);
  assert.deepEqual(revoked, ['blob:b', 'blob:a', 'blob:c']);
  assert.equal(get('d'), 'blob:d');
  // Many small ones: at most 200 are kept.
  for (let i = 0; i < 250; i++) keep('s' + i, 'blob:s' + i, 10);
  assert.ok(run('blobUrls.size') <= 200, String(run('blobUrls.size')));
});

// A command's failure as the bridges give it: {code, text}, read as its text.
const failure = (code, text) => Object.defineProperty({ code, text }, 'toString', { value: () => text });

test('a video larger than the page may hold is never read: the viewer and the bubble are told to save it', async () => {
  const asked = [];
  // a backend that answers no media URL: the file would have to be read whole, and is not
  const { run } = load({ invoke: async (cmd) => {
    asked.push(cmd);
    if (cmd === 'attachment_media_url') return null;
    return new ArrayBuffer(0);
  } });
  const m = { id: 'm', att: { id: 'v'.repeat(64), name: 'film.mp4', mime: 'video/mp4', size: 104857600 } };
  await assert.rejects(run('loadMedia')('c', m, false), /too large to play here/);
  assert.deepEqual(asked, ['attachment_media_url']);
  // a saved one then too: a small one is read in windows, a large one is refused unread
  asked.length = 0;
  const small = { id: 's', att: { id: 'w'.repeat(64), name: 'clip.mp4', mime: 'video/mp4', size: 1000 } };
  await assert.rejects(run('loadMedia')(null, { ...m, id: 's2' }, true), /too large to play here/);
  await run('loadMedia')(null, small, true).catch(() => {});
  assert.deepEqual(asked, ['attachment_media_url', 'attachment_media_url', 'saved_attachment_read']);
});

test('a video plays from a media URL where the backend serves them, of any size, without reads', async () => {
  const cases = [
    // [answers of attachment_media_url in turn, saved, size, what loadMedia gives, the commands asked]
    [['/_media/t1'], false, 104857600, '/_media/t1', ['attachment_media_url']],
    // not downloaded yet: fetched, then asked again
    [[failure('not_downloaded', 'this attachment has not been downloaded'), '/_media/t2'], false, 104857600, '/_media/t2',
      ['attachment_media_url', 'attachment_fetch', 'attachment_media_url']],
    // another failure is the load's failure, with no reads
    [[failure('not_found', 'not found')], false, 1000, /not found/, ['attachment_media_url']],
    // nor does a text that reads like one of another code
    [[failure('storage', 'storage: this attachment has not been downloaded')], false, 1000, /not been downloaded/, ['attachment_media_url']],
    // a saved item of any size plays from a URL of the saved entry; it is never fetched
    [['/_media/t3'], true, 104857600, '/_media/t3', ['attachment_media_url saved']],
    [[failure('not_downloaded', 'this attachment has not been downloaded')], true, 1000, /not been downloaded/, ['attachment_media_url saved']],
    // an invalid answer is the load's failure, whatever its text
    [[failure('invalid', 'this attachment has not been downloaded')], false, 1000, /not been downloaded/, ['attachment_media_url']],
  ];
  for (const [answers, saved, size, want, commands] of cases) {
    const asked = [];
    const left = [...answers];
    const { run } = load({ invoke: async (cmd, a) => {
      asked.push(cmd === 'attachment_media_url' && a.saved === true && a.conversation === '' && a.id === 'm' ? cmd + ' saved' : cmd);
      if (cmd === 'attachment_media_url') {
        const next = left.shift();
        if (typeof next !== 'string') throw next;
        return next;
      }
      if (cmd === 'saved_attachment_read') return new Uint8Array(1000).buffer;
      return null;
    } });
    const m = { id: 'm', att: { id: 'v'.repeat(64), name: 'film.webm', mime: 'video/webm', size } };
    const label = JSON.stringify([answers, saved, size]);
    if (want instanceof RegExp) await assert.rejects(run('loadMedia')('c', m, saved), want, label);
    else assert.equal(await run('loadMedia')('c', m, saved), want, label);
    assert.deepEqual(asked, commands, label);
    // a URL is used again, not minted anew for each redraw
    if (typeof want === 'string' && want.startsWith('/')) {
      assert.equal(await run('loadMedia')('c', m, saved), want, label);
      assert.equal(asked.length, commands.length, label);
    }
  }
});

test('decrypted copies wait for idle time: the first read done is made first, none is left waiting', async () => {
  const idle = [];
  const made = [];
  const { run } = load({
    invoke: async (cmd, a) => new Uint8Array(cmd === 'attachment_read' ? 10 : 0).buffer,
    requestIdleCallback: (fn, opts) => { idle.push({ fn, opts }); return idle.length; },
    feature: () => undefined,
  });
  const pic = (i) => ({ id: 'm' + i, att: { id: 'a' + i, name: i + '.png', mime: 'image/png', size: 10 } });
  const loads = [0, 1, 2, 3, 4].map((i) => run('loadMedia')('c', pic(i), false).then((url) => made.push([i, url])));
  const settle = () => new Promise((r) => setTimeout(r, 0));
  await settle();
  // Every read is done and asked for one idle turn, bounded by its timeout; no copy is made yet.
  assert.equal(made.length, 0);
  assert.equal(idle.length, 1);
  assert.equal(idle[0].opts.timeout, 500);
  // A short idle period makes one copy and asks again for the rest.
  idle.shift().fn({ didTimeout: false, timeRemaining: () => 1 });
  await settle();
  assert.deepEqual(made, [[0, 'blob:x']]);
  assert.equal(idle.length, 1);
  // A longer one makes as many as fit; the timeout makes all that are left.
  idle.shift().fn({ didTimeout: false, timeRemaining: () => 4 });
  await settle();
  assert.deepEqual(made.map(([i]) => i), [0, 1, 2]);
  idle.shift().fn({ didTimeout: true, timeRemaining: () => 0 });
  await Promise.all(loads);
  assert.deepEqual(made.map(([i]) => i), [0, 1, 2, 3, 4]);
  assert.equal(idle.length, 0);
});

test('a drawn chat is laid out in idle periods with 8 ms left, about 25 messages a step (a group of older ones counted whole), the newest first, after the pictures\' copies, not while the list moves, until another chat opens', () => {
  const idle = [];
  const idleWaiting = [() => {}];  // a picture's copy waits
  // Four groups of 12 older messages, then the 40 newest alone.
  const lis = Array.from({ length: 44 }, (_, i) => ({ i, laid: false, childElementCount: i < 4 ? 12 : 3 }));
  for (const li of lis) li.classList = { add: (c) => { if (c === 'laid') li.laid = true; }, contains: (c) => c === 'blk' && li.i < 4 };
  let layouts = 0;
  const ol = {
    scrollTop: 0,
    querySelectorAll: (sel) => { assert.equal(sel, ':scope > :not(.laid)'); return lis.filter((li) => !li.laid); },
    get scrollHeight() { layouts++; return 0; },
  };
  const context = vm.createContext({
    window: {}, $: () => ol, idleWaiting, transferBars: new Map(),
    requestIdleCallback: (fn) => { idle.push(fn); return idle.length; },
  });
  runScripts(context, ['rich-list.js']);
  const run = (code) => vm.runInContext(code, context);
  run('var list = new MessageList(() => null)');
  // An idle period whose remaining time is each of `left` in turn, then none.
  const period = (left) => ({ timeRemaining: () => (left.length ? left.shift() : 0) });
  const laid = () => lis.filter((li) => li.laid).map((li) => li.i);
  const range = (a, b) => Array.from({ length: b - a }, (_, k) => a + k);

  run('list.layOutWhenIdle(list.gen)');
  assert.equal(idle.length, 1);
  idle.shift()(period([50, 50]));
  assert.deepEqual(laid(), [], 'nothing while copies wait');
  assert.equal(idle.length, 1, 'asked again');
  idleWaiting.length = 0;
  ol.scrollTop = 400;
  idle.shift()(period([50, 50]));
  assert.deepEqual(laid(), [], 'nothing while the list moves');
  idle.shift()(period([50, 7]));
  assert.deepEqual(laid(), range(19, 44), 'the 25 newest, then the period is too short');
  assert.equal(layouts, 1);
  idle.shift()(period([9, 7]));
  assert.deepEqual(laid(), range(4, 44), 'the other 15 alone: with the newest group they would be 27');
  idle.shift()(period([8, 8, 8]));
  assert.deepEqual(laid(), range(0, 44), 'two groups a step lay out the rest');
  assert.equal(layouts, 4);
  assert.equal(idle.length, 0, 'done: not asked again');

  for (const li of lis) li.laid = false;
  run('list.layOutWhenIdle(list.gen)');
  run('list.gen++');
  idle.shift()(period([50]));
  assert.deepEqual(laid(), [], 'another chat opened meanwhile');
  assert.equal(idle.length, 0);
});

test('times: the hour and minute today, with the day otherwise, also for the same minute asked again on another day', () => {
  let now = Date.parse('2026-12-16T12:00:00');
  class FakeDate extends Date {
    constructor(...a) { if (a.length) super(...a); else super(now); }
    static now() { return now; }
  }
  const { run } = load({ Date: FakeDate });
  const fmtTime = run('fmtTime');
  const time = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
  const day = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });
  const at = (text) => Date.parse(text);
  // [the clock, the message's time, what is shown]
  const cases = [
    ['2026-12-16T12:00:00', '2026-12-16T09:30:10', time.format(at('2026-12-16T09:30:00'))],
    ['2026-12-16T12:00:00', '2026-12-16T09:30:50', time.format(at('2026-12-16T09:30:00'))],
    ['2026-12-16T12:00:00', '2026-12-16T09:31:00', time.format(at('2026-12-16T09:31:00'))],
    // the same minute asked again after midnight is no longer today's
    ['2026-12-17T00:00:05', '2026-12-16T09:31:20', day.format(at('2026-12-16T09:31:00')) + ' ' + time.format(at('2026-12-16T09:31:00'))],
    ['2026-12-17T00:00:05', '2026-12-17T00:00:01', time.format(at('2026-12-17T00:00:00'))],
    ['2026-12-17T00:00:05', '2025-12-17T00:00:01', day.format(at('2025-12-17T00:00:00')) + ' ' + time.format(at('2025-12-17T00:00:00'))],
    // and with the clock set back to the day before, the same minute is today's again
    ['2026-12-17T00:00:05', '2026-12-16T09:31:40', day.format(at('2026-12-16T09:31:00')) + ' ' + time.format(at('2026-12-16T09:31:00'))],
    ['2026-12-16T23:59:00', '2026-12-16T09:31:50', time.format(at('2026-12-16T09:31:00'))],
  ];
  for (const [clock, ts, want] of cases) {
    now = at(clock);
    assert.equal(fmtTime(at(ts)), want, clock + ' ' + ts);
  }
  // A stamp no date holds reads as "unknown time", without throwing, and the next is drawn as before.
  for (const ts of [2 ** 53 + 1, 8.64e15 + 1, 18446744073709551615, -1, NaN, 'soon']) assert.equal(fmtTime(ts), 'unknown time', String(ts));
  assert.equal(fmtTime(at('2026-12-16T23:58:00')), time.format(at('2026-12-16T23:58:00')));
  assert.equal(fmtTime(0), day.format(0) + ' ' + time.format(0));
});

test('progress bars show the share done and never pass 100 %', () => {
  const { run } = load();
  const bar = { isConnected: true, firstChild: { style: {} }, classList: { contains: () => false, toggle: () => {} } };
  run('transferBars').set('up-1', bar);
  const width = (done, total) => { run('onTransfer')({ tag: 'up-1', dir: 'up', done, total }); return bar.firstChild.style.width; };
  assert.equal(width(0, 1000), '0%');
  assert.equal(width(505, 1000), '51%');
  assert.equal(width(1000, 1000), '100%');
  assert.equal(width(1500, 1000), '100%');
  assert.equal(width(5, 0), '100%');
  run('onTransfer')({ tag: 'unknown', done: 1, total: 2 });  // ignored
});

test('the expiry timer: the nearest deadline of the rows held plus 50 ms, never past 30 minutes, armed again as the window changes', () => {
  const { run, timers } = load({ refreshList: () => {} });
  const now = Date.now();
  const hold = (rows) => run('timeline').start('c', rows, false, true);
  hold([{ id: 'a', expires_ms: now + 10000 }, { id: 'b', expires_ms: now + 7200000 }, { id: 'c' }]);
  run('scheduleExpiry')();
  const first = timers.at(-1).ms;
  assert.ok(first >= 10040 && first <= 10050, String(first));
  hold([{ id: 'a', expires_ms: now + 3 * 3600000 }]);
  run('scheduleExpiry')();
  assert.equal(timers.at(-1).ms, 1800000);
  hold([{ id: 'a', expires_ms: now - 5000 }]);
  run('scheduleExpiry')();
  assert.equal(timers.at(-1).ms, 50);
  // A message that came joins the window: the timer is armed from all the rows, not cancelled.
  hold([{ id: 'x', expires_ms: now + 20000 }]);
  const count = timers.length;
  const y = { id: 'y', from: 'b/x', body: 'new', ts: now, mine: false };
  run('timeline').rows.push(y);
  run('onWindow')({ kind: 'insert', end: 'newer', rows: [y], live: true });
  assert.equal(timers.length, count + 1);
  assert.ok(timers.at(-1).ms > 19900 && timers.at(-1).ms <= 20050, String(timers.at(-1).ms));
});

test('the expiry timer, when it fires, asks only for the held messages whose time is up', () => {
  const asked = [];
  const { run, timers } = load({ refreshList: () => {}, invoke: (cmd, args) => { asked.push([cmd, args]); return new Promise(() => {}); } });
  const now = Date.now();
  run('current = "c"');
  run('timeline').start('c', [{ id: 'x', expires_ms: now - 1 }, { id: 'y', expires_ms: now + 60000 }, { id: 'w', expires_ms: now - 5 },
    { id: 'z', body: 'says "expires_ms":1' }], false, true);
  run('scheduleExpiry')();
  timers.at(-1).fn();
  assert.deepEqual(plain(asked), [['messages', { conversation: 'c', ids: ['x', 'w'] }]]);
});

/* ---------- the emoji table ---------- */

function unicodeNames() {
  const names = new Map();
  for (const line of readFileSync(join(unicode, 'UnicodeData.txt'), 'utf8').split('\n')) {
    const f = line.split(';');
    if (f.length > 1) names.set(parseInt(f[0], 16), f[1]);
  }
  return names;
}

// Code points with the given property of emoji-data.txt.
function emojiProperty(name) {
  const set = new Set();
  for (const line of readFileSync(join(unicode, 'emoji', 'emoji-data.txt'), 'utf8').split('\n')) {
    const m = /^([0-9A-F]+)(?:\.\.([0-9A-F]+))?\s*;\s*(\w+)/.exec(line);
    if (!m || m[3] !== name) continue;
    for (let c = parseInt(m[1], 16); c <= parseInt(m[2] || m[1], 16); c++) set.add(c);
  }
  return set;
}

test('the emoji table: seven categories, 555 entries, each an assigned emoji with its Unicode name, none twice', () => {
  const { run } = load();
  const table = plain(run('EMOJI'));
  const names = unicodeNames();
  const emoji = emojiProperty('Emoji');
  const variation = new Set();
  for (const line of readFileSync(join(unicode, 'emoji', 'emoji-variation-sequences.txt'), 'utf8').split('\n')) {
    const m = /^([0-9A-F]+) FE0F\s*;/.exec(line);
    if (m) variation.add(parseInt(m[1], 16));
  }
  assert.deepEqual(table.map((c) => [c.title, c.entries.length]), [
    ['Smileys', 107], ['Gestures', 31], ['Hearts & signs', 35], ['Animals', 110], ['Food', 87], ['Things', 128], ['Nature', 57]]);
  const seen = new Set();
  const withSelector = [];
  for (const cat of table) {
    for (const [e, name] of cat.entries) {
      const cps = [...e].map((ch) => ch.codePointAt(0));
      const cp = cps[0];
      const label = cat.title + ' ' + cp.toString(16).toUpperCase();
      assert.ok(!seen.has(cp), 'twice: ' + label);
      seen.add(cp);
      assert.ok(names.has(cp), 'unassigned: ' + label);
      assert.equal(name, names.get(cp).toLowerCase(), label);
      assert.ok(emoji.has(cp), 'not an emoji: ' + label);
      if (cps.length === 2) {
        assert.equal(cps[1], 0xfe0f, label);
        // The selector goes only where Unicode lists the emoji form of the character.
        assert.ok(variation.has(cp), 'selector on ' + label);
        withSelector.push(cp.toString(16).toUpperCase());
      } else {
        assert.equal(cps.length, 1, label);
      }
    }
  }
  assert.equal(seen.size, 555);
  assert.deepEqual(withSelector.sort(), ['1F573', '2600', '2601', '2602', '2603', '261D', '26A0', '26A1', '270C', '2764']);
  // The first and last of the order, and the quick reactions among the entries.
  assert.deepEqual(table[0].entries[0], ['\u{1F600}', 'grinning face']);
  assert.deepEqual(table[0].entries[3], ['\u{1F923}', 'rolling on the floor laughing']);
  assert.deepEqual(table[6].entries.at(-1), ['\u26A1\uFE0F', 'high voltage sign']);
  const all = new Set(table.flatMap((c) => c.entries.map((x) => x[0])));
  for (const q of plain(run('QUICK_REACTIONS'))) assert.ok(all.has(q), q);
});

test('emoji filters: by name, trimmed and lower-cased, each match under its category', () => {
  const { run } = load();
  const matches = (f) => plain(run('emojiMatches')(f));
  const heart = matches('heart');
  assert.deepEqual(heart.map((c) => c.title), ['Smileys', 'Hearts & signs', 'Animals', 'Food', 'Things'].filter((t) => heart.some((c) => c.title === t)));
  assert.ok(heart[0].entries.some((e) => e[1] === 'smiling face with heart-shaped eyes'));
  assert.ok(heart.find((c) => c.title === 'Hearts & signs').entries.some((e) => e[1] === 'heavy black heart'));
  assert.deepEqual(matches('  HEART '), heart);
  assert.deepEqual(matches('no such emoji name'), []);
  assert.equal(matches('').reduce((n, c) => n + c.entries.length, 0), 555);
});
