// The dialogs around a conversation and the device: new conversation, details, safety number and
// this device.
import { contacts, convById, current, me } from './store.js';
import { $, el, errText, isAndroid, isolated, isolatedText, show } from './app.js';
import { askHere, invoke, listen } from './backend.js';
import { emit } from './events.js';
import { avatarFor, keysChanged, refreshContacts, refreshList } from './list.js';

/* ---------- dialogs ---------- */

function ownHome() {
  const a = (me && me.account) || '';
  const i = a.indexOf('@');
  return i < 0 ? '' : a.slice(i + 1);
}

/** @param {string | null | undefined} text */
export function parseAccounts(text) {
  const home = ownHome();
  return String(text || '')
    .split(/[\s,;]+/)
    .filter((p) => p.length > 0)
    .map((p) => p.toLowerCase())
    .map((p) => (p.includes('@') ? p : p + '@' + home));
}

export function openNew() {
  $('new-err').textContent = '';
  $('new-who').value = '';
  // an example of the form, on the person's home and never their own address
  const mine = (me && me.account) || '';
  const example = ['alice', 'bob', 'carol'].map((n) => n + '@' + ownHome()).filter((a) => a !== mine);
  /** @type {HTMLInputElement} */ ($('new-who')).placeholder = example.slice(0, 2).join(', ');
  $('new-title').value = '';
  $('dlg-new').showModal();
}

// Enter in a field submits through the form's first submit button, "Start"; Cancel is a plain
// button, so it never stands in for it.
/** @param {SubmitEvent} ev */
export async function submitNew(ev) {
  ev.preventDefault();
  const mine = me && me.account;
  const named = parseAccounts($('new-who').value);
  const accounts = named.filter((a) => a !== mine);
  if (named.length === 0) return;
  if (accounts.length === 0) {
    $('new-err').textContent = 'That is your own address. Name the people to talk with.';
    return;
  }
  const go = $('new-go');
  go.disabled = true;
  $('new-err').textContent = '';
  try {
    const id = await invoke('start_conversation', { accounts, title: $('new-title').value || '' });
    $('dlg-new').close();
    await refreshContacts();
    await refreshList();
    await emit('conversation chosen', id);
  } catch (e) {
    $('new-err').textContent = errText(e);
  } finally {
    go.disabled = false;
  }
}

export async function openInfo() {
  const c = convById(current);
  if (!c) return;
  await refreshContacts();
  $('info-title').replaceChildren(c.title ? isolated(c.title) : 'Conversation');
  $('info-err').textContent = '';
  $('info-add').value = '';
  $('info-ttl').value = c.ttl ? String(c.ttl) : '';
  // The receipt selects are the rich chat's: hidden until it shows and fills them.
  show('info-rc-del-row', false);
  show('info-rc-read-row', false);
  void emit('details drawn', c);
  const box = $('info-people');
  box.replaceChildren();
  for (const m of c.members || []) {
    const row = el('div', 'person');
    row.append(avatarFor(m, 'xs'));
    const mine = me && m === me.account;
    const who = el('span', 'who mono');
    who.append(isolated(m));
    if (mine) who.append(' (you)');
    row.append(who);
    if (!mine) {
      const ct = contacts[m];
      let state;
      if (keysChanged(m)) state = el('span', 'state warn', 'keys changed');
      else if (ct && ct.verified) state = el('span', 'state dim', 'verified');
      else state = el('span', 'state faint', 'not verified');
      const b = el('button', 'ghost tight', 'Safety #');
      b.type = 'button';
      b.setAttribute('aria-label', 'Safety number of ' + m);
      b.addEventListener('click', () => { $('dlg-info').close(); openSafety(m); });
      row.append(state, b);
    }
    box.append(row);
  }
  if (!$('dlg-info').open) $('dlg-info').showModal();
}

export async function changeTtl() {
  const c = convById(current);
  if (!c) return;
  const v = $('info-ttl').value;
  try {
    await invoke('set_disappearing', { conversation: c.id, ttl: v === '' ? null : Number(v) });
  } catch (e) {
    $('info-err').textContent = errText(e);
  }
  await refreshList();
  await emit('conversation changed', c.id);
}

export async function addPeople() {
  const c = convById(current);
  if (!c) return;
  const accounts = parseAccounts($('info-add').value);
  if (accounts.length === 0) return;
  try {
    await invoke('add_members', { conversation: c.id, accounts });
    $('dlg-info').close();
    await refreshList();
    await emit('conversation changed', c.id);
  } catch (e) {
    $('info-err').textContent = errText(e);
  }
}

/** @typedef {Partial<Zolt.UpdateStatus>} Update an update status, or what a failed ask for one left of it */
/** @typedef {Partial<Zolt.PushStatus>} Push */

const dialogState = {
  sfWho: /** @type {string | null} */ (null),
  sfDigits: false,  // the safety number shown as digits rather than words
  sfCode: /** @type {Zolt.SafetyCode | null} */ (null),
  upd: /** @type {Update | null} */ (null),  // the last update status shown
  lastPush: /** @type {Push | null} */ (null),  // the last push status received
};

