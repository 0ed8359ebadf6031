// The request listener's loop, and the registration it renews when the meeting point has forgotten it.
#include "app/host/listener.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <utility>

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

// Every message of a reply that is an "offer" and reads as one within the bounds, in the reply's order.
std::vector<remote::PendingRequest> offers_of(const std::vector<remote::OpenedMessage>& messages) {
  std::vector<remote::PendingRequest> offers;
  for (const auto& message : messages) {
    if (message.kind != "offer") continue;
    auto offer = remote_proto::read_offer(message.body);
    if (!offer || !offer_within_bounds(*offer)) continue;
    std::string name = offer->name;
    offers.push_back(
        remote::PendingRequest{std::move(name), std::move(*offer), message.from_sign, message.from_seal, {}});
  }
  return offers;
}

// A failed draw gives nine zero bytes: a later request with the same failure replaces this one.
std::string new_request_id() {
  std::array<std::uint8_t, kRequestIdBytes> bytes{};
  if (!sync_proto::random_bytes(bytes)) bytes.fill(0);
  return sync_proto::base64_encode(bytes);
}

// Client errors that say nothing about the registration: a proxy that gave up waiting on the long poll,
// and a rate limiter holding polls back. Both ask for what the plain retry gives, a pause and the same poll.
constexpr int kRequestTimeoutStatus = 408;
constexpr int kTooManyRequestsStatus = 429;

// A meeting point that refuses a poll with any other client error no longer takes this registration as it
// stands (it restarted, or dropped it), whatever words it chose: registering the same keys and salt again
// is harmless where it did not forget, and the only way back where it did. Its own failures (5xx) and
// failures on the way keep the plain retry of a failed poll.
bool registration_forgotten(const remote::RemoteError& error) {
  return error.kind == remote::RemoteErrorKind::MeetingPoint && error.status >= 400 && error.status <= 499 &&
         error.status != kRequestTimeoutStatus && error.status != kTooManyRequestsStatus;
}

// Sent beside the polls, never awaited by them. `refusing` is set while one is under way and cleared when
// it has been sent or has failed.
runtime::Task<void> refuse_displaced(runtime::Runtime& rt, std::shared_ptr<remote::MeetingPoint> client,
                                     remote::PendingRequest request, std::shared_ptr<std::atomic<bool>> refusing) {
  auto refusal = remote::refuse_offer(rt, std::move(client), request, "", remote_proto::kRefusalCrowdedReason);
  const auto refused = co_await std::move(refusal);
  (void)refused;  // a refusal that could not be sent is not retried: its viewer still gives up in time
  refusing->store(false);
}

// Stores the request and tells the page. A request displaced for it is withdrawn first, so that the page
// never offers more requests than wait here; its sender's older request is named in the newcomer's event
// instead, so that the page keeps the newer one in its place.
//
// The window comes forward when the request comes to the front. The request on screen leaves only when
// the person answers it or it ages out of the dialog, never for an offer, so offers that queue behind it
// raise nothing and a sender cannot raise the window more often than the person answers or than once per
// kRequestShownFor. That leaves no flood to limit; a rate limit would only swallow the raise of a request
// that comes just after the person answered the last one.
void admit_request(remote_host::AppPort& app, const ListenerContext& context,
                   const std::shared_ptr<remote::MeetingPoint>& client, remote::PendingRequest request,
                   const std::shared_ptr<std::atomic<bool>>& refusing) {
  const std::string request_id = new_request_id();
  remote_host::RemoteRequest event{request_id, request.name, std::nullopt};
  auto admitted = context.pending->admit(request_id, std::move(request));
  if (admitted.withdrawn && admitted.withdrawn->displaced) {
    remote_host::emit_request_gone(app, remote_host::RequestGone{admitted.withdrawn->id});
    if (!refusing->exchange(true)) {
      context.runtime->spawn(
          refuse_displaced(*context.runtime, client, std::move(admitted.withdrawn->request), refusing));
    }
  } else if (admitted.withdrawn) {
    event.replaces = admitted.withdrawn->id;
  }
  if (admitted.to_front) app.show_main_window();
  remote_host::emit_remote_request(app, event);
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
  // At most one refusal to a displaced request's viewer is under way: a flood that displaces request after
  // request then makes this computer send one message at a time, not one per offer. A request displaced
  // meanwhile goes without a refusal and its viewer gives up at its own time limit.
  auto refusing = std::make_shared<std::atomic<bool>>(false);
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
    auto offers = offers_of(*polled);
    // The offers keep what they need (their passwords wipe themselves); the bodies, those passwords
    // included, are wiped before they are let go.
    for (auto& message : *polled) remote_proto::wipe_json_strings(message.body);
    for (auto& offer : offers) {
      if (offer.offer.unattended) {
        auto refusal = remote::refuse_offer(rt, registration->client, offer, remote_proto::kRefusalUnattendedCode,
                                            remote_proto::kRefusalUnattendedReason);
        const auto refused = co_await std::move(refusal);
        (void)refused;  // a refusal that could not be sent is not retried
        continue;
      }
      admit_request(*app, context, registration->client, std::move(offer), refusing);
    }
  }
}

}  // namespace dovra::app
