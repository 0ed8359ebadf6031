// dovra-e2e-xprobe: the end-to-end tests' own X client on their private Xvfb. It paints known pictures,
// defines monitors, reads the pointer back and records the button and key events the root window gets,
// driven by one command per line on standard input with one JSON line of reply each.
#include "screen/x11/xvfb.hpp"

#include <X11/Xutil.h>

#include <cstdio>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace dovra::e2e {
namespace {

using screen::testing::MonitorSpec;
using screen::testing::XClient;

// The moving picture is redrawn this often: as often as the capture takes pictures, so every one differs.
constexpr int kNoiseIntervalMs = 33;
constexpr long kInputMask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;

class Probe {
 public:
  // One command line; returns its JSON reply.
  std::string run(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "quadrants") {
      int width = 0;
      int height = 0;
      in >> width >> height;
      client_.paint_quadrants(width, height);
    } else if (command == "fill") {
      int x = 0, y = 0, width = 0, height = 0, r = 0, g = 0, b = 0;
      in >> x >> y >> width >> height >> r >> g >> b;
      client_.fill(x, y, width, height,
                   {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)});
    } else if (command == "monitors") {
      std::vector<MonitorSpec> monitors;
      MonitorSpec spec;
      while (in >> spec.name >> spec.x >> spec.y >> spec.width >> spec.height) monitors.push_back(spec);
      client_.set_monitors(monitors);
    } else if (command == "warp") {
      int x = 0;
      int y = 0;
      in >> x >> y;
      client_.warp_pointer(x, y);
    } else if (command == "pointer") {
      const auto point = client_.pointer();
      return "{\"x\":" + std::to_string(point.x) + ",\"y\":" + std::to_string(point.y) + "}";
    } else if (command == "watch") {
      // Nothing else runs on this server, so the root window takes the focus and every input event.
      XSelectInput(client_.display(), client_.root(), kInputMask);
      XSetInputFocus(client_.display(), client_.root(), RevertToPointerRoot, CurrentTime);
      XSync(client_.display(), False);
    } else if (command == "events") {
      return drain_events();
    } else if (command == "noise") {
      in >> noise_width_ >> noise_height_;
    } else {
      return "{\"error\":\"unknown command\"}";
    }
    return "{\"ok\":true}";
  }

  int connection() const { return ConnectionNumber(client_.display()); }
  bool noisy() const { return noise_width_ > 0 && noise_height_ > 0; }

  // A fresh picture of random pixels over the noise area: it does not compress, so the encoder works at
  // its full bitrate whatever that is.
  void paint_noise() {
    Display* display = client_.display();
    const auto width = static_cast<unsigned>(noise_width_);
    const auto height = static_cast<unsigned>(noise_height_);
    pixels_.resize(std::size_t{width} * height);
    for (auto& pixel : pixels_) pixel = static_cast<std::uint32_t>(random_());
    XImage* image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels_.data()), width, height, 32, 0);
    GC gc = XCreateGC(display, client_.root(), 0, nullptr);
    XPutImage(display, client_.root(), gc, image, 0, 0, 0, 0, width, height);
    XFreeGC(display, gc);
    image->data = nullptr;  // the pixels stay ours
    XDestroyImage(image);
    XSync(display, False);
  }

 private:
  std::string drain_events() {
    Display* display = client_.display();
    XSync(display, False);
    std::string list;
    XEvent event;
    while (XCheckWindowEvent(display, client_.root(), kInputMask, &event) == True) {
      if (!list.empty()) list += ",";
      if (event.type == ButtonPress || event.type == ButtonRelease) {
        list += "{\"type\":\"button\",\"down\":" + std::string(event.type == ButtonPress ? "true" : "false") +
                ",\"button\":" + std::to_string(event.xbutton.button) + ",\"x\":" +
                std::to_string(event.xbutton.x_root) + ",\"y\":" + std::to_string(event.xbutton.y_root) + "}";
      } else {
        list += "{\"type\":\"key\",\"down\":" + std::string(event.type == KeyPress ? "true" : "false") +
                ",\"keycode\":" + std::to_string(event.xkey.keycode) + "}";
      }
    }
    return "{\"events\":[" + list + "]}";
  }

  XClient client_;
  int noise_width_ = 0;
  int noise_height_ = 0;
  std::vector<std::uint32_t> pixels_;
  std::mt19937 random_{7};
};

int run() {
  Probe probe;
  std::puts("{\"ready\":true}");
  std::fflush(stdout);
  std::string line;
  for (;;) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&input, 1, probe.noisy() ? kNoiseIntervalMs : -1);
    if (ready < 0) return 1;
    if (ready == 0) {
      probe.paint_noise();
      continue;
    }
    if (!std::getline(std::cin, line)) return 0;
    std::puts(probe.run(line).c_str());
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace dovra::e2e

int main() { return dovra::e2e::run(); }
