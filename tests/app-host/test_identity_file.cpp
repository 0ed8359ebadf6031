// The identity file: where it lives, its permissions, its reuse and its replacement, what it reads through
// the person's links and what it refuses to read or replace (FIFOs, folders, sockets, other users' files,
// links that lead to none of this user's files), a read-only home, and the errors that stop a start, each
// naming the file or folder.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// What is under a folder, by path relative to it.
using Snapshot = std::map<std::string, std::string>;

// Everything under `root` as lstat sees it, links not followed: kind and permissions (in octal), owner,
// and a link's target or a file's size and a hash of its bytes. Equal snapshots mean nothing was created,
// removed, written or re-permissioned.
Snapshot snapshot(const std::filesystem::path& root) {
  Snapshot seen;
  // A folder a case shut to its owner is listed, not entered.
  const auto options = std::filesystem::directory_options::skip_permission_denied;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, options)) {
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

// What one load answered: its error, or the keys it returned; or why the child could not set the load up
// as the case asks (no privileges for it here), when it did not run.
struct Answer {
  std::string error;
  std::vector<std::uint8_t> keys;
  std::string not_run;
};

// Sets up the child for a load: nothing when it is ready, otherwise why it cannot be.
using ChildSetup = std::function<std::optional<std::string>()>;

// Runs one load in a child process, after `prepare` has run there, so that a load that blocks (on a FIFO,
// say) fails the test at the deadline instead of hanging it, and limits, mounts or another user id set for
// the load stay in the child. Nothing when the child did not answer in time.
std::optional<Answer> load_in_child(const std::filesystem::path& folder, const ChildSetup& prepare = {}) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::string said;
    if (auto unable = prepare ? prepare() : std::nullopt) {
      said = "S" + *unable;
    } else {
      auto keys = load_or_create_identity(folder);
      said = keys ? "K" + std::string(keys->bytes().begin(), keys->bytes().end()) : "E" + keys.error();
    }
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
  if (said.empty()) return Answer{"(the child ended without an answer)", {}, {}};
  if (said[0] == 'S') return Answer{"", {}, said.substr(1)};
  if (said[0] == 'E') return Answer{said.substr(1), {}, {}};
  return Answer{"", std::vector<std::uint8_t>(said.begin() + 1, said.end()), {}};
}

std::string unable(const std::string& step) { return step + ": " + std::strerror(errno); }

// Runs the rest of the child as `user`, whom root's mode-bit bypass does not help.
std::optional<std::string> become(uid_t user) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) {
    return unable("cannot run as user " + std::to_string(user));
  }
  return std::nullopt;
}

