// Files both ways over the control channel, as the supporter's console sends and takes them: a "file"
// announcement, pieces of 32 KiB as Base64 "chunk" messages paced by the channel's backlog, then
// "filedone"; the computer answers with "filesaved" or "filecancel". The computer's own files are put
// together here as they arrive. Tests reach every step through the options of `send`.
import { roomOnChannel } from "./backlog";
import { Json } from "./envelope";

// Bytes per piece before Base64, as the computer sends its own.
export const kPieceBytes = 32768;
// Sending waits while more than this is queued in the channel.
const kBacklogBytes = 1 << 20;
// Received contents are kept (for saving and for tests) up to this size; larger files are only counted.
const kKeptBytes = 64 << 20;

export type OutgoingState = "sending" | "sent" | "saved" | "cancelled";
export type IncomingState = "receiving" | "done" | "cancelled";

export interface OutgoingFile {
  id: number;
  name: string;
  size: number;
  sent: number;
  state: OutgoingState;
  // The computer's saved name, or why the file was cancelled (by either side).
  savedName: string;
  reason: string;
  startedMs: number;
  endedMs: number;
}

export interface IncomingFile {
  id: number;
  name: string;
  size: number;
  received: number;
  state: IncomingState;
  reason: string;
  startedMs: number;
  endedMs: number;
}

// The contents of a file to send: bytes, or a generated pattern of `size` bytes (see patternByte).
export type Contents = { bytes: Uint8Array } | { patternSize: number };

export interface SendOptions {
  id?: number;
  // The size announced, when it should differ from the contents' (tests of refusals and overruns).
  announcedSize?: number;
  // This piece (from 0) goes out as text that is not Base64.
  damagedPiece?: number;
  // Sending stops after this many pieces (0: the announcement only) and "filedone" never goes out: the
  // file stays open at the computer.
  stopAfterPieces?: number;
}

// Byte `i` of a generated file: cheap to make on both sides, and a shifted or lost piece shows.
export function patternByte(i: number): number {
  return (i * 31 + Math.floor(i / 4096)) & 0xff;
}

function patternPiece(at: number, length: number): Uint8Array {
  const piece = new Uint8Array(length);
  for (let i = 0; i < length; i++) piece[i] = patternByte(at + i);
  return piece;
}

type Base64Array = { toBase64?: () => string };
type Base64Ctor = { fromBase64?: (text: string, options: { lastChunkHandling: string }) => Uint8Array };

// Base64 of a piece: the browser's own encoder where it has one.
export function pieceToBase64(bytes: Uint8Array): string {
  const native = (bytes as unknown as Base64Array).toBase64;
  if (native) return native.call(bytes);
  let binary = "";
  for (let at = 0; at < bytes.length; at += 8192) {
    binary += String.fromCharCode(...bytes.subarray(at, at + 8192));
  }
  return btoa(binary);
}

// Strict decoding of a piece, null for anything that is not canonical Base64.
export function pieceFromBase64(text: string): Uint8Array | null {
  const native = (Uint8Array as unknown as Base64Ctor).fromBase64;
  try {
    if (native) return native(text, { lastChunkHandling: "strict" });
    const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    return pieceToBase64(bytes) === text ? bytes : null;
  } catch {
    return null;
  }
}

export class FileTransfers {
  readonly outgoing = new Map<number, OutgoingFile>();
  readonly incoming = new Map<number, IncomingFile>();
  private readonly kept = new Map<number, Uint8Array[]>();
  private nextId = 1;
  // Incoming files with these names are cancelled after the given number of pieces (0: at once).
  cancelIncoming = new Map<string, { afterPieces: number; reason: string }>();
  onChange: () => void = () => {};
  onReceived: (file: IncomingFile, contents: Uint8Array[] | null) => void = () => {};

  constructor(private readonly channel: () => RTCDataChannel | null) {}

  private sendMessage(message: Json): boolean {
    const channel = this.channel();
    if (!channel || channel.readyState !== "open") return false;
    channel.send(JSON.stringify(message));
    return true;
  }

  private room(channel: RTCDataChannel): Promise<void> {
    return roomOnChannel(channel, kBacklogBytes);
  }

