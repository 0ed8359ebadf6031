// The H.264 encoder, checked by decoding what it produces with the same library's decoder.
#include "screen/encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "support/h264_decoder.hpp"

namespace dovra::screen {
namespace {

using namespace std::chrono_literals;
using test::Decoder;

// A moving picture: diagonal luma bands that shift with t, and chroma that varies across the picture.
Bytes moving_picture(std::uint32_t w, std::uint32_t h, std::uint32_t t) {
  Bytes nv12(w * h * 3 / 2);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) nv12[y * w + x] = static_cast<std::uint8_t>(16 + (x + y + 4 * t) % 200);
  }
  for (std::uint32_t i = 0; i < w * h / 2; i += 2) {
    nv12[w * h + i] = static_cast<std::uint8_t>(64 + i % 128);
    nv12[w * h + i + 1] = static_cast<std::uint8_t>(192 - i % 128);
  }
  return nv12;
}

bool has_nal_type(const Bytes& access_unit, std::uint8_t type) {
  const auto units = split_nal_units(access_unit);
  return std::any_of(units.begin(), units.end(), [&](auto u) { return (u[0] & 0x1F) == type; });
}

struct Stream {
  H264Encoder encoder;
  FrameQueue queue = make_frame_queue();

  // Encodes one picture and returns the access unit it delivered: empty when the rate control skipped it.
  Bytes encode(const Bytes& picture, std::uint64_t at_us, bool keyframe = false) {
    const auto done = encode_frame(encoder, picture, at_us, keyframe, queue.sink);
    EXPECT_TRUE(done.ok()) << done.error();
    Bytes unit = queue.frames.try_recv().value_or(Bytes{});
    EXPECT_FALSE(queue.frames.try_recv()) << "more than one access unit for one picture";
    return unit;
  }
};

Stream open_stream(std::uint32_t w, std::uint32_t h, std::uint32_t bitrate) {
  auto encoder = open_encoder(w, h, 30, bitrate);
  if (!encoder.ok()) ADD_FAILURE() << encoder.error();
  return Stream{std::move(encoder).value()};
}

