// The seen-nonce memory: a hash map of nonce digests whose nodes are also linked in the order they were
// last seen, so that forgetting the expired and the oldest costs one step per entry forgotten.
#include "remote/seen_nonces.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "sync-proto/crypto.hpp"

namespace dovra::remote {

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
  while (oldest_ != nullptr && now - oldest_->second.seen_at > kSeenNonceSeconds) forget_oldest();
  // After a flood has expired, its buckets go too; the margin keeps a memory that shrinks a little at a
  // time from being rebuilt on every call.
  if (entries_.size() < before && entries_.size() * 4 < entries_.bucket_count()) entries_.rehash(0);
}

bool SeenNonces::enter(std::string_view nonce, std::int64_t now) {
  forget_expired(now);
  const Digest key = digest(nonce);
  if (auto found = entries_.find(key); found != entries_.end()) {
    unlink(*found);
    found->second.seen_at = now;
    link_newest(*found);
    return false;
  }
  while (entries_.size() >= capacity_) forget_oldest();
  auto [added, inserted] = entries_.try_emplace(key, Entry{now});
  link_newest(*added);
  return inserted;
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

void SeenNonces::forget_oldest() {
  const Digest key = oldest_->first;  // not a reference into the node that erasing frees
  unlink(*oldest_);
  entries_.erase(key);
}

}  // namespace dovra::remote
