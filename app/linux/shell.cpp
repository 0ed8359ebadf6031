// Starting the file manager and the default program without waiting for either: the D-Bus call runs on a
// thread of its own and falls back to opening the folder when no file manager answers it.
#include "app/linux/shell.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <gio/gio.h>

#include "app/commands/layer.hpp"
#include "app/config.hpp"
#include "remote-proto/folder.hpp"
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

Result<void, std::string> spawn_detached(std::vector<std::string> argv) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  GError* error = nullptr;
  gchar** environment = environment_for_others();
  // Without DO_NOT_REAP_CHILD GLib leaves no child to wait for.
  const gboolean started = g_spawn_async(nullptr, raw.data(), environment, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                         nullptr, &error);
  g_strfreev(environment);
  if (started) return {};
  std::string text = error->message;
  g_error_free(error);
  return fail(std::move(text));
}

// Asks the desktop's file manager to show the file selected; opens its folder when none answers.
void show_items(std::filesystem::path file) {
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
  if (shown) return;
  auto opened = spawn_detached({"xdg-open", file.parent_path().string()});
  if (!opened) std::fprintf(stderr, "shell: %s\n", opened.error().c_str());
}

}  // namespace

LinuxShell::LinuxShell(char** argv) {
  for (char** a = argv; a && *a; ++a) arguments_.emplace_back(*a);
  // Read now: once an update has replaced the program file, /proc/self/exe names the old, deleted one.
  auto program = update::running_program();
  program_ = program ? *program : std::filesystem::path("/proc/self/exe");
}

Result<void, std::string> LinuxShell::show_file(const std::filesystem::path& file) {
  try {
    std::thread(show_items, file).detach();
  } catch (const std::system_error& e) {
    return fail(commands::os_error_text(e.code()));
  }
  return {};
}

Result<void, std::string> LinuxShell::open_file(const std::filesystem::path& file) {
  return spawn_detached({"xdg-open", file.string()});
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
