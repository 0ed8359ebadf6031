// Hosting end to end: the local meeting point, the headless host and the viewer CLI, each a real process
// on 127.0.0.1. Every wait has a deadline; "nothing more happened" is shown by a later request that is
// seen to arrive, never by waiting a while.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/offers.hpp"
#include "e2e/programs.hpp"
#include "remote-proto/bodies.hpp"

namespace dovra::e2e {
namespace {

// Parsed in the order the programs wrote, so that tests can check the order of keys.
using json = nlohmann::ordered_json;

constexpr const char* kNoConnection =
    "No connection to the Dovra server. Check the internet connection; Dovra Remote keeps trying.";
constexpr const char* kMismatch = "the session code does not match this computer: check it with the person at it";
constexpr const char* kHostPoll = "GET /v1/rc/inbox?wait=25 ";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string other_code(std::string code) {
  char& last = code.back();
  last = static_cast<char>('0' + (last - '0' + 1) % 10);
  return code;
}

class HostingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "dovra-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    data_home_ = pattern;
    server_ = std::make_unique<MeetingPointProcess>();
    ASSERT_TRUE(server_->ok()) << "the meeting point did not start";
  }
  void TearDown() override {
    host_.reset();
    server_.reset();
    std::filesystem::remove_all(data_home_);
  }

  // Starts the host against `server` and asks it to start hosting; returns the command's reply.
  json start_host(const std::string& server) {
    host_ = std::make_unique<HostProcess>(server, data_home_);
    return host_->call("host_start");
  }
  // Starts hosting on the test's meeting point and notes the host's key from its registration.
  json start_hosting() {
    json reply = start_host(server_->address());
    EXPECT_EQ(reply.value("ok", false), true) << reply;
    auto at = server_->log().find([](std::string_view line) { return contains(line, "POST /v1/rc/register 200"); },
                                  after(10s));
    EXPECT_TRUE(at.has_value());
    host_key_ = at ? key_of_line(server_->log().lines()[*at].text) : "";
    return reply.value("value", json());
  }
  ViewerOptions offer_from(const json& info, const std::string& name) {
    return {info["id"].get<std::string>(), info["code"].get<std::string>(), name, false, 1, false};
  }
  // A request that reaches the meeting point after everything the test caused before; returns the index
  // of its log line, so that the lines before it are complete.
  std::size_t sync_log() {
    ViewerProcess marker(server_->address(), {"000 000 000", "0000 0000", "marker", false, 1, false});
    EXPECT_EQ(marker.finish(), 1);
    auto at = server_->log().find([](std::string_view line) { return contains(line, "lookup?id=000000000"); },
                                  after(10s), synced_);
    EXPECT_TRUE(at.has_value());
    synced_ = at.value_or(synced_) + 1;
    return synced_ - 1;
  }
  // The next request event must come from a fresh offer by "Marker": whatever came before it made no event.
  void expect_next_request_is_a_fresh_one(const json& info) {
    ViewerProcess marker(server_->address(), offer_from(info, "Marker"));
    json event = host_->next_event(20s);
    EXPECT_EQ(event.value("payload", json()).value("name", ""), "Marker") << event;
  }
  // Replaces the meeting point by one at the same address, as a restart would.
  void restart_meeting_point() {
    int port = server_->port();
    ASSERT_TRUE(server_->stop());
    server_ = std::make_unique<MeetingPointProcess>(port);
    ASSERT_TRUE(server_->ok());
    synced_ = 0;
  }
  // After a restart the meeting point has never heard of the host, so its next poll fails; the host then
  // registers the same keys again 5 s later, once: a listener left over from an earlier registration
  // would fail a poll of its own and register a second time.
  void expect_registered_again_five_seconds_after_a_failed_poll() {
    restart_meeting_point();
    auto failed_poll = [this](std::string_view line) {
      return contains(line, kHostPoll) && contains(line, " 404 ") && key_of_line(std::string(line)) == host_key_;
    };
    auto registered = [this](std::string_view line) {
      return contains(line, "POST /v1/rc/register 200") && key_of_line(std::string(line)) == host_key_;
    };
    auto first = server_->log().find(failed_poll, after(40s));
    ASSERT_TRUE(first.has_value());
    auto again = server_->log().find(registered, after(20s), *first + 1);
    ASSERT_TRUE(again.has_value());
    auto lines = server_->log().lines();
    auto pause = lines[*again].at - lines[*first].at;
    EXPECT_GE(pause, 4500ms);
    EXPECT_LE(pause, 10s);
    const std::size_t synced = sync_log();
    EXPECT_EQ(host_requests_before(synced, " 404 "), 1u);
    EXPECT_EQ(host_requests_before(synced, "/v1/rc/register"), 1u);
  }
  // The next "remote-hosting" event, skipping none: the page's view of whether the host is reachable.
  json next_hosting_event() {
    json event = host_->next_event(40s);
    EXPECT_EQ(event.value("event", ""), "remote-hosting") << event;
    return event.value("payload", json());
  }
  // How many of the host's requests logged before line `to` contain `part`.
  std::size_t host_requests_before(std::size_t to, std::string_view part) {
    auto lines = server_->log().lines();
    std::size_t found = 0;
    for (std::size_t i = 0; i < to && i < lines.size(); ++i) {
      if (contains(lines[i].text, part) && key_of_line(lines[i].text) == host_key_) ++found;
    }
    return found;
  }

