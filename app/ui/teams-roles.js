// What depends on workspace roles: the role line, rules, bans, settings, icon and audit log of the
// workspace page, the channel section of the conversation dialog, the announcement banner and
// composer of a channel, and edit and delete for everyone on messages. It carries a copy of the
// role rules so the page never offers what a role does not allow; the backend checks every change
// again. Its edit dialog is added to the document when it loads.
import { convById, current, me, teamConvs, teamPageId, teams } from './store.js';
import { $, announce, el, errText, fmtTime, isAndroid, isolated, isolatedText, shortDev, show } from './app.js';
import { askHere, invoke } from './backend.js';
import { asBytes, READ_WINDOW, resizeJpeg, toast } from './rich-base.js';
import { refreshList } from './list.js';
import { on, provide, service } from './events.js';
import { patchMessages } from './chat.js';
import { canCreateAny, canInvite, enforced, grantable, isTeamAdmin, myAccount, myRole, pageTeam, rank, ROLE_LABEL, ROLE_RANK, roleOf, teamBadgeFill, teamById, teamChrome, teamIconUrl, teamNote, teamPageRender, teamsLoad, tpDo, wsOn } from './teams.js';

// The settings as the page sends them: the icon is never part of it.
/** @param {string} invite @param {string} pub @param {string} priv @param {string} ttl @param {string[]} defaults */
export function settingsOf(invite, pub, priv, ttl, defaults) {
  return { invite, create_public: pub, create_private: priv, default_ttl: ttl === '' ? null : Number(ttl), default_channels: defaults };
}
// The audit entries shown: the newest 200, newest first.
/** @param {unknown} entries @returns {Zolt.AuditEntry[]} */
export function auditShown(entries) { return (Array.isArray(entries) ? entries : []).slice(-200).reverse(); }

const rolesState = {
  /** @type {{ conversation: string, id: string } | null} the message the edit dialog is about */
  editing: null,
  // The settings form keeps unsaved edits through renders of the same workspace.
  /** @type {string | null} */
  settingsFor: null,
  settingsDirty: false,
};
const teamAlerts = new Map();

/** @param {string} team @param {Blob} blob */
export async function teamIconFromBlob(team, blob) {
  const resize = resizeJpeg;
  let data = null;
  try { data = resize ? await resize(blob, 96, 40960) : null; } catch (_) { data = null; }
  if (!data) throw new Error('could not process that picture');
  await invoke('team_set_icon', { team, data });
  await teamsLoad();
  teamChrome();
}

/* ---------- the workspace page ---------- */


/** @param {Zolt.TeamInfo} t */
function rolesPageRender(t) {
  teamBadgeFill($('tp-badge'), t);
  const admin = isTeamAdmin(t);
  const roles = enforced(t);
  $('tp-role').textContent = 'You: ' + ROLE_LABEL[myRole(t)];
  show('tp-role', roles);
  const group = (teamConvs || []).find((c) => c.id === t.id);
  const alert = teamAlerts.get(t.id) || (group && group.alert) || '';
  $('tp-alert').textContent = alert ? '⚠ ' + alert : '';
  show('tp-alert', !!alert);
  $('tp-rules').textContent = !roles
    ? 'Made before roles: everyone here can invite and remove people, rename the workspace and create channels. Every change shows who made it.'
    : myRole(t) === 'guest'
      ? 'You are a guest: you see only the channels you were added to.'
      : 'Owners and admins manage people, roles and settings. '
        + ((t.settings && t.settings.invite) === 'admins' ? 'Only admins invite people.' : 'Everyone except guests can invite people.');
  show('tp-invite-sect', canInvite(t));
  show('tp-add-role', admin);
  if (!admin) $('tp-add-role').value = 'member';
  const mayName = !roles || admin;
  $('tp-name').disabled = !mayName;
  $('tp-topic').disabled = !mayName;
  show('tp-save', mayName);
  $('tp-name-note').textContent = mayName ? '' : 'Only admins rename the workspace.';
  show('tp-newchan', canCreateAny(t) && !!service('newChannel'));
  const banned = t.banned || [];
  show('tp-banned-sect', admin && banned.length > 0);
  const ul = $('tp-banned');
  ul.replaceChildren();
  for (const account of banned) {
    const li = el('li', 'row');
    li.append(isolated(account), el('div', 'spacer'));
    const b = el('button', 'ghost small', 'Unban');
    b.type = 'button';
    b.setAttribute('aria-label', 'Unban ' + account);
    b.addEventListener('click', () => tpDo(() => invoke('team_ban', { team: t.id, account, on: false })));
    li.append(b);
    ul.append(li);
  }
  settingsRender(t);
  show('tp-audit-sect', admin);
  if (admin) auditRender(t);
}


