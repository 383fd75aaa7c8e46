// The bridge of the development host, put into the page before its scripts run: commands as
// POSTs to /invoke, events by long polls of /events.
(function () {
  'use strict';
  const listeners = new Map();
  let after = 0;
  // The host takes a page's calls in the order the page made them (each comes on a connection of
  // its own): this page's name and each call's number.
  const page = Math.random().toString(36).slice(2) + Date.now().toString(36);
  let seq = 0;
  // A command's failure as the shell's bridge gives it: {code, text}, read as its text.
  const failure = (code, text) => Object.freeze(Object.defineProperty({ code, text }, 'toString', { value: () => text }));
  async function poll() {
    for (;;) {
      try {
        const r = await fetch('/events?after=' + after);
        const list = await r.json();
        for (const e of list) {
          after = Math.max(after, e.seq);
          for (const h of Array.from(listeners.get(e.event) || [])) {
            try { h({ event: e.event, payload: e.payload }); } catch (err) { console.error(err); }
          }
        }
      } catch (_) {
        await new Promise((res) => setTimeout(res, 500));
      }
    }
  }
  const bridge = Object.freeze({
    async invoke(command, args) {
      const r = await fetch('/invoke', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ command: String(command), args: args === undefined ? {} : args, page, seq: ++seq }),
      });
      // A raw binary answer comes as the bytes themselves.
      if ((r.headers.get('content-type') || '').startsWith('application/octet-stream')) return r.arrayBuffer();
      const a = await r.json();
      if (!a.ok) throw failure(a.code, a.error);
      return a.value;
    },
    // Raw bytes for a command that takes them (recording chunks), with its request headers.
    async invokeRaw(command, bytes, headers) {
      const r = await fetch('/invoke-raw?command=' + encodeURIComponent(String(command)), {
        method: 'POST',
        headers: { ...(headers || {}), 'content-type': 'application/octet-stream' },
        body: bytes,
      });
      const a = await r.json();
      if (!a.ok) throw failure(a.code, a.error);
      return a.value;
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => listeners.get(name).delete(handler);
    },
    message(text, kind) {
      window.__dialogs = window.__dialogs || [];
      window.__dialogs.push({ kind, text: String(text) });
      return Promise.resolve(true);
    },
  });
  Object.defineProperty(window, '__ZOLT__', { value: bridge, writable: false, configurable: false });
  window.alert = (t) => { bridge.message(t, 'alert'); };
  poll();
})();
