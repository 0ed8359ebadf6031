// Luma SSIM and PSNR of decoded pictures against the clip, and the splitting of a stream into pictures.
#include "score.hpp"

#include <algorithm>
#include <cmath>

#include "screen/h264.hpp"

namespace dovra::bench {

namespace {

// Sums over a 4 x 4 block of both pictures: of a, of b, of a² + b², of a·b.
struct BlockSums {
  std::int64_t a = 0, b = 0, squares = 0, product = 0;

  BlockSums& operator+=(const BlockSums& o) {
    a += o.a;
    b += o.b;
    squares += o.squares;
    product += o.product;
    return *this;
  }
};

// SSIM of one 8 x 8 window from its sums (64 pixels), in the integer-friendly form of the sums.
double window_ssim(const BlockSums& s) {
  constexpr double c1 = 0.01 * 0.01 * 255 * 255 * 64;
  constexpr double c2 = 0.03 * 0.03 * 255 * 255 * 64 * 63;
  const auto a = static_cast<double>(s.a), b = static_cast<double>(s.b);
  const double variances = static_cast<double>(s.squares) * 64 - a * a - b * b;
  const double covariance = static_cast<double>(s.product) * 64 - a * b;
  return (2 * a * b + c1) * (2 * covariance + c2) / ((a * a + b * b + c1) * (variances + c2));
}

// Whether a NAL unit opens a new picture, once the picture being gathered has a slice.
bool starts_picture(std::span<const std::uint8_t> unit, bool after_slice) {
  if (!after_slice) return false;
  const int type = unit[0] & 0x1F;
  if (type == 1 || type == 5) {
    // first_mb_in_slice is the slice header's first field; coded as ue(v), 0 is the single bit 1.
    return unit.size() > 1 && (unit[1] & 0x80) != 0;
  }
  return type == 6 || type == 7 || type == 8 || type == 9;
}

}  // namespace

double luma_ssim(const std::uint8_t* a, const std::uint8_t* b, int width, int height) {
  const int bw = width / 4, bh = height / 4;
  std::vector<BlockSums> blocks(static_cast<std::size_t>(bw * bh));
  for (int by = 0; by < bh; ++by) {
    for (int bx = 0; bx < bw; ++bx) {
      BlockSums& s = blocks[static_cast<std::size_t>(by * bw + bx)];
      for (int y = by * 4; y < by * 4 + 4; ++y) {
        for (int x = bx * 4; x < bx * 4 + 4; ++x) {
          const int pa = a[y * width + x], pb = b[y * width + x];
          s.a += pa;
          s.b += pb;
          s.squares += pa * pa + pb * pb;
          s.product += pa * pb;
        }
      }
    }
  }
  double total = 0;
  for (int by = 0; by + 1 < bh; ++by) {
    for (int bx = 0; bx + 1 < bw; ++bx) {
      BlockSums w = blocks[static_cast<std::size_t>(by * bw + bx)];
      w += blocks[static_cast<std::size_t>(by * bw + bx + 1)];
      w += blocks[static_cast<std::size_t>((by + 1) * bw + bx)];
      w += blocks[static_cast<std::size_t>((by + 1) * bw + bx + 1)];
      total += window_ssim(w);
    }
  }
  return total / ((bw - 1) * (bh - 1));
}

double luma_squared_error(const std::uint8_t* a, const std::uint8_t* b, int width, int height) {
  double sum = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * static_cast<std::size_t>(height); ++i) {
    const int d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

std::vector<std::span<const std::uint8_t>> split_access_units(std::span<const std::uint8_t> stream) {
  std::vector<std::span<const std::uint8_t>> pictures;
  const std::uint8_t* begin = nullptr;  // where the picture being gathered starts, start code included
  bool after_slice = false;
  for (const auto unit : screen::split_nal_units(stream)) {
    // The unit's start code: three bytes, or four when a zero precedes them.
    const std::uint8_t* at = unit.data() - 3;
    if (at > stream.data() && at[-1] == 0) --at;
    if (begin != nullptr && starts_picture(unit, after_slice)) {
      pictures.emplace_back(begin, at);
      begin = nullptr;
      after_slice = false;
    }
    if (begin == nullptr) begin = at;
    const int type = unit[0] & 0x1F;
    after_slice = after_slice || type == 1 || type == 5;
  }
  if (begin != nullptr) pictures.emplace_back(begin, stream.data() + stream.size());
  return pictures;
}

void Scorer::add(std::span<const std::uint8_t> source, std::span<const std::uint8_t> access_unit) {
  ++quality_.pictures;
  if (access_unit.empty()) {
    ++quality_.skipped;
  } else if (auto decoded = decoder_.decode(access_unit);
             decoded && decoded->width == width_ && decoded->height == height_) {
    shown_ = std::move(decoded->y);
  } else {
    ++quality_.undecodable;
  }
  if (shown_.empty()) shown_.assign(static_cast<std::size_t>(width_ * height_), 0);
  ssim_sum_ += luma_ssim(shown_.data(), source.data(), width_, height_);
  squared_error_ += luma_squared_error(shown_.data(), source.data(), width_, height_);
}

Quality Scorer::result() const {
  Quality q = quality_;
  const int n = std::max(q.pictures, 1);
  q.ssim = ssim_sum_ / n;
  const double mse = squared_error_ / (static_cast<double>(n) * width_ * height_);
  q.psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0;
  return q;
}

}  // namespace dovra::bench
