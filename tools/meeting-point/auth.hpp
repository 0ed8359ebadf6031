// The meeting point's check of a signed request: the four signed headers, the request time against the
// server's clock, the signature over the request text and the freshness of the nonce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "sync-proto/crypto.hpp"
#include "sync-proto/result.hpp"

namespace dovra::meeting_point {

using sync_proto::Key32;

// A refused request: the HTTP status and the text of the {"error": ...} reply.
struct ApiFailure {
  int status = 400;
  std::string text;
};

inline ApiFailure bad_request(std::string text) { return {400, std::move(text)}; }

// A request may be this far from the server's clock either way; the same window envelopes get.
inline constexpr std::int64_t kMaxRequestSkewSeconds = 120;
// A nonce is remembered for longer than any request carrying it can pass the time check: a request signed
// at the edge of the future window stays acceptable for twice the window after it was first seen.
inline constexpr std::int64_t kNonceMemorySeconds = 2 * kMaxRequestSkewSeconds + 1;
// Bounds the cache: a busy test run makes a few hundred requests, so this is far from reached in use.
inline constexpr std::size_t kMaxRememberedNonces = 65536;

// The signed headers of one request, as received (empty when absent).
struct SignedHeaders {
  std::string key;
  std::string ts;
  std::string nonce;
  std::string sig;
};

// Nonces seen in the last kNonceMemorySeconds, per signing key. Thread-safe.
class NonceCache {
 public:
  explicit NonceCache(std::size_t capacity = kMaxRememberedNonces) : capacity_(capacity) {}

  // Records the nonce; fails when it was already seen or the cache is full of live entries.
  Result<void, ApiFailure> remember(const Key32& key, std::string_view nonce, std::int64_t now);

 private:
  struct Entry {
    std::int64_t seen_at;
    std::string id;
  };
  void forget_old(std::int64_t now);

  std::mutex mutex_;
  std::size_t capacity_;
  std::set<std::string, std::less<>> ids_;
  std::deque<Entry> by_age_;  // oldest first; the server clock only moves forward in practice
};

// Checks a request and returns the caller's signing key. `target` is the path exactly as sent, query
// included; `now` is the server's clock in Unix seconds. The nonce is recorded only once the signature
// holds, so unsigned traffic cannot fill the cache.
Result<Key32, ApiFailure> check_signed_request(const SignedHeaders& headers, std::string_view method,
                                               std::string_view target, std::string_view body,
                                               std::int64_t now, NonceCache& nonces);

}  // namespace dovra::meeting_point
