// The consent answer, the start of a session and the session commands.
#include "app/host/consent.hpp"

#include <nlohmann/json.hpp>

#include "app/host/identity_file.hpp"
#include "app/host/listener.hpp"
#include "remote-host/events.hpp"
#include "remote-host/heartbeat.hpp"
#include "remote-host/session.hpp"
#include "remote-host/sink.hpp"
#include "remote-proto/folder.hpp"
#include "remote/peer.hpp"
#include "remote/refusal.hpp"

namespace dovra::app {
namespace {

runtime::Task<Result<void, std::string>> refuse(RemoteState& state, std::shared_ptr<remote::MeetingPoint> client,
                                                const remote::PendingRequest& request, std::string reason) {
  auto refused = co_await remote::refuse_offer(state.runtime(), std::move(client), request, "", std::move(reason));
  if (!refused) co_return fail(remote::remote_error_text(refused.error()));
  co_return Result<void, std::string>{};
}

// A viewer that connected while another session took the slot: it hears why, then the line closes.
void turn_away(remote_host::SessionContext& context, const std::shared_ptr<remote_host::SessionChannel>& peer) {
  const std::string bye = remote_proto::write_output(remote_proto::output::Bye{remote_proto::kRefusalBusyReason});
  context.runtime.spawn(remote_host::deliver_bye(peer, remote_host::Bytes(bye.begin(), bye.end())));
}

}  // namespace

std::shared_ptr<remote_host::SessionContext> session_context(std::shared_ptr<remote_host::AppPort> app,
                                                             const RemoteState& state,
                                                             std::shared_ptr<remote_host::Desktop> desktop,
                                                             std::shared_ptr<remote_host::Clipboard> clipboard) {
  auto new_client = [data_dir = state.options().data_dir,
                     options = state.options().client]() -> Result<std::shared_ptr<remote::MeetingPoint>, std::string> {
    auto identity = load_or_create_identity(data_dir);
    if (!identity) return fail(identity.error());
    auto client = remote::MeetingPoint::create(server_address(), std::move(*identity), options);
    if (!client) return fail(remote::remote_error_text(client.error()));
    return std::move(*client);
  };
  auto downloads = []() -> std::shared_ptr<remote_proto::ReceiveFolder> {
    auto folder = remote_proto::downloads_dir();
    if (!folder) return nullptr;
    return remote_proto::open_receive_folder(std::move(*folder));
  };
  return std::make_shared<remote_host::SessionContext>(remote_host::SessionContext{
      std::move(app), state.runtime(), std::move(desktop), state.sessions(), std::move(new_client),
      std::move(downloads), std::move(clipboard)});
}

runtime::Task<Result<void, std::string>> answer(std::shared_ptr<remote_host::SessionContext> context,
                                                RemoteState& state, std::string request_id, std::string decision) {
  auto request = state.pending()->take(request_id);
  // The next request, if any, comes on screen at this answer: the page hears which.
  tell_dialog(*context->app, *state.pending());
  if (!request) co_return fail(std::string(kNotWaitingText));
  auto hosting = state.hosting();
  if (!hosting) co_return fail(std::string(kNotRegisteredText));
  const auto registration = std::move(hosting->registration);
  if (decision == "decline") {
    auto declined = co_await refuse(state, registration->client, *request, remote_proto::kRefusalDeclinedReason);
    co_return declined;
  }
  if (request_expired(*request, std::chrono::steady_clock::now())) co_return fail(std::string(kTooOldText));
  if (context->slot->active()) {
    auto busy = co_await refuse(state, registration->client, *request, remote_proto::kRefusalBusyReason);
    co_return busy;
  }
  const bool control = decision == "control";
  std::string name = request->name;
  std::string session_id = request->offer.session;
  auto accepting = remote::accept_offer(state.runtime(), remote::default_peer_config(), registration->client,
                                        std::move(*request), 0);
  auto accepted = co_await std::move(accepting);
  if (!accepted) co_return fail(remote::remote_error_text(accepted.error()));
  auto peer = remote_host::peer_channel(std::move(accepted->peer));
  if (!start_session(context, peer, remote_host::track_video(std::move(accepted->video)), std::move(name), control,
                     session_id)) {
    turn_away(*context, peer);
  }
  co_return Result<void, std::string>{};
}

bool start_session(const std::shared_ptr<remote_host::SessionContext>& context,
                   std::shared_ptr<remote_host::SessionChannel> peer, std::shared_ptr<remote_host::VideoOut> video,
                   std::string name, bool control, const std::string& session_id) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto sink = remote_host::new_session_sink(context->app);
  if (!context->slot->fill(remote_host::ActiveSession{name, stop, peer, sink, control})) return false;
  if (!session_id.empty()) context->runtime.spawn(remote_host::session_heartbeat(context, session_id, stop));
  remote_host::emit_session_status(*context->app, remote_host::SessionStatus{true, name, control, "", false});
  context->app->set_session_bar(true);
  context->runtime.spawn(remote_host::run_session(
      remote_host::SessionArgs{context, std::move(sink), std::move(peer), std::move(video), std::move(stop), control}));
  return true;
}

std::string session_info(const remote_host::SessionSlot& slot) {
  auto view = slot.view();
  if (!view) return "null";
  nlohmann::ordered_json value;
  value["name"] = view->name;
  value["control"] = view->control;
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

runtime::Task<Result<void, std::string>> session_chat(std::shared_ptr<remote_host::SessionSlot> slot, std::string text) {
  auto view = slot->view();
  if (!view) co_return fail(std::string(kNoSessionText));
  auto line = remote_host::chat_line(text);
  if (!line) co_return fail(std::string(kBadChatText));
  const std::string message = remote_proto::write_output(remote_proto::output::Chat{std::move(*line)});
  const remote_host::Bytes bytes(message.begin(), message.end());
  auto sent = co_await view->peer->send(bytes);
  if (!sent) co_return fail(remote::remote_error_text(sent.error()));
  co_return Result<void, std::string>{};
}

}  // namespace dovra::app
