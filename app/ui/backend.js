// The backend: its commands through the bridge the shell puts into the page, with the bindings
// the development host writes from the catalogue (commands.d.ts: each command's argument keys
// and answer), its events, and the shell's message dialog in place of alert and confirm.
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

// The shell's message dialog: alerts do not wait, confirmations answer yes only on OK.
/** @param {unknown} text */
export function alertBox(text) {
  try {
    const r = /** @type {unknown} */ (window.alert(String(text)));
    if (r instanceof Promise) r.catch(() => {});
  } catch (_) { /* no dialog: nothing to show it with */ }
}

/** @param {unknown} text */
export async function ask(text) {
  try {
    return (await window.confirm(String(text))) === true;
  } catch (_) {
    return false;
  }
}

// A question in the page's own dialog, for one whose answer cannot be taken back: the title says
// what happens, the text what follows from it, and only the named button goes on (Cancel, Escape
// or closing it answers no). The focus starts on Cancel and goes back where it was.
/**
 * @param {{ title: string, text?: string, yes: string, danger?: boolean }} question
 * @returns {Promise<boolean>}
 */
export function askHere({ title, text, yes, danger = false }) {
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
  /** @type {HTMLElement} */ (dialog.querySelector('#ah-title')).textContent = String(title);
  /** @type {HTMLElement} */ (dialog.querySelector('#ah-text')).textContent = text ? String(text) : '';
  const go = /** @type {HTMLButtonElement} */ (dialog.querySelector('#ah-yes'));
  go.textContent = String(yes);
  go.className = danger ? 'danger' : '';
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
