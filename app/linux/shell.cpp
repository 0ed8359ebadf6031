// Showing a file in the file manager and opening one with the default program, each on a thread of its
// own: the D-Bus call, else the folder opened with xdg-open, whose quick failure is reported rather than
// lost.
#include "app/linux/shell.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include <gio/gio.h>

#include "app/commands/layer.hpp"
#include "app/config.hpp"
#include "remote-proto/folder.hpp"
#include "runtime/queue.hpp"
#include "update/install.hpp"

namespace dovra::app::linux_shell {
namespace {

// A file manager that is there answers at once; one that must start first may take a few seconds.
constexpr int kShowItemsTimeoutMs = 10000;

// The program's environment without the engine switches it set for itself: what the person opens from
// it starts as it would from the desktop.
gchar** environment_for_others() {
  gchar** environment = g_get_environ();
  for (const auto& each : config::kEngineSwitches) {
    const gchar* value = g_environ_getenv(environment, each.name);
    if (value && std::strcmp(value, each.value) == 0) environment = g_environ_unsetenv(environment, each.name);
  }
  return environment;
}

// Starts the program with the person's environment; the caller reaps it.
Result<GPid, std::string> spawn_unreaped(std::vector<std::string>& argv) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  GError* error = nullptr;
  gchar** environment = environment_for_others();
  GPid pid = 0;
  const gboolean started = g_spawn_async(nullptr, raw.data(), environment,
                                         static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                         nullptr, nullptr, &pid, &error);
  g_strfreev(environment);
  if (started) return pid;
  std::string text = error->message;
  g_error_free(error);
  return fail(std::move(text));
}

// The exit status of `pid` once it ended within `limit_ms` (a negative limit: however long it runs), or
// none while it still runs. A descriptor for the process ends the wait the moment it exits.
std::optional<int> exit_within(GPid pid, int limit_ms) {
  if (limit_ms >= 0) {
    // Through syscall: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage for C++.
    const auto process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) return std::nullopt;  // a kernel without it: no wait with a limit, so no verdict
    pollfd exited{process, POLLIN, 0};
    int polled = 0;
    do {
      polled = ::poll(&exited, 1, limit_ms);
    } while (polled < 0 && errno == EINTR);
    ::close(process);
    if (polled == 0) return std::nullopt;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

// Asks the desktop's file manager to show the file selected; true when one answered.
bool file_manager_shows(const std::filesystem::path& file) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  bool shown = false;
  if (bus) {
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    const gchar* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
        nullptr, &error);
    shown = reply != nullptr;
    if (reply) g_variant_unref(reply);
    g_free(uri);
    g_object_unref(bus);
  }
  if (error) g_error_free(error);
  return shown;
}

// The file manager, else the folder opened by the default program.
Result<void, std::string> show_items(const std::filesystem::path& file) {
  if (file_manager_shows(file)) return {};
  auto opened = run_opener({"xdg-open", file.parent_path().string()});
  if (!opened) return fail(kNotShownText + opened.error());
  return {};
}

// Runs a call that may take seconds on a thread of its own; the task waits for its answer without holding
// a runtime thread.
runtime::Task<Result<void, std::string>> on_own_thread(std::function<Result<void, std::string>()> call) {
  using Outcome = Result<void, std::string>;
  auto [sender, receiver] = runtime::bounded_queue<Outcome>(1);
  try {
    std::thread([call = std::move(call), answer = std::move(sender)]() mutable {
      (void)answer.try_send(call());
    }).detach();
  } catch (const std::system_error& e) {
    co_return fail(commands::os_error_text(e.code()));
  }
  auto outcome = co_await receiver.recv();
  if (!outcome) co_return fail(std::string("the desktop action ended without an answer"));
  co_return std::move(*outcome);
}

}  // namespace

LinuxShell::LinuxShell(char** argv) {
  for (char** a = argv; a && *a; ++a) arguments_.emplace_back(*a);
  // Read now: once an update has replaced the program file, /proc/self/exe names the old, deleted one.
  auto program = update::running_program();
  program_ = program ? *program : std::filesystem::path("/proc/self/exe");
}

// Not coroutines themselves: the task is on_own_thread's, which holds the call with its path.
runtime::Task<Result<void, std::string>> LinuxShell::show_file(std::filesystem::path file) {
  return on_own_thread([file = std::move(file)] { return show_items(file); });
}

runtime::Task<Result<void, std::string>> LinuxShell::open_file(std::filesystem::path file) {
  return on_own_thread([file = std::move(file)]() -> Result<void, std::string> {
    auto opened = run_opener({"xdg-open", file.string()});
    if (!opened) return fail(kNotOpenedText + opened.error());
    return {};
  });
}

Result<void, std::string> run_opener(std::vector<std::string> argv) {
  auto started = spawn_unreaped(argv);
  if (!started) return fail(started.error());
  const GPid pid = *started;
  const auto status = exit_within(pid, kOpenerVerdictMs);
  if (!status) {
    // Still running: the opened program itself, perhaps. Someone must reap it when it ends.
    try {
      std::thread([pid] { (void)exit_within(pid, -1); }).detach();
    } catch (const std::system_error&) {
      // Without a thread it stays a zombie until the program exits: nothing worse.
    }
    return {};
  }
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  const std::string ending = WIFEXITED(*status) ? "exited with status " + std::to_string(WEXITSTATUS(*status))
                                                 : "was ended by signal " + std::to_string(WTERMSIG(*status));
  return fail(argv.front() + " " + ending);
}

std::vector<std::filesystem::path> resource_folders(const std::filesystem::path& program) {
  const auto folder = program.parent_path();
  return {folder, folder.parent_path() / "share" / "dovra-remote"};
}

Result<std::filesystem::path, std::string> LinuxShell::resource_file(std::string_view name) {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(commands::os_error_text(error));
  for (const auto& folder : resource_folders(program)) {
    const auto candidate = folder / name;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return fail("resource not found: " + std::string(name));
}

std::optional<std::filesystem::path> LinuxShell::downloads_dir() { return remote_proto::downloads_dir(); }

void LinuxShell::restart_process() {
  const std::string failure = update::restart_program(program_, arguments_);
  std::fprintf(stderr, "shell: %s\n", failure.c_str());
}

}  // namespace dovra::app::linux_shell
