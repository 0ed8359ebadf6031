// The update commands through the command layer: the session slot, the transport's events, the JSON the
// page receives and the runtime around the updater, against a release server on loopback HTTPS.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>

#include "app-host/host_fixture.hpp"
#include "app-update/release_fixture.hpp"
#include "app/commands/layer.hpp"
#include "remote-host/fakes.hpp"
#include "support/wait.hpp"

namespace dovra::test {
namespace {

using app::commands::Outcome;
using namespace update::testing;
using namespace std::chrono_literals;

// The update commands ask nothing of the desktop.
class NoDesktopShell final : public app::commands::Shell {
 public:
  // Every call succeeds at once without doing anything, except resource_file, which fails with an
  // empty message, and downloads_dir, which has no folder to give.
  runtime::Task<Result<void, std::string>> show_file(std::filesystem::path) override { co_return Result<void, std::string>{}; }
  runtime::Task<Result<void, std::string>> open_file(std::filesystem::path) override { co_return Result<void, std::string>{}; }
  Result<std::filesystem::path, std::string> resource_file(std::string_view) override { return fail(std::string()); }
  std::optional<std::filesystem::path> downloads_dir() override { return std::nullopt; }
  runtime::Task<Result<app::commands::Paths, std::string>> choose_files() override { co_return app::commands::Paths{}; }
  void relaunch() override {}
};

// A failure turns into text too, so one comparison with the expected JSON also prints the
// failure's message, as "failed: " followed by the error.
std::string text_of(const Outcome& outcome) { return outcome ? *outcome : "failed: " + outcome.error(); }

class UpdateCommands : public ::testing::Test {
 protected:
  // The layer is built from *state_, so state_ has to be in place before start_layer runs.
  void SetUp() override {
    ASSERT_TRUE(release_.server->ok()) << "the release server did not start";
    app::HostOptions options;
    options.data_dir = data_.path();
    state_.emplace(rt_, std::move(options));
    start_layer("/releases/download/");
  }
  // layer_ is declared last and so is destroyed first anyway; finishing it here with a 10 s limit
  // lets a running command end while everything it uses is still alive.
  void TearDown() override {
    if (layer_) layer_->finish(10s);
  }

  // A layer whose updates come from the server under `base_path`, for the program file of this test.
  void start_layer(const std::string& base_path) {
    // The running layer is finished and dropped before source_ is replaced, because the new layer
    // is built with the new source.
    if (layer_) layer_->finish(10s);
    layer_.reset();
    // The feed and package addresses the updater uses follow base_path; the shutdown test passes
    // "/slow/releases/download/" here to get a slowed server.
    source_ = release_.source(base_path);
    layer_.emplace(app::commands::Context{*state_, host_.context, shell_, {}, false},
                   app::commands::UpdateSettings{"1.0.0", source_, program_});
  }

  // Publishes `package` as release `version`; `url` replaces the package's address under the prefix.
  void publish(const std::string& version, const std::string& package, std::optional<std::string> url = {}) {
    // For example, publish("9.0.0", ...) writes
    // www/releases/download/dovra-remote-v9.0.0/dovra-remote and then the shared feed at
    // www/releases/download/dovra-remote/latest.json. The package is written before its signature
    // is made, so the signature covers these bytes.
    const auto folder = scratch_.path() / "www/releases/download" / ("dovra-remote-v" + version);
    fs::create_directories(folder);
    write_text(folder / "dovra-remote", package);
    write_feed(scratch_.path() / "www/releases/download/dovra-remote/latest.json", version,
               url ? *url : source_.download_prefix() + version + "/dovra-remote",
               sign(key_, folder / "dovra-remote", SignatureForm::Prehashed, version),
               update::kPlatform);
  }

