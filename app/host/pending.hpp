// The pending requests: offers waiting for the person's answer, by request id in the order the consent
// dialog offers them, the times at which a request comes on screen and leaves it, and the bounds that keep
// a flood of offers from costing anything.
//
// This side alone decides which request the dialog shows, on its own clock, and tells the page
// ("remote-request-on-screen"), which shows exactly that one and judges nothing by itself: the two differ
// only while one word is on its way. Whatever a sender sends, with one key or many, at any rate, it can never:
//
// | a sender can never                 | because                                                             |
// |------------------------------------|---------------------------------------------------------------------|
// | answer for the person              | a click or key answers only a request that has been answerable on   |
// |                                    | screen for 1 s (the page's kArmingMs, counted from its turn)        |
// | keep the person from answering     | a request comes on screen only with kLeastTimeOnScreen left, and 1 s|
// |                                    | later its buttons take answers; its sender's newer offers change its|
// |                                    | offer only: they keep its id, its place, its time, its turn and so  |
// |                                    | its armed buttons (one key re-offering every 0.5 s or 0.9 s, on     |
// |                                    | screen or waiting behind another)                                   |
// | hold the screen longer than one    | a request leaves the dialog kRequestShownFor after its sender's     |
// | request may                        | first waiting offer however often that sender offers again; a       |
// |                                    | newer offer after that is a new request at the end of the line      |
// | bring a request back or on screen  | a request's time runs from its first offer here, on this side's     |
// | too late to be answered            | clock; one that could come on screen only with less than            |
// |                                    | kLeastTimeOnScreen left is gone from the dialog unshown (a chain of |
// |                                    | keys 0.2 s, 1 s, 5 s or 10 s apart); the page shows only what this  |
// |                                    | side says is on screen, newest word first, so no delay on the way   |
// |                                    | and no reload makes it show another                                 |
// | push the request on screen away    | when every place is taken the request on screen keeps its place     |
// |                                    | and the oldest of the others gives way (a thousand keys)            |
// | raise the window more often than   | the window comes forward only with the word that brings a request   |
// | the person answers or requests age | on screen, and not when it came at the person's answer: where none  |
// |                                    | was (then it stays kRequestShownFor unless answered), or by the     |
// |                                    | clock when the one before left by age after at least                |
// |                                    | kLeastTimeOnScreen: at most once per kLeastTimeOnScreen             |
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

// A request leaves the consent dialog this long after its sender's first offer, on screen or not.
inline constexpr std::chrono::seconds kRequestShownFor{110};
// No request comes on screen with less than this left of its time: the buttons' 1 s wait (the page's
// kArmingMs), and nine more for a person called from other work to turn to the window, read whose request
// it is and what each button gives, and click. A request on screen for less would be gone in the middle of
// that, and a chain of them would only raise the window again and again.
inline constexpr std::chrono::seconds kLeastTimeOnScreen{10};
static_assert(kLeastTimeOnScreen < kRequestShownFor);
// From this age (whole seconds on the monotonic clock) a request is too old to accept: the dialog let it go
// at 110 s, a few seconds more cover a person who clicked just then, and the viewer still waits for an answer
// at this age. Answering refuses such a request, and the next request to arrive drops it.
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

// The request on screen: its id, the name its newest offer gives, its turn (the count of requests that had
// come on screen when it did) and the moment it leaves the dialog by age.
struct OnScreen {
  std::string id;
  std::string name;
  std::uint64_t turn = 0;
  std::chrono::steady_clock::time_point leaves;
};

// What the dialog shows as of change `seq`, and whether the window comes forward with that word: a request
// came on screen since the last word, and not at the moment the person answered the one before it.
struct DialogNews {
  std::uint64_t seq = 0;
  std::optional<OnScreen> on_screen;
  bool raise = false;
};

