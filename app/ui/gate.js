// The page's WebRTC gate: the first script of the main document, and the window's shell puts it
// into every document of its page before any script of the page runs. The engine's WebRTC reaches
// the network (STUN, media over UDP) only while a call is being connected or held: outside one a
// peer connection is refused, whichever way it is asked for (the constructor, its prototype's, a
// subclass), and the page makes no other browsing context whose own constructor would go round it
// (no frame of any kind, no window opened by script). Every peer connection made while the gate
// was open is closed when it shuts. The switch goes once, to the first script that claims it: the
// call screen.
(function () {
  'use strict';
  if (Object.getOwnPropertyDescriptor(window, 'zoltGate')) return;

  // The engine's own functions, taken before any other script of the page runs: what the page
  // changes on the built-in objects later changes nothing here.
  const apply = Reflect.apply;
  const construct = Reflect.construct;
  const define = Object.defineProperty;
  const describe = Object.getOwnPropertyDescriptor;
  const ownNames = Object.getOwnPropertyNames;
  const protoOf = Object.getPrototypeOf;
  const setProto = Object.setPrototypeOf;
  const freeze = Object.freeze;
  const Text = String;
  const Refusal = DOMException;
  const lower = String.prototype.toLowerCase;
  const lastIndexOf = String.prototype.lastIndexOf;
  const slice = String.prototype.slice;
  const XHTML = 'http://www.w3.org/1999/xhtml';

  /** @param {string} what */
  const refuse = (what) => new Refusal(what + ': this page makes no frame and opens no window', 'NotSupportedError');

  /* ---------- no frame, no window ---------- */

  // The elements that hold a browsing context of their own.
  const FRAMES = ['iframe', 'frame', 'object', 'embed', 'portal', 'fencedframe'];
  /** @param {string} name */
  const isFrame = (name) => {
    const n = apply(lower, name, []);
    for (let i = 0; i < FRAMES.length; i++) if (n === FRAMES[i]) return true;
    return false;
  };
  /** @param {string} qualified */
  const localName = (qualified) => apply(slice, qualified, [apply(lastIndexOf, qualified, [':']) + 1]);

  // Markup that could make such an element, in any parser and any context (a start tag of one of
  // those names, with or without a prefix; an XML entity, whose text is markup again). It errs on
  // the side of refusing: the page's own markup holds none of these.
  const FRAME_MARKUP = /<\s*(?:[\w.-]+:)?(?:i?frame|object|embed|portal|fencedframe)(?=[\s/>]|$)|<!entity/i;
  define(FRAME_MARKUP, 'exec', { value: RegExp.prototype.exec });
  const test = RegExp.prototype.test;
  /** @param {string} what @param {unknown} markup @param {boolean} [nullIsEmpty] @returns {string} */
  const checked = (what, markup, nullIsEmpty = false) => {
    const text = markup === null && nullIsEmpty ? '' : Text(markup);
    if (apply(test, FRAME_MARKUP, [text])) throw refuse(what);
    return text;
  };

  // A document or fragment read from elsewhere (a response, a transformation) that holds such an
  // element, in a template's contents too.
  const SELECTOR = FRAMES.join(',');
  const docQuery = Document.prototype.querySelector;
  const docQueryAll = Document.prototype.querySelectorAll;
  const fragQuery = DocumentFragment.prototype.querySelector;
  const fragQueryAll = DocumentFragment.prototype.querySelectorAll;
  const listLength = /** @type {() => number} */ (/** @type {PropertyDescriptor} */ (describe(NodeList.prototype, 'length')).get);
  const templateContent = /** @type {() => DocumentFragment} */ (/** @type {PropertyDescriptor} */ (describe(HTMLTemplateElement.prototype, 'content')).get);
  /** @param {any} node @param {number} depth @returns {boolean} */
  const holdsFrame = (node, depth) => {
    let query, queryAll;
    try {
      apply(docQuery, node, [':root']);
      query = docQuery; queryAll = docQueryAll;
    } catch (_) {
      try {
        apply(fragQuery, node, ['*']);
        query = fragQuery; queryAll = fragQueryAll;
      } catch (_) { return false; }
    }
    if (apply(query, node, [SELECTOR]) !== null) return true;
    if (depth > 32) return true;
    const templates = apply(queryAll, node, ['template']);
    const n = apply(listLength, templates, []);
    for (let i = 0; i < n; i++) {
      let content = null;
      try { content = apply(templateContent, templates[i], []); } catch (_) { /* not an HTML template */ }
      if (content && holdsFrame(content, depth + 1)) return true;
    }
    return false;
  };

  /** @param {any} owner @param {string} name @param {(real: Function) => Function} wrap */
  const replaceMethod = (owner, name, wrap) => {
    const d = owner && describe(owner, name);
    if (!d || typeof d.value !== 'function') return;
    const real = d.value;
    define(owner, name, { value: wrap(real), writable: d.writable, enumerable: d.enumerable, configurable: d.configurable });
  };
  /** @param {any} owner @param {string} name @param {(realSet: Function) => (this: any, v: any) => void} wrap */
  const replaceSetter = (owner, name, wrap) => {
    const d = owner && describe(owner, name);
    if (!d || typeof d.set !== 'function') return;
    define(owner, name, { get: d.get, set: wrap(d.set), enumerable: d.enumerable, configurable: d.configurable });
  };
  /** @param {any} owner @param {string} name */
  const filterGetter = (owner, name) => {
    const d = owner && describe(owner, name);
    if (!d || typeof d.get !== 'function') return;
    const get = d.get;
    define(owner, name, {
      get() { const v = apply(get, this, []); return holdsFrame(v, 0) ? null : v; },
      set: d.set, enumerable: d.enumerable, configurable: d.configurable,
    });
  };

  // Elements made by name.
  replaceMethod(Document.prototype, 'createElement', (real) => /** @this {any} */ function createElement(/** @type {unknown} */ name) {
    const n = Text(name);
    if (isFrame(n)) throw refuse('createElement');
    const args = [n];
    for (let i = 1; i < arguments.length; i++) args[i] = arguments[i];
    return apply(real, this, args);
  });
  /** @param {string} what @param {Function} real */
  const byNamespace = (what, real) => /** @this {any} */ function (/** @type {unknown} */ ns, /** @type {unknown} */ name) {
    const space = ns === null || ns === undefined ? null : Text(ns);
    const n = Text(name);
    if (space === XHTML && isFrame(localName(n))) throw refuse(what);
    const args = [space, n];
    for (let i = 2; i < arguments.length; i++) args[i] = arguments[i];
    return apply(real, this, args);
  };
  replaceMethod(Document.prototype, 'createElementNS', (real) => byNamespace('createElementNS', real));
  replaceMethod(DOMImplementation.prototype, 'createDocument', (real) => byNamespace('createDocument', real));
  // A customised built-in element of such a kind, made by its own constructor.
  replaceMethod(window.CustomElementRegistry && CustomElementRegistry.prototype, 'define', (real) => /** @this {any} */ function define(
    /** @type {unknown} */ name, /** @type {unknown} */ ctor, /** @type {any} */ options) {
    if (options === undefined || options === null) return apply(real, this, [name, ctor]);
    const base = options.extends;
    const ext = base === undefined ? undefined : Text(base);
    if (ext !== undefined && isFrame(ext)) throw refuse('customElements.define');
    return apply(real, this, [name, ctor, { extends: ext }]);
  });

  // Markup, wherever the engine parses it.
  /** @param {any} owner @param {string} name @param {number} at */
  const markupCall = (owner, name, at) => replaceMethod(owner, name, (real) => /** @this {any} */ function () {
    const args = [];
    for (let i = 0; i < arguments.length; i++) args[i] = i === at ? checked(name, arguments[i]) : arguments[i];
    return apply(real, this, args);
  });
  for (const owner of [Element.prototype, window.ShadowRoot && ShadowRoot.prototype]) {
    replaceSetter(owner, 'innerHTML', (set) => function (v) { apply(set, this, [checked('innerHTML', v, true)]); });
    replaceSetter(owner, 'outerHTML', (set) => function (v) { apply(set, this, [checked('outerHTML', v, true)]); });
    markupCall(owner, 'setHTMLUnsafe', 0);
    markupCall(owner, 'setHTML', 0);
  }
  markupCall(Element.prototype, 'insertAdjacentHTML', 1);
  markupCall(Document, 'parseHTMLUnsafe', 0);
  markupCall(Document, 'parseHTML', 0);
  markupCall(window.DOMParser && DOMParser.prototype, 'parseFromString', 0);
  markupCall(Range.prototype, 'createContextualFragment', 0);
  for (const name of ['write', 'writeln']) {
    replaceMethod(Document.prototype, name, (real) => /** @this {any} */ function () {
      let text = '';
      for (let i = 0; i < arguments.length; i++) text += checked(name, arguments[i]);
      return apply(real, this, [text]);
    });
  }
  replaceMethod(Document.prototype, 'execCommand', (real) => /** @this {any} */ function (/** @type {unknown} */ command) {
    const args = [];
    for (let i = 0; i < arguments.length; i++) args[i] = arguments[i];
    if (apply(lower, Text(command), []) === 'inserthtml') args[2] = checked('execCommand', args[2]);
    return apply(real, this, args);
  });
  // Documents that come from elsewhere already parsed.
  filterGetter(window.XMLHttpRequest && XMLHttpRequest.prototype, 'responseXML');
  filterGetter(window.XMLHttpRequest && XMLHttpRequest.prototype, 'response');
  for (const name of ['transformToFragment', 'transformToDocument']) {
    replaceMethod(window.XSLTProcessor && XSLTProcessor.prototype, name, (real) => /** @this {any} */ function () {
      const out = apply(real, this, arguments);
      if (holdsFrame(out, 0)) throw refuse(name);
      return out;
    });
  }

  // No window opened by script (a link the person follows opens outside, in the shell).
  define(window, 'open', { value: /** @returns {null} */ function open() { return null; }, writable: true, enumerable: true, configurable: true });
  // (document.open with three arguments is window.open)
  replaceMethod(Document.prototype, 'open', (real) => /** @this {any} @returns {any} */ function open() {
    if (arguments.length > 2) return null;
    return apply(real, this, arguments);
  });

  /* ---------- peer connections only while the gate is open ---------- */

  let open = false;
  // The peer connections made while it was open, with the engine's close of each, for when it shuts.
  /** @type {[RTCPeerConnection, Function][]} */
  const peers = [];
  // The only way to the engine's constructor: its own is no longer reachable from the page.
  /** @param {any} Real @returns {any} */
  const gated = (Real) => {
    const close = Real.prototype.close;
    const Gated = /** @type {any} */ (function RTCPeerConnection() {
      if (new.target === undefined) throw new TypeError("Failed to construct 'RTCPeerConnection': Please use the 'new' operator.");
      if (!open) throw new Refusal('WebRTC is used only in a call', 'InvalidStateError');
      const pc = construct(Real, arguments, new.target);
      define(peers, peers.length, { value: [pc, close], writable: true, enumerable: true, configurable: true });
      return pc;
    });
    const statics = ownNames(Real);
    for (let i = 0; i < statics.length; i++) {
      const name = statics[i];
      if (name === 'length' || name === 'name' || name === 'prototype') continue;
      define(Gated, name, /** @type {PropertyDescriptor} */ (describe(Real, name)));
    }
    define(Gated, 'prototype', { value: Real.prototype, writable: false, enumerable: false, configurable: false });
    setProto(Gated, protoOf(Real));
    define(Real.prototype, 'constructor', { value: Gated, writable: true, enumerable: false, configurable: true });
    return Gated;
  };
  /** @type {Map<Function, Function>} */
  const made = new Map();
  for (const name of ['RTCPeerConnection', 'webkitRTCPeerConnection']) {
    const d = describe(window, name);
    if (!d || typeof d.value !== 'function') continue;
    if (!made.has(d.value)) made.set(d.value, gated(d.value));
    define(window, name, { value: made.get(d.value), writable: true, enumerable: false, configurable: true });
  }

  /** @param {boolean} on */
  const setOpen = (on) => {
    open = !!on;
    if (open) return;
    for (let i = 0; i < peers.length; i++) {
      try { apply(peers[i][1], peers[i][0], []); } catch (_) { /* closed already */ }
    }
    peers.length = 0;
  };

  let claimed = false;
  define(window, 'zoltGate', {
    value: freeze({
      // The switch, to the one script that asks first.
      claim() {
        if (claimed) throw new Refusal('the WebRTC switch is held already', 'InvalidStateError');
        claimed = true;
        return setOpen;
      },
    }),
    writable: false, enumerable: false, configurable: false,
  });
})();
