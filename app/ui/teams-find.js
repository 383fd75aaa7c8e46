// Finding things again: reminders on messages, scheduled sending of the composer's text, the
// bookmarks bar of a conversation, a files browser per conversation and the views dialog
// (Activity, Threads, Search, Later). Everything it shows stays on the account's own devices; its
// dialogs are added to the document when it loads.
import { convById, current, me } from './store.js';
import { $, announce, el, errText, fmtTime, isolated, shortDev, show } from './app.js';
import { invoke } from './backend.js';
import { toast } from './rich-base.js';
import { autosize, openConv, patchMessages, showMessage, timeline } from './chat.js';
import { on, service } from './events.js';
import { saveAttachment } from './rich-media.js';
import { messageRow } from './rich-list.js';
import { teamNote, wsOn } from './teams.js';

/* ---------- pure parts ---------- */

// The first `n` UTF-16 units of a text, one less when the cut would split a surrogate pair: a
// lone half is not text, and the backend refuses the whole request for it.
/** @param {unknown} text @param {number} n */
export function cutUnits(text, n) {
  const s = String(text ?? '');
  if (s.length <= n) return s;
  const code = s.charCodeAt(n - 1);
  return s.slice(0, code >= 0xd800 && code <= 0xdbff ? n - 1 : n);
}

/** @param {unknown} text @param {number} n */
export function cutEllipsis(text, n) {
  const s = String(text ?? '');
  return s.length > n ? cutUnits(s, n) + '…' : s;
}

// The time presets of the reminder and schedule dialogs, from `now` in local time.
/** @param {number} now @returns {Array<[string, number]>} */
export function presets(now) {
  const d = new Date(now);
  const at9 = (/** @type {number} */ days) => { const x = new Date(d); x.setDate(x.getDate() + days); x.setHours(9, 0, 0, 0); return x.getTime(); };
  const toMonday = ((8 - d.getDay()) % 7) || 7;
  return [
    ['In 20 minutes', now + 20 * 60000],
    ['In 1 hour', now + 3600000],
    ['In 3 hours', now + 3 * 3600000],
    ['Tomorrow 9:00', at9(1)],
    ['Monday 9:00', at9(toMonday)],
  ];
}

/** @param {number} ms */
export function fieldOf(ms) {
  const d = new Date(ms);
  const p = (/** @type {number} */ n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + 'T' + p(d.getHours()) + ':' + p(d.getMinutes());
}

/** @param {unknown} text */
export function readField(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(String(text || ''));
  if (!m) return null;
  const t = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], 0, 0).getTime();
  return Number.isFinite(t) ? t : null;
}

/** @param {number} n */
export function sizeText(n) {
  if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
  if (n >= 1024) return Math.round(n / 1024) + ' KB';
  return n + ' B';
}

/** @param {string} url */
export function linkOk(url) { return /^https?:\/\/\S+$/i.test(url); }

/** @param {string} text @param {() => void} [action] */
const note = (text, action) => teamNote(text, action);
/** @param {string} text */
const toastText = (text) => toast(text);

const findState = {
  /** @type {{ conversation: string, id: string } | null} the message the reminder dialog is about */
  remindFor: null,
  bmGen: 0,           // a newer drawing of the bookmarks drops an older one's answer
  /** @type {Zolt.Message[]} the open conversation's files */
  files: [],
  tab: 'activity',    // the views dialog's tab
  viewGen: 0,         // a newer drawing of the views drops an older one's answer
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  viewSearchTimer: undefined,
};

/** @param {string} id */
function convLabel(id) {
  const c = convById(id);
  if (!c) return 'a conversation you left';
  const named = service('conversationName');
  const name = named ? named(c) : null;
  if (name) return name;
  const channel = service('isChannel');
  const isChan = channel ? channel(c) : c.kind === 'channel';
  return isChan ? '#' + (c.title || '') : c.title || (c.members || []).join(', ');
}

// With `byKey` (a row chosen by the keyboard) the message gone to takes the keyboard; a click
// leaves it where opening the chat puts it.
/** @param {string} conversation @param {string | null | undefined} message @param {string | null} thread @param {boolean} [byKey] */
async function goTo(conversation, message, thread, byKey = false) {
  const d = $('dlg-views');
  if (d.open) d.close();
  if (!convById(conversation)) { note('That conversation is not on this device any more.'); return; }
  const openThread = service('openThread');
  if (thread && wsOn() && openThread) {
    await openConv(conversation);
    void openThread(thread);
    return;
  }
  // The chat opens around the message, wherever it is in the chat.
  await openConv(conversation, message || undefined);
  if (message && current === conversation && !timeline.has(message)) await flash(message);
  if (message && byKey && current === conversation) focusFound(message);
}

