// The chat: the frame of the open conversation, its messages, the live events, the read mark and
// the plain composer with what waits to be sent.
import { convById, current, delConv, me, setCurrent } from './store.js';
import { $, announce, announceOnce, el, errCode, errText, isAndroid, isolated, isolatedList, shortDev, show, zoltTest } from './app.js';
import { invoke } from './backend.js';
import { keysChanged, listHooks, otherMembers, refreshContacts, refreshList, ttlLabel } from './list.js';
import { dialogsHooks, openInfo, openSafety } from './dialogs.js';
import { closeChat } from './swipe.js';
import { msgCache, transferBars } from './rich-base.js';

/* ---------- what the modules above the chat fill in ---------- */

// The chat draws and keeps its messages through the rich chat, which imports it and fills in these
// slots as it loads (before the page starts). The slots marked "later" belong to the messenger's
// later modules (workspaces, teams, the console): they stay empty until those are read, and the
// chat goes on without them meanwhile.
/** @type {Zolt.ChatHooks} */
export const chatHooks = {
  renderMessage: null,
  flashTo: null,
  copiesWaiting: null,
  msgTabStop: null,
  scheduleExpiry: null,
  richReset: null,
  refreshOutbox: null,
  replaceRow: null,
  appendLocal: null,
  takeReply: null,
  patchMessages: null,
  loadAvatars: null,
  openSaved: null,
  onLinkEvent: null,
  updateComposer: null,
  csDecorateChat: null,
  wsDecorateChat: null,
  teamDecorateChat: null,
  wsOnEvents: null,
  teamsOnEvents: null,
  isMuted: null,
};

/* ---------- chat view ---------- */

/** @typedef {Zolt.Message} Message */
/** @typedef {Zolt.ConversationInfo} Conv */
/** @typedef {{ id: string, offset: number }} Place a drawn message and how far its top stands from the view's */

/** @param {Message} m */
function cacheMessage(m) {
  msgCache.set(m.id, JSON.stringify(m));
}

/** @param {Message} m */
function messageEl(m) {
  return chatHooks.renderMessage(m);
}

// Opens the conversation at its newest messages, or, with `at`, around that message of it (a search
// hit, a reminder, an item of the activity), which then flashes.
/** @param {string} id @param {string} [at] */
export async function openConv(id, at) {
  setCurrent(id);
  $('main').classList.add('chatting');
  $('chat').classList.add('has');
  await renderChat(typeof at === 'string' && at ? { at } : 'newest');
  if (typeof at === 'string' && at && current === id && messageRow($('msgs'), at)) {
    await chatHooks.flashTo(at);
  }
  try { await invoke('mark_read', { conversation: id }); } catch (_) { /* the next mark shows what is true */ }
  await refreshList();
  if (!isAndroid) $('text').focus();
}

const chatState = {
  // The chat follows its newest message. A message off screen has only an estimated height until it
  // is drawn, so a scroll to the end lands short of the end of a long one: while following, every
  // change of a watched message's height scrolls to the end again, until the person scrolls away.
  followEnd: false,
  chatGen: 0,  // a newer rendering of the chat drops the pending pages of an older one
  readSeq: 0,  // the last read of a rendering of the chat
  drawing: /** @type {Promise<unknown> | null} */ (null),  // settled once the last of those reads is drawn
  drawnConv: /** @type {string | null} */ (null),  // the conversation whose messages the list holds
  oldest: /** @type {string | null} */ (null),  // the oldest message read of the open chat
  more: false,   // whether older messages may be stored before it
  older: /** @type {Promise<boolean> | null} */ (null),   // the request of the next older page, while it runs
  newest: /** @type {string | null} */ (null),  // the newest message read of the open chat
  // Whether newer messages may be stored after it: the list is away from the chat's live end (a
  // jump, or rows let go below), and the new messages there are drawn once the person is back.
  newer: false,
  newerReq: /** @type {Promise<boolean> | null} */ (null),     // the request of the next newer page, while it runs
  newerFailed: false,  // that read failed: asked again only when the chat is drawn anew
  missed: 0,    // new messages of the open chat that came while the view was away from its end
  movedAt: -Infinity,  // when the list last moved other than by the place an older page kept
  keptTop: /** @type {number | null} */ (null),       // the place an older page put in above kept
  jumpShown: false,    // the "Jump to the newest" control is shown
  dateTimer: /** @type {ReturnType<typeof setTimeout> | undefined} */ (undefined),     // hides the date shown while scrolling
  dateFrame: 0,        // the frame that reads the date
  dateAt: -Infinity,   // when it was read last
  dateOf: /** @type {string | null} */ (null),        // the message whose date it shows
  readTimer: /** @type {ReturnType<typeof setTimeout> | null} */ (null),
  pendingSeq: 0,
};
const endWatch = typeof ResizeObserver === 'function'
  ? new ResizeObserver(() => { if (chatState.followEnd) { const ol = $('msgs'); ol.scrollTop = ol.scrollHeight; } })
  : null;

// The view at the chat's newest message, following it. Away from the live end (the list does not
// hold the newest messages), the chat is drawn again at its newest page first: what the person
// sends, or asks to see at the end, is shown there.
/** @param {HTMLElement[]} drawn the rows just drawn */
export function scrollToEnd(drawn) {
  if (chatState.newer) {
    void renderChat('newest');
    return;
  }
  const ol = $('msgs');
  // The newest row is laid out at once: at the end it is on screen, and left to an estimate the
  // scroll would fall short of it and its first frame would show it empty.
  const newest = drawn[drawn.length - 1];
  if (newest && newest.parentElement === ol) newest.classList.add('laid');
  chatState.followEnd = true;
  ol.scrollTop = ol.scrollHeight;
  seenTheEnd();
  if (!endWatch) return;
  endWatch.observe(ol);  // a taller composer or a smaller window
  for (const li of drawn) endWatch.observe(li);
}

