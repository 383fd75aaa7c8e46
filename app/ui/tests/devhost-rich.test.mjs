// The GIF, receipt-setting and saved-message commands end to end: three development hosts (alice
// on two devices, bob on one) over one loopback test server, driven from their pages' bridges.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-rich.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { bridgeSource, devhost, hostEnv, launchBrowser, startHost, startServer, stopAll, hostCommands } from './devhost-hosts.mjs';
import { reachModules } from './page-modules.mjs';

const hosts = {};
const pages = {};
let browser;
let server;
let scratch;

// A command through the page's bridge: its answer, or { error } with the rejection's text.
const { call, ok } = hostCommands(pages);


// Asks again until `check` holds for the answer (the other device's sync loop brings it).
async function until(who, command, args, check, what) {
  const deadline = Date.now() + 60000;
  for (;;) {
    const value = await ok(who, command, args);
    if (check(value)) return value;
    if (Date.now() > deadline) assert.fail(`${who}: ${what}; last ${JSON.stringify(value)}`);
    await new Promise((r) => setTimeout(r, 300));
  }
}

const admin = (path, body) => fetch(server.admin + path, {
  method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
}).then((r) => assert.equal(r.status, 200));

let conversation;

before(async () => {
  assert.ok(devhost, 'ZOLT_DEVHOST names the development host');
  scratch = mkdtempSync(join(tmpdir(), 'zolt-devhost-rich-'));
  server = await startServer();
  browser = await launchBrowser();
  for (const [who, user, label] of [['alice', 'alice', 'Desk'], ['alice2', 'alice', 'Laptop'], ['bob', 'bob', 'Desk']]) {
    hosts[who] = (await startHost(hostEnv(server, join(scratch, who)))).url;
    const context = await browser.newContext();
    const page = reachModules(await context.newPage());
    await page.addInitScript(bridgeSource);
    await page.goto(hosts[who] + '/');
    pages[who] = page;
    await ok(who, 'sign_in', { home: 'zolt.test', username: user, password: user + '-password', label });
  }
  conversation = await ok('alice', 'start_conversation', { accounts: ['bob@zolt.test'], title: '' });
  // alice's other device joins the conversation too: own-device records travel through it
  await until('alice2', 'conversations', {}, (list) => list.some((c) => c.id === conversation), 'the conversation arrives');
});

