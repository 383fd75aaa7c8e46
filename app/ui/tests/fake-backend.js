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
  // A few list words for the backup dialogs; a phrase is 24 of them.
  const WORDS = ['abandon', 'ability', 'able', 'about', 'above', 'absent', 'absorb', 'abstract', 'absurd', 'abuse',
    'legal', 'winner', 'thank', 'year', 'wave', 'sausage', 'worth', 'useful', 'title', 'zoo', 'zone', 'winter'];
  const fakeWords = (n) => Array.from({ length: 24 }, (_, i) => WORDS[(i * 7 + n) % WORDS.length]);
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
    // device linking: the test sets st.link {answer, code, finish} to steer the other device
    link_offer: () => {
      st.link = st.link || {};
      st.link.offered = (st.link.offered || 0) + 1;
      return { qr: 'zolt-link:v1:' + 'a'.repeat(64) + ':' + st.account + '/desktop-abc123:' + 'K'.repeat(1622) + '==',
        expires: Math.floor(Date.now() / 1000) + (st.link.lifetime ?? 600) };
    },
    link_poll: () => (st.link && st.link.answer) || null,
    link_confirm: (a) => {
      const want = st.link && st.link.answer;
      if (!want) throw 'no device has answered the link code yet';
      if (a.device !== want.device || String(a.code).trim() !== want.code) throw 'security: the codes do not match; nothing was linked';
      return null;
    },
    link_cancel: () => null,
    link_accept: (a) => {
      if (!String(a.qr).trim().startsWith('zolt-link:v1:')) throw 'not a ZOLT link code';
      return (st.link && st.link.code) || '123456';
    },
    link_finish: () => (st.link && st.link.finish) || { state: 'waiting' },
    // the backup: `st.backup` {enabled, phrase (words or null), last, bytes}
    backup_status: () => {
      const b = st.backup || {};
      return { enabled: !!b.enabled, phrase_on_device: !!b.phrase, last_backup: b.last || null, bytes: b.bytes || 0 };
    },
    backup_enable: () => {
      const b = (st.backup = st.backup || {});
      if (!b.phrase && b.enabled) throw 'backup is on, but its recovery phrase was removed from this device; make a new phrase to see one';
      if (!b.phrase) Object.assign(b, { enabled: true, phrase: fakeWords(1), last: Math.floor(Date.now() / 1000), bytes: 2048 });
      return { words: b.phrase };
    },
    backup_new_phrase: () => {
      const b = (st.backup = st.backup || {});
      Object.assign(b, { enabled: true, phrase: fakeWords((b.round || 1) + 1), round: (b.round || 1) + 1 });
      return { words: b.phrase };
    },
    backup_phrase: () => (st.backup && st.backup.phrase ? { words: st.backup.phrase } : null),
    backup_forget_phrase: () => { if (st.backup) st.backup.phrase = null; return null; },
    backup_now: () => {
      const b = st.backup || {};
      if (!b.enabled) throw 'backup is not turned on';
      b.last = Math.floor(Date.now() / 1000);
      return handlers.backup_status();
    },
    backup_disable: () => { st.backup = {}; return null; },
    backup_email: (a) => {
      if (!(st.backup && st.backup.phrase)) throw 'the recovery phrase is not on this device';
      const to = String(a.to).trim();
      if (to && (!to.includes('@') || /[\s<>,;?&]/.test(to) || to.length > 254)) throw 'that is not an email address';
      st.mailed = to;
      return null;
    },
    // `st.restore` {conversations, messages, created} stands for the server's copy of the backup;
    // without it the account has none.
    backup_restore: () => {
      const r = st.restore;
      if (!r) throw st.account + ' has no backup';
      st.backup = { enabled: true, phrase: fakeWords(1), last: Math.floor(Date.now() / 1000), bytes: 0 };
      return { conversations: r.conversations, messages: r.messages, rejoin_requested: r.conversations, backup_created: r.created || 0 };
    },
    backup_word_suggestions: (a) => {
      const p = String(a.prefix).trim().toLowerCase();
      return p ? WORDS.filter((w) => w.startsWith(p)).slice(0, 8) : [];
    },
    backup_check_phrase: (a) => {
      const runs = String(a.phrase).match(/[A-Za-z]+/g) || [];
      for (const r of runs) if (!WORDS.some((w) => w.startsWith(r.toLowerCase().slice(0, 4)) && r.length >= 4 || w === r.toLowerCase())) throw '"' + r + '" is not a recovery word';
      if (runs.length !== 24) throw 'a recovery phrase has 24 words; found ' + runs.length;
      return runs.map((r) => WORDS.find((w) => w === r.toLowerCase() || (r.length >= 4 && w.startsWith(r.toLowerCase().slice(0, 4)))));
    },
  };
  // The rich chat's commands that are on main, over the seed's `saved`, `receipts`, `gif` and
  // `outbox`.
  const hex = (n) => Array.from({ length: n }, () => Math.floor(Math.random() * 16).toString(16)).join('');
  const mine = (extra) => ({ id: hex(16), from: st.account + '/desktop-abc123', body: '', ts: Date.now(), mine: true, reactions: {}, delivered: {}, read_by: {}, ...extra });
  const push = (c, m) => { (st.messages[c] = st.messages[c] || []).push(m); return m; };
  const find = (c, id) => (st.messages[c] || []).find((m) => m.id === id);
  const bytesOf = (b64) => Uint8Array.from(atob(b64 || ''), (ch) => ch.charCodeAt(0));
  const progress = (tag, dir, total) => {
    for (const done of [0, Math.floor(total / 2), total]) fake.emit('zolt://transfer', { tag, dir, done, total });
  };
  Object.assign(handlers, {
    gif_service: () => st.gif || { enabled: false, provider: null },
    gif_search: (a) => {
      if (a.q.length > 100) throw 'searches are at most 100 characters';
      const all = (st.gifResults || []).filter((g) => !a.q || g.title.toLowerCase().includes(a.q.toLowerCase()));
      const at = a.pos ? Number(a.pos) : 0;
      const next = at + 24 < all.length ? String(at + 24) : null;
      return { results: all.slice(at, at + 24), next };
    },
    gif_send: (a) => {
      progress(a.tag, 'up', 5000);
      return push(a.conversation, mine({ att: { id: hex(64), key: '', digest: '', name: 'gif.mp4', mime: 'video/mp4', size: 5000, ct: 5100, w: a.item.w, h: a.item.h, note: 'gif', expires: 0, downloaded: true, owner: true } }));
    },
    receipts_get: () => st.receipts || { delivered: true, read: true, conversations: {}, updated: 0 },
    receipts_set: (a) => { st.receipts = { ...(st.receipts || { conversations: {} }), delivered: a.delivered, read: a.read }; return null; },
    conv_receipts_set: (a) => {
      st.receipts = st.receipts || { delivered: true, read: true, conversations: {}, updated: 0 };
      if (a.delivered === null && a.read === null) delete st.receipts.conversations[a.conversation];
      else st.receipts.conversations[a.conversation] = { delivered: a.delivered, read: a.read };
      return null;
    },
    message_save: (a) => {
      const m = find(a.conversation, a.id);
      if (!m) throw 'not found';
      if (m.system) throw 'system lines cannot be saved';
      const c = conv(a.conversation);
      st.saved = (st.saved || []).filter((x) => x.message.id !== a.id);
      st.saved.unshift({ conversation: a.conversation, title: (c && c.title) || '', saved_at: Date.now(), message: m });
      return null;
    },
    message_unsave: (a) => { st.saved = (st.saved || []).filter((x) => x.message.id !== a.id); return null; },
    outbox_discard: (a) => { st.outbox = (st.outbox || []).filter((r) => r.id !== a.id); return null; },
    saved_list: () => st.saved || [],
    // signed updates: this copy announces new versions (kind manual)
    update_status: () => st.update || { state: 'idle', current_version: '0.14.9', version: null, notes: null, reason: null,
      hint: null, checked_at: null, later: false, kind: 'manual', channel: 'stable' },
  });
  // Commands of the catalogue's not-yet list: the dispatcher answers them with its not-yet text,
  // and so does the fake, unless a test names them in `fake.built` to drive the page's paths that
  // wait for them. Binary answers are handed over as bytes.
  const later = {
    send_message: (a) => {
      if (!a.text.trim()) throw 'the message is empty';
      const r = a.replyTo ? find(a.conversation, a.replyTo) : null;
      return push(a.conversation, mine({ body: a.text, reply: r ? { id: r.id, from: shortAccount(r.from), preview: r.body } : null }));
    },
    react: (a) => {
      const m = find(a.conversation, a.id);
      if (!m) throw 'not found';
      if (a.emoji !== null && !/\p{Extended_Pictographic}/u.test(a.emoji)) throw 'not an emoji';
      m.reactions = m.reactions || {};
      if (a.emoji === null) delete m.reactions[st.account];
      else m.reactions[st.account] = { emoji: a.emoji, ts: Date.now() };
      return null;
    },
    forward: (a) => {
      if (!a.targets.length || a.targets.length > 32) throw 'choose 1 to 32 conversations';
      const m = find(a.conversation, a.id);
      if (!m) throw 'not found';
      for (const t of a.targets) push(t, mine({ body: m.body, att: m.att, forwarded: true }));
      return a.targets.length;
    },
    delete_local: (a) => { st.messages[a.conversation] = (st.messages[a.conversation] || []).filter((m) => m.id !== a.id); return null; },
    outbox_retry: (a) => {
      const r = (st.outbox || []).find((x) => x.id === a.id);
      if (!r) throw 'not found';
      st.outbox = st.outbox.filter((x) => x !== r);
      push(r.conversation, mine({ id: r.id, body: r.text || '' }));
      return true;
    },
    attachment_pick: () => (st.picks && st.picks.length ? st.picks.shift() : null),
    attachment_stage_bytes: (a) => {
      const token = hex(32);
      st.stagedFiles = st.stagedFiles || {};
      st.stagedFiles[token] = { name: a.name, mime: a.mime, data: a.data };
      return { token, name: a.name, mime: a.mime, size: bytesOf(a.data).length };
    },
    attachment_staged_read: (a) => {
      const f = (st.stagedFiles || {})[a.token];
      if (!f) throw 'that file is no longer staged';
      return { bytes: bytesOf(f.data).slice(a.offset, a.offset + a.len) };
    },
    attachment_unstage: (a) => { if (st.stagedFiles) delete st.stagedFiles[a.token]; return null; },
    attachment_send: (a) => {
      const f = (st.stagedFiles || {})[a.token];
      if (!f) throw 'that file is no longer staged';
      const size = bytesOf(f.data).length;
      progress(a.tag, 'up', size);
      const id = hex(64);
      st.files = st.files || {};
      st.files[id] = f.data;
      delete st.stagedFiles[a.token];
      const r = a.replyTo ? find(a.conversation, a.replyTo) : null;
      return push(a.conversation, mine({
        reply: r ? { id: r.id, from: shortAccount(r.from), preview: r.body } : null,
        att: { id, key: 'k', digest: 'd', name: f.name, mime: f.mime, size, ct: size + 100, thumb: a.thumb, w: a.w, h: a.h, dur: a.dur, caption: a.caption, note: a.note, wave: a.wave, expires: 0, downloaded: true, owner: true },
      }));
    },
    attachment_fetch: (a) => {
      const m = find(a.conversation, a.id);
      if (!m || !m.att) throw 'not found';
      if (!(st.files || {})[m.att.id]) throw 'not found';
      progress('dl-' + m.id, 'down', m.att.ct);
      return null;
    },
    attachment_read: (a) => {
      const m = find(a.conversation, a.id);
      if (!m || !m.att || !(st.files || {})[m.att.id]) throw 'not found';
      return { bytes: bytesOf(st.files[m.att.id]).slice(a.offset, a.offset + a.len) };
    },
    saved_attachment_read: (a) => {
      const it = (st.saved || []).find((x) => x.message.id === a.id);
      if (!it || !it.message.att || !(st.files || {})[it.message.att.id]) throw 'not found';
      return { bytes: bytesOf(st.files[it.message.att.id]).slice(a.offset, a.offset + a.len) };
    },
    attachment_save: (a) => (st.saveCancel ? null : 'Saved to /home/alice/Downloads/' + a.name),
    attachment_share: () => null,
    clipboard_files: () => null,
    gif_media: (a) => {
      const b64 = (st.gifMedia || {})[a.path];
      if (!b64) throw 'not found';
      return { bytes: bytesOf(b64) };
    },
    avatars: () => st.avatars || {},
    avatar_home: () => st.avatarHome || null,
    avatar_set: (a) => {
      st.avatars = st.avatars || {};
      if (a.data === null) delete st.avatars[st.account];
      else st.avatars[st.account] = 'data:image/jpeg;base64,' + a.data;
      return null;
    },
    note_capture: () => ({ engine: 'webview', voice: false, video: false, why: null }),
  };
  // A stand-in whose command the dispatcher has built answers as a handler from then on.
  for (const name of Object.keys(later)) if (!notYet.has(name)) { handlers[name] = later[name]; delete later[name]; }
  const shortAccount = (d) => String(d || '').split('/')[0];
  fake.built = new Set();
  // Built commands a test names here answer with the not-yet text, as a backend without them would.
  fake.withhold = new Set();
  fake.later = Object.keys(later);
  fake.handled = Object.keys(handlers);
  // A JSON answer as the page receives it; a binary one as its bytes.
  const answerOf = (v) => (v && v.bytes instanceof Uint8Array ? v.bytes.slice().buffer : JSON.parse(JSON.stringify(v ?? null)));
  window.__fake = fake;
  window.__ZOLT__ = Object.freeze({
    invoke(cmd, args) {
      fake.calls.push({ cmd, args: JSON.parse(JSON.stringify(args || {})), t: Date.now() });
      if (fake.withhold.has(cmd) || (notYet.has(cmd) && !(fake.built.has(cmd) && later[cmd]))) return Promise.reject(catalogue.not_yet_text.replace('{}', cmd));
      if (!known.has(cmd) && !notYet.has(cmd)) return Promise.reject('Command ' + cmd + ' not found');
      if (fake.fail[cmd]) { const t = fake.fail[cmd]; delete fake.fail[cmd]; return Promise.reject(t); }
      const h = handlers[cmd] || later[cmd];
      if (!h) return Promise.reject('the fake backend does not answer ' + cmd);
      if (fake.hold[cmd]) {
        return new Promise((resolve, reject) => {
          fake.held.push({ cmd, answer: () => { try { resolve(answerOf(h(args || {}))); } catch (e) { reject(e); } } });
        });
      }
      try { return Promise.resolve(answerOf(h(args || {}))); } catch (e) { return Promise.reject(e); }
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
