// The pending requests: offers waiting for the person's answer, by request id in the order the consent
// dialog offers them, the times at which a request comes on screen and leaves it, and the bounds that keep
// a flood of offers from costing anything.
//
// The rule every part of hearing and showing requests keeps; the page follows it on this side's clock (each
// "remote-request" says how long the request has waited here), so that both sides show the same request
// but for the event's way across. Whatever a sender sends, with one key or many, at any rate, it can never:
//
// | a sender can never                 | because                                                             |
// |------------------------------------|---------------------------------------------------------------------|
// | answer for the person              | a click or key answers only a request that has been answerable on   |
// |                                    | screen for 1 s (the page's kArmingMs)                               |
// | keep the person from answering     | a request comes on screen only with kLeastTimeOnScreen left, and 1 s|
// |                                    | later its buttons take answers; its sender's newer offers change its|
// |                                    | offer only: they keep its id, its place, its time and its armed     |
// |                                    | buttons (one key re-offering every 0.5 s or 0.9 s, on screen or     |
// |                                    | waiting behind another)                                             |
// | hold the screen longer than one    | a request leaves the dialog kRequestShownFor after its sender's     |
// | request may                        | first waiting offer however often that sender offers again; a       |
// |                                    | newer offer after that is a new request at the end of the line      |
// | bring a request back or on screen  | a request's time runs from its first offer here, on this side's     |
// | too late to be answered            | clock, on both sides; one that could come on screen only with less  |
// |                                    | than kLeastTimeOnScreen left leaves the dialog as aged, unshown (a  |
// |                                    | chain of keys 0.2 s, 1 s or 5 s apart; a renewal the page hears     |
// |                                    | after it dropped the request; a page that reloads)                  |
// | push the request on screen away    | when every place is taken the request on screen keeps its place     |
// |                                    | and the oldest of the others gives way (a thousand keys)            |
// | raise the window more often than   | the window comes forward only when a request comes on screen:       |
// | the person answers or requests age | admitted where none was (then it stays kRequestShownFor unless      |
// |                                    | answered), or by the clock when the one on screen left by age after |
// |                                    | at least kLeastTimeOnScreen: at most once per kLeastTimeOnScreen    |
// | slow the loop that hears everyone  | the poll loop only reads, admits and polls again: refusals go       |
// | else                               | beside it, a few of each kind under way at once                     |
// | leave a pushed-out request untold  | each request that gives way to another sender's is refused "too     |
// |                                    | many requests are waiting"; the refusals wait in a bounded line     |
// |                                    | beside the polls, where only a flood past that line drops the oldest|
// | make the host keep memory after    | every offer and its sender are bounded here (sizes, one request per |
// | the offers are gone                | key, kMaxPendingRequests in all); what a reply costs is given back  |
//
// What a stranger who knows the ID can still do: send offers from many fresh keys fast enough to push a
// waiting supporter's request out before it reaches the screen; that supporter is told "too many requests
// are waiting", unless the flood outruns the line of refusals (see the listener's kRefusalsWaiting).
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

// A request leaves the consent dialog this long after its sender's first offer, on screen or not: the page
// ages it by the same time on this side's clock (kRequestKeptMs there).
inline constexpr std::chrono::seconds kRequestShownFor{110};
// No request comes on screen with less than this left of its time: the buttons' 1 s wait (the page's
// kArmingMs), and nine more for a person called from other work to turn to the window, read whose request
// it is and what each button gives, and click. A request on screen for less would be gone in the middle of
// that, and a chain of them would only raise the window again and again (kLeastShownMs on the page).
inline constexpr std::chrono::seconds kLeastTimeOnScreen{10};
static_assert(kLeastTimeOnScreen < kRequestShownFor);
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
  // answer. Otherwise its own sender offered again after it had left the dialog, and the viewer waits on
  // the newer offer.
  bool displaced = false;
};

// What admitting an offer did. `id` is the request it waits in: the newcomer's own id, or, when it is its
// sender's newer offer for a request still in the dialog, that request's (`renewed`), which keeps its place,
// its time and its id, so that an answer on its way still reaches the sender's newest offer. `first_offer`
// is when that request's time started. At most one request gave way to it. `to_front`: the request came on
// screen, where none was.
struct Admission {
  std::string id;
  bool renewed = false;
  std::chrono::steady_clock::time_point first_offer;
  std::optional<Withdrawn> withdrawn;
  bool to_front = false;
};

