// A long chat against the real backend: alice's development host holds 1,000 texts to bob (over one
// loopback test server); her page opens the chat with its newest page, reads the older ones as she
// scrolls up, every message once and in order with the message under her eye kept in place and a
// few pages drawn at most; a quote of the first text and a search hit far above jump to it from a
// fresh page in one read, drawn alone with a page on each side, and from the hit she scrolls down
// through the newer pages to the newest; a host started again over her folder answers the chat at
// once.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-history.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { bridgeSource, hostCommands, hostEnv, signInHosts, startHost, startRun, stopAll } from './devhost-hosts.mjs';

const TEXTS = 1000;
const hosts = {};
const hostProcs = {};
const pages = {};
let browser;
let server;
let scratch;

async function openPage(who) {
  const context = await browser.newContext({ viewport: { width: 1040, height: 720 } });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.addInitScript(bridgeSource);
  await page.goto(hosts[who] + '/');
  await page.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  pages[who] = page;
  return page;
}

const { ok } = hostCommands(pages);

// From now on, the page notes every `messages` read it makes and, once a message flashes, the reads
// made until then.
async function watchReads(page) {
  await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    w.reads = [];
    w.readsAtFlash = null;
    const plain = w.fetch;
    w.fetch = (url, init) => {
      if (String(url) === '/invoke') {
        const call = JSON.parse(init.body);
        if (call.command === 'messages') w.reads.push(call.args);
      }
      return plain(url, init);
    };
    new MutationObserver(() => {
      if (w.readsAtFlash === null && document.querySelector('#msgs li.flash')) w.readsAtFlash = w.reads.slice();
    }).observe(document.getElementById('msgs'), { subtree: true, attributes: true, attributeFilter: ['class'] });
  });
}

// The reads of a jump until its message flashed: one read of the message with a page on each side,
// no whole chat and no page after page.
async function expectOneRead(page, target) {
  const reads = await page.evaluate(() => /** @type {any} */ (window).readsAtFlash);
  assert.ok(Array.isArray(reads), 'the message flashed');
  const jumps = reads.filter((a) => a.around !== undefined);
  assert.equal(jumps.length, 1, JSON.stringify(reads));
  assert.equal(jumps[0].around, target);
  assert.deepEqual(reads.filter((a) => a.around === undefined && (a.limit === undefined || a.before !== undefined)), [],
    'no whole chat and no older page read before the jump');
}

before(async () => {
  ({ scratch, server, browser } = await startRun('history', ['alice', 'bob'].flatMap((u) => ['--account', `${u}@zolt.test:${u}-password`])));
  await signInHosts({ scratch, server }, pages, ['alice', 'bob'], async (who, env) => {
    ({ url: hosts[who], proc: hostProcs[who] } = await startHost(env));
    const context = await browser.newContext();
    pages[who] = await context.newPage();
    await pages[who].addInitScript(bridgeSource);
    await pages[who].goto(hosts[who] + '/');
  });
});

after(() => stopAll(browser));

let conv;
let stored;  // the ids of the chat's messages as the backend keeps them, oldest first

