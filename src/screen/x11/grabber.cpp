// The X11 grabber. The X server already turns a rotated screen's root-window picture upright, so pictures
// are converted without rotation and the pointer, in root-window coordinates, is painted at any rotation;
// the rotation is followed only to tell the capture that the screen changed.
#include "screen/x11/grabber.hpp"

#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

namespace dovra::screen::x11 {
namespace {

constexpr std::string_view kCannotCaptureText = "this screen cannot be captured";
constexpr std::string_view kBufferText = "a picture buffer could not be made";
constexpr std::string_view kReadText = "the screen picture could not be read";

// The pointer is painted through a region of at most this many pixels a side; a larger pointer is cut
// at the right and the bottom.
constexpr std::int32_t kPointerRegionSide = 256;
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

std::uint32_t side(std::int32_t low, std::int32_t high) {
  return high > low ? static_cast<std::uint32_t>(high - low) : 0;
}

// X cursor images are premultiplied ARGB, one pixel in the low 32 bits of each unsigned long; the pointer
// painter blends straight alpha, so the colours are divided by their alpha again.
PointerShape cursor_shape(const XFixesCursorImage& image) {
  PointerShape shape;
  shape.width = image.width;
  shape.height = image.height;
  shape.pitch = shape.width * 4;
  shape.kind = PointerKind::color;
  const std::size_t count = std::size_t{image.width} * image.height;
  shape.bytes.resize(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    const auto argb = static_cast<std::uint32_t>(image.pixels[i]);
    const std::uint32_t alpha = argb >> 24;
    for (int channel = 0; channel < 3; ++channel) {
      const std::uint32_t value = (argb >> (8 * channel)) & 0xFF;
      const std::uint32_t straight = alpha == 0 ? 0 : std::min(255u, (value * 255 + alpha / 2) / alpha);
      shape.bytes[i * 4 + static_cast<std::size_t>(channel)] = static_cast<std::uint8_t>(straight);
    }
    shape.bytes[i * 4 + 3] = static_cast<std::uint8_t>(alpha);
  }
  return shape;
}

}  // namespace

PictureSize fit_size(std::uint64_t width, std::uint64_t height, std::uint64_t max_width,
                     std::uint64_t max_height) {
  if (width == 0 || height == 0) {
    return {2, 2};
  }
  const double by_width = static_cast<double>(max_width) / static_cast<double>(width);
  const double by_height = static_cast<double>(max_height) / static_cast<double>(height);
  const double scale = std::min(std::isnan(by_height) ? by_width : std::min(by_width, by_height), 1.0);
  const auto fit = [scale](std::uint64_t length) {
    const double scaled = std::trunc(static_cast<double>(length) * scale);
    std::uint64_t even = scaled > 0 ? static_cast<std::uint64_t>(scaled) & ~std::uint64_t{1} : 0;
    return even < 3 ? std::uint64_t{2} : even;
  };
  return {fit(width), fit(height)};
}

Result<std::unique_ptr<ShmImage>, std::string> ShmImage::make(Display* display, std::uint32_t width,
                                                             std::uint32_t height) {
  std::unique_ptr<ShmImage> shm(new ShmImage());
  shm->display_ = display;
  const int screen = DefaultScreen(display);
  shm->image_ = XShmCreateImage(display, DefaultVisual(display, screen),
                                static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr,
                                &shm->segment_, width, height);
  if (shm->image_ == nullptr) {
    return fail(platform_error_text(kBufferText, "", 0));
  }
  const XImage& image = *shm->image_;
  // The converter reads B, G, R bytes from 32-bit pixels: what every 24- and 32-bit X server on a
  // little-endian machine gives; anything else cannot be converted.
  if (image.bits_per_pixel != 32 || image.byte_order != LSBFirst || image.red_mask != 0xFF0000 ||
      image.green_mask != 0xFF00 || image.blue_mask != 0xFF) {
    return fail(platform_error_text(kCannotCaptureText, "the screen's pixels are not 32-bit BGRX", 0));
  }
  const auto size = static_cast<std::size_t>(image.bytes_per_line) * height;
  shm->segment_.shmid = shmget(IPC_PRIVATE, std::max<std::size_t>(size, 1), IPC_CREAT | 0600);
  if (shm->segment_.shmid < 0) {
    return fail(errno_text(kBufferText, errno));
  }
  void* address = shmat(shm->segment_.shmid, nullptr, 0);
  // The segment is removed now and lives on only while attached, so nothing outlives a crash.
  shmctl(shm->segment_.shmid, IPC_RMID, nullptr);
  if (address == reinterpret_cast<void*>(-1)) {
    return fail(errno_text(kBufferText, errno));
  }
  shm->segment_.shmaddr = static_cast<char*>(address);
  shm->image_->data = shm->segment_.shmaddr;
  shm->segment_.readOnly = False;
  ErrorTrap trap(display);
  const Status attached = XShmAttach(display, &shm->segment_);
  if (auto failure = trap.check()) {
    return fail(x11_error_text(display, kBufferText, *failure));
  }
  if (!attached) {
    return fail(platform_error_text(kBufferText, "", 0));
  }
  shm->attached_ = true;
  return shm;
}

ShmImage::~ShmImage() {
  if (attached_) {
    ErrorTrap trap(display_);
    XShmDetach(display_, &segment_);
    trap.check();
  }
  if (image_ != nullptr) {
    image_->data = nullptr;
    XDestroyImage(image_);
  }
  if (segment_.shmaddr != nullptr) {
    shmdt(segment_.shmaddr);
  }
}

std::span<std::uint8_t> ShmImage::bytes() const {
  return {reinterpret_cast<std::uint8_t*>(image_->data),
          static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(image_->height)};
}

Grabber::Grabber(const ScreenOutput& screen)
    : monitor_name_(screen.monitor.name),
      left_(screen.monitor.left),
      top_(screen.monitor.top),
      current_width_(side(screen.monitor.left, screen.monitor.right)),
      current_height_(side(screen.monitor.top, screen.monitor.bottom)) {}

Grabber::~Grabber() { detach(); }

Result<std::unique_ptr<Grabber>, std::string> Grabber::open(const ScreenOutput& screen,
                                                            std::uint64_t max_width,
                                                            std::uint64_t max_height) {
  std::unique_ptr<Grabber> grabber(new Grabber(screen));
  auto attached = grabber->attach();
  if (!attached) {
    return fail(attached.error());
  }
  grabber->out_ = fit_size(grabber->current_width_, grabber->current_height_, max_width, max_height);
  grabber->picture_.assign(grabber->out_.width * grabber->out_.height * 3 / 2, kBlankNv12Byte);
  grabber->initial_width_ = grabber->current_width_;
  grabber->initial_height_ = grabber->current_height_;
  grabber->initial_rotation_ = grabber->current_rotation_;
  return grabber;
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
  if (!XDamageQueryExtension(display, &damage_event_base_, &error_base) ||
      !XFixesQueryExtension(display, &fixes_event_base_, &error_base) ||
      !XRRQueryExtension(display, &randr_event_base_, &error_base)) {
    return fail(platform_error_text(kCannotCaptureText, "the X server lacks DAMAGE, XFIXES or RANDR", 0));
  }
  auto monitor = find_monitor(display, monitor_name_);
  if (!monitor) {
    return fail(std::string(kScreenGoneText));
  }
  left_ = monitor->left;
  top_ = monitor->top;
  current_width_ = side(monitor->left, monitor->right);
  current_height_ = side(monitor->top, monitor->bottom);
  auto image = ShmImage::make(display, current_width_, current_height_);
  if (!image) {
    return fail(image.error());
  }
  image_ = std::move(*image);
  ErrorTrap trap(display);
  const Window root = connection_->root();
  damage_ = XDamageCreate(display, root, XDamageReportNonEmpty);
  damaged_parts_ = XFixesCreateRegion(display, nullptr, 0);
  XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
  XRRSelectInput(display, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask);
  if (auto failure = trap.check()) {
    return fail(x11_error_text(display, kCannotCaptureText, *failure));
  }
  current_rotation_ = read_rotation(display, monitor_name_);
  attached_ = true;
  damaged_ = true;  // the first grab always reads a picture
  shape_stale_ = true;
  rotation_stale_ = false;
  painted_ = {};
  return {};
}

void Grabber::detach() {
  if (connection_ && !connection_->lost()) {
    Display* display = connection_->get();
    ErrorTrap trap(display);
    if (damage_ != 0) {
      XDamageDestroy(display, damage_);
    }
    if (damaged_parts_ != 0) {
      XFixesDestroyRegion(display, damaged_parts_);
    }
    trap.check();
  }
  damage_ = 0;
  damaged_parts_ = 0;
  image_.reset();
  attached_ = false;
}

void Grabber::handle_events() {
  Display* display = connection_->get();
  bool damage_reported = false;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == damage_event_base_ + XDamageNotify) {
      damage_reported = true;
    } else if (event.type == fixes_event_base_ + XFixesCursorNotify) {
      shape_stale_ = true;
    } else if (event.type == randr_event_base_ + RRScreenChangeNotify ||
               event.type == randr_event_base_ + RRNotify) {
      rotation_stale_ = true;
    }
  }
  if (damage_reported) {
    handle_damage();
  }
}