export function onMsgsScroll() {
  const ol = $('msgs');
  const below = ol.scrollHeight - ol.scrollTop - ol.clientHeight;
  chatState.followEnd = !chatState.newer && below < 4;
  if (chatState.followEnd) seenTheEnd();
  if (ol.scrollTop !== chatState.keptTop) chatState.movedAt = performance.now();
  chatState.keptTop = null;
  olderIfNear();
  newerIfNear();
  updateJump(below);
  dateWhileScrolling();
}

// The new messages that came while the view was away are seen once it is at the end.
function seenTheEnd() {
  if (!chatState.missed) return;
  chatState.missed = 0;
  updateJump();
  markReadSoon();
}

// "Jump to the newest": shown while the list is away from the live end or the view more than a
// screen and a half above the end; it stands out once new messages came meanwhile.
const JUMP_AWAY = 1.5;  // screens above the end
/** @param {number} [below] how far the view is above the end */
function updateJump(below) {
  const ol = $('msgs');
  const b = below ?? ol.scrollHeight - ol.scrollTop - ol.clientHeight;
  const on = !!current && (chatState.newer || b > ol.clientHeight * JUMP_AWAY);
  const button = $('msgs-end');
  if (on !== chatState.jumpShown) {
    chatState.jumpShown = on;
    show(button, on);
  }
  const fresh = chatState.missed > 0;
  if (button.classList.contains('new') !== fresh) button.classList.toggle('new', fresh);
}

// The control's press: the chat's newest messages, read again when the list does not hold them.
export async function jumpToNewest() {
  if (!current) return;
  if (chatState.newer) await renderChat('newest');
  else {
    const ol = $('msgs');
    const rows = messageRows(ol);
    scrollToEnd(rows.length ? [rows[rows.length - 1]] : []);
  }
  markReadSoon();
}

// While the person scrolls away from the end, the date of the message at the top of the view says
// how far back it is; it goes a moment after the scrolling stops.
const DATE_SHOWN = 1200;  // ms after the last scroll
const DATE_EVERY = 120;   // ms between looks at the top of the view
/** @type {Intl.DateTimeFormatOptions} */
const DATE_FORMAT = { weekday: 'short', year: 'numeric', month: 'short', day: 'numeric' };
function dateWhileScrolling() {
  const label = $('msgs-date');
  clearTimeout(chatState.dateTimer);
  chatState.dateTimer = setTimeout(() => { chatState.dateOf = null; show(label, false); }, DATE_SHOWN);
  // (a date changes slowly: looked for a few times a second, not every frame)
  if (chatState.dateFrame || performance.now() - chatState.dateAt < DATE_EVERY) return;
  chatState.dateFrame = requestAnimationFrame(() => {
    chatState.dateFrame = 0;
    chatState.dateAt = performance.now();
    if (chatState.followEnd) { show(label, false); return; }
    const top = rowAtTop();
    if (!top || top.id === chatState.dateOf) return;
    let ts = 0;
    try { ts = Number(JSON.parse(msgCache.get(top.id) || '{}').ts) || 0; } catch (_) { ts = 0; }
    if (!ts) return;
    chatState.dateOf = top.id;
    label.textContent = new Date(ts).toLocaleDateString(undefined, DATE_FORMAT);
    show(label, true);
  });
}

// The message row painted at the top of the view, found as a pointer there would find it (what a
// scroll has laid out already: nothing more is laid out for it); null when none is there.
function rowAtTop() {
  const ol = $('msgs');
  const box = ol.getBoundingClientRect();
  if (!box.height) return null;
  // Bubbles stand at the left (others') or the right (one's own); system lines in the middle.
  for (const y of [box.top + 24, box.top + box.height / 2]) {
    for (const x of [box.left + 40, box.right - 40, box.left + box.width / 2]) {
      const hit = document.elementFromPoint(x, y);
      const li = hit && hit.closest ? /** @type {HTMLElement | null} */ (hit.closest('li[data-id]')) : null;
      if (li && ol.contains(li)) return { id: li.dataset.id };
    }
  }
  return null;
}

// The message row at the top of the view (the first whose bottom is below the list's top edge),
// with its distance from that edge; null when none is there. The list's children are in order, so
// the one there is found in a few looks, and only its rows are measured.
function rowInView() {
  const ol = $('msgs');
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
      if (r.bottom > box.top && li instanceof HTMLElement) return { id: li.dataset.id, offset: r.top - box.top };
    }
  }
  return null;
}

// A message off screen skips its style and layout until it scrolls into view, but while it waits it
// costs every frame a little (its visibility is checked, its place kept up), so scrolling a long
// chat took more than a frame's time. Once the chat is drawn, its messages are laid out for good in
// the page's idle time, a few at a time and the newest first, and scrolling then only moves and
// paints them. A step runs only while an idle period has time for it, not while the list moves
// (the frames between are the person's), and not while pictures wait for their decrypted copies,
// which the person sees.
const LAY_OUT_STEP = 25;
const LAY_OUT_IDLE = 8;  // ms an idle period must still have for a step

/** @param {number} gen */
function layOutWhenIdle(gen) {
  if (typeof requestIdleCallback !== 'function') return;
  const ol = $('msgs');
  const copies = chatHooks.copiesWaiting;
  let seen = ol.scrollTop;
  const run = (/** @type {IdleDeadline} */ deadline) => {
    if (gen !== chatState.chatGen) return;
    // Moved since the last look: the person scrolls, and the frames between are theirs.
    const still = ol.scrollTop === seen;
    seen = ol.scrollTop;
    while (still && deadline.timeRemaining() >= LAY_OUT_IDLE && !(copies && copies())) {
      const waiting = ol.querySelectorAll(':scope > :not(.laid)');
      if (!waiting.length) return;
      // up to a step's messages, or one group of them
      for (let i = waiting.length - 1, n = 0; i >= 0; i--) {
        n += waiting[i].classList.contains('blk') ? waiting[i].childElementCount : 1;
        if (n > LAY_OUT_STEP && i < waiting.length - 1) break;
        waiting[i].classList.add('laid');
      }
      void ol.scrollHeight;  // their layout, here rather than in the next frame
      seen = ol.scrollTop;
    }
    requestIdleCallback(run);
  };
  requestIdleCallback(run);
}

