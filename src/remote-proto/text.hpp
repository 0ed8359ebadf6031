// UTF-8 text, read one way everywhere: the decoder (ill-formed input by the Unicode recommendation of
// maximal subparts), the White_Space property, trimming and blank texts, and the lossy decoding that
// shows outside bytes to a person.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dovra::remote_proto {

// U+FFFD, what an ill-formed sequence reads as wherever text must be shown or kept.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One step of decoding: the character, or none for an ill-formed sequence, and the bytes taken (at least
// one; for an ill-formed sequence, its longest start that could still have become well-formed).
struct Utf8Step {
  std::optional<char32_t> code_point;
  std::size_t length = 1;
};

// Decodes the character that starts at byte `at` (which must lie inside `bytes`).
Utf8Step decode_utf8(std::string_view bytes, std::size_t at);

// Appends the UTF-8 form of a code point (a Unicode scalar value).
void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property.
bool is_white_space(char32_t code_point);

bool is_valid_utf8(std::string_view text);

// Every character with the Unicode White_Space property (ASCII ones included) removed from both ends.
// Bytes that are not valid UTF-8 are never white space.
std::string_view trim_unicode_white_space(std::string_view text);

// True for the empty text and for one made only of Unicode white space.
bool is_unicode_blank(std::string_view text);

// The first `max_chars` characters of `bytes` read as UTF-8, where every ill-formed sequence (its longest
// well-formed start, or one byte) becomes U+FFFD and counts as one character.
std::string utf8_prefix_lossy(std::string_view bytes, std::size_t max_chars);

}  // namespace dovra::remote_proto
