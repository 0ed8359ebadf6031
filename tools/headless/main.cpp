// dovra-remote-headless: the host without a window. Commands come in on standard input, one JSON line
// each; replies and every event go out on standard output, one JSON line each. The meeting point is
// DOVRA_REMOTE_SERVER's (or the built-in one); the data folder follows XDG_DATA_HOME; sessions show the
// X display of DISPLAY. Commands: host_start, host_new_code, answer {requestId, decision}, session_end,
// session_info, session_chat {text}.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/host/consent.hpp"
#include "app/host/state.hpp"
#include "remote-host/x11/desktop.hpp"
#include "json_lines.hpp"

namespace dovra::headless {
namespace {

// Room for a registration call that is under way to end by itself when input closes.
constexpr auto kShutdownWait = std::chrono::seconds(45);
// The "bye" of a session ended at shutdown leaves before the connection closes 300 ms later.
constexpr auto kByeWait = std::chrono::milliseconds(500);
constexpr const char* kClosedHereReason = "the person at the other computer closed Dovra Remote";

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

struct Host {
  LineWriter& out;
  std::shared_ptr<remote_host::AppPort> app;
  app::RemoteState& state;
  std::shared_ptr<remote_host::SessionContext> sessions;
};

void reply(Host& host, const nlohmann::json& id, const Result<void, std::string>& result) {
  if (result) {
    host.out.success(id, "null");
  } else {
    host.out.failure(id, result.error());
  }
}

runtime::Task<void> run_hosting_command(Host& host, Command command) {
  Result<app::HostInfo, std::string> started = fail(std::string());
  if (command.name == "host_new_code") {
    if (host.state.sessions()->active()) {
      host.out.failure(command.id, "End the session first.");
      co_return;
    }
    app::stop_hosting(host.state);
  }
  auto start = app::start_hosting(host.app, host.state);
  started = co_await std::move(start);
  if (started) {
    host.out.success(command.id, app::write_host_info(*started));
  } else {
    host.out.failure(command.id, started.error());
  }
}

runtime::Task<void> run_answer(Host& host, Command command, std::string request_id, std::string decision) {
  auto answering = app::answer(host.sessions, host.state, std::move(request_id), std::move(decision));
  auto answered = co_await std::move(answering);
  reply(host, command.id, answered);
}

runtime::Task<void> run_chat(Host& host, Command command, std::string text) {
  auto chatting = app::session_chat(host.state.sessions(), std::move(text));
  auto sent = co_await std::move(chatting);
  reply(host, command.id, sent);
}

// The text argument `key`, or nothing when it is missing or not a string.
std::optional<std::string> text_arg(const Command& command, const char* key) {
  const auto found = command.args.find(key);
  if (found == command.args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Runs one command: the synchronous ones here, the others as tasks added to `running`. False for a
// name it does not know.
bool dispatch(Host& host, runtime::Runtime& rt, Command command, std::vector<runtime::TaskHandle>& running) {
  const std::string name = command.name;
  if (name == "host_start" || name == "host_new_code") {
    running.push_back(rt.spawn(run_hosting_command(host, std::move(command))));
  } else if (name == "session_end") {
    remote_host::end_session(*host.sessions, app::kEndedHereReason, true);
    host.out.success(command.id, "null");
  } else if (name == "session_info") {
    host.out.success(command.id, app::session_info(*host.state.sessions()));
  } else if (name == "answer") {
    auto request_id = text_arg(command, "requestId");
    auto decision = text_arg(command, "decision");
    if (!request_id || !decision) {
      host.out.failure(command.id, "invalid args for command answer: requestId and decision must be strings");
      return true;
    }
    running.push_back(rt.spawn(run_answer(host, std::move(command), std::move(*request_id), std::move(*decision))));
  } else if (name == "session_chat") {
    auto text = text_arg(command, "text");
    if (!text) {
      host.out.failure(command.id, "invalid args for command session_chat: text must be a string");
      return true;
    }
    running.push_back(rt.spawn(run_chat(host, std::move(command), std::move(*text))));
  } else {
    return false;
  }
  return true;
}

int run() {
  LineWriter out(stdout);
  runtime::Runtime rt;
  auto state = std::make_unique<app::RemoteState>(rt);
  auto app = std::make_shared<HeadlessApp>(out);
  std::shared_ptr<remote_host::Desktop> desktop = remote_host::x11_desktop();
  Host host{out, app, *state, app::session_context(app, *state, std::move(desktop))};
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
    std::erase_if(commands, [](const runtime::TaskHandle& h) { return h.finished(); });
    const std::string name = command->name;
    const nlohmann::json command_id = command->id;
    if (!dispatch(host, rt, std::move(*command), commands)) out.failure(command_id, "unknown command: " + name);
  }

  // A session still running ends as when the window closes: the viewer hears why.
  if (host.state.sessions()->active()) {
    remote_host::end_session(*host.sessions, kClosedHereReason, true);
    std::this_thread::sleep_for(kByeWait);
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
