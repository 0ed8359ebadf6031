// The meeting point's registered keys, inboxes and sessions.
#include "registry.hpp"

#include <cstring>

#include "sync-proto/encoding.hpp"

namespace dovra::meeting_point {
namespace {

// IDs are nine digits without a leading zero, so that they read the same however they are shown.
constexpr std::uint64_t kFirstId = 100'000'000;
constexpr std::uint64_t kIdCount = 900'000'000;
constexpr std::size_t kSessionIdBytes = 12;

ApiFailure not_found(std::string text) { return {404, std::move(text)}; }
ApiFailure full(std::string text) { return {503, std::move(text)}; }

}  // namespace

// The ID follows from the key alone, so a key keeps its ID across registrations; a clash with another
// key (one in 900 million per pair) moves on to the next free number.
std::string Registry::free_id_for(const Key32& sign_pk) const {
  sync_proto::Digest digest = sync_proto::sha256(sign_pk);
  std::uint64_t value = 0;
  std::memcpy(&value, digest.data(), sizeof value);
  std::uint64_t offset = value % kIdCount;
  for (;;) {
    std::string id = std::to_string(kFirstId + offset);
    if (!ids_.contains(id)) {
      return id;
    }
    offset = (offset + 1) % kIdCount;
  }
}

Result<std::string, ApiFailure> Registry::register_device(const Key32& sign_pk, const Key32& seal_pk,
                                                          const Salt& salt) {
  std::lock_guard lock(mutex_);
  auto found = devices_.find(sign_pk);
  if (found == devices_.end()) {
    if (devices_.size() >= kMaxDevices) {
      return fail(full("the meeting point cannot register more keys"));
    }
    std::string id = free_id_for(sign_pk);
    ids_.emplace(id, sign_pk);
    found = devices_.emplace(sign_pk, Device{DeviceKeys{id, sign_pk, {}, {}}, {}}).first;
  }
  found->second.keys.seal_pk = seal_pk;
  found->second.keys.salt = salt;
  ++found->second.registrations;
  arrived_.notify_all();
  return found->second.keys.id;
}

Result<DeviceKeys, ApiFailure> Registry::lookup(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto found = ids_.find(id);
  if (found == ids_.end()) {
    return fail(not_found("no computer is registered under that ID"));
  }
  return devices_.at(found->second).keys;
}

Result<void, ApiFailure> Registry::deliver(const Key32& to, std::string message) {
  {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(to);
    if (found == devices_.end()) {
      return fail(not_found("the recipient is not registered"));
    }
    if (found->second.inbox.size() >= kMaxInboxMessages) {
      return fail(ApiFailure{429, "the recipient's inbox is full"});
    }
    found->second.inbox.push_back(std::move(message));
  }
  arrived_.notify_all();
  return {};
}

Result<std::vector<std::string>, ApiFailure> Registry::take_inbox(const Key32& key, std::chrono::seconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mutex_);
  // Devices are never removed, so the reference stays valid while the lock is dropped during the wait.
  auto found = devices_.find(key);
  if (found == devices_.end()) {
    return fail(not_found("register before polling the inbox"));
  }
  Device& device = found->second;
  const std::uint64_t registration = device.registrations;
  arrived_.wait_until(lock, deadline, [&] {
    return shut_down_ || !device.inbox.empty() || device.registrations != registration;
  });
  if (device.registrations != registration) {
    return std::vector<std::string>{};
  }
  std::deque<std::string>& inbox = device.inbox;
  std::vector<std::string> taken(std::make_move_iterator(inbox.begin()), std::make_move_iterator(inbox.end()));
  inbox.clear();
  return taken;
}

void Registry::forget_idle_sessions(std::int64_t now) {
  std::erase_if(sessions_, [now](const auto& entry) { return now - entry.second.last_seen >= kSessionIdleSeconds; });
}

Result<std::string, ApiFailure> Registry::open_session(const Key32& viewer, const Key32& host, std::int64_t now) {
  std::array<std::uint8_t, kSessionIdBytes> raw{};
  if (!sync_proto::random_bytes(raw)) {
    return fail(ApiFailure{500, "randomness unavailable"});
  }
  std::string id = sync_proto::hex_lower(raw);
  std::lock_guard lock(mutex_);
  if (!devices_.contains(host)) {
    return fail(not_found("the computer is not registered"));
  }
  if (sessions_.size() >= kMaxSessions) {
    forget_idle_sessions(now);
    if (sessions_.size() >= kMaxSessions) {
      return fail(full("the meeting point cannot open more sessions"));
    }
  }
  sessions_.emplace(id, Session{viewer, host, false, now});
  return id;
}

Result<Registry::Session*, ApiFailure> Registry::party_session(const Key32& caller, std::string_view session,
                                                               std::int64_t now) {
  auto found = sessions_.find(session);
  if (found == sessions_.end()) {
    return fail(not_found("no such session"));
  }
  if (found->second.viewer != caller && found->second.host != caller) {
    return fail(ApiFailure{403, "the caller is not a party to this session"});
  }
  found->second.last_seen = now;
  return &found->second;
}

Result<BeatReply, ApiFailure> Registry::beat_session(const Key32& caller, std::string_view session, std::int64_t now) {
  std::lock_guard lock(mutex_);
  auto found = party_session(caller, session, now);
  if (!found) {
    return fail(found.error());
  }
  if ((*found)->ended) {
    return BeatReply{true, "the other side ended the session"};
  }
  return BeatReply{};
}

Result<BeatReply, ApiFailure> Registry::end_session(const Key32& caller, std::string_view session, std::int64_t now) {
  std::lock_guard lock(mutex_);
  auto found = party_session(caller, session, now);
  if (!found) {
    return fail(found.error());
  }
  (*found)->ended = true;
  return BeatReply{true, ""};
}

void Registry::shut_down() {
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
  }
  arrived_.notify_all();
}

}  // namespace dovra::meeting_point
