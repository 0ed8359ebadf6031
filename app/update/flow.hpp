// The two update commands as the page sees them: checking for an offer, and installing exactly the
// offered release with progress events, refusing during a session, and restarting into the new program.
// The ports make them testable: the session test, the updater's construction, the clock, the event
// emitter and the restart are handed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sync-proto/result.hpp"
#include "update/updater.hpp"

namespace dovra::update {

struct UpdateInfo {
  std::string version;
  std::string notes;
};

struct UpdateProgress {
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;  // null when the server announced no length
};

// At most one progress event per 150 ms of the given clock, the first chunk always reporting.
class ProgressGate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProgressGate(Clock::time_point start) : last_event_(start - std::chrono::seconds(1)) {}
  // Counts a chunk; the event to send now, if one is due.
  std::optional<UpdateProgress> on_chunk(std::size_t length, std::optional<std::uint64_t> total, Clock::time_point now);

 private:
  std::uint64_t done_ = 0;
  Clock::time_point last_event_;
};

struct UpdatePorts {
  std::function<bool()> session_active;
  std::function<Result<Updater, std::string>()> build_updater;
  std::function<ProgressGate::Clock::time_point()> now = [] { return ProgressGate::Clock::now(); };
  std::function<void(const UpdateProgress&)> emit_progress;  // to every window; its failures are its own
  // Restarts into the installed program; returns only with a failure text.
  std::function<std::string(const std::filesystem::path& program)> restart = [](const std::filesystem::path& program) {
    return restart_program(program);
  };
  // True once nobody waits for the install any more (the program is shutting down): the download stops at
  // its next chunk and nothing is installed.
  std::function<bool()> stopped = [] { return false; };
};

// None when there is no newer release. Errors are worded for the page.
Result<std::optional<UpdateInfo>, std::string> update_check(const UpdatePorts& ports);

// Returns only on failure (a worded text for the page); on success the program restarts.
std::string update_install(const UpdatePorts& ports, const std::string& version);

}  // namespace dovra::update
