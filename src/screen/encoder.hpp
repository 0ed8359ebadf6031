// The H.264 encoder of the capture: NV12 pictures in, Constrained Baseline access units in Annex B form
// out, at a constant bitrate the session can change while it runs. Made, fed and finished on the capture
// thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "screen/frame_sink.hpp"
#include "screen/h264.hpp"
#include "screen/pixels.hpp"
#include "sync-proto/result.hpp"

class ISVCEncoder;

namespace dovra::screen {

struct EncoderRelease {
  void operator()(ISVCEncoder* encoder) const;
};

struct H264Encoder {
  ParameterSets parameter_sets;
  std::unique_ptr<ISVCEncoder, EncoderRelease> codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 0;
  // The encoder reads planar chroma; the NV12 picture's interleaved U, V rows are split into these.
  Bytes u_plane;
  Bytes v_plane;
};

// An encoder for pictures of width x height (both even, not 0) at the frame rate and bitrate (bits per
// second): Baseline profile without B pictures, constant bitrate (held by skipping pictures when quality
// alone cannot), a keyframe at least every two seconds, tuned for screen content, one thread.
Result<H264Encoder, std::string> open_encoder(std::uint32_t width, std::uint32_t height,
                                              std::uint32_t frame_rate, std::uint32_t bitrate);

// Encodes one NV12 picture (at least width x height x 3 / 2 bytes; only those are read) taken at
// `timestamp_us` microseconds, as a keyframe when asked, and delivers the access unit it produces to the
// sink before returning. When the rate control skips the picture (never one asked to be a keyframe),
// nothing is delivered.
Result<void, std::string> encode_frame(H264Encoder& encoder, std::span<const std::uint8_t> picture,
                                       std::uint64_t timestamp_us, bool keyframe, const FrameSink& sink);

// Takes effect from the next picture.
void set_bitrate(H264Encoder& encoder, std::uint32_t bitrate);

// Ends the stream. This encoder holds no pictures back (no B pictures, no look-ahead), so nothing is left
// to deliver; the sink is taken for the capture thread's shutdown order all the same.
void finish_encoder(H264Encoder& encoder, const FrameSink& sink);

}  // namespace dovra::screen
