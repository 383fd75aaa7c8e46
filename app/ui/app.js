// The page's helpers: every page script uses them; text from the backend and from people is always
// set as plain text. What the modules say to each other is events.js's.

/* ---------- helpers ---------- */

/** @type {(id: string) => any} */
export const $ = (id) => document.getElementById(id);

/**
 * @template {keyof HTMLElementTagNameMap} K
 * @param {K} tag
 * @param {string | null} [cls]
 * @param {unknown} [text]
 * @returns {HTMLElementTagNameMap[K]}
 */
export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

// Text another person wrote, set among other text: a `bdi` element, so its direction comes from its
// own first letter and a direction override in it reorders only itself. The browser ends that
// isolation with the same character a text can carry, so an isolation end the text did not begin is
// dropped, one it left open is ended, and paragraph separators (which end every isolation) become
// spaces.
const BIDI_RISKY = /[\n\r\u001c-\u001e\u0085\u2029\u2066-\u2069]/;

/** @param {unknown} text */
function bidiSafe(text) {
  const s = String(text ?? '');
  if (!BIDI_RISKY.test(s)) return s;
  let open = 0;
  let out = '';
  for (const ch of s.replace(/[\n\r\u001c-\u001e\u0085\u2029]/g, ' ')) {
    if (ch === '\u2066' || ch === '\u2067' || ch === '\u2068') open++;
    else if (ch === '\u2069') {
      if (open === 0) continue;
      open--;
    }
    out += ch;
  }
  return out + '\u2069'.repeat(open);
}

/** @param {unknown} text */
export function isolated(text) {
  return el('bdi', null, bidiSafe(text));
}

// Names joined by a separator, each isolated on its own.
/** @param {unknown[]} names @param {string} separator */
export function isolatedList(names, separator) {
  const f = document.createDocumentFragment();
  names.forEach((n, i) => {
    if (i) f.append(separator);
    f.append(isolated(n));
  });
  return f;
}

// The same isolation inside a plain text (a message box): isolate marks around the text.
/** @param {unknown} text */
export function isolatedText(text) {
  return '\u2068' + bidiSafe(text) + '\u2069';
}

/** @param {string | Element | null} id @param {boolean} [on] */
export function show(id, on = true) {
  const e = typeof id === 'string' ? $(id) : id;
  if (e) e.classList.toggle('hidden', !on);
}

// A command's failure is {code, text}: the page shows its text and decides by its code (the
// client error's kind, "queued", "not_found", "invalid", …, or the dispatcher's "unknown_command"
// and "not_yet"), never by the wording.
/** @typedef {{ code?: unknown, text?: unknown, message?: unknown } | null | undefined} Thrown what a command or the engine threw */

/** @param {unknown} e */
export function errText(e) {
  const f = /** @type {Thrown} */ (e);
  const t = String(f && typeof f === 'object' && typeof f.code === 'string' && 'text' in f ? f.text
    : f && typeof f === 'object' && 'message' in f ? f.message : e);
  return t.startsWith('Error: ') ? t.slice(7) : t;
}

/** @param {unknown} e @returns {Zolt.FailureCode | ''} */
export function errCode(e) {
  const f = /** @type {Thrown} */ (e);
  return f && typeof f === 'object' && typeof f.code === 'string' ? /** @type {Zolt.FailureCode} */ (f.code) : '';
}

// Formatters are made once: making one per message costs more than drawing the message.
const timeFormat = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
const dayFormat = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });

const appState = {
  // A chat draws its times one after another, most in the same minute as the one before: the last
  // text is kept with its minute and the day (from its midnight to the next) it was made on, since
  // formatting costs more than the rest of a bubble's line.
  lastTime: { minute: NaN, from: 0, until: 0, text: '' },
  // A dialog gives the focus back to what had it before it opened, when it closes with the focus
  // nowhere (the engine of the window does not do it by itself).
  lastFocus: /** @type {HTMLElement | null} */ (null),
};

// A stamp no date holds (before 1970, past the year 275760, not a number: a peer's clock can send
// any) reads as this; formatting one would throw and leave the whole list undrawn.
export const UNKNOWN_TIME = 'unknown time';

/** @param {number | string} ms */
export function fmtTime(ms) {
  const d = new Date(Number(ms));
  if (!(Number(ms) >= 0) || Number.isNaN(d.getTime())) return UNKNOWN_TIME;
  const minute = Math.floor(Number(ms) / 60000);
  const clock = Date.now();
  if (minute === appState.lastTime.minute && clock >= appState.lastTime.from && clock < appState.lastTime.until) return appState.lastTime.text;
  const now = new Date(clock);
  const time = timeFormat.format(d);
  const text = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()
    ? time : dayFormat.format(d) + ' ' + time;
  const from = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  appState.lastTime = { minute, from, until: new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1).getTime(), text };
  return text;
}

