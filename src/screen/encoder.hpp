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

// How OpenH264's rate control sets each picture's budget: from the frame rate it was opened with, or from
// the time between the pictures' time stamps (the capture encodes a still screen only once a second).
enum class RateControl { per_picture, by_time_stamp };

// How the encoder spends processor time and bits. The defaults are the capture's settings, chosen with
// bench/encode-vs-x264 on its 1920 x 1080 desktop clip at 4 Mbit/s; the other values are there for that
// benchmark. With the defaults (medians of two runs of three rounds, machine load 1 to 10): 8.7 to 8.9 ms
// of processor time a picture and the same wall time, where libx264 ultrafast took 14.3 to 16.3 with its
// threads and 11.4 to 13.1 with one; luma SSIM 0.983 and 39.3 dB (libx264: 0.980 and 0.982, 40.6 and
// 41.8 dB); 3.9 Mbit/s, 4.0 while the screen moves; no picture dropped.
// Each comment gives what the other value measured against the defaults, both encoding the same
// pictures in turn (two runs at load 10, so time differences under about 5 % are not told apart);
// "instructions" were counted under callgrind, which no load disturbs.
struct EncoderSettings {
  // Screen-content mode: more than twice the time, and its rate control, held between quantisers 26 and
  // 35, left most of the bitrate unused (1.5 Mbit/s, 1.7 while the screen moves): SSIM 0.975, 38.3 dB.
  bool screen_content = false;
  // 0 low, 1 medium, 2 high. Medium: 12 % more time for SSIM 0.983 and 39.6 dB.
  int complexity = 0;
  // By time stamps: 4 % more time for SSIM 0.984 and 39.9 dB at 4.1 Mbit/s, but the picture after
  // dropped ones gets their bits too, so the send budget below drops more: at 1.5 Mbit/s 63 of 240
  // pictures, where per picture none.
  RateControl rate_control = RateControl::per_picture;
  // OpenH264's own dropping: it drops once its half-second buffer overflows, which an IDR picture after
  // a busy second does: 24 of 240 pictures at 4 Mbit/s (SSIM 0.962, 25.1 dB).
  bool library_frame_skip = false;
  // The library turns it off whatever is asked (its algorithm is unfinished): on gives the same stream.
  bool adaptive_quantisation = false;
  // On: 15 % less time, but the rate control left a fifth of the bitrate unused (3.1 Mbit/s, 3.7 while
  // the screen moves): SSIM 0.979, 38.7 dB.
  bool background_detection = false;
  // On: 2 % more time (3.5 % more instructions) for nothing a live stream needs: a changed scene becomes
  // an IDR picture, where a P picture codes its macroblocks as intra all the same. (The clip has no
  // scene change: the same stream.)
  bool scene_change_detection = false;
  // Encoding threads, each taking whole slices, and slices per picture. Two of each: 17 to 20 % more
  // time (waking and waiting for the other thread) for a wall time about 1 ms shorter at load 2 (5.9 ms
  // against 6.7, medians of four rounds) and no shorter at load 10; the slices' borders cost SSIM 0.981
  // to 0.982 and 38.6 to 39.1 dB, and at 1.5 Mbit/s SSIM 0.954 and 31.9 dB against 0.962 and 33.6. Four
  // of each: the same.
  int threads = 1;
  int slices = 1;
  // On: 10 to 11 % more time (18 % more instructions) for SSIM 0.984 and 39.6 dB, and at 1.5 Mbit/s
  // SSIM 0.969 and 34.2 dB against 0.962 and 33.6 (libx264 ultrafast, which does not deblock either:
  // 0.930 and 30.4).
  bool deblocking = false;
};

// What the stream may still send: it grows at the bitrate with the pictures' time stamps up to one
// second's worth, and each access unit spends its size. The rate control lowers quality to stay within
// the bitrate, but only down to its coarsest quantiser; content it cannot squeeze that far (noise over
// the whole screen) would overrun the bitrate many times over, so a picture that finds the budget
// overdrawn is dropped, unless it was asked to be a keyframe.
struct SendBudget {
  std::uint32_t bitrate = 0;
  double bits = 0;
  std::uint64_t last_us = 0;
};

struct H264Encoder {
  ParameterSets parameter_sets;
  SendBudget budget;
  std::unique_ptr<ISVCEncoder, EncoderRelease> codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 0;
  // The encoder reads planar chroma; the NV12 picture's interleaved U, V rows are split into these.
  Bytes u_plane;
  Bytes v_plane;
};

// An encoder for pictures of width x height (both even, not 0) at the frame rate and bitrate (bits per
// second): Constrained Baseline, constant bitrate held by the pictures' quality and, past the coarsest
// quality, by the send budget, a keyframe at least every two seconds, and the settings above.
Result<H264Encoder, std::string> open_encoder(std::uint32_t width, std::uint32_t height,
                                              std::uint32_t frame_rate, std::uint32_t bitrate,
                                              const EncoderSettings& settings = {});

// Encodes one NV12 picture (at least width x height x 3 / 2 bytes; only those are read) taken at
// `timestamp_us` microseconds, as a keyframe when asked, and delivers the access unit it produces to the
// sink before returning. When the picture is dropped to hold the bitrate (never one asked to be a
// keyframe), nothing is delivered.
Result<void, std::string> encode_frame(H264Encoder& encoder, std::span<const std::uint8_t> picture,
                                       std::uint64_t timestamp_us, bool keyframe, const FrameSink& sink);

// Takes effect from the next picture; the send budget keeps what it holds, up to a second at the new rate.
void set_bitrate(H264Encoder& encoder, std::uint32_t bitrate);

// Ends the stream. This encoder holds no pictures back (no B pictures, no look-ahead), so nothing is left
// to deliver; the sink is taken for the capture thread's shutdown order all the same.
void finish_encoder(H264Encoder& encoder, const FrameSink& sink);

}  // namespace dovra::screen
