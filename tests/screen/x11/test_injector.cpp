// The X11 input sink: the arithmetic from screen fractions to desktop positions and wheel units, and, on a
// private Xvfb, where pointer moves land and which buttons and keys a window receives.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "screen/screens.hpp"
#include "screen/x11/injector.hpp"
#include "screen/x11/xvfb.hpp"

#include <linux/input-event-codes.h>
#include <poll.h>

namespace dovra::screen::x11 {
namespace {

using testing::XClient;
using testing::Xvfb;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

InputInjector bound_to(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) {
  InputInjector injector;
  injector.left = left;
  injector.top = top;
  injector.width = width;
  injector.height = height;
  return injector;
}

TEST(AbsolutePosition, MapsScreenFractionsOntoTheWholeDesktop) {
  const DesktopArea single{0, 0, 1920, 1080};
  const DesktopArea pair{-1920, 0, 3840, 1080};
  const struct {
    const char* what;
    InputInjector injector;
    DesktopArea desktop;
    double x, y;
    DesktopPoint expected;
  } cases[] = {
      {"centre", bound_to(0, 0, 1920, 1080), single, 0.5, 0.5, {32784, 32797}},
      {"top left", bound_to(0, 0, 1920, 1080), single, 0, 0, {0, 0}},
      {"bottom right", bound_to(0, 0, 1920, 1080), single, 1, 1, {65535, 65535}},
      {"beyond the edges", bound_to(0, 0, 1920, 1080), single, -0.2, 7, {0, 65535}},
      {"not numbers", bound_to(0, 0, 1920, 1080), single, kNaN, kInfinity, {0, 0}},
      {"left screen, left edge", bound_to(-1920, 0, 1920, 1080), pair, 0, 0.5, {0, 32797}},
      {"left screen, right edge", bound_to(-1920, 0, 1920, 1080), pair, 1, 0.5, {32758, 32797}},
      {"right screen, right edge", bound_to(0, 0, 1920, 1080), pair, 1, 0.5, {65535, 32797}},
      {"no screen bound", bound_to(0, 0, 1, 1), single, 0.9, 0.9, {0, 0}},
      {"desktop one pixel wide", bound_to(0, 0, 1, 1), DesktopArea{0, 0, 1, 1}, 0.5, 0.5, {0, 0}},
  };
  for (const auto& c : cases) {
    const DesktopPoint p = absolute_position(c.injector, c.x, c.y, c.desktop);
    EXPECT_EQ(p, c.expected) << c.what << ": " << p.x << ", " << p.y;
  }
}

TEST(AbsolutePosition, EveryScreenPixelComesBackAsItself) {
  for (std::int32_t width : {2, 3, 1000, 1919, 1920, 3840, 7680}) {
    const DesktopArea desktop{0, 0, width, 2};
    const InputInjector injector = bound_to(0, 0, width, 2);
    for (std::int32_t px = 0; px < width; ++px) {
      const double x = static_cast<double>(px) / (width - 1);
      const DesktopPoint back = desktop_pixel(absolute_position(injector, x, 0, desktop), desktop);
      ASSERT_EQ(back.x, px) << "desktop " << width << " wide";
    }
  }
}

TEST(WheelSteps, WholeUnitsAndRemainders) {
  struct Step {
    double dx, dy;
    WheelUnits units;
    double vertical_remainder, horizontal_remainder;
  };
  const struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"one notch down", {{0, 100, {-120, 0}, 0, 0}}},
      {"one notch right, none vertical", {{100, 0, {0, 120}, 0, 0}}},
      {"small scrolls gather", {{0, 0.5, {0, 0}, -0.6, 0}, {0, 0.5, {-1, 0}, -0.2, 0},
                                {0, 0.5, {0, 0}, -0.8, 0}}},
      {"huge scrolls are cut", {{-1e9, 1e9, {-2400, -2400}, 0, 0}}},
      {"not numbers count as nothing", {{kNaN, kInfinity, {0, 0}, 0, 0}}},
  };
  for (const auto& c : cases) {
    InputInjector injector;
    for (const auto& step : c.steps) {
      EXPECT_EQ(wheel_steps(injector, step.dx, step.dy), step.units) << c.what;
      EXPECT_NEAR(injector.vertical_remainder, step.vertical_remainder, 1e-9) << c.what;
      EXPECT_NEAR(injector.horizontal_remainder, step.horizontal_remainder, 1e-9) << c.what;
    }
  }
}

TEST(WheelSteps, PartsOfANotchAddUpToAWholeOne) {
  // Sums such as 119.99999999999999 must still make the notch.
  for (int parts : {3, 7, 9, 13}) {
    InputInjector injector;
    std::int32_t total = 0;
    for (int i = 0; i < parts; ++i) {
      total += wheel_steps(injector, 0, 100.0 / parts).vertical;
    }
    EXPECT_EQ(total, -120) << parts << " parts";
  }
}