/** @param {Zolt.TeamInfo} t */
function settingsRender(t) {
  const admin = isTeamAdmin(t);
  show('tp-settings-sect', admin);
  if (!admin) return;
  if (rolesState.settingsFor !== t.id || !rolesState.settingsDirty) {
    rolesState.settingsFor = t.id;
    rolesState.settingsDirty = false;
    const s = t.settings || /** @type {Partial<Zolt.TeamSettings>} */ ({});
    $('tp-set-invite').value = s.invite || 'everyone';
    $('tp-set-public').value = s.create_public || 'everyone';
    $('tp-set-private').value = s.create_private || 'everyone';
    $('tp-set-ttl').value = s.default_ttl ? String(s.default_ttl) : '';
    const box = $('tp-set-defaults');
    box.replaceChildren();
    const defaults = Array.isArray(s.default_channels) ? s.default_channels : [];
    for (const ch of (t.channels || []).filter((/** @type {Zolt.ChannelView} */ c) => c.public && !c.archived)) {
      const label = el('label', 'check');
      const cb = el('input');
      cb.type = 'checkbox';
      cb.value = ch.id;
      cb.checked = defaults.length ? defaults.includes(ch.id) : !!ch.default;
      cb.addEventListener('change', () => { rolesState.settingsDirty = true; });
      label.append(cb, ' #', isolated(ch.name));
      box.append(label);
    }
  }
  const prev = $('tp-icon-prev');
  prev.replaceChildren();
  const badge = el('span', 'team-badge lg');
  teamBadgeFill(badge, t);
  prev.append(badge);
  show('tp-icon-remove', !!(t.settings && t.settings.icon));
}

async function settingsSave() {
  const t = pageTeam();
  if (!t) return;
  rolesState.settingsDirty = false;
  const defaults = [...$('tp-set-defaults').querySelectorAll('input[type=checkbox]')].filter((c) => c.checked).map((c) => c.value);
  const settings = settingsOf($('tp-set-invite').value, $('tp-set-public').value, $('tp-set-private').value, $('tp-set-ttl').value, defaults);
  const save = async () => {
    try { await invoke('team_set_settings', { team: t.id, settings }); } catch (e) {
      rolesState.settingsDirty = true;  // the redraw after a refusal keeps what the person chose
      throw e;
    }
  };
  if (await tpDo(save)) teamNote('Workspace settings saved.');
}

async function iconChange() {
  const t = pageTeam();
  if (!t) return;
  $('tp-err').textContent = '';
  try {
    const staged = await invoke('attachment_pick');
    if (!staged) return;
    const parts = [];
    let offset = 0;
    const windowBytes = typeof READ_WINDOW === 'number' ? READ_WINDOW : 2 * 1024 * 1024;
    while (offset < staged.size) {
      const chunk = await invoke('attachment_staged_read', { token: staged.token, offset, len: windowBytes });
      const bytes = chunk instanceof ArrayBuffer ? new Uint8Array(chunk) : asBytes(chunk);
      if (!bytes || !bytes.length) break;
      parts.push(bytes);
      offset += bytes.length;
    }
    invoke('attachment_unstage', { token: staged.token }).catch(() => {});
    await teamIconFromBlob(t.id, new Blob(/** @type {BlobPart[]} */ (parts), { type: staged.mime || '' }));
    await teamPageRender();
  } catch (e) {
    $('tp-err').textContent = errText(e);
  }
}

// The name of a channel of the workspace, from its view or the conversation list; '' unknown.
/** @param {Zolt.TeamInfo} t @param {string} id */
function channelName(t, id) {
  const row = (t.channels || []).find((/** @type {Zolt.ChannelView} */ c) => c.id === id);
  if (row && row.name) return row.name;
  const c = convById(id);
  return c && c.title ? c.title : '';
}

