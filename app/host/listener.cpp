// The request listener's loop, the refusals it sends beside it, the raise of the window when a request
// comes to the front by the clock, and the registration it renews when the meeting point has forgotten it.
#include "app/host/listener.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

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

// Refusals hold a thread of the blocking pool each, for up to the client's 40 s when the meeting point
// does not answer: a few of each kind under way keep most of the pool's 16 for the polls, answers and
// heartbeats, and more would only refuse a flood faster.
constexpr std::size_t kRefusalsUnderWay = 2;

// Refusals sent beside the polls, never awaited by them, so that a meeting point slow to take them, or one
// that never does, holds up no poll. At most kRefusalsUnderWay are under way at once; one asked for
// meanwhile is not sent, and its viewer gives up at its own time limit.
class RefusalsBeside {
 public:
  void refuse(runtime::Runtime& rt, std::shared_ptr<remote::MeetingPoint> client, const remote::PendingRequest& request,
              std::string code, std::string reason) {
    std::size_t now_under_way = under_way_->load();
    do {
      if (now_under_way >= kRefusalsUnderWay) return;
    } while (!under_way_->compare_exchange_weak(now_under_way, now_under_way + 1));
    auto refusal = remote::refuse_offer(rt, std::move(client), request, std::move(code), std::move(reason));
    rt.spawn(send(std::move(refusal), under_way_));
  }

 private:
  static runtime::Task<void> send(runtime::Task<Result<void, remote::RemoteError>> refusal,
                                  std::shared_ptr<std::atomic<std::size_t>> under_way) {
    // Counted down however the task ends, so that no place is lost to a refusal that failed oddly.
    struct Done {
      std::shared_ptr<std::atomic<std::size_t>> under_way;
      ~Done() { under_way->fetch_sub(1); }
    } done{std::move(under_way)};
    const auto refused = co_await std::move(refusal);
    (void)refused;  // a refusal that could not be sent is not retried: its viewer still gives up in time
  }

  std::shared_ptr<std::atomic<std::size_t>> under_way_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// What the poll loop refuses beside itself: offers asking for unattended access, which strangers send and
// this computer never grants, and the requests of other senders displaced when every place was taken,
// whose viewers may be real supporters. Each kind has its own few places, so that a flood of the first
// never leaves a supporter pushed out by the second untold.
struct Refusals {
  RefusalsBeside unattended;
  RefusalsBeside displaced;
};

// Stores the request and tells the page. A request that gave way for it is withdrawn first, so that the
// page never offers more requests than wait here. A sender's newer offer for the request the page still
// offers goes out under that request's id, marked as replacing it: the page keeps it in its place, with its
// time and its armed buttons.
//
// The window comes forward when the request comes to the front. The request on screen leaves only when
// the person answers it or it ages out of the dialog, never for an offer, so offers that queue behind it
// raise nothing and a sender cannot raise the window more often than the person answers or than once per
// kRequestShownFor. That leaves no flood to limit; a rate limit would only swallow the raise of a request
// that comes just after the person answered the last one.
void admit_request(remote_host::AppPort& app, const ListenerContext& context,
                   const std::shared_ptr<remote::MeetingPoint>& client, remote::PendingRequest request,
                   Refusals& refusals) {
  std::string name = request.name;
  auto admitted = context.pending->admit(new_request_id(), std::move(request));
  if (admitted.withdrawn) {
    remote_host::emit_request_gone(app, remote_host::RequestGone{admitted.withdrawn->id});
    if (admitted.withdrawn->displaced) {
      refusals.displaced.refuse(*context.runtime, client, admitted.withdrawn->request, "",
                                remote_proto::kRefusalCrowdedReason);
    }
  }
  if (admitted.to_front) app.show_main_window();
  auto replaces = admitted.renewed ? std::optional<std::string>(admitted.id) : std::nullopt;
  remote_host::emit_remote_request(app, remote_host::RemoteRequest{admitted.id, std::move(name), std::move(replaces)});
}

// The window also comes forward when the request on screen ages out of the dialog and the next one comes
// to the front, by the clock alone. The list is in the order of first arrival, so a request that comes on
// screen after another leaves the dialog no earlier: sleeping until the one on screen leaves is never late
// for the next. With none on screen, a request that comes raises the window as it is admitted, and this
// only has to learn within a second when it will leave, a good 100 s before it does.
constexpr auto kNoneOnScreenCheck = std::chrono::seconds(1);

runtime::Task<void> raise_when_the_front_ages_out(std::shared_ptr<remote_host::AppPort> app,
                                                  std::shared_ptr<PendingRequests> pending) {
  for (;;) {
    const auto now = runtime::Clock::now();
    const auto shown = pending->on_screen(now);
    if (!shown) {
      co_await runtime::sleep_for(kNoneOnScreenCheck);
      continue;
    }
    co_await runtime::sleep_for(shown->leaves - now);
    if (pending->came_forward_by_age(*shown, runtime::Clock::now())) app->show_main_window();
  }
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

// Reads, admits and polls again: nothing a peer or the meeting point does is awaited here but the poll.
runtime::Task<void> hear_offers(std::shared_ptr<remote_host::AppPort> app,
                                std::shared_ptr<const HostRegistration> registration, ListenerContext context) {
  runtime::Runtime& rt = *context.runtime;
  Refusals refusals;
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
        refusals.unattended.refuse(rt, registration->client, offer, remote_proto::kRefusalUnattendedCode,
                                   remote_proto::kRefusalUnattendedReason);
        continue;
      }
      admit_request(*app, context, registration->client, std::move(offer), refusals);
    }
  }
}

}  // namespace

Result<std::vector<remote::OpenedMessage>, remote::RemoteError> blocking_poll_inbox(
    const std::shared_ptr<remote::MeetingPoint>& client, std::uint64_t wait) {
  return client->inbox(wait);
}

runtime::Task<void> listen_for_requests(std::shared_ptr<remote_host::AppPort> app,
                                        std::shared_ptr<const HostRegistration> registration, ListenerContext context) {
  using namespace asio::experimental::awaitable_operators;
  // Neither ends by itself; an abort ends both.
  auto polls = hear_offers(app, registration, context);
  auto raises = raise_when_the_front_ages_out(app, context.pending);
  auto both = std::move(polls) || std::move(raises);
  co_await std::move(both);
}

}  // namespace dovra::app
