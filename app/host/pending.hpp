// The pending requests: offers waiting for the person's answer, by request id, and the age at which a
// request is too old to accept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "remote/pending.hpp"

namespace dovra::app {

// From this age (whole seconds on the monotonic clock) a request is too old to accept: the consent dialog
// has dropped it at 110 s, a few seconds more cover a person who clicked just then, and the viewer still
// waits for an answer at this age. Answering refuses such a request, and the next request to arrive drops it.
inline constexpr std::int64_t kRequestLifetimeSeconds = 115;

bool request_expired(const remote::PendingRequest& request, std::chrono::steady_clock::time_point now);

// Removes every request expired at `now`. The caller holds the map's lock.
void prune_pending(std::map<std::string, remote::PendingRequest>& pending, std::chrono::steady_clock::time_point now);

// Shared by the host state and the request listener, which may outlive a registration by one wait. Its
// mutex is held only inside each method, never across a wait or a call out.
class PendingRequests {
 public:
  // Drops the requests expired at `arrived`, then stores `request` as arrived then under `id`, replacing
  // any request with that id.
  void add(const std::string& id, remote::PendingRequest request,
           std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now());
  // Takes the request out; nothing when it is not waiting.
  std::optional<remote::PendingRequest> take(const std::string& id);
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, remote::PendingRequest> requests_;
};

}  // namespace dovra::app
