// What depends on workspace roles: the role line, rules, bans, settings, icon and audit log of the
// workspace page, the channel section of the conversation dialog, the announcement banner and
// composer of a channel, and edit and delete for everyone on messages. It carries a copy of the
// role rules so the page never offers what a role does not allow; the backend checks every change
// again. Its edit dialog is added to the document when it loads.
import { convById, current, me } from './store.js';
import { $, callFeature, el, errText, extensionPoints, feature, fmtTime, isAndroid, isolated, isolatedText, shortDev, show } from './app.js';
import { ask, askHere, invoke } from './backend.js';
import { asBytes, READ_WINDOW, resizeJpeg, toast } from './rich-base.js';
import { refreshList } from './list.js';
import { chatHooks, patchMessages } from './chat.js';
import { richHooks } from './rich.js';
import { menuHooks } from './rich-menu.js';
import { myAccount, pageTeam, ROLE_RANK, roleOf, teamById, teamChrome, teamConvs, teamInitials, teamNote, teamPageId, teamPageRender, teams, teamsHooks, teamsLoad } from './teams.js';

const ROLE_LABEL = { owner: 'Owner', admin: 'Admin', member: 'Member', guest: 'Guest' };
const ROLES = ['owner', 'admin', 'member', 'guest'];

/* ---------- the role rules (pure: what the page offers) ---------- */

export function enforced(t) { return !!(t && t.enforced === true); }
export function myRole(t) { return enforced(t) ? (t.role || 'member') : 'member'; }
function rank(role) { return ROLE_RANK[role] ?? 1; }
export function isTeamAdmin(t) { return enforced(t) && rank(myRole(t)) >= 2; }
function allowedFor(t, who) { return who === 'admins' ? isTeamAdmin(t) : myRole(t) !== 'guest'; }
export function canInvite(t) { return !enforced(t) || allowedFor(t, (t.settings && t.settings.invite) || 'everyone'); }
export function canCreate(t, pub) {
  if (!enforced(t)) return true;
  const s = t.settings || {};
  return allowedFor(t, (pub ? s.create_public : s.create_private) || 'everyone');
}
export function canCreateAny(t) { return canCreate(t, true) || canCreate(t, false); }
export function outranks(t, target) {
  if (!enforced(t)) return true;
  const mine = myRole(t);
  if (mine === 'owner') return true;
  return rank(mine) >= 2 && rank(mine) > rank(roleOf(t, target));
}
// The roles I may give `target`, highest first.
function grantable(t, target, self) {
  if (!isTeamAdmin(t) || target === self || !outranks(t, target)) return [];
  const mine = myRole(t);
  let out = ROLES.filter((r) => mine === 'owner' || rank(r) < rank(mine));
  const owners = Object.values(t.roles || {}).filter((r) => r === 'owner').length;
  if (roleOf(t, target) === 'owner' && owners <= 1) out = out.filter((r) => r === 'owner');
  return out;
}
function rolesMayRemove(t, m, self) {
  const who = m && m.account;
  return who !== self && outranks(t, who) && (!enforced(t) || isTeamAdmin(t));
}
function rolesMayBan(t, m, self) {
  const who = m && m.account;
  return enforced(t) && isTeamAdmin(t) && who !== self && outranks(t, who);
}
// The picture kind of a base64 icon from its first letters, or null.
export function iconKind(b64) {
  const s = String(b64 || '');
  if (s.startsWith('/9j/')) return 'image/jpeg';
  if (s.startsWith('iVBOR')) return 'image/png';
  if (s.startsWith('UklGR')) return 'image/webp';
  return null;
}
export function teamIconUrl(t) {
  const icon = t && t.settings && t.settings.icon;
  const kind = icon ? iconKind(icon) : null;
  return kind ? 'data:' + kind + ';base64,' + icon : null;
}
// The settings as the page sends them: the icon is never part of it.
export function settingsOf(invite, pub, priv, ttl, defaults) {
  return { invite, create_public: pub, create_private: priv, default_ttl: ttl === '' ? null : Number(ttl), default_channels: defaults };
}
// The audit entries shown: the newest 200, newest first.
export function auditShown(entries) { return (Array.isArray(entries) ? entries : []).slice(-200).reverse(); }

Object.assign(teamsHooks, {
  enforced, myRole, isTeamAdmin, canInvite, canCreate, canCreateAny,
  rolesMayRemove: (t, m, mine) => rolesMayRemove(t, m, mine === undefined ? myAccount() : mine),
  rolesMayBan: (t, m, mine) => rolesMayBan(t, m, mine === undefined ? myAccount() : mine),
  ROLE_LABEL: () => ROLE_LABEL,
});

let editing = null;
const teamAlerts = new Map();

/* ---------- badge and icon ---------- */

