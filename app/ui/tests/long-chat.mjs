// A chat of many texts for the fake backend, made as the page reads it rather than held: put into
// the page before its scripts, `window.__longChat(n, options)` answers a list of `n` texts whose
// k-th has the id `k` in 16 hex digits, the body "text k" and a time a minute after the one before
// (the newest an hour ago), with every other one the account's own. The fake finds a message's
// place from its id at once, as the backend's index does, so a read costs what the page asks for.
// Messages pushed on it (live ones) follow. `keep`: a message once read is kept, so a change a test
// makes to it stays (the benchmarks keep nothing, and the page's heap is all that grows).
export const LONG_CHAT = `window.__longChat = (n, { me = 'alice@zolt.test', peer = 'bob@zolt.test', keep = false } = {}) => {
  const newest = Date.now() - 3_600_000;
  const made = (k) => ({ id: k.toString(16).padStart(16, '0'), from: k % 2 ? me + '/desktop-abc123' : peer + '/laptop-111111',
    body: 'text ' + k, ts: newest - (n - 1 - k) * 60_000, mine: k % 2 === 1, delivered: {}, read_by: {}, reactions: {} });
  const kept = new Map();
  const added = [];
  const at = (k) => {
    if (k >= n) return added[k - n];
    let m = kept.get(k);
    if (!m) { m = made(k); if (keep) kept.set(k, m); }
    return m;
  };
  const index = (p) => (typeof p === 'string' && /^(0|[1-9][0-9]*)$/.test(p) ? Number(p) : -1);
  const placeOf = (id) => {
    if (typeof id === 'string' && /^[0-9a-f]{16}$/.test(id)) {
      const k = parseInt(id, 16);
      if (k < n && at(k).id === id) return k;
    }
    const i = added.findIndex((m) => m.id === id);
    return i < 0 ? -1 : n + i;
  };
  return new Proxy([], {
    get(t, p) {
      if (p === 'length') return n + added.length;
      if (p === 'placeOf') return placeOf;
      if (p === 'push') return (...ms) => added.push(...ms);
      const k = index(p);
      if (k >= 0) return k < n + added.length ? at(k) : undefined;
      return Reflect.get(t, p);
    },
    has(t, p) {
      const k = index(p);
      return k >= 0 ? k < n + added.length : Reflect.has(t, p);
    },
  });
};`;
