// What the host tests share: an application that records what it is told, a private data folder, and the
// environment variable that names the meeting point, restored afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remote-host/app_port.hpp"
#include "support/scoped_env.hpp"

namespace dovra::test {

class RecordingApp : public remote_host::AppPort {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    log_.push_back(std::string(event) + " " + payload_json);
    changed_.notify_all();
  }
  void show_main_window() override {
    std::lock_guard lock(mutex_);
    log_.push_back("show-main-window");
    changed_.notify_all();
  }
  void set_session_bar(bool open) override {
    std::lock_guard lock(mutex_);
    log_.push_back(open ? "session-bar open" : "session-bar closed");
  }

  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Waits until the log holds at least `count` entries; false after the limit.
  bool wait_for_entries(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return log_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> log_;
};

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dovra-host-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace dovra::test
