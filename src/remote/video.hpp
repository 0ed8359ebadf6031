// The screen's video track: an H.264 sample track with a random SSRC on the peer connection, and the
// writing of one encoded picture per sample with the payload type the viewer's answer agreed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "remote/errors.hpp"
#include "remote/webrtc.hpp"
#include "runtime/async_mutex.hpp"

namespace dovra::remote {

inline constexpr const char* kNoH264Text = "the viewer accepted no H.264";

// The one codec the host can send: H.264 Constrained Baseline level 3.1, non-interleaved packetization,
// with negative acknowledgements, picture-loss requests and full-intra requests.
CodecCapability h264_capability();

// The payload type under which the host registers its one codec; the answer may agree another.
inline constexpr std::uint8_t kVideoPayloadType = 102;

// The media set-up: the one video codec, its payload type and the header extensions of its packets.
// webrtcbin adds the RTCP reports and the codec's feedback on its own.
struct MediaSetup {
  CodecCapability video;
  std::uint8_t payload_type = kVideoPayloadType;
  std::vector<std::string> header_extensions;
};
MediaSetup new_media_setup();

// The screen track of one session; only the session's video sender writes to it.
class VideoTrack {
 public:
  VideoTrack(std::shared_ptr<SampleTrack> track, std::shared_ptr<RtpSender> sender, std::uint32_t ssrc)
      : track_(std::move(track)), sender_(std::move(sender)), ssrc_(ssrc) {}

  std::uint32_t ssrc() const { return ssrc_; }
  // See SampleTrack::on_keyframe_request.
  void on_keyframe_request(std::function<void()> handler) { track_->on_keyframe_request(std::move(handler)); }

 private:
  friend runtime::Task<Result<void, RemoteError>> write_video_frame(VideoTrack& video,
                                                                    std::span<const std::uint8_t> picture,
                                                                    std::chrono::nanoseconds duration);

  std::shared_ptr<SampleTrack> track_;
  std::shared_ptr<RtpSender> sender_;
  // Held over a whole write, so writes never interleave; guards payload_type_.
  runtime::AsyncMutex lock_;
  std::optional<std::uint8_t> payload_type_;
  std::uint32_t ssrc_;
};

// Draws the SSRC (4 random bytes, little-endian), makes the track "screen" of stream "dovra-screen" and
// adds it to the connection. Errors: "randomness unavailable"; "channel: " and the stack's text.
Result<std::shared_ptr<VideoTrack>, RemoteError> new_video_track(PeerConnection& connection,
                                                                 const MediaSetup& media = new_media_setup());

// One access unit (Annex B) as one sample of `duration`, stamped with the current time. The payload type
// is learned from the agreed codecs at the first write that finds one; until then every write asks again
// and fails with "channel: the viewer accepted no H.264" when the answer agreed none.
runtime::Task<Result<void, RemoteError>> write_video_frame(VideoTrack& video, std::span<const std::uint8_t> picture,
                                                           std::chrono::nanoseconds duration);

}  // namespace dovra::remote