// What admitting an offer did. `id` is the request it waits in: the newcomer's own id, or, when it is its
// sender's newer offer for a request still in the dialog, that request's (`renewed`), which keeps its place,
// its time and its id, so that an answer on its way still reaches the sender's newest offer. `first_offer`
// is when that request's time started. At most one request gave way to it. `news`: what the dialog shows
// when that changed (PendingRequests::news), taken with the admission so that whoever admits also raises.
struct Admission {
  std::string id;
  bool renewed = false;
  std::chrono::steady_clock::time_point first_offer;
  std::optional<Withdrawn> withdrawn;
  std::optional<DialogNews> news;
};

// Where a request stands in the dialog: waiting behind the one on screen, on screen, or gone from the
// dialog (by age, or never shown because it could only have come on screen too late). One that is gone
// stays here until it expires, for a click made as it went.
enum class InDialog { waiting, on_screen, gone };

// A waiting request under its id, in the pending requests' order.
struct PlacedRequest {
  std::string id;
  remote::PendingRequest request;
  InDialog in_dialog = InDialog::waiting;
  std::uint64_t turn = 0;     // set as it comes on screen
  bool at_answer = false;     // it came on screen at the moment the person answered the one before
};

bool request_expired(const remote::PendingRequest& request, std::chrono::steady_clock::time_point now);

// Removes every request expired at `now`. The caller holds the list's lock.
void prune_pending(std::vector<PlacedRequest>& pending, std::chrono::steady_clock::time_point now);

// Shared by the host state, the request listener and the consent answer; the listener may outlive a
// registration by one wait. Its mutex is held only inside each method, never across a wait or a call out.
// The requests keep the order of their first arrival, a sender's newer offer renewing its request in place
// while that is in the dialog; the dialog shows them one at a time in that order, by the rule in the table
// above. Every method first brings the dialog up to the time it is given; times earlier than one already
// seen count as that one.
class PendingRequests {
 public:
  // The clock's look needs no sooner wake than this while none is on screen: a request that comes then
  // comes as it is admitted, and its admission tells the page at once; the look only has to learn when it
  // will leave, a good 100 s before it does.
  static constexpr std::chrono::seconds kNoneOnScreenCheck{1};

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

  // What the dialog shows at `now`, for a page that asks (one that loads anew).
  DialogNews dialog(std::chrono::steady_clock::time_point now);
  // What the dialog shows at `now` when that changed since the last news taken, once: whoever looks first
  // after a change tells the page and raises the window when the news says so. Everyone who changes the
  // dialog looks right after, and the clock looks when the request on screen leaves (next_look).
  std::optional<DialogNews> news(std::chrono::steady_clock::time_point now);
  // When the clock must look next: when the request on screen leaves, or within kNoneOnScreenCheck.
  std::chrono::steady_clock::time_point next_look(std::chrono::steady_clock::time_point now);
  // Whether a request of this sender (by signing key) is here, unexpired at `now`: its viewer waits on it.
  bool holds_request_of(const sync_proto::Key32& sender,
                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;

 private:
  // Brings the dialog up to `now` (at least the last time seen) and returns that time. The lock is held.
  std::chrono::steady_clock::time_point settle(std::chrono::steady_clock::time_point now);
  std::vector<PlacedRequest>::iterator shown();
  // Counts a change of what the dialog shows since the last count. The lock is held.
  void count_change();
  DialogNews current();
  std::optional<DialogNews> take_news();

  mutable std::mutex mutex_;
  std::vector<PlacedRequest> requests_;  // in the order of first arrival
  // Since when no request has been on screen: a waiting request comes on screen from this moment or from
  // its arrival, whichever is later; `freed_by_answer_` when that moment was an answer's.
  std::chrono::steady_clock::time_point free_since_{};
  bool freed_by_answer_ = false;
  std::chrono::steady_clock::time_point settled_{};  // the latest time the dialog was brought up to
  std::uint64_t turns_ = 0;                          // requests that came on screen
  // What the dialog showed at the last count (turn 0: none), the count of changes, and the last one told.
  std::uint64_t counted_turn_ = 0;
  std::string counted_name_;
  std::uint64_t seq_ = 0;
  std::uint64_t told_seq_ = 0;
  std::uint64_t told_turn_ = 0;
};

}  // namespace dovra::app
