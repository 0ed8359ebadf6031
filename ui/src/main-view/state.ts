// The main view's state and the rules that change it, kept apart from the calls and timers so that each
// rule reads in one place: pending requests and their pruning, the note after a session, busy and errors.
import type { HostInfo, HostingStatus, Permissions, RemoteRequest, SessionInfo, SessionStatus, UpdateInfo, UpdateProgress } from "../bridge";
import type { Args } from "../i18n/translate";

/**
 * A request is offered this long after its sender's first offer reached the back end, however often that
 * sender offers again; the back end itself gives up a little later.
 */
export const kRequestKeptMs = 110_000;
/**
 * No request comes on screen with less than this left: the buttons' 1 s wait, and nine more for a person
 * called from other work to turn to the window, read whose request it is and what each button gives, and
 * click. The back end keeps the same rule, with its reasons: the table in app/host/pending.hpp.
 */
export const kLeastShownMs = 10_000;
export const kHostingRetryMs = 5000;
export const kUpdateCheckEveryMs = 21_600_000;
export const kCopiedShownMs = 1500;

export interface PendingRequest extends Omit<RemoteRequest, "replaces" | "waited_ms"> {
  /**
   * Its first arrival at the back end, in milliseconds of performance.now(): monotonic, as the back end's
   * clock, so that a change of the wall clock or a suspend ages a request here as much as there, and a
   * request heard late (a newer offer of one the page dropped, a reloaded page) is as old here as there.
   */
  at: number;
  /** When it joined the page's line: it can come on screen no sooner. */
  heard: number;
  /** When it came on screen; unset while it waits behind another. */
  since?: number;
  /**
   * Its place in the line: its own from its first arrival, kept through its sender's newer offers, and
   * never shared with a request that joins the line anew, even one under the same id.
   */
  entry: symbol;
}

/** A text kept as its key and arguments, so it follows a change of language. */
export interface Text {
  key: string;
  args?: Args;
}

export interface MainState {
  host: HostInfo | null;
  /** The last error text, untranslated; empty for none. */
  error: string;
  /** In the dialog's order: the first is on screen, the others wait behind it. */
  requests: PendingRequest[];
  /** When the last request on screen left it: the next comes on screen then at the soonest. */
  freeSince: number;
  /** The ids the person answered last, newest last: a newer offer that crossed an answer names one. */
  answered: string[];
  session: SessionInfo | null;
  note: Text | null;
  busy: boolean;
  copied: "" | "id" | "code";
  version: string;
  update: UpdateInfo | null;
  download: UpdateProgress | null;
  screenAsked: boolean;
}

export const kInitialState: MainState = {
  host: null,
  error: "",
  requests: [],
  freeSince: -Infinity,
  answered: [],
  session: null,
  note: null,
  busy: false,
  copied: "",
  version: "",
  update: null,
  download: null,
  screenAsked: false,
};

export type Action =
  | { type: "hosting"; host: HostInfo }
  | { type: "new-code"; host: HostInfo }
  | { type: "hosting-status"; status: HostingStatus }
  | { type: "error"; error: string }
  | { type: "request"; request: RemoteRequest; now: number }
  | { type: "request-gone"; requestId: string; now: number }
  | { type: "prune"; now: number }
  | { type: "answering"; requestId: string; now: number }
  | { type: "busy"; busy: boolean }
  | { type: "session"; status: SessionStatus }
  | { type: "permissions"; permissions: Permissions }
  | { type: "copied"; which: MainState["copied"] }
  | { type: "version"; version: string }
  | { type: "update"; update: UpdateInfo | null }
  | { type: "download"; download: UpdateProgress | null }
  | { type: "screen-asked" };

export function reduce(state: MainState, action: Action): MainState {
  switch (action.type) {
    case "hosting":
      return { ...state, host: action.host, error: "" };
    case "new-code":
      return { ...state, host: action.host };
    case "hosting-status":
      // Lost, the ID and code are no longer shown as ready: the card says why until hosting is back.
      return action.status.host ? { ...state, host: action.status.host, error: "" } : { ...state, host: null, error: action.status.error };
    case "error":
      return { ...state, error: action.error };
    case "request": {
      const settled = settle(state, action.now);
      if (crossedAnswer(state, action.request)) return settled;
      return settle(arrived(settled, action.request, action.now), action.now);
    }
    case "request-gone":
      // The dialog moves on to the next request, or closes, when it showed this one.
      return settle(without(state, held(state, action.requestId), action.now), action.now);
    case "prune":
      return settle(state, action.now);
    case "answering":
      return settle(
        {
          ...without(state, held(state, action.requestId), action.now),
          busy: true,
          answered: [...state.answered, action.requestId].slice(-kAnsweredKept),
        },
        action.now,
      );
    case "busy":
      return { ...state, busy: action.busy };
    case "session":
      return sessionChanged(state, action.status);
    case "permissions":
      return state.host
        ? { ...state, host: { ...state.host, screen_allowed: action.permissions.screen, input_allowed: action.permissions.input } }
        : state;
    case "copied":
      return { ...state, copied: action.which };
    case "version":
      return { ...state, version: action.version };
    case "update":
      return { ...state, update: action.update };
    case "download":
      return { ...state, download: action.download };
    case "screen-asked":
      return { ...state, screenAsked: true };
  }
}

