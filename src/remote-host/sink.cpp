// Showing session events, the outgoing-file state and the sending of control messages.
#include "remote-host/sink.hpp"

namespace dovra::remote_host {

void SessionSink::report(SessionEvent event, std::chrono::steady_clock::time_point now) {
  if (auto* restart = std::get_if<event::Restart>(&event)) {
    restart->password.wipe();
    return;
  }
  if (std::holds_alternative<event::Chat>(event) && may_raise_for_chat(now)) app_->show_main_window();
  if (auto payload = session_event_payload(event)) app_->emit(payload->name, std::move(payload->json));
}

bool SessionSink::may_raise_for_chat(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (last_chat_raise_ && now - *last_chat_raise_ < kChatRaiseInterval) return false;
  last_chat_raise_ = now;
  return true;
}

void SessionSink::cancel_outgoing_file(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  cancelled_.insert(id);
}

bool SessionSink::take_cancelled(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  return cancelled_.erase(id) > 0;
}

std::shared_ptr<SessionSink> new_session_sink(std::shared_ptr<AppPort> app) {
  return std::make_shared<SessionSink>(std::move(app));
}

runtime::Task<void> send_output(SessionChannel& peer, const remote_proto::Output& output) {
  const std::string text = remote_proto::write_output(output);
  const Bytes bytes(text.begin(), text.end());
  auto sent = co_await peer.send(bytes);
  (void)sent;
}

runtime::Task<void> wait_for_room(SessionChannel& peer, std::function<bool()> give_up) {
  for (;;) {
    const std::uint64_t buffered = co_await peer.buffered_amount();
    if (buffered <= kChannelBacklogBytes || (give_up && give_up())) co_return;
    co_await runtime::sleep_for(kChannelBacklogPause);
  }
}

}  // namespace dovra::remote_host
