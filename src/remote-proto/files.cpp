// Received files on Linux: the XDG Downloads folder, name cleaning over UTF-8 text, free names, and the
// receiver's partial file written with positioned writes and renamed into place.
#include "remote-proto/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

namespace dovra::remote_proto {
namespace {

namespace fs = std::filesystem;

// The system's own message for an errno value, with the number, as people see it in a file's failure.
std::string os_error_text(int error) {
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

std::string os_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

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

bool names_directory(const fs::path& path) {
  std::error_code error;
  return !path.empty() && fs::is_directory(path, error);
}

constexpr char32_t kReplacement = 0xFFFD;

// Reads one character at `at` and moves past it. A byte that does not start a valid UTF-8 sequence reads
// as U+FFFD and is passed alone, so that a name from the disk that is not UTF-8 still gives text.
char32_t next_character(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0u) == 0xC0u) {
    length = 2;
    value = lead & 0x1Fu;
    smallest = 0x80;
  } else if ((lead & 0xF0u) == 0xE0u) {
    length = 3;
    value = lead & 0x0Fu;
    smallest = 0x800;
  } else if ((lead & 0xF8u) == 0xF0u) {
    length = 4;
    value = lead & 0x07u;
    smallest = 0x10000;
  } else {
    ++at;
    return kReplacement;
  }
  if (text.size() - at < length) {
    ++at;
    return kReplacement;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[at + k]);
    if ((byte & 0xC0u) != 0x80u) {
      ++at;
      return kReplacement;
    }
    value = (value << 6) | (byte & 0x3Fu);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++at;
    return kReplacement;
  }
  at += length;
  return value;
}

