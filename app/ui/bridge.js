// The bridge wrapper: commands and events through the bridge the shell puts into the page, and the
// shell's message dialog in place of alert and confirm.
'use strict';

var extensionPoints = window.extensionPoints || new Map();  // the page's one registry (app.js)

const bridge = window.__ZOLT__;

// With `options`, `args` are the raw bytes of a command that takes them (a recording chunk) and
// `options.headers` the request headers they carry. The bindings the development host writes from
// the catalogue declare each command's argument keys and answer (commands.d.ts).
/** @type {Zolt.Invoke} */
function invoke(command, args, options) {
  if (options) return bridge.invokeRaw(command, /** @type {any} */ (args), options.headers || {});
  return bridge.invoke(command, args || {});
}

function listen(event, handler) {
  return bridge.listen(event, handler);
}

// The shell's message dialog: alerts do not wait, confirmations answer yes only on OK.
function alertBox(text) {
  try {
    const r = /** @type {unknown} */ (window.alert(String(text)));
    if (r instanceof Promise) r.catch(() => {});
  } catch (_) { /* no dialog: nothing to show it with */ }
}

async function ask(text) {
  try {
    return (await window.confirm(String(text))) === true;
  } catch (_) {
    return false;
  }
}

extensionPoints.set('invoke', invoke);
