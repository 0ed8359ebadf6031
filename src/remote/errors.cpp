// The message of every RemoteError kind.
#include "remote/errors.hpp"

namespace dovra::remote {

std::string remote_error_text(const RemoteError& error) {
  switch (error.kind) {
    case RemoteErrorKind::Protocol:
      return std::string(remote_proto::proto_error_text(error.proto));
    case RemoteErrorKind::Network:
      return "network: " + error.text;
    case RemoteErrorKind::MeetingPoint:
      return "meeting point (" + std::to_string(error.status) + "): " + error.text;
    case RemoteErrorKind::Message:
      return error.text;
    case RemoteErrorKind::Channel:
      return "channel: " + error.text;
    case RemoteErrorKind::TimedOut:
      return "the other computer did not answer in time";
    case RemoteErrorKind::Offline:
      return "the computer is not online";
    case RemoteErrorKind::Declined:
      return "the person at the other computer declined: " + error.text;
    case RemoteErrorKind::TextPair:
      return error.second;
  }
  return error.text;
}

RemoteError channel_error_from_json(const nlohmann::json::exception& error) { return RemoteError::channel(error.what()); }

}  // namespace dovra::remote