// Makes `root` read-only for the child alone, as a home on a read-only file system is: a mount namespace of
// its own where `root` is bound onto itself and remounted read-only. The mounts end with the child. Root's
// bypass of mode bits does not reach past a read-only mount, so this holds under root as well.
std::optional<std::string> make_read_only(const std::filesystem::path& root) {
  if (::unshare(CLONE_NEWNS) != 0) return unable("no mount namespace of its own");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return unable("cannot keep mounts private");
  if (::mount(root.c_str(), root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return unable("cannot bind");
  if (::mount(nullptr, root.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return unable("cannot remount read-only");
  }
  return std::nullopt;
}

// Both set-ups in order, the first that cannot be done stopping the child.
ChildSetup both(ChildSetup first, ChildSetup second) {
  if (!first) return second;
  if (!second) return first;
  return [first, second]() -> std::optional<std::string> {
    if (auto not_ready = first()) return not_ready;
    return second();
  };
}

// Gives the owner back every folder under `root` that a case shut, so that it can be emptied.
void open_up(const std::filesystem::path& root) {
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.is_symlink() || !entry.is_directory()) continue;
    ::chmod(entry.path().c_str(), 0700);
    open_up(entry.path());
  }
}

class IdentityFileTest : public ::testing::Test {
 protected:
  ~IdentityFileTest() override { open_up(temp.path()); }

  test::TempFolder temp;
  std::filesystem::path share = temp.path() / "share";
  std::filesystem::path folder = share / config::kIdentifier;
  std::filesystem::path file = folder / kIdentityFileName;

  // The texts a load answers with, about the key and its folder as the test names them.
  std::string file_text(const std::string& how) const { return "the identity file " + file.string() + " " + how; }
  std::string folder_text(const std::string& how) const { return "the identity folder " + folder.string() + " " + how; }

  void make_private_folder() {
    ASSERT_EQ(::mkdir(share.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  }
  void write_file(const std::filesystem::path& path, const std::string& bytes, unsigned mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    std::filesystem::permissions(path, std::filesystem::perms(mode));
  }
  static bool is_root() { return ::geteuid() == 0; }
  // Who runs a load that must not have root's bypass of mode bits.
  static uid_t plain_user() { return is_root() ? kOtherUser : ::geteuid(); }
  // Root can give things to another user only where that user exists: scripts/isolated, started by a user,
  // maps root alone into its namespace.
  bool can_give_away() {
    if (!is_root() || ::chown(temp.path().c_str(), kOtherUser, kOtherUser) != 0) return false;
    return ::chown(temp.path().c_str(), 0, 0) == 0;
  }
  // Empties the temporary folder for the next case of a table; false when the case needs to give something
  // to another user (a case of another user's file, or a load run as a plain user under root) and cannot.
  bool start_case(const char* what, bool needs_root, bool as_plain_user = false) {
    open_up(temp.path());
    for (const auto& entry : std::filesystem::directory_iterator(temp.path())) std::filesystem::remove_all(entry);
    if (!needs_root && !(as_plain_user && is_root())) return true;
    if (can_give_away()) return true;
    std::cout << "[ SKIPPED  ] " << what << ": only root can give something to another user\n";
    return false;
  }
  // Prints why the child could not set the case up; true when it could and the load ran.
  static bool ran(const char* what, const Answer& answer) {
    if (answer.not_run.empty()) return true;
    std::cout << "[ SKIPPED  ] " << what << ": " << answer.not_run << "\n";
    return false;
  }
  void give_everything_to(uid_t user) {
    ASSERT_EQ(::chown(temp.path().c_str(), user, user), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0);
    }
  }
  // The set-up of a load that must not have root's bypass of mode bits: under root, everything so far goes
  // to the plain user, who then runs the load after `in_child`.
  ChildSetup run_as_plain_user(const ChildSetup& in_child) {
    if (!is_root()) return in_child;
    give_everything_to(kOtherUser);
    return both(in_child, [] { return become(kOtherUser); });
  }
  // Runs a case's load in a child after `prepare`, and checks what every case checks: an answer in time, and
  // for a refusal its text and that nothing changed since `before`. The keys when the load gave some, for
  // the case's own checks; nothing when it was refused, could not be set up, or failed.
  std::optional<std::vector<std::uint8_t>> load_case(const char* what, const ChildSetup& prepare,
                                                     const std::optional<std::string>& refusal,
                                                     const Snapshot& before) {
    const auto answer = load_in_child(folder, prepare);
    if (!answer) {
      ADD_FAILURE() << "no answer within " << kAnswerDeadline.count() << " s";
      return std::nullopt;
    }
    if (!ran(what, *answer)) return std::nullopt;
    if (refusal) {
      EXPECT_EQ(answer->error, *refusal);
      EXPECT_EQ(snapshot(temp.path()), before) << "something was touched";
      return std::nullopt;
    }
    if (!answer->error.empty()) {
      ADD_FAILURE() << "refused: " << answer->error;
      return std::nullopt;
    }
    return answer->keys;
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

TEST_F(IdentityFileTest, FailuresStopWithTheSystemsTextAndThePlace) {
  // A plain file where a folder above the application's own should be.
  std::ofstream(temp.path() / "plain") << "x";
  const auto below_plain = temp.path() / "plain" / "sub";
  auto no_folder = load_or_create_identity(below_plain);
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), "cannot open the identity folder " + below_plain.string() + ": Not a directory");

  EXPECT_EQ(load_or_create_identity(fail(std::string("no data folder here"))).error(), "no data folder here");
}

TEST_F(IdentityFileTest, TheKeyIsReadThroughTheUsersLinksAndOnlyTheUsersRegularFileIsReadOrReplaced) {
  const std::string kept_key(64, 'K');
  struct Case {
    const char* what;
    std::function<void()> place;  // puts it at the key's place
    std::optional<std::string> refusal;
    std::optional<std::string> keys;  // the keys a load must give back when it keeps them, leaving all as it was
    bool needs_root = false;
    // Root reads every file, so under root the load runs as another user, who is given everything.
    bool as_plain_user = false;
    ChildSetup in_child = {};
  };
  const auto outside = temp.path() / "notes.txt";
  const auto elsewhere = temp.path() / "keys";
  const auto read_only_home = [this] { return make_read_only(temp.path()); };
  const auto widen = [&] {
    ASSERT_EQ(::chmod(share.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  };
  const Case cases[] = {
      {"a link to the person's key",
       [&] {
         write_file(elsewhere / "mine.key", kept_key, 0600);
         std::filesystem::create_symlink(elsewhere / "mine.key", file);
       },
       std::nullopt, kept_key},
      {"a link to a file of another length", [&] { std::filesystem::create_symlink(outside, file); }, std::nullopt,
       std::nullopt},
      {"a dangling link", [&] { std::filesystem::create_symlink(elsewhere / "gone.key", file); },
       file_text("is a link that cannot be followed: No such file or directory"), std::nullopt},
      {"a link to a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo((elsewhere / "pipe").c_str(), 0600), 0);
         std::filesystem::create_symlink(elsewhere / "pipe", file);
       },
       file_text("is not a regular file"), std::nullopt},
      {"a link to a folder", [&] { std::filesystem::create_symlink(elsewhere, file); }, file_text("is not a regular file"),
       std::nullopt},
      {"a link to another user's key",
       [&] {
         write_file(elsewhere / "theirs.key", kept_key, 0600);
         ASSERT_EQ(::chown((elsewhere / "theirs.key").c_str(), kOtherUser, kOtherUser), 0);
         std::filesystem::create_symlink(elsewhere / "theirs.key", file);
       },
       file_text("belongs to another user"), std::nullopt, true},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, file_text("is not a regular file"), std::nullopt},
      {"a folder", [&] { ASSERT_EQ(::mkdir(file.c_str(), 0700), 0); }, file_text("is not a regular file"), std::nullopt},
      {"a socket",
       [&] {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, file.c_str(), sizeof address.sun_path - 1);
         const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
         EXPECT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(socket);
       },
       file_text("is not a regular file"), std::nullopt},
      {"another user's key",
       [&] {
         write_file(file, kept_key, 0600);
         ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
       },
       file_text("belongs to another user"), std::nullopt, true},
      {"a file of another length", [&] { write_file(file, "short", 0644); }, std::nullopt, std::nullopt},
      {"a file nobody may read", [&] { write_file(file, kept_key, 0000); }, std::nullopt, std::nullopt, false, true},
      {"this user's key", [&] { write_file(file, kept_key, 0600); }, std::nullopt, kept_key},
      // The modes cannot be narrowed there, and the key is no less the person's for it.
      {"a key wider than the owner's on a read-only home",
       [&] {
         write_file(file, kept_key, 0644);
         widen();
       },
       std::nullopt, kept_key, false, false, read_only_home},
      {"a file of another length on a read-only home", [&] { write_file(file, "short", 0600); },
       "cannot write the identity file " + file.string() + ": Read-only file system", std::nullopt, false, false,
       read_only_home},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!start_case(c.what, c.needs_root, c.as_plain_user)) continue;
    make_private_folder();
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    write_file(outside, std::string(1900, 'n'), 0640);
    c.place();
    const ChildSetup prepare = c.as_plain_user ? run_as_plain_user(c.in_child) : c.in_child;
    const auto before = snapshot(temp.path());

    const auto keys = load_case(c.what, prepare, c.refusal, before);

    if (!keys) continue;
    auto after = snapshot(temp.path());
    EXPECT_EQ(keys->size(), 64u);
    if (c.keys) {
      EXPECT_EQ(std::string(keys->begin(), keys->end()), *c.keys);
      EXPECT_EQ(after, before) << "a key that is kept stays as it was, and so does any link to it";
      continue;
    }
    // A new key took the key's place itself, a link there included, never what a link led to.
    struct stat placed {};
    ASSERT_EQ(::lstat(file.c_str(), &placed), 0);
    EXPECT_TRUE(S_ISREG(placed.st_mode));
    EXPECT_EQ(placed.st_mode & 0777u, 0600u);
    EXPECT_EQ(read_all(file), *keys);
    // Only the key changed: no temporary is left beside it, nothing else was written.
    const auto key = file.lexically_relative(temp.path()).string();
    after.erase(key);
    auto expected = before;
    expected.erase(key);
    EXPECT_EQ(after, expected);
  }
}

