// The task console: a terminal-like screen over one conversation of a system, with the system's
// task tree on the left, the selected task's thread on the right and a command line below.
// Everything typed is sent as an ordinary message of that conversation; the tree is what the
// backend accepted from a granted, verified system. Text written by others is set as text.
import { convById, convs, current, me } from './store.js';
import { $, el, errCode, errText, fmtTime, isolated, isolatedList, keepTabIn, layerHold, layerRelease, show, whenAllLoaded } from './app.js';
import { invoke, listen } from './backend.js';
import { openConv, patchMessages } from './chat.js';
import { on, service } from './events.js';
import { renderMessage } from './rich.js';

/** @type {{ [status: string]: string[] }} */
const CS_STATUS = {
  pending: ['○', 'waiting'], running: ['◐', 'running'], blocked: ['⊘', 'blocked'], done: ['✓', 'done'],
  failed: ['✗', 'failed'], cancelled: ['–', 'cancelled'], unknown: ['?', 'unknown'],
};
const CS_TITLE_CUT = 40;
const CS_REDRAW_MS = 30000;
const CS_PANE_DELAY_MS = 150;
const CS_FIRST_ROWS = 60;   // tree rows drawn before the first paint
const CS_HINT_KEYS = '↑↓ j k move · ←→ fold · Enter open · / command · Ctrl K systems · Esc back';

/* ---------- console state ---------- */

/** @typedef {Zolt.TreeTask} Task */
/** @typedef {{ task: Task, depth: number, kids: boolean, progress: string | null, index?: number }} Row a visible row of the tree */

const csState = {
  csConv: /** @type {string | null} */ (null),  // the conversation shown
  csTree: /** @type {Zolt.TaskTree | null} */ (null),  // its last task tree, or null
  csTreeRead: false,  // whether a tree was read (an empty one counts)
  csSel: /** @type {string | null} */ (null),  // the selected task id
  csOpen: /** @type {string | null} */ (null),  // the task whose pane is open
  csRows: /** @type {Row[]} */ ([]),  // the visible rows
  csPaneGen: 0,
  csPaneTimer: /** @type {ReturnType<typeof setTimeout> | undefined} */ (undefined),
  csRedrawTimer: /** @type {ReturnType<typeof setInterval> | null} */ (null),
  csDrawGen: 0,
  csPickSel: 0,
  csPickHits: /** @type {Zolt.ConversationInfo[]} */ ([]),
};
/** @type {Set<string>} */
const csFolded = new Set();


/** @param {string} s @returns {string[]} its sign and word */
function csStatus(s) {
  return CS_STATUS[s] || ['?', String(s || '')];
}

// "now", minutes, hours or days since `ms`; empty without a time.
/** @param {number | null | undefined} ms @param {number} [now] */
function csAge(ms, now = Date.now()) {
  if (!ms) return '';
  const s = Math.max(0, Math.floor((now - ms) / 1000));
  if (s < 60) return 'now';
  if (s < 3600) return Math.floor(s / 60) + 'm';
  if (s < 86400) return Math.floor(s / 3600) + 'h';
  return Math.floor(s / 86400) + 'd';
}

// The first `n` characters of a text, never ending in half a character.
/** @param {string | null | undefined} text @param {number} n */
function csCut(text, n) {
  return Array.from(String(text || '')).slice(0, n).join('');
}

/* ---------- the tree ---------- */

// Children per task id, and the roots, in the sender's order.
/** @param {Task[]} tasks */
function csChildren(tasks) {
  const ids = new Set(tasks.map((t) => t.id));
  /** @type {Map<string, Task[]>} */
  const kids = new Map();
  /** @type {Task[]} */
  const roots = [];
  for (const t of tasks) {
    if (t.parent && t.parent !== t.id && ids.has(t.parent)) {
      const under = kids.get(t.parent) || [];
      kids.set(t.parent, under);
      under.push(t);
    } else {
      roots.push(t);
    }
  }
  return { kids, roots };
}

// "{done}/{counted}" over the direct children that are not cancelled; null without children.
/** @param {Task[]} children */
function csProgress(children) {
  if (!children || !children.length) return null;
  const counted = children.filter((c) => c.status !== 'cancelled');
  return counted.filter((c) => c.status === 'done').length + '/' + counted.length;
}

