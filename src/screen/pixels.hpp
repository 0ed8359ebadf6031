// The pixel routines of the capture: scaling, rotating and converting a BGRA desktop picture into the NV12
// picture the encoder takes (BT.709, limited range, integer arithmetic), and painting the pointer into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dovra::screen {

using Bytes = std::vector<std::uint8_t>;

// Two source indices (lo <= hi) sampled for one output index of an axis.
struct SamplePair {
  std::size_t lo = 0;
  std::size_t hi = 0;
};

// The sample table of one axis: for every output index the two source indices a quarter of the scale
// either side of the output pixel's centre. Scale 1 gives lo = hi = i; halving gives 2i and 2i + 1.
std::vector<SamplePair> sample_positions(std::size_t out_count, std::size_t source_count);

// Converts a BGRA picture (rows `pitch` bytes apart, alpha ignored) into an NV12 picture of
// out_width x out_height: luma rows, then rows of interleaved U, V for each 2 x 2 block. `rotation` is
// 0 (none), 1 (90 degrees), 2 (180) or 3 (270); other values count as 0. A picture that cannot be read
// (empty source, an output narrower or lower than 2, too few bytes for the rows) gives the all-zero buffer.
Bytes bgra_to_nv12(std::span<const std::uint8_t> pixels, std::size_t source_width,
                   std::size_t source_height, std::size_t pitch, std::uint8_t rotation,
                   std::size_t out_width, std::size_t out_height);

// The same conversion into `out`, resized to fit; its storage is reused, so a caller converting picture
// after picture into one buffer allocates nothing.
void bgra_to_nv12(std::span<const std::uint8_t> pixels, std::size_t source_width,
                  std::size_t source_height, std::size_t pitch, std::uint8_t rotation,
                  std::size_t out_width, std::size_t out_height, Bytes& out);

enum class PointerKind { monochrome, color, masked_color };

// The pointer image as the system reports it. A monochrome shape holds `height` rows of AND mask and
// then `height` rows of XOR mask, one bit a pixel, most significant bit first; colour and masked-colour
// shapes hold 4 bytes a pixel (B, G, R and alpha or mask).
struct PointerShape {
  Bytes bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pitch = 0;
  PointerKind kind = PointerKind::color;
};

// Paints `shape` into a BGRA region of width x height pixels whose rows are `pitch` bytes apart, with the
// shape's top-left pixel at (origin_x, origin_y); the origin may be negative. Pixels outside the region,
// and shapes whose buffer is too short for their rows, are left out. Every pixel drawn gets alpha 255.
void draw_pointer(std::span<std::uint8_t> region, std::size_t width, std::size_t height,
                  std::size_t pitch, const PointerShape& shape, std::int32_t origin_x,
                  std::int32_t origin_y);

}  // namespace dovra::screen
