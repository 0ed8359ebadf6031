// Conversion and pointer drawing: known colours, sample tables, rotation, the guard, the fast converter
// against a plain per-pixel implementation of the formula, and the three pointer kinds.
#include "screen/pixels.hpp"

#include "screen/pixel_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace dovra::screen {
namespace {

// ---- A plain implementation of the conversion, one output pixel at a time, kept free of the tables
// ---- and special cases of the fast one. Its coefficients are the written formula's numbers, typed here
// ---- from the formula; the known colours below check them without this code or the converter's.

std::pair<std::size_t, std::size_t> reference_sample(std::size_t i, std::size_t out, std::size_t src) {
  const double scale = static_cast<double>(src) / static_cast<double>(out);
  const double centre = (static_cast<double>(i) + 0.5) * scale;
  const auto clamp = [&](double at) {
    return std::min(static_cast<std::size_t>(std::max(at, 0.0)), src - 1);
  };
  return {clamp(centre - scale * 0.25), clamp(centre + scale * 0.25)};
}

Bytes reference_nv12(const Bytes& px, std::size_t w, std::size_t h, std::size_t pitch,
                     std::uint8_t rotation, std::size_t ow, std::size_t oh) {
  Bytes out(ow * oh * 3 / 2, 0);
  if (w == 0 || h == 0 || ow < 2 || oh < 2 || px.size() < (h - 1) * pitch + 4 * w) return out;
  const bool quarter = rotation == 1 || rotation == 3;
  std::vector<std::array<int, 3>> acc(ow);
  for (std::size_t r = 0; r < oh; ++r) {
    const auto [ya, yb] = reference_sample(r, oh, quarter ? w : h);
    for (std::size_t c = 0; c < ow; ++c) {
      const auto [xa, xb] = reference_sample(c, ow, quarter ? h : w);
      std::array<int, 3> sum{};
      for (const auto& [u, v] : {std::pair{xa, ya}, {xb, ya}, {xa, yb}, {xb, yb}}) {
        std::size_t x = u, y = v;
        if (rotation == 1) x = v, y = h - 1 - u;
        if (rotation == 2) x = w - 1 - u, y = h - 1 - v;
        if (rotation == 3) x = w - 1 - v, y = u;
        for (std::size_t ch = 0; ch < 3; ++ch) sum[ch] += px[y * pitch + 4 * x + ch];
      }
      const int b = (sum[0] + 2) >> 2, g = (sum[1] + 2) >> 2, red = (sum[2] + 2) >> 2;
      out[r * ow + c] = static_cast<std::uint8_t>(((47 * red + 157 * g + 16 * b + 128) >> 8) + 16);
      for (std::size_t ch = 0; ch < 3; ++ch) {
        const int value = ch == 0 ? b : ch == 1 ? g : red;
        acc[c][ch] = r % 2 == 0 ? value : acc[c][ch] + value;
      }
    }
    if (r % 2 == 0) continue;
    for (std::size_t k = 0; k < ow / 2; ++k) {
      const auto avg = [&](std::size_t ch) { return (acc[2 * k][ch] + acc[2 * k + 1][ch] + 2) / 4; };
      const int b = avg(0), g = avg(1), red = avg(2);
      const int u = (-26 * red - 86 * g + 112 * b + 128) >> 8;
      const int v = (112 * red - 102 * g - 10 * b + 128) >> 8;
      const std::size_t at = ow * oh + (r / 2) * ow + 2 * k;
      out[at] = static_cast<std::uint8_t>(std::min(std::max(u, -112) + 128, 240));
      out[at + 1] = static_cast<std::uint8_t>(std::min(std::max(v, -112) + 128, 240));
    }
  }
  return out;
}

struct Bgr {
  std::uint8_t b, g, r;
};

Bytes solid(std::size_t w, std::size_t h, Bgr colour) {
  Bytes px(w * h * 4);
  for (std::size_t i = 0; i < w * h; ++i) {
    px[4 * i] = colour.b, px[4 * i + 1] = colour.g, px[4 * i + 2] = colour.r, px[4 * i + 3] = 0x5A;
  }
  return px;
}

Bytes random_bytes(std::size_t n, std::mt19937& rng) {
  Bytes out(n);
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng));
  return out;
}

// ---- Sample tables