std::size_t utf8_length(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

void append_utf8(std::string& out, char32_t c) {
  const std::size_t length = utf8_length(c);
  if (length == 1) {
    out.push_back(static_cast<char>(c));
    return;
  }
  constexpr unsigned char kLeadMarks[] = {0, 0, 0xC0, 0xE0, 0xF0};
  out.push_back(static_cast<char>(kLeadMarks[length] | (c >> (6 * (length - 1)))));
  for (std::size_t k = length - 1; k > 0; --k) {
    out.push_back(static_cast<char>(0x80u | ((c >> (6 * (k - 1))) & 0x3Fu)));
  }
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_removed(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == ':' || c == '/' || c == '\\';
}

void trim_white_space(std::u32string& text) {
  while (!text.empty() && is_white_space(text.back())) {
    text.pop_back();
  }
  std::size_t start = 0;
  while (start < text.size() && is_white_space(text[start])) {
    ++start;
  }
  text.erase(0, start);
}

// Anything at the path, a dangling link included, takes it; a path that cannot be examined counts as free.
bool path_in_use(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string partial_name(const std::string& file_name) {
  return "." + file_name + ".part";
}

// The first free name among "name", "stem (2).ext" ... "stem (9999).ext", else one with the process id.
// With `count_partials`, a name whose partial file exists is taken too: another receiver is writing it.
fs::path free_path(const fs::path& folder, std::string_view file_name, bool count_partials) {
  const auto taken = [&](const std::string& name) {
    return path_in_use(folder / name) || (count_partials && path_in_use(folder / partial_name(name)));
  };
  std::string name(file_name);
  if (!taken(name)) {
    return folder / name;
  }
  const auto dot = file_name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string stem(has_extension ? file_name.substr(0, dot) : file_name);
  const std::string extension(has_extension ? file_name.substr(dot) : std::string_view());
  constexpr int kLastNumber = 9999;
  for (int n = 2; n <= kLastNumber; ++n) {
    name = stem + " (" + std::to_string(n) + ")" + extension;
    if (!taken(name)) {
      return folder / name;
    }
  }
  return folder / (stem + " (" + std::to_string(::getpid()) + ")" + extension);
}

}  // namespace

std::optional<fs::path> downloads_dir() {
  const auto home = home_dir();
  if (!home) {
    return std::nullopt;
  }
  if (auto dir = xdg_download_dir(*home); dir && names_directory(*dir)) {
    return dir;
  }
  if (auto dir = *home / "Downloads"; names_directory(dir)) {
    return dir;
  }
  return std::nullopt;
}

std::string sanitize_file_name(std::string_view name) {
  if (const auto separator = name.find_last_of("/\\"); separator != std::string_view::npos) {
    name.remove_prefix(separator + 1);
  }
  std::u32string text;
  for (std::size_t at = 0; at < name.size();) {
    if (const char32_t c = next_character(name, at); !is_removed(c)) {
      text.push_back(c);
    }
  }
  trim_white_space(text);
  text.erase(0, text.find_first_not_of(U'.'));
  trim_white_space(text);

  std::string out;
  for (const char32_t c : text) {
    if (out.size() + utf8_length(c) > kMaxFileNameBytes) {
      break;
    }
    append_utf8(out, c);
  }
  if (out.empty() || out == "." || out == "..") {
    return "file";
  }
  return out;
}

fs::path unique_path(const fs::path& folder, std::string_view file_name) {
  return free_path(folder, file_name, false);
}

FileReceiver::FileReceiver(fs::path part_path, fs::path final_path, int fd, std::uint64_t size)
    : part_path_(std::move(part_path)), final_path_(std::move(final_path)), fd_(fd), size_(size) {}

FileReceiver::FileReceiver(FileReceiver&& other) noexcept
    : part_path_(std::move(other.part_path_)),
      final_path_(std::move(other.final_path_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      received_(other.received_) {}

FileReceiver& FileReceiver::operator=(FileReceiver&& other) noexcept {
  if (this != &other) {
    close_file();
    part_path_ = std::move(other.part_path_);
    final_path_ = std::move(other.final_path_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    received_ = other.received_;
  }
  return *this;
}

FileReceiver::~FileReceiver() { close_file(); }

void FileReceiver::close_file() {
  if (fd_ >= 0) {
    ::close(std::exchange(fd_, -1));
  }
}

Result<FileReceiver, std::string> begin_receive(const fs::path& folder, std::string_view name,
                                                std::uint64_t size) {
  if (size > kMaxReceiveSize) {
    return fail(std::string("the file is larger than 4 GB"));
  }
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    return fail(os_error_text(error));
  }
  // The partial files of receivers still running count as taken, so that two files sent under one name
  // at the same time get different names and never share a partial file.
  fs::path final_path = free_path(folder, sanitize_file_name(name), true);
  fs::path part_path = folder / partial_name(final_path.filename().string());
  const int fd = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    return fail(os_error_text(errno));
  }
  return FileReceiver(std::move(part_path), std::move(final_path), fd, size);
}

Result<void, std::string> write_chunk(FileReceiver& receiver, std::span<const std::uint8_t> data) {
  if (data.size() > receiver.size_ - receiver.received_) {
    return fail(std::string("more data than the file's size"));
  }
  // Each piece goes at the offset of the bytes taken so far, so the bytes of a failed write are written
  // over by the next piece instead of shifting everything after them.
  std::size_t written = 0;
  while (written < data.size()) {
    const auto offset = static_cast<off_t>(receiver.received_ + written);
    const ssize_t count = ::pwrite(receiver.fd_, data.data() + written, data.size() - written, offset);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(os_error_text(errno));
    }
    written += static_cast<std::size_t>(count);
  }
  receiver.received_ += data.size();
  return {};
}

void cancel_receive(FileReceiver receiver) {
  ::unlink(receiver.part_path_.c_str());
  receiver.close_file();
}

Result<fs::path, std::string> finish_receive(FileReceiver receiver) {
  if (receiver.received_ != receiver.size_) {
    ::unlink(receiver.part_path_.c_str());
    receiver.close_file();
    return fail("the file is incomplete (" + std::to_string(receiver.received_) + " of " +
                std::to_string(receiver.size_) + " bytes)");
  }
  // Chosen again: a file that took the name while this one was arriving is not replaced.
  fs::path target = unique_path(receiver.final_path_.parent_path(), receiver.final_path_.filename().string());
  if (::rename(receiver.part_path_.c_str(), target.c_str()) != 0) {
    const int error = errno;
    receiver.close_file();
    return fail(os_error_text(error));
  }
  receiver.close_file();
  return target;
}

}  // namespace dovra::remote_proto
