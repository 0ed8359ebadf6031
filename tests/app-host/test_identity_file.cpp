// The identity file: where it lives, its permissions, its reuse and its replacement, and the errors that
// stop a start.
#include <sys/stat.h>

#include <fstream>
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

class IdentityFileTest : public ::testing::Test {
 protected:
  test::TempFolder temp;
  std::filesystem::path folder = temp.path() / "share" / config::kIdentifier;
  std::filesystem::path file = folder / kIdentityFileName;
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
  // The file's place is taken by a folder: it can be neither read nor written.
  std::filesystem::create_directories(file);
  auto blocked = load_or_create_identity(folder);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Is a directory");

  // A plain file where a folder should be.
  std::ofstream(temp.path() / "plain") << "x";
  auto no_folder = load_or_create_identity(temp.path() / "plain" / "sub");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), "Not a directory");

  EXPECT_EQ(load_or_create_identity(fail(std::string("no data folder here"))).error(), "no data folder here");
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