  std::string data_home_;
  std::unique_ptr<MeetingPointProcess> server_;
  std::unique_ptr<HostProcess> host_;
  std::string host_key_;
  std::size_t synced_ = 0;  // the log lines before this one are covered by an earlier sync_log()
};

TEST_F(HostingTest, HostStartRegistersOnceAndAnOfferBecomesOneRequest) {
  json info = start_hosting();
  EXPECT_TRUE(std::regex_match(info.value("id", ""), std::regex(R"(\d{3} \d{3} \d{3})"))) << info;
  EXPECT_TRUE(std::regex_match(info.value("code", ""), std::regex(R"(\d{4} \d{4})"))) << info;
  EXPECT_EQ(info.value("screen_allowed", false), true);
  EXPECT_EQ(info.value("input_allowed", false), true);

  json again = host_->call("host_start");
  EXPECT_EQ(again.value("value", json()), info);
  EXPECT_EQ(host_requests_before(sync_log(), "/v1/rc/register"), 1u) << "a second host_start reached the meeting point";

  ViewerProcess viewer(server_->address(), offer_from(info, "Alice"));
  EXPECT_FALSE(viewer.line_with("step", "code-checked").is_null()) << viewer.errors();
  json event = host_->next_event(20s);
  EXPECT_EQ(event.value("event", ""), "remote-request") << event;
  json payload = event.value("payload", json());
  EXPECT_EQ(payload.value("name", ""), "Alice");
  EXPECT_EQ(payload.value("request_id", "").size(), 12u);
  EXPECT_EQ(payload.begin().key(), "request_id") << "payload keys out of order: " << payload;
  // No answer comes until the consent dialog exists: the viewer gives up with its time-out text.
  EXPECT_EQ(viewer.finish(), 1);
  EXPECT_TRUE(contains(viewer.errors(), "no reply from the computer within 1 s")) << viewer.errors();
  expect_next_request_is_a_fresh_one(info);
}

