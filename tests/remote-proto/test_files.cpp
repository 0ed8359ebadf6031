// Received files: name cleaning, free names, the receiver's whole life in a temporary folder, its
// operating-system errors, and finding the Downloads folder from the desktop's folder settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "remote-proto/files.hpp"
#include "sync-proto/encoding.hpp"

namespace dovra::remote_proto {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

TEST(SanitizeFileName, KeepsASafeLastComponent) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"report 2024.pdf", "report 2024.pdf"},
      {"a/b/c.txt", "c.txt"},
      {"a\\b\\c.txt", "c.txt"},
      {"C:\\Users\\me\\doc.txt", "doc.txt"},
      {"../../.ssh/authorized_keys", "authorized_keys"},
      {"folder/", "file"},
      {"C:doc.txt", "Cdoc.txt"},
      {"a:b:c", "abc"},
      {"tab\there\nnew\x7f" "line\u0085.txt", "tabherenewline.txt"},
      {"what?*<>|\".txt", "what?*<>|\".txt"},
      {"", "file"},
      {"   ", "file"},
      {"...", "file"},
      {". .", "file"},
      {".. ..", "file"},
      {". . .", ". ."},
      {"...hidden", "hidden"},
      {". .x", ".x"},
      {"\u3000\u00a0name\u2003 ", "name"},
      {"\x01\x02", "file"},
      {repeat("\u00e9", 150), repeat("\u00e9", 100)},
      {repeat("\u20ac", 100), repeat("\u20ac", 66)},
      // Nothing is trimmed after the cut, so a blank at the cut stays.
      {repeat("a", 199) + " b", repeat("a", 199) + " "},
      // Bytes that are not UTF-8 become U+FFFD; an overlong "/" is not a separator.
      {"a\xff" "b", "a\ufffd" "b"},
      {"x\xc0\xaf" "y", "x\ufffd\ufffdy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.name << '"');
    EXPECT_EQ(sanitize_file_name(c.name), c.expected);
  }
}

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
    EXPECT_EQ(unique_path(dir_, c.name), dir_ / c.expected);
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
  EXPECT_EQ(unique_path(dir_, "n.log"), dir_ / ("n (" + std::to_string(getpid()) + ").log"));
}

using FileReceiving = TempFolder;

Result<void, std::string> write_text(FileReceiver& receiver, std::string_view text) {
  return write_chunk(receiver, sync_proto::as_bytes(text));
}

TEST_F(FileReceiving, AcceptsUpToFourGibibytes) {
  auto largest = begin_receive(dir_, "big.bin", 4294967296);
  ASSERT_TRUE(largest.ok()) << largest.error();
  EXPECT_TRUE(fs::exists(largest->part_path()));
  cancel_receive(std::move(largest).value());

  const fs::path missing = dir_ / "not-created";
  auto refused = begin_receive(missing, "big.bin", 4294967297);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the file is larger than 4 GB");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(entries(), 0u);
}

TEST_F(FileReceiving, WritesThroughAPartialFileUpToTheAnnouncedSize) {
  auto receiver = begin_receive(dir_, "../inbox/report.txt", 6);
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
  auto receiver = begin_receive(dir_ / "a" / "b", "empty", 0);
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  const auto saved = finish_receive(std::move(receiver).value());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, dir_ / "a" / "b" / "empty");
  EXPECT_EQ(fs::file_size(*saved), 0u);
}

TEST_F(FileReceiving, IncompleteOrCancelledFilesLeaveNothing) {
  auto short_file = begin_receive(dir_, "x.bin", 10);
  ASSERT_TRUE(short_file.ok());
  ASSERT_TRUE(write_text(*short_file, "1234").ok());
  const auto result = finish_receive(std::move(short_file).value());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "the file is incomplete (4 of 10 bytes)");

  auto cancelled = begin_receive(dir_, "y.bin", 10);
  ASSERT_TRUE(cancelled.ok());
  ASSERT_TRUE(write_text(*cancelled, "1234").ok());
  cancel_receive(std::move(cancelled).value());
  EXPECT_EQ(entries(), 0u);
}

TEST_F(FileReceiving, NeverReplacesAFileThatTookTheNameMeanwhile) {
  auto receiver = begin_receive(dir_, "photo.jpg", 3);
  ASSERT_TRUE(receiver.ok());
  touch("photo.jpg", "theirs");
  ASSERT_TRUE(write_text(*receiver, "new").ok());
  const auto saved = finish_receive(std::move(receiver).value());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, dir_ / "photo (2).jpg");
  EXPECT_EQ(read(dir_ / "photo.jpg"), "theirs");
  EXPECT_EQ(read(*saved), "new");
}

TEST_F(FileReceiving, TwoFilesUnderOneNameKeepApart) {
  auto first = begin_receive(dir_, "same.txt", 5);
  auto second = begin_receive(dir_, "same.txt", 6);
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
  const auto no_folder = begin_receive(dir_ / "plain-file" / "sub", "x", 1);
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), "Not a directory (os error 20)");

  auto receiver = begin_receive(dir_, "gone.txt", 1);
  ASSERT_TRUE(receiver.ok());
  ASSERT_TRUE(write_text(*receiver, "z").ok());
  fs::remove(receiver->part_path());
  const auto lost = finish_receive(std::move(receiver).value());
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error(), "No such file or directory (os error 2)");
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

}  // namespace
}  // namespace dovra::remote_proto
