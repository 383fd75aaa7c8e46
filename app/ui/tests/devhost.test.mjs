// The page against the real backend: two development hosts (alice and bob, each with its own data
// folder) over one loopback test server, in Debian's Chromium.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  bridgeSource, children, devhost, hostEnv as envOf, launchBrowser, serverAdmin, startHost, startServer, stopAll,
  quiet as quietHosts, SEND_PATHS,
} from './devhost-hosts.mjs';
import { reachModules } from './page-modules.mjs';
import { answerQuestion } from './questions.mjs';

const shots = process.env.ZOLT_SCREENSHOTS;
if (shots) mkdirSync(shots, { recursive: true });

let browser;
let server;
let hosts = {};
const hostEnv = {};
const hostProc = {};
let scratch;

before(async () => {
  assert.ok(devhost, 'ZOLT_DEVHOST names the development host');
  scratch = mkdtempSync(join(tmpdir(), 'zolt-devhost-'));
  server = await startServer();
  for (const who of ['alice', 'bob']) {
    hostEnv[who] = envOf(server, join(scratch, who));
    ({ url: hosts[who], proc: hostProc[who] } = await startHost(hostEnv[who]));
  }
  browser = await launchBrowser();
});

after(async () => {
  await stopAll(browser);
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

async function open(who) {
  const context = await browser.newContext({ viewport: { width: 1040, height: 720 } });
  const page = reachModules(await context.newPage());
  page.violations = [];
  await page.addInitScript(bridgeSource);
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => { (window.__violations = window.__violations || []).push(e.blockedURI); });
  });
  await page.goto(hosts[who] + '/');
  await page.locator('#signin:not(.hidden), #main:not(.hidden)').first().waitFor();
  return page;
}

async function signIn(page, user, password) {
  await page.fill('#si-user', user);
  await page.fill('#si-pass', password);
  await page.click('#si-go');
  // A sign-in into an account without conversations opens the join dialog by itself: "Not now".
  await page.waitForFunction(() => !document.getElementById('si-go').disabled, null, { timeout: 60000 });
  if (await page.locator('#dlg-join[open]').count()) await page.click('#jn-cancel');
}

// A page of the messenger, signing in first when the host has no session yet.
async function openSignedIn(who, url) {
  const page = url ? await openAt(url) : await open(who);
  if (await page.locator('#signin:not(.hidden)').count()) {
    await signIn(page, who, who + '-password');
    await page.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  }
  return page;
}

async function openAt(url) {
  const context = await browser.newContext({ viewport: { width: 1040, height: 720 } });
  const page = reachModules(await context.newPage());
  await page.addInitScript(bridgeSource);
  await page.goto(url + '/');
  await page.locator('#signin:not(.hidden), #main:not(.hidden)').first().waitFor();
  return page;
}

// Starts a conversation from the "New conversation" dialog with Enter in its title field; answers
// its id once the chat is open.
async function startWithEnter(page, who, title) {
  await page.click('#btn-new');
  await page.click('#team-menu button:has-text("New message")');
  await page.fill('#new-who', who);
  await page.fill('#new-title', title);
  await page.focus('#new-title');
  await page.keyboard.press('Enter');
  await page.locator('#dlg-new').waitFor({ state: 'hidden', timeout: 60000 });
  await page.locator('#chat.has').waitFor({ timeout: 60000 });
  assert.equal(await page.locator('#new-err').textContent(), '');
  return page.evaluate(() => current);
}

// The characters of an element in the order they are drawn on one line, blanks left out.
const drawnOrder = (page, selector) => page.evaluate((sel) => {
  const chars = [];
  const walk = document.createTreeWalker(document.querySelector(sel), NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    for (let i = 0; i < n.data.length; i++) {
      const r = document.createRange();
      r.setStart(n, i);
      r.setEnd(n, i + 1);
      const b = r.getBoundingClientRect();
      if (!/\s/.test(n.data[i]) && b.width > 0) chars.push([b.left, n.data[i]]);
    }
  }
  return chars.sort((a, b) => a[0] - b[0]).map((c) => c[1]).join('');
}, selector);

// How far the end of the message list is below the view, once five frames have let it settle.
const belowEnd = (page) => page.evaluate(() => new Promise((done) => {
  const step = (k) => requestAnimationFrame(() => {
    if (k) return step(k - 1);
    const o = document.getElementById('msgs');
    done(Math.round(o.scrollHeight - o.scrollTop - o.clientHeight));
  });
  step(5);
}));

test('sign-in: a wrong password shows the backend\'s text, the right one enters the messenger', async () => {
  const page = await open('alice');
  assert.match(await page.locator('#si-ver').textContent(), /^v0\.14\.9 · http:\/\/127\.0\.0\.1:\d+$/);
  await signIn(page, 'alice', 'not-the-password');
  await page.locator('#si-err:not(:empty)').waitFor({ timeout: 30000 });
  const err = await page.locator('#si-err').textContent();
  assert.ok(err.length > 0 && !err.startsWith('Error: '), err);
  assert.equal(await page.inputValue('#si-pass'), 'not-the-password');
  await signIn(page, 'alice', 'alice-password');
  await page.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  assert.equal(await page.locator('#si-err').textContent(), '');
  if (shots) await page.screenshot({ path: join(shots, 'devhost-main.png') });

  // A reload restores the session from the state file.
  await page.reload();
  await page.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  await page.click('#btn-me');
  assert.equal(await page.locator('#me-acct').textContent(), 'alice@zolt.test');
  await page.click('#me-close');
  await page.context().close();
});

