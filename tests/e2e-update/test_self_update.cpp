// The headless host updates itself end to end: a release feed on loopback HTTPS with this build's test
// certificate, a package that is the same host built as the next version and signed with this build's test
// key, the install, the restart into the new program in the same process, and the version it then reports.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app-update/release_fixture.hpp"
#include "app/config.hpp"
#include "update/release.hpp"
#include "support/wait.hpp"

namespace dovra::update::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

const fs::path kTestRelease = DOVRA_UPDATE_TEST_DIR;
const std::string kBase = DOVRA_UPDATE_TEST_BASE;
const std::string kNextVersion = DOVRA_UPDATE_NEXT_VERSION;

std::string tool(const std::string& name) { return std::string(DOVRA_BINARY_DIR) + "/tools/headless/" + name; }

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The headless host spoken to in JSON lines, one command at a time by id.
class Host {
 public:
  Host(const fs::path& program, const fs::path& data_home)
      : process_(e2e::Command{program.string(),
                              {},
                              {{"XDG_DATA_HOME", data_home.string()}, {"DOVRA_REMOTE_SERVER", "http://127.0.0.1:9"}}}) {}

  e2e::ChildProcess& process() { return process_; }
  void send(int id, const std::string& cmd, const json& args = json::object()) {
    ASSERT_TRUE(process_.write_line(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
  }
  // The reply with this id; null when none came by the deadline.
  json reply(int id, std::chrono::milliseconds limit = 30s) {
    const auto line = process_.out().next([&](std::string_view text) { return is_reply(text, id); }, e2e::after(limit));
    return line ? json::parse(line->text) : json();
  }
  bool replied(int id) {
    const auto lines = process_.out().lines();
    return std::any_of(lines.begin(), lines.end(), [&](const auto& line) { return is_reply(line.text, id); });
  }
  // Everything it wrote, for a failure's message.
  std::string log() {
    std::string text;
    for (const auto& line : process_.out().lines()) text += line.text + "\n";
    for (const auto& line : process_.err().lines()) text += line.text + "\n";
    return text;
  }
  // The payloads of the events of this name written so far.
  std::vector<json> events(const std::string& name) {
    std::vector<json> payloads;
    for (const auto& line : process_.out().lines()) {
      const auto value = json::parse(line.text, nullptr, false);
      if (value.is_object() && value.value("event", "") == name) payloads.push_back(value["payload"]);
    }
    return payloads;
  }

 private:
  static bool is_reply(std::string_view text, int id) {
    const auto value = json::parse(text, nullptr, false);
    return value.is_object() && value.contains("ok") && value.value("id", -1) == id;
  }

  e2e::ChildProcess process_;
};

TEST(SelfUpdate, TheHeadlessHostInstallsTheNextVersionAndRestartsIntoIt) {
  ScratchFolder scratch;
  const auto& dir = scratch.path();
  const fs::path program = dir / "bin/dovra-remote-headless";
  fs::create_directories(program.parent_path());
  fs::copy_file(tool("dovra-remote-headless"), program);
  const fs::path package = dir / "www/releases/download" / ("dovra-remote-v" + kNextVersion) / "dovra-remote-headless";
  fs::create_directories(package.parent_path());
  fs::copy_file(tool("dovra-remote-headless-next"), package);
  const KeyPair key{kTestRelease / "release.pub", kTestRelease / "release.key"};
  write_feed(dir / "www/releases/download/dovra-remote/latest.json", kNextVersion,
             kBase + "dovra-remote-v" + kNextVersion + "/dovra-remote-headless",
             sign(key, package, SignatureForm::Prehashed, kNextVersion), kPlatform);
  ReleaseServer server(dir / "www", kTestRelease / "tls.pem", kTestRelease / "tls.key", DOVRA_UPDATE_TEST_PORT);
  ASSERT_TRUE(server.ok()) << "the release server did not start on its port";

  Host host(program, dir / "data");
  ASSERT_TRUE(host.process().ok()) << host.process().error();
  host.send(1, "app_version");
  EXPECT_EQ(host.reply(1)["value"], app::config::kVersion);
  host.send(2, "update_check");
  EXPECT_EQ(host.reply(2).dump(), json({{"id", 2}, {"ok", true}, {"value", {{"version", kNextVersion}, {"notes", "Better."}}}}).dump());

  const auto first_inode = inode_of(program);
  host.send(3, "update_install", {{"version", kNextVersion}});
  // The same process, now running the file that replaced the program: the restart happened.
  const fs::path running = "/proc/" + std::to_string(host.process().pid()) + "/exe";
  std::error_code gone;
  ASSERT_TRUE(test::wait_until(
      [&] {
        const auto now = inode_of(running);
        return host.replied(3) || (now != 0 && now != first_inode && now == inode_of(program));
      },
      240s))
      << "the host did not restart into the installed program; it runs " << fs::read_symlink(running, gone)
      << " and wrote:\n"
      << host.log();
  ASSERT_FALSE(host.replied(3)) << "the install failed: " << host.reply(3, 0ms).dump();

  host.send(4, "app_version");
  EXPECT_EQ(host.reply(4)["value"], kNextVersion);
  host.send(5, "update_check");
  EXPECT_EQ(host.reply(5)["value"], nullptr) << "the running version is the feed's";

  EXPECT_EQ(read_text(program), read_text(package));
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()), 1);

  const auto progress = host.events("update-progress");
  ASSERT_FALSE(progress.empty());
  std::uint64_t before = 0;
  for (const auto& payload : progress) {
    ASSERT_EQ(payload.size(), 2u);
    EXPECT_EQ(payload.begin().key(), "done");
    EXPECT_EQ(payload["total"], fs::file_size(package));
    EXPECT_GT(payload["done"].get<std::uint64_t>(), before);
    before = payload["done"].get<std::uint64_t>();
  }
  EXPECT_LE(before, fs::file_size(package));
}

}  // namespace
}  // namespace dovra::update::testing
