// The page over two development hosts and the loopback test server when the server stops answering
// and when it refuses for good: a text typed while the server is held still (SIGSTOP: it takes
// connections and answers none) turns from "Sending…" into a row that waits, with a plain reason,
// within one send's time limit; nothing says "Not sent" or the library's words; within 5 s of the
// server going on (SIGCONT) both texts have left, once each. A text the server refuses for good
// ("Retry now" answered 400, the background outbox's own try, or its very first send) stays in the
// chat with its words, the refusal and Retry, Edit and Delete, also after the page is loaded again
// and the backend started again.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-outage.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { hostEnv, hostPage, signInHosts, startHost, startRun, stopAll, hostCommands, SEND_PATHS, quiet, withBob } from './devhost-hosts.mjs';

const hosts = {};
const procs = {};
const pages = {};
let browser;
let server;
let serverProc;
let scratch;
let chat;
const { ok, until } = hostCommands(pages);

// One send's time limit (the sealed route's and the signed fallback's together), and the room a
// loaded machine needs beside it.
const SEND_LIMIT_S = 30;
const SLACK_S = 3;

const admin = (path, body, method = 'POST') => fetch(server.admin + path, {
  method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
}).then((r) => assert.equal(r.status, 200));
const faultSends = (rule) => Promise.all(SEND_PATHS.map((path) => admin('/faults', { path, ...rule })));

async function openPage(who) {
  const page = await hostPage(browser, hosts[who], { viewport: { width: 1040, height: 720 } });
  await page.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  pages[who] = page;
  return page;
}
const openChat = async (page, id) => {
  await page.locator(`#convs li[data-conv="${id}"]`).click();
  await page.waitForFunction((c) => typeof current !== 'undefined' && current === c, id);
};
// Every element of the chat that holds `text`, with its state and reason lines.
const drawn = (page, text) => page.evaluate((t) => [...document.querySelectorAll('#msgs li')]
  .filter((li) => [...li.querySelectorAll('.body')].some((b) => b.textContent === t))
  .map((li) => ({ kind: li.dataset.pending ? 'pending' : li.dataset.outbox ? 'row' : 'message',
    state: (li.querySelector(':scope > .state') || {}).textContent || '', reason: (li.querySelector(':scope > .reason') || {}).textContent || '' })), text);
const bodies = async (who, id) => (await ok(who, 'messages', { conversation: id })).map((m) => m.body);
// The words a person must never read in the chat or on the connection mark.
const RAW = /Not sent|network:|Timeout was reached|Operation timed out|Failed to connect|after \d+ ms/;
const shown = (page) => page.evaluate(() => document.getElementById('msgs').textContent + ' | ' + document.getElementById('net').title);
const type = async (page, text) => {
  await page.fill('#text', text);
  await page.press('#text', 'Enter');
};

before(async () => {
  ({ scratch, server, serverProc, browser } = await startRun('outage'));
  await signInHosts({ scratch, server }, pages, ['alice', 'bob'], async (who, env) => {
    ({ url: hosts[who], proc: procs[who] } = await startHost(env));
    pages[who] = await hostPage(browser, hosts[who]);
  });
  [chat] = await withBob(pages, 'outage');
  for (const who of ['alice', 'bob']) await pages[who].context().close();
  await openPage('bob');
  await openChat(await openPage('alice'), chat);
});

after(async () => {
  if (serverProc) serverProc.kill('SIGCONT');
  await stopAll(browser);
});

