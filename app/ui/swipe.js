// Row actions of the conversation list: swipe or drag left, long press or right click for a menu,
// keys on a focused row; Archive (this account's own choice) and Delete (leave and remove from all
// of this account's devices); the delete dialog and the snack bar.
import { convById, current, delConv, me, setCurrent, setDelConv } from './store.js';
import { $, announce, el, errText, isolated, isolatedList, show } from './app.js';
import { invoke } from './backend.js';
import { emit, service } from './events.js';

const SWIPE_BTN = 84;
const SWIPE_SLOP = 10;
const SWIPE_FULL = 0.6;
const SWIPE_LONG_PRESS = 480;
const SWIPE_ANIM = 'transform 0.18s ease-out';
const SWIPE_ARCHIVE_DELAY = 160;
// A bar that offers to undo stays long enough to read and reach, or until the person acts elsewhere.
const SNACK_ACTION_MS = 10000;
const SNACK_MS = 3000;

const swipeState = {
  swipeOpen: /** @type {HTMLElement | null} */ (null),  // the row whose actions show
  snackTimer: /** @type {ReturnType<typeof setTimeout> | undefined} */ (undefined),
  snackElsewhere: /** @type {(() => void) | null} */ (null),  // stops the Undo bar's watch for the next action
  swipeReopen: /** @type {string | null | undefined} */ (null),  // id of the row that was open when the list was rebuilt
  pressed: /** @type {Element | null} */ (null),  // the row a press began on, until it ends
  afterPress: /** @type {(() => void) | null} */ (null),  // the redraw a kept pressed row waits for
};

// A row drawn again between a press and its release gets no click: a redraw keeps the pressed row
// as it is (`heldByPress`) and draws it again once the press ends, after its click.
document.addEventListener('pointerdown', (e) => {
  const t = /** @type {Element} */ (e.target);
  swipeState.pressed = t && t.closest ? t.closest('li.swipe-row') : null;
}, true);
const endPress = () => {
  swipeState.pressed = null;
  const redraw = swipeState.afterPress;
  swipeState.afterPress = null;
  if (redraw) setTimeout(redraw, 0);
};
document.addEventListener('pointerup', endPress, true);
document.addEventListener('pointercancel', endPress, true);

// Whether `row` is under a press and stays as drawn: `redraw` then runs once the press ends.
/** @param {HTMLElement} row @param {() => void} redraw */
export function heldByPress(row, redraw) {
  if (!row || row !== swipeState.pressed || !row.isConnected) return false;
  swipeState.afterPress = redraw;
  return true;
}

/** @typedef {Zolt.ConversationInfo} Conv */

/** @param {Conv} c */
function isArchived(c) {
  return !!(c && c.prefs && c.prefs.hidden);
}

/** @param {Conv} c */
function listName(c) {
  const f = service('conversationName');
  if (f) return f(c);
  if (c.title) return c.title;
  const mine = me && me.account;
  const others = (c.members || []).filter((m) => m !== mine);
  return others.length ? others.join(', ') : 'just you';
}

// The row's name set among other text, each name another person chose isolated on its own.
/** @param {Conv} c */
function listNameEl(c) {
  const f = service('conversationName');
  if (f) return isolated(f(c));
  if (c.title) return isolated(c.title);
  const mine = me && me.account;
  const others = (c.members || []).filter((m) => m !== mine);
  return others.length ? isolatedList(others, ', ') : document.createTextNode('just you');
}

/** @param {Conv} c */
function convActions(c) {
  return [
    { id: 'archive', label: isArchived(c) ? 'Unarchive' : 'Archive', cls: 'arch', run: () => convArchive(c, !isArchived(c)) },
    { id: 'delete', label: 'Delete', cls: 'del', run: () => convDeleteAsk(c) },
  ];
}

