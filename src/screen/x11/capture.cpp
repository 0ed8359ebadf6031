// The capture of an X11 screen: the screen picked by id, and the capture thread opening its grabber.
#include "screen/capture.hpp"

#include "screen/x11/grabber.hpp"
#include "screen/x11/screens.hpp"

namespace dovra::screen {

Result<ScreenCapture, std::string> start_capture(std::optional<std::uint32_t> screen,
                                                 std::uint64_t max_width, std::uint64_t max_height,
                                                 std::uint32_t frame_rate, std::uint32_t bitrate,
                                                 std::shared_ptr<std::atomic<bool>> keyframe,
                                                 FrameSink sink) {
  auto output = x11::find_screen(screen);
  if (!output) {
    return fail(output.error());
  }
  OpenGrabber open = [output = std::move(*output), max_width,
                      max_height]() -> Result<std::unique_ptr<Grabber>, std::string> {
    auto grabber = x11::Grabber::open(output, max_width, max_height);
    if (!grabber) {
      return fail(grabber.error());
    }
    return std::unique_ptr<Grabber>(std::move(*grabber));
  };
  return start_capture(std::move(open), frame_rate, bitrate, std::move(keyframe), std::move(sink));
}

}  // namespace dovra::screen
