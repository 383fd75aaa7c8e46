// The workspaces: the list and the switcher at the top of the sidebar, the first-run card, the menu
// of the new button, the new-workspace dialog, the workspace part of the new-channel dialog, the
// workspace page (channels, people, activity, invitations, name, leaving), the note banner and the
// account completion of several fields. Every rule lives in the backend; this script calls the
// commands, draws their answers as text and keeps a few per-device choices. Its markup is added to
// the document when it loads. The lowest of the four workspace modules: the roles, people and find
// modules import what they share from here (the role rules, the page's workspace, the note banner)
// and add their parts to what this one draws as it announces it.
import { contacts, convById, convs, current, me, setCurrent, setTeamConvs, setTeamPageId, setTeams, setTeamSel, teamConvs, teamPageId, teams, teamSel } from './store.js';
import { $, announce, el, errText, fmtTime, isolated, isolatedText, show, zoltTest } from './app.js';
import { askHere, invoke } from './backend.js';
import { emit, on, provide, service } from './events.js';
import { avatarFor, refreshContacts, refreshList } from './list.js';
import { openConv } from './chat.js';
import { openNew, openSafety, parseAccounts } from './dialogs.js';
import { closeChat } from './swipe.js';

/** @typedef {Zolt.TeamInfo} Team */
/** @typedef {Team | null | undefined} MaybeTeam a workspace, or none loaded */
/** @typedef {'owner' | 'admin' | 'member' | 'guest'} Role */

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });
// The roles' ranks and a person's role in a workspace: the roles and the people scripts read them from here.
/** @type {Record<string, number>} */
export const ROLE_RANK = { owner: 3, admin: 2, member: 1, guest: 0 };
/** @param {MaybeTeam} t @param {string} account @returns {string} */
export function roleOf(t, account) { return (t && t.roles && t.roles[account]) || 'member'; }

/* ---------- the role rules (pure: what the page offers) ---------- */

/** @type {Record<string, string>} */
export const ROLE_LABEL = { owner: 'Owner', admin: 'Admin', member: 'Member', guest: 'Guest' };
const ROLES = ['owner', 'admin', 'member', 'guest'];

/** @param {MaybeTeam} t @returns {t is Team} */
export function enforced(t) { return !!(t && t.enforced === true); }
/** @param {MaybeTeam} t @returns {string} */
export function myRole(t) { return enforced(t) ? (t.role || 'member') : 'member'; }
/** @param {string} role */
export function rank(role) { return ROLE_RANK[role] ?? 1; }
/** @param {MaybeTeam} t */
export function isTeamAdmin(t) { return enforced(t) && rank(myRole(t)) >= 2; }
/** @param {MaybeTeam} t @param {string} who */
function allowedFor(t, who) { return who === 'admins' ? isTeamAdmin(t) : myRole(t) !== 'guest'; }
/** @param {MaybeTeam} t */
export function canInvite(t) { return !enforced(t) || allowedFor(t, (t.settings && t.settings.invite) || 'everyone'); }
/** @param {MaybeTeam} t @param {boolean} pub */
export function canCreate(t, pub) {
  if (!enforced(t)) return true;
  const s = t.settings || /** @type {Partial<Zolt.TeamSettings>} */ ({});
  return allowedFor(t, (pub ? s.create_public : s.create_private) || 'everyone');
}
/** @param {MaybeTeam} t */
export function canCreateAny(t) { return canCreate(t, true) || canCreate(t, false); }
/** @param {MaybeTeam} t @param {string} target */
function outranks(t, target) {
  if (!enforced(t)) return true;
  const mine = myRole(t);
  if (mine === 'owner') return true;
  return rank(mine) >= 2 && rank(mine) > rank(roleOf(t, target));
}
// The roles I may give `target`, highest first.
/** @param {MaybeTeam} t @param {string} target @param {string} self @returns {string[]} */
export function grantable(t, target, self) {
  if (!t) return [];
  if (!isTeamAdmin(t) || target === self || !outranks(t, target)) return [];
  const mine = myRole(t);
  let out = ROLES.filter((r) => mine === 'owner' || rank(r) < rank(mine));
  const owners = Object.values(t.roles || {}).filter((r) => r === 'owner').length;
  if (roleOf(t, target) === 'owner' && owners <= 1) out = out.filter((r) => r === 'owner');
  return out;
}
/** @param {MaybeTeam} t @param {{ account: string } | null | undefined} m @param {string} self */
export function rolesMayRemove(t, m, self) {
  const who = (m && m.account) || '';
  return who !== self && outranks(t, who) && (!enforced(t) || isTeamAdmin(t));
}
/** @param {MaybeTeam} t @param {{ account: string } | null | undefined} m @param {string} self */
export function rolesMayBan(t, m, self) {
  const who = (m && m.account) || '';
  return enforced(t) && isTeamAdmin(t) && who !== self && outranks(t, who);
}
// The picture kind of a base64 icon from its first letters, or null.
/** @param {unknown} b64 */
export function iconKind(b64) {
  const s = String(b64 || '');
  if (s.startsWith('/9j/')) return 'image/jpeg';
  if (s.startsWith('iVBOR')) return 'image/png';
  if (s.startsWith('UklGR')) return 'image/webp';
  return null;
}
/** @param {MaybeTeam} t */
export function teamIconUrl(t) {
  const icon = t && t.settings && t.settings.icon;
  const kind = icon ? iconKind(icon) : null;
  return kind ? 'data:' + kind + ';base64,' + icon : null;
}

/* ---------- badge and icon ---------- */

/** @param {HTMLElement | null} span @param {MaybeTeam} t */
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


// A change asked for on the workspace page, then the page drawn again from what holds.
/** @param {() => Promise<unknown>} fn */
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
const UNSENT = 'saved on this device, not sent yet';



/* ---------- state ---------- */

// The workspaces themselves, the one chosen in the switcher, the one the page shows and their own
// conversations are the page's shared state (store.js); what only this module keeps is here.
const teamsState = {
  selLoaded: false,   // the switcher's choice was read from this device's storage
  reads: 0,           // the workspaces' reads asked for
  /** @type {Promise<void>} */
  latest: Promise.resolve(),  // the newest of them
  creating: 0,        // workspaces being made now
  /** @type {string | null} */
  pageFocus: null,    // the part of the workspace page to focus once it is drawn
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  noteTimer: undefined,
  noteText: '',       // what the note banner says
  /** @type {HTMLElement | null} */
  menuAnchor: null,   // the button the open menu belongs to
  renderGen: 0,       // a newer drawing of the page drops an older one's answers
  /** @type {IntersectionObserver | null} */
  peopleMore: null,   // draws the next people as the list's end comes into view
  // A redraw while a person's role choice has the focus would close its opened list under the
  // pointer: the list is drawn again once the focus leaves it, or when the choice was made.
  peopleLater: false,
  /** @type {any} */
  personParts: null,  // the parts a person's row is copied from
  // A removal or a ban whose commit waited for the server's answer, or still carried out in some
  // channel: the note said so, and says what came of it once the workspace no longer lists the
  // person, the page open or not.
  /** @type {{ team: string, account: string, banned: boolean } | null} */
  waitingRemoval: null,
  // An invitation whose change waited for the server: the page's note said so, in the backend's
  // words, and says it is done once the workspace lists them and waits for nothing more.
  /** @type {{ team: string, accounts: string[] } | null} */
  waitingInvite: null,
};
const createdHere = new Set();

export const myAccount = () => (me && me.account) || '';

// The workspace the workspace page shows.
export function pageTeam() { return teamById(teamPageId); }

/* ---------- per-device storage ---------- */

/** @param {string} k */
function storeKey(k) { return 'zolt.team.' + k + ':' + myAccount(); }

/** @param {string} k @param {unknown} dflt @returns {unknown} */
function stored(k, dflt) {
  try {
    const v = localStorage.getItem(storeKey(k));
    return v === null ? dflt : JSON.parse(v);
  } catch (_) { return dflt; }
}

/** @param {string} k @param {unknown} v */
function store(k, v) {
  try {
    if (v === null || v === undefined) localStorage.removeItem(storeKey(k));
    else localStorage.setItem(storeKey(k), JSON.stringify(v));
  } catch (_) { /* storage is a convenience */ }
}

/* ---------- small shared functions ---------- */

/** @param {number} n @param {string} one @param {string} many */
export function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

// People as a line says them: a name of this device's home by its user name, others by address.
/** @param {string[]} accounts */
function peopleWords(accounts) {
  const mine = myAccount();
  const home = mine.slice(mine.indexOf('@') + 1);
  const names = accounts.map((a) => (home && a.endsWith('@' + home) ? a.slice(0, -home.length - 1) : a));
  return names.length <= 1 ? names.join('') : names.slice(0, -1).join(', ') + ' and ' + names[names.length - 1];
}

