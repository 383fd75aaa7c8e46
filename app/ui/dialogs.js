// The dialogs around a conversation and the device: new conversation, details, safety number and
// this device.
'use strict';

var extensionPoints = window.extensionPoints || new Map();  // the page's one registry (app.js)

/* ---------- dialogs ---------- */

function ownHome() {
  const a = (me && me.account) || '';
  const i = a.indexOf('@');
  return i < 0 ? '' : a.slice(i + 1);
}

function parseAccounts(text) {
  const home = ownHome();
  return String(text || '')
    .split(/[\s,;]+/)
    .filter((p) => p.length > 0)
    .map((p) => p.toLowerCase())
    .map((p) => (p.includes('@') ? p : p + '@' + home));
}

function openNew() {
  $('new-err').textContent = '';
  $('new-who').value = '';
  $('new-title').value = '';
  $('dlg-new').showModal();
}

// Enter in a field submits through the form's first submit button, "Start"; Cancel is a plain
// button, so it never stands in for it.
async function submitNew(ev) {
  ev.preventDefault();
  const accounts = parseAccounts($('new-who').value);
  if (accounts.length === 0) return;
  const go = $('new-go');
  go.disabled = true;
  $('new-err').textContent = '';
  try {
    const id = await invoke('start_conversation', { accounts, title: $('new-title').value || '' });
    $('dlg-new').close();
    await refreshContacts();
    await refreshList();
    await openConv(typeof id === 'string' ? id : id && id.id);
  } catch (e) {
    $('new-err').textContent = errText(e);
  } finally {
    go.disabled = false;
  }
}

async function openInfo() {
  const c = convById(current);
  if (!c) return;
  await refreshContacts();
  $('info-title').replaceChildren(c.title ? isolated(c.title) : 'Conversation');
  $('info-err').textContent = '';
  $('info-add').value = '';
  $('info-ttl').value = c.ttl ? String(c.ttl) : '';
  // The receipt selects show only where the rich messaging script drives them.
  const rc = feature('convRcRender');
  show('info-rc-del-row', !!rc);
  show('info-rc-read-row', !!rc);
  if (rc) rc(c);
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
      b.addEventListener('click', () => { $('dlg-info').close(); openSafety(m); });
      row.append(state, b);
    }
    box.append(row);
  }
  if (!$('dlg-info').open) $('dlg-info').showModal();
}

async function changeTtl() {
  const c = convById(current);
  if (!c) return;
  const v = $('info-ttl').value;
  try {
    await invoke('set_disappearing', { conversation: c.id, ttl: v === '' ? null : Number(v) });
  } catch (e) {
    $('info-err').textContent = errText(e);
  }
  await refreshList();
  await renderChat();
}

async function addPeople() {
  const c = convById(current);
  if (!c) return;
  const accounts = parseAccounts($('info-add').value);
  if (accounts.length === 0) return;
  try {
    await invoke('add_members', { conversation: c.id, accounts });
    $('dlg-info').close();
    await refreshList();
    await renderChat();
  } catch (e) {
    $('info-err').textContent = errText(e);
  }
}

let sfWho = null;
let sfDigits = false;
let sfCode = null;

function sfView() {
  show('sf-words', !sfDigits);
  show('sf-num', sfDigits);
  $('sf-form').textContent = sfDigits ? 'Show as words' : 'Show as numbers';
}

async function openSafety(account, refresh) {
  const dlg = $('dlg-safety');
  if (refresh && !dlg.open) return;
  // A fresh opening starts on the words; the dialog's close event is queued and may not have run yet.
  if (!refresh) sfDigits = false;
  sfWho = account;
  await refreshContacts();
  $('sf-who').replaceChildren(isolated(account));
  const words = $('sf-words');
  words.replaceChildren();
  try {
    sfCode = await invoke('safety_code', { account });
    const groups = String(sfCode.digits || '').split(' ');
    const lines = [];
    for (let i = 0; i < groups.length; i += 4) lines.push(groups.slice(i, i + 4).join(' '));
    $('sf-num').textContent = lines.join('\n');
    const pair = [(me && me.account) || '', account].sort();
    const list = Array.isArray(sfCode.words) ? sfCode.words : [];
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
  const sys = feature('wsSafetyRender');
  if (sys) sys(account, contacts[account], changed);
  if (!dlg.open) dlg.showModal();
}

async function toggleVerified() {
  if (!sfWho) return;
  const verified = !!(contacts[sfWho] && contacts[sfWho].verified);
  try { await invoke('set_verified', { account: sfWho, verified: !verified }); } catch (_) { /* re-read below */ }
  await openSafety(sfWho, true);
}

async function acceptKeys() {
  if (!sfWho) return;
  const who = sfWho;
  if (!(await ask('Accept ' + isolatedText(who) + '\'s new keys? Only do this after comparing safety numbers.'))) return;
  try { await invoke('accept_key_change', { account: who }); } catch (_) { /* re-read below */ }
  await openSafety(who, true);
  await renderChat();
}

async function refuseKeys() {
  if (!sfWho) return;
  const who = sfWho;
  if (!(await ask('Refuse ' + who + '\'s new keys? What they sent since the change is deleted unread, and messages stay blocked.'))) return;
  try { await invoke('refuse_key_change', { account: who }); } catch (_) { /* re-read below */ }
  await openSafety(who, true);
}

async function openMe() {
  $('me-acct').textContent = (me && me.account) || '';
  $('me-dev').textContent = (me && me.device) || '';
  $('me-fp').textContent = (me && me.fingerprint) || '';
  $('me-api').textContent = (me && me.api) || '';
  $('me-ver').textContent = (me && me.version) || '';
  const rich = feature('meRender');
  if (rich) { try { await rich(); } catch (_) { /* its own section */ } }
  const push = feature('renderPush');
  if (push) { try { await push(); } catch (_) { /* its own section */ } }
  const ws = feature('wsMeRender');
  if (ws) { try { ws(); } catch (_) { /* its own section */ } }
  const upd = feature('renderUpdate');
  if (upd) {
    try { upd(await invoke('update_status')); } catch (_) { upd(window.lastUpdate); }
  }
  $('dlg-me').showModal();
}

extensionPoints.set('openMe', openMe);
