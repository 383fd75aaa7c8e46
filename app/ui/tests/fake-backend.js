// A stand-in for the backend, put into the page before its scripts run: the bridge's invoke,
// listen and message dialog over a small in-memory account. `window.__fake` is how tests steer it.
// It answers only what the real dispatcher answers: the command catalogue (written by the
// development host at build time) decides which names exist and which are not built yet.
(function (seed, catalogue) {
  const st = JSON.parse(JSON.stringify(seed));
  const known = new Set(catalogue.commands.map((c) => c.name));
  const notYet = new Set(catalogue.not_yet);
  const fake = {
    st,
    calls: [],
    alerts: [],
    confirms: [],
    confirmAnswer: true,
    listeners: {},
    fail: {},  // command -> error text of its next call
    hold: {},  // command -> true: its calls answer only when the test releases them
    held: [],
    release(cmd) {
      const go = fake.held.filter((h) => h.cmd === cmd);
      fake.held = fake.held.filter((h) => h.cmd !== cmd);
      for (const h of go) h.answer();
    },
    emit(name, payload) {
      for (const h of fake.listeners[name] || []) h({ event: name, payload });
    },
    count(cmd) {
      return fake.calls.filter((c) => c.cmd === cmd).length;
    },
  };
  const conv = (id) => st.convs.find((c) => c.id === id);
  const handlers = {
    status: () => ({
      signed_in: st.signedIn, account: st.signedIn ? st.account : null,
      device: st.signedIn ? st.account + '/desktop-abc123' : null, fingerprint: st.signedIn ? 'ab:cd' : null,
      insecure_storage: !!st.insecure, version: '0.14.9', api: 'http://127.0.0.1:1',
    }),
    sign_in: (a) => {
      for (const k of ['home', 'username', 'password', 'label'])
        if (typeof a[k] !== 'string') throw 'invalid args `' + k + '` for command `sign_in`: command sign_in missing required key ' + k;
      if (st.passwords[a.username] !== a.password) throw 'Error: sign-in failed: wrong user name or password';
      st.signedIn = true;
      st.account = a.username + '@' + a.home;
      return null;
    },
    sign_out: () => { st.signedIn = false; return null; },
    conversations: () => st.convs,
    messages: (a) => st.messages[a.conversation] || [],
    outbox_list: () => st.outbox || [],
    contacts: () => st.contacts,
    mark_read: (a) => { const c = conv(a.conversation); if (c) c.unread = 0; return null; },
    start_conversation: (a) => {
      if (!a.accounts.length) throw 'add at least one other person';
      const id = 'c' + (st.convs.length + 1).toString().padStart(31, '0');
      st.convs.unshift({ id, title: a.title, members: [st.account, ...a.accounts].sort(), unread: 0, alert: null, active: true, ttl: null, kind: 'group', prefs: { hidden: false } });
      return id;
    },
    send_text: (a) => {
      const m = { id: Math.random().toString(16).slice(2, 18).padEnd(16, '0'), from: st.account + '/desktop-abc123', body: a.text, ts: Date.now(), mine: true };
      (st.messages[a.conversation] = st.messages[a.conversation] || []).push(m);
      return m;
    },
    leave: (a) => { st.convs = st.convs.filter((c) => c.id !== a.conversation); return null; },
    conv_set_prefs: (a) => { const c = conv(a.conversation); if (c) c.prefs = a.prefs; return null; },
    set_disappearing: (a) => { const c = conv(a.conversation); if (c) c.ttl = a.ttl; return null; },
    add_members: (a) => { const c = conv(a.conversation); c.members = [...new Set([...c.members, ...a.accounts])].sort(); return null; },
    safety_code: () => ({ words: Array.from({ length: 18 }, (_, i) => 'w' + (i + 1)), digits: Array.from({ length: 12 }, (_, i) => String(10000 + i)).join(' ') }),
    set_verified: (a) => { const c = st.contacts.find((x) => x.account === a.account); if (c) c.verified = a.verified; return null; },
    refuse_key_change: (a) => {
      if (!st.contacts.find((x) => x.account === a.account)) throw 'not found';
      return null;
    },
    accept_key_change: (a) => {
      const c = st.contacts.find((x) => x.account === a.account);
      if (c) for (const d of Object.values(c.devices)) d.changed_to = null;
      return null;
    },
  };
  fake.handled = Object.keys(handlers);
  window.__fake = fake;
  window.__ZOLT__ = Object.freeze({
    invoke(cmd, args) {
      fake.calls.push({ cmd, args: JSON.parse(JSON.stringify(args || {})), t: Date.now() });
      if (notYet.has(cmd)) return Promise.reject(catalogue.not_yet_text.replace('{}', cmd));
      if (!known.has(cmd)) return Promise.reject('Command ' + cmd + ' not found');
      if (fake.fail[cmd]) { const t = fake.fail[cmd]; delete fake.fail[cmd]; return Promise.reject(t); }
      const h = handlers[cmd];
      if (!h) return Promise.reject('the fake backend does not answer ' + cmd);
      if (fake.hold[cmd]) {
        return new Promise((resolve, reject) => {
          fake.held.push({ cmd, answer: () => { try { resolve(JSON.parse(JSON.stringify(h(args || {}) ?? null))); } catch (e) { reject(e); } } });
        });
      }
      try { return Promise.resolve(JSON.parse(JSON.stringify(h(args || {}) ?? null))); } catch (e) { return Promise.reject(e); }
    },
    listen(name, handler) {
      (fake.listeners[name] = fake.listeners[name] || []).push(handler);
      return () => {};
    },
    message(text, kind) {
      if (kind === 'confirm') { fake.confirms.push(text); return Promise.resolve(fake.confirmAnswer); }
      fake.alerts.push(text);
      return Promise.resolve(true);
    },
  });
  window.alert = (t) => { window.__ZOLT__.message(t, 'alert'); };
  window.confirm = (t) => window.__ZOLT__.message(t, 'confirm');
})(__SEED__, __CATALOGUE__);