// The visible rows, depth first; a task already placed is skipped, folded tasks hide their children.
/** @param {Task[]} tasks @param {Set<string>} folded */
function csVisible(tasks, folded) {
  const { kids, roots } = csChildren(tasks);
  const placed = new Set();
  /** @type {Row[]} */
  const rows = [];
  /** @type {(t: Task, depth: number) => void} */
  const walk = (t, depth) => {
    if (placed.has(t.id)) return;
    placed.add(t.id);
    const children = kids.get(t.id) || [];
    rows.push({ task: t, depth, kids: children.length > 0, progress: csProgress(children) });
    if (folded.has(t.id)) {
      // Hidden children still count as placed, so a cycle cannot bring them back elsewhere.
      /** @type {(x: Task) => void} */
      const hide = (x) => { for (const k of kids.get(x.id) || []) if (!placed.has(k.id)) { placed.add(k.id); hide(k); } };
      hide(t);
      return;
    }
    for (const k of children) walk(k, depth + 1);
  };
  for (const r of roots) walk(r, 0);
  // Tasks that reach no root (a cycle) still show once, from the first of them.
  for (const t of tasks) if (!placed.has(t.id)) walk(t, 0);
  return rows;
}

/** @param {string | null} id */
function csTaskById(id) {
  return csState.csTree && Array.isArray(csState.csTree.tasks) ? csState.csTree.tasks.find((t) => t.id === id) || null : null;
}

/* ---------- names and texts ---------- */

/** @param {Zolt.ConversationInfo | undefined} c */
function csConvName(c) {
  if (!c) return 'Console';
  if (c.kind === 'channel') return '#' + (c.title || 'channel');
  if (c.title) return c.title;
  const mine = me && me.account;
  return (c.members || []).filter((m) => m !== mine).join(', ');
}

/** @param {Zolt.TaskTree | null} tree @param {number} [now] */
function csSubtitle(tree, now = Date.now()) {
  if (!tree) return 'No task list from this system yet.';
  const tasks = tree.tasks || [];
  const counts = new Map();
  for (const t of tasks) counts.set(csStatus(t.status)[1], (counts.get(csStatus(t.status)[1]) || 0) + 1);
  const parts = [...counts].map(([word, n]) => n + ' ' + word);
  let s = (tree.host || 'system') + ' · ' + tasks.length + (tasks.length === 1 ? ' task' : ' tasks');
  if (parts.length) s += ' · ' + parts.join(' · ');
  return s + ' · updated ' + csAge(tree.ts, now) + ' ago';
}

/** @param {Task | null} task */
function csPlaceholder(task) {
  if (!task) return 'Message the system, or /new <task>, /tasks';
  const quoted = '"' + csCut(task.title, CS_TITLE_CUT) + '"';
  if (task.thread) return 'Reply to ' + quoted + ' · /sub <task> · /close';
  return 'Ask about ' + quoted + ' · /new <task>';
}

/* ---------- routing what is typed ---------- */

// Where an entry goes: {error} or {text, thread (root or null), task (the task it is about, or null)}.
/**
 * @param {string} entry @param {Task | null} task
 * @returns {{ error: string, text?: undefined, thread?: undefined, task?: undefined } | { error?: undefined, text: string, thread: string | null, task: Task | null }}
 */
function csRoute(entry, task) {
  const text = String(entry || '').trim();
  if (!text) return { error: 'Type a command or a message.' };
  if (text.startsWith('/')) {
    const m = /^\/(\S*)\s*([\s\S]*)$/.exec(text) || ['', '', ''];
    const word = m[1].toLowerCase();
    const rest = m[2].trim();
    if (word === 'tasks') return { text: '/tasks', thread: null, task: null };
    if (word === 'new') {
      if (!rest) return { error: 'Say what you want done after /new.' };
      return task && task.thread ? { text, thread: task.thread, task } : { text, thread: null, task: null };
    }
    if (word === 'sub' || word === 'close') {
      if (word === 'sub' && !rest) return { error: 'Say what the sub-task is after /sub.' };
      if (!task) return { error: 'Select the task first: /' + word + ' works on the selected task.' };
      if (!task.thread) {
        return { error: '"' + task.title + '" has no thread in this channel, so /' + word + ' cannot reach it. Select a task that has one (shown with ⤷).' };
      }
      return { text, thread: task.thread, task };
    }
    return { text, thread: null, task: null };
  }
  if (task && task.thread) return { text, thread: task.thread, task };
  if (task) return { text: '/re ' + task.id + ' ' + text, thread: null, task };
  return { text, thread: null, task: null };
}

