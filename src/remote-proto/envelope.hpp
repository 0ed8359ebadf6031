// The signed envelope `Inner`: sealing a signed message to a recipient and opening, checking and reading
// one addressed to this device; the canonical body form both sides hash.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "remote-proto/errors.hpp"
#include "sync-proto/crypto.hpp"

namespace dovra::remote_proto {

using sync_proto::Bytes;
using sync_proto::IdentityKeys;
using sync_proto::Key32;

// Opened envelopes may differ from the local clock by this much either way.
inline constexpr std::int64_t kMaxClockSkewSeconds = 120;

struct Inner {
  std::string from_sign;
  std::string from_seal;
  std::string to_sign;
  std::string kind;
  nlohmann::json body;
  std::int64_t ts = 0;
  std::string nonce;
  std::string sig;
};

struct OpenedMessage {
  std::string kind;
  std::string nonce;
  nlohmann::json body;
  Key32 from_sign{};
  Key32 from_seal{};
  std::int64_t ts = 0;
};

// Compact JSON with object members in ascending byte order of their keys, integers in plain decimal and
// other numbers as shortest_number writes them; the form every body is hashed in. None when the value
// holds text that is not valid UTF-8 or a number that is not finite.
std::optional<std::string> canonical_json(const nlohmann::json& value);
// A double in the fewest significant digits that read back to it, laid out in plain decimal or as
// d.ddde<exponent>, whichever is shorter (plain on a tie): 0.5, 100, 1e3, 1.5e-7, 1e21.
std::string shortest_number(double value);

std::string message_text(std::string_view kind, std::string_view from_sign, std::string_view from_seal,
                         std::string_view to_sign, std::int64_t ts, std::string_view nonce,
                         std::span<const std::uint8_t> body_bytes);
Bytes message_label(std::span<const std::uint8_t, 32> signing_public_key);

Result<std::string, ProtoError> write_inner(const Inner& inner);
Result<Inner, ProtoError> read_inner(std::string_view plaintext);

Result<Bytes, ProtoError> seal_message(const IdentityKeys& identity, std::span<const std::uint8_t, 32> to_sign,
                                       std::span<const std::uint8_t, 32> to_seal, std::string_view kind,
                                       const nlohmann::json& body, std::int64_t ts);
Result<OpenedMessage, ProtoError> open_message(const IdentityKeys& identity, std::span<const std::uint8_t> box,
                                               std::int64_t now);

}  // namespace dovra::remote_proto