test('a server held still for 30 s: texts wait within a send\'s time limit with a plain reason, and leave within 5 s of its return', async () => {
  const page = pages.alice;
  await quiet(server);
  const stoppedAt = Date.now();
  serverProc.kill('SIGSTOP');
  try {
    await type(page, 'held one');
    assert.deepEqual(await drawn(page, 'held one'), [{ kind: 'pending', state: 'Sending…', reason: '' }]);
    // Once: the bubble, until it turns into the row that waits, with why.
    await page.waitForFunction(() => document.querySelector('#msgs > li[data-outbox]'), null, { timeout: (SEND_LIMIT_S + SLACK_S) * 1000 });
    const firstS = (Date.now() - stoppedAt) / 1000;
    assert.deepEqual(await drawn(page, 'held one'),
      [{ kind: 'row', state: 'Waiting to send', reason: "Can't reach the server. Your message will be sent when it's back." }]);
    const typedAt = Date.now();
    await type(page, 'held two');
    await page.waitForFunction(() => document.querySelectorAll('#msgs > li[data-outbox]').length === 2, null, { timeout: (SEND_LIMIT_S + SLACK_S) * 1000 });
    const secondS = (Date.now() - typedAt) / 1000;
    assert.deepEqual(await drawn(page, 'held two'),
      [{ kind: 'row', state: 'Waiting to send', reason: "Can't reach the server. Your message will be sent when it's back." }]);
    await page.locator('#net.off').waitFor({ timeout: 15000 });
    assert.equal(await page.getAttribute('#net', 'title'), "offline: can't reach the server");
    assert.doesNotMatch(await shown(page), RAW);
    const left = 30000 - (Date.now() - stoppedAt);
    if (left > 0) await new Promise((r) => setTimeout(r, left));
    console.log(`first text waiting after ${firstS.toFixed(1)} s, the second after ${secondS.toFixed(1)} s`);
  } finally {
    serverProc.kill('SIGCONT');
  }
  const backAt = Date.now();
  console.log(`the server was held still ${((backAt - stoppedAt) / 1000).toFixed(1)} s`);
  // Nothing false is said on the way out either.
  const watch = setInterval(async () => { try { assert.doesNotMatch(await shown(page), RAW); } catch (e) { watch.bad = e; } }, 200);
  try {
    await page.waitForFunction(() => !document.querySelector('#msgs > li[data-outbox], #msgs > li[data-pending]'), null, { timeout: 5000 });
  } finally {
    clearInterval(watch);
  }
  if (watch.bad) throw watch.bad;
  console.log(`both left ${((Date.now() - backAt) / 1000).toFixed(1)} s after its return`);
  for (const text of ['held one', 'held two']) assert.deepEqual(await drawn(page, text), [{ kind: 'message', state: '', reason: '' }], text);
  await page.locator('#net.on').waitFor({ timeout: 5000 });
  await until('bob', 'messages', { conversation: chat }, (l) => l.filter((m) => m.body.startsWith('held')).length >= 2, 'both arrive');
  await new Promise((r) => setTimeout(r, 2000));
  assert.deepEqual((await bodies('bob', chat)).filter((b) => b.startsWith('held')), ['held one', 'held two']);
});

test('a text refused for good by Retry now, and one by the outbox on its own, stay with their words until the person decides', async () => {
  let page = pages.alice;
  await quiet(server);
  await faultSends({ action: 'status', status: 503, count: 1000 });
  for (const text of ['to be refused', 'behind it']) {
    await type(page, text);
    await page.locator('#msgs > li[data-outbox]').filter({ hasText: text }).waitFor({ timeout: 30000 });
  }
  await admin('/faults', undefined, 'DELETE');
  await faultSends({ action: 'status', status: 400, error: 'refused', count: 1 });
  const row = (text) => page.locator('#msgs > li[data-outbox]').filter({ hasText: text });
  await row('to be refused').locator('button', { hasText: 'Retry now' }).click();
  await row('to be refused').locator('.state', { hasText: 'Not sent: server error 400: refused' }).waitFor({ timeout: 30000 });
  assert.deepEqual(await row('to be refused').locator('button').allTextContents(), ['Retry', 'Edit', 'Delete']);
  // The text behind it is not lost with it: it goes out.
  await page.locator('#msgs li[data-id]').filter({ hasText: 'behind it' }).waitFor({ timeout: 60000 });
  // Loaded again, the refused text is still there, once, with the refusal.
  await page.reload();
  await page.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  await openChat(page, chat);
  await row('to be refused').waitFor({ timeout: 10000 });
  assert.deepEqual(await drawn(page, 'to be refused'), [{ kind: 'row', state: 'Not sent: server error 400: refused', reason: '' }]);
  const kept = (await ok('alice', 'outbox_list')).filter((r) => r.text === 'to be refused');
  assert.equal(kept.length, 1);
  assert.equal(kept[0].failed, true);
  // The person retries it: it goes out, once.
  await row('to be refused').locator('button', { hasText: 'Retry' }).click();
  await page.locator('#msgs li[data-id]').filter({ hasText: 'to be refused' }).waitFor({ timeout: 30000 });
  assert.equal(await row('to be refused').count(), 0);

  // Refused for good on the outbox's own try, in a round: kept the same way.
  await faultSends({ action: 'status', status: 503, count: 1000 });
  await type(page, 'refused in a round');
  await row('refused in a round').waitFor({ timeout: 30000 });
  await admin('/faults', undefined, 'DELETE');
  // (bob's receipts go the same way meanwhile and are refused too)
  await faultSends({ action: 'status', status: 400, error: 'refused', count: 50 });
  // its retry time comes within a minute, and the round after it sends it
  await row('refused in a round').locator('.state', { hasText: 'Not sent: server error 400: refused' }).waitFor({ timeout: 120000 });
  await admin('/faults', undefined, 'DELETE');
  await page.reload();
  await page.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  await openChat(page, chat);
  await row('refused in a round').waitFor({ timeout: 10000 });
  assert.deepEqual(await drawn(page, 'refused in a round'), [{ kind: 'row', state: 'Not sent: server error 400: refused', reason: '' }]);
  // Edit: the words back in the composer; the row goes.
  await row('refused in a round').locator('button', { hasText: 'Edit' }).click();
  await row('refused in a round').waitFor({ state: 'detached' });
  assert.equal(await page.inputValue('#text'), 'refused in a round');
  assert.equal((await ok('alice', 'outbox_list')).length, 0);
  await until('bob', 'messages', { conversation: chat }, (l) => l.some((m) => m.body === 'to be refused'), 'the retried text arrives');
  page = null;
});