// The message gone to has the keyboard, and a screen reader hears where it landed.
/** @param {string} id */
function focusFound(id) {
  const li = messageRow($('msgs'), id);
  if (!li) return;
  li.focus({ preventScroll: true });
  const m = li.richMessage;
  const who = m ? (m.mine ? 'you' : shortDev(m.from)) : '';
  announce('Found message' + (who ? ' from ' + who : '') + (m ? ', ' + fmtTime(m.ts) : '') + ', in ' + convLabel(current || '') + '.');
}

// Not drawn, it is read with a page on each side and drawn alone; one the chat does not answer
// (come meanwhile, not read yet) brings the chat up to date first.
/** @param {string} id */
async function flash(id) {
  if (await showMessage(id)) return;
  if (timeline.has(id)) return;
  await patchMessages(null, { newest: true });
  await showMessage(id);
}

/* ---------- presets, reminders, scheduling ---------- */

/** @param {HTMLElement} box @param {HTMLInputElement} field */
function buildPresets(box, field) {
  box.replaceChildren();
  const now = Date.now();
  field.value = fieldOf(now + 3600000);
  for (const [label, at] of presets(now)) {
    const b = el('button', 'ghost small', label);
    b.type = 'button';
    b.addEventListener('click', () => {
      field.value = fieldOf(at);
      for (const x of box.children) x.classList.toggle('on', x === b);
    });
    box.append(b);
  }
  const first = /** @type {HTMLElement | null} */ (box.firstElementChild);
  if (first) first.focus();
}

/** @param {HTMLInputElement} field */
function futureTime(field) {
  const at = readField(field.value);
  return at !== null && at > Date.now() ? at : null;
}

/** @param {Zolt.Message} m */
function openRemind(m) {
  if (!current) return;
  findState.remindFor = { conversation: current, id: m.id };
  $('rm-note').value = '';
  $('rm-err').textContent = '';
  $('dlg-remind').showModal();
  buildPresets($('rm-presets'), $('rm-at'));
}

async function remindGo() {
  if (!findState.remindFor) return;
  const at = futureTime($('rm-at'));
  if (at === null) { $('rm-err').textContent = 'Pick a time in the future.'; return; }
  try {
    await invoke('remind_me', { conversation: findState.remindFor.conversation, message: findState.remindFor.id, at, note: $('rm-note').value });
    $('dlg-remind').close();
    note('I\'ll remind you at ' + fmtTime(at) + '.');
  } catch (e) { $('rm-err').textContent = errText(e); }
}

function schedUpdate() {
  const c = convById(current);
  const text = $('text') ? $('text').value : '';
  show('sched-btn', !!(c && c.active !== false && !c.archived && text.trim()));
}

function openSched() {
  if (!current) return;
  const text = $('text').value;
  if (!text.trim()) { toastText('Write the message first, then schedule it.'); $('text').focus(); return; }
  $('sc-preview').replaceChildren(isolated(cutEllipsis(text, 160)));
  $('sch-err').textContent = '';
  $('dlg-sched').showModal();
  buildPresets($('sc-presets'), $('sc-at'));
}

async function schedGo() {
  const at = futureTime($('sc-at'));
  if (at === null) { $('sch-err').textContent = 'Pick a time in the future.'; return; }
  if (!current) return;
  try {
    await invoke('schedule_message', { conversation: current, text: $('text').value, thread: null, at });
    $('dlg-sched').close();
    $('text').value = '';
    autosize();
    note('Scheduled for ' + fmtTime(at) + '. See it under ⌕ → Later.');
  } catch (e) { $('sch-err').textContent = errText(e); }
}

/* ---------- bookmarks ---------- */

