// Received files on the real file system: free names, the receiver's whole life in a temporary folder, the
// folder's exclusive creation and renames that never replace, its errors, and finding the Downloads
// folder from the desktop's folder settings under a private home folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "remote-proto/files.hpp"
#include "remote-proto/folder.hpp"
#include "sync-proto/encoding.hpp"

namespace dovra::remote_proto {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class TempFolder : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dovra-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void touch(const std::string& name, std::string_view content = {}) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  static std::string read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
  }

  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  fs::path dir_;
};

using UniquePath = TempFolder;

TEST_F(UniquePath, InsertsTheFirstFreeNumberBeforeTheLastExtension) {
  struct Case {
    std::vector<std::string> existing;  // a trailing "/" makes a folder, a leading "@" a dangling link
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "a.txt", "a.txt"},
      {{"a.txt"}, "a.txt", "a (2).txt"},
      {{"a.txt", "a (2).txt", "a (4).txt"}, "a.txt", "a (3).txt"},
      {{"backup.tar.gz"}, "backup.tar.gz", "backup.tar (2).gz"},
      {{"name."}, "name.", "name (2)."},
      {{".profile"}, ".profile", ".profile (2)"},
      {{"README"}, "README", "README (2)"},
      {{"d/"}, "d", "d (2)"},
      {{"@gone"}, "gone", "gone (2)"},
      // A partial file alone does not take a name here: finishing checks only finished files.
      {{".x.part"}, "x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : c.existing) {
      if (entry.ends_with('/')) {
        fs::create_directory(dir_ / entry);
      } else if (entry.starts_with('@')) {
        fs::create_symlink(dir_ / "missing-target", dir_ / entry.substr(1));
      } else {
        touch(entry);
      }
    }
    EXPECT_EQ(unique_path(*open_receive_folder(dir_), c.name), dir_ / c.expected);
    for (const auto& entry : fs::directory_iterator(dir_)) {
      fs::remove_all(entry.path());
    }
  }
}

TEST_F(UniquePath, FallsBackToTheProcessIdWhenAllNumbersAreTaken) {
  touch("n.log");
  for (int n = 2; n <= 9999; ++n) {
    touch("n (" + std::to_string(n) + ").log");
  }
  EXPECT_EQ(unique_path(*open_receive_folder(dir_), "n.log"), dir_ / ("n (" + std::to_string(getpid()) + ").log"));
}

using FileReceiving = TempFolder;

Result<void, std::string> write_text(FileReceiver& receiver, std::string_view text) {
  return write_chunk(receiver, sync_proto::as_bytes(text));
}

TEST_F(FileReceiving, AcceptsUpToFourGibibytes) {
  auto largest = begin_receive(open_receive_folder(dir_), "big.bin", 4294967296);
  ASSERT_TRUE(largest.ok()) << largest.error();
  EXPECT_TRUE(fs::exists(largest->part_path()));
  cancel_receive(std::move(largest).value());

  const fs::path missing = dir_ / "not-created";
  auto refused = begin_receive(open_receive_folder(missing), "big.bin", 4294967297);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the file is larger than 4 GB");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(entries(), 0u);
}

TEST_F(FileReceiving, WritesThroughAPartialFileUpToTheAnnouncedSize) {
  auto receiver = begin_receive(open_receive_folder(dir_), "../inbox/report.txt", 6);
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  EXPECT_EQ(receiver->final_path(), dir_ / "report.txt");
  EXPECT_EQ(receiver->part_path(), dir_ / ".report.txt.part");

  ASSERT_TRUE(write_text(*receiver, "abc").ok());
  ASSERT_TRUE(write_text(*receiver, "def").ok());
  const auto over = write_text(*receiver, "g");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "more data than the file's size");
  EXPECT_EQ(receiver->received(), 6u);
  EXPECT_EQ(read(receiver->part_path()), "abcdef");
  EXPECT_FALSE(fs::exists(dir_ / "report.txt"));

  const auto saved = finish_receive(std::move(receiver).value());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, dir_ / "report.txt");
  EXPECT_EQ(read(*saved), "abcdef");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileReceiving, CreatesMissingFoldersAndTakesEmptyFiles) {
  auto receiver = begin_receive(open_receive_folder(dir_ / "a" / "b"), "empty", 0);
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  const auto saved = finish_receive(std::move(receiver).value());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, dir_ / "a" / "b" / "empty");
  EXPECT_EQ(fs::file_size(*saved), 0u);
}