/* ---------- elements ---------- */

function csEls() {
  let layer = $('cs-layer');
  if (layer) return layer;
  layer = el('div', 'cs-layer hidden');
  layer.id = 'cs-layer';
  layer.setAttribute('role', 'dialog');
  layer.setAttribute('aria-label', 'Task console');
  layer.setAttribute('aria-modal', 'true');
  const head = el('div', 'bar cs-head');
  const back = el('button', 'icon', '‹');
  back.type = 'button';
  back.id = 'cs-back';
  back.title = 'Close the console';
  back.setAttribute('aria-label', back.title);
  back.addEventListener('click', csClose);
  const box = el('div', 'titlebox');
  const title = el('div', 'cs-title');
  title.id = 'cs-title';
  const sub = el('div', 'faint tiny mono');
  sub.id = 'cs-sub';
  box.append(title, sub);
  const reload = el('button', 'icon', '↻');
  reload.type = 'button';
  reload.id = 'cs-reload';
  reload.title = 'Read the task list again';
  reload.setAttribute('aria-label', reload.title);
  reload.addEventListener('click', () => csLoadTree());
  head.append(back, box, el('div', 'spacer'), reload);
  const body = el('div', 'cs-body');
  const left = el('div', 'cs-left');
  const tree = el('ul', 'cs-tree');
  tree.id = 'cs-tree';
  tree.setAttribute('role', 'tree');
  tree.setAttribute('aria-label', 'Tasks');
  tree.tabIndex = 0;
  const hint = el('div', 'cs-keys faint tiny mono', CS_HINT_KEYS);
  hint.id = 'cs-keys';
  left.append(tree, hint);
  const pane = el('div', 'cs-pane');
  pane.id = 'cs-pane';
  const ph = el('div', 'bar cs-pane-head');
  const pback = el('button', 'icon', '‹');
  pback.type = 'button';
  pback.id = 'cs-pane-back';
  pback.title = 'Back to the tasks';
  pback.setAttribute('aria-label', pback.title);
  pback.addEventListener('click', () => csPaneClose());
  const pbox = el('div', 'titlebox');
  const ptitle = el('div');
  ptitle.id = 'cs-pane-title';
  const pmeta = el('div', 'faint tiny mono');
  pmeta.id = 'cs-pane-meta';
  pbox.append(ptitle, pmeta);
  ph.append(pback, pbox);
  const pbody = el('ol', 'msgs cs-pane-body');
  pbody.id = 'cs-pane-body';
  pane.append(ph, pbody);
  body.append(left, pane);
  const form = el('form', 'cs-line');
  form.id = 'cs-form';
  const prompt = el('span', 'cs-prompt mono', '>');
  const input = el('input', 'mono');
  input.id = 'cs-input';
  input.autocomplete = 'off';
  input.spellcheck = false;
  input.maxLength = 16000;
  input.setAttribute('aria-label', 'Command line');
  const send = el('button', null, 'Send');
  send.type = 'submit';
  send.id = 'cs-send';
  form.append(prompt, input, send);
  const note = el('div', 'cs-hint small');
  note.setAttribute('role', 'alert');
  note.id = 'cs-hint';
  layer.append(head, body, form, note);
  document.body.append(layer);
  keepTabIn(layer);
  form.addEventListener('submit', (e) => { e.preventDefault(); csSend(); });
  tree.addEventListener('click', (e) => {
    const t = /** @type {Element} */ (e.target);
    const li = /** @type {HTMLElement | null} */ (t.closest('li[data-task]'));
    const task = li ? li.dataset.task : undefined;
    if (!task) return;
    if (t.closest('.cs-fold')) { csToggleFold(task); return; }
    csSelect(task);
    csPaneOpen(task);
  });
  return layer;
}

