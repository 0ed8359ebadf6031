// ProtoError: the failures of the envelope layer: the seven kinds of the cryptographic layer, unchanged,
// and six of its own, one fixed English text each.
#pragma once

#include <cstdint>
#include <string_view>

#include "sync-proto/errors.hpp"

namespace dovra::remote_proto {

enum class ProtoError : std::uint8_t {
  RandomnessUnavailable = 0,
  MalformedKeyOrSignature = 1,
  BadSignature = 2,
  DecryptionFailed = 3,
  TokenExpired = 4,
  UnsupportedTokenVersion = 5,
  PairingCodeMismatch = 6,
  NotForThisDevice = 7,
  OutOfTimeWindow = 8,
  MalformedMessage = 9,
  NotAnId = 10,
  NotASessionCode = 11,
  SessionCodeMismatch = 12,
};

constexpr ProtoError from_sync_error(sync_proto::SyncError error) {
  return static_cast<ProtoError>(static_cast<std::uint8_t>(error));
}

std::string_view proto_error_text(ProtoError error);

}  // namespace dovra::remote_proto
