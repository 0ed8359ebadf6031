// The capture thread's picture source: one screen read, scaled to the encoded size and converted to the
// NV12 picture the encoder takes. Each platform backend (x11/ here) implements a grabber; the capture
// loop only paces, encodes and delivers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "screen/pixels.hpp"
#include "sync-proto/result.hpp"

namespace dovra::screen {

struct PictureSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// The largest picture that keeps the source's proportions inside the limit, never enlarged, each side even
// and at least 2; a source with no pixels gives 2 x 2.
PictureSize fit_size(std::uint64_t width, std::uint64_t height, std::uint64_t max_width,
                     std::uint64_t max_height);

// Used by the capture thread alone, from its set-up to its clean-up.
class Grabber {
 public:
  virtual ~Grabber() = default;

  // Waits up to `timeout_ms` for the screen or the pointer to change; true when a new picture is in
  // picture(), false when there is none this time (also while a lost screen is being found again), or the
  // error text of a failed read.
  virtual Result<bool, std::string> grab_frame(std::uint32_t timeout_ms) = 0;
  // The last picture read, out_size() in NV12; blank before the first.
  virtual const Bytes& picture() const = 0;
  // Fixed for the grabber's life: a screen that changes size keeps being scaled to it.
  virtual PictureSize out_size() const = 0;
  // True while the screen's size or rotation differs from what it was when the grabber was opened.
  virtual bool screen_changed() const = 0;
};

// Opens the grabber of one screen. It is called on the capture thread, so that everything the grabber
// holds belongs to that thread.
using OpenGrabber = std::function<Result<std::unique_ptr<Grabber>, std::string>()>;

}  // namespace dovra::screen