function csIsOpen() {
  const layer = typeof document !== 'undefined' ? document.getElementById('cs-layer') : null;
  return !!layer && !layer.classList.contains('hidden');
}

function csNarrow() {
  return typeof window.matchMedia === 'function' && window.matchMedia('(max-width: 720px)').matches;
}

/* ---------- drawing ---------- */

function csDraw() {
  if (!csIsOpen()) return;
  const c = convById(csState.csConv);
  $('cs-title').replaceChildren(isolated(csConvName(c)));
  $('cs-sub').textContent = csSubtitle(csState.csTree);
  const tasks = csState.csTree && Array.isArray(csState.csTree.tasks) ? csState.csTree.tasks : [];
  csState.csRows = csVisible(tasks, csFolded);
  csState.csRows.forEach((r, i) => { r.index = i; });
  if (csState.csSel && !csState.csRows.some((r) => r.task.id === csState.csSel)) csState.csSel = null;
  const ul = $('cs-tree');
  const frag = document.createDocumentFragment();
  const now = Date.now();
  // The first rows at once, the rest right after that frame (a newer drawing drops them).
  const gen = ++csState.csDrawGen;
  const first = csState.csRows.slice(0, CS_FIRST_ROWS);
  for (const r of first) frag.append(csRowEl(r, now));
  if (!csState.csRows.length) {
    const none = el('li', 'faint cs-empty', csState.csTreeRead && csState.csTree ? 'No tasks right now.' : 'This system has not published a task list yet.');
    none.setAttribute('role', 'treeitem');
    frag.append(none);
  }
  ul.replaceChildren(frag);
  const rest = csState.csRows.slice(first.length);
  if (rest.length) {
    requestAnimationFrame(() => setTimeout(() => {
      if (gen !== csState.csDrawGen) return;
      const more = document.createDocumentFragment();
      for (const r of rest) more.append(csRowEl(r, now));
      ul.append(more);
      csShowSelected();
    }, 0));
  }
  csShowSelected();
  $('cs-input').placeholder = csPlaceholder(csTaskById(csState.csSel));
  $('cs-layer').classList.toggle('paned', !!csState.csOpen);
}

function csShowSelected() {
  const tree = $('cs-tree');
  const sel = tree.querySelector('li.sel');
  // The tree keeps the focus; a screen reader follows the selected row.
  if (sel && sel.id) tree.setAttribute('aria-activedescendant', sel.id);
  else tree.removeAttribute('aria-activedescendant');
  if (sel && typeof sel.scrollIntoView === 'function') sel.scrollIntoView({ block: 'nearest' });
}

/** @param {Row} r @param {number} now */
function csRowEl(r, now) {
  const t = r.task;
  const [glyph, word] = csStatus(t.status);
  const li = el('li', 'cs-row st-' + String(t.status || 'unknown'));
  li.dataset.task = t.id;
  li.id = 'cs-task-' + r.index;
  li.setAttribute('role', 'treeitem');
  li.setAttribute('aria-level', String(r.depth + 1));
  if (r.kids) li.setAttribute('aria-expanded', String(!csFolded.has(t.id)));
  if (t.id === csState.csSel) { li.classList.add('sel'); li.setAttribute('aria-selected', 'true'); }
  if (t.id === csState.csOpen) li.classList.add('open');
  const line = el('div', 'cs-line1 mono');
  line.append('  '.repeat(r.depth));
  line.append(el('span', 'cs-fold', r.kids ? (csFolded.has(t.id) ? '▸' : '▾') : ' '));
  line.append(el('span', 'cs-glyph', glyph), ' ');
  const title = el('span', 'cs-ttl');
  title.append(isolated(t.title));
  line.append(title);
  if (r.progress) line.append(' ', el('span', 'cs-prog', r.progress));
  if (t.thread) line.append(' ', el('span', 'cs-thr', '⤷'));
  const second = el('div', 'cs-line2 faint tiny mono');
  second.append('  '.repeat(r.depth) + '  ');
  const meta = [t.host, t.owner, csAge(t.updated || t.created, now)].filter((x) => x);
  second.append(isolatedList(meta, ' · '));
  if (t.last) { second.append(meta.length ? ' · ' : '', isolated(t.last)); }
  li.append(line, second);
  li.title = [t.title, word, t.last].filter((x) => x).join('\n');
  return li;
}