TEST(SamplePositions, GivesTheQuarterScaleNeighboursOfEachCentre) {
  struct Case {
    std::size_t out, src;
    std::vector<std::pair<std::size_t, std::size_t>> expected;
  };
  const Case cases[] = {
      {4, 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},          // identity
      {3, 6, {{0, 1}, {2, 3}, {4, 5}}},                  // halving
      {2, 5, {{0, 1}, {3, 4}}},                          // 2.5: centres 1.25 and 3.75
      {4, 2, {{0, 0}, {0, 0}, {1, 1}, {1, 1}}},          // enlarging
      {3, 1, {{0, 0}, {0, 0}, {0, 0}}},                  // one source pixel
      {2, 9, {{1, 3}, {5, 7}}},                          // 4.5: centres 2.25 and 6.75
  };
  for (const auto& c : cases) {
    const auto table = sample_positions(c.out, c.src);
    ASSERT_EQ(table.size(), c.out);
    for (std::size_t i = 0; i < c.out; ++i) {
      EXPECT_EQ(table[i].lo, c.expected[i].first) << c.out << " from " << c.src << " at " << i;
      EXPECT_EQ(table[i].hi, c.expected[i].second) << c.out << " from " << c.src << " at " << i;
    }
  }
  const auto halving = sample_positions(1920, 3840);
  for (std::size_t i = 0; i < halving.size(); ++i) {
    ASSERT_EQ(halving[i].lo, 2 * i);
    ASSERT_EQ(halving[i].hi, 2 * i + 1);
  }
}

// ---- Known values

TEST(BgraToNv12, ConvertsPureColoursToTheirBt709LimitedValues) {
  struct Case {
    const char* name;
    Bgr colour;
    std::uint8_t y, u, v;
  };
  const Case cases[] = {
      {"white", {255, 255, 255}, 235, 128, 128},
      {"black", {0, 0, 0}, 16, 128, 128},
      {"red", {0, 0, 255}, 63, 102, 240},
      {"blue", {255, 0, 0}, 32, 240, 118},
      // With these, a coefficient one or two off, or two of them off by one each way, changes a value.
      {"green", {0, 255, 0}, 172, 42, 26},
      {"half red", {0, 0, 128}, 40, 115, 184},
      {"half green", {0, 128, 0}, 95, 85, 77},
      {"half blue", {128, 0, 0}, 24, 184, 123},
  };
  for (const auto& c : cases) {
    const Bytes out = bgra_to_nv12(solid(4, 2, c.colour), 4, 2, 16, 0, 4, 2);
    ASSERT_EQ(out.size(), 12u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], c.y) << c.name;
    for (std::size_t k = 8; k < 12; k += 2) {
      EXPECT_EQ(out[k], c.u) << c.name;
      EXPECT_EQ(out[k + 1], c.v) << c.name;
    }
  }
}

TEST(BgraToNv12, HalvingAveragesEachTwoByTwoBlockWithRounding) {
  // Grey blocks whose sums need rounding, each chosen so that a truncated or upward average would show
  // in the luma: (5 + 6 + 6 + 6 + 2) / 4 = 6, (0 + 0 + 0 + 2 + 2) / 4 = 1, (100 + 101 + 100 + 100 + 2) / 4
  // = 100, (255 + 255 + 255 + 254 + 2) / 4 = 255.
  const std::uint8_t greys[4][4] = {{5, 6, 0, 0}, {6, 6, 0, 2}, {100, 101, 255, 255}, {100, 100, 255, 254}};
  const int averages[4] = {6, 1, 100, 255};
  Bytes px(4 * 4 * 4);
  for (std::size_t y = 0; y < 4; ++y) {
    for (std::size_t x = 0; x < 4; ++x) {
      for (std::size_t ch = 0; ch < 3; ++ch) px[y * 16 + 4 * x + ch] = greys[y][x];
    }
  }
  const Bytes out = bgra_to_nv12(px, 4, 4, 16, 0, 2, 2);
  // A grey of level L has luma ((220 L + 128) >> 8) + 16; only the rounded block average gives these.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i], ((220 * averages[i] + 128) >> 8) + 16) << i;
  EXPECT_EQ(out, reference_nv12(px, 4, 4, 16, 0, 2, 2));
}

TEST(BgraToNv12, RotationTwoTurnsATwoByTwoPictureUpsideDownAndMirrorsIt) {
  // Four greys at source (0,0), (1,0), (0,1), (1,1).
  const std::uint8_t greys[4] = {0, 80, 160, 240};
  Bytes px(16);
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t ch = 0; ch < 3; ++ch) px[4 * i + ch] = greys[i];
  }
  const auto luma = [](int grey) { return static_cast<std::uint8_t>(((220 * grey + 128) >> 8) + 16); };
  const Bytes out = bgra_to_nv12(px, 2, 2, 8, 2, 2, 2);
  EXPECT_EQ(out[0], luma(240));
  EXPECT_EQ(out[1], luma(160));
  EXPECT_EQ(out[2], luma(80));
  EXPECT_EQ(out[3], luma(0));
}

