// The capture thread: set-up of the platform's grabber and the encoder, the paced turn loop that grabs,
// encodes and hands access units to the session's queue, and the handle that stops and joins it.
#include "screen/capture.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>

#include "screen/encoder.hpp"
#include "screen/grabber.hpp"

namespace dovra::screen {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using StartAnswer = Result<PictureSize, std::string>;

constexpr std::string_view kNotStartedText = "the screen capture did not start";
// How long start_capture waits for the thread to be ready; set-up normally takes milliseconds.
constexpr auto kStartWait = std::chrono::seconds(15);
constexpr std::uint32_t kMinFrameRate = 1;
constexpr std::uint32_t kMaxFrameRate = 60;
// A still screen is encoded again this often, so a viewer that lost a picture still catches up.
constexpr auto kResendInterval = std::chrono::seconds(1);
// After a failed grab the loop pauses this long, so a screen that keeps failing does not spin.
constexpr auto kGrabErrorPause = std::chrono::milliseconds(200);
// With DOVRA_SCREEN_STATS set, a statistics line is written this often.
constexpr auto kStatisticsInterval = std::chrono::seconds(5);
constexpr const char* kThreadName = "dovra-screen";

std::uint64_t thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The turn loop of one running capture; everything in it belongs to the capture thread.
class CaptureLoop {
 public:
  CaptureLoop(Grabber& grabber, H264Encoder& encoder, std::uint32_t frame_rate,
              CaptureShared& shared, std::atomic<bool>& keyframe, const FrameSink& sink)
      : grabber_(grabber),
        encoder_(encoder),
        shared_(shared),
        keyframe_(keyframe),
        sink_(sink),
        interval_(1'000'000 / frame_rate),
        grab_timeout_ms_(std::max<std::uint32_t>(static_cast<std::uint32_t>(interval_.count() / 1000), 1)) {}

  void run() {
    const auto now = Clock::now();
    start_ = now;
    applied_bitrate_ = shared_.bitrate.load();
    last_encode_ = now - kResendInterval;
    deadline_ = now;
    statistics_on_ = std::getenv("DOVRA_SCREEN_STATS") != nullptr;
    statistics_start_ = now;
    while (!shared_.stop.load()) {
      turn();
    }
  }

 private:
  void turn() {
    std::this_thread::sleep_until(deadline_);
    const bool fresh = grab();
    if (grabber_.screen_changed()) {
      shared_.changed.exchange(true);
    }
    const std::uint32_t bitrate = shared_.bitrate.load();
    if (bitrate != applied_bitrate_) {
      set_bitrate(encoder_, bitrate);
      applied_bitrate_ = bitrate;
    }
    have_picture_ = have_picture_ || fresh;
    if (have_picture_ && (fresh || keyframe_.load() || Clock::now() - last_encode_ >= kResendInterval)) {
      encode();
    }
    if (statistics_on_) {
      report_statistics();
    }
    const auto now = Clock::now();
    deadline_ = deadline_ + interval_ > now ? deadline_ + interval_ : now;
  }

  bool grab() {
    const auto began = Clock::now();
    const std::uint64_t cpu_began = thread_cpu_ns();
    auto grabbed = grabber_.grab_frame(grab_timeout_ms_);
    if (!grabbed) {
      std::fprintf(stderr, "screen: %s\n", grabbed.error().c_str());
      std::this_thread::sleep_for(kGrabErrorPause);
      return false;
    }
    if (*grabbed) {
      capture_time_ += Clock::now() - began;
      shared_.capture_cpu_ns.fetch_add(thread_cpu_ns() - cpu_began);
    }
    return *grabbed;
  }

  void encode() {
    // The flag is taken before the encode: a request raised while it runs is served by the next picture.
    const bool keyframe = keyframe_.exchange(false);
    const auto began = Clock::now();
    const std::uint64_t cpu_began = thread_cpu_ns();
    const auto stamp = std::chrono::duration_cast<microseconds>(began - start_).count();
    auto encoded = encode_frame(encoder_, grabber_.picture(), static_cast<std::uint64_t>(stamp),
                                keyframe, sink_);
    if (!encoded) {
      std::fprintf(stderr, "screen: %s\n", encoded.error().c_str());
    }
    const auto now = Clock::now();
    encode_time_ += now - began;
    shared_.encode_cpu_ns.fetch_add(thread_cpu_ns() - cpu_began);
    shared_.pictures.fetch_add(1);
    ++pictures_;
    last_encode_ = now;
  }

