// What the page's modules say to each other without naming one above: a lower module announces
// what happened as an event that higher ones listen to, and where it needs an answer from above it
// asks for a service named for what it does, which a higher module provides. Both are declared
// once with their details' types (`Zolt.PageEvents`, `Zolt.PageServices`, types/page.d.ts); a
// service nobody provides is undefined, and its caller goes on without it.

/** @typedef {keyof Zolt.PageEvents} EventName */
/** @typedef {keyof Zolt.PageServices} ServiceName */

/** @type {Map<string, Array<(detail: any) => unknown>>} */
const listeners = new Map();
/** @type {Map<string, unknown>} */
const provided = new Map();

// `fn` hears every `name` announced from now on, after those that listened before it; the answer
// stops it.
/**
 * @template {EventName} K
 * @param {K} name @param {(detail: Zolt.PageEvents[K]) => unknown} fn
 * @returns {() => void}
 */
export function on(name, fn) {
  const list = listeners.get(name) || [];
  listeners.set(name, [...list, fn]);
  return () => {
    const now = listeners.get(name) || [];
    listeners.set(name, now.filter((f) => f !== fn));
  };
}

// Tells every listener of `name`, in the order they listened. A listener that answers a promise is
// waited for before the next one hears it; listeners that answer none are all called before this
// returns. A listener's failure is its own: the others still hear it. The answer settles once every
// listener is done.
/**
 * @template {EventName} K
 * @param {K} name @param {Zolt.PageEvents[K]} detail
 * @returns {Promise<void>}
 */
export function emit(name, detail) {
  const fns = listeners.get(name) || [];
  let i = 0;
  /** @returns {Promise<void> | undefined} */
  const next = () => {
    while (i < fns.length) {
      /** @type {unknown} */
      let answer;
      try {
        answer = fns[i++](detail);
      } catch (_) {
        continue;
      }
      if (answer && typeof (/** @type {PromiseLike<unknown>} */ (answer)).then === 'function') {
        return Promise.resolve(/** @type {PromiseLike<unknown>} */ (answer)).then(next, next);
      }
    }
    return undefined;
  };
  return Promise.resolve(next());
}

/**
 * @template {ServiceName} K
 * @param {K} name @param {Zolt.PageServices[K]} impl
 */
export function provide(name, impl) {
  provided.set(name, impl);
}

// The service at `name`, or undefined while no module of the page provides it.
/**
 * @template {ServiceName} K
 * @param {K} name
 * @returns {Zolt.PageServices[K] | undefined}
 */
export function service(name) {
  return /** @type {Zolt.PageServices[K] | undefined} */ (provided.get(name));
}