/** @param {string | null | undefined} id */
export function teamById(id) { return teams.find((t) => t.id === id); }
// The loaded workspace a conversation names, if any.
/** @param {string | null | undefined} id */
function teamBy(id) { return id ? teamById(id) : undefined; }

/** @param {{ team?: string | null } | null | undefined} c */
export function teamOf(c) { return c && c.team ? teamById(c.team) : undefined; }

/** @param {unknown} name */
export function teamInitials(name) {
  const cleaned = String(name || '').replace(/[^\p{L}\p{N}\s]/gu, ' ');
  const words = cleaned.split(/\s+/).filter(Boolean);
  let out;
  if (words.length >= 2) out = [...words[0]][0] + [...words[1]][0];
  else if (words.length === 1) out = [...words[0]].slice(0, 2).join('');
  else out = '?';
  return out.toUpperCase();
}

/** @param {Team} t */
export function teamUnread(t) {
  let sum = 0;
  for (const c of convs) if (c.team === t.id) sum += c.unread || 0;
  return Math.max(t.unread || 0, sum);
}

/** @param {Team} t */
export function teamJoined(t) { return convs.filter((c) => c.team === t.id && c.active !== false); }

// A workspace badge: the icon or the initials.
/** @param {MaybeTeam} t @param {string} [cls] */
export function teamBadge(t, cls) {
  const span = el('span', 'team-badge' + (cls ? ' ' + cls : ''));
  span.setAttribute('aria-hidden', 'true');
  teamBadgeFill(span, t);
  return span;
}


// Whether workspace mode is on (off while it is not part of the page).
export function wsOn() {
  const f = service('workspaceModeOn');
  return !!f && f();
}

// Accounts typed in a field: workspace mode's reading where it is part of the page.
/** @param {string} text @returns {string[]} */
function parseList(text) {
  const f = service('parseAccounts');
  if (f) return f(text);
  return parseAccounts(text);
}

/* ---------- the conversation list ---------- */

/** @param {Zolt.ConversationInfo[]} list */
export function chatsOnly(list) {
  setTeamConvs(list.filter((c) => c.kind === 'team'));
  return list.filter((c) => c.kind !== 'team');
}

/** @param {Zolt.ConversationInfo} c */
export function teamShows(c) {
  if (!wsOn() || !teamSel) return true;
  if (c.id === current) return true;
  const t = teamById(teamSel);
  if (!t) return true;
  if (c.team) return c.team === teamSel;
  const members = c.members || [];
  if (members.length > 2) return false;
  const other = members.find((/** @type {string} */ m) => m !== myAccount());
  return !!other && (t.members || []).includes(other);
}

/** @param {Zolt.ConversationInfo} c */
function teamTag(c) {
  if (teamSel || !c.team) return null;
  const t = teamById(c.team);
  if (!t) return null;
  const tag = el('span', 'tag team-tag');
  tag.append(isolated(t.name));
  tag.title = 'In the workspace ' + t.name;
  return tag;
}

function teamSidebarExtra() {
  const t = teamById(teamSel);
  if (!t) return null;
  const open = (t.channels || []).filter((ch) => ch.public && !ch.archived && !ch.joined).length;
  // a row of the list that holds a button (a list holds rows only)
  const li = el('li', 'team-browse');
  const b = el('button', 'team-browse-go', open ? 'Browse ' + plural(open, 'channel', 'channels') + ' to join' : 'Browse channels');
  b.type = 'button';
  b.addEventListener('click', () => teamPageOpen(t.id, 'channels'));
  li.append(b);
  return li;
}

/* ---------- loading ---------- */

// The workspaces read again. Reads are answered in any order: an answer read before a later
// one's is not kept over it, and its caller waits for the later one.
export function teamsLoad() {
  const run = readTeams(++teamsState.reads);
  teamsState.latest = run;
  return run;
}

/** @param {number} seq @returns {Promise<void>} */
async function readTeams(seq) {
  if (!me || !me.signed_in) return;
  if (!teamsState.selLoaded) {
    teamsState.selLoaded = true;
    const s = stored('sel', null);
    setTeamSel(typeof s === 'string' ? s : null);
  }
  let list;
  try { list = await invoke('teams'); } catch (_) { return; }
  if (seq !== teamsState.reads) return teamsState.latest;
  if (!Array.isArray(list)) return;
  setTeams(list.slice().sort((a, b) => collator.compare(String(a.name), String(b.name))));
  if (teamSel && !teamById(teamSel)) setTeamSel(null);
  const before = stored('known', null);
  const known = new Set(Array.isArray(before) ? before : []);
  const fresh = teams.filter((t) => !known.has(t.id));
  store('known', teams.map((t) => t.id));
  const save = service('saveWorkspacePrefs');
  if (fresh.length && !wsOn() && save) {
    try { await save({ enabled: true }); } catch (_) { /* stays off */ }
  }
  if (Array.isArray(before) && teamsState.creating === 0)
    for (const t of fresh) if (!createdHere.has(t.id)) teamAnnounce(t);
}

/** @param {Team} t */
export async function teamAnnounce(t) {
  const text = 'You were added to the workspace “' + t.name + '”.';
  teamNote(text);
  const mine = myAccount();
  const local = mine.split('@')[0];
  for (let i = 0; i < 15; i++) {
    /** @type {string[]} */
    let lines = [];
    try {
      // the chat's system lines alone: never the whole chat
      const list = await invoke('messages', { conversation: t.id, system: true });
      lines = (Array.isArray(list) ? list : []).filter((m) => m && m.system).map((m) => String(m.system));
    } catch (_) { lines = []; }
    const found = lines.find((l) => l.startsWith('Invited by ')) || lines.find((l) => l.includes(mine) || (local && l.includes(local)));
    if (found) {
      if (teamsState.noteText === text) teamNote('You were added to the workspace “' + t.name + '”. ' + found);
      return;
    }
    await new Promise((r) => setTimeout(r, 2000));
  }
}

/* ---------- the note banner ---------- */

/** @param {string | null} text @param {() => void} [action] */
export function teamNote(text, action) {
  const n = $('team-note');
  clearTimeout(teamsState.noteTimer);
  teamsState.noteText = text ? String(text) : '';
  n.replaceChildren();
  n.onclick = null;
  n.onkeydown = null;
  n.classList.remove('act');
  n.removeAttribute('role');
  n.removeAttribute('tabindex');
  if (!text) { show(n, false); return; }
  n.append(isolated(text));
  if (action) {
    n.classList.add('act');
    n.setAttribute('role', 'button');
    n.tabIndex = 0;
    const go = () => { show(n, false); teamsState.noteText = ''; action(); };
    n.onclick = go;
    n.onkeydown = (/** @type {KeyboardEvent} */ e) => { if (e.key === 'Enter') { e.preventDefault(); go(); } };
  }
  show(n, true);
  teamsState.noteTimer = setTimeout(() => { show(n, false); teamsState.noteText = ''; }, action ? 30000 : 8000);
}

/* ---------- the sidebar ---------- */

export function teamChrome() {
  if (!me || !me.signed_in) return;
  const on = wsOn();
  show('team-bar', on && teams.length > 0);
  show('team-first', teams.length === 0 && !stored('firstx', false));
  const t = teamById(teamSel);
  teamBadgeFill($('team-sw-badge'), t || null);
  const otherUnread = teams.some((x) => x.id !== teamSel && teamUnread(x) > 0);
  // A conversation the selected workspace's list hides is never unread without a sign: the
  // filter keeps chats with its members, and a message from anyone else would be lost from view.
  const hiddenUnread = !!t && convs.some((c) => c.kind !== 'team' && (c.unread || 0) > 0 && !teamBy(c.team) && !teamShows(c));
  show('team-sw-dot', otherUnread || hiddenUnread);
  $('team-sw-sr').textContent = 'Switch workspace (now: ' + (t ? t.name : 'All') + ')'
    + (otherUnread ? ', unread in another workspace' : '') + (hiddenUnread ? ', unread outside this workspace' : '');
  const nameBtn = $('team-name');
  if (t) {
    $('team-name-t').replaceChildren(isolated(t.name));
    $('team-name-s').textContent = plural((t.members || []).length, 'person', 'people') + ' · ' + plural(teamJoined(t).length, 'channel', 'channels');
    nameBtn.title = t.name + ': workspace page';
    // named by what it shows (a screen reader's name holds the visible words), then what it does
    $('team-name-sr').textContent = ', open the workspace page';
  } else {
    $('team-name-t').textContent = 'All workspaces';
    $('team-name-s').textContent = plural(teams.length, 'workspace', 'workspaces');
    nameBtn.title = 'Switch workspace';
    $('team-name-sr').textContent = ', switch workspace';
  }
}

/** @param {string | null} id */
export function teamSelect(id) {
  setTeamSel(id && teamById(id) ? id : null);
  store('sel', teamSel);
  teamChrome();
  refreshList();
}

/* ---------- menus ---------- */

