// The inbox's memory of delivered envelopes: the nonces seen lately, so that a copy of an envelope that
// could still pass the age test is not delivered twice, in bounded memory that never turns a new
// envelope away.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace dovra::remote {

// A delivered envelope's nonce is remembered this long after it was last seen: opening accepts an
// envelope only within 120 s either side of its ts, so no copy can still open after that.
inline constexpr std::int64_t kSeenNonceSeconds = 240;
// Envelopes remembered at most. Past it a new envelope still gets in and the entry seen longest ago is
// forgotten; a copy of that envelope could then pass only if it was last seen less than 240 s before. The
// meeting point was seen to deliver one stranger's flood at 1,048 envelopes a second (66,000 in 63 s);
// this holds 241 s of up to 1,088 a second, so such a flood forgets nothing that could still be replayed,
// and up to twice that rate only envelopes that came dated ahead of this clock. Each entry costs about 91
// bytes whatever its nonce (its digest, time and two links in one node, and a bucket): 23 MiB when full,
// given back as the entries expire.
inline constexpr std::size_t kMaxSeenNonces = 262'144;

class SeenNonces {
 public:
  // At least one entry is kept, so that the nonce just entered is remembered.
  explicit SeenNonces(std::size_t capacity);
  SeenNonces(const SeenNonces&) = delete;
  SeenNonces& operator=(const SeenNonces&) = delete;

  // Forgets the entries last seen more than 240 s before `now`. Ages are signed: an entry from a later
  // second (the clock was set back) stays, and so do the ones seen before it, until it goes.
  void forget_expired(std::int64_t now);
  // True when the nonce was not remembered: it is now, as last seen at `now`, in place of the expired
  // entries and then, past the capacity, of the entry seen longest ago. False for a copy, which renews its
  // entry to `now`.
  bool enter(std::string_view nonce, std::int64_t now);
  std::size_t size() const { return entries_.size(); }

 private:
  // A keyed BLAKE2b digest of the nonce text: a fixed size for a nonce of any length, and, as the key is
  // drawn for each memory, nothing an outsider can aim at one bucket or at another nonce's entry.
  using Digest = std::array<std::uint8_t, 32>;
  struct DigestHash {
    std::size_t operator()(const Digest& digest) const noexcept;
  };
  // The entries are linked from the one seen longest ago to the one seen last, through the map's own
  // nodes, which never move: each entry is one allocation.
  struct Entry;
  using Map = std::unordered_map<Digest, Entry, DigestHash>;
  using Node = std::pair<const Digest, Entry>;
  struct Entry {
    std::int64_t seen_at = 0;
    Node* older = nullptr;
    Node* newer = nullptr;
  };

  Digest digest(std::string_view nonce) const;
  void unlink(Node& node);
  void link_newest(Node& node);
  void forget_oldest();

  std::array<std::uint8_t, 32> key_{};
  std::size_t capacity_;
  Map entries_;
  Node* oldest_ = nullptr;
  Node* newest_ = nullptr;
};

}  // namespace dovra::remote
