// The three programs of an end-to-end run, each a real child process on 127.0.0.1: the local meeting
// point with its request log, the headless host spoken to in JSON lines, and single runs of the viewer.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/child_process.hpp"

namespace dovra::e2e {

using namespace std::chrono_literals;

// Where the build put a tool, e.g. "meeting-point/dovra-meeting-point".
std::string tool_path(const std::string& relative);

class MeetingPointProcess {
 public:
  // Port 0 picks a free one. ok() is false when it did not report its address in time.
  explicit MeetingPointProcess(int port = 0);
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request log: one line per request on standard error.
  LineLog& log() { return process_.err(); }
  // Stops it the way an operator would, and waits for it to end.
  bool stop();

 private:
  ChildProcess process_;
  int port_ = -1;
};

// The part of a request log line that names the caller's key.
std::string key_of_line(const std::string& line);

class HostProcess {
 public:
  HostProcess(const std::string& server, const std::string& data_home);

  // Sends one command and returns its reply {"id", "ok", "value" | "error"}; null when none came in time.
  // Events that arrive meanwhile are kept for next_event().
  nlohmann::ordered_json call(const std::string& cmd,
                              const nlohmann::ordered_json& args = nlohmann::ordered_json::object(),
                              std::chrono::milliseconds limit = 20s);
  // The next event {"event", "payload"} the host printed; null when none came in time. The words about what
  // the consent dialog shows follow the request events that bring them and are left out here; the tests
  // that read them ask for them by name (next_event_named).
  nlohmann::ordered_json next_event(std::chrono::milliseconds limit);
  // The next event named `name`, the others before it dropped; null when none came in time.
  nlohmann::ordered_json next_event_named(std::string_view name, std::chrono::milliseconds limit);
  // When the line of the event next_event() last returned arrived.
  Clock::time_point last_event_at() const { return last_event_at_; }

 private:
  struct Event {
    nlohmann::ordered_json value;
    Clock::time_point at;
  };
  // The next JSON line on standard output, or nullopt at the deadline.
  std::optional<Event> next_line(Clock::time_point deadline);

  ChildProcess process_;
  int next_id_ = 1;
  std::deque<Event> events_;
  Clock::time_point last_event_at_{};
};

struct ViewerOptions {
  std::string id;
  std::string code;
  std::string name = "Viewer";
  bool unattended = false;
  // How long the viewer waits for the host's reply.
  int wait_seconds = 1;
  bool resend_on_input = false;
};

class ViewerProcess {
 public:
  ViewerProcess(const std::string& server, const ViewerOptions& options);
  ChildProcess& process() { return process_; }
  // The JSON line on standard output that has `key` equal to `value`; null if none came in time.
  nlohmann::ordered_json line_with(const std::string& key, const std::string& value,
                                   std::chrono::milliseconds limit = 20s);
  // When the line line_with() last found arrived.
  Clock::time_point last_line_at() const { return last_line_at_; }
  // Waits for the end; the exit status, or -1 when it did not end in time.
  int finish(std::chrono::milliseconds limit = 40s);
  // Everything it wrote on standard error.
  std::string errors() const;

 private:
  ChildProcess process_;
  Clock::time_point last_line_at_{};
};

}  // namespace dovra::e2e
