// Unicode white space at the ends of a text, and the lossy first characters of a reply body.
#include <string>

#include <gtest/gtest.h>

#include "remote-proto/text.hpp"

namespace dovra::remote_proto {
namespace {

TEST(UnicodeText, TrimsEveryWhiteSpaceCharacterAndNothingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \x85", "a \x85"},  // U+0085 written as one byte is not UTF-8, so not white space
      {"\xC2\x85 a \xC2\xA0", "a"},      // NEXT LINE, NO-BREAK SPACE
      {"\xE3\x80\x80" "a\xE2\x80\xAF", "a"},  // IDEOGRAPHIC SPACE, NARROW NO-BREAK SPACE
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},  // ZERO WIDTH SPACE has no White_Space property
      {"\xFF a", "\xFF a"},
      {"", ""},
      {" \xE2\x80\x80 ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_white_space(in), out) << in;
  EXPECT_TRUE(is_unicode_blank(" \xE2\x80\xA8\t"));
  EXPECT_FALSE(is_unicode_blank(" x "));
}

TEST(UnicodeText, LossyPrefixReplacesEachIllFormedPartOnce) {
  struct Case {
    std::string bytes;
    std::size_t chars;
    std::string expected;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const Case cases[] = {
      {"abc", 2, "ab"},
      {"", 5, ""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80x", 3, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", 5, r},                      // truncated sequence: one replacement
      {"\xE0\x80\x80", 5, r + r + r},              // overlong: each byte
      {"\xED\xA0\x80", 5, r + r + r},              // surrogate
      {"\xF4\x90\x80\x80", 5, r + r + r + r},      // above U+10FFFF
      {"\xE2\x82(", 5, r + "("},                   // the byte after a broken start is read again
      {"\x80\x80z", 2, r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix_lossy(c.bytes, c.chars), c.expected) << c.bytes;
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
}

}  // namespace
}  // namespace dovra::remote_proto
