// A program run as a child process for the end-to-end tests: its standard input as a pipe, its standard
// output and error read line by line on their own threads, every wait bounded by a deadline, and the
// child killed when the test lets go of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace dovra::e2e {

using Clock = std::chrono::steady_clock;

// Every line one stream of a child has written so far, with the time each arrived, and a read position
// for taking them in order.
class LineLog {
 public:
  struct Line {
    Clock::time_point at;
    std::string text;
  };

  // The next unread line that satisfies `match`; the lines before it are passed over. Waits for it until
  // `deadline`; nullopt when the deadline passes or the stream ends first.
  std::optional<Line> next(const std::function<bool(std::string_view)>& match, Clock::time_point deadline);
  std::optional<Line> next(Clock::time_point deadline) {
    return next([](std::string_view) { return true; }, deadline);
  }
  // The index of the first line at or after `from`, read or not, that satisfies `match`, waiting for it
  // until `deadline`; the read position does not move.
  std::optional<std::size_t> find(const std::function<bool(std::string_view)>& match, Clock::time_point deadline,
                                  std::size_t from = 0);
  std::vector<Line> lines() const;

  void append(std::string text);
  void close();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
  std::size_t read_ = 0;
  bool closed_ = false;
};

struct Command {
  std::string program;
  std::vector<std::string> args;
  // Set in the child's environment in addition to the test's own.
  std::vector<std::pair<std::string, std::string>> env;
};

class ChildProcess {
 public:
  // Starts the program; a failure to start is reported by ok() and the text of error().
  explicit ChildProcess(const Command& command);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the child if it still runs and waits for it.
  ~ChildProcess();

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }

  bool write_line(std::string_view line);
  void close_input();
  LineLog& out() { return out_; }
  LineLog& err() { return err_; }
  const LineLog& err() const { return err_; }

  void send_signal(int signal);
  // The exit status (or 128 + the signal that ended it) once the child has ended and everything it wrote
  // has been read; nullopt at the deadline.
  std::optional<int> wait_exit(Clock::time_point deadline);

 private:
  void read_lines(int fd, LineLog& log);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int input_ = -1;
  std::optional<int> status_;
  std::string error_;
  LineLog out_;
  LineLog err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// A deadline this far from now.
inline Clock::time_point after(std::chrono::milliseconds span) { return Clock::now() + span; }

}  // namespace dovra::e2e