TEST_F(HostingTest, ViewerRefusesWrongIdsAndCodesWithTheirTexts) {
  json info = start_hosting();
  std::string id = info.value("id", "");
  std::string code = info.value("code", "");
  struct Case {
    const char* what;
    std::string id;
    std::string code;
    std::string error;
  } const cases[] = {
      {"code of another computer", id, other_code(code), kMismatch},
      {"ID of eight digits", id.substr(1), code, "that is not an ID (9 digits)"},
      {"code with a letter", id, "1234 567x", "that is not a session code (8 digits)"},
      {"ID nobody has", "000 000 001", code, "meeting point (404): no computer is registered under that ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ViewerProcess viewer(server_->address(), {c.id, c.code, "Mallory", false, 1, false});
    EXPECT_EQ(viewer.finish(), 1);
    EXPECT_EQ(viewer.errors(), c.error + "\n");
  }
  expect_next_request_is_a_fresh_one(info);
}

TEST_F(HostingTest, UnattendedOfferIsRefusedOffWithoutARequest) {
  json info = start_hosting();
  ViewerOptions options = offer_from(info, "Robot");
  options.unattended = true;
  options.wait_seconds = 20;
  ViewerProcess viewer(server_->address(), options);
  json sent = viewer.line_with("step", "offer-sent");
  json reply = viewer.line_with("kind", "refusal");
  EXPECT_EQ(viewer.finish(), 0) << viewer.errors();
  EXPECT_EQ(reply.value("body", json()),
            (json{{"code", "off"},
                  {"reason", "this computer only accepts sessions that the person at it accepts"},
                  {"session", sent.value("session", "")}}));
  expect_next_request_is_a_fresh_one(info);
}

TEST_F(HostingTest, ReplayedEnvelopeRaisesNoSecondRequest) {
  json info = start_hosting();
  ViewerOptions options = offer_from(info, "Echo");
  options.resend_on_input = true;
  ViewerProcess viewer(server_->address(), options);
  ASSERT_FALSE(viewer.line_with("step", "offer-sent").is_null()) << viewer.errors();
  json event = host_->next_event(20s);
  EXPECT_EQ(event.value("payload", json()).value("name", ""), "Echo") << event;

  // The same sealed envelope again, now that the first one has been taken.
  viewer.process().write_line("again");
  EXPECT_FALSE(viewer.line_with("step", "offer-sent").is_null()) << viewer.errors();
  viewer.process().close_input();
  expect_next_request_is_a_fresh_one(info);
}

TEST_F(HostingTest, NewCodeReplacesTheCodeAndStopsTheOldListener) {
  json first = start_hosting();
  json renewed = host_->call("host_new_code");
  ASSERT_EQ(renewed.value("ok", false), true) << renewed;
  json info = renewed.value("value", json());
  EXPECT_EQ(info.value("id", ""), first.value("id", ""));
  EXPECT_NE(info.value("code", ""), first.value("code", ""));

  ViewerProcess stale(server_->address(), offer_from(first, "Late"));
  EXPECT_EQ(stale.finish(), 1);
  EXPECT_EQ(stale.errors(), std::string(kMismatch) + "\n");

  ViewerProcess viewer(server_->address(), offer_from(info, "Bob"));
  json event = host_->next_event(20s);
  EXPECT_EQ(event.value("payload", json()).value("name", ""), "Bob") << event;
  expect_registered_again_five_seconds_after_a_failed_poll();
  // Registered again with the new code, not the first one's.
  EXPECT_EQ(next_hosting_event(), (json{{"host", nullptr}, {"error", ""}}));
  EXPECT_EQ(next_hosting_event(), (json{{"host", info}, {"error", ""}}));
  ViewerProcess again(server_->address(), offer_from(info, "Carol"));
  json request = host_->next_event(20s);
  EXPECT_EQ(request.value("payload", json()).value("name", ""), "Carol") << request;
}

TEST_F(HostingTest, UnreachableMeetingPointGivesTheNoConnectionText) {
  // A bound socket that never listens: connections to its port are refused at once.
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &size), 0);
  json reply = start_host("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  close(blocker);
  EXPECT_EQ(reply.value("ok", true), false) << reply;
  EXPECT_EQ(reply.value("error", ""), kNoConnection);
}

TEST_F(HostingTest, RestartedMeetingPointHasTheSameIdAndCodeBackAndThePageIsToldMeanwhile) {
  json info = start_hosting();
  expect_registered_again_five_seconds_after_a_failed_poll();
  EXPECT_EQ(next_hosting_event(), (json{{"host", nullptr}, {"error", ""}}));
  EXPECT_EQ(next_hosting_event(), (json{{"host", info}, {"error", ""}}));
  EXPECT_EQ(host_->call("host_start").value("value", json()), info);

  ViewerProcess viewer(server_->address(), offer_from(info, "Dana"));
  json event = host_->next_event(20s);
  EXPECT_EQ(event.value("payload", json()).value("name", ""), "Dana") << event;
}

