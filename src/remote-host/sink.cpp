// Session events to user-interface events, the outgoing-file state and the sending of control messages.
#include "remote-host/sink.hpp"

#include <nlohmann/json.hpp>

#include "remote-host/slot.hpp"

namespace dovra::remote_host {
namespace {

// std::map-backed json sorts its keys by byte order, which is the order the events are written in.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct PayloadOf {
  std::optional<EventPayload> operator()(const event::Chat& e) const {
    return EventPayload{kChatEvent, compact({{"from", "them"}, {"text", e.text}})};
  }
  std::optional<EventPayload> operator()(const event::FileSaved& e) const {
    return EventPayload{kFileEvent,
                        compact({{"dir", "in"}, {"done", true}, {"name", e.name}, {"path", e.path.string()}})};
  }
  std::optional<EventPayload> operator()(const event::FileFailed& e) const {
    return EventPayload{kFileEvent, compact({{"dir", "in"}, {"done", true}, {"error", e.error}, {"name", e.name}})};
  }
  std::optional<EventPayload> operator()(const event::FileProgress& e) const {
    return EventPayload{kFileEvent, compact({{"dir", "out"},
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

void SessionSink::cancel_outgoing_file(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  cancelled_.insert(id);
}

bool SessionSink::take_cancelled(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  return cancelled_.erase(id) > 0;
}

std::shared_ptr<SessionSink> new_session_sink(const std::shared_ptr<SessionHost>& host) {
  std::weak_ptr<SessionHost> weak = host;
  return std::make_shared<SessionSink>([weak](SessionEvent event) {
    if (auto strong = weak.lock()) forward_session_event(*strong, std::move(event));
  });
}

std::optional<EventPayload> session_event_payload(const SessionEvent& event) { return std::visit(PayloadOf{}, event); }

void forward_session_event(SessionHost& host, SessionEvent event) {
  if (auto* restart = std::get_if<event::Restart>(&event)) {
    restart->password.wipe();
    return;
  }
  if (std::holds_alternative<event::Chat>(event)) host.show_main_window();
  if (auto payload = session_event_payload(event)) host.emit(payload->name, std::move(payload->json));
}

runtime::Task<void> send_output(SessionChannel& peer, const remote_proto::Output& output) {
  const std::string text = remote_proto::write_output(output);
  const Bytes bytes(text.begin(), text.end());
  auto sent = co_await peer.send(bytes);
  (void)sent;
}

}  // namespace dovra::remote_host
