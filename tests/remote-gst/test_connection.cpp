// What a peer connection leaves behind once it is over: the threads and descriptors it made (pipeline,
// ICE agent, sockets, data channels) must all be gone again, after sessions that connected and ended and
// after answers that never connected. A host that kept a little of each ran out of descriptors after a
// few dozen sessions.
#include <dirent.h>

#include <cstdio>

#include <asio/experimental/awaitable_operators.hpp>

#include "remote-gst/fixtures.hpp"
#include "support/wait.hpp"

namespace dovra::remote::test {
namespace {

using Clock = std::chrono::steady_clock;

// How many entries a folder of /proc/self has, "." and ".." left out.
std::size_t entries(const char* folder) {
  std::size_t count = 0;
  DIR* dir = ::opendir(folder);
  if (!dir) return 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count;
}

struct Usage {
  std::size_t threads = 0;
  std::size_t fds = 0;
};

Usage usage() { return {entries("/proc/self/task"), entries("/proc/self/fd")}; }

// GLib keeps up to two finished threads for reuse until they have been idle for a while, and the meeting
// point's clients may hold a kept-alive connection or not at a given moment. One connection held on to
// costs more than this (two threads and a dozen descriptors), so a batch that keeps anything passes it.
constexpr std::size_t kSpareThreads = 2;
constexpr std::size_t kSpareFds = 4;

// Waits until the process's usage stopped falling for a second, so that what a warm-up started and
// ended is counted out of the reference point.
Usage settled_usage() {
  Usage last = usage();
  auto still_since = Clock::now();
  for (auto deadline = Clock::now() + 15s; Clock::now() < deadline && Clock::now() - still_since < 1s;) {
    std::this_thread::sleep_for(100ms);
    Usage now = usage();
    if (now.threads != last.threads || now.fds != last.fds) still_since = Clock::now();
    last = now;
  }
  return last;
}

// Teardown goes on on the stack's threads after the host let go: waits (with a deadline) for the usage to
// come back to `start`, printing the figures of the batch.
void expect_released(const Usage& start, int connections, const char* what) {
  const Usage ended = usage();
  const bool back = dovra::test::wait_until(
      [&] {
        Usage now = usage();
        return now.threads <= start.threads + kSpareThreads && now.fds <= start.fds + kSpareFds;
      },
      30s);
  const Usage later = usage();
  std::printf("[ figures ] %d %s: threads %zu -> %zu (%zu at the end), descriptors %zu -> %zu (%zu at the end);"
              " kept per connection: %.1f threads, %.1f descriptors\n",
              connections, what, start.threads, later.threads, ended.threads, start.fds, later.fds, ended.fds,
              (static_cast<double>(later.threads) - static_cast<double>(start.threads)) / connections,
              (static_cast<double>(later.fds) - static_cast<double>(start.fds)) / connections);
  EXPECT_TRUE(back) << what << " kept threads or descriptors: threads " << start.threads << " -> " << later.threads
                    << ", descriptors " << start.fds << " -> " << later.fds;
}

// Whether the viewer's messages ended (the ones still coming read and dropped) within `limit`.
runtime::Task<bool> messages_end(Peer& peer, std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto drain = [](Peer& from) -> runtime::Task<void> {
    while (co_await from.recv()) {
    }
  };
  auto won = co_await (drain(peer) || runtime::sleep_for(limit));
  co_return won.index() == 0;
}

class ConnectionRelease : public ::testing::Test {
 protected:
  ConnectionRelease() : browser_(std::make_unique<BrowserViewer>()) {}

  // The browser's next offer: its first, or a new peer connection's in place of the one before.
  std::string next_offer(bool first) {
    if (!first) browser_->command({{"cmd", "renew"}});
    auto offer = browser_->event("offer", 120s);
    EXPECT_TRUE(offer) << browser_->transcript();
    return offer ? (*offer)["sdp"].get<std::string>() : std::string();
  }

