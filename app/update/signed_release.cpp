// The release named by a trusted comment, read and matched against the feed's offer.
#include "update/signed_release.hpp"

#include <algorithm>

namespace dovra::update {
namespace {

constexpr std::string_view kVersionField = "version:";
constexpr std::string_view kFileField = " file:";
// The longest file name Linux file systems keep.
constexpr std::size_t kMaxFileName = 255;

bool is_file_name(std::string_view name) {
  const bool allowed = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
  return allowed && !name.empty() && name.size() <= kMaxFileName && name != "." && name != "..";
}

}  // namespace

Result<SignedRelease, std::string> read_release_comment(std::string_view comment) {
  const auto malformed = [] {
    return fail(std::string("the signature's trusted comment does not name a release as \"version:<version> "
                            "file:<file name>\""));
  };
  if (!comment.starts_with(kVersionField)) return malformed();
  comment.remove_prefix(kVersionField.size());
  // Neither a version nor a file name holds a space, so the first one ends the version; a second field of
  // either name, a doubled space or anything after the name fails one of the reads below.
  const std::size_t end = comment.find(' ');
  if (end == std::string_view::npos || !comment.substr(end).starts_with(kFileField)) return malformed();
  const std::string_view version = comment.substr(0, end);
  const std::string_view file = comment.substr(end + kFileField.size());
  auto parsed = read_version(version);
  if (!parsed || !is_file_name(file)) return malformed();
  return SignedRelease{std::string(version), std::move(*parsed), std::string(file)};
}

std::string_view package_file_name(std::string_view url) {
  const std::size_t slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

Result<void, std::string> match_signed_release(const SignedRelease& signed_release, const Release& offered,
                                               const Version& running) {
  if (compare_versions(signed_release.parsed, running) != std::strong_ordering::greater) {
    return fail(std::string(kNotNewerText));
  }
  // The text as the feed writes it: two builds of one version are two packages.
  if (signed_release.version != offered.version) return fail(std::string(kOtherVersionText));
  if (signed_release.file != package_file_name(offered.url)) return fail(std::string(kOtherFileText));
  return {};
}

}  // namespace dovra::update