TEST_F(HostingTest, NewCodeWhileTheMeetingPointIsAwayIsTriedAgainUntilItIsBack) {
  json first = start_hosting();
  int port = server_->port();
  ASSERT_TRUE(server_->stop());
  json renewed = host_->call("host_new_code");
  EXPECT_EQ(renewed.value("error", ""), kNoConnection) << renewed;
  EXPECT_EQ(next_hosting_event(), (json{{"host", nullptr}, {"error", kNoConnection}}));

  server_ = std::make_unique<MeetingPointProcess>(port);
  ASSERT_TRUE(server_->ok());
  const auto back = Clock::now();
  json hosting = next_hosting_event();
  while (hosting.value("host", json()).is_null() && !::testing::Test::HasFailure()) hosting = next_hosting_event();
  const auto reachable = Clock::now() - back;
  EXPECT_LE(reachable, 10s);
  json info = hosting.value("host", json());
  EXPECT_EQ(info.value("id", ""), first.value("id", ""));
  EXPECT_NE(info.value("code", ""), first.value("code", ""));
  EXPECT_EQ(host_->call("host_start").value("value", json()), info);
  std::printf("reachable again %lld ms after the meeting point came back\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(reachable).count()));

  ViewerProcess viewer(server_->address(), offer_from(info, "Eve"));
  json event = host_->next_event(20s);
  EXPECT_EQ(event.value("payload", json()).value("name", ""), "Eve") << event;
}

// Offers from keys of their own push out a supporter's request that waits behind seven strangers', the
// first of those on screen: all at once, or from 16 senders for 10 s, with another supporter offering 5 s
// into it. Each supporter is told "too many requests are waiting" however many refusals come before and
// after its own, the host goes on hearing offers, and a supporter pushed out after the flood is told too:
// what the flood left in the line of refusals has been worked through.
struct PushOut {
  const char* name;
  int senders;
  std::chrono::seconds flood;  // 0: each sender posts one offer, all at the same moment
  // Whether every sender pushed out is refused. In a flood a sender pushed out again and again has one
  // refusal waiting, for its newest offer (the listener's kRefusalsWaiting).
  bool every_one_refused;
  // When another supporter offers, in the middle of the flood, to be pushed out among the flood's senders
  // and told; none when zero.
  std::chrono::seconds supporter_amid{0};
};
// Names the row in a failure instead of its bytes.
void PrintTo(const PushOut& row, std::ostream* out) { *out << row.name; }

class PushedOutTest : public HostingTest, public ::testing::WithParamInterface<PushOut> {
 protected:
  void SetUp() override {
    HostingTest::SetUp();
    json info = start_hosting();
    info_ = info;
    std::string id = info.value("id", "");
    std::erase(id, ' ');
    auto keys = look_up(server_->address(), id);
    ASSERT_TRUE(keys.has_value());
    keys_ = *keys;
  }
  // A supporter's viewer that waits long for its answer, once the host has shown its request; the request's
  // id is noted.
  std::unique_ptr<ViewerProcess> supporter(const std::string& name) {
    ViewerOptions options = offer_from(info_, name);
    options.wait_seconds = 180;
    auto viewer = std::make_unique<ViewerProcess>(server_->address(), options);
    sent_[name] = viewer->line_with("step", "offer-sent");
    EXPECT_FALSE(sent_[name].is_null()) << viewer->errors();
    for (;;) {
      json event = host_->next_event(20s);
      if (event.is_null()) {
        ADD_FAILURE() << "the host never showed the request of " << name;
        break;
      }
      note_gone(event);
      json payload = event.value("payload", json());
      if (event.value("event", "") == "remote-request" && payload.value("name", "") == name) {
        requests_[name] = payload.value("request_id", "");
        break;
      }
    }
    return viewer;
  }
  // Senders with keys of their own, `senders` offers at once or a flood of them; returns when the flood
  // is over.
  void push(int senders, std::chrono::seconds flood, std::function<void(Clock::time_point posted)> meanwhile) {
    std::latch ready(senders + 1);
    // The senders register meanwhile.
    FloodSender each{server_->address(), keys_, false, 25ms, Clock::now() + 2s, {}, false};
    each.end = each.start + flood;
    std::vector<std::jthread> threads;
    for (int i = 1; i <= senders; ++i) threads.emplace_back([&, i] { flood_sender(each, i, ready, counts_); });
    ready.arrive_and_wait();
    meanwhile(std::max(each.start, Clock::now()));
  }
  struct PushedOut {
    Clock::time_point left;  // when the page was told that the request gave way
    Clock::time_point told;  // when its viewer had the refusal
  };
  // Waits until `name`'s request gave way and its viewer was refused, and checks the refusal.
  std::optional<PushedOut> pushed_out_and_told(ViewerProcess& viewer, const std::string& name) {
    std::optional<Clock::time_point> left;
    while (!left) {
      json event = host_->next_event(60s);
      if (event.is_null()) {
        ADD_FAILURE() << "the request of " << name << " never gave way";
        return std::nullopt;
      }
      if (note_gone(event) && event["payload"].value("request_id", "") == requests_[name]) left = host_->last_event_at();
    }
    json refusal = viewer.line_with("kind", "refusal", 90s);
    if (refusal.is_null()) {
      ADD_FAILURE() << name << " was pushed out and never told\n" << viewer.errors();
      return std::nullopt;
    }
    EXPECT_EQ(refusal.value("body", json()), (json{{"code", ""},
                                                   {"reason", remote_proto::kRefusalCrowdedReason},
                                                   {"session", sent_[name].value("session", "")}}));
    EXPECT_EQ(viewer.finish(), 0) << viewer.errors();
    return PushedOut{*left, viewer.last_line_at()};
  }
  bool note_gone(const json& event) {
    const bool gone = event.value("event", "") == "remote-request-gone";
    gone_ += gone ? 1 : 0;
    return gone;
  }
  // The host's requests logged from line `from` on, before line `to`, that contain `part`.
  std::vector<LineLog::Line> host_lines(std::size_t from, std::size_t to, std::string_view part) {
    auto lines = server_->log().lines();
    std::vector<LineLog::Line> found;
    for (std::size_t i = from; i < to && i < lines.size(); ++i) {
      if (contains(lines[i].text, part) && key_of_line(lines[i].text) == host_key_) found.push_back(lines[i]);
    }
    return found;
  }

  json info_;
  Peer keys_;
  std::map<std::string, json> sent_;
  std::map<std::string, std::string> requests_;
  std::size_t gone_ = 0;  // requests the page was told gave way
  FloodCounts counts_;
};

long long ms(Clock::duration span) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
}

