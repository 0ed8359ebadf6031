// The identity file: the 64 raw bytes of this computer's identity keys in the local data folder, created
// on first use and replaced whenever it does not hold exactly 64 bytes.
#pragma once

#include <filesystem>
#include <string>

#include "sync-proto/crypto.hpp"

namespace dovra::app {

inline constexpr const char* kIdentityFileName = "remote-identity.key";

// The keys in `folder` (the local data folder, or why there is none). Errors: the folder cannot be resolved
// (that text) or created, no randomness for new keys, the new file cannot be written (the system's text).
// A file that cannot be read is replaced, not reported.
Result<sync_proto::IdentityKeys, std::string> load_or_create_identity(
    const Result<std::filesystem::path, std::string>& folder);

}  // namespace dovra::app
