// dovra-remote: the desktop application. Builds the fixed configuration, opens the main window with the
// embedded page and runs the GTK main loop until the program exits. The one option, --automation, lets
// WebKit's WebDriver drive the windows; only the tests use it.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include <glib-unix.h>

#include <csignal>

#include "app/commands/exit_rules.hpp"
#include "app/commands/layer.hpp"
#include "app/config.hpp"
#include "app/gtk/app_port.hpp"
#include "app/gtk/bridge.hpp"
#include "app/gtk/clipboard.hpp"
#include "app/gtk/main_thread.hpp"
#include "app/gtk/marks.hpp"
#include "app/gtk/shell.hpp"
#include "app/gtk/web_files.hpp"
#include "app/gtk/windows.hpp"
#include "app/host/consent.hpp"
#include "remote-host/x11/desktop.hpp"
#include "remote-proto/files.hpp"
#include "runtime/allocator.hpp"

namespace dovra::app {
namespace {

// The application context is built on a thread of its own with this stack, as the program always has:
// the page's files are checked there before any window exists.
constexpr std::size_t kContextStack = 8u * 1024u * 1024u;
constexpr int kStartFailure = 101;

runtime::Task<void> exit_after_notice();

[[noreturn]] void stop(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(nullptr);
  std::_Exit(kStartFailure);
}

// Checks the built-in configuration and the embedded page. A failure ends the program with status 101.
void build_context() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  bool present = false;
  const int failed = pthread_create(
      &thread, &attributes,
      [](void* out) -> void* {
        *static_cast<bool*>(out) = gtk::web_files_present();
        return nullptr;
      },
      &present);
  pthread_attr_destroy(&attributes);
  if (failed) stop("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!present) stop("dovra-remote: the program carries no web page (index.html is missing from its resources)");
}

struct Options {
  bool automation = false;
};

Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  return options;
}

// Every way out of a running program comes here. The session task that owns a partial file may not have
// noticed its session's end yet (the exit does not wait for it), so the partial files go first.
[[noreturn]] void exit_now(int code) {
  remote_proto::remove_partial_files();
  std::fflush(nullptr);
  std::_Exit(code);
}

// The exit rule for a close of the main window and for an exit request without a code: with a session
// the viewer is told and the program goes half a second later; true keeps the window meanwhile.
bool exit_requested(remote_host::SessionContext& sessions) {
  if (commands::on_exit_request(sessions) == commands::Exit::Now) exit_now(0);
  sessions.runtime.spawn(exit_after_notice());
  return true;
}

runtime::Task<void> exit_after_notice() {
  co_await runtime::sleep_for(commands::kExitNoticeDelay);
  gtk::post_to_main([] { exit_now(0); });
}

// SIGTERM, SIGINT and SIGHUP (a session manager ending the session) are exit requests without a code.
void watch_exit_signals(remote_host::SessionContext& sessions) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          exit_requested(*static_cast<remote_host::SessionContext*>(data));
          return G_SOURCE_CONTINUE;
        },
        &sessions);
  }
}

// Before GTK starts and before any thread: GTK reads its switches when it starts, WebKit hands the
// environment to each process it starts.
void set_engine_switches() {
  for (const auto& each : config::kEngineSwitches) g_setenv(each.name, each.value, FALSE);
}

int run(int argc, char** argv) {
  gtk::mark("start");
  runtime::return_large_blocks_to_system();
  set_engine_switches();
  gtk::GtkShell shell(argv);  // keeps the arguments for a restart before GTK takes its own out
  const Options options = read_options(argc, argv);
  build_context();
  if (!gtk_init_check(&argc, &argv)) stop("error while running Dovra Remote");
  g_set_prgname(config::kIdentifier);
  g_set_application_name(config::kProductName);
  gtk::mark("toolkit ready");

  runtime::Runtime rt;
  RemoteState state(rt);
  commands::CommandLayer* layer = nullptr;
  gtk::Bridge bridge([&layer](const std::string& name, const nlohmann::json& args, gtk::Bridge::Reply reply) {
    layer->call(name, args, std::move(reply));
  });
  std::shared_ptr<remote_host::SessionContext> sessions;
  gtk::mark_when_id_shown(bridge.content());
  gtk::Windows windows(bridge, options.automation, [&sessions] { return exit_requested(*sessions); });
  gtk::mark("main window built");
  shell.set_dialog_parent(windows.main_window());
  sessions = session_context(std::make_shared<gtk::GtkAppPort>(bridge, windows), state, remote_host::x11_desktop(),
                             gtk::gtk_clipboard());
  commands::CommandLayer commands({state, sessions, shell, commands::session_file_sender(rt), false});
  layer = &commands;
  watch_exit_signals(*sessions);
  gtk_main();
  exit_now(0);
}

}  // namespace
}  // namespace dovra::app

int main(int argc, char** argv) { return dovra::app::run(argc, argv); }
