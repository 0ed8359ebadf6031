// Answering a viewer's offer and the connected peer: settings, the stack's event handler, the steps and
// waits of accept_offer, the data channel's receive loop and the Peer's operations.
#include "remote/peer.hpp"

#include <functional>
#include <random>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "remote-proto/json_reader.hpp"
#include "remote/blocking.hpp"

namespace dovra::remote {

using namespace asio::experimental::awaitable_operators;

// Builds one ICE server holding only kDefaultStunUrl, the single kDefaultBindAddress and
// kDefaultPeerTimeout, which accept_offer also uses as the limit for each of its waits.
PeerConfig default_peer_config() {
  return {{IceServer{{kDefaultStunUrl}, "", ""}}, {kDefaultBindAddress}, kDefaultPeerTimeout};
}

// gathered_ is the watch that build_answer waits on after setting the local description; nothing
// ever sends false back into it.
void PeerEvents::on_gathering_state(GatheringState state) {
  // Only completion is passed on, so the flag stays true once set whatever arrives later.
  if (state == GatheringState::Complete) gathered_.send(true);
}

// Every state is published, not only the last ones: wait_ended, the TimedOut check in accept_offer
// and the Peer all read this watch through their own subscribers.
void PeerEvents::on_connection_state(PeerConnectionState state) { state_.send(state); }

// The result is ignored because accept_offer drops the tracks receiver once the answer is written;
// after that the send fails and the track is simply let go.
void PeerEvents::on_track(std::shared_ptr<RemoteTrack> track) { (void)tracks_.try_send(std::move(track)); }

// accept_offer takes only the first channel from this queue; any later channel stays queued until
// the queue goes away.
void PeerEvents::on_data_channel(std::shared_ptr<DataChannel> channel) {
  (void)channels_.try_send(std::move(channel));
}

// A failure reported by the channel becomes a channel error; success means only that the channel
// accepted the bytes.
runtime::Task<Result<void, RemoteError>> Peer::send(std::span<const std::uint8_t> bytes) {
  if (auto sent = channel_->send(bytes); !sent) co_return fail(RemoteError::channel(sent.error()));
  co_return Result<void, RemoteError>{};
}

// A failed query reads as 0 bytes waiting, so a caller pacing its sends on this value never stalls
// on an error.
runtime::Task<std::uint64_t> Peer::buffered_amount() {
  auto amount = channel_->buffered_amount();
  co_return amount ? *amount : 0;
}

// The lock lets only one caller wait on inbound_ at a time, so two concurrent receivers cannot
// split the message stream between them; an empty result is the end of the queue.
runtime::Task<std::optional<Bytes>> Peer::recv() {
  auto guard = co_await receive_lock_.lock();
  co_return co_await inbound_.recv();
}

std::optional<std::string> Peer::fault() const { return channel_->fault(); }

// The channel is closed first and awaited, then the connection; both results are dropped, so close
// never fails.
runtime::Task<void> Peer::close() {
  (void)co_await channel_->close();
  (void)connection_->close();
}

// Spawned by accept_offer and owning the channel and both senders, it ends when the channel runs
// out of events, reports Close, or the Peer's receiver is gone; ending drops `inbound`, which ends
// the stream for Peer::recv.
runtime::Task<void> receive_loop(std::shared_ptr<DataChannel> channel, runtime::Sender<OpenNotice> opened,
                                 runtime::Sender<Bytes> inbound) {
  for (;;) {
    std::optional<ChannelEvent> event = co_await channel->next_event();
    if (!event) co_return;
    switch (event->kind) {
      // The open notice goes to an unbounded queue, so it never blocks the loop; wait_open is its
      // only reader.
      case ChannelEvent::Kind::Open:
        (void)opened.try_send(OpenNotice{});
        break;
      case ChannelEvent::Kind::Message: {
        // Waits for room: a session that falls behind holds the loop here instead of letting it queue.
        const bool taken = co_await inbound.send(std::move(event->data));
        if (!taken) co_return;
        break;
      }
      case ChannelEvent::Kind::Close:
        co_return;
      default:
        break;
    }
  }
}

// Needs a strict JSON object with exactly one string "type" and one string "sdp"; other keys are
// ignored, so {"type":"offer","sdp":"...","x":1} is read, while a second "type" or a number for
// "sdp" fails.
Result<SessionDescription, RemoteError> read_session_description(std::string_view text) {
  auto top = remote_proto::read_json_strict(text);
  if (!top) return fail(RemoteError::channel(top.error()));
  if (top->form != remote_proto::JsonTop::Form::Object)
    return fail(RemoteError::channel("expected a session description object"));
  std::optional<std::string> type;
  std::optional<std::string> sdp;
  for (const auto& member : top->members) {
    std::optional<std::string>* field = member.key == "type" ? &type : member.key == "sdp" ? &sdp : nullptr;
    if (!field) continue;
    if (*field) return fail(RemoteError::channel("duplicate field `" + member.key + "`"));
    if (!member.value.is_string()) return fail(RemoteError::channel("`" + member.key + "` is not a string"));
    *field = member.value.get<std::string>();
  }
  if (!type) return fail(RemoteError::channel("missing field `type`"));
  if (!sdp) return fail(RemoteError::channel("missing field `sdp`"));
  // The comparison is exact and case sensitive: "Offer" is refused, and "Unspecified" is only
  // accepted with that capital U.
  for (const char* known : {"offer", "pranswer", "answer", "rollback", "Unspecified"})
    if (*type == known) return SessionDescription{std::move(*type), std::move(*sdp)};
  return fail(RemoteError::channel("unknown session description type `" + *type + "`"));
}

// ordered_json keeps "type" ahead of "sdp" in the text; dump throws on strings that are not valid
// UTF-8, and that is turned into a channel error.
Result<std::string, RemoteError> write_session_description(const SessionDescription& description) {
  try {
    nlohmann::ordered_json object;
    object["type"] = description.type;
    object["sdp"] = description.sdp;
    return object.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(channel_error_from_json(e));
  }
}

namespace {

using Clock = runtime::Clock;

ConnectionSettings connection_settings(const PeerConfig& config) {
  return {config.ice_servers, config.bind_addresses};
}

// Two executors belong to the same runtime when they share one execution context, compared by its
// address.
bool runs_on(runtime::Runtime& rt, const runtime::Executor& executor) {
  return &asio::query(executor, asio::execution::context) == &asio::query(rt.executor(), asio::execution::context);
}

runtime::Task<void> wait_opened(runtime::Receiver<OpenNotice>& opened) { (void)co_await opened.recv(); }

// Relies on the enum's order: Failed and every state declared after it count as ended.
bool has_ended(PeerConnectionState state) { return state >= PeerConnectionState::Failed; }

// Ends once the connection failed or closed, or nobody can report its state any more.
runtime::Task<void> wait_ended(runtime::WatchReceiver<PeerConnectionState> state) {
  (void)co_await state.wait_until(has_ended);
}

// The two are looked at in random order, so that neither wins every tie.
runtime::Task<OpenOutcome> first_of_open_or_end(runtime::Receiver<OpenNotice>& opened,
                                                runtime::WatchReceiver<PeerConnectionState> state) {
  // The index of the winner depends on which operand of || came first, so each branch maps the
  // indexes the other way round.
  if (std::random_device{}() & 1u) {
    auto won = co_await (wait_ended(std::move(state)) || wait_opened(opened));
    co_return won.index() == 0 ? OpenOutcome::NoPath : OpenOutcome::Opened;
  }
  auto won = co_await (wait_opened(opened) || wait_ended(std::move(state)));
  co_return won.index() == 0 ? OpenOutcome::Opened : OpenOutcome::NoPath;
}

// An empty result means every sender of the channel queue is gone, which accept_offer reports as
// closed.
runtime::Task<std::optional<std::shared_ptr<DataChannel>>> first_channel(
    runtime::Receiver<std::shared_ptr<DataChannel>>& channels) {
  co_return co_await channels.recv();
}

// The lambda owns copies of both keys and the finished answer body, so the blocking call does not
// read `request` after this frame has moved on.
runtime::Task<Result<void, RemoteError>> send_answer(runtime::Runtime& rt, std::shared_ptr<MeetingPoint> client,
                                                     const PendingRequest& request, std::string sdp,
                                                     std::int64_t trusted_until) {
  auto blocking_send_answer = [client = std::move(client), to_sign = request.sender_sign,
                               to_seal = request.sender_seal,
                               body = remote_proto::AnswerBody{request.offer.session, std::move(sdp), trusted_until}] {
    return client->send(to_sign, to_seal, "answer", body);
  };
  co_return co_await call_meeting_point(rt, std::move(blocking_send_answer));
}

struct Answering {
  std::shared_ptr<PeerConnection> connection;
  std::shared_ptr<VideoTrack> video;
};

// Steps up to a local description with every candidate gathered (or as many as the limit allowed).
runtime::Task<Result<Answering, RemoteError>> build_answer(const PeerConfig& config, const PendingRequest& request,
                                                           std::unique_ptr<PeerEvents> events,
                                                           runtime::WatchReceiver<bool> gathered) {
  // The media setup comes before the connection because new_video_track needs both.
  MediaSetup media = new_media_setup();
  auto built = new_peer_connection(connection_settings(config), std::move(events));
  if (!built) co_return fail(RemoteError::channel(built.error()));
  std::shared_ptr<PeerConnection> connection = std::move(*built);

  auto offer = read_session_description(request.offer.sdp);
  if (!offer) co_return fail(offer.error());
  // The viewer's offer has to be the remote description before an answer can be created, and the
  // video track is added before create_answer so that the answer can carry it.
  if (auto applied = co_await connection->set_remote_description(std::move(*offer)); !applied)
    co_return fail(RemoteError::channel(applied.error()));
  auto video = new_video_track(*connection, media);
  if (!video) co_return fail(video.error());
  auto answer = co_await connection->create_answer();
  if (!answer) co_return fail(RemoteError::channel(answer.error()));
  if (auto set = co_await connection->set_local_description(std::move(*answer)); !set)
    co_return fail(RemoteError::channel(set.error()));

  // Whether gathering completed, the limit passed or the handler went away, what was gathered is sent.
  (void)co_await (gathered.wait_until(std::identity{}) || runtime::sleep_for(config.timeout));
  co_return Answering{std::move(connection), std::move(*video)};
}

}  // namespace

// The limit races the open-or-end wait; index 1 means the timer won, otherwise the inner outcome
// is passed through.
runtime::Task<OpenOutcome> wait_open(runtime::Receiver<OpenNotice>& opened,
                                     runtime::WatchReceiver<PeerConnectionState> state,
                                     std::chrono::nanoseconds limit) {
  auto won = co_await (first_of_open_or_end(opened, std::move(state)) || runtime::sleep_for(limit));
  if (won.index() == 1) co_return OpenOutcome::TimedOut;
  co_return std::get<0>(won);
}

runtime::Task<Result<AcceptedOffer, RemoteError>> accept_offer(runtime::Runtime& rt, PeerConfig config,
                                                               std::shared_ptr<MeetingPoint> client,
                                                               PendingRequest request, std::int64_t trusted_until) {
  // The watches and queues exist before the event handler does, so every subscriber is in place
  // before the stack can report anything.
  runtime::WatchSender<bool> gathered(false);
  runtime::WatchSender<PeerConnectionState> state(PeerConnectionState::New);
  auto gathered_rx = gathered.subscribe();
  auto state_rx = state.subscribe();
  auto [tracks_tx, tracks_rx] = runtime::unbounded_queue<std::shared_ptr<RemoteTrack>>();
  auto [channels_tx, channels_rx] = runtime::unbounded_queue<std::shared_ptr<DataChannel>>();

  // Checked before the handler is built: the rest assumes this coroutine runs on rt's own context,
  // where the receive loop is also spawned.
  if (!runs_on(rt, co_await asio::this_coro::executor)) co_return fail(RemoteError::channel(kNoRuntimeText));
  auto events = std::make_unique<PeerEvents>(std::move(gathered), std::move(state), std::move(tracks_tx),
                                             std::move(channels_tx));

  auto answering = co_await build_answer(config, request, std::move(events), std::move(gathered_rx));
  if (!answering) co_return fail(answering.error());
  std::shared_ptr<PeerConnection> connection = std::move(answering->connection);
  // Read after build_answer's gathering wait, so the description sent holds whatever candidates
  // were gathered by then.
  std::optional<SessionDescription> local = connection->local_description();
  if (!local) co_return fail(RemoteError::channel(kNoLocalDescriptionText));
  auto answer_text = write_session_description(*local);
  if (!answer_text) co_return fail(answer_text.error());
  { auto released = std::move(tracks_rx); }  // the viewer's media is never read

  if (auto sent = co_await send_answer(rt, client, request, std::move(*answer_text), trusted_until); !sent)
    co_return fail(sent.error());

  // Each wait gets its own full timeout: with a timeout of 10 s, gathering, the channel and the
  // open wait can take up to 30 s in all, plus the meeting-point call.
  auto taken = co_await (first_channel(channels_rx) || runtime::sleep_for(config.timeout));
  if (taken.index() == 1) co_return fail(RemoteError::timed_out());
  std::optional<std::shared_ptr<DataChannel>> channel = std::move(std::get<0>(taken));
  if (!channel) co_return fail(RemoteError::channel(kClosedText));

  auto [opened_tx, opened_rx] = runtime::unbounded_queue<OpenNotice>();
  // The inbound queue is bounded at kInboundRoom, so a slow session makes the receive loop wait
  // instead of letting messages pile up.
  auto [inbound_tx, inbound_rx] = runtime::bounded_queue<Bytes>(kInboundRoom);
  rt.spawn(receive_loop(*channel, std::move(opened_tx), std::move(inbound_tx)));

  // state_rx is passed as an lvalue, so wait_open gets a copy and this receiver is still there for
  // the TimedOut check and for the Peer.
  switch (co_await wait_open(opened_rx, state_rx, config.timeout)) {
    case OpenOutcome::Opened:
      break;
    case OpenOutcome::NoPath:
      (void)connection->close();
      co_return fail(RemoteError::channel(kNoPathText));
    case OpenOutcome::TimedOut:
      // A connection that is up may still open its channel; the receive loop goes on either way.
      if (state_rx.value() != PeerConnectionState::Connected) {
        (void)connection->close();
        co_return fail(RemoteError::timed_out());
      }
      break;
  }
  // The Peer takes the connection, the channel, the state receiver and the inbound queue; the
  // receive loop keeps feeding it through its own sender.
  auto peer = std::make_shared<Peer>(std::move(connection), std::move(*channel), std::move(state_rx),
                                     std::move(inbound_rx));
  co_return AcceptedOffer{std::move(peer), std::move(answering->video)};
}

}  // namespace dovra::remote
