// Work handed to the GTK main thread from any thread. GTK, WebKit and JavaScriptCore objects are touched
// only there; everything else reaches them through this queue.
#pragma once

#include <functional>

namespace dovra::app::gtk {

// Queues `work` to run once on the main loop, after what is already queued. Safe from any thread,
// the main thread included (the work then runs on a later turn of the loop, never inside the caller).
void post_to_main(std::function<void()> work);

}  // namespace dovra::app::gtk