// Messages drawn at once when a chat opens; the older ones follow in one step after that paint.
const CHAT_FIRST = 40;
// The older messages go into groups of this many, each skipped by the browser as one while it is
// off screen: a thousand skipped messages cost every frame and the opening's layout more than
// eighty groups do, and a small group is quick to lay out when it scrolls into view.
const CHAT_BLOCK = 12;
const MSG_GAP = 8;        // px between messages, as the list's style has it
const MSG_ESTIMATE = 52;  // px a message off screen is thought to take until it is drawn

// A chat opens with its newest page; the next older page is asked for once the person scrolls
// within this many screens of the top, the next newer one (away from the end) within this many of
// the bottom.
export const CHAT_PAGE = 50;
const OLDER_NEAR = 1.5;
// The list holds a few pages at most: past them, the rows at the other end from the page just read
// (far out of view) are let go, and read again when the person scrolls back to them.
const KEEP_ROWS = 5 * CHAT_PAGE;
// A jump to a message reads it with a page above it and a page below, and lays out at once the
// messages this near it, so it lands where it is put.
const AROUND = 2 * CHAT_PAGE + 1;
const AROUND_LAID = 12;

/** @param {Message[]} page */
function firstId(page) {
  const m = page.find((x) => x && typeof x.id === 'string' && x.id);
  return m ? m.id : null;
}

/** @param {Message[]} page */
function lastId(page) {
  for (let i = page.length - 1; i >= 0; i--) {
    const m = page[i];
    if (m && typeof m.id === 'string' && m.id) return m.id;
  }
  return null;
}

/** @param {Message} m */
function drawMessage(m) {
  cacheMessage(m);
  return messageEl(m);
}

// Messages not drawn yet (by an event meanwhile): a look-up walks the rows, so only a message drawn
// before is looked for.
/** @param {HTMLElement} ol @param {Message[]} msgs */
function notDrawn(ol, msgs) {
  return msgs.filter((m) => m && !(m.id && msgCache.has(m.id) && messageRow(ol, m.id)));
}

// Older messages, oldest first, drawn above the ones on screen in groups; the message under the
// eye stays where it is.
/** @param {Message[]} msgs */
function insertOlder(msgs) {
  const ol = $('msgs');
  const part = document.createDocumentFragment();
  const fresh = notDrawn(ol, msgs);
  for (let i = 0; i < fresh.length; i += CHAT_BLOCK) part.append(messageGroup(fresh.slice(i, i + CHAT_BLOCK).map(drawMessage)));
  const fromBottom = ol.scrollHeight - ol.scrollTop;
  const first = ol.firstElementChild;
  // below the line that says this device is out of the conversation
  const at = first && first.matches('li.sys:not([data-id])') ? first.nextSibling : first;
  ol.insertBefore(part, at);
  ol.scrollTop = ol.scrollHeight - fromBottom;
  chatState.keptTop = ol.scrollTop;
}

// Newer messages, oldest first, drawn below the ones on screen in groups (the list away from its
// end holds nothing after them); the view stays where it is.
/** @param {Message[]} msgs */
function insertNewer(msgs) {
  const ol = $('msgs');
  const part = document.createDocumentFragment();
  const fresh = notDrawn(ol, msgs);
  for (let i = 0; i < fresh.length; i += CHAT_BLOCK) part.append(messageGroup(fresh.slice(i, i + CHAT_BLOCK).map(drawMessage)));
  ol.insertBefore(part, ol.querySelector(':scope > li[data-outbox], :scope > li[data-pending]'));
}

// A page read while the list moves goes in a group at a time in the page's idle time, the one
// nearest the eye first (the groups as one drawing makes them), while an idle period has time for
// one, so a page arriving as the person scrolls never takes a frame past its time (drawn whole at
// once it did in a long chat). One arriving while nothing moves goes in whole at once. `put` draws
// a run of messages at the list's end the page belongs to (`older`: the top). Answers once all are
// drawn, or the chat is drawn anew.
const OLDER_STILL = 200;  // ms since the list last moved: it stands still
const OLDER_IDLE = 4;     // ms an idle period must still have for a group
const OLDER_WAIT = 50;    // ms a group waits for an idle period at most
/** @param {Message[]} msgs @param {number} gen @param {boolean} older @returns {Promise<void>} */
function insertWhenIdle(msgs, gen, older) {
  const put = older ? insertOlder : insertNewer;
  // a hidden page paints no frames and has none to keep
  if (performance.now() - chatState.movedAt >= OLDER_STILL || typeof requestIdleCallback !== 'function' || document.hidden) {
    put(msgs);
    return Promise.resolve();
  }
  /** @type {Message[][]} */
  const groups = [];
  for (let i = 0; i < msgs.length; i += CHAT_BLOCK) groups.push(msgs.slice(i, i + CHAT_BLOCK));
  if (older) groups.reverse();
  return new Promise((done) => {
    const run = (/** @type {IdleDeadline} */ deadline) => {
      // no idle period in time: one group
      const one = deadline.didTimeout;
      while (gen === chatState.chatGen && groups.length && (one || deadline.timeRemaining() >= OLDER_IDLE)) {
        put(groups.shift());
        if (one) break;
      }
      if (gen === chatState.chatGen && groups.length) requestIdleCallback(run, { timeout: OLDER_WAIT });
      else done();
    };
    requestIdleCallback(run, { timeout: OLDER_WAIT });
  });
}

// The progress bars of downloads whose rows the list no longer holds.
function forgetGoneBars() {
  for (const [tag, bar] of transferBars) if (tag.startsWith('dl-') && !bar.isConnected) transferBars.delete(tag);
}

// What the list holds of messages: a row or a group of them (not the line above them, nor what
// waits to be sent below them).
/** @param {Element} node */
function holdsMessages(node) {
  return node.classList.contains('blk') || node.matches('li[data-id]');
}

