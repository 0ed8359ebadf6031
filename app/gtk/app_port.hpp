// The host session's way into the window application: events to every page and the two window requests,
// each posted to the main thread, so the session's tasks never touch a window.
#pragma once

#include "remote-host/app_port.hpp"

namespace dovra::app::gtk {

class Bridge;
class Windows;

class GtkAppPort final : public remote_host::AppPort {
 public:
  // Both must outlive every session task; the application keeps them for the whole run.
  GtkAppPort(Bridge& bridge, Windows& windows) : bridge_(bridge), windows_(windows) {}

  void emit(std::string_view event, std::string payload_json) override;
  void show_main_window() override;
  void set_session_bar(bool open) override;

 private:
  Bridge& bridge_;
  Windows& windows_;
};

}  // namespace dovra::app::gtk