TEST_P(PushedOutTest, SupporterIsToldAndThePollsGoOn) {
  const PushOut row = GetParam();
  for (int i = 1; i <= 7; ++i) {
    auto stranger = registered_client(server_->address());
    ASSERT_NE(stranger, nullptr);
    auto offer = sealed_offer(*stranger, keys_, "Stranger " + std::to_string(i), false, i);
    ASSERT_TRUE(offer.has_value());
    ASSERT_EQ(post_send(*stranger, *offer), 200);
  }
  auto first = supporter("Supporter");
  ASSERT_EQ(requests_.size(), 1u);
  ASSERT_EQ(gone_, 0u);

  const std::size_t log_from = server_->log().lines().size();
  Clock::time_point posted;
  std::optional<PushedOut> first_out;
  std::optional<PushedOut> amid_out;
  push(row.senders, row.flood, [&](Clock::time_point at) {
    posted = at;
    first_out = pushed_out_and_told(*first, "Supporter");
    if (row.supporter_amid == 0s) return;
    std::this_thread::sleep_until(posted + row.supporter_amid);
    auto amid = supporter("Supporter amid the flood");
    amid_out = pushed_out_and_told(*amid, "Supporter amid the flood");
  });
  const auto over = Clock::now();
  ASSERT_TRUE(first_out.has_value());
  if (row.supporter_amid != 0s) {
    ASSERT_TRUE(amid_out.has_value());
  }
  const std::uint64_t flood_taken = counts_.taken.load(), flood_full = counts_.full.load();
  const std::uint64_t flood_failed = counts_.busy.load() + counts_.other.load();

  // After the flood: seven more offers at once push out a supporter whose request came last of all.
  auto late = supporter("Late supporter");
  std::optional<PushedOut> late_out;
  push(7, 0s, [&](Clock::time_point) { late_out = pushed_out_and_told(*late, "Late supporter"); });
  ASSERT_TRUE(late_out.has_value()) << "after the flood";

  const std::string refusal_send = "POST /v1/rc/send ";
  if (row.every_one_refused) {
    auto is_refusal = [&](std::string_view line) {
      return contains(line, refusal_send) && key_of_line(std::string(line)) == host_key_;
    };
    std::size_t seen = log_from;
    for (std::size_t refusals = 0; refusals < gone_; ++refusals) {
      auto at = server_->log().find(is_refusal, after(60s), seen);
      ASSERT_TRUE(at.has_value()) << refusals << " of the " << gone_ << " senders pushed out were refused";
      seen = *at + 1;
    }
  }
  const std::size_t synced = sync_log();
  const auto refusals = host_lines(log_from, synced, refusal_send);
  if (row.every_one_refused) {
    EXPECT_EQ(refusals.size(), gone_);
  }
  EXPECT_LE(refusals.size(), gone_) << "refusals sent to senders never pushed out";
  auto with_status = [&](const char* status) {
    const std::string part = refusal_send + status;
    return std::count_if(refusals.begin(), refusals.end(), [&](const auto& line) { return contains(line.text, part); });
  };

  // The host's polls from the first offer until the flood was over and the supporter told; the quiet
  // after that, when the host's poll waits for offers, is no gap.
  const auto until = std::max(over, first_out->told);
  Clock::duration longest{};
  auto previous = posted;
  std::size_t polls = 0;
  for (const auto& poll : host_lines(log_from, synced, kHostPoll)) {
    if (poll.at > until) break;
    longest = std::max(longest, poll.at - previous);
    previous = poll.at;
    ++polls;
  }
  std::printf("%s: supporter pushed out %lld ms after the first offer and told %lld ms after that; %zu requests "
              "gave way, %zu refusals sent (%ld taken, %ld refused for a full inbox) by the time the late supporter, "
              "told %lld ms after it was pushed out, had its answer; %zu polls until the flood was over, the longest "
              "gap %lld ms; the flood's sends %llu taken, %llu refused for a full inbox, %llu failed otherwise\n",
              row.name, ms(first_out->left - posted), ms(first_out->told - first_out->left), gone_, refusals.size(),
              static_cast<long>(with_status("200 ")), static_cast<long>(with_status("429 ")),
              ms(late_out->told - late_out->left), polls, ms(longest), static_cast<unsigned long long>(flood_taken),
              static_cast<unsigned long long>(flood_full), static_cast<unsigned long long>(flood_failed));
  if (amid_out) {
    std::printf("%s: the supporter who offered %lld s into the flood was pushed out %lld ms after it offered and "
                "told %lld ms after that\n",
                row.name, static_cast<long long>(row.supporter_amid.count()),
                ms(amid_out->left - (posted + row.supporter_amid)), ms(amid_out->told - amid_out->left));
  }
}

INSTANTIATE_TEST_SUITE_P(FreshKeys, PushedOutTest,
                         ::testing::Values(PushOut{"EightAtOnce", 8, 0s, true},
                                           PushOut{"SixteenSendersForTenSeconds", 16, 10s, false, 5s}),
                         [](const ::testing::TestParamInfo<PushOut>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace dovra::e2e
