// The seen-nonce memory: a hash map of nonce digests whose nodes are also linked in the order they were
// last seen, so that forgetting the expired costs one step per entry forgotten, and kept in a binary heap
// by date, so that finding and forgetting the earliest for room costs a logarithm of the size.
#include "remote/seen_nonces.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "remote-proto/envelope.hpp"
#include "sync-proto/crypto.hpp"

namespace dovra::remote {
namespace {

// The heap's first places before it grows by doubling, up to the capacity.
constexpr std::size_t kFirstDatedPlaces = 16;
// A forgotten date stands for entries that would all have expired by age this long after it: an envelope
// is last seen at most 120 s after its date (it opens no later), and its entry lives 240 s past that.
// Dropping the dates at that pace, by the same signed ages, keeps each as long as its entries would have
// been kept, a clock set back included.
constexpr std::int64_t kForgottenDateSeconds = kSeenNonceSeconds + remote_proto::kMaxClockSkewSeconds;

std::size_t parent_of(std::size_t place) { return (place - 1) / 2; }

}  // namespace

SeenNonces::SeenNonces(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  // A failed draw leaves the key zero: the memory still works, only its buckets could then be aimed at.
  (void)sync_proto::random_bytes(key_);
}

std::size_t SeenNonces::DigestHash::operator()(const Digest& digest) const noexcept {
  std::size_t value = 0;
  std::memcpy(&value, digest.data(), sizeof(value));
  return value;
}

SeenNonces::Digest SeenNonces::digest(std::string_view nonce) const {
  Digest out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(),
                     key_.data(), key_.size());
  return out;
}

void SeenNonces::forget_expired(std::int64_t now) {
  const std::size_t before = entries_.size();
  while (oldest_ != nullptr && now - oldest_->second.seen_at > kSeenNonceSeconds) forget(*oldest_);
  if (forgotten_) {
    forgotten_->first = std::max(forgotten_->first, now - kForgottenDateSeconds);
    if (forgotten_->first > forgotten_->last) forgotten_.reset();
  }
  if (entries_.size() < before) give_back_room();
}

bool SeenNonces::enter(std::string_view nonce, std::int64_t date, std::int64_t now) {
  forget_expired(now);
  const Digest key = digest(nonce);
  if (auto found = entries_.find(key); found != entries_.end()) {
    unlink(*found);
    found->second.seen_at = now;
    link_newest(*found);
    return false;
  }
  if (forgotten_date(date)) return false;
  if (entries_.size() >= capacity_) {
    // The new envelope is delivered either way; when it is itself the earliest, only its date is kept.
    const Dated earliest = by_date_.front();
    if (date <= earliest.date) {
      forget_date(date);
      return true;
    }
    forget_date(earliest.date);
    forget(*earliest.node);
  }
  auto added = entries_.try_emplace(key, Entry{now}).first;
  link_newest(*added);
  push_dated(*added, date);
  return true;
}

bool SeenNonces::forgotten_date(std::int64_t date) const {
  return forgotten_ && forgotten_->first <= date && date <= forgotten_->last;
}

void SeenNonces::forget_date(std::int64_t date) {
  if (!forgotten_) {
    forgotten_ = Forgotten{date, date};
    return;
  }
  forgotten_->first = std::min(forgotten_->first, date);
  forgotten_->last = std::max(forgotten_->last, date);
}

void SeenNonces::forget(Node& node) {
  const Digest key = node.first;  // not a reference into the node that erasing frees
  remove_dated(node.second.dated_at);
  unlink(node);
  entries_.erase(key);
}

void SeenNonces::give_back_room() {
  // After a flood has expired, its buckets and places go too; the margin keeps a memory that shrinks a
  // little at a time from being rebuilt on every call.
  if (entries_.size() * 4 < entries_.bucket_count()) entries_.rehash(0);
  if (by_date_.size() * 4 < by_date_.capacity()) by_date_.shrink_to_fit();
}

void SeenNonces::unlink(Node& node) {
  Entry& entry = node.second;
  (entry.older != nullptr ? entry.older->second.newer : oldest_) = entry.newer;
  (entry.newer != nullptr ? entry.newer->second.older : newest_) = entry.older;
  entry.older = nullptr;
  entry.newer = nullptr;
}

void SeenNonces::link_newest(Node& node) {
  node.second.older = newest_;
  (newest_ != nullptr ? newest_->second.newer : oldest_) = &node;
  newest_ = &node;
}

void SeenNonces::push_dated(Node& node, std::int64_t date) {
  // Grown by hand so that a full memory's heap holds exactly the capacity, not the next doubling past it.
  if (by_date_.size() == by_date_.capacity())
    by_date_.reserve(std::min(capacity_, std::max(2 * by_date_.size(), kFirstDatedPlaces)));
  by_date_.push_back({date, &node});
  sift_up(by_date_.size() - 1);
}

void SeenNonces::remove_dated(std::size_t place) {
  const Dated last = by_date_.back();
  by_date_.pop_back();
  if (place == by_date_.size()) return;
  put_dated(place, last);
  if (place > 0 && last.date < by_date_[parent_of(place)].date) {
    sift_up(place);
  } else {
    sift_down(place);
  }
}

void SeenNonces::put_dated(std::size_t place, Dated dated) {
  by_date_[place] = dated;
  dated.node->second.dated_at = place;
}

void SeenNonces::sift_up(std::size_t place) {
  const Dated moving = by_date_[place];
  while (place > 0 && moving.date < by_date_[parent_of(place)].date) {
    put_dated(place, by_date_[parent_of(place)]);
    place = parent_of(place);
  }
  put_dated(place, moving);
}

void SeenNonces::sift_down(std::size_t place) {
  const Dated moving = by_date_[place];
  for (;;) {
    std::size_t child = 2 * place + 1;
    if (child >= by_date_.size()) break;
    if (child + 1 < by_date_.size() && by_date_[child + 1].date < by_date_[child].date) ++child;
    if (moving.date <= by_date_[child].date) break;
    put_dated(place, by_date_[child]);
    place = child;
  }
  put_dated(place, moving);
}

}  // namespace dovra::remote