test('a chat of 1,000 texts opens with its newest 50 and scrolling up draws every message once, in order, keeping the place, a few pages drawn at most', { timeout: 600_000 }, async () => {
  const started = await ok('alice', 'start_conversation', { accounts: ['bob@zolt.test'], title: '' });
  conv = typeof started === 'string' ? started : started.id;
  // Handed to the backend a few at a time; it sends a conversation's texts in the order handed over.
  await pages.alice.evaluate(async ([c, n]) => {
    for (let k = 0; k < n; k += 25) {
      await Promise.all(Array.from({ length: Math.min(25, n - k) }, (_, i) => window.__ZOLT__.invoke('send_text', { conversation: c, text: 'text ' + (k + i) })));
    }
  }, [conv, TEXTS]);
  const first = (await ok('alice', 'messages', { conversation: conv })).find((m) => m.body === 'text 0');
  await ok('alice', 'send_message', { conversation: conv, text: 'about the first', replyTo: first.id });
  stored = (await ok('alice', 'messages', { conversation: conv })).map((m) => m.id);
  assert.equal(stored.length >= TEXTS + 1, true, `${stored.length} stored`);

  await pages.alice.context().close();
  const page = await openPage('alice');
  await page.locator(`#convs li[data-conv="${conv}"]`).click();
  await page.locator('#msgs li[data-id]').nth(49).waitFor({ timeout: 60000 });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
  const drawn = () => page.evaluate(() => [...document.querySelectorAll('#msgs li[data-id]')].map((li) => li.dataset.id));
  assert.deepEqual(await drawn(), stored.slice(-50));

  // Up to the top again and again: the message at the top stays where it was while the older page
  // goes in above it; past five pages the rows far below are let go.
  const seen = new Set(await drawn());
  for (let round = 0; round < 60; round++) {
    const step = await page.evaluate(async (first) => {
      const o = document.getElementById('msgs');
      const oldest = () => o.querySelector('li[data-id]').dataset.id;
      const was = oldest();
      if (was === first) return { done: true };
      o.dispatchEvent(new WheelEvent('wheel', { deltaY: -100 })); o.scrollTop = 0;
      const eye = o.querySelector('li[data-id]');
      const at = eye.getBoundingClientRect().top;  // before the scroll is heard: nothing is read yet
      const end = Date.now() + 60000;
      await new Promise((r) => { const look = () => (oldest() !== was || Date.now() > end ? r() : setTimeout(look, 20)); look(); });
      // the whole page in (a group of it at a time while the list moves)
      await new Promise((r) => setTimeout(r, 300));
      return { done: false, grew: oldest() !== was, moved: Math.abs(eye.getBoundingClientRect().top - at), eye: eye.dataset.id,
        drawn: [...o.querySelectorAll('li[data-id]')].map((li) => li.dataset.id) };
    }, stored[0]);
    if (step.done) break;
    assert.ok(step.grew, 'an older page came');
    assert.ok(step.moved < 2, `the message ${step.eye} at the top moved by ${step.moved} px`);
    assert.ok(step.drawn.length <= 250, `${step.drawn.length} rows drawn`);
    for (const id of step.drawn) seen.add(id);
  }
  // Every message drawn once on the way, in order; the list holds the chat's start and a few pages.
  assert.equal(seen.size, stored.length);
  const now = await drawn();
  assert.ok(now.length >= 200 && now.length <= 250, `${now.length} rows drawn`);
  assert.deepEqual(now, stored.slice(0, now.length));
  assert.deepEqual(page.errors, []);
});

test('from a fresh page, the quote of the first text jumps to it, far above', { timeout: 300_000 }, async () => {
  assert.ok(conv, 'the chat of the test before');
  await pages.alice.context().close();
  const page = await openPage('alice');
  await page.locator(`#convs li[data-conv="${conv}"]`).click();
  await page.locator('#msgs li[data-id]').nth(49).waitFor({ timeout: 60000 });
  const target = (await ok('alice', 'messages', { conversation: conv })).find((m) => m.body === 'text 0').id;
  await watchReads(page);
  await page.locator('#msgs li[data-id] .quote').last().click();
  await page.waitForFunction((id) => document.querySelector('#msgs li.flash')?.dataset.id === id, target, { timeout: 120000 });
  const shown = await page.evaluate(() => {
    const box = document.getElementById('msgs').getBoundingClientRect();
    const r = document.querySelector('#msgs li.flash').getBoundingClientRect();
    return r.top >= box.top && r.bottom <= box.bottom;
  });
  assert.ok(shown, 'the first text is in view');
  await expectOneRead(page, target);
  // The first text and the page below it, alone: nothing between it and the newest.
  const drawn = await page.evaluate(() => [...document.querySelectorAll('#msgs li[data-id]')].map((li) => li.dataset.id));
  assert.deepEqual(drawn, stored.slice(0, 51));
  assert.deepEqual(page.errors, []);
});

test('from a fresh page, a search hit far above opens the chat around it in one read, and scrolling down from it reads the newer pages to the newest', { timeout: 300_000 }, async () => {
  assert.ok(conv, 'the chat of the test before');
  await pages.alice.context().close();
  const page = await openPage('alice');
  const all = await ok('alice', 'messages', { conversation: conv });
  const at = all.findIndex((m) => m.body === 'text 42');
  const target = all[at].id;
  await watchReads(page);
  await page.keyboard.press('Control+Shift+F');
  await page.locator('#vw-q').fill('text 42');
  const hit = page.locator('#vw-list li').filter({ has: page.locator('.main > div:first-child', { hasText: /^text 42$/ }) });
  await hit.click({ timeout: 60000 });
  await page.waitForFunction((id) => document.querySelector('#msgs li.flash')?.dataset.id === id, target, { timeout: 120000 });
  await expectOneRead(page, target);
  // A page above it and a page below, alone.
  const ids = () => page.evaluate(() => [...document.querySelectorAll('#msgs li[data-id]')].map((li) => li.dataset.id));
  const from = stored.indexOf(target);
  assert.deepEqual(await ids(), stored.slice(Math.max(0, from - 50), from + 51));
  // Down to the newest: each newer page read after the newest drawn, every message once and in
  // order, a few pages drawn at most; at the end the jump control goes.
  const seen = [...await ids()];
  for (let round = 0; round < 60; round++) {
    const step = await page.evaluate(async (newest) => {
      const o = document.getElementById('msgs');
      const last = () => { const rows = o.querySelectorAll('li[data-id]'); return rows[rows.length - 1].dataset.id; };
      const was = last();
      if (was === newest) return { done: true };
      o.scrollTop = o.scrollHeight;
      const end = Date.now() + 60000;
      await new Promise((r) => { const look = () => (last() !== was || Date.now() > end ? r() : setTimeout(look, 20)); look(); });
      await new Promise((r) => setTimeout(r, 300));
      return { done: false, drawn: [...o.querySelectorAll('li[data-id]')].map((li) => li.dataset.id) };
    }, stored[stored.length - 1]);
    if (step.done) break;
    assert.ok(step.drawn.length <= 250, `${step.drawn.length} rows drawn`);
    for (const id of step.drawn.slice(step.drawn.indexOf(seen[seen.length - 1]) + 1)) seen.push(id);
  }
  assert.deepEqual(seen, stored.slice(Math.max(0, from - 50)));
  const reads = await page.evaluate(() => /** @type {any} */ (window).reads);
  assert.deepEqual(reads.filter((a) => a.before !== undefined || (a.around === undefined && a.after === undefined)), [], 'only newer pages read after the hit');
  await page.waitForFunction(() => document.getElementById('msgs-end').classList.contains('hidden'), null, { timeout: 60000 });
  assert.deepEqual(page.errors, []);
});

