// The request listener's loop, and the registration it renews when the meeting point has forgotten it.
#include "app/host/listener.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "remote-host/events.hpp"
#include "remote-proto/bodies.hpp"
#include "remote-proto/json_reader.hpp"
#include "remote/blocking.hpp"
#include "remote/refusal.hpp"
#include "sync-proto/encoding.hpp"

namespace dovra::app {
namespace {

// Nine random bytes give a 12-character id with no padding.
constexpr std::size_t kRequestIdBytes = 9;

// The first message of a reply that is an "offer" and reads as one; the rest of the reply is dropped.
std::optional<remote::PendingRequest> first_offer(std::vector<remote::OpenedMessage>& messages) {
  for (auto& message : messages) {
    if (message.kind != "offer") continue;
    auto offer = remote_proto::read_offer(message.body);
    if (!offer || !offer_within_bounds(*offer)) continue;
    std::string name = offer->name;
    return remote::PendingRequest{std::move(name), std::move(*offer), message.from_sign, message.from_seal, {}};
  }
  return std::nullopt;
}

// A failed draw gives nine zero bytes: a later request with the same failure replaces this one.
std::string new_request_id() {
  std::array<std::uint8_t, kRequestIdBytes> bytes{};
  if (!sync_proto::random_bytes(bytes)) bytes.fill(0);
  return sync_proto::base64_encode(bytes);
}

// The meeting point no longer knows this registration (it restarted, or dropped it): its refusal is a
// client error that asks to register. Every other failure keeps the plain retry of a failed poll.
bool registration_forgotten(const remote::RemoteError& error) {
  if (error.kind != remote::RemoteErrorKind::MeetingPoint || error.status < 400 || error.status > 499) return false;
  std::string lowered = error.text;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered.find("regist") != std::string::npos;
}

// Registers the same keys and salt again until the meeting point takes them, so that the ID and code the
// person has given out stay valid; the page shows the computer as not connected meanwhile.
runtime::Task<void> register_again(std::shared_ptr<remote_host::AppPort> app,
                                   std::shared_ptr<const HostRegistration> registration, const ListenerContext& context) {
  registration->status->lost();
  emit_hosting(*app, std::nullopt, "");
  for (;;) {
    // A pause before every try, the first too: a meeting point that takes registrations and still refuses
    // the polls is not hammered.
    co_await runtime::sleep_for(context.poll_retry);
    auto call = [client = registration->client, salt = registration->salt] { return client->register_device(salt); };
    auto registered = co_await remote::call_meeting_point(*context.runtime, std::move(call));
    if (registered) {
      registration->status->registered_again(registered->id);
      emit_hosting(*app, host_info(*registration), "");
      co_return;
    }
    emit_hosting(*app, std::nullopt, connection_error_text(remote::remote_error_text(registered.error())));
  }
}

}  // namespace

Result<std::vector<remote::OpenedMessage>, remote::RemoteError> blocking_poll_inbox(
    const std::shared_ptr<remote::MeetingPoint>& client, std::uint64_t wait) {
  return client->inbox(wait);
}

runtime::Task<void> listen_for_requests(std::shared_ptr<remote_host::AppPort> app,
                                        std::shared_ptr<const HostRegistration> registration, ListenerContext context) {
  runtime::Runtime& rt = *context.runtime;
  std::optional<runtime::Clock::time_point> last_raise;
  for (;;) {
    auto poll = [client = registration->client, wait = context.inbox_wait] { return blocking_poll_inbox(client, wait); };
    auto polled = co_await remote::call_meeting_point(rt, std::move(poll));
    if (!polled && registration_forgotten(polled.error())) {
      auto registering = register_again(app, registration, context);
      co_await std::move(registering);
      continue;
    }
    if (!polled) {
      co_await runtime::sleep_for(context.poll_retry);
      continue;
    }
    auto taken = first_offer(*polled);
    // The offer keeps what it needs (its password wipes itself); the bodies, this one's password
    // included, are wiped before they are let go.
    for (auto& message : *polled) remote_proto::wipe_json_strings(message.body);
    if (!taken) continue;

    if (taken->offer.unattended) {
      auto refusal = remote::refuse_offer(rt, registration->client, *taken, remote_proto::kRefusalUnattendedCode,
                                          remote_proto::kRefusalUnattendedReason);
      const auto refused = co_await std::move(refusal);
      (void)refused;  // a refusal that could not be sent is not retried
      continue;
    }

    const std::string request_id = new_request_id();
    const remote_host::RemoteRequest event{request_id, taken->name};
    // A request refused here is dropped without a refusal: sending one per offer would let a flood use
    // this computer to flood the meeting point, and stall the polls meanwhile.
    if (context.pending->admit(request_id, std::move(*taken)) != Admission::Stored) continue;
    const auto now = runtime::Clock::now();
    if (!last_raise || now - *last_raise >= context.raise_interval) {
      last_raise = now;
      app->show_main_window();
    }
    remote_host::emit_remote_request(*app, event);
  }
}

}  // namespace dovra::app