/** @param {Zolt.TeamInfo} t */
async function auditRender(t) {
  const ul = $('tp-audit');
  ul.replaceChildren();
  let list;
  try {
    list = await invoke('team_audit', { team: t.id });
  } catch (e) {
    if (teamPageId !== t.id) return;
    ul.replaceChildren(el('li', 'err', errText(e)));
    return;
  }
  if (teamPageId !== t.id) return;
  const shown = auditShown(list);
  const frag = document.createDocumentFragment();
  for (const a of shown) {
    const li = el('li', 'au-' + String(a.action || '').replace(/[^a-z0-9_-]/gi, ''));
    if (a.action === 'unauthorised') li.classList.add('warn');
    const who = el('b');
    who.append(isolated(a.by));
    li.append(fmtTime(a.ts) + ' ', who, ' ', isolated(a.detail));
    // A change of one channel says which: the entry holds the channel's id.
    const channel = a.conversation && a.conversation !== t.id ? channelName(t, a.conversation) : '';
    if (channel) li.append(' (#', isolated(channel), ')');
    frag.append(li);
  }
  if (!shown.length) frag.append(el('li', 'dim', 'Nothing yet.'));
  ul.replaceChildren(frag);
}

// What a screen reader hears once a role is changed.
/** @param {string} account @param {string} teamName @param {string} to */
function roleDone(account, teamName, to) {
  const who = isolatedText(account);
  const where = isolatedText(teamName);
  if (to === 'transfer') return who + ' is now the owner of ' + where + ', and you are an admin.';
  /** @type {Record<string, string>} */
  const as = { owner: 'an owner', admin: 'an admin', member: 'a member', guest: 'a guest' };
  return who + ' is now ' + (as[to] || to) + ' of ' + where + '.';
}

// What the page asks before it changes another person's role, in the words of what changes.
/** @param {string} account @param {string} teamName @param {string} from @param {string} to */
function roleQuestion(account, teamName, from, to) {
  const who = isolatedText(account);
  const where = isolatedText(teamName);
  if (to === 'transfer') return 'Make ' + who + ' the owner of ' + where + '? You become an admin.';
  if (to === 'owner') return 'Make ' + who + ' an owner of ' + where + '? Owners can do everything, including removing you.';
  if (to === 'admin') return 'Make ' + who + ' an admin of ' + where + '? Admins manage its people, roles and settings.';
  if (to === 'guest') return 'Make ' + who + ' a guest of ' + where + '? Guests see only the channels they are added to.';
  return 'Make ' + who + ' a member of ' + where + '?' + (rank(from) > rank(to) ? ' They no longer manage its people, roles and settings.'
    : rank(from) < rank(to) ? ' Members can join its public channels.' : '');
}

