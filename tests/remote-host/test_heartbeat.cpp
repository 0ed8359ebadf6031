// The session heartbeat over counted meeting-point calls and a shortened minute: beats while the session
// runs, one end report when someone else ended it, and the end of the session on a beat that says stop.
#include <gtest/gtest.h>

#include "remote-host/fakes.hpp"
#include "remote-host/heartbeat.hpp"

namespace dovra::test {
namespace {

using remote::RemoteError;
using remote::SessionBeatResp;

// Fixture for the heartbeat loop: the beat and end-report counters are atomics because the loop
// runs as a runtime task while the test thread reads them.
class HeartbeatTest : public ::testing::Test {
 protected:
  // Starts the loop with beats answered by `reply`; a minute lasts 5 steps of 2 ms.
  void start(std::function<Result<SessionBeatResp, RemoteError>()> reply) {
    // The first call is the beat and the second the end report; each counts itself before
    // answering, so the counters show how often the loop used each.
    remote_host::HeartbeatCalls calls{[this, reply] {
                                        ++beats;
                                        return reply();
                                      },
                                      [this]() -> Result<SessionBeatResp, RemoteError> {
                                        // The end report's answer is a default response, since
                                        // these tests only count how often it was made.
                                        ++ends;
                                        return SessionBeatResp{};
                                      }};
    task = rt.spawn(remote_host::heartbeat_loop(host->context, stop, std::move(calls), {2ms, 5}));
  }
  // Polls every 1 ms for up to 10 s and returns whether `count` beats were reached, so a stalled
  // loop fails the assertion instead of hanging the test.
  bool wait_beats(int count) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (beats.load() < count && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    return beats.load() >= count;
  }

  runtime::Runtime rt;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(rt);
  // Shared by the test and the loop: the test sets it to end the session from outside, and a stop
  // reply sets it from inside the loop.
  remote_host::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> beats{0};
  std::atomic<int> ends{0};
  runtime::TaskHandle task;
};

// Whether each beat succeeds or fails with a network error, the loop keeps beating and, once
// stopped from outside, reports the end exactly once.
TEST_F(HeartbeatTest, ASessionEndedElsewhereIsReportedOnceAfterItsBeats) {
  struct Case {
    const char* name;
    std::function<Result<SessionBeatResp, RemoteError>()> reply;
  };
  const Case cases[] = {
      {"beats answered", [] { return Result<SessionBeatResp, RemoteError>(SessionBeatResp{}); }},
      {"beats failing", [] { return Result<SessionBeatResp, RemoteError>(fail(RemoteError::network("down"))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one fixture, so the counters and the flag start again here and `task` is
    // replaced by the new loop.
    beats = 0;
    ends = 0;
    stop->store(false);
    start(c.reply);
    ASSERT_TRUE(wait_beats(2));
    stop->store(true);
    ASSERT_TRUE(task.wait_finished(10s));
    EXPECT_EQ(ends.load(), 1);
  }
}

// With the flag already set before the loop starts, it ends before its first beat but still makes
// one end report.
TEST_F(HeartbeatTest, AShortSessionSendsNoBeatAndOneEndReport) {
  stop->store(true);
  start([] { return Result<SessionBeatResp, RemoteError>(SessionBeatResp{}); });
  ASSERT_TRUE(task.wait_finished(10s));
  EXPECT_EQ(beats.load(), 0);
  EXPECT_EQ(ends.load(), 1);
}

TEST_F(HeartbeatTest, ABeatThatSaysStopEndsItsOwnSessionWithoutAnEndReport) {
  auto channel = std::make_shared<FakeChannel>();
  // The slot holds a session whose stop flag is the loop's own, so the stop reply ends this very
  // session: the flag is set, the slot empties, the person gets the ended event and the viewer a
  // bye, and no end report is made.
  ASSERT_TRUE(host->slot.fill(remote_host::ActiveSession{"Helper", stop, channel, nullptr, true}));
  start([] { return Result<SessionBeatResp, RemoteError>(SessionBeatResp{true, "out of minutes", 0, 0}); });
  ASSERT_TRUE(task.wait_finished(10s));
  EXPECT_EQ(ends.load(), 0);
  EXPECT_TRUE(stop->load());
  EXPECT_FALSE(host->slot.active());
  EXPECT_TRUE(host->events.wait_for_line(
      R"(remote-session {"active":false,"name":"","control":false,"reason":"out of minutes","here":false})"));
  EXPECT_TRUE(channel->sent.wait_for_line(R"({"t":"bye","reason":"out of minutes"})"));
}

TEST_F(HeartbeatTest, WithoutItsOwnClientThereIsNoHeartbeat) {
  task = rt.spawn(remote_host::session_heartbeat(host->context, "session-1", stop));
  ASSERT_TRUE(task.wait_finished(10s));
  // The test expects this call to finish at once and leave the stop flag unset.
  EXPECT_FALSE(stop->load());
}

}  // namespace
}  // namespace dovra::test
