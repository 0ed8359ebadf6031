// The one waiting primitive of the runtime: a counting semaphore whose waiters are tasks, served in the
// order they came. Releasing may come from any thread and never blocks; an aborted task's wait ends with
// `operation_aborted` and takes no permit. Wake-up flags and the asynchronous mutex are built on it.
//
// (Asio's experimental channels would serve, but in Asio 1.22 a buffered channel whose waiting receiver
// was cancelled refuses every later `try_send`, which would strand the next waiter.)
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>

#include "runtime/runtime.hpp"

namespace dovra::runtime {

namespace detail {

// Waiters parked on a semaphore, found by their execution context.
class WaitList {
 public:
  virtual ~WaitList() = default;
  // Destroys the waiters of `context`, and with each its suspended task, without running them.
  virtual void drop_waiters_of(asio::execution_context& context) = 0;
};

// A parked wait is in no queue of its io_context, so the context's shutdown alone would never find it: the
// task would outlive its runtime, held only by the semaphore, and a later release from a thread outside
// the runtime (a GStreamer callback) would post it into the destroyed context. Every semaphore a task of
// the context parked on is listed here, and the context's shutdown destroys their parked tasks with the
// rest of its pending work, as it does a task waiting on a timer.
class ParkedWaits final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ParkedWaits(asio::execution_context& context) : service(context), context_(context) {}

  // False once the context is shutting down: a task that would park then is destroyed instead.
  bool enlist(const std::shared_ptr<WaitList>& list) {
    std::lock_guard lock(mutex_);
    if (shut_) return false;
    if (lists_.size() >= prune_at_) {
      std::erase_if(lists_, [](const auto& weak) { return weak.expired(); });
      prune_at_ = std::max<std::size_t>(64, lists_.size() * 2);
    }
    lists_.insert(list);
    return true;
  }

 private:
  void shutdown() override {
    std::set<std::weak_ptr<WaitList>, std::owner_less<>> lists;
    {
      std::lock_guard lock(mutex_);
      shut_ = true;
      lists.swap(lists_);
    }
    for (const auto& weak : lists)
      if (auto list = weak.lock()) list->drop_waiters_of(context_);
  }

  asio::execution_context& context_;
  std::mutex mutex_;
  bool shut_ = false;
  std::set<std::weak_ptr<WaitList>, std::owner_less<>> lists_;
  std::size_t prune_at_ = 64;
};

}  // namespace detail

class Semaphore {
 public:
  Semaphore(std::size_t initial, std::size_t most) : core_(std::make_shared<Core>(initial, most)) {}

  // Waits for a permit and takes it.
  Task<void> acquire();
  // Hands a permit to the longest waiter, or keeps it when nobody waits (at most `most` are kept).
  void release();

 private:
  class Waiter {
   public:
    virtual ~Waiter() = default;
    virtual void complete(asio::error_code error) = 0;
  };

  template <class Handler>
  class HandlerWaiter final : public Waiter {
   public:
    explicit HandlerWaiter(Handler handler) : handler_(std::move(handler)) {}
    void complete(asio::error_code error) override {
      auto executor = asio::get_associated_executor(handler_);
      asio::post(executor, [handler = std::move(handler_), error]() mutable { std::move(handler)(error); });
    }

   private:
    Handler handler_;
  };

  struct Parked {
    std::uint64_t id;
    asio::execution_context* context;
    std::unique_ptr<Waiter> waiter;
  };

  struct Core final : detail::WaitList {
    Core(std::size_t initial, std::size_t most) : permits(initial), capacity(most) {}

    std::unique_ptr<Waiter> take(std::uint64_t id) {
      std::lock_guard lock(mutex);
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->id != id) continue;
        auto waiter = std::move(it->waiter);
        waiters.erase(it);
        return waiter;
      }
      return nullptr;
    }

    void drop_waiters_of(asio::execution_context& context) override {
      std::vector<std::unique_ptr<Waiter>> dropped;
      {
        std::lock_guard lock(mutex);
        std::erase_if(waiters, [&](Parked& parked) {
          if (parked.context != &context) return false;
          dropped.push_back(std::move(parked.waiter));
          return true;
        });
      }
      // Destroyed after the lock is released: a task's frame may hold this semaphore's last waiters.
    }

    std::mutex mutex;
    std::size_t permits;
    std::size_t capacity;
    std::uint64_t last_id = 0;
    std::deque<Parked> waiters;
  };

  // Lives in the waiting task's cancellation slot, possibly beyond the wait and the semaphore: it holds
  // the core weakly and touches only the waiter it was made for.
  struct Canceller {
    std::weak_ptr<Core> core;
    std::uint64_t id;
    void operator()(asio::cancellation_type_t) const {
      if (auto strong = core.lock())
        if (auto waiter = strong->take(id)) waiter->complete(asio::error::operation_aborted);
    }
  };

  struct Initiation {
    std::shared_ptr<Core> core;

    template <class Handler>
    void operator()(Handler&& handler) const {
      using Decayed = std::decay_t<Handler>;
      asio::execution_context& context =
          asio::query(asio::get_associated_executor(handler), asio::execution::context);
      std::unique_lock lock(core->mutex);
      if (core->permits == 0) {
        // Enlisted before parking so that the context's shutdown finds the wait; a context already
        // shutting down runs no task, so nothing parks after its list was taken.
        lock.unlock();
        if (!asio::use_service<detail::ParkedWaits>(context).enlist(core)) return;
        lock.lock();
      }
      if (core->permits > 0) {
        --core->permits;
        lock.unlock();
        HandlerWaiter<Decayed>(std::forward<Handler>(handler)).complete({});
        return;
      }
      const std::uint64_t id = ++core->last_id;
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{core, id});
      core->waiters.push_back(
          Parked{id, &context, std::make_unique<HandlerWaiter<Decayed>>(std::forward<Handler>(handler))});
    }
  };

  std::shared_ptr<Core> core_;
};

inline Task<void> Semaphore::acquire() {
  Initiation initiation{core_};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code)>(std::move(initiation),
                                                                                        asio::use_awaitable);
}

inline void Semaphore::release() {
  std::unique_ptr<Waiter> next;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->waiters.empty()) {
      next = std::move(core_->waiters.front().waiter);
      core_->waiters.pop_front();
    } else if (core_->permits < core_->capacity) {
      ++core_->permits;
    }
  }
  if (next) next->complete({});
}

// A wake-up flag for one waiting task: notifications given while nobody waits collapse into one, and one
// given before the wait is not lost.
class Wakeup {
 public:
  void notify() { semaphore_.release(); }
  Task<void> wait() { return semaphore_.acquire(); }

 private:
  Semaphore semaphore_{0, 1};
};

}  // namespace dovra::runtime