/** @param {Zolt.TeamInfo} t @param {{ account: string }} m @param {HTMLElement} row */
function rolesPersonRow(t, m, row) {
  const account = m.account;
  const role = roleOf(t, account);
  const spacer = row.querySelector('.spacer');
  if (enforced(t) && role !== 'member') {
    const tag = el('span', 'tag role-' + role, ROLE_LABEL[role] || role);
    row.insertBefore(tag, spacer || null);
  }
  if (account === myAccount()) return;
  const roles = grantable(t, account, myAccount());
  if (!roles.length) return;
  const sel = el('select', 'tp-rolesel');
  sel.setAttribute('aria-label', 'Role of ' + account);
  // A role that is not one to choose shows as nothing, and the list holds no empty entry.
  if (!roles.includes(role)) {
    const none = el('option', null, '');
    none.value = '';
    none.disabled = true;
    none.hidden = true;
    sel.append(none);
  }
  for (const r of roles) { const o = el('option', null, ROLE_LABEL[r]); o.value = r; sel.append(o); }
  if (myRole(t) === 'owner') { const o = el('option', null, 'Owner, and I step down to admin'); o.value = 'transfer'; sel.append(o); }
  const former = roles.includes(role) ? role : '';
  sel.value = former;
  // A key on the closed choice only moves what it shows: the role changes on Enter there, or on
  // a pick from its opened list (a click, or Enter in the list), and always after a question.
  let keyed = false;
  let asking = false;
  const commit = async () => {
    const v = sel.value;
    if (!v || v === former) { sel.value = former; return; }
    // the rows may be drawn again while the question is open: this person's choice as it is now
    const label = sel.getAttribute('aria-label');
    const shown = () => (sel.isConnected ? sel
      : /** @type {HTMLSelectElement | undefined} */ ([...document.querySelectorAll('#tp-people select.tp-rolesel')].find((s) => s.getAttribute('aria-label') === label)));
    asking = true;
    const yes = await askHere({ question: roleQuestion(account, t.name, former || role, v), yes: v === 'transfer' ? 'Make them the owner' : 'Change the role', danger: v === 'transfer', back: shown });
    asking = false;
    const now = shown();
    if (!yes) { if (now) now.value = former; return; }
    // the redraw that follows keeps the focus on this person's choice
    if (now) now.dataset.done = '1';
    const ok = await tpDo(() => (v === 'transfer'
      ? invoke('team_transfer', { team: t.id, account })
      : invoke('team_set_role', { team: t.id, account, role: v })));
    if (!ok && now && now.isConnected) { now.value = former; delete now.dataset.done; }
    if (ok) announce(roleDone(account, t.name, v));
  };
  // a role only moved to and left without Enter was not given: the choice shows the role held
  sel.addEventListener('blur', () => { if (!asking && !sel.dataset.done) sel.value = former; });
  sel.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); void commit(); return; }
    if (e.key === 'Escape' && sel.value !== former) { e.preventDefault(); e.stopPropagation(); sel.value = former; return; }
    keyed = true;
    setTimeout(() => { keyed = false; }, 0);
  });
  sel.addEventListener('change', () => { if (!keyed) void commit(); });
  row.insertBefore(sel, spacer ? spacer.nextSibling : null);
}

/* ---------- channels ---------- */

/** @param {Zolt.ConversationInfo | null | undefined} c */
export function chanEntry(c) {
  if (!c || !c.team) return null;
  const t = teams.find((x) => x.id === c.team);
  if (!t || !enforced(t)) return null;
  return (t.channels || []).find((ch) => ch.id === c.id) || null;
}
/** @param {Zolt.ConversationInfo | null | undefined} c */
export function isChanAdmin(c) { const e = chanEntry(c); return !!(e && e.admin); }
/** @param {Zolt.ConversationInfo | null | undefined} c */
export function canPostIn(c) { const e = chanEntry(c); return !e || e.posting !== 'admins' || !!e.admin; }

/** @param {Zolt.ConversationInfo} c */
function rolesConvSettings(c) {
  const sect = $('cv-team-sect');
  const e = chanEntry(c);
  if (!sect) return;
  show(sect, !!e);
  if (!e) return;
  const may = !!e.admin && !c.archived && c.active !== false;
  if ($('cv-public')) { $('cv-public').value = c.public ? 'public' : 'private'; $('cv-public').disabled = !may; }
  if ($('cv-posting')) { $('cv-posting').value = e.posting || 'everyone'; $('cv-posting').disabled = !may; }
  if ($('cv-chadmin-add')) $('cv-chadmin-add').disabled = !may;
  if ($('cv-chadmin-go')) $('cv-chadmin-go').disabled = !may;
  if ($('cv-team-note')) {
    const t = teamById(c.team);
    // A rule change this device keeps until the others have it.
    $('cv-team-note').textContent = (e.admin ? 'You are an admin of this channel.' : 'Only this channel\'s admins and the workspace\'s admins change these.')
      + (t && t.unsent > 0 ? ' Changes: saved on this device, not sent yet.' : '');
  }
  if ($('cv-archive')) $('cv-archive').disabled = !(e.admin && c.active !== false);
  if (!e.admin && $('cv-people')) for (const b of [...$('cv-people').querySelectorAll('button.danger')]) b.remove();
}

/** @param {() => Promise<void>} fn */
function cvRun(fn) {
  const run = service('runConversationChange');
  return run ? run(fn) : fn().catch(() => {});
}

