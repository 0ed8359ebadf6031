// The access-unit queue: bounded, never waiting on offer, closed by the receiver; and the delivery that
// raises the keyframe flag when a picture cannot be queued.
#include "screen/frame_sink.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace dovra::screen {
namespace {

using namespace std::chrono_literals;

const Bytes kPicture{0, 0, 0, 1, 0x41, 0x9A, 0x02};

TEST(FrameQueue, HandsBuffersOutInOrderAndRefusesPastItsCapacity) {
  FrameQueue queue(3);
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_TRUE(queue.try_push(Bytes{i}));
  EXPECT_FALSE(queue.try_push(Bytes{9}));
  EXPECT_EQ(queue.size(), 3u);
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(queue.pop_for(0ms), Bytes{i});
  EXPECT_EQ(queue.pop_for(1ms), std::nullopt);
  EXPECT_TRUE(queue.try_push(Bytes{4}));
}

TEST(FrameQueue, ClosingRefusesOffersButKeepsWhatIsQueued) {
  FrameQueue queue(3);
  ASSERT_TRUE(queue.try_push(Bytes{1}));
  queue.close();
  EXPECT_TRUE(queue.closed());
  EXPECT_FALSE(queue.try_push(Bytes{2}));
  EXPECT_EQ(queue.pop_for(0ms), Bytes{1});
  EXPECT_EQ(queue.pop_for(10s), std::nullopt);  // closed and empty: at once, not after 10 s
}

TEST(FrameQueue, WakesAWaitingReceiver) {
  struct Case {
    const char* name;
    bool close;
    std::optional<Bytes> received;
  };
  const Case cases[] = {{"a buffer arrives", false, Bytes{7}}, {"the queue closes", true, std::nullopt}};
  for (const auto& c : cases) {
    FrameQueue queue(3);
    std::optional<Bytes> received{Bytes{0xFF}};
    std::thread receiver([&] { received = queue.pop_for(30s); });
    std::this_thread::sleep_for(20ms);  // give the receiver time to wait; the result holds either way
    if (c.close) {
      queue.close();
    } else {
      ASSERT_TRUE(queue.try_push(Bytes{7}));
    }
    receiver.join();  // would take 30 s without a wake-up
    EXPECT_EQ(received, c.received) << c.name;
  }
}

TEST(SendEncoded, QueuesAccessUnitsAndRaisesTheKeyframeFlagWhenOneIsDropped) {
  struct Case {
    const char* name;
    std::size_t already_queued;
    bool closed;
    Bytes access_unit;
    std::size_t queued_after;
    bool keyframe_after;
  };
  const Case cases[] = {
      {"room in the queue", 29, false, kPicture, 30, false},
      {"a full queue of 30", 30, false, kPicture, 30, true},
      {"a closed queue", 0, true, kPicture, 0, true},
      {"an empty access unit", 0, false, {}, 0, false},
  };
  for (const auto& c : cases) {
    const FrameSink sink = make_frame_sink();
    for (std::size_t i = 0; i < c.already_queued; ++i) ASSERT_TRUE(sink.queue->try_push(kPicture));
    if (c.closed) sink.queue->close();
    ParameterSets sets;
    send_encoded(sets, c.access_unit, sink);
    EXPECT_EQ(sink.queue->size(), c.queued_after) << c.name;
    EXPECT_EQ(sink.keyframe->load(), c.keyframe_after) << c.name;
  }
}

TEST(SendEncoded, QueuesThePackagedAccessUnit) {
  const FrameSink sink = make_frame_sink();
  ParameterSets sets{{0x67, 0x42}, {0x68, 0xCE}};
  send_encoded(sets, {0, 0, 1, 0x65, 0x88}, sink);
  EXPECT_EQ(sink.queue->pop_for(0ms), (Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88}));
}

}  // namespace
}  // namespace dovra::screen