test('a conversation started on alice\'s page opens there with bob as its member, a text reaches bob\'s page, and deleting it leaves it', async () => {
  const bob = await open('bob');
  await signIn(bob, 'bob', 'bob-password');
  await bob.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  const alice = await open('alice');
  await alice.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  await alice.click('#btn-new');
  await alice.click('#team-menu button:has-text("New message")');
  await alice.fill('#new-who', 'Bob');
  await alice.click('#new-go');
  await alice.locator('#dlg-new').waitFor({ state: 'hidden', timeout: 60000 });
  assert.equal(await alice.locator('#new-err').textContent(), '');
  await alice.locator('#chat.has').waitFor();
  assert.equal(await alice.locator('#chat-members').textContent(), 'alice@zolt.test · bob@zolt.test');
  assert.equal(await alice.locator('#convs li').count(), 1);
  assert.equal(await alice.locator('#convs li .s').textContent(), 'bob@zolt.test');
  if (shots) await alice.screenshot({ path: join(shots, 'devhost-chat.png') });

  // A text sent from alice's composer travels through the server to bob's page: his list shows
  // it unread, his loop reports its notification decision, and opening the chat reads it.
  await bob.evaluate(() => {
    window.__notified = [];
    window.__ZOLT__.listen('zolt://notified', (e) => window.__notified.push(e.payload));
  });
  await alice.fill('#text', 'hello bob');
  await alice.click('#send');
  await alice.locator('#msgs').filter({ hasText: 'hello bob' }).waitFor({ timeout: 60000 });
  // The chat may show the text (re-read on an event) just before the send answers and clears it.
  await alice.waitForFunction(() => document.getElementById('text').value === '', null, { timeout: 60000 });
  await bob.locator('#convs li .badge-n').first().waitFor({ timeout: 60000 });
  await bob.waitForFunction(() => window.__notified.length > 0, null, { timeout: 60000 });
  const notified = await bob.evaluate(() => window.__notified[0]);
  assert.equal(notified.conversation, await bob.locator('#convs li').first().getAttribute('data-conv'));
  assert.ok(['person', 'message'].includes(notified.reason), notified.reason);
  await bob.locator('#convs li').first().click();
  await bob.locator('#msgs').filter({ hasText: 'hello bob' }).waitFor({ timeout: 60000 });
  assert.ok(await bob.locator(`#msgs li[data-id="${notified.id}"]`).count() === 1, 'the notified message is the one shown');
  await bob.waitForFunction(() => !document.querySelector('#convs li .badge-n'), null, { timeout: 60000 });

  // Deleting it leaves the conversation for real: the list is empty and no chat stays open.
  await alice.locator('#convs li').first().focus();
  await alice.keyboard.press('Delete');
  await alice.locator('#dlg-delconv').waitFor();
  await alice.click('#dc-go');
  await alice.locator('#snack').filter({ hasText: 'Deleted' }).waitFor({ timeout: 60000 });
  assert.equal(await alice.locator('#dc-err').textContent(), '');
  assert.equal(await alice.locator('#convs li').count(), 0);
  assert.equal(await alice.locator('#chat.has').count(), 0);
  assert.equal(await alice.locator('#convs-empty').isVisible(), true);
  await alice.context().close();
  await bob.context().close();
});

test('bad input: argument errors and unknown names reject with the dispatcher\'s text', async () => {
  const page = await open('alice');
  const got = await page.evaluate(async () => {
    const r = [];
    for (const [c, a] of [['sign_in', { home: 'zolt.test' }], ['Status', {}], ['status ', {}], ['messages', { conversation: 5 }]]) {
      try { await window.__ZOLT__.invoke(c, a); r.push('resolved'); } catch (e) { r.push(String(e)); }
    }
    return r;
  });
  assert.match(got[0], /^invalid args `\w+` for command `sign_in`: command sign_in missing required key \w+$/);
  assert.equal(got[1], 'Command Status not found');
  assert.equal(got[2], 'Command status  not found');
  assert.match(got[3], /^invalid args `conversation` for command `messages`: /);
  await page.context().close();
});

