// What the end-to-end page tests share: the loopback test server and the development hosts as
// child processes of the run (each host over a data folder of its own), and Debian's Chromium.
//
// A development host answers only requests that carry its run's key in a header. Importing this
// module is enough: every host started through `start` is known by its origin, `fetch` of this
// process adds the key to its requests to such a host (unless the request names a key of its own),
// and every browser context of `launchBrowser` adds it to each of its requests to such a host (to
// that origin alone: no other page hears it). `plainFetch` is the fetch without the key.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { chromiumFor, pageArgs } from './page-browser.mjs';
import { reachModules } from './page-modules.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..', '..');
export const devhost = process.env.ZOLT_DEVHOST;
export const bridgeSource = readFileSync(join(here, 'devhost-bridge.js'), 'utf8');
// Every program started, in order; each ends with the run.
export const children = [];

// The header a development host takes its key from.
export const KEY_HEADER = 'x-zolt-devhost-key';
// The key of every host started, by origin.
const keys = new Map();
// The key of the host at `url`, as its starter knows it.
export const hostKey = (url) => keys.get(new URL(url).origin);

export const plainFetch = globalThis.fetch;
globalThis.fetch = (input, init = {}) => {
  const url = new URL(input instanceof Request ? input.url : String(input));
  const key = keys.get(url.origin);
  if (key === undefined) return plainFetch(input, init);
  const headers = new Headers(init.headers ?? (input instanceof Request ? input.headers : undefined));
  if (!headers.has(KEY_HEADER)) headers.set(KEY_HEADER, key);
  return plainFetch(input, { ...init, headers });
};

function knowHost(info) {
  keys.set(new URL(info.url).origin, info.key);
}

// Starts a program and answers the JSON of its first line on standard output (a development
// host's address and key: the host is known from then on).
export function start(cmd, args, env) {
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (l) => {
      const info = JSON.parse(l);
      if (typeof info.url === 'string' && typeof info.key === 'string') knowHost(info);
      resolve(info);
    });
    child.once('exit', (code) => reject(new Error(`${cmd} ended with ${code}`)));
  });
}

// The test server, with its own arguments after the usual ones.
export function startServer(args = []) {
  return start('/usr/bin/python3', [join(root, 'testserver', 'serve.py'), '--exit-with-parent', ...args], process.env);
}

// A host's environment over the data folder `data` (made when missing), reaching `server`.
export function hostEnv(server, data) {
  mkdirSync(data, { recursive: true });
  const env = { ...process.env, ...server.env, XDG_DATA_HOME: data, HOME: data };
  delete env.DBUS_SESSION_BUS_ADDRESS;  // no keyring here: the vault key goes to its file
  delete env.ZOLT_HOME;
  return env;
}

// Starts a development host: its address and its process.
export async function startHost(env) {
  const url = (await start(devhost, [], env)).url;
  return { url, proc: children.at(-1) };
}

// The scratch folders of `startRun`; each goes with the run (`stopAll`).
const scratches = [];

// What a file's hosts run on: a scratch folder of its own (zolt-devhost-NAME-…), the test server
// (with `serverArgs`) and its process, and the browser.
export async function startRun(name, serverArgs = []) {
  assert.ok(devhost, 'ZOLT_DEVHOST names the development host');
  const scratch = mkdtempSync(join(tmpdir(), `zolt-devhost-${name}-`));
  scratches.push(scratch);
  const server = await startServer(serverArgs);
  const serverProc = children.at(-1);
  const browser = await launchBrowser();
  return { scratch, server, serverProc, browser };
}

// Each of `people` signed in on a host of its own over the data folder scratch/WHO: a name signs in
// as that user at the desk, [who, user, label] as `user` on the device `label`. `open(who, env)`
// starts the host over `env` (kept as envs[who]) and opens its page as pages[who].
export async function signInHosts({ scratch, server }, pages, people, open, envs = {}) {
  const { ok } = hostCommands(pages);
  for (const one of people) {
    const [who, user, label] = Array.isArray(one) ? one : [one, one, 'Desk'];
    envs[who] = hostEnv(server, join(scratch, who));
    await open(who, envs[who]);
    await ok(who, 'sign_in', { home: 'zolt.test', username: user, password: user + '-password', label });
  }
  return envs;
}

// The conversations alice starts with bob, one for each title, once bob's device has them all:
// their ids.
export async function withBob(pages, ...titles) {
  const { ok, until } = hostCommands(pages);
  const ids = [];
  for (const title of titles) ids.push(await ok('alice', 'start_conversation', { accounts: ['bob@zolt.test'], title }));
  const what = titles.length === 1 ? 'the conversation arrives' : 'the conversations arrive';
  for (const id of ids) await until('bob', 'conversations', {}, (l) => l.some((c) => c.id === id), what);
  return ids;
}

