// A video larger than the page may hold plays from a media URL: two development hosts (alice and
// bob) over one loopback test server. Alice's page records a short WebM with MediaRecorder, the
// file is padded past the in-memory limit and sent; bob's page opens it in the viewer, where the
// video element plays it from the host with range requests while the page's heap stays small.
// The same URL answered over plain HTTP: whole, ranges, a suffix, past the end, a bad token. Saved,
// the same video plays from the saved list through a URL of its saved entry, also once the chat's
// copy is deleted, until it is unsaved.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-media.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { hostPage, signInHosts, startHost, startRun, stopAll, withBob } from './devhost-hosts.mjs';

const hosts = {};
const pages = {};
let browser;
let server;
let scratch;
let chat;
let film;    // the video the first test sends
let filmId;  // its message

const MiB = 1048576;
const VIDEO_MEMORY_MAX = 64 * MiB;  // the page's limit for a video read whole into memory

const call = (who, command, args = {}) => pages[who].evaluate(async ([c, a]) => {
  try { return { value: await window.__ZOLT__.invoke(c, a) }; } catch (e) { return { error: String(e) }; }
}, [command, args]);

async function ok(who, command, args) {
  const r = await call(who, command, args);
  assert.equal(r.error, undefined, `${who} ${command}: ${r.error}`);
  return r.value;
}

async function until(who, command, args, check, what, timeout = 120000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await ok(who, command, args);
    if (check(value)) return value;
    if (Date.now() > deadline) assert.fail(`${who}: ${what}; last ${JSON.stringify(value).slice(0, 2000)}`);
    await new Promise((r) => setTimeout(r, 300));
  }
}

const sha256 = (buf) => createHash('sha256').update(buf).digest('hex');

// `open` shows the film in the viewer: it plays from a media URL, its metadata read, while the
// page's heap grows by less than 16 MiB.
async function playsInViewer(page, open) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const before = await cdp.send('Runtime.getHeapUsage');
  await open();
  const video = page.locator('#lightbox .stage video');
  await video.waitFor({ timeout: 60000 });
  assert.match(await video.getAttribute('src'), /^\/_media\/[0-9a-f]{32}$/);
  await page.waitForFunction(() => document.querySelector('#lightbox video').readyState >= 1, null, { timeout: 60000 });
  assert.equal(await video.evaluate((v) => v.videoWidth), 160);
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = await cdp.send('Runtime.getHeapUsage');
  const held = heap.usedSize + (heap.backingStorageSize || 0) - before.usedSize - (before.backingStorageSize || 0);
  assert.ok(held < 16 * MiB, `the page holds ${held} bytes more`);
}

// An EBML Void element of `total` bytes (id 0xEC, an 8-byte size): a WebM reader skips it.
function ebmlVoid(total) {
  const out = Buffer.alloc(total);
  out[0] = 0xec;
  out[1] = 0x01;  // an 8-byte length field
  out.writeUIntBE(total - 9, 3, 6);
  return out;
}

before(async () => {
  ({ scratch, server, browser } = await startRun('media'));
  await signInHosts({ scratch, server }, pages, ['alice', 'bob'], async (who, env) => {
    hosts[who] = (await startHost(env)).url;
    pages[who] = await hostPage(browser, hosts[who], {}, [
      'window.__csp = []; document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(e.violatedDirective + " " + e.blockedURI), true);']);
  });
  [chat] = await withBob(pages, 'films');
});

after(() => stopAll(browser));

