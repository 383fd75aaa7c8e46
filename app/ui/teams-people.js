// The people side of the workspace page: the directory with its search and role filter, presence,
// profiles and statuses in the rows, the own profile, status and presence switch, user groups,
// join requests, "Copy workspace id" and the ask-to-join dialog. It reports the own presence in the
// background from what the device is doing, and lends the page a roster cache and display names.
// Nothing is kept in local storage; the backend keeps and checks all of it.
import { convById, convs, me, teamPageId, teams } from './store.js';
import { $, el, errText, fmtTime, isolated, isolatedList, isolatedText, show } from './app.js';
import { askHere, invoke } from './backend.js';
import { avatarFor, refreshList } from './list.js';
import { parseAccounts } from './dialogs.js';
import { on, provide, service } from './events.js';
import { acAttach, canInvite, enforced, isTeamAdmin, menuClose, myAccount, pageTeam, plural, teamById, teamNote, teamPagePeople, tpDo } from './teams.js';

const SEARCH_DEBOUNCE = 150;
const TICK = 30000;
const IDLE = 10 * 60 * 1000;
const WAKE = 60000;
const BLUR_DELAY = 500;
/** @type {Record<string, string>} */
const PRESENCE_LABEL = { active: 'Active', away: 'Away', dnd: 'Do not disturb', offline: 'Offline' };
/** @typedef {{ account: string, profile?: Partial<Zolt.MemberProfile>, presence?: string }} Person a row of the roster */

/* ---------- pure parts ---------- */

// Quiet hours from start (inclusive) to end (exclusive), over midnight when start > end; none when
// they are equal.
/** @param {Partial<Zolt.Dnd> | null | undefined} dnd @param {number} minute */
export function inQuiet(dnd, minute) {
  if (!dnd || typeof dnd.start_min !== 'number' || typeof dnd.end_min !== 'number') return false;
  const s = dnd.start_min;
  const e = dnd.end_min;
  if (s === e) return false;
  return s < e ? minute >= s && minute < e : minute >= s || minute < e;
}

/**
 * @param {Partial<Zolt.Dnd> | null | undefined} dnd @param {number} minute @param {boolean} visible
 * @param {boolean} focused @param {number} sinceInput
 * @returns {'active' | 'away' | 'dnd'}
 */
export function presenceNow(dnd, minute, visible, focused, sinceInput) {
  if (inQuiet(dnd, minute)) return 'dnd';
  return visible && focused && sinceInput < IDLE ? 'active' : 'away';
}

/** @param {Partial<Zolt.MemberProfile> | null | undefined} p @param {number} now */
export function statusShown(p, now) {
  if (!p) return '';
  const until = p.status_until;
  if (until && until <= now) return '';
  return [p.status_emoji || '', p.status_text || ''].join(' ').trim();
}

// The clear-after choice as the `until` sent: null, a span from now, or the end of the local day.
/** @param {string} choice @param {number} now */
export function untilOf(choice, now) {
  if (!choice) return null;
  if (choice === 'today') { const d = new Date(now); d.setHours(23, 59, 59, 0); return d.getTime(); }
  return now + Number(choice);
}

/** @param {unknown} text */
export function groupHandle(text) { return String(text || '').trim().replace(/^@/, '').toLowerCase(); }

/** @param {string} text */
export function isWorkspaceId(text) { return /^[0-9a-f]{32}$/.test(text); }

const coll = new Intl.Collator(undefined, { sensitivity: 'base' });

// Own account first, then by display name in the locale's order.
/** @param {Person[]} rows @param {string} mine @returns {string[]} */
export function rosterOrder(rows, mine) {
  const nameOf = (/** @type {Person} */ r) => (r.profile && r.profile.display_name) || r.account;
  return rows.slice().sort((a, b) => (Number(b.account === mine) - Number(a.account === mine)) || coll.compare(nameOf(a), nameOf(b)) || (a.account < b.account ? -1 : 1))
    .map((r) => r.account);
}

