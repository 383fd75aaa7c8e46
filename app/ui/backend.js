// The backend: its commands through the bridge the shell puts into the page, with the bindings
// the development host writes from the catalogue (commands.d.ts: each command's argument keys
// and answer), its events, the shell's message dialog in place of alert, and the page's own
// dialog for every question.
import { zoltTest } from './app.js';

const bridge = window.__ZOLT__;

// With `options`, `args` are the raw bytes of a command that takes them (a recording chunk) and
// `options.headers` the request headers they carry.
/** @type {Zolt.Invoke} */
export function invoke(command, args, options) {
  if (options) return bridge.invokeRaw(command, /** @type {any} */ (args), options.headers || {});
  return bridge.invoke(command, args || {});
}

/** @type {ZoltBridge['listen']} */
export function listen(event, handler) {
  return bridge.listen(event, handler);
}

// The shell's message dialog, for alerts only: they do not wait.
/** @param {unknown} text */
export function alertBox(text) {
  try {
    const r = /** @type {unknown} */ (window.alert(String(text)));
    if (r instanceof Promise) r.catch(() => {});
  } catch (_) { /* no dialog: nothing to show it with */ }
}

// Every question of the page, in its own dialog: the title asks it, the text says what follows
// from a yes in plain words, and only the named button goes on (Cancel, Escape or closing it
// answers no). The focus starts on Cancel and goes back where it was, or where `back` says when
// that is gone. `question` is the title and the text in one, split after its first question mark.
/**
 * @param {{ title?: string, text?: string, question?: string, yes: string, danger?: boolean,
 *   back?: () => (HTMLElement | null | undefined) }} ask
 * @returns {Promise<boolean>}
 */
export function askHere({ title, text, question, yes, danger = false, back }) {
  if (question !== undefined) {
    const at = question.indexOf('?');
    title = at < 0 ? question : question.slice(0, at + 1);
    text = at < 0 ? '' : question.slice(at + 1).trim();
  }
  let d = document.getElementById('dlg-ask-here');
  if (!d) {
    d = document.createElement('dialog');
    d.id = 'dlg-ask-here';
    d.setAttribute('aria-labelledby', 'ah-title');
    d.setAttribute('aria-describedby', 'ah-text');
    d.innerHTML = '<h3 id="ah-title"></h3><p id="ah-text" class="small dim"></p>'
      + '<div class="row"><button id="ah-no" type="button" class="ghost">Cancel</button><div class="spacer"></div><button id="ah-yes" type="button"></button></div>';
    document.body.append(d);
  }
  const dialog = /** @type {HTMLDialogElement} */ (d);
  /** @type {HTMLElement} */ (dialog.querySelector('#ah-title')).textContent = String(title || '');
  const said = /** @type {HTMLElement} */ (dialog.querySelector('#ah-text'));
  said.textContent = text ? String(text) : '';
  said.hidden = !text;
  const go = /** @type {HTMLButtonElement} */ (dialog.querySelector('#ah-yes'));
  go.textContent = String(yes);
  go.className = danger ? 'danger' : '';
  const from = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
  return new Promise((resolve) => {
    let answer = false;
    const no = /** @type {HTMLButtonElement} */ (dialog.querySelector('#ah-no'));
    const done = (/** @type {boolean} */ v) => { answer = v; dialog.close(); };
    const onYes = () => done(true);
    const onNo = () => done(false);
    go.addEventListener('click', onYes);
    no.addEventListener('click', onNo);
    dialog.addEventListener('close', () => {
      go.removeEventListener('click', onYes);
      no.removeEventListener('click', onNo);
      const to = from && from.isConnected && !from.closest('[inert]') ? from : back && back();
      if (to) to.focus();
      resolve(answer);
    }, { once: true });
    dialog.showModal();
    no.focus();
  });
}

// Whether the page runs where a backend answers it.
export const hasBackend = !!bridge;

// The real-window tests (app/shell/tests) read these through their interface.
Object.assign(zoltTest, { invoke });
