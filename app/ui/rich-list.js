// The drawn list of the open chat (`#msgs`), the one place that changes it: it draws what the
// chat's timeline says changed with the rows the rich chat draws, keeps the message under the eye
// where it is (or the newest in sight while the timeline follows it), and keeps the keyboard on a
// shown message. Below the messages it holds what waits to be sent and the short notes.
import { $, announce, el } from './app.js';
import { transferBars } from './rich-base.js';
import { forgetUrl, idleWaiting } from './rich-media.js';

/** @typedef {Zolt.Message} Message */
/** @typedef {Zolt.TimelineChange} Change */
/** @typedef {Zolt.TimelineEnd} End */

// Messages drawn at once when a chat opens; the older ones follow in one step after that paint.
const CHAT_FIRST = 40;
// The older messages go into groups of this many, each skipped by the browser as one while it is
// off screen: a thousand skipped messages cost every frame and the opening's layout more than
// eighty groups do, and a small group is quick to lay out when it scrolls into view.
const CHAT_BLOCK = 12;
const MSG_GAP = 8;        // px between messages, as the list's style has it
const MSG_ESTIMATE = 52;  // px a message off screen is thought to take until it is drawn
// A jump lays out at once the messages this near the one it goes to, so it lands where it is put.
const AROUND_LAID = 12;
// A message off screen skips its style and layout until it scrolls into view, but while it waits
// it costs every frame a little, so scrolling a long chat took more than a frame's time. Once the
// chat is drawn its messages are laid out for good in the page's idle time, a few at a time and
// the newest first, while an idle period has time for it, not while the list moves, and not while
// pictures wait for their decrypted copies, which the person sees.
const LAY_OUT_STEP = 25;
const LAY_OUT_IDLE = 8;  // ms an idle period must still have for a step
// A page read while the list moves goes in a group at a time in idle time, the one nearest the eye
// first, so a page arriving as the person scrolls never takes a frame past its time.
const STILL = 200;       // ms since the list last moved: it stands still
const GROUP_IDLE = 4;    // ms an idle period must still have for a group
const GROUP_WAIT = 50;   // ms a group waits for an idle period at most
// Rows are let go only when they are more than this many screens out of view.
const FAR_SCREENS = 1;
// Within this many px of the end the view is at the end.
const AT_END = 4;
// A scroll this soon after the person moved the list up (a wheel, a key, a drag) is theirs.
const PERSON_MS = 600;
const UP_KEYS = new Set(['PageUp', 'ArrowUp', 'Home']);

// A message's own controls (its picture, reactions, Open, Save, Retry): reached with Tab from the
// message while it is the list's tab stop.
export const MSG_INNER = 'button, [tabindex]:not(li), a[href], video[controls], audio[controls]';

// The messages' rows: in the list itself (the newest) or in a group.
/** @param {Element} ol @returns {NodeListOf<HTMLElement>} */
export function messageRows(ol) {
  return ol.querySelectorAll(':scope > li[data-id], :scope > .blk > li[data-id]');
}

/** @param {Element} ol @param {string} id @returns {HTMLElement | null} */
export function messageRow(ol, id) {
  const is = '[data-id="' + CSS.escape(id) + '"]';
  return ol.querySelector(':scope > li' + is + ', :scope > .blk > li' + is);
}

// Whether a row is drawn where the person can see or reach it (workspace mode hides thread replies).
/** @param {HTMLElement} li */
export function shownRow(li) {
  return li.isConnected && getComputedStyle(li).display !== 'none';
}

// What the list holds of messages: a row or a group of them (not what waits below them).
/** @param {Element} node */
function holdsMessages(node) {
  return node.classList.contains('blk') || node.matches('li[data-id]');
}

/** @param {HTMLElement} li @param {boolean} on */
function innerStops(li, on) {
  for (const c of /** @type {NodeListOf<HTMLElement>} */ (li.querySelectorAll(MSG_INNER))) c.tabIndex = on ? 0 : -1;
}

