// BGRA -> NV12 conversion with scaling and rotation, and pointer drawing. The conversion runs on every
// captured picture, so it samples whole rows from precomputed offset tables (contiguous loops for the
// identity and for halving) and leaves the per-pixel arithmetic to the row kernels.
#include "screen/pixels.hpp"

#include "screen/pixel_rows.hpp"

#include <algorithm>

namespace dovra::screen {

namespace {

constexpr std::size_t kBytesPerPixel = 4;

// The rounded average of four pixels, channel by channel.
inline void average4(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c,
                     const std::uint8_t* d, std::uint8_t* out) {
  for (std::size_t ch = 0; ch < kBytesPerPixel; ++ch) {
    out[ch] = static_cast<std::uint8_t>((a[ch] + b[ch] + c[ch] + d[ch] + 2) >> 2);
  }
}

// Two source rows at full width: every sample is used twice, so this is their rounded average.
void average_rows(const std::uint8_t* row_a, const std::uint8_t* row_b, std::uint8_t* out, std::size_t bytes) {
  for (std::size_t j = 0; j < bytes; ++j) {
    out[j] = static_cast<std::uint8_t>((2 * row_a[j] + 2 * row_b[j] + 2) >> 2);
  }
}

// Any scale and rotation: the four samples of each output pixel come from the offset tables.
void gather_row(const std::uint8_t* pixels, std::size_t row_a, std::size_t row_b,
                const std::vector<std::size_t>& col_a, const std::vector<std::size_t>& col_b,
                std::uint8_t* out) {
  for (std::size_t c = 0; c < col_a.size(); ++c) {
    average4(pixels + row_a + col_a[c], pixels + row_a + col_b[c], pixels + row_b + col_a[c],
             pixels + row_b + col_b[c], out + 4 * c);
  }
}

// The sample rule of one axis, shared by `sample_positions` and the offset tables.
struct AxisScale {
  double scale;
  double quarter;
  std::size_t last;

  AxisScale(std::size_t out_count, std::size_t source_count)
      : scale(static_cast<double>(source_count) / static_cast<double>(out_count)),
        quarter(scale * 0.25),
        last(source_count == 0 ? 0 : source_count - 1) {}

  SamplePair at(std::size_t i) const {
    const double centre = (static_cast<double>(i) + 0.5) * scale;
    // Clamped as a double first, so that the conversion needs no overflow handling; the values are
    // whole-pixel indices far below 2^53, so the clamp changes nothing but the range.
    const auto index = [this](double x) {
      return static_cast<std::size_t>(static_cast<std::int64_t>(std::min(std::max(x, 0.0), static_cast<double>(last))));
    };
    return {index(centre - quarter), index(centre + quarter)};
  }
};

// Byte offsets of the samples of every output column and row (the columns only when the row loops need
// them). An output column always moves along one source axis and an output row along the other, so a
// sample's offset is a column part plus a row part, each a start and a (possibly negative) step per index.
struct OffsetTables {
  std::vector<std::size_t> col_a, col_b, row_a, row_b;
};

struct AxisWalk {
  std::size_t start;
  std::ptrdiff_t step;
};

void fill_offsets(std::size_t out_count, std::size_t source_count, AxisWalk walk, std::vector<std::size_t>& a,
                  std::vector<std::size_t>& b) {
  a.resize(out_count);
  b.resize(out_count);
  const AxisScale axis(out_count, source_count);
  for (std::size_t i = 0; i < out_count; ++i) {
    const SamplePair p = axis.at(i);
    a[i] = walk.start + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(p.lo) * walk.step);
    b[i] = walk.start + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(p.hi) * walk.step);
  }
}

OffsetTables offset_tables(std::size_t width, std::size_t height, std::size_t pitch, std::uint8_t rotation,
                           std::size_t out_width, std::size_t out_height, bool with_columns) {
  // Output point (u, v) is source pixel (u, v), (v, H - 1 - u), (W - 1 - u, H - 1 - v) or (W - 1 - v, u)
  // by the rotation code.
  const auto p = static_cast<std::ptrdiff_t>(pitch);
  const auto bpp = static_cast<std::ptrdiff_t>(kBytesPerPixel);
  const std::size_t last_row = (height - 1) * pitch;
  const std::size_t last_column = kBytesPerPixel * (width - 1);
  AxisWalk cols{0, bpp};
  AxisWalk rows{0, p};
  switch (rotation) {
    case 1: cols = {last_row, -p}, rows = {0, bpp}; break;
    case 2: cols = {last_column, -bpp}, rows = {last_row, -p}; break;
    case 3: cols = {0, p}, rows = {last_column, -bpp}; break;
    default: break;
  }
  const bool quarter = rotation == 1 || rotation == 3;
  OffsetTables t;
  if (with_columns) fill_offsets(out_width, quarter ? height : width, cols, t.col_a, t.col_b);
  fill_offsets(out_height, quarter ? width : height, rows, t.row_a, t.row_b);
  return t;
}

