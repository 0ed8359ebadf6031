// The asynchronous runtime every component runs on: tasks (C++20 coroutines on an Asio io_context served
// by a few threads, each task on its own strand), a blocking pool for calls that may hold a thread for
// long, task handles that abort a task at its next wait, and sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

// Coroutine rules that g++ 12 forces on every task (it miscompiles the other forms, which crash or free
// twice; checked with AddressSanitizer):
// - never `co_await` inside the condition of an `if`, `while` or `switch`: await into a named variable;
// - never pass a lambda, or another temporary that owns resources, straight into an awaited call: name it
//   first and move the named object in.
namespace dovra::runtime {

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

struct RuntimeOptions {
  // Tasks only wait or compute briefly; a few threads keep them moving while one is busy.
  std::size_t task_threads = 4;
  // Every meeting-point call and file dialog holds one of these for up to 40 s; several can be under way
  // at once (a long poll beside an answer, a heartbeat, a refusal).
  std::size_t blocking_threads = 16;
};

// The handle of a spawned task. Dropping it leaves the task running; `abort` makes the task's current
// or next wait end with `asio::error::operation_aborted`, which ends the task.
class TaskHandle {
 public:
  TaskHandle() = default;

  void abort() const;
  bool finished() const;
  // For threads outside the runtime (tests, the headless runner's main thread): waits until the task has
  // ended or the limit has passed; true when it has ended.
  bool wait_finished(Clock::duration limit) const;

 private:
  friend class Runtime;
  struct State;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Stops the task threads first (pending tasks are destroyed without running further), then lets the
  // blocking calls under way finish; calls not yet started are dropped, their waiters see a cancellation.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // A task must not be a capturing lambda's coroutine: the lambda object, and with it every capture, is
  // gone before the task first runs. Pass what the task needs as parameters of the coroutine instead.
  // The task never runs on the calling thread before spawn returns, even when called from a task: the
  // caller may hold a lock that the task takes while it stores the handle.
  TaskHandle spawn(Task<void> task);

  // Runs a task and waits for its result on the calling thread, which must not be a runtime thread.
  // An exception that ends the task is rethrown here.
  template <class T>
  T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future).get();
    } else {
      // Spawning wants a default-constructible result; the optional gives one for every T.
      auto wrapped = [](Task<T> inner) -> Task<std::optional<T>> {
        auto value = co_await std::move(inner);
        co_return std::optional<T>(std::move(value));
      };
      return std::move(*asio::co_spawn(asio::make_strand(io_), wrapped(std::move(task)), asio::use_future).get());
    }
  }

 private:
  // An abort that came before the task's first step ends it there, as one at a later wait would.
  static Task<void> unless_aborted_first(std::shared_ptr<TaskHandle::State> state, Task<void> task);

  // Declared first so that it is destroyed last: channels and timers of the pool's callers belong to it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// Suspends the calling task for `duration`; an abort ends the wait.
Task<void> sleep_for(Clock::duration duration);

// Ticks every `period`: the first tick at once, each later one a period after the one before. A tick
// that comes late is taken at once and the next one follows a whole period after it, so a busy task never
// sees a burst of missed ticks.
class Interval {
 public:
  explicit Interval(Clock::duration period) : period_(period) {}

  Task<void> tick();
  // The schedule alone: when the tick asked for at `now` is due, counted as taken. `tick` waits for it.
  Clock::time_point next_tick(Clock::time_point now);

 private:
  Clock::duration period_;
  std::optional<Clock::time_point> next_;
};

}  // namespace dovra::runtime
