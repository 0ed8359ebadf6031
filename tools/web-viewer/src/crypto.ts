// The viewer's keys and the cryptographic building blocks of the protocol: Ed25519 signing, the sealed
// box (X25519, HKDF-SHA256, XChaCha20-Poly1305), the signed request text and the session code.
import sodium from "libsodium-wrappers";

import { concat, randomBytes, sha256, toHex, utf8 } from "./bytes";

// The fixed protocol texts, served by the meeting point from the programs' own definitions so that the
// page never holds a copy of its own.
export interface Labels {
  request_signing: string;
  box_key: string;
  envelope_line1: string;
  envelope_line2: string;
  envelope_ad: string;
  session_code: string;
}

const kKeyBytes = 32;
const kBoxNonceBytes = 24;
// A sealed box is the ephemeral public key, the nonce and the AEAD tag around the plaintext.
export const kBoxOverhead = kKeyBytes + kBoxNonceBytes + 16;

export async function cryptoReady(): Promise<void> {
  await sodium.ready;
}

// A throwaway identity: the page makes a new one for every connection attempt and never stores it.
export class Identity {
  readonly signPk: Uint8Array;
  readonly sealPk: Uint8Array;
  private readonly signSecret: Uint8Array;
  readonly sealSecret: Uint8Array;

  constructor(signSeed = randomBytes(kKeyBytes), sealSecret = randomBytes(kKeyBytes)) {
    const pair = sodium.crypto_sign_seed_keypair(signSeed);
    this.signPk = pair.publicKey;
    this.signSecret = pair.privateKey;
    this.sealSecret = sealSecret;
    // libsodium clamps its copy of the scalar, as the sealing secret is kept unclamped.
    this.sealPk = sodium.crypto_scalarmult_base(sealSecret);
  }

  sign(message: Uint8Array): Uint8Array {
    return sodium.crypto_sign_detached(message, this.signSecret);
  }
}

export function verifySignature(publicKey: Uint8Array, message: Uint8Array, signature: Uint8Array): boolean {
  try {
    return sodium.crypto_sign_verify_detached(signature, message, publicKey);
  } catch {
    return false;
  }
}

async function boxKey(labels: Labels, shared: Uint8Array, ephemeralPk: Uint8Array, recipientPk: Uint8Array) {
  const ikm = await crypto.subtle.importKey("raw", shared as BufferSource, "HKDF", false, ["deriveBits"]);
  const params = {
    name: "HKDF",
    hash: "SHA-256",
    salt: concat(ephemeralPk, recipientPk) as BufferSource,
    info: utf8(labels.box_key) as BufferSource,
  };
  return new Uint8Array(await crypto.subtle.deriveBits(params, ikm, 256));
}

export async function sealBox(labels: Labels, recipientSealPk: Uint8Array, label: Uint8Array, plaintext: Uint8Array) {
  const ephemeralSecret = randomBytes(kKeyBytes);
  const ephemeralPk = sodium.crypto_scalarmult_base(ephemeralSecret);
  const shared = sodium.crypto_scalarmult(ephemeralSecret, recipientSealPk);
  const key = await boxKey(labels, shared, ephemeralPk, recipientSealPk);
  const nonce = randomBytes(kBoxNonceBytes);
  const sealed = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(
    plaintext, concat(ephemeralPk, label), null, nonce, key);
  ephemeralSecret.fill(0);
  shared.fill(0);
  key.fill(0);
  return concat(ephemeralPk, nonce, sealed);
}

// Returns null for every failure: a short box, a key that gives no shared secret, a tag that fails.
export async function openBox(labels: Labels, ownSealSecret: Uint8Array, ownSealPk: Uint8Array,
                              label: Uint8Array, box: Uint8Array): Promise<Uint8Array | null> {
  if (box.length < kBoxOverhead) return null;
  const ephemeralPk = box.subarray(0, kKeyBytes);
  const nonce = box.subarray(kKeyBytes, kKeyBytes + kBoxNonceBytes);
  try {
    const shared = sodium.crypto_scalarmult(ownSealSecret, ephemeralPk);
    const key = await boxKey(labels, shared, ephemeralPk, ownSealPk);
    shared.fill(0);
    const plain = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(
      null, box.subarray(kKeyBytes + kBoxNonceBytes), concat(ephemeralPk, label), nonce, key);
    key.fill(0);
    return plain;
  } catch {
    return null;
  }
}

// The text a meeting-point request is signed over: label, method, path with query, time, nonce and the
// body's digest, one per line.
export async function requestText(labels: Labels, method: string, path: string, ts: number, nonce: string,
                                  body: Uint8Array): Promise<Uint8Array> {
  const upper = method.replace(/[a-z]/g, (c) => c.toUpperCase());
  const lines = [labels.request_signing, upper, path, String(ts), nonce, toHex(await sha256(body))];
  return utf8(lines.join("\n"));
}

const kCodeModulus = 100_000_000n;

// The 8-digit code the person at the computer reads out, recomputed from what the meeting point holds
// for the ID: it proves that the keys the page is about to seal to are that computer's.
export async function sessionCode(labels: Labels, signPk: Uint8Array, sealPk: Uint8Array, salt: Uint8Array) {
  const digest = await sha256(concat(utf8(labels.session_code), signPk, sealPk, salt));
  const value = new DataView(digest.buffer, digest.byteOffset, 8).getBigUint64(0, true);
  return (value % kCodeModulus).toString().padStart(8, "0");
}