/** @type {Map<string, Person[]>} */
const peopleCache = new Map();
/** @type {{ team: string | null, query: string, role: string, hits: Person[] | null }} */
const peopleFind = { team: null, query: '', role: '', hits: null };
const peopleState = {
  lastInput: Date.now(),  // the person's last key, pointer or wheel
  /** @type {string | null} */
  lastSent: null,         // the presence last told the backend
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  searchTimer: undefined,
  searchGen: 0,           // a newer search drops an older one's answer
  /** @type {string | null} */
  renderFor: null,        // the workspace the sections were last drawn for
};

/* ---------- roster ---------- */

/** @param {string} team */
export async function peopleLoad(team) {
  try {
    const rows = await invoke('team_members', { team, query: null, role: null });
    if (Array.isArray(rows)) peopleCache.set(team, rows);
  } catch (_) { /* the old entry stays */ }
  if (peopleFind.team === team && peopleFind.hits) await runSearch(false);
}

// Lookups by account and the roster's order, made once per roster (a redraw or a row asks again).
/** @type {WeakMap<Person[], Map<string, Person>>} */
const byAccount = new WeakMap();
/** @type {WeakMap<object, { mine: string, order: string[] }>} */
const ordered = new WeakMap();

/** @param {string} team @param {string} account */
export function memberOf(team, account) {
  const rows = peopleCache.get(team);
  if (!rows) return undefined;
  let index = byAccount.get(rows);
  if (!index) { index = new Map(rows.map((r) => [r.account, r])); byAccount.set(rows, index); }
  return index.get(account);
}

/** @param {Person[]} rows @param {object | null | undefined} key @param {string} mine */
function orderOf(rows, key, mine) {
  const kept = key && ordered.get(key);
  if (kept && kept.mine === mine) return kept.order;
  const order = rosterOrder(rows, mine);
  if (key) ordered.set(key, { mine, order });
  return order;
}

/** @param {string} team @param {string} account */
export function displayName(team, account) {
  const r = memberOf(team, account);
  return (r && r.profile && r.profile.display_name) || account;
}

/** @param {string} account */
function anyDisplayName(account) {
  for (const rows of peopleCache.values()) {
    const r = rows.find((x) => x.account === account);
    if (r && r.profile && r.profile.display_name) return r.profile.display_name;
  }
  return '';
}

/** @param {Zolt.TeamInfo} t */
function peopleList(t) {
  const cached = peopleCache.get(t.id);
  const rows = cached || (t.members || []).map((account) => ({ account }));
  let order = orderOf(rows, cached || t.members, myAccount());
  const known = new Set(t.members || []);
  order = order.filter((a) => known.has(a) || !t.members);
  if (peopleFind.team === t.id && peopleFind.hits) {
    const hits = new Set(peopleFind.hits.map((r) => r.account));
    order = order.filter((a) => hits.has(a));
  }
  return order;
}

