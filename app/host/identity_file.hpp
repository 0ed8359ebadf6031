// The identity file: the 64 raw bytes of this computer's identity keys in the local data folder, created
// on first use and replaced whenever it is this user's regular file and does not hold exactly 64 bytes.
#pragma once

#include <filesystem>
#include <string>

#include "sync-proto/crypto.hpp"

namespace dovra::app {

inline constexpr const char* kIdentityFileName = "remote-identity.key";

// The keys in `folder` (the local data folder, or why there is none). The folder and the file may be links
// that lead to this user's own folder and regular file. A regular file of this user that cannot be read, or
// does not hold exactly 64 bytes, is replaced, not reported.
//
// Every error about the folder or the file names it, by the path the person's folder gives, so that they
// know where to look; anything refused is left exactly as it is:
//   the identity folder P is not a folder | belongs to another user
//   cannot create the identity folder P: <system text>     (or "the folder Q" when a folder above it fails)
//   cannot open the identity folder P: <system text>
//   the identity file F is not a regular file | belongs to another user
//   the identity file F is a link that cannot be followed: <system text>
//   cannot read the identity file F: <system text>          (nothing can be learnt about what is there)
//   cannot write the identity file F: <system text>
// besides the folder's own error when it cannot be resolved, and "randomness unavailable" for new keys.
Result<sync_proto::IdentityKeys, std::string> load_or_create_identity(
    const Result<std::filesystem::path, std::string>& folder);

}  // namespace dovra::app
