// An asynchronous mutex: a task that finds it held waits without holding a thread; waiters are served
// in the order they came, and an aborted waiter never takes it.
#pragma once

#include <utility>

#include "runtime/semaphore.hpp"

namespace dovra::runtime {

class AsyncMutex {
 public:
  // Releases the mutex when destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_) owner_->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(Semaphore* owner) : owner_(owner) {}
    Semaphore* owner_;
  };

  Task<Guard> lock() {
    co_await semaphore_.acquire();
    co_return Guard(&semaphore_);
  }

 private:
  Semaphore semaphore_{1, 1};
};

}  // namespace dovra::runtime