test('the page reaches nothing but its own origin; unknown files give the main document', async () => {
  const page = await open('alice');
  const fetched = await page.evaluate(async () => {
    try { await fetch('http://127.0.0.1:9/steal'); return 'fetched'; } catch { return 'blocked'; }
  });
  assert.equal(fetched, 'blocked');
  await page.waitForFunction(() => (window.__violations || []).length > 0);
  const r = await fetch(hosts.alice + '/no/such/file.js');
  const body = await r.text();
  assert.equal(r.headers.get('content-type'), 'text/html');
  assert.match(body, /^<!doctype html>/);
  assert.match(body, /<meta http-equiv="Content-Security-Policy" content="default-src 'self'; script-src 'self' 'nonce-/);
  assert.match(r.headers.get('content-security-policy'), /; connect-src http:\/\/127\.0\.0\.1:\d+ wss:/);
  // A page elsewhere cannot run commands: no JSON type, or a foreign origin, is refused.
  for (const headers of [{ 'content-type': 'text/plain' }, { 'content-type': 'application/json', origin: 'http://evil.test' }]) {
    const x = await fetch(hosts.alice + '/invoke', { method: 'POST', headers, body: '{"command":"sign_out"}' });
    assert.equal(x.status, 403);
  }
  await page.context().close();
});

test('the embedded call library and its encryption worker run under the page\'s policy, and the page can carry calls', async () => {
  const page = await open('alice');
  // read when a call first needs it, not at start
  assert.equal(await page.evaluate(() => typeof window.LivekitClient), 'undefined');
  assert.deepEqual(await page.evaluate(() => window.zoltTest.callSupportNow()), { ok: true, why: '' });
  assert.equal(await page.evaluate(() => typeof window.LivekitClient), 'object');
  const answer = await page.evaluate(() => new Promise((resolve) => {
    const w = new Worker('vendor/livekit/livekit-client.e2ee.worker.js');
    w.onmessage = (e) => { resolve(e.data && e.data.kind); w.terminate(); };
    w.onerror = (e) => resolve('error: ' + e.message);
    w.postMessage({ kind: 'init', data: { keyProviderOptions: { sharedKey: false, ratchetSalt: '', ratchetWindowSize: 0, failureTolerance: -1, keyringSize: 16, keySize: 256 }, loglevel: 'warn' } });
  }));
  assert.equal(answer, 'initAck');
  // Served as embedded: the very files of the pinned package.
  for (const f of ['livekit-client.umd.js', 'livekit-client.e2ee.worker.js']) {
    const served = Buffer.from(await (await fetch(hosts.alice + '/vendor/livekit/' + f)).arrayBuffer());
    assert.ok(served.equals(readFileSync(new URL('../vendor/node_modules/livekit-client/dist/' + f, import.meta.url))), f);
  }
  assert.deepEqual(await page.evaluate(() => window.__violations || []), []);
  await page.context().close();
});

test('Enter starts a conversation; its title as alice wrote it reorders nothing around it on bob\'s page; both chats follow a long message', async () => {
  const bob = await openSignedIn('bob');
  const alice = await openSignedIn('alice');
  const title = 'invoice_\u202efdp.exe';
  const id = await startWithEnter(alice, 'bob', title);
  assert.equal(await drawnOrder(alice, '#chat-title'), 'invoice_exe.pdf');

  const row = bob.locator(`#convs li[data-conv="${id}"]`);
  await row.waitFor({ timeout: 60000 });
  // The title arrives after the conversation itself: until then the row shows the members.
  await bob.waitForFunction(([c, t]) => document.querySelector(`#convs li[data-conv="${c}"]`).textContent.includes(t), [id, title], { timeout: 60000 });
  await row.focus();
  await bob.keyboard.press('Delete');
  await bob.locator('#dlg-delconv').waitFor();
  assert.equal(await drawnOrder(bob, '#dlg-delconv h3'), 'Deleteinvoice_exe.pdf?');
  await bob.click('#dc-cancel');

  await row.click();
  await bob.locator('#chat.has').waitFor();
  const long = Array.from({ length: 300 }, (_, i) => 'line ' + i).join('\n');
  for (const text of [long, 'short after the long one']) {
    await alice.fill('#text', text);
    await alice.click('#send');
    await alice.waitForFunction(() => document.getElementById('text').value === '', null, { timeout: 60000 });
    await bob.waitForFunction((t) => [...document.querySelectorAll('#msgs .body')].some((b) => b.textContent === t), text, { timeout: 60000 });
    assert.equal(await belowEnd(bob), 0, 'bob after ' + text.slice(0, 10));
    assert.equal(await belowEnd(alice), 0, 'alice after ' + text.slice(0, 10));
  }
  await alice.context().close();
  await bob.context().close();
});

test('a kept test server and both hosts stopped dead and started again: the same sessions and conversation, and messages still go through', { timeout: 300_000 }, async () => {
  const dir = join(scratch, 'kept');
  const running = [];
  const launch = async () => {
    const srv = await startServer(['--keep', join(dir, 'server')]);
    running.push(children.at(-1));
    const urls = {};
    for (const who of ['alice', 'bob']) {
      const host = await startHost(envOf(srv, join(dir, who)));
      urls[who] = host.url;
      running.push(host.proc);
    }
    return urls;
  };
  const kill = () => Promise.all(running.splice(0).map((c) => new Promise((done) => {
    if (c.exitCode !== null || c.signalCode !== null) return done();
    c.once('exit', done);
    c.kill('SIGKILL');
  })));

  let urls = await launch();
  let bob = await openSignedIn('bob', urls.bob);
  let alice = await openSignedIn('alice', urls.alice);
  const id = await startWithEnter(alice, 'bob', 'Kept');
  await alice.fill('#text', 'before the restart');
  await alice.click('#send');
  await alice.waitForFunction(() => document.getElementById('text').value === '', null, { timeout: 60000 });
  // Shown on bob's page: received and kept (a round saves before it reports).
  await bob.locator(`#convs li[data-conv="${id}"]`).click({ timeout: 60000 });
  await bob.locator('#msgs').filter({ hasText: 'before the restart' }).waitFor({ timeout: 60000 });
  await alice.context().close();
  await bob.context().close();
  await kill();

  urls = await launch();
  alice = await openAt(urls.alice);
  bob = await openAt(urls.bob);
  for (const page of [alice, bob]) {
    await page.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
    await page.locator(`#convs li[data-conv="${id}"]`).click();
    await page.locator('#msgs').filter({ hasText: 'before the restart' }).waitFor({ timeout: 60000 });
  }
  await alice.fill('#text', 'after the restart');
  await alice.click('#send');
  await bob.locator('#msgs').filter({ hasText: 'after the restart' }).waitFor({ timeout: 60000 });
  await alice.context().close();
  await bob.context().close();
  await kill();
});

test('archive: the e key archives a conversation in the backend, a reload keeps it under Archived, and undo brings it back', async () => {
  await (await openSignedIn('bob')).context().close();  // bob's device has keys to be added with
  const alice = await openSignedIn('alice');
  const id = await startWithEnter(alice, 'bob', 'Plans');
  // The list may be redrawn as the new conversation's events come in, and a key pressed on a row
  // just replaced reaches nothing: pressed again on the row as it is then, until the snack shows.
  for (let tries = 0; ; tries++) {
    await alice.locator(`#convs li[data-conv="${id}"]`).press('e');
    const shown = await alice.locator('#snack:not(.hidden)').waitFor({ timeout: 10000 }).then(() => true, () => false);
    if (shown) break;
    assert.ok(tries < 5, 'the e key never archived the conversation');
  }
  assert.match(await alice.locator('#snack .snack-text').textContent(), /^Archived Plans$/);
  assert.equal(await alice.locator('#convs-archived').textContent(), '▤Archived (1)');
  const prefs = async () => (await alice.evaluate(() => window.__ZOLT__.invoke('conversations'))).find((c) => c.id === id).prefs;
  assert.equal((await prefs()).hidden, true);

  // The choice lives in the state file: the restored session lists it under Archived.
  await alice.reload();
  await alice.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  await alice.locator('#convs-archived').waitFor({ timeout: 60000 });
  assert.equal(await alice.locator('#convs-archived').textContent(), '▤Archived (1)');
  assert.equal(await alice.locator(`#convs li[data-conv="${id}"]`).count(), 0);

  // From the archived view, e moves it back to the chats, with a newer stamp.
  const stamp = (await prefs()).updated;
  await alice.click('#convs-archived');
  await alice.locator(`#convs li[data-conv="${id}"]`).press('e');
  await alice.locator('#snack .snack-text').filter({ hasText: /back to chats/ }).waitFor({ timeout: 60000 });
  assert.equal(await alice.locator('#snack .snack-text').textContent(), 'Moved Plans back to chats');
  const back = await prefs();
  assert.equal(back.hidden, false);
  assert.ok(back.updated > stamp, `${back.updated} > ${stamp}`);
  await alice.context().close();
});

/* ---------- sending: crashes, an unreachable or slow server, order, one press ---------- */

const admin = (method, path, body) => serverAdmin(server, method, path, body);

async function faultSends(rule) {
  for (const path of SEND_PATHS) await admin('POST', '/faults', { path, ...rule });
}

// Waits until the server has taken a faulted send (its rule is used up): on `path`, or on either.
async function sendArrived(path) {
  for (let i = 0; i < 200; i++) {
    const { faults: rules } = await admin('GET', '/faults');
    if (path ? !rules.some((r) => r.path === path) : rules.filter((r) => SEND_PATHS.includes(r.path)).length < SEND_PATHS.length) return;
    await new Promise((res) => setTimeout(res, 50));
  }
  assert.fail('the send never reached the server');
}

// Until no background send of either device reaches the server for two seconds (the joins,
// announcements and receipts after a conversation starts), so the next send is the page's.
const quiet = () => quietHosts(server);

// Ends the host at once, as a crash does, and starts it again over the same data folder.
async function crashAndRestart(who) {
  const proc = hostProc[who];
  const ended = new Promise((res) => proc.once('exit', res));
  proc.kill('SIGKILL');
  await ended;
  ({ url: hosts[who], proc: hostProc[who] } = await startHost(hostEnv[who]));
}

// A conversation's row in the list; workspace mode, which a workspace turns on, draws it in its own
// sidebar.
const convRow = (page, conv) => page.locator(`#convs li[data-conv="${conv}"], #ws-side li[data-conv="${conv}"]`);

// A fresh conversation of alice with bob, open on alice's page; bob's page shows it too.
async function freshChat(alice, bob) {
  const id = await alice.evaluate(() => window.__ZOLT__.invoke('start_conversation', { accounts: ['bob@zolt.test'], title: '' }));
  const conv = typeof id === 'string' ? id : id.id;
  await alice.evaluate(() => refreshList());
  await convRow(alice, conv).click();
  await alice.locator('#chat.has').waitFor();
  await convRow(bob, conv).waitFor({ timeout: 60000 });
  return conv;
}

// Polls `check` (in node) until it holds.
async function until(check, timeout = 60000) {
  const end = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > end) assert.fail('timed out: ' + check);
    await new Promise((res) => setTimeout(res, 300));
  }
}

