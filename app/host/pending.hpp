// The pending requests: offers waiting for the person's answer, by request id in the order the consent
// dialog offers them, the ages at which a request leaves the dialog and is too old to accept, and the
// bounds that keep a flood of offers from costing anything.
//
// The rule every part of hearing and showing requests keeps. Whatever a sender sends, with one key or
// many, at any rate, it can never:
//
// | a sender can never                 | because                                                             |
// |------------------------------------|---------------------------------------------------------------------|
// | answer for the person              | a click or key answers only a request that has been answerable on   |
// |                                    | screen for 1 s (the page's kArmingMs)                               |
// | keep the person from answering     | 1 s after a request comes on screen its buttons take answers, and   |
// |                                    | its sender's newer offers change its offer only: they keep its id,  |
// |                                    | its place, its time and its armed buttons (one key re-offering      |
// |                                    | every 0.5 s or 0.9 s, on screen or waiting behind another)          |
// | hold the screen longer than one    | a request leaves the dialog kRequestShownFor after its sender's     |
// | request may                        | first waiting offer however often that sender offers again; a       |
// |                                    | newer offer after that is a new request at the end of the line      |
// | push the request on screen away    | when every place is taken the request on screen keeps its place     |
// |                                    | and the oldest of the others gives way (a thousand keys)            |
// | raise the window more often than   | the window comes forward only when a request comes to the front:    |
// | the person answers or requests age | admitted where none was on screen, or behind one that aged out      |
// | slow the loop that hears everyone  | the poll loop only reads, admits and polls again: refusals go       |
// | else                               | beside it, a few under way at once, the rest unsent                 |
// | make the host keep memory after    | every offer and its sender are bounded here (sizes, one request per |
// | the offers are gone                | key, kMaxPendingRequests in all); what a reply costs is given back  |
//
// What a stranger who knows the ID can still do: send offers from many fresh keys fast enough to push a
// waiting supporter's request out before it reaches the screen; that supporter is told "too many requests
// are waiting".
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

// A request that left the list when another was admitted; the page must stop offering it.
struct Withdrawn {
  std::string id;
  remote::PendingRequest request;
  // Another sender's request, displaced because every place was taken: its viewer still waits for an
  // answer. Otherwise its own sender offered again after the dialog had dropped it, and the viewer waits on
  // the newer offer.
  bool displaced = false;
};

// What admitting an offer did. `id` is the request it waits in: the newcomer's own id, or, when it is its
// sender's newer offer for a request the dialog still offers, that request's (`renewed`), which keeps its
// place, its time and its id, so that an answer on its way still reaches the sender's newest offer. At
// most one request gave way to it. `to_front`: the request came to the front, to be the one on screen
// where none was.
struct Admission {
  std::string id;
  bool renewed = false;
  std::optional<Withdrawn> withdrawn;
  bool to_front = false;
};

// The request on screen, the moment it leaves the dialog by age, and how many answers had been taken then.
struct OnScreen {
  std::string id;
  std::chrono::steady_clock::time_point leaves;
  std::uint64_t answers = 0;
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
  // Drops the requests expired at `arrived`, then takes `request` under `id` within the bounds, and the
  // newest offer always gets in: a sender (by signing key) has at most one request waiting, whose offer a
  // newer one from it renews in place while the dialog still offers it, and at most kMaxPendingRequests
  // wait in all. When every place is taken the request on screen keeps its place, so that no click aimed
  // at it answers another, and the oldest of the others gives way. Expired requests make room first,
  // unreported: the page drops them by their age itself.
  Admission admit(const std::string& id, remote::PendingRequest request,
                  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now());
  // Takes the request out; nothing when it is not waiting.
  std::optional<remote::PendingRequest> take(const std::string& id);
  void clear();
  std::size_t size() const;

  // The request the dialog shows at `now`; nothing when none.
  std::optional<OnScreen> on_screen(std::chrono::steady_clock::time_point now) const;
  // Whether another request stands on screen at `now` in the place of `before`, with no answer taken since:
  // `before` left by age (and perhaps gave way to its sender's newer offer then), and the next one came
  // forward by the clock alone. After an answer the person is at the dialog already.
  bool came_forward_by_age(const OnScreen& before, std::chrono::steady_clock::time_point now) const;

 private:
  mutable std::mutex mutex_;
  std::vector<PlacedRequest> requests_;  // in the page's order, which is the order of first arrival
  std::uint64_t answers_ = 0;            // requests taken out by `take`
};

}  // namespace dovra::app
