// Our own connections to the X server: opening one, catching the protocol errors of the requests made on
// it, noticing when the server went away, and wording X failures as the screen component's error texts.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sync-proto/result.hpp"

namespace dovra::screen::x11 {

// One connection to the display named by $DISPLAY. Unlike a bare Display, a lost server does not end the
// process: the connection is marked lost and every later call on it fails quietly, so the owner can drop
// it and open a new one.
class Connection {
 public:
  // Opens the connection; a refusal is worded with `operation` ("... (cannot open display ":7")").
  static Result<Connection, std::string> open(std::string_view operation);

  Display* get() const { return state_->display; }
  Window root() const { return DefaultRootWindow(state_->display); }
  bool lost() const { return state_->lost.load(); }

 private:
  struct State {
    Display* display = nullptr;
    std::atomic<bool> lost{false};
    ~State();
  };
  explicit Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
  // The lost-connection handler keeps the address of the state, so it lives on the heap.
  std::unique_ptr<State> state_;
};

// What the server said about a failed request.
struct XFailure {
  std::uint8_t error_code = 0;
  std::uint8_t request_code = 0;
  std::uint8_t minor_code = 0;
};

// While an ErrorTrap lives, the protocol errors of requests made on its display by this thread are
// recorded in it instead of going to the process-wide Xlib handler (whose default ends the process).
// Traps nest; the innermost one gets the errors.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits until the server has handled every request sent so far and gives the first error it reported
  // since the trap was set, if any.
  std::optional<XFailure> check();
  // The first error seen so far, without a round trip to the server.
  const std::optional<XFailure>& seen() const { return failure_; }

 private:
  friend int trap_error(Display*, XErrorEvent*);
  Display* display_;
  ErrorTrap* outer_;
  std::optional<XFailure> failure_;
};

// The error text of a failed platform call: the operation's own text, a blank, and in parentheses the
// platform's description followed by its code as (0x%08X), or the code alone when there is no description.
std::string platform_error_text(std::string_view operation, std::string_view description,
                                std::uint32_t code);
// The same for an X protocol error, described by the server's error name.
std::string x11_error_text(Display* display, std::string_view operation, const XFailure& failure);
// The same for a failed system call, described by errno.
std::string errno_text(std::string_view operation, int error_number);

}  // namespace dovra::screen::x11
