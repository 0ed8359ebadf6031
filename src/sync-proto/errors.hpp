// SyncError: the failures of the cryptographic layer, one fixed English text per kind.
#pragma once

#include <cstdint>
#include <string_view>

// Every kind of the cryptographic layer as KIND(name, number, text). The envelope layer's ProtoError
// carries each of them unchanged under the same name and number, so both enumerations and the texts are
// made from this one list.
#define DOVRA_SYNC_ERROR_KINDS(KIND)                                \
  KIND(RandomnessUnavailable, 0, "randomness unavailable")          \
  KIND(MalformedKeyOrSignature, 1, "malformed key or signature")    \
  KIND(BadSignature, 2, "bad signature")                            \
  KIND(DecryptionFailed, 3, "decryption failed")                    \
  KIND(TokenExpired, 4, "token expired")                            \
  KIND(UnsupportedTokenVersion, 5, "unsupported token version")     \
  KIND(PairingCodeMismatch, 6, "the pairing code does not match")

// Writes one kind of the list above as an enumerator.
#define DOVRA_ERROR_ENUMERATOR(name, number, text) name = number,

namespace dovra::sync_proto {

enum class SyncError : std::uint8_t { DOVRA_SYNC_ERROR_KINDS(DOVRA_ERROR_ENUMERATOR) };

// How many kinds the list holds; the envelope layer numbers its own kinds from here.
#define DOVRA_COUNT_KIND(name, number, text) +1
inline constexpr std::uint8_t kSyncErrorKinds = 0 DOVRA_SYNC_ERROR_KINDS(DOVRA_COUNT_KIND);
#undef DOVRA_COUNT_KIND

std::string_view sync_error_text(SyncError error);

}  // namespace dovra::sync_proto
