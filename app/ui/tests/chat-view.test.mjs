// The open chat's view in Debian's Chromium over the fake backend: the newest message stays wholly
// above the composer while the person is at the end (opened, jumped to the newest, a row grown by
// a reaction or a picture), a person who scrolled away is not brought back by a new message, the
// keyboard's one stop in the list is a message the person sees, and the focus stays on the message
// it was on, or the nearest one shown, in view, after a forward, a deletion, an edit and a redraw.
//
//   ZOLT_CATALOGUE=build/app/shell/catalogue.json node --test chat-view.test.mjs
//   (ZOLT_SCREENSHOTS=DIR keeps the screenshots)
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { deflateSync } from 'node:zlib';
import { fakeBackend } from './catalogue.mjs';
import { checkedShot, servePage } from './page-files.mjs';
import { launchPageBrowser } from './page-browser.mjs';
import { reachModules } from './page-modules.mjs';
import { LONG_CHAT } from './long-chat.mjs';

const ALICE = 'alice@zolt.test';
const BOB = 'bob@zolt.test';
const C1 = 'a'.repeat(32);
const C2 = 'b'.repeat(32);
const ME = ALICE + '/desktop-abc123';
const TEXTS = 3000;
const hex = (k) => k.toString(16).padStart(16, '0');
const id16 = (c) => c.repeat(16).slice(0, 16);
const RICH = ['send_message', 'react', 'forward', 'delete_local', 'attachment_fetch', 'attachment_read', 'avatars', 'avatar_home'];

// A PNG of `w` by `h` pixels of one colour, as base64.
function png(w, h) {
  const crcTable = Array.from({ length: 256 }, (_, n) => { let c = n; for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; return c >>> 0; });
  const crc = (buf) => { let c = 0xffffffff; for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4); sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(w, 0); head.writeUInt32BE(h, 4); head[8] = 8; head[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(w * 3, 0x6a)]);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', head), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]).toString('base64');
}
const PICTURE = png(320, 200);

const msg = (id, over) => ({ id: id16(id), from: BOB + '/laptop-111111', body: '', ts: Date.now() - 60_000, mine: false, reactions: {}, delivered: {}, read_by: {}, ...over });
const att = (id, over) => ({ id: id.repeat(64).slice(0, 64), key: 'k', digest: 'd', name: 'f', mime: 'application/octet-stream', size: 10, ct: 110, expires: 0, downloaded: false, owner: false, ...over });

// The chat's last rows, each taller than the estimate a row off screen is drawn with (texts of
// several lines, with reactions and replies), and at the end two lines with reactions, a picture
// (no thumbnail: it grows once its copy is decrypted) and a reply in a thread.
const TALL = Array.from({ length: 60 }, (_, k) => msg('t' + k.toString(16).padStart(2, '0'), {
  from: k % 3 ? BOB + '/laptop-111111' : ME, mine: !(k % 3),
  body: 'a longer message ' + k + '\n'.repeat(1 + (k % 3)) + 'that goes on for a few lines',
  reactions: k % 2 ? { [BOB]: { emoji: '👍', ts: 1 }, [ALICE]: { emoji: '🎉', ts: 2 } } : {},
  reply: k % 4 === 1 ? { id: hex(10), from: BOB, preview: 'text 10' } : null,
}));
const LAST = [...TALL,
  msg('1', { body: 'first line of two\nand the second one', reactions: { [BOB]: { emoji: '👍', ts: 1 }, [ALICE]: { emoji: '🎉', ts: 2 } } }),
  msg('2', { att: att('2', { name: 'view.png', mime: 'image/png', size: Buffer.from(PICTURE, 'base64').length, w: 320, h: 200 }) }),
  msg('3', { from: ME, mine: true, body: 'in the thread,\nalso on two lines', thread: id16('1'), reply: { id: id16('1'), from: BOB, preview: 'first line of two' } }),
];

function seed(over = {}) {
  return {
    signedIn: true, account: ALICE, passwords: {},
    convs: [
      { id: C1, title: 'Long', members: [ALICE, BOB], unread: 0, alert: null, active: true, ttl: null, kind: 'direct', prefs: { hidden: false } },
      { id: C2, title: 'Other', members: [ALICE, BOB, 'carol@zolt.test'], unread: 0, alert: null, active: true, ttl: null, kind: 'group', prefs: { hidden: false } },
    ],
    messages: { [C2]: [msg('c', { from: 'carol@zolt.test/x-2', body: 'elsewhere' })] },
    contacts: [{ account: BOB, devices: {}, verified: false }],
    files: { ['2'.repeat(64)]: PICTURE },
    ...over,
  };
}

let browser;
before(async () => { browser = await launchPageBrowser(); });
afterEach(async () => { await browser?.settle(); });
after(async () => { await browser?.close(); });