TEST_F(IdentityFileTest, TheFolderIsFollowedToTheUsersOwnFolderAndTroubleNamesIt) {
  const auto elsewhere = temp.path() / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> place;  // puts it at the folder's place, after everything went to the plain user
    std::optional<std::string> refusal;
    bool needs_root = false;
    // Root opens and writes every folder, so under root the load runs as another user, given everything.
    bool as_plain_user = false;
    ChildSetup in_child = {};
  };
  const Case cases[] = {
      {"a link to a folder of this user's", [&] { std::filesystem::create_symlink(elsewhere, folder); }, std::nullopt},
      {"a link to another user's folder",
       [&] {
         ASSERT_EQ(::chown(elsewhere.c_str(), kOtherUser, kOtherUser), 0);
         std::filesystem::create_symlink(elsewhere, folder);
       },
       folder_text("belongs to another user"), true},
      {"a dangling link", [&] { std::filesystem::create_symlink(temp.path() / "gone", folder); },
       "cannot open the identity folder " + folder.string() + ": No such file or directory"},
      {"a plain file", [&] { write_file(folder, "x", 0600); }, folder_text("is not a folder")},
      {"another user's folder",
       [&] {
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
       },
       folder_text("belongs to another user"), true},
      {"a folder of this user's that nobody may open",
       [&] {
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         ASSERT_EQ(::chown(folder.c_str(), plain_user(), plain_user()), 0);
         ASSERT_EQ(::chmod(folder.c_str(), 0000), 0);
       },
       "cannot open the identity folder " + folder.string() + ": Permission denied", false, true},
      {"no folder yet, in a folder of root's",
       [&] {
         ASSERT_EQ(::chown(share.c_str(), 0, 0), 0);
         ASSERT_EQ(::chmod(share.c_str(), 0755), 0);
       },
       "cannot create the identity folder " + folder.string() + ": Permission denied", true, true},
      {"no folder yet, nor the one above it, in a folder of root's",
       [&] {
         std::filesystem::remove(share);
         ASSERT_EQ(::chown(temp.path().c_str(), 0, 0), 0);
         ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
       },
       "cannot create the folder " + share.string() + ": Permission denied", true, true},
      {"no folder yet, on a read-only home", [] {},
       "cannot create the identity folder " + folder.string() + ": Read-only file system", false, false,
       [this] { return make_read_only(temp.path()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!start_case(c.what, c.needs_root, c.as_plain_user)) continue;
    ASSERT_EQ(::mkdir(share.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    const ChildSetup prepare = c.as_plain_user ? run_as_plain_user(c.in_child) : c.in_child;
    c.place();
    const auto before = snapshot(temp.path());

    const auto keys = load_case(c.what, prepare, c.refusal, before);

    if (!keys) continue;
    auto after = snapshot(temp.path());
    // The key went into the folder the link leads to, and nothing else changed: the link is still there.
    EXPECT_EQ(read_all(file), *keys);
    const auto key = (elsewhere / kIdentityFileName).lexically_relative(temp.path()).string();
    EXPECT_EQ(after.erase(key), 1u);
    EXPECT_EQ(after, before);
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
  struct Case {
    const char* what;
    std::optional<std::string> old;  // a content the load replaces; nothing means there was no key yet
    bool through_link = false;       // the old content is reached through a link at the key's place
  };
  const Case cases[] = {{"a short key", "old"}, {"no key yet", std::nullopt}, {"a short key behind a link", "old", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_case(c.what, false);
    make_private_folder();
    const auto target = c.through_link ? temp.path() / "old.key" : file;
    if (c.old) write_file(target, *c.old, 0600);
    if (c.through_link) std::filesystem::create_symlink(target, file);
    const auto before = snapshot(temp.path());

    // The file system takes half a key, then refuses the rest, as a full disk would.
    const auto answer = load_in_child(folder, []() -> std::optional<std::string> {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit half_a_key{32, 32};
      if (::setrlimit(RLIMIT_FSIZE, &half_a_key) != 0) return unable("cannot limit the file size");
      return std::nullopt;
    });

    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error, "cannot write the identity file " + file.string() + ": File too large");
    EXPECT_EQ(snapshot(temp.path()), before);
  }
}

// A writer that dies between creating its temporary key and renaming it leaves the temporary behind; a later
// load removes it. Only that: nothing of another name, kind or owner, nothing through a link, and nothing
// another instance may be writing this instant.
TEST_F(IdentityFileTest, TemporariesAWriterLeftBehindAreRemovedAndNothingElse) {
  using std::chrono::minutes;
  const std::string ours = "." + std::string(kIdentityFileName) + ".0123456789abcdef";
  const auto elsewhere = temp.path() / "elsewhere.key";
  const auto regular = [this](const std::filesystem::path& path) { write_file(path, std::string(64, 'T'), 0600); };
  struct Case {
    const char* what;
    std::string name;  // in the key's folder
    std::function<void(const std::filesystem::path&)> place;
    minutes age;  // since it was last written; ahead of the clock when negative
    bool removed;
    bool with_key = true;  // a key to read is there; otherwise the load writes one
    bool needs_root = false;
    ChildSetup in_child = {};
  };
  const Case cases[] = {
      {"left an hour ago beside a key", ours, regular, minutes(60), true},
      {"left an hour ago where no key is yet", ours, regular, minutes(60), true, false},
      {"being written by another instance starting now", ours, regular, minutes(0), false},
      {"written nine minutes ago", ours, regular, minutes(9), false},
      {"dated ahead of the clock", ours, regular, minutes(-60), false},
      {"the key's own name without the dot", std::string(kIdentityFileName) + ".0123456789abcdef", regular,
       minutes(60), false},
      {"capital letters in the random part", "." + std::string(kIdentityFileName) + ".0123456789ABCDEF", regular,
       minutes(60), false},
      {"a random part one short", ours.substr(0, ours.size() - 1), regular, minutes(60), false},
      {"a random part one long", ours + "0", regular, minutes(60), false},
      {"a random part that is not hex", ours.substr(0, ours.size() - 1) + "g", regular, minutes(60), false},
      {"another file's temporary", ".notes.txt.0123456789abcdef", regular, minutes(60), false},
      {"a link by our name to an old file of this user's", ours,
       [&](const std::filesystem::path& path) {
         regular(elsewhere);
         std::filesystem::create_symlink(elsewhere, path);
       },
       minutes(60), false},
      {"a folder by our name", ours,
       [](const std::filesystem::path& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, minutes(60), false},
      {"a FIFO by our name", ours,
       [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, minutes(60), false},
      {"another user's file by our name", ours,
       [&](const std::filesystem::path& path) {
         regular(path);
         ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
       },
       minutes(60), false, true, true},
      {"left an hour ago on a read-only home", ours, regular, minutes(60), false, true, false,
       [this] { return make_read_only(temp.path()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!start_case(c.what, c.needs_root)) continue;
    make_private_folder();
    if (c.with_key) write_file(file, std::string(64, 'K'), 0600);
    const auto placed = folder / c.name;
    c.place(placed);
    const timespec written{::time(nullptr) - std::chrono::seconds(c.age).count(), 0};
    const timespec times[2] = {written, written};
    ASSERT_EQ(::utimensat(AT_FDCWD, placed.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    auto expected = snapshot(temp.path());

    const auto answer = load_in_child(folder, c.in_child);

    ASSERT_TRUE(answer) << "no answer within " << kAnswerDeadline.count() << " s";
    if (!ran(c.what, *answer)) continue;
    EXPECT_EQ(answer->error, "");
    // Everything is as it was but the key, which a load with no key wrote, and what was removed.
    const auto key = file.lexically_relative(temp.path()).string();
    auto after = snapshot(temp.path());
    EXPECT_EQ(after.erase(key), 1u);
    expected.erase(key);
    if (c.removed) {
      EXPECT_EQ(expected.erase(placed.lexically_relative(temp.path()).string()), 1u);
    }
    EXPECT_EQ(after, expected);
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