test('in the plain view Ctrl+F searches the open chat and Ctrl+Shift+F every chat; Enter on a hit in another chat opens it with the keyboard on the found message', { timeout: 300_000 }, async () => {
  assert.ok(conv, 'the chat of the tests before');
  const started = await ok('alice', 'start_conversation', { accounts: ['bob@zolt.test'], title: 'Plans' });
  const plans = typeof started === 'string' ? started : started.id;
  await ok('alice', 'send_message', { conversation: plans, text: 'the rocket launch is on friday' });
  const found = (await ok('alice', 'messages', { conversation: plans })).find((m) => m.body === 'the rocket launch is on friday');
  await pages.alice.context().close();
  const page = await openPage('alice');
  await page.locator(`#convs li[data-conv="${conv}"]`).click();
  await page.locator('#msgs li[data-id]').first().waitFor({ timeout: 60000 });
  // the open chat holds no such text
  await page.keyboard.press('Control+f');
  await page.locator('#dlg-views[open]').waitFor();
  assert.equal(await page.inputValue('#vw-scope'), 'here');
  await page.keyboard.type('rocket');
  await page.locator('#vw-list li', { hasText: 'Nothing found on this device.' }).waitFor({ timeout: 60000 });
  await page.keyboard.press('Escape');
  await page.locator('#dlg-views').waitFor({ state: 'hidden' });
  // every chat: the hit in the other one, chosen by the keyboard
  await page.keyboard.press('Control+Shift+f');
  await page.locator('#dlg-views[open]').waitFor();
  await page.locator('#vw-list .vw-hit', { hasText: 'the rocket launch is on friday' }).waitFor({ timeout: 60000 });
  await page.locator('#vw-list .vw-hit').first().focus();
  await page.keyboard.press('Enter');
  await page.waitForFunction((id) => document.activeElement && document.activeElement.dataset && document.activeElement.dataset.id === id, found.id, { timeout: 60000 });
  assert.equal(await page.getAttribute('#convs li[aria-current="true"]', 'data-conv'), plans);
  const said = await page.evaluate(() => document.getElementById('live').textContent);
  assert.match(said, /Found message from you, .* in Plans\./);
  assert.deepEqual(page.errors, []);
});

test('a host started again over the same folder answers the chat at once, before anything is saved', { timeout: 300_000 }, async () => {
  assert.ok(conv, 'the chat of the test before');
  await pages.alice.context().close();
  const old = hostProcs.alice;
  const gone = new Promise((r) => old.once('exit', r));
  old.kill('SIGTERM');
  await gone;
  ({ url: hosts.alice, proc: hostProcs.alice } = await startHost(hostEnv(server, join(scratch, 'alice'))));
  // Straight to the host: the start, then the reads at once.
  let seq = 0;
  const invoke = async (command, args = {}) => {
    const r = await fetch(hosts.alice + '/invoke', {
      method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ command, args, page: 'restart', seq: ++seq }),
    });
    const a = await r.json();
    assert.ok(a.ok, `${command}: ${a.error}`);
    return a.value;
  };
  assert.equal((await invoke('status')).signed_in, true);
  const [newest, list, whole] = await Promise.all([
    invoke('messages', { conversation: conv, limit: 50 }),
    invoke('conversations'),
    invoke('messages', { conversation: conv }),
  ]);
  assert.deepEqual(newest.map((m) => m.id), stored.slice(-50));
  assert.ok(list.some((c) => c.id === conv), 'the chat is listed');
  assert.deepEqual(whole.map((m) => m.id), stored);
});
