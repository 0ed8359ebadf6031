// The command layer over fakes: dispatch and argument errors, the session commands, the shown-file rule,
// the exit rule. No meeting point, no desktop, no window.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>

#include "app-host/host_fixture.hpp"
#include "app/commands/exit_rules.hpp"
#include "app/commands/layer.hpp"
#include "remote-host/fakes.hpp"

namespace dovra::test {
namespace {

using app::commands::Outcome;
using app::commands::Paths;

// Records what the commands asked of the desktop.
class FakeShell final : public app::commands::Shell {
 public:
  runtime::Task<Result<void, std::string>> show_file(std::filesystem::path file) override {
    shown.push_back(file);
    if (!desktop_failure.empty()) co_return fail(desktop_failure);
    co_return Result<void, std::string>{};
  }
  runtime::Task<Result<void, std::string>> open_file(std::filesystem::path file) override {
    opened.push_back(file);
    if (!desktop_failure.empty()) co_return fail(desktop_failure);
    co_return Result<void, std::string>{};
  }
  Result<std::filesystem::path, std::string> resource_file(std::string_view name) override {
    return std::filesystem::path("/resources") / name;
  }
  std::optional<std::filesystem::path> downloads_dir() override { return downloads; }
  runtime::Task<Result<Paths, std::string>> choose_files() override {
    ++dialogs;
    co_return Paths{};  // the person cancels
  }
  void relaunch() override { ++relaunches; }

  std::optional<std::filesystem::path> downloads;
  std::vector<std::filesystem::path> shown, opened;
  std::string desktop_failure;  // what showing or opening a file fails with; empty: it works
  std::atomic<int> dialogs = 0;
  int relaunches = 0;
};

class CommandLayerTest : public ::testing::Test {
 protected:
  CommandLayerTest() {
    app::HostOptions options;
    options.data_dir = data.path();
    state.emplace(rt, std::move(options));
  }
  ~CommandLayerTest() override {
    layer.finish(std::chrono::seconds(5));
    state.reset();
  }

  // The outcome of one call, waited for with a deadline whichever thread it ends on.
  Outcome call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto outcome = promise->get_future();
    layer.call(name, args, [promise](Outcome o) { promise->set_value(std::move(o)); });
    if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail(std::string("no reply"));
    return outcome.get();
  }

  std::shared_ptr<FakeChannel> start_session(bool control = true) {
    auto channel = std::make_shared<FakeChannel>();
    host.slot.fill(remote_host::ActiveSession{"Ana", std::make_shared<std::atomic<bool>>(false), channel, nullptr,
                                              control});
    return channel;
  }

  runtime::Runtime rt;
  TempFolder data;
  std::optional<app::RemoteState> state;
  FakeHost host{rt};
  FakeShell shell;
  std::vector<std::pair<std::string, Paths>> sent_files;
  app::commands::CommandLayer layer{{*state, host.context, shell,
                                     [this](remote_host::SessionView s, Paths files) {
                                       sent_files.emplace_back(s.name, std::move(files));
                                     },
                                     false}};
};

TEST_F(CommandLayerTest, UnknownNamesAndBadArgumentsAreRefusedBeforeAnyBodyRuns) {
  struct Case {
    const char* name;
    nlohmann::json args;
    const char* error;
  };
  const Case cases[] = {
      {"no_such_command", {}, "unknown command: no_such_command"},
      {"Reveal", {{"path", "/tmp"}}, "unknown command: Reveal"},
      {"reveal", nlohmann::json::object(), "invalid args `path` for command `reveal`: missing required key"},
      {"reveal", {{"path", 7}}, "invalid args `path` for command `reveal`: expected a string"},
      {"reveal", nlohmann::json::array(), "invalid args `path` for command `reveal`: missing required key"},
      {"answer", {{"requestId", "r"}}, "invalid args `decision` for command `answer`: missing required key"},
      {"answer", {{"decision", "view"}}, "invalid args `requestId` for command `answer`: missing required key"},
      {"session_chat", {{"text", nullptr}}, "invalid args `text` for command `session_chat`: expected a string"},
      {"request_permission", nlohmann::json::object(),
       "invalid args `kind` for command `request_permission`: missing required key"},
      {"update_install", {{"version", 2}}, "invalid args `version` for command `update_install`: expected a string"},
  };
  start_session();
  for (const auto& c : cases) {
    const auto outcome = call(c.name, c.args);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.error);
  }
  EXPECT_TRUE(shell.shown.empty());
  EXPECT_TRUE(host.events.lines().empty());
}

