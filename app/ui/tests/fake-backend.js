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
    listeners: {},
    fail: {},  // command -> error text of its next call
    // command -> error text of its next call, which still makes its change: a workspace log change
    // is kept on the device when its send to the server fails
    failSent: {},
    // command -> true: its calls answer only when the test releases them, with what the state
    // holds then; 'read': with what it held at the call (a read still on its way)
    hold: {},
    held: [],
    // command -> true: the commit its next call makes waits for the server's answer, as the backend
    // answers then (the change is kept, its conversation's `pending` line says so until `settle`)
    waits: {},
    settle(id) {
      const c = conv(id);
      const w = (st.waiting || {})[id];
      if (!c || !w) return;
      delete st.waiting[id];
      c.members = [...new Set([...c.members, ...w.joining])].sort();
      fake.emit('zolt://events', [{ kind: 'members', conversation: id, members: c.members }]);
    },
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
  const WAITS = '\u2026 this finishes when the server answers';
  const waitsNow = (cmd) => { const w = !!fake.waits[cmd]; delete fake.waits[cmd]; return w; };
  // The conversation's change that waits: its line, and who it brings in once settled.
  const wait = (id, what, joining) => {
    st.waiting = st.waiting || {};
    st.waiting[id] = { line: what + WAITS, joining };
    return st.waiting[id].line;
  };
  // A message's place in its chat (ids are unique there), or -1: looked for from the newest end,
  // where the page asks, so a page of a long chat costs the fake what it costs the backend's index.
  // A chat made as it is read (long-chat.mjs) knows its places itself.
  const place = (list, id) => (typeof list.placeOf === 'function' ? list.placeOf(id) : list.findLastIndex((m) => m.id === id));
  const fetched = new Set();  // attachment ids whose files attachment_fetch brought
  // A few list words for the backup dialogs; a phrase is 24 of them.
  const WORDS = ['abandon', 'ability', 'able', 'about', 'above', 'absent', 'absorb', 'abstract', 'absurd', 'abuse',
    'legal', 'winner', 'thank', 'year', 'wave', 'sausage', 'worth', 'useful', 'title', 'zoo', 'zone', 'winter'];
  const fakeWords = (n) => Array.from({ length: 24 }, (_, i) => WORDS[(i * 7 + n) % WORDS.length]);
  const handlers = {
    status: () => ({
      signed_in: st.signedIn, account: st.signedIn ? st.account : null,
      device: st.signedIn ? st.account + '/desktop-abc123' : null, fingerprint: st.signedIn ? 'ab:cd' : null,
      insecure_storage: !!st.insecure, version: '0.14.9', api: 'http://127.0.0.1:1', older_copy: !!st.olderCopy,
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
    // The device's data moved aside with its date; a seed's `kept` of null says there was none.
    keep_aside: () => {
      st.signedIn = false;
      return { folder: st.kept === undefined ? '/home/alice/.local/share/zolt/kept/2026-01-05T10-22-33' : st.kept };
    },
    conversations: () => st.convs,
    messages: (a) => {
      const list = st.messages[a.conversation] || [];
      if (a.starts_with !== undefined) {
        // the messages outside a thread starting with the text, and the replies in their threads
        if (a.starts_with === '') throw 'starts_with must not be empty';
        if (Array.isArray(a.ids) || a.before !== undefined || a.after !== undefined || a.limit !== undefined || a.around !== undefined || a.system === true) throw 'starts_with cannot be asked with anything else';
        const roots = new Set(list.filter((m) => !m.thread && String(m.body || '').startsWith(a.starts_with)).map((m) => m.id));
        return list.filter((m) => (m.thread ? roots.has(m.thread) : roots.has(m.id)));
      }
      if (a.system === true) {
        // the system lines alone: the newest `limit` of those before `before` (every one without either)
        if (Array.isArray(a.ids) || a.around !== undefined) throw 'system cannot be asked with ids or around';
        if (a.limit !== undefined && !(Number.isInteger(a.limit) && a.limit >= 1 && a.limit <= 500)) throw 'limit must be from 1 to 500';
        const end = a.before === undefined ? list.length : place(list, a.before);
        if (end < 0) throw 'not found';
        const lines = list.slice(0, end).filter((m) => m.system);
        return a.before === undefined && a.limit === undefined ? lines : lines.slice(Math.max(0, lines.length - (a.limit ?? 50)));
      }
      const badLimit = a.limit !== undefined && !(Number.isInteger(a.limit) && a.limit >= 1 && a.limit <= 500);
      if (a.after !== undefined && (Array.isArray(a.ids) || a.before !== undefined || a.around !== undefined || a.system === true))
        throw 'after cannot be asked with ids, before, around or system';
      if (a.around !== undefined) {
        // the message `around` with a page on each side, `limit` in all at most: (limit - 1) / 2
        // before it, then it and what follows it, stopping before `before`
        if (badLimit) throw 'limit must be from 1 to 500';
        if (Array.isArray(a.ids)) throw 'ids cannot be asked with around';
        const at = place(list, a.around);
        let end = list.length;
        if (a.before !== undefined) end = place(list, a.before);
        if (at < 0 || end < 0) throw 'not found';
        const limit = a.limit ?? 50;
        const older = Math.floor((limit - 1) / 2);
        return at < end ? list.slice(Math.max(0, at - older), Math.min(end, at + limit - older)) : [];
      }
      if (a.after !== undefined) {
        // the newer page from the message `after`: the nearest `limit` after it
        if (badLimit) throw 'limit must be from 1 to 500';
        const at = place(list, a.after);
        if (at < 0) throw 'not found';
        return list.slice(at + 1, at + 1 + (a.limit ?? 50));
      }
      if (a.before !== undefined || a.limit !== undefined) {
        // a page: the newest `limit` stored before the message `before` (the newest without it)
        if (a.limit !== undefined && !(Number.isInteger(a.limit) && a.limit >= 1 && a.limit <= 500)) throw 'limit must be from 1 to 500';
        if (Array.isArray(a.ids)) throw 'ids cannot be asked with before or limit';
        let end = list.length;
        if (a.before !== undefined) {
          end = place(list, a.before);
          if (end < 0) throw 'not found';
        }
        return list.slice(Math.max(0, end - (a.limit ?? 50)), end);
      }
      if (!Array.isArray(a.ids)) return list;
      // only the named ones, in the order asked, each once (by the chat's index: the page asks for
      // every message it has drawn at once)
      const out = [];
      for (const id of new Set(a.ids)) { const m = find(a.conversation, id); if (m) out.push(m); }
      return out;
    },
    // rows as the dispatcher writes them: every key, null where the item has none
    outbox_list: () => (st.outbox || []).map((r) => ({ id: r.id, conversation: r.conversation, created: r.created ?? 0,
      tries: r.tries ?? 0, error: r.error ?? '', text: r.text ?? null, name: r.name ?? null, mime: r.name ? (r.mime ?? '') : null,
      size: r.name ? (r.size ?? 0) : null, code: r.code ?? '', failed: !!r.failed, sending: !!r.sending })),
    contacts: () => st.contacts,
    conversation_waiting: (a) => ((st.waiting || {})[a.conversation] || { line: null }).line,
    mark_read: (a) => { const c = conv(a.conversation); if (c) c.unread = 0; return null; },
    start_conversation: (a) => {
      if (!a.accounts.length) throw 'add at least one other person';
      const id = 'c' + (st.convs.length + 1).toString().padStart(31, '0');
      st.convs.unshift({ id, title: a.title, members: [st.account, ...a.accounts].sort(), unread: 0, alert: null, active: true, ttl: null, kind: 'group', prefs: { hidden: false } });
      if (waitsNow('start_conversation')) wait(id, 'Starting the conversation with ' + a.accounts.join(', '), []);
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
    add_members: (a) => {
      const c = conv(a.conversation);
      if (waitsNow('add_members')) return { waiting: wait(c.id, 'Adding ' + [...a.accounts].sort().join(', '), a.accounts) };
      c.members = [...new Set([...c.members, ...a.accounts])].sort();
      return null;
    },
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
    // the account's other devices (a test sets st.ownDevices)
    link_devices: () => (st.ownDevices || []).slice(),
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
      runs.forEach((r, i) => { if (!WORDS.some((w) => w.startsWith(r.toLowerCase().slice(0, 4)) && r.length >= 4 || w === r.toLowerCase())) throw 'word ' + (i + 1) + ' is not a recovery word'; });
      if (runs.length !== 24) throw 'a recovery phrase has 24 words; found ' + runs.length;
      return runs.map((r) => WORDS.find((w) => w === r.toLowerCase() || (r.length >= 4 && w.startsWith(r.toLowerCase().slice(0, 4)))));
    },
  };
  // The rich chat's commands that are on main, over the seed's `saved`, `receipts`, `gif` and
  // `outbox`.
  const hex = (n) => Array.from({ length: n }, () => Math.floor(Math.random() * 16).toString(16)).join('');
  const mine = (extra) => ({ id: hex(16), from: st.account + '/desktop-abc123', body: '', ts: Date.now(), mine: true, reactions: {}, delivered: {}, read_by: {}, ...extra });
  const push = (c, m) => { (st.messages[c] = st.messages[c] || []).push(m); return m; };
  // The fake runs on the page's thread, where the dispatcher answers on threads of its own: its
  // lookups and decodings must not weigh on the page's timings. A chat's index of positions is
  // checked at each use and made again once the list changed under it.
  const indexes = new Map();  // conversation -> { list, at: id -> first position }
  const find = (c, id) => {
    const list = st.messages[c] || [];
    if (typeof list.placeOf === 'function') { const k = list.placeOf(id); return k < 0 ? undefined : list[k]; }
    let ix = indexes.get(c);
    let i = ix && ix.list === list ? ix.at.get(id) : undefined;
    if (i === undefined || !list[i] || list[i].id !== id) {
      ix = { list, at: new Map() };
      list.forEach((m, k) => { if (!ix.at.has(m.id)) ix.at.set(m.id, k); });
      indexes.set(c, ix);
      i = ix.at.get(id);
    }
    return i === undefined ? undefined : list[i];
  };
  const bytesOf = (b64) => Uint8Array.from(atob(b64 || ''), (ch) => ch.charCodeAt(0));
  const decoded = new Map();  // a stored file's base64 -> its bytes (small files only)
  const fileBytes = (b64) => {
    let b = decoded.get(b64);
    if (!b) {
      b = bytesOf(b64);
      if (b.length <= 1 << 20) decoded.set(b64, b);
    }
    return b;
  };
  const progress = (tag, dir, total) => {
    for (const done of [0, Math.floor(total / 2), total]) fake.emit('zolt://transfer', { tag, dir, done, total });
  };
  // The backend's own rules where the page meets them: canonical base64, the cleaning of names and
  // media types from outside, the media type from a name, reactions, text sizes, the may-post check
  // and the one-line text of a file.
  const utf8Length = (t) => new TextEncoder().encode(t).length;
  const isSpace = (c) => (c >= 0x09 && c <= 0x0d) || c === 0x20 || c === 0x85 || c === 0xa0 || c === 0x1680
    || (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000;
  const isBlank = (t) => [...t].every((ch) => isSpace(ch.codePointAt(0)));
  const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const canonicalB64 = (t) => {
    if (t.length % 4) return false;
    const pad = t.endsWith('==') ? 2 : t.endsWith('=') ? 1 : 0;
    const body = t.length - pad;
    if (!/^[A-Za-z0-9+/]*$/.test(t.slice(0, body))) return false;
    if (pad === 2) return (B64.indexOf(t[body - 1]) & 15) === 0;
    if (pad === 1) return (B64.indexOf(t[body - 1]) & 3) === 0;
    return true;
  };
  const strippedChar = (c) => c <= 0x1f || (c >= 0x7f && c <= 0x9f) || '/\\:*?"<>|'.includes(String.fromCodePoint(c))
    || c === 0x200e || c === 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
  const safeFileName = (name) => {
    let cs = [...name].filter((ch) => !strippedChar(ch.codePointAt(0)));
    while (cs.length && isSpace(cs.at(-1).codePointAt(0))) cs.pop();
    let skip = 0;
    while (skip < cs.length && (isSpace(cs[skip].codePointAt(0)) || cs[skip] === '.')) skip++;
    cs = cs.slice(skip);
    const out = [];
    let bytes = 0;
    for (const ch of cs) { bytes += utf8Length(ch); if (bytes > 200) break; out.push(ch); }
    const text = out.join('');
    const stem = text.split('.')[0].toUpperCase();
    if (['CON', 'PRN', 'AUX', 'NUL'].includes(stem) || /^(COM|LPT)[0-9]$/.test(stem)) return '_' + text;
    return text || 'file';
  };
  const cleanMime = (mime) => {
    const trimmed = (t) => { const cs = [...t]; while (cs.length && isSpace(cs[0].codePointAt(0))) cs.shift(); while (cs.length && isSpace(cs.at(-1).codePointAt(0))) cs.pop(); return cs.join(''); };
    const v = trimmed(trimmed(mime).replace(/[A-Z]/g, (c) => c.toLowerCase()).split(';')[0]);
    const slash = v.indexOf('/');
    if (utf8Length(v) > 100 || slash <= 0 || slash + 1 === v.length || !/^[a-z0-9+\-./_]+$/.test(v)) return 'application/octet-stream';
    return v;
  };
  const MIME_OF = { jpg: 'image/jpeg', jpeg: 'image/jpeg', png: 'image/png', gif: 'image/gif', webp: 'image/webp', mp4: 'video/mp4', m4v: 'video/mp4',
    mov: 'video/quicktime', mkv: 'video/x-matroska', webm: 'video/webm', mp3: 'audio/mpeg', ogg: 'audio/ogg', opus: 'audio/ogg', m4a: 'audio/mp4',
    aac: 'audio/aac', weba: 'audio/webm', pdf: 'application/pdf', zip: 'application/zip', txt: 'text/plain', csv: 'text/csv', json: 'application/json',
    doc: 'application/msword', xls: 'application/vnd.ms-excel',
    docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', xlsx: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet' };
  const mimeFromName = (name) => MIME_OF[name.slice(name.lastIndexOf('.') + 1).replace(/[A-Z]/g, (c) => c.toLowerCase())] || 'application/octet-stream';
  const validReaction = (t) => { const cs = [...t]; const n = utf8Length(t); return n >= 1 && n <= 48 && cs.length <= 12 && cs.every((ch) => ch.codePointAt(0) >= 0xa0); };
  const mayPost = (id) => {
    const c = conv(id);
    if (!c) throw 'not found';
    if (!c.active) throw 'you are no longer in this conversation';
    if (c.archived) throw 'this conversation is archived (read-only); unarchive it to post';
  };
  const previewText = (a) => {
    const label = a.note === 'gif' ? '[GIF]' : a.note === 'voice' ? '[voice message]' : a.note === 'video' ? '[video message]'
      : a.mime.startsWith('image/') ? '[photo]' : a.mime.startsWith('video/') ? '[video]' : '[file: ' + a.name + ']';
    return a.caption ? label + ' ' + a.caption : label;
  };
  const NOT_STAGED = 'that file is no longer ready; attach it again';
  const NOT_DOWNLOADED = Object.freeze({ code: 'not_downloaded', text: 'this attachment has not been downloaded' });
  // `st.offline` (a failure's text such as "network: …"): sends queue in the outbox and fail with
  // "queued: {}", and a retry answers false, as the backend does while the server cannot be reached.
  // The code of a failure's text as the backend records it beside the text.
  const codeOf = (text) => (/^network: /.test(text) ? 'network' : /^server error /.test(text) ? 'server' : 'invalid');
  const queue = (row) => {
    (st.outbox = st.outbox || []).push({ id: hex(16), created: Date.now(), tries: 1, error: st.offline, code: codeOf(st.offline), text: null, name: null, mime: null, size: null, ...row });
    throw { code: 'queued', text: 'queued: ' + st.offline };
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
    // the media comes from `st.gifMedia` (path -> base64), as the server's media paths serve it
    gif_send: (a) => {
      let failure = 'this GIF has no file to send';
      let media = null;
      for (const path of [a.item.mp4, a.item.gif]) {
        if (path === null || path === undefined) continue;
        const rest = String(path).startsWith('/v1/gifs/media/') ? String(path).slice(15) : null;
        if (rest === null || rest.length > 4096 || !/^[A-Za-z0-9_-]+\.[0-9A-Fa-f]+$/.test(rest)) { failure = 'not a GIF media path'; continue; }
        const b64 = (st.gifMedia || {})[path];
        if (!b64) { failure = 'not found'; continue; }
        const b = bytesOf(b64);
        const at = (i, sig) => [...sig].every((ch, k) => b[i + k] === ch.charCodeAt(0));
        const type = b.length >= 12 && at(4, 'ftyp') ? 'video/mp4' : at(0, 'GIF87a') || at(0, 'GIF89a') ? 'image/gif'
          : b.length >= 12 && at(0, 'RIFF') && at(8, 'WEBP') ? 'image/webp' : null;
        if (b.length > 8388608) { failure = 'that GIF is too large'; continue; }
        if (!type) { failure = 'protocol: the GIF service sent something that is not a GIF'; continue; }
        media = { b, b64, type };
        break;
      }
      if (!media) throw failure;
      mayPost(a.conversation);
      const kept = (v) => (v >= 1 && v <= 10000 ? v : null);
      const name = media.type === 'image/webp' ? 'gif.webp' : media.type === 'video/mp4' ? 'gif.mp4' : 'gif.gif';
      const attRow = { id: hex(64), key: '', digest: hex(64), name, mime: media.type, size: media.b.length, ct: media.b.length + 43, w: kept(a.item.w), h: kept(a.item.h), note: 'gif', expires: 0, downloaded: true, owner: true };
      if (st.offline) queue({ conversation: a.conversation, name, mime: media.type, size: media.b.length });
      progress(a.tag, 'up', attRow.ct);
      st.files = st.files || {};
      st.files[attRow.id] = media.b64;
      return push(a.conversation, mine({ body: '[GIF]', att: attRow }));
    },
    receipts_get: () => st.receipts || { delivered: true, read: false, conversations: {}, updated: 0 },
    receipts_set: (a) => { st.receipts = { ...(st.receipts || { conversations: {} }), delivered: a.delivered, read: a.read }; return null; },
    conv_receipts_set: (a) => {
      st.receipts = st.receipts || { delivered: true, read: false, conversations: {}, updated: 0 };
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
    // a test sets `st.updateAfter` to the status a check, an install or "later" leaves behind
    update_check: () => { if (st.updateAfter) st.update = st.updateAfter; return handlers.update_status(); },
    update_apply: () => {
      const s = handlers.update_status();
      if (s.state !== 'ready') return s;
      if (st.installFails) { st.update = { ...s, state: 'failed', reason: 'installing ' + s.version + ' failed' }; throw st.installFails; }
      return s;
    },
    update_later: () => { const s = handlers.update_status(); if (s.state === 'ready') st.update = { ...s, later: true }; return handlers.update_status(); },
    // push: this desktop has no push provider
    push_status: () => st.push || { state: 'unsupported', provider: null, mode: 'auto', gms: false, gms_detail: null,
      distributor: null, distributors: [], endpoint_host: null, notifications: 'unsupported', detail: null },
    // the share waiting for the page, handed out once, and only to a signed-in page
    share_pending: () => { if (!st.signedIn || !st.share) return null; const s = st.share; st.share = null; return s; },
  });
  // The workspace commands over `st.teams` (TeamInfo records as `teams` answers them), with
  // `st.roster` (team -> TeamMember rows), `st.audit`, `st.asks`, `st.myAsks`, `st.bookmarks` and
  // `st.later`; the texts are the dispatcher's own.
  const team = (id) => (st.teams || []).find((t) => t.id === id);
  const needTeam = (id) => { const t = team(id); if (!t) throw 'not found'; return t; };
  const collect = (list) => [...new Set((list || []).map((a) => String(a).trim().toLowerCase()).filter(Boolean))];
  const isAdmin = (t) => t.enforced && (t.role === 'owner' || t.role === 'admin');
  const needAdmin = (t, what) => { if (t.enforced && !isAdmin(t)) throw 'security: not allowed: ' + what; };
  const stripHash = (n) => String(n).trim().replace(/^#+/, '').trim();
  const rosterOf = (id) => {
    const t = team(id);
    if (!t) return [];
    st.roster = st.roster || {};
    // By account, the first row of each (a lookup per member would cost the square of their number).
    const rows = new Map();
    for (const r of st.roster[id] || []) if (!rows.has(r.account)) rows.set(r.account, r);
    return t.members.map((a) => rows.get(a) || { account: a, role: 'member',
      profile: { display_name: '', title: '', pronouns: '', time_zone: '', status_emoji: '', status_text: '', status_until: null }, presence: 'offline' })
      .map((r) => ({ ...r, role: (t.enforced && t.roles[r.account]) || 'member' }));
  };
  const rowOf = (id, account) => {
    st.roster = st.roster || {};
    const rows = (st.roster[id] = st.roster[id] || []);
    let r = rows.find((x) => x.account === account);
    if (!r) { r = rosterOf(id).find((x) => x.account === account); if (r) rows.push(r); }
    return r;
  };
  const loneSurrogate = (v) => typeof v === 'string' ? /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/.test(v)
    : v && typeof v === 'object' ? Object.values(v).some(loneSurrogate) : false;
  const convOf = (id) => conv(id) || (st.teamConvs || []).find((c) => c.id === id);
  Object.assign(handlers, {
    teams: () => (st.teams || []).slice().sort((a, b) => a.name.toLowerCase() < b.name.toLowerCase() ? -1 : a.name.toLowerCase() > b.name.toLowerCase() ? 1 : a.id < b.id ? -1 : 1),
    team: (a) => team(a.team) || null,
    team_create: (a) => {
      if (!stripHash(a.name)) throw 'give the workspace a name';
      const id = hex(32);
      const general = hex(32);
      const others = collect(a.accounts).filter((x) => x !== st.account);
      const members = [st.account, ...others].sort();
      const t = { id, name: a.name.trim(), topic: String(a.topic).trim(), members, created: Date.now(), unread: 0, enforced: true, role: 'owner',
        roles: { [st.account]: 'owner' }, settings: { invite: 'everyone', create_public: 'everyone', create_private: 'everyone', default_ttl: null, default_channels: [general], icon: null },
        banned: [], groups: {}, removing: [],
        channels: [{ id: general, name: 'general', topic: '', public: true, archived: false, default: true, members: members.length, joined: true, pending: false, posting: 'everyone', admin: true }] };
      (st.teams = st.teams || []).push(t);
      st.convs.unshift({ id: general, title: 'general', members, unread: 0, alert: null, active: true, ttl: null, kind: 'channel', team: id, public: true, archived: false, prefs: { hidden: false } });
      st.convs.push({ id, title: t.name, members, unread: 0, alert: null, active: true, ttl: null, kind: 'team', prefs: { hidden: false } });
      return t;
    },
    team_invite: (a) => handlers.team_invite_as({ ...a, role: 'member' }),
    team_invite_as: (a) => {
      const people = collect(a.accounts);
      if (!people.length) throw 'add at least one person';
      const t = needTeam(a.team);
      if (waitsNow('team_invite')) return { waiting: 'Adding ' + [...people].sort().join(', ') + WAITS };
      for (const p of people) if (!t.members.includes(p)) t.members.push(p);
      t.members.sort();
      if (a.role && a.role !== 'member') t.roles[people[0]] = a.role;
      return null;
    },
    team_remove: (a) => {
      const people = collect(a.accounts);
      if (!people.length) throw 'choose someone to remove';
      const t = needTeam(a.team);
      if (waitsNow('team_remove')) {
        t.removing = people;
        t.waiting = 'Removing ' + [...people].sort().join(', ') + WAITS;
        return { waiting: t.waiting };
      }
      t.members = t.members.filter((m) => !people.includes(m));
      return null;
    },
    team_rename: (a) => {
      if (!stripHash(a.name)) throw 'give the workspace a name';
      const t = needTeam(a.team);
      needAdmin(t, 'a workspace settings change (admins only)');
      t.name = a.name.trim();
      if (a.topic !== null && a.topic !== undefined) t.topic = String(a.topic).trim();
      return null;
    },
    team_leave: (a) => {
      const t = needTeam(a.team);
      const owners = t.members.filter((m) => t.roles[m] === 'owner').length;
      if (t.enforced && owners < 2 && t.role === 'owner' && t.members.length >= 2) throw 'you are the only owner: transfer ownership before leaving';
      st.teams = st.teams.filter((x) => x !== t);
      st.convs = st.convs.filter((c) => c.id !== t.id && !(a.leaveChannels && c.team === t.id));
      return null;
    },
    team_channel_create: (a) => {
      if (!stripHash(a.name)) throw 'give the channel a name';
      const t = needTeam(a.team);
      const id = hex(32);
      const members = [st.account, ...collect(a.accounts)];
      t.channels.push({ id, name: stripHash(a.name), topic: a.topic, public: !!a.public, archived: false, default: false, members: members.length, joined: true, pending: false, posting: 'everyone', admin: true });
      st.convs.unshift({ id, title: stripHash(a.name), members, unread: 0, alert: null, active: true, ttl: null, kind: 'channel', team: t.id, public: !!a.public, archived: false, prefs: { hidden: false } });
      return id;
    },
    team_channel_join: (a) => {
      const t = needTeam(a.team);
      if (t.enforced && t.role === 'guest') throw 'guests join channels only when someone adds them';
      const ch = t.channels.find((c) => c.id === a.channel);
      if (!ch) throw 'that is not a public channel of this workspace';
      if (!ch.public) throw 'that channel is private: a member has to add you';
      if (ch.archived) throw 'that channel is archived';
      ch.pending = true;
      return null;
    },
    team_set_role: (a) => {
      const t = needTeam(a.team);
      needAdmin(t, 'a role change (admins only)');
      if (a.role === 'member') delete t.roles[a.account]; else t.roles[a.account] = a.role;
      return null;
    },
    team_transfer: (a) => {
      const t = needTeam(a.team);
      if (!t.members.includes(a.account)) throw a.account + ' is not in this workspace';
      if (t.role !== 'owner') throw 'security: not allowed: an ownership transfer (owners only)';
      t.roles[a.account] = 'owner';
      t.roles[st.account] = 'admin';
      t.role = 'admin';
      return null;
    },
    team_ban: (a) => {
      const t = needTeam(a.team);
      needAdmin(t, 'a ban (admins only)');
      if (a.on) { if (!t.banned.includes(a.account)) t.banned.push(a.account); t.members = t.members.filter((m) => m !== a.account); }
      else t.banned = t.banned.filter((m) => m !== a.account);
      return null;
    },
    team_set_settings: (a) => {
      const t = needTeam(a.team);
      needAdmin(t, 'a workspace settings change (admins only)');
      t.settings = { ...t.settings, ...a.settings, icon: t.settings.icon };
      return null;
    },
    team_set_icon: (a) => {
      const t = needTeam(a.team);
      needAdmin(t, 'a workspace settings change (admins only)');
      if (a.data !== null) {
        const bytes = bytesOf(a.data);
        if (bytes.length > 49152 || !(bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff)) throw 'the icon must be a JPEG, PNG or WebP of at most 48 KiB';
      }
      st.iconSent = a.data;
      t.settings = { ...t.settings, icon: a.data };
      return null;
    },
    channel_set_public: (a) => { for (const t of st.teams || []) for (const c of t.channels) if (c.id === a.channel) c.public = a.public; return null; },
    channel_set_posting: (a) => { for (const t of st.teams || []) for (const c of t.channels) if (c.id === a.channel) c.posting = a.posting; return null; },
    channel_set_admin: (a) => null,
    team_audit: (a) => {
      const t = needTeam(a.team);
      if (!t.enforced) throw 'this workspace was made before roles were enforced';
      if (!isAdmin(t)) throw 'security: the audit log is for admins';
      return (st.audit || {})[a.team] || [];
    },
    team_members: (a) => {
      const rows = rosterOf(a.team);
      const q = a.query ? String(a.query).trim().toLowerCase() : '';
      if (!q && !a.role) return rows;
      const key = (m) => (m.profile.display_name ? m.profile.display_name.toLowerCase() : m.account);
      return rows.filter((m) => (!a.role || m.role === a.role) && (!q || m.account.includes(q) || m.profile.display_name.toLowerCase().includes(q) || m.profile.title.toLowerCase().includes(q)))
        .sort((x, y) => (key(x) < key(y) ? -1 : key(x) > key(y) ? 1 : x.account < y.account ? -1 : 1));
    },
    team_set_profile: (a) => {
      needTeam(a.team);
      const r = rowOf(a.team, st.account);
      if (String(a.profile.display_name || '').length > 80) throw 'the display name is at most 80 characters, one line';
      r.profile = { display_name: '', title: '', pronouns: '', time_zone: '', status_emoji: '', status_text: '', status_until: null, ...a.profile };
      return null;
    },
    team_set_status: (a) => {
      needTeam(a.team);
      const r = rowOf(a.team, st.account);
      r.profile = { ...r.profile, status_emoji: a.emoji, status_text: a.text, status_until: a.until };
      return null;
    },
    team_set_group: (a) => {
      const t = needTeam(a.team);
      needAdmin(t, 'a user group change (admins only)');
      const handle = String(a.handle).trim().replace(/^@/, '').toLowerCase();
      if (!/^[a-z0-9._-]{1,32}$/.test(handle)) throw 'security: not allowed: an invalid user group';
      if (!a.members.length) delete t.groups[handle];
      else t.groups[handle] = [...new Set(a.members)].sort();
      return null;
    },
    presence_set: (a) => { st.presence = a.state; return null; },
    presence_sharing: () => st.presenceSharing !== false,
    presence_set_sharing: (a) => { st.presenceSharing = a.on; return null; },
    team_ask: (a) => {
      const id = String(a.team).trim().toLowerCase();
      if (!/^[0-9a-f]{32}$/.test(id)) throw 'that is not a workspace id';
      (st.myAsks = st.myAsks || []).push({ team: id, name: '', via: a.conversation, state: 'pending', ts: Date.now() });
      return null;
    },
    team_my_asks: () => st.myAsks || [],
    team_asks: (a) => (st.asks || {})[a.team] || [],
    team_ask_decide: (a) => {
      const list = (st.asks || {})[a.team] || [];
      if (!list.some((r) => r.account === a.account)) throw 'not found';
      st.asks[a.team] = list.filter((r) => r.account !== a.account);
      if (a.approve) handlers.team_invite({ team: a.team, accounts: [a.account] });
      return null;
    },
    bookmarks: (a) => ((st.bookmarks || {})[a.conversation] || []),
    bookmark_add: (a) => {
      const title = String(a.title).trim();
      if (!title || [...title].length > 80 || (a.url === null) === (a.message === null) || (a.url !== null && !/^https?:\/\//.test(a.url)))
        throw 'a bookmark needs a title (≤ 80 characters) and an http(s) link or a file';
      const b = { id: hex(16), title, url: a.url, message: a.message, on: true, by: st.account, ts: Date.now() };
      st.bookmarks = st.bookmarks || {};
      (st.bookmarks[a.conversation] = st.bookmarks[a.conversation] || []).push(b);
      return b.id;
    },
    bookmark_remove: (a) => {
      const list = (st.bookmarks || {})[a.conversation] || [];
      const b = list.find((x) => x.id === a.id && x.on);
      if (!b) throw 'not found';
      b.on = false;
      return null;
    },
    remind_me: (a) => {
      if (!(a.at > Date.now() && a.at <= Date.now() + 31622400000)) throw 'pick a time in the future, at most a year ahead';
      const r = { id: hex(16), conversation: a.conversation, message: a.message, at: a.at, note: a.note, done: false, cancelled: false, updated: Date.now() };
      (st.later = st.later || [[], []])[0].push(r);
      return r;
    },
    later_list: () => st.later || [[], []],
    reminder_cancel: (a) => { const r = (st.later || [[], []])[0].find((x) => x.id === a.id); if (!r) throw 'not found'; r.cancelled = true; return null; },
    schedule_message: (a) => {
      if (!String(a.text).trim()) throw 'write the message first';
      if (!(a.at > Date.now() && a.at <= Date.now() + 31622400000)) throw 'pick a time in the future, at most a year ahead';
      const s = { id: hex(16), conversation: a.conversation, text: a.text, thread: a.thread, at: a.at, device: st.account + '/desktop-abc123', sent: false, cancelled: false, error: null, updated: Date.now() };
      (st.later = st.later || [[], []])[1].push(s);
      return s;
    },
    scheduled_cancel: (a) => { const s = (st.later || [[], []])[1].find((x) => x.id === a.id); if (!s) throw 'not found'; if (s.sent) throw 'it was already sent'; s.cancelled = true; return null; },
    conversation_files: (a) => (st.messages[a.conversation] || []).filter((m) => m.att && !m.deleted).sort((x, y) => y.ts - x.ts),
    my_threads: () => st.threads || [],
    activity: () => st.activity || [],
    search_messages: (a) => {
      const q = String(a.query).trim().toLowerCase();
      if (q.length < 2) return [];
      const out = [];
      for (const [c, list] of Object.entries(st.messages)) {
        if (a.conversation && a.conversation !== c) continue;
        for (const m of list) if (String(m.body || '').toLowerCase().includes(q)) out.push({ conversation: c, message: m });
      }
      // as the backend answers while its search index is still being filled
      return st.searchPreparing ? { hits: out, preparing: st.searchPreparing } : out;
    },
    message_edit: (a) => {
      const m = find(a.conversation, a.message);
      if (!m) throw 'not found';
      if (!m.mine) throw 'security: only the author can edit a message';
      if (m.deleted) throw 'that message was deleted';
      m.body = a.text;
      m.edited = Date.now();
      return m;
    },
    message_delete: (a) => {
      const m = find(a.conversation, a.message);
      if (!m) throw 'not found';
      if (m.system) throw 'system lines cannot be deleted for everyone (delete_local hides them here)';
      m.deleted = true;
      m.body = '';
      if (!m.mine) m.deleted_by = st.account;
      return null;
    },
  });
  // Workspace mode over the seed's `wsPrefs`, `groups` (conversation -> handle -> accounts) and the
  // conversations' `pins`, as the backend answers them.
  const wsDefaults = () => ({ enabled: false, default_direct: 'all', default_group: 'all', default_channel: 'mentions',
    people: {}, keywords: [], dnd: null, sections: [], systems: {}, updated: 0 });
  const wsPrefs = () => (st.wsPrefs = Object.assign(wsDefaults(), st.wsPrefs || {}));
  const wsStamp = (old) => Math.max(Date.now(), (old || 0) + 1);
  const control = /[\u0000-\u001f\u007f-\u009f]/;
  const canPost = (c) => {
    if (!c) throw 'not found';
    if (!c.active) throw 'you are no longer in this conversation';
    if (c.archived) throw 'this conversation is archived (read-only); unarchive it to post';
  };
  const userId = (a) => /^[a-z0-9._-]+@[a-z0-9.-]+$/.test(a);
  const sysLine = (c, text) => push(c, { id: hex(16), from: '', body: '', ts: Date.now(), mine: false, system: text, reactions: {}, delivered: {}, read_by: {} });
  const keysChangedFor = (ct) => Object.values(ct.devices || {}).some((d) => d && d.changed_to);
  Object.assign(handlers, {
    ws_prefs: () => wsPrefs(),
    ws_set_prefs: (a) => {
      const p = Object.assign(wsDefaults(), a.prefs);
      const keywords = [];
      for (const k of p.keywords.map((x) => String(x).trim().toLowerCase()).filter((x) => x)) {
        if ([...k].length > 64 || control.test(k)) throw 'keywords are 1..64 characters';
        if (!keywords.includes(k)) keywords.push(k);
      }
      if (keywords.length > 50) throw 'at most 50 keywords';
      const sections = [];
      for (const x of p.sections.map((y) => String(y).trim())) {
        if (!x || [...x].length > 40 || control.test(x)) throw 'section names are 1..40 characters';
        if (!sections.includes(x)) sections.push(x);
      }
      if (sections.length > 50) throw 'at most 50 sections';
      if (p.dnd) {
        if (p.dnd.start_min > 1439 || p.dnd.end_min > 1439) throw 'do-not-disturb times are minutes 0..1439';
        p.dnd = { start_min: p.dnd.start_min, end_min: p.dnd.end_min, except: [...new Set(p.dnd.except || [])].sort().slice(0, 2000) };
      }
      const old = wsPrefs();
      const systems = {};
      for (const acct of Object.keys(p.systems).sort().slice(0, 200)) {
        if (!old.systems[acct]) throw acct + ' is not an allowed system; verify it and use grant_system';
        systems[acct] = { granted: old.systems[acct].granted, label: p.systems[acct].label, notify: p.systems[acct].notify !== false };
      }
      st.wsPrefs = { ...p, keywords, sections, dnd: p.dnd || null, systems, updated: wsStamp(old.updated) };
      return null;
    },
    send_rich: (a) => {
      if (a.mentions.length > 50) throw 'at most 50 mentions';
      const mentions = [];
      for (const m of a.mentions) {
        const n = String(m).trim().toLowerCase();
        if (!(n === '*' || userId(n) || /^@[a-z0-9._-]{1,32}$/.test(n))) throw m + ' is not user@home or *';
        if (!mentions.includes(n)) mentions.push(n);
      }
      for (const g of mentions.filter((m) => m.startsWith('@'))) {
        const members = ((st.groups || {})[a.conversation] || {})[g.slice(1)];
        if (!members) throw 'there is no user group ' + g + ' here';
        const add = members.filter((x) => !mentions.includes(x));
        if (mentions.length + add.length <= 50) mentions.push(...add);
      }
      if (!a.text.trim() || new TextEncoder().encode(a.text).length > 16384) throw 'messages are 1..16384 bytes';
      let root = null;
      if (a.thread) {
        const t = find(a.conversation, a.thread);
        if (!t) throw 'not found';
        if (t.system) throw 'system lines have no thread';
        root = t.thread || a.thread;
      }
      canPost(conv(a.conversation));
      const target = a.replyTo || root;
      const r = target ? find(a.conversation, target) : null;
      if (root) { const rm = find(a.conversation, root); if (rm) rm.replies = (rm.replies || 0) + 1; }
      return push(a.conversation, mine({ body: a.text, thread: root, mentions, reply: r ? { id: r.id, from: shortAccount(r.from), preview: r.body } : null }));
    },
    thread_messages: (a) => {
      const list = st.messages[a.conversation] || [];
      const rootMsg = list.filter((m) => m.id === a.root);
      const replies = list.filter((m) => m.thread === a.root && m.id !== a.root).sort((x, y) => x.ts - y.ts);
      return [...rootMsg, ...replies];
    },
    pinned_messages: (a) => {
      const c = conv(a.conversation);
      if (!c) return [];
      return (c.pins || []).map((id) => find(a.conversation, id)).filter((m) => m);
    },
    pin: (a) => {
      const c = conv(a.conversation);
      canPost(c);
      const m = find(a.conversation, a.message);
      if (!m || m.system) throw 'not found';
      c.pins = (c.pins || []).filter((id) => id !== m.id);
      if (a.on) c.pins.push(m.id);
      sysLine(a.conversation, 'You ' + (a.on ? 'pinned' : 'unpinned') + ' a message' + (m.body ? ': “' + m.body.slice(0, 60) + '”' : ''));
      return null;
    },
    // workspace mode: archiving, naming, members, systems, task answers and task trees
    conv_set_archived: (a) => {
      const c = conv(a.conversation);
      if (!c) throw 'not found';
      if (!c.active) throw 'you are no longer in this conversation';
      if (c.archived !== a.archived) sysLine(a.conversation, 'You ' + (a.archived ? 'archived' : 'unarchived') + (c.kind === 'channel' ? ' the channel' : ' the conversation'));
      c.archived = a.archived;
      return null;
    },
    channel_create: (a) => {
      const name = String(a.name).trim().replace(/^#+/, '').trim();
      if (!name || [...name].length > 80 || control.test(name)) throw 'names are 1..80 characters';
      const topic = String(a.topic).trim();
      if ([...topic].length > 250 || control.test(topic)) throw 'topics are at most 250 characters';
      const accounts = [];
      for (const x of a.accounts) {
        const n = String(x).trim().toLowerCase();
        if (!userId(n)) throw String(x).trim() + ' is not user@home';
        if (n !== st.account && !accounts.includes(n)) accounts.push(n);
      }
      if (!accounts.length) throw 'add at least one other person';
      const id = 'd' + (st.convs.length + 1).toString(16).padStart(31, '0');
      st.convs.unshift({ id, title: name, topic, members: [st.account, ...accounts].sort(), unread: 0, mentions: 0, alert: null, active: true, ttl: null, kind: 'channel', archived: false, prefs: { hidden: false }, pins: [], last_ts: Date.now() });
      st.messages[id] = [];
      return id;
    },
    conv_rename: (a) => {
      const title = String(a.title).trim().replace(/^#+/, '').trim();
      if (!title || [...title].length > 80 || control.test(title)) throw 'names are 1..80 characters';
      const c = conv(a.conversation);
      canPost(c);
      if (c.title !== title) sysLine(c.id, 'You renamed ' + (c.kind === 'channel' ? 'the channel to #' : 'the conversation to ') + title);
      c.title = title;
      return null;
    },
    conv_set_topic: (a) => {
      const topic = String(a.topic).trim();
      if ([...topic].length > 250 || control.test(topic)) throw 'topics are at most 250 characters';
      const c = conv(a.conversation);
      canPost(c);
      if ((c.topic || '') !== topic) sysLine(c.id, topic ? 'You set the topic: ' + topic : 'You cleared the topic');
      c.topic = topic;
      return null;
    },
    remove_members: (a) => {
      if (!a.accounts.length) throw 'choose someone to remove';
      const c = conv(a.conversation);
      if (!c) throw 'not found';
      if (!c.active) throw 'you are no longer in this conversation';
      const want = new Set();
      for (const x of a.accounts) {
        const n = String(x).trim().toLowerCase();
        if (!userId(n)) throw String(x).trim() + ' is not user@home';
        if (n === st.account) throw 'to remove yourself, leave the conversation';
        want.add(n);
      }
      const gone = [...want].filter((x) => c.members.includes(x)).sort();
      if (!gone.length) throw 'none of them is in this conversation';
      c.members = c.members.filter((x) => !gone.includes(x));
      sysLine(c.id, 'You removed ' + gone.join(', '));
      return null;
    },
    grant_system: (a) => {
      const acct = String(a.account).trim().toLowerCase();
      if (!userId(acct)) throw String(a.account).trim() + ' is not user@home';
      if (acct === st.account) throw 'this is your own account';
      const ct = st.contacts.find((x) => x.account === acct);
      if (!ct) throw 'security: compare safety numbers with ' + acct + ' first (no conversation with it yet)';
      if (keysChangedFor(ct)) throw acct + '\'s keys changed; compare safety numbers, then accept the change to keep messaging';
      if (!ct.verified) throw 'security: compare safety numbers with ' + acct + ' and mark it verified first';
      const p = wsPrefs();
      let label = [...String(a.label).trim().replace(/[\u0000-\u001f\u007f-\u009f]/g, '')].slice(0, 40).join('');
      if (!label) label = acct;
      if (!p.systems[acct] && Object.keys(p.systems).length >= 200) throw 'at most 200 systems';
      p.systems = { ...p.systems, [acct]: { granted: Date.now(), label, notify: true } };
      p.updated = wsStamp(p.updated);
      return null;
    },
    revoke_system: (a) => {
      const acct = String(a.account).trim().toLowerCase();
      const p = wsPrefs();
      if (!p.systems[acct]) return null;
      p.systems = { ...p.systems };
      delete p.systems[acct];
      p.updated = wsStamp(p.updated);
      return null;
    },
    answer_request: (a) => {
      const note = a.note === undefined || a.note === null || !String(a.note).trim() ? null : String(a.note).trim();
      const c = conv(a.conversation);
      const m = c ? find(a.conversation, a.request) : null;
      if (!m) throw 'not found';
      if (!m.request) throw 'that message is not a task request';
      if (!m.mine) {
        const sender = shortAccount(m.from);
        const grant = wsPrefs().systems[sender];
        const ct = st.contacts.find((x) => x.account === sender);
        if (!grant) throw 'security: ' + sender + ' is not an allowed system';
        if (ct && keysChangedFor(ct)) throw 'security: ' + sender + '\'s keys changed: compare safety numbers and verify them again to answer';
        if (!ct || !ct.verified) throw 'security: ' + sender + ' is not verified on this device: compare safety numbers to answer';
      }
      if (m.answer) throw 'this request was already answered (' + m.answer.key + ')';
      const now = Date.now();
      if (m.request.expires && m.request.expires < now) throw 'this request has expired';
      const long = note !== null && [...note].length > 1000;
      const ok = !long && (a.key === 'text' && m.request.free_text ? note !== null : m.request.options.some((o) => o.key === a.key));
      if (!ok) throw a.key === 'text' && m.request.free_text ? 'a typed answer is 1..1000 characters' : a.key + ' is not an answer to this request';
      canPost(c);
      m.answer = { by: st.account + '/desktop-abc123', key: a.key, note, ts: now };
      return null;
    },
    task_tree: (a) => ((st.trees || {})[a.conversation] || null),
  });
  // The calls table and the keys of its epochs.
  const copy = (v) => JSON.parse(JSON.stringify(v));
  const myDev = () => st.account + '/desktop-abc123';
  const callEntries = () => (st.callTable = st.callTable || []);
  const callEntry = (id) => callEntries().find((e) => e.record.id === id);
  const inCall = () => callEntries().some((e) => e.record.state === 'outgoing' || e.record.state === 'active');
  const randomBase = () => btoa(String.fromCharCode(...crypto.getRandomValues(new Uint8Array(32))));
  const KEY_LABEL = 'zolt call frame key v1';
  const VERIFY_LABEL = 'zolt call verify v1';
  const hkdf = async (base, info) => {
    const material = await crypto.subtle.importKey('raw', bytesOf(base), 'HKDF', false, ['deriveBits']);
    return new Uint8Array(await crypto.subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(32), info }, material, 256));
  };
  const labelled = (label, pid) => new TextEncoder().encode(label + '\0' + pid);
  const frameKeys = async (e, requested) => {
    const epochs = e.epochs.slice().sort((x, y) => x.epoch - y.epoch);
    if (!epochs.length) throw 'protocol: no key yet';
    const newest = epochs[epochs.length - 1];
    const send = epochs.length === 1 || Date.now() - newest.created_ms >= 500 ? newest : epochs[epochs.length - 2];
    const pids = [];
    for (const p of [...(requested || []), e.pid, ...e.record.participants.map((x) => x.pid)]) if (!pids.includes(p)) pids.push(p);
    const keys = [];
    for (const ep of epochs) {
      for (const pid of pids) keys.push({ pid, index: ep.epoch % 16, key: btoa(String.fromCharCode(...await hkdf(ep.base, labelled(KEY_LABEL, pid)))) });
    }
    const v = await hkdf(newest.base, new TextEncoder().encode(VERIFY_LABEL + '\0'));
    const n = new DataView(v.buffer).getBigUint64(0) % 1000000000000n;
    const d = n.toString().padStart(12, '0');
    return { epoch: newest.epoch, send_index: send.epoch % 16, keys, verify: d.slice(0, 4) + ' ' + d.slice(4, 8) + ' ' + d.slice(8) };
  };
  const join = async (e) => ({ call: copy(e.record), url: st.callUrl || 'wss://call.zolt.example', token: 'token-' + e.pid, pid: e.pid, keys: await frameKeys(e, []) });
  const fmtCallDur = (ms) => (ms < 60000 ? Math.floor(ms / 1000) + 's' : ms < 3600000 ? Math.floor(ms / 60000) + 'm ' + String(Math.floor(ms / 1000) % 60).padStart(2, '0') + 's'
    : Math.floor(ms / 3600000) + 'h ' + String(Math.floor(ms / 60000) % 60).padStart(2, '0') + 'm');
  const callLine = (e, text) => {
    const m = { id: hex(16), from: 'system@zolt.example/calls', body: text, ts: Date.now(), system: text };
    push(e.record.conversation, m);
    return { kind: 'message', conversation: e.record.conversation, message: m };
  };
  const LINES = { busy: '{}: busy', removed: '{} ended: you left this conversation', declined: '{} declined', no_answer: '{}: no answer',
    cancelled: '{} cancelled', answered_elsewhere: '{} answered on another device', declined_elsewhere: '{} declined on another device' };
  const finishCall = (e, reason) => {
    const r = e.record;
    if (r.state === 'ended') return [];
    const out = [];
    const mineRec = r.recording.some((x) => x.device === myDev());
    Object.assign(r, { state: 'ended', reason, recording: [] });
    if (mineRec) out.push(callLine(e, 'You stopped recording the call'));
    const kind = r.video ? 'Video call' : 'Voice call';
    const line = r.connected_at ? kind + ' · ' + fmtCallDur(Math.max(0, Date.now() - r.connected_at))
      : reason === 'missed' ? 'Missed ' + kind.toLowerCase() : (LINES[reason] || '{} ended').replace('{}', kind);
    out.push(callLine(e, line));
    out.push({ kind: 'call', call: copy(r) });
    return out;
  };
  const vcamStatus = () => ({ supported: true, on: false, applied: false, sources: [], ...(st.vcam || {}) });
  const RECORDING_TYPES = { 'video/webm': 'webm', 'audio/webm': 'weba', 'video/mp4': 'mp4', 'audio/mp4': 'm4a', 'audio/ogg': 'ogg' };
  const recType = (t) => { const k = String(t).split(';')[0].trim().toLowerCase(); return RECORDING_TYPES[k] ? k : null; };
  // Commands of the catalogue's not-yet list: the dispatcher answers them with its not-yet text,
  // and so does the fake, unless a test names them in `fake.built` to drive the page's paths that
  // wait for them. Binary answers are handed over as bytes.
  const later = {
    send_message: (a) => {
      if (utf8Length(a.text) > 16384 || isBlank(a.text)) throw 'messages are 1..16384 bytes';
      mayPost(a.conversation);
      if (st.offline) queue({ conversation: a.conversation, text: a.text });
      const r = a.replyTo ? find(a.conversation, a.replyTo) : null;
      return push(a.conversation, mine({ body: a.text, reply: r ? { id: r.id, from: shortAccount(r.from), preview: r.body } : null }));
    },
    react: (a) => {
      if (a.emoji !== null && a.emoji !== undefined && !validReaction(a.emoji)) throw 'not an emoji';
      mayPost(a.conversation);
      const m = find(a.conversation, a.id);
      if (!m || m.system) throw 'not found';
      m.reactions = m.reactions || {};
      if (a.emoji === null || a.emoji === undefined) delete m.reactions[st.account];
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
      // still unreachable (`st.offline`, or `st.outboxDown` for the retry alone): the item stays
      // for another try, with the reason, and the answer is false
      const down = st.offline || st.outboxDown;
      if (down) { r.tries = (r.tries || 0) + 1; r.error = down; r.code = codeOf(down); return false; }
      // refused for good (`st.outboxRefused`): a text stays, failed, with the refusal
      if (st.outboxRefused) {
        if (!r.name) { r.failed = true; r.error = st.outboxRefused; r.code = 'server'; } else st.outbox = st.outbox.filter((x) => x !== r);
        throw { code: 'server', text: st.outboxRefused };
      }
      st.outbox = st.outbox.filter((x) => x !== r);
      if (r.name) {
        const attRow = { id: hex(64), key: '', digest: hex(64), name: r.name, mime: r.mime || 'application/octet-stream', size: r.size || 0, ct: (r.size || 0) + 43, expires: 0, downloaded: true, owner: true };
        push(r.conversation, mine({ id: r.id, body: previewText(attRow), att: attRow }));
      } else push(r.conversation, mine({ id: r.id, body: r.text || '' }));
      return true;
    },
    attachment_pick: () => (st.picks && st.picks.length ? st.picks.shift() : null),
    attachment_stage_bytes: (a) => {
      if (Math.floor(a.data.length / 4) * 3 > 31457280 + 3) throw 'paste a smaller file, or attach it with the file picker';
      if (!canonicalB64(a.data)) throw 'bad data';
      const size = bytesOf(a.data).length;
      if (!size) throw 'that file is empty';
      if (size > 31457280) throw 'paste a smaller file, or attach it with the file picker';
      const name = safeFileName(a.name);
      const mime = cleanMime(a.mime === '' ? mimeFromName(a.name) : a.mime);
      const token = hex(32);
      st.stagedFiles = st.stagedFiles || {};
      st.stagedFiles[token] = { name, mime, data: a.data };
      return { token, name, mime, size };
    },
    attachment_staged_read: (a) => {
      const f = (st.stagedFiles || {})[a.token];
      if (!f) throw NOT_STAGED;
      return { bytes: bytesOf(f.data).slice(a.offset, a.offset + Math.min(a.len, 4194304)) };
    },
    attachment_unstage: (a) => { if (st.stagedFiles) delete st.stagedFiles[a.token]; return null; },
    attachment_send: (a) => {
      const f = (st.stagedFiles || {})[a.token];
      if (!f) throw NOT_STAGED;
      for (const b of [a.thumb, a.wave]) if (b && !canonicalB64(b)) throw 'bad data';
      const size = bytesOf(f.data).length;
      mayPost(a.conversation);
      if (st.offline) queue({ conversation: a.conversation, name: f.name, mime: f.mime, size });
      progress(a.tag, 'up', size);
      const id = hex(64);
      st.files = st.files || {};
      st.files[id] = f.data;
      if (!a.keep) delete st.stagedFiles[a.token];
      const r = a.replyTo ? find(a.conversation, a.replyTo) : null;
      // the answer carries no file key, as the dispatcher's never does
      const attRow = { id, key: '', digest: 'd', name: f.name, mime: f.mime, size, ct: size + 100, thumb: a.thumb, w: a.w, h: a.h, dur: a.dur, caption: a.caption, note: a.note, wave: a.wave, expires: 0, downloaded: true, owner: true };
      return push(a.conversation, mine({
        body: previewText(attRow),
        reply: r ? { id: r.id, from: shortAccount(r.from), preview: r.body } : null,
        att: attRow,
      }));
    },
    attachment_fetch: (a) => {
      const m = find(a.conversation, a.id);
      if (!m || !m.att) throw 'not found';
      if (!(st.files || {})[m.att.id]) throw 'not found';
      // A copy already here is not fetched again, and reports no progress.
      if (!m.att.downloaded && !fetched.has(m.att.id)) progress('dl-' + m.id, 'down', m.att.ct);
      fetched.add(m.att.id);
      return null;
    },
    // a conversation's file reads once it is in the store: its own, or fetched
    attachment_read: (a) => {
      const m = find(a.conversation, a.id);
      if (!m || !m.att) throw 'not found';
      if (!(st.files || {})[m.att.id] || !(m.att.downloaded || fetched.has(m.att.id))) throw NOT_DOWNLOADED;
      return { bytes: fileBytes(st.files[m.att.id]).slice(a.offset, a.offset + Math.min(a.len, 4194304)) };
    },
    saved_attachment_read: (a) => {
      const it = (st.saved || []).find((x) => x.message.id === a.id);
      if (!it || !it.message.att) throw 'not found';
      if (!(st.files || {})[it.message.att.id]) throw NOT_DOWNLOADED;
      return { bytes: bytesOf(st.files[it.message.att.id]).slice(a.offset, a.offset + Math.min(a.len, 4194304)) };
    },
    // media URLs: the real one serves the plaintext under the page's origin with ranges; an
    // object URL of the same bytes stands in here
    attachment_media_url: (a) => {
      if (a.saved) {
        const it = (st.saved || []).find((x) => x.message.id === a.id);
        if (!it || !it.message.att) throw 'not found';
        if (!(st.files || {})[it.message.att.id]) throw NOT_DOWNLOADED;
        return URL.createObjectURL(new Blob([bytesOf(st.files[it.message.att.id])], { type: it.message.att.mime }));
      }
      const m = find(a.conversation, a.id);
      if (!m || !m.att) throw 'not found';
      if (!fetched.has(m.att.id) || !(st.files || {})[m.att.id]) throw NOT_DOWNLOADED;
      return URL.createObjectURL(new Blob([bytesOf(st.files[m.att.id])], { type: m.att.mime }));
    },
    attachment_save: (a) => (st.saveCancel ? null : 'Saved to /home/alice/Downloads/' + a.name),
    // this system has no Share UI: a share fails at once, unless a test gives it one (`st.shareUi`)
    attachment_share: () => { if (!st.shareUi) throw 'the share UI did not open'; return 'share-ui'; },
    share_ui_available: () => st.shareUi === true,
    clipboard_files: () => {
      if (!st.clipboardShare) return 0;
      st.share = st.clipboardShare;
      st.clipboardShare = null;
      setTimeout(() => fake.emit('zolt://share', null), 0);
      return st.share.items.length;
    },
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
    // calls: the table in `st.callTable` (entries {record, pid, epochs [{epoch, base (base64 of 32
    // bytes), created_ms}], removed}), the conference answer in `st.callUrl`, the virtual-camera
    // setting in `st.vcam` and the recordings in `st.rec`; keys as the backend derives them from
    // each epoch's base secret (HKDF-SHA256 over the pid's text)
    call_report_support: () => null,
    call_engine: () => ({ available: false, install: [] }),
    call_debug: () => null,
    call_report_stats: () => null,
    call_take_pending: () => null,
    call_audio_session: () => null,
    calls: () => callEntries().map((e) => e.record),
    call_start: async (a) => {
      const c = conv(a.conversation);
      if (!c) throw 'not found';
      if (!c.active) throw 'you are no longer in this conversation';
      if (inCall()) throw 'you are already in a call';
      const now = Date.now();
      const pid = hex(32);
      const record = {
        id: hex(32), conversation: c.id, title: c.title || '', video: !!a.video, group: new Set(c.members).size > 2,
        state: 'outgoing', reason: null, initiator: myDev(),
        participants: [{ pid, device: myDev(), account: st.account, rec_notice: true }],
        ring_until: now + 45000, connected_at: 0, recording: [],
      };
      const e = { record, pid, epochs: [{ epoch: st.callEpoch ?? 1, base: randomBase(), created_ms: now - 1000 }] };
      if (st.callTokenFail) throw st.callTokenFail;
      callEntries().push(e);
      return join(e);
    },
    call_accept: async (a) => {
      if (inCall()) throw 'you are already in a call';
      const e = callEntry(a.call);
      if (!e) throw 'not found';
      if (e.record.state !== 'ringing') throw 'this call is no longer ringing';
      if (st.callTokenFail) throw st.callTokenFail;
      Object.assign(e.record, { state: 'active', connected_at: Date.now() });
      e.record.participants.push({ pid: e.pid, device: myDev(), account: st.account, rec_notice: true });
      return join(e);
    },
    call_decline: (a) => {
      const e = callEntry(a.call);
      if (!e) throw 'not found';
      if (e.record.state !== 'ringing') throw 'this call is no longer ringing';
      return finishCall(e, 'declined');
    },
    call_hangup: (a) => {
      const e = callEntry(a.call);
      if (!e || e.record.state === 'ended') return [];
      const out = [];
      if (e.record.recording.some((r) => r.device === myDev())) {
        e.record.recording = e.record.recording.filter((r) => r.device !== myDev());
        out.push(callLine(e, 'You stopped recording the call'));
      }
      return out.concat(finishCall(e, e.record.state === 'outgoing' ? 'cancelled' : 'hangup'));
    },
    calls_tick: () => {
      const now = Date.now();
      const out = [];
      for (const e of callEntries()) {
        const r = e.record;
        if (r.state === 'ringing' && now > r.ring_until) out.push(...finishCall(e, 'missed'));
        else if (r.state === 'outgoing' && now > r.ring_until) out.push(...finishCall(e, 'no_answer'));
      }
      return out;
    },
    call_keys: async (a) => {
      const e = callEntry(a.call);
      if (!e) throw 'not found';
      if (e.record.state === 'ended') throw 'the call has ended';
      if (e.removed) { finishCall(e, 'removed'); throw 'you are no longer in this conversation'; }
      return frameKeys(e, a.pids);
    },
    calls_vcam: () => vcamStatus(),
    calls_set_vcam: (a) => {
      st.vcam = { ...vcamStatus(), on: !!a.on };
      // the program restarts: no answer reaches the page
      if (a.restart) { st.vcamRestarted = true; return new Promise(() => {}); }
      return vcamStatus();
    },
    call_rec_start: (a) => {
      const mime = recType(a.mime);
      if (!mime) throw 'ZOLT can\'t store recordings of type ' + a.mime;
      const rec = (st.rec = st.rec || {});
      if (rec.active && callEntry(rec.active.call) && callEntry(rec.active.call).record.state !== 'ended') throw 'a recording is already running';
      if (rec.refuse) throw rec.refuse;
      const e = callEntry(a.call);
      if (!e) throw 'not found';
      e.record.recording.push({ device: myDev(), account: st.account });
      const events = [{ kind: 'call', call: copy(e.record) }];
      rec.active = { token: hex(32), call: a.call, mime, chunks: [] };
      fake.emit('zolt://events', events);
      return { token: rec.active.token, mime, events };
    },
    call_rec_chunk: (body, options) => {
      if (!(body instanceof Uint8Array || body instanceof ArrayBuffer)) throw 'recording chunks are sent as raw bytes';
      const bytes = new Uint8Array(body);
      if (bytes.length > 8388608) throw 'recording chunk larger than 8 MiB';
      const token = String(((options || {}).headers || {})['x-rec-token'] || '');
      const rec = st.rec || {};
      if (!rec.active || rec.active.token !== token) throw 'no such recording';
      if (rec.chunkFail && rec.active.chunks.length >= rec.chunkFail.after) throw rec.chunkFail.text;
      rec.active.chunks.push(Array.from(bytes));
      return null;
    },
    call_rec_finish: (a) => {
      const rec = st.rec || {};
      if (!rec.active || rec.active.token !== a.token) throw 'no such recording';
      const r = rec.active;
      rec.active = null;
      const e = callEntry(r.call);
      if (e) {
        e.record.recording = e.record.recording.filter((x) => x.device !== myDev());
        fake.emit('zolt://events', [{ kind: 'call', call: copy(e.record) }]);
      }
      r.size = r.chunks.reduce((n, c) => n + c.length, 0);
      (rec.finished = rec.finished || {})[a.token] = r;
      return r.size;
    },
    call_rec_cancel: (a) => {
      const rec = st.rec || {};
      if (rec.active && rec.active.token === a.token) rec.active = null;
      else if (rec.finished) delete rec.finished[a.token];
      return null;
    },
    call_rec_save: (a) => {
      const rec = st.rec || {};
      const r = rec.finished && rec.finished[a.token];
      if (!r) throw 'no such recording';
      const next = (rec.saveAnswers || []).shift();
      if (next === 'cancel') return null;
      if (next) throw next;
      delete rec.finished[a.token];
      (rec.saved = rec.saved || []).push({ name: a.name, size: r.size, mime: r.mime });
      return 'Saved to /home/alice/Videos/' + a.name + '.' + RECORDING_TYPES[r.mime];
    },
  };
  // A stand-in whose command the dispatcher has built answers as a handler from then on.
  for (const name of Object.keys(later)) if (!notYet.has(name)) { handlers[name] = later[name]; delete later[name]; }
  const shortAccount = (d) => String(d || '').split('/')[0];
  fake.built = new Set();
  // Built commands a test names here answer with the not-yet text, as a backend without them would.
  fake.withhold = new Set();
  fake.later = Object.keys(later);
  fake.handled = Object.keys(handlers);
  // A failure as the dispatcher answers it, {code, text} read as its text. A handler throws the
  // text the backend shows, whose code is its client error's kind as that kind displays, or
  // {code, text} for a code no display tells (a test's `fake.fail` too).
  const codes = new Set(catalogue.failure_codes);
  const KINDS = [[/^network: /, 'network'], [/^not authorized: /, 'not_authorized'], [/^server error \d+: /, 'server'],
    [/^conflict: /, 'conflict'], [/^not found$/, 'not_found'], [/^protocol: /, 'protocol'], [/^security: /, 'security'],
    [/'s keys changed; compare safety numbers, then accept the change to keep messaging$/, 'key_changed'],
    [/^crypto: /, 'crypto'], [/^storage: /, 'storage'], [/^queued: /, 'queued'], [/^invalid args /, 'invalid_args']];
  const failure = (e) => {
    let code;
    let text;
    if (e && typeof e === 'object' && typeof e.code === 'string') ({ code, text } = e);
    else {
      text = e && typeof e === 'object' && 'message' in e ? e.message : String(e);
      const kind = KINDS.find(([re]) => re.test(text));
      code = kind ? kind[1] : 'invalid';
    }
    if (!codes.has(code)) { text = 'the fake backend failed with the code ' + code + ', which the dispatcher never gives'; code = 'invalid'; }
    text = String(text);
    return Object.freeze(Object.defineProperty({ code, text }, 'toString', { value: () => text }));
  };
  // A JSON answer as the page receives it; a binary one as its bytes.
  const answerOf = (v) => (v && v.bytes instanceof Uint8Array ? v.bytes.slice().buffer : JSON.parse(JSON.stringify(v ?? null)));
  // What a call answers, or the failure (a text or {code, text}) it rejects with.
  function answer(cmd, args, options) {
    // A raw body (a recording chunk) is kept as its length and headers; its bytes reach the handler.
    const raw = args instanceof Uint8Array || args instanceof ArrayBuffer;
    fake.calls.push({ cmd, args: raw ? { bytes: new Uint8Array(args).length, headers: (options || {}).headers || {} } : JSON.parse(JSON.stringify(args || {})), t: Date.now() });
    if (fake.withhold.has(cmd) || (notYet.has(cmd) && !(fake.built.has(cmd) && later[cmd]))) return Promise.reject({ code: 'not_yet', text: catalogue.not_yet_text.replace('{}', cmd) });
    if (!known.has(cmd) && !notYet.has(cmd)) return Promise.reject({ code: 'unknown_command', text: 'Command ' + cmd + ' not found' });
    if (loneSurrogate(args)) return Promise.reject('invalid args for command `' + cmd + '`: parse error: invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF');
    if (fake.fail[cmd]) { const t = fake.fail[cmd]; delete fake.fail[cmd]; return Promise.reject(t); }
    const h = handlers[cmd] || later[cmd];
    if (!h) return Promise.reject('the fake backend does not answer ' + cmd);
    if (fake.failSent[cmd]) {
      const t = fake.failSent[cmd];
      delete fake.failSent[cmd];
      try { h(args || {}, options); } catch (e) { return Promise.reject(e); }
      return Promise.reject(t);
    }
    const run = () => { const v = h(raw ? args : args || {}, options); return v && typeof v.then === 'function' ? v.then(answerOf) : answerOf(v); };
    if (fake.hold[cmd]) {
      const read = fake.hold[cmd] === 'read' ? new Promise((r) => r(run())) : null;
      return new Promise((resolve, reject) => {
        fake.held.push({ cmd, answer: () => { try { Promise.resolve(read || run()).then(resolve, reject); } catch (e) { reject(e); } } });
      });
    }
    try { return Promise.resolve(run()); } catch (e) { return Promise.reject(e); }
  }
  window.__fake = fake;
  window.__ZOLT__ = Object.freeze({
    invoke(cmd, args, options) {
      return answer(cmd, args, options).catch((e) => Promise.reject(failure(e)));
    },
    // Raw bytes with their request headers, as the shell's bridge carries a recording chunk.
    invokeRaw(cmd, bytes, headers) {
      return window.__ZOLT__.invoke(cmd, bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes), { headers: headers || {} });
    },
    listen(name, handler) {
      (fake.listeners[name] = fake.listeners[name] || []).push(handler);
      return () => {};
    },
    message(text) {
      fake.alerts.push(text);
      return Promise.resolve(true);
    },
  });
  window.alert = (t) => { window.__ZOLT__.message(t, 'alert'); };
})(__SEED__, __CATALOGUE__);
