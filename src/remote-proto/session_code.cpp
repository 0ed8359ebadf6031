// Session code from the identity's public keys and a salt; display forms of code and ID.
#include "remote-proto/session_code.hpp"

#include <cstring>

#include "remote-proto/labels.hpp"
#include "sync-proto/crypto.hpp"

namespace dovra::remote_proto {

namespace {
constexpr std::uint64_t kCodeModulus = 100'000'000;  // eight decimal digits
constexpr std::size_t kCodeDigits = 8;
constexpr std::size_t kIdGroup = 3;
}  // namespace

std::string session_code(std::span<const std::uint8_t, 32> signing_public, std::span<const std::uint8_t, 32> sealing_public,
                         std::span<const std::uint8_t, 16> salt) {
  const auto digest = sync_proto::sha256(
      sync_proto::concat({sync_proto::as_bytes(kSessionCodeLabel), signing_public, sealing_public, salt}));

  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    value |= static_cast<std::uint64_t>(digest[i]) << (8 * i);
  }
  std::string code = std::to_string(value % kCodeModulus);
  code.insert(0, kCodeDigits - code.size(), '0');
  return code;
}

std::string format_code(std::string_view code) {
  if (code.size() != kCodeDigits) {
    return std::string(code);
  }
  std::string out(code.substr(0, 4));
  out += ' ';
  out += code.substr(4);
  return out;
}

std::string format_id(std::string_view id) {
  std::string out;
  std::size_t digits = 0;
  for (char c : id) {
    if (c < '0' || c > '9') {
      continue;
    }
    if (digits > 0 && digits % kIdGroup == 0) {
      out += ' ';
    }
    out += c;
    ++digits;
  }
  return out;
}

}  // namespace dovra::remote_proto
