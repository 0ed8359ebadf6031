// Session events as the user interface receives them, the outgoing-file ids and cancellations, the end of
// a session without one, and the video sender.
#include <gtest/gtest.h>

#include "remote-host/fakes.hpp"
#include "remote-host/sink.hpp"
#include "remote-host/video.hpp"

namespace dovra::test {
namespace {

namespace ev = remote_host::event;

// Each case reports one event to a sink over a fresh fake app and checks only the last line the
// app received, so any line the sink sends before it (such as a window raise) goes unchecked here.
TEST(SessionEvents, PayloadsHaveSortedKeysAndEveryField) {
  struct Case {
    remote_host::SessionEvent event;
    std::string line;
  };
  std::vector<Case> cases;
  cases.push_back({ev::Chat{"hi \"there\""}, R"(remote-chat {"from":"them","text":"hi \"there\""})"});
  cases.push_back({ev::FileSaved{"a.txt", "/home/u/Downloads/a.txt"},
                   R"(remote-file {"dir":"in","done":true,"name":"a.txt","path":"/home/u/Downloads/a.txt"})"});
  cases.push_back({ev::FileFailed{"b.bin", "a damaged piece"},
                   R"(remote-file {"dir":"in","done":true,"error":"a damaged piece","name":"b.bin"})"});
  // The id 2147483648 is 2^31 and the size 4294967296 is 2^32, both past the signed 32-bit range,
  // so the payload must carry them whole; the empty error still appears as a field.
  cases.push_back({ev::FileProgress{2147483648U, "c", 10, 4294967296ULL, false, ""},
                   R"(remote-file {"dir":"out","done":false,"error":"","id":2147483648,"name":"c","sent":10,"size":4294967296})"});
  for (auto& c : cases) {
    auto app = std::make_shared<FakeApp>();
    remote_host::SessionSink sink(app);
    sink.report(std::move(c.event));
    EXPECT_EQ(app->events.lines().back(), c.line);
  }
}

// A Restart carrying a secret adds no line at all, so the only lines are those of the chat, with
// the window raise ahead of the chat line.
TEST(SessionEvents, ChatRaisesTheWindowFirstAndRestartShowsNothing) {
  auto app = std::make_shared<FakeApp>();
  auto sink = remote_host::new_session_sink(app);
  sink->report(ev::Restart{sync_proto::SecretString(std::string("secret"))});
  sink->report(ev::Chat{"hi"});
  EXPECT_EQ(app->events.lines(),
            (std::vector<std::string>{"show-main-window", R"(remote-chat {"from":"them","text":"hi"})"}));
}

// Every time is given from one start point, so the one-second rule is checked without sleeping: 0
// ms raises, 10 and 999 ms do not, 1000 ms raises since a full second has passed since the last
// raise, 1999 ms does not, and 3500 ms raises again.
TEST(SessionEvents, ChatRaisesTheWindowAtMostOnceASecondButShowsEveryLine) {
  auto app = std::make_shared<FakeApp>();
  remote_host::SessionSink sink(app);
  const auto start = std::chrono::steady_clock::now();
  struct Case {
    std::chrono::milliseconds at;
    bool raises;
  };
  const Case cases[] = {{0ms, true}, {10ms, false}, {999ms, false}, {1000ms, true}, {1999ms, false}, {3500ms, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.count());
    const std::size_t before = app->events.lines().size();
    sink.report(ev::Chat{"line"}, start + c.at);
    const auto lines = app->events.lines();
    // Two new lines mean the raise came first and the chat followed; one line means the chat
    // alone.
    ASSERT_EQ(lines.size() - before, c.raises ? 2u : 1u);
    if (c.raises) {
      EXPECT_EQ(lines[before], "show-main-window");
    }
    EXPECT_EQ(lines.back(), R"(remote-chat {"from":"them","text":"line"})");
  }
}

// The first id is 2147483648 (2^31); two threads then draw 1000 ids each, and 2000 distinct values
// show that no id was handed out twice, the smallest being the next after the first.
TEST(SessionSink, OutgoingFileIdsAreUniqueAcrossThreadsAndCancellationsAreTakenOnce) {
  remote_host::SessionSink sink(std::make_shared<FakeApp>());
  EXPECT_EQ(sink.next_outgoing_file_id(), 2147483648U);
  std::vector<std::uint32_t> a(1000);
  std::vector<std::uint32_t> b(1000);
  std::thread other([&] {
    for (auto& id : b) id = sink.next_outgoing_file_id();
  });
  for (auto& id : a) id = sink.next_outgoing_file_id();
  other.join();
  std::set<std::uint32_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(*all.begin(), 2147483649U);
  // Taking the same cancellation twice shows that the first take consumes it.
  sink.cancel_outgoing_file(2147483650U);
  EXPECT_TRUE(sink.take_cancelled(2147483650U));
  EXPECT_FALSE(sink.take_cancelled(2147483650U));
}

TEST(EndSession, WithoutASessionNothingHappens) {
  runtime::Runtime rt;
  FakeHost host(rt);
  remote_host::end_session(*host.context, "the person at the other computer ended the session", true);
  EXPECT_TRUE(host.events.lines().empty());
  EXPECT_FALSE(remote_host::session_active(*host.context));
}

TEST(SendVideo, WritesEachPictureUntilTheStopFlagThenEndsOnAClosedQueue) {
  runtime::Runtime rt;
  auto queue = std::make_optional(screen::make_frame_queue(4));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto video = std::make_shared<FakeVideo>();
  auto task = rt.spawn(remote_host::send_video(std::move(queue->frames), stop, video));
  ASSERT_TRUE(queue->sink.queue.try_send({'a'}));
  ASSERT_TRUE(queue->sink.queue.try_send({'b'}));
  ASSERT_TRUE(video->written.wait_for_count(2));
  EXPECT_EQ(video->written.lines(), (std::vector<std::string>{"a", "b"}));
  // With the stop flag set, the next frame ('c') ends the task without being written, so the count
  // stays at two.
  stop->store(true);
  ASSERT_TRUE(queue->sink.queue.try_send({'c'}));
  ASSERT_TRUE(task.wait_finished(10s));
  EXPECT_EQ(video->written.lines().size(), 2u);

  stop->store(false);
  queue = screen::make_frame_queue(4);
  task = rt.spawn(remote_host::send_video(std::move(queue->frames), stop, video));
  // Dropping the optional destroys the queue's last sending side while the task waits; the task
  // must then finish on the closed queue, with no frame and no stop flag.
  queue.reset();  // the last sending end goes
  EXPECT_TRUE(task.wait_finished(10s));
}

}  // namespace
}  // namespace dovra::test
