// The input sink on X11: XTest pointer motion and buttons on the root window, wheel notches as buttons 4
// to 7, and keys by their Linux key code. What it presses it remembers, and lets go when it is dropped or
// the screen locker comes up, so that nothing stays held for the person at this computer.
#include "screen/x11/injector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <type_traits>

#include "screen/x11/display.hpp"
#include "screen/x11/screens.hpp"

#include <X11/extensions/XTest.h>

namespace dovra::screen {

struct InputDevice {
  x11::Connection connection;
  // X11 wheels move in whole notches: units short of a notch wait here for the next scroll.
  std::int32_t pending_vertical = 0;
  std::int32_t pending_horizontal = 0;
  // X key codes and buttons pressed here and not yet released.
  std::set<unsigned> keys_down;
  std::set<unsigned> buttons_down;

  void press_key(unsigned keycode, bool down) {
    XTestFakeKeyEvent(connection.get(), keycode, down ? True : False, CurrentTime);
    if (down) {
      keys_down.insert(keycode);
    } else {
      keys_down.erase(keycode);
    }
  }
  void press_button(unsigned button, bool down) {
    XTestFakeButtonEvent(connection.get(), button, down ? True : False, CurrentTime);
    if (down) {
      buttons_down.insert(button);
    } else {
      buttons_down.erase(button);
    }
  }
  void release_all() {
    if (keys_down.empty() && buttons_down.empty()) {
      return;
    }
    x11::ErrorTrap trap(connection.get());
    while (!keys_down.empty()) {
      press_key(*keys_down.begin(), false);
    }
    while (!buttons_down.empty()) {
      press_button(*buttons_down.begin(), false);
    }
    trap.check();
  }
};

void InputDeviceDeleter::operator()(InputDevice* device) const {
  device->release_all();
  delete device;
}

namespace {

// 120 wheel units are one notch, the step of a common mouse wheel.
constexpr std::int32_t kUnitsPerNotch = 120;
// Larger scrolls are cut to this many pixels, so one message moves the wheel by at most 20 notches.
constexpr double kMaxScrollPixels = 2000.0;
// Pixels to wheel units: a 100-pixel scroll is one notch.
constexpr double kUnitsPerPixel = 1.2;
// Lets a remainder such as 119.99999999999999 count as the whole unit it stands for.
constexpr double kUnitNudge = 1e-9;
// The range of absolute pointer coordinates on each axis.
constexpr std::int64_t kAbsoluteMax = 65535;
// X key codes are the Linux key codes shifted by the 8 codes X keeps for itself.
constexpr unsigned kXKeycodeOffset = 8;
constexpr unsigned kMaxXKeycode = 255;

enum XButton : unsigned { kLeft = 1, kMiddle = 2, kRight = 3, kUp = 4, kDown = 5, kToLeft = 6, kToRight = 7 };

double clamp_fraction(double value) { return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0; }

std::int32_t saturate(double value) {
  constexpr double low = std::numeric_limits<std::int32_t>::min();
  constexpr double high = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(value, low, high));
}

std::int64_t to_absolute(std::int64_t offset, std::int32_t extent) {
  if (extent < 2) {
    return 0;
  }
  return std::clamp<std::int64_t>(offset * kAbsoluteMax / (extent - 1), 0, kAbsoluteMax);
}

x11::DesktopArea read_desktop(Display* display) {
  Window root = None;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  x11::ErrorTrap trap(display);
  if (!XGetGeometry(display, DefaultRootWindow(display), &root, &x, &y, &width, &height, &border,
                    &depth)) {
    return {};
  }
  return {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
}

void click(Display* display, unsigned button, std::int32_t times) {
  for (std::int32_t i = 0; i < times; ++i) {
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
  }
}

// Adds wheel units to what is pending and clicks the whole notches, `forward` for positive ones.
void turn_wheel(Display* display, std::int32_t& pending, std::int32_t units, unsigned forward,
                unsigned backward) {
  pending += units;
  const std::int32_t notches = pending / kUnitsPerNotch;
  pending -= notches * kUnitsPerNotch;
  click(display, notches > 0 ? forward : backward, std::abs(notches));
}

void scroll(InputInjector& injector, double dx, double dy) {
  const WheelUnits units = wheel_steps(injector, dx, dy);
  if (!injector.device) {
    return;
  }
  Display* display = injector.device->connection.get();
  x11::ErrorTrap trap(display);
  if (units.vertical != 0) {
    turn_wheel(display, injector.device->pending_vertical, units.vertical, kUp, kDown);
  }
  if (units.horizontal != 0) {
    turn_wheel(display, injector.device->pending_horizontal, units.horizontal, kToRight, kToLeft);
  }
  trap.check();
}

void press_key(InputInjector& injector, std::uint16_t key, bool down) {
  if (!injector.device || key == 0 || key + kXKeycodeOffset > kMaxXKeycode) {
    return;
  }
  x11::ErrorTrap trap(injector.device->connection.get());
  injector.device->press_key(key + kXKeycodeOffset, down);
  trap.check();
}

std::uint32_t button_flag(MouseButton button, bool down) {
  switch (button) {
    case MouseButton::left: return down ? kLeftDown : kLeftUp;
    case MouseButton::right: return down ? kRightDown : kRightUp;
    case MouseButton::middle: break;
  }
  return down ? kMiddleDown : kMiddleUp;
}

}  // namespace

namespace x11 {

DesktopPoint absolute_position(const InputInjector& injector, double x, double y,
                               const DesktopArea& desktop) {
  const std::int32_t px = saturate(std::round((injector.width - 1) * clamp_fraction(x)));
  const std::int32_t py = saturate(std::round((injector.height - 1) * clamp_fraction(y)));
  const std::int64_t ax = to_absolute(std::int64_t{injector.left} + px - desktop.x, desktop.width);
  const std::int64_t ay = to_absolute(std::int64_t{injector.top} + py - desktop.y, desktop.height);
  return {static_cast<std::int32_t>(ax), static_cast<std::int32_t>(ay)};
}

DesktopPoint desktop_pixel(DesktopPoint absolute, const DesktopArea& desktop) {
  // Rounds to the nearest pixel, which undoes the truncation of absolute_position exactly.
  const auto back = [](std::int32_t value, std::int32_t origin, std::int32_t extent) {
    const std::int64_t span = std::max(extent - 1, 0);
    return static_cast<std::int32_t>(origin + (value * span + kAbsoluteMax / 2) / kAbsoluteMax);
  };
  return {back(absolute.x, desktop.x, desktop.width), back(absolute.y, desktop.y, desktop.height)};
}

}  // namespace x11

InputInjector bind_injector(std::optional<std::uint32_t> screen) {
  InputInjector injector;
  if (auto found = x11::find_screen(screen)) {
    const x11::Monitor& m = found->monitor;
    const auto extent = [](std::int32_t low, std::int32_t high) {
      const std::int64_t size = std::int64_t{high} - low;
      return size < 2 ? 1 : static_cast<std::int32_t>(size);
    };
    injector.left = m.left;
    injector.top = m.top;
    injector.width = extent(m.left, m.right);
    injector.height = extent(m.top, m.bottom);
  }
  auto connection = x11::Connection::open("input cannot be sent");
  if (connection) {
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (XTestQueryExtension(connection->get(), &event_base, &error_base, &major, &minor)) {
      injector.device.reset(new InputDevice{std::move(*connection), 0, 0, {}, {}});
    }
  }
  return injector;
}

void send_pointer(InputInjector& injector, double x, double y, std::uint32_t buttons) {
  if (!injector.device) {
    return;
  }
  Display* display = injector.device->connection.get();
  const x11::DesktopArea desktop = read_desktop(display);
  const x11::DesktopPoint pixel =
      x11::desktop_pixel(x11::absolute_position(injector, x, y, desktop), desktop);
  x11::ErrorTrap trap(display);
  XTestFakeMotionEvent(display, -1, pixel.x, pixel.y, CurrentTime);
  const struct {
    std::uint32_t flag;
    unsigned button;
    bool press;
  } changes[] = {
      {kLeftDown, kLeft, true},     {kLeftUp, kLeft, false},   {kRightDown, kRight, true},
      {kRightUp, kRight, false},    {kMiddleDown, kMiddle, true}, {kMiddleUp, kMiddle, false},
  };
  for (const auto& change : changes) {
    if ((buttons & change.flag) != 0) {
      injector.device->press_button(change.button, change.press);
    }
  }
  trap.check();
}

WheelUnits wheel_steps(InputInjector& injector, double dx, double dy) {
  const auto pixels = [](double d) {
    return std::isfinite(d) ? std::clamp(d, -kMaxScrollPixels, kMaxScrollPixels) : 0.0;
  };
  injector.vertical_remainder += pixels(dy) * -kUnitsPerPixel;
  injector.horizontal_remainder += pixels(dx) * kUnitsPerPixel;
  const auto take_whole = [](double& remainder) {
    const double whole = std::trunc(remainder + std::copysign(kUnitNudge, remainder));
    remainder -= whole;
    return saturate(whole);
  };
  const std::int32_t vertical = take_whole(injector.vertical_remainder);
  const std::int32_t horizontal = take_whole(injector.horizontal_remainder);
  return {vertical, horizontal};
}

void inject(InputInjector& injector, const InputEvent& event) {
  if (injector.device && x11::screen_saver_on(injector.device->connection.get())) {
    injector.device->release_all();
    return;
  }
  std::visit(
      [&injector](const auto& e) {
        using Kind = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<Kind, PointerMove>) {
          send_pointer(injector, e.x, e.y, 0);
        } else if constexpr (std::is_same_v<Kind, ButtonChange>) {
          send_pointer(injector, e.x, e.y, button_flag(e.button, e.down));
        } else if constexpr (std::is_same_v<Kind, WheelTurn>) {
          scroll(injector, e.dx, e.dy);
        } else if constexpr (std::is_same_v<Kind, KeyChange>) {
          press_key(injector, e.key, e.down);
        }
      },
      event);
}

}  // namespace dovra::screen
