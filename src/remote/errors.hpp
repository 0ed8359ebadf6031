// RemoteError: the one error of the connection layer (meeting-point client and WebRTC side), one English
// message form per kind; most kinds frame the text of their cause.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "remote-proto/errors.hpp"

namespace dovra::remote {

enum class RemoteErrorKind : std::uint8_t {
  Protocol,      // a ProtoError, shown as its own text
  Network,       // "network: {}"
  MeetingPoint,  // "meeting point ({}): {}"
  Message,       // the text alone
  Channel,       // "channel: {}"
  TimedOut,      // "the other computer did not answer in time"
  Offline,       // "the computer is not online"
  Declined,      // "the person at the other computer declined: {}"
  TextPair,      // the second text alone
};

struct RemoteError {
  RemoteErrorKind kind = RemoteErrorKind::Message;
  remote_proto::ProtoError proto = remote_proto::ProtoError::RandomnessUnavailable;
  std::uint16_t status = 0;
  std::string text;
  std::string second;

  static RemoteError protocol(remote_proto::ProtoError error) { return {RemoteErrorKind::Protocol, error, 0, {}, {}}; }
  static RemoteError network(std::string cause) { return with_text(RemoteErrorKind::Network, std::move(cause)); }
  static RemoteError meeting_point(std::uint16_t code, std::string message) {
    RemoteError error = with_text(RemoteErrorKind::MeetingPoint, std::move(message));
    error.status = code;
    return error;
  }
  static RemoteError message(std::string text) { return with_text(RemoteErrorKind::Message, std::move(text)); }
  static RemoteError channel(std::string cause) { return with_text(RemoteErrorKind::Channel, std::move(cause)); }
  static RemoteError timed_out() { return {RemoteErrorKind::TimedOut, {}, 0, {}, {}}; }
  static RemoteError offline() { return {RemoteErrorKind::Offline, {}, 0, {}, {}}; }
  static RemoteError declined(std::string reason) { return with_text(RemoteErrorKind::Declined, std::move(reason)); }
  static RemoteError text_pair(std::string first, std::string shown) {
    RemoteError error = with_text(RemoteErrorKind::TextPair, std::move(first));
    error.second = std::move(shown);
    return error;
  }

 private:
  static RemoteError with_text(RemoteErrorKind kind, std::string text) { return {kind, {}, 0, std::move(text), {}}; }
};

std::string remote_error_text(const RemoteError& error);

// The channel kind carrying the JSON library's own description of a reader or writer failure.
RemoteError channel_error_from_json(const nlohmann::json::exception& error);

}  // namespace dovra::remote
