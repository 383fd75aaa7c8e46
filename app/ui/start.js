// The start, sign-in and sign-out, the connection dot and the wiring of the page; the page starts
// once all of its own scripts are part of it.
import { convById, convs, current, me, setContacts, setConvs, setCurrent, setMe } from './store.js';
import { $, allModulesLoaded, errCode, errText, isAndroid, show, zoltTest } from './app.js';
import { alertBox, askHere, hasBackend, invoke, listen } from './backend.js';
import { emit, service } from './events.js';
import { refreshContacts, refreshList, showUnread } from './list.js';
import { autosize, jumpToNewest, onEvents, onMsgsScroll } from './chat.js';
import { acceptKeys, addPeople, changeTtl, openInfo, openMe, openNew, refuseKeys, setSfDigits, sfDigitsShown, sfView, submitNew, toggleVerified, updWire } from './dialogs.js';
import { closeChat, convDeleteAsk, wireSwipe } from './swipe.js';
import { openJoin } from './link.js';
import { adoptHomeAvatar, checkShareIn, loadAvatars, richWire } from './rich.js';
import { composerSubmit } from './rich-send.js';
import { gifReset, notesWire } from './notes.js';

/* ---------- the messenger's later modules ---------- */

// What only the messenger uses (backup and restore, workspaces, workspace mode, the task console,
// calls) is read when it is entered, not while the start or the sign-in screen is drawn: the
// sign-in screen comes up without them. They run in this order, each after the ones before, and
// hear what the page announces in it: workspace mode before the workspaces (which may turn that
// mode on when they load), both before the calls and the console.
export const LATER_MODULES = ['backup.js', 'workspace.js', 'workspace-popups.js', 'workspace-tasks.js', 'workspace-dialogs.js',
  'teams.js', 'teams-roles.js', 'teams-people.js', 'teams-find.js', 'calls.js', 'console.js'];
// Their styles, read with them, after the start's own (app.css, rich.css) in this order.
const LATER_STYLES = ['backup.css', 'teams.css', 'calls.css', 'workspace.css', 'console.css'];

// the later modules' load, once asked for
const laterState = { load: /** @type {Promise<void> | null} */ (null) };

function loadLater() {
  if (!laterState.load) {
    const styles = LATER_STYLES.map((href) => new Promise((done) => {
      const l = document.createElement('link');
      l.rel = 'stylesheet';
      l.href = href;
      l.addEventListener('load', () => done(undefined));
      l.addEventListener('error', () => done(undefined));
      document.head.append(l);
    }));
    laterState.load = Promise.all([...styles, ...LATER_MODULES.map((src) => new Promise((done) => {
      const s = document.createElement('script');
      s.type = 'module';
      s.src = src;
      // in order, as the main document's own scripts run
      s.async = false;
      s.addEventListener('load', () => done(undefined));
      s.addEventListener('error', () => done(undefined));
      document.head.append(s);
    }))]).then(() => allModulesLoaded());
  }
  return laterState.load;
}

/* ---------- start, sign-in, sign-out ---------- */

const startState = {
  booted: false,
  // A saved session this device holds but could not open: signing in is refused until its data is
  // kept aside.
  stuck: false,
  // That data kept aside already (by this page).
  kept: false,
  // The sign-in opens the backup restore once it is done.
  restoreAfter: false,
  wired: false,
};

// What the person is told of a stored state that cannot be used, by the failure's code.
/** @type {Record<string, string>} */
const REFUSED = {
  state_damaged: 'The history database on this device is damaged.',
  state_older: "This device's database is older than its last save, as an earlier copy put back would be.",
  state_log_missing: "This device's database lost its last saves: the log that held them is missing.",
  state_other_key: "This device's data was saved under another device's key, so it cannot be opened here.",
};

async function boot() {
  if (startState.booted) return;
  startState.booted = true;
  wire();
  // The shell says so when this device holds no session (a meta element of the main document):
  // the sign-in screen is drawn at once, without waiting for the status answer, which fills in its
  // version line when it comes.
  const hint = document.querySelector('meta[name="zolt-start"]');
  const early = !!hint && hint.getAttribute('content') === 'signed-out';
  /** @type {Promise<unknown>} */
  let status = Promise.resolve();
  if (early) {
    setMe({ signed_in: false, version: '?', api: '' });
    show('boot', false);
    enterSignIn();
  } else {
    // most likely a saved session: the messenger's modules are read while the status is asked
    void loadLater();
    shown(status, false);
  }
  try {
    status = invoke('status');
    if (early) shown(status, true);
    setMe(await status);
  } catch (e) {
    setMe({ signed_in: false, version: '?', api: '' });
    $('si-err').textContent = errText(e);
    $('si-err').dataset.keep = '1';
    $('si-err').dataset.code = errCode(e);
    startState.stuck = true;
  }
  show('boot', false);
  if (me && me.signed_in) await enterMain();
  else if (early) { signInVersion(); offerWayOut(); }
  else enterSignIn();
}

