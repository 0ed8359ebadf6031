// The commands' desktop actions on a Linux desktop: the file manager over D-Bus, the default program
// through xdg-open, the resource folder beside the program or in its install's share folder, the XDG
// Downloads folder, and a restart that executes the program file again with the same arguments (the new
// program once an update has been installed).
#pragma once

#include <string>
#include <vector>

#include "app/commands/shell.hpp"

namespace dovra::app::linux_shell {

class LinuxShell : public commands::Shell {
 public:
  // Keeps a copy of the program's arguments for a restart.
  explicit LinuxShell(char** argv);

  runtime::Task<Result<void, std::string>> show_file(std::filesystem::path file) override;
  runtime::Task<Result<void, std::string>> open_file(std::filesystem::path file) override;
  Result<std::filesystem::path, std::string> resource_file(std::string_view name) override;
  std::optional<std::filesystem::path> downloads_dir() override;

 protected:
  // Replaces this process with a new run of the program; returns only when that fails.
  void restart_process();

 private:
  std::vector<std::string> arguments_;
  std::filesystem::path program_;
};

// How long a started opener (xdg-open) is given to fail. One that fails finds no program within a moment;
// one still running then may be the opened program itself, which xdg-open runs in the foreground on a
// desktop it does not know, so it counts as opened.
inline constexpr int kOpenerVerdictMs = 5000;

// The texts of a file that nothing could show or open, beside the system's text when a program could
// not even be started.
inline constexpr const char* kNotShownText = "Nothing could show the file: ";
inline constexpr const char* kNotOpenedText = "Nothing could open the file: ";

// Runs `program` with `args` from PATH with the person's environment and waits up to kOpenerVerdictMs for
// its verdict: success when it exits with 0 or is still running then, else a text naming its exit status.
// Blocks the calling thread; a program still running is reaped by that thread once it ends.
Result<void, std::string> run_opener(std::vector<std::string> argv);

// The folders a resource is looked for in, first match wins: the program's own folder, then
// <prefix>/share/dovra-remote for a program installed in <prefix>/bin.
std::vector<std::filesystem::path> resource_folders(const std::filesystem::path& program);

}  // namespace dovra::app::linux_shell
