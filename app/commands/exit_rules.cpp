// The exit rule over the session slot. end_session takes the session out under the slot's lock, so a
// session ends once even when a close and an exit request meet.
#include "app/commands/exit_rules.hpp"

namespace dovra::app::commands {

Exit on_exit_request(remote_host::SessionContext& sessions) {
  if (!remote_host::session_active(sessions)) return Exit::Now;
  remote_host::end_session(sessions, kClosedReason, true);
  return Exit::AfterNotice;
}

}  // namespace dovra::app::commands
