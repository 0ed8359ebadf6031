// The X11 grabber. The X server already turns a rotated screen's root-window picture upright, so pictures
// are converted without rotation and the pointer, in root-window coordinates, is painted at any rotation;
// the rotation is followed only to tell the capture that the screen changed.
#include "screen/x11/grabber.hpp"

#include <X11/extensions/Xrandr.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace dovra::screen::x11 {
namespace {

constexpr std::string_view kReadText = "the screen picture could not be read";

// Black in limited-range NV12, what the picture holds before the first conversion.
constexpr std::uint8_t kBlankNv12Byte = 16;
// While the screen is gone, each attempt to find it again is followed by at most this pause.
constexpr std::uint32_t kReattachPauseMs = 200;

std::uint8_t rotation_code(Rotation rotation) {
  switch (rotation & 0xF) {
    case RR_Rotate_90: return 1;
    case RR_Rotate_180: return 2;
    case RR_Rotate_270: return 3;
    default: return 0;
  }
}

// The rotation of the first output of the named monitor; 0 for a monitor without outputs.
std::uint8_t read_rotation(Display* display, const std::string& monitor_name) {
  ErrorTrap trap(display);
  const Window root = DefaultRootWindow(display);
  const Atom name = XInternAtom(display, monitor_name.c_str(), True);
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
  RROutput output = None;
  for (int i = 0; monitors != nullptr && i < count; ++i) {
    if (monitors[i].name == name && monitors[i].noutput > 0) {
      output = monitors[i].outputs[0];
    }
  }
  if (monitors != nullptr) {
    XRRFreeMonitors(monitors);
  }
  std::uint8_t code = 0;
  XRRScreenResources* resources = output != None ? XRRGetScreenResourcesCurrent(display, root) : nullptr;
  if (resources != nullptr) {
    if (XRROutputInfo* info = XRRGetOutputInfo(display, resources, output)) {
      if (info->crtc != None) {
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, info->crtc)) {
          code = rotation_code(crtc->rotation);
          XRRFreeCrtcInfo(crtc);
        }
      }
      XRRFreeOutputInfo(info);
    }
    XRRFreeScreenResources(resources);
  }
  return trap.check() ? 0 : code;
}

std::optional<Monitor> find_monitor(Display* display, const std::string& name) {
  auto screens = enumerate_screens(display);
  if (!screens) {
    return std::nullopt;
  }
  for (auto& screen : *screens) {
    if (screen.monitor.name == name) {
      return std::move(screen.monitor);
    }
  }
  return std::nullopt;
}

}  // namespace

Grabber::Grabber(const ScreenOutput& screen)
    : monitor_(screen.monitor) {}

Grabber::~Grabber() { detach(); }

Result<std::unique_ptr<Grabber>, std::string> Grabber::open(const ScreenOutput& screen,
                                                            std::uint64_t max_width,
                                                            std::uint64_t max_height) {
  std::unique_ptr<Grabber> grabber(new Grabber(screen));
  auto attached = grabber->attach();
  if (!attached) {
    return fail(attached.error());
  }
  grabber->out_ = fit_size(grabber->monitor_.width(), grabber->monitor_.height(), max_width, max_height);
  grabber->picture_.assign(grabber->out_.width * grabber->out_.height * 3 / 2, kBlankNv12Byte);
  grabber->initial_width_ = grabber->monitor_.width();
  grabber->initial_height_ = grabber->monitor_.height();
  grabber->initial_rotation_ = grabber->current_rotation_;
  return grabber;
}

bool Grabber::screen_changed() const {
  return monitor_.width() != initial_width_ || monitor_.height() != initial_height_ ||
         current_rotation_ != initial_rotation_;
}

