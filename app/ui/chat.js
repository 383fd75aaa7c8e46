// The chat: the frame of the open conversation, its window of messages (the timeline), the live
// events, the read mark and the plain composer with what waits to be sent. The messages are drawn
// by the message list the rich chat provides; the chat tells it what the timeline changed.
import { convById, current, delConv, me, setCurrent } from './store.js';
import { $, announce, announceOnce, el, errCode, errText, fmtDate, isAndroid, isolated, isolatedList, shortDev, show, zoltTest } from './app.js';
import { invoke } from './backend.js';
import { emit, on, service } from './events.js';
import { Timeline } from './timeline.js';
import { keysChanged, otherMembers, refreshContacts, refreshList, ttlLabel } from './list.js';
import { openInfo, openSafety } from './dialogs.js';
import { closeChat } from './swipe.js';

/** @typedef {Zolt.Message} Message */
/** @typedef {Zolt.ConversationInfo} Conv */
/** @typedef {Zolt.TimelineChange} Change */

// The drawn list of messages, where the rich chat provides it.
const view = () => service('messageList');

// The open chat's window. Rows at an end are let go only where the list says they are far out of
// the person's sight.
export const timeline = new Timeline({ far: (end, excess) => { const v = view(); return v ? v.far(end, excess) : 0; } });

const chatState = {
  drawing: /** @type {Promise<unknown> | null} */ (null),  // settled once the last reading of the chat is drawn
  jumpShown: false,    // the "Jump to the newest" control is shown
  dateTimer: /** @type {ReturnType<typeof setTimeout> | undefined} */ (undefined),  // hides the date shown while scrolling
  dateLook: false,     // a look at the date is asked for
  dateAt: -Infinity,   // when it was read last
  dateOf: /** @type {string | null} */ (null),  // the message whose date it shows
  readTimer: /** @type {ReturnType<typeof setTimeout> | undefined} */ (undefined),
  pendingSeq: 0,
};

// The next older (newer) page is asked for once the view is within this many screens of the top
// (the bottom, away from the live end).
const PAGE_NEAR = 1.5;

timeline.onChange((change) => {
  const v = view();
  const drawn = v ? v.apply(change) : undefined;
  afterChange(change);
  return drawn;
});

/** @param {Change} change */
function afterChange(change) {
  if (change.kind === 'reset' || change.kind === 'end') {
    // At the live end the list holds the newest messages: below them what waits to be sent.
    if (change.kind === 'reset' ? change.at === null && !!change.conv : change.live) drawPending();
    const v = view();
    if (change.kind === 'end') timeline.follow(!!v && v.atEnd());
  }
  if (change.kind === 'missed' && change.count === 0) markReadSoon();
  if (change.kind !== 'replace') updateJump();
}

// Opens the conversation at its newest messages, or, with `at`, around that message of it (a search
// hit, a reminder, an item of the activity), which then flashes.
/** @param {string} id @param {string} [at] */
export async function openConv(id, at) {
  setCurrent(id);
  $('main').classList.add('chatting');
  $('chat').classList.add('has');
  // one just started may not be in the list read last: the list is read first
  if (!convById(id)) await refreshList();
  const jump = typeof at === 'string' && at ? at : null;
  await renderChat(jump ? { at: jump } : 'newest');
  const v = view();
  if (jump && current === id && timeline.has(jump) && v) v.flash(jump);
  try { await invoke('mark_read', { conversation: id }); } catch (_) { /* the next mark shows what is true */ }
  await refreshList();
  if (!isAndroid) $('text').focus();
}

// The list's scroll: pages near either end are asked for, the person at the end follows it (away
// from it, they are never brought back), and the jump control and the date follow the view.
export function onMsgsScroll() {
  const v = view();
  if (!v) return;
  timeline.follow(v.atEnd());
  nearEnds();
  updateJump(v.below());
  dateWhileScrolling();
}

