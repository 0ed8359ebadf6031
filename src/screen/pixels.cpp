// BGRA -> NV12 conversion with scaling and rotation, and pointer drawing. The conversion runs on every
// captured picture, so it works row by row from precomputed offset tables and keeps the per-pixel work in
// short integer loops the compiler vectorises.
#include "screen/pixels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace dovra::screen {

static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian BGRA words");

namespace {

constexpr std::size_t kBytesPerPixel = 4;

// Compiles the hot loops twice on x86-64, once for AVX2 and once for the baseline, and picks one at load
// time, so one binary runs everywhere and still uses the wide vectors where they exist.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__)
#define DOVRA_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define DOVRA_VECTOR_CLONES
#endif

// BT.709 limited range in 8-bit fixed point: Y = 16 + (47 R + 157 G + 16 B + 128) >> 8, and the chroma
// rows likewise around 128. Every intermediate fits in 16 bits, which keeps the vectors wide.
DOVRA_VECTOR_CLONES
void luma_row(const std::uint8_t* px, std::uint8_t* luma, std::size_t count) {
  for (std::size_t c = 0; c < count; ++c) {
    const std::uint32_t b = px[4 * c];
    const std::uint32_t g = px[4 * c + 1];
    const std::uint32_t r = px[4 * c + 2];
    luma[c] = static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
  }
}

// One row of U, V pairs from two rows of (already sampled) pixels: each pair averages a 2 x 2 block with
// rounding, then the shift rounds toward minus infinity and the result is kept in 16..240.
DOVRA_VECTOR_CLONES
void chroma_row(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* uv, std::size_t pairs) {
  for (std::size_t k = 0; k < pairs; ++k) {
    const std::size_t o = 8 * k;
    const auto sum = [&](std::size_t ch) {
      return (top[o + ch] + top[o + 4 + ch] + bottom[o + ch] + bottom[o + 4 + ch] + 2) >> 2;
    };
    const std::int32_t b = sum(0);
    const std::int32_t g = sum(1);
    const std::int32_t r = sum(2);
    const std::int32_t u = (-26 * r - 86 * g + 112 * b + 128) >> 8;
    const std::int32_t v = (112 * r - 102 * g - 10 * b + 128) >> 8;
    uv[2 * k] = static_cast<std::uint8_t>(std::min(std::max(u, -112) + 128, 240));
    uv[2 * k + 1] = static_cast<std::uint8_t>(std::min(std::max(v, -112) + 128, 240));
  }
}

// The rounded average of four pixels, channel by channel.
inline void average4(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c,
                     const std::uint8_t* d, std::uint8_t* out) {
  for (std::size_t ch = 0; ch < kBytesPerPixel; ++ch) {
    out[ch] = static_cast<std::uint8_t>((a[ch] + b[ch] + c[ch] + d[ch] + 2) >> 2);
  }
}

// Halving along the row: output pixel c averages source pixels 2c and 2c + 1 of both rows.
DOVRA_VECTOR_CLONES
void average_pairs_row(const std::uint8_t* row_a, const std::uint8_t* row_b, std::uint8_t* out,
                       std::size_t count) {
  for (std::size_t c = 0; c < count; ++c) {
    const std::size_t s = 8 * c;
    average4(row_a + s, row_a + s + 4, row_b + s, row_b + s + 4, out + 4 * c);
  }
}

// Two source rows at full width: every sample is used twice, so this is their rounded average.
DOVRA_VECTOR_CLONES
void average_rows(const std::uint8_t* row_a, const std::uint8_t* row_b, std::uint8_t* out,
                  std::size_t bytes) {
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

// Byte offsets of the samples of one output axis. An output column always moves along one source axis
// and an output row along the other, so every sample's offset is a column part plus a row part.
struct OffsetTables {
  std::vector<std::size_t> col_a, col_b, row_a, row_b;
};

OffsetTables offset_tables(std::size_t width, std::size_t height, std::size_t pitch, std::uint8_t rotation,
                           std::size_t out_width, std::size_t out_height) {
  const bool quarter = rotation == 1 || rotation == 3;
  const auto cols = sample_positions(out_width, quarter ? height : width);
  const auto rows = sample_positions(out_height, quarter ? width : height);
  // Column sample s and row sample t name the point (u, v) = (s, t) in the output's orientation.
  const auto col_part = [&](std::size_t s) -> std::size_t {
    switch (rotation) {
      case 1: return (height - 1 - s) * pitch;
      case 2: return kBytesPerPixel * (width - 1 - s);
      case 3: return s * pitch;
      default: return kBytesPerPixel * s;
    }
  };
  const auto row_part = [&](std::size_t t) -> std::size_t {
    switch (rotation) {
      case 1: return kBytesPerPixel * t;
      case 2: return (height - 1 - t) * pitch;
      case 3: return kBytesPerPixel * (width - 1 - t);
      default: return t * pitch;
    }
  };
  OffsetTables t;
  for (const auto& p : cols) {
    t.col_a.push_back(col_part(p.lo));
    t.col_b.push_back(col_part(p.hi));
  }
  for (const auto& p : rows) {
    t.row_a.push_back(row_part(p.lo));
    t.row_b.push_back(row_part(p.hi));
  }
  return t;
}

enum class ColumnLayout { direct, pairs, other };

// Recognises the two column tables that allow contiguous loops: the identity and exact halving.
ColumnLayout column_layout(const OffsetTables& t, std::uint8_t rotation) {
  if (rotation == 1 || rotation == 2 || rotation == 3) return ColumnLayout::other;
  bool direct = true;
  bool pairs = true;
  for (std::size_t c = 0; c < t.col_a.size(); ++c) {
    direct = direct && t.col_a[c] == 4 * c && t.col_b[c] == 4 * c;
    pairs = pairs && t.col_a[c] == 8 * c && t.col_b[c] == 8 * c + 4;
  }
  return direct ? ColumnLayout::direct : pairs ? ColumnLayout::pairs : ColumnLayout::other;
}

// Produces output row r as sampled BGRA pixels: a pointer into the source when the row is a source row
// as it stands, else the row written into `scratch`.
const std::uint8_t* sampled_row(std::span<const std::uint8_t> pixels, const OffsetTables& t,
                                ColumnLayout layout, std::size_t r, std::uint8_t* scratch) {
  const std::uint8_t* a = pixels.data() + t.row_a[r];
  const std::uint8_t* b = pixels.data() + t.row_b[r];
  const std::size_t count = t.col_a.size();
  switch (layout) {
    case ColumnLayout::direct:
      if (a == b) return a;
      average_rows(a, b, scratch, kBytesPerPixel * count);
      return scratch;
    case ColumnLayout::pairs:
      average_pairs_row(a, b, scratch, count);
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
  const double scale = static_cast<double>(source_count) / static_cast<double>(out_count);
  const double quarter = scale * 0.25;
  const std::size_t last = source_count == 0 ? 0 : source_count - 1;
  for (std::size_t i = 0; i < out_count; ++i) {
    const double centre = (static_cast<double>(i) + 0.5) * scale;
    const auto index = [&](double at) {
      return std::min(static_cast<std::size_t>(std::max(at, 0.0)), last);
    };
    table[i] = {index(centre - quarter), index(centre + quarter)};
  }
  return table;
}

Bytes bgra_to_nv12(std::span<const std::uint8_t> pixels, std::size_t source_width,
                   std::size_t source_height, std::size_t pitch, std::uint8_t rotation,
                   std::size_t out_width, std::size_t out_height) {
  const std::size_t luma_size = out_width * out_height;
  Bytes out(luma_size * 3 / 2, 0);
  std::size_t needed = 0;
  if (source_width == 0 || source_height == 0 || out_width < 2 || out_height < 2 ||
      !bytes_needed(source_width, source_height, pitch, needed) || pixels.size() < needed) {
    return out;
  }
  const OffsetTables tables =
      offset_tables(source_width, source_height, pitch, rotation, out_width, out_height);
  const ColumnLayout layout = column_layout(tables, rotation);
  Bytes scratch(2 * kBytesPerPixel * out_width);
  std::uint8_t* luma = out.data();
  std::uint8_t* chroma = out.data() + luma_size;
  for (std::size_t r = 0; r + 1 < out_height; r += 2) {
    const std::uint8_t* top = sampled_row(pixels, tables, layout, r, scratch.data());
    const std::uint8_t* bottom =
        sampled_row(pixels, tables, layout, r + 1, scratch.data() + kBytesPerPixel * out_width);
    luma_row(top, luma + r * out_width, out_width);
    luma_row(bottom, luma + (r + 1) * out_width, out_width);
    chroma_row(top, bottom, chroma + (r / 2) * out_width, out_width / 2);
  }
  if (out_height % 2 == 1) {
    const std::size_t r = out_height - 1;
    luma_row(sampled_row(pixels, tables, layout, r, scratch.data()), luma + r * out_width, out_width);
  }
  return out;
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
