// The identity file: where it lives, its permissions, its reuse and its replacement, what it refuses to
// read or replace (links, FIFOs, folders, sockets, other users' files), and the errors that stop a start.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app-host/host_fixture.hpp"
#include "app/config.hpp"
#include "app/host/identity_file.hpp"
#include "app/host/local_data.hpp"

namespace dovra::app {
namespace {

std::vector<std::uint8_t> read_all(const std::filesystem::path& file) {
  std::vector<std::uint8_t> bytes(std::filesystem::file_size(file));
  std::ifstream in(file, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777u;
}

// Any user but the one running the tests; "nobody" exists on every Debian system.
constexpr uid_t kOtherUser = 65534;
// A load is a handful of file calls; only one that blocks comes anywhere near this.
constexpr std::chrono::seconds kAnswerDeadline{10};

// Everything under `root` as lstat sees it, links not followed: kind and permissions (in octal), owner,
// and a link's target or a file's size and a hash of its bytes. Equal snapshots mean nothing was created,
// removed, written or re-permissioned.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> seen;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    std::ostringstream what;
    what << std::oct << info.st_mode << std::dec << " uid " << info.st_uid;
    if (S_ISLNK(info.st_mode)) what << " -> " << std::filesystem::read_symlink(entry.path()).string();
    if (S_ISREG(info.st_mode)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      what << " " << bytes.size() << " bytes #" << std::hash<std::string>{}(bytes);
    }
    seen[entry.path().lexically_relative(root).string()] = what.str();
  }
  return seen;
}

// What one load answered: its error, or the keys it returned.
struct Answer {
  std::string error;
  std::vector<std::uint8_t> keys;
};

// Runs one load in a child process, after `prepare` has run there, so that a load that blocks (on a FIFO,
// say) fails the test at the deadline instead of hanging it, and limits or another user id set for the
// load stay in the child. Nothing when the child did not answer in time.
std::optional<Answer> load_in_child(const std::filesystem::path& folder, const std::function<void()>& prepare = {}) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    if (prepare) prepare();
    auto keys = load_or_create_identity(folder);
    std::string said = keys ? "K" + std::string(keys->bytes().begin(), keys->bytes().end()) : "E" + keys.error();
    [[maybe_unused]] auto ignored = ::write(pipe_ends[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string said;
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
  while (!answered) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{pipe_ends[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    const ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (n <= 0) answered = true;
    if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_ends[0]);
  if (!answered) ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (!answered) return std::nullopt;
  if (said.empty()) return Answer{"(the child ended without an answer)", {}};
  if (said[0] == 'E') return Answer{said.substr(1), {}};
  return Answer{"", std::vector<std::uint8_t>(said.begin() + 1, said.end())};
}

void become(uid_t user) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(1);
}

class IdentityFileTest : public ::testing::Test {
 protected:
  test::TempFolder temp;
  std::filesystem::path folder = temp.path() / "share" / config::kIdentifier;
  std::filesystem::path file = folder / kIdentityFileName;

  void make_private_folder() {
    ASSERT_EQ(::mkdir((temp.path() / "share").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  }
  void write_file(const std::filesystem::path& path, const std::string& bytes, unsigned mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    std::filesystem::permissions(path, std::filesystem::perms(mode));
  }
  // Empties the temporary folder for the next case of a table; false when the case needs root and this
  // is not root, as only root can give a file or folder to another user.
  bool start_case(const char* what, bool needs_root) {
    for (const auto& entry : std::filesystem::directory_iterator(temp.path())) std::filesystem::remove_all(entry);
    if (!needs_root || ::geteuid() == 0) return true;
    std::cout << "[ SKIPPED  ] " << what << ": only root can give something to another user\n";
    return false;
  }
  void give_everything_to(uid_t user) {
    ASSERT_EQ(::chown(temp.path().c_str(), user, user), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0);
    }
  }
};

TEST_F(IdentityFileTest, FirstUseCreatesAPrivateFolderAndFileThatLaterUsesRead) {
  auto first = load_or_create_identity(folder);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(mode_of(temp.path() / "share"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  const auto stored = read_all(file);
  ASSERT_EQ(stored.size(), 64u);
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), first->bytes().begin()));

  auto second = load_or_create_identity(folder);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(std::equal(second->bytes().begin(), second->bytes().end(), first->bytes().begin()));
}

TEST_F(IdentityFileTest, FileOfAnotherLengthIsReplacedAndMadePrivate) {
  for (std::size_t size : {0u, 63u, 65u, 4096u}) {
    SCOPED_TRACE(size);
    std::filesystem::create_directories(folder);
    const std::string old(size, 'k');
    std::ofstream(file, std::ios::binary | std::ios::trunc) << old;
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    auto keys = load_or_create_identity(folder);
    ASSERT_TRUE(keys.ok()) << keys.error();
    const auto stored = read_all(file);
    ASSERT_EQ(stored.size(), 64u);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), keys->bytes().begin()));
    EXPECT_EQ(mode_of(file), 0600u);
  }
}

