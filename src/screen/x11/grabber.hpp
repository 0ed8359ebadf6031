// The grabber on X11: one screen's rectangle of the root window read into shared memory when XDamage or
// the pointer tells of a change, the pointer painted in, and the CPU conversion to the NV12 picture the
// encoder takes. A lost connection or a screen that went away is found again at later grabs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "screen/grabber.hpp"
#include "screen/x11/damage.hpp"
#include "screen/x11/display.hpp"
#include "screen/x11/pointer.hpp"
#include "screen/x11/screens.hpp"
#include "screen/x11/shm_image.hpp"

namespace dovra::screen::x11 {

class Grabber final : public screen::Grabber {
 public:
  // Sets up the capture of `screen`, whose pictures are scaled to fit the limit.
  static Result<std::unique_ptr<Grabber>, std::string> open(const ScreenOutput& screen,
                                                            std::uint64_t max_width,
                                                            std::uint64_t max_height);
  ~Grabber() override;
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  Result<bool, std::string> grab_frame(std::uint32_t timeout_ms) override;
  const Bytes& picture() const override { return picture_; }
  PictureSize out_size() const override { return out_; }
  bool screen_changed() const override;

  std::uint32_t current_width() const { return monitor_.width(); }
  std::uint32_t current_height() const { return monitor_.height(); }
  std::uint8_t current_rotation() const { return current_rotation_; }
  std::uint32_t initial_width() const { return initial_width_; }
  std::uint32_t initial_height() const { return initial_height_; }
  std::uint8_t initial_rotation() const { return initial_rotation_; }

 private:
  explicit Grabber(const ScreenOutput& screen);
  Result<void, std::string> attach();
  void detach();
  bool follow_monitor();
  void handle_events();
  bool wait_for_change(std::uint32_t timeout_ms);

  Monitor monitor_;  // where the screen lies on the root window now
  PictureSize out_;
  Bytes picture_;

  // Everything below lives on one connection and is made again when the connection or screen comes back.
  std::optional<Connection> connection_;
  std::unique_ptr<ShmImage> image_;
  DamageWatch damage_;
  PointerPainter pointer_;
  int randr_event_base_ = 0;
  bool attached_ = false;
  bool rotation_stale_ = true;

  std::uint8_t current_rotation_ = 0;
  std::uint32_t initial_width_ = 0;
  std::uint32_t initial_height_ = 0;
  std::uint8_t initial_rotation_ = 0;
};

}  // namespace dovra::screen::x11
