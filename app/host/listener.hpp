// The request listener: one task per registration that long-polls the inbox and turns each offer into a
// pending request and a "remote-request" event, refusing offers that ask for unattended access.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/host/app_handle.hpp"
#include "app/host/state.hpp"
#include "remote/errors.hpp"
#include "remote/pending.hpp"
#include "remote/signal.hpp"
#include "runtime/runtime.hpp"

namespace dovra::app {

// A request this old (whole seconds) is dropped when the next one arrives: the consent dialog has
// dropped it at 110 s, and answering refuses it from 115 s.
inline constexpr std::int64_t kPendingLimitSeconds = 115;
inline constexpr const char* kRemoteRequestEvent = "remote-request";

struct RemoteRequest {
  std::string request_id;
  std::string name;
};

std::string write_remote_request(const RemoteRequest& request);

// Removes every request whose age is kPendingLimitSeconds or more. The caller holds the map's lock.
void prune_pending(std::map<std::string, remote::PendingRequest>& pending, std::chrono::steady_clock::time_point now);

// One long poll with the listener's wait; runs on the blocking pool.
Result<std::vector<remote::OpenedMessage>, remote::RemoteError> blocking_poll_inbox(
    const std::shared_ptr<remote::MeetingPoint>& client, std::uint64_t wait);

// What the listener takes from RemoteState; the state itself may go before the task has noticed its abort.
struct ListenerContext {
  runtime::Runtime* rt;
  std::shared_ptr<PendingRequests> pending;
  std::chrono::steady_clock::duration poll_retry;
  std::uint64_t inbox_wait;
};

// Never returns by itself; ends when aborted through its handle.
runtime::Task<void> listen_for_requests(std::shared_ptr<AppHandle> app,
                                        std::shared_ptr<const HostRegistration> registration, ListenerContext context);

}  // namespace dovra::app
