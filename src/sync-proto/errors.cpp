// Texts of the cryptographic layer's errors.
#include "sync-proto/errors.hpp"

namespace dovra::sync_proto {

std::string_view sync_error_text(SyncError error) {
  switch (error) {
    case SyncError::RandomnessUnavailable: return "randomness unavailable";
    case SyncError::MalformedKeyOrSignature: return "malformed key or signature";
    case SyncError::BadSignature: return "bad signature";
    case SyncError::DecryptionFailed: return "decryption failed";
    case SyncError::TokenExpired: return "token expired";
    case SyncError::UnsupportedTokenVersion: return "unsupported token version";
    case SyncError::PairingCodeMismatch: return "the pairing code does not match";
  }
  return "unknown error";
}

}  // namespace dovra::sync_proto
