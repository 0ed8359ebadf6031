// The file dialog: opened on the main thread, answered through a one-item queue the waiting task reads.
#include "app/gtk/shell.hpp"

#include <gtk/gtk.h>

#include "app/gtk/main_thread.hpp"
#include "runtime/queue.hpp"

namespace dovra::app::gtk {
namespace {

using Chosen = Result<commands::Paths, std::string>;

struct DialogRun {
  runtime::Sender<Chosen> answer;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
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
  delete run;
  g_object_unref(dialog);
}

void open_dialog(runtime::Sender<Chosen> answer) {
  // No title, no filters, no starting folder: the desktop's defaults.
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new DialogRun{std::move(answer)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

runtime::Task<Chosen> GtkShell::choose_files() {
  auto [sender, receiver] = runtime::bounded_queue<Chosen>(1);
  post_to_main([answer = std::move(sender)]() mutable { open_dialog(std::move(answer)); });
  auto chosen = co_await receiver.recv();
  if (!chosen) co_return fail(std::string("the file dialog closed without an answer"));
  co_return std::move(*chosen);
}

}  // namespace dovra::app::gtk