TEST_F(FileReceiving, IncompleteOrCancelledFilesLeaveNothing) {
  auto short_file = begin_receive(open_receive_folder(dir_), "x.bin", 10);
  ASSERT_TRUE(short_file.ok());
  ASSERT_TRUE(write_text(*short_file, "1234").ok());
  const auto result = finish_receive(std::move(short_file).value());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "the file is incomplete (4 of 10 bytes)");

  auto cancelled = begin_receive(open_receive_folder(dir_), "y.bin", 10);
  ASSERT_TRUE(cancelled.ok());
  ASSERT_TRUE(write_text(*cancelled, "1234").ok());
  cancel_receive(std::move(cancelled).value());
  EXPECT_EQ(entries(), 0u);
}

// The real folder, except that another program writes a file under the target name just before the
// receiver's first rename: after the receiver's own test of the name, so only the rename can refuse.
class RenameRace final : public ReceiveFolder {
 public:
  explicit RenameRace(fs::path path) : real_(open_receive_folder(std::move(path))) {}
  const fs::path& path() const override { return real_->path(); }
  Result<void, std::string> create() override { return real_->create(); }
  bool taken(const std::string& name) const override { return real_->taken(name); }
  Result<std::unique_ptr<OpenFile>, FolderError> create_new(const std::string& name) override {
    return real_->create_new(name);
  }
  Result<void, FolderError> rename_new(const std::string& from, const std::string& to) override {
    if (!raced_) {
      raced_ = true;
      std::ofstream(path() / to, std::ios::binary) << "theirs";
    }
    return real_->rename_new(from, to);
  }

 private:
  std::shared_ptr<ReceiveFolder> real_;
  bool raced_ = false;
};

TEST_F(FileReceiving, NeverReplacesAFileThatTookTheNameMeanwhile) {
  // The other file appears while the transfer runs, or after the receiver's last test of the name, just
  // before the rename: then only the rename itself can refuse.
  for (const bool at_the_rename : {false, true}) {
    SCOPED_TRACE(at_the_rename ? "just before the rename" : "during the transfer");
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const std::shared_ptr<ReceiveFolder> folder =
        at_the_rename ? std::make_shared<RenameRace>(dir_) : open_receive_folder(dir_);
    auto receiver = begin_receive(folder, "photo.jpg", 3);
    ASSERT_TRUE(receiver.ok());
    if (!at_the_rename) {
      touch("photo.jpg", "theirs");
    }
    ASSERT_TRUE(write_text(*receiver, "new").ok());
    const auto saved = finish_receive(std::move(receiver).value());
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, dir_ / "photo (2).jpg");
    EXPECT_EQ(read(dir_ / "photo.jpg"), "theirs");
    EXPECT_EQ(read(*saved), "new");
    EXPECT_EQ(entries(), 2u);
  }
}

TEST_F(FileReceiving, TwoFilesUnderOneNameKeepApart) {
  auto first = begin_receive(open_receive_folder(dir_), "same.txt", 5);
  auto second = begin_receive(open_receive_folder(dir_), "same.txt", 6);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->part_path(), second->part_path());
  ASSERT_TRUE(write_text(*first, "first").ok());
  ASSERT_TRUE(write_text(*second, "second").ok());

  const auto second_saved = finish_receive(std::move(second).value());
  const auto first_saved = finish_receive(std::move(first).value());
  ASSERT_TRUE(first_saved.ok() && second_saved.ok());
  EXPECT_NE(*first_saved, *second_saved);
  EXPECT_EQ(read(*first_saved), "first");
  EXPECT_EQ(read(*second_saved), "second");
}

TEST_F(FileReceiving, ReportsTheSystemsErrors) {
  touch("plain-file");
  const auto no_folder = begin_receive(open_receive_folder(dir_ / "plain-file" / "sub"), "x", 1);
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), "Not a directory (os error 20)");

  auto receiver = begin_receive(open_receive_folder(dir_), "gone.txt", 1);
  ASSERT_TRUE(receiver.ok());
  ASSERT_TRUE(write_text(*receiver, "z").ok());
  fs::remove(receiver->part_path());
  const auto lost = finish_receive(std::move(receiver).value());
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error(), "No such file or directory (os error 2)");
}

