// The Downloads folder on Linux: XDG_DOWNLOAD_DIR from the user's folder settings, read as GLib reads it,
// else ~/Downloads; the home folder itself never counts.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "remote-proto/folder.hpp"

namespace dovra::remote_proto {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

// $HOME first, as the desktop's own libraries do; the password database only when it is unset.
std::optional<fs::path> home_dir() {
  if (auto home = environment("HOME")) {
    return fs::path(*home);
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  return text;
}

// One line of user-dirs.dirs read the way GLib reads it: KEY = "VALUE" with the value either absolute or
// starting with $HOME, everything up to the line's last quote, and one trailing slash dropped. No shell
// unquoting, exactly as GLib does not.
std::optional<fs::path> download_dir_from_line(std::string_view line, const fs::path& home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
  line = skip_blanks(line);
  if (!line.starts_with(kKey)) {
    return std::nullopt;
  }
  line = skip_blanks(line.substr(kKey.size()));
  if (!line.starts_with('=')) {
    return std::nullopt;
  }
  line = skip_blanks(line.substr(1));
  if (!line.starts_with('"')) {
    return std::nullopt;
  }
  line.remove_prefix(1);
  const bool relative = line.starts_with("$HOME");
  if (relative) {
    line.remove_prefix(5);
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }
  const auto quote = line.rfind('"');
  if (quote == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view value = line.substr(0, quote);
  if (value.ends_with('/')) {
    value.remove_suffix(1);
  }
  if (!relative) {
    return fs::path(value);
  }
  while (value.starts_with('/')) {
    value.remove_prefix(1);
  }
  return value.empty() ? home : home / value;
}

// The last XDG_DOWNLOAD_DIR line of the user's folder settings wins, as in GLib.
std::optional<fs::path> xdg_download_dir(const fs::path& home) {
  const auto config = environment("XDG_CONFIG_HOME");
  std::ifstream file(config ? fs::path(*config) / "user-dirs.dirs" : home / ".config" / "user-dirs.dirs");
  std::optional<fs::path> result;
  for (std::string line; std::getline(file, line);) {
    if (auto dir = download_dir_from_line(line, home)) {
      result = std::move(dir);
    }
  }
  return result;
}

// An existing directory that is not the home folder, however it is spelled or linked. The desktop's
// settings name the home folder as Downloads once the user deleted ~/Downloads; files received there
// would land among the login scripts.
bool usable_downloads(const fs::path& path, const fs::path& home) {
  std::error_code error;
  if (path.empty() || !fs::is_directory(path, error)) {
    return false;
  }
  // A home folder that cannot be examined cannot be the same directory as one that can.
  const bool is_home = fs::equivalent(path, home, error);
  return error || !is_home;
}

}  // namespace

std::optional<fs::path> downloads_dir() {
  const auto home = home_dir();
  if (!home) {
    return std::nullopt;
  }
  if (auto dir = xdg_download_dir(*home); dir && usable_downloads(*dir, *home)) {
    return dir;
  }
  if (auto dir = *home / "Downloads"; usable_downloads(dir, *home)) {
    return dir;
  }
  return std::nullopt;
}

}  // namespace dovra::remote_proto
