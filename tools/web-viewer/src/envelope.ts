// The signed envelope between viewer and host: the canonical JSON of a body, the signed message text,
// and sealing and opening an envelope addressed to one computer.
import { concat, equalBytes, fromBase64, fromUtf8, randomBytes, sha256, toBase64, toHex, utf8 } from "./bytes";
import { Identity, Labels, openBox, sealBox, verifySignature } from "./crypto";

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

// An envelope that passed every check.
export interface OpenedMessage {
  kind: string;
  nonce: string;
  body: Json;
  fromSign: Uint8Array;
  fromSeal: Uint8Array;
  ts: number;
}

// Envelopes further than this from the reader's clock are refused either way, as the host does.
export const kMaxClockSkewSeconds = 120;
const kEnvelopeNonceBytes = 16;

function compareUtf8(a: string, b: string): number {
  // Keys are ordered by their UTF-8 bytes; JavaScript's own order is by UTF-16 units, which differs for
  // characters beyond U+FFFF.
  const x = utf8(a);
  const y = utf8(b);
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    if (x[i] !== y[i]) return x[i] - y[i];
  }
  return x.length - y.length;
}

function canonicalString(text: string): string {
  let out = '"';
  for (const ch of text) {
    const code = ch.codePointAt(0)!;
    if (ch === '"' || ch === "\\") out += "\\" + ch;
    else if (code === 0x08) out += "\\b";
    else if (code === 0x09) out += "\\t";
    else if (code === 0x0a) out += "\\n";
    else if (code === 0x0c) out += "\\f";
    else if (code === 0x0d) out += "\\r";
    else if (code < 0x20) out += "\\u00" + code.toString(16).padStart(2, "0");
    else out += ch;
  }
  return out + '"';
}

// The host reads a number without fraction or exponent in this range as a 64-bit integer.
const kLowestInteger = -(2 ** 63);
const kIntegerLimit = 2 ** 64;

// Integers as plain digits; other numbers in the fewest digits that read back to the same double, in plain
// decimal or as d.ddde<exponent> (no plus sign, no leading zeros), whichever is shorter, plain on a tie.
// JavaScript's own String() differs: 1e+21, 0.000001, 100000000000000000000.
export function canonicalNumber(value: number): string {
  if (!Number.isFinite(value)) throw new Error("a body number must be finite");
  if (value === 0) return "0";
  if (Number.isInteger(value) && value >= kLowestInteger && value < kIntegerLimit) return BigInt(value).toString();
  // toExponential() without a count gives the fewest digits that tell the value apart.
  const [mantissa, exponentText] = Math.abs(value).toExponential().split("e");
  const digits = mantissa.replace(".", "");
  const exponent = Number(exponentText);
  const beforePoint = exponent + 1;
  let plain: string;
  if (beforePoint >= digits.length) plain = digits + "0".repeat(beforePoint - digits.length);
  else if (beforePoint > 0) plain = digits.slice(0, beforePoint) + "." + digits.slice(beforePoint);
  else plain = "0." + "0".repeat(-beforePoint) + digits;
  const scientific = digits.slice(0, 1) + (digits.length > 1 ? "." + digits.slice(1) : "") + "e" + String(exponent);
  return (value < 0 ? "-" : "") + (plain.length <= scientific.length ? plain : scientific);
}

// The one written form of a body that both sides hash: no blanks, object members by key, minimal escapes.
export function canonicalJson(value: Json): string {
  if (value === null || typeof value === "boolean") return String(value);
  if (typeof value === "number") return canonicalNumber(value);
  if (typeof value === "string") return canonicalString(value);
  if (Array.isArray(value)) return "[" + value.map(canonicalJson).join(",") + "]";
  const keys = Object.keys(value).sort(compareUtf8);
  return "{" + keys.map((k) => canonicalString(k) + ":" + canonicalJson(value[k])).join(",") + "}";
}

interface TextFields {
  kind: string;
  fromSign: string;
  fromSeal: string;
  toSign: string;
  ts: number;
  nonce: string;
}

