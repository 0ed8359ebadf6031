// Base64 and hex through libsodium, whose ORIGINAL variant decodes exactly as strictly as the wire needs.
#include "sync-proto/encoding.hpp"

#include <sodium.h>

#include <cstring>

namespace dovra::sync_proto {

std::string base64_encode(std::span<const std::uint8_t> data) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_ENCODED_LEN(data.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), kVariant);
  out.pop_back();  // the terminating NUL libsodium writes
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  if (text.empty()) {
    return Bytes{};  // libsodium must not be handed the null buffer of an empty vector
  }
  Bytes out(text.size() / 4 * 3);
  std::size_t written = 0;
  // A null end pointer makes libsodium fail on any character it did not consume, and a null ignore set
  // lets no white space through.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(written);
  return out;
}

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::size_t size = 0;
  for (const auto part : parts) {
    size += part.size();
  }
  Bytes out(size);
  std::size_t at = 0;
  for (const auto part : parts) {
    if (!part.empty()) {
      std::memcpy(out.data() + at, part.data(), part.size());
      at += part.size();
    }
  }
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t byte : data) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

}  // namespace dovra::sync_proto
