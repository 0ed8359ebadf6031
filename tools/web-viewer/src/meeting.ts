// The viewer's calls to the meeting point: every request signed as the host signs its own (request text,
// Ed25519, the x-key, x-ts, x-nonce and x-sig headers), replies read as JSON, failures as one text.
import { fromBase64, randomBytes, toBase64, utf8 } from "./bytes";
import { Identity, Labels, requestText } from "./crypto";

const kRequestNonceBytes = 12;

export interface ComputerKeys {
  id: string;
  signPk: Uint8Array;
  sealPk: Uint8Array;
  salt: Uint8Array;
}

export function unixNow(): number {
  return Math.floor(Date.now() / 1000);
}

export class MeetingPoint {
  constructor(private readonly labels: Labels, private readonly identity: Identity, private readonly base = "") {}

  async request(method: "GET" | "POST", path: string, body?: object, signal?: AbortSignal): Promise<any> {
    const bytes = body === undefined ? new Uint8Array() : utf8(JSON.stringify(body));
    const ts = unixNow();
    const nonce = toBase64(randomBytes(kRequestNonceBytes));
    const text = await requestText(this.labels, method, path, ts, nonce, bytes);
    let reply: Response;
    try {
      reply = await fetch(this.base + path, {
        method,
        signal,
        headers: {
          "content-type": "application/json",
          "x-key": toBase64(this.identity.signPk),
          "x-ts": String(ts),
          "x-nonce": nonce,
          "x-sig": toBase64(this.identity.sign(text)),
        },
        body: body === undefined ? undefined : (bytes as BodyInit),
      });
    } catch (error) {
      if (signal?.aborted) throw error;
      throw new Error(`network: ${(error as Error).message}`);
    }
    const replyText = await reply.text();
    if (!reply.ok) {
      let message = replyText.slice(0, 120);
      try {
        message = JSON.parse(replyText).error ?? message;
      } catch {
        // not the meeting point's own error form: show the start of the body
      }
      throw new Error(`meeting point (${reply.status}): ${message}`);
    }
    try {
      return JSON.parse(replyText);
    } catch {
      throw new Error(`unexpected reply from the meeting point: ${replyText.slice(0, 120)}`);
    }
  }

  async register(salt: Uint8Array): Promise<string> {
    const body = { sign_pk: toBase64(this.identity.signPk), seal_pk: toBase64(this.identity.sealPk), salt: toBase64(salt) };
    return (await this.request("POST", "/v1/rc/register", body)).id;
  }

  async lookup(id: string): Promise<ComputerKeys> {
    const reply = await this.request("GET", `/v1/rc/lookup?id=${id}`);
    const signPk = fromBase64(reply.sign_pk ?? "");
    const sealPk = fromBase64(reply.seal_pk ?? "");
    const salt = fromBase64(reply.salt ?? "");
    if (!signPk || signPk.length !== 32 || !sealPk || sealPk.length !== 32 || !salt || salt.length !== 16) {
      throw new Error("unexpected reply from the meeting point: the computer's keys do not read");
    }
    return { id: reply.id, signPk, sealPk, salt };
  }

  async openSession(hostSignPk: Uint8Array): Promise<string> {
    return (await this.request("POST", "/v1/rc/session/open", { to: toBase64(hostSignPk) })).session;
  }

  async send(toSignPk: Uint8Array, sealed: Uint8Array): Promise<void> {
    await this.request("POST", "/v1/rc/send", { to: toBase64(toSignPk), body: toBase64(sealed) });
  }

  // The Base64 texts of the sealed messages waiting for this identity, after at most `wait` seconds.
  async inbox(wait: number, signal?: AbortSignal): Promise<string[]> {
    const reply = await this.request("GET", `/v1/rc/inbox?wait=${wait}`, undefined, signal);
    return Array.isArray(reply.messages) ? reply.messages.filter((m: unknown) => typeof m === "string") : [];
  }
}
