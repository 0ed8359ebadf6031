// RemoteState, the host state the application keeps for its whole run, and the start of hosting: the
// identity, the meeting-point client, the registration, the session code and the request listener.
#pragma once

#include <array>
#include <atomic>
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

using Salt = std::array<std::uint8_t, 16>;

// Whether the meeting point knows a registration now, and the ID it gave. A meeting point that forgot it
// (a restart) gets the same keys and salt again from the listener, so the code stays; the ID normally does.
class RegistrationStatus {
 public:
  explicit RegistrationStatus(std::string id) : id_(std::move(id)) {}
  std::string id() const;
  bool registered() const;
  void lost();
  void registered_again(std::string id);

 private:
  mutable std::mutex mutex_;  // held only inside each method
  std::string id_;            // as the meeting point last returned it
  bool registered_ = true;
};

// What a successful start keeps, shared with its listener.
struct HostRegistration {
  std::string code;  // the 8-digit session code of this registration's keys and salt
  std::shared_ptr<remote::MeetingPoint> client;
  Salt salt{};       // kept to register the same code again
  std::shared_ptr<RegistrationStatus> status;
};

struct HostInfo {
  std::string id;    // display form: groups of three digits
  std::string code;  // display form: two groups of four digits
  bool screen_allowed = true;
  bool input_allowed = true;
};

HostInfo host_info(const HostRegistration& registration);
std::string write_host_info(const HostInfo& info);

// Tells the page whether this computer is reachable: {"host": HostInfo, "error": ""} once hosting comes
// back by itself, {"host": null, "error": text} when it is lost or a start failed with nothing hosted. The
// text is empty while nothing failed yet.
inline constexpr const char* kHostingEvent = "remote-hosting";
void emit_hosting(remote_host::AppPort& app, const std::optional<HostInfo>& host, std::string_view error);

// Values the application may change: tests choose the data folder and shorten the timings.
struct HostOptions {
  // Where the identity file lives, or why there is no such folder.
  Result<std::filesystem::path, std::string> data_dir = default_local_data_dir();
  // After a failed poll the listener waits this long: a failing meeting point is not hammered. The same
  // pause lies between tries to register again, and between starts of hosting retried after a failure.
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
  // Ends the retries of a failed start and waits for them: they use this state.
  ~RemoteState();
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
  // Starts of hosting that reached the meeting point or failed, counted under the start lock.
  std::uint64_t starts_tried() const { return starts_tried_; }
  void count_start() { ++starts_tried_; }

  // Runs `retry` (a loop of starts) unless one runs already; the one running then goes on past its next
  // success instead of ending.
  void keep_trying(runtime::Task<void> retry);
  // Asked by the retry loop once hosting is back: true when it may end, false when a start failed since.
  bool retry_may_end();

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
  std::atomic<std::uint64_t> starts_tried_{0};
  std::mutex retry_mutex_;  // guards the three below only; held around a spawn, which only posts the task
  bool retry_running_ = false;
  bool retry_again_ = false;
  runtime::TaskHandle retry_;
};

// The meeting point's address: DOVRA_REMOTE_SERVER exactly as set when it is valid UTF-8 and not blank,
// otherwise the built-in one. Trimming and the scheme test are the client's.
std::string server_address();

// The fixed no-connection text when the text speaks of the network (any case), else the text unchanged.
std::string connection_error_text(std::string_view text);

// Registers this computer unless it already is (then the same ID and code come back without a request;
// while the meeting point has forgotten the registration, the no-connection text). Starts never overlap.
// A failed start stores nothing, and when nothing is hosted it is tried again every poll_retry until
// hosting is back, whoever started it. The listener it starts reports requests to `app`.
runtime::Task<Result<HostInfo, std::string>> start_hosting(std::shared_ptr<remote_host::AppPort> app, RemoteState& state);

// Stops the listener, lets the registration go and forgets every pending request.
void stop_hosting(RemoteState& state);

}  // namespace dovra::app
