// Files and the everyday rich sends end to end: three development hosts (alice on two devices, bob
// on one) over one loopback test server, driven from their pages' bridges, the file dialogs
// answered through the development host's POST /platform. Files are picked and pasted, sent with
// their progress, read in windows and saved on the other side; forwarded by reference and sealed
// again; reactions, the outbox after a refused and a lost answer, delete for me, GIF media as raw
// bytes, and a send cut short by SIGKILL that the restarted host finishes.
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-files.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { hostCommands, hostPage, quiet, signInHosts, startHost, startRun, stopAll } from './devhost-hosts.mjs';

const hosts = {};
const procs = {};
const envs = {};
const pages = {};
let browser;
let server;
let scratch;

async function openHost(who) {
  ({ url: hosts[who], proc: procs[who] } = await startHost(envs[who]));
  pages[who] = await hostPage(browser, hosts[who]);
}

// A command through the page's bridge: its answer, or { error } with the rejection's text. A raw
// binary answer comes back as { bytes: length, sha256 } (it stays in the page).
const call = (who, command, args = {}) => pages[who].evaluate(async ([c, a]) => {
  try {
    const value = await window.__ZOLT__.invoke(c, a);
    if (value instanceof ArrayBuffer) {
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', value));
      return { binary: { bytes: value.byteLength, sha256: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('') } };
    }
    return { value };
  } catch (e) { return { error: String(e) }; }
}, [command, args]);

const { ok, until } = hostCommands(pages, call);


// The whole plaintext of an attachment read in the page's 2 MiB windows: its length and digest.
const readWhole = (who, command, args, size) => pages[who].evaluate(async ([c, a, size]) => {
  const parts = [];
  let got = 0;
  while (got < size) {
    const w = await window.__ZOLT__.invoke(c, { ...a, offset: got, len: 2097152 });
    if (!(w instanceof ArrayBuffer) || w.byteLength === 0) break;
    parts.push(new Uint8Array(w));
    got += w.byteLength;
  }
  const all = new Uint8Array(got);
  let at = 0;
  for (const p of parts) { all.set(p, at); at += p.length; }
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', all));
  return { bytes: got, windows: parts.length, sha256: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('') };
}, [command, args, size]);

const sha256 = (buf) => createHash('sha256').update(buf).digest('hex');

const admin = (path, body, method = 'POST') => fetch(server.admin + path, {
  method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
}).then((r) => assert.equal(r.status, 200));

const platform = (who, answers) => fetch(hosts[who] + '/platform', {
  method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(answers),
}).then((r) => r.json());

// Transfer events of a tag as the page heard them.
async function watchTransfers(who) {
  await pages[who].evaluate(() => {
    if (window.__transfers) return;
    window.__transfers = [];
    window.__ZOLT__.listen('zolt://transfer', (e) => window.__transfers.push(e.payload));
  });
}
const transfers = (who, tag) => pages[who].evaluate((t) => window.__transfers.filter((p) => p.tag === t), tag);
// A command's answer can reach the test before its last progress event reaches the page.
async function settled(who, tag) {
  await pages[who].waitForFunction((t) => {
    const mine = window.__transfers.filter((p) => p.tag === t);
    return mine.length > 0 && mine.at(-1).done === mine.at(-1).total;
  }, tag, { timeout: 30000 }).catch(() => {});
  return transfers(who, tag);
}

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

let chat;      // alice and bob
let timed;     // alice and bob, with a disappearing timer
let plain;     // alice and bob, a second one without a timer
const picked = randomBytes(5 * 1048576 + 12345);
let sentFile;  // alice's message with the picked file

before(async () => {
  ({ scratch, server, browser } = await startRun('files'));
  await signInHosts({ scratch, server }, pages, ['alice', ['alice2', 'alice', 'Laptop'], 'bob'], openHost, envs);
  chat = await ok('alice', 'start_conversation', { accounts: ['bob@zolt.test'], title: 'files' });
  timed = await ok('alice', 'start_conversation', { accounts: ['bob@zolt.test'], title: 'timed' });
  plain = await ok('alice', 'start_conversation', { accounts: ['bob@zolt.test'], title: 'plain' });
  await ok('alice', 'set_disappearing', { conversation: timed, ttl: 3600 });
  for (const id of [chat, timed, plain])
    await until('bob', 'conversations', {}, (list) => list.some((c) => c.id === id), 'the conversations arrive');
  writeFileSync(join(scratch, 'report.bin'), picked);
});

