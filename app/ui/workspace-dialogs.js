// Workspace mode's dialogs: a new channel and the channel browser, a conversation's settings, pins
// and notifications, the account's notification settings and sidebar sections, the settings panel
// and the systems in the safety panel.
import { convById, convs, current } from './store.js';
import { $, el, errText, fmtTime, isolated, isolatedText, shortDev, show, whenParsed } from './app.js';
import { alertBox, askHere, invoke } from './backend.js';
import { refreshList } from './list.js';
import { openConv, renderChat, showMessage } from './chat.js';
import { openSafety } from './dialogs.js';
import { emit, on, provide, service } from './events.js';
import { convName, isChannel, isMuted, WS_KEYWORDS_MAX, WS_LEVEL_TEXTS, WS_MUTES, WS_SECTION_TITLES, WS_UNMUTED, wsButton, wsConvPrefs, wsConvSave, wsDecorateChat, wsDefaultLevel, wsLoad, wsMe, wsOn, wsOthers, wsPlural, wsPrefs, wsRedrawMessages, wsSave, wsSystemOf, wsThreadClose, wsThreadOpen, wsUntilUnmuted } from './workspace.js';
import { wsDialog } from './workspace-popups.js';

/** @typedef {{ [account: string]: 'default' | 'always' | 'never' }} PeopleRules */
const dlgState = {
  /** @type {{ people: PeopleRules, systems: { [account: string]: Zolt.SystemGrant } } | null} working copy while the dialog is open */
  wsAcct: null,
  /** @type {Zolt.WorkspacePrefs | null} the record the dialog opened with: only what differs from it is sent */
  wsAcctBase: null,
  /** @type {string | null} */
  wsSafetyWho: null,
};
// The workspace preferences the dialogs draw, opened once workspace mode has them (an empty record
// before: no dialog of it is open then).
const wsPrefsNow = () => /** @type {Zolt.WorkspacePrefs} */ (wsPrefs() || {});

/* ---------- dialogs: shared parts ---------- */

/** @param {string | null | undefined} text */
export function wsParseAccounts(text) {
  const a = wsMe();
  const home = a.includes('@') ? a.slice(a.indexOf('@') + 1) : '';
  return String(text || '').split(/[\s,;]+/).map((p) => p.trim().toLowerCase()).filter((p) => p.length > 0)
    .map((p) => (p.includes('@') ? p : p + '@' + home));
}

/** @param {string} id @param {string} title @param {boolean} [wide] */
function wsRowsDialog(id, title, wide) {
  const d = wsDialog(id, wide ? 'wide' : '', title);
  if (!d.querySelector('.ws-body')) {
    const body = el('div', 'ws-body');
    const err = el('div', 'err');
    err.id = id + '-err';
    err.setAttribute('role', 'alert');
    const row = el('div', 'row');
    row.append(el('div', 'spacer'), wsButton('Done', '', () => d.close()));
    d.append(body, err, row);
  }
  return d;
}

/** @param {string} labelText @param {HTMLElement} input */
function wsField(labelText, input) {
  const l = el('label', null, labelText);
  l.append(input);
  return l;
}

/* ---------- new channel and channel browser ---------- */

const WS_NEWCHAN_HINT = 'Everyone in the channel can rename it, change the topic and archive it. The name and topic travel encrypted, like messages.';

// The new-channel dialog; its workspace part (the choice nc-team, public or private, the members
// label and the hint) is filled by the workspace script when it is part of the page.
/** @param {string | null} [team] */
function wsNewChannel(team) {
  const d = wsDialog('dlg-ws-newchan', '', 'New channel');
  if (!$('nc-name')) {
    const name = el('input');
    name.id = 'nc-name';
    name.maxLength = 81;
    const topic = el('input');
    topic.id = 'nc-topic';
    topic.maxLength = 250;
    const teamSel = el('select');
    teamSel.id = 'nc-team';
    const teamRow = wsField('Workspace', teamSel);
    teamRow.id = 'nc-team-row';
    teamRow.classList.add('hidden');
    const kind = el('div', 'row hidden');
    kind.id = 'nc-kind';
    for (const [id, label, value] of [['nc-pub', 'Public', 'public'], ['nc-priv', 'Private', 'private']]) {
      const r = el('input');
      r.type = 'radio';
      r.name = 'nc-kind';
      r.id = id;
      r.value = value;
      const l = el('label', 'check');
      l.append(r, ' ' + label);
      kind.append(l);
      r.addEventListener('change', wsNewChannelMode);
    }
    teamSel.addEventListener('change', wsNewChannelMode);
    const who = el('input');
    who.id = 'nc-who';
    who.placeholder = 'bob@zolt.test, carol';
    who.autocomplete = 'off';
    const whoLabel = wsField('Members', who);
    whoLabel.id = 'nc-who-label';
    const hint = el('p', 'small dim', WS_NEWCHAN_HINT);
    hint.id = 'nc-hint';
    const err = el('div', 'err');
    err.id = 'nc-err';
    err.setAttribute('role', 'alert');
    const row = el('div', 'row');
    // A form: Enter in a field creates the channel, as its button does (once: the button is
    // disabled while it runs).
    const go = el('button', '', 'Create');
    go.type = 'submit';
    go.id = 'nc-go';
    row.append(wsButton('Cancel', 'ghost', () => d.close()), el('div', 'spacer'), go);
    const form = el('form');
    form.id = 'nc-form';
    form.addEventListener('submit', (e) => { e.preventDefault(); wsNewChannelGo(); });
    form.append(wsField('Name', name), wsField('Topic (optional)', topic), teamRow, kind, whoLabel, hint, err, row);
    d.append(form);
  }
  for (const id of ['nc-name', 'nc-topic', 'nc-who']) $(id).value = '';
  $('nc-err').textContent = '';
  // the workspaces' part of it: in which workspace
  void emit('new channel dialog drawn', team || null);
  wsNewChannelMode();
  if (!d.open) d.showModal();
  $('nc-name').focus();
}

