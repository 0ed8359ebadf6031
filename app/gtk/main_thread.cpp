// Posting to the main loop through GLib's idle sources, at default priority so that window work is not
// starved by redraws.
#include "app/gtk/main_thread.hpp"

#include <atomic>

#include <glib.h>

namespace dovra::app::gtk {
namespace {

// The work on its way to the main thread. GLib hands it over under a lock of its own, which the thread
// checker cannot see (GLib is not built with it, and its lock is a bare futex): the release when it is
// queued and the acquire where it is taken say the same in terms the checker sees, so that what it reports
// about work run here is a race of the work's own.
struct Posted {
  std::function<void()> work;
  std::atomic<bool> queued{false};

  static Posted* take(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    (void)posted->queued.load(std::memory_order_acquire);
    return posted;
  }
};

}  // namespace

void post_to_main(std::function<void()> work) {
  auto* posted = new Posted{std::move(work)};
  posted->queued.store(true, std::memory_order_release);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        Posted::take(data)->work();
        return G_SOURCE_REMOVE;
      },
      posted, [](gpointer data) { delete Posted::take(data); });
}

}  // namespace dovra::app::gtk
