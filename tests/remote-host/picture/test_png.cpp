// The PNG conversions, checked against libpng: RGBA and bitmaps to PNG, and every colour type, bit depth
// and transparency chunk of a received PNG to the bitmap entry composed over white; the decoder's limits.
#include "remote-host/picture/png.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote-host/picture/png_files.hpp"

namespace dovra::remote_host {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::PngSpec;

// Reads four bytes at `at` as a little-endian value, the byte order of the bitmap header fields.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
}

// The pixel rows of a bitmap entry, after its 40-byte header, as stored (bottom-up, padded).
Bytes rows_of(const Bytes& entry) { return Bytes(entry.begin() + 40, entry.end()); }

// Alphas including 128 and 0 come back unchanged from libpng, so encoding keeps alpha instead of
// composing it; byte 25, the IHDR colour type, must be 6.
TEST(EncodePng, GivesAnRgbaPngThatAnotherDecoderReadsBack) {
  const RgbaPicture picture{3, 2, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
  auto png = encode_png(picture);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(test::png_colour_type(*png), PNG_COLOR_TYPE_RGBA);
  auto decoded = test::read_png(*png);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 3u);
  EXPECT_EQ(decoded->height, 2u);
  EXPECT_EQ(decoded->rgba, picture.pixels);
}

// A 40-byte header for a 2-pixel-wide, 32-bit bitmap; the height is written as its low byte with
// the other three bytes filled by its sign, which is exact for heights such as 2 and -2.
Bytes bitmap_header(std::int32_t height) {
  Bytes block(40, 0);
  block[0] = 40;
  block[4] = 2;
  block[8] = static_cast<std::uint8_t>(height);
  block[9] = block[10] = block[11] = height < 0 ? 0xFF : 0;
  block[14] = 32;
  return block;
}

// Each row is two 32-bit pixels, 8 bytes with no padding; both PNGs must match byte for byte, and
// blue, green, red, alpha 1, 2, 3, 4 reads back as 3, 2, 1, 4.
TEST(BitmapToPng, BottomUpAndTopDownGiveTheSamePng) {
  const Bytes top = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes bottom = {9, 10, 11, 12, 13, 14, 15, 16};
  Bytes up = bitmap_header(2);
  up.insert(up.end(), bottom.begin(), bottom.end());
  up.insert(up.end(), top.begin(), top.end());
  Bytes down = bitmap_header(-2);
  down.insert(down.end(), top.begin(), top.end());
  down.insert(down.end(), bottom.begin(), bottom.end());
  auto from_up = bitmap_to_png(up);
  auto from_down = bitmap_to_png(down);
  ASSERT_TRUE(from_up && from_down);
  EXPECT_EQ(*from_up, *from_down);
  EXPECT_EQ(test::read_png(*from_up)->rgba, (Bytes{3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12, 15, 14, 13, 16}));
}

// Both alphas are zero, so the PNG comes out opaque; then the bits field becomes 16, a depth the
// bitmap reader refuses, and no PNG is made.
TEST(BitmapToPng, AllZeroAlphaGivesAnOpaquePngAndARefusedBitmapNone) {
  Bytes bitmap = bitmap_header(1);
  bitmap.insert(bitmap.end(), {10, 20, 30, 0, 40, 50, 60, 0});
  auto png = bitmap_to_png(bitmap);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(test::read_png(*png)->rgba, (Bytes{30, 20, 10, 255, 60, 50, 40, 255}));
  bitmap[14] = 16;
  EXPECT_FALSE(bitmap_to_png(bitmap).has_value());
}

// A 3-pixel RGB row is 9 bytes padded to 12; the positive height 2 marks the rows bottom-up, so
// the second PNG row comes first, each pixel blue, green, red. Field 20 is the pixel data size,
// 24, and 2835 pixels per metre is about 72 per inch.
TEST(PngToBitmapEntry, WritesABitmapInfoHeaderAndPaddedRowsBottomUp) {
  PngSpec spec = test::png_spec(3, 2, 8, PNG_COLOR_TYPE_RGB);
  spec.rows = {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {11, 12, 13, 14, 15, 16, 17, 18, 19}};
  auto entry = png_to_bitmap_entry(test::write_png(spec));
  ASSERT_TRUE(entry.has_value());
  ASSERT_EQ(entry->size(), 40u + 2 * 12);
  const std::vector<std::uint32_t> fields = {u32_at(*entry, 0),  u32_at(*entry, 4),  u32_at(*entry, 8),
                                             u32_at(*entry, 16), u32_at(*entry, 20), u32_at(*entry, 24),
                                             u32_at(*entry, 28), u32_at(*entry, 32), u32_at(*entry, 36)};
  EXPECT_EQ(fields, (std::vector<std::uint32_t>{40, 3, 2, 0, 24, 2835, 2835, 0, 0}));
  EXPECT_EQ((*entry)[12] | (*entry)[13] << 8, 1);   // planes
  EXPECT_EQ((*entry)[14] | (*entry)[15] << 8, 24);  // bits per pixel
  EXPECT_EQ(rows_of(*entry), (Bytes{13, 12, 11, 16, 15, 14, 19, 18, 17, 0, 0, 0, 3, 2, 1, 6, 5, 4, 9, 8, 7, 0, 0, 0}));
}

