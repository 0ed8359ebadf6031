// The event queue of one data channel as the stack's callbacks fill it, with the byte limit on the viewer's
// unread messages. Apart from the channel's GStreamer side, so that the counting is tested on its own.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include "remote/webrtc.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"

namespace dovra::remote::gst {

// The event queue of one data channel. The stack's callbacks push into it from the moment the channel is
// announced; the channel handle owns the receiving end. `end` lets the receiver see the end of events.
// The messages waiting in it are counted against `limit` bytes (kChannelQueueLimit, Message events only):
// the one that would pass it is dropped, the queue ends there and the sink reports the overrun.
class ChannelSink {
 public:
  explicit ChannelSink(runtime::Sender<ChannelEvent> sender, std::size_t limit = kChannelQueueLimit)
      : sender_(std::move(sender)), limit_(limit) {}

  void push(ChannelEvent event);
  // An open event counts once, whether the stack reported it or the channel was found already open.
  void push_open();
  // The receiver took `event` off the queue: a message's bytes no longer count.
  void taken(const ChannelEvent& event);
  // The channel closed, or its connection did: no event follows.
  void end();
  runtime::WatchReceiver<bool> ended() const { return ended_.subscribe(); }
  // True once a message was dropped for the limit.
  bool overrun() const;

 private:
  mutable std::mutex mutex_;  // guards the four fields below
  std::optional<runtime::Sender<ChannelEvent>> sender_;
  bool opened_ = false;
  std::size_t queued_ = 0;  // the counted bytes of the messages in the queue
  bool overrun_ = false;
  const std::size_t limit_;
  runtime::WatchSender<bool> ended_{false};
};

}  // namespace dovra::remote::gst