// A new selection marks its row without drawing the tree again.
/** @param {string | null} id */
function csSelect(id) {
  const ul = typeof document !== 'undefined' ? document.getElementById('cs-tree') : null;
  const find = (/** @type {string | null} */ x) => (ul && x ? ul.querySelector('li[data-task="' + CSS.escape(x) + '"]') : null);
  const next = find(id);
  if (!ul || (id && !next)) { csState.csSel = id; csDraw(); return; }
  const prev = find(csState.csSel);
  if (prev) { prev.classList.remove('sel'); prev.removeAttribute('aria-selected'); }
  csState.csSel = id;
  if (next) { next.classList.add('sel'); next.setAttribute('aria-selected', 'true'); }
  csShowSelected();
  $('cs-input').placeholder = csPlaceholder(csTaskById(csState.csSel));
}

/** @param {string} id */
function csToggleFold(id) {
  if (csFolded.has(id)) csFolded.delete(id);
  else csFolded.add(id);
  csDraw();
}

/* ---------- the pane ---------- */

/** @param {string} id */
function csPaneOpen(id) {
  csState.csOpen = id;
  csDraw();
  csPaneRender();
}

function csPaneClose() {
  csState.csOpen = null;
  csState.csPaneGen++;
  csDraw();
  csPaneRender();
}

/** @param {Zolt.Message[]} list @returns {HTMLElement[]} */
function csDrawMessages(list) {
  // (workspace mode draws them with the thread replies shown)
  const f = service('renderInPane');
  if (f) return f(list);
  return list.map((m) => renderMessage(m));
}

async function csPaneRender() {
  if (!csIsOpen()) return;
  const gen = ++csState.csPaneGen;
  const title = $('cs-pane-title');
  const meta = $('cs-pane-meta');
  const body = $('cs-pane-body');
  const t = csTaskById(csState.csOpen);
  if (!t) {
    title.textContent = 'No task selected';
    meta.textContent = '';
    body.replaceChildren(el('li', 'sys', 'Select a task on the left (↑/↓, Enter).'));
    return;
  }
  const [glyph, word] = csStatus(t.status);
  title.replaceChildren(glyph + ' ', isolated(t.title));
  const age = csAge(t.updated || t.created);
  meta.replaceChildren(isolatedList([word, t.host, t.owner, age ? 'updated ' + age + ' ago' : ''].filter((x) => x), ' · '));
  const conv = csState.csConv;
  if (!conv) return;
  const items = [];
  if (t.thread) {
    /** @type {Zolt.Message[]} */
    let list;
    try { list = await invoke('thread_messages', { conversation: conv, root: t.thread }); } catch (_) { list = []; }
    if (gen !== csState.csPaneGen) return;  // a newer render started
    if (!Array.isArray(list)) list = [];
    if (!list.some((m) => m.id === t.thread)) items.push(el('li', 'sys', 'The first message of this task\'s thread is not on this device.'));
    const drawn = csDrawMessages(list);
    drawn.forEach((li, i) => { if (list[i].id === t.thread) li.classList.add('cs-root'); });
    items.push(...drawn);
    if (!list.length) items.push(el('li', 'sys', 'Nothing in this thread yet.'));
  } else {
    const dl = el('dl', 'kv small cs-details');
    const parent = t.parent ? csTaskById(t.parent) : null;
    for (const [k, v] of [['Task', t.id], ['Status', word], ['Kind', t.kind], ['Host', t.host], ['Owner', t.owner],
      ['Started', t.created ? fmtTime(t.created) : ''], ['Updated', t.updated ? fmtTime(t.updated) : ''], ['Last', t.last],
      ['Part of', parent ? parent.title : '']]) {
      if (!v) continue;
      const dd = el('dd');
      dd.append(isolated(v));
      dl.append(el('dt', null, k), dd);
    }
    const head = el('li', 'cs-task-info');
    head.append(dl, el('p', 'faint small', 'This task has no thread in the channel. What you type below is sent as a question about it (/re), and the answer appears here.'));
    items.push(head);
    const prefix = '/re ' + t.id + ' ';
    // the questions and the replies in their threads alone: never the whole chat
    /** @type {Zolt.Message[]} */
    let all;
    try { all = await invoke('messages', { conversation: conv, starts_with: prefix }); } catch (_) { all = []; }
    if (gen !== csState.csPaneGen) return;
    if (!Array.isArray(all)) all = [];
    const asks = new Set(all.filter((m) => !m.thread && String(m.body || '').startsWith(prefix)).map((m) => m.id));
    items.push(...csDrawMessages(all.filter((m) => asks.has(m.id) || (m.thread && asks.has(m.thread)))));
  }
  body.replaceChildren(...items);
  body.scrollTop = body.scrollHeight;
}

