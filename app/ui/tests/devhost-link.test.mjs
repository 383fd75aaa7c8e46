// Device linking end to end: alice's device A with conversations (direct and group, with bob and
// carol) links a new device B through the two link dialogs of the pages, over development hosts
// and one loopback test server. A is killed (SIGKILL) in the middle of its job and started again;
// the link completes, nothing doubles, and B then reads and sends in every conversation. Before
// that, dora's desk of 3 conversations links her laptop within seconds of "Codes match".
//
//   ZOLT_DEVHOST=build/app/shell/zolt_devhost node --test devhost-link.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { hostCommands, hostEnv, hostPage, signInHosts, startHost as startDevhost, startRun, stopAll } from './devhost-hosts.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const shots = process.env.ZOLT_SCREENSHOTS;
if (shots) mkdirSync(shots, { recursive: true });
// The label of the bundle's drop ids, from the one header that fixes every label.
const bundleLabel = /kLinkBundleDrop\s*=\s*"([^"]+)"/.exec(
  readFileSync(join(root, 'zolt-proto', 'include', 'zolt_proto', 'labels.hpp'), 'utf8'))[1];

const procs = {};
const envs = {};
const hosts = {};
const pages = {};
let browser;
let server;
let scratch;

async function startHost(who) {
  ({ url: hosts[who], proc: procs[who] } = await startDevhost(envs[who]));
  const page = await hostPage(browser, hosts[who], { viewport: { width: 1040, height: 800 }, deviceScaleFactor: 2 });
  await page.locator('#signin:not(.hidden), #main:not(.hidden)').first().waitFor();
  pages[who] = page;
}

const { call, ok } = hostCommands(pages);


async function until(who, command, args, check, what, ms = 90000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await ok(who, command, args);
    if (check(value)) return value;
    if (Date.now() > deadline) assert.fail(`${who}: ${what}; last ${JSON.stringify(value).slice(0, 400)}`);
    await new Promise((r) => setTimeout(r, 300));
  }
}

const admin = (method, path, body) => fetch(server.admin + path, {
  method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
}).then((r) => { assert.equal(r.status, 200, `${method} ${path}`); return r.json(); });

before(async () => {
  ({ scratch, server, browser } = await startRun('link'));
  // The hosts the tests start themselves: dora's desk and the two devices they link.
  for (const who of ['b', 'd', 'e']) envs[who] = hostEnv(server, join(scratch, who));
  await signInHosts({ scratch, server }, pages, [['a', 'alice', 'Desk'], 'bob', 'carol'], startHost, envs);
});

after(() => stopAll(browser));

const byId = (list) => Object.fromEntries(list.map((c) => [c.id, c]));

// "Codes match" while the existing device's loop sits in a fresh 50 s long poll: the confirmation
// wakes it, so the new device is linked seconds later, not when that poll ends (30-50 s before).
test('a device of 3 conversations links its new device within seconds of "Codes match"', { timeout: 300_000 }, async () => {
  await admin('POST', '/accounts', { home: 'zolt.test', username: 'dora', password: 'dora-password' });
  await startHost('d');
  await ok('d', 'sign_in', { home: 'zolt.test', username: 'dora', password: 'dora-password', label: 'Desk' });
  const convs = [];
  for (let n = 0; n < 3; n++) {
    const id = await ok('d', 'start_conversation', { accounts: ['bob@zolt.test'], title: 'Plans ' + n });
    for (let m = 0; m < 10; m++) await ok('d', 'send_text', { conversation: id, text: 'before ' + m });
    convs.push(id);
  }
  await until('bob', 'conversations', {}, (l) => convs.every((id) => l.some((c) => c.id === id && c.active)), 'bob joins');
  const pd = pages.d;
  await pd.reload();
  await pd.locator('#main:not(.hidden)').waitFor();
  // Bob's text ends the desk's long poll; the round that applies it is followed by a 50 s one.
  await ok('bob', 'send_text', { conversation: convs[0], text: 'hello desk' });
  await until('d', 'messages', { conversation: convs[0] }, (l) => l.some((m) => m.body === 'hello desk'), 'the desk gets bob\'s text');

  await pd.click('#btn-me');
  await pd.click('#me-link');
  await pd.waitForFunction(() => document.getElementById('lk-text').value.startsWith('zolt-link:v1:'));
  const qr = await pd.locator('#lk-text').inputValue();
  await startHost('e');
  const pe = pages.e;
  await pe.fill('#si-user', 'dora');
  await pe.fill('#si-pass', 'dora-password');
  await pe.fill('#si-label', 'Laptop');
  await pe.click('#si-go');
  await pe.locator('#dlg-join[open]').waitFor({ timeout: 60000 });
  await pe.fill('#jn-text', qr);
  await pe.click('#jn-go');
  await pe.locator('#jn-wait:not(.hidden)').waitFor({ timeout: 60000 });
  await pd.locator('#lk-request:not(.hidden)').waitFor({ timeout: 60000 });

  const matched = Date.now();
  await pd.click('#lk-match');
  await pe.locator('#jn-done:not(.hidden)').waitFor({ timeout: 120000 });
  const took = (Date.now() - matched) / 1000;
  console.log(`# linked ${took.toFixed(1)} s after "Codes match" (3 conversations)`);
  assert.match(await pe.locator('#jn-state').textContent(), /^Linked\. Imported 3 conversations and \d+ messages\.$/);
  // The target is 5 s; the bound leaves room for a loaded machine, far below one long poll.
  assert.ok(took < 20, `linked ${took.toFixed(1)} s after "Codes match"`);
  await pd.locator('#lk-done:not(.hidden)').waitFor({ timeout: 60000 });
  await until('e', 'conversations', {}, (l) => convs.every((id) => l.some((c) => c.id === id && c.active)), 'the laptop joins every group');
});