// Two monitors on a 1600 x 600 screen and a window over all of it that records the input it gets.
class InjectorOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    client_.set_monitors({{"DP-2", 0, 0, 1000, 600}, {"DP-1", 1000, 0, 600, 600}});
    Display* display = client_.display();
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
    window_ = XCreateWindow(display, client_.root(), 0, 0, 1600, 600, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapWindow(display, window_);
    XSync(display, False);
    XSetInputFocus(display, window_, RevertToParent, CurrentTime);
    XSync(display, False);
  }

  struct Seen {
    int type;
    unsigned detail;  // the button or key code
    int x, y;
    friend bool operator==(const Seen&, const Seen&) = default;
  };

  // The next button or key event of the window, waiting at most a few seconds.
  std::optional<Seen> next_event() {
    Display* display = client_.display();
    XEvent event;
    const bool arrived = testing::wait_until([&] {
      if (XPending(display) == 0) {
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, 20);
      }
      return XCheckWindowEvent(display, window_,
                               ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask,
                               &event) == True;
    }, std::chrono::seconds(5));
    if (!arrived) {
      return std::nullopt;
    }
    if (event.type == ButtonPress || event.type == ButtonRelease) {
      return Seen{event.type, event.xbutton.button, event.xbutton.x_root, event.xbutton.y_root};
    }
    return Seen{event.type, event.xkey.keycode, 0, 0};
  }

  // Events up to and including the first one of `marker_type` with `marker_detail`.
  std::vector<Seen> events_until(int marker_type, unsigned marker_detail) {
    std::vector<Seen> seen;
    while (auto event = next_event()) {
      seen.push_back(*event);
      if (event->type == marker_type && event->detail == marker_detail) {
        break;
      }
    }
    return seen;
  }

  Xvfb server_{1600, 600};
  XClient client_;
  Window window_ = None;
};

TEST_F(InjectorOnXvfb, PointerLandsOnTheScreensPixel) {
  const struct {
    std::optional<std::uint32_t> screen;
    double x, y;
    XClient::Point expected;
  } cases[] = {
      {1, 0, 0, {1000, 0}},      {1, 1, 1, {1599, 599}},          {1, 0.5, 0.5, {1300, 300}},
      {2, 0.25, 0.75, {250, 449}}, {std::nullopt, 1, 1, {999, 599}}, {9, 0.7, 0.7, {0, 0}},
  };
  for (const auto& c : cases) {
    InputInjector injector = bind_injector(c.screen);
    inject(injector, PointerMove{c.x, c.y});
    EXPECT_EQ(client_.pointer(), c.expected)
        << "screen " << c.screen.value_or(0) << " at " << c.x << ", " << c.y;
  }
}

TEST_F(InjectorOnXvfb, ButtonsPressAndReleaseWhereThePointerGoes) {
  const struct {
    MouseButton b;
    unsigned button;
  } cases[] = {{MouseButton::left, 1}, {MouseButton::right, 3}, {MouseButton::middle, 2}};
  InputInjector injector = bind_injector(1);
  for (const auto& c : cases) {
    inject(injector, ButtonChange{0.5, 0.5, c.b, true});
    inject(injector, ButtonChange{1, 1, c.b, false});
    EXPECT_EQ(next_event(), (Seen{ButtonPress, c.button, 1300, 300})) << "button " << c.button;
    EXPECT_EQ(next_event(), (Seen{ButtonRelease, c.button, 1599, 599})) << "button " << c.button;
  }
}

TEST_F(InjectorOnXvfb, WheelTurnsByWholeNotches) {
  InputInjector injector = bind_injector(1);
  // Down a notch in two halves, right one, up three, then a third of a notch left three times.
  const WheelTurn scrolls[] = {{0, 50}, {0, 50}, {100, 0}, {0, -300}, {-40, 0}, {-40, 0}, {-40, 0}};
  for (const auto& s : scrolls) {
    inject(injector, s);
  }
  inject(injector, ButtonChange{0, 0, MouseButton::left, true});  // a left press marks the end
  std::vector<unsigned> pressed;
  for (const auto& event : events_until(ButtonPress, 1)) {
    if (event.type == ButtonPress) {
      pressed.push_back(event.detail);
    }
  }
  EXPECT_EQ(pressed, (std::vector<unsigned>{5, 7, 4, 4, 4, 6, 1}));
}

