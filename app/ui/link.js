// Device linking: "Link another device" on the device that has the account (an offer shown as a
// QR code and as text, polled until the new device answers, then the codes compared and the
// progress of the job followed) and "Link to an existing device" on the new one (the link text
// pasted, the code shown, the history collected). Every check and all cryptography are the
// backend's.
import { me } from './store.js';
import { $, errText, isAndroid, show, zoltTest } from './app.js';
import { invoke } from './backend.js';
import { on, service } from './events.js';
import { refreshContacts, refreshList } from './list.js';

// A six-digit code as "123 456"; anything else as it is.
/** @param {string | null | undefined} code */
function codeText(code) {
  const s = String(code || '');
  return /^[0-9]{6}$/.test(s) ? s.slice(0, 3) + ' ' + s.slice(3) : s;
}

// The device label after the first "/", or the whole identity when there is none.
/** @param {string | null | undefined} device */
function deviceLabel(device) {
  const s = String(device || '');
  const i = s.indexOf('/');
  return i < 0 ? s : s.slice(i + 1);
}

// The QR code of a text in byte mode, error correction L, 4 modules of quiet zone, black on
// white, as wide as the canvas's box (at most 480 CSS pixels; 320 when the width is unknown).
/** @param {HTMLCanvasElement} canvas @param {string} text */
export function drawQr(canvas, text) {
  const qr = qrcode(0, 'L');
  qr.addData(String(text), 'Byte');
  qr.make();
  const modules = qr.getModuleCount();
  const box = canvas.parentElement ? canvas.parentElement.clientWidth : 0;
  const size = Math.min(480, box > 0 ? box : 320);
  const ratio = window.devicePixelRatio || 1;
  const cell = Math.max(2, Math.ceil((size * ratio) / (modules + 8)));
  const pixels = cell * (modules + 8);
  canvas.width = pixels;
  canvas.height = pixels;
  canvas.style.width = size + 'px';
  canvas.style.height = size + 'px';
  const g = canvas.getContext('2d');
  if (!g) return;
  g.imageSmoothingEnabled = false;
  g.fillStyle = '#fff';
  g.fillRect(0, 0, pixels, pixels);
  g.fillStyle = '#000';
  for (let r = 0; r < modules; r++)
    for (let c = 0; c < modules; c++)
      if (qr.isDark(r, c)) g.fillRect((c + 4) * cell, (r + 4) * cell, cell, cell);
}

/* ---------- A: "Link another device" ---------- */

/** @typedef {ReturnType<typeof setInterval> | null} Interval */

const lk = { timer: /** @type {Interval} */ (null), tick: /** @type {Interval} */ (null), expires: 0, device: '', code: '', phase: 'idle', polling: false };

function lkStop() {
  if (lk.timer) clearInterval(lk.timer);
  if (lk.tick) clearInterval(lk.tick);
  lk.timer = null;
  lk.tick = null;
}

/** @param {'idle' | 'offer' | 'request' | 'progress' | 'done' | 'expired'} phase */
export function lkPhase(phase) {
  lk.phase = phase;
  show('lk-offer', phase === 'offer');
  show('lk-request', phase === 'request');
  show('lk-match', phase === 'request');
  show('lk-progress', phase === 'progress' || phase === 'done');
  show('lk-again', phase === 'expired');
  show('lk-done', phase === 'done');
  show('lk-cancel', phase !== 'done');
  $('lk-cancel').textContent = phase === 'progress' ? 'Close' : 'Cancel';
}

/** @param {unknown} e */
function lkError(e) {
  $('lk-err').textContent = typeof e === 'string' ? e : errText(e);
}

function lkCountdown() {
  const s = Math.max(0, Math.round(lk.expires - Date.now() / 1000));
  $('lk-left').textContent = 'valid ' + Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0') + ' · single use';
  if (s === 0 && lk.phase === 'offer') {
    lkStop();
    lkError('The code expired.');
    lkPhase('expired');
  }
}

async function lkPoll() {
  if (lk.polling || lk.phase !== 'offer') return;
  lk.polling = true;
  try {
    const answer = await invoke('link_poll');
    if (answer && lk.phase === 'offer') {
      lkStop();
      lk.device = answer.device;
      lk.code = answer.code;
      $('lk-dev').textContent = answer.device;
      $('lk-code').textContent = codeText(answer.code);
      lkPhase('request');
    }
  } catch (e) {
    if (lk.phase === 'offer') {
      lkStop();
      lkError(e);
      lkPhase('expired');
    }
  } finally {
    lk.polling = false;
  }
}

async function openLink() {
  $('lk-err').textContent = '';
  $('lk-acct').textContent = (me && me.account) || '';
  const dlg = $('dlg-link');
  if (!dlg.open) dlg.showModal();
  lkStop();
  lkPhase('offer');
  let offer;
  try {
    offer = await invoke('link_offer');
  } catch (e) {
    lkError(e);
    lkPhase('expired');
    return;
  }
  lk.expires = offer.expires;
  $('lk-text').value = offer.qr;
  drawQr($('lk-qr'), offer.qr);
  lkCountdown();
  lk.tick = setInterval(lkCountdown, 1000);
  lk.timer = setInterval(lkPoll, 2000);
}

async function lkMatch() {
  $('lk-err').textContent = '';
  const b = $('lk-match');
  b.disabled = true;
  try {
    await invoke('link_confirm', { device: lk.device, code: lk.code });
    $('lk-bar').style.width = '0';
    $('lk-prog-text').textContent = 'Adding ' + deviceLabel(lk.device) + ' to your conversations…';
    lkPhase('progress');
  } catch (e) {
    lkError(e);
  } finally {
    b.disabled = false;
  }
}

