// A fake of the app's bridge for the view tests: commands answer from per-command replies (a value, a
// rejection, or a reply the test settles later), events are sent by the test, every call is recorded.
import type { Bridge, EventName, Events, RequestOnScreen } from "../src/bridge";

type Reply = (args: unknown) => unknown;

export interface Deferred {
  resolve(value?: unknown): void;
  reject(error: unknown): void;
}

export interface FakeBridge {
  calls: { command: string; args: unknown }[];
  /** Commands called so far, by name, in order. */
  called(command?: string): string[];
  reply(command: string, value: unknown): void;
  fail(command: string, error: string): void;
  /** The next calls of `command` wait until the test settles them. */
  hold(command: string): Deferred[];
  emit<E extends EventName>(event: E, payload: Events[E]): void;
  /**
   * The back end's word on what the consent dialog shows, each newer than the last: request `id` (named
   * "Person <id>" unless said) in its `turn`, with `left_ms` to go (110 s unless said), or none.
   */
  onScreen(id: string | null, turn?: number, more?: Partial<RequestOnScreen>): void;
  listeners(): number;
}

export function installFakeBridge(): FakeBridge {
  const replies = new Map<string, Reply>();
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const calls: FakeBridge["calls"] = [];
  const bridge: Bridge = {
    invoke(command, args) {
      calls.push({ command, args });
      const reply = replies.get(command);
      if (!reply) return Promise.resolve(null);
      try {
        return Promise.resolve(reply(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      // A handler subscribed twice must be unsubscribed twice: wrap it so each subscription is its own.
      const own = (payload: unknown) => handler(payload);
      handlers.get(event)!.add(own);
      return () => handlers.get(event)!.delete(own);
    },
  };
  window.dovra = bridge;
  let seq = 0;
  const emit: FakeBridge["emit"] = (event, payload) => {
    [...(handlers.get(event) ?? [])].forEach((handler) => handler(payload));
  };
  return {
    calls,
    called: (command) => calls.filter((call) => !command || call.command === command).map((call) => call.command),
    reply: (command, value) => replies.set(command, () => value),
    fail: (command, error) =>
      replies.set(command, () => {
        throw error;
      }),
    hold(command) {
      const pending: Deferred[] = [];
      replies.set(command, () => new Promise((resolve, reject) => pending.push({ resolve, reject })));
      return pending;
    },
    emit,
    onScreen: (id, turn = 1, more) =>
      emit("remote-request-on-screen", {
        seq: ++seq,
        on_screen: id === null ? null : { request_id: id, name: `Person ${id}`, turn, left_ms: 110_000, ...more },
      }),
    listeners: () => [...handlers.values()].reduce((sum, set) => sum + set.size, 0),
  };
}
