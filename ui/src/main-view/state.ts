// The main view's state and the rules that change it, kept apart from the calls and timers so that each
// rule reads in one place: the request on screen as the back end says, the note after a session, busy and errors.
import type { DialogShows, HostInfo, HostingStatus, Permissions, SessionInfo, SessionStatus, UpdateInfo, UpdateProgress } from "../bridge";
import type { Args } from "../i18n/translate";

/**
 * How long past the back end's own count the page goes on showing a request it hears nothing more of: when
 * the request's time runs out, the back end's word that it left is written at that moment and is already on
 * its way. Closing the dialog at the count itself would only race that word; this close is the backstop
 * for a back end that stopped speaking of the request.
 */
export const kBackstopGraceMs = 1000;
export const kHostingRetryMs = 5000;
export const kUpdateCheckEveryMs = 21_600_000;
export const kCopiedShownMs = 1500;

/** The request the consent dialog shows, as the back end last said. */
export interface ShownRequest {
  request_id: string;
  name: string;
  /** The back end's turn: the same while the request stays on screen, renamed or not. */
  turn: number;
  /**
   * When the backstop closes the dialog, in milliseconds of performance.now(): monotonic, so that a change
   * of the wall clock moves it no more than it moves the back end's count.
   */
  until: number;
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
  /** The request on screen; null while the dialog is closed. */
  request: ShownRequest | null;
  /** The seq of the back end's word last applied: one that is not newer came late and says nothing. */
  heardSeq: number;
  /** The last turn the person answered: a word about it that crossed the answer does not bring it back. */
  answeredTurn: number;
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
  request: null,
  heardSeq: -1,
  answeredTurn: -1,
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
  | { type: "on-screen"; shows: DialogShows | null; now: number }
  | { type: "backstop"; now: number }
  | { type: "answering"; turn: number }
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
    case "on-screen":
      return onScreen(state, action.shows, action.now);
    case "backstop":
      return state.request && action.now >= state.request.until ? { ...state, request: null } : state;
    case "answering":
      // The dialog closes at once; the back end says what comes next once the answer has reached it.
      return { ...state, request: null, busy: true, answeredTurn: Math.max(state.answeredTurn, action.turn) };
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
 * The back end's word on what the dialog shows, event or reply: the newest word wins, whatever the order of
 * arrival. A request the person answered stays answered: a word about it written before the answer reached
 * the back end (a rename that crossed it) shows nothing. The page judges no request by its own times.
 */
function onScreen(state: MainState, shows: DialogShows | null, now: number): MainState {
  // A reply that is no word at all (a bridge that answers nothing) leaves the dialog as it was.
  if (!shows || !(shows.seq > state.heardSeq)) return state;
  const shown = shows.on_screen;
  if (!shown || !(shown.turn > state.answeredTurn)) return { ...state, heardSeq: shows.seq, request: null };
  const left = Number.isFinite(shown.left_ms) ? Math.max(0, shown.left_ms) : 0;
  const { request_id, name, turn } = shown;
  return { ...state, heardSeq: shows.seq, request: { request_id, name, turn, until: now + left + kBackstopGraceMs } };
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
