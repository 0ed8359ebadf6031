// One connection attempt of the viewer from start to end: the ID and code check at the meeting point, the
// sealed offer, the host's answer or refusal from the viewer's own inbox, then the live data channel
// and video. The page and the test hook both drive it.
import { roomOnChannel } from "./backlog";
import { fromBase64, randomBytes } from "./bytes";
import { clipImageMessages, ClipboardState } from "./clipboard";
import { cryptoReady, Identity, Labels, sessionCode } from "./crypto";
import { Json, openMessage, OpenedMessage, sealMessage } from "./envelope";
import { ComputerKeys, MeetingPoint, unixNow } from "./meeting";
import { FileTransfers } from "./files";
import { applyAnswer, makeOffer, OfferedPeer } from "./peer";

export type ViewerState =
  | "idle" | "checking" | "waiting" | "refused" | "connecting" | "connected" | "ended" | "failed";

export interface ConnectOptions {
  // Credentials for unattended access; the host refuses every offer that carries them.
  unattended?: { password: string; totp?: string };
  // Offer video without H.264, as a browser that cannot decode it would (tests use it).
  withoutH264?: boolean;
  // Further members of the offer's body, which the host ignores but hashes (tests use it).
  bodyExtra?: { [key: string]: Json };
  // Seal the offer anew and send it again every so many milliseconds, whatever the answer, until the page
  // hangs up: a stranger who keeps offering with one key (tests use it).
  offerAgainEveryMs?: number;
}

export interface Refusal {
  reason: string;
  code: string;
}

export interface Snapshot {
  state: ViewerState;
  error: string;
  refusal: Refusal | null;
  session: string;
  byeReason: string;
}

// Texts for what a person typed wrongly, and for a code that belongs to another computer.
export const kNotAnId = "that is not an ID (9 digits)";
export const kNotACode = "that is not a session code (8 digits)";
export const kCodeMismatch = "the session code does not match this computer: check it with the person at it";
const kNoReply = "the other computer did not answer in time";
const kNoPath = "no path between the two computers";

// The host drops a request after about two minutes; a little longer covers the answer's own trip.
const kReplyLimitSeconds = 130;
const kInboxWaitSeconds = 25;
// The host itself gives up on a channel that has not opened 40 s after its answer went out.
const kConnectLimitMs = 45_000;
const kSaltBytes = 16;
// A picture's pieces wait while the channel holds more than this unsent, as the computer's do.
const kClipBacklog = 1_048_576;

export function digitsOnly(typed: string, count: number): string | null {
  const digits = typed.replace(/\s+/g, "");
  return new RegExp(`^\\d{${count}}$`).test(digits) ? digits : null;
}

export class Viewer {
  private snapshot: Snapshot = { state: "idle", error: "", refusal: null, session: "", byeReason: "" };
  private peer: OfferedPeer | null = null;
  private abort = new AbortController();
  private labels: Labels | null = null;
  readonly received: Json[] = [];
  readonly files = new FileTransfers(() => this.peer?.channel ?? null);
  readonly clipboard = new ClipboardState();
  onChange: (s: Snapshot) => void = () => {};
  onMessage: (m: Json) => void = () => {};
  onStream: (s: MediaStream) => void = () => {};
  onStep: (text: string) => void = () => {};

  get current(): Snapshot {
    return { ...this.snapshot };
  }

  get connection(): RTCPeerConnection | null {
    return this.peer?.connection ?? null;
  }

  private set(change: Partial<Snapshot>) {
    this.snapshot = { ...this.snapshot, ...change };
    this.onChange(this.current);
  }

  // Runs until the host answered (then the connection goes on by itself), refused, or something failed;
  // resolves with the state reached then.
  async connect(idText: string, codeText: string, name: string, options: ConnectOptions = {}): Promise<Snapshot> {
    if (this.snapshot.state !== "idle") throw new Error("this page already made its connection attempt");
    try {
      const id = digitsOnly(idText, 9);
      if (!id) throw new Error(kNotAnId);
      const code = digitsOnly(codeText, 8);
      if (!code) throw new Error(kNotACode);
      this.set({ state: "checking" });
      const labels = await this.loadLabels();
      await cryptoReady();
      const identity = new Identity();
      const meeting = new MeetingPoint(labels, identity);
      this.onStep("registering a one-time identity");
      await meeting.register(randomBytes(kSaltBytes));
      this.onStep(`looking up ${id}`);
      const host = await meeting.lookup(id);
      if ((await sessionCode(labels, host.signPk, host.sealPk, host.salt)) !== code) throw new Error(kCodeMismatch);
      const session = await meeting.openSession(host.signPk);
      this.set({ session });
      this.onStep("gathering network candidates");
      this.peer = await makeOffer([], { withoutH264: options.withoutH264 ?? false });
      this.watchPeer(this.peer);
      const body: Json = { ...options.bodyExtra, session, name, sdp: this.peer.offerText };
      if (options.unattended) body.unattended = { password: options.unattended.password, totp: options.unattended.totp ?? "" };
      const sealed = await sealMessage(labels, identity, host.signPk, host.sealPk, "offer", body, unixNow());
      await meeting.send(host.signPk, sealed);
      if (options.offerAgainEveryMs) {
        const seal = () => sealMessage(labels, identity, host.signPk, host.sealPk, "offer", body, unixNow());
        void this.offerAgain(options.offerAgainEveryMs, async () => meeting.send(host.signPk, await seal()));
      }
      this.set({ state: "waiting" });
      this.onStep("offer sent; waiting for the person at the computer");
      const reply = await this.waitReply(labels, identity, meeting, host, session);
      await this.takeReply(reply);
    } catch (error) {
      if (this.current.state !== "ended") this.fail((error as Error).message);
    }
    return this.current;
  }