  // Starts a call; its outcome arrives on whichever thread the command ends.
  std::future<Outcome> start(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    // The promise is shared with the callback because the callback may outlive this function and
    // run on another thread. If the layer drops the callback without calling it, the promise is
    // broken, and the shutdown test checks for exactly that.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto outcome = promise->get_future();
    layer_->call(name, args, [promise](Outcome o) { promise->set_value(std::move(o)); });
    return outcome;
  }
  Outcome call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto outcome = start(name, std::move(args));
    // After 30 s a missing reply becomes a "no reply" failure, so the test does not hang.
    if (outcome.wait_for(30s) != std::future_status::ready) return fail(std::string("no reply"));
    return outcome.get();
  }
  // The result's JSON, or the failure marked as one.
  std::string answer(std::string_view name) {
    return text_of(call(name));
  }

  std::vector<std::string> progress_events() const {
    std::vector<std::string> events;
    // substr(16) removes the 16-character "update-progress " prefix and keeps only the JSON
    // payload.
    for (const auto& line : host_.events.lines())
      if (line.starts_with("update-progress ")) events.push_back(line.substr(16));
    return events;
  }
  bool package_requested() const {
    // Only package addresses contain "/dovra-remote-v"; the feed lives under
    // ".../dovra-remote/latest.json", so fetching the feed does not count here.
    const auto requests = server().requests();
    return std::any_of(requests.begin(), requests.end(),
                       [](const std::string& path) { return path.find("/dovra-remote-v") != std::string::npos; });
  }
  std::size_t files_beside_program() const {
    // A count of 1 means the program stands alone in its folder, with no staged or temporary file
    // beside it.
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(program_.parent_path()), fs::directory_iterator()));
  }

  // scratch_, key_ and program_ refer into release_, so release_ must be declared, and thus
  // initialised, before them.
  LocalRelease release_;
  const ScratchFolder& scratch_ = release_.scratch;
  const KeyPair& key_ = release_.key;
  const fs::path& program_ = release_.program;
  const ReleaseServer& server() const { return *release_.server; }
  update::ReleaseSource source_;
  // rt_ comes before state_ and host_, because both are built with it.
  runtime::Runtime rt_;
  TempFolder data_;
  std::optional<app::RemoteState> state_;
  FakeHost host_{rt_};
  NoDesktopShell shell_;
  std::optional<app::commands::CommandLayer> layer_;
};

TEST_F(UpdateCommands, CheckGivesTheOfferInThePagesKeyOrderOrNull) {
  publish("9.0.0", "new program");
  // The offer lists "version" before "notes", in the order the page expects.
  const auto offer = call("update_check");
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(*offer, R"({"version":"9.0.0","notes":"Better."})");

  // Publishing a version equal to the "1.0.0" that start_layer gives the layer leaves nothing to
  // offer.
  publish("1.0.0", "the same program");
  const auto none = call("update_check");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, "null");
  EXPECT_EQ(answer("app_version"), "\"1.0.0\"") << "the version the updates compare with";
}

