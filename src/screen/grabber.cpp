// The encoded picture size of a screen under the session's limit.
#include "screen/grabber.hpp"

#include <algorithm>
#include <cmath>

namespace dovra::screen {

PictureSize fit_size(std::uint64_t width, std::uint64_t height, std::uint64_t max_width,
                     std::uint64_t max_height) {
  if (width == 0 || height == 0) {
    return {2, 2};
  }
  const double by_width = static_cast<double>(max_width) / static_cast<double>(width);
  const double by_height = static_cast<double>(max_height) / static_cast<double>(height);
  // The smaller ratio wins and the cap at 1.0 keeps pictures from being enlarged: 3840 x 2160
  // under 1920 x 1200 gives 0.5 against 0.556, so scale 0.5 and 1920 x 1080.
  const double scale = std::min(std::isnan(by_height) ? by_width : std::min(by_width, by_height), 1.0);
  const auto fit = [scale](std::uint64_t length) {
    const double scaled = std::trunc(static_cast<double>(length) * scale);
    // Truncation then clearing the low bit makes each side even, as NV12 needs: 683 becomes 682;
    // anything under 2 becomes 2.
    std::uint64_t even = scaled > 0 ? static_cast<std::uint64_t>(scaled) & ~std::uint64_t{1} : 0;
    return even < 3 ? std::uint64_t{2} : even;
  };
  return {fit(width), fit(height)};
}

}  // namespace dovra::screen
