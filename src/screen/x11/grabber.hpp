// The capture thread's picture source on X11: one screen's rectangle of the root window read over shared
// memory, new pictures told by XDamage, the pointer from XFixes painted in, and the CPU conversion to the
// NV12 picture the encoder takes.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "screen/pixels.hpp"
#include "screen/x11/display.hpp"
#include "screen/x11/screens.hpp"

namespace dovra::screen::x11 {

struct PictureSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// The largest picture that keeps the source's proportions inside the limit, never enlarged, each side even
// and at least 2; a source with no pixels gives 2 x 2.
PictureSize fit_size(std::uint64_t width, std::uint64_t height, std::uint64_t max_width,
                     std::uint64_t max_height);

// A shared-memory picture the server writes the screen into.
class ShmImage {
 public:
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

// Where the pointer was painted into the last picture; a change means a new picture even on a still desktop.
struct PointerPlacement {
  bool drawn = false;
  std::int32_t x = 0;  // the shape's top-left corner, relative to the screen
  std::int32_t y = 0;
  unsigned long serial = 0;
  friend bool operator==(const PointerPlacement&, const PointerPlacement&) = default;
};

class Grabber {
 public:
  // Sets up the capture of `screen`, whose pictures are scaled to fit the limit.
  static Result<std::unique_ptr<Grabber>, std::string> open(const ScreenOutput& screen,
                                                            std::uint64_t max_width,
                                                            std::uint64_t max_height);
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // Waits up to `timeout_ms` for the screen or the pointer to change; true when a new picture is in
  // picture(), false when there is none this time (also while the screen is being found again after it
  // went away or changed size), or the error text of a failed read.
  Result<bool, std::string> grab_frame(std::uint32_t timeout_ms);

  const Bytes& picture() const { return picture_; }
  PictureSize out_size() const { return out_; }
  std::uint32_t current_width() const { return current_width_; }
  std::uint32_t current_height() const { return current_height_; }
  std::uint8_t current_rotation() const { return current_rotation_; }
  std::uint32_t initial_width() const { return initial_width_; }
  std::uint32_t initial_height() const { return initial_height_; }
  std::uint8_t initial_rotation() const { return initial_rotation_; }

 private:
  explicit Grabber(const ScreenOutput& screen);
  Result<void, std::string> attach();
  void detach();
  Result<void, std::string> follow_monitor();
  void handle_events();
  void handle_damage();
  bool wait_for_change(std::uint32_t timeout_ms);
  PointerPlacement place_pointer();
  void read_pointer_shape();
  void paint_pointer(const PointerPlacement& placement);

  std::string monitor_name_;
  std::int32_t left_ = 0;
  std::int32_t top_ = 0;
  PictureSize out_;
  Bytes picture_;

  // Everything below lives on one connection and is made again when the connection or screen comes back.
  std::optional<Connection> connection_;
  std::unique_ptr<ShmImage> image_;
  Damage damage_ = 0;
  XserverRegion damaged_parts_ = 0;
  int damage_event_base_ = 0;
  int fixes_event_base_ = 0;
  int randr_event_base_ = 0;
  bool attached_ = false;
  bool damaged_ = false;
  bool shape_stale_ = true;
  bool rotation_stale_ = true;

  std::optional<PointerShape> shape_;
  std::int32_t hot_x_ = 0;
  std::int32_t hot_y_ = 0;
  unsigned long shape_serial_ = 0;
  PointerPlacement painted_;

  std::uint32_t current_width_ = 0;
  std::uint32_t current_height_ = 0;
  std::uint8_t current_rotation_ = 0;
  std::uint32_t initial_width_ = 0;
  std::uint32_t initial_height_ = 0;
  std::uint8_t initial_rotation_ = 0;
};

}  // namespace dovra::screen::x11
