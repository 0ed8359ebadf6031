// The meeting-point client's memory under a flood of the largest inbox replies it accepts: one entry that
// fills the 10 MiB body cap (skipped unopened by the entry bound), polled one after the other through the
// runtime's blocking pool as the host's listener polls; and under replies full of mid-size offers: 500
// sealed offers of 12 KiB, each from a key of its own (the client opens the first 64 of each). Each row
// runs in a fresh process against a scripted server in this one and prints resident memory at the start,
// its peak, and 10 s after the flood, beside what glibc says it holds then (in use, and freed but kept,
// which still counts the freed blocks whose pages went back to the system) and the blocks of 1 MiB or
// more allocated per reply (the copies of a body). Rows: glibc alone doing the body's allocations with no
// client code (the layer below), then the client with body-cap replies, then with 30 offer replies; each
// with glibc's defaults and with the host programs' allocator setting.
// Each headless host given (the one as built, and for rows beside it copies built otherwise, named by
// their file names) is flooded the same ways once it started hosting: body-cap replies for the flood's
// seconds, then 10, 30 and 100 offer replies; its rows show only its memory.
// Usage: scripts/isolated build/release/bench/dovra-inbox-memory-bench [flood seconds, default 20]
//          [headless host program ...]
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote-proto/envelope.hpp"
#include "remote/blocking.hpp"
#include "remote/scripted_server.hpp"
#include "remote/signal.hpp"
#include "runtime/allocator.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "sync-proto/crypto.hpp"
#include "sync-proto/encoding.hpp"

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