/** @param {Zolt.ConversationInfo | null | undefined} c */
async function renderBar(c) {
  const bar = $('bm-bar');
  if (!bar) return;
  const id = c ? c.id : current;
  const gen = ++findState.bmGen;
  if (!id) { bar.replaceChildren(); show(bar, false); return; }
  let list = [];
  try { const r = await invoke('bookmarks', { conversation: id }); list = Array.isArray(r) ? r : []; } catch (_) { list = []; }
  if (gen !== findState.bmGen || id !== current) return;
  const shown = list.filter((b) => b && b.on !== false);
  bar.replaceChildren();
  for (const b of shown) {
    const chip = el('span', 'bm-chip');
    const open = el('button', null, (b.url ? '🔗 ' : '📄 ') + b.title);
    open.type = 'button';
    open.title = b.url ? b.url + ' (copies the link: ZOLT does not open web pages itself)' : 'Show the file';
    open.addEventListener('click', async () => {
      if (b.url) {
        try { await navigator.clipboard.writeText(b.url); note('Link copied: ' + b.url); } catch (_) { try { window.prompt('Link', b.url); } catch (__) { /* nothing */ } }
      } else if (b.message) flash(b.message);
    });
    const x = el('button', null, '×');
    x.type = 'button';
    x.title = 'Remove bookmark';
    x.setAttribute('aria-label', 'Remove bookmark ' + b.title);
    x.addEventListener('click', async () => {
      try { await invoke('bookmark_remove', { conversation: id, id: b.id }); } catch (e) { toastText(errText(e)); }
      renderBar(convById(id));
    });
    chip.append(open, x);
    bar.append(chip);
  }
  show(bar, wsOn() && shown.length > 0);
}

export function openBookmark() {
  if ($('dlg-conv') && $('dlg-conv').open) $('dlg-conv').close();
  $('bm-title').value = '';
  $('bm-url').value = '';
  $('bm-err').textContent = '';
  $('dlg-bookmark').showModal();
  $('bm-title').focus();
}

async function bookmarkGo() {
  const title = $('bm-title').value.trim();
  const url = $('bm-url').value.trim();
  if (!title) { $('bm-err').textContent = 'Give the bookmark a title.'; return; }
  if (!linkOk(url)) { $('bm-err').textContent = 'A link starts with https:// (or http://).'; return; }
  if (!current) return;
  try {
    await invoke('bookmark_add', { conversation: current, title, url, message: null });
    $('dlg-bookmark').close();
    renderBar(convById(current));
  } catch (e) { $('bm-err').textContent = errText(e); }
}

/** @param {Zolt.Message} m */
async function bookmarkFile(m) {
  const title = cutUnits((m.att && m.att.name) || 'file', 80);
  if (!current) return;
  try {
    await invoke('bookmark_add', { conversation: current, title, url: null, message: m.id });
    renderBar(convById(current));
    toastText('Bookmarked');
  } catch (e) { toastText('Not bookmarked: ' + errText(e)); }
}

/* ---------- files ---------- */

export async function openFiles() {
  if ($('dlg-conv') && $('dlg-conv').open) $('dlg-conv').close();
  const c = convById(current);
  if (!c) return;
  $('fl-where').replaceChildren(isolated(convLabel(c.id)));
  $('fl-q').value = '';
  try { const r = await invoke('conversation_files', { conversation: c.id }); findState.files = Array.isArray(r) ? r : []; } catch (_) { findState.files = []; }
  renderFiles();
  if (!$('dlg-files').open) $('dlg-files').showModal();
  $('fl-q').focus();
}

function renderFiles() {
  const q = $('fl-q').value.trim().toLowerCase();
  const shown = findState.files.filter((m) => m.att && (!q || String(m.att.name || 'file').toLowerCase().includes(q))).sort((a, b) => b.ts - a.ts);
  const ul = $('fl-list');
  ul.replaceChildren();
  for (const m of shown) {
    const att = m.att;
    if (!att) continue;
    const li = el('li');
    li.tabIndex = 0;
    const main = el('div', 'main');
    const name = el('div');
    name.append(isolated(att.name || 'file'));
    const sub = el('div', 'small dim');
    sub.append(sizeText(att.size || 0) + ' · ', isolated(shortDev(m.from)), ' · ' + fmtTime(m.ts));
    main.append(name, sub);
    const save = el('button', 'ghost small', 'Save…');
    save.type = 'button';
    save.setAttribute('aria-label', 'Save ' + (att.name || 'file'));
    save.addEventListener('click', (e) => { e.stopPropagation(); if (current) saveAttachment(current, m, false); });
    save.addEventListener('keydown', (e) => e.stopPropagation());
    const go = () => {
      $('dlg-files').close();
      const openThread = service('openThread');
      if (m.thread && wsOn() && openThread) void openThread(m.thread);
      else flash(m.id);
    };
    li.addEventListener('click', go);
    li.addEventListener('keydown', (e) => { if (e.key === 'Enter' && e.target === li) { e.preventDefault(); go(); } });
    li.append(main, save);
    ul.append(li);
  }
  if (!shown.length) ul.append(el('li', 'dim', q ? 'No file matches.' : 'No files in this conversation yet.'));
}

