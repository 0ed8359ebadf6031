// A clock for a page in an engine without a test driver's own (WebKitGTK): once installed, the page's
// timers, animation frames and performance.now() stand still and move only as runFor moves them, so a test
// of waits and ages reads the same on a busy machine as on an idle one. Timers set before it stay real.

/** Runs in the page (its source is sent there), so it may use nothing from this module's scope. */
export function installFakeClock() {
  const real = { setTimeout: window.setTimeout.bind(window) };
  let now = performance.now();
  let nextId = 1;
  const timers = new Map();
  const add = (run, ms, every) => {
    const id = nextId++;
    timers.set(id, { at: now + Math.max(0, Number(ms) || 0), run, every });
    return id;
  };
  const remove = (id) => void timers.delete(id);
  window.setTimeout = (run, ms, ...args) => add(() => run(...args), ms, 0);
  window.setInterval = (run, ms, ...args) => add(() => run(...args), ms, Math.max(1, Number(ms) || 0));
  window.requestAnimationFrame = (run) => add(() => run(now), 16, 0);
  window.clearTimeout = window.clearInterval = window.cancelAnimationFrame = remove;
  performance.now = () => now;
  // A real task: every promise the last timer settled has run its reactions by then, renders included.
  const settle = () => new Promise((resolve) => real.setTimeout(resolve, 0));
  window.fakeClock = {
    real,
    /** Runs every timer due in the next `ms` milliseconds, in order, each at its own time. */
    async runFor(ms) {
      const end = now + ms;
      for (;;) {
        await settle();
        let next = null;
        for (const [id, timer] of timers) {
          if (timer.at <= end && (!next || timer.at < next.timer.at)) next = { id, timer };
        }
        if (!next) break;
        now = Math.max(now, next.timer.at);
        if (next.timer.every) next.timer.at += next.timer.every;
        else timers.delete(next.id);
        try {
          next.timer.run();
        } catch (error) {
          reportError(error);
        }
      }
      now = end;
      await settle();
    },
  };
}