export class MessageList {
  /** @param {(m: Message) => HTMLElement} row a message drawn as its row */
  constructor(row) {
    this.row = row;
    this.gen = 0;           // a list drawn anew drops what waited to be put into the one before
    this.following = false;
    this.upAt = -Infinity;  // when the person last moved the list up
    this.held = false;      // a pointer is down on the list's scroll bar, or a finger on the list
    this.touchY = 0;
    /** @type {Promise<void>} the pages being put in, in the order they came */
    this.queue = Promise.resolve();
    this.movedAt = -Infinity;   // when the list last moved other than by a place it kept
    /** @type {number | null} */
    this.keptTop = null;        // the place a change put in above kept
    /** @type {string | null} the message that takes Tab in the list */
    this.stopId = null;
    this.wired = false;
    // While the view follows the newest message, every change of a row's height (drawn from an
    // estimate, a picture loaded, a reaction) and of the list's own (a taller composer) keeps the
    // newest row in sight. The list's own changes (rows put in or drawn again, laid out in idle
    // time, a picture loaded) follow at once; what else grows is followed before the next frame,
    // since moving the view here would lay out rows that come into it, whose sizes the observer
    // would have to report again in this one.
    this.pinFrame = 0;
    this.watch = typeof ResizeObserver === 'function' ? new ResizeObserver(() => {
      if (!this.following || this.pinFrame) return;
      this.pinFrame = requestAnimationFrame(() => {
        this.pinFrame = 0;
        if (this.following) this.pin();
      });
    }) : null;
  }

  /** @returns {HTMLElement} */
  get ol() { return $('msgs'); }

  wire() {
    if (this.wired) return;
    this.wired = true;
    const ol = this.ol;
    ol.addEventListener('scroll', () => {
      if (ol.scrollTop !== this.keptTop) this.movedAt = performance.now();
      this.keptTop = null;
    }, { passive: true });
    // The message that gets the focus becomes the tab stop, and is brought into view.
    ol.addEventListener('focusin', (e) => {
      const li = /** @type {HTMLElement | null} */ (/** @type {Element} */ (e.target).closest('#msgs > li[data-id], #msgs > .blk > li[data-id]'));
      if (!li) return;
      if (li.tabIndex !== 0) this.setStop(li);
      if (e.target === li) this.inView(li);
    });
    if (this.watch) this.watch.observe(ol);
    // a picture loaded grows its row: followed in the same frame (the observer's is the next one)
    ol.addEventListener('load', () => { if (this.following) this.pin(); }, true);
    // What the person does to move the list up: only that takes the view away from the end.
    const up = () => { this.upAt = performance.now(); };
    ol.addEventListener('wheel', (e) => { if (e.deltaY < 0) up(); }, { passive: true });
    ol.addEventListener('keydown', (e) => { if (UP_KEYS.has(e.key) || (e.key === ' ' && e.shiftKey)) up(); });
    ol.addEventListener('pointerdown', (e) => { if (e.target === ol && e.offsetX >= ol.clientWidth) this.held = true; });
    ol.addEventListener('touchstart', (e) => { this.held = true; this.touchY = e.touches[0] ? e.touches[0].clientY : 0; }, { passive: true });
    ol.addEventListener('touchmove', (e) => {
      const y = e.touches[0] ? e.touches[0].clientY : 0;
      if (y > this.touchY) up();
      this.touchY = y;
    }, { passive: true });
    const release = () => {
      if (!this.held) return;
      this.held = false;
      up();
    };
    for (const end of ['pointerup', 'pointercancel', 'touchend', 'touchcancel']) document.addEventListener(end, release, { passive: true });
  }

  // Within this many px of the end.
  below() {
    const ol = this.ol;
    return ol.scrollHeight - ol.scrollTop - ol.clientHeight;
  }