/** @param {HTMLElement} row @param {number} offset @param {boolean} animate */
function swipeSet(row, offset, animate) {
  row.style.transition = animate ? SWIPE_ANIM : 'none';
  row.style.transform = offset ? 'translateX(' + offset + 'px)' : '';
}

function swipeClose(animate = true) {
  const row = swipeState.swipeOpen;
  swipeState.swipeOpen = null;
  swipeState.swipeReopen = null;
  if (!row) return;
  row.classList.remove('open');
  swipeSet(row, 0, animate);
}

/**
 * The conversation's row made a swiping one: its actions, presses, menu and keys.
 * @param {HTMLElement} row @param {Conv} c @param {() => void} open
 */
export function convRow(row, c, open) {
  const actions = convActions(c);
  const restWidth = SWIPE_BTN * actions.length;
  row.classList.add('swipe-row');
  row.dataset.conv = c.id;
  if (row.tabIndex < 0) row.tabIndex = 0;
  // The open chat's row is marked as the current one.
  if (c.id === current) row.setAttribute('aria-current', 'true');

  const strip = el('div', 'swipe-actions');
  strip.setAttribute('aria-hidden', 'true');
  strip.style.width = restWidth + 'px';
  for (const a of actions) {
    const b = el('button', 'swipe-btn ' + a.cls, a.label);
    b.type = 'button';
    b.tabIndex = -1;
    b.addEventListener('click', (e) => { e.stopPropagation(); a.run(); });
    b.addEventListener('pointerdown', (e) => {
      e.stopPropagation();
      stripPress = true;
    });
    strip.append(b);
  }
  row.append(strip);

  /** @type {number | null} */
  let pointer = null;
  let start = { x: 0, y: 0 };
  let base = 0;
  let offset = 0;
  /** @type {null | 'swipe' | 'scroll' | 'menu'} */
  let mode = null;
  let moved = false;
  let menued = false;
  /** @type {ReturnType<typeof setTimeout> | null} */
  let press = null;
  let stripPress = false;  // the press began on the strip: its click is not the row's

  const cancelPress = () => { if (press !== null) clearTimeout(press); press = null; };
  const full = () => -offset > row.offsetWidth * SWIPE_FULL;

  row.addEventListener('pointerdown', (e) => {
    stripPress = strip.contains(/** @type {Node} */ (e.target));
    if (e.button !== 0 || stripPress) return;
    if (swipeState.swipeOpen && swipeState.swipeOpen !== row) swipeClose(true);
    pointer = e.pointerId;
    start = { x: e.clientX, y: e.clientY };
    moved = false;
    menued = false;
    mode = null;
    base = row.classList.contains('open') ? -restWidth : 0;
    offset = base;
    if (e.pointerType !== 'mouse') {
      press = setTimeout(() => {
        press = null;
        mode = 'menu';
        menued = true;
        swipeMenu(row, c, start.x, start.y);
      }, SWIPE_LONG_PRESS);
    }
  });

  row.addEventListener('pointermove', (e) => {
    if (e.pointerId !== pointer || mode === 'menu' || mode === 'scroll') return;
    const dx = e.clientX - start.x;
    const dy = e.clientY - start.y;
    if (mode === null) {
      if (Math.abs(dx) < SWIPE_SLOP && Math.abs(dy) < SWIPE_SLOP) return;
      cancelPress();
      if (Math.abs(dy) >= Math.abs(dx)) { mode = 'scroll'; return; }
      mode = 'swipe';
      moved = true;
      try { row.setPointerCapture(e.pointerId); } catch (_) { /* pointer already gone */ }
      row.classList.add('swiping');
    }
    offset = Math.min(0, base + dx);
    row.classList.toggle('full', full());
    strip.style.width = Math.max(restWidth, -offset) + 'px';
    swipeSet(row, offset, false);
  });

  /** @type {(e: PointerEvent, cancelled: boolean) => void} */
  const end = (e, cancelled) => {
    if (e.pointerId !== pointer) return;
    pointer = null;
    cancelPress();
    if (mode !== 'swipe') return;
    mode = null;
    const past = full();
    row.classList.remove('swiping', 'full');
    if (!past) strip.style.width = restWidth + 'px';
    if (!cancelled && past) {
      swipeSet(row, -row.offsetWidth, true);
      if (swipeState.swipeOpen === row) swipeState.swipeOpen = null;
      setTimeout(async () => {
        if (await convArchive(c, !isArchived(c))) return;
        // Not archived: the row slides back into the list.
        strip.style.width = restWidth + 'px';
        swipeSet(row, 0, true);
      }, SWIPE_ARCHIVE_DELAY);
    } else if (!cancelled && -offset > restWidth / 2) {
      swipeSet(row, -restWidth, true);
      row.classList.add('open');
      swipeState.swipeOpen = row;
    } else {
      strip.style.width = restWidth + 'px';
      swipeSet(row, 0, true);
      row.classList.remove('open');
      if (swipeState.swipeOpen === row) swipeState.swipeOpen = null;
    }
  };
  row.addEventListener('pointerup', (e) => end(e, false));
  row.addEventListener('pointercancel', (e) => end(e, true));

  row.addEventListener('click', (e) => {
    if (strip.contains(/** @type {Node} */ (e.target))) return;
    if (stripPress) {
      // Pressed on the strip while it slid away, released on the row: no tap of the row.
      stripPress = false;
      e.stopPropagation();
      return;
    }
    if (moved || menued) {
      moved = false;
      menued = false;
      e.preventDefault();
      e.stopPropagation();
      return;
    }
    void emit('list menu opened', null);
    if (row.classList.contains('open')) {
      swipeClose(true);
      e.stopPropagation();
      return;
    }
    open();
  });

  row.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    cancelPress();
    menued = mode === 'menu' || menued;
    swipeMenu(row, c, e.clientX, e.clientY);
  });

  row.addEventListener('keydown', (e) => {
    if (e.target !== row) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      open();
    } else if ((e.key === 'e' || e.key === 'E') && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      // The row leaves the list: the keyboard goes on from the row after it (or before it).
      const box = row.closest('#ws-side') || row.parentElement || document.body;
      const rows = [.../** @type {NodeListOf<HTMLElement>} */ (box.querySelectorAll('li.swipe-row'))].filter((r) => r.offsetParent !== null);
      const at = rows.indexOf(row);
      const next = rows[at + 1] || rows[at - 1];
      const to = next ? next.dataset.conv : null;
      void convArchive(c, !isArchived(c)).then(() => {
        const a = document.activeElement;
        if (a && a !== document.body && a.isConnected) return;
        const again = to ? box.querySelector('li.swipe-row[data-conv="' + CSS.escape(to) + '"]') || document.querySelector('li.swipe-row[data-conv="' + CSS.escape(to) + '"]') : null;
        const first = again || document.querySelector('#convs li[tabindex="0"], #ws-side li[tabindex="0"]');
        if (first) /** @type {HTMLElement} */ (first).focus({ preventScroll: true }); else $('btn-new').focus();
      });
    } else if (e.key === 'Delete' || e.key === 'Backspace') {
      e.preventDefault();
      convDeleteAsk(c);
    } else if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
      e.preventDefault();
      const r = row.getBoundingClientRect();
      swipeMenu(row, c, r.left + 24, r.bottom);
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      // the next or the previous row of the same list (the sidebar's sections are one list)
      const box = row.closest('#ws-side') || row.parentElement || document.body;
      const rows = [.../** @type {NodeListOf<HTMLElement>} */ (box.querySelectorAll('li.swipe-row'))].filter((r) => r.offsetParent !== null);
      const to = rows[rows.indexOf(row) + (e.key === 'ArrowDown' ? 1 : -1)];
      if (to) { e.preventDefault(); to.focus(); }
    }
  });

  // The list was rebuilt while this conversation's row was open: it opens again at once.
  if (swipeState.swipeReopen === c.id) {
    row.classList.add('open');
    swipeSet(row, -restWidth, false);
    swipeState.swipeOpen = row;
  }
  return row;
}

