// The screen source: one screen turned into a stream of H.264 access units by a capture thread of its own,
// paced by the frame rate, delivering into the session's queue without ever waiting. The thread and its
// handle are the same on every platform; the platform backend (x11/ here) supplies the grabber.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "screen/frame_sink.hpp"
#include "screen/grabber.hpp"
#include "sync-proto/result.hpp"

namespace dovra::screen {

// Values shared by a capture's handle and its thread, each an atomic of its own.
struct CaptureShared {
  explicit CaptureShared(std::uint32_t initial_bitrate) : bitrate(initial_bitrate) {}
  std::atomic<bool> stop{false};       // set by the handle's drop; read by the thread once a turn
  std::atomic<std::uint32_t> bitrate;  // bits per second; the thread applies a new value at its next turn
  std::atomic<bool> changed{false};    // set by the thread once the screen's size or rotation changed
  // Running totals for measurements: pictures encoded, and the thread's processor time spent reading and
  // converting new pictures and spent encoding.
  std::atomic<std::uint64_t> pictures{0};
  std::atomic<std::uint64_t> capture_cpu_ns{0};
  std::atomic<std::uint64_t> encode_cpu_ns{0};
};

// The handle of one running capture. Dropping it stops the thread and waits for it to end.
class ScreenCapture {
 public:
  ScreenCapture(std::shared_ptr<CaptureShared> shared, std::thread thread, std::uint64_t width,
                std::uint64_t height);
  ScreenCapture(ScreenCapture&& other) noexcept = default;
  ScreenCapture& operator=(ScreenCapture&& other) noexcept;
  ~ScreenCapture();

  // The encoded picture size, fixed for the capture's life.
  std::uint64_t width() const { return width_; }
  std::uint64_t height() const { return height_; }
  void set_bitrate(std::uint32_t bitrate) { shared_->bitrate.store(bitrate); }
  // True once the screen no longer has the size or rotation the capture started with; the session then
  // replaces the capture.
  bool changed() const { return shared_->changed.load(); }
  const CaptureShared& shared() const { return *shared_; }

 private:
  void stop_capture();
  std::shared_ptr<CaptureShared> shared_;
  std::thread thread_;
  std::uint64_t width_ = 0;
  std::uint64_t height_ = 0;
};

// Starts a capture thread that opens its grabber with `open_grabber` and encodes its pictures at
// `frame_rate` pictures per second (0 counts as 1, more than 60 as 60) and `bitrate` bits per second into
// `sink`. Blocks until the thread is ready or failed, at most 15 s; a grabber or encoder that cannot be
// made gives its error text. `keyframe` is the sink's flag: raising it asks for the next picture to be a
// keyframe.
Result<ScreenCapture, std::string> start_capture(OpenGrabber open_grabber, std::uint32_t frame_rate,
                                                 std::uint32_t bitrate,
                                                 std::shared_ptr<std::atomic<bool>> keyframe,
                                                 FrameSink sink);

// Captures the screen with `screen` id (the first screen when absent), scaled to fit max_width x
// max_height, through the start above. A screen that is not there fails before any thread starts. The
// platform backend implements it.
Result<ScreenCapture, std::string> start_capture(std::optional<std::uint32_t> screen,
                                                 std::uint64_t max_width, std::uint64_t max_height,
                                                 std::uint32_t frame_rate, std::uint32_t bitrate,
                                                 std::shared_ptr<std::atomic<bool>> keyframe,
                                                 FrameSink sink);

}  // namespace dovra::screen
