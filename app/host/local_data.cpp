// Where the application keeps its data on Linux (the XDG base-directory rules).
#include "app/host/local_data.hpp"

#include <cstdlib>

#include "app/config.hpp"

namespace dovra::app {

Result<std::filesystem::path, std::string> default_local_data_dir() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/') return std::filesystem::path(data_home) / config::kIdentifier;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return fail(std::string("no home folder to keep the application's data in"));
  return std::filesystem::path(home) / ".local" / "share" / config::kIdentifier;
}

}  // namespace dovra::app
