// Bitmaps to RGBA: every header the rules take (with its masks, colour table and row order), the
// scaling of masks of every width, the opaque rule for an all-zero alpha, and every refusal.
#include "remote-host/picture/bitmap.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace dovra::remote_host {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes `value` little-endian at `at`, first growing the block when it ends before at + 4, so
// writing at the current size appends; 0x00FF0000 becomes 00 00 FF 00.
void put32(Bytes& block, std::size_t at, std::uint32_t value) {
  if (block.size() < at + 4) block.resize(at + 4);
  for (int i = 0; i < 4; ++i) block[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A header of `size` bytes with the fields the reader looks at; everything else zero.
Bytes header(std::uint32_t size, std::int32_t width, std::int32_t height, std::uint16_t bits,
             std::uint32_t compression = 0, std::uint32_t colours = 0) {
  // Offsets follow the bitmap info header: size at 0, width at 4, height at 8, planes at 12, bits
  // at 14, compression at 16 and colours used at 32.
  Bytes block(size, 0);
  put32(block, 0, size);
  put32(block, 4, static_cast<std::uint32_t>(width));
  put32(block, 8, static_cast<std::uint32_t>(height));
  block[12] = 1;
  // Only the low byte of the 16-bit field is written and the high byte stays zero, which holds
  // every depth these tests use.
  block[14] = static_cast<std::uint8_t>(bits);
  put32(block, 16, compression);
  put32(block, 32, colours);
  return block;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each value becomes four little-endian bytes at the end, since put32 grows the block to fit.
Bytes words(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (auto v : values) put32(out, out.size(), v);
  return out;
}

// Two stored rows of a 2x2 24-bit picture (blue, green, red per pixel, two bytes of padding each).
const Bytes kRows24 = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};

// Expected dimensions and pixels, four bytes each in red, green, blue, alpha order, rows from the
// top.
struct Case {
  std::string name;
  Bytes bitmap;
  std::uint32_t width;
  std::uint32_t height;
  Bytes rgba;
};

class BitmapReads : public ::testing::TestWithParam<Case> {};

TEST_P(BitmapReads, IntoTheseRgbaPixels) {
  const auto& c = GetParam();
  auto picture = bitmap_to_rgba(c.bitmap);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->width, c.width);
  EXPECT_EQ(picture->height, c.height);
  EXPECT_EQ(picture->pixels, c.rgba);
}

// A 124-byte header with compression 3 and its red, green, blue and alpha masks at 40, 44, 48 and
// 52, inside the header, so no masks follow it; the pixel 0x40A0B0C0 reads as red A0, green B0,
// blue C0, alpha 40.
Bytes v5_header() {
  Bytes block = header(124, 1, 1, 32, 3);
  put32(block, 40, 0x00FF0000);
  put32(block, 44, 0x0000FF00);
  put32(block, 48, 0x000000FF);
  put32(block, 52, 0xFF000000);
  return block;
}

// Worked numbers: two 24-bit pixels are 6 bytes padded to 8, and bottom-up storage puts the second
// stored row first; with 5-6-5 masks, 0x8410 has red 16 of 31, green 32 of 63 and blue 16 of 31,
// rounding to 132, 130 and 132; a full 32-bit mask turns 0x80000000 into 128; two table colours
// skip 8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Rules, BitmapReads,
    ::testing::Values(
        Case{"BottomUpRowsComeOutTopFirstWithPaddingSkipped", header(40, 2, 2, 24) + kRows24, 2, 2,
             {9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255}},
        Case{"TopDownRowsComeOutInTheirOrder", header(40, 2, -2, 24) + kRows24, 2, 2,
             {3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}},
        Case{"ThirtyTwoBitsKeepTheirAlpha", header(40, 2, 1, 32) + Bytes{10, 20, 30, 0, 40, 50, 60, 128}, 2, 1,
             {30, 20, 10, 0, 60, 50, 40, 128}},
        Case{"ThirtyTwoBitsWithAllAlphaZeroBecomeOpaque", header(40, 2, 1, 32) + Bytes{10, 20, 30, 0, 40, 50, 60, 0},
             2, 1, {30, 20, 10, 255, 60, 50, 40, 255}},
        Case{"TwentyFourBitsAreOpaque", header(40, 1, 1, 24) + Bytes{10, 20, 30, 0}, 1, 1, {30, 20, 10, 255}},
        Case{"ColourTableIsSkipped", header(40, 1, 1, 24, 0, 2) + Bytes(8, 0xEE) + Bytes{10, 20, 30, 0}, 1, 1,
             {30, 20, 10, 255}},
        // 5-6-5 masks after a 40-byte header: the rows start 12 bytes later; 5 and 6 bits scale to 8.
        Case{"BitFieldsAfterTheHeaderScaleNarrowMasks",
             header(40, 2, 1, 32, 3) + words({0xF800, 0x07E0, 0x001F}) + words({0xFFFF, 0x8410}), 2, 1,
             {255, 255, 255, 255, 132, 130, 132, 255}},
        Case{"AlphaBitFieldsAfterTheHeaderGiveFourMasks",
             header(40, 1, 1, 32, 6) + words({0xFF, 0xFF00, 0xFF0000, 0xFF000000}) + words({0x80112233}), 1, 1,
             {0x33, 0x22, 0x11, 0x80}},
        Case{"VersionFiveHeaderHoldsItsMasksAndAlpha", v5_header() + words({0x40A0B0C0}), 1, 1,
             {0xA0, 0xB0, 0xC0, 0x40}},
        Case{"AChannelWithoutAMaskIsZero",
             header(40, 1, 1, 32, 3) + words({0xFF0000, 0, 0xFF}) + words({0xFF7F7F7F}), 1, 1, {0x7F, 0, 0x7F, 255}},
        // A mask of all 32 bits: its values scale without overflowing 32-bit arithmetic.
        Case{"MasksWiderThanTwentyFourBitsScaleExactly",
             header(40, 2, 1, 32, 3) + words({0xFFFFFFFF, 0, 0}) + words({0xFFFFFFFF, 0x80000000}), 2, 1,
             {255, 0, 0, 255, 128, 0, 0, 255}}),
    [](const auto& param_info) { return param_info.param.name; });

