// The X11 input sink's arithmetic, open for tests: where a pointer position lands on the desktop.
#pragma once

#include <cstdint>

#include "screen/injector.hpp"

namespace dovra::screen::x11 {

// The whole desktop: on X11 the root window, whose origin is (0, 0).
struct DesktopArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct DesktopPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const DesktopPoint&, const DesktopPoint&) = default;
};

// The point (x, y), fractions of the bound screen, as 0..65535 on each axis of the whole desktop: the
// coordinates a device of absolute positions would report.
DesktopPoint absolute_position(const InputInjector& injector, double x, double y,
                               const DesktopArea& desktop);

// An absolute position back to the desktop pixel it stands for.
DesktopPoint desktop_pixel(DesktopPoint absolute, const DesktopArea& desktop);

}  // namespace dovra::screen::x11