enum class ColumnLayout { direct, pairs, other };

// The two column tables that allow contiguous loops, told from the sizes: a scale of exactly 1 samples
// column c twice (lo = hi = c) and a scale of exactly 2 samples 2c and 2c + 1; no other scale gives
// either table over a whole row.
ColumnLayout column_layout(std::uint8_t rotation, std::size_t source_width, std::size_t out_width) {
  if (rotation == 1 || rotation == 2 || rotation == 3) return ColumnLayout::other;
  if (source_width == out_width) return ColumnLayout::direct;
  if (source_width == 2 * out_width) return ColumnLayout::pairs;
  return ColumnLayout::other;
}

// Produces output row r as sampled BGRA pixels: a pointer into the source when the row is a source row
// as it stands, else the row written into `scratch`.
const std::uint8_t* sampled_row(const RowKernels& kernels, std::span<const std::uint8_t> pixels,
                                const OffsetTables& t, ColumnLayout layout, std::size_t width, std::size_t r,
                                std::uint8_t* scratch) {
  const std::uint8_t* a = pixels.data() + t.row_a[r];
  const std::uint8_t* b = pixels.data() + t.row_b[r];
  switch (layout) {
    case ColumnLayout::direct:
      if (a == b) return a;
      average_rows(a, b, scratch, kBytesPerPixel * width);
      return scratch;
    case ColumnLayout::pairs:
      kernels.average_pairs(a, b, scratch, width);
      return scratch;
    case ColumnLayout::other:
      break;
  }
  gather_row(pixels.data(), t.row_a[r], t.row_b[r], t.col_a, t.col_b, scratch);
  return scratch;
}

// (height - 1) x pitch + 4 x width without wrapping around; false when it does not fit in a size_t.
bool bytes_needed(std::size_t width, std::size_t height, std::size_t pitch, std::size_t& needed) {
  std::size_t rows = 0;
  std::size_t last = 0;
  return !__builtin_mul_overflow(height - 1, pitch, &rows) &&
         !__builtin_mul_overflow(width, kBytesPerPixel, &last) &&
         !__builtin_add_overflow(rows, last, &needed);
}

}  // namespace

std::vector<SamplePair> sample_positions(std::size_t out_count, std::size_t source_count) {
  std::vector<SamplePair> table(out_count);
  if (out_count == 0) return table;
  const AxisScale axis(out_count, source_count);
  for (std::size_t i = 0; i < out_count; ++i) table[i] = axis.at(i);
  return table;
}

void convert_bgra_to_nv12(const RowKernels& kernels, std::span<const std::uint8_t> pixels,
                          std::size_t source_width, std::size_t source_height, std::size_t pitch,
                          std::uint8_t rotation, std::size_t out_width, std::size_t out_height, Bytes& out) {
  const std::size_t luma_size = out_width * out_height;
  out.resize(luma_size * 3 / 2);
  std::size_t needed = 0;
  if (source_width == 0 || source_height == 0 || out_width < 2 || out_height < 2 ||
      !bytes_needed(source_width, source_height, pitch, needed) || pixels.size() < needed) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return;
  }
  // The rows below write every byte of an even-sized picture; an odd size leaves chroma bytes unwritten.
  if (out_width % 2 == 1 || out_height % 2 == 1) {
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(luma_size), out.end(), std::uint8_t{0});
  }
  const ColumnLayout layout = column_layout(rotation, source_width, out_width);
  const OffsetTables tables = offset_tables(source_width, source_height, pitch, rotation, out_width,
                                            out_height, layout == ColumnLayout::other);
  Bytes scratch(2 * kBytesPerPixel * out_width);
  std::uint8_t* const top_scratch = scratch.data();
  std::uint8_t* const bottom_scratch = scratch.data() + kBytesPerPixel * out_width;
  std::uint8_t* luma = out.data();
  std::uint8_t* chroma = out.data() + luma_size;
  for (std::size_t r = 0; r + 1 < out_height; r += 2) {
    kernels.row_pair(sampled_row(kernels, pixels, tables, layout, out_width, r, top_scratch),
                     sampled_row(kernels, pixels, tables, layout, out_width, r + 1, bottom_scratch),
                     luma + r * out_width, luma + (r + 1) * out_width, chroma + (r / 2) * out_width,
                     out_width);
  }
  if (out_height % 2 == 1) {
    const std::size_t r = out_height - 1;
    kernels.luma(sampled_row(kernels, pixels, tables, layout, out_width, r, top_scratch), luma + r * out_width,
                 out_width);
  }
}

