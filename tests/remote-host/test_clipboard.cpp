// The clipboard's text and picture read and written through the port: which format is read, how the
// text is cleaned, when a BMP becomes a PNG, and the entries a write offers, in their order.
#include "remote-host/clipboard.hpp"

#include <gtest/gtest.h>

#include "remote-host/fake_clipboard.hpp"
#include "remote-host/picture/bitmap.hpp"
#include "remote-host/picture/png.hpp"

namespace dovra::test {
namespace {

using remote_host::kBmpFormat;
using remote_host::kPlainUtf8Format;
using remote_host::kPngFormat;
using remote_host::kUtf8StringFormat;

std::vector<std::string> formats_of(const FakeClipboard::Entries& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.format);
  return names;
}

// A 2x1 picture as a BMP file: a red pixel and a half-transparent blue one, 32 bits, bottom-up.
Bytes bmp_file() {
  Bytes bitmap(40, 0);
  bitmap[0] = 40;
  bitmap[4] = 2;
  bitmap[8] = 1;
  bitmap[12] = 1;
  bitmap[14] = 32;
  bitmap.insert(bitmap.end(), {0, 0, 255, 255, 255, 0, 0, 128});
  return remote_host::bmp_file(bitmap, 40);
}

class ClipboardAccess : public ::testing::Test {
 protected:
  std::optional<std::string> text() { return rt.block_on(remote_host::read_clipboard_text(clipboard)); }
  std::optional<Bytes> image() { return rt.block_on(remote_host::read_clipboard_image(clipboard, rt)); }

  runtime::Runtime rt;
  FakeClipboard clipboard;
};

TEST_F(ClipboardAccess, TextIsReadAsUtf8UnderEitherName) {
  const std::vector<std::pair<FakeClipboard::Entries, std::optional<std::string>>> cases = {
      {{entry(kPlainUtf8Format, "plain"), entry(kUtf8StringFormat, "utf8")}, "utf8"},
      {{entry(kPlainUtf8Format, "plain")}, "plain"},
      {{entry("STRING", "latin")}, std::nullopt},
      {{entry(kPngFormat, "png")}, std::nullopt},
      {{}, std::nullopt},
      {{entry(kUtf8StringFormat, std::string("cut\0here", 8))}, "cut"},
      {{entry(kUtf8StringFormat, "a\xFF" "b\xE2\x82")}, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {{entry(kUtf8StringFormat, "")}, ""},
  };
  for (const auto& [entries, expected] : cases) {
    clipboard.copy(entries);
    EXPECT_EQ(text(), expected) << testing::PrintToString(formats_of(entries));
  }
  clipboard.copy({entry(kUtf8StringFormat, "x")});
  clipboard.unreadable.insert(kUtf8StringFormat);
  EXPECT_EQ(text(), std::nullopt);
}

TEST_F(ClipboardAccess, APngOnOfferIsTakenUncheckedAndFirst) {
  clipboard.copy({entry(kBmpFormat, "BM not read"), entry(kPngFormat, "not even a PNG")});
  EXPECT_EQ(image(), Bytes({'n', 'o', 't', ' ', 'e', 'v', 'e', 'n', ' ', 'a', ' ', 'P', 'N', 'G'}));
  // A PNG that cannot be read is no picture: the bitmap is not tried instead.
  const Bytes bmp = bmp_file();
  clipboard.copy({entry(kPngFormat, "x"), {kBmpFormat, bmp}});
  clipboard.unreadable.insert(kPngFormat);
  EXPECT_EQ(image(), std::nullopt);
}

TEST_F(ClipboardAccess, ABmpBecomesAPngOfTheSamePicture) {
  clipboard.copy({{kBmpFormat, bmp_file()}});
  auto png = image();
  ASSERT_TRUE(png.has_value());
  // Back to a bitmap over white: red stays red, half-transparent blue becomes light blue.
  auto entry_back = remote_host::png_to_bitmap_entry(*png);
  ASSERT_TRUE(entry_back.has_value());
  EXPECT_EQ(Bytes(entry_back->begin() + 40, entry_back->end()), (Bytes{0, 0, 255, 255, 127, 127, 0, 0}));

  const std::vector<FakeClipboard::Entries> nothing = {
      {entry(kBmpFormat, "PM not a BMP file")}, {entry("image/gif", "GIF89a")}, {}};
  for (const auto& entries : nothing) {
    clipboard.copy(entries);
    EXPECT_EQ(image(), std::nullopt);
  }
}

TEST_F(ClipboardAccess, TextIsWrittenUnderBothNames) {
  rt.block_on(remote_host::write_clipboard_text(clipboard, "h\xC3\xA9llo"));
  const auto written = clipboard.entries();
  EXPECT_EQ(formats_of(written), (std::vector<std::string>{kUtf8StringFormat, kPlainUtf8Format}));
  for (const auto& e : written) EXPECT_EQ(e.bytes, Bytes({'h', 0xC3, 0xA9, 'l', 'l', 'o'}));
  rt.block_on(remote_host::write_clipboard_text(clipboard, ""));
  EXPECT_EQ(clipboard.entries().size(), 2u);
  EXPECT_TRUE(clipboard.entries().front().bytes.empty());
}

TEST_F(ClipboardAccess, APictureIsWrittenAsPngThenBmpThenText) {
  const remote_host::RgbaPicture picture{1, 1, {0, 0, 0, 0}};
  const Bytes png = *remote_host::encode_png(picture);
  struct Case {
    Bytes png;
    std::optional<std::string> text;
    std::vector<std::string> formats;
  };
  const std::vector<Case> cases = {
      {png, "with text", {kPngFormat, kBmpFormat, kUtf8StringFormat, kPlainUtf8Format}},
      {png, "", {kPngFormat, kBmpFormat}},
      {png, std::nullopt, {kPngFormat, kBmpFormat}},
      {Bytes{'n', 'o', 't'}, "text", {kPngFormat, kUtf8StringFormat, kPlainUtf8Format}},
  };
  for (const auto& c : cases) {
    rt.block_on(remote_host::write_clipboard_image(clipboard, rt, c.png, c.text));
    const auto written = clipboard.entries();
    EXPECT_EQ(formats_of(written), c.formats);
    EXPECT_EQ(written.front().bytes, c.png);
  }
  // The BMP entry is a whole file of the picture composed over white.
  rt.block_on(remote_host::write_clipboard_image(clipboard, rt, png, std::nullopt));
  const Bytes bmp = clipboard.entries()[1].bytes;
  auto bitmap = remote_host::bitmap_of_bmp_file(bmp);
  ASSERT_TRUE(bitmap.has_value());
  auto rgba = remote_host::bitmap_to_rgba(*bitmap);
  ASSERT_TRUE(rgba.has_value());
  EXPECT_EQ(rgba->pixels, (Bytes{255, 255, 255, 255}));
}

}  // namespace
}  // namespace dovra::test
