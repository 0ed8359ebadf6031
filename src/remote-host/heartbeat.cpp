// The session heartbeat.
#include "remote-host/heartbeat.hpp"

#include "remote/blocking.hpp"

namespace dovra::remote_host {

// When the context cannot build a client, the task ends at once and the session runs without any
// beats or end report.
runtime::Task<void> session_heartbeat(std::shared_ptr<SessionContext> context, std::string session_id, StopFlag stop) {
  auto client = context->new_client();
  if (!client) co_return;
  std::shared_ptr<remote::MeetingPoint> mp = std::move(*client);
  // Both lambdas hold a copy of the shared client pointer and of the session id, so the client
  // stays alive as long as the loop keeps these calls.
  HeartbeatCalls calls{[mp, session_id] { return mp->session_beat(session_id, ""); },
                       [mp, session_id] { return mp->session_end(session_id); }};
  auto loop = heartbeat_loop(std::move(context), std::move(stop), std::move(calls));
  co_await std::move(loop);
}

runtime::Task<void> heartbeat_loop(std::shared_ptr<SessionContext> context, StopFlag stop, HeartbeatCalls calls,
                                   HeartbeatTiming timing) {
  for (;;) {
    // The wait between beats is cut into short sleeps so that a stop is seen within one step. With
    // the defaults, that is 60 steps of 1 s, one beat a minute, and a stop noticed within about a
    // second.
    for (int i = 0; i < timing.steps; ++i) {
      if (stop->load()) {
        // The end is reported once and its reply is ignored, since the task returns right after
        // it.
        auto reported = co_await remote::call_meeting_point(context->runtime, calls.end);
        (void)reported;
        co_return;
      }
      co_await runtime::sleep_for(timing.step);
    }
    auto beat = co_await remote::call_meeting_point(context->runtime, calls.beat);
    // A failed beat call does not end the session; only a reply that asks to stop does, and
    // otherwise the next minute starts.
    if (beat && beat->stop) {
      end_own_session(*context, stop, beat->reason, false);
      co_return;
    }
  }
}

}  // namespace dovra::remote_host
