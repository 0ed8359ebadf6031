// The data channel's event queue: what its messages count against the limit, and the end it makes.
#include "remote/gst/channel_sink.hpp"

#include <algorithm>

namespace dovra::remote::gst {

namespace {

// What a message costs while it waits in the queue.
std::size_t counted_bytes(const ChannelEvent& event) {
  return event.kind == ChannelEvent::Kind::Message ? event.data.size() + kQueuedMessageCost : 0;
}

}  // namespace

void ChannelSink::push(ChannelEvent event) {
  const std::size_t cost = counted_bytes(event);
  {
    std::lock_guard lock(mutex_);
    if (!sender_) return;
    if (queued_ + cost <= limit_) {
      queued_ += cost;
      (void)sender_->try_send(std::move(event));
      return;
    }
    overrun_ = true;
    sender_.reset();
  }
  ended_.send(true);
}

void ChannelSink::taken(const ChannelEvent& event) {
  std::lock_guard lock(mutex_);
  queued_ -= std::min(queued_, counted_bytes(event));
}

bool ChannelSink::overrun() const {
  std::lock_guard lock(mutex_);
  return overrun_;
}

void ChannelSink::push_open() {
  std::lock_guard lock(mutex_);
  if (opened_ || !sender_) return;
  opened_ = true;
  (void)sender_->try_send({ChannelEvent::Kind::Open, false, {}});
}

void ChannelSink::end() {
  {
    std::lock_guard lock(mutex_);
    sender_.reset();
  }
  ended_.send(true);
}

}  // namespace dovra::remote::gst
