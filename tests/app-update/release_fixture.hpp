// Release material made by Debian's minisign command for the updater's tests: a scratch folder, key pairs
// without a password and signature files of either form.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace dovra::update::testing {

namespace fs = std::filesystem;

// Runs a program with its output discarded; its exit status, or -1 when it could not start.
inline int run_program(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "dovra-update-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct KeyPair {
  fs::path public_file;
  fs::path secret_file;
  std::string public_text() const { return read_text(public_file); }
};

inline KeyPair make_key(const fs::path& folder, const std::string& name) {
  KeyPair pair{folder / (name + ".pub"), folder / (name + ".key")};
  const int status = run_program({"/usr/bin/minisign", "-G", "-W", "-f", "-p", pair.public_file.string(), "-s",
                                  pair.secret_file.string()});
  EXPECT_EQ(status, 0) << "minisign -G";
  return pair;
}

enum class SignatureForm { Prehashed, Legacy };

// The signature file's text for `file`.
inline std::string sign(const KeyPair& key, const fs::path& file, SignatureForm form = SignatureForm::Prehashed,
                        const std::string& trusted_comment = "release 9.0.0") {
  const fs::path out = file.string() + ".minisig";
  std::vector<std::string> argv = {"/usr/bin/minisign", "-S", "-s", key.secret_file.string(), "-m", file.string(),
                                   "-x", out.string(), "-t", trusted_comment};
  if (form == SignatureForm::Legacy) argv.push_back("-l");
  EXPECT_EQ(run_program(argv), 0) << "minisign -S";
  return read_text(out);
}

}  // namespace dovra::update::testing
