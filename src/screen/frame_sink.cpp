// The delivery of access units into the session's queue.
#include "screen/frame_sink.hpp"

#include <utility>

namespace dovra::screen {

FrameQueue make_frame_queue(std::size_t capacity) {
  auto [sender, receiver] = runtime::bounded_queue<Bytes>(capacity);
  // The keyframe flag starts lowered and is shared by every copy of the sink, so a flag raised in
  // send_encoded is seen wherever the flag is held.
  return {{std::move(sender), std::make_shared<std::atomic<bool>>(false)}, std::move(receiver)};
}

void send_encoded(ParameterSets& parameter_sets, Bytes access_unit, const FrameSink& sink) {
  if (access_unit.empty()) return;
  // try_send never waits; when the queue is full or its receiver gone, the unit is lost and the
  // flag is raised to ask for a keyframe next.
  if (!sink.queue.try_send(package_access_unit(parameter_sets, std::move(access_unit)))) {
    sink.keyframe->store(true);
  }
}

}  // namespace dovra::screen
