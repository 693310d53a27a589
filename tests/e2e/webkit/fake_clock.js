// The page's clock under the test's hand (page.clock of webkit_browser.mjs), installed before
// the page's scripts run: time flows as the real one until pauseAt(t) jumps to t and stops it;
// from then on only runFor(ms) moves it, firing each timer that falls due, in order. The jump
// fires each timer due by then at most once.
(() => {
  const real = {
    Date,
    setTimeout: window.setTimeout.bind(window),
    clearTimeout: window.clearTimeout.bind(window),
    setInterval: window.setInterval.bind(window),
    clearInterval: window.clearInterval.bind(window),
    now: performance.now.bind(performance),
  };
  let paused = false;
  let pausedNow = 0;
  const startReal = real.now();
  const startTime = real.Date.now();
  const now = () => paused ? pausedNow : startTime + (real.now() - startReal);
  const timers = new Map();
  let nextId = 1;

  const schedule = (timer) => {
    if (!paused) timer.native = real.setTimeout(() => fire(timer.id), Math.max(0, timer.due - now()));
  };
  const fire = (id) => {
    const timer = timers.get(id);
    if (!timer) return;
    if (timer.interval !== null) {
      timer.due += timer.interval;
      schedule(timer);
    } else {
      timers.delete(id);
    }
    if (typeof timer.fn === 'function') timer.fn(...timer.args);
  };
  const add = (fn, ms, args, repeat) => {
    const delay = Math.max(0, Number(ms) || 0);
    const timer = {id: nextId++, fn, args, due: now() + delay, interval: repeat ? Math.max(1, delay) : null};
    timers.set(timer.id, timer);
    schedule(timer);
    return timer.id;
  };
  const remove = (id) => {
    const timer = timers.get(id);
    if (!timer) return;
    real.clearTimeout(timer.native);
    timers.delete(id);
  };
  // A real turn of the event loop: what a fired timer queued (promise reactions, mutation
  // records) runs before the next timer, as between two tasks of a real clock.
  const turn = () => new Promise((resolve) => real.setTimeout(resolve, 0));
  // Fires, in order, every timer due up to `target`, the clock standing at each one's time.
  const advanceTo = async (target) => {
    for (;;) {
      let first = null;
      for (const timer of timers.values()) {
        if (timer.due <= target && (!first || timer.due < first.due)) first = timer;
      }
      if (!first) break;
      pausedNow = Math.max(pausedNow, first.due);
      fire(first.id);
      await turn();
    }
    pausedNow = target;
  };

  // Jumps to `target`, firing each timer due by then at most once.
  const jumpTo = async (target) => {
    const due = [...timers.values()].filter((t) => t.due <= target).sort((x, y) => x.due - y.due);
    pausedNow = target;
    for (const timer of due) {
      fire(timer.id);
      if (timer.interval !== null && timer.due <= target) timer.due = target + timer.interval;
      await turn();
    }
  };

  class FakeDate extends real.Date {
    constructor(...args) {
      if (args.length === 0) super(now());
      else super(...args);
    }
    static now() { return Math.floor(now()); }
  }
  window.Date = new Proxy(FakeDate, {
    apply: () => new FakeDate().toString(),
  });
  window.setTimeout = (fn, ms, ...args) => add(fn, ms, args, false);
  window.setInterval = (fn, ms, ...args) => add(fn, ms, args, true);
  window.clearTimeout = remove;
  window.clearInterval = remove;
  performance.now = () => now() - startTime + startReal;

  Object.defineProperty(window, '__vxClock', {
    value: {
      pauseAt(time) {
        pausedNow = now();
        paused = true;
        for (const timer of timers.values()) real.clearTimeout(timer.native);
        return jumpTo(Math.max(pausedNow, time));
      },
      runFor(ms) {
        if (!paused) {
          pausedNow = now();
          paused = true;
          for (const timer of timers.values()) real.clearTimeout(timer.native);
        }
        return advanceTo(pausedNow + ms);
      },
    },
  });
})();