// The page with the long chat C1 (its last rows `last`) over the fake backend.
async function open(state, last = LAST) {
  const context = await browser.newContext({ viewport: { width: 1040, height: 720 } });
  const page = reachModules(await context.newPage());
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.addInitScript(fakeBackend(state) + ';window.__fake.built = new Set(' + JSON.stringify(RICH) + ');' + LONG_CHAT + `;(() => {
    const list = window.__longChat(${TEXTS}, { keep: true });
    list.push(...${JSON.stringify(last)});
    window.__fake.st.messages[${JSON.stringify(C1)}] = list;
  })();`);
  await servePage(page);
  await page.goto('http://page.test/index.html');
  await page.locator('#main').waitFor();
  return page;
}

const frames = (page, n = 5) => page.evaluate((n) => new Promise((done) => { const step = (k) => (k ? requestAnimationFrame(() => step(k - 1)) : done()); step(n); }), n);
// Until every picture of the list shows its decrypted copy, and the layout has settled a little.
const settled = async (page) => {
  await page.waitForFunction(() => [...document.querySelectorAll('#msgs .att-img')].every((i) => i.src.startsWith('blob:') && i.complete));
  await frames(page, 10);
};
// Where the newest message shown stands: its box, the list's and the composer's.
const newest = (page) => page.evaluate(() => {
  const rows = [...document.querySelectorAll('#msgs li[data-id]')].filter((li) => getComputedStyle(li).display !== 'none');
  const li = rows[rows.length - 1];
  const r = li.getBoundingClientRect();
  const box = $('msgs').getBoundingClientRect();
  return { id: li.dataset.id, top: r.top, bottom: r.bottom, height: r.height, list: box.bottom, listTop: box.top, composer: $('composer').getBoundingClientRect().top };
});
const inSight = (n) => n.bottom <= n.composer + 0.5 && n.bottom <= n.list + 0.5 && n.top >= n.listTop - 0.5;
const wheel = async (page, dy, times) => {
  await page.mouse.move(520, 300);
  for (let i = 0; i < times; i++) {
    await page.mouse.wheel(0, dy);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
  }
  await frames(page);
};

test('the newest message stays wholly above the composer: opened, jumped to, grown by a reaction while at the end; scrolled away, a new one moves nothing', { timeout: 120_000 }, async () => {
  const page = await open(seed());
  await page.locator(`#convs li[data-conv="${C1}"]`).click();
  await page.locator(`#msgs li[data-id="${id16('3')}"]`).waitFor();
  await settled(page);
  let n = await newest(page);
  assert.equal(n.id, id16('3'));
  assert.ok(inSight(n), 'opened: ' + JSON.stringify(n));

  // Up by a few screens, then "Jump to the newest".
  await wheel(page, -400, 12);
  assert.ok((await newest(page)).top > 720, 'scrolled away');
  await page.locator('#msgs-end').click();
  await settled(page);
  n = await newest(page);
  assert.ok(inSight(n), 'jumped to the newest: ' + JSON.stringify(n));

  // A reaction grows the newest row while the view is at the end: the view follows it.
  const before = n.height;
  await page.evaluate(([c, id]) => {
    const m = window.__fake.st.messages[c].find((x) => x.id === id);
    m.reactions = { 'bob@zolt.test': { emoji: '👍', ts: 3 }, 'carol@zolt.test': { emoji: '❤️', ts: 4 }, 'dan@zolt.test': { emoji: '😂', ts: 5 } };
    window.__fake.emit('zolt://events', [{ kind: 'reaction', conversation: c, id }]);
  }, [C1, id16('3')]);
  await page.locator(`#msgs li[data-id="${id16('3')}"] .reacts`).waitFor();
  await settled(page);
  n = await newest(page);
  assert.ok(n.height > before, 'the row grew: ' + before + ' -> ' + n.height);
  assert.ok(inSight(n), 'grown by a reaction: ' + JSON.stringify(n));
  await checkedShot(page, 'chat-newest-in-sight');

  // Scrolled away a little, still near the end: a new message is drawn below, the view stays.
  await wheel(page, -100, 3);
  // (the message at the top of the view, and where it stands)
  const eye = await page.evaluate(() => {
    const o = $('msgs');
    const li = [...o.querySelectorAll('li[data-id]')].find((x) => x.getBoundingClientRect().top >= o.getBoundingClientRect().top);
    return { id: li.dataset.id, top: li.getBoundingClientRect().top, scroll: o.scrollTop };
  });
  const live = { id: 'e'.repeat(16), from: BOB + '/laptop-111111', body: 'a new one', ts: Date.now(), mine: false };
  await page.evaluate(([c, m]) => {
    window.__fake.st.messages[c].push(m);
    window.__fake.emit('zolt://events', [{ kind: 'message', conversation: c, message: m }]);
  }, [C1, live]);
  await page.locator(`#msgs li[data-id="${live.id}"]`).waitFor({ state: 'attached' });
  await frames(page, 10);
  const after = await page.evaluate((id) => ({ id, top: document.querySelector(`#msgs li[data-id="${id}"]`).getBoundingClientRect().top, scroll: $('msgs').scrollTop }), eye.id);
  assert.deepEqual(after, eye, 'the view did not move');
  await page.waitForFunction(() => $('msgs-end').classList.contains('new') || $('msgs').scrollHeight - $('msgs').scrollTop - $('msgs').clientHeight < $('msgs').clientHeight * 1.5);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('with the newest message a hidden thread reply, the list\'s one tab stop is the newest message shown', async () => {
  const page = await open(seed({ wsPrefs: { enabled: true, sections: [], systems: {} } }));
  await page.locator(`#ws-side li[data-conv="${C1}"]`).click();
  await page.locator(`#msgs li[data-id="${id16('3')}"]`).waitFor({ state: 'attached' });
  await frames(page);
  const stop = await page.evaluate(() => {
    const stops = [...document.querySelectorAll('#msgs li[tabindex="0"]')];
    return stops.map((li) => ({ id: li.dataset.id, shown: getComputedStyle(li).display !== 'none' }));
  });
  assert.equal(await page.locator(`#msgs li[data-id="${id16('3')}"]`).isVisible(), false, 'the thread reply is hidden');
  assert.deepEqual(stop, [{ id: id16('2'), shown: true }]);
  // Back from the composer with Shift+Tab, the keyboard lands on it.
  await page.focus('#text');
  let at = null;
  for (let i = 0; i < 12 && !at; i++) {
    await page.keyboard.press('Shift+Tab');
    at = await page.evaluate(() => (document.activeElement.closest('#msgs') ? document.activeElement.closest('li[data-id]').dataset.id : null));
  }
  assert.equal(at, id16('2'));
  await page.evaluate(() => document.activeElement.closest('li[data-id]').focus());
  // Down from there goes nowhere hidden; up goes to the message before it.
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), id16('2'));
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), id16('1'));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// The focused message's id and whether it is wholly in the list's view.
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  const li = a && a.closest ? a.closest('#msgs li[data-id]') : null;
  if (!li) return { id: null, where: a ? a.tagName + '#' + a.id : null };
  const r = li.getBoundingClientRect();
  const box = $('msgs').getBoundingClientRect();
  return { id: li.dataset.id, inView: r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5 };
});

