// The host state: the choice of the meeting point, the wording of start errors, the start of hosting
// against a scripted meeting point, its stop, and the JSON of its results.
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app-host/host_fixture.hpp"
#include "app/host/identity_file.hpp"
#include "app/host/state.hpp"
#include "remote-host/events.hpp"
#include "remote-proto/session_code.hpp"
#include "remote/scripted_server.hpp"
#include "sync-proto/encoding.hpp"

namespace dovra::app {
namespace {

using namespace std::chrono_literals;
using test::CapturedRequest;
using test::http_reply;

// Each case pairs an error text with whether connection_error_text must swap it for
// kNoConnectionText; the network-word cases are checked regardless of letter case, and the Unicode
// cases show that a single word's letters are compared as a unit.
TEST(ConnectionErrorText, NetworkWordsGiveTheFixedText) {
  const std::pair<std::string, bool> cases[] = {
      {"network: Could not resolve host: meet.example", true},
      {"meeting point (502): upstream Connection reset", true},
      {"meeting point (500): DISCONNECTED", true},
      {"channel: the blocking task failed: Timed Out", true},
      {"meeting point (500): Dns failure", true},
      {"meeting point (500): io: broken pipe", true},
      {"meeting point (500): the ne\xE2\x80\x8Btwork", false},  // a zero-width space breaks the word
      {"meeting point (500): the netwo\xE2\x84\xAAr", false},
      {"meeting point (500): the networ\xE2\x84\xAA", true},  // KELVIN SIGN lowers to k
      {"meeting point (429): too many requests", false},
      {"the meeting point must be an https:// address", false},
      {"randomness unavailable", false},
      {"", false},
  };
  for (const auto& [text, fixed] : cases) {
    const std::string shown = connection_error_text(text);
    // A text with no network word comes back unchanged, and that includes the empty text.
    EXPECT_EQ(shown, fixed ? kNoConnectionText : text) << text;
  }
  // Pins the fixed text's length in bytes, so any change to its wording fails here as well.
  EXPECT_EQ(std::string(kNoConnectionText).size(), 92u);
}

TEST(ServerAddress, TheVariableWinsUnlessItIsBlankOrNotUtf8) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, kBuiltInServer},
      {"", kBuiltInServer},
      {"   \t", kBuiltInServer},
      {"\xE3\x80\x80", kBuiltInServer},
      {"https://meet.other\xFF", kBuiltInServer},
      {" https://meet.other/ ", " https://meet.other/ "},
      {"http://example.org", "http://example.org"},
  };
  for (const auto& [value, expected] : cases) {
    // The ScopedEnv lives for one iteration only, so each case sees just its own value.
    test::ScopedEnv env("DOVRA_REMOTE_SERVER", value);
    EXPECT_EQ(server_address(), expected);
  }
}

// The expected strings fix the member order, the escaping of quotes in names, and that "replaces"
// appears only when it is set, after waited_ms.
TEST(HostJson, ResultsAndEventsKeepTheirMemberOrder) {
  EXPECT_EQ(write_host_info(HostInfo{"123 456 789", "1234 5678", true, true}),
            R"({"id":"123 456 789","code":"1234 5678","screen_allowed":true,"input_allowed":true})");
  EXPECT_EQ(remote_host::write_remote_request(remote_host::RemoteRequest{"AAAAAAAAAAAA", "Sam \"S\"", std::nullopt, 0}),
            R"({"request_id":"AAAAAAAAAAAA","name":"Sam \"S\"","waited_ms":0})");
  EXPECT_EQ(remote_host::write_remote_request(remote_host::RemoteRequest{"BBBBBBBBBBBB", "Sam", "AAAAAAAAAAAA", 109'990}),
            R"({"request_id":"BBBBBBBBBBBB","name":"Sam","waited_ms":109990,"replaces":"AAAAAAAAAAAA"})");
}

// A meeting point that registers every computer as 123456789 and holds inbox polls briefly.
class StartHostingTest : public ::testing::Test {
 protected:
  // The state is built in the body, after every member has been initialised. That matters because
  // RemoteState needs rt, and its data folder sits in temp.
  StartHostingTest() {
    HostOptions options;
    options.inbox_wait = 1;
    options.data_dir = temp.path() / "data";
    state.emplace(rt, options);
  }
  // Hosting is stopped and the state dropped before the members go. Members are destroyed in
  // reverse order, so the runtime goes next and the scripted server goes last.
  ~StartHostingTest() override {
    stop_hosting(*state);
    state.reset();
  }

  // Blocks the test thread until start_hosting finishes on the runtime.
  Result<HostInfo, std::string> start() { return rt.block_on(start_hosting(app, *state)); }

  std::size_t register_calls() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.target == "/v1/rc/register" ? 1u : 0u;
    return n;
  }

  // These knobs are read on the server's thread while the test changes them, hence the atomics.
  // register_body is a plain string and is changed only between starts.
  std::atomic<int> register_status{200};
  std::string register_body = R"({"id":"123456789"})";
  std::atomic<std::chrono::milliseconds> register_hold{0ms};
  std::atomic<bool> register_down{false};
  // Registrations wait 20 ms plus register_hold, then answer 502 with a connection-worded error
  // when register_down is set, or otherwise the scripted status and body. Every other request is
  // an inbox poll that gets an empty message list after 20 ms.
  test::ScriptedServer server{[this](const CapturedRequest& r) {
    if (r.target == "/v1/rc/register") {
      std::this_thread::sleep_for(20ms);  // long enough for a second start to arrive meanwhile
      std::this_thread::sleep_for(register_hold.load());
      if (register_down) return http_reply(502, R"({"error":"upstream Connection lost"})");
      return http_reply(register_status, register_body);
    }
    std::this_thread::sleep_for(20ms);
    return http_reply(200, R"({"messages":[]})");
  }};
  test::TempFolder temp;
  std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>();
  // Declared after server, so the address already exists when this runs; the trailing slash is
  // part of the configured value.
  test::ScopedEnv server_env{"DOVRA_REMOTE_SERVER", server.address() + "/"};
  runtime::Runtime rt;
  std::optional<RemoteState> state;
};

