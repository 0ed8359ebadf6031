// dovra-capture-bench: runs the real capture thread on the current X display at the session's settings
// (at most 1920 x 1080, 30 pictures per second, 4 Mbit/s) and prints pictures per second, the capture
// thread's processor time per picture and the stream's bitrate; --motion repaints the whole screen with a
// moving picture every frame, --out writes the Annex B stream.
//
//   dovra-capture-bench --seconds N [--screen ID] [--out FILE.h264] [--motion]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "screen/capture.hpp"
#include "screen/screens.hpp"

// After the project's headers: Xlib's macros must not reach them.
#include <X11/Xlib.h>

namespace {

using namespace dovra::screen;
using Clock = std::chrono::steady_clock;

// The session's capture settings.
constexpr std::uint64_t kMaxWidth = 1920;
constexpr std::uint64_t kMaxHeight = 1080;
constexpr std::uint32_t kFrameRate = 30;
constexpr std::uint32_t kBitrate = 4'000'000;
// The painter draws faster than the capture reads, so every picture the capture takes is a new one.
constexpr auto kPaintInterval = std::chrono::microseconds(1'000'000 / 60);
// How often the queue is looked at for the next access unit.
constexpr auto kPollPause = std::chrono::milliseconds(5);
// How far past the screen the painter's picture reaches, so it can slide by that much.
constexpr int kSlide = 256;

struct Options {
  double seconds = 10;
  std::optional<std::uint32_t> screen;
  std::string out;
  bool motion = false;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--seconds" && has_value) {
      options.seconds = std::atof(argv[++i]);
    } else if (arg == "--screen" && has_value) {
      options.screen = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--out" && has_value) {
      options.out = argv[++i];
    } else if (arg == "--motion") {
      options.motion = true;
    } else {
      return std::nullopt;
    }
  }
  if (!(options.seconds > 0)) {
    return std::nullopt;
  }
  return options;
}

// Paints a detailed picture (soft colour fields under a grid of small text-like marks) into a pixmap
// once, then slides it across the whole root window every frame from a connection of its own.
class Painter {
 public:
  Painter() : thread_([this] { run(); }) {}
  ~Painter() {
    stop_.store(true);
    thread_.join();
  }