  // Whether the view is at the end: there, or following it while the person did not move it up
  // (what is below the view grew or shrank: rows laid out from their estimates, a picture, a
  // reaction, which a scroll event can see before the list has followed it). Following, it goes
  // back there.
  atEnd() {
    if (this.below() < AT_END) return true;
    if (!this.following || this.held || performance.now() - this.upAt < PERSON_MS) return false;
    this.pin();
    return true;
  }

  // Whether the view is within `screens` screens of that end of the list.
  /** @param {End} end @param {number} screens */
  near(end, screens) {
    const ol = this.ol;
    return (end === 'older' ? ol.scrollTop : this.below()) < ol.clientHeight * screens;
  }

  // The view at the end of the list, the newest row laid out at once: left to an estimate, the
  // scroll would fall short of it and its first frame would show it empty.
  pin() {
    const ol = this.ol;
    const rows = messageRows(ol);
    const newest = rows[rows.length - 1];
    if (newest && newest.parentElement === ol) newest.classList.add('laid');
    // and what waits below it (sends in flight, a note)
    for (let n = ol.lastElementChild; n && !holdsMessages(n); n = n.previousElementSibling) n.classList.add('laid');
    ol.scrollTop = ol.scrollHeight;
  }

  /** @param {boolean} on */
  follow(on) {
    this.following = on;
    // brought to the end (opened, a jump, a send): what the person did before is behind them
    if (on) this.upAt = -Infinity;
    // following, the list's own anchoring would move the view off the end as rows above grow
    this.ol.style.overflowAnchor = on ? 'none' : '';
    if (on) this.pin();
  }

  /** @param {Node} node */
  observe(node) {
    if (this.watch && node instanceof Element) this.watch.observe(node);
  }

  /** @param {Message} m */
  draw(m) {
    const li = this.row(m);
    const stop = m.id === this.stopId;
    li.tabIndex = stop ? 0 : -1;
    innerStops(li, stop);
    return li;
  }

  /** @param {Message[]} list */
  group(list) {
    const g = el('div', 'blk');
    g.style.containIntrinsicSize = 'auto ' + (list.length * (MSG_ESTIMATE + MSG_GAP) - MSG_GAP) + 'px';
    g.append(...list.map((m) => this.draw(m)));
    this.observe(g);
    return g;
  }

  // Where messages go at the newer end: above what waits to be sent and the notes.
  tailStart() {
    const ol = this.ol;
    let node = ol.lastElementChild;
    /** @type {Element | null} */
    let at = null;
    while (node && !holdsMessages(node)) { at = node; node = node.previousElementSibling; }
    return at;
  }

  /** @param {Change} change @returns {void | Promise<void>} */
  apply(change) {
    switch (change.kind) {
      case 'reset': return this.keepFocus(() => this.reset(change.rows, change.at, change.offset));
      case 'insert': return this.insert(change.end, change.rows, change.live);
      case 'replace': return this.keepFocus(() => this.replace(change.rows));
      case 'drop': return this.keepFocus(() => this.drop(change.ids, change.end));
      case 'follow': this.follow(change.on); return undefined;
      default: return undefined;
    }
  }

