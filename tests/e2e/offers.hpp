// Offers sealed and posted from keys of their own, the way many viewers would send them at once: for the
// end-to-end tests and the benchmarks that flood a host through the local meeting point.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "remote/signal.hpp"
#include "sync-proto/crypto.hpp"

namespace dovra::e2e {

// The keys a sender addresses a holder by.
struct Peer {
  sync_proto::Key32 sign{};
  sync_proto::Key32 seal{};
  std::string sign_text;
};

Peer peer_of(const sync_proto::IdentityKeys& identity);

// A client with a fresh key, registered as a viewer registers; null when that failed.
std::shared_ptr<remote::MeetingPoint> registered_client(const std::string& address);

// The keys of the computer registered under `id` (nine digits, no blanks), as a viewer looks them up.
std::optional<Peer> look_up(const std::string& address, const std::string& id);

// The body of a send to `to`: one offer under the session "flood-<serial>", sealed now.
std::optional<nlohmann::ordered_json> sealed_offer(const remote::MeetingPoint& from, const Peer& to,
                                                   const std::string& name, bool unattended, int serial);

inline constexpr std::uint16_t kInboxFull = 429;
inline constexpr std::uint16_t kBusy = 503;

// 200 when the meeting point took it, its status when it refused it, 0 for a failure on the way.
std::uint16_t post_send(const remote::MeetingPoint& from, const nlohmann::ordered_json& send);

struct FloodCounts {
  std::atomic<std::uint64_t> taken{0}, full{0}, busy{0}, other{0};
  void count(std::uint16_t status) {
    (status == 200 ? taken : status == kInboxFull ? full : status == kBusy ? busy : other).fetch_add(1);
  }
};

// One sender of a flood, named "Flood <index>", with a key of its own: registers, waits for the others and
// `start`, then tries a send at `start` and every `gap` after it until `end`, each envelope sealed afresh
// once the meeting point took the one before (one it refused is tried again at the next turn). With
// `fresh_keys` each envelope is sealed from a key made for it and never registered, as a stranger's
// throwaway viewers would send them.
struct FloodSender {
  std::string address;
  Peer to;
  bool unattended = false;
  std::chrono::milliseconds gap{25};
  std::chrono::steady_clock::time_point start, end;
  bool fresh_keys = false;
};
void flood_sender(const FloodSender& sender, int index, std::latch& ready, FloodCounts& counts);

}  // namespace dovra::e2e
