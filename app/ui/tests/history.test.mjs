// A chat of 100,000 texts in Debian's Chromium over the fake backend: a jump to a message far from
// the newest (a search hit, a quote) opens the chat around it alone, in one read; the person scrolls
// both ways from there, older pages above and newer pages below, with the rows drawn kept to a few
// pages; a new message while the view is away from the end does not move it, and "Jump to the
// newest" brings the live end back; the date of what is on screen shows while scrolling.
//
//   ZOLT_CATALOGUE=build/app/shell/catalogue.json node --test history.test.mjs
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { fakeBackend } from './catalogue.mjs';
import { launchPageBrowser } from './page-browser.mjs';
import { reachModules } from './page-modules.mjs';
import { LONG_CHAT } from './long-chat.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..');
const ALICE = 'alice@zolt.test';
const C1 = 'a'.repeat(32);
const C2 = 'b'.repeat(32);
const TEXTS = 100_000;
// The most rows the chat keeps drawn: five pages of 50.
const KEEP = 250;
const hex = (k) => k.toString(16).padStart(16, '0');
const range = (from, to) => Array.from({ length: to - from }, (_, k) => hex(from + k));

function seed() {
  return {
    signedIn: true, account: ALICE, passwords: {}, contacts: [],
    convs: [
      { id: C1, title: 'Long', members: [ALICE, 'bob@zolt.test'], unread: 0, alert: null, active: true, ttl: null, kind: 'direct', prefs: { hidden: false } },
      { id: C2, title: 'Short', members: [ALICE, 'carol@zolt.test'], unread: 0, alert: null, active: true, ttl: null, kind: 'direct', prefs: { hidden: false } },
    ],
    messages: { [C2]: [{ id: 'c'.repeat(16), from: 'carol@zolt.test/x-222222', body: 'short chat', ts: 1_700_000_000_000, mine: false }] },
  };
}

let browser;
before(async () => { browser = await launchPageBrowser(); });
afterEach(async () => { await browser?.settle(); });
after(async () => { await browser?.close(); });

// The page over the fake backend with the long chat (`quotes`: message -> the one its quote answers).
async function open(quotes = {}) {
  const context = await browser.newContext({ viewport: { width: 1040, height: 720 } });
  const page = reachModules(await context.newPage());
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.addInitScript(fakeBackend(seed()) + ';' + LONG_CHAT + `;(() => {
    const list = window.__longChat(${TEXTS}, { keep: true });
    for (const [k, to] of Object.entries(${JSON.stringify(quotes)})) list[k].reply = { id: to, from: 'bob@zolt.test', preview: 'quoted' };
    window.__fake.st.messages[${JSON.stringify(C1)}] = list;
  })();`);
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== 'http://page.test') return route.abort();
    const path = normalize(join(ui, url.pathname === '/' ? 'index.html' : url.pathname));
    if (!path.startsWith(ui)) return route.abort();
    const type = path.endsWith('.js') ? 'text/javascript' : path.endsWith('.css') ? 'text/css' : path.endsWith('.svg') ? 'image/svg+xml' : 'text/html';
    try { return route.fulfill({ body: readFileSync(path), contentType: type }); } catch { return route.fulfill({ status: 404, body: '' }); }
  });
  await page.goto('http://page.test/index.html');
  await page.locator(`#convs li[data-conv="${C1}"]`).waitFor();
  return page;
}

// The `messages` reads the page made since `from` (an index into the fake's calls).
const readsSince = (page, from) => page.evaluate((k) => window.__fake.calls.slice(k).filter((c) => c.cmd === 'messages').map((c) => c.args), from);
const callCount = (page) => page.evaluate(() => window.__fake.calls.length);
const drawnIds = (page) => page.evaluate(() => [...document.querySelectorAll('#msgs li[data-id]')].map((li) => li.dataset.id));
// Where the message `id` is in the list's box (null when it is not drawn), and how far the end is.
const where = (page, id) => page.evaluate((id) => {
  const o = $('msgs');
  const box = o.getBoundingClientRect();
  const li = o.querySelector(`li[data-id="${id}"]`);
  const r = li && li.getBoundingClientRect();
  return { top: r ? Math.round(r.top - box.top) : null, inView: !!r && r.top >= box.top && r.bottom <= box.bottom,
    below: Math.round(o.scrollHeight - o.scrollTop - o.clientHeight) };
}, id);
const jumpShown = (page) => page.evaluate(() => !$('msgs-end').classList.contains('hidden'));
const frames = (page, n = 5) => page.evaluate((n) => new Promise((done) => { const step = (k) => (k ? requestAnimationFrame(() => step(k - 1)) : done()); step(n); }), n);