/** @type {Map<string, Intl.DateTimeFormat | null>} */
const zoneTime = new Map();
/** @param {string | undefined} zone */
function localTime(zone) {
  if (!zone) return '';
  let f = zoneTime.get(zone);
  if (f === undefined) {
    try { f = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', timeZone: zone }); } catch (_) { f = null; }
    zoneTime.set(zone, f);
  }
  return f ? f.format(new Date()) + ' local' : '';
}

/** @param {Zolt.TeamInfo} t @param {string} account @param {HTMLElement} nameEl */
function peopleRowInfo(t, account, nameEl) {
  /** @type {Person} */
  const r = memberOf(t.id, account) || { account, profile: {}, presence: 'offline' };
  const p = r.profile || {};
  const pres = r.presence && PRESENCE_LABEL[r.presence] ? r.presence : 'offline';
  const dot = el('span', 'pr-dot pr-' + pres);
  dot.title = PRESENCE_LABEL[pres];
  dot.setAttribute('role', 'img');
  dot.setAttribute('aria-label', PRESENCE_LABEL[pres]);
  nameEl.append(dot, isolated(p.display_name || account));
  if (account === myAccount()) nameEl.append(' (you)');
  const bits = [];
  if (p.display_name) bits.push(account);
  if (p.title) bits.push(p.title);
  if (p.pronouns) bits.push(p.pronouns);
  const lt = localTime(p.time_zone);
  if (lt) bits.push(lt);
  const parent = nameEl.parentElement || nameEl;
  if (bits.length) {
    const sub = el('div', 'small dim');
    sub.append(isolatedList(bits, ' · '));
    parent.append(sub);
  }
  const st = statusShown(p, Date.now());
  if (st) {
    const s = el('div', 'small status');
    s.append(isolated(st));
    parent.append(s);
  }
}

/* ---------- search ---------- */


/** @param {boolean} [redraw] */
async function runSearch(redraw) {
  const t = teamById(teamPageId);
  if (!t) return;
  peopleFind.team = t.id;
  peopleFind.query = $('tp-pq').value.trim();
  peopleFind.role = $('tp-prole').value;
  const gen = ++peopleState.searchGen;
  if (peopleFind.query || peopleFind.role) {
    /** @type {Person[]} */
    let hits = [];
    try {
      const r = await invoke('team_members', { team: t.id, query: peopleFind.query, role: peopleFind.role || null });
      hits = Array.isArray(r) ? r : [];
    } catch (_) { hits = []; }
    if (gen !== peopleState.searchGen) return;
    peopleFind.hits = hits;
  } else {
    peopleFind.hits = null;
  }
  if (redraw !== false) teamPagePeople(t);
}

/* ---------- the workspace page's sections ---------- */


/** @param {Zolt.TeamInfo} t */
async function peoplePageRender(t) {
  if (peopleFind.team !== t.id) {
    peopleFind.team = t.id;
    peopleFind.query = '';
    peopleFind.role = '';
    peopleFind.hits = null;
    $('tp-pq').value = '';
    $('tp-prole').value = '';
  }
  await peopleLoad(t.id);
  if (teamPageId !== t.id) return;
  teamPagePeople(t);
  renderMe(t);
  renderGroups(t);
  renderAsks(t);
  show('tp-copyid', true);
}

/** @param {Zolt.TeamInfo} t */
function renderMe(t) {
  const sect = $('tp-me-sect');
  show(sect, true);
  if (sect.dataset.team !== t.id) {
    sect.dataset.team = t.id;
    const p = (memberOf(t.id, myAccount()) || /** @type {Partial<Person>} */ ({})).profile || {};
    $('tp-me-name').value = p.display_name || '';
    $('tp-me-title').value = p.title || '';
    $('tp-me-pron').value = p.pronouns || '';
    let zone = p.time_zone || '';
    if (!zone) { try { zone = Intl.DateTimeFormat().resolvedOptions().timeZone || ''; } catch (_) { zone = ''; } }
    $('tp-me-tz').value = zone;
    $('tp-st-emoji').value = p.status_emoji || '';
    $('tp-st-text').value = p.status_text || '';
    $('tp-st-until').value = '';
  }
  invoke('presence_sharing').then((on) => { $('tp-presence').checked = !!on; }, () => {});
}

/** @param {Zolt.TeamInfo} t */
function renderGroups(t) {
  const roles = enforced(t);
  const admin = isTeamAdmin(t);
  const groups = (t.groups && typeof t.groups === 'object') ? t.groups : {};
  const handles = Object.keys(groups).sort(new Intl.Collator(undefined).compare);
  show('tp-groups-sect', roles && (admin || handles.length > 0));
  show('tp-group-edit', roles && admin);
  const ul = $('tp-groups');
  ul.replaceChildren();
  for (const h of handles) {
    const who = groups[h] || [];
    const li = el('li', 'row');
    const txt = el('div', 'grow');
    txt.append('@', isolated(h), ' ' + plural(who.length, 'person', 'people') + ': ', isolatedList(who.map((/** @type {string} */ a) => displayName(t.id, a)), ', '));
    li.append(txt);
    if (admin) {
      const edit = el('button', 'ghost small', 'Edit');
      edit.type = 'button';
      edit.setAttribute('aria-label', 'Edit @' + h);
      edit.addEventListener('click', () => {
        $('tp-g-handle').value = h;
        $('tp-g-who').value = who.join(', ') + ', ';
        $('tp-g-who').focus();
      });
      const del = el('button', 'ghost small danger', 'Delete');
      del.type = 'button';
      del.setAttribute('aria-label', 'Delete @' + h);
      del.addEventListener('click', async () => {
        if (!(await askHere({ title: 'Delete the group @' + isolatedText(h) + '?', text: 'Mentioning @' + isolatedText(h) + ' no longer reaches its members. Nobody leaves the workspace.', yes: 'Delete the group', danger: true }))) return;
        await tpDo(() => invoke('team_set_group', { team: t.id, handle: h, members: [] }));
      });
      li.append(edit, del);
    }
    ul.append(li);
  }
  if (!handles.length) ul.append(el('li', 'dim small', 'No groups yet.'));
}

/** @param {Zolt.TeamInfo} t */
async function renderAsks(t) {
  const ul = $('tp-asks');
  if (!enforced(t) || !canInvite(t)) { show('tp-asks-sect', false); return; }
  /** @type {Zolt.JoinRequest[]} */
  let list = [];
  try { const r = await invoke('team_asks', { team: t.id }); list = Array.isArray(r) ? r : []; } catch (_) { list = []; }
  if (teamPageId !== t.id) return;
  ul.replaceChildren();
  for (const a of list) {
    const li = el('li', 'row');
    li.append(avatarFor(a.account, 'xs'));
    const txt = el('div', 'grow');
    txt.append(isolated(a.account), ' via ', isolated(a.via));
    if (a.note) txt.append(': “', isolated(a.note), '”');
    txt.append(' · ' + fmtTime(a.ts));
    li.append(txt);
    for (const [label, approve] of /** @type {[string, boolean][]} */ ([['Approve', true], ['Deny', false]])) {
      const b = el('button', 'ghost small', label);
      b.type = 'button';
      b.setAttribute('aria-label', label + ' ' + a.account);
      b.addEventListener('click', () => tpDo(() => invoke('team_ask_decide', { team: t.id, account: a.account, approve })));
      li.append(b);
    }
    ul.append(li);
  }
  show('tp-asks-sect', list.length > 0);
}

/* ---------- own profile, status, presence sharing ---------- */

async function saveProfile() {
  const t = pageTeam();
  if (!t) return;
  const p = Object.assign({}, (memberOf(t.id, myAccount()) || {}).profile || {});
  p.display_name = $('tp-me-name').value.trim();
  p.title = $('tp-me-title').value.trim();
  p.pronouns = $('tp-me-pron').value.trim();
  p.time_zone = $('tp-me-tz').value.trim();
  const ok = await tpDo(async () => {
    await invoke('team_set_profile', { team: t.id, profile: p });
    await peopleLoad(t.id);
  });
  if (ok) teamNote('Profile saved for ' + t.name + '.');
}

/** @param {boolean} clear */
async function setStatus(clear) {
  const t = pageTeam();
  if (!t) return;
  if (clear) { $('tp-st-emoji').value = ''; $('tp-st-text').value = ''; }
  const args = clear
    ? { team: t.id, emoji: '', text: '', until: null }
    : { team: t.id, emoji: $('tp-st-emoji').value, text: $('tp-st-text').value, until: untilOf($('tp-st-until').value, Date.now()) };
  await tpDo(async () => {
    await invoke('team_set_status', args);
    await peopleLoad(t.id);
  });
}

async function sharingChange() {
  try {
    await invoke('presence_set_sharing', { on: $('tp-presence').checked });
    tick(true);
  } catch (e) {
    $('tp-err').textContent = errText(e);
  }
}

async function saveGroup() {
  const t = pageTeam();
  if (!t) return;
  const handle = groupHandle($('tp-g-handle').value);
  const parse = service('parseAccounts');
  const members = (parse || parseAccounts)($('tp-g-who').value);
  if (!handle) { $('tp-err').textContent = 'Give the group a handle, like ops.'; return; }
  if (!members.length) { $('tp-err').textContent = 'Add the group\'s people.'; return; }
  if (await tpDo(() => invoke('team_set_group', { team: t.id, handle, members }))) {
    $('tp-g-handle').value = '';
    $('tp-g-who').value = '';
  }
}

async function copyId() {
  const t = pageTeam();
  if (!t) return;
  try {
    await navigator.clipboard.writeText(t.id);
    teamNote('Workspace id of ' + t.name + ' copied.');
  } catch (_) {
    try { window.prompt('Workspace id', t.id); } catch (__) { /* nothing to show it with */ }
  }
}

/* ---------- presence reporting ---------- */

/** @param {boolean} force */
export async function tick(force) {
  if (!me || !me.signed_in) return;
  const list = teams || [];
  if (!list.length) return;
  const prefs = service('workspacePrefs');
  const ws = prefs ? prefs() : null;
  const d = new Date();
  const state = presenceNow(ws && ws.dnd, d.getHours() * 60 + d.getMinutes(), document.visibilityState === 'visible',
    document.hasFocus(), Date.now() - peopleState.lastInput);
  if (!force && state === peopleState.lastSent) return;
  peopleState.lastSent = state;
  try { await invoke('presence_set', { state }); } catch (_) { peopleState.lastSent = null; }
}

function onInput() {
  const quiet = Date.now() - peopleState.lastInput > WAKE;
  peopleState.lastInput = Date.now();
  if (quiet) tick(false);
}

/* ---------- ask to join ---------- */

async function drawMine() {
  const ul = $('ak-mine');
  /** @type {Zolt.MyJoinRequest[]} */
  let list = [];
  try { const r = await invoke('team_my_asks'); list = Array.isArray(r) ? r : []; } catch (_) { list = []; }
  ul.replaceChildren();
  /** @type {Record<string, string>} */
  const words = { pending: 'waiting', approved: 'approved: you are in', denied: 'denied' };
  for (const a of list.slice().reverse()) {
    const c = convById(a.via);
    const named = service('conversationName');
    const via = c ? (named ? named(c) : '') || c.title || (c.members || []).join(', ') : 'a 1:1';
    const li = el('li');
    li.append(isolatedList([a.name || String(a.team).slice(0, 8) + '…', 'via ' + via, words[a.state] || String(a.state), fmtTime(a.ts)], ' · '));
    ul.append(li);
  }
  if (!list.length) ul.append(el('li', 'dim', 'None yet.'));
}

function askOpen() {
  menuClose(false);
  for (const id of ['ak-who', 'ak-team', 'ak-note']) $(id).value = '';
  $('ak-err').textContent = '';
  drawMine();
  if (!$('dlg-ask').open) $('dlg-ask').showModal();
  $('ak-who').focus();
}

async function askSend() {
  const parse = service('parseAccounts');
  const who = (parse || parseAccounts)($('ak-who').value)[0];
  const team = $('ak-team').value.trim().toLowerCase();
  if (!who) { $('ak-err').textContent = 'Type the address of someone in the workspace.'; return; }
  if (!isWorkspaceId(team)) { $('ak-err').textContent = 'A workspace id is 32 characters, 0-9 and a-f.'; return; }
  const go = $('ak-go');
  go.disabled = true;
  $('ak-err').textContent = '';
  try {
    const mine = myAccount();
    const isChannel = service('isChannel');
    const c = convs.find((x) => !(isChannel ? isChannel(x) : x.kind === 'channel') && x.active !== false
      && (x.members || []).length === 2 && x.members.includes(who) && x.members.includes(mine));
    let conversation = c && c.id;
    if (!conversation) {
      const id = await invoke('start_conversation', { accounts: [who], title: '' });
      conversation = id;
    }
    await invoke('team_ask', { conversation, team, note: $('ak-note').value });
    $('ak-team').value = '';
    $('ak-note').value = '';
    await refreshList();
    await drawMine();
    teamNote('Request sent to ' + who + '.');
  } catch (e) {
    $('ak-err').textContent = errText(e);
  } finally {
    go.disabled = false;
  }
}

/* ---------- mentions of user groups ---------- */

/** @param {string | Zolt.ConversationInfo | null | undefined} conversation */
function workspaceOfConv(conversation) {
  const c = typeof conversation === 'string' ? convById(conversation) : conversation;
  if (!c) return null;
  return teamById(c.team) || teamById(c.id);
}

/** @param {string | Zolt.ConversationInfo | null | undefined} conversation @param {string} prefix */
export function groupCandidates(conversation, prefix) {
  const t = workspaceOfConv(conversation);
  if (!t || !t.groups) return [];
  const p = String(prefix || '').toLowerCase();
  return Object.keys(t.groups).filter((h) => h.startsWith(p)).sort()
    .map((h) => ({ insert: '@' + h, label: '@' + h + ': group of ' + plural((t.groups[h] || []).length, 'person', 'people') }));
}

/** @param {string} token @param {string | Zolt.ConversationInfo | null | undefined} conversation */
export function groupMention(token, conversation) {
  const t = workspaceOfConv(conversation);
  return t && t.groups && Object.prototype.hasOwnProperty.call(t.groups, token) ? '@' + token : null;
}

/* ---------- wiring ---------- */

// The workspace page is the workspaces script's markup: without that script there is none.

// The markup and its handlers, once in a page (the pure parts above work without one).
function wirePeople() {
  document.body.insertAdjacentHTML('beforeend', `
<dialog id="dlg-ask">
  <h3>Ask to join a workspace</h3>
  <p class="small dim">A member of the workspace passes your request on to its admins.</p>
  <label>Member <input id="ak-who" autocapitalize="off" spellcheck="false" autocomplete="off" placeholder="bob@zolt.test"></label>
  <label>Workspace id <input id="ak-team" maxlength="40" autocapitalize="off" spellcheck="false" autocomplete="off" class="mono"></label>
  <label>Note (optional) <input id="ak-note" maxlength="500" autocomplete="off"></label>
  <div id="ak-err" class="err" role="alert"></div>
  <h4>Your requests</h4>
  <ul id="ak-mine" class="tp-list small"></ul>
  <div class="row">
    <button id="ak-close" type="button" class="ghost">Close</button>
    <div class="spacer"></div>
    <button id="ak-go" type="button">Send request</button>
  </div>
</dialog>`);
  if ($('dlg-team')) {
    $('tp-pq').addEventListener('input', () => { clearTimeout(peopleState.searchTimer); peopleState.searchTimer = setTimeout(() => runSearch(true), SEARCH_DEBOUNCE); });
    $('tp-prole').addEventListener('change', () => { clearTimeout(peopleState.searchTimer); runSearch(true); });
    $('tp-me-save').addEventListener('click', saveProfile);
    $('tp-st-set').addEventListener('click', () => setStatus(false));
    $('tp-st-clear').addEventListener('click', () => setStatus(true));
    $('tp-presence').addEventListener('change', sharingChange);
    $('tp-g-save').addEventListener('click', saveGroup);
    $('tp-copyid').addEventListener('click', copyId);
  }
  $('ak-close').addEventListener('click', () => $('dlg-ask').close());
  $('ak-go').addEventListener('click', askSend);
  acAttach($('ak-who'));
  acAttach($('tp-g-who'));
  try {
    const zones = typeof Intl.supportedValuesOf === 'function' ? Intl.supportedValuesOf('timeZone') : [];
    const list = $('tp-tz-list');
    const frag = document.createDocumentFragment();
    for (const z of zones) { const o = el('option'); o.value = z; frag.append(o); }
    list.append(frag);
  } catch (_) { /* no list of zones */ }
  for (const ev of ['keydown', 'pointerdown', 'pointermove', 'wheel', 'touchstart']) document.addEventListener(ev, onInput, { passive: true, capture: true });
  document.addEventListener('visibilitychange', () => tick(false));
  window.addEventListener('focus', () => tick(false));
  window.addEventListener('blur', () => setTimeout(() => tick(false), BLUR_DELAY));
  setInterval(() => tick(false), TICK);
}

if (typeof document !== 'undefined' && document.body) wirePeople();

// The people's parts of the workspace page, what they answer of the workspace's people, and the
// groups workspace mode's mentions use.
on('workspace page drawn', (t) => peoplePageRender(t));
provide('peopleOrder', peopleList);
provide('personDetails', peopleRowInfo);
provide('displayName', anyDisplayName);
provide('openJoinAsk', askOpen);
provide('workspacePeople', () => peopleCache);
provide('groupCandidates', groupCandidates);
provide('groupMention', groupMention);
