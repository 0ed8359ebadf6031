// The task threads, the blocking pool, spawning with an abort handle, and sleeps.
#include "runtime/runtime.hpp"

#include <atomic>
#include <cstdio>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace dovra::runtime {

namespace {

// An aborted task ends with the error of the wait it was in: a timer's, socket's or semaphore's
// operation_aborted, or the cancellation code of an Asio channel.
bool is_abort(const std::error_code& code) {
  return code == asio::error::operation_aborted || code == asio::experimental::error::channel_cancelled;
}

}  // namespace

struct TaskHandle::State {
  explicit State(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}

  void finish(const std::exception_ptr& error) {
    if (error) report(error);
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    done_changed.notify_all();
  }

  static void report(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::system_error& e) {
      if (!is_abort(e.code())) std::fprintf(stderr, "runtime: a task failed: %s\n", e.what());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "runtime: a task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "runtime: a task failed\n");
    }
  }

  // The task runs on this strand, and the cancellation signal is emitted only from it, so the two never
  // touch the task's cancellation state at the same time.
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
  // Set by `abort` before the signal is emitted. A signal emitted before the spawned coroutine has
  // connected itself to the slot reaches nobody, so the task checks this flag when it starts.
  std::atomic<bool> abort_requested{false};
  mutable std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
};

void TaskHandle::abort() const {
  if (!state_) return;
  state_->abort_requested = true;
  asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

bool TaskHandle::wait_finished(Clock::duration limit) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->done_changed.wait_for(lock, limit, [&] { return state_->done; });
}

Runtime::Runtime(RuntimeOptions options)
    : work_(asio::make_work_guard(io_)), blocking_(options.blocking_threads) {
  threads_.reserve(options.task_threads);
  for (std::size_t i = 0; i < options.task_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
  blocking_.stop();
  blocking_.join();
}

TaskHandle Runtime::spawn(Task<void> task) {
  auto state = std::make_shared<TaskHandle::State>(asio::make_strand(io_));
  // Called on a task thread, co_spawn would run the task's first step before returning; posted, the task
  // starts only after the caller has its handle, so a caller may store the handle under a lock that the
  // task takes.
  auto start = [state, task = std::move(task)]() mutable {
    asio::co_spawn(state->strand, unless_aborted_first(state, std::move(task)),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [state](std::exception_ptr error) { state->finish(error); }));
  };
  asio::post(state->strand, std::move(start));
  return TaskHandle(state);
}

Task<void> Runtime::unless_aborted_first(std::shared_ptr<TaskHandle::State> state, Task<void> task) {
  if (state->abort_requested) {
    throw std::system_error(asio::error::operation_aborted);
  }
  co_await std::move(task);
}

Task<void> sleep_for(Clock::duration duration) {
  const Executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Clock::time_point Interval::next_tick(Clock::time_point now) {
  const Clock::time_point due = next_ && *next_ > now ? *next_ : now;
  next_ = due + period_;
  return due;
}

Task<void> Interval::tick() {
  const auto due = next_tick(Clock::now());
  if (due <= Clock::now()) co_return;
  const Executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, due);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace dovra::runtime
