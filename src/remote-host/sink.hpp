// The session's link back to the application: what the session reports (chat lines, file results and
// progress, restart requests) shown in the user interface, the shared state of outgoing files, and the
// one way a control message goes to the viewer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "remote-host/app_port.hpp"
#include "remote-host/events.hpp"
#include "remote-host/ports.hpp"
#include "remote-proto/control.hpp"

namespace dovra::remote_host {

// Ids of files this computer sends have the highest bit set; the viewer's own files use ids below it.
inline constexpr std::uint32_t kFirstOutgoingFileId = 2147483648U;
// A chat line raises the main window at most this often: a viewer who writes many lines must not keep
// pulling the window in front of the person's work. Every line is still shown.
inline constexpr auto kChatRaiseInterval = std::chrono::seconds(1);

// One per session, shared by the session slot, the session task and every file-sending task.
class SessionSink {
 public:
  explicit SessionSink(std::shared_ptr<AppPort> app) : app_(std::move(app)) {}

  // Shows the event on the caller's thread: a chat line raises the main window first (see
  // kChatRaiseInterval), then goes out as "remote-chat"; file events go out as "remote-file"; a restart's
  // password is wiped and nothing is shown.
  void report(SessionEvent event) { report(std::move(event), std::chrono::steady_clock::now()); }
  void report(SessionEvent event, std::chrono::steady_clock::time_point now);

  std::uint32_t next_outgoing_file_id() { return next_outgoing_.fetch_add(1); }
  void cancel_outgoing_file(std::uint32_t id);
  // True, and the id forgotten, when the viewer cancelled that file.
  bool take_cancelled(std::uint32_t id);

 private:
  // True when a chat line arriving at `now` may raise the window, which then counts as raised.
  bool may_raise_for_chat(std::chrono::steady_clock::time_point now);

  std::shared_ptr<AppPort> app_;
  std::mutex mutex_;  // guards cancelled_ and last_chat_raise_, never held while reporting
  std::set<std::uint32_t> cancelled_;
  std::optional<std::chrono::steady_clock::time_point> last_chat_raise_;
  std::atomic<std::uint32_t> next_outgoing_{kFirstOutgoingFileId};
};

std::shared_ptr<SessionSink> new_session_sink(std::shared_ptr<AppPort> app);

// Sends one control message and waits until the channel took it; a failure is ignored.
runtime::Task<void> send_output(SessionChannel& peer, const remote_proto::Output& output);

// Large transfers (file pieces, clipboard pictures) go out only while the channel holds at most this much
// unsent: enough to keep a fast link busy, little enough that they neither fill memory nor hold back the
// session's other messages.
inline constexpr std::uint64_t kChannelBacklogBytes = 1048576;
inline constexpr auto kChannelBacklogPause = std::chrono::milliseconds(15);
// Where the viewer's acknowledgements can be seen, large transfers also keep what it has not acknowledged
// at most this high. GStreamer's SCTP encoder sleeps a fixed 100 ms whenever its SCTP stack refuses a
// message, whatever the link could carry meanwhile, and that stack refuses once 512 chunks wait in its
// send queue (sent and not acknowledged, or cut up and not sent): at 1,184 bytes of data per chunk in
// webrtcbin's 1,200-byte packets, about 590 KiB. The room left above this bound takes one piece from each
// of three senders at once, the session's small messages among them.
inline constexpr std::uint64_t kUnacknowledgedBytes = 448 * 1024;
// While waiting on acknowledgements, how often the wait looks whether it still matters; acknowledgements
// themselves end it sooner.
inline constexpr auto kAcknowledgementWait = std::chrono::milliseconds(100);

// Waits until the channel's unsent bytes are down to the backlog and what the viewer has not acknowledged
// is down to its bound (woken by each acknowledgement), or `give_up` says the wait no longer matters; a
// channel that cannot say counts as empty, and one whose count is unknown (see `unacknowledged`) is
// paced on its backlog alone.
runtime::Task<void> wait_for_room(SessionChannel& peer, std::function<bool()> give_up = {});

}  // namespace dovra::remote_host
