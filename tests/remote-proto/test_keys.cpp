// Key codes: the code-name lookup's edge cases, the scancode to evdev mapping on its own, and every known
// name carried through both to the Linux key of the same meaning.
#include <linux/input-event-codes.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string_view>

#include "remote-proto/keys.hpp"

namespace dovra::remote_proto {
namespace {

using namespace std::string_view_literals;

TEST(KeyScancode, NamesAreMatchedExactly) {
  struct Case {
    std::string_view name;
    std::optional<Scancode> expected;
  };
  const Case cases[] = {
      {"KeyA", Scancode{0x1E, false}},
      {"keya", std::nullopt},
      {"KeyA ", std::nullopt},
      {" KeyA", std::nullopt},
      {"KeyA\0"sv, std::nullopt},
      {"", std::nullopt},
      {"Key", std::nullopt},
      {"ArrowRightArrowRight", std::nullopt},
      // The Meta keys act as Control here; only the OS names reach the logo keys.
      {"MetaLeft", Scancode{0x1D, false}},
      {"MetaRight", Scancode{0x1D, true}},
      {"OSLeft", Scancode{0x5B, true}},
      {"OSRight", Scancode{0x5C, true}},
      {"NumLock", Scancode{0x45, true}},
      {"Pause", Scancode{0x45, false}},
      {"F19", Scancode{0x6A, false}},
      {"F20", std::nullopt},
      {"NumpadComma", std::nullopt},
      {"Lang1", std::nullopt},
      {"AudioVolumeUp", std::nullopt},
      {"Fn", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.name << '"');
    EXPECT_EQ(key_scancode(c.name), c.expected);
  }
}

TEST(EvdevKeyCode, MapsScancodesTheInjectorSends) {
  struct Case {
    std::uint16_t scancode;
    bool extended;
    std::optional<std::uint16_t> expected;
  };
  const Case cases[] = {
      {0x01, false, KEY_ESC},
      {0x1E, false, KEY_A},
      {0x53, false, KEY_KPDOT},
      {0x56, false, KEY_102ND},
      {0x58, false, KEY_F12},
      {0x45, false, KEY_PAUSE},  // not KEY_NUMLOCK, though that is evdev 0x45
      {0x45, true, KEY_NUMLOCK},
      {0x59, false, KEY_KPEQUAL},
      {0x64, false, KEY_F13},
      {0x6A, false, KEY_F19},
      {0x73, false, KEY_RO},
      {0x7D, false, KEY_YEN},
      {0x1C, true, KEY_KPENTER},
      {0x1D, true, KEY_RIGHTCTRL},
      {0x35, true, KEY_KPSLASH},
      {0x37, true, KEY_SYSRQ},
      {0x38, true, KEY_RIGHTALT},
      {0x48, true, KEY_UP},
      {0x5B, true, KEY_LEFTMETA},
      {0x5D, true, KEY_COMPOSE},
      {0x00, false, std::nullopt},
      {0x54, false, std::nullopt},
      {0x55, false, std::nullopt},
      {0x5A, false, std::nullopt},
      {0x6B, false, std::nullopt},
      {0xFFFF, false, std::nullopt},
      {0x01, true, std::nullopt},
      {0x2A, true, std::nullopt},
      {0x5E, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.scancode << (c.extended ? " extended" : ""));
    EXPECT_EQ(evdev_key_code(c.scancode, c.extended), c.expected);
  }
}

// Every code name of the table, with the Linux key of the same position: a wrong scancode or extended
// flag in the table, or a wrong evdev mapping, shows up as a different key.
TEST(KeyScancode, EveryNameReachesTheSameLinuxKey) {
  struct Case {
    std::string_view name;
    std::uint16_t key;
  };
  const Case cases[] = {
      {"KeyA", KEY_A}, {"KeyB", KEY_B}, {"KeyC", KEY_C}, {"KeyD", KEY_D}, {"KeyE", KEY_E},
      {"KeyF", KEY_F}, {"KeyG", KEY_G}, {"KeyH", KEY_H}, {"KeyI", KEY_I}, {"KeyJ", KEY_J},
      {"KeyK", KEY_K}, {"KeyL", KEY_L}, {"KeyM", KEY_M}, {"KeyN", KEY_N}, {"KeyO", KEY_O},
      {"KeyP", KEY_P}, {"KeyQ", KEY_Q}, {"KeyR", KEY_R}, {"KeyS", KEY_S}, {"KeyT", KEY_T},
      {"KeyU", KEY_U}, {"KeyV", KEY_V}, {"KeyW", KEY_W}, {"KeyX", KEY_X}, {"KeyY", KEY_Y},
      {"KeyZ", KEY_Z},
      {"Digit0", KEY_0}, {"Digit1", KEY_1}, {"Digit2", KEY_2}, {"Digit3", KEY_3}, {"Digit4", KEY_4},
      {"Digit5", KEY_5}, {"Digit6", KEY_6}, {"Digit7", KEY_7}, {"Digit8", KEY_8}, {"Digit9", KEY_9},
      {"F1", KEY_F1}, {"F2", KEY_F2}, {"F3", KEY_F3}, {"F4", KEY_F4}, {"F5", KEY_F5},
      {"F6", KEY_F6}, {"F7", KEY_F7}, {"F8", KEY_F8}, {"F9", KEY_F9}, {"F10", KEY_F10},
      {"F11", KEY_F11}, {"F12", KEY_F12}, {"F13", KEY_F13}, {"F14", KEY_F14}, {"F15", KEY_F15},
      {"F16", KEY_F16}, {"F17", KEY_F17}, {"F18", KEY_F18}, {"F19", KEY_F19},
      {"Minus", KEY_MINUS}, {"Equal", KEY_EQUAL}, {"BracketLeft", KEY_LEFTBRACE},
      {"BracketRight", KEY_RIGHTBRACE}, {"Semicolon", KEY_SEMICOLON}, {"Quote", KEY_APOSTROPHE},
      {"Backquote", KEY_GRAVE}, {"Backslash", KEY_BACKSLASH}, {"Comma", KEY_COMMA}, {"Period", KEY_DOT},
      {"Slash", KEY_SLASH}, {"IntlBackslash", KEY_102ND}, {"IntlRo", KEY_RO}, {"IntlYen", KEY_YEN},
      {"Escape", KEY_ESC}, {"Backspace", KEY_BACKSPACE}, {"Tab", KEY_TAB}, {"Enter", KEY_ENTER},
      {"Space", KEY_SPACE}, {"CapsLock", KEY_CAPSLOCK},
      {"ShiftLeft", KEY_LEFTSHIFT}, {"ShiftRight", KEY_RIGHTSHIFT}, {"ControlLeft", KEY_LEFTCTRL},
      {"ControlRight", KEY_RIGHTCTRL}, {"AltLeft", KEY_LEFTALT}, {"AltRight", KEY_RIGHTALT},
      {"MetaLeft", KEY_LEFTCTRL}, {"MetaRight", KEY_RIGHTCTRL}, {"OSLeft", KEY_LEFTMETA},
      {"OSRight", KEY_RIGHTMETA}, {"ContextMenu", KEY_COMPOSE},
      {"Insert", KEY_INSERT}, {"Delete", KEY_DELETE}, {"Home", KEY_HOME}, {"End", KEY_END},
      {"PageUp", KEY_PAGEUP}, {"PageDown", KEY_PAGEDOWN}, {"ArrowUp", KEY_UP}, {"ArrowLeft", KEY_LEFT},
      {"ArrowRight", KEY_RIGHT}, {"ArrowDown", KEY_DOWN},
      {"Numpad0", KEY_KP0}, {"Numpad1", KEY_KP1}, {"Numpad2", KEY_KP2}, {"Numpad3", KEY_KP3},
      {"Numpad4", KEY_KP4}, {"Numpad5", KEY_KP5}, {"Numpad6", KEY_KP6}, {"Numpad7", KEY_KP7},
      {"Numpad8", KEY_KP8}, {"Numpad9", KEY_KP9}, {"NumpadDecimal", KEY_KPDOT}, {"NumpadAdd", KEY_KPPLUS},
      {"NumpadSubtract", KEY_KPMINUS}, {"NumpadMultiply", KEY_KPASTERISK}, {"NumpadDivide", KEY_KPSLASH},
      {"NumpadEnter", KEY_KPENTER}, {"NumpadEqual", KEY_KPEQUAL}, {"NumLock", KEY_NUMLOCK},
      {"PrintScreen", KEY_SYSRQ}, {"ScrollLock", KEY_SCROLLLOCK}, {"Pause", KEY_PAUSE},
  };
  std::set<std::string_view> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    names.insert(c.name);
    const auto scancode = key_scancode(c.name);
    ASSERT_TRUE(scancode.has_value());
    EXPECT_EQ(evdev_key_code(scancode->code, scancode->extended), c.key);
  }
  EXPECT_EQ(names.size(), 117u);
}

}  // namespace
}  // namespace dovra::remote_proto
