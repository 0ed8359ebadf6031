// Identity keys and the cryptographic primitives every exchange rests on: Ed25519 signing with strict
// verification, the signed text of meeting-point requests, and the sealed box (X25519 + HKDF-SHA256 +
// XChaCha20-Poly1305). All operations are pure functions of their arguments apart from random draws.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sync-proto/encoding.hpp"
#include "sync-proto/errors.hpp"
#include "sync-proto/result.hpp"
#include "sync-proto/secret.hpp"

namespace dovra::sync_proto {

inline constexpr std::size_t kIdentitySize = 64;
using Key32 = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using Digest = std::array<std::uint8_t, 32>;

// 64 bytes of key material: bytes 0-31 the Ed25519 signing seed, bytes 32-63 the X25519 sealing secret
// exactly as drawn (every use clamps a copy). Public keys are derived when needed, never stored.
class IdentityKeys {
 public:
  explicit IdentityKeys(std::span<const std::uint8_t, kIdentitySize> bytes) : bytes_(bytes) {}

  std::span<const std::uint8_t, 32> signing_seed() const { return bytes().first<32>(); }
  std::span<const std::uint8_t, 32> sealing_secret() const { return bytes().last<32>(); }
  std::span<const std::uint8_t, kIdentitySize> bytes() const { return bytes_.span(); }

 private:
  SecretArray<kIdentitySize> bytes_;
};

// Fills `out` from the operating system's random source.
Result<void, SyncError> random_bytes(std::span<std::uint8_t> out);

Result<IdentityKeys, SyncError> generate_identity();
Key32 signing_public_key(std::span<const std::uint8_t, 32> seed);
Key32 sealing_public_key(std::span<const std::uint8_t, 32> secret);

// X25519 of a clamped copy of `secret` and `point`, written to `out`. The result is not tested for all
// zeros: libsodium reports such a result as a failure but still writes it, and the protocol takes it as is.
void x25519(std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t, 32> point,
            std::span<std::uint8_t, 32> out);

Signature sign(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t> message);
// Kind 1 when the public key does not decode as a curve point; kind 2 for every other failure
// (non-canonical S, small-order R or key, the cofactorless equation not holding).
Result<void, SyncError> verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                               std::span<const std::uint8_t, 64> signature);

// Strict Base64 of exactly 32 bytes; the text is not trimmed.
Result<Key32, SyncError> decode_key(std::string_view text);

Digest sha256(std::span<const std::uint8_t> data);

std::string request_text(std::string_view method, std::string_view path, std::int64_t ts, std::string_view nonce,
                         std::span<const std::uint8_t> body);

// HKDF-SHA256 (RFC 5869): extract, then expand into `out` (at most 255 blocks).
void hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input_key,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

Key32 derive_box_key(std::span<const std::uint8_t, 32> shared_secret, std::span<const std::uint8_t, 32> ephemeral_public,
                     std::span<const std::uint8_t, 32> recipient_public);

// XChaCha20-Poly1305 (the 24-byte-nonce form of the RFC 8439 AEAD): ciphertext followed by the 16-byte tag.
Bytes aead_encrypt(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                   std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> plaintext);
// Kind 3 when the tag does not verify (or the input is shorter than a tag).
Result<Bytes, SyncError> aead_decrypt(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                                      std::span<const std::uint8_t> associated_data,
                                      std::span<const std::uint8_t> ciphertext_and_tag);

// Ephemeral public key, nonce and tag: a sealed box is this much longer than its plaintext.
inline constexpr std::size_t kBoxOverhead = 32 + 24 + 16;

Result<Bytes, SyncError> seal_box(std::span<const std::uint8_t, 32> recipient_public, std::span<const std::uint8_t> label,
                                  std::span<const std::uint8_t> plaintext);
Result<Bytes, SyncError> open_box(std::span<const std::uint8_t, 32> own_secret, std::span<const std::uint8_t> label,
                                  std::span<const std::uint8_t> box);

}  // namespace dovra::sync_proto