 private:
  void run() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
      return;
    }
    const Window root = DefaultRootWindow(display);
    const int screen = DefaultScreen(display);
    const int width = DisplayWidth(display, screen);
    const int height = DisplayHeight(display, screen);
    const Pixmap picture = XCreatePixmap(display, root, static_cast<unsigned>(width + kSlide),
                                         static_cast<unsigned>(height + kSlide),
                                         static_cast<unsigned>(DefaultDepth(display, screen)));
    GC gc = XCreateGC(display, picture, 0, nullptr);
    draw(display, picture, gc, width + kSlide, height + kSlide);
    auto next = Clock::now();
    for (int frame = 0; !stop_.load(); ++frame) {
      const double phase = frame * 0.05;
      const int x = static_cast<int>((std::sin(phase) + 1) * kSlide / 2);
      const int y = static_cast<int>((std::cos(phase * 0.7) + 1) * kSlide / 2);
      XCopyArea(display, picture, root, gc, x, y, static_cast<unsigned>(width),
                static_cast<unsigned>(height), 0, 0);
      XSync(display, False);
      next += kPaintInterval;
      std::this_thread::sleep_until(next);
    }
    XFreeGC(display, gc);
    XFreePixmap(display, picture);
    XCloseDisplay(display);
  }

  static void draw(Display* display, Pixmap picture, GC gc, int width, int height) {
    constexpr int kField = 64;
    for (int y = 0; y < height; y += kField) {
      for (int x = 0; x < width; x += kField) {
        const auto r = static_cast<unsigned long>(128 + 100 * std::sin(x / 300.0));
        const auto g = static_cast<unsigned long>(128 + 100 * std::sin(y / 200.0 + 1));
        const auto b = static_cast<unsigned long>((x * 7 + y * 3) / 16 % 256);
        XSetForeground(display, gc, (r << 16) | (g << 8) | b);
        XFillRectangle(display, picture, gc, x, y, kField, kField);
      }
    }
    // Marks the size of letters, in rows like lines of text, on a third of the places: about what a page of
    // text shows. Much denser text sliding across the whole screen is more than 4 Mbit/s can carry, and
    // the encoder then skips most pictures.
    unsigned seed = 12345;
    for (int y = 4; y < height; y += 18) {
      for (int x = 4; x < width; x += 9) {
        seed = seed * 1103515245u + 12345u;
        if ((seed >> 16) % 3 != 0) {
          continue;
        }
        XSetForeground(display, gc, (seed >> 8) & 1 ? 0x101010 : 0xF0F0F0);
        XFillRectangle(display, picture, gc, x, y, 2 + (seed >> 20) % 5, 6 + (seed >> 24) % 6);
      }
    }
    XSync(display, False);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Snapshot {
  Clock::time_point when;
  std::uint64_t pictures;
  std::uint64_t capture_cpu_ns;
  std::uint64_t encode_cpu_ns;
  double process_cpu;
};

Snapshot snapshot(const ScreenCapture& capture) {
  const CaptureShared& shared = capture.shared();
  return {Clock::now(), shared.pictures.load(), shared.capture_cpu_ns.load(),
          shared.encode_cpu_ns.load(), process_cpu_seconds()};
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: dovra-capture-bench --seconds N [--screen ID] [--out FILE.h264] [--motion]\n");
    return 2;
  }
  std::optional<Painter> painter;
  if (options->motion) {
    painter.emplace();
  }
  auto [sink, frames] = make_frame_queue();
  auto capture = start_capture(options->screen, kMaxWidth, kMaxHeight, kFrameRate, kBitrate,
                               sink.keyframe, sink);
  if (!capture) {
    std::fprintf(stderr, "dovra-capture-bench: %s\n", capture.error().c_str());
    return 1;
  }
  std::ofstream out;
  if (!options->out.empty()) {
    out.open(options->out, std::ios::binary);
  }
  // The measurement starts with the first picture, after the set-up.
  std::optional<Snapshot> first;
  std::uint64_t bytes = 0;
  std::uint64_t units = 0;
  const auto until = Clock::now() + std::chrono::duration<double>(options->seconds + 1);
  while (Clock::now() < until) {
    auto unit = frames.try_recv();
    if (!unit) {
      // A look every few milliseconds costs next to nothing beside 30 encoded pictures a second.
      std::this_thread::sleep_for(kPollPause);
      continue;
    }
    if (!first) {
      first = snapshot(*capture);
    } else {
      bytes += unit->size();
      ++units;
    }
    if (out.is_open()) {
      out.write(reinterpret_cast<const char*>(unit->data()), static_cast<std::streamsize>(unit->size()));
    }
    if (first && Clock::now() - first->when >= std::chrono::duration<double>(options->seconds)) {
      break;
    }
  }
  if (!first) {
    std::fprintf(stderr, "dovra-capture-bench: no picture arrived\n");
    return 1;
  }
  const Snapshot last = snapshot(*capture);
  const double seconds = std::chrono::duration<double>(last.when - first->when).count();
  const double pictures = static_cast<double>(last.pictures - first->pictures);
  const double per = std::max(pictures, 1.0);
  const double capture_ms = static_cast<double>(last.capture_cpu_ns - first->capture_cpu_ns) / 1e6 / per;
  const double encode_ms = static_cast<double>(last.encode_cpu_ns - first->encode_cpu_ns) / 1e6 / per;
  std::printf("screen %llu x %llu, %u pictures/s asked, %.1f Mbit/s asked, %s, %.1f s\n",
              static_cast<unsigned long long>(capture->width()),
              static_cast<unsigned long long>(capture->height()), kFrameRate, kBitrate / 1e6,
              options->motion ? "full-screen motion" : "screen as it is", seconds);
  std::printf("pictures per second:        %.1f encoded, %.1f sent (the encoder may skip pictures)\n",
              pictures / seconds, static_cast<double>(units) / seconds);
  std::printf("CPU time per picture:       %.2f ms capture + conversion, %.2f ms encoding\n", capture_ms,
              encode_ms);
  std::printf("capture thread CPU load:    %.0f%% of one core (whole process %.0f%%)\n",
              (capture_ms + encode_ms) * pictures / seconds / 10.0,
              (last.process_cpu - first->process_cpu) / seconds * 100.0);
  std::printf("stream bitrate:             %.2f Mbit/s\n", static_cast<double>(bytes) * 8 / seconds / 1e6);
  return 0;
}
