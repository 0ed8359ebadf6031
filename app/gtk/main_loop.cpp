// The headless host's main loop over GLib's default context.
#include "app/gtk/main_loop.hpp"

#include <gtk/gtk.h>

#include "app/gtk/main_thread.hpp"

namespace dovra::app::gtk {
namespace {

GMainLoop* main_loop() {
  static GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  return loop;
}

}  // namespace

bool start_gtk_without_windows() {
  gdk_set_allowed_backends("x11");
  // Without windows there is nothing for assistive technologies to read: no accessibility bus either.
  g_setenv("NO_AT_BRIDGE", "1", TRUE);
  // Numbers and texts the program writes must not follow the person's locale.
  gtk_disable_setlocale();
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

void run_main_loop() { g_main_loop_run(main_loop()); }

// Posted, so that a quit asked for before the loop runs is not lost: it runs once the loop does.
void quit_main_loop() {
  GMainLoop* loop = main_loop();
  post_to_main([loop] { g_main_loop_quit(loop); });
}

}  // namespace dovra::app::gtk