  // Sends one file; resolves with its id once every piece went out (or it was stopped). The computer's
  // answer arrives later: see `outgoing`.
  async send(name: string, contents: Contents, options: SendOptions = {}): Promise<number> {
    const id = options.id ?? this.nextId++;
    const size = "bytes" in contents ? contents.bytes.length : contents.patternSize;
    const file: OutgoingFile = { id, name, size, sent: 0, state: "sending", savedName: "", reason: "",
      startedMs: performance.now(), endedMs: 0 };
    this.outgoing.set(id, file);
    this.sendMessage({ t: "file", id, name, size: options.announcedSize ?? size });
    for (let piece = 0; file.sent < size; piece++) {
      if (piece === options.stopAfterPieces) break;
      const channel = this.channel();
      if (!channel || channel.readyState !== "open" || file.state !== "sending") return id;
      await this.room(channel);
      const length = Math.min(kPieceBytes, size - file.sent);
      const bytes = "bytes" in contents ? contents.bytes.subarray(file.sent, file.sent + length) : patternPiece(file.sent, length);
      const data = piece === options.damagedPiece ? "not Base64!" : pieceToBase64(bytes);
      if (file.state !== "sending" || !this.sendMessage({ t: "chunk", id, data })) return id;
      file.sent += length;
    }
    if (options.stopAfterPieces === undefined && file.state === "sending") {
      this.sendMessage({ t: "filedone", id });
      file.state = "sent";
    }
    this.onChange();
    return id;
  }

  // Stops a file either way: this side's file being sent, or the computer's file being received.
  cancel(id: number, reason: string): boolean {
    const file = this.outgoing.get(id) ?? this.incoming.get(id);
    if (file) this.end(file, "cancelled", reason);
    this.kept.delete(id);
    return this.sendMessage({ t: "filecancel", id, reason });
  }

  contents(id: number): Uint8Array[] | null {
    return this.kept.get(id) ?? null;
  }

  // Takes the computer's file messages; false for every other kind. Pieces of files not being received
  // are dropped.
  take(message: Record<string, Json>): boolean {
    const id = Number(message.id);
    switch (message.t) {
      case "file":
        this.announced(id, String(message.name ?? ""), Number(message.size));
        return true;
      case "chunk":
        this.piece(id, String(message.data ?? ""));
        return true;
      case "filedone":
        this.done(id);
        return true;
      case "filecancel":
        this.cancelled(id, String(message.reason ?? ""));
        return true;
      case "filesaved": {
        const file = this.outgoing.get(id);
        if (file) {
          file.savedName = String(message.name ?? "");
          this.end(file, "saved", "");
        }
        return true;
      }
      default:
        return false;
    }
  }

  private end(file: OutgoingFile | IncomingFile, state: OutgoingState | IncomingState, reason: string) {
    file.state = state as never;
    file.reason = reason;
    file.endedMs = performance.now();
    this.onChange();
  }

  private announced(id: number, name: string, size: number) {
    const file: IncomingFile = { id, name, size, received: 0, state: "receiving", reason: "",
      startedMs: performance.now(), endedMs: 0 };
    this.incoming.set(id, file);
    if (size <= kKeptBytes) this.kept.set(id, []);
    this.onChange();
    const rule = this.cancelIncoming.get(name);
    if (rule && rule.afterPieces === 0) this.cancel(id, rule.reason);
  }

  private piece(id: number, data: string) {
    const file = this.incoming.get(id);
    if (!file || file.state !== "receiving") return;
    const bytes = pieceFromBase64(data);
    if (!bytes) {
      this.cancel(id, "a damaged piece");
      return;
    }
    file.received += bytes.length;
    this.kept.get(id)?.push(bytes);
    const rule = this.cancelIncoming.get(file.name);
    if (rule && file.received >= rule.afterPieces * kPieceBytes) this.cancel(id, rule.reason);
  }

  private done(id: number) {
    const file = this.incoming.get(id);
    if (!file || file.state !== "receiving") return;
    if (file.received !== file.size) {
      this.cancel(id, `the file is incomplete (${file.received} of ${file.size} bytes)`);
      return;
    }
    this.end(file, "done", "");
    this.onReceived(file, this.kept.get(id) ?? null);
  }

  // The computer's "filecancel": for a file this side sends, or for one of its own (the two ranges of
  // ids only meet when a test announces an id of the computer's range).
  private cancelled(id: number, reason: string) {
    const mine = this.outgoing.get(id);
    const file = mine && mine.state !== "cancelled" ? mine : this.incoming.get(id);
    if (!file || file.state === "cancelled") return;
    this.kept.delete(id);
    this.end(file, "cancelled", reason);
  }
}
