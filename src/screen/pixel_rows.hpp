// The row loops of the BGRA -> NV12 conversion (internal to the screen component): a portable set and,
// where the processor has them, a set in wide vectors. Both give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "screen/pixels.hpp"

namespace dovra::screen {

struct RowKernels {
  // Luma of two rows of sampled BGRA pixels and the row of U, V pairs between them.
  void (*row_pair)(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* luma_top,
                   std::uint8_t* luma_bottom, std::uint8_t* uv, std::size_t width);
  // Luma alone, for the last row of a picture with an odd height.
  void (*luma)(const std::uint8_t* row, std::uint8_t* luma, std::size_t width);
  // Halving along the row: output pixel c is the rounded average of pixels 2c and 2c + 1 of both rows.
  void (*average_pairs)(const std::uint8_t* row_a, const std::uint8_t* row_b, std::uint8_t* out,
                        std::size_t count);
};

RowKernels portable_row_kernels();
// The vector kernels when this processor runs them, else the portable ones.
RowKernels fastest_row_kernels();

// The portable loops, also used by the vector kernels for the pixels left over at the end of a row.
void portable_row_pair(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* luma_top,
                       std::uint8_t* luma_bottom, std::uint8_t* uv, std::size_t width);
void portable_average_pairs(const std::uint8_t* row_a, const std::uint8_t* row_b, std::uint8_t* out,
                            std::size_t count);

// True, with `kernels` filled, when this build and processor have the AVX2 kernels.
bool avx2_row_kernels(RowKernels& kernels);

// `bgra_to_nv12` with the given kernels, so that every set can be checked against the formula.
void convert_bgra_to_nv12(const RowKernels& kernels, std::span<const std::uint8_t> pixels,
                          std::size_t source_width, std::size_t source_height, std::size_t pitch,
                          std::uint8_t rotation, std::size_t out_width, std::size_t out_height, Bytes& out);

}  // namespace dovra::screen
