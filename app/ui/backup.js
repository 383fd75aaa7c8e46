// The backup page: the Backup dialog (turning backup on, writing down and checking the recovery
// phrase, the status and the backup commands), the Restore dialog and the printable sheet. Its
// markup is added to the document when the script loads; `openBackup` and `openRestore` open them.
import { me } from './store.js';
import { $, el, errText, show, zoltTest } from './app.js';
import { askHere, invoke } from './backend.js';
import { refreshContacts, refreshList } from './list.js';
import { provide } from './events.js';
import { drawQr } from './link.js';

const QR = 'zolt-recovery:v1:';
const WEB = 'https://zolt.app';
const LEAD = 'Your recovery phrase. Write it down in this order and keep it somewhere safe and private.';

document.body.insertAdjacentHTML('beforeend', `
<dialog id="dlg-backup" class="wide">
<h3 id="bk-title">Backup</h3>
<section id="bk-off" class="hidden">
  <p>If this device is lost, a backup brings back your contacts, conversations and recent messages on a new one.</p>
  <ul id="bk-points" class="bk-points small dim">
    <li>Encrypted on this device with a <b>24-word recovery phrase</b> that only you have. ZOLT's servers store a copy they cannot read.</li>
    <li>Restoring needs the phrase <b>and</b> your home sign-in. Your contacts' apps then re-add the new device automatically.</li>
    <li>Updated once a day when something changed. No keys are ever backed up.</li>
  </ul>
  <p class="bk-warn small">Write the words down. If you lose the phrase and every device, the backup cannot be opened by anyone — including us.</p>
</section>
<section id="bk-words" class="hidden">
  <p id="bk-words-lead" class="small"></p>
  <ol id="bk-grid" class="bk-grid mono"></ol>
  <div class="row wrap">
    <button id="bk-show-qr" class="ghost">QR code</button>
    <button id="bk-print" class="ghost">Print</button>
    <button id="bk-mail" class="ghost">Email to myself…</button>
  </div>
  <div id="bk-qr-box" class="hidden"><canvas id="bk-qr" aria-label="Recovery phrase QR code"></canvas></div>
  <div id="bk-mail-box" class="hidden">
    <p class="bk-warn small">Anyone who can read this email <b>and</b> sign in as you can read your backed-up messages. Only send it to a mailbox you trust; consider deleting it once the words are written down.</p>
    <label class="small">Your email address
      <input id="bk-mail-to" type="email" spellcheck="false" autocapitalize="off" placeholder="you@example.com"></label>
    <p class="tiny faint">Opens your own mail app. ZOLT never sends it.</p>
    <button id="bk-mail-go">Open mail app</button>
  </div>
</section>
<section id="bk-confirm" class="hidden">
  <p class="small">Check that you wrote it down: enter these words from your phrase.</p>
  <div id="bk-confirm-fields"></div>
</section>
<section id="bk-on" class="hidden">
  <dl class="kv small">
    <dt>Status</dt><dd id="bk-st"></dd>
    <dt>Last backup</dt><dd id="bk-last"></dd>
    <dt>Size</dt><dd id="bk-size" class="mono"></dd>
    <dt>Phrase</dt><dd id="bk-onphone"></dd>
  </dl>
  <div class="row wrap">
    <button id="bk-now" class="ghost">Back up now</button>
    <button id="bk-reveal" class="ghost">Show recovery phrase</button>
    <button id="bk-rotate" class="ghost">New phrase</button>
    <button id="bk-forget" class="ghost">Forget phrase on this device</button>
  </div>
  <p class="tiny faint">Forgetting the phrase here keeps backups running; it just can't be shown on this device again, so someone who unlocks it can't read it.</p>
</section>
<p id="bk-err" class="err" role="alert"></p>
<div class="row">
  <button id="bk-disable" class="danger hidden">Turn off backup</button>
  <div class="spacer"></div>
  <button id="bk-close" class="ghost">Close</button>
  <button id="bk-back" class="ghost hidden">Cancel</button>
  <button id="bk-enable" class="hidden">Turn on backup</button>
  <button id="bk-next" class="hidden">I wrote it down</button>
  <button id="bk-check" class="hidden">Check</button>
  <button id="bk-done" class="hidden">Done</button>
</div>
</dialog>
<dialog id="dlg-restore" class="wide">
<h3>Restore from backup</h3>
<div id="rs-input">
  <p class="small">Enter your 24-word recovery phrase. The first four letters of each word are enough.</p>
  <textarea id="rs-text" class="mono" rows="4" spellcheck="false" autocapitalize="off" autocomplete="off" placeholder="word word word …"></textarea>
  <div id="rs-sugg" class="bk-sugg"></div>
  <p id="rs-count" class="tiny faint">0 of 24 words</p>
</div>
<div id="rs-result" class="hidden">
  <p id="rs-summary"></p>
  <p class="small dim">Your contacts' apps are re-adding this device to each conversation as they come online. Until then a conversation shows its history but can't send.</p>
</div>
<p id="rs-err" class="err" role="alert"></p>
<div class="row">
  <button id="rs-cancel" class="ghost">Cancel</button>
  <div class="spacer"></div>
  <button id="rs-go">Restore</button>
  <button id="rs-done" class="hidden">Done</button>
</div>
</dialog>
<div id="bk-print-sheet" class="print-only">
<h1>ZOLT recovery phrase</h1>
<div id="ps-acct"></div>
<ol id="ps-grid"></ol>
<p class="ps-note">Keep this private. Anyone with these words <b>and</b> your sign-in can read your backed-up messages. To restore: install ZOLT, sign in, choose <i>Restore from backup</i>, and enter or scan these words.</p>
<canvas id="ps-qr"></canvas>
<div id="ps-date"></div>
</div>`);