after(() => stopAll(browser));

test('a picked file and a pasted picture go out with their progress; bob reads the file in windows and saves it', async () => {
  // the dialog cancelled, then the file chosen
  await platform('alice', { open: null });
  assert.equal(await ok('alice', 'attachment_pick'), null);
  await platform('alice', { open: join(scratch, 'report.bin') });
  const file = await ok('alice', 'attachment_pick');
  assert.deepEqual({ name: file.name, mime: file.mime, size: file.size }, { name: 'report.bin', mime: 'application/octet-stream', size: picked.length });
  const window = await ok('alice', 'attachment_staged_read', { token: file.token, offset: 1048576, len: 10485760 });
  assert.deepEqual(window, { bytes: 4194304, sha256: sha256(picked.subarray(1048576, 1048576 + 4194304)) });
  assert.equal((await ok('alice', 'attachment_staged_read', { token: file.token, offset: picked.length, len: 10 })).bytes, 0);
  const pasted = await ok('alice', 'attachment_stage_bytes', { name: 'clip.png', mime: '', data: PNG });
  assert.equal(pasted.mime, 'image/png');

  await watchTransfers('alice');
  sentFile = await ok('alice', 'attachment_send', { conversation: chat, token: file.token, tag: 'up-file', caption: 'the report' });
  const picture = await ok('alice', 'attachment_send', { conversation: chat, token: pasted.token, tag: 'up-png', w: 1, h: 1 });
  assert.equal(sentFile.att.key, '', 'no reply carries a file key');
  assert.equal(sentFile.att.size, picked.length);
  assert.equal(picture.body, '[photo]');
  for (const [tag, total] of [['up-file', sentFile.att.ct], ['up-png', picture.att.ct]]) {
    const events = await settled('alice', tag);
    assert.ok(events.length >= 1 && events.every((e) => e.dir === 'up' && e.total === total), JSON.stringify(events));
    assert.equal(events.at(-1).done, total);
  }
  assert.ok((await transfers('alice', 'up-file')).length >= 2, 'a file of several parts reports each');
  // the token is gone once sent
  assert.equal((await call('alice', 'attachment_send', { conversation: chat, token: file.token, tag: 'x' })).error,
    'that file is no longer ready; attach it again');

  const theirs = await until('bob', 'messages', { conversation: chat }, (l) => l.some((m) => m.id === picture.id) && l.some((m) => m.id === sentFile.id), 'both files arrive');
  const got = theirs.find((m) => m.id === sentFile.id);
  assert.equal(got.att.key, '');
  assert.equal(got.att.caption, 'the report');
  assert.equal((await call('bob', 'attachment_read', { conversation: chat, id: got.id, offset: 0, len: 10 })).error,
    'this attachment has not been downloaded');
  await watchTransfers('bob');
  assert.equal(await ok('bob', 'attachment_fetch', { conversation: chat, id: got.id }), null);
  const down = await settled('bob', 'dl-' + got.id);
  assert.ok(down.length >= 1 && down.at(-1).done === down.at(-1).total && down.every((e) => e.dir === 'down'));
  const whole = await readWhole('bob', 'attachment_read', { conversation: chat, id: got.id }, got.att.size);
  assert.deepEqual(whole, { bytes: picked.length, windows: 3, sha256: sha256(picked) });

  const target = join(scratch, 'bob-saved.bin');
  writeFileSync(target, 'an older file of that name');
  await platform('bob', { save: target });
  assert.equal(await ok('bob', 'attachment_save', { conversation: chat, id: got.id, saved: false, name: got.att.name, mime: got.att.mime }), 'Saved to ' + target);
  assert.equal(sha256(readFileSync(target)), sha256(picked));
  assert.equal((await platform('bob', {})).proposed, 'report.bin');
  await platform('bob', { save: null });
  assert.equal(await ok('bob', 'attachment_save', { conversation: chat, id: picture.id, saved: false, name: 'clip.png', mime: '' }), null);
  // no Share UI on this system: the share fails and leaves no copy
  assert.equal((await call('bob', 'attachment_share', { conversation: chat, id: got.id, saved: false, name: got.att.name, mime: '' })).error,
    'the share UI did not open');

  // saved on bob's side, the saved copy reads without a fetch
  await ok('bob', 'message_save', { conversation: chat, id: got.id });
  const saved = await readWhole('bob', 'saved_attachment_read', { id: got.id }, got.att.size);
  assert.equal(saved.sha256, sha256(picked));
});

