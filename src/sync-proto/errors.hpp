// SyncError: the failures of the cryptographic layer, one fixed English text per kind.
#pragma once

#include <cstdint>
#include <string_view>

namespace dovra::sync_proto {

enum class SyncError : std::uint8_t {
  RandomnessUnavailable = 0,
  MalformedKeyOrSignature = 1,
  BadSignature = 2,
  DecryptionFailed = 3,
  TokenExpired = 4,
  UnsupportedTokenVersion = 5,
  PairingCodeMismatch = 6,
};

std::string_view sync_error_text(SyncError error);

}  // namespace dovra::sync_proto