after(async () => {
  await stopAll(browser);
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

test('a GIF found by search is sent with its upload progress and arrives on bob\'s device as a GIF', async () => {
  assert.deepEqual(await ok('alice', 'gif_service'), { enabled: true, provider: 'ZOLT test server' });
  const page = await ok('alice', 'gif_search', { q: '  waving   cat ' });
  assert.equal(page.results.length, 1);
  const [item] = page.results;
  assert.match(item.mp4, /^\/v1\/gifs\/media\/[\w-]+\.[0-9a-f]+$/);
  const refused = await call('alice', 'gif_search', { q: 'x'.repeat(101) });
  assert.equal(refused.error, 'searches are at most 100 characters');
  assert.equal((await call('alice', 'gif_search', { q: 'cat', pos: '1234567' })).error, 'bad page position');

  await pages.alice.evaluate(() => {
    window.__transfers = [];
    window.__ZOLT__.listen('zolt://transfer', (e) => window.__transfers.push(e.payload));
  });
  const tag = 'up-gif-' + Date.now();
  const sent = await ok('alice', 'gif_send', { conversation, item, tag, replyTo: null });
  assert.equal(sent.att.note, 'gif');
  assert.equal(sent.att.mime, 'video/mp4');
  assert.equal(sent.att.name, 'gif.mp4');
  await pages.alice.waitForFunction((t) => window.__transfers.some((p) => p.tag === t && p.dir === 'up' && p.done === p.total && p.total > 0), tag);

  const theirs = await until('bob', 'messages', { conversation }, (list) => list.some((m) => m.id === sent.id), 'the GIF arrives');
  const got = theirs.find((m) => m.id === sent.id);
  assert.equal(got.att.note, 'gif');
  assert.equal(got.att.size, sent.att.size);

  // a hostile media file is refused, and nothing waits in the outbox for it
  await admin('/gifs/serve', { mode: 'media_too_large_unsized' });
  try {
    assert.equal((await call('alice', 'gif_send', { conversation, item, tag: 'up-gif-2', replyTo: null })).error, 'that GIF is too large');
  } finally {
    await admin('/gifs/serve', { mode: 'normal' });
  }
  assert.deepEqual(await ok('alice', 'outbox_list'), []);
});

test('receipt settings for the account and for one conversation: alice\'s other device follows', async () => {
  const before = await ok('alice2', 'receipts_get');
  assert.deepEqual(Object.keys(before).sort(), ['conversations', 'delivered', 'read', 'updated']);
  await ok('alice', 'receipts_set', { delivered: false, read: true });
  let theirs = await until('alice2', 'receipts_get', {}, (s) => s.delivered === false && s.read === true, 'the account setting arrives');
  assert.deepEqual(theirs.conversations, {});
  await ok('alice', 'conv_receipts_set', { conversation, delivered: null, read: false });
  theirs = await until('alice2', 'receipts_get', {}, (s) => conversation in s.conversations, 'the override arrives');
  assert.deepEqual(theirs.conversations[conversation], { delivered: null, read: false });
  assert.deepEqual(await ok('alice', 'receipts_get'), theirs);
  // both null: the conversation follows the account again, everywhere
  await ok('alice2', 'conv_receipts_set', { conversation, delivered: null, read: null });
  await until('alice', 'receipts_get', {}, (s) => !(conversation in s.conversations), 'the override goes');
  assert.equal((await call('alice', 'conv_receipts_set', { conversation: 'ab'.repeat(16), delivered: true, read: null })).error, 'not found');
  assert.match((await call('alice', 'receipts_set', { delivered: 1, read: true })).error, /^invalid args `delivered` for command `receipts_set`: /);
});

test('a message saved on one of alice\'s devices is saved on the other, and unsaved there it goes on both', async () => {
  const text = await ok('alice', 'send_text', { conversation, text: 'keep this' });
  await ok('alice', 'message_save', { conversation, id: text.id });
  const saved = await until('alice2', 'saved_list', {}, (list) => list.some((s) => s.message.id === text.id), 'the saved message arrives');
  assert.equal(saved[0].message.body, 'keep this');
  assert.equal(saved[0].conversation, conversation);

  // the GIF with its file: the listing never carries the file's key
  const gif = (await ok('alice', 'messages', { conversation })).find((m) => m.att);
  await ok('alice', 'message_save', { conversation, id: gif.id });
  const mine = await ok('alice', 'saved_list');
  assert.deepEqual(mine.map((s) => s.message.id), [gif.id, text.id]);
  assert.equal(mine[0].message.att.key, '');
  const there = await until('alice2', 'saved_list', {}, (list) => list.length === 2, 'the second saved message arrives');
  assert.equal(there[0].message.att.key, '');

  await ok('alice2', 'message_unsave', { id: text.id });
  await until('alice', 'saved_list', {}, (list) => list.length === 1 && list[0].message.id === gif.id, 'the unsave arrives');
  assert.equal(await ok('alice', 'message_unsave', { id: 'ff'.repeat(8) }), null);
  assert.equal((await call('alice', 'message_save', { conversation, id: 'ff'.repeat(8) })).error, 'not found');
});

test('through the pages: a text and a GIF from alice arrive as bubbles on bob\'s page, bob keeps one in his saved messages and turns a receipt off', async () => {
  const alice = pages.alice;
  const bob = pages.bob;
  for (const p of [alice, bob]) {
    await p.reload();
    await p.locator('#main').waitFor();
    p.on('pageerror', (e) => assert.fail(String(e)));
    await p.evaluate(() => { window.__csp = []; document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(e.violatedDirective), true); });
  }
  const openChat = async (p) => {
    await p.locator(`#convs li[data-conv="${conversation}"]`).click();
    await p.waitForFunction((c) => current === c, conversation);
  };
  await openChat(alice);
  await openChat(bob);
  await alice.fill('#text', 'hello from the page');
  await alice.press('#text', 'Enter');
  await alice.locator('#msgs li.msg.mine .body', { hasText: 'hello from the page' }).waitFor({ timeout: 30000 });
  const text = bob.locator('#msgs li.msg .body', { hasText: 'hello from the page' });
  await text.waitFor({ timeout: 60000 });
  assert.equal(await bob.locator('#msgs li.msg', { hasText: 'hello from the page' }).locator('.who bdi').textContent(), 'alice@zolt.test');

  // The GIF tab searches through the backend; the pick goes out with its upload bubble.
  await alice.click('#emoji-btn');
  await alice.locator('#tab-gif').waitFor();
  await alice.click('#tab-gif');
  await alice.fill('#gif-q', 'waving cat');
  await alice.locator('#gif-grid .gif-cell').first().waitFor({ timeout: 30000 });
  const gifs = (p) => p.locator('#msgs li.msg .att-frame.gif').count();
  const [mineBefore, theirsBefore] = [await gifs(alice), await gifs(bob)];
  await alice.locator('#gif-grid .gif-cell').first().click();
  await alice.waitForFunction((n) => document.querySelectorAll('#msgs li.msg.mine .att-frame.gif').length === n + 1
    && !document.querySelector('#msgs li[data-pending]'), mineBefore, { timeout: 60000 });
  await bob.waitForFunction((n) => document.querySelectorAll('#msgs li.msg .att-frame.gif').length === n + 1, theirsBefore, { timeout: 60000 });
  assert.equal(await bob.locator('#msgs li.msg .att-frame.gif .gif-badge').last().textContent(), 'GIF');

  // Saved in ZOLT from the message's menu, then found in the saved messages.
  await bob.locator('#msgs li.msg', { hasText: 'hello from the page' }).click({ button: 'right' });
  // (a toast stays 4 s: its wait starts before the click, so a slow step between cannot miss it)
  await Promise.all([bob.locator('#msgs li.sys', { hasText: 'Saved' }).waitFor(),
    bob.locator('#ctx .item', { hasText: 'Save in ZOLT' }).click()]);
  await bob.click('#btn-me');
  await bob.locator('#dlg-me').waitFor();
  const wasRead = await bob.isChecked('#me-rc-read');
  await bob.click('#me-rc-read');
  await until('bob', 'receipts_get', {}, (s) => s.read === !wasRead, 'the read setting is kept');
  await bob.click('#me-saved');
  await bob.locator('#saved-list .saved-item .body', { hasText: 'hello from the page' }).waitFor();
  await bob.click('#saved-close');
  for (const p of [alice, bob]) assert.deepEqual(await p.evaluate(() => window.__csp), []);
});

// Whether the development host has a command yet (it answers the others with its not-yet text).
async function built(command, args) {
  const r = await call('alice', command, args);
  return !(typeof r.error === 'string' && r.error.endsWith(' is not available in this version yet'));
}

test('through the pages: a pasted picture from alice is seen, opened, reacted to, answered, forwarded and deleted on bob\'s page', async (t) => {
  for (const [command, args] of [['attachment_stage_bytes', { name: 'x', mime: '', data: '' }], ['attachment_read', { conversation, id: '0', offset: 0, len: 1 }],
    ['react', { conversation, id: '0', emoji: null }], ['send_message', { conversation, text: '', replyTo: null }], ['forward', { conversation, id: '0', targets: [] }],
    ['delete_local', { conversation, id: '0' }]]) {
    if (!(await built(command, args))) { t.skip(command + ' is not built yet: the page drives it against the fake backend'); return; }
  }
  const alice = pages.alice;
  const bob = pages.bob;
  for (const p of [alice, bob]) {
    await p.reload();
    await p.locator('#main').waitFor();
    await p.locator(`#convs li[data-conv="${conversation}"]`).click();
    await p.waitForFunction((c) => current === c, conversation);
  }
  await alice.evaluate(async () => {
    const c = document.createElement('canvas');
    c.width = 320;
    c.height = 200;
    const g = c.getContext('2d');
    g.fillStyle = '#4a8';
    g.fillRect(0, 0, 320, 200);
    const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
    const dt = new DataTransfer();
    dt.items.add(new File([blob], 'green.png', { type: 'image/png' }));
    document.getElementById('text').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await alice.locator('#stagebar').waitFor();
  await alice.waitForFunction(() => staged && staged.thumb);
  await alice.fill('#text', 'a green one');
  await alice.press('#text', 'Enter');
  await alice.locator('#msgs li.msg.mine .att-cap', { hasText: 'a green one' }).waitFor({ timeout: 60000 });
  const bubble = bob.locator('#msgs li.msg[data-att]:not(.mine)', { hasText: 'a green one' });  // not bob's answer or forward
  await bubble.waitFor({ timeout: 60000 });
  await bob.waitForFunction(() => [...document.querySelectorAll('#msgs li.msg .att-img')].some((i) => i.src.startsWith('blob:')), null, { timeout: 60000 });
  await bubble.locator('.att-frame').click();
  await bob.locator('#lightbox .stage img').waitFor({ timeout: 60000 });
  await bob.keyboard.press('Escape');
  // A reaction, a reply and a forward from the menu; then deleting it on bob's device only.
  await bubble.click({ button: 'right' });
  await bob.locator('#ctx .quick .q').first().click();
  await alice.locator('#msgs li.msg.mine .react', { hasText: '👍 1' }).waitFor({ timeout: 60000 });
  await bubble.click({ button: 'right' });
  await bob.locator('#ctx .item', { hasText: 'Reply' }).click();
  await bob.fill('#text', 'nice colour');
  await bob.press('#text', 'Enter');
  await alice.locator('#msgs li.msg .quote', { hasText: 'a green one' }).waitFor({ timeout: 60000 });
  await bubble.click({ button: 'right' });
  await bob.locator('#ctx .item', { hasText: 'Forward…' }).click();
  await bob.locator('#pick-list li').first().click();
  await Promise.all([bob.locator('#msgs li.sys', { hasText: 'Forwarded to 1 conversation' }).waitFor({ timeout: 60000 }),
    bob.click('#pick-go')]);
  await bubble.click({ button: 'right' });
  await bob.locator('#ctx .item', { hasText: 'Delete for me' }).click();
  await bubble.waitFor({ state: 'detached', timeout: 30000 });
  assert.ok((await ok('alice', 'messages', { conversation })).some((m) => m.att && m.att.caption === 'a green one'), 'alice keeps it');
});