// The `k`-th of the chat's tall last rows (its id) focused by a click, the view a good way above the end.
const tall = (k) => id16('t' + k.toString(16).padStart(2, '0'));
async function focusFarUp(page, k) {
  await page.locator(`#convs li[data-conv="${C1}"]`).click();
  await page.locator(`#msgs li[data-id="${id16('3')}"]`).waitFor();
  await settled(page);
  await wheel(page, -400, 8);
  const row = page.locator(`#msgs li[data-id="${tall(k)}"] .body`);
  await row.scrollIntoViewIfNeeded();
  await row.click();
  await frames(page);
  assert.deepEqual(await focused(page), { id: tall(k), inView: true });
}

test('the focus after a forward, a deletion, an edit and a redraw: on the same message, or the nearest one shown, in view', { timeout: 120_000 }, async () => {
  const page = await open(seed());
  await focusFarUp(page, 20);
  // Forward… from the keyboard, into another chat: the note that says so does not move the view.
  await page.keyboard.press('Enter');
  await page.locator('#ctx .item', { hasText: 'Forward…' }).click();
  await page.locator(`#pick-list li[data-conv="${C2}"]`).click();
  await page.click('#pick-go');
  await page.locator('#dlg-pick').waitFor({ state: 'hidden' });
  await page.locator('#msgs li.toast', { hasText: 'Forwarded to 1 conversation' }).waitFor({ state: 'attached' });
  await frames(page);
  assert.deepEqual(await focused(page), { id: tall(20), inView: true }, 'after a forward');

  // Delete for me: the message goes, the focus goes to the one after it.
  await page.keyboard.press('Enter');
  await page.locator('#ctx .item', { hasText: 'Delete for me' }).click();
  await page.locator(`#msgs li[data-id="${tall(20)}"]`).waitFor({ state: 'detached' });
  await frames(page);
  assert.deepEqual(await focused(page), { id: tall(21), inView: true }, 'after a deletion');

  // Drawn again (a changed member): the same message keeps the focus, where it was.
  await page.evaluate((id) => { document.querySelector(`#msgs li[data-id="${id}"]`).drawnBefore = true; }, tall(21));
  const reads = await page.evaluate(() => window.__fake.count('messages'));
  await page.evaluate((c) => window.__fake.emit('zolt://events', [{ kind: 'members', conversation: c }]), C1);
  await page.waitForFunction((k) => window.__fake.count('messages') > k, reads);
  await page.waitForFunction((id) => !!document.querySelector(`#msgs li[data-id="${id}"]`) && document.activeElement.dataset.id === id, tall(21));
  await frames(page);
  assert.equal(await page.evaluate((id) => !!document.querySelector(`#msgs li[data-id="${id}"]`).drawnBefore, tall(21)), false, 'the list was drawn anew');
  assert.deepEqual(await focused(page), { id: tall(21), inView: true }, 'after a redraw');

  // Edit of one's own message: the row is drawn again, the focus back on it once the dialog closes.
  const own = tall(24);  // every third of them is the account's own
  await page.locator(`#msgs li[data-id="${own}"] .body`).click();
  await page.keyboard.press('Enter');
  await page.locator('#ctx .item', { hasText: 'Edit' }).click();
  await page.locator('#dlg-edit[open]').waitFor();
  await page.fill('#ed-text', 'changed words');
  await page.click('#ed-save');
  await page.locator(`#msgs li[data-id="${own}"] .body`, { hasText: 'changed words' }).waitFor();
  await frames(page);
  assert.deepEqual(await focused(page), { id: own, inView: true }, 'after an edit');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a chat opened as it is started, before the list has read it: drawn, its live messages and its text left waiting shown', async () => {
  const page = await open(seed());
  await page.locator('#convs li').first().waitFor();
  // started and opened at once, as a dialog or a test does: the list read before has no row of it
  const id = await page.evaluate(async () => {
    const started = await window.__ZOLT__.invoke('start_conversation', { accounts: ['bob@zolt.test'], title: 'new' });
    await openConv(started);
    return started;
  });
  assert.equal(await page.locator('#chat-title').textContent(), 'new');
  await page.evaluate((c) => {
    const m = { id: 'e'.repeat(16), from: 'bob@zolt.test/laptop-111111', body: 'hello there', ts: Date.now(), mine: false, reactions: {}, delivered: {}, read_by: {} };
    window.__fake.st.messages[c] = [m];
    window.__fake.emit('zolt://events', [{ kind: 'message', conversation: c, message: m }]);
  }, id);
  await page.locator('#msgs li[data-id] .body', { hasText: 'hello there' }).waitFor();
  await page.evaluate((c) => {
    window.__fake.fail.send_message = { code: 'queued', text: 'queued: network: unreachable' };
    window.__fake.st.outbox = [{ id: 'o1', conversation: c, created: 1, tries: 1, error: 'network: unreachable', code: 'network', text: 'kept for later', name: null, mime: null, size: null }];
  }, id);
  await page.fill('#text', 'kept for later');
  await page.press('#text', 'Enter');
  await page.locator('#msgs li[data-outbox="o1"]').waitFor();
  assert.equal(await page.locator('#msgs li[data-pending]').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('while scrolling, the date of the message at the top of the view, and "unknown time" for a stamp no date holds', async () => {
  // Rows of each stamp in turn: before 1970, past the last date, the first moment of 1970, today,
  // and more of today's below them, so that each group can stand at the top of the view.
  const stamps = [-1, 2 ** 53 + 1, 0, Date.now() - 60_000, Date.now() - 30_000];
  const rows = stamps.flatMap((ts, g) => Array.from({ length: 9 }, (_, k) => msg('d' + g + k, { body: 'stamp ' + g + ' row ' + k + '\non\nthree lines', ts })));
  const page = await open(seed({ messages: { [C2]: rows } }));
  await page.locator(`#convs li[data-conv="${C2}"]`).click();
  await page.locator(`#msgs li[data-id="${id16('d48')}"]`).waitFor();
  await frames(page);
  const day = (ts) => page.evaluate((ts) => new Date(ts).toLocaleDateString(undefined, { weekday: 'short', year: 'numeric', month: 'short', day: 'numeric' }), ts);
  // the person's wheel takes the view from the end; the rows are brought to the top from there
  await wheel(page, -200, 2);
  // [the group scrolled to the top, what the date says]; each differs from the one before
  const cases = [[3, await day(stamps[3])], [1, 'unknown time'], [2, await day(0)], [0, 'unknown time']];
  for (const [g, want] of cases) {
    await page.evaluate((id) => document.querySelector(`#msgs li[data-id="${id}"]`).scrollIntoView({ block: 'start' }), id16('d' + g + '4'));
    await page.waitForFunction((want) => !$('msgs-date').classList.contains('hidden') && $('msgs-date').textContent === want, want)
      .catch(async (e) => { throw new Error('group ' + g + ': ' + JSON.stringify(await page.locator('#msgs-date').textContent()) + ', not ' + want + ' (' + e + ')'); });
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
