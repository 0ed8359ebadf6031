// The file dialog: opened on the main thread, one at a time and modal to the main window, answered
// through a one-item queue the waiting task reads.
#include "app/gtk/shell.hpp"

#include <gtk/gtk.h>

#include "app/gtk/main_thread.hpp"
#include "runtime/queue.hpp"

namespace dovra::app::gtk {

using Chosen = Result<commands::Paths, std::string>;

struct GtkShell::DialogRun {
  GtkShell& shell;
  runtime::Sender<Chosen> answer;
};

void GtkShell::on_response(GtkFileChooserNative* dialog, int response, void* data) {
  auto* run = static_cast<DialogRun*>(data);
  commands::Paths paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      paths.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  (void)run->answer.try_send(Chosen(std::move(paths)));
  run->shell.open_ = nullptr;
  delete run;
  g_object_unref(dialog);
}

runtime::Task<Chosen> GtkShell::choose_files() {
  auto [sender, receiver] = runtime::bounded_queue<Chosen>(1);
  post_to_main([this, answer = std::move(sender)]() mutable {
    // A second chooser would send the same files twice, or leave one behind the other: a request made
    // while one is open (a double click before the first one showed) chooses nothing.
    if (open_) {
      (void)answer.try_send(Chosen(commands::Paths{}));
      return;
    }
    // No title, no filters, no starting folder: the desktop's defaults.
    open_ = gtk_file_chooser_native_new(nullptr, parent_, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(open_), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(open_), TRUE);
    auto* run = new DialogRun{*this, std::move(answer)};
    g_signal_connect(open_, "response", G_CALLBACK(on_response), run);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(open_));
  });
  auto chosen = co_await receiver.recv();
  if (!chosen) co_return fail(std::string("the file dialog closed without an answer"));
  co_return std::move(*chosen);
}

}  // namespace dovra::app::gtk
