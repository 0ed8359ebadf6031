// The page's only road to the back end. The app injects `window.dovra` before this script runs; the tests
// inject a fake with the same two functions. Everything the page sends or receives is typed here, once.

/** The bridge as the app injects it. `invoke` rejects with the back end's error text. */
export interface Bridge {
  invoke(command: string, args?: object): Promise<unknown>;
  /** Returns the function that ends the subscription. */
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    dovra?: Bridge;
  }
}

export interface HostInfo {
  id: string;
  code: string;
  screen_allowed: boolean;
  input_allowed: boolean;
}

/** Whether this computer is reachable, told by the back end when that changes by itself. */
export interface HostingStatus {
  /** The ID and code now reachable; null while not registered. */
  host: HostInfo | null;
  /** Why not, untranslated; empty while nothing failed yet. */
  error: string;
}

export interface SessionInfo {
  name: string;
  control: boolean;
}

export interface Permissions {
  screen: boolean;
  input: boolean;
}

export interface UpdateInfo {
  version: string;
  notes: string;
}

export type Decision = "decline" | "view" | "control";

/** The back end's commands: arguments and result of each. */
export interface Commands {
  host_start: { args: undefined; result: HostInfo };
  host_new_code: { args: undefined; result: HostInfo };
  answer: { args: { requestId: string; decision: Decision }; result: null };
  request_on_screen: { args: undefined; result: DialogShows };
  session_end: { args: undefined; result: null };
  session_info: { args: undefined; result: SessionInfo | null };
  session_chat: { args: { text: string }; result: null };
  session_send_files: { args: undefined; result: null };
  reveal: { args: { path: string }; result: null };
  relaunch: { args: undefined; result: never };
  open_licenses: { args: undefined; result: null };
  permissions: { args: undefined; result: Permissions };
  request_permission: { args: { kind: PermissionKind }; result: boolean };
  open_settings: { args: { kind: PermissionKind }; result: null };
  update_check: { args: undefined; result: UpdateInfo | null };
  update_install: { args: { version: string }; result: never };
}

export type Command = keyof Commands;
export type PermissionKind = "screen" | "input";

/** The request the consent dialog shows: the back end alone decides which, and for how long. */
export interface RequestOnScreen {
  request_id: string;
  name: string;
  /**
   * Counts the requests that came on screen in the back end's run: each gets a number no earlier one had,
   * and keeps it while it stays on screen, even when its sender's newer offer renames it.
   */
  turn: number;
  /** Milliseconds until it leaves the screen by age, as the back end counted when it wrote this (>= 0). */
  left_ms: number;
}

/** What the consent dialog shows, from the back end: an event whenever that changes, or a reply when asked. */
export interface DialogShows {
  /**
   * Grows by one each time what the dialog shows changes: a request comes on screen, leaves, or is renamed.
   * Events and replies may arrive out of order; the greatest says what is true.
   */
  seq: number;
  on_screen: RequestOnScreen | null;
}

export interface SessionStatus {
  active: boolean;
  name: string;
  control: boolean;
  reason: string;
  here: boolean;
}

export interface ChatLine {
  from: "them";
  text: string;
}

/** An incoming file carries `path` once saved or `error` once refused; an outgoing one its progress. */
export type FileStatus =
  | { dir: "in"; done: boolean; name: string; path?: string; error?: string }
  | { dir: "out"; done: boolean; error: string; id: number; name: string; sent: number; size: number };

export interface UpdateProgress {
  done: number;
  total: number | null;
}

/** The back end's events and their payloads. */
export interface Events {
  "remote-request-on-screen": DialogShows;
  "remote-session": SessionStatus;
  "remote-hosting": HostingStatus;
  "remote-chat": ChatLine;
  "remote-file": FileStatus;
  "update-progress": UpdateProgress;
}

export type EventName = keyof Events;

// Outside the app (a plain browser) there is no bridge: calls fail with this text, events never come.
const kNoBridge = "Dovra Remote's back end is not available in this page.";

/** Calls one of the back end's commands. */
export function invoke<C extends Command>(
  command: C,
  ...args: Commands[C]["args"] extends undefined ? [] : [Commands[C]["args"]]
): Promise<Commands[C]["result"]> {
  return call(command, args[0]) as Promise<Commands[C]["result"]>;
}

/** The framework's own version command. */
export function appVersion(): Promise<string> {
  return call("app_version") as Promise<string>;
}

function call(command: string, args?: object): Promise<unknown> {
  const bridge = window.dovra;
  if (!bridge) return Promise.reject(kNoBridge);
  try {
    return bridge.invoke(command, args);
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Subscribes to one of the back end's events; the result ends the subscription. */
export function listen<E extends EventName>(event: E, handler: (payload: Events[E]) => void): () => void {
  const bridge = window.dovra;
  if (!bridge) return () => {};
  return bridge.listen(event, handler as (payload: unknown) => void);
}

/** The text of a rejected call: the bridge rejects with a string, a thrown Error carries it as message. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