TEST_F(StartHostingTest, RegistersOnceAndReportsTheIdAndTheCodeOfItsKeysAndSalt) {
  auto info = start();
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->id, "123 456 789");
  EXPECT_TRUE(info->screen_allowed && info->input_allowed);

  // The code is the session code of the stored keys and the salt that went to the meeting point.
  auto keys = load_or_create_identity(temp.path() / "data");
  ASSERT_TRUE(keys.ok());
  // The first captured request is the registration, whose JSON body carries the salt and sign_pk.
  const auto body = nlohmann::json::parse(server.requests().front().body);
  const auto salt = sync_proto::base64_decode(body["salt"].get<std::string>());
  ASSERT_EQ(salt->size(), 16u);
  const std::string code = remote_proto::session_code(sync_proto::signing_public_key(keys->signing_seed()),
                                                      sync_proto::sealing_public_key(keys->sealing_secret()),
                                                      std::span<const std::uint8_t, 16>(salt->data(), 16));
  // Recomputes the session code from the stored identity's public keys and the sent salt, then
  // compares its formatted form with what start reported.
  EXPECT_EQ(info->code, remote_proto::format_code(code));
  EXPECT_EQ(body["sign_pk"], sync_proto::base64_encode(sync_proto::signing_public_key(keys->signing_seed())));

  // A start while already hosting returns the same info and makes no second registration.
  auto again = start();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(write_host_info(*again), write_host_info(*info));
  EXPECT_EQ(register_calls(), 1u);
}

// Keeps the result in `out`, which must outlive the spawned task.
runtime::Task<void> start_into(std::shared_ptr<remote_host::AppPort> app, RemoteState& state, std::optional<Result<HostInfo, std::string>>& out) {
  auto result = co_await start_hosting(std::move(app), state);
  out.emplace(std::move(result));
}

// Both starts are spawned before either can finish registering, because of the 20 ms delay in the
// handler, yet only one registration reaches the server and both get the same info.
TEST_F(StartHostingTest, OverlappingStartsRegisterOnce) {
  std::optional<Result<HostInfo, std::string>> a, b;
  auto first = rt.spawn(start_into(app, *state, a));
  auto second = rt.spawn(start_into(app, *state, b));
  ASSERT_TRUE(first.wait_finished(10s));
  ASSERT_TRUE(second.wait_finished(10s));
  ASSERT_TRUE(a->ok() && b->ok());
  EXPECT_EQ(write_host_info(**a), write_host_info(**b));
  EXPECT_EQ(register_calls(), 1u);
}

TEST_F(StartHostingTest, FailedStartsAreWordedAndStoreNothing) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> server;  // replaces the scripted address
    std::string expected;
  };
  const Case cases[] = {
      {"error reply", 500, R"({"error":"quota exceeded"})", std::nullopt, "meeting point (500): quota exceeded"},
      {"error reply about a connection", 502, R"({"error":"upstream Connection lost"})", std::nullopt, kNoConnectionText},
      {"unexpected reply", 200, R"({"id":7})", std::nullopt,
       "unexpected reply from the meeting point: invalid type: integer `7`, expected a string"},
      {"unreachable", 200, "", "http://127.0.0.1:1", kNoConnectionText},
      {"refused address", 200, "", "http://meet.example", "the meeting point must be an https:// address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    register_status = c.status;
    register_body = c.body;
    std::optional<test::ScopedEnv> other;
    // The replacement address holds only for this iteration; afterwards server_env's value is
    // back.
    if (c.server) other.emplace("DOVRA_REMOTE_SERVER", *c.server);
    auto info = start();
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error(), c.expected);
    // A failed start leaves no hosting behind, so the next case starts from nothing hosted.
    EXPECT_FALSE(state->hosting().has_value());
  }
}