/** @param {boolean} on */
export function setSfDigits(on) { dialogState.sfDigits = on; }
export function sfDigitsShown() { return dialogState.sfDigits; }

export function sfView() {
  show('sf-words', !dialogState.sfDigits);
  show('sf-num', dialogState.sfDigits);
  $('sf-form').textContent = dialogState.sfDigits ? 'Show as words' : 'Show as numbers';
}

/** @param {string} account @param {boolean} [refresh] */
export async function openSafety(account, refresh) {
  const dlg = $('dlg-safety');
  if (refresh && !dlg.open) return;
  // A fresh opening starts on the words; the dialog's close event is queued and may not have run yet.
  if (!refresh) dialogState.sfDigits = false;
  dialogState.sfWho = account;
  await refreshContacts();
  $('sf-who').replaceChildren(isolated(account));
  const words = $('sf-words');
  words.replaceChildren();
  try {
    dialogState.sfCode = await invoke('safety_code', { account });
    const groups = String(dialogState.sfCode.digits || '').split(' ');
    const lines = [];
    for (let i = 0; i < groups.length; i += 4) lines.push(groups.slice(i, i + 4).join(' '));
    $('sf-num').textContent = lines.join('\n');
    const pair = [(me && me.account) || '', account].sort();
    const list = Array.isArray(dialogState.sfCode.words) ? dialogState.sfCode.words : [];
    pair.forEach((who, half) => {
      const part = el('div', 'half');
      part.append(el('div', 'faint mono small', who));
      const grid = el('ol', 'grid');
      for (let k = 0; k < 9; k++) {
        const n = half * 9 + k;
        const li = el('li');
        li.append(el('span', 'n', n + 1), document.createTextNode(list[n] || ''));
        grid.append(li);
      }
      part.append(grid);
      words.append(part);
    });
  } catch (e) {
    words.textContent = errText(e);
    $('sf-num').textContent = errText(e);
  }
  sfView();
  const changed = keysChanged(account);
  const verified = !!(contacts[account] && contacts[account].verified);
  const st = $('sf-state');
  if (changed) {
    st.textContent = '⚠ This person\'s keys changed. Messages to and from them are blocked until you accept the new keys — compare first.';
    st.className = 'small err';
  } else {
    st.textContent = verified ? 'Verified.' : 'Not verified yet.';
    st.className = 'small dim';
  }
  show('sf-accept', changed);
  show('sf-refuse', changed);
  const v = $('sf-verify');
  v.textContent = verified ? 'Unmark verified' : 'Mark verified';
  v.disabled = changed;
  void emit('safety drawn', { account, contact: contacts[account], changed });
  if (!dlg.open) dlg.showModal();
}

export async function toggleVerified() {
  if (!dialogState.sfWho) return;
  const verified = !!(contacts[dialogState.sfWho] && contacts[dialogState.sfWho].verified);
  try { await invoke('set_verified', { account: dialogState.sfWho, verified: !verified }); } catch (_) { /* re-read below */ }
  await openSafety(dialogState.sfWho, true);
}

export async function acceptKeys() {
  if (!dialogState.sfWho) return;
  const who = dialogState.sfWho;
  if (!(await askHere({ question: 'Accept ' + isolatedText(who) + '\'s new keys? Only do this after comparing safety numbers.', yes: 'Accept the new keys' }))) return;
  try { await invoke('accept_key_change', { account: who }); } catch (_) { /* re-read below */ }
  await openSafety(who, true);
  await emit('conversation changed', current);
}

export async function refuseKeys() {
  if (!dialogState.sfWho) return;
  const who = dialogState.sfWho;
  if (!(await askHere({ question: 'Refuse ' + isolatedText(who) + '\'s new keys? What they sent since the change is deleted unread, and messages stay blocked.', yes: 'Refuse the new keys', danger: true }))) return;
  try { await invoke('refuse_key_change', { account: who }); } catch (_) { /* re-read below */ }
  await openSafety(who, true);
}

export async function openMe() {
  $('me-acct').textContent = (me && me.account) || '';
  $('me-dev').textContent = (me && me.device) || '';
  $('me-fp').textContent = (me && me.fingerprint) || '';
  $('me-api').textContent = (me && me.api) || '';
  $('me-ver').textContent = (me && me.version) || '';
  // Each module that has a section of the dialog draws it (the rich chat's picture and receipts,
  // workspace mode's, the calls'), in turn.
  await emit('device dialog drawn', null);
  try { await renderPush(); } catch (_) { /* its own section */ }
  try { renderUpdate(await invoke('update_status')); } catch (_) { renderUpdate(dialogState.upd); }
  $('dlg-me').showModal();
}


/* ---------- updates and push in the "This device" dialog ---------- */


const two = (/** @type {number} */ n) => String(n).padStart(2, '0');

