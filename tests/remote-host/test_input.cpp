// The viewer's messages as input events: every pointer kind, the button numbers, keys through the
// key-code table (Meta acting as Control), and the messages that stand for no input.
#include "remote-host/input.hpp"

#include <linux/input-event-codes.h>

#include <gtest/gtest.h>

namespace dovra::remote_host {
namespace {

namespace in = remote_proto::input;
using namespace screen;

// Each input message maps to one event or to none. Button 0 is left and 2 is right, and every
// other number, such as 1, 3 or 255, is middle. Key names go through the table and must match its
// case exactly. MetaLeft is sent as KEY_LEFTCTRL. Scroll keeps its two amounts, and keyframe and
// chat requests give no event.
TEST(InputEvent, EachPointerAndKeyMessageBecomesItsEvent) {
  const struct {
    const char* what;
    remote_proto::Input input;
    std::optional<InputEvent> expected;
  } cases[] = {
      {"move", in::Move{0.25, 0.75, 3}, PointerMove{0.25, 0.75}},
      {"left down", in::Down{0.5, 0.5, 0, 2, 0}, ButtonChange{0.5, 0.5, MouseButton::left, true}},
      {"right up", in::Up{1, 0, 2, 1, 0}, ButtonChange{1, 0, MouseButton::right, false}},
      {"button 1 is the middle one", in::Down{0, 0, 1, 1, 0}, ButtonChange{0, 0, MouseButton::middle, true}},
      {"so is 3", in::Up{0, 0, 3, 1, 0}, ButtonChange{0, 0, MouseButton::middle, false}},
      {"so is 255", in::Down{0, 0, 255, 1, 0}, ButtonChange{0, 0, MouseButton::middle, true}},
      {"scroll", in::Scroll{0.5, 0.5, -40, 100}, WheelTurn{-40, 100}},
      {"key down", in::Key{"KeyA", true, 0}, KeyChange{KEY_A, true}},
      {"key up", in::Key{"ArrowLeft", false, 0}, KeyChange{KEY_LEFT, false}},
      {"extended key", in::Key{"NumpadEnter", true, 0}, KeyChange{KEY_KPENTER, true}},
      {"Meta acts as Control", in::Key{"MetaLeft", true, 0}, KeyChange{KEY_LEFTCTRL, true}},
      {"unknown key name", in::Key{"NoSuchKey", true, 0}, std::nullopt},
      {"a name in the wrong case", in::Key{"keya", true, 0}, std::nullopt},
      {"keyframe request", in::Keyframe{}, std::nullopt},
      {"chat", in::Chat{"hello"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The expected value is an optional, so a missing event compares equal only to nullopt.
    EXPECT_EQ(input_event(c.input), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace dovra::remote_host
