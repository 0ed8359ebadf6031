// The request listener: one task per registration that long-polls the inbox and turns every offer into a
// pending request and a "remote-request" event ("remote-request-gone" for a request that gave way to it),
// refusing offers that ask for unattended access beside the polls; and beside it, the clock that tells the
// page when the request on screen leaves by age. Whoever changes the dialog tells the page what it now
// shows ("remote-request-on-screen") and brings the window forward when a request came on screen (the rule
// is the table in pending.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/host/state.hpp"
#include "remote-host/app_port.hpp"
#include "remote-host/events.hpp"
#include "remote/errors.hpp"
#include "remote/signal.hpp"
#include "runtime/runtime.hpp"

namespace dovra::app {

// One long poll with the listener's wait; runs on the blocking pool.
Result<std::vector<remote::OpenedMessage>, remote::RemoteError> blocking_poll_inbox(
    const std::shared_ptr<remote::MeetingPoint>& client, std::uint64_t wait);

// What the listener takes from RemoteState; the state itself may go before the task has noticed its abort.
struct ListenerContext {
  runtime::Runtime* runtime;
  std::shared_ptr<PendingRequests> pending;
  std::chrono::steady_clock::duration poll_retry;
  std::uint64_t inbox_wait;
  // The options of the registration's client; its refusals go through a client of their own made with them.
  remote::MeetingPointOptions client;
};

// The dialog's payload for the page, its time left counted from `now`.
remote_host::RequestOnScreen request_on_screen(const DialogNews& news, std::chrono::steady_clock::time_point now);

// Tells the page what the dialog shows when that changed since it was last told, bringing the window
// forward first when a request came on screen other than at an answer. Called by whoever changed it.
void tell_dialog(remote_host::AppPort& app, PendingRequests& pending,
                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Never returns by itself; ends when aborted through its handle.
runtime::Task<void> listen_for_requests(std::shared_ptr<remote_host::AppPort> app,
                                        std::shared_ptr<const HostRegistration> registration, ListenerContext context);

}  // namespace dovra::app