// A page asked for at an end the view is near, and after it the next while the view stays near.
function nearEnds() {
  const v = view();
  if (!v) return;
  for (const end of /** @type {Zolt.TimelineEnd[]} */ (['older', 'newer'])) {
    if (timeline.pending[end] || !timeline.canPaginate(end) || !v.near(end, PAGE_NEAR)) continue;
    void timeline.paginate(end).then((came) => { if (came) nearEnds(); });
  }
}

// The next older page of the open chat (the tests read every page with it). Answers whether any came.
export function loadOlder() {
  return timeline.paginate('older');
}

// "Jump to the newest": shown while the list is away from the live end or the view more than a
// screen and a half above the end; it stands out once new messages came meanwhile.
const JUMP_AWAY = 1.5;  // screens above the end
/** @param {number} [below] how far the view is above the end */
function updateJump(below) {
  const v = view();
  const ol = $('msgs');
  const b = below ?? (v ? v.below() : 0);
  const on = !!current && (!timeline.atLiveEnd || b > ol.clientHeight * JUMP_AWAY);
  const button = $('msgs-end');
  if (on !== chatState.jumpShown) {
    chatState.jumpShown = on;
    show(button, on);
  }
  const fresh = timeline.missed > 0;
  if (button.classList.contains('new') !== fresh) button.classList.toggle('new', fresh);
}

// The control's press: the chat's newest messages, read again when the window does not hold them.
export async function jumpToNewest() {
  if (!current) return;
  if (!timeline.atLiveEnd) await renderChat('newest');
  else {
    timeline.follow(true);
    const v = view();
    if (v) v.pin();
  }
  markReadSoon();
}

// The message `id` of the open chat shown in the middle of the view and flashed: a search hit, a
// quote, a pin. One the window does not hold is read with a page above it and a page below, drawn
// alone (nothing between it and the newest is read); one the window would hold if the chat had it
// is not asked for. Answers whether it flashed.
/** @param {string} id */
export async function showMessage(id) {
  const conv = current;
  if (!conv || typeof id !== 'string' || !id) return false;
  if (!timeline.has(id)) {
    if (timeline.conv === conv && !timeline.olderLeft && timeline.atLiveEnd) return false;
    if (!(await showAround(id)) || current !== conv) return false;
  }
  const v = view();
  return !!v && v.flash(id);
}

// The open chat drawn around the message `id` alone, a page above it and a page below. Answers
// whether it is drawn; when it is not (not on this device), the list stays as it was.
/** @param {string} id */
async function showAround(id) {
  const c = convById(current);
  if (!c || typeof id !== 'string' || !id) return false;
  return whileDrawing(async () => (await timeline.load(c.id, { at: id })) && timeline.has(id));
}

// The events of the open chat wait until its messages are drawn: one handled while their read was
// on its way would be drawn over by an answer read before it.
/** @template T @param {() => Promise<T>} read @returns {Promise<T>} */
function whileDrawing(read) {
  const run = read();
  chatState.drawing = run.then(() => true, () => false);
  return run;
}

// The open chat's messages brought up to date: with `ids`, those (an event named them) read again;
// without, the newest page and the rest of what is held (`newest`: after a send, the newest page
// alone). `force` draws them again even where they did not change.
/** @param {string[] | null} [ids] @param {{ newest?: boolean, force?: boolean }} [options] */
export async function patchMessages(ids, { newest = false, force = false } = {}) {
  if (!current || timeline.conv !== current) return;
  if (Array.isArray(ids)) {
    await timeline.patch(ids, { force });
    return;
  }
  if (!(await timeline.sync({ newest, force })) && current === timeline.conv) await renderChat();
}