/* ---------- the tree read ---------- */

async function csLoadTree() {
  const conv = csState.csConv;
  if (!conv) return;
  let tree;
  try {
    tree = await invoke('task_tree', { conversation: conv });
  } catch (e) {
    if (conv !== csState.csConv) return;
    csState.csTree = null;
    csState.csTreeRead = false;
    csDraw();
    $('cs-hint').textContent = 'Could not read the task list: ' + errText(e);
    return;
  }
  if (conv !== csState.csConv) return;
  csState.csTree = tree && typeof tree === 'object' ? tree : null;
  csState.csTreeRead = true;
  csDraw();
}

/* ---------- sending ---------- */

async function csSend() {
  const input = $('cs-input');
  const hint = $('cs-hint');
  const task = csTaskById(csState.csSel);
  const r = csRoute(input.value, task);
  if (r.error !== undefined) { hint.textContent = r.error; return; }
  const c = convById(csState.csConv);
  if (!c || !c.active || c.archived) { hint.textContent = 'This channel is read-only right now.'; return; }
  const send = $('cs-send');
  send.disabled = true;
  hint.textContent = '';
  try {
    await invoke('send_rich', { conversation: c.id, text: r.text, replyTo: r.thread, thread: r.thread, mentions: [] });
    input.value = '';
  } catch (e) {
    const t = errText(e);
    if (errCode(e) === 'queued') {
      input.value = '';
      hint.textContent = 'Offline: it is sent as soon as the connection is back.';
    } else {
      hint.textContent = 'Not sent: ' + t;
    }
    send.disabled = false;
    return;
  }
  send.disabled = false;
  if (r.task) {
    if (csState.csOpen === r.task.id) csPaneRender();
    else csPaneOpen(r.task.id);
  }
  // the sent message, at the chat's end
  if (current === c.id) {
    patchMessages(null, { newest: true });
  }
}

/* ---------- opening, picking, closing ---------- */

/** @param {string | null} convId */
export async function csOpenFor(convId) {
  if (!convId) { csPickOpen(); return; }
  const from = document.activeElement;
  if (current !== convId) await openConv(convId);
  if (convId !== csState.csConv) {
    csState.csSel = null;
    csState.csOpen = null;
    csFolded.clear();
  }
  csState.csConv = convId;
  csState.csTree = null;
  csState.csTreeRead = false;
  const layer = csEls();
  show(layer, true);
  // What had the focus goes back when it closes; from the picker (gone by then), the chat's console
  // button. The page under it is made inert once the console is painted: marking the whole chat
  // costs a frame's work, and the console covers it meanwhile.
  const back = from && from.isConnected && !from.closest('dialog') ? from : $('cs-open');
  requestAnimationFrame(() => setTimeout(() => { if (csIsOpen()) layerHold(layer, back); }, 0));
  document.documentElement.classList.add('consoling');
  $('cs-hint').textContent = '';
  csDraw();
  await csLoadTree();
  if (!csNarrow()) {
    if (!csState.csSel && csState.csRows.length) csSelect(csState.csRows[0].task.id);
    $('cs-tree').focus();
  } else {
    $('cs-back').focus();
  }
  csPaneRender();
  clearInterval(csState.csRedrawTimer ?? undefined);
  csState.csRedrawTimer = setInterval(() => { if (csIsOpen() && document.visibilityState === 'visible') csDraw(); }, CS_REDRAW_MS);
}

