// Semantic-version reading and precedence.
#include "update/version.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace dovra::update {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Rejects a leading zero (except "0" itself) and any value past 64 bits, which from_chars reports
// as out of range. So "007" and "18446744073709551616" both fail.
bool read_number(std::string_view text, std::uint64_t& out) {
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// Always yields at least one part and keeps empty ones: "" gives one empty part, and "1..2" gives
// "1", "", "2". The identifier and number checks then reject the empty parts.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Numeric identifiers rank below alphanumeric ones. Two numeric ones compare by length first, so
// "10" beats "9" without conversion; all others compare byte by byte.
std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    // Equal-length digit strings without leading zeros compare like their values, of any size.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

// Splits off the build at the first '+', then the pre-release at the first '-' of what is left,
// then reads the three-part core. For "1.2.3-rc.1+exp.01" the build is "exp.01" (leading zeros
// allowed there), the pre-release is "rc", "1", and the core is 1, 2, 3.
Result<Version, std::string> read_version(std::string_view text) {
  const std::string invalid = "invalid version \"" + std::string(text) + "\"";
  Version version;
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    for (std::string_view part : split_dots(build)) {
      if (!is_identifier(part)) return fail(invalid);
    }
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (std::string_view part : split_dots(text.substr(dash + 1))) {
      // A numeric pre-release identifier may not have a leading zero, so "rc.01" fails.
      if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part[0] == '0')) return fail(invalid);
      version.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split_dots(text);
  if (core.size() != 3 || !read_number(core[0], version.major) || !read_number(core[1], version.minor) ||
      !read_number(core[2], version.patch)) {
    return fail(invalid);
  }
  return version;
}

// Build metadata is never compared, so versions that differ only after '+' are equal.
std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0) {
    return order;
  }
  // A version without a pre-release ranks above one with it: 1.0.0 against 1.0.0-rc gives true <=>
  // false, which is greater.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto order = compare_identifiers(a.pre_release[i], b.pre_release[i]); order != 0) return order;
  }
  // When the shared part is equal, the longer list wins: rc.1 is less than rc.1.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace dovra::update
