// The text forms of bytes used on the wire: standard Base64 with padding, decoded strictly (one codec for
// the whole system), and lowercase hex for digests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovra::sync_proto {

using Bytes = std::vector<std::uint8_t>;

std::string base64_encode(std::span<const std::uint8_t> data);

// Strict RFC 4648 decoding: length a multiple of four, exactly the padding the data needs, zero leftover
// bits in the last data character, and no character outside the alphabet (no white space, no URL-safe
// letters). The empty text decodes to no bytes.
std::optional<Bytes> base64_decode(std::string_view text);

std::string hex_lower(std::span<const std::uint8_t> data);

// The parts one after the other in one buffer.
Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace dovra::sync_proto
