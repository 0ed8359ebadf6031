// refuse_offer: sends a "refusal" for an offer to its sender through the meeting point, off the task
// threads.
#pragma once

#include <memory>
#include <string>

#include "remote/errors.hpp"
#include "remote/pending.hpp"
#include "remote/signal.hpp"
#include "runtime/runtime.hpp"

namespace dovra::remote {

// Works on its own copies of what it needs from the request (session and sender keys), so the caller may
// drop the request at once. The result is the send's, or "channel: {}" when the pool task failed.
runtime::Task<Result<void, RemoteError>> refuse_offer(runtime::Runtime& rt, std::shared_ptr<MeetingPoint> client,
                                                      const PendingRequest& request, std::string code,
                                                      std::string reason);

}  // namespace dovra::remote
