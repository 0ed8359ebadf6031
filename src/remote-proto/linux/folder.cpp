// The receive folder over POSIX calls: exclusive creation with O_EXCL, positioned writes, renames that
// never replace (renameat2 with RENAME_NOREPLACE, or a hard link where the file system lacks that flag),
// and deletion of a created name only while it still holds the created file.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "remote-proto/folder.hpp"
#include "remote-proto/os_error.hpp"

namespace dovra::remote_proto {
namespace {

namespace fs = std::filesystem;

// The file and the folder it was created in, both held open: the name is deleted in that folder even when
// the folder's path has changed meanwhile.
class PosixFile final : public OpenFile {
 public:
  PosixFile(int fd, int folder, std::string name) : fd_(fd), folder_(folder), name_(std::move(name)) {}
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  ~PosixFile() override {
    ::close(fd_);
    ::close(folder_);
  }

  Result<void, std::string> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    std::size_t written = 0;
    while (written < data.size()) {
      const auto at = static_cast<off_t>(offset + written);
      const ssize_t count = ::pwrite(fd_, data.data() + written, data.size() - written, at);
      if (count < 0) {
        if (errno == EINTR) {
          continue;
        }
        return fail(os::error_text(errno));
      }
      written += static_cast<std::size_t>(count);
    }
    return {};
  }

  // The same device and inode under the name as in the open file: the name is still ours. Another program
  // can still swap the name between the check and the unlink; nothing closes that gap for a name.
  void remove_own_name() override {
    struct stat own {};
    struct stat named {};
    if (::fstat(fd_, &own) != 0 || ::fstatat(folder_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (own.st_dev != named.st_dev || own.st_ino != named.st_ino) return;
    ::unlinkat(folder_, name_.c_str(), 0);
  }

 private:
  int fd_;
  int folder_;
  std::string name_;
};

FolderError folder_error(int error) { return {error == EEXIST, os::error_text(error)}; }

// A file system that cannot rename without replacing answers EINVAL (a kernel without renameat2, ENOSYS);
// a hard link gives the same promise there, as it fails when the name exists, and the old name is dropped
// once the new one holds the file.
int rename_without_replacing(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return errno;
  }
  if (::link(from, to) != 0) {
    return errno;
  }
  ::unlink(from);
  return 0;
}

class PosixFolder final : public ReceiveFolder {
 public:
  explicit PosixFolder(fs::path path) : path_(std::move(path)) {}

  const fs::path& path() const override { return path_; }

  Result<void, std::string> create() override {
    std::error_code error;
    fs::create_directories(path_, error);
    if (error) {
      return fail(os::error_text(error));
    }
    return {};
  }

  bool taken(const std::string& name) const override {
    struct stat info {};
    return ::lstat((path_ / name).c_str(), &info) == 0;
  }

  Result<std::unique_ptr<OpenFile>, FolderError> create_new(const std::string& name) override {
    const int folder = ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
      return fail(folder_error(errno));
    }
    // O_EXCL also refuses a link under the name, dangling or not, so nothing outside the folder is created.
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      const int error = errno;
      ::close(folder);
      return fail(folder_error(error));
    }
    return std::unique_ptr<OpenFile>(std::make_unique<PosixFile>(fd, folder, name));
  }

  Result<void, FolderError> rename_new(const std::string& from, const std::string& to) override {
    if (const int error = rename_without_replacing((path_ / from).c_str(), (path_ / to).c_str()); error != 0) {
      return fail(folder_error(error));
    }
    return {};
  }

 private:
  fs::path path_;
};

}  // namespace

std::shared_ptr<ReceiveFolder> open_receive_folder(fs::path path) {
  return std::make_shared<PosixFolder>(std::move(path));
}

}  // namespace dovra::remote_proto