async function bodies(page, conv) {
  return page.evaluate(async (c) => (await window.__ZOLT__.invoke('messages', { conversation: c })).filter((m) => !m.system).map((m) => m.body), conv);
}

// Both pages in the messenger, signing in where an earlier test did not.
async function signedInPages() {
  await admin('DELETE', '/faults');  // whatever an earlier test left
  const pages = {};
  for (const who of ['alice', 'bob']) {
    pages[who] = await openSignedIn(who);
    await pages[who].locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  }
  return pages;
}

test('killed right after Enter, the sender keeps the message the other person got, and it is there once on both sides', async () => {
  let { alice, bob } = await signedInPages();
  const conv = await freshChat(alice, bob);
  await quiet();
  // The sealed road is refused at once; the signed one is served 3 seconds after it arrived.
  await admin('POST', '/faults', { path: SEND_PATHS[0], action: 'status', status: 503 });
  await admin('POST', '/faults', { path: SEND_PATHS[1], action: 'delay', delay_ms: 3000 });
  await alice.fill('#text', 'sent as the program died');
  await alice.press('#text', 'Enter');
  await sendArrived(SEND_PATHS[1]);
  await alice.context().close();
  await crashAndRestart('alice');
  await admin('DELETE', '/faults');
  // The server delivered it after its delay.
  await until(async () => (await bodies(bob, conv)).includes('sent as the program died'));

  alice = await open('alice');
  await alice.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  await convRow(alice, conv).click();
  await alice.locator('#msgs').filter({ hasText: 'sent as the program died' }).waitFor({ timeout: 10000 });
  // Sent again under its own id once the device was back: still once in each history.
  await until(async () => (await alice.evaluate(() => window.__ZOLT__.invoke('outbox_list'))).every((r) => r.conversation !== conv));
  assert.deepEqual(await bodies(alice, conv), ['sent as the program died']);
  await new Promise((res) => setTimeout(res, 3000));
  assert.deepEqual(await bodies(bob, conv), ['sent as the program died']);
  await alice.context().close();
  await bob.context().close();
});