// The person's wheel over the list until `done` holds in the page (each step `dy` px).
async function wheelUntil(page, dy, done, arg, steps = 400) {
  await page.mouse.move(520, 360);
  for (let i = 0; i < steps; i++) {
    if (await page.evaluate(done, arg)) return true;
    await page.mouse.wheel(0, dy);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
  }
  return page.evaluate(done, arg);
}

// A search hit from the views dialog (Ctrl+Shift+F), clicked.
async function openSearchHit(page, k) {
  await page.keyboard.press('Control+Shift+F');
  await page.locator('#vw-q').fill('text ' + k);
  const hit = page.locator('#vw-list li').filter({ has: page.locator('.main > div:first-child', { hasText: new RegExp('^text ' + k + '$') }) });
  await hit.waitFor({ timeout: 30_000 });
  const from = await callCount(page);
  await hit.click();
  await page.waitForFunction((id) => document.querySelector('#msgs li.flash')?.dataset.id === id, hex(k), { timeout: 30_000 });
  return from;
}

test('a search hit 80,000 messages back opens the chat around it alone, in one read, and the person scrolls both ways from there with a few pages drawn', { timeout: 240_000 }, async () => {
  const page = await open();
  const from = await openSearchHit(page, 20_000);
  // One read: the message with a page above and a page below it; nothing between it and the newest.
  assert.deepEqual(await readsSince(page, from), [{ conversation: C1, around: hex(20_000), limit: 101 }]);
  assert.deepEqual(await drawnIds(page), range(19_950, 20_051));
  assert.ok((await where(page, hex(20_000))).inView, 'the hit is in view');
  assert.ok(await jumpShown(page), 'the way back to the newest is offered');
  assert.equal(await page.evaluate(() => current), C1);

  // Down, page after page: each newer page read after the newest drawn, rows far above let go; the
  // rows stay in order, one run of the chat, never more than a few pages.
  let at = await callCount(page);
  const last = () => { const rows = document.querySelectorAll('#msgs li[data-id]'); return rows[rows.length - 1].dataset.id; };
  assert.ok(await wheelUntil(page, 600, (id) => {
    const rows = document.querySelectorAll('#msgs li[data-id]');
    return rows[rows.length - 1].dataset.id >= id;
  }, hex(20_400)), 'newer pages came');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  let reads = await readsSince(page, at);
  assert.ok(reads.length >= 7, JSON.stringify(reads));
  for (const r of reads) assert.deepEqual(Object.keys(r).sort(), ['after', 'conversation', 'limit']);
  assert.equal(reads[0].after, hex(20_050));
  let drawn = await drawnIds(page);
  const first = parseInt(drawn[0], 16);
  assert.deepEqual(drawn, range(first, first + drawn.length), 'one run of the chat, in order');
  assert.ok(drawn.length <= KEEP, `${drawn.length} rows drawn`);
  assert.ok(first > 19_950, 'the rows far above were let go');
  assert.equal(await page.evaluate(last), drawn[drawn.length - 1]);
  // The message at the top of the view stayed where it was while rows above it went.
  const eye = await page.evaluate(() => {
    const o = $('msgs');
    const box = o.getBoundingClientRect();
    const li = [...o.querySelectorAll('li[data-id]')].find((x) => x.getBoundingClientRect().top >= box.top);
    return { id: li.dataset.id, top: li.getBoundingClientRect().top };
  });

  // Back up past where the jump landed: the rows let go are read again, older page by older page.
  at = await callCount(page);
  assert.ok(await wheelUntil(page, -600, (id) => !!document.querySelector(`#msgs li[data-id="${id}"]`), hex(19_800)), 'older pages came');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  reads = await readsSince(page, at);
  assert.ok(reads.length >= 3, JSON.stringify(reads));
  for (const r of reads) assert.deepEqual(Object.keys(r).sort(), ['before', 'conversation', 'limit']);
  assert.equal(reads[0].before, hex(first));
  drawn = await drawnIds(page);
  const top = parseInt(drawn[0], 16);
  assert.deepEqual(drawn, range(top, top + drawn.length));
  assert.ok(drawn.length <= KEEP, `${drawn.length} rows drawn`);
  assert.ok(!drawn.includes(eye.id) || parseInt(eye.id, 16) < top + drawn.length, 'rows far below were let go');
  assert.ok(parseInt(drawn[drawn.length - 1], 16) < 20_400, 'rows far below were let go');

  // "Jump to the newest": the newest page alone, at the end, and the control goes.
  at = await callCount(page);
  await page.locator('#msgs-end').click();
  await page.waitForFunction((id) => !!document.querySelector(`#msgs li[data-id="${id}"]`), hex(TEXTS - 1));
  await frames(page);
  assert.deepEqual((await readsSince(page, at))[0], { conversation: C1, limit: 50 });
  assert.deepEqual((await drawnIds(page)).slice(-50), range(TEXTS - 50, TEXTS));
  assert.ok((await drawnIds(page)).length <= 50);
  assert.ok((await where(page, hex(TEXTS - 1))).below < 2, 'at the end');
  assert.equal(await jumpShown(page), false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('away from the end a new message moves nothing and is not drawn; the control says so and brings it, and scrolling down to the newest draws the live end again', { timeout: 120_000 }, async () => {
  const page = await open();
  await page.locator(`#convs li[data-conv="${C1}"]`).click();
  await page.locator('#msgs li[data-id]').nth(49).waitFor();
  // A jump 160 messages back, a little above the newest.
  await openSearchHit(page, TEXTS - 160);
  const before = await where(page, hex(TEXTS - 160));
  const rowsBefore = await drawnIds(page);
  const live = { id: 'e'.repeat(16), from: 'bob@zolt.test/laptop-111111', body: 'live one', ts: Date.now(), mine: false };
  await page.evaluate(([c, m]) => {
    window.__fake.st.messages[c].push(m);
    window.__fake.emit('zolt://events', [{ kind: 'message', conversation: c, message: m }]);
  }, [C1, live]);
  await page.waitForFunction(() => $('msgs-end').classList.contains('new'));
  await frames(page);
  // (the list below grows as its rows are laid out in idle time: the place of the message is what counts)
  assert.equal((await where(page, hex(TEXTS - 160))).top, before.top, 'the view did not move');
  assert.deepEqual(await drawnIds(page), rowsBefore, 'nothing drawn');
  assert.equal(await page.evaluate(() => window.__fake.count('mark_read')), 2, 'not marked read while away');

  // Down to the newest by scrolling: the newer pages, then the live message at the end.
  const at = await callCount(page);
  assert.ok(await wheelUntil(page, 800, (id) => !!document.querySelector(`#msgs li[data-id="${id}"]`), live.id), 'the live message came');
  const reads = await readsSince(page, at);
  assert.ok(reads.every((r) => r.after !== undefined), JSON.stringify(reads));
  const drawn = await drawnIds(page);
  assert.deepEqual(drawn.slice(-2), [hex(TEXTS - 1), live.id]);
  assert.ok(await wheelUntil(page, 800, () => { const o = $('msgs'); return o.scrollHeight - o.scrollTop - o.clientHeight < 2; }));
  await page.waitForFunction(() => $('msgs-end').classList.contains('hidden'));
  await page.waitForFunction(() => window.__fake.count('mark_read') === 3, null, { timeout: 5000 });
  // Back at the live end, the next message is drawn and followed as it comes.
  const next = { ...live, id: 'f'.repeat(16), body: 'and another' };
  await page.evaluate(([c, m]) => {
    window.__fake.st.messages[c].push(m);
    window.__fake.emit('zolt://events', [{ kind: 'message', conversation: c, message: m }]);
  }, [C1, next]);
  await page.locator(`#msgs li[data-id="${next.id}"]`).waitFor();
  await frames(page);
  assert.ok((await where(page, next.id)).below < 2);

  // Away again, a new message, then the control: the newest page with it, at the end.
  await openSearchHit(page, 50_000);
  const third = { ...live, id: 'd'.repeat(16), body: 'third' };
  await page.evaluate(([c, m]) => {
    window.__fake.st.messages[c].push(m);
    window.__fake.emit('zolt://events', [{ kind: 'message', conversation: c, message: m }]);
  }, [C1, third]);
  await page.waitForFunction(() => $('msgs-end').classList.contains('new'));
  await page.locator('#msgs-end').click();
  await page.locator(`#msgs li[data-id="${third.id}"]`).waitFor();
  await frames(page);
  assert.ok((await where(page, third.id)).below < 2);
  assert.equal(await jumpShown(page), false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a quote of a message far above jumps there in one read; one of a message not on this device reads once and leaves the view', { timeout: 120_000 }, async () => {
  const page = await open({ [TEXTS - 1]: hex(7), [TEXTS - 2]: 'f'.repeat(16) });
  await page.locator(`#convs li[data-conv="${C1}"]`).click();
  await page.locator('#msgs li[data-id]').nth(49).waitFor();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  // Not on this device: one read, the view and the rows as they were.
  let at = await callCount(page);
  const rows = await drawnIds(page);
  const end = await where(page, hex(TEXTS - 1));
  await page.locator(`#msgs li[data-id="${hex(TEXTS - 2)}"] .quote`).click();
  await page.waitForFunction((k) => window.__fake.calls.length > k, at);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.deepEqual(await readsSince(page, at), [{ conversation: C1, around: 'f'.repeat(16), limit: 101 }]);
  assert.deepEqual(await drawnIds(page), rows);
  assert.deepEqual(await where(page, hex(TEXTS - 1)), end);
  assert.equal(await jumpShown(page), false);
  // The eighth message of the chat: it and the page after it, the chat's start above (nothing
  // older is asked for at the top).
  at = await callCount(page);
  await page.locator(`#msgs li[data-id="${hex(TEXTS - 1)}"] .quote`).click();
  await page.waitForFunction((id) => document.querySelector('#msgs li.flash')?.dataset.id === id, hex(7));
  assert.deepEqual(await readsSince(page, at), [{ conversation: C1, around: hex(7), limit: 101 }]);
  assert.deepEqual(await drawnIds(page), range(0, 58));
  assert.ok((await where(page, hex(7))).inView);
  at = await callCount(page);
  await wheelUntil(page, -600, () => $('msgs').scrollTop === 0);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.deepEqual(await readsSince(page, at), []);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('away from the end, the chat drawn again (a changed member) keeps the message at the top of the view where it was; a text sent brings the newest', { timeout: 120_000 }, async () => {
  const page = await open();
  await openSearchHit(page, 30_000);
  await page.mouse.move(520, 360);
  await page.mouse.wheel(0, 300);
  await frames(page, 10);
  const eye = await page.evaluate(() => {
    const o = $('msgs');
    const box = o.getBoundingClientRect();
    const li = [...o.querySelectorAll('li[data-id]')].find((x) => x.getBoundingClientRect().bottom > box.top + 30);
    return { id: li.dataset.id, top: Math.round(li.getBoundingClientRect().top - box.top) };
  });
  let at = await callCount(page);
  await page.evaluate(() => window.__fake.emit('zolt://events', [{ kind: 'members', conversation: 'a'.repeat(32) }]));
  await page.waitForFunction((k) => window.__fake.calls.slice(k).some((c) => c.cmd === 'messages'), at);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.deepEqual(await readsSince(page, at), [{ conversation: C1, around: eye.id, limit: 101 }]);
  assert.equal((await where(page, eye.id)).top, eye.top, 'the message at the top stayed where it was');
  assert.ok(await jumpShown(page));

  // A text sent from here: the chat's newest page, the text at its end.
  at = await callCount(page);
  await page.locator('#text').fill('from far back');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => [...document.querySelectorAll('#msgs li[data-id] .body')].some((b) => b.textContent === 'from far back'));
  await frames(page);
  const reads = await readsSince(page, at);
  assert.ok(reads.some((r) => r.limit === 50 && Object.keys(r).length === 2), JSON.stringify(reads));
  const sent = await page.evaluate(() => { const o = $('msgs'); return { below: o.scrollHeight - o.scrollTop - o.clientHeight, rows: o.querySelectorAll('li[data-id]').length }; });
  assert.ok(sent.below < 2 && sent.rows <= 51, JSON.stringify(sent));
  assert.equal(await jumpShown(page), false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a send answered after a jump away from the end moves nothing; the sent text is there at the newest', { timeout: 60_000 }, async () => {
  const page = await open();
  await page.locator(`#convs li[data-conv="${C1}"]`).click();
  await page.locator('#msgs li[data-id]').nth(49).waitFor();
  await page.evaluate(() => { window.__fake.hold.send_message = true; });
  await page.locator('#text').fill('sent from the end');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__fake.held.length === 1);
  await openSearchHit(page, 60_000);
  const before = await where(page, hex(60_000));
  const rows = await drawnIds(page);
  await page.evaluate(() => { window.__fake.hold.send_message = false; window.__fake.release('send_message'); });
  await page.waitForFunction(() => !document.querySelector('#msgs li.pending'));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal((await where(page, hex(60_000))).top, before.top, 'the view did not move');
  assert.deepEqual(await drawnIds(page), rows);
  await page.locator('#msgs-end').click();
  await page.waitForFunction(() => [...document.querySelectorAll('#msgs li[data-id] .body')].some((b) => b.textContent === 'sent from the end'));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('scrolling away from the end shows the date of the messages at the top of the view, and it goes when the scrolling stops', { timeout: 60_000 }, async () => {
  const page = await open();
  await openSearchHit(page, 40_000);
  await page.mouse.move(520, 360);
  await page.mouse.wheel(0, -200);
  await page.waitForFunction(() => !$('msgs-date').classList.contains('hidden'));
  const shown = await page.evaluate(() => {
    const o = $('msgs');
    const box = o.getBoundingClientRect();
    const li = [...o.querySelectorAll('li[data-id]')].find((x) => x.getBoundingClientRect().bottom > box.top + 24);
    const m = window.__fake.st.messages['a'.repeat(32)][parseInt(li.dataset.id, 16)];
    return { label: $('msgs-date').textContent, want: new Date(m.ts).toLocaleDateString(undefined, { weekday: 'short', year: 'numeric', month: 'short', day: 'numeric' }) };
  });
  assert.equal(shown.label, shown.want);
  await page.waitForFunction(() => $('msgs-date').classList.contains('hidden'), null, { timeout: 5000 });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
