// The GLib main loop of a program without windows (the headless host): GTK started for the clipboard
// alone when there is a display, and the loop run on the calling thread until something asks it to end.
#pragma once

namespace dovra::app::gtk {

// Starts GTK on this thread, X11 only, without changing the program's locale and without the
// accessibility bridge; false without a display. Call it before other threads start (it sets a variable
// of the environment).
bool start_gtk_without_windows();

// Runs the default main loop on this thread until quit_main_loop; work posted with post_to_main runs in it.
void run_main_loop();
// Ends run_main_loop after the work already posted; from any thread, also before the loop runs.
void quit_main_loop();

}  // namespace dovra::app::gtk
