// Capture start and switch, the video sender and keep-awake.
#include "remote-host/video.hpp"

#include <algorithm>

namespace dovra::remote_host {

std::uint32_t session_bitrate(std::uint8_t level, bool relay) {
  constexpr std::uint32_t kRates[] = {1'500'000, 4'000'000, 8'000'000};
  const std::uint32_t rate = kRates[std::min<std::uint8_t>(level, 2)];
  return relay ? std::min(rate, kRelayBitrateCap) : rate;
}

Result<SessionCapture, std::string> capture_display(Desktop& desktop, std::optional<std::uint32_t> screen,
                                                    std::shared_ptr<std::atomic<bool>> keyframe,
                                                    const screen::FrameSender& queue, std::uint32_t bitrate) {
  screen::FrameSink sink{queue, keyframe};
  auto started = desktop.start_capture(screen, kMaxCaptureWidth, kMaxCaptureHeight, kCaptureFrameRate, bitrate,
                                       std::move(keyframe), std::move(sink));
  if (!started) return fail(started.error());
  std::uint32_t id = 0;
  if (screen) {
    id = *screen;
  } else if (auto listed = desktop.list_screens(); listed && !listed->empty()) {
    id = listed->front().id;
  }
  return SessionCapture{std::move(*started), id};
}

Result<void, std::string> switch_display(Desktop& desktop, std::optional<screen::ScreenCapture>& slot,
                                         std::uint32_t& current, std::uint32_t next,
                                         std::shared_ptr<std::atomic<bool>> keyframe,
                                         const screen::FrameSender& queue, std::uint32_t bitrate) {
  slot.reset();
  auto started = capture_display(desktop, next, keyframe, queue, bitrate);
  if (!started) started = capture_display(desktop, current, std::move(keyframe), queue, bitrate);
  if (!started) return fail(started.error());
  slot.emplace(std::move(started->capture));
  current = started->screen;
  return {};
}

runtime::Task<void> send_video(screen::FrameReceiver pictures, StopFlag stop, std::shared_ptr<VideoOut> video) {
  while (auto picture = co_await pictures.recv()) {
    if (stop->load()) co_return;
    auto written = co_await video->write(*picture, kSampleDuration);
    (void)written;
  }
}

runtime::Task<void> keep_awake(StopFlag stop, std::unique_ptr<KeepAwake> keeper,
                               std::chrono::steady_clock::duration period) {
  while (!stop->load()) {
    keeper->reset_idle();
    co_await runtime::sleep_for(period);
  }
}

}  // namespace dovra::remote_host