test('a video past the in-memory limit plays from a media URL with ranges, the page heap staying small', async () => {
  // a second of a drawn canvas, recorded by the browser
  const recorded = Buffer.from(await pages.alice.evaluate(async () => {
    const c = document.createElement('canvas');
    c.width = 160;
    c.height = 120;
    const g = c.getContext('2d');
    const stream = c.captureStream(25);
    const rec = new MediaRecorder(stream, { mimeType: 'video/webm' });
    const parts = [];
    rec.ondataavailable = (e) => parts.push(e.data);
    let frame = 0;
    const draw = setInterval(() => { g.fillStyle = `hsl(${(frame++ * 15) % 360} 70% 50%)`; g.fillRect(0, 0, 160, 120); }, 40);
    rec.start(100);
    await new Promise((r) => setTimeout(r, 1200));
    await new Promise((r) => { rec.onstop = r; rec.stop(); });
    clearInterval(draw);
    const bytes = new Uint8Array(await new Blob(parts).arrayBuffer());
    let s = '';
    for (let i = 0; i < bytes.length; i += 32768) s += String.fromCharCode(...bytes.subarray(i, i + 32768));
    return btoa(s);
  }), 'base64');
  assert.ok(recorded.length > 100, 'the browser recorded something');
  film = Buffer.concat([recorded, ebmlVoid(VIDEO_MEMORY_MAX + 2 * MiB)]);
  const path = join(scratch, 'film.webm');
  writeFileSync(path, film);

  await fetch(hosts.alice + '/platform', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ open: path }) });
  const staged = await ok('alice', 'attachment_pick');
  assert.equal(staged.mime, 'video/webm');
  const sent = await ok('alice', 'attachment_send', { conversation: chat, token: staged.token, tag: 'up-film' });
  const theirs = await until('bob', 'messages', { conversation: chat }, (l) => l.some((m) => m.id === sent.id), 'the film arrives');
  const m = theirs.find((x) => x.id === sent.id);
  assert.equal(m.att.size, film.length);
  filmId = m.id;

  // not downloaded yet: no URL; then one under the page's own origin
  assert.equal((await call('bob', 'attachment_media_url', { conversation: chat, id: m.id })).error, 'this attachment has not been downloaded');
  assert.equal((await call('bob', 'attachment_media_url', { conversation: chat, id: 'nope' })).error, 'not found');
  await ok('bob', 'attachment_fetch', { conversation: chat, id: m.id });
  const url = await ok('bob', 'attachment_media_url', { conversation: chat, id: m.id });
  assert.match(url, /^\/_media\/[0-9a-f]{32}$/);

  // the URL over plain HTTP
  const n = film.length;
  const get = async (range, at = url) => {
    const r = await fetch(hosts.bob + at, { headers: range ? { range } : {} });
    return { status: r.status, range: r.headers.get('content-range'), type: r.headers.get('content-type'), body: Buffer.from(await r.arrayBuffer()) };
  };
  const whole = await get(null);
  assert.deepEqual([whole.status, whole.range, whole.type, whole.body.length, sha256(whole.body)], [200, null, 'video/webm', n, sha256(film)]);
  for (const [range, start, end] of [['bytes=0-99', 0, 99], ['bytes=5000000-9999999', 5000000, 9999999], ['bytes=-1000', n - 1000, n - 1], [`bytes=${n - 10}-`, n - 10, n - 1]]) {
    const r = await get(range);
    assert.deepEqual([r.status, r.range, sha256(r.body)], [206, `bytes ${start}-${end}/${n}`, sha256(film.subarray(start, end + 1))], range);
  }
  const past = await get(`bytes=${n}-`);
  assert.deepEqual([past.status, past.range, past.body.length], [416, `bytes */${n}`, 0]);
  assert.equal((await get(null, '/_media/' + '0'.repeat(32))).status, 404);

  // bob's page: the viewer plays it from a media URL, reading no window of it
  const bob = pages.bob;
  await bob.reload();
  await bob.locator('#main').waitFor();
  await bob.locator(`#convs li[data-conv="${chat}"]`).click();
  await bob.waitForFunction((c) => current === c, chat);
  // the commands the page asks from here on, as its bridge posts them
  const asked = [];
  bob.on('request', (r) => {
    if (new URL(r.url()).pathname === '/invoke') asked.push(JSON.parse(r.postData()).command);
  });
  await playsInViewer(bob, () => bob.locator('#msgs li.msg[data-att] .att-frame.att-vid').last().click());
  assert.ok(asked.includes('attachment_media_url'), JSON.stringify(asked));
  assert.ok(!asked.includes('attachment_read'), JSON.stringify(asked));
  assert.deepEqual(await bob.evaluate(() => window.__csp), []);
});

test('a saved video plays from the saved list through a media URL of its entry, until it is unsaved', async () => {
  assert.ok(film && filmId, 'the first test sent the film');
  const bob = pages.bob;
  await ok('bob', 'message_save', { conversation: chat, id: filmId });
  // only the saved copy is left to play from
  await ok('bob', 'delete_local', { conversation: chat, id: filmId });
  assert.equal((await call('bob', 'attachment_media_url', { conversation: chat, id: filmId })).error, 'not found');
  assert.equal((await call('bob', 'attachment_media_url', { conversation: '', id: 'nope', saved: true })).error, 'not found');
  const url = await ok('bob', 'attachment_media_url', { conversation: '', id: filmId, saved: true });
  assert.match(url, /^\/_media\/[0-9a-f]{32}$/);
  const n = film.length;
  const get = async (range) => {
    const r = await fetch(hosts.bob + url, { headers: range ? { range } : {} });
    return { status: r.status, range: r.headers.get('content-range'), body: Buffer.from(await r.arrayBuffer()) };
  };
  const whole = await get(null);
  assert.deepEqual([whole.status, whole.body.length, sha256(whole.body)], [200, n, sha256(film)]);
  const part = await get('bytes=4194000-4194999');
  assert.deepEqual([part.status, part.range, sha256(part.body)], [206, `bytes 4194000-4194999/${n}`, sha256(film.subarray(4194000, 4195000))]);

  // the saved list's video in the viewer: from a media URL, no window read, the heap small
  await bob.reload();
  await bob.locator('#main').waitFor();
  const asked = [];
  bob.on('request', (r) => {
    if (new URL(r.url()).pathname === '/invoke') asked.push(JSON.parse(r.postData()));
  });
  await playsInViewer(bob, async () => {
    await bob.click('#btn-me');
    await bob.locator('#dlg-me').waitFor();
    await bob.click('#me-saved');
    await bob.locator('#dlg-saved').waitFor();
    await bob.locator('#saved-list .saved-item .att-frame.att-vid').click();
  });
  const commands = asked.map((a) => a.command);
  assert.ok(commands.includes('attachment_media_url'), JSON.stringify(commands));
  assert.deepEqual(asked.filter((a) => a.command === 'attachment_media_url').map((a) => a.args),
    [{ conversation: '', id: filmId, saved: true }]);
  assert.ok(!commands.includes('saved_attachment_read') && !commands.includes('attachment_fetch'), JSON.stringify(commands));
  // the viewer stands over the saved list, where it can be seen and closed
  assert.equal(await bob.evaluate(() => {
    const at = document.elementFromPoint(innerWidth / 2, 20);
    return !!at && !!at.closest('#lightbox');
  }), true);
  await bob.locator('#lightbox button', { hasText: 'Close' }).click();
  assert.equal(await bob.locator('#lightbox').count(), 0);

  // unsaving ends its URL
  await ok('bob', 'message_unsave', { id: filmId });
  assert.equal((await get(null)).status, 404);
});
