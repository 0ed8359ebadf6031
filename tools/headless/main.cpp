// dovra-remote-headless: the host without a window, a second transport of the application's command
// layer. Commands come in on standard input, one JSON line each; replies and every event go out on
// standard output, one JSON line each. The meeting point is DOVRA_REMOTE_SERVER's (or the built-in one);
// the data folder follows XDG_DATA_HOME; sessions show the X display of DISPLAY and keep its clipboard in
// step. Every command of the page is here; session_send_files takes the files as {paths} instead of asking
// in a dialog. The main thread runs the GLib main loop that serves the clipboard; a thread of its own
// reads the commands.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/commands/exit_rules.hpp"
#include "app/commands/layer.hpp"
#include "app/gtk/clipboard.hpp"
#include "app/gtk/main_loop.hpp"
#include "app/linux/shell.hpp"
#include "app/host/consent.hpp"
#include "app/host/state.hpp"
#include "json_lines.hpp"
#include "remote-host/x11/desktop.hpp"
#include "remote-proto/files.hpp"
#include "runtime/allocator.hpp"

namespace dovra::headless {
namespace {

// Room for a registration call that is under way to end by itself when input closes.
constexpr auto kShutdownWait = std::chrono::seconds(45);

class HeadlessApp : public remote_host::AppPort {
 public:
  explicit HeadlessApp(LineWriter& out) : out_(out) {}

  void emit(std::string_view event, std::string payload_json) override { out_.event(event, payload_json); }
  // There are no windows; a line on standard error shows when one would have been raised.
  void show_main_window() override { std::fputs("headless: show the main window\n", stderr); }
  void set_session_bar(bool open) override {
    std::fputs(open ? "headless: open the session bar\n" : "headless: close the session bar\n", stderr);
  }

 private:
  LineWriter& out_;
};

// The desktop's shell actions, from a program without windows: files are shown and opened by the same
// programs as in the window application; there is no dialog, since the files come with the command.
class HeadlessShell : public app::linux_shell::LinuxShell {
 public:
  using LinuxShell::LinuxShell;
  runtime::Task<Result<app::commands::Paths, std::string>> choose_files() override {
    co_return fail(std::string("there is no file dialog without a window"));
  }
  void relaunch() override { restart_process(); }
};

// Hands each command line to the layer until standard input closes.
void read_commands(app::commands::CommandLayer& layer, LineWriter& out) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    nlohmann::json id;
    auto command = read_command(line, id);
    if (!command) {
      out.failure(id, command.error());
      continue;
    }
    layer.call(command->name, command->args, [&out, id = command->id](app::commands::Outcome outcome) {
      if (outcome) {
        out.success(id, *outcome);
      } else {
        out.failure(id, outcome.error());
      }
    });
  }
}

int run(char** argv) {
  runtime::return_large_blocks_to_system();
  // Without a display the host still runs: sessions then fail to capture, and there is no clipboard.
  const bool gtk = app::gtk::start_gtk_without_windows();
  LineWriter out(stdout);
  runtime::Runtime rt;
  auto state = std::make_unique<app::RemoteState>(rt);
  auto port = std::make_shared<HeadlessApp>(out);
  auto sessions = app::session_context(port, *state, remote_host::x11_desktop(),
                                       gtk ? app::gtk::gtk_clipboard() : nullptr);
  HeadlessShell shell(argv);
  app::commands::UpdateSettings updates;
#if defined(DOVRA_HEADLESS_VERSION)
  updates.version = DOVRA_HEADLESS_VERSION;  // the test build of a later release
#endif
  app::commands::CommandLayer layer({*state, sessions, shell, app::commands::session_file_sender(rt), true},
                                    std::move(updates));

  std::thread reader([&layer, &out] {
    read_commands(layer, out);
    app::gtk::quit_main_loop();
  });
  app::gtk::run_main_loop();
  reader.join();

  // Input closed, as when the window closes: a session still running tells the viewer why first.
  if (app::commands::on_exit_request(*sessions) == app::commands::Exit::AfterNotice)
    std::this_thread::sleep_for(app::commands::kExitNoticeDelay);

  // Let commands under way answer, then stop hosting. Every task handle goes before the runtime does.
  layer.finish(kShutdownWait);
  app::stop_hosting(*state);
  state.reset();
  // The session task may still hold a partial file: the runtime stops without running it further.
  remote_proto::remove_partial_files();
  return 0;
}

}  // namespace
}  // namespace dovra::headless

int main(int, char** argv) { return dovra::headless::run(argv); }
