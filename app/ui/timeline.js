// The open chat's window: the run of its messages the page holds, read a page at a time, and how it
// changes. It draws nothing: it opens a conversation at its newest page or around a message, pages
// older and newer (one request at a time each way), lets go of rows beyond the kept window at
// either end, patches rows by id, takes live messages and follows the end, and says each change to
// its listeners (rows put in at an end, drawn again or let go; the live end reached or left), who
// draw it. A request in a direction ends once its rows are drawn, so the next one starts from them.
import { invoke } from './backend.js';

/** @typedef {Zolt.Message} Message */
/** @typedef {Zolt.TimelineEnd} End */
/** @typedef {Zolt.TimelineChange} Change */
/** @typedef {(args: Zolt.Args<'messages'>) => Promise<Message[]>} Read */
/** @typedef {(end: End, excess: number) => number} Far how many rows at `end`, up to about `excess`, are out of the person's sight */

// A chat opens with its newest page; older and newer pages are read as the person goes there.
const CHAT_PAGE = 50;
// The window holds a few pages at most: past them, rows at the other end from the page just read
// go (those out of sight), read again when the person goes back to them.
const KEEP_ROWS = 5 * CHAT_PAGE;

/** @type {Read} */
const readMessages = (args) => invoke('messages', args);

/** @param {unknown} e */
function notFound(e) {
  return !!e && typeof e === 'object' && /** @type {{ code?: unknown }} */ (e).code === 'not_found';
}

/** @param {unknown} list @returns {Message[]} */
function messagesOf(list) {
  return Array.isArray(list) ? list.filter((m) => m && typeof m === 'object' && typeof m.id === 'string' && m.id) : [];
}

export class Timeline {
  /** @param {{ read?: Read, page?: number, keep?: number, far?: Far }} [options] */
  constructor(options = {}) {
    this.read = options.read || readMessages;
    this.page = options.page || CHAT_PAGE;
    this.keep = options.keep || KEEP_ROWS;
    /** @type {Far | null} */
    this.far = options.far || null;
    /** @type {string | null} the conversation the window is of */
    this.conv = null;
    /** @type {Message[]} the window, oldest first */
    this.rows = [];
    /** @type {Map<string, string>} id -> the row as last said, as JSON */
    this.said = new Map();
    // Whether older messages may be stored before the first row.
    this.olderLeft = false;
    // Whether the window holds the chat's newest message: new ones join it as they come.
    this.atLiveEnd = true;
    // New messages that came while the person was away from the end.
    this.missed = 0;
    // The view follows the newest message: it stays in sight as rows come and grow.
    this.following = false;
    this.gen = 0;   // a window opened anew drops the pages asked for the one before
    this.seq = 0;   // the last opening asked for
    /** @type {{ older: Promise<boolean> | null, newer: Promise<boolean> | null }} the request of each direction, while it runs */
    this.pending = { older: null, newer: null };
    // A direction whose read failed is asked again only once the window is opened anew.
    this.failed = { older: false, newer: false };
    /** @type {Promise<void>} settled once the last opening is drawn */
    this.opened = Promise.resolve();
    /** @type {Array<(change: Change) => unknown>} */
    this.listeners = [];
  }

  // `fn` is told every change; a promise it answers is waited for before the request that made the
  // change ends.
  /** @param {(change: Change) => unknown} fn @returns {() => void} */
  onChange(fn) {
    this.listeners.push(fn);
    return () => { this.listeners = this.listeners.filter((f) => f !== fn); };
  }

  /** @param {Change} change @returns {Promise<void>} */
  emit(change) {
    const waits = [];
    for (const fn of [...this.listeners]) {
      const answer = fn(change);
      if (answer && typeof (/** @type {PromiseLike<unknown>} */ (answer)).then === 'function') waits.push(/** @type {PromiseLike<unknown>} */ (answer));
    }
    return waits.length ? Promise.all(waits).then(() => {}) : Promise.resolve();
  }

  /** @param {string} id */
  has(id) {
    return this.said.has(id);
  }

