// Page timings over the fake backend in Debian's Chromium, medians of several runs: the list of
// 50 conversations after start, and opening a chat of 1,000 messages: until its newest messages
// are painted, until all of them are drawn, and until the whole opening (read mark, list) is done;
// then a read receipt for one of its messages, until painted, and its patch against the whole chat
// read and compared.
// Then a chat of 1,000 mixed messages (texts, 100 pictures with thumbnails, 50 files, 50 voice
// notes, reactions) opened the same way; in every other run scrolled from end to end right after it
// opened (each frame's cost, 95th percentile), in the others until every picture shows its
// decrypted copy, and once scrolled again when the page has laid it out whole (until then the
// browser skips what is off screen); and the page's heap after opening ten such chats in turn
// against after one. Then the workspace page of a workspace of 2,000 members: until its people
// are painted, each keystroke of the people search until its handler returned and until its frame
// is painted, and the filtered list, from the search's answer until painted. Last, workspace mode: the sectioned sidebar of 200 channels
// among 2,000 members drawn from the list, and the task console drawing a tree of 500 tasks 8 deep
// (until painted, and until all rows are there). And the busiest chat, 250,000 texts: until its
// newest are painted, and each frame's cost as it is scrolled back through its older pages; then a
// search hit 220,000 messages back in it opened, until painted, each frame's cost as the person
// scrolls down and back up from there, and the page's heap after 20 more jumps and scrolls against
// its heap once the chat was open.
//
//   ZOLT_CATALOGUE=build/app/shell/catalogue.json node bench.mjs [RUNS]
import { readFileSync } from 'node:fs';
import { dirname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { fakeBackend } from './catalogue.mjs';
import { reachModules } from './page-modules.mjs';
import { LONG_CHAT } from './long-chat.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..');
const runs = Number(process.argv[2] || 5);
const ME = 'alice@zolt.test';

function state() {
  const convs = [];
  const messages = {};
  for (let i = 0; i < 50; i++) {
    const id = i.toString(16).padStart(32, '0');
    convs.push({ id, title: i % 3 ? '' : 'Group ' + i, members: [ME, 'peer' + i + '@zolt.test'], unread: i % 4, alert: null, active: true, ttl: null, kind: 'direct', prefs: { hidden: false } });
  }
  messages[convs[0].id] = Array.from({ length: 1000 }, (_, k) => ({
    id: k.toString(16).padStart(16, '0'), from: k % 2 ? ME + '/desk-1' : 'peer0@zolt.test/l-1',
    body: 'message number ' + k + ' with a little text to wrap around the bubble', ts: 1_700_000_000_000 + k * 1000, mine: k % 2 === 1,
  }));
  return { signedIn: true, account: ME, passwords: {}, convs, messages, contacts: [] };
}

// A small picture standing in for the thumbnails and the pictures' files.
const THUMB = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAADUlEQVR4nGP4zwAE/wEHAAH/4iOeWQAAAABJRU5ErkJggg==';

