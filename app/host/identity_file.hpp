// The identity file: the 64 raw bytes of this computer's identity keys in the local data folder, created
// on first use and replaced whenever it is this user's regular file and does not hold exactly 64 bytes.
#pragma once

#include <filesystem>
#include <string>

#include "sync-proto/crypto.hpp"

namespace dovra::app {

inline constexpr const char* kIdentityFileName = "remote-identity.key";

// Refusals: something other than this user's own folder or regular file sits where the keys belong. It is
// left exactly as it is, since it may be another of the person's files reached through a link.
inline constexpr const char* kIdentityFolderNotFolderText = "the identity folder is a link or not a folder";
inline constexpr const char* kIdentityFolderNotOwnedText = "the identity folder belongs to another user";
inline constexpr const char* kIdentityFileNotRegularText = "the identity file is not a regular file";
inline constexpr const char* kIdentityFileNotOwnedText = "the identity file belongs to another user";

// The keys in `folder` (the local data folder, or why there is none). Errors: the folder cannot be resolved
// (that text) or created, one of the refusals above, no randomness for new keys, the new file cannot be
// written (the system's text). A regular file of this user that cannot be read, or does not hold exactly
// 64 bytes, is replaced, not reported.
Result<sync_proto::IdentityKeys, std::string> load_or_create_identity(
    const Result<std::filesystem::path, std::string>& folder);

}  // namespace dovra::app
