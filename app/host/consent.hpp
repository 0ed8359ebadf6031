// The person's answer to a connection request (decline, refuse when too old or busy, or accept and
// connect the viewer), the start of a session, the context sessions run with, and the session commands
// of the user interface.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
// The context of this application's sessions: they report to `app`, show `desktop`, keep `clipboard` in
// step (none: no clipboard sync), live in the state's session slot and build their heartbeat's client from
// the state's data folder and client options.
std::shared_ptr<remote_host::SessionContext> session_context(
    std::shared_ptr<remote_host::AppPort> app, const RemoteState& state, std::shared_ptr<remote_host::Desktop> desktop,
    std::shared_ptr<remote_host::Clipboard> clipboard = nullptr);

// The person's decision on request `request_id`: "decline", "control", or anything else for view-only.
// Nothing on success, else the text the page shows.
runtime::Task<Result<void, std::string>> answer(std::shared_ptr<remote_host::SessionContext> context,
                                                RemoteState& state, std::string request_id, std::string decision);

// Fills the session slot and starts the heartbeat (with a session id) and the session task. False, and
// nothing started, when a session already holds the slot.
bool start_session(const std::shared_ptr<remote_host::SessionContext>& context,
                   std::shared_ptr<remote_host::SessionChannel> peer, std::shared_ptr<remote_host::VideoOut> video,
                   std::string name, bool control, const std::string& session_id);

// {"name", "control"} of the running session, or "null".
std::string session_info(const remote_host::SessionSlot& slot);
// Sends one chat line to the viewer.
runtime::Task<Result<void, std::string>> session_chat(std::shared_ptr<remote_host::SessionSlot> slot, std::string text);

}  // namespace dovra::app
