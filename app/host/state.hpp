// RemoteState, the host state the application keeps for its whole run, and the start of hosting: the
// identity, the meeting-point client, the registration, the session code and the request listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/host/app_handle.hpp"
#include "remote-host/slot.hpp"
#include "remote/pending.hpp"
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

// Offers waiting for the person's answer, by request id. Shared with the listener task, which may outlive
// a registration by one wait.
struct PendingRequests {
  std::mutex mutex;
  std::map<std::string, remote::PendingRequest> requests;
};

// Values the tests shorten; the application uses the defaults.
struct HostOptions {
  // After a failed poll the listener waits this long: a failing meeting point is not hammered.
  std::chrono::steady_clock::duration poll_retry = std::chrono::seconds(5);
  // How long the meeting point may hold an inbox poll; inside the client's 40 s call limit.
  std::uint64_t inbox_wait = 25;
  remote::MeetingPointOptions client;
};

// Lock order: the slot mutexes are never held together, across a wait, or while calling out; the start
// lock is held for a whole start of hosting and taken by nothing else.
class RemoteState {
 public:
  // Must be destroyed before `rt`: the listener's handle belongs to it.
  explicit RemoteState(runtime::Runtime& rt, HostOptions options = {})
      : runtime_(rt), options_(std::move(options)) {}
  RemoteState(const RemoteState&) = delete;
  RemoteState& operator=(const RemoteState&) = delete;

  runtime::Runtime& runtime() const { return runtime_; }
  const HostOptions& options() const { return options_; }

  // The registration and its listener, when hosting.
  struct Hosting {
    std::shared_ptr<const HostRegistration> registration;
    runtime::TaskHandle listener;
  };
  std::mutex hosting_mutex;
  std::optional<Hosting> hosting;

  std::shared_ptr<PendingRequests> pending = std::make_shared<PendingRequests>();

  runtime::AsyncMutex start_lock;

  // The running session; shared with the session's own tasks, which may outlive this state by a wait.
  std::shared_ptr<remote_host::SessionSlot> sessions = std::make_shared<remote_host::SessionSlot>();

 private:
  runtime::Runtime& runtime_;
  HostOptions options_;
};

// The meeting point's address: DOVRA_REMOTE_SERVER exactly as set when it is valid UTF-8 and not blank,
// otherwise the built-in one. Trimming and the scheme test are the client's.
std::string server_address();

// The fixed no-connection text when the text speaks of the network (any case), else the text unchanged.
std::string connection_error_text(std::string_view text);

// Registers this computer unless it already is (then the same ID and code come back without a request).
// Starts never overlap. A failed start stores nothing.
runtime::Task<Result<HostInfo, std::string>> start_hosting(std::shared_ptr<AppHandle> app, RemoteState& state);

// Stops the listener, lets the registration go and forgets every pending request.
void stop_hosting(RemoteState& state);

}  // namespace dovra::app