Result<void, std::string> Grabber::attach() {
  if (!connection_ || connection_->lost()) {
    detach();
    connection_.reset();
    auto connection = Connection::open(kCannotCaptureText);
    if (!connection) {
      return fail(connection.error());
    }
    connection_.emplace(std::move(*connection));
  }
  Display* display = connection_->get();
  int error_base = 0;
  int major = 0;
  int minor = 0;
  Bool pixmaps = False;
  if (!XShmQueryVersion(display, &major, &minor, &pixmaps)) {
    return fail(platform_error_text(kCannotCaptureText, "the X server lacks MIT-SHM", 0));
  }
  if (!damage_.query(display) || !pointer_.query(display) ||
      !XRRQueryExtension(display, &randr_event_base_, &error_base)) {
    return fail(platform_error_text(kCannotCaptureText, "the X server lacks DAMAGE, XFIXES or RANDR", 0));
  }
  auto monitor = find_monitor(display, monitor_.name);
  if (!monitor) {
    return fail(std::string(kScreenGoneText));
  }
  monitor_ = std::move(*monitor);
  auto image = ShmImage::make(display, monitor_.width(), monitor_.height());
  if (!image) {
    return fail(image.error());
  }
  image_ = std::move(*image);
  ErrorTrap trap(display);
  const Window root = connection_->root();
  damage_.start(display, root);  // the first grab always reads a picture
  pointer_.start(display, root);
  XRRSelectInput(display, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask);
  if (auto failure = trap.check()) {
    return fail(x11_error_text(display, kCannotCaptureText, *failure));
  }
  current_rotation_ = read_rotation(display, monitor_.name);
  attached_ = true;
  rotation_stale_ = false;
  return {};
}

void Grabber::detach() {
  const bool connected = connection_ && !connection_->lost();
  damage_.stop(connection_ ? connection_->get() : nullptr, connected);
  image_.reset();
  attached_ = false;
}

void Grabber::handle_events() {
  Display* display = connection_->get();
  bool damage_reported = false;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (damage_.reports(event)) {
      damage_reported = true;
    } else if (pointer_.reports(event)) {
      pointer_.shape_changed();
    } else if (event.type == randr_event_base_ + RRScreenChangeNotify ||
               event.type == randr_event_base_ + RRNotify) {
      rotation_stale_ = true;
    }
  }
  if (damage_reported) {
    damage_.take(display, monitor_);
  }
}

// Follows the screen's place on the root window; false when it went away or changed size, which needs a
// new buffer (the picture keeps the size it was set up with).
bool Grabber::follow_monitor() {
  auto monitor = find_monitor(connection_->get(), monitor_.name);
  if (!monitor || connection_->lost()) {
    return false;
  }
  const bool same_size = monitor->width() == monitor_.width() && monitor->height() == monitor_.height();
  if (same_size) {
    monitor_ = std::move(*monitor);
  }
  return same_size;
}

bool Grabber::wait_for_change(std::uint32_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  Display* display = connection_->get();
  for (;;) {
    handle_events();
    if (damage_.changed() || pointer_.moved(display, connection_->root(), monitor_) || connection_->lost()) {
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()));
  }
}

Result<bool, std::string> Grabber::grab_frame(std::uint32_t timeout_ms) {
  if (!attached_ || connection_->lost()) {
    if (!attach()) {
      detach();
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, kReattachPauseMs)));
    }
    return false;  // the next call reads a picture
  }
  Display* display = connection_->get();
  handle_events();
  if (!follow_monitor()) {
    detach();
    return false;
  }
  if (rotation_stale_) {
    current_rotation_ = read_rotation(display, monitor_.name);
    rotation_stale_ = false;
  }
  if (!wait_for_change(timeout_ms) || connection_->lost()) {
    return false;
  }
  ErrorTrap trap(display);
  if (!XShmGetImage(display, connection_->root(), image_->get(), monitor_.left, monitor_.top, AllPlanes)) {
    const std::optional<XFailure> failure = trap.seen();
    detach();
    return fail(failure ? x11_error_text(display, kReadText, *failure)
                        : platform_error_text(kReadText, "", 0));
  }
  damage_.seen();
  pointer_.paint(display, connection_->root(), monitor_, image_->bytes(), image_->pitch());
  bgra_to_nv12(image_->bytes(), monitor_.width(), monitor_.height(), image_->pitch(), 0, out_.width,
               out_.height, picture_);
  return true;
}

}  // namespace dovra::screen::x11
