// The staged file and the one-step replacement of the program.
#include "update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace dovra::update {
namespace {

constexpr std::string_view kNotInstalled = ", so the update was not installed.";

std::string system_text(int error) { return std::strerror(error); }

// The process's own argument list as the kernel kept it.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

}  // namespace

Result<std::filesystem::path, std::string> running_program() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("The running program cannot be found: " + error.message());
  return path;
}

Result<StagedPackage, std::string> StagedPackage::create_beside(const std::filesystem::path& program) {
  const auto folder = program.parent_path();
  std::string pattern = (folder / ".dovra-remote-update-XXXXXX").string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == EACCES || error == EPERM || error == EROFS) {
      return fail("The program folder " + folder.string() + " cannot be written by this user" +
                  std::string(kNotInstalled));
    }
    return fail("The update cannot be saved in " + folder.string() + ": " + system_text(error));
  }
  return StagedPackage(std::filesystem::path(pattern), fd);
}

StagedPackage::StagedPackage(StagedPackage&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), installed_(other.installed_) {
  other.fd_ = -1;
  other.installed_ = true;  // the moved-from object owns no file
}

StagedPackage::~StagedPackage() {
  if (fd_ >= 0) ::close(fd_);
  if (!installed_) ::unlink(path_.c_str());
}

Result<void, std::string> StagedPackage::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return fail("The update cannot be saved: " + system_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void, std::string> StagedPackage::install_over(const std::filesystem::path& program) {
  if (::fchmod(fd_, 0755) != 0 || ::fsync(fd_) != 0) {
    return fail("The update cannot be made ready: " + system_text(errno));
  }
  // Closed before it becomes the program: the system refuses to start a file that is open for writing.
  ::close(fd_);
  fd_ = -1;
  if (::rename(path_.c_str(), program.c_str()) != 0) {
    return fail("The update cannot replace " + program.string() + ": " + system_text(errno));
  }
  installed_ = true;
  // The rename is only durable once the folder's entry is on disk; a failure here changes nothing now.
  const int folder = ::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

std::string restart_program(const std::filesystem::path& program, std::vector<std::string> args) {
  if (args.empty()) args = own_arguments();
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // What the program wrote must reach its readers before the image is replaced. Only the output streams:
  // flushing all would wait for the lock of standard input, which a reading thread may hold for ever.
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(program.c_str(), argv.data());
  return "The program cannot restart: " + system_text(errno);
}

}  // namespace dovra::update
