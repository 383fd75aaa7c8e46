// Who may drive a development host: only its starter, who holds the run's key, at the host's own
// address; a second host on a host's data folder does not start. Bob's host holds a text from
// alice; another local user (a raw connection without the key, or with a wrong one) and a page
// under another name that points at this machine read nothing of it and run no command, and a
// page of another port of this machine neither frames the host's page nor shuts its starter out
// by filling the cookie jar.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-access.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  KEY_HEADER, bridgeSource, devhost, hostCommands, hostEnv, hostKey, launchBrowser, startHost, startServer, stopAll,
} from './devhost-hosts.mjs';
import { reachModules } from './page-modules.mjs';

const SECRET_TEXT = 'the vault code is 4711';
const hosts = {};
let scratch;
let server;
let browser;

const call = async (who, command, args = {}) => {
  const r = await (await fetch(hosts[who] + '/invoke', {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ command, args }),
  })).json();
  return r.ok ? { value: r.value } : { error: r.error };
};
const { ok, until } = hostCommands(null, call);

// One request over a raw connection, as curl of another user sends it: the head lines as given.
function rawRequest(url, head, body = '') {
  const { port } = new URL(url);
  return new Promise((resolve, reject) => {
    const socket = connect(Number(port), '127.0.0.1');
    const chunks = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('error', reject);
    socket.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      resolve({ status: Number(/^HTTP\/1\.1 (\d+)/.exec(text)?.[1]), text });
    });
    socket.write(head.join('\r\n') + '\r\n' + (body ? `content-length: ${Buffer.byteLength(body)}\r\n` : '') + '\r\n' + body);
  });
}