// Takes what was damaged since the last look (so the next change is reported again) and notes whether any
// of it lies on this screen.
void Grabber::handle_damage() {
  Display* display = connection_->get();
  ErrorTrap trap(display);
  XDamageSubtract(display, damage_, None, damaged_parts_);
  int count = 0;
  XRectangle* parts = XFixesFetchRegion(display, damaged_parts_, &count);
  const std::int64_t right = std::int64_t{left_} + current_width_;
  const std::int64_t bottom = std::int64_t{top_} + current_height_;
  for (int i = 0; parts != nullptr && i < count; ++i) {
    const XRectangle& r = parts[i];
    if (r.x < right && r.x + r.width > left_ && r.y < bottom && r.y + r.height > top_) {
      damaged_ = true;
    }
  }
  if (parts != nullptr) {
    XFree(parts);
  }
}

void Grabber::read_pointer_shape() {
  Display* display = connection_->get();
  ErrorTrap trap(display);
  XFixesCursorImage* image = XFixesGetCursorImage(display);
  shape_stale_ = false;
  if (image == nullptr) {
    return;  // the shape painted so far stays
  }
  shape_ = cursor_shape(*image);
  hot_x_ = image->xhot;
  hot_y_ = image->yhot;
  shape_serial_ = image->cursor_serial;
  XFree(image);
}

