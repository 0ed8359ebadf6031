// MeetingPoint: this computer's client for the meeting point. Every call is one signed HTTP request,
// blocking for at most the call limit; nothing is retried. The five endpoints sit on one generic signed
// call, which other programs (the test viewer) use for endpoints of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote-proto/bodies.hpp"
#include "remote-proto/envelope.hpp"
#include "remote/errors.hpp"
#include "remote/http.hpp"
#include "remote/replies.hpp"
#include "remote/seen_nonces.hpp"
#include "sync-proto/crypto.hpp"

namespace dovra::remote {

using remote_proto::OpenedMessage;
using sync_proto::IdentityKeys;
using sync_proto::Key32;

// Unix seconds, rounded down; 0 before 1970.
using UnixClock = std::function<std::int64_t()>;
std::int64_t system_unix_seconds();

inline constexpr const char* kAddressRefusedText = "the meeting point must be an https:// address";
inline constexpr const char* kUnexpectedReplyPrefix = "unexpected reply from the meeting point: ";
// How much of an error reply that is not an ApiError reaches the person: enough to recognise a proxy's
// or web server's page, not the page itself.
inline constexpr std::size_t kErrorBodyChars = 120;
// An inbox entry longer than this is skipped without being decoded: a sealed offer with the largest
// session description a host keeps is well under it, so decoding more would only cost time and memory.
inline constexpr std::size_t kMaxInboxEntryChars = 256 * 1024;
// Entries of one reply opened at most; later ones are skipped. A host takes one offer from each reply,
// and a well-behaved meeting point holds a few messages per inbox.
inline constexpr std::size_t kMaxInboxEntries = 64;
// After a reply body this large has been read and let go, the memory it took is given back to the system
// (runtime::give_back_freed_memory); smaller ones leave at most a few times this in each thread's arena.
inline constexpr std::size_t kGiveBackAfterBytes = 256 * 1024;

struct MeetingPointOptions {
  HttpSettings http;
  UnixClock clock = system_unix_seconds;  // the x-ts of requests and "now" of the inbox
  std::size_t max_seen_nonces = kMaxSeenNonces;
};

// A reply as it came: any status, the whole body.
struct SignedReply {
  std::uint16_t status = 0;
  std::string body;
};

class MeetingPoint {
 public:
  // The address rule: Unicode white space trimmed, every trailing "/" removed, then accepted when it
  // begins "https://", or is a plain "http://" address whose host is exactly localhost, 127.0.0.1 or
  // [::1] (a port and a path may follow). The identity is taken over; on refusal its bytes are wiped
  // all the same.
  static Result<std::shared_ptr<MeetingPoint>, RemoteError> create(std::string_view address, IdentityKeys&& identity,
                                                                   MeetingPointOptions options = {});

  MeetingPoint(const MeetingPoint&) = delete;
  MeetingPoint& operator=(const MeetingPoint&) = delete;

  // The generic signed call: `body_json` (compact JSON, or none for a GET) goes out as it is, signed
  // together with the method, the path (query included) and the four headers. The reply comes back
  // whatever its status. Errors: "randomness unavailable", a request that cannot be formed (plain
  // message), a transport failure ("network: {}").
  Result<SignedReply, RemoteError> signed_call(std::string_view method, std::string_view path,
                                               std::optional<std::string_view> body_json) const;

  // The signed call with the reply handling of every endpoint: a 2xx body must be exactly one JSON value,
  // which is returned; another status gives "meeting point ({}): {}". `body` is written compact in its
  // own member order.
  Result<nlohmann::json, RemoteError> request_json(std::string_view method, std::string_view path,
                                                   const std::optional<nlohmann::ordered_json>& body) const;

  Result<RegisterResp, RemoteError> register_device(std::span<const std::uint8_t, 16> salt) const;
  // Opens the entries of one long poll (within the size and count bounds) and drops the envelopes already
  // delivered and those dated within the dates the seen memory forgot for room, in the reply's order.
  Result<std::vector<OpenedMessage>, RemoteError> inbox(std::uint64_t wait);
  Result<void, RemoteError> send(const Key32& to_sign, const Key32& to_seal, std::string_view kind,
                                 const remote_proto::AnswerBody& body) const;
  Result<void, RemoteError> send(const Key32& to_sign, const Key32& to_seal, std::string_view kind,
                                 const remote_proto::RefusalBody& body) const;
  Result<SessionBeatResp, RemoteError> session_beat(std::string_view session, std::string_view path) const;
  Result<SessionBeatResp, RemoteError> session_end(std::string_view session) const;

  const std::string& base() const { return base_; }
  const IdentityKeys& identity() const { return identity_; }

 private:
  MeetingPoint(std::string base, IdentityKeys&& identity, MeetingPointOptions options);

  // `reader` turns a 2xx body into the T returned, or the text of why it could not.
  template <class T, class Reader>
  Result<T, RemoteError> request(std::string_view method, std::string_view path,
                                 const std::optional<nlohmann::ordered_json>& body, Reader&& reader) const;
  // Opens the entries of an inbox reply within the bounds, dropping those the seen memory refuses.
  std::vector<OpenedMessage> open_inbox(const std::vector<std::string>& entries);
  // The body writer's failure (a JSON exception) ends the send as a plain message; nothing is sent.
  Result<void, RemoteError> send_value(const Key32& to_sign, const Key32& to_seal, std::string_view kind,
                                       const std::function<nlohmann::json()>& write_body) const;

  std::string base_;
  IdentityKeys identity_;  // wiped when the last holder lets the client go
  MeetingPointOptions options_;
  mutable HttpAgent agent_;
  // The only mutable state: held by an inbox call over the pruning and the opening of one reply.
  std::mutex seen_mutex_;
  SeenNonces seen_;
};

}  // namespace dovra::remote