// The first screen is shown once it is whole: its fonts read, its pictures decoded and the status's
// version line in (at most a second's wait; app.css shows it after 3 s whatever happens), so that
// nothing of it moves or changes after it first shows.
/** @param {Promise<unknown>} status @param {boolean} text whether the screen holds text */
function shown(status, text) {
  const root = document.documentElement;
  if (!root.classList.contains('starting')) return;
  const pictures = [...document.querySelectorAll('img')].filter((i) => i.offsetParent !== null && !i.complete)
    .map((i) => i.decode().catch(() => false));
  const fonts = text && document.fonts
    ? Promise.all(['400 15px "Plex Sans"', '400 12px "Plex Mono"'].map((f) => document.fonts.load(f).catch(() => false)))
    : Promise.resolve();
  const whole = Promise.all([fonts, status.catch(() => false), ...pictures]);
  void Promise.race([whole, new Promise((r) => setTimeout(r, 1000))])
    // after the style and layout of what just changed, so the first frame shown holds it
    .then(() => new Promise((r) => requestAnimationFrame(r)))
    .then(() => root.classList.remove('starting'));
}

function signInVersion() {
  $('si-ver').textContent = 'v' + (me ? me.version : '?') + ' · ' + ((me && me.api) || '');
}

function enterSignIn() {
  show('main', false);
  show('signin', true);
  signInVersion();
  if (!$('si-label').value) $('si-label').value = isAndroid ? 'phone' : 'desktop';
  offerWayOut();
  if (!startState.stuck) $('si-user').focus();
}

// The way out of a saved state that cannot be opened, offered instead of the sign-in form: what
// happened, then, in this order, keeping its data aside (moved with its date, never deleted), the
// backup phrase into a fresh database, or a new sign-in; the last two keep it aside first.
function offerWayOut() {
  show('si-way', startState.stuck);
  show('signin-form', !startState.stuck);
  if (!startState.stuck) return;
  const err = $('si-err');
  const words = REFUSED[err.dataset.code || ''];
  $('si-way-case').textContent = words || err.textContent || '';
  // The case's own words say it; any other failure's text stays as it was told.
  if (words) err.textContent = '';
  $('si-keep').focus();
}

// The state found unusable (again): its data not kept aside by this page yet, the way out offered
// whole once the sign-in screen is drawn, its error line kept.
function wayOutAgain() {
  startState.stuck = true;
  startState.kept = false;
  $('si-err').dataset.keep = '1';
  show('si-keep', true);
  show('si-way-case', true);
}

// Keeps the device's data aside once; whether it is (or there was none).
async function keepAside() {
  if (startState.kept) return true;
  const line = $('si-kept');
  line.textContent = '';
  for (const id of ['si-keep', 'si-restore', 'si-afresh']) $(id).disabled = true;
  try {
    const r = await invoke('keep_aside');
    startState.kept = true;
    line.textContent = r.folder ? 'A copy was kept in ' + r.folder + '.' : 'There was nothing to keep.';
    show('si-keep', false);
    return true;
  } catch (e) {
    line.textContent = errText(e);
    return false;
  } finally {
    for (const id of ['si-keep', 'si-restore', 'si-afresh']) $(id).disabled = false;
  }
}

// The sign-in form once the data is aside, the backup restore to follow or not.
/** @param {boolean} restore */
async function signInAfresh(restore) {
  if (!(await keepAside())) return;
  startState.stuck = false;
  startState.restoreAfter = restore;
  delete $('si-err').dataset.keep;
  delete $('si-err').dataset.code;
  $('si-err').textContent = restore ? 'Sign in, then enter your recovery phrase.' : '';
  show('si-way-case', false);
  show('signin-form', true);
  $('si-user').focus();
}

