// The one running session as the application holds it (the session slot), what every session runs with
// (SessionContext), and the end of a session, whoever ends it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "remote-host/app_port.hpp"
#include "remote-host/ports.hpp"
#include "remote/signal.hpp"
#include "runtime/runtime.hpp"

namespace dovra::remote_proto {
class ReceiveFolder;
}  // namespace dovra::remote_proto

namespace dovra::remote_host {

class SessionSink;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct ActiveSession {
  std::string name;
  StopFlag stop;
  std::shared_ptr<SessionChannel> peer;
  std::shared_ptr<SessionSink> sink;
  bool control = false;
};

// What the commands read of a running session, and what they need to send files in it.
struct SessionView {
  std::string name;
  bool control = false;
  std::shared_ptr<SessionChannel> peer;
  std::shared_ptr<SessionSink> sink;
  StopFlag stop;
};

// At most one session. Every method is one short lock with no wait and no call out inside.
class SessionSlot {
 public:
  // Puts the session in when the slot is empty; false, and nothing changed, when one is already there.
  // The check and the fill are one step, so of two sessions started together only one gets in.
  bool fill(ActiveSession session);
  // Takes whatever session the slot holds.
  std::optional<ActiveSession> take();
  // Takes the session only when it is the one with this stop flag: a session's own late end leaves a
  // newer session alone.
  std::optional<ActiveSession> take_own(const StopFlag& stop);
  bool active() const;
  std::optional<SessionView> view() const;

 private:
  mutable std::mutex mutex_;
  std::optional<ActiveSession> session_;
};

// A meeting-point client of the session's own (for its heartbeat), from the identity file and the meeting
// point's address; or the text of why there is none.
using ClientMaker = std::function<Result<std::shared_ptr<remote::MeetingPoint>, std::string>()>;
// The folder received files go into, looked up afresh at every call; none when there is no such folder.
using DownloadsFinder = std::function<std::shared_ptr<remote_proto::ReceiveFolder>()>;

// What every session of the application runs with: the application it reports to, the runtime its tasks
// run on, the desktop it shows, its clipboard (none where the program has no display) and the slot it
// lives in. The application makes one and each session's tasks share it; they may outlive the
// application's host state by a wait, so this holds none of it but the slot.
struct SessionContext {
  std::shared_ptr<AppPort> app;
  runtime::Runtime& runtime;
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<SessionSlot> slot;
  ClientMaker new_client;
  // Empty where no file may be received.
  DownloadsFinder downloads;
  std::shared_ptr<Clipboard> clipboard;
};

// Ends the running session: empties the slot, sets its stop flag, closes the session bar, says "bye" to
// the viewer (then closes the connection 300 ms later) and emits "remote-session". Nothing when no
// session runs; so a second call for the same session does nothing.
void end_session(SessionContext& context, std::string_view reason, bool here);
// The same for the session with this stop flag only; nothing when the slot holds another session.
void end_own_session(SessionContext& context, const StopFlag& stop, std::string_view reason, bool here);
bool session_active(const SessionContext& context);

// Sends the message, waits 300 ms, closes the channel and the connection; failures are ignored.
runtime::Task<void> deliver_bye(std::shared_ptr<SessionChannel> peer, Bytes message);

}  // namespace dovra::remote_host
