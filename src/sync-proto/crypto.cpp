// Ed25519, X25519, HKDF-SHA256 and XChaCha20-Poly1305 over libsodium, with the strict decoding and the
// sealed-box construction of the protocol. Every temporary copy of secret material is wiped before return.
#include "sync-proto/crypto.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "sync-proto/labels.hpp"

namespace dovra::sync_proto {
namespace {

// libsodium must be initialised once before use; sodium_init is itself thread-safe and idempotent.
void ensure_sodium() {
  static const int kReady = sodium_init();
  (void)kReady;
}

void clamp(std::span<std::uint8_t, 32> scalar) {
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
}

// RFC 8032 point decoding: y below p, x recoverable from y, and no "negative zero" x. libsodium has no call
// of its own for exactly this test; point addition decodes both operands without the subgroup and
// small-order checks of its other calls, so it tells a point from a non-point.
bool decodes_as_point(std::span<const std::uint8_t, 32> encoding) {
  std::array<std::uint8_t, 32> y{};
  std::memcpy(y.data(), encoding.data(), 32);
  const bool x_sign = (y[31] & 0x80) != 0;
  y[31] &= 0x7f;
  // p = 2^255 - 19 is ed ff .. ff 7f in little-endian order; y must be below it.
  bool below_p = y[31] < 0x7f || y[0] < 0xed;
  for (std::size_t i = 1; i < 31 && !below_p; ++i) {
    below_p = y[i] != 0xff;
  }
  if (!below_p) {
    return false;
  }
  // x = 0 exactly when y = 1 or y = p - 1; such a point written with the sign bit set does not decode.
  static constexpr std::array<std::uint8_t, 32> kOne{1};
  std::array<std::uint8_t, 32> p_minus_one{};
  p_minus_one.fill(0xff);
  p_minus_one[0] = 0xec;
  p_minus_one[31] = 0x7f;
  if (x_sign && (y == kOne || y == p_minus_one)) {
    return false;
  }
  std::array<std::uint8_t, 32> sum{};
  return crypto_core_ed25519_add(sum.data(), encoding.data(), encoding.data()) == 0;
}

Key32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  Key32 out{};
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

}  // namespace

void x25519(std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t, 32> point,
            std::span<std::uint8_t, 32> out) {
  ensure_sodium();
  SecretArray<32> scalar(secret);
  clamp(scalar.span());
  [[maybe_unused]] const int all_zero = crypto_scalarmult(out.data(), scalar.data(), point.data());
}

Result<void, SyncError> random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      wipe(out);
      return fail(SyncError::RandomnessUnavailable);
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

Result<IdentityKeys, SyncError> generate_identity() {
  SecretArray<kIdentitySize> material;
  {
    SecretArray<32> first;  // wiped at the end of this scope, once moved into the result
    if (!random_bytes(first.span())) {
      return fail(SyncError::RandomnessUnavailable);
    }
    std::memcpy(material.data(), first.data(), 32);
  }
  if (!random_bytes(material.span().last<32>())) {
    return fail(SyncError::RandomnessUnavailable);
  }
  return IdentityKeys(material.span());
}

Key32 signing_public_key(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  Key32 public_key{};
  SecretArray<crypto_sign_SECRETKEYBYTES> expanded;
  crypto_sign_seed_keypair(public_key.data(), expanded.data(), seed.data());
  return public_key;
}

Key32 sealing_public_key(std::span<const std::uint8_t, 32> secret) {
  ensure_sodium();
  SecretArray<32> scalar(secret);
  clamp(scalar.span());
  Key32 public_key{};
  crypto_scalarmult_base(public_key.data(), scalar.data());
  return public_key;
}

Signature sign(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t> message) {
  ensure_sodium();
  Key32 public_key{};
  SecretArray<crypto_sign_SECRETKEYBYTES> expanded;
  crypto_sign_seed_keypair(public_key.data(), expanded.data(), seed.data());
  Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), expanded.data());
  return signature;
}

Result<void, SyncError> verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                               std::span<const std::uint8_t, 64> signature) {
  ensure_sodium();
  if (!decodes_as_point(public_key)) {
    return fail(SyncError::MalformedKeyOrSignature);
  }
  // libsodium's verification is the strict one: canonical S, R and A not of small order, cofactorless.
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) != 0) {
    return fail(SyncError::BadSignature);
  }
  return {};
}

Result<Key32, SyncError> decode_key(std::string_view text) {
  const auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != 32) {
    return fail(SyncError::MalformedKeyOrSignature);
  }
  Key32 key{};
  std::memcpy(key.data(), bytes->data(), 32);
  return key;
}

Digest sha256(std::span<const std::uint8_t> data) {
  Digest digest{};
  crypto_hash_sha256(digest.data(), data.data(), data.size());
  return digest;
}