// Two texts typed while the first one's send is held: the page hands both over at once (the backend
// keeps each on disk before anything waits), so a host killed meanwhile loses neither, and they
// arrive in the order they were typed.
test('two texts typed while the first waits on the server survive a kill in the middle, in their order', async () => {
  let { alice, bob } = await signedInPages();
  const conv = await freshChat(alice, bob);
  await quiet();
  await admin('POST', '/faults', { path: SEND_PATHS[0], action: 'delay', delay_ms: 10000 });
  await alice.fill('#text', 'first of two');
  await alice.press('#text', 'Enter');
  await sendArrived(SEND_PATHS[0]);
  await alice.fill('#text', 'second of two');
  await alice.press('#text', 'Enter');
  // Handed over: both wait in the backend's outbox, on disk.
  await until(async () => (await alice.evaluate(() => window.__ZOLT__.invoke('outbox_list')))
    .filter((r) => r.conversation === conv).length === 2, 10000);
  await alice.context().close();
  await crashAndRestart('alice');
  await admin('DELETE', '/faults');

  alice = await open('alice');
  await alice.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  await until(async () => (await bodies(bob, conv)).includes('second of two'), 90000);
  await until(async () => (await alice.evaluate(() => window.__ZOLT__.invoke('outbox_list'))).every((r) => r.conversation !== conv), 60000);
  await new Promise((res) => setTimeout(res, 2000));
  assert.deepEqual(await bodies(bob, conv), ['first of two', 'second of two']);
  assert.deepEqual(await bodies(alice, conv), ['first of two', 'second of two']);
  await alice.context().close();
  await bob.context().close();
});

