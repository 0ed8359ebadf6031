// The capture thread without a display: the encoded size rule, and the turn loop driven by a scripted
// grabber (nothing sent before the first picture, grab errors written and waited out, a changed screen
// raised, set-up failures returned, the grabber released when the handle is dropped).
#include "screen/capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "support/frames.hpp"
#include "support/h264_decoder.hpp"
#include "support/wait.hpp"

namespace dovra::screen {
namespace {

using test::wait_until;
using std::chrono::milliseconds;

TEST(FitSize, ScalesDownKeepingProportionsAndEvenSides) {
  const struct {
    std::uint64_t width, height;
    PictureSize expected;
  } cases[] = {
      {2560, 1440, {1920, 1080}}, {3840, 2160, {1920, 1080}}, {1920, 1200, {1728, 1080}},
      {2560, 1600, {1728, 1080}}, {1366, 768, {1366, 768}},   {1280, 1024, {1280, 1024}},
      {1365, 767, {1364, 766}},   {1080, 1920, {606, 1080}},  {0, 1080, {2, 2}},
      {1, 1, {2, 2}},             {3, 5000, {2, 1080}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_size(c.width, c.height, 1920, 1080), c.expected) << c.width << "x" << c.height;
  }
}

// What the scripted grabber does, set by the test while the capture thread runs.
struct Script {
  PictureSize size{64, 48};
  std::atomic<int> grabs{0};
  std::atomic<int> pictures{0};  // grabs still to report a new picture
  std::atomic<bool> failing{false};
  std::atomic<bool> changed{false};
  std::atomic<bool> open{false};
};

class ScriptedGrabber final : public Grabber {
 public:
  explicit ScriptedGrabber(std::shared_ptr<Script> script)
      : script_(std::move(script)), picture_(script_->size.width * script_->size.height * 3 / 2, 128) {
    script_->open.store(true);
  }
  ~ScriptedGrabber() override { script_->open.store(false); }

  Result<bool, std::string> grab_frame(std::uint32_t) override {
    script_->grabs.fetch_add(1);
    if (script_->failing.load()) return fail(std::string("the test screen broke"));
    int left = script_->pictures.load();
    while (left > 0 && !script_->pictures.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
  }
  const Bytes& picture() const override { return picture_; }
  PictureSize out_size() const override { return script_->size; }
  bool screen_changed() const override { return script_->changed.load(); }

 private:
  std::shared_ptr<Script> script_;
  Bytes picture_;
};

class CaptureLoop : public ::testing::Test {
 protected:
  Result<ScreenCapture, std::string> start(std::uint32_t frame_rate = 60) {
    OpenGrabber open = [script = script_]() -> Result<std::unique_ptr<Grabber>, std::string> {
      return std::unique_ptr<Grabber>(std::make_unique<ScriptedGrabber>(script));
    };
    return start_capture(std::move(open), frame_rate, 1'000'000, sink_.keyframe, sink_);
  }
  bool grabbed_at_least(int turns) {
    const int from = script_->grabs.load();
    return wait_until([&] { return script_->grabs.load() >= from + turns; });
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  FrameQueue queue_ = make_frame_queue();
  test::FrameTaker taker_{std::move(queue_.frames)};
  FrameSink& sink_ = queue_.sink;
};

TEST_F(CaptureLoop, NothingIsSentBeforeTheFirstPictureThenAKeyframe) {
  auto capture = start();
  ASSERT_TRUE(capture.ok()) << capture.error();
  EXPECT_EQ(capture->width(), 64u);
  EXPECT_EQ(capture->height(), 48u);
  // The start asked for a keyframe; with no picture yet the request waits and nothing is encoded.
  ASSERT_TRUE(grabbed_at_least(10));
  EXPECT_FALSE(taker_.next(milliseconds(0)));
  EXPECT_TRUE(sink_.keyframe->load());

  script_->pictures.store(1);
  auto unit = taker_.next();
  ASSERT_TRUE(unit);
  EXPECT_TRUE(test::is_idr(*unit));
  EXPECT_FALSE(sink_.keyframe->load());
}

TEST_F(CaptureLoop, AFailedGrabIsWrittenAndWaitedOutAndTheLoopGoesOn) {
  script_->failing.store(true);
  ::testing::internal::CaptureStderr();
  auto capture = start();
  ASSERT_TRUE(capture.ok()) << capture.error();
  ASSERT_TRUE(grabbed_at_least(1));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(grabbed_at_least(2));
  // Two failures at 60 turns a second still lie a pause of 200 ms apart.
  EXPECT_GE(std::chrono::steady_clock::now() - first, milliseconds(200));
  script_->failing.store(false);
  script_->pictures.store(1);
  EXPECT_TRUE(taker_.next());
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(written.starts_with("screen: the test screen broke\n")) << written;
}

TEST_F(CaptureLoop, AChangedScreenRaisesTheFlagForTheSession) {
  auto capture = start();
  ASSERT_TRUE(capture.ok()) << capture.error();
  ASSERT_TRUE(grabbed_at_least(2));
  EXPECT_FALSE(capture->changed());
  script_->changed.store(true);
  EXPECT_TRUE(wait_until([&] { return capture->changed(); }));
}

TEST_F(CaptureLoop, DroppingTheHandleReleasesTheGrabberAndTheQueue) {
  {
    auto capture = start();
    ASSERT_TRUE(capture.ok()) << capture.error();
    EXPECT_TRUE(script_->open.load());
    { FrameSink gone = std::move(sink_); }
    EXPECT_FALSE(taker_.ended(milliseconds(200)));
  }
  EXPECT_FALSE(script_->open.load());
  EXPECT_TRUE(taker_.ended());
}

TEST(CaptureStart, ASetUpThatFailsGivesItsTextAndLeavesNothingRunning) {
  const struct {
    const char* what;
    OpenGrabber open;
    std::string text;  // empty: any text
  } cases[] = {
      {"no grabber", [] { return Result<std::unique_ptr<Grabber>, std::string>(fail(std::string("no screen here"))); },
       "no screen here"},
      {"no encoder for a picture without pixels",
       [] {
         auto script = std::make_shared<Script>();
         script->size = {0, 0};
         return Result<std::unique_ptr<Grabber>, std::string>(std::make_unique<ScriptedGrabber>(script));
       },
       ""},
  };
  for (const auto& c : cases) {
    auto [sink, frames] = make_frame_queue();
    auto keyframe = sink.keyframe;
    auto capture = start_capture(c.open, 30, 1'000'000, keyframe, std::move(sink));
    ASSERT_FALSE(capture.ok()) << c.what;
    EXPECT_FALSE(capture.error().empty()) << c.what;
    if (!c.text.empty()) {
      EXPECT_EQ(capture.error(), c.text) << c.what;
    }
    // The thread has ended and let go of its end of the queue.
    EXPECT_TRUE(test::FrameTaker(std::move(frames)).ended()) << c.what;
  }
}

}  // namespace
}  // namespace dovra::screen
