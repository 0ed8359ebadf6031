// Posting to the main loop through GLib's idle sources, at default priority so that window work is not
// starved by redraws.
#include "app/gtk/main_thread.hpp"

#include <glib.h>

namespace dovra::app::gtk {

void post_to_main(std::function<void()> work) {
  auto* box = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace dovra::app::gtk
