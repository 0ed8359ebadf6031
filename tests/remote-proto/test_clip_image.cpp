// Clipboard-image pieces: how images are cut, and how pieces in arrival order join back into images,
// including spoiled images, the size limit and images whose last piece never came.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "remote-proto/clip_image.hpp"

namespace dovra::remote_proto {
namespace {

using sync_proto::Bytes;

Bytes pattern(std::size_t size, std::uint8_t seed = 0) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) % 251);
  }
  return bytes;
}

TEST(SplitClipImage, CutsIntoFullPiecesAndAShortLastOne) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> text_lengths;
  };
  const Case cases[] = {
      {0, {0}},
      {1, {4}},
      {30720, {40960}},
      {30721, {40960, 4}},
      {61440, {40960, 40960}},
      {100000, {40960, 40960, 40960, 10456}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes image = pattern(c.size);
    const auto pieces = split_clip_image(image);
    ASSERT_EQ(pieces.size(), c.text_lengths.size());
    Bytes joined;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      EXPECT_EQ(pieces[k].data.size(), c.text_lengths[k]);
      EXPECT_EQ(pieces[k].last, k + 1 == pieces.size());
      if (!pieces[k].last) {
        EXPECT_EQ(pieces[k].data.find('='), std::string::npos);
      }
      const auto decoded = sync_proto::base64_decode(pieces[k].data);
      ASSERT_TRUE(decoded.has_value());
      joined.insert(joined.end(), decoded->begin(), decoded->end());
    }
    EXPECT_EQ(joined, image);
  }
}

TEST(AddClipPiece, SplitPiecesJoinBackInOrder) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{30721}, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    const Bytes image = pattern(size);
    ClipImageBuffer buffer;
    std::optional<Bytes> handed;
    for (const auto& piece : split_clip_image(image)) {
      ASSERT_FALSE(handed.has_value()) << "handed over before the last piece";
      handed = add_clip_piece(buffer, piece.data, piece.last);
    }
    // An empty image is never handed over.
    EXPECT_EQ(handed, size == 0 ? std::nullopt : std::optional<Bytes>(image));
  }
}

struct Step {
  std::string data;
  bool last;
  std::optional<Bytes> handed;
};

std::string b64(const Bytes& bytes) { return sync_proto::base64_encode(bytes); }

TEST(AddClipPiece, HandsOverOnlyWholeGoodImages) {
  const Bytes a = pattern(5, 1);
  const Bytes b = pattern(7, 2);
  Bytes ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one good last piece", {{b64(a), true, a}}},
      {"an empty last piece alone", {{"", true, std::nullopt}}},
      {"empty pieces in between", {{b64(a), false, {}}, {"", false, {}}, {b64(b), true, ab}}},
      {"a piece without padding spoils the image, the next one is fine",
       {{b64(a), false, {}}, {"QQ", false, {}}, {b64(b), true, std::nullopt}, {b64(b), true, b}}},
      {"a bad last piece", {{b64(a), false, {}}, {"QR==", true, std::nullopt}, {b64(a), true, a}}},
      {"white space is not Base64", {{b64(a) + "\n", true, std::nullopt}}},
      {"pieces of an unfinished image join the next image",
       {{b64(a), false, {}}, {b64(b), true, ab}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClipImageBuffer buffer;
    for (const auto& step : c.steps) {
      EXPECT_EQ(add_clip_piece(buffer, step.data, step.last), step.handed);
    }
    EXPECT_TRUE(buffer.bytes.empty());
    EXPECT_FALSE(buffer.failed);
  }
}

TEST(AddClipPiece, LimitIsExactAndASpoiledImageGivesItsMemoryBack) {
  const Bytes quarter = pattern(kClipImageLimit / 4);
  const std::string quarter_text = b64(quarter);
  const std::string one_byte = b64(Bytes{0x42});
  ClipImageBuffer buffer;

  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(add_clip_piece(buffer, quarter_text, false).has_value());
  }
  ASSERT_EQ(buffer.bytes.size(), kClipImageLimit);
  EXPECT_LE(buffer.bytes.capacity(), kClipImageLimit);
  EXPECT_FALSE(add_clip_piece(buffer, one_byte, false).has_value());
  EXPECT_TRUE(buffer.failed);
  EXPECT_EQ(buffer.bytes.capacity(), 0u);
  EXPECT_FALSE(add_clip_piece(buffer, one_byte, false).has_value());
  EXPECT_FALSE(add_clip_piece(buffer, one_byte, true).has_value());

  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(add_clip_piece(buffer, quarter_text, false).has_value());
  }
  const auto image = add_clip_piece(buffer, quarter_text, true);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->size(), kClipImageLimit);
  EXPECT_TRUE(std::equal(quarter.begin(), quarter.end(), image->end() - static_cast<long>(quarter.size())));
}

}  // namespace
}  // namespace dovra::remote_proto
