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
  let seq = 0;
  window.fakeBridge = {
    calls,
    violations,
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
    /**
     * The back end's word on what the consent dialog shows, each newer than the last: `request` (its
     * request_id and name) in its `turn`, with `leftMs` to go, or none for null.
     */
    onScreen(request, turn = 1, leftMs = 110_000) {
      const onScreen = request && { request_id: request.request_id, name: request.name, turn, left_ms: leftMs };
      window.fakeBridge.emit("remote-request-on-screen", { seq: ++seq, on_screen: onScreen });
    },
  };
}
