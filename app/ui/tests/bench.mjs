// Page timings over the fake backend in Debian's Chromium, medians of several runs: the list of
// 50 conversations after start, and opening a chat of 1,000 messages: until its newest messages
// are painted, until all of them are drawn, and until the whole opening (read mark, list) is done.
//
//   ZOLT_CATALOGUE=build/app/shell/catalogue.json node bench.mjs [RUNS]
import { readFileSync } from 'node:fs';
import { dirname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { fakeBackend } from './catalogue.mjs';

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

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
const list = [];
const chat = { shown: [], all: [], whole: [] };
for (let r = 0; r < runs; r++) {
  const page = await browser.newPage({ viewport: { width: 1040, height: 720 } });
  await page.addInitScript(fakeBackend(state()));
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    const path = normalize(join(ui, url.pathname));
    const type = path.endsWith('.js') ? 'text/javascript' : path.endsWith('.css') ? 'text/css' : path.endsWith('.svg') ? 'image/svg+xml' : 'text/html';
    try { return route.fulfill({ body: readFileSync(path), contentType: type }); } catch { return route.abort(); }
  });
  await page.goto('http://page.test/index.html');
  await page.waitForFunction(() => document.querySelectorAll('#convs li').length === 50);
  list.push(await page.evaluate(() => performance.now()));
  // As the row's click does, a second after the list is there (as the shell bench does); a frame's
  // callbacks run before its paint, a task queued from them after.
  const ms = await page.evaluate(async (id) => {
    await new Promise((r) => setTimeout(r, 1000));
    const t0 = performance.now();
    const painted = (done) => new Promise((r) => {
      const step = () => requestAnimationFrame(() => { if (done()) setTimeout(() => r(performance.now() - t0), 0); else step(); });
      step();
    });
    const drawn = () => document.querySelectorAll('#msgs li').length;
    const whole = openConv(id);
    const shown = await painted(() => current === id && drawn() > 0);
    const all = await painted(() => drawn() >= 1000);
    await whole;
    return { shown, all, whole: performance.now() - t0 };
  }, state().convs[0].id);
  for (const k of Object.keys(chat)) chat[k].push(ms[k]);
  await page.close();
}
await browser.close();
console.log(`list of 50 conversations after start: median ${median(list).toFixed(1)} ms (${list.map((x) => x.toFixed(0)).join(', ')})`);
const line = (xs) => `median ${median(xs).toFixed(1)} ms (${xs.map((x) => x.toFixed(0)).join(', ')})`;
console.log(`opening a chat of 1000 messages, shown:        ${line(chat.shown)}`);
console.log(`opening a chat of 1000 messages, all drawn:    ${line(chat.all)}`);
console.log(`opening a chat of 1000 messages, whole:        ${line(chat.whole)}`);
