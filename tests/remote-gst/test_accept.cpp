// accept_offer's failures and limits, and refuse_offer: what the host returns and what reaches the
// viewer's inbox. The offers come from headless Chromium.
#include <cstdio>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "remote-gst/fixtures.hpp"
#include "remote/refusal.hpp"

namespace dovra::remote::test {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A UDP port on 127.0.0.1 that takes requests and never answers: a STUN server that is not there. With
// `open` false the port is closed again, so requests meet a refusal instead.
class SilentUdpPort {
 public:
  explicit SilentUdpPort(bool open) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    if (!open) close_now();
  }
  ~SilentUdpPort() { close_now(); }
  std::uint16_t port() const { return port_; }

 private:
  void close_now() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Spawning wants a default-constructible result; the optional gives one.
runtime::Task<std::optional<AcceptResult>> optional_result(runtime::Task<AcceptResult> task) {
  co_return co_await std::move(task);
}

class AcceptOffer : public ::testing::Test {
 protected:
  std::string browser_offer() {
    browser_ = std::make_unique<BrowserViewer>();
    auto offer = browser_->offer();
    EXPECT_TRUE(offer) << browser_->transcript();
    return offer ? (*offer)["sdp"].get<std::string>() : std::string();
  }

  runtime::Runtime rt_;
  LocalMeetingPoint meeting_point_;
  std::unique_ptr<BrowserViewer> browser_;
};

TEST_F(AcceptOffer, FailsBeforeSendingAnythingWhenItCannotStart) {
  std::string offer = browser_offer();
  // Run on a loop of its own instead of the runtime it was given.
  asio::io_context foreign;
  auto outside = asio::co_spawn(
      foreign, optional_result(accept_offer(rt_, local_config(), meeting_point_.host, meeting_point_.request(offer), 0)),
      asio::use_future);
  foreign.run();
  auto no_runtime = *outside.get();
  ASSERT_FALSE(no_runtime.ok());
  EXPECT_EQ(remote_error_text(no_runtime.error()), "channel: no async runtime");

  // Plain SDP instead of the JSON object: the JSON reader's text, after a connection was built.
  std::string plain = json::parse(offer)["sdp"];
  auto refused = start_accept(rt_, local_config(), meeting_point_.host, meeting_point_.request(plain)).get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(remote_error_text(refused.error()).rfind("channel: [json.exception.parse_error", 0), 0u)
      << remote_error_text(refused.error());

  // A description the stack cannot apply.
  auto unapplied = start_accept(rt_, local_config(), meeting_point_.host,
                                meeting_point_.request(R"({"type":"answer","sdp":"v=0\r\n"})")).get();
  ASSERT_FALSE(unapplied.ok());
  EXPECT_EQ(remote_error_text(unapplied.error()).rfind("channel: ", 0), 0u);

  // An offer whose transports webrtcbin would pair up wrongly: the reason, not a wrong answer.
  json split = json::parse(offer);
  std::string sdp = split["sdp"];
  auto group = sdp.find("a=group:BUNDLE 0 ");
  ASSERT_NE(group, std::string::npos) << sdp;
  split["sdp"] = sdp.replace(group, 17, "a=group:BUNDLE 0\r\na=group:BUNDLE ");
  auto two_groups = start_accept(rt_, local_config(), meeting_point_.host, meeting_point_.request(split.dump())).get();
  ASSERT_FALSE(two_groups.ok());
  EXPECT_EQ(remote_error_text(two_groups.error()), "channel: the offer has more than one BUNDLE group");

  EXPECT_FALSE(meeting_point_.reply(0)) << "no answer and no refusal reached the viewer";
}

TEST_F(AcceptOffer, AViewerThatNeverConnectsTimesOutAfterTheAnswerWasSent) {
  std::string offer = browser_offer();
  auto started = Clock::now();
  auto accepted = start_accept(rt_, local_config(1s), meeting_point_.host, meeting_point_.request(offer));
  auto reply = meeting_point_.reply_within(kAnswerLimit);
  ASSERT_TRUE(reply && reply->kind == "answer");
  const auto answered = Clock::now();
  ASSERT_EQ(accepted.wait_for(30s), std::future_status::ready);
  const double after_the_answer = seconds_since(answered);
  auto result = accepted.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(remote_error_text(result.error()), "the other computer did not answer in time");
  EXPECT_GE(seconds_since(started), 1.0);
  // The configured 1 s, not the default 20 s: half the default leaves a loaded machine nine seconds to
  // spare, and a wait that ignored the configuration would take twice that.
  EXPECT_LT(after_the_answer, 10.0) << "the failure came " << after_the_answer << " s after the answer arrived";
  std::printf("[ figures ] the failure came %.2f s after the answer arrived\n", after_the_answer);
}

TEST_F(AcceptOffer, GatheringWithAnUnreachableStunServerEndsByItsLimitAndTheAnswerGoesOut) {
  std::string offer = browser_offer();
  SilentUdpPort silent(true);
  SilentUdpPort closed(false);
  struct Case {
    const char* name;
    std::string url;
    std::chrono::seconds limit;
  };
  const Case cases[] = {
      {"a server that never answers", "stun:127.0.0.1:" + std::to_string(silent.port()), 20s},
      {"a closed port", "stun:127.0.0.1:" + std::to_string(closed.port()), 20s},
      {"a name that does not resolve", "stun:stun.invalid:3478", 20s},
      {"a server that never answers, short limit", "stun:127.0.0.1:" + std::to_string(silent.port()), 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerConfig config = local_config(c.limit);
    config.ice_servers = {IceServer{{c.url}, "", ""}};
    auto started = Clock::now();
    auto accepted = start_accept(rt_, config, meeting_point_.host, meeting_point_.request(offer));
    auto reply = meeting_point_.reply(static_cast<std::uint64_t>(c.limit.count()) + 5);
    ASSERT_TRUE(reply && reply->kind == "answer");
    double waited = seconds_since(started);
    std::printf("[ figures ] gathering with %s (limit %lld s): answer sent after %.2f s\n", c.name,
                static_cast<long long>(c.limit.count()), waited);
    EXPECT_LT(waited, static_cast<double>(c.limit.count()) + 3.0);
    std::string sdp = json::parse(reply->body["sdp"].get<std::string>())["sdp"];
    EXPECT_NE(sdp.find(" 127.0.0.1 "), std::string::npos) << "the host candidate gathered so far is in the answer";
  }
}

TEST_F(AcceptOffer, RefusalsReachTheViewerAndAnUnreachableMeetingPointIsReported) {
  PendingRequest request = meeting_point_.request("{}");
  auto sent = rt_.block_on(refuse_offer(rt_, meeting_point_.host, request, "", remote_proto::kRefusalBusyReason));
  ASSERT_TRUE(sent.ok()) << remote_error_text(sent.error());
  auto reply = meeting_point_.reply(5);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, "refusal");
  EXPECT_EQ(reply->body, (json{{"code", ""}, {"reason", "this computer is already in a session"}, {"session", "session-7"}}));

  SilentUdpPort nobody(false);
  auto identity = sync_proto::generate_identity();
  ASSERT_TRUE(identity.ok());
  auto unreachable = MeetingPoint::create("http://127.0.0.1:" + std::to_string(nobody.port()), std::move(*identity));
  ASSERT_TRUE(unreachable.ok());
  auto failed = rt_.block_on(refuse_offer(rt_, *unreachable, request, "", remote_proto::kRefusalDeclinedReason));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(remote_error_text(failed.error()).rfind("network: ", 0), 0u) << remote_error_text(failed.error());
}

}  // namespace
}  // namespace dovra::remote::test
