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

#include "app/config.hpp"
#include "app/gtk/bridge.hpp"
#include "app/gtk/web_files.hpp"
#include "app/gtk/windows.hpp"

namespace dovra::app {
namespace {

// The application context is built on a thread of its own with this stack, as the program always has:
// the page's files are checked there before any window exists.
constexpr std::size_t kContextStack = 8u * 1024u * 1024u;
constexpr int kStartFailure = 101;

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

int run(int argc, char** argv) {
  const Options options = read_options(argc, argv);
  build_context();
  if (!gtk_init_check(&argc, &argv)) stop("error while running Dovra Remote");
  g_set_prgname(config::kIdentifier);
  g_set_application_name(config::kProductName);

  gtk::Bridge bridge([](const std::string& name, const nlohmann::json&, gtk::Bridge::Reply reply) {
    if (name == "app_version") {
      reply(std::string("\"") + config::kVersion + "\"");
    } else {
      reply(fail("unknown command: " + name));
    }
  });
  gtk::Windows windows(bridge, options.automation, [] {
    std::fflush(nullptr);
    std::_Exit(0);
    return false;
  });
  gtk_main();
  return 0;
}

}  // namespace
}  // namespace dovra::app

int main(int argc, char** argv) { return dovra::app::run(argc, argv); }
