// Times the CPU colour conversion beside libyuv on the two pictures a session meets most: a 1080p desktop
// as it stands and a 2160p desktop halved to 1080p. Prints milliseconds per picture and their ratio.
#include "screen/pixels.hpp"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>

namespace {

using dovra::screen::Bytes;

struct Case {
  const char* name;
  int source_width, source_height, out_width, out_height;
  double goal;  // the largest acceptable ratio to libyuv
};

// A desktop-like picture: smooth gradients with noise, so neither side gains from uniform input.
Bytes make_picture(int width, int height) {
  Bytes px(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> noise(0, 31);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    const auto x = static_cast<int>(i / 4 % static_cast<std::size_t>(width));
    const auto y = static_cast<int>(i / 4 / static_cast<std::size_t>(width));
    px[i] = static_cast<std::uint8_t>(x * 200 / width + noise(rng));
    px[i + 1] = static_cast<std::uint8_t>(y * 200 / height + noise(rng));
    px[i + 2] = static_cast<std::uint8_t>((x + y) % 224 + noise(rng));
    px[i + 3] = 255;
  }
  return px;
}

struct Timing {
  double ours, theirs;
};

// Milliseconds per call of each side: rounds alternate between the two, and the best round of each counts,
// so that a stray interruption or a busy neighbour weighs on both alike.
Timing ms_per_frame(const std::function<void()>& ours, const std::function<void()>& theirs, int frames) {
  const auto round = [frames](const std::function<void()>& convert) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) convert();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return took.count() / frames;
  };
  round(ours);
  round(theirs);
  Timing best{1e9, 1e9};
  for (int i = 0; i < 7; ++i) {
    best.ours = std::min(best.ours, round(ours));
    best.theirs = std::min(best.theirs, round(theirs));
  }
  return best;
}

void run(const Case& c) {
  const Bytes px = make_picture(c.source_width, c.source_height);
  const auto ow = static_cast<std::size_t>(c.out_width);
  const auto oh = static_cast<std::size_t>(c.out_height);
  const int frames = c.source_width > 2000 ? 60 : 200;
  unsigned checksum = 0;

  // Into one picture buffer kept from call to call, as the grabber converts.
  Bytes picture;
  const auto ours = [&] {
    dovra::screen::bgra_to_nv12(px, static_cast<std::size_t>(c.source_width),
                                static_cast<std::size_t>(c.source_height),
                                static_cast<std::size_t>(c.source_width) * 4, 0, ow, oh, picture);
    checksum += picture[picture.size() / 2];
  };

  Bytes scaled(ow * oh * 4);
  Bytes nv12(ow * oh * 3 / 2);
  const bool scale = c.source_width != c.out_width || c.source_height != c.out_height;
  const auto theirs = [&] {
    const std::uint8_t* argb = px.data();
    if (scale) {
      libyuv::ARGBScale(px.data(), c.source_width * 4, c.source_width, c.source_height, scaled.data(),
                        c.out_width * 4, c.out_width, c.out_height, libyuv::kFilterBox);
      argb = scaled.data();
    }
    libyuv::ARGBToNV12(argb, c.out_width * 4, nv12.data(), c.out_width, nv12.data() + ow * oh, c.out_width,
                       c.out_width, c.out_height);
    checksum += nv12[nv12.size() / 2];
  };

  const Timing t = ms_per_frame(ours, theirs, frames);
  std::printf("%-22s dovra %7.3f ms  libyuv %7.3f ms  ratio %.2f (goal <= %.1f)%s\n", c.name, t.ours, t.theirs,
              t.ours / t.theirs, c.goal, checksum == 1 ? " " : "");
}

}  // namespace

int main() {
  const Case cases[] = {
      {"1920x1080 identity", 1920, 1080, 1920, 1080, 1.2},
      {"3840x2160 -> 1920x1080", 3840, 2160, 1920, 1080, 1.5},
  };
  for (const auto& c : cases) run(c);
  return 0;
}
