// The events the host reports to the user interface, in one place: each event's name, its payload and the
// writer of that payload. The key orders are the page's contract: "remote-request", "remote-request-gone",
// "remote-request-on-screen" and "remote-session" keep their members' declared order, "remote-chat" and
// "remote-file" are written with sorted keys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "remote-host/app_port.hpp"
#include "sync-proto/secret.hpp"

namespace dovra::remote_host {

inline constexpr const char* kRemoteRequestEvent = "remote-request";
inline constexpr const char* kRequestGoneEvent = "remote-request-gone";
inline constexpr const char* kRequestOnScreenEvent = "remote-request-on-screen";
inline constexpr const char* kSessionEvent = "remote-session";
inline constexpr const char* kChatEvent = "remote-chat";
inline constexpr const char* kFileEvent = "remote-file";

// "remote-request": an offer waits for the person's answer under this id, and has waited `waited_ms` since
// its sender's first offer, on this side's clock: the page ages it by that, not by when it heard of it (the
// rule is in app/host/pending.hpp). When it is its sender's newer offer for a request still in the dialog,
// `replaces` names that request (written only then; the id stays the same) and the page keeps it in its
// place, showing the newer offer's name.
struct RemoteRequest {
  std::string request_id;
  std::string name;
  std::optional<std::string> replaces;
  std::int64_t waited_ms = 0;
};

// "remote-request-gone": the request under this id no longer waits (another sender's offer displaced it
// when every place was taken, or its own sender's newer offer came after it left the dialog), so the page
// stops offering it.
struct RequestGone {
  std::string request_id;
};

// "remote-request-on-screen": which request the consent dialog shows, as this side alone decides it (the
// rule is in app/host/pending.hpp); the page shows exactly that one. `seq` grows with every change of what
// the dialog shows, so that the page keeps the newest word whatever order words reach it in. `turn` counts
// the requests that came on screen, and stays while its sender's newer offer renames the one on screen, so
// that the page knows an answer it gave from a newer request. `left_ms`: how long until it leaves by age,
// counted when the payload is written.
struct RequestOnScreen {
  struct Shown {
    std::string request_id;
    std::string name;
    std::uint64_t turn = 0;
    std::int64_t left_ms = 0;
  };
  std::uint64_t seq = 0;
  std::optional<Shown> on_screen;
};

// "remote-session": a session started (active, with the requester's name and control flag) or ended (with
// why, and whether the person at this computer ended it).
struct SessionStatus {
  bool active = false;
  std::string name;
  bool control = false;
  std::string reason;
  bool here = false;
};

std::string write_remote_request(const RemoteRequest& request);
std::string write_request_gone(const RequestGone& gone);
std::string write_request_on_screen(const RequestOnScreen& dialog);
std::string write_session_status(const SessionStatus& status);

void emit_remote_request(AppPort& app, const RemoteRequest& request);
void emit_request_gone(AppPort& app, const RequestGone& gone);
void emit_request_on_screen(AppPort& app, const RequestOnScreen& dialog);
void emit_session_status(AppPort& app, const SessionStatus& status);

// What a running session reports through its sink.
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
// Not shown: the password is wiped and dropped.
struct Restart {
  sync_proto::SecretString password;
};
}  // namespace event

using SessionEvent = std::variant<event::Chat, event::FileSaved, event::FileFailed, event::FileProgress, event::Restart>;

// A session event as the user interface receives it: "remote-chat" or "remote-file" and compact JSON with
// sorted keys; nothing for an event that is not shown (restart).
struct EventPayload {
  std::string name;
  std::string json;
};
std::optional<EventPayload> session_event_payload(const SessionEvent& event);

}  // namespace dovra::remote_host
