// Every way a script of the page could reach the engine's WebRTC, with the gate's answer outside a
// call, for the tests of the WebRTC gate in Chromium (calls.test.mjs) and in the window's engine
// (shell/tests/calls_main.cpp). Evaluated in the page, it puts three functions on the window (the
// tests' own):
//
//   __webrtcWays(port)      tries each way with a STUN server at 127.0.0.1:port and answers
//                           {way: 'made' | 'refused {error name}' | 'no window' | 'not a peer
//                           connection'}; a peer connection made starts gathering, so the STUN
//                           server hears from it, and is kept in window.__webrtcMade
//   __webrtcClickWays(port) puts a button on the page whose click (a person's, which lets a page
//                           open a window) tries the ways that need one; their answers go to
//                           window.__webrtcClicked once it is clicked
//   __webrtcWrong(answers)  each way whose answer is not the gate's, as "way: answer" (none when
//                           all are)
(() => {
  const frameWindow = () => window[window.length - 1];
  const XHTML = 'http://www.w3.org/1999/xhtml';
  const ways = {
    'the constructor': (cfg) => new RTCPeerConnection(cfg),
    "the prototype's constructor": (cfg) => new RTCPeerConnection.prototype.constructor(cfg),
    "the constructor's prototype": (cfg) => new (Object.getPrototypeOf(RTCPeerConnection))(cfg),
    'a subclass': (cfg) => new (class extends RTCPeerConnection {})(cfg),
    'Reflect.construct': (cfg) => Reflect.construct(RTCPeerConnection, [cfg]),
    'the legacy name': (cfg) => new (window.webkitRTCPeerConnection || RTCPeerConnection)(cfg),
    'an iframe made by name': (cfg) => {
      const f = document.createElement('iframe');
      document.body.append(f);
      return new f.contentWindow.RTCPeerConnection(cfg);
    },
    'an iframe made in its namespace': (cfg) => {
      document.body.append(document.createElementNS(XHTML, 'h:iframe'));
      return new (frameWindow().RTCPeerConnection)(cfg);
    },
    'an object made by name': (cfg) => {
      document.body.append(document.createElement('object'));
      return new (frameWindow().RTCPeerConnection)(cfg);
    },
    'an iframe from markup': (cfg) => {
      document.body.insertAdjacentHTML('beforeend', '<iframe></iframe>');
      return new (frameWindow().RTCPeerConnection)(cfg);
    },
    'an iframe set as inner markup': (cfg) => {
      const d = document.createElement('div');
      document.body.append(d);
      d.innerHTML = '<IFRAME srcdoc="x">';
      return new (frameWindow().RTCPeerConnection)(cfg);
    },
    "an iframe in a template's contents": (cfg) => {
      const t = document.createElement('template');
      t.innerHTML = '<iframe></iframe>';
      document.body.append(t.content);
      return new (frameWindow().RTCPeerConnection)(cfg);
    },
    "an iframe in an SVG title's markup": (cfg) => {
      const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      document.body.append(svg);
      svg.innerHTML = '<title><iframe></iframe></title>';
      return new (frameWindow().RTCPeerConnection)(cfg);
    },
    'an iframe from a range': (cfg) => {
      document.body.append(document.createRange().createContextualFragment('<iframe></iframe>'));
      return new (frameWindow().RTCPeerConnection)(cfg);
    },
    'an iframe parsed into another document': (cfg) => {
      const doc = new DOMParser().parseFromString('<iframe></iframe>', 'text/html');
      document.body.append(doc.body.firstChild);
      return new (frameWindow().RTCPeerConnection)(cfg);
    },
    'an iframe parsed as XML': (cfg) => {
      const doc = new DOMParser().parseFromString(`<x xmlns:h="${XHTML}"><h:iframe/></x>`, 'application/xml');
      document.body.append(doc.documentElement.firstChild);
      return new (frameWindow().RTCPeerConnection)(cfg);
    },
    'an iframe from an XML entity': (cfg) => {
      const doc = new DOMParser().parseFromString(`<!DOCTYPE x [<!ENTITY f "&#60;h:iframe xmlns:h='${XHTML}'/>">]><x>&f;</x>`, 'application/xml');
      document.body.append(doc.documentElement.firstChild);
      return new (frameWindow().RTCPeerConnection)(cfg);
    },
    'an iframe written into another document': (cfg) => {
      const doc = document.implementation.createHTMLDocument('');
      doc.write('<iframe></iframe>');
      document.body.append(doc.body.firstChild);
      return new (frameWindow().RTCPeerConnection)(cfg);
    },
    'an iframe that is a whole document': (cfg) => {
      const doc = document.implementation.createDocument(XHTML, 'iframe');
      document.body.append(doc.documentElement);
      return new (frameWindow().RTCPeerConnection)(cfg);
    },
    'a customised built-in iframe': (cfg) => {
      class Framed extends HTMLIFrameElement {}
      customElements.define('zolt-framed-' + Math.random().toString(36).slice(2), Framed, { extends: 'iframe' });
      const f = new Framed();
      document.body.append(f);
      return new f.contentWindow.RTCPeerConnection(cfg);
    },
    'a window opened by script': (cfg) => {
      const w = window.open('');
      return w && new w.RTCPeerConnection(cfg);
    },
    'document.open as window.open': (cfg) => {
      const w = document.open('', 'zolt-other', '');
      return w && new w.RTCPeerConnection(cfg);
    },
  };
  // Outside a call: the peer connection refused, no frame made, no window opened.
  const REFUSED = {
    'the constructor': 'refused InvalidStateError',
    "the prototype's constructor": 'refused InvalidStateError',
    "the constructor's prototype": 'not a peer connection',
    'a subclass': 'refused InvalidStateError',
    'Reflect.construct': 'refused InvalidStateError',
    'the legacy name': 'refused InvalidStateError',
    'a window opened by script': 'no window',
    'document.open as window.open': 'no window',
  };
  for (const name of Object.keys(ways)) if (!(name in REFUSED)) REFUSED[name] = 'refused NotSupportedError';
  const made = [];
  window.__webrtcMade = made;
  const tryAll = (port, names) => {
    const cfg = { iceServers: [{ urls: 'stun:127.0.0.1:' + port }] };
    const out = {};
    for (const name of names) {
      const count = document.body.childNodes.length;
      try {
        const pc = ways[name](cfg);
        if (!pc) { out[name] = 'no window'; continue; }
        if (typeof pc.createDataChannel !== 'function') { out[name] = 'not a peer connection'; continue; }
        made.push(pc);
        pc.createDataChannel('probe');
        pc.createOffer().then((o) => pc.setLocalDescription(o)).catch(() => {});
        out[name] = 'made';
      } catch (e) {
        out[name] = 'refused ' + e.name;
      } finally {
        // what a way left behind goes (a frame that was made stays: it is counted as made)
        if (out[name] !== 'made') while (document.body.childNodes.length > count) document.body.lastChild.remove();
      }
    }
    return out;
  };
  const needClick = ['a window opened by script', 'document.open as window.open'];
  window.__webrtcWays = (port) => tryAll(port, Object.keys(ways).filter((n) => !needClick.includes(n)));
  window.__webrtcWrong = (answers) => Object.keys(ways).filter((n) => answers[n] !== REFUSED[n]).map((n) => n + ': ' + answers[n]);
  window.__webrtcClickWays = (port) => {
    window.__webrtcClicked = null;
    const b = document.createElement('button');
    b.id = 'webrtc-click';
    b.textContent = 'open';
    b.style.cssText = 'position:fixed;left:0;top:0;width:200px;height:80px;z-index:2147483647';
    b.addEventListener('click', () => { window.__webrtcClicked = tryAll(port, needClick); b.remove(); }, { once: true });
    document.body.append(b);
    const r = b.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  };
})();
