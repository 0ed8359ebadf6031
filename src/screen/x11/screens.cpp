// The X11 screen list from XRandR monitors, and the screen-saver state in place of the secure desktop.
#include "screen/x11/screens.hpp"

#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>

#include <algorithm>
#include <limits>

#include "screen/x11/display.hpp"

namespace dovra::screen::x11 {
namespace {

// Ids of screens whose names carry no number start here, far above any real output number.
constexpr std::uint32_t kFallbackIdBase = 1000;

// RandR 1.5 brought monitors, the only list that also knows the screens a user defined by hand.
constexpr int kMonitorsMajor = 1;
constexpr int kMonitorsMinor = 5;

std::string atom_name(Display* display, Atom atom) {
  char* name = atom != None ? XGetAtomName(display, atom) : nullptr;
  if (name == nullptr) {
    return {};
  }
  std::string copy(name);
  XFree(name);
  return copy;
}

Result<std::vector<Monitor>, std::string> read_monitors(Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base) ||
      !XRRQueryVersion(display, &major, &minor) ||
      std::pair(major, minor) < std::pair(kMonitorsMajor, kMonitorsMinor)) {
    return fail(platform_error_text(kListFailedText, "the server lacks RandR 1.5", 0));
  }
  ErrorTrap trap(display);
  int count = 0;
  XRRMonitorInfo* list = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (auto failure = trap.check()) {
    if (list != nullptr) {
      XRRFreeMonitors(list);
    }
    return fail(x11_error_text(display, kListFailedText, *failure));
  }
  std::vector<Monitor> monitors;
  for (int i = 0; list != nullptr && i < count; ++i) {
    const XRRMonitorInfo& m = list[i];
    monitors.push_back(Monitor{atom_name(display, m.name), m.x, m.y, m.x + m.width, m.y + m.height});
  }
  if (list != nullptr) {
    XRRFreeMonitors(list);
  }
  return monitors;
}

}  // namespace

std::optional<std::uint32_t> screen_id_digits(std::string_view name) {
  std::size_t start = name.size();
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') {
    --start;
  }
  if (start == name.size()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : name.substr(start)) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint32_t>(value);
}

bool screen_order(const ScreenOutput& a, const ScreenOutput& b) {
  if (a.primary != b.primary) {
    return a.primary;
  }
  return a.id < b.id;
}

std::vector<ScreenOutput> arrange_screens(std::vector<Monitor> monitors) {
  std::vector<ScreenOutput> screens;
  screens.reserve(monitors.size());
  for (auto& monitor : monitors) {
    const auto position = static_cast<std::uint32_t>(screens.size());
    const std::uint32_t id = screen_id_digits(monitor.name).value_or(kFallbackIdBase + position);
    const bool primary = monitor.left == 0 && monitor.top == 0;
    screens.push_back(ScreenOutput{std::move(monitor), id, primary});
  }
  std::stable_sort(screens.begin(), screens.end(), screen_order);
  return screens;
}

ScreenInfo screen_info(const ScreenOutput& screen) {
  return ScreenInfo{screen.id, screen.monitor.width(), screen.monitor.height()};
}

Result<std::vector<ScreenOutput>, std::string> enumerate_screens(Display* display) {
  auto monitors = read_monitors(display);
  if (!monitors) {
    return fail(monitors.error());
  }
  if (monitors->empty()) {
    return fail(std::string(kNoScreenText));
  }
  return arrange_screens(std::move(*monitors));
}

Result<std::vector<ScreenOutput>, std::string> enumerate_screens() {
  auto connection = Connection::open(kListFailedText);
  if (!connection) {
    return fail(connection.error());
  }
  return enumerate_screens(connection->get());
}

Result<ScreenOutput, std::string> pick_screen(std::vector<ScreenOutput> screens,
                                              std::optional<std::uint32_t> id) {
  if (screens.empty()) {
    return fail(std::string(kNoScreenText));
  }
  if (!id) {
    return std::move(screens.front());
  }
  for (auto& screen : screens) {
    if (screen.id == *id) {
      return std::move(screen);
    }
  }
  return fail(std::string(kScreenGoneText));
}

Result<ScreenOutput, std::string> find_screen(std::optional<std::uint32_t> id) {
  auto screens = enumerate_screens();
  if (!screens) {
    return fail(screens.error());
  }
  return pick_screen(std::move(*screens), id);
}

bool screen_saver_on(Display* display) {
  int event_base = 0;
  int error_base = 0;
  if (!XScreenSaverQueryExtension(display, &event_base, &error_base)) {
    return false;
  }
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (info == nullptr) {
    return false;
  }
  ErrorTrap trap(display);
  const Status status = XScreenSaverQueryInfo(display, DefaultRootWindow(display), info);
  const bool on = status != 0 && !trap.check() && info->state == ScreenSaverOn;
  XFree(info);
  return on;
}

}  // namespace dovra::screen::x11

namespace dovra::screen {

Result<std::vector<ScreenInfo>, std::string> list_screens() {
  auto screens = x11::enumerate_screens();
  if (!screens) {
    return fail(screens.error());
  }
  std::vector<ScreenInfo> infos;
  infos.reserve(screens->size());
  for (const auto& screen : *screens) {
    infos.push_back(x11::screen_info(screen));
  }
  return infos;
}

bool secure_desktop_active() {
  auto connection = x11::Connection::open("the screen saver could not be asked");
  return connection && x11::screen_saver_on(connection->get());
}

}  // namespace dovra::screen
