// A picture of the screen in memory shared with the X server, which writes the root window's pixels
// straight into it (MIT-SHM).
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "sync-proto/result.hpp"

namespace dovra::screen::x11 {

inline constexpr std::string_view kCannotCaptureText = "this screen cannot be captured";

class ShmImage {
 public:
  // A width x height picture of 32-bit BGRX pixels attached to the server; any other pixel format fails.
  static Result<std::unique_ptr<ShmImage>, std::string> make(Display* display, std::uint32_t width,
                                                             std::uint32_t height);
  ~ShmImage();
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  XImage* get() const { return image_; }
  std::span<std::uint8_t> bytes() const;
  std::size_t pitch() const { return static_cast<std::size_t>(image_->bytes_per_line); }

 private:
  ShmImage() = default;
  Display* display_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo segment_{};
  bool attached_ = false;
};

}  // namespace dovra::screen::x11