TEST(BgraToNv12, GivesAllZerosForPicturesItCannotRead) {
  struct Case {
    const char* name;
    std::size_t bytes, w, h, pitch, ow, oh;
  };
  const Case cases[] = {
      {"one byte short of the last row", 3 * 40 + 4 * 8 - 1, 8, 4, 40, 8, 4},
      {"out width 1", 4 * 40, 8, 4, 40, 1, 4},
      {"out height 1", 4 * 40, 8, 4, 40, 8, 1},
      {"no source columns", 4 * 40, 0, 4, 40, 8, 4},
      {"no source rows", 4 * 40, 8, 0, 40, 8, 4},
      {"rows past the end of the address range", 64, 8, 4, SIZE_MAX / 3 + 1, 8, 4},
  };
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    const Bytes px = random_bytes(c.bytes, rng);
    const Bytes out = bgra_to_nv12(px, c.w, c.h, c.pitch, 0, c.ow, c.oh);
    EXPECT_EQ(out.size(), c.ow * c.oh * 3 / 2) << c.name;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })) << c.name;
  }
  // Exactly enough bytes: the last row needs only 4 x width of its pitch.
  const Bytes px = solid(10, 4, {255, 255, 255});
  EXPECT_EQ(bgra_to_nv12(std::span(px).first(3 * 40 + 4 * 8), 8, 4, 40, 0, 8, 4)[0], 235);
}

// ---- The fast converter against the plain one, with every set of row kernels this processor runs

struct Shape {
  std::size_t w, h, padding;
  std::uint8_t rotation;
  std::size_t ow, oh;
};

struct KernelSet {
  const char* name;
  RowKernels kernels;
};

std::vector<KernelSet> kernel_sets() {
  std::vector<KernelSet> sets{{"portable", portable_row_kernels()}};
  RowKernels avx2 = portable_row_kernels();
  if (avx2_row_kernels(avx2)) sets.push_back({"avx2", avx2});
  return sets;
}

void expect_agreement(const Shape& s, std::mt19937& rng) {
  const std::size_t pitch = 4 * s.w + s.padding;
  const Bytes px = random_bytes((s.h - 1) * pitch + 4 * s.w, rng);
  const Bytes plain = reference_nv12(px, s.w, s.h, pitch, s.rotation, s.ow, s.oh);
  for (const auto& set : kernel_sets()) {
    // A reused buffer of another size and stale content must not show through.
    Bytes fast(7, 0xEE);
    convert_bgra_to_nv12(set.kernels, px, s.w, s.h, pitch, s.rotation, s.ow, s.oh, fast);
    ASSERT_EQ(fast.size(), plain.size());
    const auto diff = std::mismatch(fast.begin(), fast.end(), plain.begin());
    EXPECT_TRUE(diff.first == fast.end())
        << set.name << ": " << s.w << "x" << s.h << " pitch " << pitch << " rotation " << int(s.rotation)
        << " -> " << s.ow << "x" << s.oh << ": first difference at byte " << (diff.first - fast.begin());
  }
  EXPECT_EQ(bgra_to_nv12(px, s.w, s.h, pitch, s.rotation, s.ow, s.oh), plain);
}

TEST(BgraToNv12, MatchesThePlainFormulaOnChosenShapes) {
  const Shape shapes[] = {
      {1920, 1080, 0, 0, 1920, 1080},  // identity at the session's size
      {1000, 600, 12, 0, 500, 300},    // exact halving
      {64, 48, 0, 0, 64, 30},          // identity columns, scaled rows
      {67, 33, 4, 0, 67, 33},          // odd sizes: the last column and row have no chroma partner
      {2, 2, 0, 2, 2, 2},              // the smallest picture turned over
      {37, 21, 8, 1, 20, 36},          // quarter turns of a non-square picture
      {37, 21, 0, 3, 21, 37},
      {40, 30, 0, 2, 40, 30},
      {40, 30, 0, 6, 40, 30},          // an unknown rotation code counts as none
      {5, 3, 0, 0, 16, 10},            // enlarging
  };
  std::mt19937 rng(42);
  for (const auto& s : shapes) expect_agreement(s, rng);
}

