// Workspace mode's pop-ups: the mention popup of the composers and the quick switcher.
import { convById, convs, current, me } from './store.js';
import { $, el, isolated, whenParsed } from './app.js';
import { openConv } from './chat.js';
import { on, provide, service } from './events.js';
import { convName, isChannel, WS_POPUP_BLUR_MS, WS_POPUP_MAX, WS_SWITCH_MAX, wsConvPrefs, wsIsMac, wsMe, wsOn } from './workspace.js';

/** @typedef {{ insert: string, label: string }} Candidate a person, a word or a group the popup offers */
const popState = {
  /** @type {{ box: HTMLTextAreaElement, items: Candidate[], at: number, token: string, sel: number, el: HTMLElement } | null} */
  wsPop: null,
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  wsPopBlur: undefined,
  wsSwitchSel: 0,
  /** @type {Zolt.ConversationInfo[]} */
  wsSwitchHits: [],
};

/* ---------- mention popup ---------- */


export function wsPopupOpen() {
  return !!(popState.wsPop && popState.wsPop.el && popState.wsPop.el.isConnected);
}

function wsPopupClose() {
  if (popState.wsPop && popState.wsPop.el) popState.wsPop.el.remove();
  popState.wsPop = null;
}

// The mention being typed before the caret: its start and text, or null.
/** @param {string} before */
function wsTypedMention(before) {
  const m = /(?:^|[\s(])@([\p{L}\p{N}._-]*)$/u.exec(before);
  if (!m) return null;
  return { at: before.length - m[1].length - 1, token: m[1] };
}

// Candidates of the popup for a typed prefix: [{insert, label}], at most 8.
/** @param {Zolt.ConversationInfo} c @param {string} typed @returns {Candidate[]} */
function wsCandidates(c, typed) {
  const t = String(typed).toLowerCase();
  const mine = wsMe();
  const local = (/** @type {string} */ a) => a.slice(0, a.indexOf('@'));
  const people = ((c && c.members) || []).filter((a) => a !== mine)
    .filter((a) => a.toLowerCase().startsWith(t) || local(a).toLowerCase().includes(t));
  /** @type {Map<string, number>} */
  const count = new Map();
  for (const a of people) count.set(local(a).toLowerCase(), (count.get(local(a).toLowerCase()) || 0) + 1);
  const out = people.map((a) => ({ insert: (count.get(local(a).toLowerCase()) || 0) > 1 ? a : local(a), label: a }));
  for (const w of ['channel', 'here']) if (w.startsWith(t)) out.push({ insert: w, label: '@' + w + ': everyone in this conversation' });
  // (the workspaces' groups of people, where they are read)
  const groups = service('groupCandidates');
  if (groups) {
    try {
      for (const g of groups(c, t) || []) out.push({ insert: String(g.insert || g.handle || '').replace(/^@/, ''), label: g.label });
    } catch (_) { /* no groups */ }
  }
  return out.slice(0, WS_POPUP_MAX);
}

/** @param {HTMLTextAreaElement} box */
function wsPopupUpdate(box) {
  if (!wsOn()) { wsPopupClose(); return; }
  const caret = box.selectionStart;
  const typed = wsTypedMention(box.value.slice(0, caret));
  const c = convById(current);
  if (!typed || !c) { wsPopupClose(); return; }
  const items = wsCandidates(c, typed.token);
  if (!items.length) { wsPopupClose(); return; }
  if (popState.wsPop && popState.wsPop.box !== box) wsPopupClose();
  const pop = (popState.wsPop && popState.wsPop.el) || el('ul', 'ws-pop');
  pop.id = 'ws-pop';
  pop.setAttribute('role', 'listbox');
  popState.wsPop = { box, items, at: typed.at, token: typed.token, sel: 0, el: pop };
  wsPopupDraw();
  if (!pop.isConnected && box.parentNode) {
    box.parentNode.append(pop);
  }
}

function wsPopupDraw() {
  const open = popState.wsPop;
  if (!open) return;
  const pop = open.el;
  pop.replaceChildren();
  open.items.forEach((it, i) => {
    const li = el('li', i === open.sel ? 'sel' : null);
    li.setAttribute('role', 'option');
    li.append(isolated(it.label));
    li.addEventListener('mousedown', (e) => { e.preventDefault(); open.sel = i; wsPopupInsert(); });
    pop.append(li);
  });
}

function wsPopupInsert() {
  if (!popState.wsPop) return;
  const { box, at, token } = popState.wsPop;
  const it = popState.wsPop.items[popState.wsPop.sel];
  const end = at + 1 + token.length;
  const text = '@' + it.insert + ' ';
  box.value = box.value.slice(0, at) + text + box.value.slice(end);
  const caret = at + text.length;
  box.setSelectionRange(caret, caret);
  wsPopupClose();
  box.dispatchEvent(new Event('input'));
}

// The popup's keys, before the composer's own (Enter sends there).
/** @param {KeyboardEvent} e */
function wsPopupKeys(e) {
  const open = popState.wsPop;
  if (!wsPopupOpen() || !open || e.target !== open.box) return;
  const n = open.items.length;
  if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    open.sel = (open.sel + (e.key === 'ArrowDown' ? 1 : n - 1)) % n;
    wsPopupDraw();
  } else if (e.key === 'Enter' || e.key === 'Tab') {
    wsPopupInsert();
  } else if (e.key === 'Escape') {
    wsPopupClose();
  } else {
    return;
  }
  e.preventDefault();
  e.stopImmediatePropagation();
}

