// AppPort: the one way the host session reaches the application around it: the user interface's events
// and the two window requests. The window application and the headless host implement it; the host
// session owns it, so neither side needs an adapter.
#pragma once

#include <string>
#include <string_view>

namespace dovra::remote_host {

// Every method may be called from any thread, returns at once (window work is posted to the thread that
// owns the windows) and drops its failures: a lost event or a window that does not come forward never
// stops a session.
class AppPort {
 public:
  virtual ~AppPort() = default;
  // Sends an event with its compact JSON payload to every window. Names and payloads come from events.hpp.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Brings the main window to the front and asks for the person's attention.
  virtual void show_main_window() = 0;
  // Opens (true) or closes (false) the session bar; opening an open bar or closing a closed one does nothing.
  virtual void set_session_bar(bool open) = 0;
};

}  // namespace dovra::remote_host
