// The capture thread against a private Xvfb: what is painted arrives in the decoded stream, a still
// screen is sent again about once a second, the frame rate is kept within 1 to 60, a missing screen fails
// before any thread starts, a new screen size raises the changed flag, and dropping the handle ends it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>

#include "screen/capture.hpp"
#include "screen/injector.hpp"
#include "screen/screens.hpp"
#include "support/frames.hpp"
#include "support/h264_decoder.hpp"
#include "screen/x11/xvfb.hpp"

namespace dovra::screen {
namespace {

using test::Decoder;
using testing::Rgb;
using testing::wait_until;
using testing::XClient;
using testing::Xvfb;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr std::uint32_t kBitrate = 2'000'000;

// Whether a thread of this process carries the capture thread's name.
bool capture_thread_running() {
  DIR* tasks = opendir("/proc/self/task");
  bool found = false;
  while (dirent* entry = readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    found = found || (std::getline(comm, name) && name == "dovra-screen");
  }
  closedir(tasks);
  return found;
}

// Whether `text` is exactly one statistics line: the fixed words with numbers of one decimal between them.
bool is_statistics_line(std::string_view text) {
  const std::string_view words[] = {"screen: ", " fps sent; per frame ",
                                    " ms capture + conversion (CPU), ", " ms encoding\n"};
  const auto digits = [&text] {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
      ++n;
    }
    text.remove_prefix(n);
    return n;
  };
  for (std::size_t i = 0; i < std::size(words); ++i) {
    if (i > 0 && (digits() == 0 || !text.starts_with('.') || (text.remove_prefix(1), digits()) != 1)) {
      return false;
    }
    if (!text.starts_with(words[i])) {
      return false;
    }
    text.remove_prefix(words[i].size());
  }
  return text.empty();
}

// Repaints the whole screen over and over in changing colours until it is dropped.
class Motion {
 public:
  Motion()
      : thread_([this] {
          XClient painter;
          for (int i = 0; !stop_.load(); ++i) {
            painter.fill(0, 0, kWidth, kHeight, {static_cast<std::uint8_t>(i * 7), 80, 160});
            std::this_thread::sleep_for(milliseconds(2));  // paces the painter, not a wait for a state
          }
        }) {}
  ~Motion() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CaptureOnXvfb : public ::testing::Test {
 protected:
  Result<ScreenCapture, std::string> start(std::optional<std::uint32_t> screen,
                                           std::uint32_t frame_rate = 30) {
    return start_capture(screen, 1920, 1080, frame_rate, kBitrate, sink_.keyframe, sink_);
  }

  std::optional<Bytes> next_unit(milliseconds wait = milliseconds(5000)) { return taker_.next(wait); }

  // Access units that arrive within `window`, after the queue was emptied.
  int count_units(milliseconds window) {
    taker_.drain();
    const auto end = std::chrono::steady_clock::now() + window;
    int count = 0;
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
      if (taker_.next(std::chrono::duration_cast<milliseconds>(end - now))) {
        ++count;
      }
    }
    return count;
  }

  // Lets go of the test's own sending end, so that the queue ends once no capture holds one either.
  void drop_own_sink() { FrameSink gone = std::move(queue_.sink); }

  Xvfb server_{kWidth, kHeight};
  XClient client_;
  FrameQueue queue_ = make_frame_queue();
  test::FrameTaker taker_{std::move(queue_.frames)};
  FrameSink& sink_ = queue_.sink;
};

TEST_F(CaptureOnXvfb, PaintedColoursArriveInTheDecodedStream) {
  client_.paint_quadrants(kWidth, kHeight);
  auto capture = start(std::nullopt);
  ASSERT_TRUE(capture.ok()) << capture.error();
  EXPECT_EQ(capture->width(), static_cast<std::uint64_t>(kWidth));
  EXPECT_EQ(capture->height(), static_cast<std::uint64_t>(kHeight));

  auto unit = next_unit();
  ASSERT_TRUE(unit);
  EXPECT_TRUE(test::is_idr(*unit));
  Decoder decoder;
  auto picture = decoder.decode(*unit);
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width, kWidth);
  ASSERT_EQ(picture->height, kHeight);
  const struct {
    const char* what;
    int x, y;
    test::Yuv expected;
  } samples[] = {
      {"white", kWidth / 4, kHeight / 4, {235, 128, 128}},
      {"red", 3 * kWidth / 4, kHeight / 4, {63, 102, 240}},
      {"blue", kWidth / 4, 3 * kHeight / 4, {32, 240, 118}},
      {"black", 5 * kWidth / 8, 5 * kHeight / 8, {16, 128, 128}},
  };
  // The encoder's losses stay within a few steps on flat colours.
  constexpr int kTolerance = 6;
  for (const auto& s : samples) {
    const test::Yuv got = picture->at(s.x, s.y);
    EXPECT_NEAR(got.y, s.expected.y, kTolerance) << s.what;
    EXPECT_NEAR(got.u, s.expected.u, kTolerance) << s.what;
    EXPECT_NEAR(got.v, s.expected.v, kTolerance) << s.what;
  }
}

