// The person's answer to a request against a scripted meeting point: every way it fails, the refusals it
// sends (decline at any age, busy during a session) and what each leaves behind; the session commands
// without a connection.
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "app-host/host_fixture.hpp"
#include "app/host/consent.hpp"
#include "remote-proto/envelope.hpp"
#include "remote-host/fakes.hpp"
#include "remote/client_fixture.hpp"
#include "remote/scripted_server.hpp"
#include "sync-proto/encoding.hpp"

namespace dovra::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::CapturedRequest;
using test::http_reply;

class AnswerTest : public ::testing::Test {
 protected:
  // data_dir points at the fixture's temporary folder, and session_context is built with no third
  // argument.
  void SetUp() override {
    HostOptions options;
    options.inbox_wait = 1;
    options.data_dir = temp.path();
    state.emplace(rt, options);
    context = session_context(app, *state, nullptr);
  }
  // Hosting is stopped while the state still exists, and only then is the state dropped.
  void TearDown() override {
    stop_hosting(*state);
    state.reset();
  }
  void register_host() {
    // start_hosting registers at /v1/rc/register, where the scripted server answers with an id.
    auto info = rt.block_on(start_hosting(app, *state));
    ASSERT_TRUE(info.ok()) << info.error();
  }
  // A pending request from `from` (the test's viewer unless named) that arrived `age` ago.
  void add_request(const std::string& id, std::chrono::milliseconds age, const sync_proto::IdentityKeys* from = nullptr) {
    const sync_proto::IdentityKeys& sender = from ? *from : viewer;
    remote::PendingRequest request;
    request.name = "Helper";
    request.offer = remote_proto::Offer{"sess-1", "Helper", R"({"type":"offer","sdp":"v=0"})", std::nullopt};
    request.sender_sign = sync_proto::signing_public_key(sender.signing_seed());
    request.sender_seal = sync_proto::sealing_public_key(sender.sealing_secret());
    // Admitting the request with an arrival time of now minus age stands in for waiting that long.
    state->pending()->admit(id, std::move(request), std::chrono::steady_clock::now() - age);
  }
  Result<void, std::string> answer_now(const std::string& id, const std::string& decision) {
    return rt.block_on(answer(context, *state, id, decision));
  }
  // The refusals sent to `to` (the test's viewer unless named).
  std::vector<json> refusals_sent(const sync_proto::IdentityKeys* to = nullptr) const {
    std::vector<json> bodies;
    // Each sent body is opened with the recipient's keys. A body sealed for someone else fails to
    // open and is skipped, so refusals can be told apart by recipient.
    for (const auto& r : server.requests()) {
      if (r.target != "/v1/rc/send") continue;
      const json body = json::parse(r.body);
      auto opened = remote_proto::open_message(to ? *to : viewer, *sync_proto::base64_decode(body["body"].get<std::string>()),
                                               remote::system_unix_seconds());
      if (opened.ok() && opened->kind == "refusal") bodies.push_back(opened->body);
    }
    return bodies;
  }
  bool pending_empty() { return state->pending()->size() == 0; }

  // The atomic is needed because the server's handler reads it on the server's thread while a test
  // may change it.
  std::atomic<int> send_status{200};
  // Register and send requests get canned replies. Any other request, such as an inbox poll, gets
  // an empty message list after a 20 ms delay, so polling does not spin.
  test::ScriptedServer server{[this](const CapturedRequest& r) {
    if (r.target == "/v1/rc/register") return http_reply(200, R"({"id":"123456789"})");
    if (r.target == "/v1/rc/send") return http_reply(send_status, send_status == 200 ? "{}" : R"({"error":"full"})");
    std::this_thread::sleep_for(20ms);
    return http_reply(200, R"({"messages":[]})");
  }};
  test::TempFolder temp;
  std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>();
  // This is declared after server, whose address it reads, and the variable is restored when the
  // fixture ends.
  test::ScopedEnv server_env{"DOVRA_REMOTE_SERVER", server.address()};
  sync_proto::IdentityKeys viewer = test::make_identity();
  runtime::Runtime rt;
  std::optional<RemoteState> state;
  std::shared_ptr<remote_host::SessionContext> context;
};

// This is the shape of every refusal here: an empty code, the reason, and the offer's session
// "sess-1".
json refusal(const char* reason) { return json{{"code", ""}, {"reason", reason}, {"session", "sess-1"}}; }

TEST_F(AnswerTest, FailuresBeforeAnythingIsSentAndTheRequestIsGoneAfterEach) {
  struct Case {
    const char* name;
    bool registered;
    std::chrono::milliseconds age;
    const char* decision;
    const char* error;
  };
  // Without registration even a decline fails; at 115 s both control and view are too old.
  const Case cases[] = {
      {"not registered", false, 1s, "control", "Dovra Remote is not connected to the server."},
      {"not registered, declined", false, 1s, "decline", "Dovra Remote is not connected to the server."},
      {"115 s old", true, 115s, "control", "That request waited too long. Ask them to connect again."},
      {"115 s old, view", true, 115s, "view", "That request waited too long. Ask them to connect again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registration persists into later cases, so the unregistered cases must come first.
    if (c.registered) register_host();
    add_request("req", c.age);
    auto answered = answer_now("req", c.decision);
    ASSERT_FALSE(answered.ok());
    EXPECT_EQ(answered.error(), c.error);
    // The request is gone even after a failure, which is why the second answer finds nothing
    // waiting.
    EXPECT_TRUE(pending_empty());
    auto again = answer_now("req", c.decision);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "That request is no longer waiting.");
  }
  EXPECT_TRUE(refusals_sent().empty());
}