  void report_statistics() {
    const auto now = Clock::now();
    if (now - statistics_start_ < kStatisticsInterval) {
      return;
    }
    const double seconds = std::chrono::duration<double>(now - statistics_start_).count();
    const double per = static_cast<double>(std::max<std::uint64_t>(pictures_, 1));
    // No graphics card does the conversion on this platform.
    std::fprintf(stderr,
                 "screen: %.1f fps sent; per frame %.1f ms capture + conversion (CPU), %.1f ms encoding\n",
                 static_cast<double>(pictures_) / seconds, milliseconds(capture_time_) / per,
                 milliseconds(encode_time_) / per);
    pictures_ = 0;
    capture_time_ = {};
    encode_time_ = {};
    statistics_start_ = now;
  }

  Grabber& grabber_;
  H264Encoder& encoder_;
  CaptureShared& shared_;
  std::atomic<bool>& keyframe_;
  const FrameSink& sink_;
  const microseconds interval_;
  const std::uint32_t grab_timeout_ms_;

  Clock::time_point start_;
  Clock::time_point deadline_;
  Clock::time_point last_encode_;
  std::uint32_t applied_bitrate_ = 0;
  bool have_picture_ = false;
  bool statistics_on_ = false;
  Clock::time_point statistics_start_;
  std::uint64_t pictures_ = 0;
  Clock::duration capture_time_{};
  Clock::duration encode_time_{};
};

void run_capture(const OpenGrabber& open_grabber, std::uint32_t frame_rate,
                 std::shared_ptr<CaptureShared> shared, std::shared_ptr<std::atomic<bool>> keyframe,
                 std::promise<StartAnswer> answer, FrameSink sink) {
  pthread_setname_np(pthread_self(), kThreadName);
  auto grabber = open_grabber();
  if (!grabber) {
    answer.set_value(fail(grabber.error()));
    return;
  }
  const PictureSize size = (*grabber)->out_size();
  auto encoder = open_encoder(static_cast<std::uint32_t>(size.width),
                              static_cast<std::uint32_t>(size.height), frame_rate, shared->bitrate.load());
  if (!encoder) {
    grabber->reset();
    answer.set_value(fail(encoder.error()));
    return;
  }
  answer.set_value(size);
  keyframe->store(true);  // the first picture sent is a keyframe
  CaptureLoop(**grabber, *encoder, frame_rate, *shared, *keyframe, sink).run();
  grabber->reset();
  finish_encoder(*encoder, sink);
}

}  // namespace

ScreenCapture::ScreenCapture(std::shared_ptr<CaptureShared> shared, std::thread thread,
                             std::uint64_t width, std::uint64_t height)
    : shared_(std::move(shared)), thread_(std::move(thread)), width_(width), height_(height) {}

ScreenCapture& ScreenCapture::operator=(ScreenCapture&& other) noexcept {
  if (this != &other) {
    stop_capture();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
    width_ = other.width_;
    height_ = other.height_;
  }
  return *this;
}

ScreenCapture::~ScreenCapture() { stop_capture(); }

void ScreenCapture::stop_capture() {
  if (shared_) {
    shared_->stop.exchange(true);
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

Result<ScreenCapture, std::string> start_capture(OpenGrabber open_grabber, std::uint32_t frame_rate,
                                                 std::uint32_t bitrate,
                                                 std::shared_ptr<std::atomic<bool>> keyframe,
                                                 FrameSink sink) {
  frame_rate = std::clamp(frame_rate, kMinFrameRate, kMaxFrameRate);
  auto shared = std::make_shared<CaptureShared>(bitrate);
  std::promise<StartAnswer> promise;
  std::future<StartAnswer> answer = promise.get_future();
  std::thread thread;
  try {
    thread = std::thread([=, open_grabber = std::move(open_grabber), promise = std::move(promise),
                          sink = std::move(sink)]() mutable {
      try {
        run_capture(open_grabber, frame_rate, shared, keyframe, std::move(promise), std::move(sink));
      } catch (...) {
        // An unexpected failure ends only this thread; a start it did not answer reads as not started.
      }
    });
  } catch (const std::system_error& error) {
    return fail(error.code().message());
  }
  if (answer.wait_for(kStartWait) != std::future_status::ready) {
    shared->stop.exchange(true);
    thread.detach();  // it sees the stop flag when its set-up ends, and cleans up by itself
    return fail(std::string(kNotStartedText));
  }
  std::optional<StartAnswer> started;
  try {
    started.emplace(answer.get());
  } catch (const std::future_error&) {
    shared->stop.exchange(true);
    thread.detach();
    return fail(std::string(kNotStartedText));
  }
  if (!started->ok()) {
    thread.join();
    return fail(started->error());
  }
  return ScreenCapture(std::move(shared), std::move(thread), started->value().width,
                       started->value().height);
}

}  // namespace dovra::screen
