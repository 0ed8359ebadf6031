// The request listener against a scripted meeting point: offers become pending requests and
// "remote-request" events, unattended offers are refused with "off", and polls pace themselves.
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app-host/host_fixture.hpp"
#include "app/host/identity_file.hpp"
#include "app/host/listener.hpp"
#include "app/host/state.hpp"
#include "remote/client_fixture.hpp"
#include "remote/scripted_server.hpp"
#include "sync-proto/encoding.hpp"

namespace dovra::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::CapturedRequest;
using test::http_reply;

constexpr auto kRetry = 300ms;

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions options;
    options.inbox_wait = 1;
    options.poll_retry = kRetry;
    options.data_dir = temp.path();
    state.emplace(rt, options);
    auto info = rt.block_on(start_hosting(app, *state));
    ASSERT_TRUE(info.ok()) << info.error();
    auto keys = load_or_create_identity(temp.path());
    host_sign = sync_proto::signing_public_key(keys->signing_seed());
    host_seal = sync_proto::sealing_public_key(keys->sealing_secret());
  }
  void TearDown() override {
    stop_hosting(*state);
    state.reset();
  }

  std::string sealed(std::string_view kind, const json& body) {
    auto box = remote_proto::seal_message(viewer, host_sign, host_seal, kind, body, remote::system_unix_seconds());
    return sync_proto::base64_encode(*box);
  }
  static json offer(std::string_view name, std::optional<json> unattended = std::nullopt) {
    json body = {{"session", "sess-1"}, {"name", name}, {"sdp", R"({"type":"offer","sdp":"v=0"})"}};
    if (unattended) body["unattended"] = *unattended;
    return body;
  }
  // The next inbox poll answers with these entries; later polls with none.
  void next_inbox_reply(std::vector<std::string> entries) {
    std::lock_guard lock(mutex);
    inbox_replies.push_back(json{{"messages", std::move(entries)}}.dump());
  }
  std::vector<CapturedRequest> requests_to(std::string_view target) const {
    std::vector<CapturedRequest> found;
    for (auto& r : server.requests())
      if (r.target.starts_with(target)) found.push_back(r);
    return found;
  }
  bool wait_until(const std::function<bool()>& done) const {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
      if (std::chrono::steady_clock::now() - start > 10s) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::mutex mutex;
  std::deque<std::string> inbox_replies;
  std::atomic<int> inbox_status{200};
  test::ScriptedServer server{[this](const CapturedRequest& r) {
    if (r.target == "/v1/rc/register") return http_reply(200, R"({"id":"123456789"})");
    if (r.target == "/v1/rc/send") return http_reply(200, "{}");
    if (inbox_status != 200) return http_reply(inbox_status, R"({"error":"down"})");
    {
      std::lock_guard lock(mutex);
      if (!inbox_replies.empty()) {
        std::string reply = std::move(inbox_replies.front());
        inbox_replies.pop_front();
        return http_reply(200, reply);
      }
    }
    std::this_thread::sleep_for(20ms);  // an idle long poll, shortened
    return http_reply(200, R"({"messages":[]})");
  }};
  test::TempFolder temp;
  std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>();
  test::ScopedEnv server_env{"DOVRA_REMOTE_SERVER", server.address()};
  sync_proto::IdentityKeys viewer = test::make_identity();
  sync_proto::Key32 host_sign{};
  sync_proto::Key32 host_seal{};
  runtime::Runtime rt;
  std::optional<RemoteState> state;
};