// The workspace "Board" alice makes with `people` (names at zolt.test), once each one's device
// holds it enforced and has joined its general: its id.
export async function boardWith(pages, people) {
  const { ok, until } = hostCommands(pages);
  const team = (await ok('alice', 'team_create', { name: 'Board', topic: '', accounts: people.map((p) => p + '@zolt.test') })).id;
  for (const who of people)
    await until(who, 'teams', {}, (l) => l.some((t) => t.id === team && t.enforced && t.channels.some((c) => c.name === 'general' && c.joined)), 'the workspace arrives', 120000);
  return team;
}

// The pages of `people` again (`open(who)` opens one as pages[who]), on what their hosts hold now,
// each once it shows the messenger.
export async function reopenPages(pages, people, open) {
  for (const who of people) {
    await pages[who].context().close();
    await open(who);
    await pages[who].locator('#main:not(.hidden)').waitFor({ timeout: 60000 });
  }
}

// Chromium (`chromiumFor`); each of its contexts (`browser.newPage` makes one too) sends the key of every
// host started before or after it with each request to that host: the page, its files, its
// commands, its events and its media alike.
export async function launchBrowser(extraArgs = []) {
  const args = [...pageArgs, ...extraArgs];
  const browser = await chromium.launch({ executablePath: chromiumFor(args), args });
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    await context.route((url) => keys.has(url.origin), (route) => {
      const request = route.request();
      return route.continue({ headers: { ...request.headers(), [KEY_HEADER]: keys.get(new URL(request.url()).origin) } })
        .catch(() => {});  // (its page closed meanwhile)
    });
    return context;
  };
  return browser;
}

// A host's page at `url` in a browser context of its own (with `options`), reaching the page's
// modules, with `scripts` run before the page's own; loaded, with no wait for what it shows.
export async function hostPage(browser, url, options = {}, scripts = []) {
  const page = reachModules(await (await browser.newContext(options)).newPage());
  await page.addInitScript(bridgeSource);
  for (const script of scripts) await page.addInitScript(script);
  await page.goto(url + '/');
  return page;
}

// A host's page at `url` in a browser context of its own, reaching the page's modules, its script
// errors kept in `page.errors`, once it shows the sign-in or the messenger.
export async function openHostPage(browser, url, viewport = { width: 1100, height: 820 }) {
  const context = await browser.newContext({ viewport });
  const page = reachModules(await context.newPage());
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.addInitScript(bridgeSource);
  await page.goto(url + '/');
  await page.locator('#signin:not(.hidden), #main:not(.hidden)').first().waitFor({ timeout: 60000 });
  return page;
}

// Text as the person reads it: without the marks that isolate another person's words.
export const plain = (s) => String(s).replace(/[\u2068\u2069]/g, '');

// A call of the test server's admin interface (its faults, its log): its JSON answer, a refusal
// failing the test.
export async function serverAdmin(server, method, path, body) {
  const r = await fetch(server.admin + path, {
    method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(r.ok, `${method} ${path}: ${r.status}`);
  return r.json();
}

// Ends the browser and every program of the run, and takes away the scratch folders of `startRun`.
export async function stopAll(browser) {
  await browser?.close();
  for (const c of children) c.kill('SIGTERM');
  for (const s of scratches) rmSync(s, { recursive: true, force: true });
}

// The commands a test sends through the hosts' pages: `call` answers {value} or {error, code}; `ok` the
// value (or the digest of binary bytes, when `call` gives one), a refusal failing the test; `until`
// asks again every 300 ms until `check` holds. `call` defaults to the bridge of pages[who].
export function hostCommands(pages, call = (who, command, args = {}) => pages[who].evaluate(async ([c, a]) => {
  try { return { value: await window.__ZOLT__.invoke(c, a) }; } catch (e) { return { error: String(e), code: e && e.code }; }
}, [command, args])) {
  const ok = async (who, command, args) => {
    const r = await call(who, command, args);
    assert.equal(r.error, undefined, `${who} ${command}: ${r.error}`);
    return r.binary ?? r.value;
  };
  const until = async (who, command, args, check, what, timeout = 90000) => {
    const deadline = Date.now() + timeout;
    for (;;) {
      const value = await ok(who, command, args);
      if (check(value)) return value;
      if (Date.now() > deadline) assert.fail(`${who}: ${what}; last ${JSON.stringify(value).slice(0, 2000)}`);
      await new Promise((r) => setTimeout(r, 300));
    }
  };
  return { call, ok, until };
}

// Both roads of a message post: sealed, and the signed fallback.
export const SEND_PATHS = ['/v1/sealed/send', '/v1/send'];

// Until no device sends anything for two seconds (on a busy machine the others are still
// answering what came before), so the next send a fault holds is the one the test makes.
export async function quiet(server) {
  const admin = (method, path, body) => serverAdmin(server, method, path, body);
  for (let i = 0; i < 30; i++) {
    for (const path of SEND_PATHS) await admin('POST', '/faults', { path, action: 'delay', delay_ms: 0, count: 1 });
    await new Promise((r) => setTimeout(r, 2000));
    const { faults } = await admin('GET', '/faults');
    await admin('DELETE', '/faults');
    if (faults.length === SEND_PATHS.length) return;
  }
  assert.fail('the devices never went quiet');
}
