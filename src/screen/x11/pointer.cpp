// The pointer painter: XFixes cursor images turned into colour shapes, placed by the root window's
// pointer position, painted through a region of bounded size.
#include "screen/x11/pointer.hpp"

#include <X11/extensions/Xfixes.h>

#include <algorithm>

#include "screen/x11/display.hpp"

namespace dovra::screen::x11 {
namespace {

// The pointer is painted through a region of at most this many pixels a side; a larger pointer is cut
// at the right and the bottom.
constexpr std::int32_t kPointerRegionSide = 256;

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

// The far edge of a shape that starts at `origin`, kept inside 0..extent.
std::int64_t clipped_end(std::int32_t origin, std::uint32_t length, std::uint32_t extent) {
  return std::min<std::int64_t>(std::max<std::int64_t>(origin + std::int64_t{length}, 0), extent);
}

}  // namespace

bool PointerPainter::query(Display* display) {
  int error_base = 0;
  return XFixesQueryExtension(display, &event_base_, &error_base) != 0;
}

void PointerPainter::start(Display* display, Window root) {
  XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
  shape_stale_ = true;
  painted_ = {};
}

bool PointerPainter::reports(const XEvent& event) const {
  return event.type == event_base_ + XFixesCursorNotify;
}

void PointerPainter::read_shape(Display* display) {
  ErrorTrap trap(display);
  XFixesCursorImage* image = XFixesGetCursorImage(display);
  shape_stale_ = false;
  if (image == nullptr) {
    return;  // the shape painted so far stays
  }
  shape_ = cursor_shape(*image);
  hot_x_ = image->xhot;
  hot_y_ = image->yhot;
  serial_ = image->cursor_serial;
  XFree(image);
}

PointerPlacement PointerPainter::place(Display* display, Window root, const Monitor& monitor) {
  if (shape_stale_) {
    read_shape(display);
  }
  Window root_return = None;
  Window child = None;
  int root_x = 0;
  int root_y = 0;
  int window_x = 0;
  int window_y = 0;
  unsigned int mask = 0;
  ErrorTrap trap(display);
  if (!XQueryPointer(display, root, &root_return, &child, &root_x, &root_y, &window_x, &window_y, &mask) ||
      !shape_) {
    return {};
  }
  const std::int32_t x = root_x - hot_x_ - monitor.left;
  const std::int32_t y = root_y - hot_y_ - monitor.top;
  if (clipped_end(x, shape_->width, monitor.width()) <= std::max(x, 0) ||
      clipped_end(y, shape_->height, monitor.height()) <= std::max(y, 0)) {
    return {};
  }
  return {true, x, y, serial_};
}

bool PointerPainter::moved(Display* display, Window root, const Monitor& monitor) {
  return place(display, root, monitor) != painted_;
}

void PointerPainter::paint(Display* display, Window root, const Monitor& monitor, std::span<std::uint8_t> picture,
                           std::size_t pitch) {
  painted_ = place(display, root, monitor);
  if (!painted_.drawn || !shape_) {
    return;
  }
  const std::int32_t x0 = std::max(painted_.x, 0);
  const std::int32_t y0 = std::max(painted_.y, 0);
  const auto x1 = static_cast<std::int32_t>(clipped_end(painted_.x, shape_->width, monitor.width()));
  const auto y1 = static_cast<std::int32_t>(clipped_end(painted_.y, shape_->height, monitor.height()));
  const auto width = static_cast<std::size_t>(std::min(x0 + kPointerRegionSide, x1) - x0);
  const auto height = static_cast<std::size_t>(std::min(y0 + kPointerRegionSide, y1) - y0);
  const std::size_t offset = static_cast<std::size_t>(y0) * pitch + static_cast<std::size_t>(x0) * 4;
  // The region's last row ends at its right edge, not a whole pitch further, which may lie past the picture.
  const std::size_t length = std::min(pitch * height, picture.size() - offset);
  draw_pointer(picture.subspan(offset, length), width, height, pitch, *shape_, painted_.x - x0,
               painted_.y - y0);
}

}  // namespace dovra::screen::x11
