#!/usr/bin/python3
"""The other side of the protocol, written independently of the C++ code with PyNaCl and cryptography.

Reads one JSON request on standard input and writes one JSON reply on standard output. The protocol labels
arrive in the request, so this file holds no copy of them; everything else (the sealed box, the envelope,
the signed texts, the session code) is built here from the primitives alone.
"""
import base64
import decimal
import hashlib
import json
import sys

import nacl.bindings as sodium
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text):
    return base64.b64decode(text, validate=True)


def x25519_public(secret):
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(*RAW)


def ed25519_public(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(*RAW)


def box_key(shared, ephemeral_public, recipient_public, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=ephemeral_public + recipient_public,
                info=info).derive(shared)


def seal_box(recipient_public, label, plaintext, box_label):
    ephemeral = X25519PrivateKey.generate()
    e_public = ephemeral.public_key().public_bytes(*RAW)
    key = box_key(ephemeral.exchange(X25519PublicKey.from_public_bytes(recipient_public)), e_public,
                  recipient_public, box_label)
    nonce = sodium.randombytes(24)
    sealed = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, e_public + label, nonce, key)
    return e_public + nonce + sealed


def open_box(secret, label, box, box_label):
    e_public, nonce, sealed = box[:32], box[32:56], box[56:]
    own_public = x25519_public(secret)
    shared = X25519PrivateKey.from_private_bytes(secret).exchange(X25519PublicKey.from_public_bytes(e_public))
    key = box_key(shared, e_public, own_public, box_label)
    return sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(sealed, e_public + label, nonce, key)


def read_json(text):
    """Integers that fit 64 bits stay integers; every other number becomes a double."""
    def integer(digits):
        number = int(digits)
        return number if -2**63 <= number < 2**64 else float(digits)
    return json.loads(text, parse_int=integer)


def shortest_number(number):
    """The fewest digits that read back to the double, in plain decimal or d.ddde<exponent>, whichever is
    shorter; plain decimal on a tie. Both zeros are "0"."""
    if number == 0:
        return "0"
    # repr gives the shortest digits that read back; the value is then int(digits) * 10**exponent.
    sign, digit_tuple, exponent = decimal.Decimal(repr(number)).as_tuple()
    written = "".join(map(str, digit_tuple))
    digits = written.rstrip("0")
    exponent += len(written) - len(digits)
    point = len(digits) + exponent
    if exponent >= 0:
        plain = digits + "0" * exponent
    elif point > 0:
        plain = digits[:point] + "." + digits[point:]
    else:
        plain = "0." + "0" * -point + digits
    scientific = digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + "e" + str(point - 1)
    return ("-" if sign else "") + (plain if len(plain) <= len(scientific) else scientific)


def canonical_text(value):
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return shortest_number(value)
    if isinstance(value, list):
        return "[" + ",".join(canonical_text(v) for v in value) + "]"
    return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + canonical_text(value[k])
                          for k in sorted(value)) + "}"


def canonical(value):
    return canonical_text(value).encode()


def message_text(labels, kind, from_sign, from_seal, to_sign, ts, nonce, body_bytes):
    lines = labels["envelope"].split("\n") + [kind, from_sign, from_seal, to_sign, str(ts), nonce,
                                             hashlib.sha256(body_bytes).hexdigest()]
    return "\n".join(lines).encode()


def ad_label(labels, signing_public):
    return labels["envelope_ad"].encode() + signing_public


def handle(req):
    labels = req.get("labels", {})
    box_label = labels.get("box", "").encode()
    op = req["op"]
    if op == "open_box":
        try:
            return {"plaintext": b64(open_box(bytes.fromhex(req["secret"]), unb64(req["label"]), unb64(req["box"]),
                                              box_label))}
        except Exception as error:  # noqa: BLE001 - any failure is the answer
            return {"error": type(error).__name__}
    if op == "seal_box":
        return {"box": b64(seal_box(bytes.fromhex(req["recipient"]), unb64(req["label"]), unb64(req["plaintext"]),
                                    box_label))}
    if op == "verify_request":
        text = "\n".join([labels["request"], req["method"].upper(), req["path"], str(req["ts"]), req["nonce"],
                          hashlib.sha256(unb64(req["body"])).hexdigest()]).encode()
        try:
            Ed25519PublicKey.from_public_bytes(bytes.fromhex(req["public"])).verify(unb64(req["sig"]), text)
            return {"ok": True}
        except InvalidSignature:
            return {"ok": False}
    if op == "sign_request":
        text = "\n".join([labels["request"], req["method"].upper(), req["path"], str(req["ts"]), req["nonce"],
                          hashlib.sha256(unb64(req["body"])).hexdigest()]).encode()
        return {"sig": b64(Ed25519PrivateKey.from_private_bytes(bytes.fromhex(req["seed"])).sign(text))}
    if op == "open_envelope":
        seed, secret = bytes.fromhex(req["seed"]), bytes.fromhex(req["secret"])
        plaintext = open_box(secret, ad_label(labels, ed25519_public(seed)), unb64(req["box"]), box_label)
        inner = read_json(plaintext)
        text = message_text(labels, inner["kind"], inner["from_sign"], inner["from_seal"], inner["to_sign"],
                            inner["ts"], inner["nonce"], canonical(inner["body"]))
        Ed25519PublicKey.from_public_bytes(unb64(inner["from_sign"])).verify(unb64(inner["sig"]), text)
        return {"inner": inner, "plaintext": plaintext.decode()}
    if op == "seal_envelope":
        seed, secret = bytes.fromhex(req["seed"]), bytes.fromhex(req["secret"])
        to_sign, to_seal = bytes.fromhex(req["to_sign"]), bytes.fromhex(req["to_seal"])
        # The body travels exactly as given (any member order, any blanks); the signature covers its
        # canonical form, unless the request asks for the digest of the text as written.
        body_text = req["body_text"]
        hashed = body_text.encode() if req.get("hash_as_written") else canonical(read_json(body_text))
        fields = {"from_sign": b64(ed25519_public(seed)), "from_seal": b64(x25519_public(secret)),
                  "to_sign": b64(to_sign), "kind": req["kind"], "ts": req["ts"], "nonce": b64(sodium.randombytes(16))}
        text = message_text(labels, fields["kind"], fields["from_sign"], fields["from_seal"], fields["to_sign"],
                            fields["ts"], fields["nonce"], hashed)
        sig = b64(Ed25519PrivateKey.from_private_bytes(seed).sign(text))
        inner = ('{"sig":%s, "ts":%d, "body": %s, "nonce":%s, "kind":%s, "to_sign":%s, "from_seal":%s, "from_sign":%s}'
                 % (json.dumps(sig), fields["ts"], body_text, json.dumps(fields["nonce"]), json.dumps(fields["kind"]),
                    json.dumps(fields["to_sign"]), json.dumps(fields["from_seal"]), json.dumps(fields["from_sign"])))
        return {"box": b64(seal_box(to_seal, ad_label(labels, to_sign), inner.encode(), box_label))}
    if op == "session_code":
        digest = hashlib.sha256(labels["session_code"].encode() + bytes.fromhex(req["sign"]) +
                                bytes.fromhex(req["seal"]) + bytes.fromhex(req["salt"])).digest()
        return {"code": "%08d" % (int.from_bytes(digest[:8], "little") % 100000000)}
    raise ValueError("unknown op " + op)


if __name__ == "__main__":
    json.dump(handle(json.load(sys.stdin)), sys.stdout)