/** @param {HTMLTextAreaElement} box */
function wsPopupAttach(box) {
  if (!box || box.dataset.wsPop) return;
  box.dataset.wsPop = '1';
  box.addEventListener('input', () => wsPopupUpdate(box));
  box.addEventListener('blur', () => {
    clearTimeout(popState.wsPopBlur);
    popState.wsPopBlur = setTimeout(() => { if (document.activeElement !== box && popState.wsPop && popState.wsPop.box === box) wsPopupClose(); }, WS_POPUP_BLUR_MS);
  });
}

/* ---------- quick switcher ---------- */

// The conversations matching a query, best first, at most 30.
/** @param {Zolt.ConversationInfo[]} list @param {string} query */
function wsSwitchMatches(list, query) {
  const q = String(query || '').trim().toLowerCase().replace(/^#/, '');
  const hit = (/** @type {Zolt.ConversationInfo} */ c) => !q || String(c.title || '').toLowerCase().includes(q)
    || (c.members || []).some((m) => String(m).toLowerCase().includes(q)) || String(c.topic || '').toLowerCase().includes(q);
  return list.filter(hit)
    .sort((a, b) => (b.mentions || 0) - (a.mentions || 0) || (b.unread || 0) - (a.unread || 0) || (b.last_ts || 0) - (a.last_ts || 0))
    .slice(0, WS_SWITCH_MAX);
}


/** @param {string} id @param {string} cls @param {string | null} title */
export function wsDialog(id, cls, title) {
  let d = $(id);
  if (d) return d;
  d = el('dialog', cls || null);
  d.id = id;
  if (title) d.append(el('h3', null, title));
  document.body.append(d);
  return d;
}

function wsSwitchEls() {
  let d = $('dlg-ws-switch');
  if (d) return d;
  d = wsDialog('dlg-ws-switch', 'ws-switch', null);
  const q = el('input');
  q.id = 'ws-switch-q';
  q.placeholder = 'Jump to a conversation';
  q.autocomplete = 'off';
  q.spellcheck = false;
  // A combo box over a list box, the chosen row its active option.
  q.setAttribute('role', 'combobox');
  q.setAttribute('aria-label', 'Jump to a conversation');
  q.setAttribute('aria-expanded', 'true');
  q.setAttribute('aria-controls', 'ws-switch-list');
  q.setAttribute('aria-autocomplete', 'list');
  const ul = el('ul', 'chooser');
  ul.id = 'ws-switch-list';
  ul.setAttribute('role', 'listbox');
  ul.setAttribute('aria-label', 'Conversations');
  d.append(q, ul);
  q.addEventListener('input', () => { popState.wsSwitchSel = 0; wsSwitchDraw(); });
  q.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const n = popState.wsSwitchHits.length;
      if (n) popState.wsSwitchSel = (popState.wsSwitchSel + (e.key === 'ArrowDown' ? 1 : n - 1)) % n;
      wsSwitchDraw();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      const c = popState.wsSwitchHits[popState.wsSwitchSel];
      if (c) wsSwitchGo(c);
    }
  });
  return d;
}