TEST_F(AnswerTest, AnIdNeverIssuedIsNotWaiting) {
  register_host();
  auto answered = answer_now("never", "control");
  ASSERT_FALSE(answered.ok());
  EXPECT_EQ(answered.error(), "That request is no longer waiting.");
}

TEST_F(AnswerTest, DeclineIsSentWhateverTheRequestsAge) {
  register_host();
  // At 300 s the request is far past the 115 s that blocks an acceptance, yet the decline is still
  // sent.
  add_request("old", 300s);
  ASSERT_TRUE(answer_now("old", "decline").ok());
  EXPECT_EQ(refusals_sent(), std::vector<json>{refusal("declined by the person at the computer")});
}

TEST_F(AnswerTest, DuringASessionAnyAcceptanceIsRefusedAsBusyAndTheSessionIsUntouched) {
  register_host();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(state->sessions()->fill(remote_host::ActiveSession{"First", stop, nullptr, nullptr, true}));
  const sync_proto::IdentityKeys other = test::make_identity();
  // At 114 s the request is still young enough to be answered. Its refusal comes from the busy
  // session, not from its age.
  add_request("a", 114s);
  add_request("b", 0s, &other);
  ASSERT_TRUE(answer_now("a", "control").ok());
  // "View" with a capital letter is answered the same way as the lowercase decisions.
  ASSERT_TRUE(answer_now("b", "View").ok());
  EXPECT_EQ(refusals_sent(), std::vector<json>{refusal("this computer is already in a session")});
  EXPECT_EQ(refusals_sent(&other), std::vector<json>{refusal("this computer is already in a session")});
  EXPECT_EQ(state->sessions()->view()->name, "First");
  // The running session's stop flag is never set.
  EXPECT_FALSE(stop->load());
  EXPECT_EQ(session_info(*state->sessions()), R"({"name":"First","control":true})");
}

TEST_F(AnswerTest, ARefusalThatCannotBeSentGivesTheConnectionError) {
  register_host();
  send_status = 503;
  add_request("req", 1s);
  auto answered = answer_now("req", "decline");
  ASSERT_FALSE(answered.ok());
  // The error is made from the reply's status and its "error" field; the request is removed even
  // though the refusal failed.
  EXPECT_EQ(answered.error(), "meeting point (503): full");
  EXPECT_TRUE(pending_empty());
}

TEST_F(AnswerTest, SessionCommandsWithoutASession) {
  EXPECT_EQ(session_info(*state->sessions()), "null");
  // Blank text gets the no-session error too, so without a session nothing else is checked first.
  auto chat = rt.block_on(session_chat(state->sessions(), "   "));
  ASSERT_FALSE(chat.ok());
  EXPECT_EQ(chat.error(), "No session is running.");
}

TEST(StartSession, FillsAnEmptySlotOnceAndGreetsTheViewer) {
  runtime::Runtime rt;
  auto host = std::make_shared<test::FakeHost>(rt);
  auto first = std::make_shared<test::FakeChannel>();
  auto second = std::make_shared<test::FakeChannel>();
  // The first start fills the empty slot, for view only, with an empty session id.
  ASSERT_TRUE(start_session(host->context, first, std::make_shared<test::FakeVideo>(), "Helper", false, ""));
  // A second accept that raced past the busy check finds the slot taken and starts nothing.
  EXPECT_FALSE(start_session(host->context, second, std::make_shared<test::FakeVideo>(), "Other", true, "sess-2"));
  // Four lines are expected on the channel, and the first is the greeting.
  ASSERT_TRUE(first->sent.wait_for_count(4));
  EXPECT_EQ(first->sent.lines()[0], R"({"t":"hello","os":"linux"})");
  EXPECT_EQ(host->events.lines(),
            (std::vector<std::string>{
                R"(remote-session {"active":true,"name":"Helper","control":false,"reason":"","here":false})",
                "session-bar open"}));
  EXPECT_EQ(session_info(host->slot), R"({"name":"Helper","control":false})");
  // Hanging up ends the session, and an inactive remote-session event follows with the reason "the
  // session ended".
  first->hang_up();
  ASSERT_TRUE(host->events.wait_for_line(
      R"(remote-session {"active":false,"name":"","control":false,"reason":"the session ended","here":false})"));
  // The losing start sent nothing on its channel.
  EXPECT_TRUE(second->sent.lines().empty());
}

}  // namespace
}  // namespace dovra::app
