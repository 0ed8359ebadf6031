// Test support: waiting on a state with a deadline, for tests whose subject runs on threads of its own.
#pragma once

#include <chrono>
#include <ctime>

namespace dovra::test {

// Polls `done` until it holds or the deadline passes; returns its last answer.
template <class F>
bool wait_until(F done, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) {
      return done();
    }
    struct timespec pause {0, 5'000'000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

}  // namespace dovra::test
