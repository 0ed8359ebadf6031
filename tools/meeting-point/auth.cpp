// The meeting point's check of a signed request and its cache of recent nonces.
#include "auth.hpp"

#include <charconv>
#include <optional>

#include "sync-proto/encoding.hpp"

namespace dovra::meeting_point {
namespace {

// Clients send 16 characters; the bound only keeps one cache entry small.
constexpr std::size_t kMaxNonceLength = 64;

ApiFailure unauthorized(std::string text) { return {401, std::move(text)}; }

// Only the canonical decimal form is taken, because the signed text is rebuilt from the number.
std::optional<std::int64_t> parse_ts(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || std::to_string(value) != text) {
    return std::nullopt;
  }
  return value;
}

bool within_window(std::int64_t ts, std::int64_t now) {
  // The distance is taken in unsigned arithmetic, which holds it exactly over the whole 64-bit range.
  std::uint64_t distance = ts > now ? static_cast<std::uint64_t>(ts) - static_cast<std::uint64_t>(now)
                                    : static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(ts);
  return distance <= static_cast<std::uint64_t>(kMaxRequestSkewSeconds);
}

}  // namespace

Result<void, ApiFailure> NonceCache::remember(const Key32& key, std::string_view nonce, std::int64_t now) {
  std::string id = sync_proto::base64_encode(key);
  id += ' ';
  id += nonce;
  std::lock_guard lock(mutex_);
  forget_old(now);
  if (ids_.contains(id)) {
    return fail(unauthorized("replayed request: this nonce was already used"));
  }
  if (ids_.size() >= capacity_) {
    return fail(ApiFailure{503, "the meeting point is busy; try again shortly"});
  }
  ids_.insert(id);
  by_age_.push_back({now, std::move(id)});
  return {};
}

void NonceCache::forget_old(std::int64_t now) {
  while (!by_age_.empty() && now - by_age_.front().seen_at >= kNonceMemorySeconds) {
    ids_.erase(by_age_.front().id);
    by_age_.pop_front();
  }
}

Result<Key32, ApiFailure> check_signed_request(const SignedHeaders& headers, std::string_view method,
                                               std::string_view target, std::string_view body,
                                               std::int64_t now, NonceCache& nonces) {
  if (headers.key.empty() || headers.ts.empty() || headers.nonce.empty() || headers.sig.empty()) {
    return fail(unauthorized("unsigned request: x-key, x-ts, x-nonce and x-sig are required"));
  }
  auto key = sync_proto::decode_key(headers.key);
  if (!key) {
    return fail(unauthorized("x-key is not the Base64 of a 32-byte signing key"));
  }
  auto ts = parse_ts(headers.ts);
  if (!ts) {
    return fail(unauthorized("x-ts is not a time in Unix seconds"));
  }
  if (!within_window(*ts, now)) {
    return fail(unauthorized("x-ts is more than 120 s away from the meeting point's clock"));
  }
  if (headers.nonce.size() > kMaxNonceLength) {
    return fail(unauthorized("x-nonce is too long"));
  }
  auto sig = sync_proto::base64_decode(headers.sig);
  if (!sig || sig->size() != 64) {
    return fail(unauthorized("x-sig is not the Base64 of a 64-byte signature"));
  }
  std::string text = sync_proto::request_text(method, target, *ts, headers.nonce, sync_proto::as_bytes(body));
  auto verified = sync_proto::verify(*key, sync_proto::as_bytes(text), std::span<const std::uint8_t, 64>(sig->data(), 64));
  if (!verified) {
    return fail(unauthorized("bad signature"));
  }
  if (auto fresh = nonces.remember(*key, headers.nonce, now); !fresh) {
    return fail(fresh.error());
  }
  return *key;
}

}  // namespace dovra::meeting_point
