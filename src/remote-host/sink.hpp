// The session's link back to the application: session events (chat lines, file results and progress,
// restart requests) turned into events of the user interface, the shared state of outgoing files, and
// the one way a control message goes to the viewer.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include "remote-host/ports.hpp"
#include "remote-proto/control.hpp"
#include "sync-proto/secret.hpp"

namespace dovra::remote_host {

class SessionHost;

inline constexpr const char* kChatEvent = "remote-chat";
inline constexpr const char* kFileEvent = "remote-file";
// Ids of files this computer sends have the highest bit set; the viewer's own files use ids below it.
inline constexpr std::uint32_t kFirstOutgoingFileId = 2147483648U;

namespace event {
struct Chat {
  std::string text;
};
struct FileSaved {
  std::string name;
  std::filesystem::path path;
};
struct FileFailed {
  std::string name;
  std::string error;
};
struct FileProgress {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t sent = 0;
  std::uint64_t size = 0;
  bool done = false;
  std::string error;
};
struct Restart {
  sync_proto::SecretString password;
};
}  // namespace event

using SessionEvent = std::variant<event::Chat, event::FileSaved, event::FileFailed, event::FileProgress, event::Restart>;

class SessionSink {
 public:
  explicit SessionSink(std::function<void(SessionEvent)> callback) : callback_(std::move(callback)) {}

  // Runs the callback on the caller's thread.
  void report(SessionEvent event) const { callback_(std::move(event)); }
  std::uint32_t next_outgoing_file_id() { return next_outgoing_.fetch_add(1); }
  void cancel_outgoing_file(std::uint32_t id);
  // True, and the id forgotten, when the viewer cancelled that file.
  bool take_cancelled(std::uint32_t id);

 private:
  std::function<void(SessionEvent)> callback_;
  std::mutex mutex_;  // guards cancelled_ only
  std::set<std::uint32_t> cancelled_;
  std::atomic<std::uint32_t> next_outgoing_{kFirstOutgoingFileId};
};

// The callback holds the host weakly: the host's slot holds the sink.
std::shared_ptr<SessionSink> new_session_sink(const std::shared_ptr<SessionHost>& host);
void forward_session_event(SessionHost& host, SessionEvent event);
// The payload of an event as the user interface receives it: its name and compact JSON with sorted keys;
// no name for an event that is not shown (restart).
struct EventPayload {
  std::string name;
  std::string json;
};
std::optional<EventPayload> session_event_payload(const SessionEvent& event);

// Sends one control message and waits until the channel took it; a failure is ignored.
runtime::Task<void> send_output(SessionChannel& peer, const remote_proto::Output& output);

}  // namespace dovra::remote_host
