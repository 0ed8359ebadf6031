// The meeting-point client: the address rule, the signed request, the reply handling and the five
// endpoints with the inbox's seen-nonce cache.
#include "remote/signal.hpp"

#include <algorithm>
#include <ctime>
#include <utility>

#include "remote-proto/json_reader.hpp"
#include "remote-proto/text.hpp"
#include "runtime/allocator.hpp"
#include "sync-proto/encoding.hpp"

namespace dovra::remote {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using remote_proto::trim_unicode_white_space;
using remote_proto::utf8_prefix_lossy;
using sync_proto::base64_encode;

constexpr std::size_t kNonceBytes = 12;
constexpr std::string_view kPlainScheme = "http://";

// Plain HTTP is for a meeting point on this computer only: libcurl must read a loopback host with
// nothing before it, and that host must be written out right after the scheme, so that no user part
// ("http://127.0.0.1@example.net"), longer name ("http://localhost.example.net") or other spelling of an
// address passes for it.
bool loopback_address(const std::string& address) {
  if (!address.starts_with(kPlainScheme)) return false;
  auto url = read_url(address);
  if (!url || url->userinfo || url->extras || !is_loopback_host(url->host)) return false;
  std::string_view rest = std::string_view(address).substr(kPlainScheme.size());
  if (!rest.starts_with(url->host)) return false;
  rest.remove_prefix(url->host.size());
  return rest.empty() || rest.front() == ':' || rest.front() == '/';
}

bool address_allowed(const std::string& address) {
  return address.starts_with("https://") || loopback_address(address);
}

std::string compact(const ordered_json& body) { return body.dump(); }

}  // namespace

std::int64_t system_unix_seconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec < 0 ? 0 : static_cast<std::int64_t>(now.tv_sec);
}

Result<std::shared_ptr<MeetingPoint>, RemoteError> MeetingPoint::create(std::string_view address,
                                                                        IdentityKeys&& identity,
                                                                        MeetingPointOptions options) {
  std::string_view base = trim_unicode_white_space(address);
  while (base.ends_with('/')) base.remove_suffix(1);
  if (!address_allowed(std::string(base))) {
    IdentityKeys wiped = std::move(identity);  // moving out leaves the caller's bytes zero
    return fail(RemoteError::message(kAddressRefusedText));
  }
  return std::shared_ptr<MeetingPoint>(new MeetingPoint(std::string(base), std::move(identity), std::move(options)));
}

MeetingPoint::MeetingPoint(std::string base, IdentityKeys&& identity, MeetingPointOptions options)
    : base_(std::move(base)),
      identity_(std::move(identity)),
      options_(std::move(options)),
      agent_(options_.http),
      seen_(options_.max_seen_nonces) {}

Result<SignedReply, RemoteError> MeetingPoint::signed_call(std::string_view method, std::string_view path,
                                                           std::optional<std::string_view> body_json) const {
  const std::string_view body = body_json.value_or(std::string_view{});
  const std::int64_t ts = std::max<std::int64_t>(options_.clock(), 0);
  std::array<std::uint8_t, kNonceBytes> nonce_bytes{};
  if (!sync_proto::random_bytes(nonce_bytes)) return fail(RemoteError::protocol(remote_proto::ProtoError::RandomnessUnavailable));
  const std::string nonce = base64_encode(nonce_bytes);
  const std::string text = sync_proto::request_text(method, path, ts, nonce, sync_proto::as_bytes(body));
  const auto signature = sync_proto::sign(identity_.signing_seed(), sync_proto::as_bytes(text));
  const auto key = sync_proto::signing_public_key(identity_.signing_seed());

  const std::vector<std::string> headers = {
      "content-type: application/json",
      "x-key: " + base64_encode(key),
      "x-ts: " + std::to_string(ts),
      "x-nonce: " + nonce,
      "x-sig: " + base64_encode(signature),
  };
  auto reply = agent_.perform(method, base_ + std::string(path), headers, body);
  if (!reply) {
    if (reply.error().kind == HttpFailure::Kind::BadRequest) return fail(RemoteError::message(reply.error().text));
    return fail(RemoteError::network(reply.error().text));
  }
  return SignedReply{reply->status, std::move(reply->body)};
}

namespace {

// Takes the reply over, so that its body is let go before the caller gives the memory back.
template <class T, class Reader>
Result<T, RemoteError> read_signed_reply(SignedReply reply, Reader& reader) {
  if (reply.status >= 200 && reply.status <= 299) {
    auto value = reader(std::string_view(reply.body));
    if (!value) return fail(RemoteError::message(kUnexpectedReplyPrefix + value.error()));
    return std::move(*value);
  }
  auto api_error = read_api_error(reply.body);
  if (api_error) return fail(RemoteError::meeting_point(reply.status, std::move(api_error->error)));
  return fail(RemoteError::meeting_point(reply.status, utf8_prefix_lossy(reply.body, kErrorBodyChars)));
}

}  // namespace

