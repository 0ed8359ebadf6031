// The consent answer, the start of a session and the session commands.
#include "app/host/consent.hpp"

#include <nlohmann/json.hpp>

#include "app/host/identity_file.hpp"
#include "remote-host/heartbeat.hpp"
#include "remote-host/session.hpp"
#include "remote-host/sink.hpp"
#include "remote/peer.hpp"
#include "remote/refusal.hpp"

namespace dovra::app {
namespace {

std::optional<remote::PendingRequest> take_pending(RemoteState& state, const std::string& request_id) {
  std::lock_guard lock(state.pending->mutex);
  auto found = state.pending->requests.find(request_id);
  if (found == state.pending->requests.end()) return std::nullopt;
  remote::PendingRequest request = std::move(found->second);
  state.pending->requests.erase(found);
  return request;
}

std::shared_ptr<const HostRegistration> registration_of(RemoteState& state) {
  std::lock_guard lock(state.hosting_mutex);
  if (!state.hosting) return nullptr;
  return state.hosting->registration;
}

runtime::Task<Result<void, std::string>> refuse(RemoteState& state, std::shared_ptr<remote::MeetingPoint> client,
                                                const remote::PendingRequest& request, std::string reason) {
  auto refused = co_await remote::refuse_offer(state.runtime(), std::move(client), request, "", std::move(reason));
  if (!refused) co_return fail(remote::remote_error_text(refused.error()));
  co_return Result<void, std::string>{};
}

// A viewer that connected while another session took the slot: it hears why, then the line closes.
void turn_away(remote_host::SessionHost& host, const std::shared_ptr<remote_host::SessionChannel>& peer) {
  const std::string bye = remote_proto::write_output(remote_proto::output::Bye{remote_proto::kRefusalBusyReason});
  host.runtime().spawn(remote_host::deliver_bye(peer, remote_host::Bytes(bye.begin(), bye.end())));
}

}  // namespace

Result<std::shared_ptr<remote::MeetingPoint>, std::string> AppSessionHost::new_client() {
  auto identity = load_or_create_identity(*app_);
  if (!identity) return fail(identity.error());
  auto client = remote::MeetingPoint::create(server_address(), std::move(*identity), client_options_);
  if (!client) return fail(remote::remote_error_text(client.error()));
  return std::move(*client);
}

runtime::Task<Result<void, std::string>> answer(std::shared_ptr<remote_host::SessionHost> host, RemoteState& state,
                                                std::string request_id, std::string decision) {
  auto request = take_pending(state, request_id);
  if (!request) co_return fail(std::string(kNotWaitingText));
  auto registration = registration_of(state);
  if (!registration) co_return fail(std::string(kNotRegisteredText));
  if (decision == "decline") {
    auto declined = co_await refuse(state, registration->client, *request, remote_proto::kRefusalDeclinedReason);
    co_return declined;
  }
  if (remote::request_age_seconds(*request, std::chrono::steady_clock::now()) > kOldestAnswerSeconds)
    co_return fail(std::string(kTooOldText));
  if (host->session_slot().active()) {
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
  if (!start_session(host, peer, remote_host::track_video(std::move(accepted->video)), std::move(name), control,
                     session_id)) {
    turn_away(*host, peer);
  }
  co_return Result<void, std::string>{};
}

bool start_session(const std::shared_ptr<remote_host::SessionHost>& host,
                   std::shared_ptr<remote_host::SessionChannel> peer, std::shared_ptr<remote_host::VideoOut> video,
                   std::string name, bool control, const std::string& session_id) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto sink = remote_host::new_session_sink(host);
  if (!host->session_slot().fill(remote_host::ActiveSession{name, stop, peer, sink, control})) return false;
  if (!session_id.empty()) host->runtime().spawn(remote_host::session_heartbeat(host, session_id, stop));
  host->emit(remote_host::kSessionEvent,
             remote_host::write_session_status(remote_host::SessionStatus{true, name, control, "", false}));
  host->set_session_bar(true);
  host->runtime().spawn(remote_host::run_session(
      remote_host::SessionArgs{host, std::move(sink), std::move(peer), std::move(video), std::move(stop), control}));
  return true;
}

std::string session_info(remote_host::SessionHost& host) {
  auto view = host.session_slot().view();
  if (!view) return "null";
  nlohmann::ordered_json value;
  value["name"] = view->name;
  value["control"] = view->control;
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

runtime::Task<Result<void, std::string>> session_chat(std::shared_ptr<remote_host::SessionHost> host, std::string text) {
  auto view = host->session_slot().view();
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
