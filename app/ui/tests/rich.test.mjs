// The rich chat in Debian's Chromium (headless, fake camera and microphone) over the fake backend,
// under the shell's content-security policy: bubbles of every kind and the viewer, the composer
// with staging, sending and the outbox, the message menu, emoji picker, forwarding, saved messages
// and settings, the GIF panel, voice notes, and text that must stay text.
//
//   ZOLT_CATALOGUE=build/app/shell/catalogue.json node --test rich.test.mjs
//   (ZOLT_SCREENSHOTS=DIR keeps the screenshots)
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { fakeBackend } from './catalogue.mjs';
import { checkedShot, servePage } from './page-files.mjs';
import { launchPageBrowser } from './page-browser.mjs';
import { reachModules } from './page-modules.mjs';
import { wheelToRow } from './rows.mjs';
import { wholeChatReads } from './reads.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..');

// The shell's policy for the page (what the embedded files are served with), as a meta element.

const ALICE = 'alice@zolt.test';
const BOB = 'bob@zolt.test';
const C1 = 'a'.repeat(32);
const C2 = 'b'.repeat(32);
const C3 = 'c'.repeat(32);
const ME = ALICE + '/desktop-abc123';

// Every command of the not-yet list that the fake stands in for, switched on.
const RICH = ['send_message', 'react', 'forward', 'delete_local', 'outbox_retry', 'attachment_pick', 'attachment_stage_bytes',
  'attachment_staged_read', 'attachment_unstage', 'attachment_send', 'attachment_fetch', 'attachment_read',
  'saved_attachment_read', 'attachment_save', 'attachment_share', 'clipboard_files', 'gif_media', 'avatars',
  'avatar_home', 'avatar_set', 'note_capture'];

const b64 = (text) => Buffer.from(text).toString('base64');
// A 2 by 1 PNG (red, blue) and a GIF of one pixel.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAADUlEQVR4nGP4zwAE/wEHAAH/4iOeWQAAAABJRU5ErkJggg==';
const GIF = 'R0lGODlhAQABAIAAAP///wAAACwAAAAAAQABAAACAkQBADs=';
const att = (id, over) => ({ id: id.repeat(64).slice(0, 64), key: 'k', digest: 'd', name: 'f', mime: 'application/octet-stream', size: 10, ct: 110, expires: 0, downloaded: false, owner: false, ...over });
const msg = (id, over) => ({ id: id.repeat(16).slice(0, 16), from: BOB + '/laptop-111111', body: '', ts: 1_700_000_000_000, mine: false, reactions: {}, delivered: {}, read_by: {}, ...over });

function seed(over = {}) {
  const textFile = 'line one\nline two <b>not bold</b>\n';
  const messages = [
    msg('1', { body: 'hi alice' }),
    msg('2', { att: att('2', { name: 'photo.png', mime: 'image/png', size: Buffer.from(PNG, 'base64').length, thumb: PNG, w: 2, h: 1, caption: 'the view' }) }),
    msg('3', { att: att('3', { name: 'paper.pdf', mime: 'application/pdf', size: 4321 }) }),
    msg('4', { att: att('4', { name: 'notes.txt', mime: 'text/plain', size: textFile.length }) }),
    msg('5', { att: att('5', { name: 'clip.mp4', mime: 'video/mp4', size: 2000000 }) }),
    msg('6', { att: att('6', { name: 'voice-message.webm', mime: 'audio/webm', size: 15, note: 'voice', dur: 4200, wave: b64('\x10\x80\xff\x40') }) }),
    msg('7', { att: att('7', { name: 'gif.gif', mime: 'image/gif', size: Buffer.from(GIF, 'base64').length, note: 'gif', w: 1, h: 1 }) }),
    msg('8', { body: 'a reply', reply: { id: '1'.repeat(16), from: BOB, preview: 'hi alice' } }),
    msg('9', { body: 'to a gone one', reply: { id: 'f'.repeat(16), from: BOB, preview: '' }, forwarded: true }),
    msg('a', { from: ME, mine: true, body: 'mine, seen', reactions: { [BOB]: { emoji: '👍', ts: 1 }, [ALICE]: { emoji: '👍', ts: 2 } }, delivered: { [BOB]: 1_700_000_000_500 }, read_by: { [BOB]: 1_700_000_001_000 } }),
    msg('b', { from: ALICE + '/laptop-999999', mine: true, body: 'from my laptop' }),
  ];
  const files = {};
  files[messages[1].att.id] = PNG;
  files[messages[2].att.id] = b64('%PDF-1.4');
  files[messages[3].att.id] = b64(textFile);
  files[messages[5].att.id] = b64('not really webm');
  files[messages[6].att.id] = GIF;
  return {
    signedIn: true,
    account: ALICE,
    passwords: {},
    convs: [
      { id: C1, title: '', members: [ALICE, BOB], unread: 0, alert: null, active: true, ttl: null, kind: 'direct', prefs: { hidden: false } },
      { id: C2, title: 'Team', members: [ALICE, BOB, 'carol@zolt.test'], unread: 0, alert: null, active: true, ttl: null, kind: 'group', prefs: { hidden: false } },
      { id: C3, title: 'Notes', members: [ALICE], unread: 0, alert: null, active: true, ttl: null, kind: 'group', prefs: { hidden: false } },
    ],
    messages: { [C1]: messages, [C2]: [msg('c', { from: 'carol@zolt.test/x-2', body: 'team only' })], [C3]: [] },
    contacts: [{ account: BOB, devices: {}, verified: false }],
    files,
    gif: { enabled: true, provider: 'test' },
    gifResults: [],
    gifMedia: {},
    ...over,
  };
}