test('forwarded by reference where no timer is involved, sealed again into a conversation with one', async () => {
  assert.ok(sentFile, 'the file was sent');
  assert.equal(await ok('alice', 'forward', { conversation: chat, id: sentFile.id, targets: [plain, timed] }), 2);
  const ref = (await ok('alice', 'messages', { conversation: plain })).find((m) => m.forwarded && m.att);
  const again = (await ok('alice', 'messages', { conversation: timed })).find((m) => m.forwarded && m.att);
  assert.equal(ref.att.id, sentFile.att.id, 'the same blob');
  assert.notEqual(again.att.id, sentFile.att.id, 'a new blob');
  assert.equal(again.att.size, picked.length);
  for (const [conv, m] of [[plain, ref], [timed, again]]) {
    const theirs = await until('bob', 'messages', { conversation: conv }, (l) => l.some((x) => x.id === m.id), 'the forward arrives');
    const got = theirs.find((x) => x.id === m.id);
    assert.equal(got.forwarded, true);
    await ok('bob', 'attachment_fetch', { conversation: conv, id: got.id });
    assert.equal((await readWhole('bob', 'attachment_read', { conversation: conv, id: got.id }, got.att.size)).sha256, sha256(picked));
  }
  assert.equal((await call('alice', 'forward', { conversation: chat, id: sentFile.id, targets: [] })).error, 'choose 1 to 32 conversations');
});

test('a reaction is set and taken back; the other side follows', async () => {
  const text = await ok('alice', 'send_message', { conversation: chat, text: 'react to this', replyTo: sentFile.id });
  assert.equal(text.reply.id, sentFile.id);
  await until('bob', 'messages', { conversation: chat }, (l) => l.some((m) => m.id === text.id), 'the text arrives');
  assert.equal((await call('bob', 'react', { conversation: chat, id: text.id, emoji: 'A' })).error, 'not an emoji');
  assert.equal(await ok('bob', 'react', { conversation: chat, id: text.id, emoji: '👍' }), null);
  await until('alice', 'messages', { conversation: chat }, (l) => l.find((m) => m.id === text.id)?.reactions?.['bob@zolt.test']?.emoji === '👍', 'the reaction arrives');
  assert.equal(await ok('bob', 'react', { conversation: chat, id: text.id, emoji: null }), null);
  await until('alice', 'messages', { conversation: chat }, (l) => !('bob@zolt.test' in (l.find((m) => m.id === text.id)?.reactions ?? {})), 'the reaction goes');
});

test('a text refused with 503 waits in the outbox until retried; one whose answer was lost goes once', async () => {
  const sends = ['/v1/sealed/send', '/v1/send'];
  const refuse = async () => { for (const path of sends) await admin('/faults', { path, count: 10, status: 503, error: 'busy' }); };
  await refuse();
  let r;
  try {
    r = await call('alice', 'send_message', { conversation: chat, text: 'after the outage', replyTo: null });
    assert.match(r.error, /^queued: /);
    // still refused: false, and the item stays with one more try
    const [first] = await ok('alice', 'outbox_list');
    assert.equal(await ok('alice', 'outbox_retry', { id: first.id }), false);
    const [again] = await ok('alice', 'outbox_list');
    assert.equal(again.id, first.id);
    assert.ok(again.tries > first.tries);
  } finally {
    await admin('/faults', undefined, 'DELETE');
  }
  const [waiting] = await ok('alice', 'outbox_list');
  assert.equal(waiting.text, 'after the outage');
  assert.equal(await ok('alice', 'outbox_retry', { id: waiting.id }), true);
  assert.deepEqual(await ok('alice', 'outbox_list'), []);
  assert.equal((await call('alice', 'outbox_retry', { id: waiting.id })).error, 'not found');
  await until('bob', 'messages', { conversation: chat }, (l) => l.some((m) => m.id === waiting.id), 'the retried text arrives');

  // the post is served but its answer never comes back: kept, sent again under the same id, taken once.
  // The fault takes one post of each road: none but this text's may come first.
  await quiet(server);
  for (const path of sends) await admin('/faults', { path, action: 'cut_body' });
  try {
    r = await call('alice', 'send_message', { conversation: chat, text: 'answer lost', replyTo: null });
  } finally {
    await admin('/faults', undefined, 'DELETE');
  }
  assert.match(r.error ?? '', /^queued: /);
  const [lost] = await ok('alice', 'outbox_list');
  assert.equal(lost.text, 'answer lost');
  assert.equal(await ok('alice', 'outbox_retry', { id: lost.id }), true);
  await until('bob', 'messages', { conversation: chat }, (l) => l.some((m) => m.id === lost.id), 'the text arrives');
  await new Promise((res) => setTimeout(res, 2000));
  assert.equal((await ok('bob', 'messages', { conversation: chat })).filter((m) => m.body === 'answer lost').length, 1, 'no duplicate');
});

