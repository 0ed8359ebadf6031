// The X11 grabber against a private Xvfb: what is painted on the screen arrives in the NV12 picture, a
// still screen gives no new picture, the pointer is painted where it is, and a new screen size is followed.
#include <gtest/gtest.h>

#include <X11/cursorfont.h>

#include <memory>

#include "screen/x11/grabber.hpp"
#include "screen/x11/screens.hpp"
#include "screen/x11/xvfb.hpp"

namespace dovra::screen::x11 {
namespace {

using testing::Rgb;
using testing::wait_until;
using testing::XClient;
using testing::Xvfb;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
// Long enough for the server to report a change, short enough that a still screen is quick to confirm.
constexpr std::uint32_t kGrabMs = 300;

struct Nv12 {
  std::uint8_t y, u, v;
  friend bool operator==(const Nv12&, const Nv12&) = default;
};

std::ostream& operator<<(std::ostream& out, const Nv12& p) {
  return out << "(" << int{p.y} << ", " << int{p.u} << ", " << int{p.v} << ")";
}

Nv12 sample(const Grabber& grabber, std::uint64_t x, std::uint64_t y) {
  const auto& picture = grabber.picture();
  const std::uint64_t w = grabber.out_size().width;
  const std::uint64_t h = grabber.out_size().height;
  const std::uint64_t chroma = w * h + (y / 2) * w + (x & ~std::uint64_t{1});
  return {picture[y * w + x], picture[chroma], picture[chroma + 1]};
}

class GrabberOnXvfb : public ::testing::Test {
 protected:
  std::unique_ptr<Grabber> open(std::uint64_t max_width = 1920, std::uint64_t max_height = 1080) {
    auto screen = find_screen(std::nullopt);
    EXPECT_TRUE(screen.ok()) << screen.error();
    auto grabber = Grabber::open(*screen, max_width, max_height);
    EXPECT_TRUE(grabber.ok()) << grabber.error();
    return grabber.ok() ? std::move(*grabber) : nullptr;
  }

  // Grabs until a new picture arrives (the first grab after a change may only take note of it).
  static bool next_picture(Grabber& grabber) {
    return wait_until([&] {
      auto grabbed = grabber.grab_frame(kGrabMs);
      return grabbed.ok() && *grabbed;
    });
  }

