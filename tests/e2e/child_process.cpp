// Child processes of the end-to-end tests: spawning with pipes, line readers, bounded waits.
#include "e2e/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace dovra::e2e {

std::optional<LineLog::Line> LineLog::next(const std::function<bool(std::string_view)>& match,
                                           Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (read_ < lines_.size()) {
      const Line& line = lines_[read_++];
      if (match(line.text)) {
        return line;
      }
    }
    if (closed_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look: the line may have come with the wake-up that raced the deadline.
      if (read_ == lines_.size()) {
        return std::nullopt;
      }
    }
  }
}

std::optional<std::size_t> LineLog::find(const std::function<bool(std::string_view)>& match,
                                         Clock::time_point deadline, std::size_t from) {
  std::unique_lock lock(mutex_);
  for (std::size_t at = from;; ++at) {
    while (at >= lines_.size()) {
      if (closed_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (at >= lines_.size()) return std::nullopt;
      }
    }
    if (match(lines_[at].text)) return at;
  }
}

std::vector<LineLog::Line> LineLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void LineLog::append(std::string text) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back({Clock::now(), std::move(text)});
  }
  changed_.notify_all();
}

void LineLog::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

ChildProcess::ChildProcess(const Command& command) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> args{command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : command.env) {
      replaced = replaced || (text.starts_with(name) && text.size() > name.size() && text[name.size()] == '=');
    }
    if (!replaced) {
      env.emplace_back(text);
    }
  }
  for (const auto& [name, value] : command.env) {
    env.push_back(name + "=" + value);
  }
  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (std::string& text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
  };
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  int spawned = posix_spawn(&pid_, command.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    error_ = command.program + ": " + std::strerror(spawned);
    pid_ = -1;
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return;
  }
  // Through the system call: the C library's header of this release declares it without C linkage.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  input_ = in[1];
  out_reader_ = std::thread([this, fd = out[0]] { read_lines(fd, out_); });
  err_reader_ = std::thread([this, fd = err[0]] { read_lines(fd, err_); });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    wait_exit(after(std::chrono::seconds(10)));
  }
  close_input();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (pidfd_ >= 0) close(pidfd_);
}

void ChildProcess::read_lines(int fd, LineLog& log) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      log.append(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  if (!pending.empty()) log.append(pending);
  close(fd);
  log.close();
}

bool ChildProcess::write_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::size_t written = 0;
  while (input_ >= 0 && written < text.size()) {
    ssize_t n = write(input_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return written == text.size();
}

void ChildProcess::close_input() {
  if (input_ >= 0) {
    close(input_);
    input_ = -1;
  }
}

void ChildProcess::send_signal(int signal) {
  if (pid_ > 0 && !status_) kill(pid_, signal);
}

std::optional<int> ChildProcess::wait_exit(Clock::time_point deadline) {
  while (pid_ > 0 && !status_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{pidfd_, POLLIN, 0};
    if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) == 0) {
      return std::nullopt;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Its pipes are closed now; once the readers have taken the rest, the logs are complete.
      if (out_reader_.joinable()) out_reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
    }
  }
  return status_;
}

}  // namespace dovra::e2e
