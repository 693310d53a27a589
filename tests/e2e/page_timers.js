// The page's pending one-shot timers, for the browser tests' idle check (harness.mjs): each
// timer the page sets with its delay, until it has fired or been cleared. Installed after any
// test clock, so that it sees the timers as the page sets them, on the page's own clock.
(() => {
  if (window.__vxTimers) return;
  const pending = new Map();
  const set = window.setTimeout;
  const clearTimer = window.clearTimeout;
  window.setTimeout = function(handler, ms, ...args) {
    if (typeof handler !== 'function') return set.call(window, handler, ms, ...args);
    const id = set.call(window, (...given) => {
      pending.delete(id);
      handler(...given);
    }, ms, ...args);
    pending.set(id, Math.max(0, Number(ms) || 0));
    return id;
  };
  const clear = (id) => {
    pending.delete(id);
    clearTimer.call(window, id);
  };
  window.clearTimeout = clear;
  // A timeout's id may be cleared with either function.
  const clearRepeat = window.clearInterval;
  window.clearInterval = (id) => {
    pending.delete(id);
    clearRepeat.call(window, id);
  };
  Object.defineProperty(window, '__vxTimers', {
    value: Object.freeze({
      // Whether a timer set with a delay of at most `ms` is still to fire.
      dueWithin: (ms) => [...pending.values()].some((delay) => delay <= ms),
    }),
  });
})();
