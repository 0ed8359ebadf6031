// UTF-8 text helpers of the connection layer: Unicode white space at the ends of a text, blank texts, and
// the lossy decoding that shows an outside reply body to a person.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dovra::remote {

bool is_valid_utf8(std::string_view text);

// Every character with the Unicode White_Space property (ASCII ones included) removed from both ends.
// Bytes that are not valid UTF-8 are never white space.
std::string_view trim_unicode_white_space(std::string_view text);

// True for the empty text and for one made only of Unicode white space.
bool is_unicode_blank(std::string_view text);

// The first `max_chars` characters of `bytes` read as UTF-8, where every ill-formed sequence (its longest
// well-formed start, or one byte) becomes U+FFFD and counts as one character.
std::string utf8_prefix_lossy(std::string_view bytes, std::size_t max_chars);

}  // namespace dovra::remote
