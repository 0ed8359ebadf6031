// The one running session as the application holds it (the session slot), what a session needs from the
// application (SessionHost), and the end of a session, whoever ends it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "remote-host/ports.hpp"
#include "remote/signal.hpp"
#include "runtime/runtime.hpp"

namespace dovra::remote_host {

class SessionSink;
class SessionSlot;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr const char* kSessionEvent = "remote-session";

// The application as a session sees it. Every method may be called from any thread and never waits.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // Sends an event with its compact JSON payload to every window; failures are dropped.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  virtual void show_main_window() = 0;
  virtual void set_session_bar(bool open) = 0;
  virtual SessionSlot& session_slot() = 0;
  virtual runtime::Runtime& runtime() = 0;
  virtual Desktop& desktop() = 0;
  // A meeting-point client of the session's own, from the identity file and the meeting point's address.
  virtual Result<std::shared_ptr<remote::MeetingPoint>, std::string> new_client() = 0;
};

struct ActiveSession {
  std::string name;
  StopFlag stop;
  std::shared_ptr<SessionChannel> peer;
  std::shared_ptr<SessionSink> sink;
  bool control = false;
};

// What the commands read of a running session.
struct SessionView {
  std::string name;
  bool control = false;
  std::shared_ptr<SessionChannel> peer;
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

struct SessionStatus {
  bool active = false;
  std::string name;
  bool control = false;
  std::string reason;
  bool here = false;
};

std::string write_session_status(const SessionStatus& status);

// Ends the running session: empties the slot, sets its stop flag, closes the session bar, says "bye" to
// the viewer (then closes the connection 300 ms later) and emits "remote-session". Nothing when no
// session runs; so a second call for the same session does nothing.
void end_session(SessionHost& host, std::string_view reason, bool here);
// The same for the session with this stop flag only; nothing when the slot holds another session.
void end_own_session(SessionHost& host, const StopFlag& stop, std::string_view reason, bool here);
bool session_active(SessionHost& host);

// Sends the message, waits 300 ms, closes the channel and the connection; failures are ignored.
runtime::Task<void> deliver_bye(std::shared_ptr<SessionChannel> peer, Bytes message);

}  // namespace dovra::remote_host