TEST_F(CaptureOnXvfb, StillScreenIsSentAgainAboutOnceASecond) {
  auto capture = start(std::nullopt);
  ASSERT_TRUE(capture.ok()) << capture.error();
  ASSERT_TRUE(next_unit());

  // A keyframe request is served by the next turn, though nothing changed.
  sink_.keyframe->store(true);
  auto requested = next_unit(milliseconds(500));
  ASSERT_TRUE(requested);
  EXPECT_TRUE(test::is_idr(*requested));

  const int resent = count_units(milliseconds(3500));
  EXPECT_GE(resent, 2);
  EXPECT_LE(resent, 4);
}

TEST_F(CaptureOnXvfb, FrameRateIsKeptBetweenOneAndSixty) {
  const struct {
    std::uint32_t asked;
    int least, most;  // pictures in two seconds of constant motion
  } cases[] = {{0, 1, 3}, {100, 70, 122}};
  Motion motion;
  for (const auto& c : cases) {
    auto capture = start(std::nullopt, c.asked);
    ASSERT_TRUE(capture.ok()) << capture.error();
    ASSERT_TRUE(next_unit());
    const int pictures = count_units(milliseconds(2000));
    EXPECT_GE(pictures, c.least) << "frame rate " << c.asked;
    EXPECT_LE(pictures, c.most) << "frame rate " << c.asked;
  }
}

TEST_F(CaptureOnXvfb, MissingScreenFailsWithoutAThread) {
  auto capture = start(77);
  ASSERT_FALSE(capture.ok());
  EXPECT_EQ(capture.error(), "that screen is not there any more");
  EXPECT_FALSE(capture_thread_running());
  drop_own_sink();
  EXPECT_TRUE(taker_.ended());
}

TEST_F(CaptureOnXvfb, NewScreenSizeRaisesTheChangedFlag) {
  client_.set_monitors({{"DP-1", 0, 0, kWidth, kHeight}});
  auto capture = start(1);
  ASSERT_TRUE(capture.ok()) << capture.error();
  ASSERT_TRUE(next_unit());
  EXPECT_FALSE(capture->changed());

  client_.set_monitors({{"DP-1", 0, 0, kWidth - 64, kHeight}});
  EXPECT_TRUE(wait_until([&] { return capture->changed(); }, seconds(5)));
  EXPECT_EQ(capture->width(), static_cast<std::uint64_t>(kWidth));
}

TEST_F(CaptureOnXvfb, DroppingTheHandleEndsTheThread) {
  {
    auto capture = start(std::nullopt, 1);
    ASSERT_TRUE(capture.ok()) << capture.error();
    ASSERT_TRUE(next_unit());
    EXPECT_TRUE(capture_thread_running());
    drop_own_sink();
    EXPECT_FALSE(taker_.ended(milliseconds(200)));
  }
  // The thread has ended and let go of its end of the queue by the time the drop returns.
  EXPECT_FALSE(capture_thread_running());
  EXPECT_TRUE(taker_.ended());
}

TEST_F(CaptureOnXvfb, StatisticsLineEveryFiveSecondsWhenAsked) {
  setenv("DOVRA_SCREEN_STATS", "", 1);
  ::testing::internal::CaptureStderr();
  {
    auto capture = start(std::nullopt);
    ASSERT_TRUE(capture.ok()) << capture.error();
    ASSERT_TRUE(next_unit());
    // Five seconds of turns, taking what arrives so the queue never fills.
    const auto end = std::chrono::steady_clock::now() + milliseconds(5600);
    while (std::chrono::steady_clock::now() < end) {
      (void)next_unit(milliseconds(100));
    }
  }
  const std::string written = ::testing::internal::GetCapturedStderr();
  unsetenv("DOVRA_SCREEN_STATS");
  EXPECT_TRUE(is_statistics_line(written)) << written;
}

TEST(CaptureWhenTheServerGoes, ProcessGoesOnAndTheHandleStillStops) {
#if defined(__SANITIZE_THREAD__)
  // On a lost connection libX11 releases its display lock once more than it took it, which the thread
  // sanitizer reports; the lock is a plain mutex, for which that does no harm.
  GTEST_SKIP() << "libX11's lost-connection path unlocks its display lock twice";
#endif
  // No test client here: a test's own connection would end the process when the server goes. The server
  // stands apart from the numbers parallel tests' servers take, so no new server answers at its name once
  // it is stopped.
  Xvfb server = Xvfb::apart(kWidth, kHeight);
  ASSERT_TRUE(server.running());
  auto [sink, frames] = make_frame_queue();
  test::FrameTaker taker(std::move(frames));
  {
    auto capture = start_capture(std::nullopt, 1920, 1080, 30, kBitrate, sink.keyframe, sink);
    ASSERT_TRUE(capture.ok()) << capture.error();
    ASSERT_TRUE(taker.next());
    InputInjector injector = bind_injector(std::nullopt);
    ASSERT_NE(injector.device, nullptr);

    server.stop();
    inject(injector, PointerMove{0.5, 0.5});
    inject(injector, KeyChange{30, true});
    EXPECT_FALSE(list_screens().ok());
    EXPECT_FALSE(secure_desktop_active());
  }
  { FrameSink gone = std::move(sink); }
  EXPECT_TRUE(taker.ended());
}

}  // namespace
}  // namespace dovra::screen