  /** @param {Message[]} rows @param {string | null} at @param {number | null} offset */
  reset(rows, at, offset) {
    const ol = this.ol;
    const gen = ++this.gen;
    this.queue = Promise.resolve();
    if (this.watch) { this.watch.disconnect(); this.watch.observe(ol); }
    const items = document.createDocumentFragment();
    if (at) {
      const i = rows.findIndex((m) => m.id === at);
      const lo = Math.max(0, i - AROUND_LAID);
      const hi = Math.min(rows.length, i + AROUND_LAID + 1);
      for (let k = 0; k < lo; k += CHAT_BLOCK) items.append(this.group(rows.slice(k, Math.min(lo, k + CHAT_BLOCK))));
      for (let k = lo; k < hi; k++) {
        const li = this.draw(rows[k]);
        li.classList.add('laid');
        this.observe(li);
        items.append(li);
      }
      for (let k = hi; k < rows.length; k += CHAT_BLOCK) items.append(this.group(rows.slice(k, k + CHAT_BLOCK)));
      this.following = false;
      ol.style.overflowAnchor = '';
      ol.replaceChildren(items);
      this.forgetGone();
      const row = messageRow(ol, at);
      if (row && offset !== null) ol.scrollTop += row.getBoundingClientRect().top - ol.getBoundingClientRect().top - offset;
      else if (row) row.scrollIntoView({ block: 'center' });
      this.keptTop = ol.scrollTop;
      this.tabStop();
      this.layOutWhenIdle(gen);
      return;
    }
    // The newest messages are drawn at once and the rest of the page above them right after that
    // frame, so the chat is on screen as fast as a short one.
    const from = Math.max(0, rows.length - CHAT_FIRST);
    for (let k = from; k < rows.length; k++) {
      const li = this.draw(rows[k]);
      this.observe(li);
      items.append(li);
    }
    ol.replaceChildren(items);
    this.forgetGone();
    this.follow(true);
    this.tabStop();
    if (from > 0) {
      this.queue = new Promise((done) => requestAnimationFrame(() => setTimeout(() => {
        if (gen === this.gen) {
          this.putOlder(rows.slice(0, from));
          this.layOutWhenIdle(gen);
        }
        done();
      }, 0)));
    } else {
      this.layOutWhenIdle(gen);
    }
  }

  // Older messages drawn above those on screen, the message under the eye where it is.
  /** @param {Message[]} list */
  putOlder(list) {
    const ol = this.ol;
    const part = document.createDocumentFragment();
    for (let k = 0; k < list.length; k += CHAT_BLOCK) part.append(this.group(list.slice(k, k + CHAT_BLOCK)));
    const fromBottom = ol.scrollHeight - ol.scrollTop;
    const first = ol.firstElementChild;
    // below a line at the top that is not a message
    const at = first && first.matches('li.sys:not([data-id])') ? first.nextSibling : first;
    ol.insertBefore(part, at);
    if (this.following) this.pin();
    else ol.scrollTop = ol.scrollHeight - fromBottom;
    this.keptTop = ol.scrollTop;
  }

  // Newer messages below those drawn (a page read away from the end), the view where it is; a live
  // one goes in alone, and followed while the view follows.
  /** @param {Message[]} list @param {boolean} live */
  putNewer(list, live) {
    const ol = this.ol;
    const part = document.createDocumentFragment();
    if (live) {
      for (const m of list) {
        const li = this.draw(m);
        this.observe(li);
        part.append(li);
      }
    } else {
      for (let k = 0; k < list.length; k += CHAT_BLOCK) part.append(this.group(list.slice(k, k + CHAT_BLOCK)));
    }
    ol.insertBefore(part, this.tailStart());
    if (this.following) this.pin();
  }

  /** @param {End} end @param {Message[]} rows @param {boolean} live @returns {Promise<void>} */
  insert(end, rows, live) {
    const gen = this.gen;
    const older = end === 'older';
    const run = this.queue.then(() => {
      if (gen !== this.gen || !rows.length) return undefined;
      if (live) {
        this.putNewer(rows, true);
        this.tabStop();
        return undefined;
      }
      return this.putWhenIdle(rows, gen, older).then(() => {
        if (gen !== this.gen) return;
        this.tabStop();
        this.layOutWhenIdle(gen);
      });
    });
    this.queue = run;
    return run;
  }

