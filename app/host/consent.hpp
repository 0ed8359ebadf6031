// The person's answer to a connection request (decline, refuse when too old or busy, or accept and
// connect the viewer), the start of a session, the session's view of the application, and the session
// commands of the user interface.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/host/app_handle.hpp"
#include "app/host/state.hpp"
#include "remote-host/ports.hpp"
#include "remote-host/slot.hpp"

namespace dovra::app {

inline constexpr const char* kNotWaitingText = "That request is no longer waiting.";
inline constexpr const char* kNotRegisteredText = "Dovra Remote is not connected to the server.";
inline constexpr const char* kTooOldText = "That request waited too long. Ask them to connect again.";
inline constexpr const char* kEndedHereReason = "the person at the other computer ended the session";
inline constexpr const char* kNoSessionText = "No session is running.";
inline constexpr const char* kBadChatText = "a chat line is empty or too long";
// The consent dialog gives up at 110 s; a few seconds more cover a person who clicked just then, and the
// viewer still waits for an answer at that age.
inline constexpr std::int64_t kOldestAnswerSeconds = 114;

// The application as a session sees it: its windows through the AppHandle, the session slot of the
// state, and a desktop. Holds no reference to the state itself, so the session's tasks may outlive it.
class AppSessionHost final : public remote_host::SessionHost {
 public:
  AppSessionHost(std::shared_ptr<AppHandle> app, RemoteState& state, std::shared_ptr<remote_host::Desktop> desktop)
      : app_(std::move(app)), slot_(state.sessions), runtime_(state.runtime()), client_options_(state.options().client),
        desktop_(std::move(desktop)) {}

  void emit(std::string_view event, std::string payload_json) override { app_->emit(event, std::move(payload_json)); }
  void show_main_window() override { app_->show_main_window(); }
  void set_session_bar(bool open) override { app_->set_session_bar(open); }
  remote_host::SessionSlot& session_slot() override { return *slot_; }
  runtime::Runtime& runtime() override { return runtime_; }
  remote_host::Desktop& desktop() override { return *desktop_; }
  Result<std::shared_ptr<remote::MeetingPoint>, std::string> new_client() override;

 private:
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<remote_host::SessionSlot> slot_;
  runtime::Runtime& runtime_;
  remote::MeetingPointOptions client_options_;
  std::shared_ptr<remote_host::Desktop> desktop_;
};

// The person's decision on request `request_id`: "decline", "control", or anything else for view-only.
// Nothing on success, else the text the page shows.
runtime::Task<Result<void, std::string>> answer(std::shared_ptr<remote_host::SessionHost> host, RemoteState& state,
                                                std::string request_id, std::string decision);

// Fills the session slot and starts the heartbeat (with a session id) and the session task. False, and
// nothing started, when a session already holds the slot.
bool start_session(const std::shared_ptr<remote_host::SessionHost>& host,
                   std::shared_ptr<remote_host::SessionChannel> peer, std::shared_ptr<remote_host::VideoOut> video,
                   std::string name, bool control, const std::string& session_id);

// {"name", "control"} of the running session, or "null".
std::string session_info(remote_host::SessionHost& host);
// Sends one chat line to the viewer.
runtime::Task<Result<void, std::string>> session_chat(std::shared_ptr<remote_host::SessionHost> host, std::string text);

}  // namespace dovra::app
