// The bridge the app injects, faked inside the page before its script runs: commands answer from a
// scenario (a value, a rejection, or never), events are sent by the test, and every call and every
// policy violation is recorded for the test to read back.

/** Runs in the page (through addInitScript), so it may use nothing from this module's scope. */
export function installFakeBridge(scenario) {
  const listeners = new Map();
  const calls = [];
  const violations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  window.dovra = Object.freeze({
    invoke(command, args) {
      calls.push({ command, args: args ?? null });
      const reply = scenario[command];
      if (reply === undefined) return Promise.resolve(null);
      if (reply === "never") return new Promise(() => {});
      if (reply && typeof reply === "object" && "reject" in reply) return Promise.reject(reply.reject);
      return Promise.resolve(reply);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
  });
  window.fakeBridge = {
    calls,
    violations,
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
  };
}
