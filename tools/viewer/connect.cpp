// The viewer's connect flow: a throwaway identity, registration, look-up and code check, a sealed offer,
// and the wait for the host's reply in the viewer's own inbox.
#include "connect.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "remote-proto/envelope.hpp"
#include "remote-proto/errors.hpp"
#include "remote-proto/session_code.hpp"
#include "remote/signal.hpp"
#include "sync-proto/encoding.hpp"

namespace dovra::viewer {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using remote::MeetingPoint;
using remote::remote_error_text;
using remote_proto::ProtoError;
using remote_proto::proto_error_text;
using sync_proto::Key32;

// The host's listener polls with 25 s; the viewer does the same for its own inbox.
constexpr std::int64_t kInboxWaitSeconds = 25;
// Until the WebRTC side exists, the offer carries a session description with no media in it.
constexpr const char* kPlaceholderSdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
// The meeting point's answer to a send while the recipient's inbox is full, and the pause before the same
// envelope goes again: the host drains its inbox a poll at a time, many times a second under a flood.
constexpr std::uint16_t kInboxFullStatus = 429;
constexpr std::chrono::milliseconds kInboxFullRetry{500};
// Sent when unattended access is asked for; the host refuses such offers whatever they hold.
constexpr const char* kUnattendedPassword = "viewer-unattended";

std::string error_text(ProtoError error) { return std::string(proto_error_text(error)); }

// The computer behind an ID, as the meeting point reports it.
struct Computer {
  std::string sign_text;
  Key32 sign{};
  Key32 seal{};
  std::array<std::uint8_t, 16> salt{};
};

Result<Computer, std::string> look_up(const MeetingPoint& meeting_point, const std::string& id) {
  auto reply = meeting_point.request_json("GET", "/v1/rc/lookup?id=" + id, std::nullopt);
  if (!reply) return fail(remote_error_text(reply.error()));
  const json& value = *reply;
  auto text = [&](const char* key) {
    return value.contains(key) && value[key].is_string() ? value[key].get<std::string>() : std::string();
  };
  Computer computer{text("sign_pk"), {}, {}, {}};
  auto sign = sync_proto::decode_key(computer.sign_text);
  auto seal = sync_proto::decode_key(text("seal_pk"));
  auto salt = sync_proto::base64_decode(text("salt"));
  if (!sign || !seal || !salt || salt->size() != computer.salt.size()) {
    return fail(std::string("unexpected reply from the meeting point: ") + value.dump());
  }
  computer.sign = *sign;
  computer.seal = *seal;
  std::copy(salt->begin(), salt->end(), computer.salt.begin());
  return computer;
}

json offer_body(const ConnectOptions& options, const std::string& session) {
  ordered_json sdp{{"type", "offer"}, {"sdp", kPlaceholderSdp}};
  json body{{"session", session}, {"name", options.name}, {"sdp", sdp.dump()}};
  if (options.unattended) {
    body["unattended"] = json{{"password", kUnattendedPassword}};
  }
  return body;
}

Result<json, std::string> wait_for_reply(MeetingPoint& meeting_point, const Key32& from, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      return fail("no reply from the computer within " + std::to_string(limit.count()) + " s");
    }
    auto messages = meeting_point.inbox(static_cast<std::uint64_t>(std::min(left, kInboxWaitSeconds)));
    if (!messages) return fail(remote_error_text(messages.error()));
    for (const remote_proto::OpenedMessage& message : *messages) {
      if (message.from_sign == from && (message.kind == "answer" || message.kind == "refusal")) {
        return json{{"kind", message.kind}, {"body", message.body}};
      }
    }
  }
}

}  // namespace

std::optional<std::string> digits_only(std::string_view typed, std::size_t digits) {
  std::string kept;
  for (char c : typed) {
    if (c >= '0' && c <= '9') {
      kept += c;
    } else if (c != ' ') {
      return std::nullopt;
    }
  }
  return kept.size() == digits ? std::optional(kept) : std::nullopt;
}

Result<json, std::string> connect(const ConnectOptions& options, const Report& report) {
  auto id = digits_only(options.id, 9);
  if (!id) return fail(error_text(ProtoError::NotAnId));
  auto code = digits_only(options.code, 8);
  if (!code) return fail(error_text(ProtoError::NotASessionCode));

  auto identity = sync_proto::generate_identity();
  if (!identity) return fail(std::string(sync_proto::sync_error_text(identity.error())));
  auto created = MeetingPoint::create(options.server, std::move(*identity));
  if (!created) return fail(remote_error_text(created.error()));
  MeetingPoint& meeting_point = **created;
  std::array<std::uint8_t, 16> salt{};
  if (!sync_proto::random_bytes(salt)) return fail(error_text(ProtoError::RandomnessUnavailable));
  if (auto registered = meeting_point.register_device(salt); !registered) {
    return fail(remote_error_text(registered.error()));
  }

  auto computer = look_up(meeting_point, *id);
  if (!computer) return fail(computer.error());
  if (remote_proto::session_code(computer->sign, computer->seal, computer->salt) != *code) {
    return fail(error_text(ProtoError::SessionCodeMismatch));
  }
  report(json{{"step", "code-checked"}, {"id", *id}});

  auto opened = meeting_point.request_json("POST", "/v1/rc/session/open", ordered_json{{"to", computer->sign_text}});
  if (!opened) return fail(remote_error_text(opened.error()));
  std::string session = opened->value("session", "");

  // Sealed once and posted as it is, so that a repeated send is the very same envelope.
  auto sealed = remote_proto::seal_message(meeting_point.identity(), computer->sign, computer->seal, "offer",
                                           offer_body(options, session), remote::system_unix_seconds());
  if (!sealed) return fail(error_text(sealed.error()));
  ordered_json send_body{{"to", computer->sign_text}, {"body", sync_proto::base64_encode(*sealed)}};
  do {
    // A full inbox is a computer whose reader is behind for the moment (a flood of offers to it, say): the
    // same envelope is posted again until the meeting point takes it, within the wait for the reply.
    const auto give_up = std::chrono::steady_clock::now() + options.reply_wait;
    auto sent = meeting_point.request_json("POST", "/v1/rc/send", send_body);
    while (!sent && sent.error().status == kInboxFullStatus && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(kInboxFullRetry);
      sent = meeting_point.request_json("POST", "/v1/rc/send", send_body);
    }
    if (!sent) return fail(remote_error_text(sent.error()));
    report(json{{"step", "offer-sent"}, {"session", session}});
  } while (options.send_again && options.send_again());

  return wait_for_reply(meeting_point, computer->sign, options.reply_wait);
}

}  // namespace dovra::viewer
