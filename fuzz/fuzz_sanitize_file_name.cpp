// Cleans arbitrary bytes as a file name sent by the other side and checks what a safe local name needs.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "remote-proto/files.hpp"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// The code points of well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF), written
// apart from the cleaner's own reader so that the two cannot share a mistake.
std::optional<std::u32string> code_points(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                                                                 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > text.size()) {
      return std::nullopt;
    }
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return std::nullopt;
      }
      c = (c << 6) | (next & 0x3F);
    }
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      return std::nullopt;
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

bool ends_with_white_space(const std::u32string& text) {
  static constexpr std::u32string_view kWhiteSpace =
      U"\u0009\u000a\u000b\u000c\u000d\u0020\u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006"
      U"\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000";
  return !text.empty() && kWhiteSpace.find(text.back()) != std::u32string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string name = dovra::remote_proto::sanitize_file_name(input);

  check(!name.empty() && name.size() <= dovra::remote_proto::kMaxFileNameBytes);
  check(name != "." && name != "..");
  check(name.find_first_of("/\\:") == std::string::npos);
  // Bytes that are not UTF-8 come out as U+FFFD, so the result is always text.
  const auto characters = code_points(name);
  check(characters.has_value());
  for (const char32_t c : *characters) {
    check(c > 0x1F && (c < 0x7F || c > 0x9F));
  }

  // A second cleaning changes nothing, except where the rules leave work for it: a dot exposed by the
  // second trim, or white space exposed by the length cut. Then it only takes from the ends.
  const std::string again = dovra::remote_proto::sanitize_file_name(name);
  if (name.front() != '.' && !ends_with_white_space(*characters)) {
    check(again == name);
  } else {
    check(again == "file" || (again.size() <= name.size() && name.find(again) != std::string::npos));
  }
  return 0;
}
