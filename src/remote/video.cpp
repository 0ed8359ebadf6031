// The screen's video track: codec capability, SSRC draw, and sample writing with the learned payload type.
#include "remote/video.hpp"

#include <array>

#include "sync-proto/crypto.hpp"

namespace dovra::remote {

namespace {

// The names the viewer sees for the screen's media stream and track.
constexpr const char* kStreamId = "dovra-screen";
constexpr const char* kTrackId = "screen";

}  // namespace

CodecCapability h264_capability() {
  return {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
          {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}}};
}

MediaSetup new_media_setup() {
  return {h264_capability(), kVideoPayloadType, {kTransportWideCcUri, kMidUri, kStreamIdUri, kRepairedStreamIdUri}};
}

Result<std::shared_ptr<VideoTrack>, RemoteError> new_video_track(PeerConnection& connection, const MediaSetup& media) {
  std::array<std::uint8_t, 4> bytes{};
  if (!sync_proto::random_bytes(bytes)) return fail(RemoteError::protocol(remote_proto::ProtoError::RandomnessUnavailable));
  std::uint32_t ssrc = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
                       std::uint32_t{bytes[3]} << 24;
  auto added = connection.add_video_track(
      {kStreamId, kTrackId, kTrackId, ssrc, media.video, media.payload_type, media.header_extensions});
  if (!added) return fail(RemoteError::channel(added.error()));
  return std::make_shared<VideoTrack>(std::move(added->track), std::move(added->sender), ssrc);
}

runtime::Task<Result<void, RemoteError>> write_video_frame(VideoTrack& video, std::span<const std::uint8_t> picture,
                                                           std::chrono::nanoseconds duration) {
  auto guard = co_await video.lock_.lock();
  if (!video.payload_type_) {
    auto codecs = video.sender_->negotiated_codecs();
    if (!codecs) co_return fail(RemoteError::channel(codecs.error()));
    if (codecs->empty()) co_return fail(RemoteError::channel(kNoH264Text));
    std::uint8_t payload_type = codecs->front().payload_type;
    if (auto set = video.track_->set_payload_type(payload_type); !set) co_return fail(RemoteError::channel(set.error()));
    video.payload_type_ = payload_type;
  }
  if (auto written = video.track_->write_sample(picture, duration); !written)
    co_return fail(RemoteError::channel(written.error()));
  co_return Result<void, RemoteError>{};
}

}  // namespace dovra::remote