  // A whole session: the offer answered, pictures and a message each way, then the end as a session's end
  // makes it, from this side (bye, channel and connection closed) or from the viewer's (its connection
  // closed first, then this side lets go the same way).
  void run_session(bool first, bool viewer_ends) {
    std::string offer = next_offer(first);
    ASSERT_FALSE(offer.empty());
    auto accepted = start_accept(rt_, local_config(), meeting_point_.host, meeting_point_.request(offer));
    auto reply = meeting_point_.reply_within(kAnswerLimit);
    ASSERT_TRUE(reply && reply->kind == "answer");
    browser_->command({{"cmd", "answer"}, {"sdp", reply->body["sdp"]}});
    ASSERT_EQ(accepted.wait_for(30s), std::future_status::ready);
    auto result = accepted.get();
    ASSERT_TRUE(result.ok()) << remote_error_text(result.error());
    AcceptedOffer session = std::move(*result);

    for (const auto& picture : pictures_)
      ASSERT_TRUE(rt_.block_on(write_video_frame(*session.video, picture, 33ms)).ok());
    browser_->command({{"cmd", "send"}, {"text", "hello"}});
    auto heard = rt_.block_on(session.peer->recv());
    ASSERT_TRUE(heard);
    EXPECT_EQ(std::string(heard->begin(), heard->end()), "hello");
    const std::string bye = R"({"type":"bye"})";
    ASSERT_TRUE(rt_.block_on(session.peer->send(Bytes(bye.begin(), bye.end()))).ok());
    ASSERT_TRUE(browser_->event("message"));

    if (viewer_ends) {
      browser_->command({{"cmd", "close"}});
      // The viewer's messages end once the host noticed it left.
      EXPECT_TRUE(rt_.block_on(messages_end(*session.peer, 20s)));
    }
    rt_.block_on(session.peer->close());
  }

  runtime::Runtime rt_;
  LocalMeetingPoint meeting_point_;
  std::unique_ptr<BrowserViewer> browser_;
  std::vector<std::vector<std::uint8_t>> pictures_ = encoded_pictures(10);
};

TEST_F(ConnectionRelease, SessionsThatEndedLeaveNoThreadOrDescriptorBehind) {
  // The first session starts what stays for the process's life (clocks, pools, the meeting point's
  // connections); the reference is taken after it.
  run_session(true, false);
  ASSERT_FALSE(HasFatalFailure());
  const Usage start = settled_usage();
  constexpr int kSessions = 4;
  for (int i = 0; i < kSessions; ++i) {
    SCOPED_TRACE(i);
    run_session(false, i % 2 == 1);
    ASSERT_FALSE(HasFatalFailure());
  }
  expect_released(start, kSessions, "sessions ended by either side");
}

TEST_F(ConnectionRelease, AnswersThatNeverConnectedLeaveNoThreadOrDescriptorBehind) {
  const std::string offer = next_offer(true);
  ASSERT_FALSE(offer.empty());
  struct Case {
    const char* name;
    std::string offer;
    const char* error_start;
  };
  const Case cases[] = {
      // The answer went out and the viewer never set up its side.
      {"a viewer that never connects", offer, "the other computer did not answer in time"},
      {"an offer that is not a description object", json::parse(offer)["sdp"].get<std::string>(), "channel: "},
      {"a description the stack cannot apply", R"({"type":"answer","sdp":"v=0\r\n"})", "channel: "},
  };
  auto answer_all = [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto result = start_accept(rt_, local_config(1s), meeting_point_.host, meeting_point_.request(c.offer)).get();
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(remote_error_text(result.error()).rfind(c.error_start, 0), 0u) << remote_error_text(result.error());
    }
  };
  answer_all();
  ASSERT_FALSE(HasFatalFailure());
  const Usage start = settled_usage();
  constexpr int kRounds = 3;
  for (int i = 0; i < kRounds; ++i) {
    answer_all();
    ASSERT_FALSE(HasFatalFailure());
  }
  expect_released(start, kRounds * static_cast<int>(std::size(cases)), "answers that never connected");
}

}  // namespace
}  // namespace dovra::remote::test
