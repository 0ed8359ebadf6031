// The portable row loops of the conversion: BT.709 limited range in 8-bit fixed point, written as the
// formula reads, and the choice between them and the vector loops.
#include "screen/pixel_rows.hpp"

#include <algorithm>

namespace dovra::screen {

namespace {

void luma_row(const std::uint8_t* px, std::uint8_t* luma, std::size_t width) {
  for (std::size_t c = 0; c < width; ++c) {
    const int b = px[4 * c];
    const int g = px[4 * c + 1];
    const int r = px[4 * c + 2];
    luma[c] = static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
  }
}

// Each U, V pair averages a 2 x 2 block with rounding; the shift rounds toward minus infinity (C++20
// shifts negative values arithmetically) and the result is kept in 16..240.
void chroma_row(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* uv, std::size_t pairs) {
  for (std::size_t k = 0; k < pairs; ++k) {
    const std::size_t o = 8 * k;
    const auto average = [&](std::size_t ch) {
      return (top[o + ch] + top[o + 4 + ch] + bottom[o + ch] + bottom[o + 4 + ch] + 2) >> 2;
    };
    const int b = average(0);
    const int g = average(1);
    const int r = average(2);
    const int u = (-26 * r - 86 * g + 112 * b + 128) >> 8;
    const int v = (112 * r - 102 * g - 10 * b + 128) >> 8;
    uv[2 * k] = static_cast<std::uint8_t>(std::min(std::max(u, -112) + 128, 240));
    uv[2 * k + 1] = static_cast<std::uint8_t>(std::min(std::max(v, -112) + 128, 240));
  }
}

}  // namespace

void portable_row_pair(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* luma_top,
                       std::uint8_t* luma_bottom, std::uint8_t* uv, std::size_t width) {
  luma_row(top, luma_top, width);
  luma_row(bottom, luma_bottom, width);
  chroma_row(top, bottom, uv, width / 2);
}

void portable_average_pairs(const std::uint8_t* row_a, const std::uint8_t* row_b, std::uint8_t* out,
                            std::size_t count) {
  for (std::size_t j = 0; j < 4 * count; ++j) {
    const std::size_t s = j + (j & ~std::size_t{3});  // byte j of output pixel c is byte j + 4c of the row
    out[j] = static_cast<std::uint8_t>((row_a[s] + row_a[s + 4] + row_b[s] + row_b[s + 4] + 2) >> 2);
  }
}

RowKernels portable_row_kernels() {
  return {portable_row_pair, luma_row, portable_average_pairs};
}

RowKernels fastest_row_kernels() {
  RowKernels kernels = portable_row_kernels();
  avx2_row_kernels(kernels);
  return kernels;
}

}  // namespace dovra::screen
