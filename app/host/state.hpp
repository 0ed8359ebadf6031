// RemoteState, the host state the application keeps for its whole run, and the start of hosting: the
// identity, the meeting-point client, the registration, the session code and the request listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/host/local_data.hpp"
#include "app/host/pending.hpp"
#include "remote-host/app_port.hpp"
#include "remote-host/slot.hpp"
#include "remote/signal.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

namespace dovra::app {

// The meeting point used when DOVRA_REMOTE_SERVER names none: ours, over HTTPS.
inline constexpr const char* kBuiltInServer = "https://meet.dovra-remote.net";
inline constexpr const char* kNoConnectionText =
    "No connection to the Dovra server. Check the internet connection; Dovra Remote keeps trying.";

// What a successful start keeps; never changed once made.
struct HostRegistration {
  std::string id;    // as the meeting point returned it
  std::string code;  // the 8-digit session code of this registration's keys and salt
  std::shared_ptr<remote::MeetingPoint> client;
};

struct HostInfo {
  std::string id;    // display form: groups of three digits
  std::string code;  // display form: two groups of four digits
  bool screen_allowed = true;
  bool input_allowed = true;
};

HostInfo host_info(const HostRegistration& registration);
std::string write_host_info(const HostInfo& info);

// Values the application may change: tests choose the data folder and shorten the timings.
struct HostOptions {
  // Where the identity file lives, or why there is no such folder.
  Result<std::filesystem::path, std::string> data_dir = default_local_data_dir();
  // After a failed poll the listener waits this long: a failing meeting point is not hammered.
  std::chrono::steady_clock::duration poll_retry = std::chrono::seconds(5);
  // How long the meeting point may hold an inbox poll; inside the client's 40 s call limit.
  std::uint64_t inbox_wait = 25;
  remote::MeetingPointOptions client;
};

// The host state the application keeps for its whole run: the hosting slot, the pending requests, the
// session slot and the start lock.
class RemoteState {
 public:
  // Must be destroyed before `rt`: the listener's handle belongs to it.
  explicit RemoteState(runtime::Runtime& rt, HostOptions options = {}) : runtime_(rt), options_(std::move(options)) {}
  RemoteState(const RemoteState&) = delete;
  RemoteState& operator=(const RemoteState&) = delete;

  runtime::Runtime& runtime() const { return runtime_; }
  const HostOptions& options() const { return options_; }

  // The registration and its listener, when hosting.
  struct Hosting {
    std::shared_ptr<const HostRegistration> registration;
    runtime::TaskHandle listener;
  };
  // A copy of the hosting slot.
  std::optional<Hosting> hosting() const;
  // Fills the hosting slot; only a start of hosting does, under the start lock.
  void set_hosting(Hosting hosting);
  // Empties the hosting slot and hands back what it held.
  std::optional<Hosting> take_hosting();

  // Shared with the listener task.
  const std::shared_ptr<PendingRequests>& pending() const { return pending_; }
  // Shared with the session context: the running session's tasks may outlive this state by a wait.
  const std::shared_ptr<remote_host::SessionSlot>& sessions() const { return sessions_; }

  // Held for a whole start of hosting, so that starts never overlap; a second start waits without
  // blocking a thread.
  runtime::Task<runtime::AsyncMutex::Guard> lock_start() { return start_lock_.lock(); }

 private:
  runtime::Runtime& runtime_;
  HostOptions options_;

  // Lock order: the start lock comes first. The three mutexes of the slots (hosting_mutex_ here, the
  // pending requests' and the session slot's in their own classes) are each held only inside one method
  // of their owner, for one read, fill, take or clear: never two at once, never across a wait, never while
  // calling out, so they have no order among themselves. Only start_hosting takes the start lock, and it
  // takes the hosting slot's mutex while holding it.
  runtime::AsyncMutex start_lock_;
  mutable std::mutex hosting_mutex_;
  std::optional<Hosting> hosting_;
  std::shared_ptr<PendingRequests> pending_ = std::make_shared<PendingRequests>();
  std::shared_ptr<remote_host::SessionSlot> sessions_ = std::make_shared<remote_host::SessionSlot>();
};

// The meeting point's address: DOVRA_REMOTE_SERVER exactly as set when it is valid UTF-8 and not blank,
// otherwise the built-in one. Trimming and the scheme test are the client's.
std::string server_address();

// The fixed no-connection text when the text speaks of the network (any case), else the text unchanged.
std::string connection_error_text(std::string_view text);

// Registers this computer unless it already is (then the same ID and code come back without a request).
// Starts never overlap. A failed start stores nothing. The listener it starts reports requests to `app`.
runtime::Task<Result<HostInfo, std::string>> start_hosting(std::shared_ptr<remote_host::AppPort> app, RemoteState& state);

// Stops the listener, lets the registration go and forgets every pending request.
void stop_hosting(RemoteState& state);

}  // namespace dovra::app