// Another program takes the partial file's name while the file arrives: it moves the receiver's partial
// file aside and writes its own under the name. Whatever ends the receiver deletes its own file only.
TEST_F(FileReceiving, DeletesOnlyItsOwnPartialFile) {
  const std::pair<const char*, void (*)(FileReceiver)> ends[] = {
      {"cancelled", [](FileReceiver receiver) { cancel_receive(std::move(receiver)); }},
      {"incomplete", [](FileReceiver receiver) { EXPECT_FALSE(finish_receive(std::move(receiver)).ok()); }},
  };
  for (const auto& [label, end] : ends) {
    SCOPED_TRACE(label);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    auto receiver = begin_receive(open_receive_folder(dir_), "photo.jpg", 10);
    ASSERT_TRUE(receiver.ok()) << receiver.error();
    ASSERT_TRUE(write_text(*receiver, "ours").ok());
    fs::rename(receiver->part_path(), dir_ / "moved");
    touch(".photo.jpg.part", "theirs");
    end(std::move(receiver).value());
    EXPECT_EQ(read(dir_ / ".photo.jpg.part"), "theirs");
    EXPECT_EQ(read(dir_ / "moved"), "ours");
  }
}

// The exit's deletion of the partial files: a file still under its partial name goes, whatever else is
// under that name or under the name it moved to stays, and a file started after the exit's deletion is
// deleted at once.
TEST_F(FileReceiving, TheExitDeletesOnlyPartialFilesStillUnderTheirNames) {
  struct Case {
    const char* label;
    void (*after_start)(const fs::path& dir, PartialFiles& list, const OpenFile& file);
    std::vector<std::string> left;  // the folder's names afterwards, in order
  };
  const Case cases[] = {
      {"still arriving", [](const fs::path&, PartialFiles&, const OpenFile&) {}, {}},
      {"finished",
       [](const fs::path& dir, PartialFiles&, const OpenFile&) {
         ASSERT_TRUE(open_receive_folder(dir)->rename_new(".a.part", "a").ok());
       },
       {"a"}},
      {"its name taken by another file",
       [](const fs::path& dir, PartialFiles&, const OpenFile&) {
         fs::remove(dir / ".a.part");
         std::ofstream(dir / ".a.part") << "theirs";
       },
       {".a.part"}},
      // A dropped receiver closes its file and leaves it, as the receiver always has.
      {"forgotten", [](const fs::path&, PartialFiles& list, const OpenFile& file) { list.forget(file); }, {".a.part"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    PartialFiles list;
    auto created = open_receive_folder(dir_)->create_new(".a.part");
    ASSERT_TRUE(created.ok()) << created.error().text;
    const std::shared_ptr<OpenFile> file = std::move(created).value();
    ASSERT_TRUE(list.keep(file));
    c.after_start(dir_, list, *file);
    list.remove_all();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);

    auto late = open_receive_folder(dir_)->create_new(".late.part");
    ASSERT_TRUE(late.ok()) << late.error().text;
    EXPECT_FALSE(list.keep(std::move(late).value()));
    EXPECT_FALSE(fs::exists(dir_ / ".late.part"));
  }
}

using PosixFolder = TempFolder;

TEST_F(PosixFolder, CreatesOnlyNewFilesAndFollowsNoLink) {
  touch("target", "kept");
  touch("existing", "kept");
  fs::create_symlink(dir_ / "target", dir_ / "to-target");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  const auto folder = open_receive_folder(dir_);
  for (const std::string name : {"existing", "to-target", "dangling"}) {
    SCOPED_TRACE(name);
    const auto created = folder->create_new(name);
    ASSERT_FALSE(created.ok());
    EXPECT_TRUE(created.error().name_taken);
    EXPECT_EQ(created.error().text, "File exists (os error 17)");
  }
  EXPECT_EQ(read(dir_ / "target"), "kept");
  EXPECT_EQ(read(dir_ / "existing"), "kept");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

  const auto fresh = folder->create_new("fresh");
  ASSERT_TRUE(fresh.ok()) << fresh.error().text;
  EXPECT_EQ(fs::file_size(dir_ / "fresh"), 0u);
}

TEST_F(PosixFolder, RenamesWithoutEverReplacing) {
  touch("from", "new");
  touch("to", "theirs");
  const auto folder = open_receive_folder(dir_);
  const auto refused = folder->rename_new("from", "to");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().name_taken);
  EXPECT_EQ(read(dir_ / "to"), "theirs");
  EXPECT_EQ(read(dir_ / "from"), "new");

  ASSERT_TRUE(folder->rename_new("from", "free").ok());
  EXPECT_EQ(read(dir_ / "free"), "new");
  EXPECT_FALSE(fs::exists(dir_ / "from"));
}

// Runs with HOME and XDG_CONFIG_HOME pointing into the temporary folder; both are put back afterwards.
class DownloadsDir : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    for (auto& [name, value] : saved_) {
      if (const char* old = std::getenv(name)) {
        value = old;
      }
    }
    setenv("HOME", (dir_ / "home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    }
    TempFolder::TearDown();
  }

  std::pair<const char*, std::optional<std::string>> saved_[2] = {{"HOME", {}}, {"XDG_CONFIG_HOME", {}}};
};

