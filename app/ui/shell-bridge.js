// What the shell puts into the page before any page script runs, after the web channel's client:
// the bridge (invoke, listen, the message dialog in place of alert; the page asks its questions in its own dialog). It acts only in the
// shell's own page, where the web channel is there.
(function () {
  'use strict';
  if (location.protocol !== 'zolt:' || location.host !== 'app' || window.__ZOLT__) return;
  const transport = window.qt && window.qt.webChannelTransport;
  if (!transport) return;
  /** @type {Map<number, { resolve: (v: any) => void, reject: (e: unknown) => void }>} */
  const pending = new Map();
  /** @type {Map<string, Set<(e: { event: string, payload: any }) => void>>} */
  const listeners = new Map();
  /** @typedef {(o: ZoltChannelObject) => void} Send */
  /** @type {Send[]} */
  const queue = [];
  /** @type {ZoltChannelObject | null} */
  let obj = null;
  let next = 1;
  const send = (/** @type {Send} */ fn) => { if (obj) fn(obj); else queue.push(fn); };
  // A command's failure: its code and the text the page shows, read as that text where a text is
  // wanted.
  const failure = (/** @type {string} */ code, /** @type {string} */ text) => Object.freeze(Object.defineProperty({ code, text }, 'toString', { value: () => text }));
  const call = (/** @type {(o: ZoltChannelObject, id: number) => void} */ start) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    send((o) => start(o, id));
  });
  new QWebChannel(transport, (channel) => {
    obj = channel.objects.zolt;
    obj.answered.connect((id, ok, text, code) => {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (!ok) { p.reject(failure(String(code || 'invalid'), text)); return; }
      let value;
      try { value = JSON.parse(text); } catch (e) { p.reject(failure('protocol', String(e))); return; }
      p.resolve(value);
    });
    // A raw binary answer: its bytes, read once from the URL the shell names, as an ArrayBuffer.
    obj.binary.connect((id, url) => {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      const xhr = new XMLHttpRequest();
      xhr.open('GET', url);
      xhr.responseType = 'arraybuffer';
      const unread = failure('protocol', 'the answer could not be read');
      xhr.onload = () => (xhr.status === 200 || xhr.status === 0) && xhr.response ? p.resolve(xhr.response) : p.reject(unread);
      xhr.onerror = () => p.reject(unread);
      xhr.send();
    });
    obj.event.connect((name, payload) => {
      const hs = listeners.get(name);
      if (!hs) return;
      let value;
      try { value = JSON.parse(payload); } catch (_) { return; }
      for (const h of Array.from(hs)) {
        try { h({ event: name, payload: value }); } catch (e) { console.error(e); }
      }
    });
    const ready = obj;
    if (ready) queue.splice(0).forEach((fn) => fn(ready));
  });
  const bridge = Object.freeze(/** @type {ZoltBridge} */ ({
    invoke(command, args) {
      let text;
      try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) { return Promise.reject(failure('invalid', String(e))); }
      return call((o, id) => o.invoke(id, String(command), text));
    },
    // Raw bytes for a command that takes them (recording chunks), with the token header they
    // carry; they cross the web channel as base64 text.
    invokeRaw(command, bytes, headers) {
      let b64;
      try {
        const u8 = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
        let s = '';
        for (let i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, /** @type {any} */ (u8.subarray(i, i + 0x8000)));
        b64 = btoa(s);
      } catch (e) { return Promise.reject(failure('invalid', String(e))); }
      const token = headers && headers['x-rec-token'] !== undefined ? String(headers['x-rec-token']) : '';
      const has = headers && headers['x-rec-token'] !== undefined;
      return call((o, id) => o.invoke_raw(id, String(command), has, token, b64));
    },
    listen(event, handler) {
      const name = String(event);
      const hs = listeners.get(name) || new Set();
      listeners.set(name, hs);
      hs.add(handler);
      return () => hs.delete(handler);
    },
    message(text) {
      return call((o, id) => o.message(id, 'alert', String(text))).then(() => true);
    },
  }));
  Object.defineProperty(window, '__ZOLT__', { value: bridge, writable: false, configurable: false });
  window.alert = (text) => { bridge.message(text, 'alert'); };
})();