TEST(BgraToNv12, MatchesThePlainFormulaOnRandomPictures) {
  std::mt19937 rng(2024);
  std::uniform_int_distribution<std::size_t> size(1, 90), padding(0, 3), rotation(0, 3), out(2, 100);
  for (int round = 0; round < 300; ++round) {
    const Shape s{size(rng), size(rng), 4 * padding(rng), static_cast<std::uint8_t>(rotation(rng)),
                  out(rng), out(rng)};
    expect_agreement(s, rng);
    // Identity and halving of the same picture size take the contiguous row loops.
    const std::size_t w = 2 * size(rng), h = 2 * size(rng);
    expect_agreement({w, h, 4 * padding(rng), 0, w, h}, rng);
    expect_agreement({w, h, 4 * padding(rng), 0, w / 2, h / 2}, rng);
    if (HasFailure()) break;
  }
}

TEST(BgraToNv12, HitsTheExtremesOfEveryIntermediate) {
  // Saturated and near-saturated colours, where an overflowing or wrongly signed step would show.
  std::mt19937 rng(5);
  const std::uint8_t levels[] = {0, 1, 2, 126, 127, 128, 129, 253, 254, 255};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(levels) - 1);
  Bytes px(4 * 96 * 8);
  for (auto& b : px) b = levels[pick(rng)];
  for (const auto& set : kernel_sets()) {
    Bytes fast;
    convert_bgra_to_nv12(set.kernels, px, 96, 8, 4 * 96, 0, 96, 8, fast);
    EXPECT_EQ(fast, reference_nv12(px, 96, 8, 4 * 96, 0, 96, 8)) << set.name;
    convert_bgra_to_nv12(set.kernels, px, 96, 8, 4 * 96, 0, 48, 4, fast);
    EXPECT_EQ(fast, reference_nv12(px, 96, 8, 4 * 96, 0, 48, 4)) << set.name;
  }
}

// ---- Pointer drawing

struct Region {
  std::size_t w, h, pitch;
  Bytes px;

  Region(std::size_t width, std::size_t height, Bgr fill)
      : w(width), h(height), pitch(4 * width + 8), px(pitch * height, 0) {
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) set(x, y, fill, 0x10);
    }
  }
  void set(std::size_t x, std::size_t y, Bgr c, std::uint8_t a) {
    std::uint8_t* p = &px[y * pitch + 4 * x];
    p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = a;
  }
  std::array<std::uint8_t, 4> at(std::size_t x, std::size_t y) const {
    const std::uint8_t* p = &px[y * pitch + 4 * x];
    return {p[0], p[1], p[2], p[3]};
  }
  void draw(const PointerShape& shape, std::int32_t x, std::int32_t y) {
    draw_pointer(px, w, h, pitch, shape, x, y);
  }
};

PointerShape one_pixel(PointerKind kind, std::array<std::uint8_t, 4> bgra) {
  return {Bytes(bgra.begin(), bgra.end()), 1, 1, 4, kind};
}

TEST(DrawPointer, PaintsEachShapeKindByItsRule) {
  struct Case {
    const char* name;
    PointerShape shape;
    Bgr target;
    std::array<std::uint8_t, 4> expected;
  };
  // Monochrome: one byte of AND bits and one of XOR bits, pixel 0 in the top bit.
  const auto mono = [](bool and_bit, bool xor_bit) {
    return PointerShape{{static_cast<std::uint8_t>(and_bit ? 0x80 : 0x7F),
                         static_cast<std::uint8_t>(xor_bit ? 0x80 : 0x00)},
                        1, 1, 1, PointerKind::monochrome};
  };
  const Case cases[] = {
      {"colour, half alpha over black", one_pixel(PointerKind::color, {255, 255, 255, 128}), {0, 0, 0},
       {128, 128, 128, 255}},
      {"colour, opaque", one_pixel(PointerKind::color, {1, 2, 3, 255}), {90, 90, 90}, {1, 2, 3, 255}},
      {"colour, transparent", one_pixel(PointerKind::color, {1, 2, 3, 0}), {90, 91, 92}, {90, 91, 92, 255}},
      {"colour, mixed", one_pixel(PointerKind::color, {200, 0, 100, 64}), {10, 255, 30},
       {(200 * 64 + 10 * 191 + 127) / 255, (255 * 191 + 127) / 255, (100 * 64 + 30 * 191 + 127) / 255, 255}},
      {"masked, mask set inverts", one_pixel(PointerKind::masked_color, {255, 255, 255, 255}), {10, 20, 30},
       {245, 235, 225, 255}},
      {"masked, mask set XORs", one_pixel(PointerKind::masked_color, {0x0F, 0xF0, 0x00, 1}), {0xFF, 0xFF, 0x12},
       {0xF0, 0x0F, 0x12, 255}},
      {"masked, no mask replaces", one_pixel(PointerKind::masked_color, {7, 8, 9, 0}), {10, 20, 30},
       {7, 8, 9, 255}},
      {"mono, AND 1 XOR 0 keeps", mono(true, false), {10, 20, 30}, {10, 20, 30, 255}},
      {"mono, AND 0 XOR 0 paints black", mono(false, false), {10, 20, 30}, {0, 0, 0, 255}},
      {"mono, AND 0 XOR 1 paints white", mono(false, true), {10, 20, 30}, {255, 255, 255, 255}},
      {"mono, AND 1 XOR 1 inverts", mono(true, true), {10, 20, 30}, {245, 235, 225, 255}},
  };
  for (const auto& c : cases) {
    Region region(3, 3, c.target);
    region.draw(c.shape, 1, 1);
    EXPECT_EQ(region.at(1, 1), c.expected) << c.name;
    EXPECT_EQ(region.at(0, 0), (std::array<std::uint8_t, 4>{c.target.b, c.target.g, c.target.r, 0x10}))
        << c.name << ": a pixel outside the shape changed";
  }
}