// The request on screen, the moment it leaves the dialog by age, and how many answers had been taken then.
struct OnScreen {
  std::string id;
  std::chrono::steady_clock::time_point leaves;
  std::uint64_t answers = 0;
};

// Where a request stands in the dialog: waiting behind the one on screen, on screen, or gone from the
// dialog (by age, or never shown because it could only have come on screen too late). One that left stays
// here until it expires, for a click made as it went.
enum class InDialog { waiting, on_screen, left };

// A waiting request under its id, in the pending requests' order.
struct PlacedRequest {
  std::string id;
  remote::PendingRequest request;
  InDialog in_dialog = InDialog::waiting;
};

bool request_expired(const remote::PendingRequest& request, std::chrono::steady_clock::time_point now);

// Removes every request expired at `now`. The caller holds the list's lock.
void prune_pending(std::vector<PlacedRequest>& pending, std::chrono::steady_clock::time_point now);

// Shared by the host state and the request listener, which may outlive a registration by one wait. Its
// mutex is held only inside each method, never across a wait or a call out. The requests keep the order of
// their first arrival, a sender's newer offer renewing its request in place while that is in the dialog;
// the dialog shows them one at a time in that order, by the rule in the table above. Every method first
// brings the dialog up to the time it is given; times earlier than one already seen count as that one.
class PendingRequests {
 public:
  // Drops the requests expired at `arrived`, then takes `request` under `id` within the bounds, and the
  // newest offer always gets in: a sender (by signing key) has at most one request waiting, whose offer a
  // newer one from it renews in place while it is in the dialog, and at most kMaxPendingRequests wait in
  // all. When every place is taken the request on screen keeps its place, so that no click aimed at it
  // answers another, and the oldest of the others gives way. Expired requests make room first, unreported:
  // they left the dialog before, and the page with them.
  Admission admit(const std::string& id, remote::PendingRequest request,
                  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now());
  // Takes the request out; nothing when it is not waiting. The person answered it at `now`: when it was on
  // screen, the next one may come on screen from then.
  std::optional<remote::PendingRequest> take(const std::string& id,
                                             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  void clear();
  std::size_t size() const;

  // The request the dialog shows at `now`; nothing when none.
  std::optional<OnScreen> on_screen(std::chrono::steady_clock::time_point now);
  // Whether another request stands on screen at `now` in the place of `before`, with no answer taken since,
  // that waited behind it: `before` left by age, and the next one came on screen by the clock alone. After
  // an answer the person is at the dialog already.
  bool came_forward_by_age(const OnScreen& before, std::chrono::steady_clock::time_point now);
  // Whether a request of this sender (by signing key) is here, unexpired at `now`: its viewer waits on it.
  bool holds_request_of(const sync_proto::Key32& sender,
                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;

 private:
  // Brings the dialog up to `now` (at least the last time seen) and returns that time. The lock is held.
  std::chrono::steady_clock::time_point settle(std::chrono::steady_clock::time_point now);
  std::vector<PlacedRequest>::iterator shown();

  mutable std::mutex mutex_;
  std::vector<PlacedRequest> requests_;  // in the order of first arrival
  std::uint64_t answers_ = 0;            // requests taken out by `take`
  // Since when no request has been on screen: a waiting request comes on screen from this moment or from
  // its arrival, whichever is later.
  std::chrono::steady_clock::time_point free_since_{};
  std::chrono::steady_clock::time_point settled_{};  // the latest time the dialog was brought up to
};

// The listener's raise of the window by the clock, one look at a time, so that a test clock can drive it:
// each look says whether a request came on screen by age since the last, and when to look again (when the
// one on screen leaves, or within kNoneOnScreenCheck while none is on screen).
class RaiseByAge {
 public:
  // With none on screen, a request that comes raises the window as it is admitted; this only has to learn
  // when it will leave, a good 100 s before it does.
  static constexpr std::chrono::seconds kNoneOnScreenCheck{1};

  struct Look {
    bool raise = false;
    std::chrono::steady_clock::time_point next;
  };
  Look look(PendingRequests& pending, std::chrono::steady_clock::time_point now);

 private:
  std::optional<OnScreen> watched_;
};

}  // namespace dovra::app
