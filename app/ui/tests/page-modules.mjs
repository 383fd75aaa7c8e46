// The page's modules as the tests read them: a function a test evaluates in the page sees each
// name the page's modules export (the state, the helpers, the chat's functions ...) as a free
// name, read live from the module, with nothing of the page put on the window for it. A few fields
// of a module's state object are reached by their own name as well (`cur` of the call screen's).
//
//   const page = reachModules(await context.newPage());
//   await page.waitForFunction(() => current !== null);

// name -> [the module's exported state object, its field]
const FIELDS = {
  cur: ['callState', 'cur'],
  ringing: ['callState', 'ringing'],
  callSupport: ['callState', 'callSupport'],
  callLastLeave: ['callState', 'callLastLeave'],
  staged: ['sendState', 'staged'],
  outboxTimer: ['sendState', 'outboxTimer'],
  noteRec: ['noteState', 'noteRec'],
};

// Run in the page: imports the page's own module scripts once they have run (an import of one
// that is not part of the page is left out) and keeps one scope over all of them.
const LOAD = `(window.__pageModules = (() => {
  const fields = ${JSON.stringify(FIELDS)};
  const scope = (spaces) => new Proxy(Object.create(null), {
    has: (_, name) => typeof name === 'string' && (name in fields
      ? spaces.some((ns) => fields[name][0] in ns) : spaces.some((ns) => name in ns)),
    get: (_, name) => {
      if (typeof name !== 'string') return undefined;
      if (name in fields) {
        const ns = spaces.find((n) => fields[name][0] in n);
        return ns ? ns[fields[name][0]][fields[name][1]] : undefined;
      }
      const ns = spaces.find((n) => name in n);
      return ns ? ns[name] : undefined;
    },
    set: (_, name) => { throw new TypeError(String(name) + ' is the page\\'s: it changes through its module'); },
  });
  const ready = document.readyState === 'loading'
    ? new Promise((r) => document.addEventListener('DOMContentLoaded', r, { once: true })) : Promise.resolve();
  return ready.then(() => Promise.all([...document.querySelectorAll('script[type="module"][src]')]
    .map((s) => import(s.src).catch(() => null))))
    .then((spaces) => (window.__pageModules = scope(spaces.filter(Boolean))));
})())`;

// `fn` with the page's modules in scope, as a function a page runs: evaluated once they are read.
function inModules(fn) {
  return new Function('arg', `
    const spaces = window.__pageModules && typeof window.__pageModules.then !== 'function'
      ? window.__pageModules : (window.__pageModules || ${LOAD});
    return Promise.resolve(spaces).then((s) => { with (s) { return (${fn.toString()})(arg); } });`);
}

// The same for a condition polled (it cannot wait): false until the modules are read.
function polledInModules(fn) {
  return new Function('arg', `
    const s = window.__pageModules;
    if (!s || typeof s.then === 'function') { if (!s) ${LOAD}; return false; }
    with (s) { return (${fn.toString()})(arg); }`);
}

// `page` with its evaluate and waitForFunction reading the page's modules.
export function reachModules(page) {
  if (page.modulesReached) return page;  // a page used again by another test
  page.modulesReached = true;
  const evaluate = page.evaluate.bind(page);
  const wait = page.waitForFunction.bind(page);
  page.evaluate = (fn, arg) => evaluate(typeof fn === 'function' ? inModules(fn) : fn, arg);
  page.waitForFunction = (fn, arg, options) => wait(typeof fn === 'function' ? polledInModules(fn) : fn, arg, options);
  return page;
}