  // A page read while the list moves goes in a group at a time in idle time, the group nearest the
  // eye first; one arriving while nothing moves goes in whole at once.
  /** @param {Message[]} list @param {number} gen @param {boolean} older @returns {Promise<void>} */
  putWhenIdle(list, gen, older) {
    const put = (/** @type {Message[]} */ part) => (older ? this.putOlder(part) : this.putNewer(part, false));
    // a hidden page paints no frames and has none to keep
    if (performance.now() - this.movedAt >= STILL || typeof requestIdleCallback !== 'function' || document.hidden) {
      put(list);
      return Promise.resolve();
    }
    /** @type {Message[][]} */
    const groups = [];
    for (let k = 0; k < list.length; k += CHAT_BLOCK) groups.push(list.slice(k, k + CHAT_BLOCK));
    if (older) groups.reverse();
    return new Promise((done) => {
      const run = (/** @type {IdleDeadline} */ deadline) => {
        // no idle period in time: one group
        const one = deadline.didTimeout;
        while (gen === this.gen && groups.length && (one || deadline.timeRemaining() >= GROUP_IDLE)) {
          put(/** @type {Message[]} */ (groups.shift()));
          if (one) break;
        }
        if (gen === this.gen && groups.length) requestIdleCallback(run, { timeout: GROUP_WAIT });
        else done();
      };
      requestIdleCallback(run, { timeout: GROUP_WAIT });
    });
  }

  // Rows drawn again where they changed, laid out as the ones they replace were (an off-screen one
  // does not fall back to an estimate), the focus kept on them.
  /** @param {Message[]} rows */
  replace(rows) {
    const ol = this.ol;
    for (const m of rows) {
      const old = messageRow(ol, m.id);
      if (!old) continue;
      const li = this.draw(m);
      if (old.classList.contains('laid')) li.classList.add('laid');
      const had = old.contains(document.activeElement);
      old.replaceWith(li);
      if (li.parentElement === ol) this.observe(li);
      if (had) li.focus({ preventScroll: true });
    }
    if (this.following) this.pin();
    this.tabStop();
  }

  // Rows let go: at an end (far out of view), or wherever they were (gone from the chat). The row
  // under the eye stays where it is; at the newer end what waits to be sent goes with them.
  /** @param {string[]} ids @param {End | null} end */
  drop(ids, end) {
    const ol = this.ol;
    const gone = new Set(ids);
    const rows = [...messageRows(ol)];
    const stays = rows.find((li) => !gone.has(li.dataset.id || '') && li.getBoundingClientRect().bottom > ol.getBoundingClientRect().top) || null;
    const was = stays ? stays.getBoundingClientRect().top : 0;
    for (const li of rows) {
      if (!gone.has(li.dataset.id || '')) continue;
      if (li.dataset.att) forgetUrl(li.dataset.att);
      const group = li.parentElement;
      li.remove();
      if (group && group !== ol && !group.firstElementChild) group.remove();
    }
    if (end === 'newer') {
      for (let at = this.tailStart(); at;) {
        const next = at.nextElementSibling;
        at.remove();
        at = next;
      }
    }
    this.forgetGone();
    if (this.following) this.pin();
    else if (stays && stays.isConnected) {
      ol.scrollTop += stays.getBoundingClientRect().top - was;
      this.keptTop = ol.scrollTop;
    }
    this.tabStop();
  }

  // How many message rows at `end`, whole top-level nodes from that end, are more than a screen out
  // of view: about `excess`, fewer where rows near the view would go. While the view follows the
  // newest message none at the newer end is (rows growing above may push them down for a moment).
  /** @param {End} end @param {number} excess */
  far(end, excess) {
    if (end === 'newer' && this.following) return 0;
    const ol = this.ol;
    const box = ol.getBoundingClientRect();
    const away = box.height * FAR_SCREENS;
    let n = 0;
    let node = end === 'older' ? ol.firstElementChild : ol.lastElementChild;
    while (node && n < excess) {
      const next = end === 'older' ? node.nextElementSibling : node.previousElementSibling;
      if (holdsMessages(node)) {
        const r = node.getBoundingClientRect();
        if (end === 'older' ? r.bottom >= box.top - away : r.top <= box.bottom + away) break;
        n += node.classList.contains('blk') ? node.querySelectorAll(':scope > li[data-id]').length : 1;
      }
      node = next;
    }
    return n;
  }

  // The progress bars of downloads whose rows the list no longer holds.
  forgetGone() {
    for (const [tag, bar] of transferBars) if (tag.startsWith('dl-') && !bar.isConnected) transferBars.delete(tag);
  }

