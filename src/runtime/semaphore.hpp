// The one waiting primitive of the runtime: a counting semaphore whose waiters are tasks, served in the
// order they came. Releasing may come from any thread and never blocks; an aborted task's wait ends with
// `operation_aborted` and takes no permit. Wake-up flags and the asynchronous mutex are built on it.
//
// (Asio's experimental channels would serve, but in Asio 1.22 a buffered channel whose waiting receiver
// was cancelled refuses every later `try_send`, which would strand the next waiter.)
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include "runtime/runtime.hpp"

namespace dovra::runtime {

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

  struct Core {
    Core(std::size_t initial, std::size_t most) : permits(initial), capacity(most) {}

    std::unique_ptr<Waiter> take(std::uint64_t id) {
      std::lock_guard lock(mutex);
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->first != id) continue;
        auto waiter = std::move(it->second);
        waiters.erase(it);
        return waiter;
      }
      return nullptr;
    }

    std::mutex mutex;
    std::size_t permits;
    std::size_t capacity;
    std::uint64_t last_id = 0;
    std::deque<std::pair<std::uint64_t, std::unique_ptr<Waiter>>> waiters;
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
      std::unique_lock lock(core->mutex);
      if (core->permits > 0) {
        --core->permits;
        lock.unlock();
        HandlerWaiter<Decayed>(std::forward<Handler>(handler)).complete({});
        return;
      }
      const std::uint64_t id = ++core->last_id;
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{core, id});
      core->waiters.emplace_back(id, std::make_unique<HandlerWaiter<Decayed>>(std::forward<Handler>(handler)));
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
      next = std::move(core_->waiters.front().second);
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