PointerPlacement Grabber::place_pointer() {
  if (shape_stale_) {
    read_pointer_shape();
  }
  Display* display = connection_->get();
  Window root = None;
  Window child = None;
  int root_x = 0;
  int root_y = 0;
  int window_x = 0;
  int window_y = 0;
  unsigned int mask = 0;
  ErrorTrap trap(display);
  if (!XQueryPointer(display, connection_->root(), &root, &child, &root_x, &root_y, &window_x,
                     &window_y, &mask) ||
      !shape_) {
    return {};
  }
  const std::int32_t x = root_x - hot_x_ - left_;
  const std::int32_t y = root_y - hot_y_ - top_;
  const std::int64_t x1 = std::min<std::int64_t>(std::max<std::int64_t>(x + std::int64_t{shape_->width}, 0),
                                                 current_width_);
  const std::int64_t y1 = std::min<std::int64_t>(
      std::max<std::int64_t>(y + std::int64_t{shape_->height}, 0), current_height_);
  if (x1 <= std::max(x, 0) || y1 <= std::max(y, 0)) {
    return {};
  }
  return {true, x, y, shape_serial_};
}

void Grabber::paint_pointer(const PointerPlacement& placement) {
  if (!placement.drawn || !shape_) {
    return;
  }
  const std::int32_t x0 = std::max(placement.x, 0);
  const std::int32_t y0 = std::max(placement.y, 0);
  const auto x1 = static_cast<std::int32_t>(std::min<std::int64_t>(
      std::max<std::int64_t>(placement.x + std::int64_t{shape_->width}, 0), current_width_));
  const auto y1 = static_cast<std::int32_t>(std::min<std::int64_t>(
      std::max<std::int64_t>(placement.y + std::int64_t{shape_->height}, 0), current_height_));
  const auto width = static_cast<std::size_t>(std::min(x0 + kPointerRegionSide, x1) - x0);
  const auto height = static_cast<std::size_t>(std::min(y0 + kPointerRegionSide, y1) - y0);
  const std::span<std::uint8_t> bytes = image_->bytes();
  const std::size_t pitch = image_->pitch();
  const std::size_t offset = static_cast<std::size_t>(y0) * pitch + static_cast<std::size_t>(x0) * 4;
  // The region's last row ends at its right edge, not a whole pitch further, which may lie past the picture.
  const std::size_t length = std::min(pitch * height, bytes.size() - offset);
  draw_pointer(bytes.subspan(offset, length), width, height, pitch, *shape_, placement.x - x0,
               placement.y - y0);
}

bool Grabber::wait_for_change(std::uint32_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  Display* display = connection_->get();
  for (;;) {
    handle_events();
    if (damaged_ || place_pointer() != painted_ || connection_->lost()) {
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
  auto monitor = find_monitor(display, monitor_name_);
  if (!monitor || connection_->lost()) {
    detach();
    return false;
  }
  left_ = monitor->left;
  top_ = monitor->top;
  if (side(monitor->left, monitor->right) != current_width_ ||
      side(monitor->top, monitor->bottom) != current_height_) {
    // A new size needs a new buffer; the picture keeps the size it was set up with.
    detach();
    return false;
  }
  if (rotation_stale_) {
    current_rotation_ = read_rotation(display, monitor_name_);
    rotation_stale_ = false;
  }
  if (!wait_for_change(timeout_ms) || connection_->lost()) {
    return false;
  }
  ErrorTrap trap(display);
  if (!XShmGetImage(display, connection_->root(), image_->get(), left_, top_, AllPlanes)) {
    const std::optional<XFailure> failure = trap.seen();
    detach();
    return fail(failure ? x11_error_text(display, kReadText, *failure)
                        : platform_error_text(kReadText, "", 0));
  }
  damaged_ = false;
  painted_ = place_pointer();
  paint_pointer(painted_);
  picture_ = bgra_to_nv12(image_->bytes(), current_width_, current_height_, image_->pitch(), 0,
                          out_.width, out_.height);
  return true;
}

}  // namespace dovra::screen::x11
