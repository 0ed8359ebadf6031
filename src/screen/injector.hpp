// The input sink: the viewer's pointer, wheel and key messages played into this computer's desktop as if
// they came from a local mouse and keyboard, bound to the screen being shown. The platform backend
// (x11/ here) implements it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "remote-proto/control.hpp"

namespace dovra::screen {

// Button changes carried by one pointer event.
inline constexpr std::uint32_t kLeftDown = 0x0002;
inline constexpr std::uint32_t kLeftUp = 0x0004;
inline constexpr std::uint32_t kRightDown = 0x0008;
inline constexpr std::uint32_t kRightUp = 0x0010;
inline constexpr std::uint32_t kMiddleDown = 0x0020;
inline constexpr std::uint32_t kMiddleUp = 0x0040;

// The platform's connection for sending input; absent when there is none.
struct InputDevice;
struct InputDeviceDeleter {
  void operator()(InputDevice* device) const;
};

struct InputInjector {
  // Wheel movement not yet sent, in wheel units (120 to a notch).
  double vertical_remainder = 0.0;
  double horizontal_remainder = 0.0;
  // The bound screen's rectangle on the desktop; a 1 x 1 area at (0, 0) when it was not found.
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 1;
  std::int32_t height = 1;
  std::unique_ptr<InputDevice, InputDeviceDeleter> device;
};

struct WheelUnits {
  std::int32_t vertical = 0;
  std::int32_t horizontal = 0;
  friend bool operator==(const WheelUnits&, const WheelUnits&) = default;
};

// An injector for the screen with `screen` id (the first screen when absent). Never fails: a missing
// screen sends every pointer event to the desktop's top-left corner.
InputInjector bind_injector(std::optional<std::uint32_t> screen);

// Plays one pointer, wheel or key message; other kinds and unknown key names do nothing.
void inject(InputInjector& injector, const remote_proto::Input& input);

// Moves the pointer to (x, y), fractions of the bound screen's width and height, with the button changes
// in `buttons` at that point.
void send_pointer(InputInjector& injector, double x, double y, std::uint32_t buttons);

// Turns a scroll of (dx, dy) pixels into whole wheel units (vertical, horizontal), keeping the fractions
// for the next scroll. Scrolling down by 100 pixels is one notch down: -120.
WheelUnits wheel_steps(InputInjector& injector, double dx, double dy);

}  // namespace dovra::screen
