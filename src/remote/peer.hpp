// The WebRTC peer of a session: the connection settings, the handler of the stack's events, answering a
// viewer's offer (accept_offer) and the connected `Peer` with the viewer's data channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "remote/errors.hpp"
#include "remote/webrtc.hpp"
#include "remote/pending.hpp"
#include "remote/signal.hpp"
#include "remote/video.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

namespace dovra::remote {

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kNoRuntimeText = "no async runtime";
inline constexpr const char* kNoLocalDescriptionText = "no local description";
inline constexpr const char* kClosedText = "closed";
inline constexpr const char* kNoPathText = "no path between the two computers";

// A public STUN service: it tells the host its outside address so that a viewer behind another router
// can reach it. Only a setting: the tests never contact it.
inline constexpr const char* kDefaultStunUrl = "stun:stun.dovra-remote.net:3478";
// Every IPv4 interface, a port the system picks.
inline constexpr const char* kDefaultBindAddress = "0.0.0.0:0";
// Long enough for gathering with a slow STUN reply and for a viewer on a slow link to open its channel.
inline constexpr std::chrono::seconds kDefaultPeerTimeout{20};
// Room for the viewer's messages between the channel's receive loop and the session. Once it is full the
// loop stops reading the channel until the session takes one.
inline constexpr std::size_t kInboundRoom = 64;

struct PeerConfig {
  std::vector<IceServer> ice_servers;
  std::vector<std::string> bind_addresses;
  std::chrono::nanoseconds timeout{};
};

PeerConfig default_peer_config();

// The handler of the stack's events. It never waits: the watch values are replaced and the queues are
// unbounded; a value or handle whose receiver is gone is dropped.
class PeerEvents final : public ConnectionEvents {
 public:
  PeerEvents(runtime::WatchSender<bool> gathered, runtime::WatchSender<PeerConnectionState> state,
             runtime::Sender<std::shared_ptr<RemoteTrack>> tracks,
             runtime::Sender<std::shared_ptr<DataChannel>> channels)
      : gathered_(std::move(gathered)), state_(std::move(state)), tracks_(std::move(tracks)),
        channels_(std::move(channels)) {}

  void on_gathering_state(GatheringState state) override;
  void on_connection_state(PeerConnectionState state) override;
  void on_track(std::shared_ptr<RemoteTrack> track) override;
  void on_data_channel(std::shared_ptr<DataChannel> channel) override;

 private:
  runtime::WatchSender<bool> gathered_;
  runtime::WatchSender<PeerConnectionState> state_;
  runtime::Sender<std::shared_ptr<RemoteTrack>> tracks_;
  runtime::Sender<std::shared_ptr<DataChannel>> channels_;
};

// A connected viewer. Shared by every task of the session; the last holder releases the connection.
class Peer {
 public:
  Peer(std::shared_ptr<PeerConnection> connection, std::shared_ptr<DataChannel> channel,
       runtime::WatchReceiver<PeerConnectionState> state, runtime::Receiver<Bytes> inbound)
      : connection_(std::move(connection)), channel_(std::move(channel)), state_(std::move(state)),
        inbound_(std::move(inbound)) {}

  // One binary message, copied; "channel: " and the stack's text when the channel refuses it.
  runtime::Task<Result<void, RemoteError>> send(std::span<const std::uint8_t> bytes);
  // Bytes waiting in the channel's send buffer; 0 when the stack cannot say.
  runtime::Task<std::uint64_t> buffered_amount();
  // What the viewer has not acknowledged yet, and the changes of its acknowledgements: see DataChannel.
  std::optional<std::uint64_t> unacknowledged() { return channel_->unacknowledged(); }
  std::optional<runtime::WatchReceiver<std::uint64_t>> acknowledgements() { return channel_->acknowledgements(); }
  // The viewer's next message, under the receive lock; none once the receive loop ended and the queue
  // is drained. Cancelling it loses no message.
  runtime::Task<std::optional<Bytes>> recv();
  // Why the viewer's messages ended early (the channel's fault), once recv yielded none; none when the
  // viewer closed its channel or the connection went.
  std::optional<std::string> fault() const;
  // Closes the channel, then the connection, ignoring both errors.
  runtime::Task<void> close();

 private:
  std::shared_ptr<PeerConnection> connection_;
  std::shared_ptr<DataChannel> channel_;
  runtime::WatchReceiver<PeerConnectionState> state_;
  runtime::AsyncMutex receive_lock_;  // guards inbound_
  runtime::Receiver<Bytes> inbound_;
};

struct OpenNotice {};

// Reads the channel's events until it closes, its events end or nobody takes its messages: an open event
// becomes a notice, every message (text or binary) a buffer on the inbound queue, waiting for room there.
runtime::Task<void> receive_loop(std::shared_ptr<DataChannel> channel, runtime::Sender<OpenNotice> opened,
                                 runtime::Sender<Bytes> inbound);

enum class OpenOutcome { Opened, NoPath, TimedOut };

// The last wait of accept_offer: the channel opened (a notice, or its receive loop ended before any),
// the connection failed or closed (its current state counts at once; so does a state nobody reports any
// more), or the limit passed. When both are ready, either may win.
runtime::Task<OpenOutcome> wait_open(runtime::Receiver<OpenNotice>& opened,
                                     runtime::WatchReceiver<PeerConnectionState> state,
                                     std::chrono::nanoseconds limit);

struct AcceptedOffer {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<VideoTrack> video;
};

// Answers the viewer's offer: builds the connection, applies the offer, adds the screen track, gathers
// (at most config.timeout), sends the answer through the meeting point, then waits for the viewer's
// data channel and for it to open (each at most config.timeout). Must run on `rt`'s task threads.
runtime::Task<Result<AcceptedOffer, RemoteError>> accept_offer(runtime::Runtime& rt, PeerConfig config,
                                                               std::shared_ptr<MeetingPoint> client,
                                                               PendingRequest request, std::int64_t trusted_until);

// The offer's description object {"type", "sdp"}: both members required and single, others ignored.
Result<SessionDescription, RemoteError> read_session_description(std::string_view text);
// The answer as compact JSON {"type", "sdp"}.
Result<std::string, RemoteError> write_session_description(const SessionDescription& description);

}  // namespace dovra::remote
