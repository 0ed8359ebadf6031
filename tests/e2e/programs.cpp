// The meeting point, the headless host and the viewer as child processes of the end-to-end tests.
#include "e2e/programs.hpp"

#include <csignal>

#include "remote-host/events.hpp"

namespace dovra::e2e {
namespace {

// Parsed in the order the programs wrote, so that tests can check the order of keys.
using json = nlohmann::ordered_json;

// The meeting point's first output line starts with this text; the digits after it are the port it
// bound.
constexpr std::string_view kListening = "listening on http://127.0.0.1:";

Command meeting_point_command(int port) {
  return {tool_path("meeting-point/dovra-meeting-point"), {"--port", std::to_string(port)}, {}};
}

// The server address is passed through the environment; the options become the arguments of
// "connect".
Command viewer_command(const std::string& server, const ViewerOptions& options) {
  Command command{tool_path("viewer/dovra-viewer"),
                  {"connect", options.id, options.code, "--name", options.name, "--wait",
                   std::to_string(options.wait_seconds)},
                  {{"DOVRA_REMOTE_SERVER", server}}};
  if (options.unattended) command.args.push_back("--unattended");
  if (options.resend_on_input) command.args.push_back("--resend-on-input");
  return command;
}

}  // namespace

// For example, "viewer/dovra-viewer" becomes DOVRA_BINARY_DIR + "/tools/viewer/dovra-viewer".
std::string tool_path(const std::string& relative) { return std::string(DOVRA_BINARY_DIR) + "/tools/" + relative; }

MeetingPointProcess::MeetingPointProcess(int port) : process_(meeting_point_command(port)) {
  if (!process_.ok()) return;
  // Only the first output line within 10 s is read. If the process did not start, or that line
  // lacks kListening, port_ stays -1 and ok() is false.
  auto first = process_.out().next(after(10s));
  if (first && first->text.starts_with(kListening)) {
    port_ = std::stoi(first->text.substr(kListening.size()));
  }
}

bool MeetingPointProcess::stop() {
  process_.send_signal(SIGTERM);
  // An empty wait_exit result, meaning no exit within 20 s, compares unequal to 0, so a hang
  // reports false.
  return process_.wait_exit(after(20s)) == 0;
}

std::string key_of_line(const std::string& line) {
  auto at = line.find(" key=");
  // Takes the eight characters after " key=". A line without it gives the empty string.
  return at == std::string::npos ? std::string() : line.substr(at + 5, 8);
}

HostProcess::HostProcess(const std::string& server, const std::string& data_home)
    : process_({tool_path("headless/dovra-remote-headless"),
                {},
                {{"DOVRA_REMOTE_SERVER", server}, {"XDG_DATA_HOME", data_home}}}) {}

std::optional<HostProcess::Event> HostProcess::next_line(Clock::time_point deadline) {
  for (;;) {
    auto line = process_.out().next(deadline);
    if (!line) return std::nullopt;
    // Parsing with exceptions off yields a discarded value for bad JSON, which is_object rejects,
    // so such lines are skipped.
    json value = json::parse(line->text, nullptr, false);
    if (value.is_object()) return Event{std::move(value), line->at};
  }
}

json HostProcess::call(const std::string& cmd, const json& args, std::chrono::milliseconds limit) {
  int id = next_id_++;
  if (!process_.write_line(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump())) return nullptr;
  auto deadline = after(limit);
  for (;;) {
    auto line = next_line(deadline);
    if (!line) return nullptr;
    // Lines without an id read as -1, and ids start at 1, so they never match. Replies to earlier
    // timed-out calls are dropped.
    if (line->value.value("id", -1) == id) return std::move(line->value);
    if (line->value.contains("event")) events_.push_back(std::move(*line));
  }
}

json HostProcess::next_event(std::chrono::milliseconds limit) {
  const auto deadline = after(limit);
  for (;;) {
    // Each pass hands only the remaining time onward, so skipped events do not extend the overall
    // deadline.
    auto event = next_event_named("", std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (event.is_null() || event.value("event", "") != remote_host::kRequestOnScreenEvent) return event;
  }
}

json HostProcess::next_event_named(std::string_view name, std::chrono::milliseconds limit) {
  auto deadline = after(limit);
  for (;;) {
    // Events that call() buffered are served first; standard output is read only once the buffer
    // is empty.
    while (events_.empty()) {
      auto line = next_line(deadline);
      if (!line) return nullptr;
      if (line->value.contains("event")) events_.push_back(std::move(*line));
    }
    Event event = std::move(events_.front());
    events_.pop_front();
    // Events with another name are dropped, not buffered.
    if (!name.empty() && event.value.value("event", "") != name) continue;
    last_event_at_ = event.at;
    return std::move(event.value);
  }
}

ViewerProcess::ViewerProcess(const std::string& server, const ViewerOptions& options)
    : process_(viewer_command(server, options)) {
  // With resend_on_input, input stays open for lines the test writes.
  if (!options.resend_on_input) process_.close_input();
}

json ViewerProcess::line_with(const std::string& key, const std::string& value, std::chrono::milliseconds limit) {
  auto line = process_.out().next(
      [&](std::string_view text) {
        json parsed = json::parse(text, nullptr, false);
        // The comparison is against a JSON string, so a value of another type never matches.
        return parsed.is_object() && parsed.contains(key) && parsed[key] == value;
      },
      after(limit));
  if (line) last_line_at_ = line->at;
  return line ? json::parse(line->text) : json(nullptr);
}

// An empty wait result, meaning no exit in time, becomes -1.
int ViewerProcess::finish(std::chrono::milliseconds limit) { return process_.wait_exit(after(limit)).value_or(-1); }

std::string ViewerProcess::errors() const {
  std::string text;
  for (const auto& line : process_.err().lines()) text += line.text + "\n";
  return text;
}

}  // namespace dovra::e2e