// Ten conversations of 1,000 mixed messages each; the rich commands the page reads them with.
function mixedState() {
  const convs = [];
  const messages = {};
  const files = {};
  for (let c = 0; c < 10; c++) {
    const id = 'f' + c.toString(16).padStart(31, '0');
    convs.push({ id, title: 'Mixed ' + c, members: [ME, 'peer@zolt.test'], unread: 0, alert: null, active: true, ttl: null, kind: 'direct', prefs: { hidden: false } });
    messages[id] = Array.from({ length: 1000 }, (_, k) => {
      const m = { id: c.toString(16) + k.toString(16).padStart(15, '0'), from: k % 2 ? ME + '/desk-1' : 'peer@zolt.test/l-1', body: 'message ' + k + ' of a mixed chat',
        ts: 1_700_000_000_000 + k * 1000, mine: k % 2 === 1, reactions: k % 7 ? {} : { 'peer@zolt.test': { emoji: '👍', ts: 1 } }, delivered: {}, read_by: {} };
      const aid = (c.toString(16) + k.toString(16)).padStart(64, '0');
      if (k % 10 === 3) m.att = { id: aid, key: 'k', digest: 'd', name: 'p' + k + '.jpg', mime: 'image/jpeg', size: 70, ct: 170, thumb: THUMB, w: 32, h: 32, expires: 0, downloaded: true, owner: false };
      else if (k % 20 === 5) m.att = { id: aid, key: 'k', digest: 'd', name: 'doc' + k + '.pdf', mime: 'application/pdf', size: 50000, ct: 50100, expires: 0, downloaded: false, owner: false };
      else if (k % 20 === 7) m.att = { id: aid, key: 'k', digest: 'd', name: 'voice.webm', mime: 'audio/webm', size: 3000, ct: 3100, note: 'voice', dur: 5000, wave: 'EIAgQGCAoMDg/w==', expires: 0, downloaded: true, owner: false };
      if (m.att && m.att.mime === 'image/jpeg') files[aid] = THUMB;
      if (m.att) m.body = '';
      return m;
    });
  }
  return { signedIn: true, account: ME, passwords: {}, convs, messages, contacts: [], files };
}
const RICH = ['attachment_fetch', 'attachment_read', 'avatars', 'avatar_home', 'note_capture'];

// In each bench page before its scripts, the timing every run takes: `settle()` waits the second
// after the page is there (as the shell bench does); `painted(t0, done)` is the time from t0 until
// a frame in which `done()` holds is painted (a frame's callbacks run before its paint, a task
// queued from them after); `opening(open, drawn)` opens a chat as its row's click does, after the
// second: its t0, the time until `drawn()` holds in a painted frame, the whole opening awaited.
const TIMING = `window.__bench = (() => {
  const settle = () => new Promise((r) => setTimeout(r, 1000));
  const painted = (t0, done) => new Promise((r) => {
    const step = () => requestAnimationFrame(() => { if (done()) setTimeout(() => r(performance.now() - t0), 0); else step(); });
    step();
  });
  const opening = async (open, drawn) => {
    await settle();
    const t0 = performance.now();
    const whole = open();
    const shown = await painted(t0, drawn);
    await whole;
    return { t0, shown };
  };
  return { settle, painted, opening };
})();`;

// A page over `init` (the fake backend and what is set before the page's scripts) with the page's
// own files, as they are, on the page's origin.
async function openPage(init, viewport = { width: 1040, height: 720 }) {
  const page = reachModules(await browser.newPage({ viewport }));
  await page.addInitScript(init + ';' + TIMING);
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    const path = normalize(join(ui, url.pathname));
    const type = path.endsWith('.js') ? 'text/javascript' : path.endsWith('.css') ? 'text/css' : path.endsWith('.svg') ? 'image/svg+xml' : 'text/html';
    try { return route.fulfill({ body: readFileSync(path), contentType: type }); } catch { return route.abort(); }
  });
  await page.goto('http://page.test/index.html');
  return page;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
