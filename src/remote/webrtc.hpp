// The WebRTC stack as the peer code sees it: a peer connection that answers offers, the viewer's data
// channels, the screen's sample track and its RTP sender. gst/ implements it over GStreamer (webrtcbin,
// libnice); nothing of that leaks into the types below. Errors carry the stack's own text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "sync-proto/result.hpp"

namespace dovra::remote {

template <class T>
using StackResult = Result<T, std::string>;

enum class GatheringState { New, Gathering, Complete };

// The W3C RTCPeerConnectionState values in their order: a state at or after `Failed` is an end.
enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct ConnectionSettings {
  std::vector<IceServer> ice_servers;
  // "address:port" texts; 0.0.0.0 stands for every IPv4 interface, port 0 for a port the system picks.
  std::vector<std::string> bind_addresses;
};

struct RtcpFeedback {
  std::string type;
  std::string parameter;
};

struct CodecCapability {
  std::string mime_type;
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string fmtp;
  std::vector<RtcpFeedback> feedback;
};

// What the answer negotiated for a sender: one entry per codec of its media section, the media codec first.
struct NegotiatedCodec {
  std::uint8_t payload_type = 0;
  std::string mime_type;
};

struct SessionDescription {
  std::string type;  // "offer", "pranswer", "answer" or "rollback"
  std::string sdp;
};

inline constexpr const char* kEmptyMessageText = "an empty message cannot be sent on this data channel";

// What a data channel holds of the viewer's messages that the host has not read yet, in bytes, each
// message counted with kQueuedMessageCost for its keeping. The stack takes in whatever SCTP brings and
// gives the viewer no back-pressure (webrtcbin's SCTP decoder queues without bound too), so the host's
// reading is all that keeps this down. A host that keeps up holds little: 0.3 MB at most while a release
// build took in a 256 MiB file (bench/transfer.sh), 6 MB while a sanitizer build showed 100,000 chat lines
// sent at once (the flood test). A debug build on a loaded machine reads file pieces more slowly than
// loopback brings them and came to 13 MB on the same file, once past this limit. Past it a viewer is
// sending faster than the host reads for good, and its channel gives up instead of growing without end.
inline constexpr std::size_t kChannelQueueLimit = 64u << 20;
// A message's keeping beside its bytes: the event and the queue's node.
inline constexpr std::size_t kQueuedMessageCost = 64;
// Why a channel's events ended early when it gave up on the viewer.
inline constexpr const char* kChannelOverrunText =
    "the other computer sent messages faster than this computer could read them";

// One event of a data channel, in the order the stack reported them.
struct ChannelEvent {
  enum class Kind { Open, Message, Close, Error, BufferedAmountLow };
  Kind kind = Kind::Open;
  bool binary = false;
  std::vector<std::uint8_t> data;  // Message: the bytes; Error: the stack's text
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  // Every event from the channel's creation on, none lost before the first call; nothing once the
  // channel or its connection is gone and the events are drained. One reader at a time.
  virtual runtime::Task<std::optional<ChannelEvent>> next_event() = 0;
  // One whole binary message; safe from several threads at once. An empty message is refused.
  virtual StackResult<void> send(std::span<const std::uint8_t> bytes) = 0;
  virtual StackResult<std::uint64_t> buffered_amount() = 0;
  // The bytes sent on the connection's channels that the viewer has not acknowledged yet, wherever they
  // wait (the stack's queue, its transport's send buffer, the way); 0 once the channel ended; none when
  // the stack cannot see the viewer's acknowledgements, or heard none for a while though bytes wait.
  virtual std::optional<std::uint64_t> unacknowledged() { return std::nullopt; }
  // Changes each time the viewer acknowledged more; subscribe before reading `unacknowledged` so that no
  // acknowledgement goes by unseen. None when the stack cannot see them.
  virtual std::optional<runtime::WatchReceiver<std::uint64_t>> acknowledgements() { return std::nullopt; }
  // Asks the viewer to close the channel and waits (briefly) until it did.
  virtual runtime::Task<StackResult<void>> close() = 0;
  // Why the events ended before the channel closed: kChannelOverrunText once the viewer's unread messages
  // passed kChannelQueueLimit (no event follows the ones queued before); none while they did not.
  virtual std::optional<std::string> fault() const = 0;
};

// A track the viewer sends. The host plays none: the media is thrown away as it arrives.
class RemoteTrack {
 public:
  virtual ~RemoteTrack() = default;
  virtual std::string kind() const = 0;
};

// Called on the stack's own threads; each returns at once and never calls back into the connection.
class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;
  virtual void on_gathering_state(GatheringState state) = 0;
  virtual void on_connection_state(PeerConnectionState state) = 0;
  virtual void on_track(std::shared_ptr<RemoteTrack> track) = 0;
  virtual void on_data_channel(std::shared_ptr<DataChannel> channel) = 0;
};

// The RTP header extensions the host takes part in: transport-wide sequence numbers (whose feedback,
// "transport-cc", tells the viewer's congestion control about every packet), and the media id, RTP stream
// id and repaired RTP stream id that name a packet's section and stream (RFC 8843, RFC 8852).
inline constexpr const char* kTransportWideCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr const char* kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr const char* kStreamIdUri = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr const char* kRepairedStreamIdUri = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";

struct VideoTrackSpec {
  std::string stream_id;
  std::string track_id;
  std::string label;
  std::uint32_t ssrc = 0;
  CodecCapability codec;
  // Used until the agreed payload type is known.
  std::uint8_t registered_payload_type = 0;
  // The RTP header extensions (their URIs) the answer agrees where the offer has them too, under the
  // offer's ids; the stack writes those it has something to write for on every packet of the track.
  std::vector<std::string> header_extensions;
};

// Where samples of the screen track go: H.264 access units in Annex B form.
class SampleTrack {
 public:
  virtual ~SampleTrack() = default;
  // Sends the samples written from now on with this payload type.
  virtual StackResult<void> set_payload_type(std::uint8_t payload_type) = 0;
  // Stamped with the current time; fails until a payload type was set.
  virtual StackResult<void> write_sample(std::span<const std::uint8_t> bytes, std::chrono::nanoseconds duration) = 0;
  // Called on the stack's own thread whenever the viewer asks for a full picture (a picture-loss or
  // full-intra request); it must return at once. Replaces the handler set before.
  virtual void on_keyframe_request(std::function<void()> handler) = 0;
};

class RtpSender {
 public:
  virtual ~RtpSender() = default;
  // Empty when no description was agreed yet or the answer accepted none of the track's codecs.
  virtual StackResult<std::vector<NegotiatedCodec>> negotiated_codecs() = 0;
};

struct AddedTrack {
  std::shared_ptr<SampleTrack> track;
  std::shared_ptr<RtpSender> sender;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  virtual runtime::Task<StackResult<void>> set_remote_description(SessionDescription description) = 0;
  virtual StackResult<AddedTrack> add_video_track(const VideoTrackSpec& spec) = 0;
  virtual runtime::Task<StackResult<SessionDescription>> create_answer() = 0;
  virtual runtime::Task<StackResult<void>> set_local_description(SessionDescription description) = 0;
  virtual std::optional<SessionDescription> local_description() = 0;
  // Ends the transports and every data channel's events; later calls do nothing.
  virtual StackResult<void> close() = 0;
};

// Builds a connection whose events reach `events` (held by the connection alone). Dropping the last
// handle closes it.
StackResult<std::shared_ptr<PeerConnection>> new_peer_connection(const ConnectionSettings& settings,
                                                                 std::unique_ptr<ConnectionEvents> events);

}  // namespace dovra::remote
