// The meeting-point client's memory under a flood of the largest inbox replies it accepts: one entry that
// fills the 10 MiB body cap (skipped unopened by the entry bound), polled one after the other through the
// runtime's blocking pool as the host's listener polls. Each row runs in a fresh process against a scripted
// server in this one and prints resident memory at the start, its peak, and 10 s after the flood, beside
// what glibc says it holds then (in use, and freed but kept) and the blocks of 1 MiB or more allocated per
// reply (the copies of a body). Rows: glibc alone doing the body's allocations with no client code (the
// layer below), then the client; each with glibc's defaults and with the host programs' allocator setting.
// Usage: scripts/isolated build/debug/bench/dovra-inbox-memory-bench [flood seconds, default 20]
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remote/blocking.hpp"
#include "remote/scripted_server.hpp"
#include "remote/signal.hpp"
#include "runtime/allocator.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "sync-proto/crypto.hpp"

namespace {

// Blocks this large count as a copy of a body (the entry alone is ten times that).
constexpr std::size_t kLargeBlock = 1 << 20;
std::atomic<std::uint64_t> large_blocks{0};
std::atomic<std::uint64_t> large_bytes{0};

}  // namespace

// Counts the large blocks every std::string, vector and JSON value of the client asks for; freeing is
// glibc's own, which the default operator delete reaches.
void* operator new(std::size_t size) {
  if (size >= kLargeBlock) {
    large_blocks.fetch_add(1, std::memory_order_relaxed);
    large_bytes.fetch_add(size, std::memory_order_relaxed);
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

namespace dovra::bench {
namespace {

using Clock = std::chrono::steady_clock;

// After the flood the process waits this long, idle, before its memory is read again.
constexpr auto kSettle = std::chrono::seconds(10);
// What the body buffer receives from libcurl at a time on loopback.
constexpr std::size_t kPiece = 16 * 1024;

std::size_t max_body() { return remote::HttpSettings{}.max_body; }

// The largest reply the client accepts: one Base64 entry filling the body cap.
std::string flood_reply() {
  const std::string head = R"({"messages":[")";
  const std::string tail = R"("]})";
  return head + std::string(max_body() - head.size() - tail.size(), 'A') + tail;
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

std::string load_text() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// glibc alone: the allocations of one reply's body (grown piece by piece as libcurl hands it over, then
// read into a second block) with no client code around them.
std::size_t allocator_alone() {
  std::string body;
  for (std::size_t filled = 0; filled < max_body(); filled += kPiece) body.append(kPiece, 'A');
  std::string copy(body);
  return copy.size();
}

struct Row {
  std::uint64_t replies = 0;
  long start_kib = 0, peak_kib = 0, after_kib = 0;
  std::size_t in_use = 0, kept_free = 0;
  double cpu_ms = 0;  // user and system time of the whole process over the flood
  long faults = 0;    // pages first touched over the flood
};

double cpu_ms(const rusage& usage) {
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

Row run_row(bool client_code, std::uint16_t port, std::chrono::seconds flood) {
  dovra::runtime::Runtime rt;
  auto identity = sync_proto::generate_identity();
  if (!identity) std::exit(2);
  auto client = remote::MeetingPoint::create("http://127.0.0.1:" + std::to_string(port), std::move(*identity));
  if (!client) std::exit(2);
  auto meeting_point = *client;

  Row row;
  row.start_kib = status_kib("VmRSS:");
  large_blocks = 0;
  large_bytes = 0;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto end = Clock::now() + flood;
  while (Clock::now() < end) {
    if (client_code) {
      auto poll = [meeting_point] { return meeting_point->inbox(25); };
      auto polled = rt.block_on(remote::call_meeting_point(rt, std::move(poll)));
      if (!polled || !polled->empty()) std::exit(3);  // the one entry must be skipped, not fail the poll
    } else {
      auto outcome = rt.block_on(runtime::run_blocking(rt.blocking_pool(), allocator_alone));
      if (!outcome) std::exit(3);
    }
    ++row.replies;
  }
  row.peak_kib = status_kib("VmHWM:");
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  row.cpu_ms = cpu_ms(after) - cpu_ms(before);
  row.faults = after.ru_minflt - before.ru_minflt;
  std::this_thread::sleep_for(kSettle);
  row.after_kib = status_kib("VmRSS:");
  const struct mallinfo2 info = mallinfo2();
  row.in_use = info.uordblks + info.hblkhd;
  row.kept_free = info.fordblks;
  return row;
}

int child(const std::string& mode, bool setting, std::uint16_t port, std::chrono::seconds flood) {
  if (setting && !runtime::return_large_blocks_to_system()) return 2;
  const Row row = run_row(mode == "client", port, flood);
  std::printf("%llu %ld %ld %ld %zu %zu %llu %llu %.1f %ld\n", static_cast<unsigned long long>(row.replies),
              row.start_kib, row.peak_kib, row.after_kib, row.in_use, row.kept_free,
              static_cast<unsigned long long>(large_blocks.load()), static_cast<unsigned long long>(large_bytes.load()),
              row.cpu_ms, row.faults);
  return 0;
}

std::string run_child(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t n = 0;
  while (spawned == 0 && (n = read(out[0], buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  if (spawned == 0) waitpid(pid, &status, 0);
  return spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : std::string();
}

double mb(double kib) { return kib * 1024.0 / 1e6; }

int parent(const char* self, std::chrono::seconds flood) {
  const std::string reply = test::http_reply(200, flood_reply());
  test::ScriptedServer server([&reply](const test::CapturedRequest&) { return reply; });
  std::printf("inbox flood: replies of %zu bytes (the body cap) for %lld s each row, then %lld s idle; %u processors\n",
              max_body(), static_cast<long long>(flood.count()), static_cast<long long>(kSettle.count()),
              std::thread::hardware_concurrency());
  std::printf("%-32s %7s %8s %8s %8s %8s %8s %7s %7s %13s %8s %8s  %s\n", "row", "replies", "start MB", "peak MB",
              "+10s MB", "peak-st", "+10s-st", "in use", "kept", "blocks>=1MiB", "cpu ms", "faults", "load at start");
  std::printf("%-32s %7s %8s %8s %8s %8s %8s %7s %7s %13s %8s %8s\n", "", "", "", "", "", "", "", "MB", "MB",
              "/reply (MB)", "/reply", "/reply");
  struct Mode {
    const char* name;
    const char* mode;
    const char* setting;
  };
  const Mode modes[] = {
      {"glibc alone, its defaults", "alone", "default"},
      {"glibc alone, host setting", "alone", "host"},
      {"client, glibc defaults", "client", "default"},
      {"client, host setting", "client", "host"},
  };
  for (const auto& m : modes) {
    const std::string load = load_text();
    const std::string text = run_child({self, "--row", m.mode, m.setting, std::to_string(server.port()),
                                        std::to_string(flood.count())});
    std::istringstream in(text);
    // Read as doubles: they are only shown.
    double replies = 0, start = 0, peak = 0, after = 0, in_use = 0, kept = 0, blocks = 0, bytes = 0, cpu = 0, faults = 0;
    if (!(in >> replies >> start >> peak >> after >> in_use >> kept >> blocks >> bytes >> cpu >> faults) ||
        replies == 0) {
      std::printf("%-32s failed\n", m.name);
      continue;
    }
    std::printf("%-32s %7.0f %8.1f %8.1f %8.1f %8.1f %8.1f %7.1f %7.1f %5.1f (%5.1f) %8.1f %8.0f  %s\n", m.name,
                replies, mb(start), mb(peak), mb(after), mb(peak - start), mb(after - start), in_use / 1e6,
                kept / 1e6, blocks / replies, bytes / replies / 1e6, cpu / replies, faults / replies, load.c_str());
  }
  std::printf("load at the end: %s\n", load_text().c_str());
  return 0;
}

}  // namespace
}  // namespace dovra::bench

int main(int argc, char** argv) {
  using namespace dovra::bench;
  if (argc == 6 && std::strcmp(argv[1], "--row") == 0)
    return child(argv[2], std::strcmp(argv[3], "host") == 0, static_cast<std::uint16_t>(std::atoi(argv[4])),
                 std::chrono::seconds(std::atoi(argv[5])));
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  return parent(argv[0], std::chrono::seconds(seconds > 0 ? seconds : 20));
}