std::string request_text(std::string_view method, std::string_view path, std::int64_t ts, std::string_view nonce,
                         std::span<const std::uint8_t> body) {
  std::string text(kRequestSigningLabel);
  text += '\n';
  for (char c : method) {
    text += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  text += '\n';
  text += path;
  text += '\n';
  text += std::to_string(ts);
  text += '\n';
  text += nonce;
  text += '\n';
  text += hex_lower(sha256(body));
  return text;
}

void hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input_key,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  Key32 extracted = hmac_sha256(salt, input_key);
  SecretArray<32> prk{std::span<const std::uint8_t, 32>(extracted)};
  wipe(extracted);
  Key32 block{};
  std::size_t filled = 0;
  for (std::uint8_t counter = 1; filled < out.size(); ++counter) {
    // T(n) = HMAC(PRK, T(n-1) | info | n), with T(0) empty.
    const std::uint8_t counter_byte[1] = {counter};
    Bytes input = concat({std::span(block).first(filled == 0 ? 0 : block.size()), info, counter_byte});
    block = hmac_sha256(prk.span(), input);
    wipe(input);
    const std::size_t take = std::min(block.size(), out.size() - filled);
    std::memcpy(out.data() + filled, block.data(), take);
    filled += take;
  }
  sodium_memzero(block.data(), block.size());
}

namespace {

void derive_box_key_into(std::span<const std::uint8_t, 32> shared_secret, std::span<const std::uint8_t, 32> ephemeral_public,
                         std::span<const std::uint8_t, 32> recipient_public, std::span<std::uint8_t, 32> key) {
  hkdf_sha256(concat({ephemeral_public, recipient_public}), shared_secret, as_bytes(kBoxKeyLabel), key);
}

Bytes associated_data(std::span<const std::uint8_t, 32> ephemeral_public, std::span<const std::uint8_t> label) {
  return concat({ephemeral_public, label});
}

}  // namespace

Key32 derive_box_key(std::span<const std::uint8_t, 32> shared_secret, std::span<const std::uint8_t, 32> ephemeral_public,
                     std::span<const std::uint8_t, 32> recipient_public) {
  Key32 key{};
  derive_box_key_into(shared_secret, ephemeral_public, recipient_public, key);
  return key;
}

Bytes aead_encrypt(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                   std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> plaintext) {
  ensure_sodium();
  Bytes out(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long written = 0;
  // Encryption cannot fail for inputs that fit in memory.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(),
                                             associated_data.data(), associated_data.size(), nullptr, nonce.data(),
                                             key.data());
  return out;
}

Result<Bytes, SyncError> aead_decrypt(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                                      std::span<const std::uint8_t> associated_data,
                                      std::span<const std::uint8_t> ciphertext_and_tag) {
  ensure_sodium();
  if (ciphertext_and_tag.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return fail(SyncError::DecryptionFailed);
  }
  Bytes out(ciphertext_and_tag.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext_and_tag.data(),
                                                 ciphertext_and_tag.size(), associated_data.data(),
                                                 associated_data.size(), nonce.data(), key.data()) != 0) {
    return fail(SyncError::DecryptionFailed);
  }
  return out;
}

Result<Bytes, SyncError> seal_box(std::span<const std::uint8_t, 32> recipient_public, std::span<const std::uint8_t> label,
                                  std::span<const std::uint8_t> plaintext) {
  ensure_sodium();
  SecretArray<32> ephemeral;
  if (!random_bytes(ephemeral.span())) {
    return fail(SyncError::RandomnessUnavailable);
  }
  const Key32 ephemeral_public = sealing_public_key(ephemeral.span());
  SecretArray<32> shared;
  x25519(ephemeral.span(), recipient_public, shared.span());
  SecretArray<32> key;
  derive_box_key_into(shared.span(), ephemeral_public, recipient_public, key.span());

  std::array<std::uint8_t, 24> nonce{};
  if (!random_bytes(nonce)) {
    return fail(SyncError::RandomnessUnavailable);
  }
  const Bytes sealed = aead_encrypt(key.span(), nonce, associated_data(ephemeral_public, label), plaintext);
  return concat({ephemeral_public, nonce, sealed});
}

Result<Bytes, SyncError> open_box(std::span<const std::uint8_t, 32> own_secret, std::span<const std::uint8_t> label,
                                  std::span<const std::uint8_t> box) {
  ensure_sodium();
  if (box.size() < kBoxOverhead) {
    return fail(SyncError::MalformedKeyOrSignature);
  }
  const Key32 own_public = sealing_public_key(own_secret);
  const auto ephemeral_public = box.first<32>();
  const auto ciphertext = box.subspan(56);

  SecretArray<32> shared;
  x25519(own_secret, ephemeral_public, shared.span());
  SecretArray<32> key;
  derive_box_key_into(shared.span(), ephemeral_public, own_public, key.span());

  return aead_decrypt(key.span(), box.subspan<32, 24>(), associated_data(ephemeral_public, label), ciphertext);
}

}  // namespace dovra::sync_proto
