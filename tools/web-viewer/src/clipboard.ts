// Clipboard text and pictures on the viewer's side: the computer's "clipboard" and "clipimage" messages
// taken in (pieces joined by the same rules as the computer joins the viewer's), and the viewer's own
// text or PNG cut into messages for the computer.
import { Json } from "./envelope";
import { fromBase64, toBase64 } from "./bytes";

// Bytes of the picture per piece (every piece but the last is 40,960 Base64 characters) and the largest
// picture taken or sent.
export const kClipPieceBytes = 30_720;
export const kClipImageLimit = 41_943_040;

export interface ClipPicture {
  png: Uint8Array;
  text: string;
  pieces: number[];  // the byte count of each piece, in order
  at: number;        // Date.now() when its last piece came
}

export class ClipboardState {
  text: string | null = null;
  picture: ClipPicture | null = null;
  // Which of the two came last: the computer's clipboard holds that one now.
  latest: "text" | "picture" | null = null;
  private collected: Uint8Array[] = [];
  private size = 0;
  private failed = false;
  onChange: () => void = () => {};

  // Takes one control message; true when it was a clipboard message.
  take(message: Json): boolean {
    const m = message as Record<string, Json>;
    if (m.t === "clipboard" && typeof m.text === "string") {
      this.text = m.text;
      this.latest = "text";
      this.onChange();
      return true;
    }
    if (m.t !== "clipimage") return false;
    this.piece(String(m.data ?? ""), m.last === true, String(m.text ?? ""));
    return true;
  }

  private piece(data: string, last: boolean, text: string) {
    const bytes = fromBase64(data);
    if (!bytes || this.failed || this.size + bytes.length > kClipImageLimit) {
      this.failed = true;
      this.collected = [];
      this.size = 0;
    } else {
      this.collected.push(bytes);
      this.size += bytes.length;
    }
    if (!last) return;
    if (!this.failed && this.size > 0) {
      const png = new Uint8Array(this.size);
      let at = 0;
      for (const piece of this.collected) {
        png.set(piece, at);
        at += piece.length;
      }
      this.picture = { png, text, pieces: this.collected.map((p) => p.length), at: Date.now() };
      this.latest = "picture";
      this.onChange();
    }
    this.collected = [];
    this.size = 0;
    this.failed = false;
  }
}

// The "clipimage" messages of a picture: at least one piece, the text on the last one only.
export function clipImageMessages(png: Uint8Array, text: string): Json[] {
  const count = Math.max(1, Math.ceil(png.length / kClipPieceBytes));
  const messages: Json[] = [];
  for (let k = 0; k < count; k++) {
    const last = k + 1 === count;
    const data = toBase64(png.subarray(k * kClipPieceBytes, (k + 1) * kClipPieceBytes));
    messages.push({ t: "clipimage", data, last, text: last ? text : "" });
  }
  return messages;
}
