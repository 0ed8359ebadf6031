// Keys by physical position: the viewer's KeyboardEvent code names to PC set-1 scancodes, and those
// scancodes to the Linux key codes the X11 input injector sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dovra::remote_proto {

struct Scancode {
  std::uint16_t code = 0;  // the set-1 make code, without the E0 prefix
  bool extended = false;   // the key's set-1 code carries the E0 prefix
  friend bool operator==(const Scancode&, const Scancode&) = default;
};

// The scancode of one of the 117 known code names, compared byte for byte; none for any other name.
// Allocates nothing.
std::optional<Scancode> key_scancode(std::string_view code);

// The Linux evdev key code (the X key code less 8) of a scancode key_scancode gives; none for a
// scancode outside that set.
std::optional<std::uint16_t> evdev_key_code(std::uint16_t scancode, bool extended);

}  // namespace dovra::remote_proto
