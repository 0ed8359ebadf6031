// ProtoError: the failures of the envelope layer: every kind of the cryptographic layer, unchanged, and
// six of its own, one fixed English text each.
#pragma once

#include <cstdint>
#include <string_view>

#include "sync-proto/errors.hpp"

namespace dovra::remote_proto {

enum class ProtoError : std::uint8_t {
  DOVRA_SYNC_ERROR_KINDS(DOVRA_ERROR_ENUMERATOR)
  NotForThisDevice = sync_proto::kSyncErrorKinds,
  OutOfTimeWindow,
  MalformedMessage,
  NotAnId,
  NotASessionCode,
  SessionCodeMismatch,
};

// Same name, same number: the shared kinds convert by value.
constexpr ProtoError from_sync_error(sync_proto::SyncError error) {
  return static_cast<ProtoError>(static_cast<std::uint8_t>(error));
}
#define DOVRA_SAME_KIND(name, number, text) \
  static_assert(from_sync_error(sync_proto::SyncError::name) == ProtoError::name);
DOVRA_SYNC_ERROR_KINDS(DOVRA_SAME_KIND)
#undef DOVRA_SAME_KIND

std::string_view proto_error_text(ProtoError error);

}  // namespace dovra::remote_proto