TEST_F(StartHostingTest, IdentityFailureIsReturnedUnworded) {
  const auto key = temp.path() / "data" / kIdentityFileName;
  // A directory in place of the identity file makes loading the identity fail before any
  // registration.
  std::filesystem::create_directories(key);
  auto info = start();
  ASSERT_FALSE(info.ok());
  // The identity error comes through as written, not passed through connection_error_text.
  EXPECT_EQ(info.error(), "the identity file " + key.string() + " is not a regular file");
  EXPECT_EQ(register_calls(), 0u);
}

TEST_F(StartHostingTest, StopForgetsTheRegistrationAndThePendingRequests) {
  ASSERT_TRUE(start().ok());
  // Copied before the stop, because the stop clears hosting() and the handle is still needed for
  // the wait.
  runtime::TaskHandle listener = state->hosting()->listener;
  remote::PendingRequest waiting;
  waiting.name = "waiting";
  state->pending()->admit("x", std::move(waiting));
  stop_hosting(*state);
  // The stop ends the listener task and empties the pending requests.
  EXPECT_TRUE(listener.wait_finished(10s));
  EXPECT_EQ(state->pending()->size(), 0u);
  EXPECT_FALSE(state->hosting().has_value());
  // A new start registers again (a fresh salt: a fresh code).
  ASSERT_TRUE(start().ok());
  EXPECT_EQ(register_calls(), 2u);
}

// Starts that fail while nothing is hosted are tried again, quickly here, with a client call limit that a
// meeting point holding the registration reaches.
class RetriedStartTest : public StartHostingTest {
 protected:
  static constexpr auto kRetry = 200ms;
  // The base constructor has already built a state, so it is dropped and rebuilt with a retry
  // pause and a 300 ms call limit. The limit is below the 600 ms hold used below, which makes held
  // registrations time out.
  RetriedStartTest() {
    state.reset();
    HostOptions options;
    options.inbox_wait = 1;
    options.poll_retry = kRetry;
    options.client.http.call_limit = 300ms;
    options.data_dir = temp.path() / "data";
    state.emplace(rt, options);
  }
  // Parses each "remote-hosting " log line's JSON, dropping the 15-character prefix.
  std::vector<nlohmann::json> hosting_events() const {
    std::vector<nlohmann::json> events;
    for (const auto& line : app->log())
      if (line.starts_with("remote-hosting ")) events.push_back(nlohmann::json::parse(line.substr(15)));
    return events;
  }
  // Polls every 5 ms; gives false once 10 s pass with `done` still false.
  bool wait_until(const std::function<bool()>& done) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

TEST_F(RetriedStartTest, NewStartThatFailsIsTriedAgainAtItsPaceUntilHostingIsBack) {
  struct Case {
    const char* name;
    bool down;
    std::chrono::milliseconds hold;  // how long the meeting point takes to answer a registration
  };
  const Case cases[] = {
      {"meeting point away", true, 0ms},
      {"meeting point that never answers in time", false, 600ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start().ok());
    // Counts carry over from the previous case, so `before` includes its registrations.
    const std::size_t before = register_calls();
    const std::size_t events_before = hosting_events().size();
    // "New code" while the meeting point cannot register anyone.
    register_down = c.down;
    register_hold = c.hold;
    stop_hosting(*state);
    auto failed = start();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), kNoConnectionText);
    // After the failed start, background retries must add at least two more registrations.
    ASSERT_TRUE(wait_until([&] { return register_calls() >= before + 3; }));
    // The first hosting event after the failure reports no host together with the fixed connection
    // text.
    EXPECT_EQ(hosting_events().at(events_before), (nlohmann::json{{"host", nullptr}, {"error", kNoConnectionText}}));

    register_down = false;
    register_hold = 0ms;
    ASSERT_TRUE(wait_until([&] { return state->hosting().has_value(); }));
    ASSERT_TRUE(wait_until([&] { return hosting_events().back()["host"].is_object(); }));
    // Once hosting is back, a start returns the registration the retries made, matching the last
    // event's code.
    const auto back = start();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(hosting_events().back()["host"]["code"], back->code);
    EXPECT_EQ(hosting_events().back()["host"]["id"], "123 456 789");
    // One try per pause: the retries never overlap or bunch up.
    std::vector<std::chrono::steady_clock::time_point> tries;
    for (const auto& r : server.requests())
      if (r.target == "/v1/rc/register") tries.push_back(r.received);
    // tries[before] is the failed start's registration; every later gap must be at least one retry
    // pause.
    for (std::size_t i = before + 1; i < tries.size(); ++i) EXPECT_GE(tries[i] - tries[i - 1], kRetry) << i;
  }
}

}  // namespace
}  // namespace dovra::app