struct Kind {
  std::string name;
  PngSpec spec;
  Bytes rows;  // of the entry, bottom-up, blue-green-red, padded
};

class PngKinds : public ::testing::TestWithParam<Kind> {};

TEST_P(PngKinds, BecomeTheseBitmapRows) {
  auto entry = png_to_bitmap_entry(test::write_png(GetParam().spec));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(rows_of(*entry), GetParam().rows);
}

// A one-row spec whose row bytes are packed as the PNG stores them.
PngSpec spec(std::uint32_t width, int depth, int type, std::vector<std::uint8_t> row) {
  PngSpec s = test::png_spec(width, 1, depth, type);
  s.rows = {std::move(row)};
  return s;
}

PngSpec with_palette(PngSpec s, std::vector<png_color> palette, std::vector<std::uint8_t> alpha = {}) {
  s.palette = std::move(palette);
  s.palette_alpha = std::move(alpha);
  return s;
}

// png_color_16 holds index, red, green, blue and grey in that order: {0, 10, 20, 30, 0} marks RGB
// 10, 20, 30 and {0, 0, 0, 0, 77} marks grey 77.
PngSpec with_transparent(PngSpec s, png_color_16 colour) {
  s.transparent = colour;
  return s;
}

// The rows are given whole; write_png turns on interlace handling, so libpng splits them into the
// Adam7 passes.
PngSpec interlaced_3x3() {
  PngSpec s = test::png_spec(3, 3, 8, PNG_COLOR_TYPE_RGB);
  s.interlaced = true;
  s.rows = {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 13, 14, 15, 16, 17, 18}, {19, 20, 21, 22, 23, 24, 25, 26, 27}};
  return s;
}

// At a = 128 blue 100 gives 45312 / 255 = 177, green 255 stays 255 and red 0 gives 127, stored
// blue first; 1-bit 0x80 is white then black; 16-bit samples keep their high byte; the 4-bit byte
// 0x01 is index 0 then 1, and alpha 0 whitens index 1; only the exact tRNS colour whitens, so 10,
// 20, 31 stays.
INSTANTIATE_TEST_SUITE_P(
    ColourTypes, PngKinds,
    ::testing::Values(
        Kind{"Rgb", spec(1, 8, PNG_COLOR_TYPE_RGB, {10, 20, 30}), {30, 20, 10, 0}},
        Kind{"RgbaOpaque", spec(1, 8, PNG_COLOR_TYPE_RGBA, {10, 20, 30, 255}), {30, 20, 10, 0}},
        Kind{"RgbaTransparentIsWhite", spec(1, 8, PNG_COLOR_TYPE_RGBA, {10, 20, 30, 0}), {255, 255, 255, 0}},
        // Half transparent: c' = (c a + (255 - a) 255 + 127) / 255 for 0, 255 and 100 at a = 128.
        Kind{"RgbaHalfTransparentIsComposedOverWhite", spec(1, 8, PNG_COLOR_TYPE_RGBA, {0, 255, 100, 128}),
             {177, 255, 127, 0}},
        Kind{"Grey", spec(1, 8, PNG_COLOR_TYPE_GRAY, {77}), {77, 77, 77, 0}},
        Kind{"GreyAlphaTransparentIsWhite", spec(1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, {77, 0}), {255, 255, 255, 0}},
        Kind{"OneBitGreyIsExpanded", spec(2, 1, PNG_COLOR_TYPE_GRAY, {0x80}), {255, 255, 255, 0, 0, 0, 0, 0}},
        Kind{"SixteenBitGreyIsReduced", spec(1, 16, PNG_COLOR_TYPE_GRAY, {0xAB, 0xCD}), {0xAB, 0xAB, 0xAB, 0}},
        Kind{"SixteenBitRgbIsReduced", spec(1, 16, PNG_COLOR_TYPE_RGB, {0x12, 0x34, 0xAB, 0xCD, 0xFF, 0x00}),
             {0xFF, 0xAB, 0x12, 0}},
        Kind{"SixteenBitRgbaTransparentIsWhite",
             spec(1, 16, PNG_COLOR_TYPE_RGBA, {0x12, 0x34, 0xAB, 0xCD, 0xFF, 0x00, 0, 0}), {255, 255, 255, 0}},
        Kind{"PaletteIsLookedUp",
             with_palette(spec(2, 8, PNG_COLOR_TYPE_PALETTE, {1, 0}), {{255, 0, 0}, {0, 0, 255}}),
             {255, 0, 0, 0, 0, 255, 0, 0}},
        Kind{"FourBitPaletteWithTransparencyChunk",
             with_palette(spec(2, 4, PNG_COLOR_TYPE_PALETTE, {0x01}), {{255, 0, 0}, {0, 0, 255}}, {255, 0}),
             {0, 0, 255, 255, 255, 255, 0, 0}},
        Kind{"RgbTransparencyChunkMakesThatColourWhite",
             with_transparent(spec(2, 8, PNG_COLOR_TYPE_RGB, {10, 20, 30, 10, 20, 31}), {0, 10, 20, 30, 0}),
             {255, 255, 255, 31, 20, 10, 0, 0}},
        Kind{"GreyTransparencyChunkMakesThatGreyWhite",
             with_transparent(spec(2, 8, PNG_COLOR_TYPE_GRAY, {77, 78}), {0, 0, 0, 0, 77}),
             {255, 255, 255, 78, 78, 78, 0, 0}},
        Kind{"InterlacedIsRead", interlaced_3x3(),
             {21, 20, 19, 24, 23, 22, 27, 26, 25, 0, 0, 0, 12, 11, 10, 15, 14, 13, 18, 17, 16, 0, 0, 0,
              3, 2, 1, 6, 5, 4, 9, 8, 7, 0, 0, 0}}),
    [](const auto& param_info) { return param_info.param.name; });

