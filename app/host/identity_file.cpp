// Reading and writing the identity file: it holds the private keys. The application's folder and the key
// are reached through links, as people keep such folders elsewhere, but only this user's own folder and
// regular file are used. The folder is narrowed to 0700 and the key to 0600 where the file system allows
// it; a key the person can read is never refused for its modes. A new key never goes through a link: it is
// written beside the key's place and renamed over it, so a crash while writing leaves the old key or the
// new one, never a part of one, and a file a link led to is left as it was; the temporary such a crash
// leaves is removed by a later start.
#include "app/host/identity_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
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
// A temporary key that a writer left behind when it died before the rename is removed at a later start, and
// only once nothing has written to it for this long. Two instances may start at once, one looking for
// leftovers while the other writes its temporary: a writer holds its own for one fchmod, one 64-byte write,
// one fsync and a rename, so a temporary this old has no writer any more. A lock would need the writer to
// take it after its O_EXCL create, leaving a moment in which a cleaner could still take an unlocked, new
// temporary for a leftover; the age has no such moment. A writer stopped in between for longer (a machine
// suspended in that instant) finds its temporary gone and fails to start with its text, and the next start
// writes a new key: the lost key was never used.
constexpr std::int64_t kStaleTemporarySeconds = 10 * 60;

std::string system_text(int error) { return std::system_category().message(error); }

// What each error is about, and what may stand in the way of using it.
constexpr std::string_view kFolder = "the identity folder";
constexpr std::string_view kFolderAbove = "the folder";
constexpr std::string_view kFile = "the identity file";
constexpr std::string_view kNotFolder = "is not a folder";
constexpr std::string_view kNotRegular = "is not a regular file";
constexpr std::string_view kNotOwned = "belongs to another user";
constexpr std::string_view kNotFollowed = "is a link that cannot be followed";

// "the identity file /x/remote-identity.key is not a regular file": what is wrong with it, naming it.
std::string refusal_text(std::string_view what, const std::filesystem::path& where, std::string_view why) {
  return std::string(what) + " " + where.string() + " " + std::string(why);
}

// "cannot create the identity folder /x: Permission denied": what could not be done to it, naming it, and
// the system's reason.
std::string failure_text(std::string_view action, std::string_view what, const std::filesystem::path& where,
                         int error) {
  return "cannot " + std::string(action) + " " + std::string(what) + " " + where.string() + ": " + system_text(error);
}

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

// Narrows what holds the keys to the owner. A failure is left alone: on a read-only home the modes cannot
// change, and the key is no less the person's for it.
void narrow(int fd, const struct stat& info, mode_t mode) {
  if ((info.st_mode & 07777) != mode) {
    [[maybe_unused]] const int ignored = ::fchmod(fd, mode);
  }
}

// Creates `folder` and every missing folder above it with mode 0700; folders that exist are used as they
// are. An error names the folder that could not be made.
Result<void, std::string> create_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), kFolderMode) == 0 || errno == EEXIST) continue;
    const int error = errno;
    return fail(failure_text("create", prefix == folder ? kFolder : kFolderAbove, prefix, error));
  }
  return {};
}

// The application's folder, followed through links, created with the folders above it when it is missing,
// and used only when it is this user's own.
Result<OwnedFd, std::string> open_private_folder(const std::filesystem::path& folder) {
  const auto open_folder = [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); };
  int fd = open_folder();
  if (fd < 0 && errno == ENOENT) {
    auto created = create_private_folders(folder);
    if (!created) return fail(created.error());
    fd = open_folder();
  }
  OwnedFd opened(fd);
  if (opened.get() < 0) {
    const int error = errno;
    struct stat seen {};
    if (error == ENOTDIR && ::stat(folder.c_str(), &seen) == 0 && !S_ISDIR(seen.st_mode)) {
      return fail(refusal_text(kFolder, folder, kNotFolder));
    }
    return fail(failure_text("open", kFolder, folder, error));
  }
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0) return fail(failure_text("open", kFolder, folder, errno));
  if (info.st_uid != ::geteuid()) return fail(refusal_text(kFolder, folder, kNotOwned));
  narrow(opened.get(), info, kFolderMode);
  return opened;
}

// Why what the key's place leads to may be neither read nor replaced, if it may not.
std::optional<std::string> refusal(const struct stat& info, const std::filesystem::path& file) {
  if (!S_ISREG(info.st_mode)) return refusal_text(kFile, file, kNotRegular);
  if (info.st_uid != ::geteuid()) return refusal_text(kFile, file, kNotOwned);
  return std::nullopt;
}

