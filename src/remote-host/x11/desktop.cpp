// The X11 desktop: screen list, capture and injector from the screen backend; keep-awake holds its own
// display connection, suspends the screen saver while it lives and resets the idle timers on request.
#include "remote-host/x11/desktop.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "screen/injector.hpp"

namespace dovra::remote_host {
namespace {

class X11Input final : public InputTarget {
 public:
  explicit X11Input(screen::InputInjector injector) : injector_(std::move(injector)) {}
  void inject(const screen::InputEvent& event) override { screen::inject(injector_, event); }

 private:
  screen::InputInjector injector_;
};

// Without a display connection there is nothing to keep awake; every call then does nothing.
class X11KeepAwake final : public KeepAwake {
 public:
  X11KeepAwake() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    int event_base = 0;
    int error_base = 0;
    if (XScreenSaverQueryExtension(display_, &event_base, &error_base) != 0) {
      XScreenSaverSuspend(display_, True);
      suspended_ = true;
    }
    XFlush(display_);
  }
  X11KeepAwake(const X11KeepAwake&) = delete;
  X11KeepAwake& operator=(const X11KeepAwake&) = delete;
  ~X11KeepAwake() override {
    if (display_ == nullptr) return;
    if (suspended_) XScreenSaverSuspend(display_, False);
    XCloseDisplay(display_);
  }
  void reset_idle() override {
    if (display_ == nullptr) return;
    XResetScreenSaver(display_);
    XFlush(display_);
  }

 private:
  Display* display_;
  bool suspended_ = false;
};

class X11Desktop final : public Desktop {
 public:
  Result<std::vector<screen::ScreenInfo>, std::string> list_screens() override { return screen::list_screens(); }
  bool secure_desktop_active() override { return screen::secure_desktop_active(); }
  Result<screen::ScreenCapture, std::string> start_capture(std::optional<std::uint32_t> screen,
                                                           std::uint64_t max_width, std::uint64_t max_height,
                                                           std::uint32_t frame_rate, std::uint32_t bitrate,
                                                           std::shared_ptr<std::atomic<bool>> keyframe,
                                                           screen::FrameSink sink) override {
    return screen::start_capture(screen, max_width, max_height, frame_rate, bitrate, std::move(keyframe),
                                 std::move(sink));
  }
  std::unique_ptr<InputTarget> bind_injector(std::optional<std::uint32_t> screen) override {
    return std::make_unique<X11Input>(screen::bind_injector(screen));
  }
  std::unique_ptr<KeepAwake> keep_awake() override { return std::make_unique<X11KeepAwake>(); }
};

}  // namespace

std::unique_ptr<Desktop> x11_desktop() { return std::make_unique<X11Desktop>(); }

}  // namespace dovra::remote_host