/**
 * A sender's newer offer takes its older one's place in the line and keeps its age: the dialog goes on
 * asking about the same sender, now with the offer that still waits, and nobody moves ahead, falls behind or
 * stays longer by sending again. Any other request joins the end, new, as old as the back end says: one
 * in place of a request the page no longer holds has waited there since its sender's first offer. An id
 * seen again without "replaces" is another sender's (the back end drew it twice): the old one leaves, so
 * that one id is never offered twice, and the new one gets a turn and a wait of its own.
 */
function arrived(state: MainState, { replaces, request_id, name, waited_ms }: RemoteRequest, now: number): MainState {
  const older = replaces === undefined ? undefined : held(state, replaces);
  const others = without(state, state.requests.find((r) => r.request_id === request_id && r !== older), now);
  if (older) {
    return { ...others, requests: others.requests.map((r) => (r === older ? { ...older, request_id, name } : r)) };
  }
  const at = now - (Number.isFinite(waited_ms) ? Math.max(0, waited_ms) : 0);
  const joining = { request_id, name, at, heard: now, entry: Symbol("request") };
  return { ...others, requests: [...others.requests, joining] };
}

function held(state: MainState, id: string): PendingRequest | undefined {
  return state.requests.find((r) => r.request_id === id);
}

/** Takes a request out of the line; when it was the one on screen, the screen is free from `now`. */
function without(state: MainState, leaving: PendingRequest | undefined, now: number): MainState {
  if (!leaving) return state;
  const freeSince = leaving.since === undefined ? state.freeSince : now;
  return { ...state, requests: state.requests.filter((r) => r !== leaving), freeSince };
}

/**
 * Brings the line to `now` by the back end's rule (its table in app/host/pending.hpp), so that both agree
 * on which request is on screen: one that leaves by age frees the screen at its end, however late the timer
 * fired, and the next is judged from that moment.
 */
function settle(state: MainState, now: number): MainState {
  let { requests, freeSince } = state;
  for (let front = requests[0]; front; front = requests[0]) {
    if (front.since !== undefined) {
      if (now < endOf(front)) break;
      freeSince = endOf(front);
      requests = requests.slice(1);
    } else {
      const since = Math.max(freeSince, front.heard);
      const rest = requests.slice(1);
      requests = endOf(front) - since >= kLeastShownMs ? [{ ...front, since }, ...rest] : rest;
    }
  }
  return requests === state.requests && freeSince === state.freeSince ? state : { ...state, requests, freeSince };
}

/**
 * A newer offer renews its request in the back end until the person's answer reaches it, and the answer
 * takes that newest offer: one the page hears after it sent the answer has been answered already and does
 * not come back. The page answers one request at a time, so the last few answers cover every crossing.
 */
const kAnsweredKept = 8;

function crossedAnswer(state: MainState, { replaces }: RemoteRequest): boolean {
  return (
    replaces !== undefined &&
    state.answered.includes(replaces) &&
    !state.requests.some((r) => r.request_id === replaces)
  );
}

/** When a request leaves the dialog: the pruning timer and the pruning itself must agree to the last bit. */
export function endOf(request: PendingRequest): number {
  return request.at + kRequestKeptMs;
}

function sessionChanged(state: MainState, status: SessionStatus): MainState {
  if (status.active) return { ...state, session: { name: status.name, control: status.control }, note: null };
  // An end the page never saw start (a reload mid-session, a repeated event) must not overwrite the note.
  if (!state.session) return state;
  return { ...state, session: null, note: endNote(status) };
}

export function endNote(status: Pick<SessionStatus, "here" | "reason">): Text {
  if (status.here) return { key: "You ended the session." };
  if (status.reason === "" || status.reason === "the session ended") return { key: "They ended the session." };
  return { key: "The session ended: {reason}", args: { reason: status.reason } };
}

/**
 * 100 × part / whole as a whole number, halves rounded up. Exact for any byte count below 2^53 / 100:
 * 100 × part is then an exact double, and a quotient that ends in .5 is exactly representable, so
 * Math.round sees the true half.
 */
export function percent(part: number, whole: number): number {
  return Math.round((100 * part) / whole);
}

export function downloadText(download: UpdateProgress): Text {
  if (download.total) return { key: "Downloading the update… {p}%", args: { p: percent(download.done, download.total) } };
  return { key: "Downloading the update…" };
}
