// The data channel's event queue and its limit on the viewer's unread messages: what counts, what a reader
// that keeps up gives back, and the end a viewer that sends past the limit gets.
#include <gtest/gtest.h>

#include "remote/gst/channel_sink.hpp"

namespace dovra::remote::gst {
namespace {

using Kind = ChannelEvent::Kind;

ChannelEvent message(std::size_t size) { return {Kind::Message, true, std::vector<std::uint8_t>(size, 0x2a)}; }

// A sink with room for three messages of 100 bytes, and its queue's receiving end.
struct Queue {
  static constexpr std::size_t kLimit = 3 * (100 + kQueuedMessageCost);
  Queue() {
    auto [sender, receiver] = runtime::unbounded_queue<ChannelEvent>();
    sink.emplace(std::move(sender), kLimit);
    events.emplace(std::move(receiver));
  }
  // The reader's side, as the channel handle does it: take one event and tell the sink.
  std::optional<ChannelEvent> take() {
    auto event = events->try_recv();
    if (event) sink->taken(*event);
    return event;
  }
  std::vector<Kind> drain() {
    std::vector<Kind> kinds;
    while (auto event = take()) kinds.push_back(event->kind);
    return kinds;
  }

  std::optional<ChannelSink> sink;
  std::optional<runtime::Receiver<ChannelEvent>> events;
};

TEST(ChannelSink, MessagesUpToTheLimitQueueAndOtherEventsCostNothing) {
  Queue queue;
  queue.sink->push_open();
  for (int i = 0; i < 3; ++i) queue.sink->push(message(100));
  queue.sink->push({Kind::BufferedAmountLow, false, {}});
  queue.sink->push({Kind::Error, false, std::vector<std::uint8_t>(4096, 'e')});
  EXPECT_FALSE(queue.sink->overrun());
  EXPECT_EQ(queue.drain(), (std::vector<Kind>{Kind::Open, Kind::Message, Kind::Message, Kind::Message,
                                              Kind::BufferedAmountLow, Kind::Error}));
  EXPECT_FALSE(queue.events->ended());
}

TEST(ChannelSink, AReaderThatKeepsUpIsNeverCutOff) {
  Queue queue;
  for (int i = 0; i < 3; ++i) queue.sink->push(message(100));
  // A thousand times the limit goes through while the reader takes one message for every one that comes.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(queue.take());
    queue.sink->push(message(100));
  }
  EXPECT_FALSE(queue.sink->overrun());
  EXPECT_EQ(queue.drain().size(), 3u);
}

TEST(ChannelSink, TheMessageThatPassesTheLimitEndsTheQueueAfterTheOnesBefore) {
  Queue queue;
  auto ended = queue.sink->ended();
  for (int i = 0; i < 2; ++i) queue.sink->push(message(100));
  queue.sink->push(message(101));  // one byte more than the room left
  EXPECT_TRUE(queue.sink->overrun());
  EXPECT_TRUE(ended.value()) << "the channel's close no longer waits for events";
  queue.sink->push(message(1));
  queue.sink->push({Kind::Close, false, {}});
  EXPECT_EQ(queue.drain(), (std::vector<Kind>{Kind::Message, Kind::Message}));
  EXPECT_TRUE(queue.events->ended()) << "nothing follows the messages queued before";
}

}  // namespace
}  // namespace dovra::remote::gst