TEST_F(CommandLayerTest, PlainCommandsGiveTheirFixedResults) {
  const std::map<std::string, std::pair<nlohmann::json, std::string>> expected{
      {"app_version", {{}, "\"1.1.2\""}},
      {"permissions", {{}, R"({"screen":true,"input":true})"}},
      {"request_permission", {{{"kind", "screen"}}, "true"}},
      {"open_settings", {{{"kind", "anything"}, {"extra", 1}}, "null"}},
      {"session_info", {{}, "null"}},
      {"session_end", {{}, "null"}},
  };
  for (const auto& [name, args_and_result] : expected) {
    const auto outcome = call(name, args_and_result.first.is_null() ? nlohmann::json::object() : args_and_result.first);
    ASSERT_TRUE(outcome) << name << ": " << outcome.error();
    EXPECT_EQ(*outcome, args_and_result.second) << name;
  }
  EXPECT_TRUE(host.events.lines().empty()) << "session_end without a session changes nothing";
  ASSERT_TRUE(call("open_licenses"));
  EXPECT_EQ(shell.opened, std::vector<std::filesystem::path>{"/resources/THIRD-PARTY-LICENSES.txt"});
}

TEST_F(CommandLayerTest, ChatTestsTheSessionFirstThenTrimsAndCountsBytes) {
  EXPECT_EQ(call("session_chat", {{"text", "   "}}).error(), "No session is running.");
  auto channel = start_session();
  const std::string blank = " \t\u3000\u00a0\u2028";  // ASCII, ideographic, no-break and line-separator space
  EXPECT_EQ(call("session_chat", {{"text", blank}}).error(), "a chat line is empty or too long");
  const std::string two_byte = "\u00e9";
  std::string longest;
  for (int i = 0; i < 1999; ++i) longest += two_byte;
  longest += "ab";  // 4000 bytes
  EXPECT_TRUE(call("session_chat", {{"text", blank + longest + blank}}));
  EXPECT_EQ(call("session_chat", {{"text", longest + "c"}}).error(), "a chat line is empty or too long");
  EXPECT_EQ(call("session_chat", {{"text", longest.substr(2) + two_byte + "a"}}).error(),
            "a chat line is empty or too long");
  ASSERT_EQ(channel->sent.lines().size(), 1u);
  EXPECT_EQ(channel->sent.lines()[0], nlohmann::json({{"t", "chat"}, {"text", longest}}).dump());
}

TEST_F(CommandLayerTest, NewCodeDuringASessionFailsAndKeepsTheRegistration) {
  start_session();
  EXPECT_EQ(call("host_new_code").error(), "End the session first.");
  EXPECT_TRUE(host.slot.active());
  EXPECT_FALSE(state->hosting().has_value()) << "nothing was stopped or started";
}

TEST_F(CommandLayerTest, SessionInfoEndAndRelaunchActOnTheRunningSession) {
  start_session(false);
  EXPECT_EQ(*call("session_info"), R"({"name":"Ana","control":false})");
  EXPECT_EQ(*call("relaunch"), "null");
  EXPECT_EQ(shell.relaunches, 1);
  EXPECT_FALSE(host.slot.active());
  const auto events = host.events.lines();
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back().find(app::commands::kRestartedReason), std::string::npos) << events.back();
}

TEST_F(CommandLayerTest, SendFilesShowsTheDialogEvenWithoutASession) {
  EXPECT_EQ(call("session_send_files").error(), "No session is running.");
  EXPECT_EQ(shell.dialogs.load(), 1);
  start_session();
  EXPECT_EQ(*call("session_send_files"), "null");
  EXPECT_EQ(shell.dialogs.load(), 2);
  ASSERT_EQ(sent_files.size(), 1u);
  EXPECT_EQ(sent_files[0], (std::pair<std::string, Paths>{"Ana", {}})) << "a cancelled dialog sends an empty list";
}

