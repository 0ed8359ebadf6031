// Reading and writing the identity file, with the folder created 0700 and the file 0600: it holds the
// private keys.
#include "app/host/identity_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include "sync-proto/secret.hpp"

namespace dovra::app {
namespace {

std::string system_text(int error) { return std::system_category().message(error); }

// Creates `folder` and every missing parent with mode 0700.
Result<void, std::string> create_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return fail(system_text(errno));
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return fail(system_text(errno));
  if (!S_ISDIR(info.st_mode)) return fail(system_text(ENOTDIR));
  return {};
}

// Exactly 64 bytes, or nothing: a missing, unreadable, shorter or longer file is no identity file.
std::optional<sync_proto::IdentityKeys> read_identity(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One byte of room past the size tells a longer file from an exact one without reading it all.
  sync_proto::SecretArray<sync_proto::kIdentitySize + 1> buffer;
  std::size_t filled = 0;
  bool failed = false;
  while (filled < buffer.span().size()) {
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.span().size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed || filled != sync_proto::kIdentitySize) return std::nullopt;
  return sync_proto::IdentityKeys(buffer.span().first<sync_proto::kIdentitySize>());
}

Result<void, std::string> write_identity(const std::filesystem::path& file, const sync_proto::IdentityKeys& keys) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_text(errno));
  // A file that existed with wider permissions is narrowed before the keys go in.
  if (::fchmod(fd, 0600) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(system_text(error));
  }
  const auto bytes = keys.bytes();
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(system_text(error));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fail(system_text(errno));
  return {};
}

}  // namespace

Result<sync_proto::IdentityKeys, std::string> load_or_create_identity(
    const Result<std::filesystem::path, std::string>& folder) {
  if (!folder) return fail(folder.error());
  auto created = create_private_folders(*folder);
  if (!created) return fail(created.error());
  const auto file = *folder / kIdentityFileName;
  if (auto existing = read_identity(file)) return std::move(*existing);

  auto fresh = sync_proto::generate_identity();
  if (!fresh) return fail(std::string(sync_proto::sync_error_text(fresh.error())));
  auto written = write_identity(file, *fresh);
  if (!written) return fail(written.error());
  return std::move(*fresh);
}

}  // namespace dovra::app
