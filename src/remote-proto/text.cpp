// UTF-8 decoding by the Unicode recommendation for ill-formed input (maximal subparts), the White_Space
// property, and the text helpers built on the two.
#include "remote-proto/text.hpp"

#include <cstdint>

namespace dovra::remote_proto {

// The allowed range of the second byte depends on the lead byte; the later ones are always 80..BF.
Utf8Step decode_utf8(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t need = 0;
  std::uint8_t low = 0x80, high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  std::size_t taken = 1;
  for (std::size_t i = 0; i < need; ++i) {
    if (at + taken >= bytes.size()) return {std::nullopt, taken};
    const std::uint8_t next = byte(at + taken);
    if (next < low || next > high) return {std::nullopt, taken};
    value = (value << 6) | (next & 0x3Fu);
    ++taken;
    low = 0x80;
    high = 0xBF;
  }
  return {value, taken};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

void append_utf8(std::string& out, char32_t c) {
  const auto put = [&](std::uint32_t v) { out.push_back(static_cast<char>(static_cast<std::uint8_t>(v))); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step d = decode_utf8(text, at);
    if (!d.code_point) return false;
    at += d.length;
  }
  return true;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t first = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step d = decode_utf8(text, at);
    if (!d.code_point || !is_white_space(*d.code_point)) {
      if (first == text.size()) first = at;
      end = at + d.length;
    }
    at += d.length;
  }
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(first, end - first);
}

bool is_unicode_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

std::string utf8_prefix_lossy(std::string_view bytes, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < bytes.size() && chars < max_chars; ++chars) {
    const Utf8Step d = decode_utf8(bytes, at);
    if (d.code_point) {
      out.append(bytes.substr(at, d.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    at += d.length;
  }
  return out;
}

}  // namespace dovra::remote_proto