// The top-down block holds the same two stored rows in swapped order, so both must give the same
// top-first pixels.
TEST(Bitmap, BottomUpAndTopDownGiveTheSamePicture) {
  Bytes top_down = {7, 8, 9, 10, 11, 12, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0};
  auto up = bitmap_to_rgba(header(40, 2, 2, 24) + kRows24);
  auto down = bitmap_to_rgba(header(40, 2, -2, 24) + top_down);
  ASSERT_TRUE(up && down);
  EXPECT_EQ(up->pixels, down->pixels);
}

struct Refusal {
  std::string name;
  Bytes bitmap;
};

class BitmapRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(BitmapRefuses, AndReadsNothing) { EXPECT_FALSE(bitmap_to_rgba(GetParam().bitmap).has_value()); }

// Appends one 24-bit pixel padded to four bytes, so these refusals come from the header rather
// than from missing rows.
Bytes one_pixel_24(Bytes head) { return head + Bytes{1, 2, 3, 0}; }

// Numbers behind the cases: 35 bytes end one short of the colours-used field at 32; 10001 x 10000
// is 100,010,000 pixels; INT_MIN has no positive int32 counterpart; INT_MAX pixels of 4 bytes
// overflow a 32-bit row size; the short rows hold 15 of 16 bytes; 0xFFFFFFFF four-byte table
// entries overflow 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Rules, BitmapRefuses,
    ::testing::Values(
        Refusal{"ShorterThanTheHeaderFields", Bytes(35, 0)},
        Refusal{"HeaderBelowFortyBytes", [] {
                  // Everything is well formed except the size field, which claims 39 bytes.
                  Bytes b = one_pixel_24(header(40, 1, 1, 24));
                  put32(b, 0, 39);
                  return b;
                }()},
        Refusal{"ZeroWidth", one_pixel_24(header(40, 0, 1, 24))},
        Refusal{"NegativeWidth", one_pixel_24(header(40, -1, 1, 24))},
        Refusal{"ZeroHeight", one_pixel_24(header(40, 1, 0, 24))},
        Refusal{"SixteenBits", one_pixel_24(header(40, 1, 1, 16))},
        Refusal{"EightBits", one_pixel_24(header(40, 1, 1, 8))},
        Refusal{"RunLengthCompression", one_pixel_24(header(40, 1, 1, 24, 1))},
        Refusal{"JpegCompression", one_pixel_24(header(40, 1, 1, 24, 4))},
        Refusal{"PngCompression", one_pixel_24(header(40, 1, 1, 24, 5))},
        // Width times height beyond 100,000,000 pixels, also where the product overflows 32 bits.
        Refusal{"TooManyPixels", header(40, 10001, 10000, 24)},
        Refusal{"MostNegativeHeight", header(40, 1, INT_MIN, 24)},
        Refusal{"WidestRow", header(40, INT_MAX, -1, 32)},
        Refusal{"MasksPastTheEnd", header(40, 1, 1, 32, 3) + Bytes(8, 0)},
        Refusal{"AlphaMaskPastTheEnd", header(40, 1, 1, 32, 6) + words({0xFF, 0xFF00, 0xFF0000})},
        Refusal{"RowsOneByteShort", header(40, 2, 2, 24) + Bytes(kRows24.begin(), kRows24.end() - 1)},
        Refusal{"ColourTablePastTheEnd", one_pixel_24(header(40, 1, 1, 24, 0, 0xFFFFFFFF))},
        Refusal{"HeaderLongerThanTheBlock", [] {
                  // The size field claims 0xFFFFFFF0 bytes, far past the 44-byte block, and the
                  // block must be refused.
                  Bytes b = one_pixel_24(header(40, 1, 1, 24));
                  put32(b, 0, 0xFFFFFFF0);
                  return b;
                }()}),
    [](const auto& param_info) { return param_info.param.name; });