long status_kib(const char* field, const std::string& process = "self") {
  std::ifstream status("/proc/" + process + "/status");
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

// The offer replies polled in the client's own offer rows.
constexpr std::uint64_t kClientOfferReplies = 30;

Row run_row(const std::string& mode, std::uint16_t port, std::chrono::seconds flood) {
  dovra::runtime::Runtime rt;
  auto identity = sync_proto::generate_identity();
  if (!identity) std::exit(2);
  auto client = remote::MeetingPoint::create("http://127.0.0.1:" + std::to_string(port), std::move(*identity));
  if (!client) std::exit(2);
  auto meeting_point = *client;
  if (mode == "offers") {
    // The server seals its offers to the keys registered.
    const std::array<std::uint8_t, 16> salt{};
    if (!meeting_point->register_device(salt)) std::exit(2);
  }

  Row row;
  row.start_kib = status_kib("VmRSS:");
  large_blocks = 0;
  large_bytes = 0;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto end = Clock::now() + flood;
  const auto poll = [meeting_point] { return meeting_point->inbox(25); };
  if (mode == "offers") {
    for (; row.replies < kClientOfferReplies; ++row.replies) {
      auto polled = rt.block_on(remote::call_meeting_point(rt, poll));
      if (!polled || polled->size() != remote::kMaxInboxEntries) std::exit(3);  // each opened entry is a fresh offer
    }
  }
  while (mode != "offers" && Clock::now() < end) {
    if (mode == "client") {
      auto polled = rt.block_on(remote::call_meeting_point(rt, poll));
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
  if (setting) runtime::return_large_blocks_to_system();
  const Row row = run_row(mode, port, flood);
  std::printf("%llu %ld %ld %ld %zu %zu %llu %llu %.1f %ld\n", static_cast<unsigned long long>(row.replies),
              row.start_kib, row.peak_kib, row.after_kib, row.in_use, row.kept_free,
              static_cast<unsigned long long>(large_blocks.load()), static_cast<unsigned long long>(large_bytes.load()),
              row.cpu_ms, row.faults);
  return 0;
}

// Replies full of mid-size offers: each entry a sealed "offer" of 12 KiB from a key of its own, as a
// meeting point that passes on whatever anyone sends would hand over a thousand senders' offers.
constexpr std::size_t kOffersPerReply = 500;
constexpr std::size_t kOfferSdpBytes = 12 * 1024;
// The numbers of such replies each host is flooded with, one row each.
constexpr std::uint64_t kOfferRows[] = {10, 30, 100};

struct HostKeys {
  sync_proto::Key32 sign{};
  sync_proto::Key32 seal{};
};

std::optional<HostKeys> registered_keys(const std::string& body) {
  const auto value = nlohmann::json::parse(body, nullptr, false);
  if (!value.is_object() || !value.contains("sign_pk") || !value.contains("seal_pk")) return std::nullopt;
  auto sign = sync_proto::decode_key(value["sign_pk"].get<std::string>());
  auto seal = sync_proto::decode_key(value["seal_pk"].get<std::string>());
  if (!sign || !seal) return std::nullopt;
  return HostKeys{*sign, *seal};
}

std::string offers_reply(const HostKeys& host) {
  const std::string sdp(kOfferSdpBytes, 'v');
  std::string body = R"({"messages":[)";
  for (std::size_t i = 0; i < kOffersPerReply; ++i) {
    auto from = sync_proto::generate_identity();
    if (!from) std::exit(2);
    const nlohmann::json offer = {{"session", "flood-" + std::to_string(i)}, {"name", "flood"}, {"sdp", sdp}};
    auto box = remote_proto::seal_message(*from, host.sign, host.seal, "offer", offer, remote::system_unix_seconds());
    if (!box) std::exit(2);
    body += i == 0 ? "\"" : ",\"";
    body += sync_proto::base64_encode(*box);
    body += '"';
  }
  return body + "]}";
}

enum class Flood { None, BodyCap, Offers };

// What the scripted server answers: registrations with an ID, inbox polls with the flood while it lasts
// (body-cap replies until stopped, or a given number of offer replies), and otherwise holds a poll as the
// meeting point holds an empty inbox, until the row ends.
class FloodServer {
 public:
  FloodServer()
      : reply_(test::http_reply(200, flood_reply())),
        server_([this](const test::CapturedRequest& request) { return answer(request); }) {}
  ~FloodServer() { end_row(); }

  std::uint16_t port() const { return server_.port(); }
  std::string address() const { return server_.address(); }

  void start_row(Flood flood, std::uint64_t offer_replies = 0) {
    {
      std::lock_guard lock(mutex_);
      flood_ = flood;
      offers_left_ = flood == Flood::Offers ? offer_replies : 0;
      last_offer_poll_ = 0;
      holding_ = true;
      polls_ = 0;
    }
    changed_.notify_all();  // a held poll gets the flood
  }
  void stop_flood() {
    std::lock_guard lock(mutex_);
    flood_ = Flood::None;
  }
  void end_row() {
    {
      std::lock_guard lock(mutex_);
      flood_ = Flood::None;
      holding_ = false;
    }
    changed_.notify_all();
  }
  // Waits for `count` polls of a row; false when they did not come within the limit.
  bool wait_polls(std::uint64_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this, count] { return polls_ >= count; });
  }
  // Waits until every offer reply of the row was served and the host polled again after the last, which
  // it does once it has dealt with it; false when that did not happen within the limit.
  bool wait_offers_dealt(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return offers_left_ == 0 && polls_ > last_offer_poll_; });
  }
  std::uint64_t polls() {
    std::lock_guard lock(mutex_);
    return polls_;
  }

 private:
  bool flooding() const { return flood_ == Flood::BodyCap || (flood_ == Flood::Offers && offers_left_ > 0); }

  std::string answer(const test::CapturedRequest& request) {
    if (request.target.starts_with("/v1/rc/register")) {
      if (auto keys = registered_keys(request.body)) {
        std::lock_guard lock(mutex_);
        host_ = *keys;
      }
      return test::http_reply(200, R"({"id":"123456789"})");
    }
    if (!request.target.starts_with("/v1/rc/inbox")) return test::http_reply(200, "{}");
    std::unique_lock lock(mutex_);
    ++polls_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !holding_ || flooding(); });
    if (flood_ == Flood::BodyCap) return reply_;
    if (flooding() && host_) {
      --offers_left_;
      last_offer_poll_ = polls_;
      const HostKeys host = *host_;
      lock.unlock();  // sealing takes a while; the next poll can wait for it
      return test::http_reply(200, offers_reply(host));
    }
    // Between rows: a failed poll, which a host retries after its pause rather than at once.
    return test::http_reply(503, R"({"error":"between rows"})", "Connection: close\r\n");
  }

  const std::string reply_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Flood flood_ = Flood::None;
  std::uint64_t offers_left_ = 0;
  std::uint64_t last_offer_poll_ = 0;  // the poll that got the last offer reply served so far
  bool holding_ = false;
  std::uint64_t polls_ = 0;
  std::optional<HostKeys> host_;
  test::ScriptedServer server_;  // last: its threads call answer() until it is gone
};

