// The X11 screen list: XRandR monitors as screen outputs with their ids, primary flags and order, picking
// one by id, and the screen-saver state.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "screen/screens.hpp"

namespace dovra::screen::x11 {

inline constexpr std::string_view kNoScreenText = "no screen is attached to this PC's desktop";
inline constexpr std::string_view kScreenGoneText = "that screen is not there any more";
inline constexpr std::string_view kListFailedText = "the X server did not list the screens";

// One monitor as the X server reports it, in the server's order.
struct Monitor {
  std::string name;  // e.g. "DP-2", "HDMI-1", "screen"
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  // The size in pixels, 0 where the rectangle is inverted.
  std::uint32_t width() const { return extent(left, right); }
  std::uint32_t height() const { return extent(top, bottom); }

 private:
  static std::uint32_t extent(std::int32_t low, std::int32_t high) {
    return high > low ? static_cast<std::uint32_t>(std::int64_t{high} - low) : 0;
  }
};

// One attached screen: its monitor, id and whether it is primary (it starts at the desktop's (0, 0)).
struct ScreenOutput {
  Monitor monitor;
  std::uint32_t id = 0;
  bool primary = false;
};

// The decimal number at the very end of a monitor name ("DP-2" -> 2, "DISPLAY02" -> 2); none when the
// name does not end in a digit or the number does not fit in 32 bits.
std::optional<std::uint32_t> screen_id_digits(std::string_view name);

// Primary screens before the others, then ascending id.
bool screen_order(const ScreenOutput& a, const ScreenOutput& b);

// Gives each monitor its id (its name's number, else 1000 + the count of monitors before it) and primary
// flag, and sorts them stably by screen_order.
std::vector<ScreenOutput> arrange_screens(std::vector<Monitor> monitors);

// The size of a screen, 0 where its rectangle is inverted.
ScreenInfo screen_info(const ScreenOutput& screen);

// The attached screens in screen_order, read on `display`; never empty.
Result<std::vector<ScreenOutput>, std::string> enumerate_screens(Display* display);
// The same on a connection of its own.
Result<std::vector<ScreenOutput>, std::string> enumerate_screens();

// Whether the screen saver (and with it the screen locker) is on, asked on `display`; false when the
// server cannot tell.
bool screen_saver_on(Display* display);

// The screen with `id`, or the first one in screen_order when there is no id.
Result<ScreenOutput, std::string> find_screen(std::optional<std::uint32_t> id);
// The same in a list already read.
Result<ScreenOutput, std::string> pick_screen(std::vector<ScreenOutput> screens,
                                              std::optional<std::uint32_t> id);

}  // namespace dovra::screen::x11