/** @typedef {'status' | 'off' | 'words' | 'confirm' | 'on'} Phase */

const bk = {
  phase: /** @type {Phase} */ ('status'),
  words: /** @type {string[] | null} */ (null),
  ask: /** @type {number[]} */ ([]),
  setup: false,
};
const err = (/** @type {string} */ t) => { $('bk-err').textContent = t || ''; };
const qr = () => drawQr;

/** @param {Exclude<Phase, 'status'>} p */
function phase(p) {
  bk.phase = p;
  for (const [id, ph] of [['bk-off', 'off'], ['bk-words', 'words'], ['bk-confirm', 'confirm'], ['bk-on', 'on']]) show(id, p === ph);
  show('bk-enable', p === 'off');
  show('bk-next', p === 'words' && bk.setup);
  show('bk-done', p === 'words' && !bk.setup);
  show('bk-check', p === 'confirm');
  show('bk-back', p === 'confirm');
  show('bk-disable', p === 'on');
  show('bk-close', !((p === 'words' && bk.setup) || p === 'confirm'));
  $('bk-title').textContent = { off: 'Backup', words: 'Recovery phrase', confirm: 'Check your phrase', on: 'Backup' }[p];
  err('');
  landFocus(p, false);
}

// Where the keyboard goes in a phase when the control it was on is hidden by the change (or,
// with `always`, once the dialog has its content): the phase's own next step, brought into view.
/** @param {Exclude<Phase, 'status'>} p @param {boolean} always */
function landFocus(p, always) {
  const d = $('dlg-backup');
  if (!d.open) return;
  const at = document.activeElement;
  if (!always && at instanceof HTMLElement && at !== d && d.contains(at) && at.getClientRects().length > 0) return;
  const id = { off: 'bk-enable', words: bk.setup ? 'bk-next' : 'bk-done', confirm: null, on: 'bk-now' }[p];
  const to = id ? $(id) : $('bk-confirm-fields').querySelector('input');
  if (to) to.focus();
}

/** @param {number} secs */
function ago(secs) {
  const d = Math.max(0, Date.now() / 1000 - secs);
  let t;
  if (d < 90) t = 'just now';
  else if (d < 5400) t = Math.round(d / 60) + ' min ago';
  else if (d < 129600) t = Math.round(d / 3600) + ' h ago';
  else t = Math.round(d / 86400) + ' days ago';
  const when = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(secs * 1000));
  return t + ' · ' + when;
}
/** @param {number} b */
function size(b) {
  if (!b) return '—';
  if (b < 1024) return b + ' B';
  if (b < 1048576) return (b / 1024).toFixed(1) + ' KB';
  return (b / 1048576).toFixed(1) + ' MB';
}

