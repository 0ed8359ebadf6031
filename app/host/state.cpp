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
      HostRegistration{remote_proto::session_code(sign_pk, seal_pk, salt), client, salt,
                       std::make_shared<RegistrationStatus>(registered->id)});

  ListenerContext context{&state.runtime(), state.pending(), state.options().poll_retry, state.options().inbox_wait,
                          state.options().client};
  runtime::TaskHandle listener = state.runtime().spawn(listen_for_requests(app, registration, context));
  HostInfo info = host_info(*registration);
  state.set_hosting(RemoteState::Hosting{std::move(registration), std::move(listener)});
  co_return info;
}

// Everything of a start after the start lock and the check of the hosting slot.
runtime::Task<Result<HostInfo, std::string>> start_unhosted(std::shared_ptr<remote_host::AppPort> app, RemoteState& state) {
  const std::string address = server_address();
  auto identity = load_or_create_identity(state.options().data_dir);
  if (!identity) co_return fail(identity.error());
  auto client = remote::MeetingPoint::create(address, std::move(*identity), state.options().client);
  if (!client) co_return fail(remote::remote_error_text(client.error()));
  auto started = co_await register_and_listen(std::move(app), state, std::move(*client));
  co_return started;
}

// One start under the start lock. Nothing when `unless_tried_since` is given and another start was tried
// since that count: a retry then waits again rather than adding its tries to those of the page.
runtime::Task<std::optional<Result<HostInfo, std::string>>> try_start(std::shared_ptr<remote_host::AppPort> app,
                                                                      RemoteState& state,
                                                                      std::optional<std::uint64_t> unless_tried_since) {
  using Outcome = Result<HostInfo, std::string>;
  auto start_guard = co_await state.lock_start();
  if (auto hosting = state.hosting()) {
    // Its listener is registering it again; until then this computer cannot be reached.
    if (!hosting->registration->status->registered()) co_return Outcome(fail(std::string(kNoConnectionText)));
    co_return Outcome(host_info(*hosting->registration));
  }
  if (unless_tried_since && state.starts_tried() != *unless_tried_since) co_return std::nullopt;
  auto starting = start_unhosted(app, state);
  Outcome started = co_await std::move(starting);
  state.count_start();
  // Told under the start lock, so that the page hears of starts in the order they ended.
  if (!started) emit_hosting(*app, std::nullopt, started.error());
  co_return std::move(started);
}

// Tries a start every poll_retry after the last start anyone tried, until hosting is back, and tells the
// page when it is.
runtime::Task<void> retry_hosting(std::shared_ptr<remote_host::AppPort> app, RemoteState& state) {
  for (;;) {
    const std::uint64_t tried = state.starts_tried();
    co_await runtime::sleep_for(state.options().poll_retry);
    auto trying = try_start(app, state, tried);
    auto outcome = co_await std::move(trying);
    if (outcome && *outcome) emit_hosting(*app, **outcome, "");
    if (state.hosting() && state.retry_may_end()) co_return;
  }
}

}  // namespace

RemoteState::~RemoteState() {
  runtime::TaskHandle retry;
  {
    std::lock_guard lock(retry_mutex_);
    retry = retry_;
  }
  retry.abort();
  retry.wait_finished(std::chrono::minutes(1));
  if (auto hosting = take_hosting()) hosting->listener.abort();
}

void RemoteState::keep_trying(runtime::Task<void> retry) {
  std::lock_guard lock(retry_mutex_);
  if (retry_running_) {
    retry_again_ = true;
    return;
  }
  retry_running_ = true;
  // Stored in the same hold as the flag: the destructor then always finds the handle of a running retry,
  // and a retry that ends at once cannot have its successor's handle overwritten by its own. Spawning
  // never runs the task before it returns, so the task cannot wait for this lock here.
  retry_ = runtime_.spawn(std::move(retry));
}

bool RemoteState::retry_may_end() {
  std::lock_guard lock(retry_mutex_);
  if (std::exchange(retry_again_, false)) return false;
  retry_running_ = false;
  return true;
}

std::string RegistrationStatus::id() const {
  std::lock_guard lock(mutex_);
  return id_;
}

bool RegistrationStatus::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

void RegistrationStatus::lost() {
  std::lock_guard lock(mutex_);
  registered_ = false;
}

void RegistrationStatus::registered_again(std::string id) {
  std::lock_guard lock(mutex_);
  id_ = std::move(id);
  registered_ = true;
}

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
  return HostInfo{remote_proto::format_id(registration.status->id()), remote_proto::format_code(registration.code), true,
                  true};
}

void emit_hosting(remote_host::AppPort& app, const std::optional<HostInfo>& host, std::string_view error) {
  nlohmann::ordered_json value;
  value["host"] = host ? nlohmann::ordered_json::parse(write_host_info(*host)) : nlohmann::ordered_json(nullptr);
  value["error"] = error;
  app.emit(kHostingEvent, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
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
  auto trying = try_start(app, state, std::nullopt);
  auto tried = co_await std::move(trying);
  Result<HostInfo, std::string> started = std::move(*tried);
  if (!started && !state.hosting()) state.keep_trying(retry_hosting(std::move(app), state));
  co_return started;
}

void stop_hosting(RemoteState& state) {
  std::optional<RemoteState::Hosting> taken = state.take_hosting();
  if (taken) taken->listener.abort();
  taken.reset();
  state.pending()->clear();
}

}  // namespace dovra::app
