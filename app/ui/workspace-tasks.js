// Workspace mode's task request cards: a system's request in a message, its answer and its countdown.
import { convById, current } from './store.js';
import { devName, el, errText, fmtTime, isolated, shortDev } from './app.js';
import { askHere, invoke } from './backend.js';
import { openSafety } from './dialogs.js';
import { patchMessages } from './chat.js';
import { provide } from './events.js';
import { renderMessage } from './rich.js';
import { WS_ANSWER_MAX, wsButton, wsMe, wsPrefs, wsRedrawMessages, wsRefusals, wsThreadRender, wsThreadRootId } from './workspace.js';

const taskState = {
  wsCountdownTimer: /** @type {ReturnType<typeof setInterval> | undefined} */ (undefined),
};

/* ---------- task request cards ---------- */

/** @type {Set<{ el: HTMLElement, expires: number, id: string }>} */
const wsCountdowns = new Set();

/** @param {number} left ms */
function wsCountdownText(left) {
  const s = Math.max(0, Math.floor(left / 1000));
  if (s >= 3600) return 'expires in ' + Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min';
  return 'expires in ' + Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

function wsTickCountdowns() {
  const now = Date.now();
  let ended = false;
  for (const cd of [...wsCountdowns]) {
    if (!cd.el.isConnected) { wsCountdowns.delete(cd); continue; }
    if (now >= cd.expires) { wsCountdowns.delete(cd); ended = true; continue; }
    cd.el.textContent = wsCountdownText(cd.expires - now);
  }
  if (!wsCountdowns.size) { clearInterval(taskState.wsCountdownTimer); taskState.wsCountdownTimer = undefined; }
  if (ended) wsRedrawMessages();
}

/** @param {string} account */
function wsSystemLabel(account) {
  const prefs = wsPrefs();
  const g = prefs && prefs.systems && prefs.systems[account];
  return g && g.label ? g.label : account;
}

/** @param {Zolt.TaskRequest} req @param {string} key */
function wsOptionLabel(req, key) {
  if (key === 'text') return 'Answered';
  const o = (req.options || []).find((x) => x.key === key);
  return o ? o.label : key;
}

/** @param {Zolt.Message} m */
function wsTaskCard(m) {
  const card = el('div', 'ws-card');
  const sender = shortDev(m.from);
  const req = m.request;
  if (!req || m.request_blocked || m.mine) {
    card.classList.add('plain');
    if (m.request_blocked && !m.mine) {
      const warn = el('div', 'ws-card-warn', '⚠ ' + m.request_blocked + '. Shown as plain text, without answer buttons. ');
      warn.append(wsButton('Safety number…', 'ghost tight', () => openSafety(sender)));
      card.append(warn);
    }
    const body = el('div', 'body', m.body);
    body.dir = 'auto';
    card.append(body);
    return card;
  }
  const head = el('div', 'ws-card-head');
  head.append(el('span', 'mono', 'TASK · '), isolated(req.task), el('span', 'spacer'), isolated(wsSystemLabel(sender)));
  card.append(head, el('div', 'ws-card-title', req.title));
  const text = String(m.body || '').split('\n');
  const cut = text.findIndex((l) => l.startsWith('Options: '));
  const before = (cut < 0 ? text : text.slice(0, cut)).join('\n').trim();
  if (before && before !== req.title) {
    const b = el('div', 'body', before);
    b.dir = 'auto';
    card.append(b);
  }
  const state = el('div', 'ws-card-state');
  const c = convById(current);
  const now = Date.now();
  if (m.answer) {
    const a = m.answer;
    const who = shortDev(a.by) === wsMe() ? 'you' : shortDev(a.by);
    state.classList.add('ok');
    state.append(isolated(wsOptionLabel(req, a.key)), ' by ', isolated(who), ' on ', isolated(devName(a.by)), ' at ' + fmtTime(a.ts));
    card.append(state);
    if (a.note) card.append(el('div', 'ws-card-note', a.note));
    return card;
  }
  if (req.expires && now >= req.expires) {
    state.classList.add('bad');
    state.textContent = 'Expired at ' + fmtTime(req.expires) + ': no answer can be sent.';
    card.append(state);
    return card;
  }
  if (wsRefusals.has(m.id)) {
    state.classList.add('bad');
    state.textContent = 'Refused: ' + wsRefusals.get(m.id);
    card.append(state);
    return card;
  }
  if (c && c.archived) {
    state.textContent = 'This conversation is archived: no answer can be sent until it is unarchived.';
    card.append(state);
    return card;
  }
  const row = el('div', 'ws-card-opts');
  for (const o of req.options || []) {
    const cls = o.style === 'primary' ? 'primary' : o.style === 'danger' ? 'danger' : 'ghost';
    const b = wsButton(o.label, cls + ' tight', async () => {
      if (o.style === 'danger' && !(await askHere({ title: o.label + ': are you sure?', text: 'Your answer goes to the system that asked, which acts on it.', yes: o.label, danger: true }))) return;
      wsAnswer(card, m, o.key, null);
    });
    row.append(b);
  }
  card.append(row);
  if (req.free_text) {
    const form = el('form', 'ws-card-form');
    const input = el('input');
    input.maxLength = WS_ANSWER_MAX;
    input.placeholder = 'Type an answer';
    const go = el('button', 'ghost tight', 'Send answer');
    go.type = 'submit';
    form.append(input, go);
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      if (input.value.trim()) wsAnswer(card, m, 'text', input.value);
    });
    card.append(form);
  }
  if (req.expires) {
    const cd = el('div', 'ws-card-cd faint small', wsCountdownText(req.expires - now));
    card.append(cd);
    wsCountdowns.add({ el: cd, expires: req.expires, id: m.id });
    if (!taskState.wsCountdownTimer) taskState.wsCountdownTimer = setInterval(wsTickCountdowns, 1000);
  }
  return card;
}

/** @param {HTMLElement} card @param {Zolt.Message} m @param {string} key @param {string | null} note */
async function wsAnswer(card, m, key, note) {
  for (const b of /** @type {NodeListOf<HTMLButtonElement | HTMLInputElement>} */ (card.querySelectorAll('button, input'))) b.disabled = true;
  const conv = current;
  if (!conv) return;
  try {
    await invoke('answer_request', { conversation: conv, request: m.id, key, note: note === null || note === undefined ? null : note });
  } catch (e) {
    wsRefusals.set(m.id, errText(e));
  }
  const li = card.closest('li[data-id]');
  // Drawn again from the stored message, which now carries the answer (or the refusal beside it).
  if (li && li.closest('#msgs')) await patchMessages([m.id], { force: true });
  else if (li && li.isConnected && wsRefusals.has(m.id)) li.replaceWith(renderMessage(m));
  if (wsThreadRootId()) await wsThreadRender();
}

// A system's request in a message is drawn as its card.
provide('taskCard', wsTaskCard);