before(async () => {
  assert.ok(devhost, 'ZOLT_DEVHOST names the development host');
  scratch = mkdtempSync(join(tmpdir(), 'zolt-devhost-access-'));
  server = await startServer();
  for (const who of ['alice', 'bob']) {
    hosts[who] = (await startHost(hostEnv(server, join(scratch, who)))).url;
    await ok(who, 'sign_in', { home: 'zolt.test', username: who, password: who + '-password', label: 'Desk' });
  }
  const conv = await ok('alice', 'start_conversation', { accounts: ['bob@zolt.test'], title: '' });
  await until('bob', 'conversations', {}, (list) => list.some((c) => c.id === conv), 'the Welcome reached bob');
  await ok('alice', 'send_text', { conversation: conv, text: SECRET_TEXT });
  await until('bob', 'messages', { conversation: conv }, (list) => list.some((m) => m.body === SECRET_TEXT), 'the text reached bob');
  // The host's own starter reads the text in its events: what the refusals below keep from others.
  // The event may follow the kept text by a moment.
  const deadline = Date.now() + 20000;
  let events = '';
  while (!events.includes(SECRET_TEXT) && Date.now() < deadline) {
    events = await (await fetch(hosts.bob + '/events?after=0')).text();
    if (!events.includes(SECRET_TEXT)) await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(events.includes(SECRET_TEXT), 'bob\'s own events hold the text');
});

after(async () => {
  await stopAll(browser);
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

test('a second host on bob\'s data folder, named through a link, ends at once in plain words; bob\'s host answers on', async () => {
  symlinkSync(join(scratch, 'bob'), join(scratch, 'bob-link'));
  const second = spawn(devhost, [], { env: hostEnv(server, join(scratch, 'bob-link')), stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  second.stdout.on('data', (c) => { out += c; });
  second.stderr.on('data', (c) => { err += c; });
  const code = await new Promise((resolve) => second.on('exit', resolve));
  assert.equal(code, 1);
  assert.equal(out, '', 'it never listened');
  assert.match(err, /ZOLT is already running with this data folder\./);
  assert.equal((await ok('bob', 'status')).signed_in, true);
});

test('requests without the run\'s key in its header, or with another, are refused whatever they ask', async () => {
  const host = `Host: 127.0.0.1:${new URL(hosts.bob).port}`;
  const json = 'content-type: application/json';
  const asks = [
    { what: 'the events', head: ['GET /events?after=0 HTTP/1.1', host] },
    { what: 'the messages', head: ['POST /invoke HTTP/1.1', host, json], body: '{"command":"conversations","args":{}}' },
    { what: 'a text sent as bob', head: ['POST /invoke HTTP/1.1', host, json], body: '{"command":"send_text","args":{"conversation":"x","text":"hi"}}' },
    { what: 'a new recovery phrase', head: ['POST /invoke HTTP/1.1', host, json], body: '{"command":"backup_new_phrase","args":{}}' },
    { what: 'a recording chunk', head: ['POST /invoke-raw?command=call_rec_chunk HTTP/1.1', host, 'content-type: application/octet-stream'], body: 'x' },
    { what: 'the file dialogs', head: ['POST /platform HTTP/1.1', host, json], body: '{"open":"/etc/passwd"}' },
    { what: 'a media URL', head: ['GET /_media/0123 HTTP/1.1', host] },
    { what: 'the page', head: ['GET / HTTP/1.1', host] },
  ];
  const wrong = 'f'.repeat(64);
  // (the right key in a cookie is no key: cookies are not the host's)
  const key = hostKey(hosts.bob);
  for (const credential of [[], [`${KEY_HEADER}: ${wrong}`], [`${KEY_HEADER}:`], [`cookie: other=1`],
    [`cookie: zolt-devhost-${new URL(hosts.bob).port}=${key}; ${KEY_HEADER}=${key}`]]) {
    for (const ask of asks) {
      const r = await rawRequest(hosts.bob, [...ask.head, ...credential], ask.body);
      assert.equal(r.status, 403, `${ask.what} with ${JSON.stringify(credential)}: ${r.text.slice(0, 200)}`);
      assert.ok(!r.text.includes(SECRET_TEXT));
    }
  }
});

test('with the key, a Host other than the host\'s own address is refused', async () => {
  const port = new URL(hosts.bob).port;
  const events = 'GET /events?after=0 HTTP/1.1';
  for (const credential of [`${KEY_HEADER}: ${hostKey(hosts.bob)}`]) {
    const own = await rawRequest(hosts.bob, [events, `Host: 127.0.0.1:${port}`, credential]);
    assert.equal(own.status, 200);
    assert.ok(own.text.includes(SECRET_TEXT), 'the starter reads its events');
    // (a Host given twice is no request at all)
    for (const [hostLines, status] of [[['Host: attacker.example'], 403], [[`Host: attacker.example:${port}`], 403],
      [[`Host: localhost:${port}`], 403], [['Host: 127.0.0.1'], 403], [[`Host: 127.0.0.1:${Number(port) + 1}`], 403], [[], 403],
      [[`Host: 127.0.0.1:${port}`, 'Host: attacker.example'], 400]]) {
      const r = await rawRequest(hosts.bob, [events, ...hostLines, credential]);
      assert.equal(r.status, status, `${JSON.stringify(hostLines)}: ${r.text.slice(0, 200)}`);
      assert.ok(!r.text.includes(SECRET_TEXT));
    }
  }
});

test('a page under another name that points at this machine reads no events; the own page works', async () => {
  const { port } = new URL(hosts.bob);
  // attacker.example answers with this machine's address, as a name pointed here again does.
  browser = await launchBrowser(['--host-resolver-rules=MAP attacker.example 127.0.0.1']);
  const context = await browser.newContext();
  const page = reachModules(await context.newPage());
  await page.addInitScript(bridgeSource);
  const landing = await page.goto(`http://attacker.example:${port}/`);
  assert.equal(landing.status(), 403);
  const read = await page.evaluate(async () => {
    const r = await fetch('/events?after=0');
    return { status: r.status, text: await r.text() };
  });
  assert.equal(read.status, 403);
  assert.ok(!read.text.includes(SECRET_TEXT));
  const own = await page.goto(hosts.bob + '/');
  assert.equal(own.status(), 200);
  await page.locator('#main:not(.hidden)').waitFor();
  await context.close();
});

// Another page of this machine, at another port: it frames the host's page (under a click of
// someone who did not mean to) and fills the browser's cookie jar of this machine's address, which
// the browser then sends to every port of it (cookies are not kept apart by port): 400 cookies of
// 3 KB push out what the jar held before and make every request to the host carry a Cookie header
// of many times 16 KB.
test('another local page can neither frame the host\'s page nor shut its starter out by filling the cookie jar', async () => {
  const { port } = new URL(hosts.bob);
  // every answer says it may not be framed
  for (const path of ['/', '/index.html', '/app.js']) {
    const r = await fetch(hosts.bob + path, { headers: { [KEY_HEADER]: hostKey(hosts.bob) } });
    assert.equal(r.headers.get('x-frame-options'), 'DENY', path);
    assert.match(r.headers.get('content-security-policy'), /(^|; )frame-ancestors 'none'($|;)/, path);
  }
  // the two pages in one browser
  const { createServer } = await import('node:http');
  const other = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(`<!doctype html><title>other</title><iframe id="f" src="${hosts.bob}/"></iframe>`);
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  try {
    const context = await (browser || await launchBrowser()).newContext();
    const page = reachModules(await context.newPage());
    await page.addInitScript(bridgeSource);
    // the starter's page first, so that whatever it holds is there before the other page fills the jar
    const own = await context.newPage();
    await own.addInitScript(bridgeSource);
    await own.goto(hosts.bob + '/');
    await own.locator('#main:not(.hidden)').waitFor();
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    await page.waitForLoadState('load');
    // the frame holds no page of the host's
    const framed = page.frames().find((f) => f !== page.mainFrame());
    const inside = framed ? await framed.evaluate(() => document.getElementById('main') ? 'the host\'s page' : 'nothing').catch(() => 'nothing') : 'nothing';
    assert.equal(inside, 'nothing');
    await page.evaluate(() => {
      const filler = 'x'.repeat(3000);
      for (let i = 0; i < 400; i++) document.cookie = `fill${i}=${filler}; path=/; max-age=3600`;
    });
    // the jar of this machine's address is full of them (the browser keeps as many as it keeps for
    // one host, pushing out older ones), for the host's port too: every request to the host carries
    // several times a request head's usual 16 KB. The page's cookies reach the jar a moment after
    // it sets them, so the jar is read until they are there.
    const filled = (cookies) => cookies.filter((c) => c.name.startsWith('fill'))
      .reduce((n, c) => n + c.name.length + c.value.length, 0) > 64000;
    let jar = await context.cookies(hosts.bob);
    for (const until = Date.now() + 10000; !filled(jar) && Date.now() < until;) {
      await new Promise((r) => setTimeout(r, 100));
      jar = await context.cookies(hosts.bob);
    }
    assert.ok(filled(jar), `${jar.length} cookies`);
    // the starter's page, loaded again, and its commands and events still work
    await own.reload();
    await own.locator('#main:not(.hidden)').waitFor();
    const answer = await own.evaluate(() => window.__ZOLT__.invoke('status'));
    assert.equal(answer.signed_in, true);
    const events = await own.evaluate(async () => (await fetch('/events?after=0')).text());
    assert.ok(events.includes(SECRET_TEXT), 'the starter reads its events');
    // a request that carries the jar and no key is still refused
    const jarOnly = await rawRequest(hosts.bob, ['GET /events?after=0 HTTP/1.1', `Host: 127.0.0.1:${port}`,
      'cookie: ' + jar.map((c) => c.name + '=' + c.value).join('; ')]);
    assert.equal(jarOnly.status, 403);
    await context.close();
  } finally {
    await new Promise((r) => other.close(r));
  }
});
