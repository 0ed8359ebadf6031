// dovra-remote-headless: the host without a window. Commands come in on standard input, one JSON line
// each; replies and every event go out on standard output, one JSON line each. The meeting point is
// DOVRA_REMOTE_SERVER's (or the built-in one); the data folder follows XDG_DATA_HOME.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/host/app_handle.hpp"
#include "app/host/state.hpp"
#include "json_lines.hpp"

namespace dovra::headless {
namespace {

// Room for a registration call that is under way to end by itself when input closes.
constexpr auto kShutdownWait = std::chrono::seconds(45);

class HeadlessApp : public app::AppHandle {
 public:
  explicit HeadlessApp(LineWriter& out) : out_(out) {}

  void emit(std::string_view event, std::string payload_json) override { out_.event(event, payload_json); }
  // There are no windows; a line on standard error shows when one would have been raised.
  void show_main_window() override { std::fputs("headless: show the main window\n", stderr); }
  void set_session_bar(bool open) override {
    std::fputs(open ? "headless: open the session bar\n" : "headless: close the session bar\n", stderr);
  }
  Result<std::filesystem::path, std::string> local_data_dir() const override { return app::default_local_data_dir(); }

 private:
  LineWriter& out_;
};

struct Host {
  LineWriter& out;
  std::shared_ptr<app::AppHandle> app;
  app::RemoteState& state;
};

runtime::Task<void> run_command(Host& host, Command command) {
  Result<app::HostInfo, std::string> started = fail(std::string());
  if (command.name == "host_new_code") app::stop_hosting(host.state);
  auto start = app::start_hosting(host.app, host.state);
  started = co_await std::move(start);
  if (started) {
    host.out.success(command.id, app::write_host_info(*started));
  } else {
    host.out.failure(command.id, started.error());
  }
}

int run() {
  LineWriter out(stdout);
  runtime::Runtime rt;
  auto state = std::make_unique<app::RemoteState>(rt);
  Host host{out, std::make_shared<HeadlessApp>(out), *state};
  std::vector<runtime::TaskHandle> commands;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    nlohmann::json id;
    auto command = read_command(line, id);
    if (!command) {
      out.failure(id, command.error());
      continue;
    }
    if (command->name != "host_start" && command->name != "host_new_code") {
      out.failure(command->id, "unknown command: " + command->name);
      continue;
    }
    std::erase_if(commands, [](const runtime::TaskHandle& h) { return h.finished(); });
    commands.push_back(rt.spawn(run_command(host, std::move(*command))));
  }

  // Input closed: let commands under way answer, then stop hosting. Every task handle goes before the
  // runtime does.
  for (auto& handle : commands)
    if (!handle.wait_finished(kShutdownWait)) handle.abort();
  for (auto& handle : commands) handle.wait_finished(kShutdownWait);
  commands.clear();
  app::stop_hosting(*state);
  state.reset();
  return 0;
}

}  // namespace
}  // namespace dovra::headless

int main() { return dovra::headless::run(); }