TEST_F(IdentityFileTest, FailuresStopWithTheSystemsText) {
  // A plain file where a folder above the application's own should be.
  std::ofstream(temp.path() / "plain") << "x";
  auto no_folder = load_or_create_identity(temp.path() / "plain" / "sub");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), "Not a directory");

  EXPECT_EQ(load_or_create_identity(fail(std::string("no data folder here"))).error(), "no data folder here");
}

TEST_F(IdentityFileTest, OnlyThisUsersRegularFileIsReadOrReplaced) {
  const std::string kept_key(64, 'K');
  struct Case {
    const char* what;
    std::function<void()> place;  // puts it at the key's place
    std::optional<std::string> refusal;
    std::optional<std::string> keys;  // the keys a load must give back, when they are known beforehand
    bool needs_root = false;
    // Root reads every file, so under root the load runs as another user, who is given everything.
    bool as_plain_user = false;
  };
  const auto outside = temp.path() / "notes.txt";
  const Case cases[] = {
      {"a link to another of the person's files", [&] { std::filesystem::create_symlink(outside, file); },
       "the identity file is not a regular file", std::nullopt},
      {"a dangling link",
       [&] { std::filesystem::create_symlink(temp.path() / "elsewhere.key", file); },
       "the identity file is not a regular file", std::nullopt},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "the identity file is not a regular file", std::nullopt},
      {"a folder", [&] { ASSERT_EQ(::mkdir(file.c_str(), 0700), 0); }, "the identity file is not a regular file", std::nullopt},
      {"a socket",
       [&] {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, file.c_str(), sizeof address.sun_path - 1);
         const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
         EXPECT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(socket);
       },
       "the identity file is not a regular file", std::nullopt},
      {"another user's key",
       [&] {
         write_file(file, kept_key, 0600);
         ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
       },
       "the identity file belongs to another user", std::nullopt, true},
      {"a file of another length", [&] { write_file(file, "short", 0644); }, std::nullopt, std::nullopt},
      {"a file nobody may read", [&] { write_file(file, kept_key, 0000); }, std::nullopt, std::nullopt, false, true},
      {"this user's key", [&] { write_file(file, kept_key, 0600); }, std::nullopt, kept_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!start_case(c.what, c.needs_root)) continue;
    make_private_folder();
    write_file(outside, std::string(1900, 'n'), 0640);
    c.place();
    std::function<void()> prepare;
    if (c.as_plain_user && ::geteuid() == 0) {
      give_everything_to(kOtherUser);
      prepare = [] { become(kOtherUser); };
    }
    const auto before = snapshot(temp.path());

    const auto answer = load_in_child(folder, prepare);

    if (!answer) {
      ADD_FAILURE() << "no answer within " << kAnswerDeadline.count() << " s";
      continue;
    }
    auto after = snapshot(temp.path());
    if (c.refusal) {
      EXPECT_EQ(answer->error, *c.refusal);
      EXPECT_EQ(after, before) << "something was touched";
      continue;
    }
    if (!answer->error.empty()) {
      ADD_FAILURE() << "refused: " << answer->error;
      continue;
    }
    const auto stored = read_all(file);
    EXPECT_EQ(stored, answer->keys);
    EXPECT_EQ(stored.size(), 64u);
    if (c.keys) {
      EXPECT_EQ(std::string(stored.begin(), stored.end()), *c.keys);
    }
    EXPECT_EQ(mode_of(file), 0600u);
    // Only the key changed: no temporary is left beside it, nothing else was written.
    const auto key = file.lexically_relative(temp.path()).string();
    after.erase(key);
    auto expected = before;
    expected.erase(key);
    EXPECT_EQ(after, expected);
  }
}