TEST_F(UpdateCommands, InstallReplacesTheProgramReportsProgressAndRestartsIntoIt) {
  publish("9.0.0", "new program");
  const auto outcome = call("update_install", {{"version", "9.0.0"}});
  // The test's package is no program, so the system refuses to start it for its format (and not because
  // the file is still open for writing): that refusal is what comes back, after the file was replaced.
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "The program cannot restart: Exec format error");
  EXPECT_EQ(read_text(program_), "new program");
  struct stat info {};
  ASSERT_EQ(::stat(program_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(files_beside_program(), 1u);
  // A total of 11 is the byte size of "new program", which arrives in one chunk.
  EXPECT_EQ(progress_events(), std::vector<std::string>{R"({"done":11,"total":11})"}) << "one chunk, one event";
}

TEST_F(UpdateCommands, RefusalsComeBeforeAnyPackageIsFetched) {
  // feed_read says whether the install reads the feed once before refusing; a refusal with no feed
  // read happens before any network request.
  const struct {
    const char* what;
    std::function<void()> arrange;
    const char* version;
    const char* text;
    bool feed_read;
  } cases[] = {
      {"a session runs",
       [&] {
         publish("9.0.0", "new program");
         host_.slot.fill(remote_host::ActiveSession{"Ana", std::make_shared<std::atomic<bool>>(false),
                                                    std::make_shared<FakeChannel>(), nullptr, true});
       },
       "9.0.0", "End the session first.", false},
      {"another version is offered since the check",
       [&] {
         // The cases share one fixture and run in order, so this empties the slot the first case
         // filled.
         host_.slot.take();
         publish("9.0.0", "new program");
         // The check records 9.0.0 as the offer; publishing 9.1.0 afterwards makes an install of
         // 9.0.0 stale.
         ASSERT_EQ(answer("update_check"), R"({"version":"9.0.0","notes":"Better."})");
         publish("9.1.0", "newer program");
       },
       "9.0.0", "A different version is offered now. Check again.", true},
      {"the package lies outside the release prefix",
       [&] { publish("9.0.0", "new program", server().origin() + "/releases/download/other-v9.0.0/dovra-remote"); },
       "9.0.0", "The update points to an unexpected download address, so it was not installed.", true},
  };
  for (const auto& c : cases) {
    c.arrange();
    // Requests are counted per case, so only this case's feed reads are compared.
    const auto asked_before = server().requests().size();
    const auto outcome = call("update_install", {{"version", c.version}});
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error(), c.text) << c.what;
    EXPECT_EQ(server().requests().size() - asked_before, c.feed_read ? 1u : 0u) << c.what;
  }
  EXPECT_FALSE(package_requested());
  EXPECT_EQ(read_text(program_), "old program");
  EXPECT_EQ(files_beside_program(), 1u);
  EXPECT_TRUE(progress_events().empty());
}

TEST_F(UpdateCommands, AnInstallAbortedAtShutdownStopsItsDownloadAndInstallsNothing) {
  start_layer("/slow/releases/download/");
  // 2 << 20 is 2,097,152 bytes.
  publish("9.0.0", std::string(2 << 20, 'n'));  // over 20 s at the slow path's pace
  auto outcome = start("update_install", {{"version", "9.0.0"}});
  // Waiting for the first progress event makes sure the download is under way when the layer
  // finishes.
  ASSERT_TRUE(host_.events.wait_for([](const std::string& l) { return l.starts_with("update-progress "); }, 20s));
  const auto aborted_at = std::chrono::steady_clock::now();
  // A zero limit makes finish abort the running install instead of waiting for it.
  layer_->finish(0s);
  EXPECT_TRUE(wait_until([&] { return files_beside_program() == 1; }, 10s)) << "the staged download stays";
  EXPECT_LT(std::chrono::steady_clock::now() - aborted_at, 10s);
  EXPECT_EQ(read_text(program_), "old program");
  // An aborted command never answers: its reply goes without being called.
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  // The callback was dropped without being called, so its promise was broken, and get throws a
  // future_error instead of returning an outcome.
  EXPECT_THROW(outcome.get(), std::future_error);
}

// An unknown total is written as null, and a zero total as 0.
TEST(UpdateJson, PayloadsKeepThePagesKeysAndNulls) {
  const struct {
    std::string written;
    const char* expected;
  } cases[] = {
      {app::commands::write_update_info(update::UpdateInfo{"1.2.0-beta.1", ""}), R"({"version":"1.2.0-beta.1","notes":""})"},
      {app::commands::write_update_info(std::nullopt), "null"},
      {app::commands::write_update_progress({1024, 4096}), R"({"done":1024,"total":4096})"},
      {app::commands::write_update_progress({1024, std::nullopt}), R"({"done":1024,"total":null})"},
      {app::commands::write_update_progress({0, 0}), R"({"done":0,"total":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

}  // namespace
}  // namespace dovra::test