TEST_F(DownloadsDir, ReadsTheFolderSettingsLikeTheDesktop) {
  struct Case {
    const char* what;
    std::string settings;             // "@" stands for the temporary folder
    bool own_config_home;             // the settings are under $XDG_CONFIG_HOME, not ~/.config
    std::vector<std::string> folders;  // made below the temporary folder
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"nothing", "", false, {"home"}, std::nullopt},
      {"the usual fallback", "", false, {"home/Downloads"}, "home/Downloads"},
      {"relative to home", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", false, {"home/Dl"}, "home/Dl"},
      {"absolute, trailing slash", "XDG_DOWNLOAD_DIR=\"@/elsewhere/\"\n", false, {"home", "elsewhere"},
       "elsewhere"},
      {"blanks and a comment", "# XDG_DOWNLOAD_DIR=\"$HOME/no\"\n \tXDG_DOWNLOAD_DIR = \"$HOME/Dl\"\n", false,
       {"home/no", "home/Dl"}, "home/Dl"},
      {"the last line wins", "XDG_DOWNLOAD_DIR=\"$HOME/one\"\nXDG_DOWNLOAD_DIR=\"$HOME/two\"\n", false,
       {"home/one", "home/two"}, "home/two"},
      {"missing folder falls back", "XDG_DOWNLOAD_DIR=\"$HOME/gone\"\n", false, {"home/Downloads"},
       "home/Downloads"},
      {"relative path ignored", "XDG_DOWNLOAD_DIR=\"Dl\"\n", false, {"home/Dl", "home/Downloads"},
       "home/Downloads"},
      {"other keys ignored", "XDG_DOWNLOAD_DIRS=\"$HOME/Dl\"\nXDG_DESKTOP_DIR=\"$HOME/Dl\"\n", false,
       {"home/Dl"}, std::nullopt},
      {"own config home", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", true, {"home/Dl", "home/Downloads"}, "home/Dl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& folder : c.folders) {
      fs::create_directories(dir_ / folder);
    }
    if (c.own_config_home) {
      setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    const fs::path config = c.own_config_home ? dir_ / "config" : dir_ / "home" / ".config";
    fs::create_directories(config);
    std::string settings = c.settings;
    if (const auto at = settings.find('@'); at != std::string::npos) {
      settings.replace(at, 1, dir_.string());
    }
    std::ofstream(config / "user-dirs.dirs") << settings;

    const auto found = downloads_dir();
    EXPECT_EQ(found, c.expected ? std::optional<fs::path>(dir_ / *c.expected) : std::nullopt);
  }
}

// What xdg-user-dirs writes once the user deleted ~/Downloads: the home folder as Downloads. Received files
// would land among the login scripts there, so it counts as no Downloads folder, however it is named.
TEST_F(DownloadsDir, TheHomeFolderIsNeverTheDownloadsFolder) {
  const fs::path home = dir_ / "home";
  const fs::path config = home / ".config";
  fs::create_directories(config);
  for (const std::string& value : {"$HOME/"s, "$HOME"s, home.string() + "/"s, (dir_ / "link-to-home").string()}) {
    SCOPED_TRACE(value);
    fs::remove_all(dir_ / "link-to-home");
    fs::create_directory_symlink(home, dir_ / "link-to-home");
    std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << value << "\"\n";
    EXPECT_EQ(downloads_dir(), std::nullopt);
  }
  fs::create_directory_symlink(home, home / "Downloads");
  EXPECT_EQ(downloads_dir(), std::nullopt);
  fs::remove(home / "Downloads");
  fs::create_directory(home / "Downloads");
  EXPECT_EQ(downloads_dir(), home / "Downloads");
}

TEST_F(DownloadsDir, AReceivedDotNameDoesNotBecomeADotFile) {
  const fs::path downloads = dir_ / "home" / "Downloads";
  fs::create_directories(downloads);
  const auto folder = downloads_dir();
  ASSERT_EQ(folder, downloads);
  auto receiver = begin_receive(open_receive_folder(*folder), ". .xsessionrc", 2);
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  ASSERT_TRUE(write_text(*receiver, "hi").ok());
  const auto saved = finish_receive(std::move(receiver).value());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, downloads / "xsessionrc");
  EXPECT_FALSE(fs::exists(dir_ / "home" / ".xsessionrc"));
  EXPECT_FALSE(fs::exists(downloads / ".xsessionrc"));
}

}  // namespace
}  // namespace dovra::remote_proto