  /** @param {string} id @returns {Message | null} */
  get(id) {
    if (!this.said.has(id)) return null;
    return this.rows.find((m) => m.id === id) || null;
  }

  // Whether a request in that direction could bring rows: older ones stored before the first row,
  // or newer ones after the last while the window is away from the live end.
  /** @param {End} end */
  canPaginate(end) {
    if (!this.conv || !this.rows.length || this.failed[end]) return false;
    return end === 'older' ? this.olderLeft : !this.atLiveEnd;
  }

  // The window opened on `conv`: its newest page, or with `at` that message with a page above it
  // and a page below (read in one read); `offset` goes with the change, for where the view puts
  // it. Answers false when nothing was read (the window stays as it was), or the chat does not hold
  // `at`; true once it is drawn, or a later opening draws instead.
  /** @param {string} conv @param {{ at?: string | null, offset?: number | null }} [where] */
  async load(conv, { at = null, offset = null } = {}) {
    const seq = ++this.seq;
    /** @type {() => void} */
    let drawn = () => {};
    const was = this.opened;
    this.opened = new Promise((done) => { drawn = () => { void was.then(() => done()); }; });
    try {
      let list;
      try {
        list = at ? await this.read({ conversation: conv, around: at, limit: 2 * this.page + 1 })
          : await this.read({ conversation: conv, limit: this.page });
      } catch (_) {
        return false;
      }
      if (seq !== this.seq) return true;
      const rows = messagesOf(list);
      const i = at ? rows.findIndex((m) => m.id === at) : -1;
      if (at && i < 0) return false;
      this.start(conv, rows, at ? i >= this.page : rows.length === this.page, !at);
      await this.emit({ kind: 'reset', conv, rows: [...rows], at, offset });
      return true;
    } finally {
      drawn();
    }
  }

  // The window emptied: no conversation is open.
  close() {
    ++this.seq;
    this.start(null, [], false, true);
    this.following = false;
    void this.emit({ kind: 'reset', conv: null, rows: [], at: null, offset: null });
  }

  /** @param {string | null} conv @param {Message[]} rows @param {boolean} olderLeft @param {boolean} live */
  start(conv, rows, olderLeft, live) {
    this.gen++;
    this.conv = conv;
    this.rows = rows;
    this.said = new Map(rows.map((m) => [m.id, JSON.stringify(m)]));
    this.olderLeft = olderLeft;
    this.atLiveEnd = live;
    this.missed = 0;
    this.following = live;
    this.pending = { older: null, newer: null };
    this.failed = { older: false, newer: false };
  }

  // The next page in that direction, one request at a time: asked again while one runs, it answers
  // that one. A page shorter than asked for holds the chat's first message (older) or its newest
  // (newer: the window is at the live end again, unless a new message came while it was read).
  // Answers whether any row came.
  /** @param {End} end @returns {Promise<boolean>} */
  paginate(end) {
    const running = this.pending[end];
    if (running) return running;
    if (!this.canPaginate(end)) return Promise.resolve(false);
    const run = this.nextPage(end);
    this.pending[end] = run;
    const done = () => { if (this.pending[end] === run) this.pending[end] = null; };
    run.then(done, done);
    return run;
  }

  /** @param {End} end */
  async nextPage(end) {
    const gen = this.gen;
    const conv = /** @type {string} */ (this.conv);
    const older = end === 'older';
    const missed = this.missed;
    const limit = this.page;
    const readFrom = (/** @type {string} */ from) => this.read(older ? { conversation: conv, before: from, limit } : { conversation: conv, after: from, limit });
    const edge = (/** @type {number} */ k) => this.rows[older ? k : this.rows.length - 1 - k];
    let list = null;
    try {
      list = await readFrom(edge(0).id);
    } catch (e) {
      // The message the page was asked from is gone (deleted here): from the next one held.
      const next = gen === this.gen && notFound(e) ? edge(1) : null;
      if (next) { try { list = await readFrom(next.id); } catch (_) { list = null; } }
    }
    if (gen !== this.gen) return false;
    if (!Array.isArray(list)) {
      this.failed[end] = true;
      return false;
    }
    const fresh = messagesOf(list).filter((m) => !this.said.has(m.id));
    if (older) {
      this.olderLeft = list.length === limit;
      this.rows.unshift(...fresh);
    } else {
      this.rows.push(...fresh);
    }
    for (const m of fresh) this.said.set(m.id, JSON.stringify(m));
    await this.emit({ kind: 'insert', end, rows: fresh, live: false });
    if (gen !== this.gen) return false;
    if (!older && list.length < limit && this.missed === missed) {
      this.atLiveEnd = true;
      await this.emit({ kind: 'end', live: true });
    }
    this.trim(older ? 'newer' : 'older');
    return list.length > 0;
  }

