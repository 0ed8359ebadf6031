// What the meeting point knows: the registered keys with their IDs, sealing keys, salts and inboxes, and
// the sessions it opened for viewers. Every bound here keeps the server's memory fixed whatever its callers do.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth.hpp"

namespace dovra::meeting_point {

using Salt = std::array<std::uint8_t, 16>;

// A test run registers a handful of hosts and viewers; this leaves room for many runs against one server.
inline constexpr std::size_t kMaxDevices = 4096;
// An inbox holds offers and replies until the next poll; a well-behaved peer has one or two waiting.
inline constexpr std::size_t kMaxInboxMessages = 32;
// A sealed offer or answer carries a session description with its candidates: a few KiB. With the inbox
// bound this keeps one inbox reply (at most 4 MiB) under the client's 10 MiB body limit.
inline constexpr std::size_t kMaxMessageText = 128 * 1024;
// The host asks for 25 s and its client gives up after 40 s; longer waits are cut to this.
inline constexpr std::int64_t kMaxInboxWaitSeconds = 30;
// Sessions are kept while they are being beaten (every 60 s) and forgotten once idle this long.
inline constexpr std::int64_t kSessionIdleSeconds = 600;
inline constexpr std::size_t kMaxSessions = 4096;

struct DeviceKeys {
  std::string id;
  Key32 sign_pk{};
  Key32 seal_pk{};
  Salt salt{};
};

struct BeatReply {
  bool stop = false;
  std::string reason;
};

class Registry {
 public:
  // Gives the key its ID (the same one for every registration of that key) and stores its sealing key
  // and salt, replacing those of an earlier registration.
  Result<std::string, ApiFailure> register_device(const Key32& sign_pk, const Key32& seal_pk, const Salt& salt);
  Result<DeviceKeys, ApiFailure> lookup(std::string_view id) const;

  // Queues one sealed message (its Base64 text) for the holder of `to` and wakes its waiting poll.
  Result<void, ApiFailure> deliver(const Key32& to, std::string message);
  // Takes every queued message of `key`, waiting up to `wait` for the first one to arrive. A new
  // registration of the key ends the waits already under way with nothing: they belong to the reader the
  // registration replaces, and a message handed to it would be lost.
  Result<std::vector<std::string>, ApiFailure> take_inbox(const Key32& key, std::chrono::seconds wait);

  // Opens a session between a viewer and the registered holder of `host`; returns its id.
  Result<std::string, ApiFailure> open_session(const Key32& viewer, const Key32& host, std::int64_t now);
  Result<BeatReply, ApiFailure> beat_session(const Key32& caller, std::string_view session, std::int64_t now);
  Result<BeatReply, ApiFailure> end_session(const Key32& caller, std::string_view session, std::int64_t now);

  // Wakes every waiting poll and makes later polls return at once; called when the server stops.
  void shut_down();

 private:
  struct Device {
    DeviceKeys keys;
    std::deque<std::string> inbox;
    std::uint64_t registrations = 0;
  };
  struct Session {
    Key32 viewer{};
    Key32 host{};
    bool ended = false;
    std::int64_t last_seen = 0;
  };
  Result<Session*, ApiFailure> party_session(const Key32& caller, std::string_view session, std::int64_t now);
  void forget_idle_sessions(std::int64_t now);
  std::string free_id_for(const Key32& sign_pk) const;

  // One lock for everything: requests are few and each holds it only for a map operation.
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  bool shut_down_ = false;
  std::map<Key32, Device> devices_;
  std::map<std::string, Key32, std::less<>> ids_;
  std::map<std::string, Session, std::less<>> sessions_;
};

}  // namespace dovra::meeting_point