  sendInput(message: Json): boolean {
    const channel = this.peer?.channel;
    if (!channel || channel.readyState !== "open") return false;
    channel.send(JSON.stringify(message));
    return true;
  }

  // Sends a PNG (and the text that goes with it) in pieces, each once the channel's backlog allows;
  // resolves with the number of pieces sent, or -1 when the channel is not open.
  async sendPicture(png: Uint8Array, text: string): Promise<number> {
    const channel = this.peer?.channel;
    if (!channel || channel.readyState !== "open") return -1;
    const messages = clipImageMessages(png, text);
    for (const message of messages) {
      await roomOnChannel(channel, kClipBacklog);
      if (channel.readyState !== "open") return -1;
      channel.send(JSON.stringify(message));
    }
    return messages.length;
  }

  hangUp() {
    this.abort.abort();
    this.peer?.channel.close();
    this.peer?.connection.close();
    if (!["refused", "failed", "ended", "idle"].includes(this.snapshot.state)) this.set({ state: "ended" });
  }

  // Closes the peer connection alone, its channel left open, as a page that is torn down might.
  dropConnection() {
    this.peer?.connection.close();
    if (!["refused", "failed", "ended", "idle"].includes(this.snapshot.state)) this.set({ state: "ended" });
  }

  // Each newer offer is a new envelope (its own nonce and time) from the same identity, for the same
  // session; one that could not be sent is noted and the next one goes at its time all the same.
  private async offerAgain(everyMs: number, send: () => Promise<void>) {
    const signal = this.abort.signal;
    const began = performance.now();
    for (let sent = 1; ; sent++) {
      const wait = began + sent * everyMs - performance.now();
      await new Promise((resolve) => setTimeout(resolve, Math.max(0, wait)));
      if (signal.aborted) return;
      try {
        await send();
      } catch (error) {
        this.onStep(`a newer offer was not sent: ${(error as Error).message}`);
      }
    }
  }

  private async loadLabels(): Promise<Labels> {
    if (!this.labels) {
      const reply = await fetch("/viewer/labels.json");
      if (!reply.ok) throw new Error(`the protocol labels are not served here (${reply.status})`);
      this.labels = (await reply.json()) as Labels;
    }
    return this.labels;
  }

  private fail(text: string) {
    this.peer?.connection.close();
    this.set({ state: "failed", error: text });
  }

  private async waitReply(labels: Labels, identity: Identity, meeting: MeetingPoint, host: ComputerKeys,
                          session: string): Promise<OpenedMessage> {
    const deadline = unixNow() + kReplyLimitSeconds;
    while (unixNow() < deadline) {
      const wait = Math.max(1, Math.min(kInboxWaitSeconds, deadline - unixNow()));
      for (const text of await meeting.inbox(wait, this.abort.signal)) {
        const box = fromBase64(text);
        if (!box) continue;
        const opened = await openMessage(labels, identity, box, unixNow());
        if (typeof opened === "string") {
          this.onStep(`an inbox message was dropped: ${opened}`);
          continue;
        }
        const body = opened.body as Record<string, Json> | null;
        const fromHost = opened.fromSign.every((b, i) => b === host.signPk[i]);
        if (fromHost && body && typeof body === "object" && body.session === session &&
            (opened.kind === "answer" || opened.kind === "refusal")) {
          return opened;
        }
      }
    }
    throw new Error(kNoReply);
  }

  private async takeReply(reply: OpenedMessage) {
    const body = reply.body as Record<string, Json>;
    if (reply.kind === "refusal") {
      const refusal = { reason: String(body.reason ?? ""), code: String(body.code ?? "") };
      this.peer?.connection.close();
      this.set({ state: "refused", refusal, error: refusal.reason });
      return;
    }
    if (typeof body.sdp !== "string") throw new Error("the answer carries no session description");
    this.set({ state: "connecting" });
    this.onStep("answer received; connecting");
    await applyAnswer(this.peer!.connection, body.sdp);
    setTimeout(() => {
      if (this.snapshot.state === "connecting") this.fail(kNoReply);
    }, kConnectLimitMs);
  }

  private watchPeer(peer: OfferedPeer) {
    peer.connection.addEventListener("track", (event) => {
      this.onStream(event.streams[0] ?? new MediaStream([event.track]));
    });
    peer.connection.addEventListener("connectionstatechange", () => {
      const state = peer.connection.connectionState;
      if (state === "failed" && this.snapshot.state === "connecting") this.fail(kNoPath);
    });
    peer.channel.addEventListener("open", () => this.set({ state: "connected" }));
    peer.channel.addEventListener("close", () => {
      if (this.snapshot.state === "connected" || this.snapshot.state === "connecting") {
        peer.connection.close();
        this.set({ state: "ended" });
      }
    });
    peer.channel.addEventListener("message", (event) => this.takeControlMessage(event.data));
  }

  private takeControlMessage(data: string | ArrayBuffer) {
    let message: Json;
    try {
      message = JSON.parse(typeof data === "string" ? data : new TextDecoder().decode(data));
    } catch {
      this.onStep("a control message that is not JSON was dropped");
      return;
    }
    const isObject = typeof message === "object" && message !== null && !Array.isArray(message);
    // File pieces are put together by the transfers and not kept as messages: a large file would fill
    // the page.
    if (isObject && this.files.take(message as Record<string, Json>) && (message as { t: unknown }).t === "chunk") return;
    this.received.push(message);
    this.clipboard.take(message);
    const tagged = message as { t?: unknown; reason?: unknown };
    if (tagged && tagged.t === "bye") this.set({ byeReason: String(tagged.reason ?? "") });
    this.onMessage(message);
  }
}