test('a text that cannot be sent shows at once as waiting, without a dialog, and waiting texts go out before the ones typed after them', async () => {
  const { alice, bob } = await signedInPages();
  const conv = await freshChat(alice, bob);
  await faultSends({ action: 'status', status: 503, count: 1000 });
  for (const text of ['one', 'two']) {
    await alice.fill('#text', text);
    await alice.press('#text', 'Enter');
    assert.equal(await alice.inputValue('#text'), '');
    await alice.locator('#msgs li[data-outbox]').filter({ hasText: text }).waitFor({ timeout: 30000 });
  }
  assert.match(await alice.locator('#msgs li[data-outbox]').first().textContent(), /Waiting to send/);
  assert.equal(await alice.locator('#msgs li[data-pending]').count(), 0);
  assert.deepEqual(await alice.evaluate(() => window.__dialogs || []), []);
  const waiting = await alice.evaluate(() => window.__ZOLT__.invoke('outbox_list'));
  assert.deepEqual(waiting.filter((r) => r.conversation === conv).map((r) => r.text), ['one', 'two']);

  // The server answers again: the next text follows the waiting ones, on both sides.
  await admin('DELETE', '/faults');
  await alice.fill('#text', 'three');
  await alice.press('#text', 'Enter');
  await alice.waitForFunction(() => !document.querySelector('#msgs li[data-outbox], #msgs li[data-pending]'), null, { timeout: 60000 });
  assert.deepEqual(await bodies(alice, conv), ['one', 'two', 'three']);
  await until(async () => (await bodies(bob, conv)).length >= 3);
  assert.deepEqual(await bodies(bob, conv), ['one', 'two', 'three']);
  assert.deepEqual(await alice.evaluate(() => window.__dialogs || []), []);
  await alice.context().close();
  await bob.context().close();
});

test('while a send waits on a slow server the page still reads, shows the send in progress, and a second Enter sends nothing twice', async () => {
  const { alice, bob } = await signedInPages();
  const conv = await freshChat(alice, bob);
  // What the page draws answers while a send waits on the network, and shows the text as waiting.
  await quiet();
  await faultSends({ action: 'delay', delay_ms: 8000 });
  const read = await alice.evaluate(async (c) => {
    const start = Date.now();
    // Answered before the server's 8-second delay is over, so without waiting for the send.
    const early = () => Date.now() - start < 6000;
    const send = window.__ZOLT__.invoke('send_text', { conversation: c, text: 'slow one' });
    await new Promise((res) => setTimeout(res, 1500));  // the send is on its way
    const seen = {};
    await window.__ZOLT__.invoke('messages', { conversation: c });
    seen.messages = early();
    const list = await window.__ZOLT__.invoke('conversations');
    seen.conversations = early() && list.some((x) => x.id === c);
    const st = await window.__ZOLT__.invoke('status');
    seen.status = early() && st.signed_in === true && st.fingerprint.length > 0;
    const people = await window.__ZOLT__.invoke('contacts');
    seen.contacts = early() && people.some((x) => x.account === 'bob@zolt.test');
    try {
      const rows = await window.__ZOLT__.invoke('outbox_list');
      seen.waiting = early() ? rows.filter((r) => r.conversation === c).map((r) => r.text) : 'late';
    } catch (e) {
      seen.waiting = String(e);
    }
    await send;
    return seen;
  }, conv);
  assert.deepEqual(read, { messages: true, conversations: true, status: true, contacts: true, waiting: ['slow one'] });

  // From the composer: the text leaves it at once and shows as being sent; Enter again sends nothing.
  await quiet();
  await faultSends({ action: 'delay', delay_ms: 4000 });
  await alice.fill('#text', 'slow two');
  await alice.press('#text', 'Enter');
  await alice.press('#text', 'Enter');
  await sendArrived();
  assert.equal(await alice.inputValue('#text'), '');
  assert.match(await alice.locator('#msgs li[data-pending]').textContent(), /slow two.*Sending…/s);
  await alice.waitForFunction(() => !document.querySelector('#msgs li[data-pending]'), null, { timeout: 60000 });
  await admin('DELETE', '/faults');
  await alice.locator('#msgs li[data-id]').filter({ hasText: 'slow two' }).waitFor();
  assert.deepEqual(await bodies(alice, conv), ['slow one', 'slow two']);
  await until(async () => (await bodies(bob, conv)).length >= 2);
  await new Promise((res) => setTimeout(res, 2000));
  assert.deepEqual(await bodies(bob, conv), ['slow one', 'slow two']);
  await alice.context().close();
  await bob.context().close();
});

test('the connection mark tells the loop\'s state soon after a start, not one long poll later', async () => {
  let { alice, bob } = await signedInPages();
  await bob.context().close();
  await alice.context().close();
  await crashAndRestart('alice');
  alice = await open('alice');
  await alice.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  await alice.locator('#net.on').waitFor({ timeout: 20000 });
  assert.equal(await alice.locator('#net').getAttribute('title'), 'connected');
  await alice.context().close();
});

