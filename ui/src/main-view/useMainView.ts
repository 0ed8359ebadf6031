// The main view's conversation with the back end: subscriptions, the start of hosting and its retries,
// update checks, window focus, and the person's actions. Every timer and subscription ends with the view.
import { useEffect, useMemo, useReducer, useRef } from "preact/hooks";

import { appVersion, errorText, invoke, listen, type Decision, type PermissionKind } from "../bridge";
import {
  kCopiedShownMs,
  kHostingRetryMs,
  kInitialState,
  kUpdateCheckEveryMs,
  reduce,
  type MainState,
  type ShownRequest,
} from "./state";

export interface MainActions {
  answer(request: ShownRequest, decision: Decision): Promise<void>;
  newCode(): Promise<void>;
  install(): Promise<void>;
  copy(which: "id" | "code", value: string): Promise<void>;
  allow(kind: PermissionKind): Promise<void>;
  relaunch(): void;
  endSession(): void;
  openLicences(): void;
}

export function useMainView(): [MainState, MainActions] {
  const [state, dispatch] = useReducer(reduce, kInitialState);
  // Handlers that outlive a render (timers, awaited calls) read the current state through this.
  const current = useRef(state);
  current.current = state;
  const timers = useTimers();

  const refreshPermissions = async () => {
    if (!current.current.host) return;
    try {
      dispatch({ type: "permissions", permissions: await invoke("permissions") });
    } catch {
      // The section keeps what it showed.
    }
  };

  useEffect(() => {
    const unlisten = [
      listen("remote-request-on-screen", (shows) => dispatch({ type: "on-screen", shows, now: performance.now() })),
      listen("remote-session", (status) => dispatch({ type: "session", status })),
      listen("remote-hosting", (status) => dispatch({ type: "hosting-status", status })),
      listen("update-progress", (download) => dispatch({ type: "download", download })),
    ];
    // Asked once subscribed, so that no change falls between the reply and the events: a page that loads
    // while a request is on screen shows it, for as long as it has left. Whichever word is older, the reply
    // or an event that crossed it, says nothing.
    invoke("request_on_screen").then(
      (shows) => timers.alive && dispatch({ type: "on-screen", shows, now: performance.now() }),
      () => {},
    );
    appVersion().then(
      (version) => timers.alive && dispatch({ type: "version", version }),
      () => {},
    );
    const startHosting = async () => {
      try {
        const host = await invoke("host_start");
        if (timers.alive) dispatch({ type: "hosting", host });
      } catch (error) {
        if (!timers.alive) return;
        dispatch({ type: "error", error: errorText(error) });
        timers.after(kHostingRetryMs, () => current.current.host || startHosting());
      }
    };
    void startHosting();
    const checkForUpdate = async () => {
      try {
        const update = await invoke("update_check");
        if (timers.alive) dispatch({ type: "update", update });
      } catch {
        // The offer, if any, stays as it was.
      }
    };
    void checkForUpdate();
    const updates = setInterval(checkForUpdate, kUpdateCheckEveryMs);
    window.addEventListener("focus", refreshPermissions);
    return () => {
      unlisten.forEach((stop) => stop());
      clearInterval(updates);
      window.removeEventListener("focus", refreshPermissions);
      timers.clear();
    };
  }, []);

  // One timer, the backstop for the request on screen: every newer word from the back end sets it anew.
  // Timers and performance.now() may round apart, so a moment not yet reached is waited for again.
  const until = state.request?.until;
  useEffect(() => {
    if (until === undefined) return;
    let timer: ReturnType<typeof setTimeout>;
    const backstop = () => {
      const now = performance.now();
      if (now < until) timer = setTimeout(backstop, until - now);
      else dispatch({ type: "backstop", now });
    };
    backstop();
    return () => clearTimeout(timer);
  }, [until]);

  const actions = useMemo<MainActions>(
    () => ({
      async answer(request, decision) {
        dispatch({ type: "answering", turn: request.turn });
        const host = current.current.host;
        if (decision === "control" && host && !host.input_allowed) {
          await invoke("request_permission", { kind: "input" }).catch(() => {});
        }
        try {
          await invoke("answer", { requestId: request.request_id, decision });
          dispatch({ type: "error", error: "" });
        } catch (error) {
          dispatch({ type: "error", error: errorText(error) });
        }
        dispatch({ type: "busy", busy: false });
      },
      async newCode() {
        dispatch({ type: "busy", busy: true });
        try {
          dispatch({ type: "new-code", host: await invoke("host_new_code") });
        } catch (error) {
          dispatch({ type: "error", error: errorText(error) });
        }
        dispatch({ type: "busy", busy: false });
      },
      async install() {
        const update = current.current.update;
        if (!update) return;
        dispatch({ type: "download", download: { done: 0, total: 0 } });
        try {
          await invoke("update_install", { version: update.version });
        } catch (error) {
          dispatch({ type: "error", error: errorText(error) });
          dispatch({ type: "download", download: null });
        }
      },
      async copy(which, value) {
        try {
          await navigator.clipboard.writeText(value.replace(/\s/g, ""));
        } catch {
          return;
        }
        dispatch({ type: "copied", which });
        timers.restart("copied", kCopiedShownMs, () => dispatch({ type: "copied", which: "" }));
      },
      async allow(kind) {
        if (kind === "screen") dispatch({ type: "screen-asked" });
        // A request that fails has not granted anything either: the settings are the way left.
        const granted = await invoke("request_permission", { kind }).catch(() => false);
        if (granted !== true) await invoke("open_settings", { kind }).catch(() => {});
        // Whatever was granted shows in the refresh.
        await refreshPermissions();
      },
      relaunch: () => void invoke("relaunch").catch(() => {}),
      endSession: () => void invoke("session_end").catch(() => {}),
      async openLicences() {
        try {
          await invoke("open_licenses");
        } catch (error) {
          dispatch({ type: "error", error: errorText(error) });
        }
      },
    }),
    [],
  );
  return [state, actions];
}

/** Timeouts that all end with the component; a named one is replaced when armed again. */
function useTimers() {
  const timers = useRef<ReturnType<typeof createTimers>>();
  if (!timers.current) timers.current = createTimers();
  return timers.current;
}

function createTimers() {
  const pending = new Set<ReturnType<typeof setTimeout>>();
  const named = new Map<string, ReturnType<typeof setTimeout>>();
  const self = {
    alive: true,
    after(ms: number, run: () => void) {
      const id = setTimeout(() => {
        pending.delete(id);
        run();
      }, ms);
      pending.add(id);
    },
    restart(name: string, ms: number, run: () => void) {
      clearTimeout(named.get(name));
      named.set(name, setTimeout(run, ms));
    },
    clear() {
      self.alive = false;
      pending.forEach(clearTimeout);
      named.forEach(clearTimeout);
      pending.clear();
      named.clear();
    },
  };
  return self;
}