const list = [];
const chat = { shown: [], all: [], whole: [], receipt: [], receiptBytes: [], named: [], reread: [], rereadBytes: [] };
for (let r = 0; r < runs; r++) {
  const page = await openPage(fakeBackend(state()));
  await page.waitForFunction(() => document.querySelectorAll('#convs li').length === 50);
  list.push(await page.evaluate(() => performance.now()));
  const ms = await page.evaluate(async (id) => {
    const drawn = () => document.querySelectorAll('#msgs li').length;
    const { t0, shown } = await __bench.opening(() => openConv(id), () => current === id && drawn() > 0);
    const opened = performance.now() - t0;
    // every older page read and drawn, as scrolling up to the first message reads them
    while (await loadOlder());
    const all = await __bench.painted(t0, () => drawn() >= 1000);
    // A read receipt for one message: from the event until its row is drawn again and painted,
    // with the bytes of the messages read for it. Then the patch alone, for another message's
    // receipt, against the anchor: every drawn message read and compared for a third one's (the
    // chat's newest page, and the rest of the 1,000 drawn by id).
    await new Promise((r) => setTimeout(r, 500));
    const stored = window.__fake.st.messages[id];
    let asked = window.__fake.calls.length;
    const read = () => window.__fake.calls.slice(asked).filter((c) => c.cmd === 'messages')
      .reduce((n, c) => n + JSON.stringify(c.args.ids ? stored.filter((m) => c.args.ids.includes(m.id))
        : c.args.limit ? stored.slice(-c.args.limit) : stored).length, 0);
    const row = (m) => document.querySelector('#msgs li[data-id="' + m.id + '"]');
    const before = row(stored[501]);
    stored[501].read_by = { 'peer0@zolt.test': 1 };
    const t1 = performance.now();
    window.__fake.emit('zolt://events', [{ kind: 'receipt', conversation: id, ids: [stored[501].id] }]);
    const receipt = await new Promise((r) => {
      const step = () => requestAnimationFrame(() => { if (row(stored[501]) !== before) setTimeout(() => r(performance.now() - t1), 0); else step(); });
      step();
    });
    const receiptBytes = read();
    await new Promise((r) => setTimeout(r, 500));
    const patch = patchMessages;
    stored[503].read_by = { 'peer0@zolt.test': 1 };
    let t = performance.now();
    await patch([stored[503].id]);
    const named = performance.now() - t;
    stored[505].read_by = { 'peer0@zolt.test': 1 };
    asked = window.__fake.calls.length;
    t = performance.now();
    await patch();
    const reread = performance.now() - t;
    return { shown, all, whole: opened, receipt, receiptBytes, named, reread, rereadBytes: read() };
  }, state().convs[0].id);
  for (const k of Object.keys(chat)) chat[k].push(ms[k]);
  await page.close();
}