// Four by three is exactly 12 pixels in 48 bytes of 32-bit rows; the second argument caps the
// pixel count, and a cap equal to the count still decodes while one less refuses.
TEST(Bitmap, ThePixelLimitItselfIsTaken) {
  const Bytes bitmap = header(40, 4, 3, 32) + Bytes(48, 0x7F);
  EXPECT_TRUE(bitmap_to_rgba(bitmap, 12).has_value());
  EXPECT_FALSE(bitmap_to_rgba(bitmap, 11).has_value());
}

// A block that holds every row it announces may still decode to more than the limit: 24 bits a pixel
// in the block, 32 in the picture.
TEST(Bitmap, TheDecodedSizeIsLimited) {
  // Builds a 24-bit bitmap with every row present: the row size is width x 3 rounded up to a
  // multiple of 4, here 12,288 bytes for 4096 pixels.
  const auto read = [](std::int32_t width, std::int32_t height) {
    Bytes bitmap = header(40, width, height, 24);
    bitmap.resize(bitmap.size() + (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4 * static_cast<std::size_t>(height));
    return bitmap_to_rgba(bitmap);
  };
  // 4096 x 4096 is 16,777,216 pixels, far under 100,000,000, so what refuses one more row is the
  // size of its 67,108,864 bytes of RGBA growing past the limit.
  EXPECT_TRUE(read(4096, 4096).has_value());
  EXPECT_FALSE(read(4096, 4097).has_value());
}

// Only bytes 3, 7, ... are alpha: the colour bytes of 200 in the third case do not matter, and an
// empty buffer counts as all zero.
TEST(Alpha, AllZeroLooksAtEveryFourthByteOnly) {
  const std::vector<std::pair<Bytes, bool>> cases = {
      {{}, true},
      {{0, 0, 0, 0}, true},
      {{9, 9, 9, 0, 200, 200, 200, 0}, true},
      {{0, 0, 0, 0, 0, 0, 0, 1}, false},
      {{0, 0, 0, 255}, false},
  };
  for (const auto& [rgba, zero] : cases) EXPECT_EQ(alpha_all_zero(rgba), zero) << rgba.size();
}

// Every fourth byte becomes 255 and the colour bytes stay, even where alpha was already non-zero.
TEST(Alpha, MakeOpaqueChangesOnlyTheAlphaBytes) {
  Bytes rgba = {1, 2, 3, 0, 4, 5, 6, 7};
  make_opaque(rgba);
  EXPECT_EQ(rgba, (Bytes{1, 2, 3, 255, 4, 5, 6, 255}));
}

// bmp_file prepends a 14-byte file header: 'BM', the total size 58 = 14 + 44 little-endian, four
// reserved zero bytes and the pixel offset 54 = 14 + the 40 passed in.
TEST(BmpFile, WrapsAndUnwrapsABitmap) {
  const Bytes bitmap = one_pixel_24(header(40, 1, 1, 24));
  const Bytes file = bmp_file(bitmap, 40);
  ASSERT_EQ(file.size(), 14 + bitmap.size());
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 14),
            (Bytes{'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0}));
  auto inside = bitmap_of_bmp_file(file);
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(Bytes(inside->begin(), inside->end()), bitmap);

  // 13 bytes cannot hold the file header, and a first byte other than 'B' is refused.
  EXPECT_FALSE(bitmap_of_bmp_file(Bytes(file.begin(), file.begin() + 13)).has_value());
  Bytes other = file;
  other[0] = 'P';
  EXPECT_FALSE(bitmap_of_bmp_file(other).has_value());
}

}  // namespace
}  // namespace dovra::remote_host
