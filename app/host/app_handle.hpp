// AppHandle: everything the host side needs from the application around it. The desktop shell implements
// it with its windows; tests and the headless runner implement it without any.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "sync-proto/result.hpp"

namespace dovra::app {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event with its compact JSON payload to every window. Never waits; failures are dropped.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Asks the main thread to raise the main window. Never waits.
  virtual void show_main_window() = 0;
  // Asks the main thread to open or close the session bar. Never waits.
  virtual void set_session_bar(bool open) = 0;
  // The application's local data folder (it may not exist yet), or the reason it cannot be resolved.
  virtual Result<std::filesystem::path, std::string> local_data_dir() const = 0;
};

// The application's identifier: its folders are named after it.
inline constexpr const char* kAppIdentifier = "com.dovrateam.dovraremote";

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier> when that variable is unset, empty or not
// an absolute path.
Result<std::filesystem::path, std::string> default_local_data_dir();

}  // namespace dovra::app
