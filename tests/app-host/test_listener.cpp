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
// Longer than any test: the window is raised for the first request of a test and then no more.
constexpr auto kRaiseEvery = 1h;

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions options;
    options.inbox_wait = 1;
    options.poll_retry = kRetry;
    options.raise_interval = kRaiseEvery;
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

  std::string sealed(std::string_view kind, const json& body) { return sealed_from(viewer, kind, body); }
  std::string sealed_from(const sync_proto::IdentityKeys& from, std::string_view kind, const json& body) {
    auto box = remote_proto::seal_message(from, host_sign, host_seal, kind, body, remote::system_unix_seconds());
    return sync_proto::base64_encode(*box);
  }
  // The names of the "remote-request" events so far, in order.
  std::vector<std::string> requested_names() const {
    std::vector<std::string> names;
    for (const auto& line : app->log())
      if (line.starts_with("remote-request ")) names.push_back(json::parse(line.substr(15))["name"]);
    return names;
  }
  // The payloads of the "remote-hosting" events so far, in order.
  std::vector<json> hosting_events() const {
    std::vector<json> events;
    for (const auto& line : app->log())
      if (line.starts_with("remote-hosting ")) events.push_back(json::parse(line.substr(15)));
    return events;
  }
  std::size_t raises() const {
    const auto log = app->log();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), "show-main-window"));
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
  std::size_t inbox_replies_left() {
    std::lock_guard lock(mutex);
    return inbox_replies.size();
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
  std::atomic<int> register_status{200};
  std::atomic<bool> forgotten{false};
  test::ScriptedServer server{[this](const CapturedRequest& r) {
    if (r.target == "/v1/rc/register") {
      if (register_status != 200) return http_reply(register_status, R"({"error":"busy"})");
      forgotten = false;
      return http_reply(200, R"({"id":"123456789"})");
    }
    if (r.target == "/v1/rc/send") return http_reply(200, "{}");
    // As a meeting point that restarted answers until the computer registers again.
    if (forgotten) return http_reply(404, R"({"error":"register before polling the inbox"})");
    if (inbox_status != 200) return http_reply(inbox_status, inbox_status == 404 ? R"({"error":"no such endpoint"})" : R"({"error":"down"})");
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
  next_inbox_reply({sealed_from(test::make_identity(), "offer", offer("after"))});
  ASSERT_TRUE(app->wait_for_entries(3));
  ASSERT_TRUE(wait_until([&] { return requested_names().size() == 2; }));
  EXPECT_EQ(requested_names()[1], "after");
}

TEST_F(ListenerTest, OffersBeyondTheSizeBoundsAreSkippedUnstored) {
  const std::string at_limit_sdp(kMaxOfferSdpBytes, 's');
  struct Case {
    const char* what;
    std::string session;
    std::string name;
    std::string sdp;
  } const too_big[] = {
      {"name", "sess-1", std::string(kMaxRequestNameBytes + 1, 'n'), "v=0"},
      {"sdp", "sess-1", "Sam", at_limit_sdp + "s"},
      {"session", std::string(kMaxOfferSessionBytes + 1, 'x'), "Sam", "v=0"},
  };
  for (const Case& c : too_big) {
    const json body = {{"session", c.session}, {"name", c.name}, {"sdp", c.sdp}};
    next_inbox_reply({sealed_from(test::make_identity(), "offer", body)});
  }
  // At every limit exactly, an offer is still a request; it is the first one to come through.
  const std::string name_at_limit(kMaxRequestNameBytes, 'n');
  const json at_limit = {{"session", std::string(kMaxOfferSessionBytes, 'x')}, {"name", name_at_limit}, {"sdp", at_limit_sdp}};
  next_inbox_reply({sealed_from(test::make_identity(), "offer", at_limit)});
  ASSERT_TRUE(wait_until([&] { return !requested_names().empty(); }));
  EXPECT_EQ(requested_names(), std::vector<std::string>{name_at_limit});
  EXPECT_EQ(state->pending()->size(), 1u);
}

TEST_F(ListenerTest, FloodFromOneSenderLeavesOneRequestAndOthersStillComeThrough) {
  constexpr int kFlood = 300;
  for (int i = 0; i < kFlood; ++i) next_inbox_reply({sealed("offer", offer("flood " + std::to_string(i)))});
  next_inbox_reply({sealed_from(test::make_identity(), "offer", offer("real"))});
  ASSERT_TRUE(wait_until([&] { return requested_names().size() >= 2; }));
  EXPECT_EQ(requested_names(), (std::vector<std::string>{"flood 0", "real"}));
  EXPECT_EQ(state->pending()->size(), 2u);
  EXPECT_EQ(raises(), 1u);
}

TEST_F(ListenerTest, ManySendersFillTheRequestsUpToTheBoundAndAnAnswerMakesRoom) {
  for (std::size_t i = 0; i < kMaxPendingRequests + 5; ++i)
    next_inbox_reply({sealed_from(test::make_identity(), "offer", offer("crowd " + std::to_string(i)))});
  // The last reply has been handed out; the poll after it shows that it has been read.
  ASSERT_TRUE(wait_until([&] { return inbox_replies_left() == 0; }));
  const std::size_t polls = requests_to("/v1/rc/inbox").size();
  ASSERT_TRUE(wait_until([&] { return requests_to("/v1/rc/inbox").size() > polls; }));
  EXPECT_EQ(requested_names().size(), kMaxPendingRequests);
  EXPECT_EQ(state->pending()->size(), kMaxPendingRequests);
  EXPECT_EQ(raises(), 1u);
  EXPECT_TRUE(requests_to("/v1/rc/send").empty());  // dropped without a refusal

  // The person answers one: the next sender's request is stored and shown.
  const json first = json::parse(app->log()[1].substr(15));
  ASSERT_TRUE(state->pending()->take(first["request_id"]).has_value());
  next_inbox_reply({sealed_from(test::make_identity(), "offer", offer("next"))});
  ASSERT_TRUE(wait_until([&] { return requested_names().size() == kMaxPendingRequests + 1; }));
  EXPECT_EQ(requested_names().back(), "next");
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

TEST_F(ListenerTest, ForgottenRegistrationIsRegisteredAgainWithTheSameIdAndCode) {
  const HostInfo before = host_info(*state->hosting()->registration);
  const auto first_register = requests_to("/v1/rc/register").front();

  // A poll failing for another reason, even a 404, is only retried.
  const auto failing_from = std::chrono::steady_clock::now();
  inbox_status = 404;
  ASSERT_TRUE(wait_until([&] {
    const auto polls = requests_to("/v1/rc/inbox");  // the listener may not have polled yet
    return !polls.empty() && polls.back().received > failing_from + 2 * kRetry;
  }));
  inbox_status = 200;
  EXPECT_EQ(requests_to("/v1/rc/register").size(), 1u);
  EXPECT_TRUE(hosting_events().empty());

  register_status = 503;
  forgotten = true;
  ASSERT_TRUE(wait_until([&] { return hosting_events().size() >= 3; }));
  // Not reachable until registered again: the page is told so, and a start says so too.
  EXPECT_EQ(hosting_events()[0], (json{{"host", nullptr}, {"error", ""}}));
  EXPECT_EQ(hosting_events()[1], (json{{"host", nullptr}, {"error", "meeting point (503): busy"}}));
  auto during = rt.block_on(start_hosting(app, *state));
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(during.error(), kNoConnectionText);

  register_status = 200;
  ASSERT_TRUE(wait_until([&] { return hosting_events().back()["host"].is_object(); }));
  EXPECT_EQ(hosting_events().back()["host"]["id"], before.id);
  EXPECT_EQ(hosting_events().back()["host"]["code"], before.code);
  // The same keys and salt went to the meeting point each time, paced like failed polls.
  const auto registers = requests_to("/v1/rc/register");
  for (std::size_t i = 1; i < registers.size(); ++i) {
    EXPECT_EQ(registers[i].body, first_register.body) << i;
    if (i >= 2) {
      EXPECT_GE(registers[i].received - registers[i - 1].received, kRetry) << i;
    }
  }

  next_inbox_reply({sealed("offer", offer("back"))});
  ASSERT_TRUE(wait_until([&] { return requested_names().size() == 1; }));
  EXPECT_EQ(requested_names()[0], "back");
  auto after = rt.block_on(start_hosting(app, *state));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(write_host_info(*after), write_host_info(before));
}

}  // namespace
}  // namespace dovra::app
