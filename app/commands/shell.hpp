// What the commands need from the desktop around them besides the host state: showing and opening files,
// the resource folder, the Downloads folder, the file dialog and the restart. The window application
// implements it with GTK and D-Bus, the headless host without a desktop, the tests with fakes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"
#include "sync-proto/result.hpp"

namespace dovra::app::commands {

using Paths = std::vector<std::filesystem::path>;

class Shell {
 public:
  virtual ~Shell() = default;

  // Shows the file selected in the file manager. Ends once something showed it or nothing could, with
  // that failure worded for the person; it waits for a program that starts slowly, never for one that
  // stays open, and holds no runtime thread meanwhile.
  virtual runtime::Task<Result<void, std::string>> show_file(std::filesystem::path file) = 0;
  // Opens the file with the person's default program; ends as show_file does.
  virtual runtime::Task<Result<void, std::string>> open_file(std::filesystem::path file) = 0;
  // The file of that name in the application's resource folder, or why it cannot be found.
  virtual Result<std::filesystem::path, std::string> resource_file(std::string_view name) = 0;
  // The Downloads folder, looked up again at every call; none when there is no such folder.
  virtual std::optional<std::filesystem::path> downloads_dir() = 0;
  // Asks the person for files to send and waits for the answer without holding a thread; an empty list
  // when they cancel.
  virtual runtime::Task<Result<Paths, std::string>> choose_files() = 0;
  // Main thread. Starts the program again; the current one ends.
  virtual void relaunch() = 0;
};

}  // namespace dovra::app::commands
