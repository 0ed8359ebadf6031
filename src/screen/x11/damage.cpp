// The damage watch over XDamage and an XFixes region of the parts damaged.
#include "screen/x11/damage.hpp"

#include <X11/extensions/Xfixes.h>

#include "screen/x11/display.hpp"

namespace dovra::screen::x11 {

bool DamageWatch::query(Display* display) {
  int error_base = 0;
  return XDamageQueryExtension(display, &event_base_, &error_base) != 0;
}

void DamageWatch::start(Display* display, Window root) {
  damage_ = XDamageCreate(display, root, XDamageReportNonEmpty);
  parts_ = XFixesCreateRegion(display, nullptr, 0);
  changed_ = true;
}

void DamageWatch::stop(Display* display, bool connected) {
  if (connected) {
    ErrorTrap trap(display);
    if (damage_ != 0) {
      XDamageDestroy(display, damage_);
    }
    if (parts_ != 0) {
      XFixesDestroyRegion(display, parts_);
    }
    trap.check();
  }
  damage_ = 0;
  parts_ = 0;
}

void DamageWatch::take(Display* display, const Monitor& monitor) {
  ErrorTrap trap(display);
  XDamageSubtract(display, damage_, None, parts_);
  int count = 0;
  XRectangle* parts = XFixesFetchRegion(display, parts_, &count);
  const std::int64_t right = std::int64_t{monitor.left} + monitor.width();
  const std::int64_t bottom = std::int64_t{monitor.top} + monitor.height();
  for (int i = 0; parts != nullptr && i < count; ++i) {
    const XRectangle& r = parts[i];
    if (r.x < right && r.x + r.width > monitor.left && r.y < bottom && r.y + r.height > monitor.top) {
      changed_ = true;
    }
  }
  if (parts != nullptr) {
    XFree(parts);
  }
}

}  // namespace dovra::screen::x11