  // Past the kept window, the rows at `end` that are out of sight go.
  /** @param {End} end */
  trim(end) {
    const excess = this.rows.length - this.keep;
    if (excess <= 0) return;
    const n = this.far ? this.far(end, excess) : excess;
    if (n > 0) this.unpaginate(end, n);
  }

  // `count` rows let go at `end`: the pages beyond are read again when the person goes back there.
  // Let go at the newer end, the window is away from the live end.
  /** @param {End} end @param {number} count */
  unpaginate(end, count) {
    const n = Math.max(0, Math.min(Math.floor(count), this.rows.length));
    if (!n) return;
    const gone = end === 'older' ? this.rows.splice(0, n) : this.rows.splice(this.rows.length - n, n);
    for (const m of gone) this.said.delete(m.id);
    const left = end === 'newer' && this.atLiveEnd;
    if (end === 'older') this.olderLeft = true;
    else {
      this.atLiveEnd = false;
      this.following = false;
    }
    void this.emit({ kind: 'drop', end, ids: gone.map((m) => m.id) });
    if (left) void this.emit({ kind: 'end', live: false });
  }

  // Rows not in the window any more (deleted, expired), wherever they are.
  /** @param {string[]} ids */
  remove(ids) {
    const gone = new Set(ids.filter((id) => this.said.has(id)));
    if (!gone.size) return;
    this.rows = this.rows.filter((m) => !gone.has(m.id));
    for (const id of gone) this.said.delete(id);
    void this.emit({ kind: 'drop', end: null, ids: [...gone] });
  }

  // The rows of `list` the window holds, taken in where they changed (all of them with `force`);
  // answers those that did.
  /** @param {Message[]} list @param {boolean} force */
  changed(list, force) {
    const out = [];
    for (const m of list) {
      if (!this.said.has(m.id)) continue;
      const json = JSON.stringify(m);
      if (!force && this.said.get(m.id) === json) continue;
      const i = this.rows.findIndex((r) => r.id === m.id);
      if (i < 0) continue;
      this.rows[i] = m;
      this.said.set(m.id, json);
      out.push(m);
    }
    return out;
  }

  // The rows `ids` names read again in one read, with the rows quoting them (an edit or a deletion
  // changes their quotes too): those changed are drawn again (all with `force`), those the chat no
  // longer holds go. A named message the window does not hold is left to the pages.
  /** @param {string[]} ids @param {{ force?: boolean }} [options] */
  async patch(ids, { force = false } = {}) {
    const conv = this.conv;
    const gen = this.gen;
    const named = [...new Set(ids.filter((id) => typeof id === 'string' && id))];
    if (!conv || !named.length) return;
    const asked = new Set(named);
    for (const m of this.rows) if (m.reply && asked.has(m.reply.id) && !asked.has(m.id)) named.push(m.id);
    let list;
    try {
      list = await this.read({ conversation: conv, ids: named });
    } catch (_) {
      return;
    }
    if (gen !== this.gen || !Array.isArray(list)) return;
    const got = messagesOf(list);
    const kept = new Set(got.map((m) => m.id));
    this.remove(named.filter((id) => !kept.has(id)));
    const changed = this.changed(got, force);
    if (changed.length) await this.emit({ kind: 'replace', rows: changed });
  }