/** @param {boolean} refocus */
export function menuClose(refocus) {
  const m = $('team-menu');
  if (!m || m.classList.contains('hidden')) { teamsState.menuAnchor = null; return; }
  show(m, false);
  m.replaceChildren();
  const a = teamsState.menuAnchor;
  teamsState.menuAnchor = null;
  if (refocus && a) a.focus();
}

/** @typedef {{label?: string, hint?: string|null, run?: () => void, on?: boolean, badge?: any, dot?: boolean, sep?: boolean, aria?: string}} MenuEntry */
/** @param {HTMLElement} anchor @param {MenuEntry[]} entries */
export function menuOpen(anchor, entries) {
  const m = $('team-menu');
  if (teamsState.menuAnchor === anchor && !m.classList.contains('hidden')) { menuClose(false); return; }
  menuClose(false);
  m.replaceChildren();
  for (const e of entries) {
    if (e.sep) { m.append(el('div', 'sep')); continue; }
    const b = el('button', 'item');
    b.type = 'button';
    b.setAttribute('role', 'menuitem');
    if (e.badge) b.append(e.badge);
    const label = el('span', 'lbl');
    label.append(isolated(e.label));
    b.append(label);
    if (e.hint) { const h = el('span', 'hint dim small'); h.append(isolated(e.hint)); b.append(h); }
    if (e.dot) b.append(el('span', 'team-dot'));
    // words for a screen reader after the visible ones (its name keeps what is seen)
    if (e.aria) b.append(el('span', 'sr', e.aria));
    if (e.on) b.classList.add('on');
    // the focus goes back to the menu's button first: a dialog the item opens returns it there
    b.addEventListener('click', (ev) => { ev.stopPropagation(); menuClose(true); if (e.run) e.run(); });
    m.append(b);
  }
  teamsState.menuAnchor = anchor;
  show(m, true);
  const r = anchor.getBoundingClientRect();
  const w = m.offsetWidth;
  const h = m.offsetHeight;
  const left = Math.max(6, Math.min(r.left, window.innerWidth - w - 6));
  const top = Math.max(6, Math.min(r.bottom + 4, window.innerHeight - h - 6));
  m.style.left = left + 'px';
  m.style.top = top + 'px';
  const items = [...m.querySelectorAll('button.item')];
  (items.find((b) => b.classList.contains('on')) || items[0])?.focus();
}

/** @param {KeyboardEvent} e */
function menuKeys(e) {
  const m = $('team-menu');
  if (m.classList.contains('hidden')) return;
  const items = [...m.querySelectorAll('button.item')];
  const i = items.indexOf(document.activeElement);
  if (e.key === 'ArrowDown') { e.preventDefault(); items[(i + 1) % items.length]?.focus(); }
  else if (e.key === 'ArrowUp') { e.preventDefault(); items[(i - 1 + items.length) % items.length]?.focus(); }
  else if (e.key === 'Home') { e.preventDefault(); items[0]?.focus(); }
  else if (e.key === 'End') { e.preventDefault(); items[items.length - 1]?.focus(); }
  else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); menuClose(true); }
  else if (e.key === 'Tab') menuClose(false);
}

export function openNewMenu() {
  const t = teamById(teamSel);
  const entries = [];
  const plainNew = openNew;
  // one dialog starts both: its people make a direct chat or a group
  entries.push({ label: 'New message', run: () => plainNew() });
  entries.push({ label: 'New group', run: () => plainNew() });
  const newChannel = service('newChannel');
  if (newChannel)
    entries.push({ label: 'New channel', hint: wsOn() && t ? 'in ' + t.name : null, run: () => newChannel(wsOn() && t ? t.id : null) });
  entries.push({ sep: true });
  entries.push({ label: 'New workspace', run: openNewTeam });
  const joinAsk = service('openJoinAsk');
  if (joinAsk) entries.push({ label: 'Ask to join a workspace', run: () => joinAsk() });
  if (t && canInvite(t)) entries.push({ label: 'Invite people', hint: 'to ' + t.name, run: () => teamPageOpen(t.id, 'invite') });
  menuOpen($('btn-new'), entries);
}

function openSwitcher() {
  // "All" shows every chat; its dot says something unread waits outside the selected workspace
  const outside = !!teamSel && convs.some((c) => (c.unread || 0) > 0 && !teamShows(c));
  /** @type {MenuEntry[]} */
  const entries = [{ label: 'All', hint: 'everything', on: !teamSel, dot: outside, aria: outside ? ', unread' : '', run: () => teamSelect(null) }];
  for (const t of teams) {
    const unread = teamUnread(t) > 0;
    entries.push({ label: t.name, badge: teamBadge(t), dot: unread, aria: unread ? ', unread' : '', on: teamSel === t.id, run: () => teamSelect(t.id) });
  }
  entries.push({ sep: true });
  entries.push({ label: '＋ Create workspace', run: openNewTeam });
  menuOpen($('team-switch'), entries);
}

/* ---------- account completion ---------- */

export function knownAccounts() {
  const mine = myAccount();
  const all = new Set(Object.keys(contacts || {}));
  const people = service('workspacePeople');
  const cache = people ? people() : null;
  if (cache && typeof cache.forEach === 'function') cache.forEach((rows) => { for (const r of rows || []) if (r && r.account) all.add(r.account); });
  for (const c of convs) for (const m of c.members || []) all.add(m);
  for (const t of teams) for (const m of t.members || []) all.add(m);
  all.delete(mine);
  return [...all].sort();
}

// The entry being typed: the text after the last separator.
/** @param {string} value */
function typedEntry(value) {
  const s = String(value);
  const i = Math.max(s.lastIndexOf(','), s.lastIndexOf(';'), s.lastIndexOf(' '), s.lastIndexOf('\n'));
  return { before: s.slice(0, i + 1), entry: s.slice(i + 1).trim().toLowerCase() };
}

/** @param {string} value @param {string[]} known @param {(account: string) => string} nameOf */
export function acSuggest(value, known, nameOf) {
  const { entry, before } = typedEntry(value);
  if (!entry) return [];
  const typed = new Set(before.split(/[\s,;]+/).map((p) => p.trim().toLowerCase()).filter(Boolean));
  const out = [];
  for (const a of known) {
    if (typed.has(a)) continue;
    const local = a.split('@')[0];
    const name = String(nameOf(a) || '').toLowerCase();
    if (a.startsWith(entry) || local.includes(entry) || (name && name.includes(entry))) out.push(a);
    if (out.length === 6) break;
  }
  return out;
}

/** @param {string} value @param {string} account */
export function acTake(value, account) {
  const { before } = typedEntry(value);
  const head = before.trim().replace(/[,;]+$/, '').trim();
  return (head ? head + ', ' : '') + account + ', ';
}

/** @param {HTMLInputElement | null} input */
export function acAttach(input) {
  if (!input || input.dataset.ac) return;
  input.dataset.ac = '1';
  input.setAttribute('autocomplete', 'off');
  const box = el('ul', 'ac-list hidden');
  box.setAttribute('role', 'listbox');
  input.insertAdjacentElement('afterend', box);
  /** @type {string[]} */
  let items = [];
  let sel = -1;
  const close = () => { show(box, false); box.replaceChildren(); items = []; sel = -1; };
  const mark = () => [...box.children].forEach((li, i) => li.classList.toggle('sel', i === sel));
  const take = (/** @type {string} */ a) => {
    input.value = acTake(input.value, a);
    close();
    input.dispatchEvent(new Event('change', { bubbles: true }));
    input.focus();
  };
  const draw = () => {
    const named = service('displayName');
    const nameOf = (/** @type {string} */ a) => (named ? named(a) : '');
    items = acSuggest(input.value, knownAccounts(), nameOf);
    box.replaceChildren();
    sel = items.length ? 0 : -1;
    for (const a of items) {
      const li = el('li', 'ac-item');
      li.setAttribute('role', 'option');
      li.append(avatarFor(a, 'xs'));
      const name = nameOf(a);
      li.append(isolated(name ? name + ' · ' + a : a));
      li.addEventListener('mousedown', (e) => { e.preventDefault(); take(a); });
      box.append(li);
    }
    mark();
    show(box, items.length > 0);
  };
  input.addEventListener('input', draw);
  input.addEventListener('keydown', (/** @type {KeyboardEvent} */ e) => {
    if (box.classList.contains('hidden') || !items.length) return;
    if (e.key === 'ArrowDown') { e.preventDefault(); sel = (sel + 1) % items.length; mark(); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); sel = (sel - 1 + items.length) % items.length; mark(); }
    else if ((e.key === 'Enter' || e.key === 'Tab') && sel >= 0) { e.preventDefault(); e.stopPropagation(); take(items[sel]); }
    else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); close(); }
  });
  input.addEventListener('blur', () => setTimeout(close, 150));
}

/* ---------- new workspace ---------- */

function openNewTeam() {
  menuClose(false);
  for (const id of ['nt-name', 'nt-topic', 'nt-who']) $(id).value = '';
  $('nt-err').textContent = '';
  ntGeneral();
  $('dlg-newteam').showModal();
  $('nt-name').focus();
}

