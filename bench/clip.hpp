// The encoding benchmark's clip: a fixed, generated 1920 x 1080 desktop at 30 pictures per second in NV12,
// the same bytes on every run, so that every encoder and every setting sees exactly the same pictures.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "screen/pixels.hpp"

namespace dovra::bench {

inline constexpr int kClipWidth = 1920;
inline constexpr int kClipHeight = 1080;
inline constexpr int kClipRate = 30;

// One stretch of the clip: what happens on the screen and for how many pictures.
struct ClipStretch {
  std::string_view what;
  int pictures;
};

// Still desktop, a page scrolling, a window dragged across, a video playing, and still again: 8 s.
inline constexpr ClipStretch kClipStretches[] = {
    {"still desktop", 30}, {"scrolling text", 60}, {"window dragged", 60}, {"video", 60}, {"still", 30}};

int clip_pictures();

// Draws the clip's pictures one after another; each call to next() returns the following picture. The
// pictures depend on nothing but their number.
class ClipPainter {
 public:
  ClipPainter();
  ~ClipPainter();
  ClipPainter(const ClipPainter&) = delete;
  ClipPainter& operator=(const ClipPainter&) = delete;

  // The next picture (width x height luma, then interleaved U, V rows), valid until the next call.
  std::span<const std::uint8_t> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dovra::bench