test('a text refused for good at its first send stays with its words and the refusal, after a restart too, until Retry, Edit or Delete', async () => {
  let page = pages.alice;
  const row = (text) => page.locator('#msgs > li[data-outbox]').filter({ hasText: text });
  const refused = async (text) => {
    await quiet(server);
    await faultSends({ action: 'status', status: 400, error: 'refused', count: 1 });
    await type(page, text);
    await row(text).locator('.state', { hasText: 'Not sent: server error 400: refused' }).waitFor({ timeout: 30000 });
    await admin('/faults', undefined, 'DELETE');
    // Once, as the kept row: the bubble that was sending it gave way.
    assert.deepEqual(await drawn(page, text), [{ kind: 'row', state: 'Not sent: server error 400: refused', reason: '' }]);
    assert.deepEqual(await row(text).locator('button').allTextContents(), ['Retry', 'Edit', 'Delete']);
  };
  for (const text of ['first refused', 'second refused', 'third refused']) await refused(text);

  // The backend starts again over the same data folder: the three are still there, with their refusal.
  await page.context().close();
  const ended = new Promise((r) => procs.alice.once('exit', r));
  procs.alice.kill('SIGTERM');
  await ended;
  ({ url: hosts.alice, proc: procs.alice } = await startHost(hostEnv(server, join(scratch, 'alice'))));
  page = await openPage('alice');
  await openChat(page, chat);
  for (const text of ['first refused', 'second refused', 'third refused']) {
    await row(text).waitFor({ timeout: 10000 });
    assert.deepEqual(await drawn(page, text), [{ kind: 'row', state: 'Not sent: server error 400: refused', reason: '' }], text);
  }
  assert.deepEqual((await ok('alice', 'outbox_list')).map((r) => [r.text, r.failed]),
    [['first refused', true], ['second refused', true], ['third refused', true]]);

  // Retry: it goes out, once.
  await row('first refused').locator('button', { hasText: 'Retry' }).click();
  await page.locator('#msgs li[data-id]').filter({ hasText: 'first refused' }).waitFor({ timeout: 30000 });
  assert.equal(await row('first refused').count(), 0);
  // Edit: the words back in the composer, the row gone.
  await row('second refused').locator('button', { hasText: 'Edit' }).click();
  await row('second refused').waitFor({ state: 'detached' });
  assert.equal(await page.inputValue('#text'), 'second refused');
  await page.fill('#text', '');
  // Delete: given up.
  await row('third refused').locator('button', { hasText: 'Delete' }).click();
  await row('third refused').waitFor({ state: 'detached' });
  assert.deepEqual(await ok('alice', 'outbox_list'), []);
  await until('bob', 'messages', { conversation: chat }, (l) => l.some((m) => m.body === 'first refused'), 'the retried text arrives');
  await new Promise((r) => setTimeout(r, 2000));
  const got = await bodies('bob', chat);
  assert.equal(got.filter((b) => b === 'first refused').length, 1);
  assert.equal(got.filter((b) => b === 'second refused' || b === 'third refused').length, 0);
});