// Rows far out of view let go from the list's `top` (or bottom) until it holds KEEP_ROWS messages
// at most, whole groups at a time; none within a screen of the view goes, and the view stays where
// it is. The chat's edge there moves to the row that is left: the pages beyond it are read again as
// the person scrolls back to them.
/** @param {boolean} top */
function letGoFar(top) {
  const ol = $('msgs');
  let count = messageRows(ol).length;
  if (count <= KEEP_ROWS) return;
  const box = ol.getBoundingClientRect();
  const far = (/** @type {Element} */ node) => {
    const r = node.getBoundingClientRect();
    return top ? r.bottom < box.top - box.height : r.top > box.bottom + box.height;
  };
  const gone = [];
  let node = top ? ol.firstElementChild : ol.lastElementChild;
  while (node && count > KEEP_ROWS) {
    const next = top ? node.nextElementSibling : node.previousElementSibling;
    if (holdsMessages(node)) {
      if (!far(node)) break;
      gone.push(node);
      count -= node.classList.contains('blk') ? node.querySelectorAll(':scope > li[data-id]').length : 1;
    } else if (!top && !node.matches('li.sys:not([data-id])')) {
      // what waits to be sent follows the newest message, and goes with it
      gone.push(node);
    }
    node = next;
  }
  if (!gone.some(holdsMessages)) return;
  const rows = messageRows(ol);
  // a row that stays, whose place says how far the view moved
  const stays = top ? rows[rows.length - count] : null;
  const was = stays ? stays.getBoundingClientRect().top : 0;
  for (const n of gone) {
    for (const li of n.matches('li[data-id]') ? [n] : n.querySelectorAll('li[data-id]')) msgCache.delete(li.dataset.id);
    n.remove();
  }
  forgetGoneBars();
  if (stays) {
    ol.scrollTop += stays.getBoundingClientRect().top - was;
    chatState.keptTop = ol.scrollTop;
  }
  const left = messageRows(ol);
  if (top) {
    chatState.more = true;
    chatState.oldest = left.length ? left[0].dataset.id : chatState.oldest;
  } else {
    chatState.newer = true;
    chatState.followEnd = false;
    chatState.newest = left.length ? left[left.length - 1].dataset.id : chatState.newest;
    updateJump();
  }
  chatHooks.msgTabStop();
}

// The next older page of the open chat, one request at a time; a page shorter than asked for
// holds the chat's first message, and nothing more is asked after it. Answers whether any came.
export function loadOlder() {
  if (chatState.older) return chatState.older;
  if (!chatState.more || !current || !chatState.oldest) return Promise.resolve(false);
  const gen = chatState.chatGen;
  const conv = current;
  const ask = async (/** @type {string} */ before) => {
    try {
      return await invoke('messages', { conversation: conv, before, limit: CHAT_PAGE });
    } catch (e) {
      if (errCode(e) !== 'not_found') return null;
      // The message the page was asked before is gone (deleted here): the oldest one still drawn.
      const row = messageRows($('msgs'))[0];
      if (!row || row.dataset.id === before) return null;
      try { return await invoke('messages', { conversation: conv, before: row.dataset.id, limit: CHAT_PAGE }); } catch (_) { return null; }
    }
  };
  const run = (async () => {
    const page = await ask(chatState.oldest);
    if (gen !== chatState.chatGen || current !== conv) return false;
    if (!Array.isArray(page)) {
      chatState.more = false;  // asked again only when the chat is drawn anew
      return false;
    }
    chatState.more = page.length === CHAT_PAGE;
    await insertWhenIdle(page, gen, true);
    if (gen !== chatState.chatGen) return false;
    // the oldest drawn: what is older is left to the pages until then
    if (page.length) chatState.oldest = firstId(page) ?? chatState.oldest;
    letGoFar(false);
    chatHooks.scheduleExpiry(null);
    layOutWhenIdle(gen);
    return page.length > 0;
  })();
  chatState.older = run;
  run.then(() => {
    if (chatState.older !== run) return;
    chatState.older = null;
    olderIfNear();
  }, () => { if (chatState.older === run) chatState.older = null; });
  return run;
}

// The next newer page of the open chat while the list is away from its end, one request at a time;
// a page shorter than asked for holds the newest message: the list is at the live end again, and
// what waits to be sent is drawn below it. A new message that came while the page was read is read
// with the next one. Answers whether any came.
export function loadNewer() {
  if (chatState.newerReq) return chatState.newerReq;
  if (!chatState.newer || chatState.newerFailed || !current || !chatState.newest) return Promise.resolve(false);
  const gen = chatState.chatGen;
  const conv = current;
  const missed = chatState.missed;
  const ask = async (/** @type {string} */ after) => {
    try {
      return await invoke('messages', { conversation: conv, after, limit: CHAT_PAGE });
    } catch (e) {
      if (errCode(e) !== 'not_found') return null;
      // The message the page was asked after is gone (deleted here): the newest one still drawn.
      const rows = messageRows($('msgs'));
      const row = rows[rows.length - 1];
      if (!row || row.dataset.id === after) return null;
      try { return await invoke('messages', { conversation: conv, after: row.dataset.id, limit: CHAT_PAGE }); } catch (_) { return null; }
    }
  };
  const run = (async () => {
    const page = await ask(chatState.newest);
    if (gen !== chatState.chatGen || current !== conv) return false;
    if (!Array.isArray(page)) {
      chatState.newerFailed = true;
      return false;
    }
    await insertWhenIdle(page, gen, false);
    if (gen !== chatState.chatGen) return false;
    if (page.length) chatState.newest = lastId(page) ?? chatState.newest;
    letGoFar(true);
    if (page.length < CHAT_PAGE && chatState.missed === missed) backAtTheEnd();
    chatHooks.scheduleExpiry(null);
    layOutWhenIdle(gen);
    return page.length > 0;
  })();
  chatState.newerReq = run;
  run.then(() => {
    if (chatState.newerReq !== run) return;
    chatState.newerReq = null;
    newerIfNear();
  }, () => { if (chatState.newerReq === run) chatState.newerReq = null; });
  return run;
}