TEST_F(InjectorOnXvfb, KeysArriveAsTheirXKeyCodes) {
  InputInjector injector = bind_injector(std::nullopt);
  // Linux key codes; 0 and codes beyond the X key-code range are no key.
  const KeyChange keys[] = {{KEY_A, true},       {KEY_A, false},       {0, true},
                            {300, true},         {KEY_LEFT, true},     {KEY_LEFT, false},
                            {KEY_KPENTER, true}, {KEY_KPENTER, false}, {KEY_LEFTCTRL, true},
                            {KEY_LEFTCTRL, false}, {KEY_ESC, true}};
  for (const auto& key : keys) {
    inject(injector, key);
  }
  const std::vector<Seen> expected = {
      {KeyPress, 38, 0, 0},  {KeyRelease, 38, 0, 0},  {KeyPress, 113, 0, 0}, {KeyRelease, 113, 0, 0},
      {KeyPress, 104, 0, 0}, {KeyRelease, 104, 0, 0}, {KeyPress, 37, 0, 0},  {KeyRelease, 37, 0, 0},
      {KeyPress, 9, 0, 0},
  };
  EXPECT_EQ(events_until(KeyPress, 9), expected);
}

// Whether the server holds the X key code down.
bool key_held(Display* display, unsigned keycode) {
  char keys[32] = {};
  XQueryKeymap(display, keys);
  return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

void set_screen_saver(Display* display, bool on) {
  XForceScreenSaver(display, on ? ScreenSaverActive : ScreenSaverReset);
  XSync(display, False);
}

TEST_F(InjectorOnXvfb, WhatIsHeldIsLetGoWhenTheInjectorGoesOrTheLockerComes) {
  constexpr unsigned kControl = KEY_LEFTCTRL + 8;
  const struct {
    const char* what;
    bool locker;  // the screen saver comes up and one more event arrives; else the injector is dropped
  } cases[] = {{"dropped", false}, {"locker", true}};
  Display* display = client_.display();
  for (const auto& c : cases) {
    std::optional<InputInjector> injector = bind_injector(1);
    inject(*injector, KeyChange{KEY_LEFTCTRL, true});
    inject(*injector, ButtonChange{0.5, 0.5, MouseButton::left, true});
    inject(*injector, ButtonChange{0.5, 0.5, MouseButton::right, true});
    inject(*injector, ButtonChange{0.5, 0.5, MouseButton::right, false});
    ASSERT_TRUE(testing::wait_until([&] { return key_held(display, kControl); })) << c.what;
    ASSERT_EQ(client_.buttons(), unsigned{Button1Mask}) << c.what;
    if (c.locker) {
      set_screen_saver(display, true);
      inject(*injector, KeyChange{KEY_A, true});
    } else {
      injector.reset();
    }
    EXPECT_TRUE(testing::wait_until([&] { return !key_held(display, kControl); })) << c.what;
    EXPECT_EQ(client_.buttons(), 0u) << c.what;
    EXPECT_FALSE(key_held(display, KEY_A + 8)) << c.what;
    set_screen_saver(display, false);
  }
}

TEST_F(InjectorOnXvfb, NothingReachesTheLockerWhileTheScreenSaverIsOn) {
  // The window takes the keyboard and the pointer for itself, as a screen locker does.
  Display* display = client_.display();
  ASSERT_EQ(XGrabKeyboard(display, window_, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  ASSERT_EQ(XGrabPointer(display, window_, False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync,
                         GrabModeAsync, None, None, CurrentTime),
            GrabSuccess);
  client_.warp_pointer(10, 20);
  InputInjector injector = bind_injector(1);
  set_screen_saver(display, true);
  inject(injector, PointerMove{0.5, 0.5});
  inject(injector, ButtonChange{0.5, 0.5, MouseButton::left, true});
  inject(injector, ButtonChange{0.5, 0.5, MouseButton::left, false});
  inject(injector, WheelTurn{0, 300});
  inject(injector, KeyChange{KEY_A, true});
  inject(injector, KeyChange{KEY_A, false});
  // Injected input would have ended the screen saver, as any input does.
  EXPECT_EQ(client_.pointer(), (XClient::Point{10, 20}));
  EXPECT_TRUE(secure_desktop_active());

  set_screen_saver(display, false);
  inject(injector, KeyChange{KEY_ESC, true});  // the first event after the locker went
  EXPECT_EQ(events_until(KeyPress, 9), (std::vector<Seen>{{KeyPress, 9, 0, 0}}));
}

TEST(InjectorWithoutServer, DoesNothingAndDoesNotFail) {
  setenv("DISPLAY", ":65000", 1);
  InputInjector injector = bind_injector(1);
  EXPECT_EQ(injector.device, nullptr);
  EXPECT_EQ(injector.width, 1);
  inject(injector, ButtonChange{0.5, 0.5, MouseButton::left, true});
  inject(injector, KeyChange{KEY_A, true});
}

}  // namespace
}  // namespace dovra::screen::x11
