// The pending requests: offers waiting for the person's answer, by request id in the order the consent
// dialog offers them, the ages at which a request leaves the dialog and is too old to accept, and the
// bounds that keep a flood of offers from costing anything.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "remote-proto/bodies.hpp"
#include "remote/pending.hpp"

namespace dovra::app {

// The consent dialog offers a request while it is younger than this and drops it then: the page's own
// limit (kRequestKeptMs there), which this side must share to know which request the person is looking at.
inline constexpr std::chrono::seconds kRequestShownFor{110};
// From this age (whole seconds on the monotonic clock) a request is too old to accept: the consent dialog
// has dropped it at kRequestShownFor, a few seconds more cover a person who clicked just then, and the
// viewer still waits for an answer at this age. Answering refuses such a request, and the next request to
// arrive drops it.
inline constexpr std::int64_t kRequestLifetimeSeconds = 115;
// The consent dialog shows one request at a time and the person answers them one by one: a handful
// waiting is more than anyone works through, and anything beyond it only comes from a flood. A full list
// still takes the newest offer; the request on screen keeps its place, and the oldest of the others gives
// way.
inline constexpr std::size_t kMaxPendingRequests = 8;

// Offers beyond these sizes are no real viewer's and are skipped unstored, like offers that do not read.
// A viewer's name is a person's or a team's name; the longest line the consent dialog can show is far less.
inline constexpr std::size_t kMaxRequestNameBytes = 256;
// A browser's offer with one video line, a data channel and its candidates is a few KiB; this leaves
// room for many more candidates.
inline constexpr std::size_t kMaxOfferSdpBytes = 64 * 1024;
// The meeting point's session ids are short tokens.
inline constexpr std::size_t kMaxOfferSessionBytes = 256;

bool offer_within_bounds(const remote_proto::Offer& offer);

// The request that gave way when another was admitted; the page must stop offering it.
struct Withdrawn {
  std::string id;
  remote::PendingRequest request;
  // Another sender's request, displaced because every place was taken: its viewer still waits for an
  // answer. Otherwise its own sender offered again: the newer offer took its place, and the viewer waits on
  // that one.
  bool displaced = false;
};

// What admitting a request cost: nothing, or the one request that gave way to it; and whether the
// newcomer came to the front, to be the request on screen where none was (its sender's newer offer in the
// place of the one on screen does not count: that request was in front already).
struct Admission {
  std::optional<Withdrawn> withdrawn;
  bool to_front = false;
};

// A waiting request under its id, in the pending requests' order.
struct PlacedRequest {
  std::string id;
  remote::PendingRequest request;
};

bool request_expired(const remote::PendingRequest& request, std::chrono::steady_clock::time_point now);
// Whether the consent dialog still offers the request at `now`.
bool request_shown(const remote::PendingRequest& request, std::chrono::steady_clock::time_point now);

// Removes every request expired at `now`. The caller holds the list's lock.
void prune_pending(std::vector<PlacedRequest>& pending, std::chrono::steady_clock::time_point now);

// Shared by the host state and the request listener, which may outlive a registration by one wait. Its
// mutex is held only inside each method, never across a wait or a call out. The requests keep the page's
// order: the order the page heard of them in, a sender's newer offer taking the place of its older one
// while the page still offers that. The request on screen is the first one the page still offers.
class PendingRequests {
 public:
  // Drops the requests expired at `arrived`, then stores `request` as arrived then under `id`, last,
  // replacing any request with that id.
  void add(const std::string& id, remote::PendingRequest request,
           std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now());
  // As add, within the bounds, and the newest request always gets in: a sender (by signing key) has at
  // most one request waiting, which a newer one from it replaces in its place, and at most
  // kMaxPendingRequests wait in all. When every place is taken the request on screen keeps its place, so
  // that no click aimed at it answers another, and the oldest of the others gives way. Expired requests
  // make room first, unreported: the page drops them by their age itself.
  Admission admit(const std::string& id, remote::PendingRequest request,
                  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now());
  // Takes the request out; nothing when it is not waiting.
  std::optional<remote::PendingRequest> take(const std::string& id);
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<PlacedRequest> requests_;  // in the page's order
};

}  // namespace dovra::app