// The mixed chats: opening, scrolling, memory.
const mixed = { shown: [], all: [] };
const copies = [];
const p95 = [];  // [95th percentile frame, frames, between frames] of each run scrolled right after opening
let settled = null;  // [95th percentile frame, frames, ms from the opening until laid out whole]
let heap = null;
// Scrolling end to end in steps of 400 px, one step a frame. A frame's cost is the time from its
// animation callback, which scrolls, to the first task after it: the style, layout and paint of
// that frame. A trace shows that task starting within a millisecond of the frame's end, so this is
// the frame's work and not a wait for the display. The gap between callbacks is shown too, but it
// follows the display's clock (16.7 ms at 60 Hz) and so can never be under 16 ms.
const scrollEnds = () => new Promise((done) => {
  const o = document.getElementById('msgs');
  // the person's wheel takes the view away from the end
  o.dispatchEvent(new WheelEvent('wheel', { deltaY: -100 }));
  o.scrollTop = 0;
  const work = [];
  const gaps = [];
  let last = performance.now();
  const at = (xs, q) => xs.sort((a, b) => a - b)[Math.floor(xs.length * q)];
  const step = () => requestAnimationFrame((t) => {
    gaps.push(t - last);
    last = t;
    if (o.scrollTop + o.clientHeight >= o.scrollHeight - 1) {
      done([at(work, 0.95), work.length, at(gaps, 0.95)]);
      return;
    }
    const t0 = performance.now();
    o.scrollTop += 400;
    setTimeout(() => { work.push(performance.now() - t0); step(); }, 0);
  });
  step();
});
for (let r = 0; r < runs; r++) {
  const page = await openPage(fakeBackend(mixedState()) + ';window.__fake.built = new Set(' + JSON.stringify(RICH) + ');');
  await page.waitForFunction(() => document.querySelectorAll('#convs li').length === 10);
  const ids = mixedState().convs.map((c) => c.id);
  const ms = await page.evaluate(async ([id, waitCopies, waitLaid]) => {
    const drawn = () => document.querySelectorAll('#msgs li[data-id]').length;
    const { t0, shown } = await __bench.opening(() => openConv(id), () => current === id && drawn() > 0);
    while (await loadOlder());
    const all = await __bench.painted(t0, () => drawn() >= 1000);
    // Until every picture shows its decrypted copy in place of its thumbnail (not before the
    // scroll, which starts where the opening ends).
    const copied = () => [...document.querySelectorAll('#msgs .att-img')].every((i) => i.src.startsWith('blob:') && i.complete);
    const copies = waitCopies ? await __bench.painted(t0, copied) : null;
    // Until no message is skipped by the browser any more (at most 5 s), asked every 50 ms.
    let laid = null;
    if (waitLaid) {
      const laidOut = () => [...document.querySelectorAll('#msgs > *')].every((li) => !li.firstElementChild || li.firstElementChild.checkVisibility({ contentVisibilityAuto: true }));
      while (!laidOut() && performance.now() - t0 < 5000) await new Promise((res) => setTimeout(res, 50));
      laid = performance.now() - t0;
    }
    return { shown, all, copies, laid };
  }, [ids[0], r % 2 === 1 && r > 1, r === 1]);
  for (const k of Object.keys(mixed)) mixed[k].push(ms[k]);
  if (ms.copies !== null) copies.push(ms.copies);
  if (r === 1) settled = [...await page.evaluate(scrollEnds), ms.laid];
  if (r % 2 === 0) p95.push(await page.evaluate(scrollEnds));
  if (r === 0) {
    const cdp = await page.context().newCDPSession(page);
    const used = async () => { await cdp.send('HeapProfiler.collectGarbage'); return (await cdp.send('Runtime.getHeapUsage')).usedSize; };
    const one = await used();
    for (const id of ids) await page.evaluate((c) => openConv(c), id);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 1500)));
    heap = { one, ten: await used() };
  }
  await page.close();
}
// The busiest chat, 250,000 texts: until its newest are painted, then scrolled back from its end
// 400 px a frame through the older pages it reads on the way (200 frames, some 20 pages). A frame's
// cost is its main thread's work, from where the frame starts to the first task after it: its
// scroll's handling (the page read and drawn above), which the browser dispatches at the start of
// the frame after the scroll, else its first animation callback (the page's own included, which
// may run before the one that scrolls), to its style, layout and paint; and the slowest gap between
// frames, which shows a frame late for work between them (the page's idle time). The fake backend
// finds a page's place as the backend's index does, so what is timed is the page's.
const BUSIEST = 250000;
// Notes when each frame's first animation callback starts; put in before the page's scripts.
const FRAME_START = `(() => {
  const raf = window.requestAnimationFrame.bind(window);
  const frame = window.__frame = { t: -1, start: 0 };
  window.requestAnimationFrame = (cb) => raf((t) => {
    if (frame.t !== t) { frame.t = t; frame.start = performance.now(); }
    cb(t);
  });
})();`;
const busiest = { shown: [], p95: [], worst: [], gap: [], pages: [] };
for (let r = 0; r < runs; r++) {
  const page = await openPage(fakeBackend(state()) + `;window.__fake.st.messages[${JSON.stringify(state().convs[0].id)}] = Array.from({ length: ${BUSIEST} }, (_, k) => ({
    id: k.toString(16).padStart(16, '0'), from: k % 2 ? '${ME}/desk-1' : 'peer0@zolt.test/l-1',
    body: 'message number ' + k + ' with a little text to wrap around the bubble', ts: 1_700_000_000_000 + k * 1000, mine: k % 2 === 1 }));` + FRAME_START);
  await page.waitForFunction(() => document.querySelectorAll('#convs li').length === 50);
  const ms = await page.evaluate(async (id) => {
    const { shown } = await __bench.opening(() => openConv(id), () => current === id && document.querySelector('#msgs li[data-id]'));
    await new Promise((r) => setTimeout(r, 500));
    const o = document.getElementById('msgs');
    // the start of the scroll's handling in the frame being timed (a listener before the page's)
    let began = null;
    document.addEventListener('scroll', () => { if (began === null) began = performance.now(); }, { capture: true, passive: true });
    const asked = window.__fake.count('messages');
    const work = [];
    const gaps = [];
    await new Promise((done) => {
      let n = 0;
      let last = null;
      const step = () => requestAnimationFrame((t) => {
        if (last !== null) gaps.push(t - last);
        last = t;
        if (n++ === 200) { done(); return; }
        o.scrollTop -= 400;
        setTimeout(() => {
          work.push(performance.now() - (began ?? window.__frame.start));
          began = null;
          step();
        }, 0);
      });
      step();
    });
    work.sort((a, b) => a - b);
    return { shown, p95: work[Math.floor(work.length * 0.95)], worst: work[work.length - 1], gap: Math.max(...gaps), pages: window.__fake.count('messages') - asked };
  }, state().convs[0].id);
  for (const k of Object.keys(busiest)) busiest[k].push(ms[k]);
  await page.close();
}
// The busiest chat again, made as it is read (the fake holds none of it, so the page's heap is the
// page's): a search hit 220,000 messages back, from its click until the frame that shows it flashed
// in view is painted; then 400 px a frame down for 100 frames through the newer pages it reads
// (the rows far above let go) and up for 200 (past the hit, the older pages read again), each
// frame's main-thread work timed as above; and the heap after 20 more jumps (each to a message far
// from the last, as a quote or a bookmark jumps) with 30 frames down and 30 up after each, against
// the heap once the chat was open at its newest.
const BACK = 220000;
const farJumps = { open: [], p95: [], worst: [], drawn: [], pages: [] };
let jumpHeap = null;
const scrollFrames = `(o, frames, dy) => new Promise((done) => {
  let began = null;
  const mark = () => { if (began === null) began = performance.now(); };
  document.addEventListener('scroll', mark, { capture: true, passive: true });
  const work = [];
  let n = 0;
  const step = () => requestAnimationFrame(() => {
    if (n++ === frames) { document.removeEventListener('scroll', mark, { capture: true }); done(work); return; }
    o.dispatchEvent(new WheelEvent('wheel', { deltaY: dy }));
    o.scrollTop += dy;
    setTimeout(() => { work.push(performance.now() - (began ?? window.__frame.start)); began = null; step(); }, 0);
  });
  step();
})`;
for (let r = 0; r < runs; r++) {
  const conv = state().convs[0].id;
  const page = await openPage(fakeBackend(state()) + ';' + LONG_CHAT + `;window.__fake.st.messages[${JSON.stringify(conv)}] = window.__longChat(${BUSIEST}, { me: '${ME}', peer: 'peer0@zolt.test' });` + FRAME_START);
  await page.waitForFunction(() => document.querySelectorAll('#convs li').length === 50);
  const cdp = r === 0 ? await page.context().newCDPSession(page) : null;
  const used = async () => { await cdp.send('HeapProfiler.collectGarbage'); return (await cdp.send('Runtime.getHeapUsage')).usedSize; };
  await page.evaluate(async (id) => { await openConv(id); await new Promise((res) => setTimeout(res, 500)); }, conv);
  const opened = cdp ? await used() : 0;
  // The hit in the search dialog, its row waiting to be clicked.
  const target = BUSIEST - BACK;
  await page.keyboard.press('Control+Shift+F');
  await page.locator('#vw-q').fill('text ' + target);
  await page.locator('#vw-list li .main').first().waitFor({ timeout: 60000 });
  const ms = await page.evaluate(async ([id, scroll]) => {
    await __bench.settle();
    const hit = document.querySelector('#vw-list li');
    const o = document.getElementById('msgs');
    const t0 = performance.now();
    hit.click();
    const shown = () => {
      const li = o.querySelector('li.flash[data-id="' + id + '"]');
      if (!li) return false;
      const box = o.getBoundingClientRect();
      const at = li.getBoundingClientRect();
      return at.top >= box.top && at.bottom <= box.bottom;
    };
    const open = await __bench.painted(t0, shown);
    await new Promise((res) => setTimeout(res, 500));
    const asked = window.__fake.count('messages');
    const frames = new Function('return ' + scroll)();
    const work = [...await frames(o, 100, 400), ...await frames(o, 200, -400)];
    work.sort((a, b) => a - b);
    return { open, p95: work[Math.floor(work.length * 0.95)], worst: work[work.length - 1],
      drawn: o.querySelectorAll('li[data-id]').length, pages: window.__fake.count('messages') - asked };
  }, [(target).toString(16).padStart(16, '0'), scrollFrames]);
  for (const k of Object.keys(farJumps)) farJumps[k].push(ms[k]);
  if (cdp) {
    await page.evaluate(async ([n, scroll]) => {
      const o = document.getElementById('msgs');
      const frames = new Function('return ' + scroll)();
      const jump = showMessage;
      for (let j = 0; j < 20; j++) {
        await jump(((j * 104729 + 7919) % n).toString(16).padStart(16, '0'));
        await frames(o, 30, 400);
        await frames(o, 30, -400);
      }
      await new Promise((res) => setTimeout(res, 1500));
    }, [BUSIEST, scrollFrames]);
    jumpHeap = { opened, after: await used() };
  }
  await page.close();
}
// The workspace of 2,000 members, as the workspaces page shows it.
const T = '1'.repeat(32);
function teamState() {
  const members = [ME, ...Array.from({ length: 1999 }, (_, i) => 'p' + String(i).padStart(4, '0') + '@zolt.test')];
  const profile = (i) => ({ display_name: i % 2 ? 'Person ' + i : '', title: i % 5 ? '' : 'Engineer', pronouns: '', time_zone: i % 7 ? '' : 'Europe/Berlin',
    status_emoji: '', status_text: i % 4 ? '' : 'busy', status_until: null });
  return { signedIn: true, account: ME, passwords: {}, contacts: [], messages: {}, wsPrefs: { enabled: true },
    convs: [{ id: T, title: 'Big', members, unread: 0, alert: null, active: true, ttl: null, kind: 'team', prefs: { hidden: false } }],
    teams: [{ id: T, name: 'Big', topic: '', members, created: 1, unread: 0, enforced: true, role: 'owner', roles: { [ME]: 'owner' },
      settings: { invite: 'everyone', create_public: 'everyone', create_private: 'everyone', default_ttl: null, default_channels: [], icon: null },
      banned: [], groups: {}, channels: [] }],
    roster: { [T]: members.map((account, i) => ({ account, role: i ? 'member' : 'owner', profile: profile(i), presence: ['active', 'away', 'offline'][i % 3] })) } };
}
const people = { open: [], key: [], handled: [], filtered: [] };
for (let r = 0; r < runs; r++) {
  const page = await openPage(fakeBackend(teamState()));
  await page.locator('#main:not(.hidden)').waitFor();
  const ms = await page.evaluate(async (id) => {
    await __bench.settle();
    const { painted } = __bench;
    // Open: until the rows with the roster's presence are painted.
    const t0 = performance.now();
    teamPageOpen(id);
    const open = await painted(t0, () => document.querySelector('#tp-people .pr-active'));
    // Keystrokes: "person 12" half a second after the page opened (its roster and audit log
    // loaded), one character a frame apart, each until its frame is painted.
    await new Promise((res) => setTimeout(res, 500));
    const q = document.getElementById('tp-pq');
    const keys = [];
    const handled = [];
    for (const ch of 'person 12') {
      const k0 = performance.now();
      q.value += ch;
      q.dispatchEvent(new Event('input', { bubbles: true }));
      handled.push(performance.now() - k0);
      keys.push(await painted(k0, () => true));
    }
    // The search's answer drawn: from the answer until the filtered rows are painted.
    const before = window.__fake.count('team_members');
    await new Promise((res) => { const w = () => (window.__fake.count('team_members') > before ? res() : setTimeout(w, 1)); w(); });
    const f0 = performance.now();
    const filtered = await painted(f0, () => document.querySelectorAll('#tp-people > li.tp-person').length < 200);
    return { open, key: Math.max(...keys), handled: Math.max(...handled), filtered };
  }, T);
  for (const k of Object.keys(people)) people[k].push(ms[k]);
  await page.close();
}
// Workspace mode: the sectioned sidebar of 200 channels among 2,000 members (the first channel has
// all of them) redrawn from the list, and the task console drawing a tree of 500 tasks 8 deep.
function workspaceState() {
  const people = Array.from({ length: 2000 }, (_, i) => 'p' + i + '@zolt.test');
  const convs = [];
  for (let i = 0; i < 200; i++) {
    const members = i === 0 ? [ME, ...people] : [ME, ...people.slice(i * 10, i * 10 + 10)];
    convs.push({ id: 'c' + i.toString(16).padStart(31, '0'), title: 'channel-' + i, topic: 'topic ' + i, members, unread: i % 5, mentions: i % 7 === 0 ? 1 : 0,
      alert: null, active: true, ttl: null, kind: 'channel', archived: false, prefs: i % 9 === 0 ? { starred: true } : {}, pins: [], last_ts: i, tree_ts: 0 });
  }
  for (let i = 0; i < 100; i++) {
    convs.push({ id: 'd' + i.toString(16).padStart(31, '0'), title: '', members: [ME, people[i]], unread: 0, mentions: 0, alert: null, active: true,
      ttl: null, kind: 'direct', archived: false, prefs: {}, pins: [], last_ts: 1000 + i, tree_ts: i === 0 ? Date.now() : 0 });
  }
  const tasks = [];
  for (let i = 0; i < 500; i++) {
    // Chains of 8: every eighth task is a root, each other one the child of the one before.
    tasks.push({ id: 't' + i, parent: i % 8 ? 't' + (i - 1) : null, title: 'task number ' + i, status: ['running', 'done', 'pending', 'blocked'][i % 4],
      kind: '', host: 'ci-' + (i % 3), owner: 'bot', created: Date.now() - 3_600_000, updated: Date.now() - i * 1000, last: 'step ' + i, thread: i % 5 ? null : 'r' + i });
  }
  return { signedIn: true, account: ME, passwords: {}, convs, messages: {}, contacts: [],
    wsPrefs: { enabled: true, sections: ['Later'] }, trees: { [convs[200].id]: { ts: Date.now(), host: 'ci', from: people[0], tasks } } };
}
const sidebar = [];
const sidebarAll = [];
const consoleDraw = [];
const consoleAll = [];
for (let r = 0; r < runs; r++) {
  const page = await openPage(fakeBackend(workspaceState()) + ';window.__fake.built = new Set(["task_tree"]);', { width: 1280, height: 760 });
  await page.waitForFunction(() => document.querySelectorAll('#ws-side li[data-conv]').length === 300);
  const ms = await page.evaluate(async (sys) => {
    await __bench.settle();
    const { painted } = __bench;
    document.getElementById('ws-side').replaceChildren();
    let t0 = performance.now();
    const rows = () => document.querySelectorAll('#ws-side li[data-conv]').length;
    const drawing = refreshList();
    const side = await painted(t0, () => rows() > 0);
    const sideAll = await painted(t0, () => rows() === 300);
    await drawing;
    await openConv(sys);
    await new Promise((r) => setTimeout(r, 500));
    t0 = performance.now();
    const tasks = () => document.querySelectorAll('#cs-tree li[data-task]').length;
    csOpenFor(sys);
    const tree = await painted(t0, () => tasks() > 0);
    const treeAll = await painted(t0, () => tasks() === 500);
    return { side, sideAll, tree, treeAll };
  }, workspaceState().convs[200].id);
  sidebar.push(ms.side);
  sidebarAll.push(ms.sideAll);
  consoleDraw.push(ms.tree);
  consoleAll.push(ms.treeAll);
  await page.close();
}
await browser.close();
console.log(`list of 50 conversations after start: median ${median(list).toFixed(1)} ms (${list.map((x) => x.toFixed(0)).join(', ')})`);
const line = (xs) => `median ${median(xs).toFixed(1)} ms (${xs.map((x) => x.toFixed(0)).join(', ')})`;
console.log(`opening a chat of 1000 messages, shown:        ${line(chat.shown)}`);
console.log(`opening a chat of 1000 messages, all drawn (every older page read): ${line(chat.all)}`);
console.log(`opening a chat of 1000 messages, whole:        ${line(chat.whole)}`);
console.log(`a read receipt in that chat, event until painted: ${line(chat.receipt)}, ${median(chat.receiptBytes)} bytes of messages read`);
console.log(`  its patch alone ${line(chat.named)}; every drawn message read and compared instead ${line(chat.reread)}, `
  + `${median(chat.rereadBytes)} bytes: ${(median(chat.reread) / median(chat.named)).toFixed(1)}× the patch`);