test('backup through the real backend: turned on from the page, the phrase written down and checked, backed up now and turned off', { timeout: 180_000 }, async () => {
  const page = await openSignedIn('bob');
  await page.evaluate(() => openBackup());
  await page.locator('#bk-off').waitFor();
  await page.click('#bk-enable');
  await page.locator('#bk-words').waitFor({ timeout: 60000 });
  const words = await page.locator('#bk-grid li').allTextContents();
  assert.equal(words.length, 24);
  const checked = await page.evaluate((w) => window.__ZOLT__.invoke('backup_check_phrase', { phrase: w.join(' ') }), words);
  assert.deepEqual(checked, words);  // the backend's own phrase checks out
  await page.click('#bk-next');
  const fields = page.locator('#bk-confirm-fields input');
  for (let i = 0; i < 3; i++) {
    const pos = Number(await fields.nth(i).getAttribute('data-pos'));
    await fields.nth(i).fill(words[pos].slice(0, 4));
  }
  await page.click('#bk-check');
  await page.locator('#bk-on').waitFor();
  assert.equal(await page.locator('#bk-st').textContent(), 'On · encrypted with your recovery phrase');
  assert.match(await page.locator('#bk-last').textContent(), /^just now · /);
  assert.match(await page.locator('#bk-size').textContent(), /^\d+(\.\d)? KB$/);
  await page.click('#bk-now');
  await page.locator('#bk-now:not([disabled])').waitFor({ timeout: 60000 });
  assert.equal(await page.locator('#bk-err').textContent(), '');
  await page.click('#bk-disable');
  await answerQuestion(page, 'yes');
  await page.locator('#bk-off').waitFor({ timeout: 60000 });
  assert.deepEqual(await page.evaluate(() => window.__ZOLT__.invoke('backup_status')),
    { enabled: false, phrase_on_device: false, last_backup: null, bytes: 0 });
  await page.context().close();
});

// A workspace through both development hosts: created by alice with bob, a public channel bob
// asks to join and alice's device lets him into, roles, a threaded reply with a group mention, an
// edit, a moderator's delete and a ban that also removes; then the ban is lifted.
test('a workspace from creation to a ban, through the development hosts', { timeout: 300_000 }, async () => {
  const { alice, bob } = await signedInPages();
  const call = (page, name, args = {}) => page.evaluate(async ([n, a]) => {
    try { return { ok: await window.__ZOLT__.invoke(n, a) }; } catch (e) { return { err: String(e) }; }
  }, [name, args]);
  const view = async (page, team) => (await call(page, 'team', { team })).ok;
  const channel = (v, name) => v && v.channels.find((c) => c.name === name);

  const made = await call(alice, 'team_create', { name: ' # Crew ', topic: '', accounts: ['BOB@zolt.test '] });
  assert.ok(made.ok, made.err);
  const team = made.ok.id;
  assert.equal(made.ok.name, 'Crew');
  assert.deepEqual(made.ok.members, ['alice@zolt.test', 'bob@zolt.test']);
  await until(async () => { const v = await view(bob, team); return v && v.enforced && channel(v, 'general')?.joined; });

  const room = await call(alice, 'team_channel_create', { team, name: 'room', topic: '', public: true, accounts: [] });
  assert.ok(room.ok, room.err);
  await until(async () => channel(await view(bob, team), 'room'));
  assert.deepEqual(await call(bob, 'team_channel_join', { team, channel: room.ok }), { ok: null });
  await until(async () => channel(await view(bob, team), 'room')?.joined);

  assert.deepEqual(await call(alice, 'team_set_role', { team, account: 'bob@zolt.test', role: 'admin' }), { ok: null });
  await until(async () => (await view(bob, team))?.role === 'admin');
  assert.deepEqual(await call(alice, 'team_set_role', { team, account: 'bob@zolt.test', role: 'member' }), { ok: null });
  await until(async () => (await view(bob, team))?.role === 'member');
  assert.deepEqual(await call(bob, 'team_audit', { team }), { err: 'security: the audit log is for admins' });

  const talk = channel(made.ok, 'general').id;
  assert.deepEqual(await call(alice, 'team_set_group', { team, handle: 'crew', members: ['bob@zolt.test'] }), { ok: null });
  const root = await call(alice, 'send_rich', { conversation: talk, text: 'plan?', mentions: [] });
  assert.ok(root.ok, root.err);
  const reply = await call(alice, 'send_rich', { conversation: talk, text: 'in the thread', thread: root.ok.id, mentions: ['@Crew'] });
  assert.ok(reply.ok, reply.err);
  assert.deepEqual(reply.ok.mentions, ['@crew', 'bob@zolt.test']);
  const bobsCopy = async (id) => ((await call(bob, 'messages', { conversation: talk })).ok || []).find((m) => m.id === id);
  await until(async () => (await bobsCopy(reply.ok.id))?.mentions_me === true);
  assert.equal((await bobsCopy(reply.ok.id)).thread, root.ok.id);

  assert.ok((await call(alice, 'message_edit', { conversation: talk, message: root.ok.id, text: 'plan at noon?' })).ok);
  await until(async () => (await bobsCopy(root.ok.id))?.body === 'plan at noon?');
  const bobs = await call(bob, 'send_rich', { conversation: talk, text: 'off topic', mentions: [] });
  assert.ok(bobs.ok, bobs.err);
  await until(async () => ((await call(alice, 'messages', { conversation: talk })).ok || []).some((m) => m.id === bobs.ok.id));
  assert.deepEqual(await call(alice, 'message_delete', { conversation: talk, message: bobs.ok.id }), { ok: null });
  await until(async () => (await bobsCopy(bobs.ok.id))?.deleted === true);

  assert.deepEqual(await call(alice, 'team_ban', { team, account: 'bob@zolt.test', on: true }), { ok: null });
  assert.deepEqual((await view(alice, team)).members, ['alice@zolt.test']);
  await until(async () => (await view(bob, team)) === null);
  assert.deepEqual(await call(alice, 'team_ban', { team, account: 'bob@zolt.test', on: false }), { ok: null });
  const audit = (await call(alice, 'team_audit', { team })).ok;
  for (const action of ['created', 'role', 'group', 'message_deleted', 'ban', 'unban', 'member_removed'])
    assert.ok(audit.some((e) => e.action === action), action);
});

