// What closing the application does during a session: the viewer is told first, and the program goes
// half a second later. Shared by the window application and the headless host.
#pragma once

#include <chrono>

#include "remote-host/slot.hpp"

namespace dovra::app::commands {

inline constexpr const char* kClosedReason = "the person at the other computer closed Dovra Remote";
// Room for the session's "bye", which leaves at once; the connection closes 300 ms after it.
inline constexpr auto kExitNoticeDelay = std::chrono::milliseconds(500);

enum class Exit { Now, AfterNotice };

// A close of the main window or an exit request without a code: ends a running session with the closing
// reason and says to exit after the notice; without a session, to exit at once.
Exit on_exit_request(remote_host::SessionContext& sessions);

}  // namespace dovra::app::commands