export function teamBadgeFill(span, t) {
  if (!span) return;
  span.replaceChildren();
  span.classList.remove('img');
  const url = teamIconUrl(t);
  if (url) {
    const img = el('img');
    img.alt = '';
    img.src = url;
    span.append(img);
    span.classList.add('img');
  } else {
    span.textContent = t ? teamInitials(t.name) : '≡';
  }
}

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

export async function tpDo(fn) {
  $('tp-err').textContent = '';
  try {
    await fn();
    await teamsLoad();
    await refreshList();
    await teamPageRender();
    return true;
  } catch (e) {
    $('tp-err').textContent = errText(e);
    // A refused change may still hold: a workspace log change is kept when its send fails. The
    // page reads the backend again so it shows what holds, not what it asked for.
    try {
      await teamsLoad();
      await refreshList();
      await teamPageRender();
    } catch (_) { /* the page as it was */ }
    return false;
  }
}

export function rolesPageRender(t) {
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
  show('tp-newchan', canCreateAny(t) && !!feature('wsNewChannel'));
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

// The settings form keeps unsaved edits through renders of the same workspace.
let settingsFor = null;
let settingsDirty = false;

function settingsRender(t) {
  const admin = isTeamAdmin(t);
  show('tp-settings-sect', admin);
  if (!admin) return;
  if (settingsFor !== t.id || !settingsDirty) {
    settingsFor = t.id;
    settingsDirty = false;
    const s = t.settings || {};
    $('tp-set-invite').value = s.invite || 'everyone';
    $('tp-set-public').value = s.create_public || 'everyone';
    $('tp-set-private').value = s.create_private || 'everyone';
    $('tp-set-ttl').value = s.default_ttl ? String(s.default_ttl) : '';
    const box = $('tp-set-defaults');
    box.replaceChildren();
    const defaults = Array.isArray(s.default_channels) ? s.default_channels : [];
    for (const ch of (t.channels || []).filter((c) => c.public && !c.archived)) {
      const label = el('label', 'check');
      const cb = el('input');
      cb.type = 'checkbox';
      cb.value = ch.id;
      cb.checked = defaults.length ? defaults.includes(ch.id) : !!ch.default;
      cb.addEventListener('change', () => { settingsDirty = true; });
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
  settingsDirty = false;
  const defaults = [...$('tp-set-defaults').querySelectorAll('input[type=checkbox]')].filter((c) => c.checked).map((c) => c.value);
  const settings = settingsOf($('tp-set-invite').value, $('tp-set-public').value, $('tp-set-private').value, $('tp-set-ttl').value, defaults);
  const save = async () => {
    try { await invoke('team_set_settings', { team: t.id, settings }); } catch (e) {
      settingsDirty = true;  // the redraw after a refusal keeps what the person chose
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
function channelName(t, id) {
  const row = (t.channels || []).find((c) => c.id === id);
  if (row && row.name) return row.name;
  const c = convById(id);
  return c && c.title ? c.title : '';
}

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

// What the page asks before it changes another person's role, in the words of what changes.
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

export function rolesPersonRow(t, m, row) {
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
  const commit = async () => {
    const v = sel.value;
    if (!v || v === former) { sel.value = former; return; }
    if (!(await ask(roleQuestion(account, t.name, former || role, v)))) { sel.value = former; return; }
    // the redraw that follows keeps the focus on this person's choice
    sel.dataset.done = '1';
    const ok = await tpDo(() => (v === 'transfer'
      ? invoke('team_transfer', { team: t.id, account })
      : invoke('team_set_role', { team: t.id, account, role: v })));
    if (!ok && sel.isConnected) { sel.value = former; delete sel.dataset.done; }
  };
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

export function chanEntry(c) {
  if (!c || !c.team) return null;
  const t = teams.find((x) => x.id === c.team);
  if (!t || !enforced(t)) return null;
  return (t.channels || []).find((ch) => ch.id === c.id) || null;
}
export function isChanAdmin(c) { const e = chanEntry(c); return !!(e && e.admin); }
export function canPostIn(c) { const e = chanEntry(c); return !e || e.posting !== 'admins' || !!e.admin; }

export function rolesConvSettings(c) {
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

function cvRun(fn) {
  const run = feature('cvDo');
  return run ? run(fn) : fn().catch(() => {});
}

function wireConvSettings() {
  const pub = $('cv-public');
  if (pub) pub.addEventListener('change', () => cvRun(async () => {
    await invoke('channel_set_public', { channel: current, public: pub.value === 'public' });
    await teamsLoad();
  }));
  const posting = $('cv-posting');
  if (posting) posting.addEventListener('change', () => cvRun(async () => {
    await invoke('channel_set_posting', { channel: current, posting: posting.value });
    await teamsLoad();
  }));
  const go = $('cv-chadmin-go');
  if (go) go.addEventListener('click', () => {
    const parse = feature('parseAccounts');
    const first = parse ? parse($('cv-chadmin-add').value)[0] : null;
    if (!first) return;
    cvRun(async () => {
      await invoke('channel_set_admin', { channel: current, account: first, on: true });
      $('cv-chadmin-add').value = '';
      await teamsLoad();
    });
  });
}

export function teamDecorateChat(c) {
  const e = chanEntry(c);
  const announce = !!(e && e.posting === 'admins');
  if (announce && !canPostIn(c) && c.active !== false && !c.archived) {
    show('tm-announce', true);
    show('composer', false);
  } else {
    show('tm-announce', false);
  }
  if (announce && callFeature('wsOn', false)) {
    $('chat-members').textContent = '📣 Announcements' + (c.topic ? ' · ' + c.topic : '');
  }
  callFeature('findDecorateChat', null, c);
}

/* ---------- messages ---------- */

export function teamDecorateMessage(li, m) {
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

function editItems(m) {
  if (!m || m.system || m.deleted) return [];
  const c = convById(current);
  if (!c || c.active === false || c.archived) return [];
  const out = [];
  if (m.mine && !m.att && !m.request) out.push(['Edit', () => openEdit(c.id, m)]);
  if (m.mine) out.push(['Delete for everyone', () => deleteForAll(c.id, m, true)]);
  else if (isChanAdmin(c)) out.push(['Delete for everyone (moderate)', () => deleteForAll(c.id, m, false)]);
  return out;
}

export function teamContextItems(m) {
  return editItems(m).concat(callFeature('findContextItems', [], m) || []);
}

function openEdit(conversation, m) {
  editing = { conversation, id: m.id };
  const ta = $('ed-text');
  ta.value = String(m.body || '');
  $('ed-err').textContent = '';
  $('dlg-edit').showModal();
  ta.focus();
  ta.select();
}

function redrawAfterChange(id) {
  patchMessages([id], { force: true });
  const root = callFeature('wsThreadRoot', null);
  if (root) callFeature('wsThreadRender', null);
}

async function saveEdit() {
  if (!editing) return;
  const text = $('ed-text').value;
  if (!text.trim()) return;
  const go = $('ed-save');
  go.disabled = true;
  const { conversation, id } = editing;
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

export async function rolesOnEvents(events) {
  const edited = [];  // the open chat's messages edited or deleted for everyone
  for (const ev of events) {
    if (!ev || typeof ev !== 'object') continue;
    if (ev.kind === 'edited' && ev.conversation === current && typeof ev.id === 'string') {
      edited.push(ev.id);
    }
    if (ev.kind === 'alert' && ev.conversation && /unauthori[sz]ed/.test(String(ev.detail || ''))) {
      const group = (teamConvs || []).find((c) => c.id === ev.conversation);
      const conv = group || convById(ev.conversation);
      const team = group ? group.id : conv && conv.team;
      if (team) teamAlerts.set(team, String(ev.detail));
      teamNote('⚠ ' + ev.detail + ' It was refused (ignored or undone).');
    }
  }
  if (edited.length) {
    patchMessages(edited, { force: true });
    if (callFeature('wsThreadRoot', null)) callFeature('wsThreadRender', null);
  }
}

/* ---------- wiring ---------- */

// The workspace page is the workspaces script's markup: without that script there is none.

// The markup and its handlers, once in a page (the pure parts above work without one).
function wireRoles() {
  document.body.insertAdjacentHTML('beforeend', `
<dialog id="dlg-edit">
  <h3>Edit message</h3>
  <textarea id="ed-text" rows="4" maxlength="16000"></textarea>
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
    for (const id of ['tp-set-invite', 'tp-set-public', 'tp-set-private', 'tp-set-ttl']) $(id).addEventListener('change', () => { settingsDirty = true; });
    $('tp-set-save').addEventListener('click', settingsSave);
    $('tp-icon-change').addEventListener('click', iconChange);
    $('tp-icon-remove').addEventListener('click', () => { const t = pageTeam(); if (t) tpDo(() => invoke('team_set_icon', { team: t.id, data: null })); });
    $('tp-audit-load').addEventListener('click', () => { const t = pageTeam(); if (t) auditRender(t); });
  }
  $('ed-cancel').addEventListener('click', () => $('dlg-edit').close());
  $('ed-save').addEventListener('click', saveEdit);
  $('ed-text').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !isAndroid && !e.isComposing) { e.preventDefault(); saveEdit(); }
  });
  $('dlg-edit').addEventListener('close', () => { editing = null; });
  wireConvSettings();
}

if (typeof document !== 'undefined' && document.body) wireRoles();

Object.assign(teamsHooks, { teamBadgeFill, rolesPageRender, tpDo, rolesPersonRow, rolesOnEvents });
// workspace mode's channel settings and composer ask for these; a test asks whether the page part is there
for (const [name, fn] of Object.entries({
  rolesConvSettings, canPostIn, rolesPageRender,
})) extensionPoints.set(name, fn);
chatHooks.teamDecorateChat = teamDecorateChat;
richHooks.teamDecorateMessage = teamDecorateMessage;
menuHooks.teamContextItems = teamContextItems;