/* ---------- views ---------- */

const TABS = ['activity', 'threads', 'search', 'later'];

// The views dialog. Outside workspace mode it is the message search alone (its activity, threads
// and later are workspace mode's); `scope` "here" searches the open conversation only.
/** @param {string} [which] @param {'here' | 'everywhere'} [scope] */
export function openViews(which, scope) {
  const ws = wsOn();
  findState.tab = ws ? which || findState.tab : 'search';
  show('vw-tabs', ws);
  show('vw-head', !ws);
  const d = $('dlg-views');
  if (ws) { d.setAttribute('aria-label', 'Activity, threads, search and later'); d.removeAttribute('aria-labelledby'); }
  else { d.removeAttribute('aria-label'); d.setAttribute('aria-labelledby', 'vw-head'); }
  const panel = $('vw-panel');
  if (ws) { panel.setAttribute('role', 'tabpanel'); panel.setAttribute('aria-labelledby', 'vw-t-' + findState.tab); }
  else { panel.removeAttribute('role'); panel.removeAttribute('aria-labelledby'); }
  if (scope) $('vw-scope').value = scope === 'here' && current ? 'here' : '';
  for (const t of TABS) {
    const b = $('vw-t-' + t);
    const on = t === findState.tab;
    b.setAttribute('aria-selected', on ? 'true' : 'false');
    b.classList.toggle('on', on);
    b.tabIndex = on ? 0 : -1;
  }
  show('vw-search-box', findState.tab === 'search');
  $('vw-scope').disabled = !current;
  if (!current) $('vw-scope').value = '';
  if (!$('dlg-views').open) $('dlg-views').showModal();
  renderView();
  if (findState.tab === 'search') $('vw-q').focus();
  else $('vw-t-' + findState.tab).focus();
  show('ws-views-badge', false);
}

// A row of the list: an item holding the button that goes there, and beside it `button`. The
// action hears whether the keyboard chose it (a click of no pointer).
/** @param {string} main @param {string} second @param {(byKey: boolean) => void} action @param {HTMLElement | null} [button] */
function row(main, second, action, button) {
  const li = el('li');
  const go = el('button', 'vw-hit main');
  go.type = 'button';
  const a = el('div');
  a.append(isolated(main));
  const b = el('div', 'small dim');
  b.append(isolated(second));
  go.append(a, b);
  go.addEventListener('click', (e) => action(e.detail === 0));
  // the row's own space beside its buttons goes there too
  li.addEventListener('click', (e) => { if (e.target === li) action(false); });
  li.append(go);
  if (button) li.append(button);
  return li;
}

// A command's answer, or null when it failed.
/**
 * @template {Zolt.Name} K
 * @param {K} cmd @param {Zolt.Commands[K]['args']} [args]
 * @returns {Promise<Zolt.Result<K> | null>}
 */
async function read(cmd, args) {
  try { return await /** @type {(cmd: K, args?: unknown) => Promise<Zolt.Result<K>>} */ (invoke)(cmd, args); } catch (_) { return null; }
}

