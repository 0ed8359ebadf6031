// Paints the benchmark clip: a wallpaper and task bar, a page of text that scrolls, a window dragged across
// the desktop, a video window that plays for a while, a blinking text cursor and a clock. Everything is
// drawn straight into NV12 from fixed seeds, so the pictures are the same on every machine and every run.
#include "clip.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace dovra::bench {

using screen::Bytes;

namespace {

constexpr int W = kClipWidth;
constexpr int H = kClipHeight;

struct Colour {
  std::uint8_t y, u, v;
};
constexpr Colour kPaper{235, 128, 128};
constexpr Colour kInk{30, 128, 128};
constexpr Colour kTitle{82, 170, 110};
constexpr Colour kTaskBar{40, 134, 124};
constexpr Colour kFrame{120, 128, 128};

struct Rect {
  int x, y, w, h;
};

// The first picture of each stretch, by name of what happens.
int stretch_start(std::string_view what) {
  int at = 0;
  for (const auto& s : kClipStretches) {
    if (s.what == what) return at;
    at += s.pictures;
  }
  return at;
}

int stretch_length(std::string_view what) {
  for (const auto& s : kClipStretches) {
    if (s.what == what) return s.pictures;
  }
  return 0;
}

// How far into a stretch picture t is: 0 before it, its length after it.
int progress(std::string_view what, int t) { return std::clamp(t - stretch_start(what), 0, stretch_length(what)); }

// Letters 9 x 18 pixels: strokes on a 7 x 11 grid from a seed per character, with softened edges the way
// a rasterised font has them. They read as text to an encoder: sharp, dense, repetitive detail.
constexpr int kGlyphW = 9;
constexpr int kGlyphH = 18;
using Glyph = std::array<std::uint8_t, kGlyphW * kGlyphH>;

std::array<Glyph, 96> make_glyphs() {
  std::array<Glyph, 96> glyphs{};
  std::mt19937 rng(7);
  for (std::size_t c = 1; c < glyphs.size(); ++c) {
    Glyph& g = glyphs[c];
    const bool tall = rng() % 3 == 0;
    const int top = tall ? 3 : 7;
    const auto stroke = [&](int x0, int y0, int x1, int y1) {
      for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) g[static_cast<std::size_t>(y * kGlyphW + x)] = 255;
      }
    };
    if (rng() % 2) stroke(1, top, 2, 14);                // left stem
    if (rng() % 2) stroke(6, 7, 7, 14);                  // right stem
    if (rng() % 2) stroke(2, 7, 6, 8);                   // top of the x-height
    if (rng() % 2) stroke(2, 10, 6, 10);                 // middle bar
    if (rng() % 3 != 0) stroke(2, 13, 6, 14);            // bottom bar
    if (rng() % 5 == 0) stroke(6, 14, 7, 17);            // descender
    // Soften: a pixel beside a stroke gets a part of its ink.
    Glyph soft = g;
    for (int y = 1; y < kGlyphH - 1; ++y) {
      for (int x = 1; x < kGlyphW - 1; ++x) {
        const auto i = static_cast<std::size_t>(y * kGlyphW + x);
        if (g[i] != 0) continue;
        const int near = g[i - 1] + g[i + 1] + g[i - kGlyphW] + g[i + kGlyphW];
        soft[i] = static_cast<std::uint8_t>(std::min(near / 4, 110));
      }
    }
    g = soft;
  }
  return glyphs;
}

// Lines of words of two to nine letters, ragged at the right, with an empty line between paragraphs.
std::vector<std::string> make_page(int lines, int columns, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> page;
  for (int l = 0; l < lines; ++l) {
    std::string line;
    if (rng() % 9 == 0) {
      page.push_back(line);
      continue;
    }
    const int length = columns - static_cast<int>(rng() % 20);
    while (static_cast<int>(line.size()) < length) {
      const int word = 2 + static_cast<int>(rng() % 8);
      for (int i = 0; i < word; ++i) line.push_back(static_cast<char>(33 + rng() % 94));
      line.push_back(' ');
    }
    line.resize(static_cast<std::size_t>(length));
    page.push_back(line);
  }
  return page;
}

// Smooth noise: a grid of random values every `cell` pixels, interpolated with a smooth step.
std::vector<float> smooth_noise(int w, int h, int cell, unsigned seed) {
  std::mt19937 rng(seed);
  const int gw = w / cell + 2;
  const int gh = h / cell + 2;
  std::vector<float> grid(static_cast<std::size_t>(gw * gh));
  for (auto& v : grid) v = static_cast<float>(rng() % 1000) / 1000.0f;
  std::vector<float> out(static_cast<std::size_t>(w * h));
  const auto smooth = [](float f) { return f * f * (3 - 2 * f); };
  for (int y = 0; y < h; ++y) {
    const int gy = y / cell;
    const float fy = smooth(static_cast<float>(y % cell) / static_cast<float>(cell));
    for (int x = 0; x < w; ++x) {
      const int gx = x / cell;
      const float fx = smooth(static_cast<float>(x % cell) / static_cast<float>(cell));
      const auto at = [&](int a, int b) { return grid[static_cast<std::size_t>(b * gw + a)]; };
      const float top = at(gx, gy) + (at(gx + 1, gy) - at(gx, gy)) * fx;
      const float bottom = at(gx, gy + 1) + (at(gx + 1, gy + 1) - at(gx, gy + 1)) * fx;
      out[static_cast<std::size_t>(y * w + x)] = top + (bottom - top) * fy;
    }
  }
  return out;
}