// A 3 x 2 RGB picture of two equal rows, 6 pixels, with an optional text chunk of `comment_bytes`
// bytes.
Bytes small_png(std::size_t comment_bytes = 0) {
  PngSpec s = spec(3, 8, PNG_COLOR_TYPE_RGB, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  s.rows.push_back(s.rows.front());
  s.height = 2;
  s.comment_bytes = comment_bytes;
  return test::write_png(s);
}

// Each broken input, from an empty one to a file cut mid-stream, must give no entry.
TEST(PngToBitmapEntry, RefusesWhatDoesNotDecode) {
  const Bytes good = small_png();
  ASSERT_TRUE(png_to_bitmap_entry(good).has_value());
  Bytes damaged = good;
  damaged[damaged.size() - 20] ^= 0x55;  // inside the pixel data: its check sum no longer holds
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"not a PNG", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"cut in half", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))},
      {"damaged", damaged},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(png_to_bitmap_entry(bytes).has_value()) << name;
}

// small_png has 6 pixels: a limit of 6 still converts, 5 refuses.
TEST(PngToBitmapEntry, ThePixelLimitItselfIsTaken) {
  EXPECT_TRUE(png_to_bitmap_entry(small_png(), 6).has_value());
  EXPECT_FALSE(png_to_bitmap_entry(small_png(), 5).has_value());
}

// 1024 bytes of text pass, while one byte past kPngDecoderLimit refuses the whole file although
// its pixels are fine.
TEST(PngToBitmapEntry, AChunkBeyondTheDecoderLimitIsRefused) {
  EXPECT_TRUE(png_to_bitmap_entry(small_png(1024)).has_value());
  EXPECT_FALSE(png_to_bitmap_entry(small_png(kPngDecoderLimit + 1)).has_value());
}

struct Announced {
  std::string name;
  std::uint32_t width, height;
  int bit_depth, colour_type;
};

// Tiny files that announce pictures far beyond what decoding may produce are refused from their header,
// before the decoder allocates the pixels; at the limit itself, a picture still decodes.
TEST(PngToBitmapEntry, TheDecodedSizeIsLimitedFromTheHeader) {
  // Each refused picture would make a far larger entry than the one accepted below: 10000 x 10000
  // at 3 bytes is 300,000,000 bytes and 1 x 100,000,000 with rows padded to 4 bytes is
  // 400,000,000, while 4096 x 4097 is one row of 12,288 bytes past it.
  const std::vector<Announced> beyond = {
      {"1-bit grey 10000 x 10000", 10000, 10000, 1, PNG_COLOR_TYPE_GRAY},
      {"1-bit palette 10000 x 10000", 10000, 10000, 1, PNG_COLOR_TYPE_PALETTE},
      {"8-bit grey 1 x 100,000,000", 1, 100'000'000, 8, PNG_COLOR_TYPE_GRAY},
      {"one row past the limit", 4096, 4097, 1, PNG_COLOR_TYPE_GRAY},
  };
  for (const auto& [name, width, height, depth, colour] : beyond) {
    const Bytes png = test::blank_png(width, height, depth, colour);
    // A 2 x 2 file of the same depth and colour type must read with libpng, so a refusal cannot
    // come from a malformed fixture.
    ASSERT_TRUE(test::read_png(test::blank_png(2, 2, depth, colour)).has_value()) << name << ": the fixture";
    // The file stays under 256 KiB, so only what its header announces can cause the refusal.
    EXPECT_LT(png.size(), 256u * 1024u) << name;
    EXPECT_FALSE(png_to_bitmap_entry(png).has_value()) << name;
  }
  // 4096 x 4096 at 3 bytes per pixel gives rows of 12,288 bytes, already a multiple of 4, so the
  // entry is 40 + 50,331,648 bytes.
  const auto at_limit = png_to_bitmap_entry(test::blank_png(4096, 4096, 1, PNG_COLOR_TYPE_GRAY));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), 40u + 4096u * 4096u * 3u);
}

}  // namespace
}  // namespace dovra::remote_host