/** @param {SubmitEvent} ev */
async function submitSignIn(ev) {
  ev.preventDefault();
  // the messenger's modules are read while the home answers
  void loadLater();
  const go = $('si-go');
  $('si-err').textContent = '';
  go.disabled = true;
  go.textContent = 'Signing in…';
  try {
    await invoke('sign_in', {
      home: $('si-home').value,
      username: $('si-user').value,
      password: $('si-pass').value,
      label: $('si-label').value,
    });
    $('si-pass').value = '';
    setMe(await invoke('status'));
    await enterMain();
    show('si-way', false);
    $('si-kept').textContent = '';
    const openRestore = service('openRestore');
    if (startState.restoreAfter && openRestore) {
      // The way out chosen was the backup: its phrase is asked for at once.
      startState.restoreAfter = false;
      openRestore();
    } else if (convs.length === 0 && (await hasOtherDevice())) {
      // A device with no conversation may be one more of an account that has others: it is
      // offered the link to one of them. The first device of an account has nothing to link to.
      openJoin(true);
    }
  } catch (e) {
    $('si-err').textContent = errText(e);
    // what was typed was refused: the two fields say so until they are changed
    if (errCode(e) === 'not_authorized' || errCode(e) === 'invalid') {
      for (const id of ['si-user', 'si-pass']) $(id).setAttribute('aria-invalid', 'true');
    }
    if (errCode(e) === 'already_signed_in') {
      wayOutAgain();
      offerWayOut();
    }
  } finally {
    go.disabled = false;
    go.textContent = 'Sign in';
    // The button lost the focus while it was disabled: a failed sign-in gives it back there (the
    // error line is said as an alert).
    if (!$('signin').classList.contains('hidden') && (!document.activeElement || document.activeElement === document.body)) go.focus();
  }
}

// Whether the account has a device besides this one; when the server cannot say, it may.
async function hasOtherDevice() {
  try {
    const others = await invoke('link_devices');
    return !Array.isArray(others) || others.length > 0;
  } catch (_) {
    return true;
  }
}

async function enterMain() {
  await loadLater();
  show('signin', false);
  show('main', true);
  show('storage-warn', !!(me && me.insecure_storage));
  show('older-warn', !!(me && me.older_copy));
  // What the list is drawn from is read side by side: the contacts, the pictures, and workspace
  // mode's preferences before the workspaces (which may turn that mode on); the list waits for all.
  await Promise.all([refreshContacts(), loadAvatars(), emit('messenger entered', null)]);
  await refreshList();
  for (const f of [adoptHomeAvatar, checkShareIn]) {
    try { await f(); } catch (_) { /* decoration only */ }
  }
  // The keyboard starts in the list (or at its ＋ when there is nothing in it), not on the page.
  if (!document.activeElement || document.activeElement === document.body) {
    const first = document.querySelector('#convs li[tabindex="0"], #ws-side li[tabindex="0"]');
    (first || $('btn-new')).focus({ preventScroll: true });
  }
}

async function signOut() {
  if (!(await askHere({ question: 'Sign out and erase all ZOLT data on this device? Messages cannot be recovered.', yes: 'Sign out and erase', danger: true }))) return;
  // The backend lets what is on its way end first: said while it waits.
  const button = $('me-out');
  const label = button.textContent;
  button.disabled = true;
  button.textContent = 'Signing out\u2026 what is on its way finishes first';
  try {
    await invoke('sign_out');
  } catch (e) {
    alertBox(errText(e));
  } finally {
    button.disabled = false;
    button.textContent = label;
  }
  $('dlg-me').close();
  setCurrent(null);
  closeChat();
  try {
    setMe(await invoke('status'));
    startState.stuck = false;
    $('si-err').textContent = '';
    delete $('si-err').dataset.keep;
    delete $('si-err').dataset.code;
  } catch (e) {
    setMe({ signed_in: false, version: (me && me.version) || '?', api: (me && me.api) || '' });
  }
  gifReset();
  void emit('signed out', null);
  setConvs([]);
  showUnread([]);
  setContacts({});
  $('convs').replaceChildren();
  enterSignIn();
}

/* ---------- damage found while signed in ---------- */

// The device's database found damage and saves nothing more: said at the top of the list, whose
// button leaves for the way out (the start answers the same failure from now on).
/** @param {{ code: string, text: string }} payload */
function onStorage(payload) {
  $('damage-warn').dataset.code = payload.code;
  $('damage-text').textContent = REFUSED[payload.code] || payload.text;
  show('damage-warn', true);
}

function leaveForWayOut() {
  const code = $('damage-warn').dataset.code || 'state_damaged';
  show('damage-warn', false);
  for (const d of document.querySelectorAll('dialog[open]')) /** @type {HTMLDialogElement} */ (d).close();
  setCurrent(null);
  closeChat();
  $('si-err').textContent = $('damage-text').textContent;
  $('si-err').dataset.code = code;
  wayOutAgain();
  enterSignIn();
}

/* ---------- connection dot ---------- */

/** @param {string} payload 'online', or why the connection is down */
function onNet(payload) {
  const dot = $('net');
  const on = payload === 'online';
  dot.className = 'dot ' + (on ? 'on' : 'off');
  dot.title = on ? 'connected' : String(payload);
  dot.setAttribute('aria-label', dot.title);
}