Bytes bgra_to_nv12(std::span<const std::uint8_t> pixels, std::size_t source_width,
                   std::size_t source_height, std::size_t pitch, std::uint8_t rotation,
                   std::size_t out_width, std::size_t out_height) {
  Bytes out;
  bgra_to_nv12(pixels, source_width, source_height, pitch, rotation, out_width, out_height, out);
  return out;
}

void bgra_to_nv12(std::span<const std::uint8_t> pixels, std::size_t source_width,
                  std::size_t source_height, std::size_t pitch, std::uint8_t rotation,
                  std::size_t out_width, std::size_t out_height, Bytes& out) {
  convert_bgra_to_nv12(fastest_row_kernels(), pixels, source_width, source_height, pitch, rotation,
                       out_width, out_height, out);
}

namespace {

// The value a shape pixel leaves in one colour byte of the target, by the shape's kind.
struct ShapeView {
  const PointerShape& shape;

  bool bit(std::size_t row, std::size_t i) const {
    const std::uint8_t byte = shape.bytes[row * shape.pitch + i / 8];
    return ((byte >> (7 - i % 8)) & 1u) != 0;
  }

  // False when the shape's bytes for pixel (i, m) lie beyond its buffer (a pitch shorter than a row).
  bool readable(std::size_t m, std::size_t i) const {
    const std::size_t end = shape.kind == PointerKind::monochrome
                                ? (shape.height + m) * shape.pitch + i / 8 + 1
                                : m * shape.pitch + kBytesPerPixel * i + kBytesPerPixel;
    return end <= shape.bytes.size();
  }

  void paint(std::size_t m, std::size_t i, std::uint8_t* target) const {
    if (shape.kind == PointerKind::monochrome) {
      const std::uint8_t keep = bit(m, i) ? 0xFF : 0x00;
      const std::uint8_t flip = bit(shape.height + m, i) ? 0xFF : 0x00;
      for (std::size_t ch = 0; ch < 3; ++ch) {
        target[ch] = static_cast<std::uint8_t>((target[ch] & keep) ^ flip);
      }
      return;
    }
    const std::uint8_t* s = shape.bytes.data() + m * shape.pitch + kBytesPerPixel * i;
    for (std::size_t ch = 0; ch < 3; ++ch) {
      if (shape.kind == PointerKind::color) {
        const unsigned a = s[3];
        target[ch] = static_cast<std::uint8_t>((s[ch] * a + target[ch] * (255u - a) + 127u) / 255u);
      } else {
        target[ch] = s[3] != 0 ? static_cast<std::uint8_t>(target[ch] ^ s[ch]) : s[ch];
      }
    }
  }
};

}  // namespace

void draw_pointer(std::span<std::uint8_t> region, std::size_t width, std::size_t height,
                  std::size_t pitch, const PointerShape& shape, std::int32_t origin_x,
                  std::int32_t origin_y) {
  const std::uint64_t rows = shape.kind == PointerKind::monochrome ? 2ull * shape.height : shape.height;
  if (shape.height == 0 || shape.bytes.size() < rows * shape.pitch) return;
  const ShapeView view{shape};
  for (std::int64_t m = 0; m < shape.height; ++m) {
    const std::int64_t y = origin_y + m;
    if (y < 0 || y >= static_cast<std::int64_t>(height)) continue;
    for (std::int64_t i = 0; i < shape.width; ++i) {
      const std::int64_t x = origin_x + i;
      if (x < 0 || x >= static_cast<std::int64_t>(width)) continue;
      const std::size_t at = static_cast<std::size_t>(y) * pitch + kBytesPerPixel * static_cast<std::size_t>(x);
      const auto mu = static_cast<std::size_t>(m);
      const auto iu = static_cast<std::size_t>(i);
      if (at + kBytesPerPixel > region.size() || !view.readable(mu, iu)) continue;
      view.paint(mu, iu, region.data() + at);
      region[at + 3] = 0xFF;
    }
  }
}

}  // namespace dovra::screen
