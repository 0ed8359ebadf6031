// What the host tests share: an application that records what it is told, the consent dialog's list of
// requests as the page keeps it, a private data folder, and the environment variable that names the
// meeting point, restored afterwards.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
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

// The requests the consent dialog offers, in the page's order, as it keeps them from the events: a request
// goes in the place of the one it replaces, or last when that one is not there, and one that is gone or
// answered leaves. The tests' requests never grow old enough for the page to drop them by age.
class PageList {
 public:
  void request(const std::string& id, const std::optional<std::string>& replaces) {
    std::erase(ids_, id);  // an id heard again is a new request
    auto place = replaces ? std::find(ids_.begin(), ids_.end(), *replaces) : ids_.end();
    if (place != ids_.end()) {
      *place = id;
    } else {
      ids_.push_back(id);
    }
  }
  void gone(const std::string& id) { std::erase(ids_, id); }
  // The request the dialog shows; empty when it is closed.
  std::string on_screen() const { return ids_.empty() ? std::string() : ids_.front(); }
  const std::vector<std::string>& ids() const { return ids_; }

 private:
  std::vector<std::string> ids_;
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