async function renderView() {
  const gen = ++findState.viewGen;
  const which = findState.tab;
  const items = [];
  let empty = '';
  let note = '';
  if (which === 'activity') {
    const list = (await read('activity')) || [];
    for (const a of Array.isArray(list) ? list : []) {
      const li = row(a.kind === 'reaction' ? a.by + ' reacted ' + (a.emoji || '') : a.by + ' mentioned you',
        convLabel(a.conversation) + ' · ' + fmtTime(a.ts) + (a.unread ? ' · unread' : ''), (byKey) => goTo(a.conversation, a.message, null, byKey));
      if (a.unread) li.classList.add('unread');
      items.push(li);
    }
    empty = 'No mentions or reactions yet.';
  } else if (which === 'threads') {
    const list = (await read('my_threads')) || [];
    for (const t of Array.isArray(list) ? list : []) {
      const li = row(t.preview || '(thread)', convLabel(t.conversation) + ' · ' + t.replies + (t.replies === 1 ? ' reply' : ' replies')
        + (t.unread ? ' · ' + t.unread + ' unread' : '') + ' · ' + fmtTime(t.last_ts), (byKey) => goTo(t.conversation, t.root, t.root, byKey));
      if (t.unread) li.classList.add('unread');
      items.push(li);
    }
    empty = 'You are not in any thread yet.';
  } else if (which === 'search') {
    const q = $('vw-q').value.trim();
    if (q.length < 2) empty = 'Type at least two characters.';
    else {
      const here = $('vw-scope').value === 'here' && current ? current : null;
      // The hits; while the device still prepares its search, with the line that says so.
      const answer = await read('search_messages', { query: q, conversation: here });
      const list = Array.isArray(answer) ? answer : answer && Array.isArray(answer.hits) ? answer.hits : [];
      if (answer && !Array.isArray(answer) && typeof answer.preparing === 'string') note = answer.preparing;
      for (const h of list) {
        const m = h.message || {};
        const text = m.att ? (m.att.caption || m.att.name || '') : (m.body || '');
        items.push(row(cutEllipsis(text, 140), shortDev(m.from) + ' in ' + convLabel(h.conversation) + ' · ' + fmtTime(m.ts),
          (byKey) => goTo(h.conversation, m.id, m.thread || null, byKey)));
      }
      empty = 'Nothing found on this device.';
    }
  } else {
    const r = (await read('later_list')) || [[], []];
    const [rem, sch] = Array.isArray(r) ? r : [[], []];
    const now = Date.now();
    for (const x of (rem || []).filter((/** @type {any} */ x) => !x.cancelled).sort((/** @type {any} */ a, /** @type {any} */ b) => a.at - b.at)) {
      let btn = null;
      if (!x.done) {
        btn = el('button', 'ghost small', 'Cancel');
        btn.type = 'button';
        btn.addEventListener('click', async () => { try { await invoke('reminder_cancel', { id: x.id }); } catch (e) { toastText(errText(e)); } renderView(); });
      }
      items.push(row('⏰ ' + (x.note || 'Reminder'), (x.done || x.at <= now ? 'was due' : 'at') + ' ' + fmtTime(x.at) + ' · ' + convLabel(x.conversation),
        (byKey) => goTo(x.conversation, x.message, null, byKey), btn));
    }
    for (const x of (sch || []).filter((/** @type {any} */ x) => !x.cancelled).sort((/** @type {any} */ a, /** @type {any} */ b) => a.at - b.at)) {
      let btn = null;
      if (!x.sent) {
        btn = el('button', 'ghost small', 'Cancel');
        btn.type = 'button';
        btn.addEventListener('click', async () => { try { await invoke('scheduled_cancel', { id: x.id }); } catch (e) { toastText(errText(e)); } renderView(); });
      }
      items.push(row('🕓 ' + cutEllipsis(x.text, 100), (x.sent ? 'sent' : x.error ? 'not sent: ' + x.error : 'sends ' + fmtTime(x.at)) + ' · ' + convLabel(x.conversation),
        () => goTo(x.conversation, null, null), btn));
    }
    empty = 'No reminders or scheduled messages.';
  }
  if (gen !== findState.viewGen || which !== findState.tab) return;
  const ul = $('vw-list');
  ul.replaceChildren(...items);
  if (!items.length) ul.append(el('li', 'dim', empty));
  if (note) ul.prepend(el('li', 'dim vw-note', note));
}

/* ---------- its parts of the chat: the menu, the bar ---------- */

/** @param {Zolt.Message} m @returns {Zolt.MenuItem[]} */
export function findContextItems(m) {
  const c = convById(current);
  if (!c || !m || m.system || m.deleted) return [];
  /** @type {Zolt.MenuItem[]} */
  const out = [['Remind me…', () => openRemind(m)]];
  if (m.att && wsOn() && c.active !== false && !c.archived) out.push(['Bookmark this file', () => bookmarkFile(m)]);
  return out;
}