// The list holds the chat's newest message again: new ones are drawn as they come, below them
// what waits to be sent.
function backAtTheEnd() {
  chatState.newer = false;
  drawPending();
  void refreshOutboxRows();
  const ol = $('msgs');
  chatState.followEnd = ol.scrollHeight - ol.scrollTop - ol.clientHeight < 4;
  if (chatState.followEnd) seenTheEnd();
  updateJump();
}

// A list that does not reach far enough above the eye asks for the next older page without a scroll.
function olderIfNear() {
  const ol = $('msgs');
  if (chatState.more && ol.scrollTop < ol.clientHeight * OLDER_NEAR) void loadOlder();
}

// The same below the eye, while the list is away from the chat's end.
function newerIfNear() {
  const ol = $('msgs');
  if (chatState.newer && !chatState.newerFailed && ol.scrollHeight - ol.scrollTop - ol.clientHeight < ol.clientHeight * OLDER_NEAR) void loadNewer();
}

// The oldest message read of the open chat (null before its first page).
export function oldestRead() {
  return chatState.oldest;
}

// Whether every message of the open chat is drawn, its first up to its newest.
export function chatComplete() {
  return !chatState.more && !chatState.newer;
}

// Whether the list is away from the open chat's live end: it does not hold its newest messages.
export function chatAway() {
  return chatState.newer;
}

// The open chat drawn around the message `id` alone, a page above it and a page below, the message
// in the middle of the view: a jump to a message not drawn, wherever it is in the chat. Nothing
// between it and the newest is read. Answers whether it is drawn; when it is not (not on this
// device), the list stays as it was.
/** @param {string} id */
export async function showAround(id) {
  const c = convById(current);
  if (!c || typeof id !== 'string' || !id) return false;
  const seq = ++chatState.readSeq;
  let drawn = () => {};
  chatState.drawing = new Promise((r) => { drawn = () => r(undefined); });
  try {
    return await drawAround(c, id, seq, drawn, null) && !!messageRow($('msgs'), id);
  } finally {
    drawn();
  }
}

// The messages' rows: in the list itself (the newest, what waits to be sent) or in a group.
/** @param {Element} ol @returns {NodeListOf<HTMLElement>} */
export function messageRows(ol) {
  return ol.querySelectorAll(':scope > li[data-id], :scope > .blk > li[data-id]');
}

/** @param {Element} ol @param {string} id @returns {HTMLElement | null} */
export function messageRow(ol, id) {
  const is = '[data-id="' + CSS.escape(id) + '"]';
  return ol.querySelector(':scope > li' + is + ', :scope > .blk > li' + is);
}

// A row taken out of the list; a group left empty goes with it, so it keeps no height.
/** @param {Element} li */
export function removeMessageRow(li) {
  const group = li.parentElement;
  li.remove();
  if (group && group.classList.contains('blk') && !group.firstElementChild) group.remove();
}

/** @param {HTMLElement[]} rows */
function messageGroup(rows) {
  const group = el('div', 'blk');
  group.style.containIntrinsicSize = 'auto ' + (rows.length * (MSG_ESTIMATE + MSG_GAP) - MSG_GAP) + 'px';
  group.append(...rows);
  return group;
}

// A conversation the account is still in while this device is not (yet) in its group: restored
// from the backup or brought by a link, until a member's device adds it; the composer comes back
// with the event of that join. One the account was removed from carries its alert instead.
const WAITS_TO_BE_ADDED = 'This device is waiting to be added back to this conversation by another member\'s app. ' +
  'You can read it meanwhile; you can write once it is back.';
/** @param {Conv} c */
function waitsToBeAdded(c) {
  return !c.active && !c.alert && !!me && Array.isArray(c.members) && c.members.includes(me.account);
}

function chatWaitingLine() {
  const line = el('div', 'chat-waiting small dim hidden');
  line.id = 'chat-waiting';
  line.setAttribute('role', 'status');
  $('composer').insertAdjacentElement('afterend', line);
  return line;
}

// The open chat drawn anew. `how`: 'newest', its newest page; {at: id}, around that message (its
// newest page when it is not there); left out, where the person reads: around the message at the
// top of the view, kept at its place, while the view is away from the end, else the newest page.
/** @param {'newest' | { at: string } | null} [how] */
export async function renderChat(how) {
  const c = convById(current);
  if (!c) return;
  let at = how && typeof how === 'object' && typeof how.at === 'string' ? how.at : null;
  let keep = null;
  if (!at && how !== 'newest' && chatState.drawnConv === c.id && (chatState.newer || !chatState.followEnd)) {
    keep = rowInView();
    if (keep) at = keep.id;
  }
  chatHooks.richReset();
  $('chat-title').replaceChildren(c.title ? isolated(c.title) : isolatedList(c.members || [], ', '));
  $('chat-members').replaceChildren(isolatedList(c.members || [], ' · '));
  if (c.ttl) $('chat-members').append('  ·  disappearing ' + ttlLabel(c.ttl));
  const changed = otherMembers(c).filter(keysChanged);
  const banner = $('chat-alert');
  banner.classList.remove('waiting');
  if (changed.length) {
    banner.replaceChildren('Keys changed for ', isolatedList(changed, ', '), '. Click to compare safety numbers.');
    banner.onclick = () => openSafety(changed[0]);
    show(banner, true);
  } else if (c.alert) {
    banner.textContent = c.alert;
    banner.onclick = () => openInfo();
    show(banner, true);
  } else {
    banner.textContent = '';
    banner.onclick = null;
    show(banner, false);
    showWaiting(c.id);
  }
  show('composer', !!c.active);
  // Where the composer stands: why there is none (this device waits to be added back, or is out).
  const waiting = $('chat-waiting') || chatWaitingLine();
  waiting.textContent = c.active ? '' : waitsToBeAdded(c) ? WAITS_TO_BE_ADDED : 'You are no longer in this conversation.';
  show(waiting, !c.active);
  for (const f of [chatHooks.csDecorateChat, chatHooks.wsDecorateChat, chatHooks.teamDecorateChat]) {
    if (f) { try { f(c); } catch (_) { /* decoration only */ } }
  }
  // The events of the open chat wait until its messages are drawn: one handled while their read was
  // on its way would be drawn over by an answer read before it.
  const seq = ++chatState.readSeq;
  let drawn = () => {};
  chatState.drawing = new Promise((r) => { drawn = () => r(undefined); });
  try {
    if (!at || !(await drawAround(c, at, seq, drawn, keep))) await drawMessages(c, seq, drawn);
  } finally {
    drawn();
  }
}