  /** @param {number} gen */
  layOutWhenIdle(gen) {
    if (typeof requestIdleCallback !== 'function') return;
    const ol = this.ol;
    let seen = ol.scrollTop;
    const run = (/** @type {IdleDeadline} */ deadline) => {
      if (gen !== this.gen) return;
      // moved since the last look: the person scrolls, and the frames between are theirs
      const still = ol.scrollTop === seen;
      seen = ol.scrollTop;
      while (still && deadline.timeRemaining() >= LAY_OUT_IDLE && idleWaiting.length === 0) {
        const waiting = ol.querySelectorAll(':scope > :not(.laid)');
        if (!waiting.length) return;
        // up to a step's messages, or one group of them
        for (let i = waiting.length - 1, n = 0; i >= 0; i--) {
          n += waiting[i].classList.contains('blk') ? waiting[i].childElementCount : 1;
          if (n > LAY_OUT_STEP && i < waiting.length - 1) break;
          waiting[i].classList.add('laid');
        }
        void ol.scrollHeight;  // their layout, here rather than in the next frame
        if (this.following) this.pin();
        seen = ol.scrollTop;
      }
      requestIdleCallback(run);
    };
    requestIdleCallback(run);
  }

  /* ---------- where the person reads ---------- */

  // The message row at the top of the view (the first whose bottom is below the list's top edge),
  // with its distance from that edge; null when none is there. The list's children are in order, so
  // the one there is found in a few looks, and only its rows are measured.
  /** @returns {{ id: string, offset: number } | null} */
  rowInView() {
    const ol = this.ol;
    const box = ol.getBoundingClientRect();
    if (!box.height) return null;
    const kids = ol.children;
    let lo = 0;
    let hi = kids.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (kids[mid].getBoundingClientRect().bottom <= box.top) lo = mid + 1;
      else hi = mid;
    }
    for (let i = lo; i < kids.length; i++) {
      const kid = kids[i];
      const rows = kid.matches('li[data-id]') ? [kid] : kid.classList.contains('blk') ? [...kid.children] : [];
      for (const li of rows) {
        const r = li.getBoundingClientRect();
        if (r.bottom > box.top && li instanceof HTMLElement && li.dataset.id) return { id: li.dataset.id, offset: r.top - box.top };
      }
    }
    return null;
  }

  // The message row painted at the top of the view, found as a pointer there would find it (what a
  // scroll has laid out already: nothing more is laid out for it); null when none is there.
  /** @returns {string | null} */
  rowAtTop() {
    const ol = this.ol;
    const box = ol.getBoundingClientRect();
    if (!box.height) return null;
    // Bubbles stand at the left (others') or the right (one's own); system lines in the middle.
    for (const y of [box.top + 24, box.top + box.height / 2]) {
      for (const x of [box.left + 40, box.right - 40, box.left + box.width / 2]) {
        const hit = document.elementFromPoint(x, y);
        const li = hit && hit.closest ? /** @type {HTMLElement | null} */ (hit.closest('li[data-id]')) : null;
        if (li && ol.contains(li) && li.dataset.id) return li.dataset.id;
      }
    }
    return null;
  }

  // The drawn message flashed in the middle of the view; false when it is not drawn.
  /** @param {string} id */
  flash(id) {
    const li = messageRow(this.ol, id);
    if (!li) return false;
    this.upAt = performance.now();  // the view goes there on the person's asking
    li.scrollIntoView({ block: 'center' });
    li.classList.add('flash');
    setTimeout(() => li.classList.remove('flash'), 900);
    return true;
  }

  /* ---------- what waits below the messages ---------- */

  // A row of what waits to be sent (`waiting`: the outbox's, above this page's own sends) or a
  // bubble of this page's own send in flight, at the end of the list; followed while the view
  // follows.
  /** @param {HTMLElement} li @param {'waiting' | 'sending'} kind */
  putBelow(li, kind) {
    const ol = this.ol;
    if (kind === 'waiting') ol.insertBefore(li, ol.querySelector(':scope > li[data-pending], :scope > li.toast'));
    else ol.insertBefore(li, ol.querySelector(':scope > li.toast'));
    this.observe(li);
    if (this.following) this.pin();
  }

  // A row below the messages taken out, or put in place of another.
  /** @param {Element} li @param {HTMLElement | null} [by] */
  takeBelow(li, by = null) {
    if (li.parentElement !== this.ol) return;
    if (by) {
      if (li.classList.contains('laid')) by.classList.add('laid');
      li.replaceWith(by);
      this.observe(by);
    } else li.remove();
  }

  // A short note at the end of the list, said as well; it goes after a few seconds.
  /** @param {string} text */
  note(text) {
    const ol = this.ol;
    const li = el('li', 'sys toast', text);
    ol.append(li);
    announce(text);
    if (this.following) this.pin();
    setTimeout(() => li.remove(), 4000);
  }

  /* ---------- the keyboard ---------- */

  // The list is one tab stop: the message last focused (else the newest shown) takes Tab.
  /** @param {HTMLElement} li */
  setStop(li) {
    for (const old of /** @type {NodeListOf<HTMLElement>} */ (this.ol.querySelectorAll('li[data-id][tabindex="0"]'))) {
      if (old === li) continue;
      old.tabIndex = -1;
      innerStops(old, false);
    }
    li.tabIndex = 0;
    innerStops(li, true);
    this.stopId = li.dataset.id || null;
  }

  // Exactly one shown message is the list's tab stop: the one last focused while it is shown, else
  // the newest shown.
  tabStop() {
    const ol = this.ol;
    const stop = this.stopId ? messageRow(ol, this.stopId) : null;
    if (stop && shownRow(stop)) {
      if (stop.tabIndex !== 0) this.setStop(stop);
      return;
    }
    const rows = messageRows(ol);
    for (let i = rows.length - 1; i >= 0; i--) {
      if (!shownRow(rows[i])) continue;
      this.setStop(rows[i]);
      this.stopId = null;
      return;
    }
  }

  // The shown message rows, in order.
  shownRows() {
    return [...messageRows(this.ol)].filter(shownRow);
  }

  // A focused row brought into view where it is out of it.
  /** @param {HTMLElement} li */
  inView(li) {
    const box = this.ol.getBoundingClientRect();
    const r = li.getBoundingClientRect();
    if (r.top >= box.top && r.bottom <= box.bottom) return;
    this.upAt = performance.now();
    li.scrollIntoView({ block: 'nearest' });
  }

  // A change that may take the focused message away: the focus stays on it when it is drawn again,
  // else goes to the nearest shown message, brought into view.
  /** @template T @param {() => T} change @returns {T} */
  keepFocus(change) {
    const ol = this.ol;
    const at = document.activeElement;
    const li = at && at !== ol && ol.contains(at) ? /** @type {HTMLElement | null} */ (at.closest('li[data-id]')) : null;
    if (!li || !li.dataset.id) return change();
    const rows = this.shownRows();
    const i = rows.indexOf(li);
    // the ones nearest it first, the newer before the older at the same distance
    const near = [li.dataset.id];
    for (let d = 1; d < rows.length; d++) {
      for (const j of [i + d, i - d]) if (j >= 0 && j < rows.length && rows[j].dataset.id) near.push(/** @type {string} */ (rows[j].dataset.id));
    }
    const out = change();
    const now = document.activeElement;
    if (now && now !== document.body && ol.contains(now) && now.closest('li[data-id]')) {
      this.inView(/** @type {HTMLElement} */ (now.closest('li[data-id]')));
      return out;
    }
    if (now && now !== document.body && !ol.contains(now)) return out;
    for (const id of near) {
      const row = messageRow(ol, id);
      if (!row || !shownRow(row)) continue;
      this.setStop(row);
      row.focus({ preventScroll: true });
      this.inView(row);
      break;
    }
    return out;
  }
}
