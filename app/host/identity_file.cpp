// Reading and writing the identity file: it holds the private keys. The application's own folder and the
// key itself are never followed through a link and must belong to this user; the folder is kept 0700 and
// the key 0600. The folders above them may be links (a ~/.local/share that points elsewhere is ordinary)
// and are only created 0700 when missing. A new key goes in by a rename, so a crash while writing leaves
// the old key or the new one, never a part of one.
#include "app/host/identity_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>
#include <optional>
#include <system_error>

#include "sync-proto/secret.hpp"

namespace dovra::app {
namespace {

// Only the owner may list, read or replace anything that holds the keys.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kKeyMode = 0600;
// Random bytes in the name of a temporary key: two writers in one folder (two instances, or the leftover
// of a run that died while writing) then practically never pick the same name, and O_EXCL catches it if
// they do; a few fresh draws are plenty after that, as each clash is as unlikely as the first.
constexpr std::size_t kTemporaryNameBytes = 8;
constexpr int kTemporaryNameTries = 4;

std::string system_text(int error) { return std::system_category().message(error); }

// Closes the descriptor on every way out.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, for callers that must know whether the last writes reached the file.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Creates `folder` and every missing parent with mode 0700; parents that exist are used as they are.
Result<void, std::string> create_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), kFolderMode) != 0 && errno != EEXIST) return fail(system_text(errno));
  }
  return {};
}

// The application's folder, opened without following a link at its own name, owned by this user and
// narrowed to the owner if it was wider.
Result<OwnedFd, std::string> open_private_folder(std::filesystem::path folder) {
  // "a/b/" names the folder "b" as well.
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  const auto parent = folder.has_parent_path() ? folder.parent_path() : std::filesystem::path(".");
  auto created = create_private_folders(parent);
  if (!created) return fail(created.error());
  const OwnedFd above(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (above.get() < 0) return fail(system_text(errno));
  const auto name = folder.filename();
  if (::mkdirat(above.get(), name.c_str(), kFolderMode) != 0 && errno != EEXIST) return fail(system_text(errno));
  OwnedFd opened(::openat(above.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(std::string(kIdentityFolderNotFolderText));
    return fail(system_text(errno));
  }
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0) return fail(system_text(errno));
  if (info.st_uid != ::geteuid()) return fail(std::string(kIdentityFolderNotOwnedText));
  if ((info.st_mode & 07777) != kFolderMode && ::fchmod(opened.get(), kFolderMode) != 0) {
    return fail(system_text(errno));
  }
  return opened;
}

// Why what sits at the key's place may be neither read nor replaced, if it may not.
std::optional<std::string> refusal(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return std::string(kIdentityFileNotRegularText);
  if (info.st_uid != ::geteuid()) return std::string(kIdentityFileNotOwnedText);
  return std::nullopt;
}

// The keys at the key's place; nothing when there is no identity file there (missing, unreadable, shorter
// or longer), which a new one then replaces; an error for anything that is not this user's regular file.
// What is there is looked at before it is opened, so no FIFO or device is ever opened, and again once
// opened, in case it was swapped in between.
Result<std::optional<sync_proto::IdentityKeys>, std::string> read_identity(int folder) {
  struct stat seen {};
  if (::fstatat(folder, kIdentityFileName, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<sync_proto::IdentityKeys>();
    return fail(system_text(errno));
  }
  if (auto refused = refusal(seen)) return fail(std::move(*refused));
  const OwnedFd fd(::openat(folder, kIdentityFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A link swapped in answers ELOOP, a socket ENXIO; anything else is a file that cannot be read.
    if (errno == ELOOP || errno == ENXIO) return fail(std::string(kIdentityFileNotRegularText));
    return std::optional<sync_proto::IdentityKeys>();
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::optional<sync_proto::IdentityKeys>();
  if (auto refused = refusal(opened)) return fail(std::move(*refused));
  // One byte of room past the size tells a longer file from an exact one without reading it all.
  sync_proto::SecretArray<sync_proto::kIdentitySize + 1> buffer;
  std::size_t filled = 0;
  bool failed = false;
  while (filled < buffer.span().size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + filled, buffer.span().size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (failed || filled != sync_proto::kIdentitySize) return std::optional<sync_proto::IdentityKeys>();
  // A key that is kept is narrowed to the owner as well; one that is replaced gets 0600 from its writer.
  if ((opened.st_mode & 07777) != kKeyMode && ::fchmod(fd.get(), kKeyMode) != 0) return fail(system_text(errno));
  return std::optional<sync_proto::IdentityKeys>(buffer.span().first<sync_proto::kIdentitySize>());
}

// A new, empty file under a name nobody else uses, created 0600 and never through a link.
Result<std::pair<OwnedFd, std::string>, std::string> create_temporary(int folder) {
  int error = EEXIST;
  for (int attempt = 0; attempt < kTemporaryNameTries && error == EEXIST; ++attempt) {
    std::array<std::uint8_t, kTemporaryNameBytes> random{};
    auto drawn = sync_proto::random_bytes(random);
    if (!drawn) return fail(std::string(sync_proto::sync_error_text(drawn.error())));
    std::array<char, 2 * kTemporaryNameBytes + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), random.data(), random.size());
    std::string name = std::string(".") + kIdentityFileName + "." + hex.data();
    OwnedFd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kKeyMode));
    if (fd.get() >= 0) return std::pair<OwnedFd, std::string>(std::move(fd), std::move(name));
    error = errno;
  }
  return fail(system_text(error));
}

// Writes the keys to `file`, flushes them and closes it; the system's error number on failure.
int write_keys(OwnedFd& file, const sync_proto::IdentityKeys& keys) {
  // The process's umask could have taken the owner's own rights away, and the key would be unreadable at
  // the next start.
  if (::fchmod(file.get(), kKeyMode) != 0) return errno;
  const auto bytes = keys.bytes();
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) return errno;
  if (file.close() != 0) return errno;
  return 0;
}

// The key reaches its place complete or not at all: it is written beside it and renamed over it, and the
// folder is flushed so that the rename itself survives a crash.
Result<void, std::string> write_identity(int folder, const sync_proto::IdentityKeys& keys) {
  auto temporary = create_temporary(folder);
  if (!temporary) return fail(temporary.error());
  auto& [file, name] = *temporary;
  int error = write_keys(file, keys);
  if (error == 0 && ::renameat(folder, name.c_str(), folder, kIdentityFileName) != 0) error = errno;
  if (error != 0) {
    ::unlinkat(folder, name.c_str(), 0);
    return fail(system_text(error));
  }
  if (::fsync(folder) != 0) return fail(system_text(errno));
  return {};
}

}  // namespace

Result<sync_proto::IdentityKeys, std::string> load_or_create_identity(
    const Result<std::filesystem::path, std::string>& folder) {
  if (!folder) return fail(folder.error());
  auto opened = open_private_folder(*folder);
  if (!opened) return fail(opened.error());
  auto existing = read_identity(opened->get());
  if (!existing) return fail(existing.error());
  if (*existing) return std::move(**existing);

  auto fresh = sync_proto::generate_identity();
  if (!fresh) return fail(std::string(sync_proto::sync_error_text(fresh.error())));
  auto written = write_identity(opened->get(), *fresh);
  if (!written) return fail(written.error());
  return std::move(*fresh);
}

}  // namespace dovra::app