// A change of the open chat's members this device made that waits for the server's answer, said
// plainly in the banner (no failure); read beside the chat's messages, never before them.
/** @param {string} id */
function showWaiting(id) {
  invoke('conversation_waiting', { conversation: id }).then((line) => {
    const banner = $('chat-alert');
    if (current !== id || !line || !banner.classList.contains('hidden')) return;
    banner.textContent = line;
    banner.classList.add('waiting');
    show(banner, true);
  }, () => {});
}

// The newest page of the open chat `c`, read and drawn, calling `drawn` once it is in the list. Of
// two reads on their way, only the later one is drawn.
/** @param {Conv} c @param {number} seq @param {() => void} drawn */
async function drawMessages(c, seq, drawn) {
  let list;
  try {
    list = await invoke('messages', { conversation: c.id, limit: CHAT_PAGE });
  } catch (_) {
    return;  // the message list stays as it was
  }
  if (current !== c.id || seq !== chatState.readSeq) return;
  const all = Array.isArray(list) ? list : [];
  const ol = $('msgs');
  const items = document.createDocumentFragment();
  // The newest messages are drawn at once and the rest of the page above them right after that
  // frame, so the chat is on screen as fast as a short one; older pages follow as the person
  // scrolls up.
  const gen = ++chatState.chatGen;
  chatState.drawnConv = c.id;
  chatState.oldest = firstId(all);
  chatState.more = all.length === CHAT_PAGE;
  chatState.older = null;
  chatState.newest = lastId(all);
  chatState.newer = false;
  chatState.newerReq = null;
  chatState.newerFailed = false;
  chatState.missed = 0;
  const from = Math.max(0, all.length - CHAT_FIRST);
  for (let i = from; i < all.length; i++) items.append(drawMessage(all[i]));
  if (endWatch) endWatch.disconnect();
  ol.replaceChildren(items);
  forgetGoneBars();
  scrollToEnd(ol.children);
  updateJump();
  drawn();
  const older = () => {
    if (gen !== chatState.chatGen) return;
    chatState.older = null;
    insertOlder(all.slice(0, from));
    olderIfNear();
  };
  // Queued from the next frame's callbacks, so it runs once the newest messages are painted.
  chatHooks.msgTabStop();
  if (from > 0) {
    // the next older page waits for the rest of this one
    const rest = new Promise((done) => requestAnimationFrame(() => setTimeout(() => {
      older();
      layOutWhenIdle(gen);
      done(true);
    }, 0)));
    chatState.older = rest;
  } else {
    layOutWhenIdle(gen);
    olderIfNear();
  }
  chatHooks.scheduleExpiry(list);
  drawPending();
  chatHooks.refreshOutbox();
}

// The open chat `c` drawn around the message `id` alone: a page above it and a page below, read in
// one read, calling `drawn` once they are in the list. The message goes in the middle of the view,
// or, with `keep` ({offset}), that far below the list's top edge. The list is then away from the
// chat's end (the page below it may end before the newest): scrolling down reads the newer pages
// and comes back to it. Answers false when the chat does not hold the message (the list stays as
// it was), true once it is drawn or a later reading of the chat draws it instead.
/**
 * @param {Conv} c @param {string} id @param {number} seq @param {() => void} drawn
 * @param {Place | null} keep
 * @returns {Promise<boolean>}
 */
async function drawAround(c, id, seq, drawn, keep) {
  let list;
  try {
    list = await invoke('messages', { conversation: c.id, around: id, limit: AROUND });
  } catch (_) {
    return false;
  }
  if (current !== c.id || seq !== chatState.readSeq) return true;
  const all = Array.isArray(list) ? list : [];
  const at = all.findIndex((m) => m && m.id === id);
  if (at < 0) return false;
  const ol = $('msgs');
  // The list is drawn anew: nothing of what it held stays cached.
  msgCache.clear();
  const items = document.createDocumentFragment();
  const gen = ++chatState.chatGen;
  chatState.drawnConv = c.id;
  chatState.oldest = firstId(all);
  chatState.more = at >= (AROUND - 1) / 2;
  chatState.older = null;
  chatState.newest = lastId(all);
  chatState.newer = true;
  chatState.newerReq = null;
  chatState.newerFailed = false;
  chatState.missed = 0;
  chatState.followEnd = false;
  const lo = Math.max(0, at - AROUND_LAID);
  const hi = Math.min(all.length, at + AROUND_LAID + 1);
  for (let i = 0; i < lo; i += CHAT_BLOCK) items.append(messageGroup(all.slice(i, Math.min(lo, i + CHAT_BLOCK)).map(drawMessage)));
  for (let i = lo; i < hi; i++) {
    const li = drawMessage(all[i]);
    li.classList.add('laid');
    items.append(li);
  }
  for (let i = hi; i < all.length; i += CHAT_BLOCK) items.append(messageGroup(all.slice(i, i + CHAT_BLOCK).map(drawMessage)));
  if (endWatch) endWatch.disconnect();
  ol.replaceChildren(items);
  forgetGoneBars();
  const row = messageRow(ol, id);
  if (row && keep) ol.scrollTop += row.getBoundingClientRect().top - ol.getBoundingClientRect().top - keep.offset;
  else if (row) row.scrollIntoView({ block: 'center' });
  chatState.keptTop = ol.scrollTop;
  updateJump();
  drawn();
  chatHooks.msgTabStop();
  layOutWhenIdle(gen);
  chatHooks.scheduleExpiry(list);
  return true;
}

// The outbox rows of the open chat, drawn by the rich chat with their Retry and Delete.
async function refreshOutboxRows() {
  await chatHooks.refreshOutbox();
}


