// The way out of the capture thread: a bounded queue of access units that the capture offers to without
// ever waiting, and the keyframe flag it raises when a picture had to be dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "screen/h264.hpp"
#include "screen/pixels.hpp"

namespace dovra::screen {

// Room for about one second of pictures at the session's 30 per second: a viewer that falls further
// behind is better served by a fresh keyframe than by old pictures.
constexpr std::size_t kFrameQueueCapacity = 30;

// A thread-safe FIFO of byte buffers with a fixed capacity. The capture thread offers; the session's
// video sender takes. Closing it (the receiving side going away) refuses every later offer.
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity = kFrameQueueCapacity) : capacity_(capacity) {}

  // Adds the buffer unless the queue is full or closed; never waits. False means the buffer was dropped.
  bool try_push(Bytes buffer);
  // The oldest buffer, waiting up to `timeout` for one; nothing when the time runs out, or at once when
  // the queue is closed and empty.
  std::optional<Bytes> pop_for(std::chrono::milliseconds timeout);
  // Refuses later offers and wakes a waiting receiver; buffers already queued can still be taken.
  void close();
  bool closed() const;
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards buffers_ and closed_; never held while calling out
  std::condition_variable changed_;
  std::deque<Bytes> buffers_;
  bool closed_ = false;
};

// Where an encoder delivers its access units: the session's queue and the session's keyframe flag (the
// same flag the session raises to ask for a keyframe).
struct FrameSink {
  std::shared_ptr<FrameQueue> queue;
  std::shared_ptr<std::atomic<bool>> keyframe;
};

// A sink with a new queue of the session's capacity and a new, lowered keyframe flag.
FrameSink make_frame_sink();

// Packages one access unit (`package_access_unit`) and offers it to the sink's queue without waiting. An
// empty access unit is dropped. When the queue is full or closed the picture is dropped and the keyframe
// flag raised, so that the next picture encoded lets the viewer's decoder recover; that is not an error.
void send_encoded(ParameterSets& parameter_sets, Bytes access_unit, const FrameSink& sink);

}  // namespace dovra::screen
