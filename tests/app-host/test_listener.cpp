// The request listener against a scripted meeting point: every offer becomes a pending request and a
// "remote-request" event, the newest getting in while the request on screen keeps its place, the request
// that gave way withdrawn from the page or named as replaced, the window coming forward when a request comes
// to the front; unattended offers are refused with "off", polls pace themselves, and a registration the
// meeting point no longer takes is registered again.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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
    release_sends();
    stop_hosting(*state);
    state.reset();
  }

  std::string sealed(std::string_view kind, const json& body) { return sealed_from(viewer, kind, body); }
  std::string sealed_from(const sync_proto::IdentityKeys& from, std::string_view kind, const json& body) {
    auto box = remote_proto::seal_message(from, host_sign, host_seal, kind, body, remote::system_unix_seconds());
    return sync_proto::base64_encode(*box);
  }
  // The payloads of the events named `event` so far, in order.
  std::vector<json> payloads(std::string_view event) const {
    const std::string prefix = std::string(event) + " ";
    std::vector<json> events;
    for (const auto& line : app->log())
      if (line.starts_with(prefix)) events.push_back(json::parse(line.substr(prefix.size())));
    return events;
  }
  // The names of the "remote-request" events so far, in order.
  std::vector<std::string> requested_names() const {
    std::vector<std::string> names;
    for (const auto& payload : payloads("remote-request")) names.push_back(payload["name"]);
    return names;
  }
  std::vector<json> hosting_events() const { return payloads("remote-hosting"); }
  // The ids the page was told of, and those it was told are gone, in order.
  std::vector<std::string> ids_of(std::string_view event) const {
    std::vector<std::string> ids;
    for (const auto& payload : payloads(event)) ids.push_back(payload["request_id"]);
    return ids;
  }
  // The ids of the requests the page was told of and not told are gone, in the order it first heard of
  // them. The page's own rule puts them in its line; here only which ones it holds matters.
  std::vector<std::string> offered_ids() const {
    std::vector<std::string> ids;
    for (const auto& line : app->log()) {
      const auto space = line.find(' ');
      const std::string event = line.substr(0, space);
      if (event != "remote-request" && event != "remote-request-gone") continue;
      const json payload = json::parse(line.substr(space + 1));
      const std::string id = payload["request_id"];
      const bool held = std::find(ids.begin(), ids.end(), id) != ids.end();
      if (event == "remote-request-gone") {
        EXPECT_TRUE(held) << "withdrawn but never offered, or twice: " << id;
        std::erase(ids, id);
      } else if (payload.contains("replaces")) {
        EXPECT_EQ(payload["replaces"], id) << "a newer offer keeps its request's id";
        EXPECT_TRUE(held) << "renews a request the page does not hold: " << id;
      } else {
        EXPECT_FALSE(held) << "a new request under an id the page holds: " << id;
        ids.push_back(id);
      }
    }
    return ids;
  }
  // What the page offers now must be exactly what waits here; each is taken out to check, so this ends the
  // test's use of the requests.
  void expect_page_offers_what_waits() {
    const auto offered = offered_ids();
    EXPECT_EQ(state->pending()->size(), offered.size());
    for (const auto& id : offered) EXPECT_TRUE(state->pending()->take(id).has_value()) << id;
  }
  std::string on_screen() const {
    const auto shown = state->pending()->dialog(std::chrono::steady_clock::now()).on_screen;
    return shown ? shown->id : std::string();
  }
  // The refusals sent so far, opened as their recipient `to` would.
  std::vector<json> refusals_to(const sync_proto::IdentityKeys& to) const {
    const std::string to_sign = sync_proto::base64_encode(sync_proto::signing_public_key(to.signing_seed()));
    std::vector<json> bodies;
    for (const auto& send : requests_to("/v1/rc/send")) {
      const json body = json::parse(send.body);
      if (body["to"] != to_sign) continue;
      auto opened = remote_proto::open_message(to, *sync_proto::base64_decode(body["body"].get<std::string>()),
                                               remote::system_unix_seconds());
      if (opened && opened->kind == "refusal") bodies.push_back(opened->body);
    }
    return bodies;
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
  // Seven strangers' requests, then the supporter's: every place is taken, the first stranger's on screen.
  void strangers_then(const sync_proto::IdentityKeys& supporter) {
    const std::size_t heard = requested_names().size();
    std::vector<std::string> waiting;
    for (std::size_t i = 0; i + 1 < kMaxPendingRequests; ++i)
      waiting.push_back(sealed_from(test::make_identity(), "offer", offer("stranger")));
    waiting.push_back(sealed_from(supporter, "offer", offer("supporter")));
    next_inbox_reply(std::move(waiting));
    ASSERT_TRUE(wait_until([&] { return requested_names().size() == heard + kMaxPendingRequests; }));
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
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) const {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
      if (std::chrono::steady_clock::now() - start > limit) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // How long the meeting point takes to answer a send; kNever holds it until the test ends.
  static constexpr auto kNever = std::chrono::milliseconds::max();
  std::atomic<std::chrono::milliseconds> send_hold{0ms};
  void hold_send() {
    std::unique_lock lock(mutex);
    const auto hold = send_hold.load();
    if (hold == kNever) {
      sends_released_.wait(lock, [&] { return sends_free_; });
    } else {
      sends_released_.wait_for(lock, hold, [&] { return sends_free_; });
    }
  }
  void release_sends() {
    {
      std::lock_guard lock(mutex);
      sends_free_ = true;
    }
    sends_released_.notify_all();
  }
  // Sends made from now on are held again.
  void hold_sends_again() {
    std::lock_guard lock(mutex);
    sends_free_ = false;
  }
  // Waits until `done` holds, then for three more polls, and says whether it still holds: the refusals go
  // beside the polls, so a refusal that was still to come has had the time of three polls to show.
  bool holds_over_polls(const std::function<bool()>& done) const {
    if (!wait_until(done)) return false;
    const std::size_t polls = requests_to("/v1/rc/inbox").size();
    if (!wait_until([&] { return requests_to("/v1/rc/inbox").size() >= polls + 3; })) return false;
    return done();
  }
  std::condition_variable sends_released_;
  bool sends_free_ = false;  // guarded by `mutex`
  // The sends the meeting point holds now, and the most it held at once.
  std::atomic<int> sends_held{0};
  std::atomic<int> most_sends_held{0};

  std::mutex mutex;
  std::deque<std::string> inbox_replies;
  std::atomic<int> inbox_status{200};
  std::atomic<int> register_status{200};
  // A meeting point that forgot this computer (it restarted) answers polls with this until the computer
  // registers again.
  void forget(std::string reply) {
    std::lock_guard lock(mutex);
    forgotten_reply = std::move(reply);
  }
  std::string forgotten_reply;  // guarded by `mutex`; empty while the computer is known
  test::ScriptedServer server{[this](const CapturedRequest& r) {
    if (r.target == "/v1/rc/register") {
      if (register_status != 200) return http_reply(register_status, R"({"error":"busy"})");
      forget("");
      return http_reply(200, R"({"id":"123456789"})");
    }
    if (r.target == "/v1/rc/send") {
      const int held = ++sends_held;
      for (int most = most_sends_held.load(); held > most && !most_sends_held.compare_exchange_weak(most, held);) {
      }
      hold_send();
      --sends_held;
      return http_reply(200, "{}");
    }
    if (inbox_status == 0) return std::string();  // the connection closes without a reply
    if (inbox_status != 200) return http_reply(inbox_status, R"({"error":"down"})");
    {
      std::lock_guard lock(mutex);
      if (!forgotten_reply.empty()) return forgotten_reply;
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

TEST_F(ListenerTest, EveryReadableOfferOfAReplyBecomesARequestInOrder) {
  json no_sdp = offer("no sdp");
  no_sdp.erase("sdp");
  // A supporter's offer reached the meeting point right behind a stranger's.
  const sync_proto::IdentityKeys supporter = test::make_identity();
  next_inbox_reply({sealed("answer", offer("not an offer")), sealed("offer", no_sdp), sealed("offer", offer("Sam")),
                    sealed_from(supporter, "offer", offer("supporter"))});
  ASSERT_TRUE(app->wait_for_entries(4)) << "requests heard: " << requested_names().size();
  const auto log = app->log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "show-main-window");  // the window is raised before the page hears of it
  // Then the page hears that Sam's request came on screen; the supporter's waits behind it, unseen.
  EXPECT_TRUE(log[2].starts_with("remote-request-on-screen ")) << log[2];
  EXPECT_EQ(requested_names(), (std::vector<std::string>{"Sam", "supporter"}));
  const auto ids = ids_of("remote-request");
  for (const auto& id : ids) {
    EXPECT_EQ(id.size(), 12u);
    EXPECT_EQ(sync_proto::base64_decode(id)->size(), 9u);
  }

  ASSERT_EQ(state->pending()->size(), 2u);
  const auto request = state->pending()->take(ids[0]);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->name, "Sam");
  EXPECT_EQ(request->offer.session, "sess-1");
  EXPECT_EQ(request->sender_sign, sync_proto::signing_public_key(viewer.signing_seed()));
  EXPECT_EQ(request->sender_seal, sync_proto::sealing_public_key(viewer.sealing_secret()));
  const auto behind = state->pending()->take(ids[1]);
  ASSERT_TRUE(behind.has_value());
  EXPECT_EQ(behind->sender_sign, sync_proto::signing_public_key(supporter.signing_seed()));
  EXPECT_TRUE(requests_to("/v1/rc/send").empty());
}

// Several offers in one reply are each taken in their turn: those asking for unattended access are refused
// in theirs, and a sender's later offer takes the place of its earlier one.
TEST_F(ListenerTest, EachOfferOfAReplyIsTakenInItsTurn) {
  struct Entry {
    std::size_t sender;
    const char* name;
    bool unattended;
  };
  struct Case {
    const char* what;
    std::vector<Entry> reply;
    std::vector<std::string> requested;  // the names the page hears of, in order
    std::vector<std::size_t> refused;    // the senders refused, in order
    std::size_t waiting;                 // requests added
  } const cases[] = {
      {"unattended offers among them",
       {{0, "robot", true}, {1, "person", false}, {2, "robot", true}, {3, "supporter", false}},
       {"person", "supporter"},
       {0, 2},
       2},
      {"one sender's two offers", {{0, "first", false}, {0, "second", false}}, {"first", "second"}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<sync_proto::IdentityKeys> senders = {test::make_identity(), test::make_identity(),
                                                           test::make_identity(), test::make_identity()};
    const std::size_t heard = requested_names().size();
    const std::size_t sent = requests_to("/v1/rc/send").size();
    const std::size_t waiting = state->pending()->size();
    std::vector<std::string> entries;
    for (const Entry& e : c.reply) {
      entries.push_back(sealed_from(senders[e.sender], "offer",
                                    e.unattended ? offer(e.name, json{{"password", "pw"}}) : offer(e.name)));
    }
    next_inbox_reply(std::move(entries));
    ASSERT_TRUE(wait_until([&] {
      return requested_names().size() >= heard + c.requested.size() &&
             requests_to("/v1/rc/send").size() >= sent + c.refused.size();
    })) << "requests heard: " << requested_names().size() - heard;
    const auto names = requested_names();
    EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(heard), names.end()), c.requested);
    // The refusals go out beside the polls, side by side, so in any order.
    const auto sends = requests_to("/v1/rc/send");
    ASSERT_EQ(sends.size(), sent + c.refused.size());
    std::multiset<std::string> refused_to, expected_to;
    for (std::size_t i = 0; i < c.refused.size(); ++i) {
      refused_to.insert(json::parse(sends[sent + i].body)["to"].get<std::string>());
      expected_to.insert(sync_proto::base64_encode(sync_proto::signing_public_key(senders[c.refused[i]].signing_seed())));
    }
    EXPECT_EQ(refused_to, expected_to);
    EXPECT_EQ(state->pending()->size(), waiting + c.waiting);
  }
  expect_page_offers_what_waits();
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

// A reply of 63 offers asking for unattended access and then the supporter's: the supporter is heard while
// the refusals are still under way, whether the meeting point takes them at once, after 0.1 s or never,
// and the polls go on meanwhile. Only a few refusals are under way at once; while those hang, the rest are
// not sent. (A meeting point that takes them may take a third before the listener has gone through the
// reply: the few under way are then other ones.)
TEST_F(ListenerTest, RefusalsNeverHoldUpThePolls) {
  constexpr int kUnattended = 63;
  constexpr std::size_t kAtMostUnderWay = 2;
  const sync_proto::IdentityKeys supporter = test::make_identity();
  for (const auto hold : {0ms, 100ms, kNever}) {
    SCOPED_TRACE(hold == kNever ? std::string("never answered") : std::to_string(hold.count()) + " ms");
    send_hold = hold;
    const std::size_t heard = requested_names().size();
    const std::size_t sent = requests_to("/v1/rc/send").size();
    std::vector<std::string> entries;
    for (int i = 0; i < kUnattended; ++i)
      entries.push_back(sealed_from(test::make_identity(), "offer", offer("robot", json{{"password", "pw"}})));
    entries.push_back(sealed_from(supporter, "offer", offer("supporter")));
    next_inbox_reply(std::move(entries));
    const auto replied = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return requested_names().size() > heard; }));
    const auto took = std::chrono::steady_clock::now() - replied;
    RecordProperty("supporter_heard_ms_" + (hold == kNever ? std::string("never") : std::to_string(hold.count())),
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(requested_names().back(), "supporter");
    // The polls go on beside refusals that may still hang.
    const std::size_t polls = requests_to("/v1/rc/inbox").size();
    ASSERT_TRUE(wait_until([&] { return requests_to("/v1/rc/inbox").size() >= polls + 3; }));
    EXPECT_LE(most_sends_held.load(), static_cast<int>(kAtMostUnderWay));
    if (hold == kNever) {
      EXPECT_LE(requests_to("/v1/rc/send").size() - sent, kAtMostUnderWay);
    }
    EXPECT_EQ(requested_names().size(), heard + 1);
  }
  EXPECT_EQ(state->pending()->size(), 1u);
}

// Unattended offers whose refusals the meeting point never takes, then more senders than there are places:
// the supporter whose request gave way is still told, as the flood's refusals hold places of their own.
TEST_F(ListenerTest, AnUnattendedFloodLeavesADisplacedSupporterTold) {
  send_hold = kNever;
  std::vector<std::string> unattended;
  for (int i = 0; i < 10; ++i)
    unattended.push_back(sealed_from(test::make_identity(), "offer", offer("robot", json{{"password", "pw"}})));
  next_inbox_reply(std::move(unattended));
  ASSERT_TRUE(wait_until([&] { return requests_to("/v1/rc/send").size() >= 2; }));
  std::vector<sync_proto::IdentityKeys> senders;
  for (std::size_t i = 0; i < kMaxPendingRequests + 1; ++i) {
    senders.push_back(test::make_identity());
    next_inbox_reply({sealed_from(senders.back(), "offer", offer("crowd " + std::to_string(i)))});
  }
  ASSERT_TRUE(wait_until([&] { return requested_names().size() == kMaxPendingRequests + 1; }));
  // The oldest behind the one on screen gave way, and its viewer hears why.
  ASSERT_TRUE(wait_until([&] { return !refusals_to(senders[1]).empty(); }));
  EXPECT_EQ(refusals_to(senders[1]).front()["reason"], "too many requests are waiting at this computer; try again");
  EXPECT_EQ(requests_to("/v1/rc/send").size(), 3u) << "two unattended refusals and the displaced one";
}

// Seven strangers' requests wait, then the supporter's: every place is taken. One reply then brings fresh
// keys' offers, each pushing out the oldest request but the one on screen, the supporter's seventh. However
// many came in that reply, and whether the meeting point takes each refusal at once or after 0.1 s, every
// sender pushed out is told, the supporter among them, while the polls go on. Printed: when the supporter was told, after the reply.
TEST_F(ListenerTest, EverySenderPushedOutIsToldTheSupporterAmongThem) {
  const sync_proto::IdentityKeys supporter = test::make_identity();
  for (const std::size_t burst : {std::size_t{7}, std::size_t{63}}) {
    for (const auto hold : {0ms, 100ms}) {
      const std::string row = std::to_string(burst) + " fresh keys, refusals taken after " + std::to_string(hold.count()) + " ms";
      SCOPED_TRACE(row);
      send_hold = hold;
      state->pending()->clear();
      const std::size_t told = refusals_to(supporter).size();
      const std::size_t sent = requests_to("/v1/rc/send").size();
      ASSERT_NO_FATAL_FAILURE(strangers_then(supporter));
      ASSERT_EQ(state->pending()->size(), kMaxPendingRequests);

      std::vector<std::string> fresh;
      for (std::size_t i = 0; i < burst; ++i) fresh.push_back(sealed_from(test::make_identity(), "offer", offer("fresh")));
      next_inbox_reply(std::move(fresh));
      const auto replied = std::chrono::steady_clock::now();
      const std::size_t polls = requests_to("/v1/rc/inbox").size();
      ASSERT_TRUE(wait_until([&] { return refusals_to(supporter).size() > told; }));
      const auto took = std::chrono::steady_clock::now() - replied;
      EXPECT_EQ(refusals_to(supporter).back()["reason"], "too many requests are waiting at this computer; try again");
      // The polls went on while the refusals were under way or waiting.
      ASSERT_TRUE(wait_until([&] { return requests_to("/v1/rc/inbox").size() >= polls + 3; }));
      // Every sender pushed out is told in the end, and only they: one refusal for each fresh key.
      ASSERT_TRUE(wait_until([&] { return requests_to("/v1/rc/send").size() >= sent + burst; }));
      EXPECT_EQ(requests_to("/v1/rc/send").size(), sent + burst);
      std::printf("[ figures ] %s: the supporter told %lld ms after the reply\n", row.c_str(),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
  }
}

// A meeting point that holds every refusal: a few are under way and the rest wait their turn, none dropped,
// while the polls go on.
TEST_F(ListenerTest, RefusalsToPushedOutSendersWaitTheirTurnWhileTheMeetingPointHoldsThem) {
  constexpr std::size_t kAtMostUnderWay = 2;
  send_hold = kNever;
  const std::size_t heard = requested_names().size();
  const std::size_t sent = requests_to("/v1/rc/send").size();
  std::vector<std::string> many;
  for (std::size_t i = 0; i < kMaxPendingRequests + 20; ++i) many.push_back(sealed_from(test::make_identity(), "offer", offer("x")));
  next_inbox_reply(std::move(many));
  ASSERT_TRUE(wait_until([&] { return requested_names().size() == heard + kMaxPendingRequests + 20; }));
  const std::size_t polls = requests_to("/v1/rc/inbox").size();
  ASSERT_TRUE(wait_until([&] { return requests_to("/v1/rc/inbox").size() >= polls + 3; }));
  EXPECT_EQ(requests_to("/v1/rc/send").size() - sent, kAtMostUnderWay);
  release_sends();
  ASSERT_TRUE(wait_until([&] { return requests_to("/v1/rc/send").size() == sent + 20; }));
}

// Sixteen keys offering again and again push each other out of the places, hundreds of times in a few
// replies, while the meeting point holds every refusal; the supporter was pushed out among them. Each sender has one
// refusal waiting, for its newest offer, so the line holds a place per key rather than per push, and the
// supporter is told as soon as the meeting point takes refusals again.
TEST_F(ListenerTest, KeysPushingEachOtherOutHoldOneWaitingRefusalEach) {
  constexpr std::size_t kFloodKeys = 16;
  constexpr int kRounds = 20;
  constexpr std::size_t kAtMostUnderWay = 2;
  send_hold = kNever;
  const sync_proto::IdentityKeys supporter = test::make_identity();
  ASSERT_NO_FATAL_FAILURE(strangers_then(supporter));
  std::vector<sync_proto::IdentityKeys> keys;
  for (std::size_t k = 0; k < kFloodKeys; ++k) keys.push_back(test::make_identity());
  // Four rounds to a reply, as many as a reply may carry.
  for (int round = 0; round < kRounds; round += 4) {
    std::vector<std::string> flood;
    for (int r = round; r < round + 4; ++r)
      for (const auto& key : keys) flood.push_back(sealed_from(key, "offer", offer("flood")));
    next_inbox_reply(std::move(flood));
  }
  ASSERT_TRUE(wait_until([&] { return requested_names().size() == kMaxPendingRequests + kFloodKeys * kRounds; }));
  const std::size_t pushed_out = ids_of("remote-request-gone").size();
  ASSERT_GT(pushed_out, kFloodKeys * kRounds / 2) << "the flood did not push requests out again and again";
  EXPECT_EQ(requests_to("/v1/rc/send").size(), kAtMostUnderWay);
  release_sends();
  // The two under way were the first strangers'. Then the line: the other strangers behind the one on
  // screen, the supporter, and each key pushed out since its last offer, once. The last keys to offer hold
  // the places but the one on screen, and are not refused: their viewers wait on those requests.
  std::set<std::string> holding;
  for (const auto& id : offered_ids())
    if (const auto request = state->pending()->take(id))
      holding.insert(sync_proto::base64_encode(request->sender_sign));
  ASSERT_EQ(holding.size(), kMaxPendingRequests);
  std::size_t keys_told = 0;
  const auto told_once_unless_holding = [&] {
    keys_told = 0;
    for (const auto& key : keys) {
      const bool holds = holding.contains(sync_proto::base64_encode(sync_proto::signing_public_key(key.signing_seed())));
      const std::size_t told = refusals_to(key).size();
      if (told != (holds ? 0u : 1u)) return false;
      keys_told += told;
    }
    return refusals_to(supporter).size() == 1;
  };
  EXPECT_TRUE(holds_over_polls(told_once_unless_holding)) << "of " << pushed_out << " pushed out";
  EXPECT_EQ(keys_told, kFloodKeys - (kMaxPendingRequests - 1));
  const std::size_t strangers = kMaxPendingRequests - 2;
  EXPECT_EQ(requests_to("/v1/rc/send").size(), strangers + 1 + keys_told);
}

// The meeting point is slow to take refusals: two are under way and the rest wait. Seven strangers'
// requests and then the supporter's fill the places; seven fresh keys push out the six strangers behind the
// one on screen and then the supporter, whose refusal waits. Its viewer offers again, with the same session
// as a viewer's repeated offer has or with a new one, and gets a place. Once the meeting point takes
// refusals again every other sender pushed out is told and the supporter is not (its viewer takes the first
// refusal for its session and would give up), and an answer takes its newest offer.
TEST_F(ListenerTest, ASupporterPushedOutThatOffersAgainAndGetsAPlaceIsNotRefused) {
  constexpr std::size_t kAtMostUnderWay = 2;
  const struct {
    const char* what;
    const char* session;
  } cases[] = {{"the same session", "sess-1"}, {"a new session", "sess-2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hold_sends_again();
    send_hold = kNever;
    state->pending()->clear();
    const sync_proto::IdentityKeys supporter = test::make_identity();
    const std::size_t heard = requested_names().size();
    const std::size_t sent = requests_to("/v1/rc/send").size();
    ASSERT_NO_FATAL_FAILURE(strangers_then(supporter));
    const std::string first_id = payloads("remote-request").back()["request_id"];

    std::vector<sync_proto::IdentityKeys> fresh;
    std::vector<std::string> pushing;
    for (std::size_t i = 0; i + 1 < kMaxPendingRequests; ++i) {
      fresh.push_back(test::make_identity());
      pushing.push_back(sealed_from(fresh.back(), "offer", offer("fresh")));
    }
    next_inbox_reply(std::move(pushing));
    ASSERT_TRUE(wait_until([&] { return requested_names().size() == heard + 2 * kMaxPendingRequests - 1; }));
    ASSERT_EQ(ids_of("remote-request-gone").back(), first_id) << "the supporter's request gave way last";
    ASSERT_TRUE(wait_until([&] { return requests_to("/v1/rc/send").size() == sent + kAtMostUnderWay; }));

    json again = offer("supporter");
    again["session"] = c.session;
    next_inbox_reply({sealed_from(supporter, "offer", again)});
    ASSERT_TRUE(wait_until([&] { return requested_names().size() == heard + 2 * kMaxPendingRequests; }));
    const std::string newer_id = payloads("remote-request").back()["request_id"];

    release_sends();
    // The six strangers (two under way, four waiting) and the first fresh key, which gave way to the
    // supporter's newer offer.
    const std::size_t strangers = kMaxPendingRequests - 2;
    EXPECT_TRUE(holds_over_polls([&] {
      return refusals_to(fresh.front()).size() == 1 && requests_to("/v1/rc/send").size() == sent + strangers + 1;
    })) << requests_to("/v1/rc/send").size() - sent << " refusals";
    EXPECT_TRUE(refusals_to(supporter).empty());
    // The person allows it: the answer goes to the newest offer.
    const auto allowed = state->pending()->take(newer_id);
    ASSERT_TRUE(allowed.has_value());
    EXPECT_EQ(allowed->offer.session, c.session);
    EXPECT_EQ(allowed->sender_sign, sync_proto::signing_public_key(supporter.signing_seed()));
  }
}

// A new code or closing stops the listener while the meeting point holds its refusals: the line of those
// waiting is dropped and the sends under way end with it, so that none goes out for a listener that was let
// go, the meeting point taking refusals again or not. The polls of the next listener tell the time.
TEST_F(ListenerTest, TheRefusalsStopWithTheirListener) {
  constexpr std::size_t kAtMostUnderWay = 2;
  constexpr std::size_t kWaiting = 20;
  send_hold = kNever;
  std::vector<std::string> many;
  for (std::size_t i = 0; i < kMaxPendingRequests + kAtMostUnderWay + kWaiting; ++i)
    many.push_back(sealed_from(test::make_identity(), "offer", offer("x")));
  next_inbox_reply(std::move(many));
  ASSERT_TRUE(wait_until([&] { return ids_of("remote-request-gone").size() == kAtMostUnderWay + kWaiting; }));
  ASSERT_TRUE(wait_until([&] { return requests_to("/v1/rc/send").size() == kAtMostUnderWay; }));

  const runtime::TaskHandle listener = state->hosting()->listener;
  stop_hosting(*state);
  ASSERT_TRUE(listener.wait_finished(10s));
  release_sends();
  ASSERT_TRUE(rt.block_on(start_hosting(app, *state)).ok());
  EXPECT_TRUE(holds_over_polls([&] { return requests_to("/v1/rc/send").size() == kAtMostUnderWay; }))
      << requests_to("/v1/rc/send").size() << " refusals";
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

TEST_F(ListenerTest, FloodFromOneSenderLeavesItsNewestRequestAndOthersStillComeThrough) {
  // A sender offering again (its viewer kept its identity and retried) replaces its own request: the page
  // offers the newest, and the viewer gets no refusal, as it waits on that one.
  constexpr int kFlood = 300;
  for (int i = 0; i < kFlood; ++i) next_inbox_reply({sealed("offer", offer("flood " + std::to_string(i)))});
  next_inbox_reply({sealed_from(test::make_identity(), "offer", offer("real"))});
  ASSERT_TRUE(wait_until([&] { return requested_names().size() >= kFlood + 1; }));
  EXPECT_EQ(requested_names().front(), "flood 0");
  EXPECT_EQ(requested_names()[kFlood - 1], "flood " + std::to_string(kFlood - 1));
  EXPECT_EQ(requested_names().back(), "real");
  EXPECT_EQ(raises(), 1u);
  EXPECT_TRUE(requests_to("/v1/rc/send").empty());
  // Each newer offer renewed the first request under its id, and nothing was withdrawn.
  const auto requests = payloads("remote-request");
  EXPECT_FALSE(requests.front().contains("replaces"));
  const std::string first = requests.front()["request_id"];
  for (std::size_t i = 1; i < std::size_t{kFlood}; ++i) {
    EXPECT_EQ(requests[i]["request_id"], first) << i;
    EXPECT_EQ(requests[i].value("replaces", ""), first) << i;
  }
  EXPECT_FALSE(requests.back().contains("replaces"));
  EXPECT_EQ(on_screen(), first);
  EXPECT_TRUE(ids_of("remote-request-gone").empty());
  EXPECT_EQ(state->pending()->size(), 2u);
  expect_page_offers_what_waits();
}

// Each "remote-request" says how long its request has waited here since its sender's first offer, so that
// the page ages it on this side's clock however late it hears: a newer offer's event counts from the first.
TEST_F(ListenerTest, EachRequestEventSaysHowLongItsRequestHasWaitedSinceTheFirstOffer) {
  constexpr auto kLater = 300ms;
  const auto before_first = std::chrono::steady_clock::now();
  next_inbox_reply({sealed("offer", offer("first"))});
  ASSERT_TRUE(wait_until([&] { return requested_names().size() == 1; }));
  const auto first_heard = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kLater);
  next_inbox_reply({sealed("offer", offer("newer"))});
  ASSERT_TRUE(wait_until([&] { return requested_names().size() == 2; }));
  const auto newer_heard = std::chrono::steady_clock::now();
  const auto ms = [](auto duration) { return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count(); };
  const auto requests = payloads("remote-request");
  EXPECT_LE(requests[0]["waited_ms"].get<std::int64_t>(), ms(first_heard - before_first));
  EXPECT_EQ(requests[1].value("replaces", ""), requests[0]["request_id"]);
  EXPECT_GE(requests[1]["waited_ms"].get<std::int64_t>(), ms(kLater));
  EXPECT_LE(requests[1]["waited_ms"].get<std::int64_t>(), ms(newer_heard - before_first));
}

TEST_F(ListenerTest, ManySendersFillTheRequestsUpToTheBoundAndTheOldestBehindTheOneOnScreenGiveWay) {
  constexpr std::size_t kBeyond = 5;
  std::vector<sync_proto::IdentityKeys> senders;
  for (std::size_t i = 0; i < kMaxPendingRequests + kBeyond; ++i) {
    senders.push_back(test::make_identity());
    next_inbox_reply({sealed_from(senders.back(), "offer", offer("crowd " + std::to_string(i)))});
  }
  ASSERT_TRUE(wait_until([&] { return requested_names().size() == kMaxPendingRequests + kBeyond; }));
  EXPECT_EQ(state->pending()->size(), kMaxPendingRequests);
  EXPECT_EQ(raises(), 1u);
  // The first request stayed on screen, never withdrawn, and the page was told which ones gave way: the
  // oldest after it, in order.
  const auto offered = ids_of("remote-request");
  EXPECT_EQ(on_screen(), offered.front());
  EXPECT_EQ(ids_of("remote-request-gone"), std::vector<std::string>(offered.begin() + 1, offered.begin() + 1 + kBeyond));
  // Their viewers still wait for an answer. The first displaced one is refused at once; the others only
  // while no refusal is under way, so a flood costs one message at a time.
  ASSERT_TRUE(wait_until([&] { return !refusals_to(senders[1]).empty(); }));
  EXPECT_EQ(refusals_to(senders[1]).front(), (json{{"code", ""},
                                                    {"reason", "too many requests are waiting at this computer; try again"},
                                                    {"session", "sess-1"}}));
  EXPECT_TRUE(refusals_to(senders[0]).empty());
  for (std::size_t i = kBeyond + 1; i < senders.size(); ++i) EXPECT_TRUE(refusals_to(senders[i]).empty()) << i;
  EXPECT_LE(requests_to("/v1/rc/send").size(), kBeyond);

  // The person answers one: the next sender's request is stored and shown, and nothing gives way.
  ASSERT_TRUE(state->pending()->take(offered.back()).has_value());
  next_inbox_reply({sealed_from(test::make_identity(), "offer", offer("next"))});
  ASSERT_TRUE(wait_until([&] { return requested_names().size() == kMaxPendingRequests + kBeyond + 1; }));
  EXPECT_EQ(requested_names().back(), "next");
  EXPECT_EQ(ids_of("remote-request-gone").size(), kBeyond);
}

// Offers from throwaway keys fill every place; a real supporter then offers again and again with one key,
// among further throwaway offers or alone. Every one of its offers reaches the page.
TEST_F(ListenerTest, ThrowawayKeysCannotKeepARetryingSupporterOut) {
  struct Attack {
    const char* what;
    int rounds;
    bool throwaway_each_round;
    int supporter_every;  // rounds
  } const attacks[] = {
      {"eight throwaway offers once, then the supporter", 24, false, 1},
      {"a throwaway offer every round, the supporter every fifth", 50, true, 5},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.what);
    const std::size_t heard_before = requested_names().size();
    const sync_proto::IdentityKeys supporter = test::make_identity();
    for (std::size_t i = 0; i < kMaxPendingRequests; ++i)
      next_inbox_reply({sealed_from(test::make_identity(), "offer", offer("throwaway"))});
    int offered = 0;
    for (int round = 1; round <= attack.rounds; ++round) {
      if (attack.throwaway_each_round) next_inbox_reply({sealed_from(test::make_identity(), "offer", offer("throwaway"))});
      if (round % attack.supporter_every != 0) continue;
      next_inbox_reply({sealed_from(supporter, "offer", offer("supporter"))});
      ++offered;
    }
    ASSERT_TRUE(wait_until([&] { return inbox_replies_left() == 0; }));
    const std::size_t polls = requests_to("/v1/rc/inbox").size();
    ASSERT_TRUE(wait_until([&] { return requests_to("/v1/rc/inbox").size() > polls; }));
    const auto names = requested_names();
    const auto heard = std::count(names.begin() + static_cast<std::ptrdiff_t>(heard_before), names.end(), "supporter");
    EXPECT_EQ(heard, offered) << "the supporter's offers the page heard of: " << heard << " of " << offered;
    EXPECT_EQ(names.back(), "supporter");  // its last offer waits, the others gave way to it
  }
  expect_page_offers_what_waits();
}

// A supporter's request is on screen; a stranger sends offer after offer from fresh keys under the same
// name, and the supporter offers again meanwhile. The dialog shows the supporter's request all along: the
// page heard of it first and was never told it is gone, and its newer offer renewed it under its id.
TEST_F(ListenerTest, TheRequestOnScreenStaysWhileAStrangerCrowdsInUnderItsName) {
  const sync_proto::IdentityKeys supporter = test::make_identity();
  const auto strangers = [&] {
    for (std::size_t i = 0; i < kMaxPendingRequests; ++i)
      next_inbox_reply({sealed_from(test::make_identity(), "offer", offer("Helper Eve"))});
  };
  next_inbox_reply({sealed_from(supporter, "offer", offer("Helper Eve"))});
  strangers();
  next_inbox_reply({sealed_from(supporter, "offer", offer("Helper Eve"))});
  strangers();
  const std::size_t offers = 2 * kMaxPendingRequests + 2;
  ASSERT_TRUE(wait_until([&] { return requested_names().size() == offers; }));

  const auto requests = payloads("remote-request");
  const std::string first = requests.front()["request_id"];
  EXPECT_EQ(requests[kMaxPendingRequests + 1]["request_id"], first);
  EXPECT_EQ(requests[kMaxPendingRequests + 1].value("replaces", ""), first);
  const auto gone = ids_of("remote-request-gone");
  EXPECT_EQ(std::count(gone.begin(), gone.end(), first), 0);
  EXPECT_EQ(offered_ids().front(), first);
  EXPECT_EQ(on_screen(), first);
  EXPECT_EQ(state->pending()->size(), offered_ids().size());
  const auto answered = state->pending()->take(first);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->sender_sign, sync_proto::signing_public_key(supporter.signing_seed()));
}

// The window comes forward when a request comes to the front of the dialog's list, however soon after the
// last time, and not for offers that queue behind it nor for the newer offer of the request on screen.
TEST_F(ListenerTest, TheWindowComesForwardWhenARequestComesToTheFront) {
  const sync_proto::IdentityKeys supporter = test::make_identity();
  struct Step {
    const char* what;
    bool answer_all_first;
    std::size_t from_supporter;
    std::size_t from_strangers;
    std::size_t raises;  // in all, afterwards
  } const steps[] = {
      {"the first request", false, 1, 0, 1},
      {"offers that queue behind it", false, 0, kMaxPendingRequests, 1},
      {"the newer offer of the request on screen", false, 1, 0, 1},
      {"the first request after the person answered them all", true, 0, 1, 2},
      {"an offer behind that one", false, 0, 1, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.answer_all_first) {
      for (const auto& id : offered_ids()) state->pending()->take(id);
      ASSERT_EQ(state->pending()->size(), 0u);
    }
    const std::size_t heard = requested_names().size();
    for (std::size_t i = 0; i < step.from_supporter; ++i)
      next_inbox_reply({sealed_from(supporter, "offer", offer("Helper Eve"))});
    for (std::size_t i = 0; i < step.from_strangers; ++i)
      next_inbox_reply({sealed_from(test::make_identity(), "offer", offer("Helper Eve"))});
    const std::size_t offers = step.from_supporter + step.from_strangers;
    ASSERT_TRUE(wait_until([&] { return requested_names().size() == heard + offers; }));
    EXPECT_EQ(raises(), step.raises);
  }
}

// The window also comes forward when the request on screen ages out of the dialog and the next one comes
// on screen with no offer to bring it, and not when the person answered the one on screen: they are at the
// dialog already. The one that ages out came on screen by the answer, with the least time a request may
// come on screen with. Each change reaches the page once, the raise before the word, on a test clock.
TEST(TellDialog, TheWindowComesForwardWhenTheRequestOnScreenAgesOutAndAnotherWaits) {
  const auto from = [](std::uint8_t sender) {
    remote::PendingRequest request;
    request.sender_sign.fill(sender);
    request.name = "Person " + std::to_string(sender);
    return request;
  };
  test::RecordingApp app;
  PendingRequests pending;
  const auto t0 = std::chrono::steady_clock::now();
  const auto leaving_in = [&](std::chrono::milliseconds left) { return t0 - kRequestShownFor + left; };
  // The admission takes the news that "answered" came on screen, as the listener does.
  pending.admit("answered", from(1), leaving_in(1500ms));
  pending.admit("ages out", from(2), leaving_in(kLeastTimeOnScreen + 500ms));
  pending.admit("comes forward", from(3), t0 - 5s);
  ASSERT_TRUE(pending.take("answered", t0).has_value());
  tell_dialog(app, pending, t0);
  tell_dialog(app, pending, t0 + kLeastTimeOnScreen + 499ms);
  tell_dialog(app, pending, t0 + kLeastTimeOnScreen + 500ms);
  tell_dialog(app, pending, t0 + kLeastTimeOnScreen + 600ms);
  const std::vector<std::string> expected{
      R"(remote-request-on-screen {"seq":2,"on_screen":{"request_id":"ages out","name":"Person 2","turn":2,"left_ms":10500}})",
      "show-main-window",
      R"(remote-request-on-screen {"seq":3,"on_screen":{"request_id":"comes forward","name":"Person 3","turn":3,"left_ms":94500}})",
  };
  EXPECT_EQ(app.log(), expected);
  const auto asked = pending.dialog(t0 + kLeastTimeOnScreen + 600ms);
  EXPECT_EQ(remote_host::write_request_on_screen(request_on_screen(asked, t0 + kLeastTimeOnScreen + 600ms)),
            R"({"seq":3,"on_screen":{"request_id":"comes forward","name":"Person 3","turn":3,"left_ms":94400}})");
  pending.clear();
  tell_dialog(app, pending, t0 + 11s);
  EXPECT_EQ(app.log().back(), R"(remote-request-on-screen {"seq":4,"on_screen":null})");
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

  // A poll failing at the meeting point's end (5xx) or on the way is only retried.
  for (const int failure : {500, 503, 0}) {
    const auto failing_from = std::chrono::steady_clock::now();
    inbox_status = failure;
    ASSERT_TRUE(wait_until([&] {
      const auto polls = requests_to("/v1/rc/inbox");  // the listener may not have polled yet
      return !polls.empty() && polls.back().received > failing_from + 2 * kRetry;
    })) << failure;
    inbox_status = 200;
    EXPECT_EQ(requests_to("/v1/rc/register").size(), 1u) << failure;
    EXPECT_TRUE(hosting_events().empty()) << failure;
  }

  register_status = 503;
  forget(http_reply(404, R"({"error":"register before polling the inbox"})"));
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

// The meeting point's words are its own: a client error refusing a poll means the registration no longer
// stands as it was, and the same keys and salt go back at once, the page showing the computer unreachable
// meanwhile. A timeout or a rate limit on the way says nothing of the registration: the poll is only tried
// again after the pause, the ID shown all along.
TEST_F(ListenerTest, PollRefusedWithAClientErrorRegistersAgainWhateverTheWordsSaveATimeoutOrARateLimit) {
  const struct {
    int status;
    const char* body;
    bool registers_again;
  } refusals[] = {
      {404, R"({"error":"unknown device"})", true},
      {401, R"({"error":"unknown device"})", true},
      {408, R"({"error":"request timeout"})", false},
      {403, R"({"error":"forbidden"})", true},
      {429, R"({"error":"too many requests"})", false},
      {410, "", true},
      {429, "", false},
      {400, "not json at all", true},
      {404, R"({"error":"register before polling the inbox"})", true},
  };
  const std::string first_register = requests_to("/v1/rc/register").front().body;
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(testing::Message() << refusal.status << " " << refusal.body);
    const std::size_t registers = requests_to("/v1/rc/register").size();
    const std::size_t events = hosting_events().size();
    forget(http_reply(refusal.status, refusal.body));
    const auto refused_from = std::chrono::steady_clock::now();
    if (!refusal.registers_again) {
      std::vector<std::chrono::steady_clock::time_point> polls;
      ASSERT_TRUE(wait_until([&] {
        polls.clear();
        for (const auto& r : requests_to("/v1/rc/inbox"))
          if (r.received > refused_from) polls.push_back(r.received);
        return polls.size() >= 3;
      }));
      forget("");
      for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i] - polls[i - 1], kRetry) << i;
      EXPECT_EQ(requests_to("/v1/rc/register").size(), registers);
      EXPECT_EQ(hosting_events().size(), events);
      continue;
    }
    ASSERT_TRUE(wait_until([&] { return hosting_events().size() >= events + 2; }));
    EXPECT_EQ(hosting_events()[events], (json{{"host", nullptr}, {"error", ""}}));
    EXPECT_TRUE(hosting_events()[events + 1]["host"].is_object());
    ASSERT_EQ(requests_to("/v1/rc/register").size(), registers + 1);
    EXPECT_EQ(requests_to("/v1/rc/register").back().body, first_register);
  }
}

}  // namespace
}  // namespace dovra::app