// A picture of its own size in NV12, for the wallpaper and the video's scene.
struct Plane {
  int w = 0, h = 0;
  Bytes nv12;
};

Plane make_wallpaper() {
  Plane p{W, H, Bytes(static_cast<std::size_t>(W * H * 3 / 2))};
  const auto blobs = smooth_noise(W, H, 240, 11);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const float v = 60 + 50 * blobs[static_cast<std::size_t>(y * W + x)] + 40.0f * static_cast<float>(x + y) / (W + H);
      p.nv12[static_cast<std::size_t>(y * W + x)] = static_cast<std::uint8_t>(v);
    }
  }
  for (int y = 0; y < H / 2; ++y) {
    for (int x = 0; x < W / 2; ++x) {
      const auto i = static_cast<std::size_t>(W * H + y * W + 2 * x);
      p.nv12[i] = static_cast<std::uint8_t>(150 + 20 * x / (W / 2));
      p.nv12[i + 1] = static_cast<std::uint8_t>(120 + 25 * y / (H / 2));
    }
  }
  return p;
}

// The video's scene: soft shapes at several sizes in luma and chroma, larger than the window so it can pan.
Plane make_scene(int w, int h) {
  Plane p{w, h, Bytes(static_cast<std::size_t>(w * h * 3 / 2))};
  const auto coarse = smooth_noise(w, h, 160, 21);
  const auto middle = smooth_noise(w, h, 40, 22);
  const auto fine = smooth_noise(w, h, 8, 23);
  for (std::size_t i = 0; i < static_cast<std::size_t>(w * h); ++i) {
    p.nv12[i] = static_cast<std::uint8_t>(std::clamp(20 + 140 * coarse[i] + 50 * middle[i] + 25 * fine[i], 16.0f, 235.0f));
  }
  const auto hue_u = smooth_noise(w / 2, h / 2, 60, 24);
  const auto hue_v = smooth_noise(w / 2, h / 2, 60, 25);
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      const auto c = static_cast<std::size_t>(y * (w / 2) + x);
      const auto i = static_cast<std::size_t>(w * h + y * w + 2 * x);
      p.nv12[i] = static_cast<std::uint8_t>(90 + 80 * hue_u[c]);
      p.nv12[i + 1] = static_cast<std::uint8_t>(90 + 80 * hue_v[c]);
    }
  }
  return p;
}

}  // namespace

int clip_pictures() {
  int n = 0;
  for (const auto& s : kClipStretches) n += s.pictures;
  return n;
}

struct ClipPainter::State {
  Bytes picture = Bytes(static_cast<std::size_t>(W * H * 3 / 2));
  std::array<Glyph, 96> glyphs = make_glyphs();
  std::vector<std::string> document = make_page(400, 118, 31);
  std::vector<std::string> note = make_page(40, 74, 32);
  Plane wallpaper = make_wallpaper();
  Plane scene = make_scene(1400, 736);
  int t = 0;

  std::uint8_t* luma(int x, int y) { return &picture[static_cast<std::size_t>(y * W + x)]; }
  std::uint8_t* chroma(int x, int y) { return &picture[static_cast<std::size_t>(W * H + (y / 2) * W + (x / 2) * 2)]; }

  // Fills a rectangle, clipped to the screen; chroma for every 2 x 2 block it starts in.
  void fill(Rect r, Colour c) {
    const int x0 = std::max(r.x, 0), x1 = std::min(r.x + r.w, W);
    const int y0 = std::max(r.y, 0), y1 = std::min(r.y + r.h, H);
    for (int y = y0; y < y1; ++y) std::fill(luma(x0, y), luma(x0, y) + std::max(x1 - x0, 0), c.y);
    for (int y = y0 & ~1; y < y1; y += 2) {
      for (int x = x0 & ~1; x < x1; x += 2) {
        chroma(x, y)[0] = c.u;
        chroma(x, y)[1] = c.v;
      }
    }
  }