// A row the list kept as it was: if it was the open one, it still is.
/** @param {HTMLElement} row */
export function swipeKeep(row) {
  if (swipeState.swipeReopen && swipeState.swipeReopen === row.dataset.conv) {
    swipeState.swipeOpen = row;
    swipeState.swipeReopen = null;
  }
}

// Before the list is emptied, remember which row was open.
export function swipeRemember() {
  swipeState.swipeReopen = swipeState.swipeOpen && swipeState.swipeOpen.isConnected ? swipeState.swipeOpen.dataset.conv : null;
  swipeState.swipeOpen = null;
}

/** @param {HTMLElement} row @param {Conv} c @param {number} x @param {number} y */
function swipeMenu(row, c, x, y) {
  void emit('list menu opened', null);
  const menu = el('div', 'ctx');
  menu.id = 'ctx';
  menu.setAttribute('role', 'menu');
  /** @type {HTMLElement[]} */
  const items = [];
  for (const a of convActions(c)) {
    const b = el('button', 'ctx-item' + (a.id === 'delete' ? ' danger' : ''), a.label);
    b.type = 'button';
    b.setAttribute('role', 'menuitem');
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      menu.remove();
      a.run();
    });
    items.push(b);
    menu.append(b);
  }
  menu.addEventListener('keydown', (e) => {
    const i = items.indexOf(/** @type {HTMLElement} */ (document.activeElement));
    if (e.key === 'Escape') {
      e.preventDefault();
      menu.remove();
      row.focus();
    } else if (e.key === 'ArrowDown') {
      e.preventDefault();
      items[(i + 1) % items.length].focus();
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      items[(i - 1 + items.length) % items.length].focus();
    }
  });
  menu.style.left = '0px';
  menu.style.top = '0px';
  document.body.append(menu);
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  const left = Math.max(6, Math.min(x, window.innerWidth - w - 6));
  const top = Math.max(6, Math.min(y, window.innerHeight - h - 6));
  menu.style.left = left + 'px';
  menu.style.top = top + 'px';
  items[0].focus();
}