// The day of a stamp, as the list's date while the person scrolls says it; one no date holds as
// fmtTime says it.
const dateFormat = new Intl.DateTimeFormat(undefined, { weekday: 'short', year: 'numeric', month: 'short', day: 'numeric' });
/** @param {number | string} ms */
export function fmtDate(ms) {
  const d = new Date(Number(ms));
  if (!(Number(ms) >= 0) || Number.isNaN(d.getTime())) return UNKNOWN_TIME;
  return dateFormat.format(d);
}

/** @param {string | null | undefined} device */
export function shortDev(device) {
  const s = String(device || '');
  const i = s.indexOf('/');
  return i < 0 ? s : s.slice(0, i);
}

/** @param {string | null | undefined} device */
export function devName(device) {
  const s = String(device || '');
  const i = s.indexOf('/');
  return i < 0 ? s : s.slice(i + 1);
}

export const isAndroid = /android/i.test(navigator.userAgent);

// A button drawn as a sign (＋, ☏, ⚙) is named by its tooltip: a screen reader says the words, not
// the sign's Unicode name.
/** @param {HTMLElement} b @param {string} text */
export function iconTitle(b, text) {
  b.title = text;
  b.setAttribute('aria-label', text);
  return b;
}

/* ---------- what a screen reader hears ---------- */

// Says the text to a screen reader: polite (a new message, a notice) or at once (a failure). Each
// text is a line of its own, so the same text said twice is heard twice; a few are kept.
const LIVE_KEEP = 5;

/** @param {string} text @param {boolean} [urgent] */
export function announce(text, urgent = false) {
  const region = liveRegion(urgent);
  if (!region || !text) return;
  region.append(el('div', null, text));
  while (region.firstElementChild && region.childElementCount > LIVE_KEEP) region.firstElementChild.remove();
}

// While a modal dialog is open a screen reader hears nothing outside it: the text goes to the
// regions of the open dialog on top (the engine of the shell has no `:modal`: any open dialog).
/** @param {boolean} urgent */
function liveRegion(urgent) {
  const open = [...document.querySelectorAll('dialog[open]')].filter((d) => {
    try { return d.matches(':modal'); } catch (_) { return true; }
  });
  const top = open[open.length - 1];
  const own = top && top.querySelector(':scope > .' + (urgent ? 'dlg-live-alert' : 'dlg-live'));
  return own || document.getElementById(urgent ? 'live-alert' : 'live');
}

// Says a text once for what `key` names (a message, a waiting send): the same thing drawn again,
// or an event that names it again, is not said twice. The last keys said are kept.
const saidKeys = new Set();
const SAID_KEEP = 500;

/** @param {string} key @param {string} text @param {boolean} [urgent] */
export function announceOnce(key, text, urgent = false) {
  if (!text || saidKeys.has(key)) return;
  saidKeys.add(key);
  if (saidKeys.size > SAID_KEEP) saidKeys.delete(saidKeys.values().next().value);
  announce(text, urgent);
}

// A name for each dialog from its heading, so a screen reader says what opened.
/** @param {Element} d */
function nameDialog(d) {
  if (!d || d.hasAttribute('aria-label') || d.hasAttribute('aria-labelledby')) return;
  const h = d.querySelector('h1, h2, h3, h4');
  if (!h) return;
  if (!h.id) h.id = (d.id || 'dlg') + '-heading';
  d.setAttribute('aria-labelledby', h.id);
}

// Each dialog's own live regions, there before anything is said in them.
/** @param {Element} d */
function dialogLive(d) {
  if (d.querySelector(':scope > .dlg-live')) return;
  const polite = el('div', 'sr-only dlg-live');
  polite.setAttribute('role', 'status');
  const urgent = el('div', 'sr-only dlg-live-alert');
  urgent.setAttribute('role', 'alert');
  d.append(polite, urgent);
}

if (typeof document !== 'undefined' && document.addEventListener) {
  document.addEventListener('DOMContentLoaded', () => {
    for (const d of document.querySelectorAll('dialog')) { nameDialog(d); dialogLive(d); }
    // dialogs the scripts add later
    new MutationObserver((changes) => {
      for (const c of changes) for (const n of c.addedNodes) if (n.nodeName === 'DIALOG') { nameDialog(/** @type {Element} */ (n)); dialogLive(/** @type {Element} */ (n)); }
    }).observe(document.body, { childList: true });
  });
}


// Where the focus goes back to: `back`, or, when it was a message's row drawn again since (a patch
// replaces the row), the row that holds that message now.
/** @param {HTMLElement | null | undefined} back @returns {HTMLElement | null | undefined} */
export function inPlaceOf(back) {
  if (back && !back.isConnected && back.dataset && back.dataset.id) {
    return /** @type {HTMLElement | null} */ (document.querySelector('#msgs li[data-id="' + CSS.escape(back.dataset.id) + '"]'));
  }
  return back;
}

