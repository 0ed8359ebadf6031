// The request listener's loop, the refusals it sends beside it, the word to the page when the request on
// screen leaves by the clock, and the registration it renews when the meeting point has forgotten it.
#include "app/host/listener.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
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

// A refusal is one small message, which a meeting point takes at once: one that has not taken it in this
// long is not taking refusals. Refusals go through a client of their own with this limit rather than the
// registration's 40 s, since closing lets the calls under way end: it waits on a refusal no longer than this.
constexpr std::chrono::milliseconds kRefusalCallLimit{5'000};
// Refusals hold a thread of the blocking pool each, for up to kRefusalCallLimit when the meeting point
// does not answer: a few of each kind under way keep most of the pool's 16 for the polls, answers and
// heartbeats, and more would only refuse a flood faster.
constexpr std::size_t kRefusalsUnderWay = 2;
// Refusals to senders pushed out by others wait their turn here rather than go unsent: their viewers may be
// real supporters. A sender has one refusal waiting at most, for its newest offer, the one its viewer waits
// on: a few keys offering again and again as fast as they can (pushing each other out hundreds of times a
// second) hold one place each, and a supporter pushed out among them waits behind those few. Each waits as
// a copy of what a refusal needs (the session id and two keys): 272 bytes of the request and, for a session
// id at its 256-byte bound, a 272-byte block of the allocator, 544 bytes, so the line costs at most about
// 0.53 MiB. Only more distinct keys than this, pushed out faster than the meeting point takes their
// refusals (about 70 a second, two at a time, from the project's own meeting point under a flood of 16
// senders), drop the oldest unsent.
constexpr std::size_t kRefusalsWaiting = 1024;

// The registration's keys and client options with the refusals' time limit; the registration's own client
// should that client not be made.
std::shared_ptr<remote::MeetingPoint> refusal_client(const std::shared_ptr<remote::MeetingPoint>& client,
                                                     remote::MeetingPointOptions options) {
  options.http.call_limit = std::min(options.http.call_limit, kRefusalCallLimit);
  auto refusing = remote::MeetingPoint::create(client->base(), sync_proto::IdentityKeys(client->identity().bytes()),
                                               std::move(options));
  return refusing ? *refusing : client;
}

// What a refusal needs of a request, without the offer's description and name.
remote::PendingRequest refusal_copy(const remote::PendingRequest& request) {
  remote::PendingRequest copy;
  copy.offer.session = request.offer.session;
  copy.sender_sign = request.sender_sign;
  copy.sender_seal = request.sender_seal;
  return copy;
}

// Refusals sent beside the polls, never awaited by them, so that a meeting point slow to take them, or one
// that never does, holds up no poll. At most kRefusalsUnderWay are under way at once; one asked for
// meanwhile waits its turn when the kind has a line (in the place of its sender's older one, else the
// newest getting in and the oldest giving way when that is full), and is not sent when it has none. A
// displaced sender's viewer that offered again and got a place waits on that request, maybe with the same
// session: a refusal then would end the wait the person may be about to answer, so a sender that has a
// request here again is not refused, whether its refusal waits or only comes to its turn. The refusals stop
// with their listener (a new code, closing): the line is dropped and the sends under way end, so that
// nothing keeps refusing through a client that was let go.
class RefusalsBeside {
 public:
  // `pending`: the requests whose senders are not refused; null for a kind refused whatever waits here.
  RefusalsBeside(std::string code, std::string reason, std::size_t line, std::shared_ptr<const PendingRequests> pending)
      : kind_(std::make_shared<Kind>(std::move(code), std::move(reason), line, std::move(pending))) {}
  ~RefusalsBeside() {
    {
      std::lock_guard lock(kind_->mutex);
      kind_->stopped = true;
      kind_->waiting.clear();
    }
    for (const auto& send : sends_) send.abort();
  }
  RefusalsBeside(const RefusalsBeside&) = delete;
  RefusalsBeside& operator=(const RefusalsBeside&) = delete;

  void refuse(runtime::Runtime& rt, std::shared_ptr<remote::MeetingPoint> client, const remote::PendingRequest& request) {
    {
      std::lock_guard lock(kind_->mutex);
      if (kind_->under_way >= kRefusalsUnderWay) {
        if (kind_->line == 0) return;
        auto& waiting = kind_->waiting;
        const auto same_sender = std::find_if(waiting.begin(), waiting.end(), [&](const remote::PendingRequest& w) {
          return w.sender_sign == request.sender_sign;
        });
        if (same_sender != waiting.end()) {
          *same_sender = refusal_copy(request);
          return;
        }
        if (waiting.size() >= kind_->line) waiting.pop_front();
        waiting.push_back(refusal_copy(request));
        return;
      }
      ++kind_->under_way;
    }
    std::erase_if(sends_, [](const runtime::TaskHandle& send) { return send.finished(); });
    sends_.push_back(rt.spawn(send(rt, std::move(client), refusal_copy(request), kind_)));
  }

  // The sender has a request here again: the refusal waiting for its older one goes.
  void forget(const sync_proto::Key32& sender) {
    std::lock_guard lock(kind_->mutex);
    std::erase_if(kind_->waiting, [&](const remote::PendingRequest& w) { return w.sender_sign == sender; });
  }

 private:
  struct Kind {
    Kind(std::string refusal_code, std::string refusal_reason, std::size_t places_waiting,
         std::shared_ptr<const PendingRequests> requests)
        : code(std::move(refusal_code)),
          reason(std::move(refusal_reason)),
          line(places_waiting),
          pending(std::move(requests)) {}
    const std::string code;
    const std::string reason;
    const std::size_t line;
    const std::shared_ptr<const PendingRequests> pending;
    std::mutex mutex;
    std::size_t under_way = 0;
    bool stopped = false;
    std::deque<remote::PendingRequest> waiting;
  };

  // Sends one refusal, then those waiting, one after another, until none waits or the listener stopped.
  static runtime::Task<void> send(runtime::Runtime& rt, std::shared_ptr<remote::MeetingPoint> client,
                                  remote::PendingRequest request, std::shared_ptr<Kind> kind) {
    // Its place is given back however the task ends (an abort too), so that none is lost to a refusal that
    // failed oddly.
    struct Done {
      std::shared_ptr<Kind> kind;
      bool holds = true;
      ~Done() {
        if (!holds) return;
        std::lock_guard lock(kind->mutex);
        --kind->under_way;
      }
    } done{kind};
    for (;;) {
      if (!kind->pending || !kind->pending->holds_request_of(request.sender_sign)) {
        // A refusal that could not be sent is not retried: its viewer still gives up in time.
        const auto refused = co_await remote::refuse_offer(rt, client, request, kind->code, kind->reason);
        (void)refused;
      }
      std::lock_guard lock(kind->mutex);
      if (kind->stopped || kind->waiting.empty()) {
        --kind->under_way;
        done.holds = false;
        co_return;
      }
      request = std::move(kind->waiting.front());
      kind->waiting.pop_front();
    }
  }

  std::shared_ptr<Kind> kind_;
  // The tasks sending this kind's refusals; only the poll loop touches this.
  std::vector<runtime::TaskHandle> sends_;
};

// What the poll loop refuses beside itself: offers asking for unattended access, which strangers send and
// this computer never grants (unsent beyond the few under way: a stranger's viewer gives up at its own time
// limit), and the requests of other senders displaced when every place was taken, whose viewers may be real
// supporters. Each kind has its own few places, so that a flood of the first never leaves a supporter pushed
// out by the second untold.
struct Refusals {
  explicit Refusals(const std::shared_ptr<PendingRequests>& pending)
      : unattended(remote_proto::kRefusalUnattendedCode, remote_proto::kRefusalUnattendedReason, 0, nullptr),
        displaced("", remote_proto::kRefusalCrowdedReason, kRefusalsWaiting, pending) {}
  RefusalsBeside unattended;
  RefusalsBeside displaced;
};

// Stores the request and tells the page, with how long it has waited here. A request that gave way for it
// is withdrawn first, so that the page never offers more requests than wait here; a sender's newer offer for
// a request still in the dialog goes out under that request's id, marked as replacing it. Then the page
// hears what the dialog shows, the window coming forward first when the request came on screen.
void admit_request(remote_host::AppPort& app, const ListenerContext& context,
                   const std::shared_ptr<remote::MeetingPoint>& client, remote::PendingRequest request,
                   Refusals& refusals) {
  std::string name = request.name;
  auto admitted = context.pending->admit(new_request_id(), std::move(request));
  if (admitted.withdrawn) {
    remote_host::emit_request_gone(app, remote_host::RequestGone{admitted.withdrawn->id});
    if (admitted.withdrawn->displaced) refusals.displaced.refuse(*context.runtime, client, admitted.withdrawn->request);
  }
  const auto now = std::chrono::steady_clock::now();
  const auto& news = admitted.news;
  if (news && news->raise) app.show_main_window();
  auto replaces = admitted.renewed ? std::optional<std::string>(admitted.id) : std::nullopt;
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - admitted.first_offer);
  remote_host::emit_remote_request(
      app, remote_host::RemoteRequest{admitted.id, std::move(name), std::move(replaces), std::max<std::int64_t>(waited.count(), 0)});
  if (news) remote_host::emit_request_on_screen(app, request_on_screen(*news, now));
}