async function showStatus() {
  let s;
  try {
    s = await invoke('backup_status');
  } catch (e) {
    phase('off');
    err(errText(e));
    return;
  }
  if (!s.enabled) { phase('off'); return; }
  phase('on');
  $('bk-st').textContent = 'On · encrypted with your recovery phrase';
  $('bk-last').textContent = s.last_backup ? ago(s.last_backup) : 'never';
  $('bk-size').textContent = size(s.bytes);
  $('bk-onphone').textContent = s.phrase_on_device ? 'Kept on this device (can be shown again)' : 'Not on this device (forgotten here)';
  show('bk-reveal', !!s.phrase_on_device);
  show('bk-forget', !!s.phrase_on_device);
}

/** @param {string[]} words */
function showWords(words) {
  bk.words = words;
  const grid = $('bk-grid');
  grid.textContent = '';
  for (const w of words) grid.appendChild(el('li', '', w));
}
function forget() {
  bk.words = null;
  $('bk-grid').textContent = '';
}
function hideBoxes() {
  show('bk-qr-box', false);
  show('bk-mail-box', false);
}
/** @param {string[]} words @param {string} lead @param {boolean} setup */
function wordsPhase(words, lead, setup) {
  bk.setup = setup;
  showWords(words);
  hideBoxes();
  $('bk-words-lead').textContent = lead;
  phase('words');
}

export async function openBackup() {
  bk.setup = false;
  forget();
  hideBoxes();
  $('bk-mail-to').value = '';
  if (!$('dlg-backup').open) $('dlg-backup').showModal();
  await showStatus();
  // the content came after the dialog opened: the focus goes where the person starts, in view
  if (bk.phase !== 'status') landFocus(bk.phase, true);
}

async function enable() {
  const b = $('bk-enable');
  b.disabled = true;
  err('');
  try {
    const r = await invoke('backup_enable');
    wordsPhase(r.words, 'Backup is on. This is your recovery phrase: write it down in this order and keep it somewhere safe and private. You\'ll be asked for three of the words next.', true);
  } catch (e) {
    err(errText(e));
  } finally {
    b.disabled = false;
  }
}

function askThree() {
  const words = bk.words || [];
  const n = words.length;
  const picked = new Set();
  while (picked.size < 3) {
    const r = new Uint32Array(8);
    crypto.getRandomValues(r);
    for (const v of r) { if (picked.size < 3) picked.add(v % n); }
  }
  bk.ask = [...picked].sort((a, b) => a - b);
  const box = $('bk-confirm-fields');
  box.textContent = '';
  for (const pos of bk.ask) {
    const label = el('label', 'bk-field small', 'Word #' + (pos + 1));
    const input = el('input', 'mono');
    input.dataset.pos = String(pos);
    input.setAttribute('autocapitalize', 'off');
    input.setAttribute('autocomplete', 'off');
    input.spellcheck = false;
    label.appendChild(input);
    box.appendChild(label);
  }
  phase('confirm');
  box.querySelector('input').focus();
}

async function check() {
  const words = bk.words || [];
  const bad = [];
  for (const input of $('bk-confirm-fields').querySelectorAll('input')) {
    const pos = Number(input.dataset.pos);
    const v = input.value.trim().toLowerCase();
    const w = words[pos];
    const ok = v === w || (v.length >= 4 && w.startsWith(v));
    input.classList.toggle('bad', !ok);
    if (!ok) bad.push(pos + 1);
  }
  if (bad.length === 1) { err('Word #' + bad[0] + ' does not match. Check what you wrote down.'); return; }
  if (bad.length > 1) { err('Words #' + bad.join(', #') + ' do not match. Check what you wrote down.'); return; }
  bk.setup = false;
  forget();
  await showStatus();
}