struct HostRow {
  std::uint64_t replies = 0;
  long start_kib = 0, peak_kib = 0, after_kib = 0;
};

// How a host is flooded: body-cap replies for the flood's seconds, or a number of offer replies.
struct HostFlood {
  Flood kind = Flood::BodyCap;
  std::uint64_t offer_replies = 0;
};

// Sealing is the bench's own work, slower on a loaded machine; this is ample for 100 replies.
constexpr auto kOfferReplyLimit = std::chrono::seconds(2);

// One headless host from its start of hosting through the flood and 10 s after it; it runs without a
// display, in a data folder of its own, and is ended by closing its input.
std::optional<HostRow> run_host(const std::string& program, FloodServer& server, HostFlood how,
                                std::chrono::seconds flood) {
  char folder[] = "/tmp/dovra-inbox-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return std::nullopt;
  int input[2];
  if (pipe(input) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_addclose(&actions, input[1]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> environment = {"DOVRA_REMOTE_SERVER=" + server.address(),
                                          std::string("XDG_DATA_HOME=") + folder};
  for (char** each = environ; *each != nullptr; ++each)
    if (!std::string_view(*each).starts_with("DISPLAY=") && !std::string_view(*each).starts_with("DOVRA_REMOTE_SERVER=") &&
        !std::string_view(*each).starts_with("XDG_DATA_HOME="))
      environment.emplace_back(*each);
  std::vector<char*> envp;
  for (auto& each : environment) envp.push_back(each.data());
  envp.push_back(nullptr);
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  server.start_row(Flood::None);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  std::optional<HostRow> row;
  const std::string start = R"({"id":1,"cmd":"host_start","args":{}})" "\n";
  if (spawned == 0 && write(input[1], start.data(), start.size()) == static_cast<ssize_t>(start.size()) &&
      server.wait_polls(1, std::chrono::seconds(30))) {
    const std::string process = std::to_string(pid);
    row.emplace();
    row->start_kib = status_kib("VmRSS:", process);
    server.start_row(how.kind, how.offer_replies);
    if (how.kind == Flood::Offers) {
      // The poll after the last reply comes once the host has dealt with it.
      if (!server.wait_offers_dealt(kOfferReplyLimit * how.offer_replies)) row.reset();
      if (row) row->replies = how.offer_replies;
    } else {
      std::this_thread::sleep_for(flood);
      server.stop_flood();
      row->replies = server.polls();
    }
  }
  if (row) {
    const std::string process = std::to_string(pid);
    row->peak_kib = status_kib("VmHWM:", process);
    std::this_thread::sleep_for(kSettle);
    row->after_kib = status_kib("VmRSS:", process);
  }
  server.end_row();
  close(input[1]);
  if (spawned == 0) {
    // Input closed ends it within a few seconds; one that does not is not left behind.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::filesystem::remove_all(folder);
  return row;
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

int parent(const char* self, std::chrono::seconds flood, const std::vector<std::string>& hosts) {
  FloodServer server;
  std::printf("inbox flood: replies of %zu bytes (the body cap) for %lld s each row, or offer replies of %zu sealed "
              "offers of %zu KiB; then %lld s idle; %u processors\n",
              max_body(), static_cast<long long>(flood.count()), kOffersPerReply, kOfferSdpBytes / 1024,
              static_cast<long long>(kSettle.count()), std::thread::hardware_concurrency());
  std::printf("%-54s %7s %8s %8s %8s %8s %8s %7s %7s %13s %8s %8s  %s\n", "row", "replies", "start MB", "peak MB",
              "+10s MB", "peak-st", "+10s-st", "in use", "kept", "blocks>=1MiB", "cpu ms", "faults", "load at start");
  std::printf("%-54s %7s %8s %8s %8s %8s %8s %7s %7s %13s %8s %8s\n", "", "", "", "", "", "", "", "MB", "MB",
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
      {"client offers, glibc defaults", "offers", "default"},
      {"client offers, host setting", "offers", "host"},
  };
  for (const auto& m : modes) {
    const std::string load = load_text();
    const bool offers = std::strcmp(m.mode, "offers") == 0;
    server.start_row(offers ? Flood::Offers : Flood::BodyCap, kClientOfferReplies);
    const std::string text = run_child({self, "--row", m.mode, m.setting, std::to_string(server.port()),
                                        std::to_string(flood.count())});
    server.end_row();
    std::istringstream in(text);
    // Read as doubles: they are only shown.
    double replies = 0, start = 0, peak = 0, after = 0, in_use = 0, kept = 0, blocks = 0, bytes = 0, cpu = 0, faults = 0;
    if (!(in >> replies >> start >> peak >> after >> in_use >> kept >> blocks >> bytes >> cpu >> faults) ||
        replies == 0) {
      std::printf("%-54s failed\n", m.name);
      continue;
    }
    std::printf("%-54s %7.0f %8.1f %8.1f %8.1f %8.1f %8.1f %7.1f %7.1f %5.1f (%5.1f) %8.1f %8.0f  %s\n", m.name,
                replies, mb(start), mb(peak), mb(after), mb(peak - start), mb(after - start), in_use / 1e6,
                kept / 1e6, blocks / replies, bytes / replies / 1e6, cpu / replies, faults / replies, load.c_str());
    std::fflush(stdout);  // each row as it ends, also into a file
  }
  struct HostMode {
    std::string name;
    HostFlood flood;
  };
  std::vector<HostMode> host_modes = {{"", HostFlood{Flood::BodyCap, 0}}};
  for (const std::uint64_t replies : kOfferRows)
    host_modes.push_back({", " + std::to_string(replies) + " offer replies", HostFlood{Flood::Offers, replies}});
  for (const auto& mode : host_modes) {
    // Each kind of flood for every host given in turn, so that the rows to compare stand together.
    for (const auto& host : hosts) {
      const std::string name = "host " + std::filesystem::path(host).filename().string() + mode.name;
      const std::string load = load_text();
      const auto row = run_host(host, server, mode.flood, flood);
      if (!row || row->replies == 0) {
        std::printf("%-54s failed\n", name.c_str());
        continue;
      }
      std::printf("%-54s %7llu %8.1f %8.1f %8.1f %8.1f %8.1f %7s %7s %13s %8s %8s  %s\n", name.c_str(),
                  static_cast<unsigned long long>(row->replies), mb(static_cast<double>(row->start_kib)),
                  mb(static_cast<double>(row->peak_kib)), mb(static_cast<double>(row->after_kib)),
                  mb(static_cast<double>(row->peak_kib - row->start_kib)),
                  mb(static_cast<double>(row->after_kib - row->start_kib)), "", "", "", "", "", load.c_str());
      std::fflush(stdout);
    }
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
  return parent(argv[0], std::chrono::seconds(seconds > 0 ? seconds : 20), std::vector<std::string>(argv + std::min(argc, 2), argv + argc));
}