/** @param {Zolt.ConversationInfo} c */
function findDecorateChat(c) {
  renderBar(c);
  schedUpdate();
  show('ws-files', wsOn());
  // outside workspace mode the button is the message search alone
  const views = $('ws-views');
  if (views) {
    show(views, true);
    views.title = wsOn() ? 'Search, activity, threads and reminders (Ctrl+Shift+F)' : 'Search messages (Ctrl+F)';
    views.setAttribute('aria-label', wsOn() ? 'Search, activity, threads and reminders' : 'Search messages');
  }
  // The conversation dialog offers the same in workspace mode: a bookmark where one may be added.
  show('cv-bookmark', wsOn() && !!c && c.active !== false && !c.archived);
  show('cv-files', wsOn());
}

/** @param {any[]} events */
function findOnEvents(events) {
  for (const ev of events) {
    if (!ev || typeof ev !== 'object') continue;
    if (ev.kind === 'reminder') {
      const known = convById(ev.conversation);
      note('⏰ Reminder' + (known ? ' in ' + convLabel(ev.conversation) : '') + '. Click to open.', () => goTo(ev.conversation, ev.message, null));
      show('ws-views-badge', true);
    }
    if (ev.kind === 'bookmarks' && ev.conversation === current) renderBar(convById(current));
    if ((ev.kind === 'later' || ev.kind === 'reminder') && $('dlg-views').open && findState.tab === 'later') renderView();
  }
}

/* ---------- wiring ---------- */