console.log(`the busiest chat (${BUSIEST} messages), its newest shown: ${line(busiest.shown)} (target 100 ms)`);
console.log(`scrolling it back through ${median(busiest.pages)} older pages: 95th percentile frame ${line(busiest.p95)}, slowest ${line(busiest.worst)} (target 16 ms); slowest between frames ${line(busiest.gap)}`);
console.log(`a search hit ${BACK} messages back in it, opened and painted: ${line(farJumps.open)} (target 200 ms)`);
console.log(`scrolling from there 100 frames down and 200 up through ${median(farJumps.pages)} pages read: 95th percentile frame ${line(farJumps.p95)} (target 16 ms), slowest ${line(farJumps.worst)}; ${median(farJumps.drawn)} messages drawn after`);
console.log(`page heap with that chat open ${(jumpHeap.opened / 1048576).toFixed(1)} MiB, after 20 more jumps and scrolls ${(jumpHeap.after / 1048576).toFixed(1)} MiB: ${(jumpHeap.after / jumpHeap.opened).toFixed(2)}× (target 1.5×)`);
console.log(`opening a chat of 1000 mixed messages, shown:  ${line(mixed.shown)} (target 100 ms)`);
console.log(`opening a chat of 1000 mixed messages, all (every older page read, one after another): ${line(mixed.all)} (target 200 ms, set when the opening drew the whole chat)`);
console.log(`opening a chat of 1000 mixed messages, every picture's copy painted: ${line(copies)}`);
console.log(`scrolling it end to end right after it opened: 95th percentile frame ${line(p95.map((x) => x[0]))} over ${p95[0][1]} frames (target 16 ms); between frames ${line(p95.map((x) => x[2]))}`);
if (settled) console.log(`scrolling it once laid out whole (${settled[3].toFixed(0)} ms after it opened): 95th percentile frame ${settled[0].toFixed(1)} ms over ${settled[1]} frames (target 16 ms); between frames ${settled[2].toFixed(1)} ms`);
console.log(`page heap after one mixed chat ${(heap.one / 1048576).toFixed(1)} MiB, after ten ${(heap.ten / 1048576).toFixed(1)} MiB: ${(heap.ten / heap.one).toFixed(2)}× (target 1.5×)`);
console.log(`workspace page of 2000 members, people painted: ${line(people.open)} (target 150 ms)`);
console.log(`people search, slowest keystroke handled:       ${line(people.handled)}`);
console.log(`people search, slowest keystroke until painted: ${line(people.key)} (target 16 ms)`);
console.log(`people search, answer until the list painted:  ${line(people.filtered)} (target 16 ms)`);
console.log(`workspace sidebar of 200 channels, 2000 members, painted: ${line(sidebar)} (target 100 ms)`);
console.log(`workspace sidebar of 200 channels, all 300 rows:          ${line(sidebarAll)}`);
console.log(`task console with 500 tasks 8 deep, painted:              ${line(consoleDraw)} (target 100 ms)`);
console.log(`task console with 500 tasks 8 deep, all rows:             ${line(consoleAll)}`);