TEST_F(CommandLayerTest, ExitRequestEndsARunningSessionWithTheClosingReason) {
  EXPECT_EQ(app::commands::on_exit_request(*host.context), app::commands::Exit::Now);
  EXPECT_TRUE(host.events.lines().empty());
  auto channel = start_session();
  EXPECT_EQ(app::commands::on_exit_request(*host.context), app::commands::Exit::AfterNotice);
  EXPECT_FALSE(host.slot.active());
  ASSERT_TRUE(channel->sent.wait_for_count(1));
  EXPECT_EQ(channel->sent.lines()[0],
            nlohmann::ordered_json({{"t", "bye"}, {"reason", app::commands::kClosedReason}}).dump());
  EXPECT_EQ(app::commands::on_exit_request(*host.context), app::commands::Exit::Now) << "the second finds none";
}

// The shown-file rule on a real folder tree: Downloads, a subfolder, a neighbour whose name begins alike,
// a link inside that points out.
class RevealTest : public CommandLayerTest {
 protected:
  RevealTest() {
    const auto& root = folder.path();
    std::filesystem::create_directories(root / "Downloads" / "sub");
    std::filesystem::create_directories(root / "Downloads2");
    for (const char* file : {"Downloads/a.txt", "Downloads/sub/b.txt", "Downloads2/c.txt", "elsewhere.txt"})
      std::ofstream(root / file) << "x";
    std::filesystem::create_symlink(root / "elsewhere.txt", root / "Downloads" / "link.txt");
    shell.downloads = root / "Downloads";
  }
  TempFolder folder;
};

TEST_F(RevealTest, ShowsOnlyWhatLiesInsideTheDownloadsFolder) {
  const auto& root = folder.path();
  struct Case {
    std::filesystem::path path;
    std::string error;  // empty: shown
  };
  const Case cases[] = {
      {root / "Downloads" / "a.txt", ""},
      {root / "Downloads", ""},
      {root / "Downloads" / "sub" / "b.txt", ""},
      {root / "Downloads" / "sub" / ".." / "a.txt", ""},
      {root / "elsewhere.txt", "Only received files are shown."},
      {root / "Downloads2" / "c.txt", "Only received files are shown."},
      {root / "Downloads" / "link.txt", "Only received files are shown."},
      {root / "Downloads" / "gone.txt", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    shell.shown.clear();
    const auto outcome = call("reveal", {{"path", c.path.string()}});
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << c.path << ": " << outcome.error();
      ASSERT_EQ(shell.shown.size(), 1u) << c.path;
      EXPECT_EQ(shell.shown[0], std::filesystem::canonical(c.path)) << "the file manager gets the canonical path";
    } else {
      ASSERT_FALSE(outcome) << c.path;
      EXPECT_EQ(outcome.error(), c.error) << c.path;
      EXPECT_TRUE(shell.shown.empty()) << c.path;
    }
  }
}

// Nothing on the desktop could show or open the file: the page gets the reason instead of null.
TEST_F(RevealTest, ADesktopThatCannotShowOrOpenTheFileAnswersWithTheReason) {
  shell.desktop_failure = "Nothing could show the file: xdg-open exited with status 3";
  EXPECT_EQ(call("reveal", {{"path", (folder.path() / "Downloads" / "a.txt").string()}}).error(),
            shell.desktop_failure);
  EXPECT_EQ(call("open_licenses").error(), shell.desktop_failure);
  EXPECT_EQ(shell.shown.size(), 1u);
  EXPECT_EQ(shell.opened.size(), 1u);
}

TEST_F(RevealTest, WithoutADownloadsFolderNothingIsShown) {
  shell.downloads.reset();
  EXPECT_EQ(call("reveal", {{"path", (folder.path() / "elsewhere.txt").string()}}).error(), "No Downloads folder.");
  shell.downloads = folder.path() / "missing";
  EXPECT_EQ(call("reveal", {{"path", (folder.path() / "elsewhere.txt").string()}}).error(), "No Downloads folder.");
  EXPECT_TRUE(shell.shown.empty());
}

}  // namespace
}  // namespace dovra::test