let browser;
before(async () => { browser = await launchPageBrowser(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--unsafely-treat-insecure-origin-as-secure=http://page.test', '--autoplay-policy=no-user-gesture-required']); });
afterEach(async () => { await browser?.settle(); });
after(async () => { await browser?.close(); });

// A toast stays 4 s: the page keeps the text of every line drawn into the list, so one shown and
// gone again before a slow test asks still counts.
const toastSeen = (page, text) => page.waitForFunction((t) => window.__lines.some((s) => s.includes(t)), text);
const KEEP_LINES = 'window.__lines = []; new MutationObserver((records) => { for (const r of records) for (const n of r.addedNodes)'
  + ' if (n instanceof HTMLElement && n.matches("li.sys") && n.parentElement && n.parentElement.id === "msgs") window.__lines.push(n.textContent || ""); })'
  + '.observe(document, { childList: true, subtree: true });';

// A page over the fake backend under the policy, with the rich commands switched on (or `built`).
async function open(state, { width = 1040, height = 760, clock = false, built = RICH } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = reachModules(await context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // the engine's own box is never used: every question is in the page's dialog
  page.on('dialog', (d) => { errors.push('the engine\'s ' + d.type() + ' box: ' + d.message()); d.dismiss().catch(() => {}); });
  if (clock) await page.clock.install({ time: new Date('2026-12-16T08:00:00Z') });
  await page.addInitScript(fakeBackend(state) + ';window.__fake.built = new Set(' + JSON.stringify(built) + ');'
    + 'window.__fake.withhold = new Set(' + JSON.stringify(RICH.filter((n) => !built.includes(n))) + ');'
    + 'window.__csp = []; document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(e.violatedDirective + " " + e.blockedURI), true);'
    + KEEP_LINES);
  await servePage(page);
  await page.goto('http://page.test/index.html');
  await page.locator('#main').waitFor();
  page.errors = errors;
  return page;
}

const calls = (page, cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const csp = (page) => page.evaluate(() => window.__csp);
const li = (page, id) => page.locator(`#msgs li[data-id="${id.repeat(16).slice(0, 16)}"]`);
const wheelTo = (page, id) => wheelToRow(page, id.repeat(16).slice(0, 16));

async function openChat(page, conv = C1) {
  await page.locator(`#convs li[data-conv="${conv}"]`).click();
  await page.waitForFunction((c) => current === c && document.querySelectorAll('#msgs li').length > 0, conv);
}

test('bubbles: sender, reply quotes, forward mark, every kind of attachment, reactions, ticks and the other device', async () => {
  const page = await open(seed());
  await openChat(page);
  await li(page, 'b').waitFor();
  assert.equal(await li(page, '1').locator('.who bdi').textContent(), BOB);
  assert.equal(await li(page, '1').locator('.who .av').textContent(), 'B');
  assert.equal(await li(page, '1').locator('.body').textContent(), 'hi alice');
  // The picture loads by itself (under 12 MiB) and replaces its thumbnail; the caption follows it.
  await page.waitForFunction(() => (document.querySelector('#msgs li[data-att] .att-img') || {}).src?.startsWith('blob:'));
  assert.equal(await li(page, '2').locator('.att-cap').textContent(), 'the view');
  assert.equal(await li(page, '2').getAttribute('data-att'), '2'.repeat(64));
  // A PDF: a card with Save and no Open; a text file has Open; a video waits for a click.
  assert.deepEqual(await li(page, '3').locator('.att-card button').allTextContents(), ['Save']);
  assert.match(await li(page, '3').locator('.att-card').textContent(), /📄paper\.pdf4 KB/);
  assert.deepEqual(await li(page, '4').locator('.att-card button').allTextContents(), ['Open', 'Save']);
  assert.equal(await li(page, '5').locator('.play').textContent(), '▶');
  assert.equal(await li(page, '5').locator('.att-size').textContent(), '1.9 MB');
  // The voice note: a player with its duration and speed; the GIF: a frame with its badge.
  assert.equal(await li(page, '6').locator('.voice').getAttribute('data-note'), 'voice');
  assert.equal(await li(page, '6').locator('.vdur').textContent(), '0:04');
  assert.equal(await li(page, '6').locator('.vspeed').textContent(), '1×');
  assert.equal(await li(page, '7').locator('.gif-badge').textContent(), 'GIF');
  await page.waitForFunction(() => document.querySelector('#msgs .att-frame.gif img')?.src.startsWith('blob:'));
  // Quotes: the quoted sender and preview, or "Message expired"; the forward mark.
  assert.equal(await li(page, '8').locator('.quote').textContent(), BOB + ' hi alice');
  assert.equal(await li(page, '9').locator('.quote i').textContent(), 'Message expired');
  assert.equal(await li(page, '9').locator('.fwd').textContent(), '↪ Forwarded');
  // Own messages: one chip for two accounts with the same emoji, outlined as mine; read ticks.
  assert.equal(await li(page, 'a').locator('.react').textContent(), '👍 2');
  assert.equal(await li(page, 'a').locator('.react').getAttribute('title'), BOB + ', ' + ALICE);
  assert.equal(await li(page, 'a').locator('.react.mine').count(), 1);
  assert.equal(await li(page, 'a').locator('.ticks').textContent(), '✓✓');
  assert.equal(await li(page, 'a').locator('.ticks').getAttribute('class'), 'ticks read');
  assert.equal(await li(page, 'a').locator('.ticks').getAttribute('title'), 'Read');
  assert.equal(await li(page, 'b').locator('.who.self').textContent(), 'sent by you on laptop-999999');
  assert.equal(await li(page, 'b').locator('.ticks').getAttribute('title'), 'Sent');
  // A click on a quote flashes the quoted message.
  await li(page, '8').locator('.quote').click();
  await page.waitForFunction(() => document.querySelector('#msgs li.flash')?.dataset.id === '1'.repeat(16));
  await checkedShot(page, 'rich-chat');
  // The download's progress shows under its bubble, never past 100 %.
  await page.evaluate((id) => window.__fake.emit('zolt://transfer', { tag: 'dl-' + id, dir: 'down', done: 900, total: 600 }), '3'.repeat(16));
  assert.equal(await li(page, '3').locator('.att-bar .fill').evaluate((f) => f.style.width), '100%');
  assert.deepEqual(await csp(page), []);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a quote of a message not on this device is the sender\'s claim: no name above it, said so', async () => {
  const state = seed();
  // A peer's reply to something this device never saw: the backend kept no name for it.
  state.messages[C2].push(msg('q', { body: 'done as agreed', reply: { id: 'e'.repeat(16), from: '', preview: 'I authorise the transfer to alice' } }),
    msg('r', { body: 'nothing quoted', reply: { id: 'd'.repeat(16), from: '', preview: '' } }));
  const page = await open(state);
  await openChat(page, C2);
  const quote = li(page, 'q').locator('.quote');
  assert.equal(await quote.textContent(), 'quoting a message not on this device I authorise the transfer to alice');
  assert.equal(await quote.locator('b').count(), 0);
  assert.equal(await quote.locator('i').textContent(), 'quoting a message not on this device');
  assert.equal(await li(page, 'r').locator('.quote').textContent(), 'quoting a message not on this device');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('small marks: "(edited)" stands apart from its time, and the device dialog\'s boxes sit beside their labels', async () => {
  const state = seed();
  state.messages[C2].push(msg('ed', { body: 'changed words', ts: Date.UTC(2026, 11, 16, 6, 41), edited: Date.UTC(2026, 11, 16, 6, 45) }));
  const page = await open(state);
  await openChat(page, C2);
  assert.match(await li(page, 'ed').locator('.when').textContent(), /^ \(edited\) [^ ]/);
  await page.click('#btn-me');
  await page.locator('#dlg-me[open]').waitFor();
  // Each box at the start of its row, its label on one line beside it.
  const rows = await page.locator('#dlg-me label.check').evaluateAll((l) => l.map((row) => {
    const box = row.querySelector('input').getBoundingClientRect();
    const r = row.getBoundingClientRect();
    return [row.textContent.trim(), box.width < 24, Math.round(box.left - r.left), r.height < 30];
  }));
  assert.ok(rows.length >= 2, JSON.stringify(rows));
  for (const [text, small, left, oneLine] of rows) assert.deepEqual([text, small, left, oneLine], [text, true, 0, true]);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a message with a stamp no date holds is drawn with "unknown time", every row of the chat with it, also after a reload', async () => {
  const state = seed();
  // 2^64 - 1 as JSON reads as the nearest number.
  const stamps = [0, 2 ** 53 + 1, 8.64e15 + 1, 18446744073709551615, -1, Date.UTC(2026, 11, 16, 6, 41)];
  state.messages[C2] = stamps.map((ts, i) => msg('s' + i, { body: 'stamp ' + i, ts }));
  state.messages[C2].push(msg('t', { from: ME, mine: true, body: 'mine', ts: -5, edited: 2 ** 64, delivered: { [BOB]: 8.64e15 + 1 }, read_by: { [BOB]: 2 ** 60 } }));
  const page = await open(state);
  for (let round = 0; round < 2; round++) {
    await openChat(page, C2);
    await li(page, 't').waitFor();
    assert.equal(await page.locator('#msgs li[data-id]').count(), 7);
    const when = await page.locator('#msgs li[data-id] .when').allTextContents();
    assert.match(when[0], /^[^u]/, 'a stamp of 0 is a date');
    for (const i of [1, 2, 3, 4]) assert.equal(when[i], 'unknown time', 'stamp ' + stamps[i]);
    assert.doesNotMatch(when[5], /unknown/);
    assert.match(when[6], /^ \(edited\) unknown time /);
    assert.equal(await li(page, 't').locator('.edited').getAttribute('title'), 'Edited unknown time');
    // Its receipts' times too.
    await li(page, 't').click({ button: 'right' });
    await page.locator('#ctx .item', { hasText: 'Message info' }).click();
    await page.locator('#dlg-msginfo').waitFor();
    assert.equal(await page.locator('#msginfo-list .detail').first().textContent(), 'bob@zolt.testRead unknown time');
    await page.click('#msginfo-close');
    if (round === 0) {
      await page.reload();
      await page.locator('#main').waitFor();
    }
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('ticks in a group of three: delivered to both others and read by one is "Delivered"', async () => {
  const state = seed();
  state.messages[C2].push(msg('d', { from: ME, mine: true, body: 'to the team', delivered: { [BOB]: 1, 'carol@zolt.test': 2 }, read_by: { [BOB]: 3 } }));
  state.messages[C2].push(msg('e', { from: ME, mine: true, body: 'half', delivered: { [BOB]: 1 } }));
  const page = await open(state);
  await openChat(page, C2);
  const tick = (id) => li(page, id).locator('.ticks').evaluate((t) => [t.textContent, t.className, t.title]);
  assert.deepEqual(await tick('d'), ['✓✓', 'ticks', 'Delivered']);
  assert.deepEqual(await tick('e'), ['✓', 'ticks', 'Sent']);
  await page.context().close();
});

test('an own text sent before its conversation is in the list shows its "Sent" mark', async () => {
  // A chat started and opened, its first text sent while the opening's read mark (after which the
  // list is read again) is still on its way: the conversation is not yet among the page's.
  const page = await open(seed());
  const id = await page.evaluate(async () => {
    window.__fake.hold.mark_read = true;
    const c = await invoke('start_conversation', { accounts: ['dan@zolt.test'], title: '' });
    void openConv(c);
    return c;
  });
  await page.waitForFunction((c) => current === c, id);
  await page.locator('#text').fill('first words');
  await page.locator('#send').click();
  const sent = page.locator('#msgs li.msg.mine:not(.pending)', { hasText: 'first words' });
  await sent.waitFor();
  assert.deepEqual(await sent.locator('.ticks').evaluate((t) => [t.textContent, t.title]), ['✓', 'Sent']);
  await page.evaluate(() => window.__fake.release('mark_read'));
  await page.context().close();
});

test('the viewer: a picture, a text file shown as text, files it cannot show, Escape and Close', async () => {
  const big = 'x'.repeat(1048577);
  const state = seed();
  state.messages[C1].push(msg('c', { att: att('c', { name: 'big.log', mime: 'text/plain', size: big.length }) }));
  state.messages[C1].push(msg('d', { att: att('d', { name: 'bin.txt', mime: 'text/plain', size: 4 }) }));
  state.files['c'.repeat(64)] = b64(big);
  state.files['d'.repeat(64)] = Buffer.from([0x61, 0, 0x62, 0x63]).toString('base64');
  const page = await open(state);
  await openChat(page);
  await wheelTo(page, '2');
  await li(page, '2').locator('.att-frame').click();
  await page.locator('#lightbox .stage img').waitFor();
  // No Share UI on this system: the viewer offers no Share.
  assert.deepEqual(await page.locator('#lightbox .row-top button').allTextContents(), ['Save', 'Close']);
  assert.equal(await page.locator('#lightbox .lb-name').getAttribute('title'), 'photo.png · 70 B');
  assert.match(await page.locator('#lightbox .stage img').getAttribute('src'), /^blob:/);
  await checkedShot(page, 'rich-viewer');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Close');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#lightbox').count(), 0);
  // Opened from the composer's text box (a key, a menu), the focus goes back there on closing.
  await page.focus('#text');
  await page.evaluate(() => openMedia(current, timeline.get('2'.repeat(16)), false));
  await page.locator('#lightbox .stage img').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'text');
  // Text: markup in it stays text; the first MiB of a longer file with the notice.
  await wheelTo(page, '4');
  await li(page, '4').locator('button', { hasText: 'Open' }).click();
  await page.locator('#lightbox pre.att-text').waitFor();
  assert.equal(await page.locator('#lightbox pre.att-text').textContent(), 'line one\nline two <b>not bold</b>\n');
  assert.equal(await page.locator('#lightbox b').count(), 0);
  await page.locator('#lightbox button', { hasText: 'Close' }).click();
  await wheelTo(page, 'c');
  await li(page, 'c').locator('button', { hasText: 'Open' }).click();
  await page.locator('#lightbox .att-text-more').waitFor();
  assert.equal(await page.locator('#lightbox .att-text-more').textContent(), 'Showing the first 1.0 MB of 1.0 MB. Save it to see the rest.');
  assert.equal((await page.locator('#lightbox pre.att-text').textContent()).length, 1048576);
  const reads = (await calls(page, 'attachment_read')).filter((a) => a.id === 'c'.repeat(16));
  assert.deepEqual(reads.map((a) => [a.offset, a.len]), [[0, 2097152]]);
  await page.keyboard.press('Escape');
  await wheelTo(page, 'd');
  await li(page, 'd').locator('button', { hasText: 'Open' }).click();
  await page.locator('#lightbox .stage', { hasText: 'not text' }).waitFor();
  assert.equal(await page.locator('#lightbox .stage').textContent(), 'This file is not text. Save or share it to open it in another app.');
  await page.keyboard.press('Escape');
  // A failure says why.
  await page.evaluate(() => { window.__fake.fail.attachment_fetch = 'network: unreachable'; });
  await wheelTo(page, '5');
  await li(page, '5').locator('.att-frame').click();
  await page.locator('#lightbox .stage', { hasText: 'Could not open' }).waitFor();
  assert.equal(await page.locator('#lightbox .stage').textContent(), 'Could not open: network: unreachable');
  await page.keyboard.press('Escape');
  // Saving and sharing from the card; a cancelled save shows nothing.
  await wheelTo(page, '3');
  await li(page, '3').locator('button', { hasText: 'Save' }).click();
  await toastSeen(page, 'Saved to /home/alice/Downloads/paper.pdf');
  assert.deepEqual((await calls(page, 'attachment_save')).at(-1), { conversation: C1, id: '3'.repeat(16), saved: false, name: 'paper.pdf', mime: 'application/pdf' });
  await page.evaluate(() => { window.__fake.fail.attachment_save = 'storage: disk full'; });
  await wheelTo(page, '3');
  await li(page, '3').locator('button', { hasText: 'Save' }).click();
  await toastSeen(page, 'Save failed: storage: disk full');
  assert.deepEqual(await csp(page), []);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('large pictures wait for a click, and a download that fails offers Retry', async () => {
  const state = seed();
  state.messages[C1] = [
    msg('1', { att: att('1', { name: 'exact.png', mime: 'image/png', size: 12582912 }) }),
    msg('2', { att: att('2', { name: 'big.png', mime: 'image/png', size: 12582913, thumb: PNG }) }),
    msg('3', { att: att('3', { name: 'big-nothumb.png', mime: 'image/png', size: 12582913 }) }),
    msg('4', { att: att('4', { name: 'gone.png', mime: 'image/png', size: 70, expires: 1000 }) }),
  ];
  const page = await open(state);
  await page.evaluate(() => { window.__fake.hold.attachment_fetch = true; });
  await openChat(page);
  await li(page, '4').waitFor();
  // Exactly 12 MiB loads by itself; one byte more with a thumbnail shows the cover, without one a card.
  const fetched = () => calls(page, 'attachment_fetch').then((l) => l.map((a) => a.id[0]).sort());
  assert.deepEqual(await fetched(), ['1', '4']);
  assert.equal(await li(page, '2').locator('.play').textContent(), '⤓');
  assert.equal(await li(page, '2').locator('.play').getAttribute('title'), 'Load 12.0 MB');
  assert.deepEqual(await li(page, '3').locator('.att-card button').allTextContents(), ['Open', 'Save']);
  // The files are not on the fake's server: each load fails and says why.
  await page.evaluate(() => window.__fake.release('attachment_fetch'));
  await li(page, '4').locator('.att-err').waitFor();
  assert.equal(await li(page, '4').locator('.att-err').textContent(), 'Expired on the server. Retry');
  assert.equal(await li(page, '1').locator('.att-err').textContent(), 'Not downloaded. Retry');
  await page.evaluate(() => { window.__fake.hold.attachment_fetch = false; });
  await li(page, '2').locator('.play').click();
  await li(page, '2').locator('.att-err').waitFor();
  // Retry builds the box again and asks again.
  const before = (await calls(page, 'attachment_fetch')).length;
  await li(page, '1').locator('.att-err button').click();
  await page.waitForFunction((n) => window.__fake.count('attachment_fetch') === n + 1, before);
  await li(page, '1').locator('.att-err').waitFor();
  assert.equal(await li(page, '1').locator('.att-err').count(), 1);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a long chat starts every picture\'s load at once, on screen or not, and each gets its decrypted copy', async () => {
  const state = seed();
  const pictures = [];
  state.messages[C1] = Array.from({ length: 300 }, (_, k) => {
    const id = k.toString(16).padStart(16, '0');
    if (k % 10 !== 3) return { ...msg('x', { body: 'text ' + k }), id };
    const a = { ...att('x', { name: 'p' + k + '.png', mime: 'image/png', size: Buffer.from(PNG, 'base64').length, thumb: PNG, w: 2, h: 1 }), id: id.padStart(64, 'e') };
    state.files[a.id] = PNG;
    pictures.push(id);
    return { ...msg('x', { att: a }), id };
  });
  const page = await open(state);
  await openChat(page);
  await page.evaluate(async () => { while (await loadOlder()); });  // every older page, as scrolling up reads them
  await page.waitForFunction(() => document.querySelectorAll('#msgs li[data-id]').length === 300);
  // Asked for as soon as their bubbles were drawn, the oldest far above the window included.
  assert.deepEqual((await calls(page, 'attachment_fetch')).map((a) => a.id).sort(), pictures);
  await page.waitForFunction(() => [...document.querySelectorAll('#msgs .att-img')].every((i) => i.src.startsWith('blob:')));
  assert.equal(await page.locator('#msgs .att-img').count(), 30);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// The pixels of a picture (PNG) that stand out from its corner's colour, its ground: a contrast
// of 3:1 at least, as a glyph needs to be seen.
async function visiblePixels(page, png) {
  return page.evaluate(async (data) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + data;
    await img.decode();
    const canvas = document.createElement('canvas');
    [canvas.width, canvas.height] = [img.width, img.height];
    const g = canvas.getContext('2d');
    g.drawImage(img, 0, 0);
    const px = g.getImageData(0, 0, img.width, img.height).data;
    const lum = (i) => {
      const ch = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * ch(px[i]) + 0.7152 * ch(px[i + 1]) + 0.0722 * ch(px[i + 2]);
    };
    const ground = lum(0);
    let n = 0;
    for (let i = 0; i < px.length; i += 4) {
      const l = lum(i);
      if ((Math.max(l, ground) + 0.05) / (Math.min(l, ground) + 0.05) >= 3) n++;
    }
    return n;
  }, png.toString('base64'));
}

test('reactions: a chip removes the own one, quick reactions set one, a refusal is shown', async () => {
  const page = await open(seed());
  await openChat(page);
  // The patch after a reaction draws again only the message that changed.
  await page.evaluate(() => { for (const li of document.querySelectorAll('#msgs li[data-id]')) li.drawnBefore = true; });
  await li(page, 'a').locator('.react').click();
  await page.waitForFunction(() => window.__fake.count('react') === 1);
  assert.deepEqual((await calls(page, 'react'))[0], { conversation: C1, id: 'a'.repeat(16), emoji: null });
  await page.waitForFunction(() => document.querySelector('#msgs li[data-id="aaaaaaaaaaaaaaaa"] .react').textContent === '👍 1');
  const redrawn = await page.evaluate(() => [...document.querySelectorAll('#msgs li[data-id]')].filter((li) => !li.drawnBefore).map((li) => li.dataset.id));
  assert.deepEqual(redrawn, ['a'.repeat(16)]);
  await li(page, '1').click({ button: 'right' });
  await page.locator('#ctx .quick .q').first().waitFor();
  assert.deepEqual(await page.locator('#ctx .quick .q').allTextContents(), ['👍', '❤️', '😂', '😮', '😢', '🙏', '＋']);
  // Every reaction of the row is seen on the menu's black: enough of its pixels stand out from it
  // (the real window's engine draws them too: zolt_shell_desktop).
  for (const b of (await page.locator('#ctx .quick .q').all()).slice(0, 6)) {
    const seen = await visiblePixels(page, await b.screenshot());
    assert.ok(seen >= 20, (await b.textContent()) + ': ' + seen + ' pixels stand out from the menu');
  }
  await page.locator('#ctx .quick .q').nth(1).click();
  await li(page, '1').locator('.react.mine').waitFor();
  assert.equal(await li(page, '1').locator('.react').textContent(), '❤️ 1');
  await page.evaluate(() => { window.__fake.fail.react = 'not an emoji'; });
  await li(page, '1').locator('.react').click();
  await toastSeen(page, 'Could not react: not an emoji');
  // "＋" opens the picker for the reaction: no GIF tab, and its pick becomes the reaction.
  await li(page, '1').click({ button: 'right' });
  await page.locator('#ctx .quick .q', { hasText: '＋' }).click();
  await page.locator('#emoji-pop').waitFor();
  assert.equal(await page.locator('#tab-gif').isVisible(), false);
  await page.fill('#emoji-q', 'thumbs up');
  await page.locator('#emoji-grid .emo').first().click();
  assert.equal(await page.locator('#emoji-pop').isVisible(), false);
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'react').at(-1).args.emoji === '👍');
  await page.context().close();
});

test('Share is offered where the system has a Share UI, in the viewer and in the menu', async () => {
  const page = await open(seed({ shareUi: true }));
  await openChat(page);
  await wheelTo(page, '2');
  await li(page, '2').locator('.att-frame').click();
  await page.locator('#lightbox .stage img').waitFor();
  assert.deepEqual(await page.locator('#lightbox .row-top button').allTextContents(), ['Share', 'Save', 'Close']);
  await page.locator('#lightbox .row-top button', { hasText: 'Share' }).click();
  await page.waitForFunction(() => window.__fake.count('attachment_share') === 1);
  await page.keyboard.press('Escape');
  await li(page, '3').click({ button: 'right', position: { x: 5, y: 5 } });
  await page.locator('#ctx').waitFor();
  assert.deepEqual(await page.locator('#ctx .item').allTextContents(),
    ['Reply', 'Remind me…', 'Forward…', 'Save to device', 'Share…', 'Save in ZOLT', 'Delete for me']);
  await page.locator('#ctx .item', { hasText: 'Share…' }).click();
  await page.waitForFunction(() => window.__fake.count('attachment_share') === 2);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the message menu: items by kind, kept inside the window, copy, save in ZOLT, info and delete for me', async () => {
  const page = await open(seed(), { width: 900, height: 700 });
  await openChat(page);
  const items = async (id) => {
    await li(page, id).click({ button: 'right', position: { x: 5, y: 5 } });
    await page.locator('#ctx').waitFor();
    const got = await page.locator('#ctx .item').allTextContents();
    await page.keyboard.press('Escape');
    return got;
  };
  assert.deepEqual(await items('1'), ['Reply', 'Remind me…', 'Forward…', 'Copy text', 'Save in ZOLT', 'Delete for me']);
  // No Share UI on this system: no "Share…".
  assert.deepEqual(await items('6'), ['Reply', 'Remind me…', 'Forward…', 'Save to device', 'Save in ZOLT', 'Delete for me']);
  assert.deepEqual(await items('3'), ['Reply', 'Remind me…', 'Forward…', 'Save to device', 'Save in ZOLT', 'Delete for me']);
  assert.deepEqual(await items('4'), ['Reply', 'Remind me…', 'Forward…', 'Open', 'Save to device', 'Save in ZOLT', 'Delete for me']);
  assert.deepEqual(await items('a'), ['Reply', 'Edit', 'Delete for everyone', 'Remind me…', 'Forward…', 'Copy text', 'Save in ZOLT', 'Message info', 'Delete for me']);
  // Opened at the bottom-right corner, it stays 6 px inside both edges.
  await page.evaluate(() => showContext(timeline.get('1'.repeat(16)), 899, 699));
  const box = await page.locator('#ctx').boundingBox();
  assert.ok(Math.abs(box.x + box.width - (900 - 6)) < 1 && Math.abs(box.y + box.height - (700 - 6)) < 1, JSON.stringify(box));
  await page.mouse.click(20, 20);  // a click outside closes it
  assert.equal(await page.locator('#ctx').count(), 0);
  // Message info: each other member's state.
  await li(page, 'a').click({ button: 'right' });
  await page.locator('#ctx .item', { hasText: 'Message info' }).click();
  await page.locator('#dlg-msginfo').waitFor();
  assert.match(await page.locator('#msginfo-list .detail').textContent(), /^bob@zolt\.testRead /);
  await page.click('#msginfo-close');
  // Save in ZOLT: "Saved", or the refusal's text.
  await li(page, '1').click({ button: 'right' });
  await page.locator('#ctx .item', { hasText: 'Save in ZOLT' }).click();
  await toastSeen(page, 'Saved');
  assert.deepEqual(await calls(page, 'message_save'), [{ conversation: C1, id: '1'.repeat(16) }]);
  await page.evaluate(() => { window.__fake.fail.message_save = 'system lines cannot be saved'; });
  await li(page, '1').click({ button: 'right' });
  await page.locator('#ctx .item', { hasText: 'Save in ZOLT' }).click();
  await toastSeen(page, 'system lines cannot be saved');
  // Delete for me: the message leaves the chat, and its decrypted picture with it.
  await page.waitForFunction(() => blobUrls.has('2'.repeat(64)));
  await li(page, '2').click({ button: 'right' });
  await page.locator('#ctx .item', { hasText: 'Delete for me' }).click();
  await li(page, '2').waitFor({ state: 'detached' });
  assert.deepEqual(await calls(page, 'delete_local'), [{ conversation: C1, id: '2'.repeat(16) }]);
  assert.equal(await page.evaluate(() => blobUrls.has('2'.repeat(64))), false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('forwarding: the chooser lists active chats, sends in the order chosen, counts them, shows a refusal', async () => {
  const page = await open(seed());
  await openChat(page);
  const forward = async () => {
    await li(page, '1').click({ button: 'right' });
    await page.locator('#ctx .item', { hasText: 'Forward…' }).click();
    await page.locator('#dlg-pick').waitFor();
  };
  await forward();
  assert.equal(await page.locator('#pick-title').textContent(), 'Forward to');
  assert.deepEqual(await page.locator('#pick-list li .txt').allTextContents(), [ALICE + ', ' + BOB, 'Team', 'Notes']);
  await checkedShot(page, 'rich-forward');
  await page.click('#pick-go');  // nothing chosen: nothing is sent, and the dialog says what is missing
  assert.equal((await calls(page, 'forward')).length, 0);
  assert.equal(await page.locator('#pick-err').textContent(), 'Choose a conversation first.');
  assert.equal(await page.locator('#pick-err').getAttribute('role'), 'alert');
  assert.equal(await page.evaluate(() => document.activeElement.closest('#pick-list') !== null), true);
  await page.locator('#pick-list li').nth(1).click();
  assert.equal(await page.locator('#pick-err').textContent(), '');
  assert.equal(await page.locator('#pick-list li').nth(1).getAttribute('aria-selected'), 'true');
  await page.click('#pick-go');
  await page.locator('#dlg-pick').waitFor({ state: 'hidden' });
  await toastSeen(page, 'Forwarded to 1 conversation');
  await forward();
  for (const n of [2, 0, 1]) await page.locator('#pick-list li').nth(n).click();
  await page.click('#pick-go');
  await toastSeen(page, 'Forwarded to 3 conversations');
  assert.deepEqual((await calls(page, 'forward'))[1], { conversation: C1, id: '1'.repeat(16), targets: [C3, C1, C2] });
  await forward();
  await page.locator('#pick-list li').first().click();
  await page.evaluate(() => { window.__fake.fail.forward = 'choose 1 to 32 conversations'; });
  await page.click('#pick-go');
  await page.locator('#pick-err', { hasText: 'choose' }).waitFor();
  assert.equal(await page.locator('#dlg-pick').isVisible(), true);
  assert.equal(await page.locator('#pick-go').isEnabled(), true);
  await page.click('#pick-cancel');
  await page.context().close();
});

test('a forward into the chat that is open is drawn there at once, without opening the chat again', async () => {
  const page = await open(seed());
  await openChat(page);
  const forwarded = page.locator('#msgs li.msg.mine', { has: page.locator('.fwd') });
  assert.equal(await forwarded.count(), 0);
  await li(page, '1').click({ button: 'right' });
  await page.locator('#ctx .item', { hasText: 'Forward…' }).click();
  await page.locator('#dlg-pick').waitFor();
  await page.locator(`#pick-list li[data-conv="${C1}"]`).click();
  await page.locator(`#pick-list li[data-conv="${C2}"]`).click();
  await page.click('#pick-go');
  await page.locator('#dlg-pick').waitFor({ state: 'hidden' });
  await forwarded.first().waitFor();
  assert.equal(await forwarded.count(), 1);
  assert.equal(await page.evaluate(() => current), C1);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('delete for everyone asks in the page\'s own dialog, in plain words: Cancel keeps the message, the named button deletes it', async () => {
  const page = await open(seed());
  await openChat(page);
  const askDelete = async () => {
    await li(page, 'a').click({ button: 'right', position: { x: 5, y: 5 } });
    await page.locator('#ctx .item', { hasText: 'Delete for everyone' }).click();
    await page.locator('#dlg-ask-here[open]').waitFor();
  };
  await askDelete();
  assert.equal(await page.locator('#ah-title').textContent(), 'Delete this message for everyone?');
  assert.equal(await page.locator('#ah-text').textContent(), 'It goes from this chat for everyone in it. Someone whose ZOLT app is not up to date may still see it.');
  assert.equal(await page.locator('#ah-yes').textContent(), 'Delete for everyone');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ah-no');
  // Cancel (or Escape) deletes nothing
  await page.click('#ah-no');
  await page.locator('#dlg-ask-here').waitFor({ state: 'hidden' });
  await askDelete();
  await page.keyboard.press('Escape');
  await page.locator('#dlg-ask-here').waitFor({ state: 'hidden' });
  assert.deepEqual(await calls(page, 'message_delete'), []);
  await askDelete();
  await page.click('#ah-yes');
  await page.waitForFunction(() => window.__fake.count('message_delete') === 1);
  assert.deepEqual(await calls(page, 'message_delete'), [{ conversation: C1, message: 'a'.repeat(16) }]);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the emoji picker: the composer keeps it open and inserts at the caret; filters by name; closes on an outside click', async () => {
  const page = await open(seed({ gif: { enabled: false } }));
  await openChat(page);
  await page.fill('#text', 'ab');
  await page.locator('#text').evaluate((t) => t.setSelectionRange(1, 1));
  await page.click('#emoji-btn');
  await page.locator('#emoji-pop').waitFor();
  assert.equal(await page.locator('#emoji-grid .emo').count(), 555);
  assert.deepEqual((await page.locator('#emoji-grid .emoji-cat').allTextContents()), ['Smileys', 'Gestures', 'Hearts & signs', 'Animals', 'Food', 'Things', 'Nature']);
  await page.fill('#emoji-q', '  HEART ');
  const cats = await page.locator('#emoji-grid .emoji-cat').allTextContents();
  assert.ok(cats.includes('Smileys') && cats.includes('Hearts & signs'), cats.join());
  assert.ok(await page.locator('#emoji-grid .emo[title="smiling face with heart-shaped eyes"]').count() === 1);
  await checkedShot(page, 'rich-emoji');
  await page.locator('#emoji-grid .emo[title="heavy black heart"]').click();
  await page.locator('#emoji-grid .emo[title="smiling face with heart-shaped eyes"]').click();
  assert.equal(await page.inputValue('#text'), 'a❤️😍b');
  assert.equal(await page.locator('#emoji-pop').isVisible(), true);
  await page.fill('#emoji-q', 'no such thing');
  assert.equal(await page.locator('#emoji-grid > *').count(), 0);
  await page.mouse.click(200, 300);
  assert.equal(await page.locator('#emoji-pop').isVisible(), false);
  // The GIF service is off: no GIF tab, and it is not asked again in this sign-in.
  await page.click('#emoji-btn');
  await page.waitForFunction(() => window.__fake.count('gif_service') === 1);
  assert.equal(await page.locator('#tab-gif').isVisible(), false);
  await page.click('#emoji-btn');
  await page.click('#emoji-btn');
  assert.equal(await page.evaluate(() => window.__fake.count('gif_service')), 1);
  await page.context().close();
});

// A picture of `w` by `h` pixels made in the page, as a pasted file.
async function pasteImage(page, w, h, name = '') {
  await page.evaluate(async ([w, h, name]) => {
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    const g = c.getContext('2d');
    for (let i = 0; i < 40; i++) { g.fillStyle = `hsl(${i * 9}, 70%, 50%)`; g.fillRect((i * w) / 40, 0, w / 40, h); }
    const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
    const dt = new DataTransfer();
    dt.items.add(new File([blob], name, { type: 'image/png' }));
    document.getElementById('text').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, [w, h, name]);
}

test('staging: a pasted picture gets its thumbnail and size, is sent with caption and reply, and shows its upload', async () => {
  const page = await open(seed());
  await openChat(page);
  await li(page, '1').click({ button: 'right' });
  await page.locator('#ctx .item', { hasText: 'Reply' }).click();
  assert.equal(await page.locator('#reply-text').textContent(), BOB + ': hi alice');
  await pasteImage(page, 1000, 500);
  await page.locator('#stagebar').waitFor();
  assert.match(await page.locator('#stage-name').textContent(), /^pasted-image\.png · \d+ KB$/);
  await page.locator('#stage-img').waitFor();
  assert.equal(await page.locator('#send').isVisible(), true);
  assert.equal(await page.locator('#note-rec').isVisible(), false);
  assert.deepEqual(await page.evaluate(() => [staged.w, staged.h]), [1000, 500]);
  const thumb = await page.evaluate(async () => { const i = new Image(); i.src = 'data:image/jpeg;base64,' + staged.thumb; await i.decode(); return [i.width, i.height, atob(staged.thumb).length]; });
  assert.deepEqual(thumb.slice(0, 2), [240, 120]);
  assert.ok(thumb[2] <= 20480, String(thumb[2]));
  await checkedShot(page, 'rich-staged');
  await page.fill('#text', 'the caption');
  await page.press('#text', 'Enter');
  await page.locator('#msgs li.msg.mine .att-cap', { hasText: 'the caption' }).waitFor();
  const sent = (await calls(page, 'attachment_send'))[0];
  assert.equal(sent.tag, 'up-1');
  assert.equal(sent.caption, 'the caption');
  assert.equal(sent.replyTo, '1'.repeat(16));
  assert.deepEqual([sent.w, sent.h, sent.dur, sent.note, sent.wave], [1000, 500, null, null, null]);
  assert.ok(sent.thumb.length > 100);
  assert.equal(await page.locator('#msgs li[data-pending]').count(), 0);
  assert.equal(await page.locator('#stagebar').isVisible(), false);
  assert.equal(await page.locator('#replybar').isVisible(), false);
  assert.equal(await page.inputValue('#text'), '');
  // A small picture keeps its size in the thumbnail; the next send takes the next tag.
  await pasteImage(page, 100, 50, 'small.png');
  await page.waitForFunction(() => staged && staged.thumb);
  assert.deepEqual(await page.evaluate(async () => { const i = new Image(); i.src = 'data:image/jpeg;base64,' + staged.thumb; await i.decode(); return [i.width, i.height]; }), [100, 50]);
  await page.press('#text', 'Enter');
  await page.waitForFunction(() => window.__fake.count('attachment_send') === 2);
  assert.equal((await calls(page, 'attachment_send'))[1].tag, 'up-2');
  assert.equal((await calls(page, 'attachment_stage_bytes'))[1].name, 'small.png');
  assert.deepEqual(await csp(page), []);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('staging limits and failures: 30 MiB pastes, a send before its thumbnail, queued and refused sends with Retry, unstaging', async () => {
  const page = await open(seed());
  await openChat(page);
  // One byte over 30 MiB is refused before anything is read; exactly 30 MiB is staged.
  for (const [size, staged] of [[31457281, false], [31457280, true]]) {
    await page.evaluate((size) => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(size)], 'big.bin', { type: '' }));
      document.getElementById('text').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, size);
    if (staged) await page.locator('#stagebar').waitFor();
    else await toastSeen(page, 'Use the attach button for files over 30 MB.');
  }
  assert.deepEqual((await calls(page, 'attachment_stage_bytes')).map((a) => [a.name, a.mime]), [['big.bin', '']]);
  await page.click('#stage-x');
  assert.equal(await page.locator('#stagebar').isVisible(), false);
  assert.equal((await calls(page, 'attachment_unstage')).length, 1);
  // The attach button stages what the dialog picked; a cancelled dialog stages nothing.
  await page.evaluate(() => {
    window.__fake.st.picks = [null];
    window.__fake.st.stagedFiles = { ['e'.repeat(32)]: { name: 'r.txt', mime: 'text/plain', data: btoa('hello') } };
  });
  await page.click('#attach');
  await page.waitForFunction(() => window.__fake.count('attachment_pick') === 1);
  assert.equal(await page.locator('#stagebar').isVisible(), false);
  await page.evaluate(() => { window.__fake.st.picks = [{ token: 'e'.repeat(32), name: 'r.txt', mime: 'text/plain', size: 5 }]; });
  await page.click('#attach');
  await page.locator('#stagebar').waitFor();
  assert.equal(await page.locator('#stage-name').textContent(), 'r.txt · 5 B');
  // Queued: the pending bubble gives way to an outbox row.
  await page.evaluate(() => {
    window.__fake.fail.attachment_send = 'queued: network: unreachable';
    window.__fake.st.outbox = [{ id: 'o1', conversation: 'a'.repeat(32), created: 1, tries: 1, error: 'network: unreachable', text: null, name: 'r.txt', mime: 'text/plain', size: 5 }];
  });
  await page.press('#text', 'Enter');
  await page.locator('#msgs li[data-outbox="o1"]').waitFor();
  assert.equal(await page.locator('#msgs li[data-pending]').count(), 0);
  assert.equal(await page.locator('#msgs li[data-outbox="o1"]').textContent(), '📎 r.txt · 5 BWaiting to sendRetry nowDelete');
  // Refused: "Not sent" with Retry, which sends the same token again.
  await page.evaluate(() => { window.__fake.st.outbox = []; window.__fake.st.picks = [{ token: 'e'.repeat(32), name: 'r.txt', mime: 'text/plain', size: 5 }]; window.__fake.fail.attachment_send = 'the file is too large'; });
  await page.click('#attach');
  await page.locator('#stagebar').waitFor();
  await page.press('#text', 'Enter');
  await page.locator('#msgs li[data-pending] .fail').waitFor();
  assert.equal(await page.locator('#msgs li[data-pending] .fail').textContent(), 'Not sent: the file is too large Retry');
  await page.locator('#msgs li[data-pending] .fail button').click();
  await page.locator('#msgs li.msg.mine[data-att]', { hasText: 'r.txt' }).waitFor();
  assert.equal(await page.locator('#msgs li[data-pending]').count(), 0);
  const sends = await calls(page, 'attachment_send');
  assert.equal(sends.at(-1).token, sends.at(-2).token);
  assert.equal(sends.at(-1).tag, sends.at(-2).tag);
  assert.equal(sends.at(-1).thumb, null);  // a text file gets no thumbnail
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('commands this version does not have yet: a clear notice, and a text stays with Retry and the reason', async () => {
  const page = await open(seed(), { built: [] });
  await openChat(page);
  await page.click('#attach');
  await toastSeen(page, 'attachment_pick is not available in this version yet');
  // With or without a reply the text goes through the one send: it stays with Retry and the reason.
  await page.fill('#text', 'plain one');
  await page.press('#text', 'Enter');
  await page.locator('#msgs li[data-pending].failed').waitFor();
  assert.match(await page.locator('#msgs li[data-pending]').textContent(), /plain oneNot sent: send_message is not available in this version yetRetry/);
  await li(page, '1').click({ button: 'right' });
  await page.locator('#ctx .item', { hasText: 'Reply' }).click();
  await page.fill('#text', 'with a reply');
  await page.press('#text', 'Enter');
  await page.locator('#msgs li[data-pending].failed', { hasText: 'with a reply' }).waitFor();
  assert.match(await page.locator('#msgs li[data-pending]', { hasText: 'with a reply' }).textContent(), /with a replyNot sent: send_message is not available in this version yetRetry/);
  assert.deepEqual(await calls(page, 'send_text'), []);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('texts with replies go out through the reply-capable send; a refusal leaves one failed bubble whose Retry sends it', async () => {
  const page = await open(seed());
  await openChat(page);
  await li(page, '8').click({ button: 'right' });
  await page.locator('#ctx .item', { hasText: 'Reply' }).click();
  await page.fill('#text', 'answer');
  await page.press('#text', 'Enter');
  await page.locator('#msgs li.msg.mine .quote', { hasText: 'a reply' }).waitFor();
  assert.deepEqual(await calls(page, 'send_message'), [{ conversation: C1, text: 'answer', replyTo: '8'.repeat(16) }]);
  // A reply started in one chat does not follow the person into another.
  await li(page, '1').click({ button: 'right' });
  await page.locator('#ctx .item', { hasText: 'Reply' }).click();
  await openChat(page, C2);
  assert.equal(await page.locator('#replybar').isVisible(), false);
  await page.fill('#text', 'no reply here');
  await page.press('#text', 'Enter');
  await page.locator('#msgs .body', { hasText: 'no reply here' }).waitFor();
  assert.deepEqual((await calls(page, 'send_message')).at(-1), { conversation: C2, text: 'no reply here', replyTo: null });
  await openChat(page, C1);
  await page.evaluate(() => { window.__fake.fail.send_message = "bob@zolt.test's keys changed; compare safety numbers, then accept the change to keep messaging"; });
  await page.fill('#text', 'blocked');
  await page.press('#text', 'Enter');
  await page.locator('#msgs li[data-pending].failed').waitFor();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));  // the chat is drawn again
  assert.equal(await page.locator('#msgs li[data-pending]').count(), 1);
  assert.equal(await page.locator('#msgs > li:last-child').getAttribute('data-pending') !== null, true);
  await page.locator('#msgs li[data-pending] button', { hasText: 'Retry' }).click();
  await page.locator('#msgs li.msg.mine .body', { hasText: 'blocked' }).waitFor();
  assert.equal(await page.locator('#msgs li[data-pending]').count(), 0);
  await page.context().close();
});

test('the outbox rows: Retry now, Delete, and the 4-second refresh while another chat still waits', async () => {
  const state = seed({ outbox: [
    { id: 'o1', conversation: C1, created: 1, tries: 1, error: 'network: unreachable', text: 'waiting text', name: null, mime: null, size: null },
    { id: 'o2', conversation: C1, created: 2, tries: 1, error: 'x', text: 'second', name: null, mime: null, size: null },
    { id: 'o3', conversation: C2, created: 3, tries: 1, error: 'x', text: 'elsewhere', name: null, mime: null, size: null },
  ] });
  const page = await open(state, { clock: true });
  await page.clock.runFor(100);
  await openChat(page);
  await page.locator('#msgs li[data-outbox="o2"]').waitFor();
  assert.equal(await page.locator('#msgs li[data-outbox="o3"]').count(), 0);
  assert.equal(await page.locator('#msgs li[data-outbox="o1"]').textContent(), 'waiting textWaiting to sendRetry nowDelete');
  await page.locator('#msgs li[data-outbox="o1"] button', { hasText: 'Retry now' }).click();
  await page.locator('#msgs li[data-outbox="o1"]').waitFor({ state: 'detached' });
  await page.locator('#msgs li[data-id="o1"] .body', { hasText: 'waiting text' }).waitFor();
  // A retry that fails in a way that waits again leaves the row waiting: never "Not sent".
  await page.evaluate(() => { window.__fake.fail.outbox_retry = { code: 'network', text: 'network: unreachable' }; });
  await page.locator('#msgs li[data-outbox="o2"] button', { hasText: 'Retry now' }).click();
  await page.waitForFunction(() => window.__fake.count('outbox_retry') === 2);
  await page.locator('#msgs li[data-outbox="o2"] button:not([disabled])', { hasText: 'Retry now' }).waitFor();
  assert.equal(await page.locator('#msgs li[data-outbox="o2"] .state').textContent(), 'Waiting to send');
  await page.locator('#msgs li[data-outbox="o2"] button', { hasText: 'Delete' }).click();
  await page.locator('#msgs li[data-outbox="o2"]').waitFor({ state: 'detached' });
  assert.deepEqual(await calls(page, 'outbox_discard'), [{ id: 'o2' }]);
  // Only the other chat's item waits: no row here, yet the list is asked again every 4 seconds.
  const asked = await page.evaluate(() => window.__fake.count('outbox_list'));
  await page.clock.runFor(4100);
  await page.waitForFunction((n) => window.__fake.count('outbox_list') === n + 1, asked);
  await page.clock.runFor(4100);
  await page.waitForFunction((n) => window.__fake.count('outbox_list') === n + 2, asked);
  assert.equal(await page.locator('#msgs li[data-outbox]').count(), 0);
  await page.context().close();
});

test('an outbox item that goes out, by Retry now or by itself, is drawn once from the chat\'s newest page: the chat is never read whole', async () => {
  const state = seed({ outbox: [
    { id: 'o1', conversation: C1, created: 1, tries: 1, error: 'network: unreachable', text: 'retried text', name: null, mime: null, size: null },
    { id: 'o2', conversation: C1, created: 2, tries: 1, error: 'x', text: 'went by itself', name: null, mime: null, size: null },
  ] });
  // a chat longer than its newest page
  const older = Array.from({ length: 80 }, (_, k) => msg('0', { id: k.toString(16).padStart(16, '0'), body: 'old ' + k }));
  state.messages[C1] = [...older, ...state.messages[C1]];
  const page = await open(state, { clock: true });
  await page.clock.runFor(100);
  await openChat(page);
  await page.locator('#msgs li[data-outbox="o2"]').waitFor();
  const asked = (await calls(page, 'messages')).length;
  await page.locator('#msgs li[data-outbox="o1"] button', { hasText: 'Retry now' }).click();
  await page.locator('#msgs li[data-outbox="o1"]').waitFor({ state: 'detached' });
  await page.locator('#msgs li[data-id="o1"] .body', { hasText: 'retried text' }).waitFor();
  // The other item is sent by the backend on its own: the 4-second look finds its row left.
  await page.evaluate((c) => {
    const f = window.__fake.st;
    f.outbox = f.outbox.filter((r) => r.id !== 'o2');
    f.messages[c].push({ id: 'o2', from: 'alice@zolt.test/desktop-abc123', body: 'went by itself', ts: 1_700_000_009_000, mine: true, reactions: {}, delivered: {}, read_by: {} });
  }, C1);
  await page.clock.runFor(4100);
  await page.locator('#msgs li[data-outbox="o2"]').waitFor({ state: 'detached' });
  await page.locator('#msgs li[data-id="o2"] .body', { hasText: 'went by itself' }).waitFor();
  await page.clock.runFor(300);
  // each bubble once, after the chat's last message, and nothing read whole
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#msgs li[data-id]')].slice(-3).map((x) => x.dataset.id)), ['b'.repeat(16), 'o1', 'o2']);
  assert.equal(await page.locator('#msgs li[data-id="o1"], #msgs li[data-id="o2"]').count(), 2);
  const reads = (await calls(page, 'messages')).slice(asked);
  assert.ok(reads.length >= 2, 'the chat is brought up to date after each');
  assert.deepEqual(wholeChatReads(reads), []);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('Retry now while the server is out of reach says why the text still waits, and goes out once it is back', async () => {
  const state = seed({ outboxDown: 'network: connection refused', outbox: [
    { id: 'o1', conversation: C1, created: 1, tries: 1, error: 'network: unreachable', text: 'waiting text', name: null, mime: null, size: null },
  ] });
  const page = await open(state);
  await openChat(page);
  const row = page.locator('#msgs li[data-outbox="o1"]');
  await row.locator('button', { hasText: 'Retry now' }).click();
  // the reason in plain words; the failure's own words are not shown
  await row.locator('.reason', { hasText: "Can't reach the server. Your message will be sent when it's back." }).waitFor();
  assert.equal(await row.locator('.state').textContent(), 'Waiting to send');
  assert.doesNotMatch(await row.textContent(), /Not sent|connection refused|network/);
  assert.equal(await row.locator('button', { hasText: 'Retry now' }).isEnabled(), true);
  await page.evaluate(() => { window.__fake.st.outboxDown = null; });
  await row.locator('button', { hasText: 'Retry now' }).click();
  await row.waitFor({ state: 'detached' });
  await page.locator('#msgs li[data-id="o1"] .body', { hasText: 'waiting text' }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// What the chat shows of one text: every element that holds it, with its state and reason lines.
const drawnText = (page, text) => page.evaluate((t) => [...document.querySelectorAll('#msgs li')]
  .filter((li) => [...li.querySelectorAll('.body')].some((b) => b.textContent === t))
  .map((li) => ({ kind: li.dataset.pending ? 'pending' : li.dataset.outbox ? 'row' : 'message',
    state: (li.querySelector(':scope > .state') || {}).textContent || '', reason: (li.querySelector(':scope > .reason') || {}).textContent || '' })), text);

test('a text is drawn once while its send is out, then once as a row that waits, with a plain reason', async () => {
  const page = await open(seed({ offline: 'network: Operation timed out after 30001 milliseconds with 0 bytes received' }), { clock: true });
  await page.clock.runFor(100);
  await openChat(page);
  await page.evaluate(() => { window.__fake.hold.send_message = true; });
  await page.fill('#text', 'in flight');
  await page.press('#text', 'Enter');
  await page.waitForFunction(() => window.__fake.held.length === 1);
  // While its send is out the backend lists the kept copy, being sent: the page's bubble is it.
  await page.evaluate((c) => {
    window.__fake.st.outbox = [{ id: 'k1', conversation: c, created: 1, tries: 0, error: '', code: '', text: 'in flight', name: null, mime: null, size: null, sending: true }];
  }, C1);
  const asked = await page.evaluate(() => window.__fake.count('outbox_list'));
  await page.evaluate(() => refreshOutbox());
  await page.clock.runFor(4100);
  await page.waitForFunction((n) => window.__fake.count('outbox_list') >= n + 1, asked);
  assert.deepEqual(await drawnText(page, 'in flight'), [{ kind: 'pending', state: 'Sending…', reason: '' }]);
  // The send ends kept: the bubble turns into the row, once.
  await page.evaluate(() => { window.__fake.st.outbox = []; window.__fake.release('send_message'); });
  await page.locator('#msgs li[data-outbox]').waitFor();
  assert.deepEqual(await drawnText(page, 'in flight'),
    [{ kind: 'row', state: 'Waiting to send', reason: "Can't reach the server. Your message will be sent when it's back." }]);
  // No word of the library in the chat, nor in a tooltip.
  assert.doesNotMatch(await page.locator('#msgs').textContent(), /Operation timed out|network:|Not sent/);
  assert.equal(await page.locator('#msgs [title*="timed out"]').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('each row that waits says why in plain words; one not tried yet waits for the one before it in its chat', async () => {
  const row = (id, code, over) => ({ id, conversation: C1, created: 1, tries: 1, error: code + ': the raw words', code, text: 'text ' + id, name: null, mime: null, size: null, ...over });
  const fresh = { tries: 0, error: '' };
  const page = await open(seed({ outbox: [
    row('o1', 'network'), row('o2', 'server'), row('o3', 'conflict'), row('o4', 'protocol'), row('o5', 'storage'), row('o6', '', fresh),
    row('p1', 'network', { conversation: C2 }), row('p2', '', { ...fresh, conversation: C2 }),
  ] }));
  const seen = () => page.evaluate(() => [...document.querySelectorAll('#msgs li[data-outbox]')]
    .map((li) => [li.dataset.outbox, li.querySelector('.state').textContent, li.querySelector('.reason').textContent]));
  await openChat(page);
  await page.locator('#msgs li[data-outbox="o6"]').waitFor();
  assert.deepEqual(await seen(), [
    ['o1', 'Waiting to send', "Can't reach the server. Your message will be sent when it's back."],
    ['o2', 'Waiting to send', "The server isn't answering right now. Your message will be sent when it is."],
    ['o3', 'Waiting to send', 'The conversation changed meanwhile. Your message will be sent in a moment.'],
    ['o4', 'Waiting to send', "The server's answer didn't come through. Your message will be sent again."],
    ['o5', 'Waiting to send', "This device couldn't save it yet. It will be tried again."],
    ['o6', 'Waiting to send', 'It goes out after the message before it.'],
  ]);
  assert.doesNotMatch(await page.locator('#msgs').textContent(), /raw words|Not sent/);
  // A text typed while the server cannot be reached waits behind one that could not go: its reason too.
  await openChat(page, C2);
  await page.locator('#msgs li[data-outbox="p2"]').waitFor();
  assert.deepEqual(await seen(), [
    ['p1', 'Waiting to send', "Can't reach the server. Your message will be sent when it's back."],
    ['p2', 'Waiting to send', "Can't reach the server. Your message will be sent when it's back."],
  ]);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a text refused for good stays with its words, the reason and Retry, Edit and Delete, until the person decides', async () => {
  const page = await open(seed({ outbox: [
    { id: 'o1', conversation: C1, created: 1, tries: 1, error: 'network: unreachable', code: 'network', text: 'refused words', name: null, mime: null, size: null },
    { id: 'o2', conversation: C1, created: 2, tries: 1, error: 'server error 400: bad', code: 'server', text: 'given up', name: null, mime: null, size: null, failed: true },
  ] }), { clock: true });
  await page.clock.runFor(100);
  await openChat(page);
  const first = page.locator('#msgs li[data-outbox="o1"]');
  await first.waitFor();
  await page.evaluate(() => { window.__fake.st.outboxRefused = 'server error 400: refused'; });
  await first.locator('button', { hasText: 'Retry now' }).click();
  await first.locator('.state', { hasText: 'Not sent: server error 400: refused' }).waitFor();
  const buttons = (loc) => loc.locator('button').allTextContents();
  assert.deepEqual(await buttons(first), ['Retry', 'Edit', 'Delete']);
  assert.equal(await first.evaluate((li) => li.classList.contains('failed')), true);
  // The chat drawn again, and the lists asked again: the words are still there, once.
  await page.evaluate(() => { window.__fake.st.outboxRefused = null; });
  await openChat(page, C2);
  await openChat(page, C1);
  await page.clock.runFor(4100);
  assert.deepEqual(await drawnText(page, 'refused words'), [{ kind: 'row', state: 'Not sent: server error 400: refused', reason: '' }]);
  assert.deepEqual(await drawnText(page, 'given up'), [{ kind: 'row', state: 'Not sent: server error 400: bad', reason: '' }]);
  // Only refused rows: nothing waits for the network, so the list is not asked again.
  const asked = await page.evaluate(() => window.__fake.count('outbox_list'));
  await page.clock.runFor(8200);
  assert.equal(await page.evaluate(() => window.__fake.count('outbox_list')), asked);
  // Edit: the words back in the composer, the row gone; Delete gives the other up.
  await first.locator('button', { hasText: 'Edit' }).click();
  await first.waitFor({ state: 'detached' });
  assert.equal(await page.inputValue('#text'), 'refused words');
  await page.locator('#msgs li[data-outbox="o2"] button', { hasText: 'Delete' }).click();
  await page.locator('#msgs li[data-outbox="o2"]').waitFor({ state: 'detached' });
  assert.deepEqual(await calls(page, 'outbox_discard'), [{ id: 'o1' }, { id: 'o2' }]);
  // Retry of a refused one that goes out this time: the message, once.
  await page.evaluate((c) => { window.__fake.st.outbox = [{ id: 'o3', conversation: c, created: 3, tries: 1, error: 'server error 400: bad', code: 'server', text: 'third time', name: null, mime: null, size: null, failed: true }]; }, C1);
  await page.evaluate(() => refreshOutbox());
  await page.locator('#msgs li[data-outbox="o3"] button', { hasText: 'Retry' }).click();
  await page.locator('#msgs li[data-id="o3"] .body', { hasText: 'third time' }).waitFor();
  assert.deepEqual(await drawnText(page, 'third time'), [{ kind: 'message', state: '', reason: '' }]);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a text the backend queued shows as an outbox row with Retry now and Delete, which work', async () => {
  const page = await open(seed());
  await openChat(page);
  await page.evaluate((c) => {
    // queued by its code, whatever its text says
    window.__fake.fail.send_message = { code: 'queued', text: 'waiting: the network is unreachable' };
    window.__fake.st.outbox = [{ id: 'o9', conversation: c, created: 1, tries: 0, error: 'network: unreachable', text: 'kept for later', name: null, mime: null, size: null }];
  }, C1);
  await page.fill('#text', 'kept for later');
  await page.press('#text', 'Enter');
  await page.locator('#msgs li[data-outbox="o9"]').waitFor();
  assert.equal(await page.locator('#msgs li[data-pending]').count(), 0);
  assert.equal(await page.locator('#msgs li[data-outbox]').count(), 1);
  assert.equal(await page.locator('#msgs li[data-outbox="o9"]').textContent(), 'kept for laterWaiting to sendRetry nowDelete');
  await page.locator('#msgs li[data-outbox="o9"] button', { hasText: 'Retry now' }).click();
  await page.locator('#msgs li[data-outbox="o9"]').waitFor({ state: 'detached' });
  await page.locator('#msgs li[data-id="o9"] .body', { hasText: 'kept for later' }).waitFor();
  assert.deepEqual(await calls(page, 'outbox_retry'), [{ id: 'o9' }]);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('an appended message keeps the expiry timer: a message expiring later still leaves the chat', async () => {
  const state = seed();
  const now = new Date('2026-12-16T08:00:00Z').getTime();
  state.messages[C3] = [msg('e', { body: 'short-lived', expires_ms: now + 5000, ttl: 5 })];
  const page = await open(state, { clock: true });
  await page.clock.runFor(100);
  await openChat(page, C3);
  assert.match(await li(page, 'e').locator('.when').textContent(), / · ⏱$/);
  await page.fill('#text', 'appended');
  await page.press('#text', 'Enter');
  await page.locator('#msgs .body', { hasText: 'appended' }).waitFor();
  // The backend purges it on time; the page asks again once its deadline has passed.
  await page.evaluate(() => { window.__fake.st.messages['c'.repeat(32)].shift(); });
  await page.clock.runFor(6000);
  await li(page, 'e').waitFor({ state: 'detached' });
  assert.deepEqual(await page.locator('#msgs .body').allTextContents(), ['appended']);
  await page.context().close();
});

test('an own message drawn from its send\'s answer is not drawn again when its event follows', async () => {
  const page = await open(seed());
  await openChat(page, C2);
  await page.fill('#text', 'once');
  await page.press('#text', 'Enter');
  await page.locator('#msgs .body', { hasText: 'once' }).waitFor();
  await page.evaluate((c) => {
    const m = window.__fake.st.messages[c].at(-1);
    window.__fake.emit('zolt://events', [{ kind: 'message', conversation: c, message: m }]);
  }, C2);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  assert.deepEqual(await page.locator('#msgs .body').allTextContents(), ['team only', 'once']);
  await page.context().close();
});

test('a stale answer is dropped: the person switched chats while the messages were asked for', async () => {
  const page = await open(seed());
  await openChat(page);
  await page.evaluate(() => { window.__fake.hold.messages = true; });
  await page.evaluate((c) => window.__fake.emit('zolt://events', [{ kind: 'reaction', conversation: c, id: window.__fake.st.messages[c][0].id }]), C1);
  await page.waitForFunction(() => window.__fake.held.length === 1);
  await page.locator(`#convs li[data-conv="${C2}"]`).click();
  await page.waitForFunction(() => window.__fake.held.length === 2);
  await page.evaluate(() => { window.__fake.hold.messages = false; window.__fake.release('messages'); });
  await page.locator('#msgs .body', { hasText: 'team only' }).waitFor();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  assert.deepEqual(await page.locator('#msgs .body').allTextContents(), ['team only']);
  await page.context().close();
});

test('saved messages and the settings of this device and of a conversation', async () => {
  const state = seed({
    saved: [
      { conversation: C1, title: 'Team', saved_at: 2, message: msg('1', { body: 'kept text' }) },
      { conversation: C1, title: '', saved_at: 1, message: msg('2', { att: att('2', { name: 'photo.png', mime: 'image/png', size: 70, thumb: PNG, caption: 'kept caption' }) }) },
    ],
    receipts: { delivered: true, read: false, conversations: { [C2]: { delivered: null, read: false } }, updated: 1 },
  });
  const page = await open(state);
  await page.click('#btn-me');
  await page.locator('#dlg-me').waitFor();
  assert.equal(await page.isChecked('#me-rc-del'), true);
  assert.equal(await page.isChecked('#me-rc-read'), false);
  assert.equal(await page.locator('#me-pic .av.lg').textContent(), 'A');
  assert.equal(await page.locator('#me-pic-remove').isVisible(), false);
  await page.click('#me-rc-read');
  await page.waitForFunction(() => window.__fake.count('receipts_set') === 1);
  assert.deepEqual(await calls(page, 'receipts_set'), [{ delivered: true, read: true }]);
  await page.click('#me-saved');
  await page.locator('#dlg-saved').waitFor();
  assert.equal(await page.locator('#dlg-me').isVisible(), false);
  assert.equal(await page.locator('#saved-list .saved-item').count(), 2);
  assert.equal(await page.locator('#saved-list .saved-item').first().locator('.body').textContent(), 'kept text');
  assert.equal(await page.locator('#saved-list .saved-item').nth(1).locator('.att-cap').textContent(), 'kept caption');
  // A saved picture is read by message id from the saved list, never fetched.
  await page.waitForFunction(() => window.__fake.count('saved_attachment_read') > 0);
  assert.equal((await calls(page, 'attachment_fetch')).length, 0);
  await checkedShot(page, 'rich-saved', page.locator('#dlg-saved'));
  await page.locator('#saved-list .saved-item').first().locator('button', { hasText: 'Remove' }).click();
  await page.waitForFunction(() => document.querySelectorAll('#saved-list .saved-item').length === 1);
  assert.deepEqual(await calls(page, 'message_unsave'), [{ id: '1'.repeat(16) }]);
  await page.locator('#saved-list .saved-item button', { hasText: 'Remove' }).click();
  await page.locator('#saved-empty').waitFor();
  await page.click('#saved-close');
  // A conversation's overrides: none shows both on the account setting; "off" for read.
  await openChat(page, C1);
  await page.click('#btn-info');
  await page.locator('#info-rc-del').waitFor();
  await page.waitForFunction(() => window.__fake.count('receipts_get') >= 2);
  assert.deepEqual([await page.inputValue('#info-rc-del'), await page.inputValue('#info-rc-read')], ['', '']);
  await page.selectOption('#info-rc-read', 'off');
  await page.waitForFunction(() => window.__fake.count('conv_receipts_set') === 1);
  assert.deepEqual(await calls(page, 'conv_receipts_set'), [{ conversation: C1, delivered: null, read: false }]);
  await page.click('#info-close');
  await openChat(page, C2);
  await page.click('#btn-info');
  await page.waitForFunction(() => document.getElementById('info-rc-read').value === 'off');
  assert.equal(await page.inputValue('#info-rc-del'), '');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the own picture: a chosen picture is made a 128 px JPEG and set; removing it sends null', async () => {
  const page = await open(seed());
  await page.evaluate(async () => {
    const c = document.createElement('canvas');
    c.width = 300; c.height = 200;
    const g = c.getContext('2d');
    g.fillStyle = '#3a7'; g.fillRect(0, 0, 300, 200);
    const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
    const data = btoa(String.fromCharCode(...new Uint8Array(await blob.arrayBuffer())));
    window.__fake.st.stagedFiles = { ['f'.repeat(32)]: { name: 'me.png', mime: 'image/png', data } };
    window.__fake.st.picks = [{ token: 'f'.repeat(32), name: 'me.png', mime: 'image/png', size: atob(data).length }];
  });
  await page.click('#btn-me');
  await page.click('#me-pic-change');
  await page.locator('#me-pic img.av.lg').waitFor();
  const set = (await calls(page, 'avatar_set'))[0];
  const size = await page.evaluate(async (d) => { const i = new Image(); i.src = 'data:image/jpeg;base64,' + d; await i.decode(); return [i.width, i.height, atob(d).length]; }, set.data);
  assert.deepEqual(size.slice(0, 2), [128, 128]);
  assert.ok(size[2] <= 45056);
  assert.equal((await calls(page, 'attachment_unstage')).length, 1);
  await page.locator('#me-pic-remove').click();
  await page.locator('#me-pic span.av.lg').waitFor();
  assert.deepEqual((await calls(page, 'avatar_set'))[1], { data: null });
  // A picture that cannot be read is an alert with its text.
  await page.evaluate(() => {
    window.__fake.st.stagedFiles = { ['0'.repeat(32)]: { name: 'x.png', mime: 'image/png', data: btoa('not a picture') } };
    window.__fake.st.picks = [{ token: '0'.repeat(32), name: 'x.png', mime: 'image/png', size: 13 }];
  });
  await page.click('#me-pic-change');
  await page.waitForFunction(() => window.__fake.alerts.length === 1);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the GIF tab: trending on opening, one search 350 ms after typing, stale answers dropped, previews, sending', async () => {
  const results = Array.from({ length: 30 }, (_, i) => ({ id: 'g' + i, w: 200, h: 100, preview: '/v1/gifs/media/p' + i + '.ab', mp4: '/v1/gifs/media/m' + i + '.ab', gif: null, title: i === 0 ? 'waving cat' : 'gif ' + i }));
  const gifMedia = {};
  gifMedia['/v1/gifs/media/p0.ab'] = GIF;
  gifMedia['/v1/gifs/media/p1.ab'] = b64('RIFF....WEBPVP8 ');
  gifMedia['/v1/gifs/media/p2.ab'] = b64('\0\0\0\x18ftypmp42');
  gifMedia['/v1/gifs/media/m0.ab'] = gifMedia['/v1/gifs/media/p2.ab'];  // the file sent
  const page = await open(seed({ gifResults: results, gifMedia }), { clock: true });
  await page.clock.runFor(100);
  await openChat(page);
  await page.click('#emoji-btn');
  await page.locator('#tab-gif').waitFor();
  await page.click('#tab-gif');
  await page.locator('#gif-grid .gif-cell').nth(23).waitFor();
  assert.deepEqual((await calls(page, 'gif_search'))[0], { q: '', pos: null });
  assert.equal(await page.locator('#gif-grid .gif-cell').first().getAttribute('title'), 'waving cat');
  // Previews: by their first byte a GIF image, a WebP image, else an MP4 video; a failed one fades.
  await page.locator('#gif-grid .gif-cell').first().locator('img').waitFor();
  await page.locator('#gif-grid .gif-cell').nth(1).locator('img').waitFor({ state: 'attached' });
  await page.locator('#gif-grid .gif-cell').nth(2).locator('video').waitFor({ state: 'attached' });
  await page.locator('#gif-grid .gif-cell.failed').first().waitFor();
  await checkedShot(page, 'rich-gif', page.locator('#emoji-pop'));
  // The next page when the grid is scrolled to its end; none after the last.
  await page.locator('#gif-grid').evaluate((g) => { g.scrollTop = g.scrollHeight; g.dispatchEvent(new Event('scroll')); });
  await page.locator('#gif-grid .gif-cell').nth(29).waitFor();
  assert.deepEqual((await calls(page, 'gif_search'))[1], { q: '', pos: '24' });
  await page.locator('#gif-grid').evaluate((g) => g.dispatchEvent(new Event('scroll')));
  assert.equal((await calls(page, 'gif_search')).length, 2);
  // Four letters typed quickly: one search, 350 ms after the last. The page's time stands still
  // meanwhile, so only the 100 ms between keys pass however long a key takes to arrive.
  for (;;) {
    try { await page.clock.pauseAt(await page.evaluate(() => Date.now() + 50)); break; } catch (e) {
      if (!/to the past/.test(String(e))) throw e;  // the moment went by before the pause: again
    }
  }
  for (const ch of 'wavi') { await page.locator('#gif-q').press(ch); await page.clock.runFor(100); }
  assert.equal((await calls(page, 'gif_search')).length, 2);
  await page.clock.runFor(300);
  await page.clock.resume();
  await page.waitForFunction(() => window.__fake.count('gif_search') === 3);
  assert.deepEqual((await calls(page, 'gif_search'))[2], { q: 'wavi', pos: null });
  await page.locator('#gif-grid .gif-cell').first().waitFor();
  assert.equal(await page.locator('#gif-grid .gif-cell').count(), 1);
  // An older search answering after a newer one started adds nothing.
  await page.evaluate(() => { window.__fake.hold.gif_search = true; });
  await page.fill('#gif-q', 'zzz');
  await page.clock.runFor(400);
  await page.fill('#gif-q', '');
  await page.clock.runFor(400);
  await page.waitForFunction(() => window.__fake.held.length === 2);
  await page.evaluate(() => { window.__fake.hold.gif_search = false; const [older, newer] = window.__fake.held.splice(0); newer.answer(); older.answer(); });
  await page.locator('#gif-grid .gif-cell').nth(23).waitFor();
  assert.equal(await page.locator('#gif-foot').textContent(), '');
  // A query without results; then sending the first GIF with its upload bubble.
  await page.fill('#gif-q', 'nothing like this');
  await page.clock.runFor(400);
  await page.locator('#gif-foot', { hasText: 'No GIFs found' }).waitFor();
  await page.fill('#gif-q', 'cat');
  await page.clock.runFor(400);
  await page.locator('#gif-grid .gif-cell').first().waitFor();
  await page.locator('#gif-grid .gif-cell').first().click();
  assert.equal(await page.locator('#emoji-pop').isVisible(), false);
  await page.locator('#msgs li.msg.mine .att-frame.gif').waitFor();
  const sent = (await calls(page, 'gif_send'))[0];
  assert.match(sent.tag, /^up-gif-\d+$/);
  assert.deepEqual([sent.conversation, sent.item.id, sent.replyTo], [C1, 'g0', null]);
  assert.deepEqual(await csp(page), []);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the GIF tab when nothing trends, and after a failed service question it asks again', async () => {
  const page = await open(seed());
  await openChat(page);
  await page.evaluate(() => { window.__fake.fail.gif_service = 'network: unreachable'; });
  await page.click('#emoji-btn');
  await page.waitForFunction(() => window.__fake.count('gif_service') === 1);
  assert.equal(await page.locator('#tab-gif').isVisible(), false);
  await page.click('#emoji-btn');
  await page.click('#emoji-btn');
  await page.locator('#tab-gif').waitFor();
  await page.click('#tab-gif');
  await page.locator('#gif-foot', { hasText: 'Nothing trending right now' }).waitFor();
  await page.evaluate(() => { window.__fake.fail.gif_search = 'network: unreachable'; });
  await page.fill('#gif-q', 'x');
  await page.locator('#gif-foot', { hasText: 'GIF search failed' }).waitFor();
  assert.equal(await page.locator('#gif-foot').textContent(), 'GIF search failed: network: unreachable');
  await page.context().close();
});

test('a voice note recorded with the fake microphone: hands-free, reviewed, staged and sent with its waveform', async () => {
  const page = await open(seed());
  await openChat(page);
  assert.equal(await page.locator('#note-rec').isVisible(), true);
  assert.equal(await page.locator('#send').isVisible(), false);
  assert.equal(await page.locator('#note-rec').getAttribute('title'), 'Hold to record a voice message (click for hands-free)');
  await page.click('#note-cam');
  assert.equal(await page.locator('#note-rec').textContent(), '⏺');
  assert.equal(await page.locator('#note-cam').getAttribute('title'), 'Switch to voice messages');
  await page.click('#note-cam');
  // A tap (released at once) leaves a hands-free recording with Stop and Send.
  await page.click('#note-rec');
  await page.locator('#notebar[data-mode="locked"]').waitFor();
  assert.equal(await page.locator('#note-stop').isVisible(), true);
  assert.equal(await page.locator('#note-send').isVisible(), true);
  assert.equal(await page.locator('#composer').isVisible(), false);
  await page.waitForFunction(() => document.getElementById('note-time').textContent === '0:01', null, { timeout: 10000 });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 800)));
  await page.click('#note-stop');
  await page.locator('#notebar[data-mode="review"] .voice').waitFor();
  await page.click('#note-send');
  await page.locator('#msgs li.msg.mine .voice').waitFor();
  assert.equal(await page.locator('#composer').isVisible(), true);
  const staged = (await calls(page, 'attachment_stage_bytes'))[0];
  assert.equal(staged.name, 'voice-message.webm');
  assert.equal(staged.mime, 'audio/webm');
  const sent = (await calls(page, 'attachment_send'))[0];
  assert.equal(sent.note, 'voice');
  assert.ok(sent.dur >= 1000 && sent.dur < 5000, String(sent.dur));
  assert.ok(sent.wave && Buffer.from(sent.wave, 'base64').length >= 1 && Buffer.from(sent.wave, 'base64').length <= 128, sent.wave);
  assert.deepEqual([sent.w, sent.h, sent.caption], [null, null, null]);
  // The sent note plays from its decrypted copy.
  await page.locator('#msgs li.msg.mine .vplay').click();
  await page.waitForFunction(() => window.__fake.count('attachment_read') > 0);
  // A held press released early sends nothing and says how.
  await page.locator('#note-rec').dispatchEvent('pointerdown', { button: 0, pointerId: 1, clientX: 10, clientY: 10 });
  await page.locator('#notebar[data-mode="hold"]').waitFor();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 400)));
  await page.locator('#note-rec').dispatchEvent('pointermove', { pointerId: 1, clientX: -80, clientY: 10 });
  assert.equal(await page.locator('#notebar').isVisible(), true);  // exactly 90 px: not yet
  await page.locator('#note-rec').dispatchEvent('pointermove', { pointerId: 1, clientX: -81, clientY: 10 });
  await page.locator('#notebar').waitFor({ state: 'hidden' });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal((await calls(page, 'attachment_stage_bytes')).length, 1);
  // Sliding up: exactly 70 px keeps holding, 71 px locks it hands-free; cancel gives the composer back.
  await page.locator('#note-rec').dispatchEvent('pointerdown', { button: 0, pointerId: 2, clientX: 10, clientY: 100 });
  await page.locator('#notebar[data-mode="hold"]').waitFor();
  await page.locator('#note-rec').dispatchEvent('pointermove', { pointerId: 2, clientX: 10, clientY: 30 });
  assert.equal(await page.getAttribute('#notebar', 'data-mode'), 'hold');
  await page.locator('#note-rec').dispatchEvent('pointermove', { pointerId: 2, clientX: 10, clientY: 29 });
  await page.locator('#notebar[data-mode="locked"]').waitFor();
  await page.locator('#note-rec').dispatchEvent('pointerup', { pointerId: 2 });
  assert.equal(await page.getAttribute('#notebar', 'data-mode'), 'locked');
  await page.click('#note-x');
  await page.locator('#composer').waitFor();
  // A round video note with the fake camera: 480 by 480 with its thumbnail, and no waveform.
  await page.click('#note-cam');
  await page.click('#note-rec');
  await page.locator('#vnote-pop').waitFor();
  await page.waitForFunction(() => document.getElementById('note-time').textContent === '0:01', null, { timeout: 10000 });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 800)));
  await page.click('#note-send');
  await page.locator('#msgs li.msg.mine .vnote').waitFor();
  assert.equal((await calls(page, 'attachment_stage_bytes'))[1].name, 'video-message.webm');
  const video = (await calls(page, 'attachment_send'))[1];
  assert.deepEqual([video.note, video.w, video.h, video.wave], ['video', 480, 480, null]);
  assert.ok(video.thumb && Buffer.from(video.thumb, 'base64').length <= 20480);
  assert.equal(await page.locator('#vnote-pop').isVisible(), false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// The shortest note sent: a capture of 399 ms is unstaged with the hint, one of 400 ms is sent.
test('a note captured for 399 ms is not sent and says how to record; 400 ms is sent', async () => {
  const page = await open(seed());
  await openChat(page);
  const cases = [
    [399, false, 'Hold to record, release to send.'],
    [400, false, null],
    [399, true, 'Hold longer to record a video message.'],
    [400, true, null],
  ];
  for (const [dur, video, hint] of cases) {
    const before = { staged: (await calls(page, 'attachment_stage_bytes')).length, sent: (await calls(page, 'attachment_send')).length,
      unstaged: (await calls(page, 'attachment_unstage')).length };
    await page.evaluate(([d, v]) => sendNote({ video: v, conv: current }, { file: new Blob([new Uint8Array(64)]), type: 'audio/webm', dur: d, wave: null }), [dur, video]);
    const after = { staged: (await calls(page, 'attachment_stage_bytes')).length, sent: (await calls(page, 'attachment_send')).length,
      unstaged: (await calls(page, 'attachment_unstage')).length };
    assert.equal(after.staged, before.staged + 1, dur + ' ms: staged first');
    if (hint) {
      assert.equal(after.sent, before.sent, dur + ' ms: nothing sent');
      assert.equal(after.unstaged, before.unstaged + 1, dur + ' ms: unstaged');
      await toastSeen(page, hint);
    } else {
      await page.waitForFunction((n) => window.__fake.count('attachment_send') === n + 1, before.sent);
      assert.equal((await calls(page, 'attachment_send')).at(-1).dur, dur);
    }
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('note players: a format that does not play says so and offers Save; the speed cycles 1, 1.5, 2', async () => {
  const page = await open(seed());
  await openChat(page);
  const voice = li(page, '6');
  await wheelTo(page, '6');
  for (const want of ['1.5×', '2×', '1×']) {
    await voice.locator('.vspeed').click();
    assert.equal(await voice.locator('.vspeed').textContent(), want);
  }
  await voice.locator('.vplay').click();
  await voice.locator('.att-err.unplayable').waitFor();
  assert.equal(await voice.locator('.att-err.unplayable').textContent(), 'This format does not play on this device. Save');
  await voice.locator('.att-err.unplayable button').click();
  await toastSeen(page, 'Saved to /home/alice/Downloads/voice-message.webm');
  // A file dropped on the chat is staged like a pasted one.
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['dropped'], 'drop.txt', { type: 'text/plain' }));
    document.getElementById('msgs').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await page.locator('#stagebar').waitFor();
  assert.equal(await page.locator('#stage-name').textContent(), 'drop.txt · 7 B');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('hostile text stays text in every bubble, bar and dialog, and the policy is never violated', async () => {
  const nasty = ['<img src=x onerror="window.__pwned=1">', '<script>window.__pwned=2</script>', 'javascript:window.__pwned=3', '\u202Egnp.exe', 'n'.repeat(10000)];
  const [img, script, js, rlo, long] = nasty;
  const who = long + '@zolt.test';
  const state = seed();
  state.convs[1].title = img;
  state.convs[1].members.push(who);
  state.messages[C1] = [
    msg('1', { from: who + '/x-1', body: script }),
    msg('2', { att: att('2', { name: img + '.png', mime: 'image/png', size: 70, thumb: PNG, caption: script }) }),
    msg('3', { att: att('3', { name: rlo, mime: 'application/pdf', size: 10, caption: js }) }),
    msg('4', { body: js, reply: { id: '1'.repeat(16), from: who, preview: img }, reactions: { [who]: { emoji: '<b>x</b>', ts: 1 } } }),
    msg('5', { att: att('5', { name: script, mime: 'audio/mpeg', size: 10 }) }),
  ];
  state.files['2'.repeat(64)] = PNG;
  state.saved = [{ conversation: C1, title: script, saved_at: 1, message: msg('6', { body: img }) }];
  state.gifResults = [{ id: 'g', w: 1, h: 1, preview: '/v1/gifs/media/p.ab', mp4: null, gif: '/v1/gifs/media/g.ab', title: img }];
  state.gifMedia = { '/v1/gifs/media/p.ab': GIF };
  state.outbox = [{ id: 'o1', conversation: C1, created: 1, tries: 1, error: img, text: script, name: null, mime: null, size: null },
    { id: 'o2', conversation: C1, created: 1, tries: 1, error: 'x', text: null, name: img, mime: 'x', size: 1 }];
  state.avatars = { [BOB]: 'javascript:window.__pwned=4' };
  const page = await open(state);
  await openChat(page);
  await page.locator('#msgs li[data-outbox="o2"]').waitFor();
  assert.equal(await li(page, '1').locator('.body').textContent(), script);
  assert.equal(await li(page, '1').locator('.who bdi').textContent(), who);
  assert.equal(await li(page, '2').locator('.att-cap').textContent(), script);
  assert.equal(await li(page, '2').locator('.att-img').getAttribute('alt'), img + '.png');
  assert.equal(await li(page, '3').locator('.att-name').textContent(), rlo);
  assert.equal(await li(page, '3').locator('.att-name bdi').count(), 1);  // isolated: the override turns only the name
  assert.equal(await li(page, '4').locator('.quote').textContent(), who + ' ' + img);
  assert.equal(await li(page, '4').locator('.react').textContent(), '<b>x</b> 1');
  assert.equal(await li(page, '5').locator('.vname').textContent(), script);
  assert.equal(await page.locator('#msgs li[data-outbox="o1"] .body').textContent(), script);
  assert.match(await page.locator('#msgs li[data-outbox="o2"]').textContent(), /^📎 <img src=x/);
  // A tour: the menu, reply bar, viewer, forward chooser, info, saved list, settings, picker, GIFs.
  await wheelTo(page, '4');
  await li(page, '4').click({ button: 'right' });
  await page.locator('#ctx .item', { hasText: 'Reply' }).click();
  assert.equal(await page.locator('#reply-text').textContent(), BOB + ': ' + js);
  // (the reply bar moved the rows)
  await wheelTo(page, '2');
  await li(page, '2').locator('.att-frame').click();
  await page.locator('#lightbox .stage img').waitFor();
  assert.equal(await page.locator('#lightbox .lb-name').textContent(), img + '.png');
  await page.keyboard.press('Escape');
  await wheelTo(page, '1');
  await li(page, '1').click({ button: 'right' });
  await page.locator('#ctx .item', { hasText: 'Forward…' }).click();
  await page.locator('#dlg-pick').waitFor();
  assert.equal(await page.locator('#pick-list li').nth(1).locator('.txt').textContent(), img);
  await page.click('#pick-cancel');
  await page.click('#btn-me');
  await page.click('#me-saved');
  await page.locator('#saved-list .saved-item').waitFor();
  assert.match(await page.locator('#saved-list .saved-item').textContent(), /^<script>window.__pwned=2<\/script>.*<img src=x onerror/s);
  await page.click('#saved-close');
  await page.click('#emoji-btn');
  await page.click('#tab-gif');
  await page.locator('#gif-grid .gif-cell img').waitFor();
  assert.equal(await page.locator('#gif-grid .gif-cell').getAttribute('title'), img);
  assert.equal(await page.locator('#gif-grid .gif-cell img').getAttribute('alt'), img);
  await page.keyboard.press('Escape');
  await openChat(page, C2);
  await page.click('#btn-info');
  await page.locator('#dlg-info').waitFor();
  await page.click('#info-close');
  // Nothing ran, nothing was made of the markup, no picture came from a javascript: address.
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('img[src="x"], script:not([src]), #msgs b:not(.quote b)').count(), 0);
  assert.equal(await page.locator('img[src^="javascript"]').count(), 0);
  assert.deepEqual(await csp(page), []);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
