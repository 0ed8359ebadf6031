// Queues between tasks and threads: one receiver, any number of senders, bounded or unbounded. The
// receiver sees the end of the queue once every sender is gone and the items are drained; senders see
// the receiver go. `try_send` never waits, so threads outside the runtime may use it.
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/semaphore.hpp"

namespace dovra::runtime {

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t room) : capacity(room) {}

  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  Wakeup data_ready;
  Wakeup space_ready;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Takes the item only when it fits; false (item untouched) when the queue is full or the receiver gone.
  // It changes the queue, not this sending end, so a shared read-only sender may send too.
  bool try_send(T&& item) const { return push(item) == Push::Done; }

  // Waits for room; false when the receiver is gone.
  Task<bool> send(T item) {
    Push pushed = push(item);
    while (pushed == Push::Full) {
      co_await state_->space_ready.wait();
      pushed = push(item);
    }
    co_return pushed == Push::Done;
  }

  bool receiver_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  enum class Push { Done, Full, Gone };

  Push push(T& item) const {
    bool room_left = false;
    bool gone = false;
    {
      std::lock_guard lock(state_->mutex);
      gone = !state_->receiver_alive;
      if (!gone && state_->items.size() >= state_->capacity) return Push::Full;
      if (!gone) {
        state_->items.push_back(std::move(item));
        room_left = state_->items.size() < state_->capacity;
      }
    }
    if (gone) {
      // Pass the news on to the next sender waiting for room.
      state_->space_ready.notify();
      return Push::Gone;
    }
    state_->data_ready.notify();
    // Another sender may be waiting for room this one did not need.
    if (room_left) state_->space_ready.notify();
    return Push::Done;
  }

  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->data_ready.notify();
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item in order; nothing once every sender is gone and the queue is drained.
  Task<std::optional<T>> recv() {
    bool ended = false;
    std::optional<T> item = take(ended);
    while (!item && !ended) {
      co_await state_->data_ready.wait();
      item = take(ended);
    }
    co_return item;
  }

  std::optional<T> try_recv() {
    bool ended = false;
    return take(ended);
  }

  // Waits until an item is there or the queue has ended, and takes nothing: a wait that is cancelled
  // (one side of a race that lost) loses no item.
  Task<void> readable() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty() || state_->senders == 0) co_return;
      }
      co_await state_->data_ready.wait();
    }
  }

  // Every sender is gone and every item taken: recv yields nothing from now on.
  bool ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.empty() && state_->senders == 0;
  }

 private:
  std::optional<T> take(bool& ended) {
    std::optional<T> item;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->items.empty()) {
        ended = state_->senders == 0;
        return item;
      }
      item.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
    }
    state_->space_ready.notify();
    return item;
  }

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->items.clear();
    }
    state_->space_ready.notify();
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_queue() {
  return bounded_queue<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace dovra::runtime
