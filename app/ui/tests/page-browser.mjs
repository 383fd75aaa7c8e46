// The browser of the tests over the fake backend, whose contexts and pages go from one test to the
// next. A new context and page cost Chromium about 1.4 s of CPU more than the same page navigated
// again in the renderer it has (a renderer process started, the page's files compiled anew), and
// each test opens one or more: without this, most of what these tests cost.
//
// A context asked for with no option but `viewport` comes from those closed before when one is
// free, its one page emptied: its storage cleared, the last test's init scripts, routes and
// listeners gone, at about:blank. One changed in a way not undone here (a clock, emulated media, an
// exposed function, anything set on the context itself but its pages) is closed for real instead.
//
//   const browser = await launchPageBrowser(['--use-fake-device-for-media-stream']);
//   afterEach(() => browser.settle());   // closes what a test left open
import { chromium } from 'playwright-core';

export const pageArgs = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

// Debian's headless shell, a fifth less CPU than the whole browser over the page tests; pages
// that capture from the fake camera and microphone get the whole browser, since the shell has no
// capture devices to fake. CHROMIUM names another for every page.
export function chromiumFor(args) {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return args.includes('--use-fake-device-for-media-stream') ? '/usr/bin/chromium' : '/usr/bin/chromium-headless-shell';
}

// Playwright's own viewport of a context asked for without one.
const DEFAULT_VIEWPORT = { width: 1280, height: 720 };
// What a test may do to a lent page that the next one would inherit.
const PAGE_TAINTS = ['exposeFunction', 'exposeBinding', 'emulateMedia', 'setExtraHTTPHeaders', 'setDefaultTimeout',
  'setDefaultNavigationTimeout', 'routeFromHAR', 'routeWebSocket', 'addLocatorHandler'];
const CONTEXT_TAINTS = new Set(['addCookies', 'addInitScript', 'exposeBinding', 'exposeFunction', 'grantPermissions',
  'route', 'routeFromHAR', 'routeWebSocket', 'setExtraHTTPHeaders', 'setGeolocation', 'setHTTPCredentials', 'setOffline',
  'setDefaultTimeout', 'setDefaultNavigationTimeout', 'newCDPSession', 'on', 'once', 'addListener', 'clock', 'tracing']);
const CLOCK_TAINTS = ['install', 'fastForward', 'pauseAt', 'resume', 'runFor', 'setFixedTime', 'setSystemTime'];

export async function launchPageBrowser(extraArgs = []) {
  const args = [...pageArgs, ...extraArgs];
  const browser = await chromium.launch({ executablePath: chromiumFor(args), args });
  const newContext = browser.newContext.bind(browser);
  const free = [];
  const lent = new Set();

  // A context with one page, the page's methods kept so that a lease can see and undo what a test
  // does with them.
  async function make() {
    const context = await newContext();
    const page = await context.newPage();
    const keep = (name) => page[name].bind(page);
    const real = { evaluate: keep('evaluate'), removeListener: keep('removeListener') };
    const entry = { context, page, real, lease: null };
    const addInitScript = keep('addInitScript');
    page.addInitScript = async (...args) => {
      const script = await addInitScript(...args);
      entry.lease.scripts.push(script);
      return script;
    };
    for (const name of ['on', 'once', 'addListener']) {
      const add = keep(name);
      page[name] = (event, fn) => { entry.lease.listeners.push([event, fn]); return add(event, fn); };
    }
    for (const name of PAGE_TAINTS) {
      const call = keep(name);
      page[name] = (...args) => { entry.lease.tainted = true; return call(...args); };
    }
    for (const name of CLOCK_TAINTS) {
      const call = page.clock[name].bind(page.clock);
      page.clock[name] = (...args) => { entry.lease.tainted = true; return call(...args); };
    }
    page.context = () => entry.lease.facade;
    return entry;
  }

  async function lend(entry, viewport) {
    const lease = { scripts: [], listeners: [], extra: [], tainted: false, handed: false, done: false };
    entry.lease = lease;
    const { context, page } = entry;
    await page.setViewportSize(viewport);
    const close = () => giveBack(entry, lease);
    const newPage = async () => {
      if (!lease.handed && !page.isClosed()) { lease.handed = true; return page; }
      const other = await context.newPage();
      lease.extra.push(other);
      return other;
    };
    lease.facade = new Proxy(context, {
      get(target, prop) {
        if (prop === 'close') return close;
        if (prop === 'newPage') return newPage;
        if (CONTEXT_TAINTS.has(prop)) lease.tainted = true;
        const value = Reflect.get(target, prop, target);
        return typeof value === 'function' ? value.bind(target) : value;
      },
    });
    lent.add(lease.facade);
    return lease.facade;
  }

  async function giveBack(entry, lease) {
    if (lease.done) return;
    lease.done = true;
    lent.delete(lease.facade);
    const { context, page, real } = entry;
    for (const other of lease.extra) await other.close().catch(() => {});
    if (lease.tainted || page.isClosed()) {
      await context.close().catch(() => {});
      return;
    }
    try {
      if (page.url().startsWith('http')) await real.evaluate(() => { localStorage.clear(); sessionStorage.clear(); });
      for (const script of lease.scripts) await script.dispose();
      for (const [event, fn] of lease.listeners) real.removeListener(event, fn);
      await page.goto('about:blank');
      await page.unrouteAll({ behavior: 'ignoreErrors' });
      for (const key of ['Shift', 'Control', 'Alt', 'Meta']) await page.keyboard.up(key);
      await context.clearCookies();
      free.push(entry);
    } catch {
      await context.close().catch(() => {});
    }
  }

  browser.newContext = async (options = {}) => {
    if (!Object.keys(options).every((key) => key === 'viewport')) return newContext(options);
    const entry = free.pop() || await make();
    return lend(entry, options.viewport || DEFAULT_VIEWPORT);
  };
  // Gives back every context a test left open.
  browser.settle = async () => {
    for (const context of [...lent]) await context.close();
  };
  return browser;
}