  // Text lines 20 pixels apart inside `box`, starting `scroll` pixels down the page, in ink on what is there.
  void text(Rect box, const std::vector<std::string>& lines, int scroll, std::uint8_t ink, std::uint8_t paper) {
    for (int y = std::max(box.y, 0); y < std::min(box.y + box.h, H); ++y) {
      const int page_row = y - box.y + scroll;
      const auto line = static_cast<std::size_t>(page_row / 20);
      const int row = page_row % 20;
      if (line >= lines.size() || row >= kGlyphH) continue;
      const std::string& s = lines[line];
      for (std::size_t c = 0; c < s.size(); ++c) {
        const int x0 = box.x + static_cast<int>(c) * kGlyphW;
        if (x0 + kGlyphW > box.x + box.w) break;
        const Glyph& g = glyphs[static_cast<std::size_t>(s[c] - 32) % glyphs.size()];
        for (int gx = 0; gx < kGlyphW; ++gx) {
          const int x = x0 + gx;
          if (x < 0 || x >= W) continue;
          const int cover = g[static_cast<std::size_t>(row * kGlyphW + gx)];
          *luma(x, y) = static_cast<std::uint8_t>(paper + (ink - paper) * cover / 255);
        }
      }
    }
  }

  // A window: frame, title bar with its title, body filled with paper; returns the body.
  Rect window(Rect r, const std::string& title) {
    fill(r, kFrame);
    fill({r.x + 2, r.y + 2, r.w - 4, 28}, kTitle);
    text({r.x + 12, r.y + 8, r.w - 24, 20}, {title}, 0, 240, kTitle.y);
    const Rect body{r.x + 2, r.y + 30, r.w - 4, r.h - 32};
    fill(body, kPaper);
    return body;
  }

  void wallpaper_and_task_bar() {
    picture = wallpaper.nv12;
    fill({0, H - 40, W, 40}, kTaskBar);
    for (int i = 0; i < 8; ++i) fill({12 + i * 48, H - 34, 28, 28}, {static_cast<std::uint8_t>(90 + 17 * i), 90, 170});
    const int seconds = 9 * 3600 + 41 * 60 + t / kClipRate;
    const std::string clock = std::to_string(seconds / 3600) + ":" + std::to_string(seconds / 60 % 60 / 10) +
                              std::to_string(seconds / 60 % 10) + ":" + std::to_string(seconds % 60 / 10) +
                              std::to_string(seconds % 10);
    text({W - 100, H - 30, 90, 20}, {clock}, 0, 230, kTaskBar.y);
  }

  void document_window() {
    const Rect body = window({60, 30, 1100, 990}, "Quarterly notes - Editor");
    const int scroll = progress("scrolling text", t) * 12;
    text({body.x + 16, body.y + 10, body.w - 32, body.h - 20}, document, scroll, kInk.y, kPaper.y);
    // A text cursor that blinks twice a second.
    if ((t / 8) % 2 == 0) fill({body.x + 16 + 37 * kGlyphW, body.y + 10 + 3 * 20, 2, 18}, kInk);
  }

  void video_window() {
    const Rect r{880, 400, 968, 574};
    const Rect body = window(r, "clip.mp4 - Player");
    const int played = progress("video", t);
    const int px = played * 6, py = played * 3;
    std::mt19937 noise(static_cast<unsigned>(1000 + played));
    for (int y = 0; y < body.h; ++y) {
      const std::uint8_t* from = &scene.nv12[static_cast<std::size_t>((y + py) * scene.w + px)];
      std::uint8_t* to = luma(body.x, body.y + y);
      for (int x = 0; x < body.w; ++x) to[x] = static_cast<std::uint8_t>(std::clamp(from[x] + static_cast<int>(noise() % 7) - 3, 16, 235));
    }
    for (int y = 0; y < body.h; y += 2) {
      const std::uint8_t* from = &scene.nv12[static_cast<std::size_t>(scene.w * scene.h + (y + py) / 2 * scene.w + px)];
      std::copy(from, from + body.w, chroma(body.x, body.y + y));
    }
    // Something moving across the scene faster than the camera pans.
    const int bx = body.x + 40 + played * 12;
    fill({bx, body.y + 200 + played * 2, 90, 60}, {200, 100, 160});
  }

  void dragged_window() {
    const int done = progress("window dragged", t);
    const int length = stretch_length("window dragged");
    const int x = (1200 - (1200 - 180) * done / length) & ~1;
    const int y = (90 + (560 - 90) * done / length) & ~1;
    const Rect body = window({x, y, 720, 420}, "Meeting notes");
    text({body.x + 12, body.y + 8, 400, body.h - 16}, note, 0, kInk.y, kPaper.y);
    // A small bar chart beside the text.
    for (int i = 0; i < 6; ++i) {
      const int bar = 40 + (i * 53) % 220;
      fill({body.x + 460 + i * 38, body.y + body.h - 20 - bar, 26, bar}, {static_cast<std::uint8_t>(70 + 25 * i), 160, 96});
    }
  }
};

ClipPainter::ClipPainter() : state_(std::make_unique<State>()) {}
ClipPainter::~ClipPainter() = default;

std::span<const std::uint8_t> ClipPainter::next() {
  State& s = *state_;
  s.wallpaper_and_task_bar();
  s.document_window();
  s.video_window();
  s.dragged_window();
  ++s.t;
  return s.picture;
}

}  // namespace dovra::bench
