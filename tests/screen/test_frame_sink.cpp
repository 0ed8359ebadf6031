// The access-unit queue: bounded, never waiting on offer, ended by either side going; and the delivery
// that raises the keyframe flag when a picture cannot be queued.
#include "screen/frame_sink.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/frames.hpp"

namespace dovra::screen {
namespace {

using namespace std::chrono_literals;

const Bytes kPicture{0, 0, 0, 1, 0x41, 0x9A, 0x02};

TEST(FrameQueue, HandsBuffersOutInOrderAndRefusesPastItsCapacity) {
  FrameQueue queue = make_frame_queue(3);
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_TRUE(queue.sink.queue.try_send(Bytes{i}));
  EXPECT_FALSE(queue.sink.queue.try_send(Bytes{9}));
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(queue.frames.try_recv(), Bytes{i});
  EXPECT_EQ(queue.frames.try_recv(), std::nullopt);
  EXPECT_TRUE(queue.sink.queue.try_send(Bytes{4}));
}

TEST(FrameQueue, EitherSideGoingEndsIt) {
  // The receiver goes (the session ended): offers are refused.
  FrameQueue refused = make_frame_queue(3);
  { FrameReceiver gone = std::move(refused.frames); }
  EXPECT_FALSE(refused.sink.queue.try_send(Bytes{2}));

  // Every sending end goes (no capture left): what is queued can still be taken, then the queue ends at
  // once rather than after the wait.
  auto [sink, frames] = make_frame_queue(3);
  ASSERT_TRUE(sink.queue.try_send(Bytes{1}));
  { FrameSink gone = std::move(sink); }
  test::FrameTaker taker(std::move(frames));
  EXPECT_EQ(taker.next(), Bytes{1});
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(taker.ended(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST(FrameQueue, AnOfferFromAnotherThreadWakesTheWaitingReceiver) {
  struct Case {
    const char* name;
    bool close;
    std::optional<Bytes> received;
  };
  const Case cases[] = {{"a buffer arrives", false, Bytes{7}}, {"the last sender goes", true, std::nullopt}};
  for (const auto& c : cases) {
    auto [sink, frames] = make_frame_queue(3);
    test::FrameTaker taker(std::move(frames));
    std::thread capture([&sink, close = c.close] {
      std::this_thread::sleep_for(20ms);  // gives the receiver time to wait; the result holds either way
      if (close) {
        FrameSink gone = std::move(sink);
      } else {
        EXPECT_TRUE(sink.queue.try_send(Bytes{7}));
      }
    });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(taker.next(30s), c.received) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << c.name;  // 30 s without a wake-up
    capture.join();
  }
}

TEST(SendEncoded, QueuesAccessUnitsAndRaisesTheKeyframeFlagWhenOneIsDropped) {
  struct Case {
    const char* name;
    std::size_t already_queued;
    bool receiver_gone;
    Bytes access_unit;
    std::size_t queued_after;
    bool keyframe_after;
  };
  const Case cases[] = {
      {"room in the queue", 29, false, kPicture, 30, false},
      {"a full queue of 30", 30, false, kPicture, 30, true},
      {"a queue whose receiver is gone", 0, true, kPicture, 0, true},
      {"an empty access unit", 0, false, {}, 0, false},
  };
  for (const auto& c : cases) {
    FrameQueue queue = make_frame_queue();
    for (std::size_t i = 0; i < c.already_queued; ++i) ASSERT_TRUE(queue.sink.queue.try_send(Bytes(kPicture)));
    if (c.receiver_gone) {
      FrameReceiver gone = std::move(queue.frames);
    }
    ParameterSets sets;
    send_encoded(sets, c.access_unit, queue.sink);
    std::size_t queued = 0;
    while (!c.receiver_gone && queue.frames.try_recv()) ++queued;
    EXPECT_EQ(queued, c.queued_after) << c.name;
    EXPECT_EQ(queue.sink.keyframe->load(), c.keyframe_after) << c.name;
  }
}

TEST(SendEncoded, QueuesThePackagedAccessUnit) {
  FrameQueue queue = make_frame_queue();
  ParameterSets sets{{0x67, 0x42}, {0x68, 0xCE}};
  send_encoded(sets, {0, 0, 1, 0x65, 0x88}, queue.sink);
  EXPECT_EQ(queue.frames.try_recv(), (Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88}));
}

}  // namespace
}  // namespace dovra::screen
