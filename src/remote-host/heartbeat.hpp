// The session heartbeat: tells the meeting point every minute that the session lives, ends the session
// when a beat reply says stop, and reports the end once when someone else ended it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "remote-host/slot.hpp"
#include "remote/replies.hpp"

namespace dovra::remote_host {

// The meeting point forgets a session it has not heard of for a few minutes; a beat a minute keeps it
// well inside that.
struct HeartbeatTiming {
  std::chrono::steady_clock::duration step = std::chrono::seconds(1);
  int steps = 60;
};

// The two meeting-point calls, each run on the blocking pool.
struct HeartbeatCalls {
  std::function<Result<remote::SessionBeatResp, remote::RemoteError>()> beat;
  std::function<Result<remote::SessionBeatResp, remote::RemoteError>()> end;
};

// Builds its own client through the context; when that fails the session goes on without a heartbeat.
runtime::Task<void> session_heartbeat(std::shared_ptr<SessionContext> context, std::string session_id, StopFlag stop);

// The heartbeat's loop over given calls.
runtime::Task<void> heartbeat_loop(std::shared_ptr<SessionContext> context, StopFlag stop, HeartbeatCalls calls,
                                   HeartbeatTiming timing = {});

}  // namespace dovra::remote_host