// The markup and its handlers, once in a page (the pure parts above work without one).
function wireFind() {
  document.body.insertAdjacentHTML('beforeend', `
<dialog id="dlg-remind">
  <h3>Remind me about this message</h3>
  <div id="rm-presets" class="fd-presets"></div>
  <label>Or at <input id="rm-at" type="datetime-local"></label>
  <label>Note (optional) <input id="rm-note" maxlength="200" autocomplete="off"></label>
  <p class="small dim">Reminders stay on your own devices; nobody else sees them.</p>
  <div id="rm-err" class="err" role="alert"></div>
  <div class="row"><button id="rm-cancel" type="button" class="ghost">Cancel</button><div class="spacer"></div><button id="rm-go" type="button">Remind me</button></div>
</dialog>
<dialog id="dlg-sched">
  <h3>Schedule message</h3>
  <div id="sc-preview" class="small"></div>
  <div id="sc-presets" class="fd-presets"></div>
  <label>Send at <input id="sc-at" type="datetime-local"></label>
  <p class="small dim">One of your devices sends it when the time comes (it needs to be running then); until then it stays on your devices.</p>
  <div id="sch-err" class="err" role="alert"></div>
  <div class="row"><button id="sch-cancel" type="button" class="ghost">Cancel</button><div class="spacer"></div><button id="sch-go" type="button">Schedule</button></div>
</dialog>
<dialog id="dlg-bookmark">
  <h3>Add a bookmark</h3>
  <label>Title <input id="bm-title" maxlength="80" autocomplete="off"></label>
  <label>Link (https://…) <input id="bm-url" maxlength="2000" autocomplete="off" spellcheck="false"></label>
  <p class="small dim">Bookmarks show under the conversation's header for everyone in it.</p>
  <div id="bm-err" class="err" role="alert"></div>
  <div class="row"><button id="bm-cancel" type="button" class="ghost">Cancel</button><div class="spacer"></div><button id="bm-go" type="button">Add</button></div>
</dialog>
<dialog id="dlg-files" class="wide">
  <h3>Files in <span id="fl-where"></span></h3>
  <input id="fl-q" placeholder="Filter by name" autocomplete="off" aria-label="Filter by name">
  <ul id="fl-list" class="fd-list"></ul>
  <div class="row"><div class="spacer"></div><button id="fl-close" type="button">Done</button></div>
</dialog>
<dialog id="dlg-views" class="wide" aria-label="Activity, threads, search and later">
  <h3 id="vw-head" class="hidden">Search messages</h3>
  <div id="vw-tabs" class="vw-tabs" role="tablist" aria-label="Views">
    <button id="vw-t-activity" type="button" role="tab" class="ghost" aria-controls="vw-panel">Activity</button>
    <button id="vw-t-threads" type="button" role="tab" class="ghost" aria-controls="vw-panel">Threads</button>
    <button id="vw-t-search" type="button" role="tab" class="ghost" aria-controls="vw-panel">Search</button>
    <button id="vw-t-later" type="button" role="tab" class="ghost" aria-controls="vw-panel">Later</button>
  </div>
  <div id="vw-panel" role="tabpanel">
  <div id="vw-search-box" class="hidden">
    <div class="row">
      <input id="vw-q" class="grow" placeholder="Search messages on this device" autocomplete="off" aria-label="Search messages on this device">
      <select id="vw-scope" aria-label="Where"><option value="">Everywhere</option><option value="here">This conversation</option></select>
    </div>
    <p class="small dim">Searches the messages stored on this device. Nothing is sent anywhere.</p>
  </div>
  <ul id="vw-list" class="fd-list" aria-label="Results"></ul>
  </div>
  <div class="row"><div class="spacer"></div><button id="vw-close" type="button">Done</button></div>
</dialog>`);

  // The chat's parts: the bookmarks bar, the schedule button and the two header buttons.
  if (!$('bm-bar') && $('chat-alert')) $('chat-alert').insertAdjacentHTML('afterend', '<div id="bm-bar" class="bm-bar hidden"></div>');
  if (!$('sched-btn') && $('send')) $('send').insertAdjacentHTML('beforebegin', '<button id="sched-btn" type="button" class="icon hidden" title="Schedule this message" aria-label="Schedule this message">🕓</button>');
  if ($('btn-info')) {
    if (!$('ws-files')) $('btn-info').insertAdjacentHTML('beforebegin', '<button id="ws-files" type="button" class="icon hidden" title="Files in this conversation" aria-label="Files in this conversation">🗂</button>');
    if (!$('ws-views')) $('btn-info').insertAdjacentHTML('beforebegin', '<button id="ws-views" type="button" class="icon hidden" title="Search, activity, threads and reminders (Ctrl+Shift+F)" aria-label="Search, activity, threads and reminders">⌕<span id="ws-views-badge" class="ws-views-badge hidden"></span></button>');
  }
  $('rm-cancel').addEventListener('click', () => $('dlg-remind').close());
  $('rm-go').addEventListener('click', remindGo);
  $('sch-cancel').addEventListener('click', () => $('dlg-sched').close());
  $('sch-go').addEventListener('click', schedGo);
  $('bm-cancel').addEventListener('click', () => $('dlg-bookmark').close());
  $('bm-go').addEventListener('click', bookmarkGo);
  $('fl-close').addEventListener('click', () => $('dlg-files').close());
  $('fl-q').addEventListener('input', renderFiles);
  $('vw-close').addEventListener('click', () => $('dlg-views').close());
  for (const t of TABS) {
    const b = $('vw-t-' + t);
    b.addEventListener('click', () => openViews(t));
    b.addEventListener('keydown', (/** @type {KeyboardEvent} */ e) => {
      if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
      e.preventDefault();
      const i = TABS.indexOf(t);
      openViews(TABS[(i + (e.key === 'ArrowRight' ? 1 : TABS.length - 1)) % TABS.length]);
    });
  }
  $('vw-q').addEventListener('input', () => { clearTimeout(findState.viewSearchTimer); findState.viewSearchTimer = setTimeout(renderView, 200); });
  $('vw-scope').addEventListener('change', renderView);
  if ($('sched-btn')) $('sched-btn').addEventListener('click', openSched);
  if ($('ws-files')) $('ws-files').addEventListener('click', openFiles);
  if ($('ws-views')) $('ws-views').addEventListener('click', () => openViews());
  if ($('cv-bookmark')) $('cv-bookmark').addEventListener('click', openBookmark);
  if ($('cv-files')) $('cv-files').addEventListener('click', openFiles);
  if ($('text')) $('text').addEventListener('input', schedUpdate);
  // Ctrl+F searches the open conversation, Ctrl+Shift+F every conversation.
  document.addEventListener('keydown', (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey || e.key.toLowerCase() !== 'f') return;
    if (!me || !me.signed_in || $('main').classList.contains('hidden')) return;
    const other = [...document.querySelectorAll('dialog[open]')].some((d) => d.id !== 'dlg-views');
    if (other) return;
    e.preventDefault();
    openViews('search', e.shiftKey || !current ? 'everywhere' : 'here');
  });
}

if (typeof document !== 'undefined' && document.body) wireFind();

// What the search, the bookmarks, reminders and the files add to the chat, and what they hear.
on('message events', (list) => findOnEvents(list));
on('conversation drawn', (c) => findDecorateChat(c));
on('message menu', ({ m, items }) => { items.push(...findContextItems(m)); });
// The schedule button follows the composer.
on('composer changed', () => schedUpdate());
