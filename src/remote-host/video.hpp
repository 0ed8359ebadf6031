// Keeping the screen flowing to the viewer: the bitrate rule, starting and switching the capture of one
// screen, the video sender that moves encoded pictures to the track, and the keep-awake task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "remote-host/ports.hpp"
#include "remote-host/slot.hpp"
#include "screen/frame_sink.hpp"

namespace dovra::remote_host {

// A viewer's browser decodes up to this comfortably, and a larger screen gains little at these rates.
inline constexpr std::uint64_t kMaxCaptureWidth = 1920;
inline constexpr std::uint64_t kMaxCaptureHeight = 1080;
// Smooth pointer and scrolling without encoding more than a viewer's link usually carries.
inline constexpr std::uint32_t kCaptureFrameRate = 30;
// Each picture is shown for one frame period.
inline constexpr std::chrono::nanoseconds kSampleDuration = std::chrono::milliseconds(33);
// A relayed connection shares a server's bandwidth with other sessions.
inline constexpr std::uint32_t kRelayBitrateCap = 2'000'000;
// The idle timers reset well inside the shortest screen-saver delay a system offers (one minute).
inline constexpr auto kKeepAwakePeriod = std::chrono::seconds(30);

// Bits per second for the viewer's picture level (above 2 counts as 2), capped on a relayed connection.
std::uint32_t session_bitrate(std::uint8_t level, bool relay);

struct SessionCapture {
  screen::ScreenCapture capture;
  std::uint32_t screen = 0;  // the captured screen's id
};

// Starts a capture of `screen` (the primary one when absent) with the session's fixed limits into
// `queue`. The captured screen's id is the requested one, or the first listed screen's (0 when none).
Result<SessionCapture, std::string> capture_display(Desktop& desktop, std::optional<std::uint32_t> screen,
                                                    std::shared_ptr<std::atomic<bool>> keyframe,
                                                    const screen::FrameSender& queue, std::uint32_t bitrate);

// Stops the running capture first (two never run at once), then captures `next`, falling back to
// `current`. On success `slot` holds the new capture and `current` its screen; on failure the slot is
// empty and the fallback's error text comes back.
Result<void, std::string> switch_display(Desktop& desktop, std::optional<screen::ScreenCapture>& slot,
                                         std::uint32_t& current, std::uint32_t next,
                                         std::shared_ptr<std::atomic<bool>> keyframe,
                                         const screen::FrameSender& queue, std::uint32_t bitrate);

// Moves each picture to the track as one sample; ends at the first picture after the stop flag is set, or
// once every sending end is gone and the queue is drained. Failed writes (a viewer that accepted no H.264)
// are ignored.
runtime::Task<void> send_video(screen::FrameReceiver pictures, StopFlag stop, std::shared_ptr<VideoOut> video);

// Resets the idle timers every kKeepAwakePeriod until the stop flag is set; the keeper is let go (and
// with it the screen-saver suspension) when the task ends or is aborted.
runtime::Task<void> keep_awake(StopFlag stop, std::unique_ptr<KeepAwake> keeper,
                               std::chrono::steady_clock::duration period = kKeepAwakePeriod);

}  // namespace dovra::remote_host