TEST_F(IdentityFileTest, OnlyThisUsersOwnFolderIsUsed) {
  const auto elsewhere = temp.path() / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> place;  // puts it at the folder's place
    std::string refusal;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"a link to another folder", [&] { std::filesystem::create_symlink(elsewhere, folder); },
       "the identity folder is a link or not a folder"},
      {"a dangling link", [&] { std::filesystem::create_symlink(temp.path() / "gone", folder); },
       "the identity folder is a link or not a folder"},
      {"a plain file", [&] { write_file(folder, "x", 0600); }, "the identity folder is a link or not a folder"},
      {"another user's folder",
       [&] {
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
       },
       "the identity folder belongs to another user", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!start_case(c.what, c.needs_root)) continue;
    ASSERT_EQ(::mkdir((temp.path() / "share").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    c.place();
    const auto before = snapshot(temp.path());

    const auto answer = load_in_child(folder);

    ASSERT_TRUE(answer) << "no answer within " << kAnswerDeadline.count() << " s";
    EXPECT_EQ(answer->error, c.refusal);
    EXPECT_EQ(snapshot(temp.path()), before) << "something was touched";
  }
}

TEST_F(IdentityFileTest, WiderFolderAndKeyAreNarrowedToTheOwner) {
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(temp.path() / "share", std::filesystem::perms(0755));
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  const std::string key(64, 'K');
  write_file(file, key, 0644);

  auto keys = load_or_create_identity(folder);

  ASSERT_TRUE(keys.ok()) << keys.error();
  EXPECT_EQ(std::string(keys->bytes().begin(), keys->bytes().end()), key);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  // A folder above the application's own is the person's, and stays as they made it.
  EXPECT_EQ(mode_of(temp.path() / "share"), 0755u);
}

TEST_F(IdentityFileTest, AFailedWriteLeavesWhatWasThereAndNoTemporary) {
  // The old content is one the load replaces; nothing means there was no key yet.
  const std::optional<std::string> olds[] = {"old", std::nullopt};
  for (const auto& old : olds) {
    SCOPED_TRACE(old.value_or("no key yet"));
    std::filesystem::remove_all(temp.path() / "share");
    make_private_folder();
    if (old) write_file(file, *old, 0600);
    const auto before = snapshot(temp.path());

    // The file system takes half a key, then refuses the rest, as a full disk would.
    const auto answer = load_in_child(folder, [] {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit half_a_key{32, 32};
      ::setrlimit(RLIMIT_FSIZE, &half_a_key);
    });

    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error, "File too large");
    EXPECT_EQ(snapshot(temp.path()), before);
  }
}

TEST(LocalDataFolder, FollowsTheXdgRules) {
  struct Case {
    std::optional<std::string> data_home;
    std::string expected;
  };
  const Case cases[] = {
      {"/data/home", "/data/home/com.dovrateam.dovraremote"},
      {std::nullopt, "/home/tester/.local/share/com.dovrateam.dovraremote"},
      {"", "/home/tester/.local/share/com.dovrateam.dovraremote"},
      {"relative/path", "/home/tester/.local/share/com.dovrateam.dovraremote"},
  };
  test::ScopedEnv home("HOME", "/home/tester");
  for (const auto& c : cases) {
    test::ScopedEnv data("XDG_DATA_HOME", c.data_home);
    auto folder = default_local_data_dir();
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(folder->string(), c.expected);
  }
}

}  // namespace
}  // namespace dovra::app