// Public or private is a choice only for a channel of a workspace.
function wsNewChannelMode() {
  void emit('new channel workspace chosen', null);
  show('nc-kind', !!$('nc-team').value);
}

async function wsNewChannelGo() {
  const name = $('nc-name').value.replace(/^#+/, '').trim();
  const topic = $('nc-topic').value.trim();
  const accounts = wsParseAccounts($('nc-who').value);
  const err = $('nc-err');
  err.textContent = '';
  if (!name) { err.textContent = 'Give the channel a name.'; return; }
  const go = $('nc-go');
  go.disabled = true;
  // Under way until it answers (a lost answer is sent again meanwhile), never said as a failure.
  go.textContent = 'Creating #' + name + '\u2026';
  try {
    // Inside a workspace the workspace script creates it; it answers null for a channel outside.
    const make = service('createWorkspaceChannel');
    let id = make ? await make(name, topic, accounts) : null;
    if (id === null || id === undefined) {
      if (!accounts.length) { err.textContent = 'Add at least one member.'; return; }
      id = await invoke('channel_create', { accounts, name, topic });
    }
    $('dlg-ws-newchan').close();
    await refreshList();
    if (typeof id === 'string') await openConv(id);
  } catch (e) {
    err.textContent = errText(e);
  } finally {
    go.disabled = false;
    go.textContent = 'Create';
  }
}

/** @param {Zolt.ConversationInfo[]} list @param {string} query */
function wsChannelMatches(list, query) {
  const q = String(query || '').trim().toLowerCase().replace(/^#/, '');
  const collator = typeof Intl !== 'undefined' ? new Intl.Collator() : null;
  return list.filter(isChannel)
    .filter((c) => !q || String(c.title || '').toLowerCase().includes(q) || String(c.topic || '').toLowerCase().includes(q))
    .sort((a, b) => (a.archived ? 1 : 0) - (b.archived ? 1 : 0) || (collator ? collator.compare(a.title || '', b.title || '') : 0));
}

function wsBrowseOpen() {
  const d = wsRowsDialog('dlg-ws-browse', 'Channels', true);
  if (!$('br-q')) {
    const q = el('input');
    q.id = 'br-q';
    q.placeholder = 'Find a channel';
    q.autocomplete = 'off';
    q.addEventListener('input', wsBrowseRender);
    const ul = el('ul', 'chooser');
    ul.id = 'br-list';
    d.querySelector('.ws-body').append(q, ul);
  }
  $('br-q').value = '';
  $('dlg-ws-browse-err').textContent = '';
  wsBrowseRender();
  if (!d.open) d.showModal();
  $('br-q').focus();
}

function wsBrowseRender() {
  const ul = $('br-list');
  const query = $('br-q').value;
  const hits = wsChannelMatches(convs, query);
  ul.replaceChildren();
  if (!hits.length) {
    ul.append(el('li', 'faint', query.trim() ? 'No channel matches.' : 'You are not in any channel yet.'));
    return;
  }
  const act = async (/** @type {() => Promise<unknown>} */ run) => {
    $('dlg-ws-browse-err').textContent = '';
    try { await run(); } catch (e) { $('dlg-ws-browse-err').textContent = errText(e); return; }
    await refreshList();
    wsBrowseRender();
  };
  for (const c of hits) {
    const li = el('li', 'ws-chan');
    const top = el('div');
    top.append(el('span', 'mono', '#'), isolated(c.title || 'channel'));
    if (c.archived) top.append(el('span', 'tag', 'archived · read-only'));
    if (wsConvPrefs(c).hidden) top.append(el('span', 'tag', 'archived by you'));
    const sub = el('div', 'faint small');
    sub.append(c.topic ? isolated(c.topic) : 'No topic', ' · ' + wsPlural((c.members || []).length, 'member', 'members'));
    const btns = el('div', 'row');
    if (wsConvPrefs(c).hidden) btns.append(wsButton('Unarchive', 'ghost tight', () => act(() => wsConvSave(c, { hidden: false }))));
    if (c.archived) btns.append(wsButton('Unarchive for everyone', 'ghost tight', () => act(() => invoke('conv_set_archived', { conversation: c.id, archived: false }))));
    btns.append(wsButton('Open', 'tight', () => { $('dlg-ws-browse').close(); openConv(c.id); }));
    li.append(top, sub, btns);
    ul.append(li);
  }
}

/* ---------- conversation settings ---------- */

/** @param {() => Promise<unknown>} run */
async function cvDo(run) {
  const err = $('cv-err');
  err.textContent = '';
  try {
    await run();
  } catch (e) {
    err.textContent = errText(e);
    return false;
  }
  await refreshList();
  await renderChat();
  wsConvRender();
  return true;
}

/** @param {boolean} [toMembers] */
export function wsConvOpen(toMembers) {
  const d = $('dlg-conv');
  const c = convById(current);
  if (!d || !c) return;
  $('cv-err').textContent = '';
  $('cv-add').value = '';
  wsConvRender();
  if (!d.open) d.showModal();
  if (toMembers) $('cv-people').scrollIntoView({ block: 'start' });
}

/** @param {Zolt.ConversationInfo} c */
function wsAutoSection(c) {
  if (wsSystemOf(c)) return WS_SECTION_TITLES.systems;
  return isChannel(c) ? WS_SECTION_TITLES.channels : WS_SECTION_TITLES.direct;
}

function wsConvRender() {
  const c = convById(current);
  const d = $('dlg-conv');
  if (!c || !d) return;
  const p = wsConvPrefs(c);
  $('cv-title').replaceChildren(isolated(convName(c)));
  const ro = c.archived || !c.active;
  $('cv-name').value = c.title || '';
  $('cv-topic').value = c.topic || '';
  for (const id of ['cv-name', 'cv-rename', 'cv-topic', 'cv-topic-go', 'cv-add', 'cv-add-go']) $(id).disabled = ro;
  $('cv-archive').textContent = c.archived ? 'Unarchive' : 'Archive';
  $('cv-archive').disabled = !c.active;
  $('cv-archive-hint').textContent = c.archived ? 'Archived: read-only for everyone (no renaming either) until unarchived.' : 'Archiving makes it read-only for everyone.';
  $('cv-starred').checked = p.starred;
  $('cv-hidden').checked = p.hidden;
  const sel = $('cv-section');
  sel.replaceChildren();
  const auto = el('option', null, 'Automatic (' + wsAutoSection(c) + ')');
  auto.value = '';
  sel.append(auto);
  for (const s of (wsPrefs() && wsPrefsNow().sections) || []) {
    const o = el('option', null, s);
    o.value = s;
    sel.append(o);
  }
  sel.value = p.section !== null && wsPrefs() && (wsPrefsNow().sections || []).includes(p.section) ? p.section : '';
  const box = $('cv-people');
  box.replaceChildren();
  const teamOf = service('workspaceOf');
  const team = teamOf ? teamOf(c) : undefined;
  const removing = new Set((team && team.removing) || []);
  for (const m of c.members || []) {
    const row = el('div', 'person');
    const who = el('span', 'who mono');
    who.append(isolated(m));
    if (m === wsMe()) who.append(' (you)');
    row.append(who);
    // Being taken out of the workspace: this group does not have it yet.
    if (removing.has(m)) {
      const tag = el('span', 'tag removing', 'removing…');
      tag.title = 'Being removed from the workspace and its channels';
      row.append(tag);
    } else if (m !== wsMe() && c.active && !c.archived) {
      row.append(wsButton('Remove', 'danger tight', async () => {
        if (!(await askHere({ question: 'Remove ' + isolatedText(m) + ' from ' + isolatedText(convName(c)) + '? They keep what they already received.', yes: 'Remove', danger: true }))) return;
        await cvDo(() => invoke('remove_members', { conversation: c.id, accounts: [m] }));
      }));
    }
    box.append(row);
  }
  // the workspaces' channel section (its announcement setting)
  void emit('conversation settings drawn', c);
}

export function wsConvWire() {
  if (!$('dlg-conv') || $('dlg-conv').dataset.wired) return;
  $('dlg-conv').dataset.wired = '1';
  const conv = () => convById(current);
  $('cv-rename').addEventListener('click', () => {
    const c = conv();
    if (!c) return;
    const title = $('cv-name').value.trim().replace(/^#+/, '').trim();
    if (!title) { $('cv-err').textContent = 'A name cannot be empty.'; return; }
    cvDo(() => invoke('conv_rename', { conversation: c.id, title }));
  });
  $('cv-topic-go').addEventListener('click', () => {
    const c = conv();
    if (c) cvDo(() => invoke('conv_set_topic', { conversation: c.id, topic: $('cv-topic').value.trim() }));
  });
  $('cv-archive').addEventListener('click', async () => {
    const c = conv();
    if (!c) return;
    if (!c.archived && !(await askHere({ question: 'Archive ' + isolatedText(convName(c)) + ' for everyone? It becomes read-only until someone unarchives it.', yes: 'Archive for everyone' }))) return;
    cvDo(() => invoke('conv_set_archived', { conversation: c.id, archived: !c.archived }));
  });
  $('cv-starred').addEventListener('change', () => { const c = conv(); if (c) cvDo(() => wsConvSave(c, { starred: $('cv-starred').checked })); });
  $('cv-hidden').addEventListener('change', () => { const c = conv(); if (c) cvDo(() => wsConvSave(c, { hidden: $('cv-hidden').checked })); });
  $('cv-section').addEventListener('change', () => {
    const c = conv();
    if (c) cvDo(() => wsConvSave(c, { section: $('cv-section').value || null }));
  });
  $('cv-add-go').addEventListener('click', () => {
    const c = conv();
    const accounts = wsParseAccounts($('cv-add').value);
    if (c && accounts.length) cvDo(() => invoke('add_members', { conversation: c.id, accounts }));
  });
  $('cv-notify').addEventListener('click', () => { $('dlg-conv').close(); wsNotifyOpen(); });
  $('cv-pins').addEventListener('click', () => { $('dlg-conv').close(); wsPinsOpen(); });
  $('cv-close').addEventListener('click', () => $('dlg-conv').close());
}

/* ---------- pins ---------- */

async function wsPinsOpen() {
  const d = wsRowsDialog('dlg-ws-pins', 'Pinned messages', true);
  $('dlg-ws-pins-err').textContent = '';
  await wsPinsRender();
  if (!d.open) d.showModal();
}

async function wsPinsRender() {
  const conv = current;
  const c = convById(conv);
  if (!c || !conv) return;
  /** @type {Zolt.Message[]} */
  let list;
  try { list = await invoke('pinned_messages', { conversation: conv }); } catch (_) { list = []; }
  if (!Array.isArray(list)) list = [];
  const body = $('dlg-ws-pins').querySelector('.ws-body');
  const byId = new Map(list.map((m) => [m.id, m]));
  body.replaceChildren();
  const ids = (c.pins || []).length ? c.pins : list.map((m) => m.id);
  if (!ids.length) body.append(el('p', 'faint small', 'Nothing pinned yet.'));
  for (const id of ids) {
    const m = byId.get(id);
    const row = el('div', 'ws-pin');
    if (!m) {
      row.append(el('div', 'faint', 'Message not on this device'));
      body.append(row);
      continue;
    }
    const head = el('div', 'faint small mono');
    head.append(isolated(shortDev(m.from)), ' · ' + fmtTime(m.ts));
    const text = el('div', 'body', m.att ? (m.att.caption || m.att.name) : m.body);
    text.dir = 'auto';
    const btns = el('div', 'row');
    btns.append(wsButton('Show', 'ghost tight', () => {
      $('dlg-ws-pins').close();
      if (m.thread) wsThreadOpen(m.thread);
      else void showMessage(m.id);
    }));
    btns.append(wsButton('Unpin', 'ghost tight', async () => {
      $('dlg-ws-pins-err').textContent = '';
      try { await invoke('pin', { conversation: conv, message: m.id, on: false }); } catch (e) { $('dlg-ws-pins-err').textContent = errText(e); return; }
      await refreshList();
      if (current === conv) wsDecorateChat(convById(conv));
      wsRedrawMessages();
      await wsPinsRender();
    }));
    row.append(head, text, btns);
    body.append(row);
  }
}

/* ---------- notifications of one conversation ---------- */

function wsNotifyOpen() {
  const d = wsRowsDialog('dlg-ws-notify', 'Notifications');
  $('dlg-ws-notify-err').textContent = '';
  wsNotifyRender();
  if (!d.open) d.showModal();
}

/** @param {Partial<Zolt.ConvPrefs>} patch */
async function wsNotifyChange(patch) {
  const c = convById(current);
  if (!c) return;
  $('dlg-ws-notify-err').textContent = '';
  try {
    await wsConvSave(c, patch);
  } catch (e) {
    $('dlg-ws-notify-err').textContent = errText(e);
    return;
  }
  await refreshList();
  wsDecorateChat(convById(current));
  wsNotifyRender();
}

function wsNotifyRender() {
  const c = convById(current);
  if (!c) return;
  const p = wsConvPrefs(c);
  const body = $('dlg-ws-notify').querySelector('.ws-body');
  body.replaceChildren();
  const level = el('select');
  level.id = 'nt-level';
  const def = el('option', null, 'Default (' + WS_LEVEL_TEXTS[wsDefaultLevel(c)] + ')');
  def.value = '';
  level.append(def);
  for (const [k, t] of Object.entries(WS_LEVEL_TEXTS)) { const o = el('option', null, t); o.value = k; level.append(o); }
  level.value = p.notify || '';
  level.addEventListener('change', () => wsNotifyChange({ notify: /** @type {Zolt.ConvPrefs['notify']} */ (level.value || null) }));
  body.append(wsField('Notify me about', level));
  const muted = isMuted(c);
  const mute = el('select');
  mute.id = 'nt-mute';
  const none = el('option', null, muted ? 'Mute again…' : 'Not muted');
  none.value = '';
  mute.append(none);
  for (const [t, ms] of WS_MUTES) { const o = el('option', null, t); o.value = String(ms); mute.append(o); }
  const forever = el('option', null, 'Until I unmute');
  forever.value = 'forever';
  mute.append(forever);
  mute.addEventListener('change', () => {
    if (!mute.value) return;
    wsNotifyChange({ mute_until: mute.value === 'forever' ? WS_UNMUTED : Date.now() + Number(mute.value) });
  });
  body.append(wsField('Mute', mute));
  if (muted) {
    const line = el('div', 'small');
    line.id = 'nt-state';
    line.textContent = wsUntilUnmuted(p.mute_until) ? 'Muted until you unmute it.' : 'Muted until ' + fmtTime(p.mute_until) + '.';
    const un = wsButton('Unmute', 'ghost tight', () => wsNotifyChange({ mute_until: null }));
    un.id = 'nt-unmute';
    line.append(' ', un);
    body.append(line);
  }
  const others = wsOthers(c);
  if (others.length) body.append(el('h4', null, 'People'));
  for (const m of others) {
    const row = el('div', 'person');
    const who = el('span', 'who mono');
    who.append(isolated(m));
    const s = el('select');
    for (const [v, t] of [['default', 'Default'], ['always', 'Always'], ['never', 'Never']]) { const o = el('option', null, t); o.value = v; s.append(o); }
    s.value = p.people[m] || 'default';
    s.addEventListener('change', () => {
      const people = Object.assign({}, p.people);
      if (s.value === 'default') delete people[m];
      else people[m] = /** @type {'always' | 'never'} */ (s.value);
      wsNotifyChange({ people });
    });
    row.append(who, s);
    body.append(row);
  }
  const acct = wsButton('Notification settings of the account…', 'ghost tight', () => { $('dlg-ws-notify').close(); wsAcctOpen(); });
  body.append(acct);
}

/* ---------- notification settings of the account ---------- */


/** @param {string} text */
function wsHm(text) {
  const m = /^(\d{1,2}):(\d{2})$/.exec(String(text || '').trim());
  if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) return null;
  return Number(m[1]) * 60 + Number(m[2]);
}

/** @param {number} min */
function wsMinToHm(min) {
  return String(Math.floor(min / 60)).padStart(2, '0') + ':' + String(min % 60).padStart(2, '0');
}

/** @param {string} text */
function wsKeywords(text) {
  return String(text || '').split(/[,\n\r]+/).map((k) => k.trim()).filter((k) => k).slice(0, WS_KEYWORDS_MAX);
}

async function wsAcctOpen() {
  const d = wsRowsDialog('dlg-ws-acct', 'Notification settings', true);
  await wsLoad();
  $('dlg-ws-acct-err').textContent = '';
  dlgState.wsAcct = wsPrefs() ? { people: Object.assign({}, wsPrefsNow().people || {}), systems: JSON.parse(JSON.stringify(wsPrefsNow().systems || {})) } : null;
  dlgState.wsAcctBase = wsPrefs() ? JSON.parse(JSON.stringify(wsPrefs())) : null;
  wsAcctRender();
  if (!d.open) d.showModal();
}

/** @param {string} id @param {string} value */
function wsLevelSelect(id, value) {
  const s = el('select');
  s.id = id;
  for (const [k, t] of Object.entries(WS_LEVEL_TEXTS)) { const o = el('option', null, t); o.value = k; s.append(o); }
  s.value = value || 'all';
  return s;
}

function wsAcctRender() {
  const body = $('dlg-ws-acct').querySelector('.ws-body');
  body.replaceChildren();
  if (!wsPrefs() || !dlgState.wsAcct) { body.append(el('p', 'small', 'Not available yet: sign in first.')); return; }
  body.append(wsField('Direct messages', wsLevelSelect('na-direct', wsPrefsNow().default_direct)),
    wsField('Groups', wsLevelSelect('na-group', wsPrefsNow().default_group)),
    wsField('Channels', wsLevelSelect('na-channel', wsPrefsNow().default_channel)));
  body.append(el('h4', null, 'People'));
  const rules = el('div');
  rules.id = 'na-people';
  const addWho = el('input');
  addWho.id = 'na-person';
  addWho.placeholder = 'bob@zolt.test';
  const addRule = el('select');
  addRule.id = 'na-person-rule';
  for (const [v, t] of [['always', 'Always'], ['never', 'Never']]) { const o = el('option', null, t); o.value = v; addRule.append(o); }
  const addRow = el('div', 'row');
  addRow.append(addWho, addRule, wsButton('Add', 'ghost tight', () => {
    const acct = dlgState.wsAcct;
    if (acct) for (const a of wsParseAccounts(addWho.value)) acct.people[a] = /** @type {'always' | 'never'} */ (addRule.value);
    addWho.value = '';
    wsAcctPeopleRender();
  }));
  body.append(rules, addRow);
  wsAcctPeopleRender();
  const kw = el('textarea');
  kw.id = 'na-keywords';
  kw.rows = 2;
  kw.value = (wsPrefsNow().keywords || []).join(', ');
  body.append(wsField('Keywords (separated by commas)', kw));
  const dnd = el('input');
  dnd.type = 'checkbox';
  dnd.id = 'na-dnd';
  dnd.checked = !!wsPrefsNow().dnd;
  const from = el('input');
  from.type = 'time';
  from.id = 'na-from';
  const quietHours = wsPrefsNow().dnd;
  from.value = quietHours ? wsMinToHm(quietHours.start_min) : '22:00';
  const to = el('input');
  to.type = 'time';
  to.id = 'na-to';
  to.value = quietHours ? wsMinToHm(quietHours.end_min) : '07:00';
  const except = el('input');
  except.id = 'na-except';
  except.value = quietHours ? (quietHours.except || []).join(', ') : '';
  const quiet = el('label', 'check');
  quiet.append(dnd, ' Quiet hours');
  body.append(quiet, wsField('From', from), wsField('To', to), wsField('Still notify me about', except));
  body.append(el('h4', null, 'Systems'));
  const sys = el('div');
  sys.id = 'na-systems';
  body.append(sys);
  wsAcctSystemsRender();
  const save = wsButton('Save', '', () => wsAcctSave());
  save.id = 'na-save';
  body.append(save);
}

// The account's rules of the dialog's working copy, drawn alone so the rest of the form keeps what was typed.
function wsAcctPeopleRender() {
  const rules = $('na-people');
  rules.replaceChildren();
  const acct = dlgState.wsAcct;
  if (!acct) return;
  const entries = Object.entries(acct.people).filter(([, v]) => v === 'always' || v === 'never');
  if (!entries.length) rules.append(el('p', 'faint small', 'No rules: everyone follows the conversation\'s level.'));
  for (const [account, v] of entries) {
    const row = el('div', 'person');
    const who = el('span', 'who mono');
    who.append(isolated(account));
    row.append(who, el('span', 'small', v === 'always' ? 'Always' : 'Never'),
      wsButton('Remove', 'ghost tight', () => { delete acct.people[account]; wsAcctPeopleRender(); }));
    rules.append(row);
  }
}

function wsAcctSystemsRender() {
  const sys = $('na-systems');
  sys.replaceChildren();
  const acct = dlgState.wsAcct;
  if (!acct) return;
  const grants = Object.entries(acct.systems);
  if (!grants.length) sys.append(el('p', 'faint small', 'No systems allowed.'));
  for (const [account, g] of grants) {
    const row = el('div', 'person');
    const who = el('span', 'who');
    who.append(isolated(g.label || account), ' ', el('span', 'mono faint small', account));
    const n = el('input');
    n.type = 'checkbox';
    n.checked = g.notify !== false;
    n.addEventListener('change', () => { acct.systems[account].notify = n.checked; });
    const nl = el('label', 'check');
    nl.append(n, ' Notify');
    row.append(who, nl, wsButton('Revoke', 'ghost tight danger', async () => {
      if (!(await askHere({ question: 'Revoke ' + isolatedText(g.label || account) + '? Its task requests will show as plain text, without buttons.', yes: 'Revoke', danger: true }))) return;
      try { await invoke('revoke_system', { account }); } catch (e) { $('dlg-ws-acct-err').textContent = errText(e); return; }
      delete acct.systems[account];
      await wsLoad();
      wsAcctSystemsRender();
    }));
    sys.append(row);
  }
}

// What the person changed in the dialog, as a patch over a fresh copy of the record.
/**
 * @param {Zolt.WorkspacePrefs} base
 * @param {{ default_direct: string, default_group: string, default_channel: string, people: PeopleRules, keywords: string[], dnd: Zolt.Dnd | null, systems: { [account: string]: Zolt.SystemGrant } }} form
 * @returns {(fresh: Zolt.WorkspacePrefs) => Partial<Zolt.WorkspacePrefs>}
 */
function wsAcctPatch(base, form) {
  /** @type {{ [k: string]: any }} */
  const patch = {};
  const same = (/** @type {unknown} */ a, /** @type {unknown} */ b) => JSON.stringify(a) === JSON.stringify(b);
  for (const k of /** @type {Array<'default_direct' | 'default_group' | 'default_channel'>} */ (['default_direct', 'default_group', 'default_channel'])) if (form[k] !== (base[k] || 'all')) patch[k] = form[k];
  if (!same(form.people, base.people || {})) patch.people = form.people;
  if (!same(form.keywords, base.keywords || [])) patch.keywords = form.keywords;
  if (!same(form.dnd, base.dnd || null)) patch.dnd = form.dnd;
  const notifyChanged = Object.entries(form.systems).filter(([a, g]) => !base.systems || !base.systems[a] || (base.systems[a].notify !== false) !== (g.notify !== false));
  const revoked = Object.keys(base.systems || {}).filter((a) => !(a in form.systems));
  return (fresh) => {
    const out = Object.assign({}, patch);
    if (patch.people) {
      // Rules added or removed here, over the rules as they stand now.
      const people = Object.assign({}, fresh.people || {});
      for (const a of Object.keys(base.people || {})) if (!(a in form.people)) delete people[a];
      for (const [a, v] of Object.entries(form.people)) if ((base.people || {})[a] !== v) people[a] = v;
      out.people = people;
    }
    if (notifyChanged.length || revoked.length) {
      const systems = JSON.parse(JSON.stringify(fresh.systems || {}));
      for (const [a, g] of notifyChanged) if (systems[a]) systems[a].notify = g.notify !== false;
      for (const a of revoked) delete systems[a];
      out.systems = systems;
    }
    return out;
  };
}

async function wsAcctSave() {
  if (!wsPrefs() || !dlgState.wsAcct || !dlgState.wsAcctBase) return;
  const err = $('dlg-ws-acct-err');
  err.textContent = '';
  let dnd = null;
  if ($('na-dnd').checked) {
    const start = wsHm($('na-from').value);
    const end = wsHm($('na-to').value);
    if (start === null || end === null) { err.textContent = 'Quiet hours are times like 22:00.'; return; }
    dnd = { start_min: start, end_min: end, except: wsParseAccounts($('na-except').value) };
  }
  const form = {
    default_direct: $('na-direct').value, default_group: $('na-group').value, default_channel: $('na-channel').value,
    people: dlgState.wsAcct.people, keywords: wsKeywords($('na-keywords').value), dnd, systems: dlgState.wsAcct.systems,
  };
  const patch = wsAcctPatch(dlgState.wsAcctBase, form);
  try {
    await wsSave(patch);
  } catch (e) {
    err.textContent = errText(e);
    return;
  }
  $('dlg-ws-acct').close();
  if (current) wsDecorateChat(convById(current));
}

/* ---------- sidebar sections ---------- */

function wsSectionsOpen() {
  const d = wsRowsDialog('dlg-ws-sections', 'Sidebar sections');
  $('dlg-ws-sections-err').textContent = '';
  wsSectionsRender();
  if (!d.open) d.showModal();
}

/** @param {string[]} sections */
async function wsSectionsSave(sections) {
  $('dlg-ws-sections-err').textContent = '';
  try {
    await wsSave({ sections });
  } catch (e) {
    $('dlg-ws-sections-err').textContent = errText(e);
    return;
  }
  wsSectionsRender();
  refreshList();
}

// The list with a new section added, or the refusal's text.
/** @param {string[]} sections @param {string} name */
function wsSectionAdd(sections, name) {
  const n = String(name || '').trim();
  if (!n) return { error: null };
  const builtIn = Object.values(WS_SECTION_TITLES).map((t) => t.toLowerCase());
  if (sections.includes(n) || builtIn.includes(n.toLowerCase())) return { error: 'That section already exists.' };
  return { sections: [...sections, n] };
}

function wsSectionsRender() {
  const body = $('dlg-ws-sections').querySelector('.ws-body');
  body.replaceChildren();
  const list = (wsPrefs() && wsPrefsNow().sections) || [];
  const ul = el('ul', 'chooser');
  ul.id = 'sc-list';
  if (!list.length) ul.append(el('li', 'faint', 'No sections yet.'));
  list.forEach((s, i) => {
    const li = el('li');
    li.append(isolated(s), el('span', 'spacer'));
    const up = wsButton('↑', 'ghost tight', () => { const l = [...list]; [l[i - 1], l[i]] = [l[i], l[i - 1]]; wsSectionsSave(l); });
    up.disabled = i === 0;
    const down = wsButton('↓', 'ghost tight', () => { const l = [...list]; [l[i + 1], l[i]] = [l[i], l[i + 1]]; wsSectionsSave(l); });
    down.disabled = i === list.length - 1;
    li.append(up, down, wsButton('Delete', 'ghost tight danger', () => wsSectionsSave(list.filter((x) => x !== s))));
    ul.append(li);
  });
  const name = el('input');
  name.id = 'sc-name';
  name.maxLength = 40;
  name.placeholder = 'New section';
  const add = wsButton('Add', 'ghost tight', () => {
    const r = wsSectionAdd(list, name.value);
    if (r.error) { $('dlg-ws-sections-err').textContent = r.error; return; }
    if (r.sections) wsSectionsSave(r.sections);
  });
  add.id = 'sc-add';
  const row = el('div', 'row');
  row.append(name, add);
  body.append(ul, row);
}

/* ---------- the settings panel ---------- */

function wsMeRender() {
  let sect = $('me-ws');
  if (!sect) {
    sect = el('div', 'sect');
    sect.id = 'me-ws';
    const box = el('input');
    box.type = 'checkbox';
    box.id = 'me-ws-on';
    const l = el('label', 'check');
    l.append(box, ' Channels view');
    const sections = wsButton('Sidebar sections…', 'ghost', () => { $('dlg-me').close(); wsSectionsOpen(); });
    sections.id = 'me-ws-sections';
    const notes = wsButton('Notification settings…', 'ghost', () => { $('dlg-me').close(); wsAcctOpen(); });
    notes.id = 'me-ws-notify';
    const row = el('div', 'row');
    row.id = 'me-ws-row';
    row.append(sections, notes);
    sect.append(el('h4', null, 'Workspaces'), l, row);
    const rich = $('me-rich');
    rich.parentNode.insertBefore(sect, rich.nextSibling);
    box.addEventListener('change', () => wsSwitch(box));
  }
  const box = $('me-ws-on');
  box.checked = wsOn();
  box.disabled = !wsPrefs();
  show('me-ws-sections', wsOn());
}

/** @param {HTMLInputElement} box */
async function wsSwitch(box) {
  const on = box.checked;
  try {
    await wsSave({ enabled: on });
  } catch (e) {
    box.checked = !on;
    alertBox(errText(e));
    return;
  }
  if (!on) wsThreadClose();
  show('me-ws-sections', on);
  await refreshList();
  if (current) await renderChat();
}

/* ---------- systems in the safety panel ---------- */


/** @param {string} account @param {Zolt.Contact | undefined} contact @param {boolean} changed */
function wsSafetyRender(account, contact, changed) {
  const box = $('sf-system');
  if (!box) return;
  dlgState.wsSafetyWho = account;
  box.replaceChildren();
  if (!wsPrefs()) { show(box, false); return; }
  show(box, true);
  const grant = wsPrefsNow().systems && wsPrefsNow().systems[account];
  const verified = !!(contact && contact.verified) && !changed;
  const text = el('p', 'small');
  const err = el('div', 'err');
  err.id = 'sf-sys-err';
  err.setAttribute('role', 'alert');
  const name = account.includes('@') ? account.slice(0, account.indexOf('@')) : account;
  if (grant && verified) {
    text.append('Allowed as the system "', isolated(grant.label || account), '" since ' + fmtTime(grant.granted) + ': its task requests show answer buttons.');
  } else if (grant) {
    text.textContent = 'Allowed as a system, but suspended: ' + (changed ? 'its keys changed' : 'it is no longer verified') + '. Compare safety numbers and mark it verified again.';
  } else if (verified) {
    text.textContent = 'Let this account send you task requests with answer buttons (for example a build server asking to approve a deploy). Only allow accounts you run or trust.';
  } else {
    text.textContent = 'Only a verified contact can be allowed as a system: compare the safety number above first and mark it verified. Until then its task requests show as plain text.';
  }
  box.append(el('h4', null, 'System'), text);
  const after = async () => {
    await wsLoad();
    await openSafety(account, true);
    await refreshList();
    wsRedrawMessages();
  };
  if (!grant) {
    const label = el('input');
    label.id = 'sf-sys-label';
    label.setAttribute('aria-label', 'Name of the system');
    label.maxLength = 40;
    label.value = name;
    const go = wsButton('Allow as system', 'ghost', async () => {
      err.textContent = '';
      try { await invoke('grant_system', { account, label: label.value.trim() || name }); } catch (e) { err.textContent = errText(e); return; }
      await after();
    });
    go.id = 'sf-sys-grant';
    go.disabled = !verified;
    if (!verified) go.title = 'Verify this contact first';
    const row = el('div', 'row');
    row.append(label, go);
    box.append(row);
  } else {
    const n = el('input');
    n.type = 'checkbox';
    n.id = 'sf-sys-notify';
    n.checked = grant.notify !== false;
    n.addEventListener('change', async () => {
      err.textContent = '';
      try {
        await wsSave((fresh) => {
          const systems = JSON.parse(JSON.stringify(fresh.systems || {}));
          if (systems[account]) systems[account].notify = n.checked;
          return { systems };
        });
      } catch (e) { err.textContent = errText(e); n.checked = !n.checked; }
    });
    const nl = el('label', 'check');
    nl.append(n, ' Notify me about its task requests');
    const rev = wsButton('Revoke', 'ghost danger', async () => {
      if (!(await askHere({ question: 'Revoke ' + isolatedText(grant.label || account) + ' as a system? Its task requests will show as plain text, without buttons.', yes: 'Revoke', danger: true }))) return;
      err.textContent = '';
      try { await invoke('revoke_system', { account }); } catch (e) { err.textContent = errText(e); return; }
      await after();
    });
    rev.id = 'sf-sys-revoke';
    box.append(nl, rev);
  }
  box.append(err);
}

whenParsed(wsConvWire);

// What the sidebar's, the chat's and the workspaces' buttons open, and the dialogs drawn again as
// what they show changes.
provide('newChannel', wsNewChannel);
provide('browseChannels', wsBrowseOpen);
provide('editSections', wsSectionsOpen);
provide('conversationSettings', wsConvOpen);
provide('openPins', wsPinsOpen);
provide('openNotifications', wsNotifyOpen);
provide('runConversationChange', cvDo);
provide('parseAccounts', wsParseAccounts);
on('workspace prefs changed', () => {
  const acct = $('dlg-ws-acct');
  if (acct && acct.open) wsAcctRender();
  const me = $('dlg-me');
  if (me && me.open) wsMeRender();
});
on('pins changed', () => {
  const d = $('dlg-ws-pins');
  return d && d.open ? wsPinsRender() : undefined;
});
on('safety drawn', ({ account, contact, changed }) => wsSafetyRender(account, contact, changed));
on('device dialog drawn', () => wsMeRender());
