// The inbox's memory of delivered envelopes: the nonces seen lately, so that a copy of an envelope that
// could still pass the age test is not delivered twice, in bounded memory that never lets a copy back in,
// whatever the rate of envelopes. The bound has a price: a full memory forgets the envelope dated earliest,
// and then refuses every envelope dated within the dates it forgot, a new one as well as a copy, until the
// entries those dates stand for would have expired (what that costs, and whom, is told at kMaxSeenNonces).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dovra::remote {

// A delivered envelope's nonce is remembered this long after it was last seen: opening accepts an
// envelope only within 120 s either side of its ts, so no copy can still open after that.
inline constexpr std::int64_t kSeenNonceSeconds = 240;
// Envelopes remembered at most. The meeting point was seen to deliver one stranger's flood at 1,048 envelopes
// a second (66,000 in 63 s); this holds 241 s of up to 1,088 a second, so such a flood forgets nothing. Past
// it a new envelope still gets in, and the envelope dated earliest (the new one included) is forgotten: its
// date joins the forgotten dates, and an envelope dated within them is refused from then on, as a copy is. So
// no copy of a forgotten envelope comes back in, however fast the envelopes come. Forgetting by date puts the
// cost on the dates furthest in the past: an envelope is refused for its date only once the memory has had to
// forget one dated at or after it, that is once it held 262,145 envelopes dated at or after it. An envelope
// opens at most 120 s before its date, so shutting out the envelopes dated now takes that many opened within
// the last 120 s, all dated ahead (over 2,100 a second), and lasts until the clock passes the latest date
// forgotten, at most 120 s after such a flood ends (fresh ones at 2,615 a second leave the forgotten dates
// 100 s in the past; the meeting point passed a stranger's at 1,048 a second). Forgetting the entry seen
// longest ago instead would, once a flood dated ahead had filled the memory, forget one of its envelopes for
// the next fresh one and carry the forgotten dates past the present at once. Each entry costs about 107 bytes
// whatever its nonce (its digest, time and links in one node, its date and place in the order of dates, and a
// bucket): 27 MiB when full, given back as the entries expire.
inline constexpr std::size_t kMaxSeenNonces = 262'144;

class SeenNonces {
 public:
  // At least one entry is kept, so that the nonce just entered is remembered.
  explicit SeenNonces(std::size_t capacity);
  SeenNonces(const SeenNonces&) = delete;
  SeenNonces& operator=(const SeenNonces&) = delete;

  // Forgets the entries last seen more than 240 s before `now`, and the forgotten dates whose entries would
  // have gone as well. Ages are signed: an entry from a later second (the clock was set back) stays, and
  // so do the ones seen before it, until it goes; the forgotten dates stay as well.
  void forget_expired(std::int64_t now);
  // True for an envelope not delivered before: its nonce is now remembered with its date, as last seen at
  // `now` (past the capacity, the envelope dated earliest is forgotten). False for a copy, which renews its
  // entry to `now`, and for an envelope dated within the forgotten dates.
  bool enter(std::string_view nonce, std::int64_t date, std::int64_t now);
  std::size_t size() const { return entries_.size(); }

 private:
  // A keyed BLAKE2b digest of the nonce text: a fixed size for a nonce of any length, and, as the key is
  // drawn for each memory, nothing an outsider can aim at one bucket or at another nonce's entry.
  using Digest = std::array<std::uint8_t, 32>;
  struct DigestHash {
    std::size_t operator()(const Digest& digest) const noexcept;
  };
  // The entries are linked from the one seen longest ago to the one seen last, through the map's own
  // nodes, which never move: each entry is one allocation. They are also ordered by date in a binary heap
  // beside the map, each knowing its place there.
  struct Entry;
  using Map = std::unordered_map<Digest, Entry, DigestHash>;
  using Node = std::pair<const Digest, Entry>;
  struct Entry {
    std::int64_t seen_at = 0;
    Node* older = nullptr;
    Node* newer = nullptr;
    std::size_t dated_at = 0;  // the place in `by_date_`
  };
  struct Dated {
    std::int64_t date;
    Node* node;
  };
  // The dates of the envelopes forgotten for room, as one span: forgetting takes the earliest date, so
  // under a steady clock the span only grows forward. Its first date rises as the entries those dates
  // stand for would have expired by age, so a clock set back further than that shuts nothing out.
  struct Forgotten {
    std::int64_t first;
    std::int64_t last;
  };

  Digest digest(std::string_view nonce) const;
  bool forgotten_date(std::int64_t date) const;
  void forget_date(std::int64_t date);
  void forget(Node& node);
  void give_back_room();
  void unlink(Node& node);
  void link_newest(Node& node);
  void push_dated(Node& node, std::int64_t date);
  void remove_dated(std::size_t place);
  void put_dated(std::size_t place, Dated dated);
  void sift_up(std::size_t place);
  void sift_down(std::size_t place);

  std::array<std::uint8_t, 32> key_{};
  std::size_t capacity_;
  Map entries_;
  Node* oldest_ = nullptr;
  Node* newest_ = nullptr;
  std::vector<Dated> by_date_;  // a binary heap: the earliest date first
  std::optional<Forgotten> forgotten_;
};

}  // namespace dovra::remote
