// Release versions as Semantic Versioning 2.0.0 writes them, and their precedence: the feed's offer is
// newer only when it comes after the running version in that order.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sync-proto/result.hpp"

namespace dovra::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // the dot-separated identifiers after '-'; empty for a release
  std::string build;                     // after '+'; no part of precedence
};

// Reads "1.2.3", "1.2.3-rc.1", "1.2.3+build.5"; no leading 'v', no leading zeros, no empty identifier.
Result<Version, std::string> read_version(std::string_view text);

// Precedence: numbers first, then a release above its pre-releases, then the pre-release identifiers one by
// one (numeric ones by value and below alphanumeric ones, which compare in ASCII order; more identifiers
// come later when all before are equal). Build metadata is ignored, so 1.0.0+a and 1.0.0+b are equivalent.
std::strong_ordering compare_versions(const Version& a, const Version& b);

}  // namespace dovra::update
