// The session slot and the end of a session.
#include "remote-host/slot.hpp"

#include <chrono>

#include "remote-host/events.hpp"

namespace dovra::remote_host {
namespace {

// Long enough for the "bye" to leave the send buffer before the channel closes on it.
constexpr auto kByeGrace = std::chrono::milliseconds(300);

void finish_session(SessionContext& context, std::optional<ActiveSession> taken, std::string_view reason, bool here) {
  if (!taken) return;
  taken->stop->store(true);
  context.app->set_session_bar(false);
  const std::string bye = remote_proto::write_output(remote_proto::output::Bye{std::string(reason)});
  context.runtime.spawn(deliver_bye(taken->peer, Bytes(bye.begin(), bye.end())));
  emit_session_status(*context.app, SessionStatus{false, "", false, std::string(reason), here});
}

}  // namespace

bool SessionSlot::fill(ActiveSession session) {
  std::lock_guard lock(mutex_);
  if (session_) return false;
  session_.emplace(std::move(session));
  return true;
}

std::optional<ActiveSession> SessionSlot::take() {
  std::optional<ActiveSession> taken;
  std::lock_guard lock(mutex_);
  taken.swap(session_);
  return taken;
}

std::optional<ActiveSession> SessionSlot::take_own(const StopFlag& stop) {
  std::optional<ActiveSession> taken;
  std::lock_guard lock(mutex_);
  if (session_ && session_->stop == stop) taken.swap(session_);
  return taken;
}

bool SessionSlot::active() const {
  std::lock_guard lock(mutex_);
  return session_.has_value();
}

std::optional<SessionView> SessionSlot::view() const {
  std::lock_guard lock(mutex_);
  if (!session_) return std::nullopt;
  return SessionView{session_->name, session_->control, session_->peer, session_->sink, session_->stop};
}

void end_session(SessionContext& context, std::string_view reason, bool here) {
  finish_session(context, context.slot->take(), reason, here);
}

void end_own_session(SessionContext& context, const StopFlag& stop, std::string_view reason, bool here) {
  finish_session(context, context.slot->take_own(stop), reason, here);
}

bool session_active(const SessionContext& context) { return context.slot->active(); }

runtime::Task<void> deliver_bye(std::shared_ptr<SessionChannel> peer, Bytes message) {
  auto sent = co_await peer->send(message);
  (void)sent;
  co_await runtime::sleep_for(kByeGrace);
  co_await peer->close();
}

}  // namespace dovra::remote_host
