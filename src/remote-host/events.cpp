// The payload writers of the host's events.
#include "remote-host/events.hpp"

#include <nlohmann/json.hpp>

namespace dovra::remote_host {
namespace {

// Invalid UTF-8 in a name or text from the viewer becomes U+FFFD rather than failing the event.
template <class Json>
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// std::map-backed json sorts its keys by byte order, which is the order these payloads are written in.
struct PayloadOf {
  std::optional<EventPayload> operator()(const event::Chat& e) const {
    return EventPayload{kChatEvent, compact(nlohmann::json{{"from", "them"}, {"text", e.text}})};
  }
  std::optional<EventPayload> operator()(const event::FileSaved& e) const {
    return EventPayload{kFileEvent, compact(nlohmann::json{
                                        {"dir", "in"}, {"done", true}, {"name", e.name}, {"path", e.path.string()}})};
  }
  std::optional<EventPayload> operator()(const event::FileFailed& e) const {
    return EventPayload{kFileEvent, compact(nlohmann::json{
                                        {"dir", "in"}, {"done", true}, {"error", e.error}, {"name", e.name}})};
  }
  std::optional<EventPayload> operator()(const event::FileProgress& e) const {
    return EventPayload{kFileEvent, compact(nlohmann::json{{"dir", "out"},
                                                           {"done", e.done},
                                                           {"error", e.error},
                                                           {"id", e.id},
                                                           {"name", e.name},
                                                           {"sent", e.sent},
                                                           {"size", e.size}})};
  }
  std::optional<EventPayload> operator()(const event::Restart&) const { return std::nullopt; }
};

}  // namespace

std::string write_remote_request(const RemoteRequest& request) {
  nlohmann::ordered_json value;
  value["request_id"] = request.request_id;
  value["name"] = request.name;
  value["waited_ms"] = request.waited_ms;
  if (request.replaces) value["replaces"] = *request.replaces;
  return compact(value);
}

std::string write_request_gone(const RequestGone& gone) {
  nlohmann::ordered_json value;
  value["request_id"] = gone.request_id;
  return compact(value);
}

std::string write_request_on_screen(const RequestOnScreen& dialog) {
  nlohmann::ordered_json value;
  value["seq"] = dialog.seq;
  value["on_screen"] = nullptr;
  if (dialog.on_screen) {
    nlohmann::ordered_json& shown = value["on_screen"];
    shown["request_id"] = dialog.on_screen->request_id;
    shown["name"] = dialog.on_screen->name;
    shown["turn"] = dialog.on_screen->turn;
    shown["left_ms"] = dialog.on_screen->left_ms;
  }
  return compact(value);
}

std::string write_session_status(const SessionStatus& status) {
  nlohmann::ordered_json value;
  value["active"] = status.active;
  value["name"] = status.name;
  value["control"] = status.control;
  value["reason"] = status.reason;
  value["here"] = status.here;
  return compact(value);
}

void emit_remote_request(AppPort& app, const RemoteRequest& request) {
  app.emit(kRemoteRequestEvent, write_remote_request(request));
}

void emit_request_gone(AppPort& app, const RequestGone& gone) { app.emit(kRequestGoneEvent, write_request_gone(gone)); }

void emit_request_on_screen(AppPort& app, const RequestOnScreen& dialog) {
  app.emit(kRequestOnScreenEvent, write_request_on_screen(dialog));
}

void emit_session_status(AppPort& app, const SessionStatus& status) {
  app.emit(kSessionEvent, write_session_status(status));
}

std::optional<EventPayload> session_event_payload(const SessionEvent& event) { return std::visit(PayloadOf{}, event); }

}  // namespace dovra::remote_host
