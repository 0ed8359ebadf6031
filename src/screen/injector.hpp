// The input sink: pointer, wheel and key events played into this computer's desktop as if they came from
// a local mouse and keyboard, bound to the screen being shown. The events are the screen component's own;
// the session turns the viewer's messages into them. The platform backend (x11/ here) implements it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace dovra::screen {

// Button changes carried by one pointer event.
inline constexpr std::uint32_t kLeftDown = 0x0002;
inline constexpr std::uint32_t kLeftUp = 0x0004;
inline constexpr std::uint32_t kRightDown = 0x0008;
inline constexpr std::uint32_t kRightUp = 0x0010;
inline constexpr std::uint32_t kMiddleDown = 0x0020;
inline constexpr std::uint32_t kMiddleUp = 0x0040;

enum class MouseButton : std::uint8_t { left, middle, right };

// Positions are fractions of the bound screen's width and height (0 at the left or top edge, 1 at the
// right or bottom one); wheel movement is in pixels, as a page scrolls.
struct PointerMove {
  double x = 0;
  double y = 0;
  friend bool operator==(const PointerMove&, const PointerMove&) = default;
};
// A button pressed or released at a position, the pointer moving there first.
struct ButtonChange {
  double x = 0;
  double y = 0;
  MouseButton button = MouseButton::left;
  bool down = false;
  friend bool operator==(const ButtonChange&, const ButtonChange&) = default;
};
struct WheelTurn {
  double dx = 0;
  double dy = 0;
  friend bool operator==(const WheelTurn&, const WheelTurn&) = default;
};
// A key by its position on the keyboard: its Linux input key code (linux/input-event-codes.h), which
// names a physical key whatever the keyboard layout.
struct KeyChange {
  std::uint16_t key = 0;
  bool down = false;
  friend bool operator==(const KeyChange&, const KeyChange&) = default;
};
using InputEvent = std::variant<PointerMove, ButtonChange, WheelTurn, KeyChange>;

// The platform's connection for sending input, with the keys and buttons it holds down; absent when
// there is none. Letting it go releases everything it still holds.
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

// Plays one event. While the lock screen or screen saver is in front (`secure_desktop_active`) nothing
// reaches the desktop: only the keys and buttons this injector still holds are let go.
void inject(InputInjector& injector, const InputEvent& event);

// Moves the pointer to (x, y), fractions of the bound screen's width and height, with the button changes
// in `buttons` at that point.
void send_pointer(InputInjector& injector, double x, double y, std::uint32_t buttons);

// Turns a scroll of (dx, dy) pixels into whole wheel units (vertical, horizontal), keeping the fractions
// for the next scroll. Scrolling down by 100 pixels is one notch down: -120.
WheelUnits wheel_steps(InputInjector& injector, double dx, double dy);

}  // namespace dovra::screen