template <class T, class Reader>
Result<T, RemoteError> MeetingPoint::request(std::string_view method, std::string_view path,
                                             const std::optional<ordered_json>& body, Reader&& reader) const {
  std::optional<std::string> body_bytes;
  if (body) {
    try {
      body_bytes = compact(*body);
    } catch (const json::exception& e) {
      return fail(RemoteError::message(e.what()));
    }
  }
  auto reply = signed_call(method, path, body_bytes ? std::optional<std::string_view>(*body_bytes) : std::nullopt);
  if (!reply) return fail(reply.error());
  // The body and whatever was read from it were allocated on this thread; once they are let go, what they
  // took would otherwise stay with this thread's arena (runtime/allocator.hpp).
  const bool large = reply->body.size() >= kGiveBackAfterBytes;
  auto result = read_signed_reply<T>(std::move(*reply), reader);
  if (large) runtime::give_back_freed_memory();
  return result;
}

Result<json, RemoteError> MeetingPoint::request_json(std::string_view method, std::string_view path,
                                                     const std::optional<ordered_json>& body) const {
  return request<json>(method, path, body, &read_any_reply);
}

Result<RegisterResp, RemoteError> MeetingPoint::register_device(std::span<const std::uint8_t, 16> salt) const {
  ordered_json body;
  body["sign_pk"] = base64_encode(sync_proto::signing_public_key(identity_.signing_seed()));
  {
    auto seal_pk = sync_proto::sealing_public_key(identity_.sealing_secret());
    body["seal_pk"] = base64_encode(seal_pk);
  }
  body["salt"] = base64_encode(salt);
  return request<RegisterResp>("POST", "/v1/rc/register", body, &read_register_resp);
}

Result<std::vector<OpenedMessage>, RemoteError> MeetingPoint::inbox(std::uint64_t wait) {
  // The entries are opened inside the reading, so that the reply, its entries included, has been let go
  // when the request gives its memory back.
  auto open_entries = [this](std::string_view body) -> Result<std::vector<OpenedMessage>, std::string> {
    auto reply = read_inbox_resp(body);
    if (!reply) return fail(std::move(reply.error()));
    return open_inbox(reply->messages);
  };
  return request<std::vector<OpenedMessage>>("GET", "/v1/rc/inbox?wait=" + std::to_string(wait), std::nullopt,
                                             open_entries);
}

std::vector<OpenedMessage> MeetingPoint::open_inbox(const std::vector<std::string>& entries) {
  const std::int64_t now = std::max<std::int64_t>(options_.clock(), 0);
  std::vector<OpenedMessage> delivered;
  std::lock_guard lock(seen_mutex_);
  seen_.forget_expired(now);
  const std::size_t count = std::min(entries.size(), kMaxInboxEntries);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& entry = entries[i];
    if (entry.size() > kMaxInboxEntryChars) continue;
    const auto sealed = sync_proto::base64_decode(entry);
    if (!sealed) continue;
    auto opened = remote_proto::open_message(identity_, *sealed, now);
    if (!opened) continue;
    if (!seen_.enter(opened->nonce, opened->ts, now)) {
      remote_proto::wipe_json_strings(opened->body);  // a dropped offer may still carry a password
      continue;
    }
    delivered.push_back(std::move(*opened));
  }
  return delivered;
}

Result<void, RemoteError> MeetingPoint::send_value(const Key32& to_sign, const Key32& to_seal, std::string_view kind,
                                                   const std::function<json()>& write_body) const {
  Result<sync_proto::Bytes, remote_proto::ProtoError> sealed = fail(remote_proto::ProtoError::MalformedMessage);
  try {
    const json body = write_body();
    sealed = remote_proto::seal_message(identity_, to_sign, to_seal, kind, body,
                                        std::max<std::int64_t>(options_.clock(), 0));
  } catch (const json::exception& e) {
    return fail(RemoteError::message(e.what()));
  }
  if (!sealed) return fail(RemoteError::protocol(sealed.error()));
  ordered_json request_body;
  request_body["to"] = base64_encode(to_sign);
  request_body["body"] = base64_encode(*sealed);
  auto reply = request<json>("POST", "/v1/rc/send", request_body, &read_any_reply);
  if (!reply) return fail(reply.error());
  return {};
}

Result<void, RemoteError> MeetingPoint::send(const Key32& to_sign, const Key32& to_seal, std::string_view kind,
                                             const remote_proto::AnswerBody& body) const {
  return send_value(to_sign, to_seal, kind, [&body] { return remote_proto::write_answer_body(body); });
}

Result<void, RemoteError> MeetingPoint::send(const Key32& to_sign, const Key32& to_seal, std::string_view kind,
                                             const remote_proto::RefusalBody& body) const {
  return send_value(to_sign, to_seal, kind, [&body] { return remote_proto::write_refusal_body(body); });
}

Result<SessionBeatResp, RemoteError> MeetingPoint::session_beat(std::string_view session, std::string_view path) const {
  ordered_json body;
  body["session"] = session;
  body["path"] = path;
  return request<SessionBeatResp>("POST", "/v1/rc/session/beat", body, &read_session_beat_resp);
}

Result<SessionBeatResp, RemoteError> MeetingPoint::session_end(std::string_view session) const {
  ordered_json body;
  body["session"] = session;
  return request<SessionBeatResp>("POST", "/v1/rc/session/end", body, &read_session_beat_resp);
}

}  // namespace dovra::remote
