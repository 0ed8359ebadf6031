// run_blocking: hands one blocking call to the runtime's blocking pool and awaits its result without
// holding a task thread. The call's own result passes through; a call that throws, or that the pool drops
// without running it, is reported as a `BlockingFailure`.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/post.hpp>

#include "runtime/semaphore.hpp"
#include "sync-proto/result.hpp"

namespace dovra::runtime {

struct BlockingFailure {
  std::string text;
};

inline constexpr const char* kBlockingCancelledText = "the blocking task was cancelled";
inline constexpr const char* kBlockingFailedText = "the blocking task failed";

namespace detail {

// Where the pool thread leaves the outcome for the waiting task.
template <class Outcome>
struct BlockingSlot {
  std::mutex mutex;
  std::optional<Outcome> outcome;
  Wakeup ready;
};

// The job posted to the pool. Its slot is set until the job has reported; a job destroyed before it ran
// (the pool stopped) reports the cancellation, so its waiter never hangs.
template <class F, class Outcome>
class BlockingJob {
 public:
  BlockingJob(F call, std::shared_ptr<BlockingSlot<Outcome>> slot) : call_(std::move(call)), slot_(std::move(slot)) {}
  BlockingJob(BlockingJob&&) noexcept = default;
  BlockingJob& operator=(BlockingJob&&) = delete;
  ~BlockingJob() {
    if (slot_) report(fail(BlockingFailure{kBlockingCancelledText}));
  }

  void operator()() {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        call_();
        report(Outcome{});
      } else {
        report(Outcome(call_()));
      }
    } catch (const std::exception& e) {
      report(fail(BlockingFailure{std::string(kBlockingFailedText) + ": " + e.what()}));
    } catch (...) {
      report(fail(BlockingFailure{kBlockingFailedText}));
    }
  }

 private:
  // When the waiter was aborted the outcome is dropped with the slot.
  void report(Outcome outcome) {
    auto slot = std::move(slot_);
    {
      std::lock_guard lock(slot->mutex);
      slot->outcome.emplace(std::move(outcome));
    }
    slot->ready.notify();
  }

  F call_;
  std::shared_ptr<BlockingSlot<Outcome>> slot_;
};

}  // namespace detail

template <class F>
using BlockingOutcome = Result<std::invoke_result_t<F&>, BlockingFailure>;

template <class F>
Task<BlockingOutcome<F>> run_blocking(asio::thread_pool& pool, F call) {
  auto slot = std::make_shared<detail::BlockingSlot<BlockingOutcome<F>>>();
  asio::post(pool, detail::BlockingJob<F, BlockingOutcome<F>>(std::move(call), slot));
  co_await slot->ready.wait();
  std::lock_guard lock(slot->mutex);
  co_return std::move(*slot->outcome);
}

}  // namespace dovra::runtime