export async function messageText(labels: Labels, f: TextFields, bodyBytes: Uint8Array): Promise<Uint8Array> {
  const lines = [labels.envelope_line1, labels.envelope_line2, f.kind, f.fromSign, f.fromSeal, f.toSign,
                 String(f.ts), f.nonce, toHex(await sha256(bodyBytes))];
  return utf8(lines.join("\n"));
}

// The sealed box's associated data: the label line, then the recipient's signing key.
function messageLabel(labels: Labels, signPk: Uint8Array): Uint8Array {
  return concat(utf8(labels.envelope_ad), signPk);
}

export async function sealMessage(labels: Labels, identity: Identity, toSignPk: Uint8Array, toSealPk: Uint8Array,
                                  kind: string, body: Json, ts: number): Promise<Uint8Array> {
  const canonical = canonicalJson(body);
  const fields: TextFields = {
    kind,
    fromSign: toBase64(identity.signPk),
    fromSeal: toBase64(identity.sealPk),
    toSign: toBase64(toSignPk),
    ts,
    nonce: toBase64(randomBytes(kEnvelopeNonceBytes)),
  };
  const sig = toBase64(identity.sign(await messageText(labels, fields, utf8(canonical))));
  // Written by hand so that the members keep their order and the body is sent exactly as it was hashed.
  const inner = `{"from_sign":${canonicalString(fields.fromSign)},"from_seal":${canonicalString(fields.fromSeal)},` +
    `"to_sign":${canonicalString(fields.toSign)},"kind":${canonicalString(kind)},"body":${canonical},` +
    `"ts":${ts},"nonce":${canonicalString(fields.nonce)},"sig":${canonicalString(sig)}}`;
  return sealBox(labels, toSealPk, messageLabel(labels, toSignPk), utf8(inner));
}

const kTextMembers = ["from_sign", "from_seal", "to_sign", "kind", "nonce", "sig"] as const;

function readInner(plain: Uint8Array): Record<string, Json> | null {
  let value: unknown;
  try {
    value = JSON.parse(fromUtf8(plain));
  } catch {
    return null;
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  const inner = value as Record<string, Json>;
  if (!kTextMembers.every((k) => typeof inner[k] === "string")) return null;
  if (!("body" in inner) || !Number.isSafeInteger(inner.ts)) return null;
  return inner;
}

// Opens an envelope sealed to `identity` and checks it in the host's order: addressed here, fresh,
// well-formed keys, signature. The error is a short text for the page's log.
export async function openMessage(labels: Labels, identity: Identity, box: Uint8Array,
                                  now: number): Promise<OpenedMessage | string> {
  const plain = await openBox(labels, identity.sealSecret, identity.sealPk, messageLabel(labels, identity.signPk), box);
  if (!plain) return "decryption failed";
  const inner = readInner(plain);
  if (!inner) return "malformed message";
  const f: TextFields = {
    kind: inner.kind as string,
    fromSign: inner.from_sign as string,
    fromSeal: inner.from_seal as string,
    toSign: inner.to_sign as string,
    ts: inner.ts as number,
    nonce: inner.nonce as string,
  };
  const toSign = fromBase64(f.toSign);
  if (!toSign || toSign.length !== 32) return "malformed key or signature";
  if (!equalBytes(toSign, identity.signPk)) return "this message is not for this device";
  if (Math.abs(f.ts - now) > kMaxClockSkewSeconds) return "the message is too old or from the future (check the clock)";
  const fromSign = fromBase64(f.fromSign);
  const fromSeal = fromBase64(f.fromSeal);
  if (!fromSign || fromSign.length !== 32 || !fromSeal || fromSeal.length !== 32) return "malformed key or signature";
  const sig = fromBase64(inner.sig as string);
  if (!sig) return "malformed key or signature";
  if (sig.length !== 64) return "malformed message";
  const text = await messageText(labels, f, utf8(canonicalJson(inner.body)));
  if (!verifySignature(fromSign, text, sig)) return "bad signature";
  return { kind: f.kind, nonce: f.nonce, body: inner.body, fromSign, fromSeal, ts: f.ts };
}
