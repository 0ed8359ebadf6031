// Whether the captured part of the screen changed, told by XDamage: the watch reports every change of the
// root window and keeps only whether one touched the captured rectangle since the last picture.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include "screen/x11/screens.hpp"

namespace dovra::screen::x11 {

class DamageWatch {
 public:
  // Whether the server has XDamage; remembers where its events are numbered.
  bool query(Display* display);
  // Starts the reports on the root window. The first look after a start always counts as a change.
  void start(Display* display, Window root);
  // Ends the reports; with `connected` false the server is gone and the handles are only forgotten.
  void stop(Display* display, bool connected);

  bool reports(const XEvent& event) const { return event.type == event_base_ + XDamageNotify; }
  // Takes what was damaged since the last look, so that the next change is reported again, and notes
  // whether any of it lies on `monitor`.
  void take(Display* display, const Monitor& monitor);
  bool changed() const { return changed_; }
  // The picture now shows every change so far.
  void seen() { changed_ = false; }

 private:
  Damage damage_ = 0;
  XserverRegion parts_ = 0;
  int event_base_ = 0;
  bool changed_ = false;
};

}  // namespace dovra::screen::x11