function ntOthers() {
  const mine = myAccount();
  return parseList($('nt-who').value).filter((a) => a !== mine);
}

function ntGeneral() {
  const n = ntOthers().length;
  $('nt-general').textContent = n
    ? '#general will be created with everyone (you and ' + plural(n, 'other person', 'others') + ').'
    : '#general will be created with everyone (just you for now).';
}

/** @param {Event} ev */
async function ntCreate(ev) {
  ev.preventDefault();
  const name = $('nt-name').value.trim();
  if (!name) {
    // said as an alert, and the keyboard goes to the field it speaks of
    $('nt-err').textContent = 'Give the workspace a name.';
    $('nt-name').setAttribute('aria-invalid', 'true');
    $('nt-name').focus();
    return;
  }
  const accounts = ntOthers();
  const go = $('nt-go');
  go.disabled = true;
  go.textContent = 'Creating…';
  $('nt-err').textContent = '';
  teamsState.creating++;
  try {
    const t = await invoke('team_create', { name, topic: $('nt-topic').value.trim(), accounts });
    createdHere.add(t.id);
    const save = service('saveWorkspacePrefs');
    if (!wsOn() && save) { try { await save({ enabled: true }); } catch (_) { /* stays off */ } }
    $('dlg-newteam').close();
    await refreshContacts();
    await teamsLoad();
    await refreshList();
    teamSelect(t.id);
    const ch = (t.channels || []).find((x) => x.default && x.joined);
    const first = ch ? ch.id : (convs.find((c) => c.team === t.id) || {}).id;
    if (first && convById(first)) await openConv(first);
    announce('The workspace ' + isolatedText(t.name || name) + ' is made. You are its owner.');
  } catch (e) {
    $('nt-err').textContent = errText(e);
  } finally {
    teamsState.creating--;
    go.disabled = false;
    go.textContent = 'Create workspace';
  }
}

/* ---------- new channel, workspace part ---------- */

/** @param {string | null} teamId */
function teamNewChannelPrepare(teamId) {
  const sel = $('nc-team');
  if (!sel) return;
  sel.replaceChildren();
  const none = el('option', null, 'None (a channel outside any workspace)');
  none.value = '';
  sel.append(none);
  const able = teams.filter((t) => canCreateAny(t));
  for (const t of able) { const o = el('option', null, t.name); o.value = t.id; sel.append(o); }
  sel.value = able.some((t) => t.id === teamId) ? teamId : '';
  const row = sel.closest('label') || sel.parentElement;
  if (row) show(row, able.length > 0);
  const pub = document.querySelector('input[name="nc-kind"][value="public"]') || $('nc-public');
  if (pub) pub.checked = true;
  teamNewChannelMode();
}

function teamNewChannelMode() {
  const sel = $('nc-team');
  const t = sel && sel.value ? teamById(sel.value) : null;
  const pub = document.querySelector('input[name="nc-kind"][value="public"]') || $('nc-public');
  const priv = document.querySelector('input[name="nc-kind"][value="private"]') || $('nc-private');
  if (t && pub && priv) {
    const canPub = canCreate(t, true);
    const canPriv = canCreate(t, false);
    pub.disabled = !canPub;
    priv.disabled = !canPriv;
    if (pub.checked && !canPub) priv.checked = true;
    if (priv.checked && !canPriv) pub.checked = true;
  } else if (pub && priv) { pub.disabled = false; priv.disabled = false; }
  const isPub = !!(pub && pub.checked);
  const label = $('nc-who-label');
  if (label && label.firstChild) label.firstChild.textContent = t && isPub ? 'Members (optional: anyone in the workspace can join)' : 'Members';
  const hint = $('nc-hint');
  if (hint) {
    hint.textContent = !t
      ? 'Everyone in the channel can rename it, change the topic and archive it. The name and topic travel encrypted, like messages.'
      : isPub
        ? 'Listed in ' + t.name + '\'s channel directory for its ' + plural((t.members || []).length, 'person', 'people') + '. Everyone in the channel can rename it, change the topic and archive it.'
        : 'Only the people you add see it; nobody else in ' + t.name + ' can find or join it.';
  }
}

/** @param {string} name @param {string} topic @param {string[]} accounts @returns {Promise<string | null>} */
async function teamNewChannelCreate(name, topic, accounts) {
  const sel = $('nc-team');
  const t = sel && sel.value ? teamById(sel.value) : null;
  if (!t) return null;
  const pub = document.querySelector('input[name="nc-kind"][value="public"]') || $('nc-public');
  const isPub = !!(pub && pub.checked);
  if (!isPub && !accounts.length) throw new Error('A private channel needs at least one other member.');
  const id = await invoke('team_channel_create', { team: t.id, name, topic, public: isPub, accounts });
  await teamsLoad();
  return id;
}

/* ---------- the workspace page ---------- */

/** @param {string} id @param {string} [focus] the part to focus: 'invite', 'channels' */
export function teamPageOpen(id, focus) {
  const t = teamById(id);
  if (!t) return;
  menuClose(false);
  setTeamPageId(id);
  teamsState.pageFocus = focus || null;
  invoke('mark_read', { conversation: id }).catch(() => {});
  $('tp-chq').value = '';
  $('tp-charch').checked = false;
  $('tp-add').value = '';
  $('tp-err').textContent = '';
  $('tp-err').classList.remove('waiting');
  $('tp-name').value = t.name || '';
  $('tp-topic').value = t.topic || '';
  teamPageRender();
  const d = $('dlg-team');
  if (!d.open) d.showModal();
  // The page opens at its top: its heading has the focus (Tab goes on to its first control),
  // unless it was opened for its invitations or its channels.
  const title = $('tp-title');
  title.tabIndex = -1;
  const target = focus === 'invite' ? $('tp-add') : focus === 'channels' ? $('tp-chq') : title;
  if (target) target.focus();
  if (target === title) d.scrollTop = 0;
}

export async function teamPageRender() {
  const d = $('dlg-team');
  const t = teamById(teamPageId);
  if (!t) { if (d.open) d.close(); setTeamPageId(null); return; }
  const gen = ++teamsState.renderGen;
  $('tp-title').replaceChildren(isolated(t.name));
  $('tp-desc').replaceChildren(t.topic ? isolated(t.topic) : 'No description');
  teamBadgeFill($('tp-badge'), t);
  // A change this device keeps until the others have it: the backend sends it again.
  $('tp-unsent').textContent = t.unsent > 0 ? UNSENT : '';
  show('tp-unsent', t.unsent > 0);
  // A change of its people whose commit waits for the server's answer, in the backend's words.
  $('tp-waiting').textContent = t.waiting || '';
  show('tp-waiting', !!t.waiting);
  // the roles' part (role line, rules, bans, settings) and the people's (profile, groups, requests)
  void emit('workspace page drawn', t);
  renderChannels(t);
  teamPagePeople(t);
  /** @type {Zolt.Message[]} */
  let lines = [];
  try {
    // the newest 20 system lines alone
    const list = await invoke('messages', { conversation: t.id, system: true, limit: 20 });
    lines = (Array.isArray(list) ? list : []).filter((m) => m && m.system);
  } catch (_) { lines = []; }
  if (gen !== teamsState.renderGen || teamPageId !== t.id) return;
  const ul = $('tp-activity');
  ul.replaceChildren();
  for (const m of lines.slice(-20).reverse()) {
    const li = el('li');
    li.append(isolated(m.system), ' · ' + fmtTime(m.ts));
    ul.append(li);
  }
  show('tp-act-sect', lines.length > 0);
}

/** @param {Team} t */
function isGuestWithRoles(t) {
  return enforced(t) && myRole(t) === 'guest';
}

