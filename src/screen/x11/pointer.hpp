// The pointer in the captured picture: its shape from XFixes (read again when the server says it
// changed), its place from the root window, and its painting into the picture before conversion.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <span>

#include "screen/pixels.hpp"
#include "screen/x11/screens.hpp"

namespace dovra::screen::x11 {

// Where the pointer was painted into a picture; a change means a new picture even on a still desktop.
struct PointerPlacement {
  bool drawn = false;
  std::int32_t x = 0;  // the shape's top-left corner, relative to the screen
  std::int32_t y = 0;
  unsigned long serial = 0;
  friend bool operator==(const PointerPlacement&, const PointerPlacement&) = default;
};

class PointerPainter {
 public:
  // Whether the server has XFixes; remembers where its events are numbered.
  bool query(Display* display);
  // Asks for the shape-change reports on the root window; the shape is read again before the next use.
  void start(Display* display, Window root);

  bool reports(const XEvent& event) const;
  void shape_changed() { shape_stale_ = true; }
  // Whether the pointer would now be painted anywhere else than in the last picture.
  bool moved(Display* display, Window root, const Monitor& monitor);
  // Paints the pointer where it is now into the BGRX picture of `monitor` and remembers the place.
  void paint(Display* display, Window root, const Monitor& monitor, std::span<std::uint8_t> picture,
             std::size_t pitch);

 private:
  PointerPlacement place(Display* display, Window root, const Monitor& monitor);
  void read_shape(Display* display);

  int event_base_ = 0;
  bool shape_stale_ = true;
  std::optional<PointerShape> shape_;
  std::int32_t hot_x_ = 0;
  std::int32_t hot_y_ = 0;
  unsigned long serial_ = 0;
  PointerPlacement painted_;
};

}  // namespace dovra::screen::x11
