// The viewer's connect flow: a throwaway identity, registration, look-up and code check, a sealed offer,
// and the wait for the host's reply in the viewer's own inbox.
#include "connect.hpp"

#include <algorithm>
#include <array>

#include "remote-proto/envelope.hpp"
#include "remote-proto/errors.hpp"
#include "remote-proto/session_code.hpp"
#include "signed_http.hpp"
#include "sync-proto/encoding.hpp"

namespace dovra::viewer {
namespace {

using nlohmann::json;
using remote_proto::ProtoError;
using remote_proto::proto_error_text;
using sync_proto::Key32;

// The host's listener polls with 25 s; the viewer does the same for its own inbox.
constexpr std::int64_t kInboxWaitSeconds = 25;
// Until the WebRTC side exists, the offer carries a session description with no media in it.
constexpr const char* kPlaceholderSdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
// Sent when unattended access is asked for; the host refuses such offers whatever they hold.
constexpr const char* kUnattendedPassword = "viewer-unattended";

std::string error_text(ProtoError error) { return std::string(proto_error_text(error)); }

std::int64_t unix_now() {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(0, now.count());
}

// The computer behind an ID, as the meeting point reports it.
struct Computer {
  std::string sign_text;
  Key32 sign{};
  Key32 seal{};
  std::array<std::uint8_t, 16> salt{};
};

Result<Computer, std::string> look_up(SignedHttp& http, const std::string& id) {
  auto reply = http.call("GET", "/v1/rc/lookup?id=" + id, nullptr);
  if (!reply) return fail(reply.error());
  const json& value = *reply;
  auto text = [&](const char* key) { return value.contains(key) && value[key].is_string() ? value[key].get<std::string>() : ""; };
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

Result<void, std::string> register_self(SignedHttp& http, const sync_proto::IdentityKeys& identity) {
  std::array<std::uint8_t, 16> salt{};
  if (!sync_proto::random_bytes(salt)) return fail(std::string("randomness unavailable"));
  json body{{"sign_pk", sync_proto::base64_encode(sync_proto::signing_public_key(identity.signing_seed()))},
            {"seal_pk", sync_proto::base64_encode(sync_proto::sealing_public_key(identity.sealing_secret()))},
            {"salt", sync_proto::base64_encode(salt)}};
  auto reply = http.call("POST", "/v1/rc/register", &body);
  if (!reply) return fail(reply.error());
  return {};
}

json offer_body(const ConnectOptions& options, const std::string& session) {
  json sdp{{"type", "offer"}, {"sdp", kPlaceholderSdp}};
  json body{{"session", session}, {"name", options.name}, {"sdp", sdp.dump()}};
  if (options.unattended) {
    body["unattended"] = json{{"password", kUnattendedPassword}};
  }
  return body;
}

// The first reply of the computer among the inbox entries; entries that do not open are skipped.
std::optional<json> reply_among(const json& messages, const sync_proto::IdentityKeys& identity, const Key32& from) {
  if (!messages.is_array()) return std::nullopt;
  for (const json& entry : messages) {
    auto box = entry.is_string() ? sync_proto::base64_decode(entry.get<std::string>()) : std::nullopt;
    if (!box) continue;
    auto opened = remote_proto::open_message(identity, *box, unix_now());
    if (opened && opened->from_sign == from && (opened->kind == "answer" || opened->kind == "refusal")) {
      return json{{"kind", opened->kind}, {"body", opened->body}};
    }
  }
  return std::nullopt;
}

Result<json, std::string> wait_for_reply(SignedHttp& http, const sync_proto::IdentityKeys& identity,
                                         const Key32& from, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      return fail("no reply from the computer within " + std::to_string(limit.count()) + " s");
    }
    auto polled = http.call("GET", "/v1/rc/inbox?wait=" + std::to_string(std::min(left, kInboxWaitSeconds)), nullptr);
    if (!polled) return fail(polled.error());
    if (auto reply = reply_among(polled->value("messages", json()), identity, from)) {
      return *reply;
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
  auto http = SignedHttp::open(options.server, *identity);
  if (!http) return fail(http.error());
  if (auto registered = register_self(**http, *identity); !registered) return fail(registered.error());

  auto computer = look_up(**http, *id);
  if (!computer) return fail(computer.error());
  if (remote_proto::session_code(computer->sign, computer->seal, computer->salt) != *code) {
    return fail(error_text(ProtoError::SessionCodeMismatch));
  }
  report(json{{"step", "code-checked"}, {"id", *id}});

  json open_body{{"to", computer->sign_text}};
  auto opened = (*http)->call("POST", "/v1/rc/session/open", &open_body);
  if (!opened) return fail(opened.error());
  std::string session = opened->value("session", "");

  auto sealed = remote_proto::seal_message(*identity, computer->sign, computer->seal, "offer",
                                           offer_body(options, session), unix_now());
  if (!sealed) return fail(error_text(sealed.error()));
  json send_body{{"to", computer->sign_text}, {"body", sync_proto::base64_encode(*sealed)}};
  do {
    auto sent = (*http)->call("POST", "/v1/rc/send", &send_body);
    if (!sent) return fail(sent.error());
    report(json{{"step", "offer-sent"}, {"session", session}});
  } while (options.send_again && options.send_again());

  return wait_for_reply(**http, *identity, computer->sign, options.reply_wait);
}

}  // namespace dovra::viewer
