// The screens of this computer's desktop as the session sees them, and whether a lock screen is in front.
// The platform backend (x11/ here) implements these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sync-proto/result.hpp"

namespace dovra::screen {

// One screen: its id (stable while the system keeps its name) and its size in pixels.
struct ScreenInfo {
  std::uint32_t id = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  friend bool operator==(const ScreenInfo&, const ScreenInfo&) = default;
};

// The attached screens, primary ones first, then by ascending id; never empty. Errors: "no screen is
// attached to this PC's desktop", or the platform's failure to list them.
Result<std::vector<ScreenInfo>, std::string> list_screens();

// True while the screen saver or lock screen covers the desktop; false when that cannot be told.
bool secure_desktop_active();

}  // namespace dovra::screen