TEST(H264Encoder, ProducesAccessUnitsADecoderTurnsBackIntoThePictures) {
  // 100 rows is not a whole number of 16-row macroblocks: the stream must crop to the picture size.
  constexpr std::uint32_t w = 176, h = 100;
  Stream stream = open_stream(w, h, 2'000'000);
  Decoder decoder;
  for (std::uint32_t t = 0; t < 12; ++t) {
    const Bytes picture = moving_picture(w, h, t);
    const Bytes unit = stream.encode(picture, t * 33'333ull);
    ASSERT_FALSE(unit.empty()) << "picture " << t << " was skipped at a bitrate that carries it";
    if (t == 0) {
      EXPECT_TRUE(has_nal_type(unit, kNalSps) && has_nal_type(unit, kNalPps) && has_nal_type(unit, kNalIdrSlice));
    }
    const auto decoded = decoder.decode(unit);
    ASSERT_TRUE(decoded.has_value()) << "picture " << t;
    ASSERT_EQ(decoded->width, static_cast<int>(w));
    ASSERT_EQ(decoded->height, static_cast<int>(h));
    double error = 0;
    for (std::size_t i = 0; i < decoded->y.size(); ++i) error += std::abs(decoded->y[i] - picture[i]);
    EXPECT_LT(error / static_cast<double>(decoded->y.size()), 3.0) << "picture " << t;
  }
  EXPECT_FALSE(stream.queue.sink.keyframe->load());
  finish_encoder(stream.encoder, stream.queue.sink);
  EXPECT_FALSE(stream.queue.frames.try_recv());
}

TEST(H264Encoder, CutsPicturesOfEverySizeIntoTheSlicesItsThreadsCanTake) {
  // A picture too short for the slices asked for (the library wants whole groups of macroblock rows in
  // each) takes fewer: it must still open, serve the keyframe asked for and decode.
  EncoderSettings threaded;
  threaded.threads = 4;
  threaded.slices = 4;
  struct Case {
    std::uint32_t w, h;
  };
  const Case sizes[] = {{16, 16}, {64, 48}, {160, 96}, {320, 240}, {640, 360}, {1280, 720}};
  for (const auto& c : sizes) {
    auto encoder = open_encoder(c.w, c.h, 30, 2'000'000, threaded);
    ASSERT_TRUE(encoder.ok()) << c.w << " x " << c.h << ": " << encoder.error();
    Stream stream{std::move(encoder).value()};
    Decoder decoder;
    for (std::uint32_t t = 0; t < 3; ++t) {
      const Bytes unit = stream.encode(moving_picture(c.w, c.h, t), t * 33'333ull, t == 2);
      ASSERT_FALSE(unit.empty()) << c.w << " x " << c.h << ", picture " << t;
      EXPECT_EQ(has_nal_type(unit, kNalIdrSlice), t != 1) << c.w << " x " << c.h << ", picture " << t;
      const auto decoded = decoder.decode(unit);
      ASSERT_TRUE(decoded.has_value()) << c.w << " x " << c.h << ", picture " << t;
      EXPECT_EQ(decoded->width, static_cast<int>(c.w));
      EXPECT_EQ(decoded->height, static_cast<int>(c.h));
    }
  }
}

TEST(H264Encoder, MakesAnIdrPictureWhenAKeyframeIsAsked) {
  constexpr std::uint32_t w = 64, h = 48;
  Stream stream = open_stream(w, h, 500'000);
  Decoder decoder;
  for (std::uint32_t t = 0; t < 8; ++t) {
    const bool ask = t == 5;
    const Bytes unit = stream.encode(moving_picture(w, h, t), t * 33'333ull, ask);
    ASSERT_FALSE(unit.empty()) << "picture " << t << " was skipped at a bitrate that carries it";
    // The first picture opens the stream with an IDR; the others are IDR pictures only when asked.
    EXPECT_EQ(has_nal_type(unit, kNalIdrSlice), t == 0 || ask) << "picture " << t;
    EXPECT_TRUE(decoder.decode(unit).has_value()) << "picture " << t;
  }
}

// Moving bands under noise: more detail than the bitrates below can carry.
Bytes busy_picture(std::uint32_t w, std::uint32_t h, std::uint32_t t, std::mt19937& rng) {
  Bytes picture(w * h * 3 / 2);
  for (std::size_t i = 0; i < picture.size(); ++i) {
    picture[i] = static_cast<std::uint8_t>(64 + (i + 3 * t) % 96 + rng() % 32);
  }
  return picture;
}

TEST(H264Encoder, FollowsABitrateChangeMidStream) {
  constexpr std::uint32_t w = 160, h = 96;
  Stream stream = open_stream(w, h, 2'000'000);
  std::mt19937 rng(3);
  // Bytes of one second of pictures (skipped ones count as none), after a second to let the rate settle.
  const auto bytes_of_second_second = [&](std::uint32_t from) {
    std::size_t total = 0;
    for (std::uint32_t t = from; t < from + 60; ++t) {
      const Bytes unit = stream.encode(busy_picture(w, h, t, rng), t * 33'333ull);
      if (t >= from + 30) total += unit.size();
    }
    return total;
  };
  const std::size_t high = bytes_of_second_second(0);
  set_bitrate(stream.encoder, 100'000);
  const std::size_t low = bytes_of_second_second(60);
  EXPECT_LT(low * 4, high) << "high " << high << " bytes, low " << low << " bytes";
  // Near the bitrate asked for: 100 kbit/s is 12,500 bytes a second.
  EXPECT_LT(low, 2 * 12'500u);
}

TEST(H264Encoder, ServesKeyframeRequestsWhileSkippingPicturesToHoldTheBitrate) {
  constexpr std::uint32_t w = 160, h = 96;
  Stream stream = open_stream(w, h, 50'000);
  std::mt19937 rng(4);
  int skipped = 0;
  for (std::uint32_t t = 0; t < 30; ++t) {
    const bool ask = t % 5 == 4;
    const Bytes unit = stream.encode(busy_picture(w, h, t, rng), t * 33'333ull, ask);
    skipped += unit.empty() ? 1 : 0;
    if (ask) {
      EXPECT_TRUE(has_nal_type(unit, kNalIdrSlice)) << "picture " << t;
    }
  }
  EXPECT_GT(skipped, 5) << "the rate control hardly skipped; the requests were not put to the test";
}

TEST(H264Encoder, DropsPicturesToHoldTheBitrateWhenEvenTheCoarsestQualityCannot) {
  // Noise over the whole picture: at the rate control's coarsest quantiser one picture still takes more
  // than a second of 200 kbit/s.
  constexpr std::uint32_t w = 320, h = 240;
  Stream stream = open_stream(w, h, 200'000);
  std::mt19937 rng(5);
  Bytes noise(w * h * 3 / 2);
  std::size_t sent = 0;
  for (std::uint32_t t = 0; t < 90; ++t) {
    for (auto& byte : noise) byte = static_cast<std::uint8_t>(rng());
    const bool ask = t == 45 || t == 75;
    const Bytes unit = stream.encode(noise, t * 33'333ull, ask);
    if (ask) {
      EXPECT_TRUE(has_nal_type(unit, kNalIdrSlice)) << "picture " << t << ": a keyframe request goes before the bitrate";
    }
    if (t >= 30) sent += unit.size();
  }
  // Two seconds at 200 kbit/s are 50,000 bytes; the budget lends at most one second more, the last picture
  // may overdraw it, and the two keyframes asked for are sent whatever it holds.
  EXPECT_LT(sent, 50'000u + 25'000u + 3 * 50'000u);
}

TEST(H264Encoder, RefusesWhatItCannotEncode) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
  };
  const Case sizes[] = {{"odd width", 63, 48}, {"odd height", 64, 47}, {"no width", 0, 48}, {"no height", 64, 0}};
  for (const auto& c : sizes) {
    const auto encoder = open_encoder(c.w, c.h, 30, 1'000'000);
    ASSERT_FALSE(encoder.ok()) << c.name;
    EXPECT_EQ(encoder.error(), "the encoder does not take this picture size") << c.name;
  }

  Stream stream = open_stream(64, 48, 1'000'000);
  const Bytes short_picture(64 * 48 * 3 / 2 - 1, 128);
  const auto done = encode_frame(stream.encoder, short_picture, 0, false, stream.queue.sink);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "the picture is smaller than the encoder expects");
  EXPECT_FALSE(stream.queue.frames.try_recv());
}

}  // namespace
}  // namespace dovra::screen