// A colour shape whose every pixel carries its own column and row, opaque, so a drawn pixel tells which
// shape pixel landed there.
PointerShape numbered_shape(std::uint32_t w, std::uint32_t h) {
  PointerShape shape{Bytes(4u * w * h), w, h, 4 * w, PointerKind::color};
  for (std::uint32_t m = 0; m < h; ++m) {
    for (std::uint32_t i = 0; i < w; ++i) {
      std::uint8_t* p = &shape.bytes[m * shape.pitch + 4 * i];
      p[0] = static_cast<std::uint8_t>(i), p[1] = static_cast<std::uint8_t>(m), p[2] = 200, p[3] = 255;
    }
  }
  return shape;
}

TEST(DrawPointer, ClipsToTheRegionOnEverySide) {
  struct Case {
    const char* name;
    std::int32_t x, y;
  };
  const Case cases[] = {
      {"negative origin", -3, -5}, {"inside", 2, 1}, {"past the right and bottom", 6, 5},
      {"wholly outside", -10, 2}, {"wholly below", 1, 40},
  };
  const PointerShape shape = numbered_shape(8, 9);
  for (const auto& c : cases) {
    Region region(10, 8, {0, 0, 0});
    region.draw(shape, c.x, c.y);
    for (std::size_t y = 0; y < region.h; ++y) {
      for (std::size_t x = 0; x < region.w; ++x) {
        const auto i = static_cast<std::int64_t>(x) - c.x, m = static_cast<std::int64_t>(y) - c.y;
        const bool covered = i >= 0 && i < 8 && m >= 0 && m < 9;
        const auto expected = covered ? std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(i),
                                                                    static_cast<std::uint8_t>(m), 200, 255}
                                      : std::array<std::uint8_t, 4>{0, 0, 0, 0x10};
        ASSERT_EQ(region.at(x, y), expected) << c.name << " at " << x << "," << y;
      }
    }
  }
}

TEST(DrawPointer, DrawsNothingFromAShapeTooShortForItsRows) {
  struct Case {
    const char* name;
    PointerShape shape;
  };
  PointerShape colour = numbered_shape(2, 2);
  colour.bytes.pop_back();
  PointerShape mono{Bytes(2 * 2 - 1, 0x00), 8, 2, 1, PointerKind::monochrome};  // needs 2 x height rows
  PointerShape empty = numbered_shape(2, 2);
  empty.height = 0;
  const Case cases[] = {{"colour", colour}, {"monochrome", mono}, {"no rows", empty}};
  for (const auto& c : cases) {
    Region region(4, 4, {9, 9, 9});
    const Bytes before = region.px;
    region.draw(c.shape, 0, 0);
    EXPECT_EQ(region.px, before) << c.name;
  }
}

TEST(DrawPointer, StaysInsideARegionBufferShorterThanItsRows) {
  Region region(4, 4, {9, 9, 9});
  const PointerShape shape = numbered_shape(4, 4);
  // Cut the buffer inside the last row: its third and fourth pixels are left alone, the rest drawn.
  draw_pointer(std::span(region.px).first(3 * region.pitch + 8), region.w, region.h, region.pitch, shape, 0, 0);
  EXPECT_EQ(region.at(1, 3), (std::array<std::uint8_t, 4>{1, 3, 200, 255}));
  EXPECT_EQ(region.at(2, 3), (std::array<std::uint8_t, 4>{9, 9, 9, 0x10}));
}

}  // namespace
}  // namespace dovra::screen