function csClose() {
  const layer = $('cs-layer');
  if (layer) show(layer, false);
  if (layer) layerRelease(layer);
  document.documentElement.classList.remove('consoling');
  csState.csOpen = null;
  csState.csPaneGen++;
  clearInterval(csState.csRedrawTimer ?? undefined);
  csState.csRedrawTimer = null;
}

/** @param {Zolt.ConversationInfo | undefined} c */
function csHasTasks(c) {
  return !!c && (c.tree_ts || 0) > 0;
}

/** @param {Zolt.ConversationInfo[]} list @param {string} query */
function csPickMatches(list, query) {
  const q = String(query || '').trim().toLowerCase().replace(/^#/, '');
  return list.filter(csHasTasks).filter((c) => !q || String(c.title || '').toLowerCase().includes(q)
    || (c.members || []).some((m) => String(m).toLowerCase().includes(q)));
}

function csPickEls() {
  let d = $('dlg-cs-pick');
  if (d) return d;
  d = el('dialog');
  d.id = 'dlg-cs-pick';
  const q = el('input');
  q.id = 'cs-pick-q';
  q.placeholder = 'Find a system';
  q.autocomplete = 'off';
  const ul = el('ul', 'chooser');
  ul.id = 'cs-pick-list';
  d.append(el('h3', null, 'Console'), q, ul);
  document.body.append(d);
  q.addEventListener('input', () => { csState.csPickSel = 0; csPickDraw(); });
  q.addEventListener('keydown', (e) => {
    const n = csState.csPickHits.length;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      if (n) csState.csPickSel = (csState.csPickSel + (e.key === 'ArrowDown' ? 1 : n - 1)) % n;
      csPickDraw();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (csState.csPickHits[csState.csPickSel]) csPickGo(csState.csPickHits[csState.csPickSel]);
    }
  });
  return d;
}

function csPickDraw() {
  const ul = $('cs-pick-list');
  csState.csPickHits = csPickMatches(convs, $('cs-pick-q').value);
  ul.replaceChildren();
  if (!csState.csPickHits.length) {
    ul.append(el('li', 'faint', 'No system has sent a task list yet. A build server or an agent that publishes its task tree in its channel shows here.'));
    return;
  }
  csState.csPickHits.forEach((c, i) => {
    const li = el('li', i === csState.csPickSel ? 'sel' : null);
    li.dataset.conv = c.id;
    li.append(el('span', 'mono', '>_ '), isolated(csConvName(c)), el('span', 'faint small', ' updated ' + csAge(c.tree_ts) + ' ago'));
    li.addEventListener('click', () => csPickGo(c));
    ul.append(li);
  });
}

/** @param {Zolt.ConversationInfo} c */
function csPickGo(c) {
  $('dlg-cs-pick').close();
  csOpenFor(c.id);
}

function csPickOpen() {
  const d = csPickEls();
  $('cs-pick-q').value = '';
  csState.csPickSel = 0;
  csPickDraw();
  if (!d.open) d.showModal();
  $('cs-pick-q').focus();
}

/* ---------- its parts of the chat and the device dialog ---------- */

/** @param {Zolt.ConversationInfo | undefined} c */
function csDecorateChat(c) {
  let b = $('cs-open');
  if (!b) {
    const info = $('btn-info');
    if (!info) return;
    b = el('button', 'icon mono hidden', '>_');
    b.type = 'button';
    b.id = 'cs-open';
    b.title = 'Task console';
    b.addEventListener('click', () => csOpenFor(current));
    // Before the call buttons when the call script put them there: those stay next to the details.
    const call = $('btn-call-voice');
    info.parentNode.insertBefore(b, call && call.parentNode === info.parentNode ? call : info);
  }
  show(b, csHasTasks(c));
}

// "Console…" in the settings panel.
/** @param {HTMLElement | null} row */
function csMeRender(row) {
  if (!row || $('me-console')) return;
  const b = el('button', 'ghost', 'Console…');
  b.type = 'button';
  b.id = 'me-console';
  b.addEventListener('click', () => { const d = $('dlg-me'); if (d) d.close(); csPickOpen(); });
  row.append(b);
}