test('a new device linked through both dialogs shows the same code, gets every conversation and its history, and writes in each; A killed mid-job finishes the link', { timeout: 840_000 }, async () => {
  // A's conversations: direct with bob and with carol, then groups with bob, carol or both. The
  // first holds as many texts as the bundle takes of a conversation (its last 50), the others a
  // few each: the job still spans three rounds, and each text written is read back on B
  // (ZOLT_LINK_CONVERSATIONS and ZOLT_LINK_MESSAGES make the fixture smaller)
  const count = Number(process.env.ZOLT_LINK_CONVERSATIONS || 12);
  const fullConv = Number(process.env.ZOLT_LINK_MESSAGES || 50);
  const perConv = Math.min(fullConv, 5);
  const people = [['bob'], ['carol'], ['bob', 'carol']];
  const convs = [];
  const members = {};
  for (let n = 0; n < count; n++) {
    const with_ = n < 2 ? people[n] : people[n % 3];
    const id = await ok('a', 'start_conversation', { accounts: with_.map((w) => w + '@zolt.test'), title: n < 2 ? '' : 'Group ' + n });
    convs.push(id);
    members[id] = ['a', ...with_];
  }
  for (let m = 0; m < fullConv; m++)
    for (const [n, id] of convs.entries()) if (n === 0 || m < perConv) await ok('a', 'send_text', { conversation: id, text: 'history ' + m });
  const history = {};
  for (const id of convs) history[id] = (await ok('a', 'messages', { conversation: id })).map((m) => m.id);
  const total = Object.values(history).reduce((x, y) => x + y.length, 0);

  // B signs in; with no conversations its join dialog opens by itself
  await startHost('b');
  const pb = pages.b;
  await pb.fill('#si-user', 'alice');
  await pb.fill('#si-pass', 'alice-password');
  await pb.fill('#si-label', 'Laptop');
  await pb.click('#si-go');
  await pb.locator('#dlg-join[open]').waitFor({ timeout: 60000 });
  assert.equal(await pb.locator('#jn-cancel').textContent(), 'Not now');

  // A's dialog from "This device"
  const pa = pages.a;
  await pa.reload();
  await pa.locator('#main:not(.hidden)').waitFor();
  await pa.click('#btn-me');
  await pa.click('#me-link');
  await pa.locator('#dlg-link[open]').waitFor();
  await pa.waitForFunction(() => document.getElementById('lk-text').value.startsWith('zolt-link:v1:'));
  const qr = await pa.locator('#lk-text').inputValue();
  assert.match(await pa.locator('#lk-left').textContent(), /^valid (10:00|9:5\d) · single use$/);
  assert.ok(await pa.evaluate(() => document.getElementById('lk-qr').width > 0));
  // the QR code as the person's camera would see it: the dialog's screenshot decodes to the text
  // (read as a QR code only: the reader's linear symbologies now and then find a stray barcode
  // in the modules of a QR code)
  const shot = join(shots || scratch, 'link-offer.png');
  await pa.locator('#dlg-link').screenshot({ path: shot });
  let zbar = null;
  try { zbar = execFileSync('zbarimg', ['--raw', '-q', '-Sdisable', '-Sqrcode.enable', shot], { encoding: 'utf8' }); } catch (e) {
    if (e.code !== 'ENOENT') throw e;  // installed by scripts/setup (zbar-tools)
  }
  if (zbar !== null) assert.equal(zbar.replace(/\n$/, ''), qr);

  // the text pasted on B with the white space of a message around it
  await pb.fill('#jn-text', '  ' + qr + '\n');
  await pb.click('#jn-go');
  await pb.locator('#jn-wait:not(.hidden)').waitFor({ timeout: 60000 });
  const codeB = await pb.locator('#jn-code').textContent();
  assert.match(codeB, /^\d{3} \d{3}$/);
  await pa.locator('#lk-request:not(.hidden)').waitFor({ timeout: 60000 });
  assert.equal(await pa.locator('#lk-code').textContent(), codeB);
  assert.match(await pa.locator('#lk-dev').textContent(), /^alice@zolt\.test\/laptop-/);

  // the bundle's upload is held back, so A dies with the members added and the bundle still
  // owed: every deposit of its first
  // chunk waits while the rule stands (a deposit gives up after 30 s and a later round tries again),
  // and B's reads of that drop are not held
  const linkId = qr.split(':')[2];
  const chunk0 = createHash('sha256').update(`${bundleLabel}:${linkId}:0`).digest('hex');
  await admin('POST', '/faults', { path: '/v1/drops/' + chunk0, method: 'PUT', count: 1000, action: 'delay', delay_ms: 150000 });
  await pa.click('#lk-match');
  await pa.locator('#lk-progress:not(.hidden)').waitFor();
  // B is in every conversation once A's rounds sent the commits and Welcomes; the bundle is owed
  await until('b', 'conversations', {}, (l) => convs.every((id) => l.some((c) => c.id === id)), 'B joins from its Welcomes');
  assert.equal(await pb.locator('#jn-done:not(.hidden)').count(), 0, 'the bundle is still owed');
  procs.a.kill('SIGKILL');
  await new Promise((r) => procs.a.once('exit', r));
  await admin('DELETE', '/faults');
  await startHost('a');
  await pages.a.locator('#main:not(.hidden)').waitFor({ timeout: 60000 });

  // B collects the bundle through its dialog
  await pb.locator('#jn-done:not(.hidden)').waitFor({ timeout: 180000 });
  const imported = new RegExp(`^Linked\\. Imported ${count} conversations and (\\d+) messages\\.$`).exec(await pb.locator('#jn-state').textContent());
  assert.ok(imported, await pb.locator('#jn-state').textContent());
  assert.ok(Number(imported[1]) >= total, `${imported[1]} imported, ${total} written before`);
  await pb.click('#jn-done');

  // every conversation active on B, each message there once
  const onB = byId(await until('b', 'conversations', {}, (l) => convs.every((id) => l.some((c) => c.id === id && c.active)), 'B active everywhere'));
  for (const id of convs) {
    assert.ok(onB[id], id);
    const list = await ok('b', 'messages', { conversation: id });
    for (const m of history[id]) assert.ok(list.some((x) => x.id === m), `message ${m} of ${id} on B`);
    assert.equal(new Set(list.map((m) => m.id)).size, list.length, 'no message doubles');
  }

  // B writes in each; A, bob and carol read it; B reads what A writes after the link
  for (const id of convs) {
    const text = 'from B in ' + id.slice(0, 6);
    await ok('b', 'send_text', { conversation: id, text });
    for (const who of members[id])
      await until(who, 'messages', { conversation: id }, (l) => l.filter((m) => m.body === text).length === 1, `${who} reads B in ${id}`);
    const back = 'from A after the link ' + id.slice(0, 6);
    await ok('a', 'send_text', { conversation: id, text: back });
    await until('b', 'messages', { conversation: id }, (l) => l.some((m) => m.body === back), `B reads A in ${id}`);
  }
  // A's job is gone: no further progress, the link done once
  assert.equal((await ok('b', 'link_finish')).state, 'expired');
});