async function lkCopy() {
  const b = $('lk-copy');
  try {
    await navigator.clipboard.writeText($('lk-text').value);
  } catch (_) {
    $('lk-text').select();
    document.execCommand('copy');
  }
  b.textContent = 'Copied';
  setTimeout(() => { b.textContent = 'Copy text'; }, 1500);
}

function lkClose() {
  lkStop();
  if (lk.phase === 'offer' || lk.phase === 'request' || lk.phase === 'expired')
    invoke('link_cancel').catch(() => {});
  $('dlg-link').close();
}

/** @param {{ kind: string, device?: string, done?: number, total?: number }} ev */
function onLinkEvent(ev) {
  const inView = lk.phase === 'progress' || (lk.phase === 'idle' && $('dlg-link').open);
  if (ev.kind === 'link_progress' && inView) {
    const pct = ev.total ? Math.round((100 * (ev.done || 0)) / ev.total) : 100;
    $('lk-bar').style.width = pct + '%';
    $('lk-prog-text').textContent = 'Adding ' + deviceLabel(ev.device) + ' to your conversations: ' + ev.done + ' of ' + ev.total + '…';
  } else if (ev.kind === 'link_done' && lk.phase === 'progress') {
    $('lk-bar').style.width = '100%';
    $('lk-prog-text').textContent = deviceLabel(ev.device) + ' is linked: it is in your conversations and has your recent messages.';
    lkPhase('done');
  }
}

/* ---------- B: "Link to an existing device" ---------- */

const jn = { timer: /** @type {Interval} */ (null), busy: false };

function jnStop() {
  if (jn.timer) clearInterval(jn.timer);
  jn.timer = null;
}

/** @param {boolean} [afterSignIn] */
export function openJoin(afterSignIn) {
  $('jn-err').textContent = '';
  $('jn-text').value = '';
  show('jn-input', true);
  show('jn-go', true);
  show('jn-cancel', true);
  show('jn-wait', false);
  show('jn-done', false);
  show('jn-scan', isAndroid);
  // the restore from a backup is the backup page's (one of the messenger's later modules)
  show('jn-restore', !!service('openRestore'));
  $('jn-cancel').textContent = afterSignIn === true ? 'Not now' : 'Cancel';
  $('jn-how').textContent = 'Then copy the text shown under its QR code and paste it here.';
  $('dlg-join').showModal();
}

/** @param {number} n @param {string} word */
function plural(n, word) {
  return n + ' ' + word + (n === 1 ? '' : 's');
}

async function jnPoll() {
  if (jn.busy) return;
  jn.busy = true;
  try {
    const r = await invoke('link_finish');
    if (r && r.state === 'done') {
      jnStop();
      $('jn-state').textContent = 'Linked. Imported ' + plural(r.conversations, 'conversation') + ' and ' + plural(r.messages, 'message') + '.';
      show('jn-done', true);
      show('jn-cancel', false);
      await refreshContacts();
      await refreshList();
    } else if (r && r.state === 'expired') {
      jnStop();
      $('jn-state').textContent = '';
      $('jn-err').textContent = 'The link expired. Start again on your other device.';
    }
  } catch (e) {
    $('jn-state').textContent = 'Still waiting (' + errText(e) + ')';
  } finally {
    jn.busy = false;
  }
}

async function jnGo() {
  const text = $('jn-text').value.trim();
  if (!text) { $('jn-err').textContent = 'Paste the link text first.'; return; }
  if (!text.startsWith('zolt-link:')) { $('jn-err').textContent = 'That is not a ZOLT link code.'; return; }
  $('jn-err').textContent = '';
  const go = $('jn-go');
  go.disabled = true;
  try {
    const code = await invoke('link_accept', { qr: text });
    $('jn-code').textContent = codeText(code);
    $('jn-state').textContent = 'Waiting for your other device…';
    show('jn-input', false);
    show('jn-go', false);
    show('jn-wait', true);
    $('jn-cancel').textContent = 'Close';
    jnStop();
    jn.timer = setInterval(jnPoll, 2000);
  } catch (e) {
    $('jn-err').textContent = errText(e);
  } finally {
    go.disabled = false;
  }
}

function wireLink() {
  // Inert while the page's shell scripts are missing.
  if (typeof $ !== 'function' || !$('dlg-link')) return;
  $('me-link').addEventListener('click', () => { $('dlg-me').close(); openLink(); });
  $('me-join').addEventListener('click', () => { $('dlg-me').close(); openJoin(false); });
  $('lk-copy').addEventListener('click', lkCopy);
  $('lk-again').addEventListener('click', openLink);
  $('lk-match').addEventListener('click', lkMatch);
  $('lk-cancel').addEventListener('click', lkClose);
  $('lk-done').addEventListener('click', () => { lkPhase('idle'); $('dlg-link').close(); });
  $('dlg-link').addEventListener('cancel', (/** @type {Event} */ e) => { e.preventDefault(); lkClose(); });
  $('jn-go').addEventListener('click', jnGo);
  // What the person pastes answers the "paste it first" of before.
  $('jn-text').addEventListener('input', () => { $('jn-err').textContent = ''; });
  $('jn-cancel').addEventListener('click', () => { jnStop(); $('dlg-join').close(); });
  $('jn-done').addEventListener('click', () => $('dlg-join').close());
  $('jn-restore').addEventListener('click', () => {
    const f = service('openRestore');
    $('dlg-join').close();
    if (f) f();
  });
}

// The linking events among the backend's.
on('message events', (list) => {
  for (const ev of list) if (ev && (ev.kind === 'link_progress' || ev.kind === 'link_done')) onLinkEvent(ev);
});
document.addEventListener('DOMContentLoaded', wireLink);

// The real-window tests (app/shell/tests) read these through their interface.
Object.assign(zoltTest, { lkPhase });