function markReadSoon() {
  clearTimeout(chatState.readTimer);
  chatState.readTimer = setTimeout(() => {
    chatState.readTimer = null;
    // The list is drawn again once the mark is kept, so the open chat's row loses its badge.
    if (current) invoke('mark_read', { conversation: current }).then(() => refreshList(), () => {});
  }, 800);
}

/** @param {any[]} list the events, as the backend sends them */
export async function onEvents(list) {
  if (!Array.isArray(list)) return;
  if (chatState.drawing) await chatState.drawing;
  for (const f of [chatHooks.wsOnEvents, chatHooks.teamsOnEvents]) {
    if (f) { try { await f(list); } catch (_) { /* its own failure */ } }
  }
  let touchesContacts = false;
  const removed = new Set();
  const named = new Set();  // messages of the open chat whose reactions, receipts or expiry changed
  for (const ev of list) {
    if (!ev || typeof ev !== 'object') continue;
    const open = ev.conversation !== undefined && ev.conversation === current;
    switch (ev.kind) {
      case 'link_progress':
      case 'link_done': {
        chatHooks.onLinkEvent(ev);
        break;
      }
      case 'message':
        if (open && ev.message) {
          // Drawn once: the page may have drawn it already from its send's answer, and a row of
          // the outbox that waited for it gives way.
          const drawn = ev.message.id ? messageRow($('msgs'), ev.message.id) : null;
          if (!drawn && chatState.newer) {
            // Away from the chat's end, the view stays where it is: the message is drawn once the
            // person is back there, and the jump control says something new came.
            chatState.missed++;
            updateJump();
            announceMessage(ev.message);
            break;
          }
          cacheMessage(ev.message);
          const li = messageEl(ev.message);
          const waited = ev.message.id && !drawn ? $('msgs').querySelector(':scope > li[data-outbox="' + CSS.escape(ev.message.id) + '"]') : null;
          if (waited) waited.remove();
          // Above what this page still waits to send.
          if (drawn) chatHooks.replaceRow(drawn, li);
          else $('msgs').insertBefore(li, $('msgs').querySelector('li[data-outbox], li[data-pending]'));
          // Followed to the end only while the view is there; scrolled up, it stays put.
          if (chatState.followEnd) scrollToEnd([li]);
          else if (!drawn) { chatState.missed++; updateJump(); }
          chatHooks.msgTabStop();
          if (!drawn) announceMessage(ev.message);
          markReadSoon();
        } else if (ev.message) announceElsewhere(ev.conversation, ev.message);
        break;
      // What changed on messages of the open chat: only the ones named are drawn again.
      case 'reaction':
        if (open && typeof ev.id === 'string') named.add(ev.id);
        break;
      case 'receipt':
      case 'expired':
        if (open && Array.isArray(ev.ids)) for (const id of ev.ids) named.add(id);
        break;
      case 'settings':
        if (open) await renderChat();
        break;
      case 'profile': {
        try { await chatHooks.loadAvatars(); } catch (_) { /* keep the old pictures */ }
        touchesContacts = true;
        break;
      }
      case 'saved': {
        const d = $('dlg-saved');
        if (d && d.open) chatHooks.openSaved();
        break;
      }
      case 'removed':
        removed.add(ev.conversation);
        touchesContacts = true;
        break;
      case 'alert':
      case 'members':
      case 'conversation':
        touchesContacts = true;
        break;
      default:
        break;
    }
  }
  // One read of the batch's named messages, however many events name them.
  if (named.size) {
    chatHooks.patchMessages([...named]);
  }
  if (touchesContacts) await refreshContacts();
  await refreshList();
  if (current && !convById(current) && removed.has(current)) closeChat();
  const del = $('dlg-delconv');
  if (del && del.open && delConv && !convById(delConv)) del.close();
  if (touchesContacts && current) await renderChat();
}

// A new message of the open chat, said to a screen reader: who wrote it and what. This device's own
// sends are not said again.
/** @param {Message} m */
function announceMessage(m) {
  if (!m || (me && me.device && m.from === me.device)) return;
  const who = m.mine ? 'You' : shortDev(m.from);
  const what = m.system || (m.att ? (m.att.caption || m.att.name || 'a file') : m.body) || '';
  announce(m.system ? what : who + ': ' + what);
}

// A new message of another chat, said once: who wrote it and where, not what (the chat is not
// open); the device's own sends and the chats the person muted are not said.
/** @param {string} conv @param {Message} m */
function announceElsewhere(conv, m) {
  if (!m || m.mine || m.system || (me && me.device && m.from === me.device)) return;
  const c = convById(conv);
  if (c && chatHooks.isMuted && chatHooks.isMuted(c)) return;
  const where = !c ? '' : c.title ? (c.kind === 'channel' ? '#' : '') + c.title : (c.members || []).length > 2 ? c.members.join(', ') : '';
  announceOnce('msg:' + conv + ':' + m.id, 'New message from ' + shortDev(m.from) + (where ? ' in ' + where : ''));
}

// The composer's texts, each sent through the send its caller gives (the rich chat's,
// `sendComposerText`). One press is one message: the text leaves the composer and is handed to
// the backend at once (which keeps it on disk first and sends the texts of a conversation in the
// order they were handed over), and shows as a pending bubble until the send answers. The page
// holds no queue of its own that a stopped program would lose.
/** @typedef {{key: string, conv: string, text: string, reply: { id: string } | null, send: Zolt.TextSend, el: HTMLElement | null, error: string | null}} PendingSend */
/** @type {PendingSend[]} */
const pendingSends = [];

/** @param {PendingSend} p @returns {HTMLElement} */
function pendingBubble(p) {
  const li = el('li', 'msg mine pending');
  li.dataset.pending = p.key;
  li.append(el('div', 'from', 'you'), el('div', 'body', p.text));
  li.append(el('div', 'state', p.error ? 'Not sent: ' + p.error : 'Sending…'));
  if (p.error) {
    li.classList.add('failed');
    // Retry sends the same text to the same conversation with the same reply, in turn.
    const again = el('button', 'ghost tight', 'Retry');
    again.type = 'button';
    again.addEventListener('click', () => {
      p.error = null;
      if (p.el) p.el.replaceWith(p.el = pendingBubble(p));
      void sendOne(p);
    });
    // Edit puts the words back into the composer; Delete gives them up.
    const edit = el('button', 'ghost tight', 'Edit');
    edit.type = 'button';
    edit.addEventListener('click', () => {
      dropPending(p);
      editText(p.text);
    });
    const del = el('button', 'ghost tight', 'Delete');
    del.type = 'button';
    del.addEventListener('click', () => dropPending(p));
    li.append(again, edit, del);
  }
  return li;
}

