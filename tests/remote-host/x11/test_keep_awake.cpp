// Keep-awake on a private Xvfb with a one-second screen saver: the saver comes on while nobody holds
// keep-awake and stays off while a session's keeper lives.
#include "screen/x11/xvfb.hpp"

#include <X11/extensions/scrnsaver.h>

#include <thread>

#include "remote-host/x11/desktop.hpp"

namespace dovra::remote_host {
namespace {

using namespace std::chrono_literals;

// Sets the server's screen-saver delay to one second through a connection of the test's own.
void short_screen_saver() {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XSetScreenSaver(display, 1, 0, DontPreferBlanking, AllowExposures);
  XCloseDisplay(display);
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

TEST(X11KeepAwake, TheScreenSaverStaysOffWhileTheKeeperLives) {
  screen::testing::Xvfb server(320, 240);
  short_screen_saver();
  auto desktop = x11_desktop();
  ASSERT_TRUE(saver_reaches(*desktop, true, 10s)) << "the saver never came on by itself";
  {
    auto keeper = desktop->keep_awake();
    keeper->reset_idle();
    ASSERT_TRUE(saver_reaches(*desktop, false, 5s));
    // Well past the one-second delay, the saver is still off.
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(desktop->secure_desktop_active());
  }
  EXPECT_TRUE(saver_reaches(*desktop, true, 10s));
}

}  // namespace
}  // namespace dovra::remote_host
