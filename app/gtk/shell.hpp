// The commands' desktop actions in the window application: the Linux ones, with the native file dialog
// for the files to send.
#pragma once

#include "app/linux/shell.hpp"

namespace dovra::app::gtk {

class GtkShell final : public linux_shell::LinuxShell {
 public:
  using LinuxShell::LinuxShell;

  // Shows a GtkFileChooserNative for several files on the main thread and waits for its answer in the
  // runtime, so neither the main loop nor a runtime thread is held while the person chooses.
  runtime::Task<Result<commands::Paths, std::string>> choose_files() override;
  void relaunch() override { restart_process(); }
};

}  // namespace dovra::app::gtk