// The dialog changes by the clock too, when the request on screen leaves by age: nobody else may look then.
runtime::Task<void> tell_the_dialog_by_the_clock(std::shared_ptr<remote_host::AppPort> app,
                                                 std::shared_ptr<PendingRequests> pending) {
  for (;;) {
    const auto now = runtime::Clock::now();
    tell_dialog(*app, *pending, now);
    co_await runtime::sleep_for(pending->next_look(now) - now);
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
  Refusals refusals(context.pending);
  const auto refusing = refusal_client(registration->client, context.client);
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
        refusals.unattended.refuse(rt, refusing, offer);
        continue;
      }
      // Every ordinary offer gets a place.
      refusals.displaced.forget(offer.sender_sign);
      admit_request(*app, context, refusing, std::move(offer), refusals);
    }
  }
}

}  // namespace

remote_host::RequestOnScreen request_on_screen(const DialogNews& news, std::chrono::steady_clock::time_point now) {
  remote_host::RequestOnScreen payload{news.seq, std::nullopt};
  if (news.on_screen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(news.on_screen->leaves - now);
    payload.on_screen = remote_host::RequestOnScreen::Shown{news.on_screen->id, news.on_screen->name,
                                                           news.on_screen->turn, std::max<std::int64_t>(left.count(), 0)};
  }
  return payload;
}

void tell_dialog(remote_host::AppPort& app, PendingRequests& pending, std::chrono::steady_clock::time_point now) {
  const auto news = pending.news(now);
  if (!news) return;
  if (news->raise) app.show_main_window();
  remote_host::emit_request_on_screen(app, request_on_screen(*news, now));
}

Result<std::vector<remote::OpenedMessage>, remote::RemoteError> blocking_poll_inbox(
    const std::shared_ptr<remote::MeetingPoint>& client, std::uint64_t wait) {
  return client->inbox(wait);
}

runtime::Task<void> listen_for_requests(std::shared_ptr<remote_host::AppPort> app,
                                        std::shared_ptr<const HostRegistration> registration, ListenerContext context) {
  using namespace asio::experimental::awaitable_operators;
  // Neither ends by itself; an abort ends both.
  auto polls = hear_offers(app, registration, context);
  auto clock = tell_the_dialog_by_the_clock(app, context.pending);
  auto both = std::move(polls) || std::move(clock);
  co_await std::move(both);
}

}  // namespace dovra::app
