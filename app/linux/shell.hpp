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

  Result<void, std::string> show_file(const std::filesystem::path& file) override;
  Result<void, std::string> open_file(const std::filesystem::path& file) override;
  Result<std::filesystem::path, std::string> resource_file(std::string_view name) override;
  std::optional<std::filesystem::path> downloads_dir() override;

 protected:
  // Replaces this process with a new run of the program; returns only when that fails.
  void restart_process();

 private:
  std::vector<std::string> arguments_;
  std::filesystem::path program_;
};

// The folders a resource is looked for in, first match wins: the program's own folder, then
// <prefix>/share/dovra-remote for a program installed in <prefix>/bin.
std::vector<std::filesystem::path> resource_folders(const std::filesystem::path& program);

}  // namespace dovra::app::linux_shell
