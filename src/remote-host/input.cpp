// From the viewer's messages to input events: the mapping kept at the seam between the session and the
// desktop, so the screen component knows nothing of the protocol.
#include "remote-host/input.hpp"

#include <type_traits>

#include "remote-proto/keys.hpp"

namespace dovra::remote_host {
namespace {

namespace in = remote_proto::input;

screen::MouseButton mouse_button(std::uint8_t b) {
  // Only 0 and 2 have their own buttons, so 1, 5 or any other value becomes the middle button.
  switch (b) {
    case 0: return screen::MouseButton::left;
    case 2: return screen::MouseButton::right;
    default: return screen::MouseButton::middle;
  }
}

std::optional<screen::InputEvent> key_event(const in::Key& key) {
  // The key name goes through two tables, first to a scancode with its extended flag and then to a
  // Linux key code. A miss at either step drops the key.
  const auto scancode = remote_proto::key_scancode(key.code);
  if (!scancode) return std::nullopt;
  const auto linux_key = remote_proto::evdev_key_code(scancode->code, scancode->extended);
  if (!linux_key) return std::nullopt;
  return screen::KeyChange{*linux_key, key.down};
}

}  // namespace

std::optional<screen::InputEvent> input_event(const remote_proto::Input& input) {
  // Each message kind picks its branch at compile time. Down and Up share one branch, and the
  // pressed flag is true only for Down. Every other kind, such as the file messages, gives no
  // event.
  return std::visit(
      [](const auto& message) -> std::optional<screen::InputEvent> {
        using Kind = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<Kind, in::Move>) {
          return screen::PointerMove{message.x, message.y};
        } else if constexpr (std::is_same_v<Kind, in::Down> || std::is_same_v<Kind, in::Up>) {
          return screen::ButtonChange{message.x, message.y, mouse_button(message.b), std::is_same_v<Kind, in::Down>};
        } else if constexpr (std::is_same_v<Kind, in::Scroll>) {
          return screen::WheelTurn{message.dx, message.dy};
        } else if constexpr (std::is_same_v<Kind, in::Key>) {
          return key_event(message);
        } else {
          return std::nullopt;
        }
      },
      input);
}

}  // namespace dovra::remote_host