/** @param {Update} s */
function updText(s) {
  const v = s.version || '';
  switch (s.state) {
    case 'disabled': return s.reason || 'Automatic updates are off.';
    case 'idle': return 'Checks for updates shortly after start and every 6 hours.';
    case 'checking': return 'Checking for updates…';
    case 'up_to_date': {
      let t = 'Up to date';
      if (s.checked_at !== null && s.checked_at !== undefined) {
        const d = new Date(Number(s.checked_at));
        t += ' (checked ' + two(d.getHours()) + ':' + two(d.getMinutes()) + ')';
      }
      return t + '.';
    }
    // A copy the person installs with the system's package manager only hears of new versions.
    case 'available': return 'ZOLT ' + v + ' is available. Install it with your system\'s package manager.';
    case 'downloading': return 'Downloading ZOLT ' + v + '…';
    case 'ready': return 'Update ready: ZOLT ' + v + '. Restart to finish, or it installs when you quit ZOLT.';
    case 'installing': return 'Installing ZOLT ' + v + '…';
    case 'failed': return 'Last check did not work: ' + (s.reason || 'unknown error') + '. ZOLT tries again in 6 hours.';
    default: return String(s.state);
  }
}

/** @param {Update | null} s */
function renderUpdate(s) {
  if (!s) return;
  dialogState.upd = s;
  let text = updText(s);
  if (s.hint) text += ' ' + s.hint;
  if (s.channel && s.channel !== 'stable') text += ' (channel: ' + s.channel + ')';
  const p = $('me-upd');
  p.textContent = text;
  p.classList.toggle('warn', s.state === 'failed');
  const ready = s.state === 'ready';
  show('me-upd-apply', ready);
  show('me-upd-later', ready && !s.later);
  show('me-upd-check', !['disabled', 'checking', 'downloading', 'installing', 'ready'].includes(String(s.state)));
  const badge = (ready && !s.later) || (s.state === 'available' && s.kind !== 'self_update');
  show('upd-badge', badge);
  $('btn-me').title = badge ? 'This device · ZOLT ' + (s.version || '') + (ready ? ' ready' : ' available') : 'This device';
  const ver = $('si-ver');
  if (ver) ver.textContent = 'v' + (s.current_version || '') + (me && me.api ? ' · ' + me.api : '');
}

/** @param {unknown} e @returns {Update} */
function failedUpdate(e) {
  return Object.assign({}, dialogState.upd || {}, { state: 'failed', reason: errText(e) });
}

async function updApply() {
  const b = $('me-upd-apply');
  if (b.disabled) return;
  b.disabled = true;
  try {
    renderUpdate(await invoke('update_apply'));
  } catch (e) {
    renderUpdate(failedUpdate(e));
  } finally {
    b.disabled = false;
  }
}

async function updLater() {
  try { renderUpdate(await invoke('update_later')); } catch (_) { renderUpdate(dialogState.upd); }
}

async function updCheck() {
  try { renderUpdate(await invoke('update_check')); } catch (e) { renderUpdate(failedUpdate(e)); }
}

/** @param {Push} s */
function pushText(s) {
  const via = s.provider === 'fcm' ? ' via Google push (Firebase Cloud Messaging)'
    : s.distributor ? ' via UnifiedPush (' + s.distributor + ')' : '';
  switch (s.state) {
    case 'unsupported': return 'This computer keeps a live connection while ZOLT is open; push wake-ups are for Android.';
    case 'waiting': return 'Connecting' + via + '…';
    case 'registered':
      return 'On' + via + (s.endpoint_host ? ' (' + s.endpoint_host + ')' : '')
        + '. Wake-ups carry no sender and no content; ZOLT then fetches messages itself.';
    case 'failed': {
      let t = 'Not working' + via + ': ' + (s.detail || 'unknown error') + '.';
      if (s.provider !== 'fcm') t += ' ZOLT accepts endpoints of the ntfy app\'s default server.';
      return t;
    }
    default: return String(s.state);
  }
}

/** @param {Push} [given] */
async function renderPush(given) {
  /** @type {Push | undefined} */
  let s = given;
  if (!s) {
    try { s = await invoke('push_status'); } catch (e) { s = { state: 'failed', detail: errText(e) }; }
  }
  dialogState.lastPush = s;
  const p = $('me-push');
  p.textContent = pushText(s);
  p.classList.toggle('warn', s.state === 'failed' || s.state === 'no_distributor');
  // Only a phone has a provider to switch or a notification permission to ask for.
  const phone = s.state !== 'unsupported' && isAndroid;
  show('me-push-switch', phone && !!s.gms);
  show('me-notif', false);
  show('me-notif-go', false);
}

export function updWire() {
  $('me-upd-apply').addEventListener('click', updApply);
  $('me-upd-later').addEventListener('click', updLater);
  $('me-upd-check').addEventListener('click', updCheck);
  listen('zolt://update', (e) => renderUpdate(e.payload));
  listen('zolt://push', (e) => {
    dialogState.lastPush = e.payload;
    if ($('dlg-me').open) renderPush(e.payload);
  });
  invoke('update_status').then(renderUpdate, () => {});
}