function wireConvSettings() {
  const pub = $('cv-public');
  if (pub) pub.addEventListener('change', () => cvRun(async () => {
    if (!current) return;
    await invoke('channel_set_public', { channel: current, public: pub.value === 'public' });
    await teamsLoad();
  }));
  const posting = $('cv-posting');
  if (posting) posting.addEventListener('change', () => cvRun(async () => {
    if (!current) return;
    await invoke('channel_set_posting', { channel: current, posting: posting.value });
    await teamsLoad();
  }));
  const go = $('cv-chadmin-go');
  if (go) go.addEventListener('click', () => {
    const parse = service('parseAccounts');
    const first = parse ? parse($('cv-chadmin-add').value)[0] : null;
    if (!first || !current) return;
    const channel = current;
    cvRun(async () => {
      await invoke('channel_set_admin', { channel, account: first, on: true });
      $('cv-chadmin-add').value = '';
      await teamsLoad();
    });
  });
}

/** @param {Zolt.ConversationInfo} c */
function teamDecorateChat(c) {
  const e = chanEntry(c);
  const announce = !!(e && e.posting === 'admins');
  if (announce && !canPostIn(c) && c.active !== false && !c.archived) {
    show('tm-announce', true);
    show('composer', false);
  } else {
    show('tm-announce', false);
  }
  if (announce && wsOn()) {
    $('chat-members').textContent = '📣 Announcements' + (c.topic ? ' · ' + c.topic : '');
  }
}

/* ---------- messages ---------- */

/** @param {HTMLElement} li @param {Zolt.Message} m */
function teamDecorateMessage(li, m) {
  if (!m || m.system) return;
  const when = li.querySelector('.when');
  if (m.deleted) {
    li.classList.add('deleted');
    for (const sel of ['.body', '.att', '.att-cap', '.reacts', '.quote', '.task', '.task-card']) for (const n of [...li.querySelectorAll(sel)]) n.remove();
    const by = m.deleted_by && m.deleted_by !== shortDev(m.from) ? ' by ' + m.deleted_by : '';
    const note = el('div', 'del', 'This message was deleted' + by + '.');
    li.insertBefore(note, when || null);
  } else if (m.edited) {
    const mark = el('span', 'edited', ' (edited)');
    mark.title = 'Edited ' + fmtTime(m.edited);
    if (when) when.prepend(mark, ' ');
    else li.append(mark);
  }
}

/** @param {Zolt.Message} m @returns {Zolt.MenuItem[]} */
function editItems(m) {
  if (!m || m.system || m.deleted) return [];
  const c = convById(current);
  if (!c || c.active === false || c.archived) return [];
  /** @type {Zolt.MenuItem[]} */
  const out = [];
  if (m.mine && !m.att && !m.request) out.push(['Edit', () => openEdit(c.id, m)]);
  if (m.mine) out.push(['Delete for everyone', () => deleteForAll(c.id, m, true)]);
  else if (isChanAdmin(c)) out.push(['Delete for everyone (moderate)', () => deleteForAll(c.id, m, false)]);
  return out;
}


/** @param {string} conversation @param {Zolt.Message} m */
function openEdit(conversation, m) {
  rolesState.editing = { conversation, id: m.id };
  const ta = $('ed-text');
  ta.value = String(m.body || '');
  $('ed-err').textContent = '';
  $('dlg-edit').showModal();
  ta.focus();
  ta.select();
}

// Workspace mode's thread pane drawn again, when one is open.
function redrawThread() {
  const f = service('redrawThread');
  if (f) void f();
}

/** @param {string} id */
function redrawAfterChange(id) {
  patchMessages([id], { force: true });
  redrawThread();
}

async function saveEdit() {
  if (!rolesState.editing) return;
  const text = $('ed-text').value;
  if (!text.trim()) return;
  const go = $('ed-save');
  go.disabled = true;
  const { conversation, id } = rolesState.editing;
  try {
    await invoke('message_edit', { conversation, message: id, text });
    $('dlg-edit').close();
    redrawAfterChange(id);
  } catch (e) {
    $('ed-err').textContent = errText(e);
  } finally {
    go.disabled = false;
  }
}

/** @param {string} conversation @param {Zolt.Message} m @param {boolean} own */
async function deleteForAll(conversation, m, own) {
  const sure = await askHere(own
    ? { title: 'Delete this message for everyone?', text: 'It goes from this chat for everyone in it. Someone whose ZOLT app is not up to date may still see it.', yes: 'Delete for everyone', danger: true }
    : { title: 'Delete ' + isolatedText(shortDev(m.from)) + '\'s message for everyone?', text: 'It goes from this chat for everyone in it. The workspace\'s audit log records that you deleted it.', yes: 'Delete for everyone', danger: true });
  if (!sure) return;
  try {
    await invoke('message_delete', { conversation, message: m.id });
    redrawAfterChange(m.id);
  } catch (e) {
    toast('Not deleted: ' + errText(e));
  }
}

