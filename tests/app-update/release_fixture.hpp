// Release material for the update tests: a scratch folder, key pairs without a password and signature
// files of either form made by Debian's minisign command with a release's trusted comment, a certificate
// for 127.0.0.1 made by openssl, and the release server of release_server.py serving a folder over loopback
// HTTPS with it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/child_process.hpp"
#include "sync-proto/encoding.hpp"
#include "update/release.hpp"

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

// The trusted comment a release is signed with, as the README gives it: its version and its file's name.
inline std::string release_comment(const std::string& version, const std::string& file_name) {
  return "version:" + version + " file:" + file_name;
}

// The signature file's text for `file` with this trusted comment.
inline std::string sign_with_comment(const KeyPair& key, const fs::path& file, const std::string& trusted_comment,
                                     SignatureForm form = SignatureForm::Prehashed) {
  const fs::path out = file.string() + ".minisig";
  std::vector<std::string> argv = {"/usr/bin/minisign", "-S", "-s", key.secret_file.string(), "-m", file.string(),
                                   "-x", out.string(), "-t", trusted_comment};
  if (form == SignatureForm::Legacy) argv.push_back("-l");
  EXPECT_EQ(run_program(argv), 0) << "minisign -S";
  return read_text(out);
}

// The signature file's text for `file` as release `version` under the file's own name.
inline std::string sign(const KeyPair& key, const fs::path& file, SignatureForm form = SignatureForm::Prehashed,
                        const std::string& version = "9.0.0") {
  return sign_with_comment(key, file, release_comment(version, file.filename().string()), form);
}

// A certificate for 127.0.0.1, valid for a day, as `name`.pem with its key `name`.key.
inline void make_certificate(const fs::path& folder, const std::string& name) {
  const int status = run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1", "-addext",
                                  "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout",
                                  (folder / (name + ".key")).string(), "-out", (folder / (name + ".pem")).string()});
  EXPECT_EQ(status, 0) << "openssl req";
}

// The feed of one release: `url` is the package's address, `signature` its signature file's text.
inline void write_feed(const fs::path& file, const std::string& version, const std::string& url,
                       const std::string& signature, std::string_view platform) {
  const nlohmann::json feed = {{"version", version},
                               {"notes", "Better."},
                               {"platforms", {{std::string(platform), {{"url", url}, {"signature", signature}}}}}};
  fs::create_directories(file.parent_path());
  write_text(file, feed.dump());
}

// release_server.py over `root` on 127.0.0.1, logging the requests beside that folder.
class ReleaseServer {
 public:
  // `port` 0 lets the server pick a free one.
  ReleaseServer(const fs::path& root, const fs::path& certificate, const fs::path& key, int port = 0)
      : log_(root.string() + ".requests"),
        process_(e2e::Command{"/usr/bin/python3",
                              {DOVRA_SOURCE_DIR "/tests/app-update/release_server.py", root.string(),
                               certificate.string(), key.string(), std::to_string(port), log_.string()},
                              {}}) {
    if (!process_.ok()) return;
    const auto line = process_.out().next(e2e::after(std::chrono::seconds(20)));
    if (line && line->text.starts_with("port ")) origin_ = "https://127.0.0.1:" + line->text.substr(5);
  }

  // False when the server did not report its port in time.
  bool ok() const { return !origin_.empty(); }
  const std::string& origin() const { return origin_; }
  // The paths asked for so far: every request whose answer has been sent, perhaps a few more.
  std::vector<std::string> requests() const {
    std::vector<std::string> paths;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("GET ")) paths.push_back(line.substr(4));
    return paths;
  }

 private:
  fs::path log_;
  e2e::ChildProcess process_;
  std::string origin_;
};

// What every release test starts from: a scratch folder with a certificate and a release key, the old
// program file bin/dovra-remote, and a release server over the folder www/ that trusts nothing else.
struct LocalRelease {
  LocalRelease() {
    const auto& dir = scratch.path();
    make_certificate(dir, "tls");
    key = make_key(dir, "release");
    fs::create_directories(dir / "bin");
    program = dir / "bin/dovra-remote";
    write_text(program, "old program");
    server.emplace(dir / "www", dir / "tls.pem", dir / "tls.key");
  }

  // The source of releases under `base_path` on this server, with its key and certificate.
  ReleaseSource source(const std::string& base_path) const {
    return ReleaseSource{server->origin() + base_path,
                         sync_proto::base64_encode(sync_proto::as_bytes(key.public_text())),
                         (scratch.path() / "tls.pem").string()};
  }

  ScratchFolder scratch;
  KeyPair key;
  fs::path program;
  std::optional<ReleaseServer> server;
};

}  // namespace dovra::update::testing