// Whether the change was saved.
/** @param {Conv} c @param {boolean} on @param {boolean} [undo] */
export async function convArchive(c, on, undo = true) {
  swipeClose(true);
  try {
    const save = service('saveConversationPrefs');
    if (save) {
      await save(c, { hidden: on });
    } else {
      const prefs = Object.assign({}, c.prefs || {}, { hidden: on, updated: Date.now() });
      await invoke('conv_set_prefs', { conversation: c.id, prefs });
      c.prefs = /** @type {Zolt.ConvPrefs} */ (prefs);
    }
  } catch (e) {
    snack('Could not ' + (on ? 'archive' : 'unarchive') + ': ' + errText(e));
    return false;
  }
  await emit('conversations changed', null);
  if (undo) {
    const name = listNameEl(c);
    snack(on ? ['Archived ', name] : ['Moved ', name, ' back to chats'], 'Undo', () => convArchive(c, !on, false));
  }
  return true;
}

/** @param {Conv} c */
export function convDeleteAsk(c) {
  swipeClose(true);
  setDelConv(c.id);
  $('dc-name').replaceChildren(listNameEl(c));
  let what;
  if (!c.active) {
    what = 'You are no longer in it. Its messages are deleted from all your devices.';
  } else if (c.kind === 'channel') {
    what = 'You leave the channel and its messages are deleted from all your devices. The other members keep theirs and see that you left.' +
      (c.public ? ' You can join it again from Browse channels.' : ' Someone in it has to add you to get back in.');
  } else {
    what = 'You leave the conversation and its messages are deleted from all your devices. The others keep theirs and see that you left.';
  }
  $('dc-what').textContent = what;
  show('dc-arch', !isArchived(c));
  $('dc-err').textContent = '';
  $('dlg-delconv').showModal();
  $('dc-cancel').focus();
}