/** @param {any[]} list the events, as the backend sends them */
function csOnEvents(list) {
  if (!Array.isArray(list)) return;
  let repane = false;
  for (const ev of list) {
    if (!ev || typeof ev !== 'object') continue;
    if (ev.kind === 'task_tree') {
      const c = convById(ev.conversation);
      if (c && ev.conversation === current) {
        if (!c.tree_ts) c.tree_ts = Date.now();
        csDecorateChat(c);
      }
      if (ev.conversation === csState.csConv && csIsOpen()) csLoadTree();
    } else if ((ev.kind === 'message' || ev.kind === 'answer') && ev.conversation === csState.csConv && csIsOpen() && csState.csOpen) {
      repane = true;
    }
  }
  if (repane) {
    clearTimeout(csState.csPaneTimer);
    csState.csPaneTimer = setTimeout(csPaneRender, CS_PANE_DELAY_MS);
  }
}

/* ---------- keys ---------- */

/** @param {KeyboardEvent} e */
function csInText(e) {
  const t = /** @type {HTMLElement | null} */ (e.target);
  return !!t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.isContentEditable);
}

/** @param {number} i */
function csMove(i) {
  if (!csState.csRows.length) return;
  csSelect(csState.csRows[Math.max(0, Math.min(csState.csRows.length - 1, i))].task.id);
}

/** @param {KeyboardEvent} e */
function csKeys(e) {
  if (!csIsOpen() || document.querySelector('dialog[open]')) return;
  const idx = csState.csRows.findIndex((r) => r.task.id === csState.csSel);
  const done = () => { e.preventDefault(); e.stopImmediatePropagation(); };
  if ((e.key === 'k' || e.key === 'K') && (e.ctrlKey || e.metaKey)) { done(); csPickOpen(); return; }
  const input = $('cs-input');
  if (e.key === 'Escape') {
    done();
    if (e.target === input && input.value) input.value = '';
    else if (e.target === input) $('cs-tree').focus();
    else if (csState.csOpen) csPaneClose();
    else if (csState.csSel) csSelect(null);
    else csClose();
    return;
  }
  if (csInText(e) || e.ctrlKey || e.metaKey || e.altKey) return;
  const row = idx >= 0 ? csState.csRows[idx] : null;
  switch (e.key) {
    case 'ArrowDown': case 'j': done(); csMove(idx < 0 ? 0 : idx + 1); break;
    case 'ArrowUp': case 'k': done(); csMove(idx < 0 ? 0 : idx - 1); break;
    case 'ArrowLeft': case 'h':
      done();
      if (row && row.kids && !csFolded.has(row.task.id)) csToggleFold(row.task.id);
      else if (row && row.task.parent && csState.csRows.some((r) => r.task.id === row.task.parent)) csSelect(row.task.parent);
      break;
    case 'ArrowRight': case 'l':
      done();
      if (row && csFolded.has(row.task.id)) csToggleFold(row.task.id);
      else if (row && row.kids) csMove(idx + 1);
      break;
    case 'Home': case 'g': done(); csMove(0); break;
    case 'End': case 'G': done(); csMove(csState.csRows.length - 1); break;
    case 'Enter': done(); if (csState.csSel) csPaneOpen(csState.csSel); break;
    case '/': done(); input.value = '/'; input.focus(); break;
    case 'r': done(); csLoadTree(); break;
    default: break;
  }
}

if (typeof window !== 'undefined' && window.addEventListener) {
  window.addEventListener('keydown', csKeys, true);
  // The console hears the events itself, so it works whether or not workspace mode is part of the page.
  whenAllLoaded(() => {
    listen('zolt://events', (e) => csOnEvents(e.payload));
  });
}

// The console's button in the chat's header, and "Console…" in workspace mode's row of the device
// dialog (heard after workspace mode has drawn it).
on('conversation drawn', (c) => csDecorateChat(c));
on('device dialog drawn', () => csMeRender(document.getElementById('me-ws-row')));
