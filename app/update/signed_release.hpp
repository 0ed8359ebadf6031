// What a release's signature says about the release beyond its bytes. minisign's trusted comment is covered
// by the global signature, so a release is signed with one that names its version and its file:
//   minisign -S -s release.key -m dovra-remote -t "version:1.2.3 file:dovra-remote"
// exactly "version:<version> file:<file name>": these two fields in this order, one space between them and
// nothing else. The file name is the last path segment of the package's address in the feed, byte for byte.
// Without it any file ever signed could be offered as any release: an old one with its old faults as the
// newest, or another platform's program under this one's entry.
#pragma once

#include <string>
#include <string_view>

#include "sync-proto/result.hpp"
#include "update/feed.hpp"
#include "update/version.hpp"

namespace dovra::update {

struct SignedRelease {
  std::string version;  // as signed
  Version parsed;
  std::string file;
};

// Reads a trusted comment strictly: the two fields as above, a valid version, and a file name of letters,
// digits, '.', '_' and '-' of at most 255 bytes that is not "." or "..". The failure text names the
// signature, so that it is worded as a signature that does not hold.
Result<SignedRelease, std::string> read_release_comment(std::string_view comment);

// The file name the package at `url` must be signed as: what follows the address's last '/'.
std::string_view package_file_name(std::string_view url);

inline constexpr const char* kNotNewerText =
    "The update is signed as a version that is not newer than this one, so it was not installed.";
inline constexpr const char* kOtherVersionText =
    "The update is signed as another version than the one offered, so it was not installed.";
inline constexpr const char* kOtherFileText =
    "The update is signed as another file than the one offered, so it was not installed.";

// Whether `signed_release` may be installed as `offered` over the `running` version; when not, which of the
// texts above says why. They hold none of the words update_error_text looks for, so they reach the page as
// they are.
Result<void, std::string> match_signed_release(const SignedRelease& signed_release, const Release& offered,
                                               const Version& running);

}  // namespace dovra::update
