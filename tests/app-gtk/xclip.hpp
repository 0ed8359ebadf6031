// Test support: xclip, an independent clipboard client, on the test's display. An owner copies bytes
// under one format and serves them, in the foreground, until another owner takes the clipboard or the
// test ends it (by its process id); a paste reads one format.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace dovra::test {

using ClipBytes = std::vector<std::uint8_t>;

class XclipOwner {
 public:
  XclipOwner(const std::string& format, const ClipBytes& bytes) {
    int input[2];
    if (pipe(input) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(input[0], STDIN_FILENO);
      close(input[0]);
      close(input[1]);
      // It reports every request it serves; the test does not need to hear it.
      const int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
      execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", "-t", format.c_str(), "-i",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(input[0]);
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = write(input[1], bytes.data() + written, bytes.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    close(input[1]);
  }
  ~XclipOwner() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  XclipOwner(const XclipOwner&) = delete;
  XclipOwner& operator=(const XclipOwner&) = delete;

 private:
  pid_t pid_ = -1;
};

// What `xclip -o -t format` prints; none when it fails.
inline std::optional<ClipBytes> xclip_paste(const std::string& format) {
  const std::string command = "xclip -selection clipboard -o -t '" + format + "' 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  ClipBytes bytes;
  std::uint8_t buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  if (pclose(pipe) != 0) return std::nullopt;
  return bytes;
}

}  // namespace dovra::test