/* ---------- events ---------- */

/** @param {any[]} events */
async function rolesOnEvents(events) {
  /** @type {string[]} */
  const edited = [];  // the open chat's messages edited or deleted for everyone
  for (const ev of events) {
    if (!ev || typeof ev !== 'object') continue;
    if (ev.kind === 'edited' && ev.conversation === current && typeof ev.id === 'string') {
      edited.push(ev.id);
    }
    if (ev.kind === 'alert' && ev.conversation && ev.code === 'unauthorised') {
      const group = (teamConvs || []).find((c) => c.id === ev.conversation);
      const conv = group || convById(ev.conversation);
      const team = group ? group.id : conv && conv.team;
      if (team) teamAlerts.set(team, String(ev.detail));
      teamNote('⚠ ' + ev.detail + ' It was refused (ignored or undone).');
      // the workspace page open on it says so at once
      const t = pageTeam();
      if (team && t && t.id === team && $('dlg-team') && $('dlg-team').open) rolesPageRender(t);
    }
  }
  if (edited.length) {
    patchMessages(edited, { force: true });
    redrawThread();
  }
}

/* ---------- wiring ---------- */

// The workspace page is the workspaces script's markup: without that script there is none.

// The markup and its handlers, once in a page (the pure parts above work without one).
function wireRoles() {
  document.body.insertAdjacentHTML('beforeend', `
<dialog id="dlg-edit" aria-labelledby="ed-title">
  <h3 id="ed-title">Edit message</h3>
  <textarea id="ed-text" rows="4" maxlength="16000" aria-label="Message text"></textarea>
  <div id="ed-err" class="err" role="alert"></div>
  <div class="row">
    <button id="ed-cancel" type="button" class="ghost">Cancel</button>
    <div class="spacer"></div>
    <button id="ed-save" type="button">Save</button>
  </div>
</dialog>`);
  const composer = $('composer');
  if (composer && !$('tm-announce')) {
    composer.insertAdjacentHTML('beforebegin', '<div id="tm-announce" class="banner hidden">Only admins post in this announcement channel.</div>');
  }

  if ($('dlg-team')) {
    for (const id of ['tp-set-invite', 'tp-set-public', 'tp-set-private', 'tp-set-ttl']) $(id).addEventListener('change', () => { rolesState.settingsDirty = true; });
    $('tp-set-save').addEventListener('click', settingsSave);
    $('tp-icon-change').addEventListener('click', iconChange);
    $('tp-icon-remove').addEventListener('click', () => { const t = pageTeam(); if (t) tpDo(() => invoke('team_set_icon', { team: t.id, data: null })); });
    $('tp-audit-load').addEventListener('click', () => { const t = pageTeam(); if (t) auditRender(t); });
  }
  $('ed-cancel').addEventListener('click', () => $('dlg-edit').close());
  $('ed-save').addEventListener('click', saveEdit);
  $('ed-text').addEventListener('keydown', (/** @type {KeyboardEvent} */ e) => {
    if (e.key === 'Enter' && !e.shiftKey && !isAndroid && !e.isComposing) { e.preventDefault(); saveEdit(); }
  });
  $('dlg-edit').addEventListener('close', () => { rolesState.editing = null; });
  wireConvSettings();
}

if (typeof document !== 'undefined' && document.body) wireRoles();

// The roles' parts of what the workspaces, the chat and workspace mode draw, and what they hear.
on('workspace page drawn', (t) => rolesPageRender(t));
on('workspace person drawn', ({ t, account, li }) => rolesPersonRow(t, { account }, li));
on('message events', (list) => rolesOnEvents(list));
on('conversation drawn', (c) => teamDecorateChat(c));
on('row drawn', ({ li, m }) => teamDecorateMessage(li, m));
on('message menu', ({ m, items }) => { items.push(...editItems(m)); });
on('conversation settings drawn', (c) => rolesConvSettings(c));
// workspace mode's composer of a thread asks whether the person may post there
provide('canPostIn', canPostIn);
