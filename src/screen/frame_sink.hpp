// The way out of the capture thread: the sending end of the session's bounded queue of access units, which
// the capture offers to without ever waiting, and the keyframe flag it raises when a picture had to be
// dropped. The queue is the runtime's, so the session's sender task simply awaits the next picture.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "runtime/queue.hpp"
#include "screen/h264.hpp"
#include "screen/pixels.hpp"

namespace dovra::screen {

// Room for about one second of pictures at the session's 30 per second: a viewer that falls further
// behind is better served by a fresh keyframe than by old pictures.
constexpr std::size_t kFrameQueueCapacity = 30;

using FrameSender = runtime::Sender<Bytes>;
using FrameReceiver = runtime::Receiver<Bytes>;

// Where an encoder delivers its access units: a sending end of the session's queue and the session's
// keyframe flag (the same flag the session raises to ask for a keyframe).
struct FrameSink {
  FrameSender queue;
  std::shared_ptr<std::atomic<bool>> keyframe;
};

// A new queue: a sink with a new, lowered keyframe flag, and the receiving end. The receiver sees the end
// once every copy of the sink is gone and the queue is drained; once the receiver is gone, offers fail.
struct FrameQueue {
  FrameSink sink;
  FrameReceiver frames;
};
FrameQueue make_frame_queue(std::size_t capacity = kFrameQueueCapacity);

// Packages one access unit (`package_access_unit`) and offers it to the sink's queue without waiting. An
// empty access unit is dropped. When the queue is full or its receiver gone the picture is dropped and the
// keyframe flag raised, so that the next picture encoded lets the viewer's decoder recover; that is not an
// error.
void send_encoded(ParameterSets& parameter_sets, Bytes access_unit, const FrameSink& sink);

}  // namespace dovra::screen
