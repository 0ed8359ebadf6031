// Keep-awake on a private Xvfb with a one-second screen saver: the saver comes on while nobody holds
// keep-awake and stays off while a session's keeper lives.
#include "screen/x11/xvfb.hpp"

#include <X11/extensions/scrnsaver.h>

#include <thread>

#include "remote-host/x11/desktop.hpp"

namespace dovra::remote_host {
namespace {

using namespace std::chrono_literals;

constexpr auto kSaverDelay = 1s;

// Sets the server's screen-saver delay through a connection of the test's own.
void short_screen_saver() {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XSetScreenSaver(display, static_cast<int>(kSaverDelay.count()), 0, DontPreferBlanking, AllowExposures);
  XCloseDisplay(display);
}

// How long the server has seen no input nor idle reset, by its own clock: the one its saver goes by.
std::chrono::milliseconds server_idle() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0ms;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  std::chrono::milliseconds idle{0};
  if (info != nullptr && XScreenSaverQueryInfo(display, DefaultRootWindow(display), info) != 0) {
    idle = std::chrono::milliseconds(info->idle);
  }
  XFree(info);
  XCloseDisplay(display);
  return idle;
}

// Waits up to `limit` for the saver to be in the wanted state.
bool saver_reaches(Desktop& desktop, bool on, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (desktop.secure_desktop_active() == on) return true;
    std::this_thread::sleep_for(50ms);
  }
  return desktop.secure_desktop_active() == on;
}

// Waits up to `limit` for the server to have been idle for `idle`, and tells whether the saver was off at
// every look meanwhile. The server's idle time, not this thread's, decides how long that is.
bool saver_stays_off_until_idle(Desktop& desktop, std::chrono::milliseconds idle, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  bool idle_long_enough = false;
  while (!idle_long_enough && std::chrono::steady_clock::now() < end) {
    idle_long_enough = server_idle() >= idle;
    if (desktop.secure_desktop_active()) return false;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(idle_long_enough) << "the server never counted " << idle.count() << " ms of idle time";
  return true;
}

TEST(X11KeepAwake, TheScreenSaverStaysOffWhileTheKeeperLives) {
  screen::testing::Xvfb server(320, 240);
  short_screen_saver();
  auto desktop = x11_desktop();
  ASSERT_TRUE(saver_reaches(*desktop, true, 10s)) << "the saver never came on by itself";
  {
    auto keeper = desktop->keep_awake();
    keeper->reset_idle();
    ASSERT_TRUE(saver_reaches(*desktop, false, 5s));
    // Idle for three times the delay by the server's clock, and the saver never came on.
    EXPECT_TRUE(saver_stays_off_until_idle(*desktop, 3 * kSaverDelay, 20s));
  }
  EXPECT_TRUE(saver_reaches(*desktop, true, 10s));
}

}  // namespace
}  // namespace dovra::remote_host