function wsSwitchDraw() {
  const ul = $('ws-switch-list');
  popState.wsSwitchHits = wsSwitchMatches(convs, $('ws-switch-q').value);
  ul.replaceChildren();
  const q = $('ws-switch-q');
  if (!popState.wsSwitchHits.length) {
    const none = el('li', 'faint', 'Nothing matches');
    none.setAttribute('role', 'option');
    none.setAttribute('aria-disabled', 'true');
    ul.append(none);
    q.removeAttribute('aria-activedescendant');
    return;
  }
  popState.wsSwitchHits.forEach((c, i) => {
    const li = el('li', i === popState.wsSwitchSel ? 'sel' : null);
    li.dataset.conv = c.id;
    li.id = 'ws-switch-opt-' + i;
    li.setAttribute('role', 'option');
    li.setAttribute('aria-selected', String(i === popState.wsSwitchSel));
    if (i === popState.wsSwitchSel) q.setAttribute('aria-activedescendant', li.id);
    li.append(el('span', 'mono', isChannel(c) ? '#' : '@'), ' ', isolated(isChannel(c) ? (c.title || 'channel') : convName(c)));
    if (c.archived) li.append(el('span', 'tag', 'archived'));
    else if (wsConvPrefs(c).hidden) li.append(el('span', 'tag', 'hidden'));
    if (c.mentions) li.append(el('span', 'badge-n', '@' + c.mentions));
    else if (c.unread) li.append(el('span', 'badge-n', c.unread));
    li.addEventListener('click', () => wsSwitchGo(c));
    ul.append(li);
  });
}

/** @param {Zolt.ConversationInfo} c */
function wsSwitchGo(c) {
  $('dlg-ws-switch').close();
  openConv(c.id);
}

function wsSwitchOpen() {
  const d = wsSwitchEls();
  if (d.open) { d.close(); return; }
  $('ws-switch-q').value = '';
  popState.wsSwitchSel = 0;
  wsSwitchDraw();
  d.showModal();
  $('ws-switch-q').focus();
}

/** @param {KeyboardEvent} e */
export function wsKeys(e) {
  wsPopupKeys(e);
  if (e.defaultPrevented) return;
  if ((e.key === 'k' || e.key === 'K') && (wsIsMac() ? e.metaKey : e.ctrlKey) && !e.shiftKey && !e.altKey) {
    if (!wsOn() || !me || !me.signed_in || $('main').classList.contains('hidden')) return;
    const sw = $('dlg-ws-switch');
    const other = [...document.querySelectorAll('dialog[open]')].some((d) => d !== sw);
    if (other || document.documentElement.classList.contains('consoling')) return;
    e.preventDefault();
    wsSwitchOpen();
  }
}

// The switcher's keys and the composer's popups, wired once the page is parsed.
whenParsed(() => {
  document.addEventListener('keydown', wsKeys, true);
  wsPopupAttach($('text'));
});

// The thread's composer takes the popups too; the sidebar's "Jump to…" opens the switcher.
on('composer made', (ta) => wsPopupAttach(ta));
provide('popupOpen', wsPopupOpen);
provide('openSwitcher', wsSwitchOpen);
