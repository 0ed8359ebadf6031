// The request listener's loop.
#include "app/host/listener.hpp"

#include <array>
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
    if (!offer) continue;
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

}  // namespace

Result<std::vector<remote::OpenedMessage>, remote::RemoteError> blocking_poll_inbox(
    const std::shared_ptr<remote::MeetingPoint>& client, std::uint64_t wait) {
  return client->inbox(wait);
}

runtime::Task<void> listen_for_requests(std::shared_ptr<remote_host::AppPort> app,
                                        std::shared_ptr<const HostRegistration> registration, ListenerContext context) {
  runtime::Runtime& rt = *context.runtime;
  for (;;) {
    auto poll = [client = registration->client, wait = context.inbox_wait] { return blocking_poll_inbox(client, wait); };
    auto polled = co_await remote::call_meeting_point(rt, std::move(poll));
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
    context.pending->add(request_id, std::move(*taken));
    app->show_main_window();
    remote_host::emit_remote_request(*app, event);
  }
}

}  // namespace dovra::app
