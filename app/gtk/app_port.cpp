// Posting the session's requests to the main thread.
#include "app/gtk/app_port.hpp"

#include <string>

#include "app/gtk/bridge.hpp"
#include "app/gtk/main_thread.hpp"
#include "app/gtk/windows.hpp"

namespace dovra::app::gtk {

// The event name and payload are copied into the posted closure, since the caller's view may not
// outlive the post. The bridge is captured by reference.
void GtkAppPort::emit(std::string_view event, std::string payload_json) {
  post_to_main([&bridge = bridge_, name = std::string(event), payload = std::move(payload_json)] {
    bridge.emit(name, payload);
  });
}

void GtkAppPort::show_main_window() {
  post_to_main([&windows = windows_] { windows.show_main_window(); });
}

void GtkAppPort::set_session_bar(bool open) {
  // `open` is captured by value, so the choice made by the session task is the one applied later
  // on the main thread.
  post_to_main([&windows = windows_, open] {
    if (open) {
      windows.open_session_bar();
    } else {
      windows.close_session_bar();
    }
  });
}

}  // namespace dovra::app::gtk