test('delete for me removes the message on this device only', async () => {
  const text = await ok('alice', 'send_message', { conversation: chat, text: 'only here', replyTo: null });
  await until('bob', 'messages', { conversation: chat }, (l) => l.some((m) => m.id === text.id), 'the text arrives');
  assert.equal(await ok('alice', 'delete_local', { conversation: chat, id: text.id }), null);
  assert.ok(!(await ok('alice', 'messages', { conversation: chat })).some((m) => m.id === text.id));
  assert.ok((await ok('bob', 'messages', { conversation: chat })).some((m) => m.id === text.id));
  assert.ok((await ok('alice2', 'messages', { conversation: chat })).some((m) => m.id === text.id), 'the other own device keeps it');
});

test('GIF media comes to the page as raw bytes', async () => {
  const page = await ok('alice', 'gif_search', { q: 'waving cat' });
  const media = await ok('alice', 'gif_media', { path: page.results[0].preview });
  assert.ok(media.bytes > 6 && /^[0-9a-f]{64}$/.test(media.sha256));
  assert.equal((await call('alice', 'gif_media', { path: '/v1/gifs/media/../x.00' })).error, 'not a GIF media path');
  const sent = await ok('alice', 'gif_send', { conversation: chat, item: page.results[0], tag: 'up-gif', replyTo: null });
  assert.equal(sent.att.note, 'gif');
  assert.equal(sent.att.key, '', 'no reply carries a file key');
  await admin('/gifs/serve', { mode: 'media_wrong_type' });
  try {
    assert.equal((await call('alice', 'gif_media', { path: page.results[0].preview })).error, 'protocol: the GIF service sent something that is not a GIF');
  } finally {
    await admin('/gifs/serve', { mode: 'normal' });
  }
});

test('a send cut short by SIGKILL is finished by the restarted host, once', async () => {
  const big = randomBytes(3 * 1048576);
  writeFileSync(join(scratch, 'cut.bin'), big);
  await platform('alice', { open: join(scratch, 'cut.bin') });
  const file = await ok('alice', 'attachment_pick');
  // the upload's parts hang, so the host dies in the middle of the send
  await admin('/faults', { path: '/v1/blobs/', prefix: true, method: 'PUT', count: 50, action: 'delay', delay_ms: 20000 });
  await pages.alice.evaluate(([conv, token]) => {
    window.__ZOLT__.invoke('attachment_send', { conversation: conv, token, tag: 'up-cut' }).catch(() => {});
  }, [chat, file.token]);
  await until('alice', 'outbox_list', {}, (l) => l.some((i) => i.name === 'cut.bin'), 'the upload is queued');
  const ended = new Promise((res) => procs.alice.once('exit', res));
  procs.alice.kill('SIGKILL');
  await ended;
  await admin('/faults', undefined, 'DELETE');
  await pages.alice.context().close();
  await openHost('alice');
  assert.equal((await ok('alice', 'status')).signed_in, true);
  // the outbox worker of the restored session sends it; bob gets it once, with the right bytes
  const theirs = await until('bob', 'messages', { conversation: chat }, (l) => l.some((m) => m.att?.name === 'cut.bin'), 'the cut send arrives', 180000);
  const got = theirs.filter((m) => m.att?.name === 'cut.bin');
  assert.equal(got.length, 1);
  await ok('bob', 'attachment_fetch', { conversation: chat, id: got[0].id });
  assert.equal((await readWhole('bob', 'attachment_read', { conversation: chat, id: got[0].id }, got[0].att.size)).sha256, sha256(big));
  await until('alice', 'outbox_list', {}, (l) => l.length === 0, 'the outbox empties');
});
