// Where the application keeps its data: the local data folder named after the application's identifier
// (config::kIdentifier).
#pragma once

#include <filesystem>
#include <string>

#include "sync-proto/result.hpp"

namespace dovra::app {

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier> when that variable is unset, empty or not
// an absolute path. The folder may not exist yet.
Result<std::filesystem::path, std::string> default_local_data_dir();

}  // namespace dovra::app
