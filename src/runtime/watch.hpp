// Watch values: one sender replaces a value, any number of receivers read the latest one and wait for
// the next change. Receivers never see a queue of old values, only the newest.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/semaphore.hpp"

namespace dovra::runtime {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::vector<std::weak_ptr<Wakeup>> waiters;

  void wake_all() {
    std::vector<std::shared_ptr<Wakeup>> live;
    {
      std::lock_guard lock(mutex);
      std::erase_if(waiters, [](const auto& w) { return w.expired(); });
      for (const auto& w : waiters)
        if (auto strong = w.lock()) live.push_back(std::move(strong));
    }
    for (const auto& wakeup : live) wakeup->notify();
  }
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
      : state_(std::move(state)), wakeup_(std::make_shared<Wakeup>()) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    state_->waiters.push_back(wakeup_);
  }
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_) {}
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(const WatchReceiver&) = delete;

  // The latest value; reading it does not count as seeing a change.
  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Waits until a value this receiver has not seen was sent (at once when one already was) and marks it
  // seen; false when the sender is gone and nothing new is left.
  Task<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (!state_->sender_alive) co_return false;
      }
      co_await wakeup_->wait();
    }
  }

  // Waits until the latest value satisfies `holds` (at once when it already does); false when the sender
  // is gone and its last value does not. Values that come and go between two looks may be missed: only
  // the newest is ever seen.
  template <class Predicate>
  Task<bool> wait_until(Predicate holds) {
    for (;;) {
      if (holds(value())) co_return true;
      const bool more = co_await changed();
      if (!more) co_return false;
    }
  }

  bool sender_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_alive;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::shared_ptr<Wakeup> wakeup_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  void send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
    }
    state_->wake_all();
  }

  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->wake_all();
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace dovra::runtime