TEST_F(ListenerTest, FirstReadableOfferOfAReplyBecomesOneRequest) {
  json no_sdp = offer("no sdp");
  no_sdp.erase("sdp");
  next_inbox_reply({sealed("answer", offer("not an offer")), sealed("offer", no_sdp), sealed("offer", offer("Sam")),
                    sealed("offer", offer("second"))});
  ASSERT_TRUE(app->wait_for_entries(2));
  const auto log = app->log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "show-main-window");  // the window is raised before the page hears of it
  ASSERT_TRUE(log[1].starts_with("remote-request "));
  const json payload = json::parse(log[1].substr(15));
  EXPECT_EQ(payload["name"], "Sam");
  const std::string id = payload["request_id"];
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(sync_proto::base64_decode(id)->size(), 9u);

  ASSERT_EQ(state->pending()->size(), 1u);
  const auto request = state->pending()->take(id);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->name, "Sam");
  EXPECT_EQ(request->offer.session, "sess-1");
  EXPECT_EQ(request->sender_sign, sync_proto::signing_public_key(viewer.signing_seed()));
  EXPECT_EQ(request->sender_seal, sync_proto::sealing_public_key(viewer.sealing_secret()));
  EXPECT_TRUE(requests_to("/v1/rc/send").empty());  // the dropped second offer gets no refusal
}

TEST_F(ListenerTest, UnattendedOffersAreRefusedWithoutARequest) {
  next_inbox_reply({sealed("offer", offer("robot", json{{"password", ""}, {"totp", "123456"}}))});
  ASSERT_TRUE(wait_until([&] { return !requests_to("/v1/rc/send").empty(); }));
  const auto send = requests_to("/v1/rc/send").front();
  const json body = json::parse(send.body);
  EXPECT_EQ(body["to"], sync_proto::base64_encode(sync_proto::signing_public_key(viewer.signing_seed())));
  auto opened = remote_proto::open_message(viewer, *sync_proto::base64_decode(body["body"].get<std::string>()),
                                           remote::system_unix_seconds());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->kind, "refusal");
  EXPECT_EQ(opened->body, (json{{"code", "off"},
                                {"reason", "this computer only accepts sessions that the person at it accepts"},
                                {"session", "sess-1"}}));

  // A later ordinary offer still comes through, and nothing was stored for the refused one.
  next_inbox_reply({sealed("offer", offer("person"))});
  ASSERT_TRUE(app->wait_for_entries(2));
  EXPECT_TRUE(app->log()[1].find(R"("name":"person")") != std::string::npos);
  EXPECT_EQ(state->pending()->size(), 1u);
}

TEST_F(ListenerTest, ReplayedEnvelopeGivesNoSecondRequest) {
  const std::string once = sealed("offer", offer("Sam"));
  next_inbox_reply({once});
  ASSERT_TRUE(app->wait_for_entries(2));
  next_inbox_reply({once});
  next_inbox_reply({sealed("offer", offer("after"))});
  ASSERT_TRUE(app->wait_for_entries(4));
  const auto log = app->log();
  EXPECT_NE(log[3].find(R"("name":"after")"), std::string::npos);
}

TEST_F(ListenerTest, FailedPollsWaitBeforeTheNextWhileEmptyRepliesDoNot) {
  ASSERT_TRUE(wait_until([&] { return requests_to("/v1/rc/inbox").size() >= 3; }));
  auto idle = requests_to("/v1/rc/inbox");
  // An empty reply is followed by the next poll at once: only the server's own 20 ms hold lies between.
  EXPECT_LT(idle[2].received - idle[1].received, kRetry);

  const auto failing_from = std::chrono::steady_clock::now();
  inbox_status = 503;
  ASSERT_TRUE(wait_until([&] {
    std::size_t failed = 0;
    for (const auto& r : requests_to("/v1/rc/inbox")) failed += r.received > failing_from ? 1u : 0u;
    return failed >= 3;
  }));
  inbox_status = 200;
  std::vector<std::chrono::steady_clock::time_point> failed;
  for (const auto& r : requests_to("/v1/rc/inbox"))
    if (r.received > failing_from) failed.push_back(r.received);
  for (std::size_t i = 1; i < 3; ++i) EXPECT_GE(failed[i] - failed[i - 1], kRetry) << i;
  EXPECT_TRUE(app->log().empty());
}

}  // namespace
}  // namespace dovra::app
