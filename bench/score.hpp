// How close a stream's decoded pictures come to the clip: the luma's SSIM and PSNR, with every stream
// decoded by the same OpenH264 decoder, so that the product and the reference are judged alike.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/h264_decoder.hpp"

namespace dovra::bench {

// SSIM of two luma planes of width x height: 8 x 8 windows every 4 pixels, the usual constants for 8 bits.
double luma_ssim(const std::uint8_t* a, const std::uint8_t* b, int width, int height);

// The sum of squared differences of two luma planes.
double luma_squared_error(const std::uint8_t* a, const std::uint8_t* b, int width, int height);

// The access units of an Annex B stream that carries one picture per access unit: a unit begins at a
// parameter set, delimiter or SEI that follows a slice, or at a slice whose first macroblock is 0.
std::vector<std::span<const std::uint8_t>> split_access_units(std::span<const std::uint8_t> stream);

struct Quality {
  double ssim = 0;  // mean over the pictures shown
  double psnr = 0;  // over the whole clip's squared error
  int pictures = 0;
  int skipped = 0;      // pictures the encoder left out: the viewer keeps seeing the one before
  int undecodable = 0;  // access units the decoder made no picture of
};

// Decodes a stream picture by picture and compares what a viewer would see with the clip's picture.
class Scorer {
 public:
  Scorer(int width, int height) : width_(width), height_(height) {}

  // The clip's picture (NV12) and the access unit made of it; an empty one stands for a skipped picture.
  void add(std::span<const std::uint8_t> source, std::span<const std::uint8_t> access_unit);
  Quality result() const;

 private:
  int width_, height_;
  test::Decoder decoder_;
  std::vector<std::uint8_t> shown_;  // the luma the viewer sees now
  double ssim_sum_ = 0;
  double squared_error_ = 0;
  Quality quality_;
};

}  // namespace dovra::bench