// Words given back to the composer, to be changed and sent again.
/** @param {string} text */
export function editText(text) {
  const ta = $('text');
  ta.value = text;
  autosize();
  ta.focus();
}

/** @param {PendingSend} p */
function dropPending(p) {
  const i = pendingSends.indexOf(p);
  if (i >= 0) pendingSends.splice(i, 1);
  if (p.el) p.el.remove();
}

// The pending and failed bubbles of the open chat, after its messages and waiting rows.
function drawPending() {
  const ol = $('msgs');
  for (const p of pendingSends) {
    if (p.conv !== current || (p.el && p.el.isConnected)) continue;
    p.el = pendingBubble(p);
    ol.append(p.el);
  }
}

/** @param {PendingSend} p */
async function sendOne(p) {
  try {
    const m = await p.send(p.conv, p.text, p.reply);
    dropPending(p);
    if (current === p.conv) { chatHooks.appendLocal(m); return; }
    await refreshList();
  } catch (e) {
    const t = errText(e);
    // Kept in the outbox: waiting, it goes out when the server answers again; refused for good, it
    // stays with the refusal (Retry, Edit, Delete), also after a restart. The outbox rows are the
    // rich script's when it is loaded.
    if (errCode(e) === 'queued' || await keptRefused(p)) {
      dropPending(p);
      await refreshOutboxRows();
      return;
    }
    p.error = t;
    if (p.el) p.el.replaceWith(p.el = pendingBubble(p));
    announce('Not sent: ' + t, true);
    if (current === p.conv) {
      // Drawn again so that what the failure may have changed (a changed-key alert) shows.
      await refreshContacts();
      await renderChat();
    }
  }
}

// Whether the backend kept the refused text in its outbox, failed.
/** @param {PendingSend} p */
async function keptRefused(p) {
  const rows = await readOutbox();
  return !!rows && rows.some((r) => r && r.conversation === p.conv && r.failed && r.text === p.text);
}

/** @param {Event} ev @param {Zolt.TextSend} send */
export function sendPlain(ev, send) {
  ev.preventDefault();
  const ta = $('text');
  const text = ta.value;
  if (!current || !text.trim()) return;
  /** @type {PendingSend} */
  const p = { key: 'p' + ++chatState.pendingSeq, conv: current, text, reply: chatHooks.takeReply(), send, el: null, error: null };
  ta.value = '';
  autosize();
  pendingSends.push(p);
  p.el = pendingBubble(p);
  $('msgs').append(p.el);
  scrollToEnd([p.el]);
  void sendOne(p);
}


// Why a row of the outbox still waits, in plain words, by the code of its last failure; nothing
// when it was not tried yet. The failure's own words stay in the backend's log.
/** @param {string | null | undefined} code */
export function waitingReason(code) {
  switch (code) {
    case 'network': return "Can't reach the server. Your message will be sent when it's back.";
    case 'server': return "The server isn't answering right now. Your message will be sent when it is.";
    case 'conflict': return 'The conversation changed meanwhile. Your message will be sent in a moment.';
    case 'protocol': return "The server's answer didn't come through. Your message will be sent again.";
    case 'storage': return "This device couldn't save it yet. It will be tried again.";
    default: return '';
  }
}

// The rows of `conv` to draw: not a text this page is sending now (its own bubble shows it, once)
// while its first send has it. A row not tried yet behind one that waits waits for that one: for
// the server, when that is what the one before waits for.
/**
 * @param {Zolt.OutboxView[]} rows @param {string} conv
 * @returns {Array<{ row: Zolt.OutboxView, reason: string }>}
 */
export function outboxRows(rows, conv) {
  const typing = pendingSends.filter((p) => p.conv === conv && !p.error).map((p) => p.text);
  const out = [];
  let before = null;  // what the rows before wait for, once one waits
  for (const r of rows) {
    if (!r || r.conversation !== conv) continue;
    if (r.sending && !r.tries && !r.failed && !r.name) {
      const i = typing.indexOf(r.text);
      if (i >= 0) { typing.splice(i, 1); continue; }
    }
    let reason = '';
    if (!r.failed) {
      if (r.code) reason = waitingReason(r.code);
      else if (!r.tries && before !== null) {
        reason = before === 'network' || before === 'server' ? waitingReason(before) : 'It goes out after the message before it.';
      }
      before = r.code || before || '';
    }
    out.push({ row: r, reason });
  }
  return out;
}

// A row's state line: "Not sent: {}" only for a text refused for good; "Sending…" while a send
// has it; else "Waiting to send".
/** @param {Zolt.OutboxView} r */
export function rowState(r) {
  if (r.failed) return 'Not sent: ' + errText(r.error);
  return r.sending ? 'Sending…' : 'Waiting to send';
}

// What waits in the outbox, of every conversation: a list, or null when it could not be read.
export async function readOutbox() {
  try {
    const rows = await invoke('outbox_list');
    return Array.isArray(rows) ? rows : [];
  } catch (_) {
    return null;
  }
}

export function autosize() {
  const ta = $('text');
  ta.style.height = 'auto';
  // The height includes the borders (border-box); without them the text overflows and scrolls.
  ta.style.height = Math.min(ta.scrollHeight + ta.offsetHeight - ta.clientHeight, 140) + 'px';
  chatHooks.updateComposer();
}

listHooks.openConv = openConv;
Object.assign(dialogsHooks, { openConv, renderChat });

// The real-window tests (app/shell/tests) read these through their interface.
Object.assign(zoltTest, { openConv });
