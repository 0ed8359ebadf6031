// Our own X connections, the error trap and the wording of X failures.
#include "screen/x11/display.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace dovra::screen::x11 {

int trap_error(Display* display, XErrorEvent* event);

namespace {

// Xlib keeps one protocol-error handler and one I/O-error handler for the whole process. Ours are set
// once, remember what was there before, and hand every display that is not ours on to it, so a toolkit
// that set its handlers first keeps them for its own connection.
struct ProcessHandlers {
  XErrorHandler previous_error = nullptr;
  XIOErrorHandler previous_io = nullptr;
  std::mutex mutex;               // guards `ours`
  std::vector<Display*> ours;     // the connections opened by Connection::open
};

ProcessHandlers& handlers() {
  static ProcessHandlers instance;
  return instance;
}

bool is_ours(Display* display) {
  auto& h = handlers();
  std::lock_guard lock(h.mutex);
  return std::find(h.ours.begin(), h.ours.end(), display) != h.ours.end();
}

thread_local ErrorTrap* innermost_trap = nullptr;

int quiet_io_error(Display* display) {
  // For our connections the per-connection exit handler below marks the loss; returning lets the caller
  // of the failed Xlib call go on.
  if (!is_ours(display) && handlers().previous_io != nullptr) {
    return handlers().previous_io(display);
  }
  return 0;
}

void mark_lost(Display*, void* state) {
  static_cast<std::atomic<bool>*>(state)->store(true);
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& h = handlers();
    h.previous_error = XSetErrorHandler(trap_error);
    h.previous_io = XSetIOErrorHandler(quiet_io_error);
  });
}

}  // namespace

int trap_error(Display* display, XErrorEvent* event) {
  for (ErrorTrap* trap = innermost_trap; trap != nullptr; trap = trap->outer_) {
    if (trap->display_ == display) {
      if (!trap->failure_) {
        trap->failure_ = XFailure{event->error_code, event->request_code, event->minor_code};
      }
      return 0;
    }
  }
  if (handlers().previous_error != nullptr) {
    return handlers().previous_error(display, event);
  }
  return 0;
}

Connection::State::~State() {
  if (display == nullptr) {
    return;
  }
  {
    auto& h = handlers();
    std::lock_guard lock(h.mutex);
    std::erase(h.ours, display);
  }
  XCloseDisplay(display);
}

Result<Connection, std::string> Connection::open(std::string_view operation) {
  install_handlers();
  auto state = std::make_unique<State>();
  state->display = XOpenDisplay(nullptr);
  if (state->display == nullptr) {
    const char* name = std::getenv("DISPLAY");
    std::string description = "cannot open display \"";
    description += name != nullptr ? name : "";
    description += "\"";
    return fail(platform_error_text(operation, description, 0));
  }
  {
    auto& h = handlers();
    std::lock_guard lock(h.mutex);
    h.ours.push_back(state->display);
  }
  XSetIOErrorExitHandler(state->display, mark_lost, &state->lost);
  return Connection(std::move(state));
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), outer_(innermost_trap) {
  install_handlers();
  innermost_trap = this;
}

ErrorTrap::~ErrorTrap() { innermost_trap = outer_; }

std::optional<XFailure> ErrorTrap::check() {
  XSync(display_, False);
  return failure_;
}

std::string platform_error_text(std::string_view operation, std::string_view description,
                                std::uint32_t code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  std::string text(operation);
  text += " (";
  std::string_view trimmed = description;
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\n' ||
                              trimmed.back() == '\r' || trimmed.back() == '\t')) {
    trimmed.remove_suffix(1);
  }
  if (!trimmed.empty()) {
    text += trimmed;
    text += " (";
    text += hex;
    text += ")";
  } else {
    text += hex;
  }
  text += ")";
  return text;
}

std::string x11_error_text(Display* display, std::string_view operation, const XFailure& failure) {
  char description[256] = {};
  XGetErrorText(display, failure.error_code, description, sizeof description);
  return platform_error_text(operation, description, failure.error_code);
}

std::string errno_text(std::string_view operation, int error_number) {
  char buffer[256] = {};
  // The GNU strerror_r: thread-safe, and it returns the text rather than filling the buffer.
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  return platform_error_text(operation, description, static_cast<std::uint32_t>(error_number));
}

}  // namespace dovra::screen::x11