async function reveal() {
  if (!(await askHere({ question: 'Show your recovery phrase? Make sure nobody can see your screen.', yes: 'Show the phrase' }))) return;
  try {
    const r = await invoke('backup_phrase');
    if (!r) { err('The phrase is not on this device.'); return; }
    wordsPhase(r.words, LEAD, false);
  } catch (e) { err(errText(e)); }
}

async function rotate() {
  if (!(await askHere({ question: 'Make a new recovery phrase? The backup is re-encrypted with it and the old phrase stops working. Write the new one down.', yes: 'Make a new phrase', danger: true }))) return;
  try {
    const r = await invoke('backup_new_phrase');
    wordsPhase(r.words, 'Your NEW recovery phrase. The old one no longer opens your backup. Write this one down; you\'ll be asked for three of the words next.', true);
  } catch (e) { err(errText(e)); }
}

async function forgetPhrase() {
  if (!(await askHere({ question: 'Forget the recovery phrase on this device? Backups keep running, but the phrase can\'t be shown here again. Only do this if it is written down.', yes: 'Forget the phrase', danger: true }))) return;
  try { await invoke('backup_forget_phrase'); } catch (e) { await showStatus(); err(errText(e)); return; }
  await showStatus();
}

async function now() {
  const b = $('bk-now');
  b.disabled = true;
  b.textContent = 'Backing up…';
  try {
    await invoke('backup_now');
    await showStatus();
  } catch (e) {
    err(errText(e));
  } finally {
    b.disabled = false;
    b.textContent = 'Back up now';
  }
}

async function disable() {
  if (!(await askHere({ question: 'Turn off backup and delete the backup on the server? If you then lose this device, your messages cannot be recovered.', yes: 'Turn off and delete', danger: true }))) return;
  try { await invoke('backup_disable'); } catch (e) { await showStatus(); err(errText(e)); return; }
  await showStatus();
}

function qrText() { return QR + (bk.words || []).join('-'); }

function toggleQr() {
  show('bk-mail-box', false);
  const open = $('bk-qr-box').classList.contains('hidden');
  show('bk-qr-box', open);
  const draw = qr();
  if (open && draw) draw($('bk-qr'), qrText());
}
function toggleMail() {
  show('bk-qr-box', false);
  show('bk-mail-box', $('bk-mail-box').classList.contains('hidden'));
  $('bk-mail-to').focus();
}
async function mail() {
  err('');
  try { await invoke('backup_email', { to: $('bk-mail-to').value }); } catch (e) { err(errText(e)); }
}

function print() {
  $('ps-acct').textContent = (me && me.account) || '';
  const grid = $('ps-grid');
  grid.textContent = '';
  for (const w of bk.words || []) grid.appendChild(el('li', '', w));
  const day = new Intl.DateTimeFormat(undefined, { dateStyle: 'long' }).format(new Date());
  $('ps-date').textContent = 'Made ' + day + ' · ' + WEB;
  const draw = qr();
  // A sheet without its QR code still prints: the words are what matter.
  if (draw) { try { draw($('ps-qr'), qrText()); } catch (e) { $('ps-qr').width = 0; } }
  document.documentElement.classList.add('printing-phrase');
  setTimeout(() => {
    window.print();
    document.documentElement.classList.remove('printing-phrase');
  }, 50);
}

const dlg = $('dlg-backup');
dlg.addEventListener('cancel', (/** @type {Event} */ e) => {
  if (bk.setup && (bk.phase === 'words' || bk.phase === 'confirm')) { e.preventDefault(); return; }
  forget();
});
dlg.addEventListener('close', () => { $('bk-grid').textContent = ''; });
const onClick = (/** @type {string} */ id, /** @type {() => void} */ f) => $(id).addEventListener('click', f);
onClick('bk-enable', enable);
onClick('bk-next', askThree);
onClick('bk-check', check);
// Back to the words, still in the set-up: the check asks for three words again from there.
onClick('bk-back', () => phase('words'));
$('bk-confirm-fields').addEventListener('keydown', (/** @type {KeyboardEvent} */ e) => {
  if (e.key !== 'Enter' || e.isComposing || bk.phase !== 'confirm') return;
  e.preventDefault();
  check();
});
onClick('bk-reveal', reveal);
onClick('bk-rotate', rotate);
onClick('bk-forget', forgetPhrase);
onClick('bk-now', now);
onClick('bk-disable', disable);
onClick('bk-show-qr', toggleQr);
onClick('bk-mail', toggleMail);
onClick('bk-mail-go', mail);
onClick('bk-print', print);
onClick('bk-done', async () => { forget(); await showStatus(); });
onClick('bk-close', () => { forget(); dlg.close(); });
if (!qr()) show('bk-show-qr', false);

