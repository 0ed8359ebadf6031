// Test support: taking access units from a frame queue on a test's own thread, with a deadline, the way
// the session's video sender takes them inside the runtime.
#pragma once

#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <optional>
#include <variant>

#include "runtime/runtime.hpp"
#include "screen/frame_sink.hpp"

namespace dovra::test {

class FrameTaker {
 public:
  explicit FrameTaker(screen::FrameReceiver frames) : frames_(std::move(frames)) {}

  // The next access unit within `wait`; nothing when none came in time or the queue ended.
  std::optional<screen::Bytes> next(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto taken = take(wait);
    auto* unit = std::get_if<0>(&taken);
    return unit != nullptr ? std::move(*unit) : std::nullopt;
  }
  // Whether the queue ends within `wait`, taking what is left in it: every sending end has gone.
  bool ended(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    for (;;) {
      auto taken = take(wait);
      if (taken.index() == 1) return false;
      if (!std::get<0>(taken)) return true;
    }
  }
  // Takes everything queued now, without waiting.
  void drain() {
    while (frames_.try_recv()) {
    }
  }

 private:
  std::variant<std::optional<screen::Bytes>, std::monostate> take(std::chrono::milliseconds wait) {
    using namespace asio::experimental::awaitable_operators;
    return runtime_.block_on(
        [](screen::FrameReceiver& frames,
           std::chrono::milliseconds limit) -> runtime::Task<std::variant<std::optional<screen::Bytes>, std::monostate>> {
          co_return co_await (frames.recv() || runtime::sleep_for(limit));
        }(frames_, wait));
  }

  runtime::Runtime runtime_;
  screen::FrameReceiver frames_;
};

}  // namespace dovra::test