// While the person scrolls away from the end, the date of the message at the top of the view says
// how far back it is; it goes a moment after the scrolling stops.
const DATE_SHOWN = 1200;  // ms after the last scroll
const DATE_EVERY = 120;   // ms between looks at the top of the view
function dateWhileScrolling() {
  const label = $('msgs-date');
  clearTimeout(chatState.dateTimer);
  chatState.dateTimer = setTimeout(() => { chatState.dateOf = null; show(label, false); }, DATE_SHOWN);
  // (a date changes slowly: looked for a few times a second, not every frame; a scroll that comes
  // sooner is looked at when the time comes, so the last one's date is the one shown)
  if (chatState.dateLook) return;
  chatState.dateLook = true;
  setTimeout(() => requestAnimationFrame(() => {
    chatState.dateLook = false;
    chatState.dateAt = performance.now();
    const v = view();
    if (timeline.following || !v) { show(label, false); return; }
    const top = v.rowAtTop();
    if (!top || top === chatState.dateOf) return;
    const m = timeline.get(top);
    if (!m) return;
    chatState.dateOf = top;
    label.textContent = fmtDate(m.ts);
    show(label, true);
  }), Math.max(0, DATE_EVERY - (performance.now() - chatState.dateAt)));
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
  /** @type {{ id: string, offset: number } | null} */
  let keep = null;
  const v = view();
  if (!at && how !== 'newest' && timeline.conv === c.id && !timeline.following && v) {
    keep = v.rowInView();
    if (keep) at = keep.id;
  }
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
  // The later modules decorate it (the console, workspace mode, the workspaces): they may hide the
  // composer again and, in workspace mode, name the chat their way.
  void emit('conversation drawn', c);
  await whileDrawing(async () => {
    if (!at || !(await timeline.load(c.id, { at, offset: keep ? keep.offset : null }))) await timeline.load(c.id);
  });
  nearEnds();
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

function markReadSoon() {
  clearTimeout(chatState.readTimer);
  chatState.readTimer = setTimeout(() => {
    chatState.readTimer = undefined;
    // The list is drawn again once the mark is kept, so the open chat's row loses its badge.
    if (current) invoke('mark_read', { conversation: current }).then(() => refreshList(), () => {});
  }, 800);
}

/** @param {any[]} list the events, as the backend sends them */
export async function onEvents(list) {
  if (!Array.isArray(list)) return;
  if (chatState.drawing) await chatState.drawing;
  // Workspace mode, the workspaces, the link dialogs and the rich chat hear the batch first (the
  // linking events are theirs alone; the rich chat reads the pictures again for a profile's).
  await emit('message events', list);
  let touchesContacts = false;
  const removed = new Set();
  const named = new Set();  // messages of the open chat whose reactions, receipts or expiry changed
  for (const ev of list) {
    if (!ev || typeof ev !== 'object') continue;
    const open = ev.conversation !== undefined && ev.conversation === current && timeline.conv === current;
    switch (ev.kind) {
      case 'message':
        if (open && ev.message && typeof ev.message.id === 'string') {
          // Drawn once (the page may have drawn it already from its send's answer); away from the
          // end, or scrolled away from it, the view stays where it is and the jump control says so.
          const what = timeline.take(ev.message);
          if (what !== 'replaced') announceMessage(ev.message);
          if (what !== 'missed') markReadSoon();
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
      case 'profile':
        touchesContacts = true;
        break;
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
  if (named.size) await timeline.patch([...named]);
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
  const muted = service('muted');
  if (c && muted && muted(c)) return;
  const where = !c ? '' : c.title ? (c.kind === 'channel' ? '#' : '') + c.title : (c.members || []).length > 2 ? c.members.join(', ') : '';
  announceOnce('msg:' + conv + ':' + m.id, 'New message from ' + shortDev(m.from) + (where ? ' in ' + where : ''));
}

/* ---------- what waits to be sent ---------- */

// This device's own message, drawn from its send's answer at the end, which the view goes to; away
// from the end it is read with the newest page once the person is back there. A chat open before
// it was drawn (started here, not yet in the list) is read at its newest page, which holds it.
/** @param {Message} m */
export function showSent(m) {
  if (!m || typeof m.id !== 'string' || !m.id || !current) return;
  if (timeline.conv !== current) void whileDrawing(() => timeline.load(/** @type {string} */ (current)));
  else timeline.take(m, { own: true });
}

// A row below the messages: `sending`, a bubble of this page's own send (the view goes to the end;
// away from it, the chat is drawn again at its newest page, which draws the bubble below it), or
// `waiting`, a row of the outbox.
/** @param {HTMLElement} li @param {'sending' | 'waiting'} kind */
export function showBelow(li, kind) {
  const v = view();
  if (!v || !current) return;
  if (!timeline.atLiveEnd) {
    if (kind === 'sending') void renderChat('newest');
    return;
  }
  v.putBelow(li, kind);
  if (kind === 'sending') {
    timeline.follow(true);
    v.pin();
  }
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
      redrawBubble(p);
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

/** @param {PendingSend} p */
function redrawBubble(p) {
  const old = p.el;
  p.el = pendingBubble(p);
  const v = view();
  if (old && v) v.takeBelow(old, p.el);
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
  const v = view();
  if (p.el && v) v.takeBelow(p.el);
}

// The pending and failed bubbles of the open chat, after its messages and waiting rows.
function drawPending() {
  const v = view();
  if (!v) return;
  for (const p of pendingSends) {
    if (p.conv !== current || (p.el && p.el.isConnected)) continue;
    p.el = pendingBubble(p);
    v.putBelow(p.el, 'sending');
  }
}

/** @param {PendingSend} p */
async function sendOne(p) {
  try {
    const m = await p.send(p.conv, p.text, p.reply);
    dropPending(p);
    if (current === p.conv) showSent(m);
    await refreshList();
  } catch (e) {
    const t = errText(e);
    // Kept in the outbox: waiting, it goes out when the server answers again; refused for good, it
    // stays with the refusal (Retry, Edit, Delete), also after a restart. The rich chat draws the
    // outbox rows, from the list read here when it was.
    const queued = errCode(e) === 'queued';
    const rows = queued ? null : await readOutbox();
    if (queued || (rows && keptRefused(rows, p))) {
      dropPending(p);
      await emit('outbox changed', { conversation: p.conv, rows });
      return;
    }
    p.error = t;
    redrawBubble(p);
    announce('Not sent: ' + t, true);
    if (current === p.conv) {
      // Drawn again so that what the failure may have changed (a changed-key alert) shows.
      await refreshContacts();
      await renderChat();
    }
  }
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

// Whether the outbox the backend answered keeps the refused text, failed.
/** @param {Zolt.OutboxView[]} rows @param {PendingSend} p */
function keptRefused(rows, p) {
  return rows.some((r) => r && r.conversation === p.conv && r.failed && r.text === p.text);
}

// `reply` takes the message the composer answers from it, if any.
/** @param {Event} ev @param {Zolt.TextSend} send @param {() => { id: string } | null} reply */
export function sendPlain(ev, send, reply) {
  ev.preventDefault();
  const ta = $('text');
  const text = ta.value;
  if (!current || !text.trim()) return;
  /** @type {PendingSend} */
  const p = { key: 'p' + ++chatState.pendingSeq, conv: current, text, reply: reply(), send, el: null, error: null };
  ta.value = '';
  autosize();
  pendingSends.push(p);
  p.el = pendingBubble(p);
  showBelow(p.el, 'sending');
  void sendOne(p);
}

// The texts of `conv` this page is sending now (not failed): their own bubbles show them.
/** @param {string} conv */
export function sendingTexts(conv) {
  return pendingSends.filter((p) => p.conv === conv && !p.error).map((p) => p.text);
}

export function autosize() {
  const ta = $('text');
  ta.style.height = 'auto';
  // The height includes the borders (border-box); without them the text overflows and scrolls.
  ta.style.height = Math.min(ta.scrollHeight + ta.offsetHeight - ta.clientHeight, 140) + 'px';
  void emit('composer changed', null);
}

// A conversation chosen in the list or a dialog is opened; one changed by a dialog is drawn again.
on('conversation chosen', (id) => openConv(id));
on('conversation changed', (id) => (!id || id === current ? renderChat() : undefined));

// The real-window tests (app/shell/tests) read these through their interface.
Object.assign(zoltTest, { openConv, patchMessages });