if (typeof document !== 'undefined' && document.addEventListener) {
  document.addEventListener('focusin', (e) => {
    const t = /** @type {Element} */ (e.target);
    const d = t && t.closest ? t.closest('dialog') : null;
    if (d && !d.__back && appState.lastFocus && !d.contains(appState.lastFocus)) d.__back = appState.lastFocus;
    appState.lastFocus = /** @type {HTMLElement} */ (e.target);
  }, true);
  document.addEventListener('close', (e) => {
    const d = /** @type {Element} */ (e.target);
    if (!d || d.nodeName !== 'DIALOG') return;
    // a message drawn again meanwhile (the dialog changed it) is found by its id
    const back = inPlaceOf(d.__back);
    d.__back = null;
    const at = document.activeElement;
    if (back && back.isConnected && (!at || at === document.body || d.contains(at))) back.focus({ preventScroll: true });
  }, true);
}

/* ---------- error lines ---------- */

// An error line says what was wrong with what the person typed or chose: once they change it the
// line goes (it would speak of a value no longer there), and the fields it marked are valid again.
// A line about something else (a saved session that cannot be opened) is marked to stay.
if (typeof document !== 'undefined' && document.addEventListener) {
  document.addEventListener('input', (e) => {
    const t = /** @type {HTMLElement} */ (e.target);
    if (!t || !t.closest || !t.matches('input, textarea, select')) return;
    const box = t.closest('dialog, form, #signin');
    if (!box) return;
    for (const line of box.querySelectorAll('.err[role="alert"]:not([data-keep])')) if (line.textContent) line.textContent = '';
    for (const f of box.querySelectorAll('[aria-invalid="true"]')) f.removeAttribute('aria-invalid');
  }, true);
}

/* ---------- layers over the whole window ---------- */

// Tab and Shift+Tab go round inside a layer that covers the window, never out of it.
/** @param {HTMLElement} layer */
export function keepTabIn(layer) {
  layer.addEventListener('keydown', (e) => {
    if (e.key !== 'Tab' || e.ctrlKey || e.altKey || e.metaKey) return;
    const all = [.../** @type {NodeListOf<HTMLElement & { disabled?: boolean }>} */ (layer.querySelectorAll('button, [href], input, select, textarea, [tabindex]'))]
      .filter((n) => n.tabIndex >= 0 && !n.disabled && n.getClientRects().length && !n.closest('[inert], .hidden'));
    if (!all.length) return;
    const first = all[0];
    const last = all[all.length - 1];
    const at = document.activeElement;
    if (e.shiftKey && (at === first || !layer.contains(at) || at === layer)) { e.preventDefault(); last.focus(); }
    else if (!e.shiftKey && (at === last || !layer.contains(at))) { e.preventDefault(); first.focus(); }
  });
}

// A layer that covers the window (the task console) is modal: what lies under it is out of reach
// of the keyboard and of screen readers until it closes, and the focus goes back to where it was.
// Dialogs keep their own top layer; the live regions stay heard.
/** @type {Array<{ layer: HTMLElement, back: HTMLElement | null, inerted: HTMLElement[] }>} */
const layerStack = [];

/** @param {HTMLElement} layer @param {Element | null} [back] */
export function layerHold(layer, back = document.activeElement) {
  if (layerStack.some((l) => l.layer === layer)) return;
  const inerted = [];
  for (const n of /** @type {HTMLCollectionOf<HTMLElement>} */ (document.body.children)) {
    if (n === layer || n.inert || n.nodeName === 'DIALOG' || n.nodeName === 'SCRIPT' || n.id === 'live' || n.id === 'live-alert') continue;
    if (layerStack.some((l) => l.layer === n)) continue;
    n.inert = true;
    inerted.push(n);
  }
  layer.setAttribute('aria-modal', 'true');
  layerStack.push({ layer, back: /** @type {HTMLElement | null} */ (back), inerted });
}

/** @param {HTMLElement} layer */
export function layerRelease(layer) {
  const i = layerStack.findIndex((l) => l.layer === layer);
  if (i < 0) return;
  const [l] = layerStack.splice(i, 1);
  for (const n of l.inerted) n.inert = false;
  const focusIn = document.activeElement;
  if (l.back && l.back.isConnected && (!focusIn || focusIn === document.body || layer.contains(focusIn))) l.back.focus({ preventScroll: true });
}

// Runs `fn` once every module of the page has run: those the main document names, and those the
// messenger reads when it is entered (the start tells it, `allModulesLoaded`).
const loadState = { all: false, waiting: /** @type {Array<() => void>} */ ([]) };

/** @param {() => void} fn */
export function whenAllLoaded(fn) {
  if (loadState.all) fn();
  else loadState.waiting.push(fn);
}

export function allModulesLoaded() {
  if (loadState.all) return;
  loadState.all = true;
  for (const fn of loadState.waiting.splice(0)) fn();
}

// Runs `wire` once the page is parsed: at once from a module (modules run after the parsing),
// else when the document has loaded; never where there is no document (the helpers' tests).
/** @param {() => void} wire */
export function whenParsed(wire) {
  if (typeof document === 'undefined' || !document.addEventListener) return;
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wire);
  else wire();
}

// What the real-window tests (app/shell/tests) reach in the page: one object on the window, its
// parts given by the modules that hold them (`ZoltTest`, types/page.d.ts).
export const zoltTest = /** @type {Partial<ZoltTest>} */ ({ $, show });
if (typeof window !== 'undefined') window.zoltTest = zoltTest;