// The keys at the key's place, read through a link if one is there; nothing when there is no identity file
// (missing, unreadable, shorter or longer), which a new one then replaces; an error for anything that leads
// to something other than this user's regular file. What it leads to is looked at before it is opened, so
// no FIFO or device is ever opened; and again once opened, without blocking, in case it was swapped in
// between. `file` names the key's place in errors.
Result<std::optional<sync_proto::IdentityKeys>, std::string> read_identity(int folder,
                                                                           const std::filesystem::path& file) {
  using Found = std::optional<sync_proto::IdentityKeys>;
  struct stat seen {};
  if (::fstatat(folder, kIdentityFileName, &seen, 0) != 0) {
    const int error = errno;
    // Something is there, yet what it leads to cannot be reached: it may be the person's key on a drive that
    // is not there now, so it is kept.
    struct stat link {};
    if (::fstatat(folder, kIdentityFileName, &link, AT_SYMLINK_NOFOLLOW) == 0) {
      return fail(refusal_text(kFile, file, std::string(kNotFollowed) + ": " + system_text(error)));
    }
    if (error == ENOENT) return Found();
    return fail(failure_text("read", kFile, file, error));
  }
  if (auto refused = refusal(seen, file)) return fail(std::move(*refused));
  const OwnedFd fd(::openat(folder, kIdentityFileName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A socket swapped in answers ENXIO; anything else is a file that cannot be read.
    if (errno == ENXIO) return fail(refusal_text(kFile, file, kNotRegular));
    return Found();
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return Found();
  if (auto refused = refusal(opened, file)) return fail(std::move(*refused));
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
  if (failed || filled != sync_proto::kIdentitySize) return Found();
  // A key that is kept is narrowed to the owner as well, wherever a link keeps it; one that is replaced gets
  // 0600 from its writer.
  narrow(fd.get(), opened, kKeyMode);
  return Found(buffer.span().first<sync_proto::kIdentitySize>());
}

// ".remote-identity.key." and the random name part, as create_temporary makes them.
std::string temporary_prefix() { return std::string(".") + kIdentityFileName + "."; }

bool is_temporary_name(std::string_view name) {
  const std::string prefix = temporary_prefix();
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 2 * kTemporaryNameBytes) return false;
  name.remove_prefix(prefix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether `name` in `folder` is a temporary key a writer left behind: this user's regular file itself,
// never what a link leads to, unwritten for kStaleTemporarySeconds by the clock `now`. A date ahead of the
// clock (it was set back) is not old.
bool is_left_behind(int folder, const char* name, const timespec& now) {
  struct stat info {};
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return false;
  return now.tv_sec - info.st_mtim.tv_sec > kStaleTemporarySeconds;
}

// Removes the temporary keys writers left behind in the key's folder; anything else there, of any name, is
// left alone. unlinkat removes the name itself: should it turn into a link after the check (only this user
// or root could do that in a 0700 folder), the link goes, never what it leads to, and a folder is refused.
// Failures change nothing that matters (a read-only home keeps its leftovers), so none is reported.
void remove_left_behind_temporaries(int folder) {
  const int listing_fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), &::closedir);
  if (!listing) {
    ::close(listing_fd);
    return;
  }
  timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (is_temporary_name(entry->d_name) && is_left_behind(folder, entry->d_name, now)) {
      ::unlinkat(folder, entry->d_name, 0);
    }
  }
}

// A new, empty file beside the key's place (`file` in errors), under a name nobody else uses, created 0600
// and never through a link.
Result<std::pair<OwnedFd, std::string>, std::string> create_temporary(int folder, const std::filesystem::path& file) {
  int error = EEXIST;
  for (int attempt = 0; attempt < kTemporaryNameTries && error == EEXIST; ++attempt) {
    std::array<std::uint8_t, kTemporaryNameBytes> random{};
    auto drawn = sync_proto::random_bytes(random);
    if (!drawn) return fail(std::string(sync_proto::sync_error_text(drawn.error())));
    std::array<char, 2 * kTemporaryNameBytes + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), random.data(), random.size());
    std::string name = temporary_prefix() + hex.data();
    OwnedFd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kKeyMode));
    if (fd.get() >= 0) return std::pair<OwnedFd, std::string>(std::move(fd), std::move(name));
    error = errno;
  }
  return fail(failure_text("write", kFile, file, error));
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
// folder is flushed so that the rename itself survives a crash. A link at the key's place is what the
// rename replaces; the file it led to is never written. `file` names the key's place in errors.
Result<void, std::string> write_identity(int folder, const std::filesystem::path& file,
                                         const sync_proto::IdentityKeys& keys) {
  auto temporary = create_temporary(folder, file);
  if (!temporary) return fail(temporary.error());
  auto& [written, name] = *temporary;
  int error = write_keys(written, keys);
  if (error == 0 && ::renameat(folder, name.c_str(), folder, kIdentityFileName) != 0) error = errno;
  if (error != 0) {
    ::unlinkat(folder, name.c_str(), 0);
    return fail(failure_text("write", kFile, file, error));
  }
  if (::fsync(folder) != 0) return fail(failure_text("write", kFile, file, errno));
  return {};
}

}  // namespace

Result<sync_proto::IdentityKeys, std::string> load_or_create_identity(
    const Result<std::filesystem::path, std::string>& folder) {
  if (!folder) return fail(folder.error());
  // "a/b/" names the folder "a/b", and errors name it so.
  auto where = *folder;
  if (!where.has_filename() && where.has_relative_path()) where = where.parent_path();
  const auto file = where / kIdentityFileName;
  auto opened = open_private_folder(where);
  if (!opened) return fail(opened.error());
  auto existing = read_identity(opened->get(), file);
  if (!existing) return fail(existing.error());
  // Only a folder that gave a key is tidied: whatever a refusal is about stays exactly as it was.
  if (*existing) {
    remove_left_behind_temporaries(opened->get());
    return std::move(**existing);
  }

  auto fresh = sync_proto::generate_identity();
  if (!fresh) return fail(std::string(sync_proto::sync_error_text(fresh.error())));
  auto written = write_identity(opened->get(), file, *fresh);
  if (!written) return fail(written.error());
  remove_left_behind_temporaries(opened->get());
  return std::move(*fresh);
}

}  // namespace dovra::app