test('restore through the real backend: alice turns backup on, a fresh host of hers restores from the phrase in the Restore dialog and finds her conversation', { timeout: 240_000 }, async () => {
  const { alice, bob } = await signedInPages();
  const conv = await freshChat(alice, bob);
  const text = 'kept through the loss ' + Date.now();
  await alice.evaluate((a) => window.__ZOLT__.invoke('send_message', a), { conversation: conv, text });
  await until(async () => (await bodies(bob, conv)).includes(text));
  const words = (await alice.evaluate(() => window.__ZOLT__.invoke('backup_enable'))).words;
  assert.equal(words.length, 24);

  // A new device of alice: its own data folder, signed in with her password.
  const { url } = await startHost(envOf(server, join(scratch, 'alice-restored')));
  const page = await openAt(url);
  await signIn(page, 'alice', 'alice-password');
  await page.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  assert.equal(await convRow(page, conv).count(), 0);

  await page.evaluate(() => openRestore());
  await page.fill('#rs-text', words.join(' '));
  await page.click('#rs-go');
  await page.locator('#rs-done').waitFor({ timeout: 120000 });
  assert.match(await page.locator('#rs-summary').textContent(),
    /^Restored \d+ conversations? and \d+ messages? from your backup of .+\.$/);
  await convRow(page, conv).waitFor({ timeout: 60000 });
  assert.ok((await bodies(page, conv)).includes(text));
  // This device carries the backup on with the restored phrase.
  assert.deepEqual((await page.evaluate(() => window.__ZOLT__.invoke('backup_phrase'))).words, words);
  await page.context().close();
});

// Whether no item waits for any active device of the account.
async function drained(account) {
  const { devices } = await admin('GET', '/devices');
  for (const d of devices.filter((x) => x.active && String(x.device).startsWith(account + '/'))) {
    const { items } = await admin('GET', '/inbox?device=' + encodeURIComponent(d.device));
    if (items.length) return false;
  }
  return true;
}

test('rejoin through the real backend: carol restores on a fresh host, bob\'s host adds her back in a later round even when it is killed in the middle of it, she sends and bob reads', { timeout: 420_000 }, async () => {
  let { bob } = await signedInPages();
  const first = await startHost(envOf(server, join(scratch, 'carol')));
  const carol = await openAt(first.url);
  await signIn(carol, 'carol', 'carol-password');
  await carol.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  const conv = await freshChat(carol, bob);
  const words = (await carol.evaluate(() => window.__ZOLT__.invoke('backup_enable'))).words;
  assert.equal(words.length, 24);
  // Bob's device has applied the announcement of carol's recovery key; then carol's only device is lost.
  await until(() => drained('bob@zolt.test'));
  await carol.context().close();
  await new Promise((done) => { first.proc.once('exit', done); first.proc.kill('SIGKILL'); });

  // The key-package claim of bob's round is held back; bob's host is killed while it waits.
  await admin('POST', '/faults', { path: '/v1/keys/carol@zolt.test', action: 'delay', delay_ms: 20000, count: 1 });
  const fresh = await startHost(envOf(server, join(scratch, 'carol-restored')));
  const phone = await openAt(fresh.url);
  await signIn(phone, 'carol', 'carol-password');
  await phone.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  const summary = await phone.evaluate((p) => window.__ZOLT__.invoke('backup_restore', { phrase: p }), words.join(' '));
  assert.equal(summary.rejoin_requested, 1);
  await until(async () => (await admin('GET', '/faults')).faults.length === 0, 120000);
  await bob.context().close();
  await new Promise((done) => { hostProc.bob.once('exit', done); hostProc.bob.kill('SIGKILL'); });
  ({ url: hosts.bob, proc: hostProc.bob } = await startHost(hostEnv.bob));
  bob = await openAt(hosts.bob);
  await bob.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });

  // After the restart bob's round adds the phone back; it joins from the Welcome and writes.
  const text = 'back from the backup ' + Date.now();
  await until(async () => (await phone.evaluate(() => window.__ZOLT__.invoke('conversations')))
    .some((c) => c.id === conv && c.active), 180000);
  await phone.evaluate((a) => window.__ZOLT__.invoke('send_message', a), { conversation: conv, text });
  await until(async () => (await bodies(bob, conv)).includes(text));
  await new Promise((res) => setTimeout(res, 3000));
  assert.equal((await bodies(bob, conv)).filter((b) => b === text).length, 1);
  assert.equal((await bodies(phone, conv)).filter((b) => b === text).length, 1);
  await phone.context().close();
  await bob.context().close();
});
