// The bounded access-unit queue and the delivery of access units into it.
#include "screen/frame_sink.hpp"

#include <utility>

namespace dovra::screen {

bool FrameQueue::try_push(Bytes buffer) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || buffers_.size() >= capacity_) return false;
    buffers_.push_back(std::move(buffer));
  }
  changed_.notify_one();
  return true;
}

std::optional<Bytes> FrameQueue::pop_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [this] { return closed_ || !buffers_.empty(); })) return std::nullopt;
  if (buffers_.empty()) return std::nullopt;
  Bytes buffer = std::move(buffers_.front());
  buffers_.pop_front();
  return buffer;
}

void FrameQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool FrameQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t FrameQueue::size() const {
  std::lock_guard lock(mutex_);
  return buffers_.size();
}

FrameSink make_frame_sink() {
  return {std::make_shared<FrameQueue>(kFrameQueueCapacity), std::make_shared<std::atomic<bool>>(false)};
}

void send_encoded(ParameterSets& parameter_sets, Bytes access_unit, const FrameSink& sink) {
  if (access_unit.empty()) return;
  if (!sink.queue->try_push(package_access_unit(parameter_sets, std::move(access_unit)))) {
    sink.keyframe->store(true);
  }
}

}  // namespace dovra::screen