// Restore dialog.
// The newest suggestion asked for: an older answer arriving late is dropped.
const suggestions = { asked: 0 };
const rs = (/** @type {string} */ t) => { $('rs-err').textContent = t || ''; };
function count() {
  const runs = $('rs-text').value.trim().match(/[A-Za-z]+/g);
  $('rs-count').textContent = (runs ? runs.length : 0) + ' of 24 words';
}
async function suggest() {
  count();
  const m = $('rs-text').value.match(/[A-Za-z]+$/);
  const box = $('rs-sugg');
  if (!m || m[0].length < 2) { box.textContent = ''; return; }
  const mine = ++suggestions.asked;
  /** @type {string[]} */
  let list;
  try { list = await invoke('backup_word_suggestions', { prefix: m[0] }); } catch (_) { list = []; }
  if (mine !== suggestions.asked) return;
  box.textContent = '';
  if (list.length === 1 && list[0] === m[0].toLowerCase()) return;
  for (const w of list) {
    const chip = el('button', 'chip mono', w);
    chip.type = 'button';
    chip.addEventListener('click', () => {
      const t = $('rs-text');
      t.value = t.value.replace(/[A-Za-z]+$/, '') + w + ' ';
      box.textContent = '';
      count();
      t.focus();
    });
    box.appendChild(chip);
  }
}
export function openRestore() {
  rs('');
  $('rs-text').value = '';
  $('rs-sugg').textContent = '';
  show('rs-input', true);
  show('rs-result', false);
  show('rs-go', true);
  show('rs-cancel', true);
  show('rs-done', false);
  count();
  const link = $('dlg-link');
  if (link && link.open) link.close();
  $('dlg-restore').showModal();
  $('rs-text').focus();
}
async function restore() {
  rs('');
  let words;
  try { words = await invoke('backup_check_phrase', { phrase: $('rs-text').value }); } catch (e) { rs(errText(e)); return; }
  const go = $('rs-go');
  go.disabled = true;
  go.textContent = 'Restoring…';
  try {
    const r = await invoke('backup_restore', { phrase: words.join(' ') });
    const s = (/** @type {number} */ n) => (n === 1 ? '' : 's');
    // When the backup was made, to the minute, and that nothing after it came back with it.
    const made = r.backup_created
      ? ' of ' + new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(r.backup_created * 1000))
        + '. Messages and changes after that time are not in it' : '';
    $('rs-summary').textContent = 'Restored ' + r.conversations + ' conversation' + s(r.conversations) + ' and ' +
      r.messages + ' message' + s(r.messages) + ' from your backup' + made + '.';
    show('rs-input', false);
    show('rs-result', true);
    show('rs-go', false);
    show('rs-cancel', false);
    show('rs-done', true);
    $('rs-text').value = '';
    await refreshContacts();
    await refreshList();
  } catch (e) {
    rs(errText(e));
  } finally {
    go.disabled = false;
    go.textContent = 'Restore';
  }
}
$('rs-text').addEventListener('input', suggest);
onClick('rs-go', restore);
onClick('rs-cancel', () => { $('rs-text').value = ''; $('dlg-restore').close(); });
onClick('rs-done', () => $('dlg-restore').close());

// The new device's link dialog shows "Restore from backup" once this is read; the real-window
// tests open it through their interface.
provide('openRestore', openRestore);
zoltTest.openRestore = openRestore;
const meBackup = $('me-backup');
if (meBackup) meBackup.addEventListener('click', () => { $('dlg-me').close(); openBackup(); });
const jn = $('jn-restore');
if (jn) jn.addEventListener('click', openRestore);
