// Files in the real page over two development hosts and the loopback test server: a send the
// server or the conversation refuses for good is one bubble with its error, never also a row that
// waits, and its Retry sends one copy; a picture whose last window is a few bytes opens on the
// other side.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-refused.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { hostCommands, hostPage, signInHosts, startHost, startRun, stopAll, withBob } from './devhost-hosts.mjs';

const hosts = {};
const pages = {};
let browser;
let server;
let scratch;
let chat;
let other;
const { ok, until } = hostCommands(pages);

const admin = (path, body, method = 'POST') => fetch(server.admin + path, {
  method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
}).then((r) => assert.equal(r.status, 200));
const platform = (who, answers) => fetch(hosts[who] + '/platform', {
  method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(answers),
}).then((r) => r.json());

const openChat = async (who, id) => {
  await pages[who].locator(`#convs li[data-conv="${id}"]`).click();
  await pages[who].waitForFunction((c) => current === c, id);
};
// What the chat shows of one file: its pending bubbles with their lines, its outbox rows, its sent messages.
const shown = (who, name) => pages[who].evaluate((n) => {
  const ol = document.getElementById('msgs');
  const of = (sel) => [...ol.querySelectorAll(sel)].filter((li) => li.textContent.includes(n));
  return {
    pending: of(':scope > li[data-pending]').map((li) => (li.querySelector('.fail') || {}).textContent || ''),
    rows: of(':scope > li[data-outbox]').map((li) => li.textContent),
    sent: of(':scope > li[data-id], :scope > .blk > li[data-id]').length,
  };
}, name);

before(async () => {
  ({ scratch, server, browser } = await startRun('refused'));
  await signInHosts({ scratch, server }, pages, ['alice', 'bob'], async (who, env) => {
    ({ url: hosts[who] } = await startHost(env));
    pages[who] = await hostPage(browser, hosts[who]);
  });
  [chat, other] = await withBob(pages, 'refused', 'elsewhere');
  for (const who of ['alice', 'bob']) {
    await pages[who].reload();
    await pages[who].locator(`#convs li[data-conv="${chat}"]`).waitFor();
  }
  await openChat('alice', chat);
});

after(() => stopAll(browser));

test('a file refused for good shows once, with its error; the refresh stops; Retry sends one copy', async () => {
  const page = pages.alice;
  const cases = [
    { name: 'refused-400.bin', why: 'server error 400: refused', refuse: () => admin('/faults', { path: '/v1/blobs', method: 'POST', count: 1, status: 400, error: 'refused' }) },
    { name: 'refused-413.bin', why: 'server error 413: too large', refuse: () => admin('/faults', { path: '/v1/blobs', method: 'POST', count: 1, status: 413, error: 'too large' }) },
    {
      // the conversation is archived while the file uploads: its post is refused
      name: 'refused-archived.bin', why: 'this conversation is archived (read-only); unarchive it to post',
      refuse: () => admin('/faults', { path: '/v1/blobs/', prefix: true, method: 'PUT', count: 1, action: 'delay', delay_ms: 3000 }),
      during: async () => {
        await page.waitForFunction(() => document.querySelector('#msgs > li[data-pending]'));
        await ok('alice', 'conv_set_archived', { conversation: chat, archived: true });
      },
      after: () => ok('alice', 'conv_set_archived', { conversation: chat, archived: false }),
    },
  ];
  for (const c of cases) {
    writeFileSync(join(scratch, c.name), randomBytes(300000));
    await platform('alice', { open: join(scratch, c.name) });
    await page.locator('#attach').click();
    await page.locator('#stagebar:not(.hidden)').waitFor();
    await c.refuse();
    await page.locator('#send').click();
    if (c.during) await c.during();
    await page.waitForFunction((n) => [...document.querySelectorAll('#msgs > li[data-pending]')]
      .some((li) => li.textContent.includes(n) && li.querySelector('.fail')), c.name, { timeout: 60000 });
    await admin('/faults', undefined, 'DELETE');
    // The chat drawn again (the person looks at another chat and comes back): still the one bubble.
    await openChat('alice', other);
    await openChat('alice', chat);
    await new Promise((r) => setTimeout(r, 1000));
    assert.deepEqual(await shown('alice', c.name), { pending: ['Not sent: ' + c.why + ' Retry'], rows: [], sent: 0 }, c.name);
    assert.deepEqual((await ok('alice', 'outbox_list')).filter((r) => r.name === c.name), [], c.name + ': nothing waits');
    // Nothing waits, so the page's 4-second refresh stops (however late its last round comes on a
    // busy machine) and stays stopped a round later.
    await page.waitForFunction(() => outboxTimer === null, null, { timeout: 60000 });
    await new Promise((r) => setTimeout(r, 4500));
    assert.equal(await page.evaluate(() => outboxTimer), null, c.name + ': the outbox refresh goes on');

    if (c.after) await c.after();
    await page.locator('#msgs > li[data-pending] .fail button', { hasText: 'Retry' }).click();
    await page.waitForFunction((n) => [...document.querySelectorAll('#msgs li[data-id]')].some((li) => li.textContent.includes(n)), c.name, { timeout: 60000 });
    assert.deepEqual(await shown('alice', c.name), { pending: [], rows: [], sent: 1 }, c.name + ': sent');
    await until('bob', 'messages', { conversation: chat }, (l) => l.some((m) => m.att?.name === c.name), c.name + ' arrives');
    await new Promise((r) => setTimeout(r, 3000));
    assert.equal((await ok('bob', 'messages', { conversation: chat })).filter((m) => m.att?.name === c.name).length, 1, c.name + ': one copy');
    assert.deepEqual(await shown('alice', c.name), { pending: [], rows: [], sent: 1 }, c.name + ': still one');
  }
});

test('a picture whose last window is 16 bytes opens on the other side', async () => {
  // A PNG of one pixel, padded past its end to 2 MiB and 16 bytes: the page reads it in windows of
  // 2 MiB, the last of 16 bytes.
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');
  const file = Buffer.concat([png, Buffer.alloc(2097168 - png.length)]);
  writeFileSync(join(scratch, 'wide.png'), file);
  await openChat('alice', other);
  await openChat('alice', chat);
  await platform('alice', { open: join(scratch, 'wide.png') });
  await pages.alice.locator('#attach').click();
  await pages.alice.locator('#stagebar:not(.hidden)').waitFor();
  await pages.alice.locator('#send').click();
  const got = await until('bob', 'messages', { conversation: chat }, (l) => l.some((m) => m.att?.name === 'wide.png'), 'the picture arrives');
  const id = got.find((m) => m.att?.name === 'wide.png').id;
  await openChat('bob', chat);
  const bubble = pages.bob.locator(`#msgs li[data-id="${id}"]`);
  await bubble.locator('img.att-img[src^="blob:"]').waitFor({ timeout: 60000 });
  assert.ok(await bubble.locator('img.att-img').evaluate((img) => img.decode().then(() => img.naturalWidth, () => 0)) > 0);
  assert.equal(await bubble.locator('.att-err').count(), 0);
});
