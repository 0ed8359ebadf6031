// Showing session events, the outgoing-file state and the sending of control messages.
#include "remote-host/sink.hpp"

#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

namespace dovra::remote_host {

using namespace asio::experimental::awaitable_operators;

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
  // Subscribed before the first look, so that an acknowledgement between the look and the wait counts.
  std::optional<runtime::WatchReceiver<std::uint64_t>> acks = peer.acknowledgements();
  for (;;) {
    const std::uint64_t buffered = co_await peer.buffered_amount();
    const std::optional<std::uint64_t> unacknowledged = peer.unacknowledged();
    if ((buffered <= kChannelBacklogBytes && unacknowledged.value_or(0) <= kUnacknowledgedBytes) ||
        (give_up && give_up()))
      co_return;
    // Without a count to go by, the backlog is looked at again shortly, as it has no signal of its own.
    if (!acks || !unacknowledged) {
      co_await runtime::sleep_for(kChannelBacklogPause);
      continue;
    }
    auto woken = co_await (acks->changed() || runtime::sleep_for(kAcknowledgementWait));
    // Nobody counts acknowledgements any more: the channel's own backlog is all that is left to ask.
    if (woken.index() == 0 && !std::get<0>(woken)) acks.reset();
  }
}

}  // namespace dovra::remote_host
