// The start and stop of hosting, the choice of the meeting point and the wording of start errors.
#include "app/host/state.hpp"

#include <array>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/host/identity_file.hpp"
#include "app/host/listener.hpp"
#include "remote-proto/session_code.hpp"
#include "remote-proto/text.hpp"
#include "remote/blocking.hpp"

namespace dovra::app {
namespace {

constexpr std::string_view kConnectionWords[] = {"dns", "connect", "timed out", "network", "io:"};

// Lower case for finding the connection words: ASCII letters, and the KELVIN SIGN, the one character
// outside ASCII whose lower case is a plain letter of those words ("networK"). Every other character
// lowers to a non-ASCII one and cannot complete a match.
std::string lower_for_matching(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (text.substr(i).starts_with("\xE2\x84\xAA")) {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}

// The steps after the address and identity: registration on the blocking pool and the listener. Errors
// here are worded for people.
runtime::Task<Result<HostInfo, std::string>> register_and_listen(std::shared_ptr<remote_host::AppPort> app, RemoteState& state,
                                                                std::shared_ptr<remote::MeetingPoint> client) {
  std::array<std::uint8_t, 16> salt{};
  if (!sync_proto::random_bytes(salt)) {
    co_return fail(connection_error_text(
        remote::remote_error_text(remote::RemoteError::protocol(remote_proto::ProtoError::RandomnessUnavailable))));
  }
  auto blocking_register = [client, salt] { return client->register_device(salt); };
  auto registered = co_await remote::call_meeting_point(state.runtime(), std::move(blocking_register));
  if (!registered) co_return fail(connection_error_text(remote::remote_error_text(registered.error())));

  const auto& identity = client->identity();
  const auto sign_pk = sync_proto::signing_public_key(identity.signing_seed());
  const auto seal_pk = sync_proto::sealing_public_key(identity.sealing_secret());
  auto registration = std::make_shared<const HostRegistration>(
      HostRegistration{registered->id, remote_proto::session_code(sign_pk, seal_pk, salt), client});

  ListenerContext context{&state.runtime(), state.pending(), state.options().poll_retry, state.options().inbox_wait};
  runtime::TaskHandle listener = state.runtime().spawn(listen_for_requests(app, registration, context));
  HostInfo info = host_info(*registration);
  state.set_hosting(RemoteState::Hosting{std::move(registration), std::move(listener)});
  co_return info;
}

}  // namespace

std::optional<RemoteState::Hosting> RemoteState::hosting() const {
  std::lock_guard lock(hosting_mutex_);
  return hosting_;
}

void RemoteState::set_hosting(Hosting hosting) {
  std::lock_guard lock(hosting_mutex_);
  hosting_.emplace(std::move(hosting));
}

std::optional<RemoteState::Hosting> RemoteState::take_hosting() {
  std::optional<Hosting> taken;
  std::lock_guard lock(hosting_mutex_);
  taken.swap(hosting_);
  return taken;
}

HostInfo host_info(const HostRegistration& registration) {
  return HostInfo{remote_proto::format_id(registration.id), remote_proto::format_code(registration.code), true, true};
}

std::string write_host_info(const HostInfo& info) {
  nlohmann::ordered_json value;
  value["id"] = info.id;
  value["code"] = info.code;
  value["screen_allowed"] = info.screen_allowed;
  value["input_allowed"] = info.input_allowed;
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string server_address() {
  const char* value = std::getenv("DOVRA_REMOTE_SERVER");
  if (value == nullptr || !remote_proto::is_valid_utf8(value) || remote_proto::is_unicode_blank(value)) return kBuiltInServer;
  return value;
}

std::string connection_error_text(std::string_view text) {
  const std::string lowered = lower_for_matching(text);
  for (auto word : kConnectionWords)
    if (lowered.find(word) != std::string::npos) return kNoConnectionText;
  return std::string(text);
}

runtime::Task<Result<HostInfo, std::string>> start_hosting(std::shared_ptr<remote_host::AppPort> app,
                                                           RemoteState& state) {
  auto start_guard = co_await state.lock_start();
  if (auto hosting = state.hosting()) co_return host_info(*hosting->registration);
  const std::string address = server_address();
  auto identity = load_or_create_identity(state.options().data_dir);
  if (!identity) co_return fail(identity.error());
  auto client = remote::MeetingPoint::create(address, std::move(*identity), state.options().client);
  if (!client) co_return fail(remote::remote_error_text(client.error()));
  auto started = co_await register_and_listen(std::move(app), state, std::move(*client));
  co_return started;
}

void stop_hosting(RemoteState& state) {
  std::optional<RemoteState::Hosting> taken = state.take_hosting();
  if (taken) taken->listener.abort();
  taken.reset();
  state.pending()->clear();
}

}  // namespace dovra::app
