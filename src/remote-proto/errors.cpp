// Texts of the envelope layer's errors; the shared kinds keep the cryptographic layer's texts.
#include "remote-proto/errors.hpp"

namespace dovra::remote_proto {

std::string_view proto_error_text(ProtoError error) {
  switch (error) {
    case ProtoError::NotForThisDevice: return "this message is not for this device";
    case ProtoError::OutOfTimeWindow: return "the message is too old or from the future (check the clock)";
    case ProtoError::MalformedMessage: return "malformed message";
    case ProtoError::NotAnId: return "that is not an ID (9 digits)";
    case ProtoError::NotASessionCode: return "that is not a session code (8 digits)";
    case ProtoError::SessionCodeMismatch:
      return "the session code does not match this computer: check it with the person at it";
    default:
      return sync_proto::sync_error_text(static_cast<sync_proto::SyncError>(static_cast<std::uint8_t>(error)));
  }
}

}  // namespace dovra::remote_proto
