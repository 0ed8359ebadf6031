// The fixed key tables. The names are sorted at compile time so a lookup is a binary search over
// string views: nothing is allocated for a key message.
#include "remote-proto/keys.hpp"

#include <algorithm>
#include <array>

namespace dovra::remote_proto {
namespace {

struct KeyEntry {
  std::string_view name;
  std::uint16_t code;
  bool extended;
};

constexpr bool kE = true;  // marks an extended (E0-prefixed) key in the table below

// MetaLeft and MetaRight give the Control keys on purpose: the viewer's Command or Windows key acts as
// Control here. Only OSLeft and OSRight reach the logo keys.
constexpr std::array<KeyEntry, 117> kKeys{{
    {"KeyA", 0x1E, false}, {"KeyB", 0x30, false}, {"KeyC", 0x2E, false}, {"KeyD", 0x20, false},
    {"KeyE", 0x12, false}, {"KeyF", 0x21, false}, {"KeyG", 0x22, false}, {"KeyH", 0x23, false},
    {"KeyI", 0x17, false}, {"KeyJ", 0x24, false}, {"KeyK", 0x25, false}, {"KeyL", 0x26, false},
    {"KeyM", 0x32, false}, {"KeyN", 0x31, false}, {"KeyO", 0x18, false}, {"KeyP", 0x19, false},
    {"KeyQ", 0x10, false}, {"KeyR", 0x13, false}, {"KeyS", 0x1F, false}, {"KeyT", 0x14, false},
    {"KeyU", 0x16, false}, {"KeyV", 0x2F, false}, {"KeyW", 0x11, false}, {"KeyX", 0x2D, false},
    {"KeyY", 0x15, false}, {"KeyZ", 0x2C, false},

    {"Digit0", 0x0B, false}, {"Digit1", 0x02, false}, {"Digit2", 0x03, false}, {"Digit3", 0x04, false},
    {"Digit4", 0x05, false}, {"Digit5", 0x06, false}, {"Digit6", 0x07, false}, {"Digit7", 0x08, false},
    {"Digit8", 0x09, false}, {"Digit9", 0x0A, false},

    {"F1", 0x3B, false}, {"F2", 0x3C, false}, {"F3", 0x3D, false}, {"F4", 0x3E, false},
    {"F5", 0x3F, false}, {"F6", 0x40, false}, {"F7", 0x41, false}, {"F8", 0x42, false},
    {"F9", 0x43, false}, {"F10", 0x44, false}, {"F11", 0x57, false}, {"F12", 0x58, false},
    {"F13", 0x64, false}, {"F14", 0x65, false}, {"F15", 0x66, false}, {"F16", 0x67, false},
    {"F17", 0x68, false}, {"F18", 0x69, false}, {"F19", 0x6A, false},

    {"Minus", 0x0C, false}, {"Equal", 0x0D, false}, {"BracketLeft", 0x1A, false},
    {"BracketRight", 0x1B, false}, {"Semicolon", 0x27, false}, {"Quote", 0x28, false},
    {"Backquote", 0x29, false}, {"Backslash", 0x2B, false}, {"Comma", 0x33, false},
    {"Period", 0x34, false}, {"Slash", 0x35, false}, {"IntlBackslash", 0x56, false},
    {"IntlRo", 0x73, false}, {"IntlYen", 0x7D, false},

    {"Escape", 0x01, false}, {"Backspace", 0x0E, false}, {"Tab", 0x0F, false}, {"Enter", 0x1C, false},
    {"Space", 0x39, false}, {"CapsLock", 0x3A, false},

    {"ShiftLeft", 0x2A, false}, {"ShiftRight", 0x36, false}, {"ControlLeft", 0x1D, false},
    {"ControlRight", 0x1D, kE}, {"AltLeft", 0x38, false}, {"AltRight", 0x38, kE},
    {"MetaLeft", 0x1D, false}, {"MetaRight", 0x1D, kE}, {"OSLeft", 0x5B, kE}, {"OSRight", 0x5C, kE},
    {"ContextMenu", 0x5D, kE},

    {"Insert", 0x52, kE}, {"Delete", 0x53, kE}, {"Home", 0x47, kE}, {"End", 0x4F, kE},
    {"PageUp", 0x49, kE}, {"PageDown", 0x51, kE}, {"ArrowUp", 0x48, kE}, {"ArrowLeft", 0x4B, kE},
    {"ArrowRight", 0x4D, kE}, {"ArrowDown", 0x50, kE},

    {"Numpad0", 0x52, false}, {"Numpad1", 0x4F, false}, {"Numpad2", 0x50, false},
    {"Numpad3", 0x51, false}, {"Numpad4", 0x4B, false}, {"Numpad5", 0x4C, false},
    {"Numpad6", 0x4D, false}, {"Numpad7", 0x47, false}, {"Numpad8", 0x48, false},
    {"Numpad9", 0x49, false}, {"NumpadDecimal", 0x53, false}, {"NumpadAdd", 0x4E, false},
    {"NumpadSubtract", 0x4A, false}, {"NumpadMultiply", 0x37, false}, {"NumpadDivide", 0x35, kE},
    {"NumpadEnter", 0x1C, kE}, {"NumpadEqual", 0x59, false}, {"NumLock", 0x45, kE},

    {"PrintScreen", 0x37, kE}, {"ScrollLock", 0x46, false}, {"Pause", 0x45, false},
}};

constexpr bool by_name(const KeyEntry& a, const KeyEntry& b) { return a.name < b.name; }

constexpr auto kSortedKeys = [] {
  auto keys = kKeys;
  std::sort(keys.begin(), keys.end(), by_name);
  return keys;
}();

static_assert(std::adjacent_find(kSortedKeys.begin(), kSortedKeys.end(),
                                 [](const KeyEntry& a, const KeyEntry& b) { return a.name == b.name; }) ==
                  kSortedKeys.end(),
              "every code name appears once");

struct EvdevKey {
  std::uint16_t scancode;
  std::uint16_t evdev;
};

// The E0-prefixed keys the table uses; the evdev names are those of linux/input-event-codes.h.
constexpr std::array<EvdevKey, 19> kEvdevKeys{{
    {0x1C, 96},   // KEY_KPENTER
    {0x1D, 97},   // KEY_RIGHTCTRL
    {0x35, 98},   // KEY_KPSLASH
    {0x37, 99},   // KEY_SYSRQ (Print Screen)
    {0x38, 100},  // KEY_RIGHTALT
    {0x45, 69},   // KEY_NUMLOCK
    {0x47, 102},  // KEY_HOME
    {0x48, 103},  // KEY_UP
    {0x49, 104},  // KEY_PAGEUP
    {0x4B, 105},  // KEY_LEFT
    {0x4D, 106},  // KEY_RIGHT
    {0x4F, 107},  // KEY_END
    {0x50, 108},  // KEY_DOWN
    {0x51, 109},  // KEY_PAGEDOWN
    {0x52, 110},  // KEY_INSERT
    {0x53, 111},  // KEY_DELETE
    {0x5B, 125},  // KEY_LEFTMETA
    {0x5C, 126},  // KEY_RIGHTMETA
    {0x5D, 127},  // KEY_COMPOSE (the menu key)
}};

// Plain keys whose evdev code is not their scancode: 45 alone is Pause in the table (NumLock is E0 45),
// and the codes above F12 were numbered differently in Linux.
constexpr std::array<EvdevKey, 11> kRenumberedKeys{{
    {0x45, 119},  // KEY_PAUSE
    {0x59, 117},  // KEY_KPEQUAL
    {0x64, 183},  // KEY_F13
    {0x65, 184},  // KEY_F14
    {0x66, 185},  // KEY_F15
    {0x67, 186},  // KEY_F16
    {0x68, 187},  // KEY_F17
    {0x69, 188},  // KEY_F18
    {0x6A, 189},  // KEY_F19
    {0x73, 89},   // KEY_RO
    {0x7D, 124},  // KEY_YEN
}};

template <std::size_t N>
std::optional<std::uint16_t> find_key(const std::array<EvdevKey, N>& keys, std::uint16_t scancode) {
  for (const auto& key : keys) {
    if (key.scancode == scancode) {
      return key.evdev;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Scancode> key_scancode(std::string_view code) {
  const auto it = std::lower_bound(kSortedKeys.begin(), kSortedKeys.end(), KeyEntry{code, 0, false}, by_name);
  if (it == kSortedKeys.end() || it->name != code) {
    return std::nullopt;
  }
  return Scancode{it->code, it->extended};
}

std::optional<std::uint16_t> evdev_key_code(std::uint16_t scancode, bool extended) {
  if (extended) {
    return find_key(kEvdevKeys, scancode);
  }
  if (auto renumbered = find_key(kRenumberedKeys, scancode)) {
    return renumbered;
  }
  // Escape (01) to keypad Delete (53), and the key beside left Shift (56), F11 (57) and F12 (58) carry
  // their scancode as evdev code; 54 and 55 have no key here.
  if ((scancode >= 0x01 && scancode <= 0x53) || (scancode >= 0x56 && scancode <= 0x58)) {
    return scancode;
  }
  return std::nullopt;
}

}  // namespace dovra::remote_proto
