// dovra-meeting-point: a local meeting point on the loopback address for tests and the run command.
// `dovra-meeting-point [--port N] [--web DIR]`; port 0 (the default) picks a free one; --web also serves
// the test viewer page built into DIR on the same origin as the API. The first line on standard
// output is "listening on http://127.0.0.1:PORT"; every request is logged on standard error.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <pthread.h>

#include <httplib.h>

#include "routes.hpp"
#include "web.hpp"

namespace {

// The server only ever listens on loopback: it is a test double, not a service for other machines.
constexpr const char* kListenAddress = "127.0.0.1";
// Each waiting inbox poll holds a worker for up to 30 s; this serves a few hosts and viewers at once.
constexpr std::size_t kWorkerThreads = 32;

int usage() {
  std::fputs("usage: dovra-meeting-point [--port N] [--web DIR]\n", stderr);
  return 2;
}

bool parse_port(const char* text, int& port) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) {
    return false;
  }
  port = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string web_folder;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc && parse_port(argv[i + 1], port)) {
      ++i;
    } else if (std::strcmp(argv[i], "--web") == 0 && i + 1 < argc) {
      web_folder = argv[++i];
    } else {
      return usage();
    }
  }

  // SIGINT and SIGTERM are taken by one thread with sigwait, so stopping runs as ordinary code; the mask is
  // set before any thread starts so that every thread inherits it.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  dovra::meeting_point::Service service;
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  dovra::meeting_point::install_routes(server, service);
  if (!web_folder.empty() && !dovra::meeting_point::install_web_page(server, web_folder)) {
    std::fprintf(stderr, "dovra-meeting-point: no folder %s to serve\n", web_folder.c_str());
    return 2;
  }

  if (port == 0) {
    port = server.bind_to_any_port(kListenAddress);
  } else if (!server.bind_to_port(kListenAddress, port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "dovra-meeting-point: cannot listen on %s: %s\n", kListenAddress, std::strerror(errno));
    return 1;
  }
  std::printf("listening on http://%s:%d\n", kListenAddress, port);
  std::fflush(stdout);

  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    service.registry.shut_down();
    server.stop();
  });
  bool clean = server.listen_after_bind();
  if (!clean) {
    // listen ended by itself: wake the signal thread so that it can be joined.
    pthread_kill(stopper.native_handle(), SIGTERM);
  }
  stopper.join();
  return clean ? 0 : 1;
}