  // The window brought up to date without reading the whole chat: at the live end the newest page
  // is read, and every held row it does not hold is asked for by id (away from the end, all are);
  // a held row neither answer holds goes, a changed one is drawn again, one of the newest page newer
  // than those held joins the end. With `newest` (after a send) the newest page alone, and of the
  // held rows only those it spans can go. Answers false when more than a page came that the window
  // does not hold: it is opened anew at the newest page then, not left with a gap.
  /** @param {{ newest?: boolean, force?: boolean }} [options] @returns {Promise<boolean>} */
  async sync({ newest = false, force = false } = {}) {
    const conv = this.conv;
    const gen = this.gen;
    if (!conv) return true;
    const live = this.atLiveEnd;
    const held = this.rows.map((m) => m.id);
    /** @type {Message[]} */
    let page = [];
    /** @type {Message[]} */
    let rest = [];
    try {
      if (live) page = messagesOf(await this.read({ conversation: conv, limit: this.page }));
      if (gen !== this.gen) return true;
      const inPage = new Set(page.map((m) => m.id));
      const others = newest && live ? [] : held.filter((id) => !inPage.has(id));
      if (others.length) rest = messagesOf(await this.read({ conversation: conv, ids: others }));
    } catch (_) {
      return true;
    }
    if (gen !== this.gen || live !== this.atLiveEnd) return true;
    const whole = page.length < this.page;
    const at = page.findIndex((m) => this.said.has(m.id));
    if (at < 0 && !whole && held.length) return false;
    const kept = new Set([...page, ...rest].map((m) => m.id));
    let first = 0;
    if (newest && !whole) {
      first = held.findIndex((id) => kept.has(id));
      if (first < 0) first = held.length;
    }
    this.remove(held.slice(first).filter((id) => !kept.has(id)));
    const changed = this.changed([...rest, ...page], force);
    if (changed.length) await this.emit({ kind: 'replace', rows: changed });
    if (gen !== this.gen) return true;
    const fresh = page.slice(Math.max(0, at)).filter((m) => !this.said.has(m.id));
    if (fresh.length && this.atLiveEnd) await this.append(fresh);
    return true;
  }

  /** @param {Message[]} list */
  append(list) {
    this.rows.push(...list);
    for (const m of list) this.said.set(m.id, JSON.stringify(m));
    const drawn = this.emit({ kind: 'insert', end: 'newer', rows: list, live: true });
    this.trim('older');
    return drawn;
  }

  // A message of the open chat that came now, or this device's own send answered (`own`): drawn
  // again when the window holds it; at the live end it joins the end (one's own brings the view
  // there); away from the end it is counted as missed (one's own is read with the newest page once
  // the person is back there). Answers what became of it.
  /** @param {Message} m @param {{ own?: boolean }} [options] @returns {'replaced' | 'drawn' | 'missed' | 'away'} */
  take(m, { own = false } = {}) {
    if (this.said.has(m.id)) {
      const changed = this.changed([m], false);
      if (changed.length) void this.emit({ kind: 'replace', rows: changed });
      if (own) this.follow(true);
      return 'replaced';
    }
    if (!this.atLiveEnd) {
      if (own) return 'away';
      this.missed++;
      void this.emit({ kind: 'missed', count: this.missed });
      return 'missed';
    }
    void this.append([m]);
    if (own) this.follow(true);
    else if (!this.following) {
      this.missed++;
      void this.emit({ kind: 'missed', count: this.missed });
    }
    return 'drawn';
  }

  // The view follows the newest message (`on`), or the person went away from it. Following is
  // possible only at the live end; there, what was missed is seen.
  /** @param {boolean} on */
  follow(on) {
    const now = on && this.atLiveEnd;
    if (now && this.missed) {
      this.missed = 0;
      void this.emit({ kind: 'missed', count: 0 });
    }
    if (now === this.following) return now;
    this.following = now;
    void this.emit({ kind: 'follow', on: now });
    return now;
  }
}
