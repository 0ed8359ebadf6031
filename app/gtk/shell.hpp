// The commands' desktop actions in the window application: the Linux ones, with the native file dialog
// for the files to send.
#pragma once

#include "app/linux/shell.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkFileChooserNative GtkFileChooserNative;

namespace dovra::app::gtk {

class GtkShell final : public linux_shell::LinuxShell {
 public:
  using LinuxShell::LinuxShell;

  // The window the file dialog belongs to and keeps modal; set once the main window exists, main thread.
  void set_dialog_parent(GtkWindow* parent) { parent_ = parent; }

  // Shows a GtkFileChooserNative for several files on the main thread and waits for its answer in the
  // runtime, so neither the main loop nor a runtime thread is held while the person chooses. One dialog
  // at a time: a request while one is open chooses nothing.
  runtime::Task<Result<commands::Paths, std::string>> choose_files() override;
  void relaunch() override { restart_process(); }

 private:
  struct DialogRun;
  static void on_response(GtkFileChooserNative* dialog, int response, void* data);

  // Main thread only.
  GtkWindow* parent_ = nullptr;
  GtkFileChooserNative* open_ = nullptr;
};

}  // namespace dovra::app::gtk