async function convDeleteGo() {
  const id = delConv;
  if (!id) return;
  const go = $('dc-go');
  go.disabled = true;
  try {
    await invoke('leave', { conversation: id });
  } catch (e) {
    $('dc-err').textContent = errText(e);
    go.disabled = false;
    return;
  }
  go.disabled = false;
  $('dlg-delconv').close();
  if (current === id) closeChat();
  await emit('conversations changed', null);
  snack('Deleted');
}

export function closeChat() {
  setCurrent(null);
  $('chat').classList.remove('has');
  $('main').classList.remove('chatting');
  void emit('chat closed', null);
}

// The text is a string, or a list of strings and nodes (names isolated among it).
/** @param {string | Array<string | Node>} text @param {string} [label] @param {() => void} [action] */
function snack(text, label, action) {
  const bar = $('snack');
  snackEnd(false);
  const line = el('span', 'snack-text');
  line.append(...(/** @type {Array<string | Node>} */ ([]).concat(text)));
  bar.replaceChildren(line);
  if (label && action) {
    const b = el('button', 'ghost tight', label);
    b.type = 'button';
    b.addEventListener('click', () => {
      snackEnd(true);
      action();
    });
    bar.append(b);
  }
  show(bar, true);
  // said as well: a bar that appears is not heard by itself
  announce(line.textContent);
  swipeState.snackTimer = setTimeout(() => snackEnd(true), label && action ? SNACK_ACTION_MS : SNACK_MS);
  if (label && action) {
    // The person's next action elsewhere ends the offer: a press, or a key that does something
    // (moving the focus to the bar's button does not).
    /** @param {Event} e */
    const elsewhere = (e) => {
      if (bar.contains(/** @type {Node} */ (e.target))) return;
      if (e instanceof KeyboardEvent && ['Tab', 'Shift', 'Control', 'Alt', 'Meta'].includes(e.key)) return;
      snackEnd(true);
    };
    const stop = () => {
      document.removeEventListener('pointerdown', elsewhere, true);
      document.removeEventListener('keydown', elsewhere, true);
    };
    swipeState.snackElsewhere = stop;
    // after the press or key that made the bar
    setTimeout(() => {
      if (swipeState.snackElsewhere !== stop) return;
      document.addEventListener('pointerdown', elsewhere, true);
      document.addEventListener('keydown', elsewhere, true);
    }, 0);
  }
}

// The bar's timer and its watch for the next action stopped; the bar hidden when `hide`.
/** @param {boolean} hide */
function snackEnd(hide) {
  clearTimeout(swipeState.snackTimer);
  if (swipeState.snackElsewhere) swipeState.snackElsewhere();
  swipeState.snackElsewhere = null;
  if (hide) show($('snack'), false);
}

// Wired by the page's start, with the rest of the page.
export function wireSwipe() {
  $('dc-cancel').addEventListener('click', () => $('dlg-delconv').close());
  $('dc-arch').addEventListener('click', () => {
    $('dlg-delconv').close();
    const c = convById(delConv);
    if (c) convArchive(c, true);
  });
  $('dc-go').addEventListener('click', convDeleteGo);
  // A press outside the open row closes it, before the page's own handlers see the press.
  document.addEventListener('pointerdown', (e) => {
    if (swipeState.swipeOpen && !swipeState.swipeOpen.contains(/** @type {Node} */ (e.target))) swipeClose(true);
  }, true);
  document.addEventListener('click', (e) => {
    const m = document.getElementById('ctx');
    if (m && !m.contains(/** @type {Node} */ (e.target))) m.remove();
  });
}

