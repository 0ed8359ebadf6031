// A stand-in for the desktop's clipboard: entries offered by format, an owner-change counter, and
// another program's copy. It records every write of the session. It can also count the session's own
// writes late, as an X server's owner-change notice arrives after the write has returned, and hold each
// write until the test lets it through, as a slow clipboard or a long conversion would.
#pragma once

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "remote-host/fakes.hpp"
#include "remote-host/ports.hpp"
#include "runtime/semaphore.hpp"

namespace dovra::test {

class FakeClipboard final : public remote_host::Clipboard {
 public:
  using Entries = std::vector<remote_host::ClipboardEntry>;

  remote_host::ClipboardSequence sequence() override {
    std::lock_guard lock(mutex_);
    ++looked_;
    return sequence_;
  }
  runtime::Task<std::vector<std::string>> formats() override {
    std::vector<std::string> names;
    {
      std::lock_guard lock(mutex_);
      for (const auto& entry : entries_) names.push_back(entry.format);
    }
    co_return names;
  }
  runtime::Task<std::optional<Bytes>> read_format(std::string format) override {
    std::optional<Bytes> bytes;
    {
      std::lock_guard lock(mutex_);
      for (const auto& entry : entries_)
        if (entry.format == format && unreadable.count(format) == 0) bytes = entry.bytes;
    }
    co_return bytes;
  }
  runtime::Task<void> set_data(Entries entries) override {
    if (hold_writes) {
      started.add("write");
      co_await let_through_.acquire();
    }
    {
      std::lock_guard lock(mutex_);
      entries_ = entries;
      if (late_count) {
        ++uncounted_;
      } else {
        sequence_ = {sequence_.number + 1, true};
      }
    }
    written.add(std::to_string(entries.size()) + " entries");
    co_return;
  }

  // Another program copies: a new owner with these entries.
  void copy(Entries entries) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
    sequence_ = {sequence_.number + 1 + uncounted_, false};
    uncounted_ = 0;
  }
  // The late notices of the session's own writes arrive.
  void count_own_writes() {
    std::lock_guard lock(mutex_);
    sequence_ = {sequence_.number + uncounted_, true};
    uncounted_ = 0;
  }
  Entries entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t looked() const {
    std::lock_guard lock(mutex_);
    return looked_;
  }

  // Lets one held write through.
  void let_one_write_through() { let_through_.release(); }

  bool late_count = false;
  bool hold_writes = false;
  Log started;  // the held writes that began
  std::set<std::string> unreadable;  // offered but not delivered
  Log written;

 private:
  runtime::Semaphore let_through_{0, 1000};
  mutable std::mutex mutex_;
  Entries entries_;
  remote_host::ClipboardSequence sequence_{7, false};
  std::uint32_t uncounted_ = 0;
  std::size_t looked_ = 0;
};

inline remote_host::ClipboardEntry entry(std::string format, std::string_view bytes) {
  return {std::move(format), Bytes(bytes.begin(), bytes.end())};
}

}  // namespace dovra::test
