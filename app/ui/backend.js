// The backend: its commands through the bridge the shell puts into the page, with the bindings
// the development host writes from the catalogue (commands.d.ts: each command's argument keys
// and answer), its events, and the shell's message dialog in place of alert and confirm.
import { extensionPoints } from './app.js';

const bridge = window.__ZOLT__;

// With `options`, `args` are the raw bytes of a command that takes them (a recording chunk) and
// `options.headers` the request headers they carry.
/** @type {Zolt.Invoke} */
export function invoke(command, args, options) {
  if (options) return bridge.invokeRaw(command, /** @type {any} */ (args), options.headers || {});
  return bridge.invoke(command, args || {});
}

export function listen(event, handler) {
  return bridge.listen(event, handler);
}

// The shell's message dialog: alerts do not wait, confirmations answer yes only on OK.
export function alertBox(text) {
  try {
    const r = /** @type {unknown} */ (window.alert(String(text)));
    if (r instanceof Promise) r.catch(() => {});
  } catch (_) { /* no dialog: nothing to show it with */ }
}

export async function ask(text) {
  try {
    return (await window.confirm(String(text))) === true;
  } catch (_) {
    return false;
  }
}

// Whether the page runs where a backend answers it.
export const hasBackend = !!bridge;

// The real-window tests (app/shell/tests) read these through the window.
Object.assign(window, { invoke });
// the registry's point that tells the page its backend is part of it (app.js)
extensionPoints.set('invoke', invoke);