// The directory: name or topic holding the filter (one leading "#" dropped), archived ones only
// on request; default first, then open before archived, then by name.
/** @param {Zolt.ChannelView[] | null | undefined} channels @param {string} filter @param {boolean} archived */
export function channelRowsOf(channels, filter, archived) {
  const q = String(filter || '').toLowerCase().replace(/^#/, '');
  return (channels || [])
    .filter((ch) => archived || !ch.archived)
    .filter((ch) => !q || String(ch.name).toLowerCase().includes(q) || String(ch.topic || '').toLowerCase().includes(q))
    .sort((a, b) => (Number(b.default) - Number(a.default)) || (Number(a.archived) - Number(b.archived)) || collator.compare(String(a.name), String(b.name)));
}

/** @param {Team} t */
function renderChannels(t) {
  const ul = $('tp-channels');
  ul.replaceChildren();
  const filter = $('tp-chq').value;
  const archived = $('tp-charch').checked;
  const rows = channelRowsOf(t.channels, filter, archived);
  const guest = isGuestWithRoles(t);
  for (const ch of rows) {
    const li = el('li', 'tp-chan');
    const main = el('div', 'grow');
    const head = el('div', 'nm');
    head.append('#', isolated(ch.name), ' ');
    head.append(el('span', 'tag ' + (ch.public ? 'pub' : 'priv'), ch.public ? 'public' : 'private'));
    if (ch.posting === 'admins') head.append(' ', el('span', 'tag', 'announcements'));
    if (ch.default) head.append(' ', el('span', 'tag', 'default'));
    if (ch.archived) head.append(' ', el('span', 'tag', 'archived'));
    const sub = el('div', 'small dim');
    sub.append(ch.topic ? isolated(ch.topic) : 'No topic', ' · ' + plural(ch.members || 0, 'member', 'members'));
    main.append(head, sub);
    const b = el('button', 'ghost');
    b.type = 'button';
    if (ch.joined) {
      b.textContent = 'Joined';
      b.classList.add('joined');
      b.addEventListener('click', async () => {
        $('dlg-team').close();
        teamSelect(t.id);
        if (convById(ch.id)) await openConv(ch.id);
      });
    } else if (ch.pending) {
      b.textContent = 'Requested';
      b.disabled = true;
      b.title = 'A member\'s device adds you when it is online';
    } else if (guest) {
      b.textContent = 'Members only';
      b.disabled = true;
      b.title = 'Guests are added to channels by admins';
    } else if (ch.public && !ch.archived) {
      b.textContent = 'Join';
      b.addEventListener('click', async () => {
        b.textContent = 'Requested';
        b.disabled = true;
        try {
          await invoke('team_channel_join', { team: t.id, channel: ch.id });
          await teamsLoad();
          teamPageRender();
        } catch (e) {
          $('tp-err').textContent = errText(e);
          b.textContent = 'Join';
          b.disabled = false;
        }
      });
    } else {
      b.textContent = ch.archived ? 'Archived' : 'Members only';
      b.disabled = true;
    }
    li.append(main, b);
    ul.append(li);
  }
  if (!rows.length) {
    ul.append(el('li', 'dim small', guest ? 'Guests see only the channels they were added to.'
      : filter ? 'No channel matches.' : archived ? 'No channels yet.' : 'No open channels. Create one, or show archived ones.'));
  }
}

/** @param {string} account */
function keyState(account) {
  const ct = contacts[account];
  if (!ct) return null;
  if (ct.devices && Object.values(ct.devices).some((d) => d && d.changed_to)) return el('span', 'state warn keys', 'keys changed');
  if (ct.verified) return el('span', 'state dim keys', 'verified');
  return null;
}

// The people rows are drawn a slice at a time: the first slice when the page opens, the next
// as the list's end scrolls into view (or its button is pressed), so a workspace of thousands
// opens at once. A redraw of the same workspace keeps as many rows as were drawn. The list
// scrolls on its own: in the page's scroll a focused Done holds the view at the dialog's end,
// and the list's end stayed in view however many rows came. The first slice is what the list's
// box can show (it is 420 px high, a row at least 37 px), with some to spare.
const PEOPLE_FIRST = 20;
const PEOPLE_SLICE = 50;
/** @type {{ team: string | null, order: string[], drawn: number }} */
const peopleShown = { team: null, order: [], drawn: 0 };

/** @param {Team} t */
export function teamPagePeople(t) {
  const ul = $('tp-people');
  const at = /** @type {HTMLElement} */ (document.activeElement);
  const inList = at && ul.contains(at) ? at : null;
  if (inList && inList.matches('select.tp-rolesel') && !inList.dataset.done) { teamsState.peopleLater = true; return; }
  teamsState.peopleLater = false;
  // the control that had the focus has it again in the new rows; when it is gone (a ban, a
  // transfer), the person's next control, else the row now in its place, else the invitation.
  // A button of it before a role choice: the list is not drawn again while a role choice has the
  // focus, and one the person never went to would keep a finished removal's row up.
  const label = inList ? inList.getAttribute('aria-label') : null;
  const row = inList ? /** @type {HTMLElement | null} */ (inList.closest('li.tp-person')) : null;
  const account = row ? row.dataset.account : undefined;
  const index = row ? [...ul.children].indexOf(row) : -1;
  peopleDraw(t);
  if (!inList) return;
  const again = label ? [...ul.querySelectorAll('[aria-label]')].find((n) => n.getAttribute('aria-label') === label) : undefined;
  if (again) { /** @type {HTMLElement} */ (again).focus({ preventScroll: true }); return; }
  const rows = /** @type {HTMLElement[]} */ ([...ul.querySelectorAll(':scope > li.tp-person')]);
  const same = rows.find((r) => r.dataset.account === account);
  const near = [same, rows[index], rows[index - 1], ...rows.slice(index + 1)].find((r) => r && r.querySelector('button, select'));
  const to = near ? /** @type {HTMLElement} */ (near.querySelector('button') || near.querySelector('select')) : $('tp-add');
  if (to) to.focus();
}

function peopleLeft() {
  setTimeout(() => {
    const t = teamById(teamPageId);
    if (!teamsState.peopleLater || !t || !$('dlg-team').open) return;
    const at = document.activeElement;
    if (at && at.matches && at.matches('#tp-people select.tp-rolesel')) return;
    teamPagePeople(t);
  }, 0);
}

/** @param {Team} t */
function peopleDraw(t) {
  const ul = $('tp-people');
  $('tp-count').textContent = '(' + (t.members || []).length + ')';
  const ordered = service('peopleOrder');
  const order = (ordered && ordered(t)) || (t.members || []).slice().sort((a, b) => Number(b === myAccount()) - Number(a === myAccount()) || collator.compare(a, b));
  // Someone still being taken out of a channel is listed until every group has it.
  for (const a of t.removing || []) if (!order.includes(a)) order.push(a);
  const keep = peopleShown.team === t.id ? peopleShown.drawn : 0;
  peopleShown.team = t.id;
  peopleShown.order = order;
  peopleShown.drawn = 0;
  ul.replaceChildren();
  peopleSlice(t, Math.max(PEOPLE_FIRST, keep));
}

/** @param {Team} t @param {number} n */
function peopleSlice(t, n) {
  const ul = $('tp-people');
  const { order } = peopleShown;
  const upto = Math.min(order.length, peopleShown.drawn + n);
  const frag = document.createDocumentFragment();
  const row = personRowMaker(t);
  for (let i = peopleShown.drawn; i < upto; i++) frag.append(row(order[i]));
  peopleShown.drawn = upto;
  const old = ul.querySelector(':scope > li.tp-more');
  if (old) old.remove();
  let li = null;
  if (upto < order.length) {
    li = el('li', 'tp-more');
    const b = el('button', 'ghost small', 'Show more (' + (order.length - upto) + ' more)');
    b.type = 'button';
    b.addEventListener('click', () => { const now = teamById(teamPageId); if (now) peopleSlice(now, PEOPLE_SLICE); });
    li.append(b);
    frag.append(li);
  }
  ul.append(frag);
  if (li) {
    if (!teamsState.peopleMore && typeof IntersectionObserver === 'function') {
      teamsState.peopleMore = new IntersectionObserver((entries) => {
        if (!entries.some((e) => e.isIntersecting)) return;
        const now = teamById(teamPageId);
        if (now && peopleShown.team === now.id && peopleShown.drawn < peopleShown.order.length) peopleSlice(now, PEOPLE_SLICE);
      }, { root: $('tp-people'), rootMargin: '300px 0px' });
    }
    if (teamsState.peopleMore) { teamsState.peopleMore.disconnect(); teamsState.peopleMore.observe(li); }
  } else if (teamsState.peopleMore) teamsState.peopleMore.disconnect();
}

// A person's row is cloned from one made once; its buttons answer through one listener on the
// list (`personAction`), which finds the account on the row.
/** @type {Record<string, string>} */
const PERSON_ACTS = { message: 'Message', safety: 'Safety #', remove: 'Remove', ban: 'Ban' };
function personTemplate() {
  if (teamsState.personParts) return teamsState.personParts;
  const li = el('li', 'tp-person');
  li.append(el('div', 'who grow'), el('div', 'spacer'));
  /** @type {Record<string, HTMLButtonElement>} */
  const buttons = {};
  for (const [act, label] of Object.entries(PERSON_ACTS)) {
    const b = el('button', act === 'remove' || act === 'ban' ? 'ghost small danger' : 'ghost small', label);
    b.type = 'button';
    b.dataset.act = act;
    buttons[act] = b;
  }
  teamsState.personParts = { li, name: el('div', 'nm'), buttons };
  return teamsState.personParts;
}

// A picture avatar keeps its box while it decodes off the page's thread.
/** @param {string} account */
function rowAvatar(account) {
  const a = avatarFor(account, 'xs');
  if (a && a.tagName === 'IMG') {
    const img = /** @type {HTMLImageElement} */ (a);
    img.decoding = 'async';
    img.width = 24;
    img.height = 24;
  }
  return a;
}

// One person's row: details, role parts, key state and the actions this account may take.
/** @param {Team} t @returns {(account: string) => HTMLElement} */
function personRowMaker(t) {
  const mine = myAccount();
  // the people's details of a person (a name, a status) fill the name
  const info = service('personDetails');
  const parts = personTemplate();
  const removing = new Set(t.removing || []);
  return (account) => {
    const li = /** @type {HTMLElement} */ (parts.li.cloneNode(true));
    li.dataset.account = account;
    // The details are filled in before the name joins the row (they go under the name itself).
    const nameEl = /** @type {HTMLElement} */ (parts.name.cloneNode(false));
    if (info) info(t, account, nameEl);
    else { nameEl.append(isolated(account)); if (account === mine) nameEl.append(' (you)'); }
    /** @type {HTMLElement} */ (li.firstElementChild).append(nameEl);
    li.prepend(rowAvatar(account));
    const m = { account };
    if (removing.has(account)) {
      li.append(removingTag(account));
      return li;
    }
    void emit('workspace person drawn', { t, account, li });
    if (account !== mine) {
      const ks = keyState(account);
      if (ks) li.append(ks);
      const btn = (/** @type {string} */ act) => {
        const b = /** @type {HTMLElement} */ (parts.buttons[act].cloneNode(true));
        b.setAttribute('aria-label', (act === 'safety' ? 'Safety number of' : PERSON_ACTS[act]) + ' ' + account);
        li.append(b);
      };
      btn('message');
      btn('safety');
      if (rolesMayRemove(t, m, mine)) btn('remove');
      if (rolesMayBan(t, m, mine)) btn('ban');
    }
    return li;
  };
}

// A removal still being carried out: some group of the workspace does not have it yet.
/** @param {string} account */
function removingTag(account) {
  const tag = el('span', 'tag removing', 'removing…');
  tag.title = 'Being removed from the workspace and its channels';
  tag.setAttribute('aria-label', 'removing ' + account + ' from the workspace and its channels');
  return tag;
}


// The removal that waited, once the workspace no longer lists the person. Its outcome is said
// also when the page was closed meanwhile: kept for a later opening, it would replace the note of
// a removal made then.
function settleWaitingRemoval() {
  const w = teamsState.waitingRemoval;
  if (!w) return;
  const t = teamById(w.team);
  if (!t || (t.removing || []).includes(w.account) || (t.members || []).includes(w.account)) return;
  teamsState.waitingRemoval = null;
  removalNote(w.team, w.account, w.banned);
}

// The invitation that waited, once the workspace lists its people.
function settleWaitingInvite() {
  const w = teamsState.waitingInvite;
  if (!w) return;
  const t = teamById(w.team);
  if (!t || t.waiting || !w.accounts.every((a) => (t.members || []).includes(a))) return;
  teamsState.waitingInvite = null;
  if (w.team === teamPageId && $('tp-err').classList.contains('waiting')) {
    $('tp-err').textContent = '';
    $('tp-err').classList.remove('waiting');
  }
  teamNote(w.accounts.map((a) => isolatedText(a)).join(', ') + (w.accounts.length === 1 ? ' is' : ' are') + ' in ' + isolatedText(t.name) + '.');
}

// What came of a removal or a ban, once the workspaces are read again. One still carried out
// (a channel whose other devices take them out later) is said again once it is done.
/** @param {string} team @param {string} account @param {boolean} banned */
function removalNote(team, account, banned) {
  const t = teamById(team);
  const still = !!t && (t.removing || []).includes(account);
  if (still) teamsState.waitingRemoval = { team, account, banned };
  const who = isolatedText(account);
  if (banned) teamNote(still ? who + ' is banned. Removing them from the workspace and its channels…' : who + ' is banned and removed from the workspace and its channels.');
  else teamNote(still ? 'Removing ' + who + ' from the workspace and its channels…' : who + ' is removed from the workspace and its channels.');
}

/** @param {Event} e */
function personAction(e) {
  const b = e.target instanceof Element ? /** @type {HTMLElement | null} */ (e.target.closest('button[data-act]')) : null;
  const li = b ? /** @type {HTMLElement | null} */ (b.closest('li.tp-person')) : null;
  if (!b || !li || li.parentElement !== $('tp-people')) return;
  const account = li.dataset.account || '';
  const t = teamById(teamPageId);
  const act = b.dataset.act;
  if (act === 'message') messagePerson(account);
  else if (act === 'safety') openSafety(account);
  else if (act === 'remove' && t) removePerson(t, account);
  else if (act === 'ban' && t) banPerson(t, account);
}

/** @param {string} account */
async function messagePerson(account) {
  const mine = myAccount();
  const existing = convs.find((c) => c.active !== false && c.kind !== 'channel' && !c.team && (c.members || []).length === 2
    && c.members.includes(account) && c.members.includes(mine));
  try {
    const id = existing ? existing.id : await invoke('start_conversation', { accounts: [account], title: '' });
    $('dlg-team').close();
    if (!existing) await refreshList();
    await openConv(typeof id === 'string' ? id : id && id.id);
  } catch (e) {
    $('tp-err').textContent = errText(e);
  }
}

/** @param {Team} t @param {string} account */
async function removePerson(t, account) {
  if (!(await askHere({ question: 'Remove ' + isolatedText(account) + ' from the workspace ' + isolatedText(t.name) + '? They are removed from the workspace and its channels. Everyone sees that you did. They keep what they already received.', yes: 'Remove', danger: true }))) return;
  try {
    const done = await invoke('team_remove', { team: t.id, accounts: [account] });
    await teamsLoad();
    teamPageRender();
    // Its commit waits for the server's answer: said plainly, no failure.
    if (done && done.waiting) {
      teamNote(done.waiting);
      teamsState.waitingRemoval = { team: t.id, account, banned: false };
      settleWaitingRemoval();  // (its answer may have come with the workspaces read just now)
    } else removalNote(t.id, account, false);
  } catch (e) {
    $('tp-err').textContent = errText(e);
  }
}

/** @param {Team} t @param {string} account */
async function banPerson(t, account) {
  if (!(await askHere({ question: 'Ban ' + isolatedText(account) + ' from ' + isolatedText(t.name) + '? They are removed from the workspace and its channels, and only an admin can add them again.', yes: 'Ban', danger: true }))) return;
  /** @type {{ answer: { waiting?: string } | null }} */
  const got = { answer: null };
  const done = await tpDo(async () => { got.answer = await invoke('team_ban', { team: t.id, account, on: true }); });
  if (done && got.answer && got.answer.waiting) {
    // The ban stands; its removal from the groups is under way, as when a refusal left it to the round.
    teamNote(isolatedText(account) + ' is banned. Removing them from the workspace and its channels\u2026');
    teamsState.waitingRemoval = { team: t.id, account, banned: true };
    settleWaitingRemoval();
  } else if (done) removalNote(t.id, account, true);
}

async function invitePeople() {
  const t = teamById(teamPageId);
  if (!t) return;
  const mine = myAccount();
  const accounts = parseList($('tp-add').value).filter((a) => a !== mine && !(t.members || []).includes(a));
  if (!accounts.length) { $('tp-err').textContent = 'Type the address of someone who is not in the workspace yet.'; return; }
  const admin = isTeamAdmin(t);
  const role = admin ? $('tp-add-role').value || 'member' : 'member';
  const go = $('tp-add-go');
  go.disabled = true;
  // Under way until it answers (a lost answer is sent again meanwhile): said so, never as a failure.
  go.textContent = 'Inviting ' + peopleWords(accounts) + '\u2026';
  $('tp-err').textContent = '';
  $('tp-err').classList.remove('waiting');
  try {
    const done = role === 'member'
      ? await invoke('team_invite', { team: t.id, accounts })
      : await invoke('team_invite_as', { team: t.id, accounts, role });
    $('tp-add').value = '';
    await refreshContacts();
    await teamsLoad();
    await refreshList();
    teamPageRender();
    // The invitation is under way (a step of it waits for the server): said plainly, no failure,
    // and said again once it is done.
    if (done && done.waiting) {
      $('tp-err').textContent = done.waiting;
      $('tp-err').classList.add('waiting');
      teamsState.waitingInvite = { team: t.id, accounts };
    } else {
      announce('Invited ' + accounts.map(isolatedText).join(', ') + ' to ' + isolatedText(t.name) + '.');
    }
  } catch (e) {
    $('tp-err').textContent = errText(e);
  } finally {
    go.disabled = false;
    go.textContent = 'Invite';
  }
}

async function saveAbout() {
  const t = teamById(teamPageId);
  if (!t) return;
  const name = $('tp-name').value.trim();
  const topic = $('tp-topic').value.trim();
  if (!name) { $('tp-err').textContent = 'A workspace needs a name.'; return; }
  $('tp-err').textContent = '';
  try {
    await invoke('team_rename', { team: t.id, name, topic: topic === String(t.topic || '').trim() ? null : topic });
    await teamsLoad();
    await refreshList();
    teamPageRender();
  } catch (e) {
    $('tp-err').textContent = errText(e);
  }
}

/* ---------- leaving ---------- */

// Who may take over as owner: the other people, not guests nor banned, highest role first.
/** @param {Team} t @param {string} mine */
export function ownerCandidatesOf(t, mine) {
  const banned = new Set(t.banned || []);
  return (t.members || [])
    .filter((a) => a !== mine && !banned.has(a) && roleOf(t, a) !== 'guest')
    .map((a) => ({ account: a, role: roleOf(t, a) }))
    .sort((x, y) => (ROLE_RANK[y.role] - ROLE_RANK[x.role]) || (x.account < y.account ? -1 : x.account > y.account ? 1 : 0));
}

/** @param {Team} t */
function needsNewOwner(t) {
  if (!t.enforced || t.role !== 'owner') return false;
  const mine = myAccount();
  const others = (t.members || []).filter((a) => a !== mine);
  if (!others.length) return false;
  return !others.some((a) => t.roles && t.roles[a] === 'owner');
}

function openLeave() {
  const t = teamById(teamPageId);
  if (!t) return;
  $('tl-name').replaceChildren(isolated(t.name));
  $('tl-chans').checked = true;
  const n = teamJoined(t).length;
  $('tl-count').textContent = '(' + (n === 1 ? '1 channel' : n + ' channels') + ')';
  $('tl-err').textContent = '';
  const need = needsNewOwner(t);
  show('tl-owner-row', need);
  const sel = $('tl-owner');
  sel.replaceChildren();
  const blank = el('option', null, '');
  blank.value = '';
  sel.append(blank);
  for (const c of ownerCandidatesOf(t, myAccount())) {
    const o = el('option', null, c.account + ' (' + (ROLE_LABEL[c.role] || c.role) + ')');
    o.value = c.account;
    sel.append(o);
  }
  $('dlg-teamleave').showModal();
}

async function doLeave() {
  const t = teamById(teamPageId);
  if (!t) { $('dlg-teamleave').close(); return; }
  const need = !$('tl-owner-row').classList.contains('hidden');
  const heir = $('tl-owner').value;
  if (need && !heir) { $('tl-err').textContent = 'Choose a new owner first (guests cannot own a workspace).'; return; }
  const go = $('tl-go');
  go.disabled = true;
  $('tl-err').textContent = '';
  const leaveChannels = $('tl-chans').checked;
  try {
    if (need) await invoke('team_transfer', { team: t.id, account: heir });
    await invoke('team_leave', { team: t.id, leaveChannels });
    $('dlg-teamleave').close();
    $('dlg-team').close();
    if (teamSel === t.id) { setTeamSel(null); store('sel', null); }
    const open = convById(current);
    if (open && open.team === t.id && leaveChannels) {
      setCurrent(null);
      closeChat();
    }
    await teamsLoad();
    await refreshList();
    teamNote(leaveChannels ? 'You left the workspace “' + t.name + '” and its channels.' : 'You left the workspace “' + t.name + '”.');
  } catch (e) {
    $('tl-err').textContent = errText(e);
  } finally {
    go.disabled = false;
  }
}

/* ---------- events, decorations, sign-out ---------- */

/** @param {unknown} events */
async function teamsOnEvents(events) {
  if (!Array.isArray(events)) return;
  if (!events.some((e) => e && ['team', 'conversation', 'members', 'removed', 'alert'].includes(e.kind))) return;
  await teamsLoad();
  if (teamPageId && $('dlg-team').open) teamPageRender();
  settleWaitingRemoval();
  settleWaitingInvite();
  const c = convById(current);
  if (c && c.team) renderChatDecorations(c);
}

// The open chat's frame decorated again (its workspace changed): the composer as the
// conversation has it, then each later module's decoration.
/** @param {Zolt.ConversationInfo} c */
export function renderChatDecorations(c) {
  show('composer', !!c.active);
  void emit('conversation drawn', c);
}

export function teamsReset() {
  setTeams([]);
  setTeamSel(null);
  teamsState.selLoaded = false;
  setTeamPageId(null);
  setTeamConvs([]);
  // what waited was the account's that signed out
  teamsState.waitingRemoval = null;
  teamsState.waitingInvite = null;
  menuClose(false);
  show('team-bar', false);
  show('team-first', false);
  teamNote('');
}

/* ---------- wiring ---------- */

// The markup and its handlers, once in a page (the pure parts above work without one).
function wireTeams() {
  document.body.insertAdjacentHTML('beforeend', `
<div id="team-note" class="team-note hidden" aria-live="polite"></div>
<div id="team-menu" class="team-menu hidden" role="menu"></div>
<dialog id="dlg-newteam">
  <form method="dialog" id="nt-form">
    <h3>New workspace</h3>
    <label>Name <input id="nt-name" maxlength="80" autocomplete="off"></label>
    <label>Description (optional) <input id="nt-topic" maxlength="250" autocomplete="off"></label>
    <label>People (optional) <input id="nt-who" autocapitalize="off" spellcheck="false" autocomplete="off" placeholder="bob@zolt.test, carol@zolt.test"></label>
    <p id="nt-general" class="small dim"></p>
    <div id="nt-err" class="err" role="alert"></div>
    <div class="row">
      <button type="button" class="ghost" id="nt-cancel">Cancel</button>
      <div class="spacer"></div>
      <button type="submit" id="nt-go">Create workspace</button>
    </div>
  </form>
</dialog>
<dialog id="dlg-team" class="wide">
  <div class="tp-head">
    <span id="tp-badge" class="team-badge lg" aria-hidden="true"></span>
    <div class="grow">
      <h3 id="tp-title"></h3>
      <div id="tp-desc" class="small dim"></div>
      <div id="tp-role" class="tiny faint hidden"></div>
    </div>
  </div>
  <div id="tp-alert" class="banner alert hidden"></div>
  <p id="tp-rules" class="small dim"></p>
  <p id="tp-unsent" class="small warn hidden" role="status"></p>
  <p id="tp-waiting" class="small dim hidden" role="status"></p>
  <div id="tp-err" class="err" role="alert"></div>
  <section class="sect">
    <div class="row"><h4 class="grow">Channels</h4><button id="tp-newchan" type="button" class="ghost hidden">New channel</button></div>
    <div class="row">
      <input id="tp-chq" class="grow" placeholder="Filter channels" autocomplete="off" aria-label="Filter channels">
      <label class="check"><input id="tp-charch" type="checkbox"> Show archived</label>
    </div>
    <ul id="tp-channels" class="tp-list tp-chans"></ul>
  </section>
  <section class="sect">
    <h4>People <span id="tp-count" class="dim"></span></h4>
    <div id="tp-pfind" class="row">
      <input id="tp-pq" class="grow" placeholder="Search people" autocomplete="off" aria-label="Search people">
      <select id="tp-prole" aria-label="Role">
        <option value="">Everyone</option><option value="owner">Owners</option><option value="admin">Admins</option>
        <option value="member">Members</option><option value="guest">Guests</option>
      </select>
    </div>
    <ul id="tp-people" class="tp-list"></ul>
    <div id="tp-invite-sect" class="hidden">
      <div class="row">
        <input id="tp-add" class="grow" autocapitalize="off" spellcheck="false" autocomplete="off" placeholder="Invite: dave@zolt.test" aria-label="Invite people">
        <select id="tp-add-role" class="hidden" aria-label="Role of the people invited">
          <option value="member">Member</option><option value="admin">Admin</option><option value="guest">Guest</option>
        </select>
        <button id="tp-add-go" type="button" class="ghost">Invite</button>
      </div>
    </div>
  </section>
  <section id="tp-me-sect" class="sect hidden">
    <h4>You in this workspace</h4>
    <div class="tp-grid">
      <label>Display name <input id="tp-me-name" maxlength="80" autocomplete="off"></label>
      <label>Title <input id="tp-me-title" maxlength="100" autocomplete="off"></label>
      <label>Pronouns <input id="tp-me-pron" maxlength="40" autocomplete="off"></label>
      <label>Time zone <input id="tp-me-tz" maxlength="64" list="tp-tz-list" autocomplete="off"></label>
    </div>
    <datalist id="tp-tz-list"></datalist>
    <div class="row"><div class="spacer"></div><button id="tp-me-save" type="button" class="ghost">Save profile</button></div>
    <div class="row wrap">
      <input id="tp-st-emoji" class="tp-emoji" maxlength="16" placeholder="🙂" aria-label="Status emoji" autocomplete="off">
      <input id="tp-st-text" class="grow" maxlength="100" placeholder="Status" aria-label="Status" autocomplete="off">
      <select id="tp-st-until" aria-label="Clear after">
        <option value="">Don't clear</option><option value="3600000">1 hour</option><option value="14400000">4 hours</option>
        <option value="today">Today</option><option value="604800000">1 week</option>
      </select>
      <button id="tp-st-set" type="button" class="ghost">Set status</button>
      <button id="tp-st-clear" type="button" class="ghost">Clear</button>
    </div>
    <label class="check"><input id="tp-presence" type="checkbox"> Share when I am active</label>
  </section>
  <section id="tp-groups-sect" class="sect hidden">
    <h4>User groups</h4>
    <ul id="tp-groups" class="tp-list"></ul>
    <div id="tp-group-edit" class="row wrap hidden">
      <input id="tp-g-handle" maxlength="33" placeholder="ops" aria-label="Group handle" autocomplete="off">
      <input id="tp-g-who" class="grow" autocapitalize="off" spellcheck="false" autocomplete="off" placeholder="bob@zolt.test, carol@zolt.test" aria-label="Group members">
      <button id="tp-g-save" type="button" class="ghost">Save group</button>
    </div>
  </section>
  <section id="tp-asks-sect" class="sect hidden">
    <h4>Asking to join</h4>
    <ul id="tp-asks" class="tp-list"></ul>
  </section>
  <section id="tp-banned-sect" class="sect hidden">
    <h4>Banned</h4>
    <ul id="tp-banned" class="tp-list"></ul>
  </section>
  <section id="tp-about" class="sect">
    <h4>Name and description</h4>
    <label>Name <input id="tp-name" maxlength="80" autocomplete="off"></label>
    <label>Description <input id="tp-topic" maxlength="250" autocomplete="off"></label>
    <div class="row"><span id="tp-name-note" class="small dim grow"></span><button id="tp-save" type="button" class="ghost">Save</button></div>
  </section>
  <section id="tp-settings-sect" class="sect hidden">
    <h4>Settings</h4>
    <div class="tp-grid">
      <label>Who invites people <select id="tp-set-invite"><option value="everyone">Everyone except guests</option><option value="admins">Admins only</option></select></label>
      <label>Who creates public channels <select id="tp-set-public"><option value="everyone">Everyone except guests</option><option value="admins">Admins only</option></select></label>
      <label>Who creates private channels <select id="tp-set-private"><option value="everyone">Everyone except guests</option><option value="admins">Admins only</option></select></label>
      <label>Disappearing messages in new channels <select id="tp-set-ttl"><option value="">Off</option><option value="3600">1 hour</option><option value="86400">1 day</option><option value="604800">1 week</option><option value="2419200">4 weeks</option></select></label>
    </div>
    <div class="small">Default channels (new people join them)</div>
    <div id="tp-set-defaults" class="tp-defaults"></div>
    <div class="row">
      <span id="tp-icon-prev"></span>
      <button id="tp-icon-change" type="button" class="ghost">Change icon</button>
      <button id="tp-icon-remove" type="button" class="ghost hidden">Remove icon</button>
      <div class="spacer"></div>
      <button id="tp-set-save" type="button" class="ghost">Save settings</button>
    </div>
  </section>
  <section id="tp-act-sect" class="sect hidden">
    <h4>Activity</h4>
    <ul id="tp-activity" class="tp-list small"></ul>
  </section>
  <section id="tp-audit-sect" class="sect hidden">
    <div class="row"><h4 class="grow">Audit log</h4><button id="tp-audit-load" type="button" class="ghost">Reload</button></div>
    <ul id="tp-audit" class="tp-list small"></ul>
  </section>
  <div class="row">
    <button id="tp-leave" type="button" class="danger">Leave workspace</button>
    <button id="tp-copyid" type="button" class="ghost hidden">Copy workspace id</button>
    <div class="spacer"></div>
    <button id="tp-close" type="button">Done</button>
  </div>
</dialog>
<dialog id="dlg-teamleave">
  <h3>Leave <span id="tl-name"></span>?</h3>
  <label class="check"><input id="tl-chans" type="checkbox" checked> Also leave its channels <span id="tl-count" class="dim"></span></label>
  <label id="tl-owner-row" class="hidden">New owner <select id="tl-owner"></select></label>
  <div id="tl-err" class="err" role="alert"></div>
  <div class="row">
    <button id="tl-cancel" type="button" class="ghost">Cancel</button>
    <div class="spacer"></div>
    <button id="tl-go" type="button" class="danger">Leave workspace</button>
  </div>
</dialog>`);

  const listBar = document.querySelector('#list > .bar');
  if (listBar) listBar.insertAdjacentHTML('afterend', `
<div id="team-bar" class="team-bar hidden">
  <button id="team-switch" type="button" class="team-switch" aria-haspopup="menu"><span id="team-sw-badge" class="team-badge"></span><span id="team-sw-dot" class="team-dot hidden"></span><span id="team-sw-sr" class="sr"></span></button>
  <button id="team-name" type="button" class="team-name"><span id="team-name-t" class="t"></span><span id="team-name-s" class="s tiny dim"></span><span id="team-name-sr" class="sr"></span></button>
</div>
<div id="team-first" class="team-first hidden">
  <div class="small"><b>Workspaces</b>: channels, people and roles for a team, a club or a family, end-to-end encrypted like every chat.</div>
  <div class="row">
    <button id="team-first-x" type="button" class="ghost">Not now</button>
    <div class="spacer"></div>
    <button id="team-first-go" type="button">Create a workspace</button>
  </div>
</div>`);
  $('team-switch').addEventListener('click', (/** @type {MouseEvent} */ e) => { e.stopPropagation(); openSwitcher(); });
  $('team-name').addEventListener('click', (/** @type {MouseEvent} */ e) => {
    e.stopPropagation();
    if (teamSel) teamPageOpen(teamSel);
    else openSwitcher();
  });
  $('team-first-x').addEventListener('click', () => { store('firstx', true); show('team-first', false); });
  $('team-first-go').addEventListener('click', openNewTeam);
  $('team-menu').addEventListener('keydown', menuKeys);
  document.addEventListener('click', (e) => {
    const m = $('team-menu');
    if (m.classList.contains('hidden')) return;
    if (m.contains(e.target) || (teamsState.menuAnchor && teamsState.menuAnchor.contains(/** @type {Node} */ (e.target)))) return;
    menuClose(false);
  });
  window.addEventListener('resize', () => menuClose(false));
  $('nt-form').addEventListener('submit', ntCreate);
  $('nt-cancel').addEventListener('click', () => $('dlg-newteam').close());
  $('nt-who').addEventListener('input', ntGeneral);
  $('nt-who').addEventListener('change', ntGeneral);
  $('tp-close').addEventListener('click', () => $('dlg-team').close());
  $('dlg-team').addEventListener('close', () => { setTeamPageId(null); });
  $('tp-chq').addEventListener('input', () => { const t = teamById(teamPageId); if (t) renderChannels(t); });
  $('tp-charch').addEventListener('change', () => { const t = teamById(teamPageId); if (t) renderChannels(t); });
  $('tp-newchan').addEventListener('click', () => {
    const id = teamPageId;
    const f = service('newChannel');
    $('dlg-team').close();
    if (f) f(id);
  });
  $('tp-people').addEventListener('click', personAction);
  $('tp-people').addEventListener('focusout', peopleLeft);
  $('tp-add-go').addEventListener('click', invitePeople);
  $('tp-add').addEventListener('keydown', (/** @type {KeyboardEvent} */ e) => { if (e.key === 'Enter' && !e.defaultPrevented) { e.preventDefault(); invitePeople(); } });
  $('tp-save').addEventListener('click', saveAbout);
  $('tp-leave').addEventListener('click', openLeave);
  $('tl-cancel').addEventListener('click', () => $('dlg-teamleave').close());
  $('tl-go').addEventListener('click', doLeave);
  for (const id of ['new-who', 'nc-who', 'nt-who', 'tp-add', 'cv-add', 'info-add']) if ($(id)) acAttach($(id));
  const ncTeam = $('nc-team');
  if (ncTeam) ncTeam.addEventListener('change', teamNewChannelMode);
}

if (typeof document !== 'undefined' && document.body) wireTeams();

// What the page asks of the workspaces, and what they hear.
on('messenger entered', () => teamsLoad());
on('signed out', () => teamsReset());
on('message events', (list) => teamsOnEvents(list));
on('conversations read', () => teamChrome());
on('new channel dialog drawn', (team) => teamNewChannelPrepare(team));
on('new channel workspace chosen', () => teamNewChannelMode());
provide('chatsOnly', chatsOnly);
provide('workspaceOf', teamOf);
provide('shownInWorkspace', teamShows);
provide('workspaceTag', teamTag);
provide('sidebarExtraRow', teamSidebarExtra);
provide('createWorkspaceChannel', teamNewChannelCreate);
provide('openWorkspacePage', teamPageOpen);
provide('openNewMenu', openNewMenu);
provide('selectedWorkspace', () => teamSel);
// The real-window tests (app/shell/tests) reach the workspaces through their interface.
Object.assign(zoltTest, { teamSel: () => teamSel, teamById, teamPageOpen });