/* ---------- wiring ---------- */


function wire() {
  if (startState.wired) return;
  startState.wired = true;
  $('signin-form').addEventListener('submit', submitSignIn);
  $('btn-me').addEventListener('click', openMe);
  $('me-close').addEventListener('click', () => $('dlg-me').close());
  $('me-out').addEventListener('click', signOut);
  $('btn-info').addEventListener('click', openInfo);
  $('info-close').addEventListener('click', () => $('dlg-info').close());
  $('info-ttl').addEventListener('change', changeTtl);
  $('info-add-go').addEventListener('click', addPeople);
  $('info-leave').addEventListener('click', () => {
    $('dlg-info').close();
    const c = convById(current);
    if (c) convDeleteAsk(c);
  });
  $('sf-form').addEventListener('click', (/** @type {MouseEvent} */ e) => { e.preventDefault(); setSfDigits(!sfDigitsShown()); sfView(); });
  $('sf-verify').addEventListener('click', toggleVerified);
  $('sf-accept').addEventListener('click', acceptKeys);
  $('sf-refuse').addEventListener('click', refuseKeys);
  $('sf-close').addEventListener('click', () => $('dlg-safety').close());
  $('dlg-safety').addEventListener('close', () => { setSfDigits(false); });
  $('new-form').addEventListener('submit', submitNew);
  $('new-cancel').addEventListener('click', () => $('dlg-new').close());
  // The "+" menu of the workspace script opens the dialog in its modes; without it, "+" opens it.
  $('btn-new').addEventListener('click', (/** @type {MouseEvent} */ e) => {
    const menu = service('openNewMenu');
    if (!menu) { openNew(); return; }
    e.stopPropagation();  // (a press outside the menu closes it)
    menu();
  });
  $('btn-back').addEventListener('click', () => {
    $('main').classList.remove('chatting');
    void emit('chat closed', null);
    setCurrent(null);
    refreshList();
  });
  $('msgs').addEventListener('scroll', onMsgsScroll, { passive: true });
  $('msgs-end').addEventListener('click', () => { void jumpToNewest(); });
  const ta = $('text');
  ta.addEventListener('input', autosize);
  ta.addEventListener('keydown', (/** @type {KeyboardEvent} */ e) => {
    if (e.key === 'Enter' && !e.shiftKey && !isAndroid && !e.isComposing) {
      e.preventDefault();
      $('composer').requestSubmit();
    }
  });
  $('composer').addEventListener('submit', composerSubmit);
  richWire();
  notesWire();
  updWire();
  // Ctrl+A selects the text of a field, never the whole window (buttons, names and all).
  document.addEventListener('keydown', (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey || (e.key !== 'a' && e.key !== 'A')) return;
    const t = /** @type {HTMLElement} */ (e.target);
    const field = t && t.matches && (t.matches('textarea, [contenteditable=""], [contenteditable="true"]')
      || (t.matches('input') && !/^(button|submit|reset|checkbox|radio|range|color|file|image)$/.test(/** @type {HTMLInputElement} */ (t).type)));
    if (!field) e.preventDefault();
  });
  listen('zolt://events', (e) => { onEvents(e.payload); void noticeOlder(e.payload); });
  listen('zolt://net', (e) => onNet(e.payload));
  listen('zolt://storage', (e) => onStorage(e.payload));
  $('si-keep').addEventListener('click', () => { void keepAside().then((kept) => { if (kept) $('si-restore').focus(); }); });
  $('si-restore').addEventListener('click', () => { void signInAfresh(true); });
  $('si-afresh').addEventListener('click', () => { void signInAfresh(false); });
  $('damage-go').addEventListener('click', leaveForWayOut);
  wireSwipe();
}

// A warning about the device itself (no conversation, no account): the data may have been found
// older than what the device last did after the start (the server keeps that proof), which the
// status says.
/** @param {any} events */
async function noticeOlder(events) {
  if (!Array.isArray(events) || !events.some((ev) => ev && ev.kind === 'alert' && !ev.conversation && !ev.account)) return;
  try {
    setMe(await invoke('status'));
  } catch (_) {
    return;
  }
  show('older-warn', !!(me && me.older_copy));
}

// The page's own scripts are what this imports: they have all run before it does.
document.addEventListener('DOMContentLoaded', () => {
  if (hasBackend) {
    boot();
  } else {
    show('boot', false);
    show('signin', true);
    $('si-err').textContent = 'This page runs only inside ZOLT.';
  }
});

// The open chat and its setter, for the real-window tests (the store is beneath the test
// interface's module).
Object.assign(zoltTest, { current: () => current, setCurrent });
