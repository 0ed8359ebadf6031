// Feeds any block to the bitmap reader, as the clipboard of this computer might hold it. Whatever it
// reads must have exactly the pixels its size says, stay inside the limit, and never be fully transparent.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "remote-host/picture/bitmap.hpp"

namespace {

// Small enough that each input stays quick; the rules do not depend on the limit's size.
constexpr std::uint64_t kPixelLimit = 1u << 16;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto picture = dovra::remote_host::bitmap_to_rgba(std::span(data, size), kPixelLimit);
  if (!picture) return 0;
  const std::uint64_t pixels = static_cast<std::uint64_t>(picture->width) * picture->height;
  check(pixels > 0 && pixels <= kPixelLimit);
  check(picture->pixels.size() == pixels * 4);
  check(!dovra::remote_host::alpha_all_zero(picture->pixels));
  return 0;
}
