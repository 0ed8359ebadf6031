// Test support: a private Xvfb for one test, on a display number the server picks itself, and a small X
// client that draws on it, defines monitors and reads back pointer and input events.
#pragma once

// GoogleTest first: Xlib's macros (None, Bool, Status) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "support/wait.hpp"

namespace dovra::screen::testing {

// Starts `Xvfb -displayfd` with one screen of width x height x 24 and points DISPLAY at it; stops it on
// destruction. A server that does not come up within the deadline fails the test.
class Xvfb {
 public:
  Xvfb(int width, int height) { start(width, height, {}); }

  // A server on a display number of its own, far above the lowest free ones that `-displayfd` servers of
  // parallel tests take: once this one is stopped, nothing else answers at its name. A taken number is
  // skipped.
  static Xvfb apart(int width, int height) {
    constexpr int kFirst = 2000;
    constexpr int kSpread = 60000;
    const int base = kFirst + static_cast<int>(getpid()) % kSpread;
    for (int step = 0; step < 16; ++step) {
      Xvfb server(width, height, base + step * 7);
      if (server.running()) {
        return server;
      }
    }
    ADD_FAILURE() << "no free display number for Xvfb";
    return Xvfb(width, height, -1);
  }

  Xvfb(Xvfb&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), name_(std::exchange(other.name_, {})) {}
  Xvfb& operator=(Xvfb&&) = delete;
  ~Xvfb() { stop(); }

  // Ends the server now, as a crash or a logout would.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return pid_ > 0 && !name_.empty(); }
  const std::string& name() const { return name_; }

 private:
  // number < 0: no server at all (what apart gives when every number was taken).
  Xvfb(int width, int height, int number) {
    if (number >= 0) {
      start(width, height, ":" + std::to_string(number));
    }
  }

  // With an empty name the server picks the lowest free number itself; with one it takes that name or
  // exits, which closes the pipe before a number arrives.
  void start(int width, int height, const std::string& wanted) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
      ADD_FAILURE() << "no pipe for Xvfb";
      return;
    }
    const std::string fd = std::to_string(pipe_fds[1]);
    const std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid_ = fork();
    if (pid_ == 0) {
      close(pipe_fds[0]);
      const int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
      // -noreset keeps monitors a test defined after its last client left.
      std::vector<const char*> args{"Xvfb"};
      if (!wanted.empty()) {
        args.push_back(wanted.c_str());
      }
      for (const char* arg : {"-displayfd", fd.c_str(), "-screen", "0", geometry.c_str(), "-nolisten",
                              "tcp", "-noreset"}) {
        args.push_back(arg);
      }
      args.push_back(nullptr);
      execvp("Xvfb", const_cast<char* const*>(args.data()));
      _exit(127);
    }
    close(pipe_fds[1]);
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd ready{pipe_fds[0], POLLIN, 0};
      if (poll(&ready, 1, 100) > 0) {
        char buffer[16];
        const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) {
          break;
        }
        number.append(buffer, static_cast<std::size_t>(n));
      }
    }
    close(pipe_fds[0]);
    if (pid_ < 0 || number.find('\n') == std::string::npos) {
      if (pid_ > 0) {
        stop();
      }
      if (wanted.empty()) {
        ADD_FAILURE() << "Xvfb did not start";
      }
      return;
    }
    name_ = ":" + number.substr(0, number.find('\n'));
    setenv("DISPLAY", name_.c_str(), 1);
  }

  int pid_ = -1;
  std::string name_;
};

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
};

struct MonitorSpec {
  std::string name;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A test's own connection to the Xvfb named by DISPLAY.
class XClient {
 public:
  XClient() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) {
      ADD_FAILURE() << "cannot open the test display";
      std::abort();
    }
  }
  ~XClient() { XCloseDisplay(display_); }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }

  // Paints a rectangle of the root window and waits until the server has done it.
  void fill(int x, int y, int width, int height, Rgb color) {
    GC gc = XCreateGC(display_, root(), 0, nullptr);
    XSetForeground(display_, gc,
                   (static_cast<unsigned long>(color.r) << 16) |
                       (static_cast<unsigned long>(color.g) << 8) | color.b);
    XFillRectangle(display_, root(), gc, x, y, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
    XFreeGC(display_, gc);
    XSync(display_, False);
  }
  // White, red, blue and black quadrants (clockwise from the top left: white, red, black, blue) over a
  // width x height screen, with the pointer parked in the black one's far corner.
  void paint_quadrants(int width, int height) {
    fill(0, 0, width / 2, height / 2, {255, 255, 255});
    fill(width / 2, 0, width / 2, height / 2, {255, 0, 0});
    fill(0, height / 2, width / 2, height / 2, {0, 0, 255});
    fill(width / 2, height / 2, width / 2, height / 2, {0, 0, 0});
    warp_pointer(width - 5, height - 5);
  }
  // Replaces every monitor the server knows with these (the first takes over the real output).
  void set_monitors(const std::vector<MonitorSpec>& monitors) {
    int count = 0;
    XRRMonitorInfo* old = XRRGetMonitors(display_, root(), False, &count);
    for (int i = 0; i < count; ++i) {
      if (!old[i].automatic) {
        XRRDeleteMonitor(display_, root(), old[i].name);
      }
    }
    XRRFreeMonitors(old);
    XRRScreenResources* resources = XRRGetScreenResources(display_, root());
    bool first = true;
    for (const auto& spec : monitors) {
      XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, first ? 1 : 0);
      monitor->name = XInternAtom(display_, spec.name.c_str(), False);
      monitor->x = spec.x;
      monitor->y = spec.y;
      monitor->width = spec.width;
      monitor->height = spec.height;
      monitor->mwidth = spec.width / 4;
      monitor->mheight = spec.height / 4;
      if (first) {
        monitor->outputs[0] = resources->outputs[0];
      }
      XRRSetMonitor(display_, root(), monitor);
      XRRFreeMonitors(monitor);
      first = false;
    }
    XRRFreeScreenResources(resources);
    XSync(display_, False);
  }
  void warp_pointer(int x, int y) {
    XWarpPointer(display_, None, root(), 0, 0, 0, 0, x, y);
    XSync(display_, False);
  }
  struct Point {
    int x = 0;
    int y = 0;
    friend bool operator==(const Point&, const Point&) = default;
  };
  Point pointer() { return query_pointer().first; }
  // The mouse buttons the server holds down, as Button1Mask to Button3Mask.
  unsigned buttons() { return query_pointer().second & (Button1Mask | Button2Mask | Button3Mask); }

 private:
  std::pair<Point, unsigned> query_pointer() {
    Window root_return = None;
    Window child = None;
    Point point;
    int window_x = 0;
    int window_y = 0;
    unsigned int mask = 0;
    XQueryPointer(display_, root(), &root_return, &child, &point.x, &point.y, &window_x, &window_y,
                  &mask);
    return {point, mask};
  }

  Display* display_ = nullptr;
};

using dovra::test::wait_until;

}  // namespace dovra::screen::testing