  Xvfb server_{kWidth, kHeight};
  XClient client_;
};

TEST_F(GrabberOnXvfb, PaintedColoursArriveAtEveryScale) {
  client_.paint_quadrants(kWidth, kHeight);
  const struct {
    std::uint64_t max_width, max_height;
    PictureSize out;
  } limits[] = {{1920, 1080, {640, 480}}, {320, 240, {320, 240}}, {200, 400, {200, 150}}};
  for (const auto& limit : limits) {
    auto grabber = open(limit.max_width, limit.max_height);
    ASSERT_TRUE(grabber);
    ASSERT_EQ(grabber->out_size(), limit.out);
    ASSERT_TRUE(next_picture(*grabber));
    const std::uint64_t w = limit.out.width;
    const std::uint64_t h = limit.out.height;
    EXPECT_EQ(sample(*grabber, w / 4, h / 4), (Nv12{235, 128, 128})) << w << "x" << h;
    EXPECT_EQ(sample(*grabber, 3 * w / 4, h / 4), (Nv12{63, 102, 240})) << w << "x" << h;
    EXPECT_EQ(sample(*grabber, w / 4, 3 * h / 4), (Nv12{32, 240, 118})) << w << "x" << h;
    EXPECT_EQ(sample(*grabber, 3 * w / 4 - 20, 3 * h / 4 - 20), (Nv12{16, 128, 128}))
        << w << "x" << h;
  }
}

TEST_F(GrabberOnXvfb, OnlyChangesMakeNewPictures) {
  auto grabber = open();
  ASSERT_TRUE(grabber);
  ASSERT_TRUE(next_picture(*grabber));

  auto still = grabber->grab_frame(kGrabMs);
  ASSERT_TRUE(still.ok()) << still.error();
  EXPECT_FALSE(*still);

  client_.fill(10, 10, 20, 20, {200, 100, 0});
  EXPECT_TRUE(next_picture(*grabber));

  // The pointer moving over a still screen is a change too.
  client_.warp_pointer(300, 200);
  EXPECT_TRUE(next_picture(*grabber));
  EXPECT_FALSE(*grabber->grab_frame(kGrabMs));
}

TEST_F(GrabberOnXvfb, PointerIsPaintedWhereItIs) {
  // A solid white 16 x 16 pointer whose hot spot is at (8, 8), shown over the whole screen by an input-only
  // window, so that the black root window stays visible around it.
  Display* display = client_.display();
  const Pixmap bits = XCreatePixmap(display, client_.root(), 16, 16, 1);
  GC gc = XCreateGC(display, bits, 0, nullptr);
  XSetForeground(display, gc, 1);
  XFillRectangle(display, bits, gc, 0, 0, 16, 16);
  XColor white{};
  white.red = white.green = white.blue = 0xFFFF;
  XColor black{};
  const Cursor cursor = XCreatePixmapCursor(display, bits, bits, &white, &black, 8, 8);
  XSetWindowAttributes attributes{};
  attributes.cursor = cursor;
  const Window window = XCreateWindow(display, client_.root(), 0, 0, kWidth, kHeight, 0, 0, InputOnly,
                                      CopyFromParent, CWCursor, &attributes);
  XMapWindow(display, window);
  client_.fill(0, 0, kWidth, kHeight, {0, 0, 0});

  const struct {
    int pointer_x, pointer_y;
    int left, top, right, bottom;  // the white area expected, right and bottom exclusive
  } cases[] = {
      {108, 68, 100, 60, 116, 76},
      {2, 3, 0, 0, 10, 11},                         // cut at the screen's left and top edges
      {kWidth - 1, kHeight - 1, kWidth - 9, kHeight - 9, kWidth, kHeight},  // and at its far edges
  };
  auto grabber = open();
  ASSERT_TRUE(grabber);
  for (const auto& c : cases) {
    client_.warp_pointer(c.pointer_x, c.pointer_y);
    ASSERT_TRUE(next_picture(*grabber));
    // The first picture may have been read before the new pointer shape was reported.
    ASSERT_TRUE(wait_until([&] {
      (void)grabber->grab_frame(kGrabMs);
      return grabber->picture()[static_cast<std::size_t>(c.top * kWidth + c.left)] == 235;
    }));
    for (int y = c.top - 1; y <= c.bottom; ++y) {
      for (int x = c.left - 1; x <= c.right; ++x) {
        if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) {
          continue;
        }
        const bool inside = x >= c.left && x < c.right && y >= c.top && y < c.bottom;
        ASSERT_EQ(grabber->picture()[static_cast<std::size_t>(y * kWidth + x)], inside ? 235 : 16)
            << "pointer at " << c.pointer_x << "," << c.pointer_y << ": pixel " << x << "," << y;
      }
    }
  }
  XDestroyWindow(display, window);
  XFreeCursor(display, cursor);
  XFreeGC(display, gc);
  XFreePixmap(display, bits);
}

TEST_F(GrabberOnXvfb, FollowsANewScreenSizeAtTheFirstSize) {
  client_.set_monitors({{"DP-1", 0, 0, 400, 300}});
  auto grabber = open();
  ASSERT_TRUE(grabber);
  ASSERT_TRUE(next_picture(*grabber));

  client_.set_monitors({{"DP-1", 0, 0, 320, 240}});
  ASSERT_TRUE(next_picture(*grabber));
  EXPECT_EQ(grabber->current_width(), 320u);
  EXPECT_EQ(grabber->current_height(), 240u);
  EXPECT_EQ(grabber->initial_width(), 400u);
  EXPECT_EQ(grabber->initial_height(), 300u);
  EXPECT_EQ(grabber->out_size(), (PictureSize{400, 300}));
  EXPECT_EQ(grabber->picture().size(), 400u * 300 * 3 / 2);
}

}  // namespace
}  // namespace dovra::screen::x11
