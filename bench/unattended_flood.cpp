// A flood of offers asking for unattended access, which a host refuses, and in the middle of it a few
// supporters' ordinary offers: how long until the person sees each. Every row runs against a fresh local
// meeting point on 127.0.0.1 (inbox of 32 messages). N senders, each with a key of its own and registered
// as a viewer registers, send sealed unattended offers to the row's inbox for S seconds, each envelope
// sealed afresh, one the meeting point refused tried again at the sender's next turn. From T seconds on, K
// supporters (5), one after another spread over the rest of the flood and each with a key of its own, seal
// one ordinary offer each and send it, again every 0.5 s while the meeting point refuses it, as a person at
// a viewer would.
//
// Rows: a plain client of the meeting point polling the inbox as fast as it can and dropping what it opens,
// no host code (the layer below); then each headless host program given, hosting through its own listener.
// Columns: envelopes a second the meeting point took into the row's inbox over the flood (the senders'
// accepted sends: the inbox holds at most 32, and the row's reader takes every one it holds, so this is the
// reader's take to within 32/S a second), the reader's inbox polls and sends (the host's refusals) a second
// from the meeting point's request log, the flood's sends refused "inbox full" a second, requests the
// meeting point refused as busy (503: its memory of request nonces ran out), the supporters' sends refused
// "inbox full" of those they made, the median and longest time from a supporter's first try until the
// reader showed its request (the host's "remote-request" event, or the poll that opened it), the processor
// time of the reader and of the meeting point over the flood as a share of one processor, and the
// machine's load before and after.
//
// With --ordinary the flood's offers are ordinary ones, which push the supporters' requests out of the
// host's places instead of being refused, and each supporter listens on its own inbox after its offer:
// the supporters' column then says, for each, how long after its first try the host pushed its request out
// and how long after that the refusal reached it ("never" when none came before the row's end, 20 s after
// the flood). With --fresh-keys each of the flood's envelopes comes from a key of its own, made for it and
// never registered, as a stranger's throwaway viewers send them.
//
// With --hold-refusals the host reaches the meeting point through bench/hold_sends.py, which never answers
// its sends (the senders and supporters reach the meeting point itself); with --exit-after E the host's
// input is closed E s after the flood, as when its window closes, and the row says how long it took to exit.
//
// Each sender makes at most one try every --gap-ms (25 ms: 640 tries a second from 16): the meeting point
// remembers 65,536 request nonces for 241 s and answers every signed request 503 once they are all live, so
// a flood without a gap measures that limit instead of the host (--gap-ms 0 shows it).
// Usage: scripts/isolated build/release/bench/dovra-unattended-flood-bench [--senders N] [--seconds S]
//          [--supporter-after T] [--supporters K] [--gap-ms G] [--ordinary] [--fresh-keys]
//          [--hold-refusals] [--exit-after E] [headless host program ...]
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/child_process.hpp"
#include "e2e/offers.hpp"
#include "remote/signal.hpp"
#include "sync-proto/crypto.hpp"

namespace dovra::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using nlohmann::ordered_json;
using sync_proto::Key32;
using e2e::FloodCounts;
using e2e::Peer;
using e2e::kBusy;
using e2e::kInboxFull;
using e2e::look_up;
using e2e::peer_of;
using e2e::post_send;
using e2e::registered_client;
using e2e::sealed_offer;

constexpr const char* kMeetingPoint = DOVRA_MEETING_POINT_PROGRAM;
constexpr const char* kListening = "listening on http://127.0.0.1:";
constexpr auto kSupporterRetry = 500ms;
// After the flood a supporter keeps trying, and the requests are waited for, this much longer.
constexpr auto kAfterFlood = 20s;
// The calibration reader's long poll: short, so that it ends soon after the row; under the flood its
// inbox is never empty long enough for the wait to count.
constexpr std::uint64_t kCalibrationWait = 2;
// How long a host closed with --exit-after may take to exit before the row gives up on it.
constexpr auto kExitLimit = 120s;
constexpr const char* kHoldSends = DOVRA_HOLD_SENDS_SCRIPT;

struct Settings {
  int senders = 16;
  int seconds = 30;
  int supporter_after = 5;
  int supporters = 5;
  int gap_ms = 25;
  bool ordinary = false;
  bool fresh_keys = false;
  bool hold_refusals = false;
  int exit_after = -1;  // none
  std::vector<std::string> hosts;
};

std::string load_text() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// User and system time of a process so far.
double cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(file, text);  // one line
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;  // state .. cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct SupporterRun {
  int tries = 0, full = 0, busy = 0, other = 0;
  std::optional<Clock::time_point> first_try;
  bool taken = false;
  std::optional<Clock::time_point> told;  // when a refusal reached it
};

// A supporter with a key of its own, registered as a viewer registers.
struct Supporter {
  std::string name;
  std::shared_ptr<remote::MeetingPoint> client;
  SupporterRun run;
};

// Seals one ordinary offer and sends that same envelope, as a viewer does, until the meeting point takes
// it or `give_up` passes; then, when `listens`, polls its own inbox for a refusal until `give_up`.
SupporterRun run_supporter(remote::MeetingPoint& client, const std::string& name, const Peer& to,
                           Clock::time_point start, Clock::time_point give_up, bool listens) {
  SupporterRun run;
  std::this_thread::sleep_until(start);
  const auto envelope = sealed_offer(client, to, name, false, 0);
  for (auto turn = Clock::now(); envelope && turn < give_up; turn = Clock::now() + kSupporterRetry) {
    std::this_thread::sleep_until(turn);
    if (!run.first_try) run.first_try = Clock::now();
    ++run.tries;
    const std::uint16_t status = post_send(client, *envelope);
    if (status == 200) {
      run.taken = true;
      break;
    }
    ++(status == kInboxFull ? run.full : status == kBusy ? run.busy : run.other);
  }
  while (listens && run.taken && !run.told && Clock::now() < give_up) {
    auto messages = client.inbox(1);
    if (!messages) continue;
    for (const auto& message : *messages)
      if (message.kind == "refusal" && !run.told) run.told = Clock::now();
  }
  return run;
}

// The local meeting point, its request log written to a file so that a flood of lines costs no reader.
class MeetingPointRun {
 public:
  explicit MeetingPointRun(const std::string& log)
      : log_(log), process_({"/bin/sh", {"-c", R"(exec "$0" --port 0 2>"$1")", kMeetingPoint, log}, {}}) {
    auto first = process_.out().next(e2e::after(10s));
    if (first && first->text.starts_with(kListening)) port_ = std::atoi(first->text.c_str() + std::strlen(kListening));
  }
  ~MeetingPointRun() {
    process_.send_signal(SIGTERM);
    process_.wait_exit(e2e::after(20s));
  }
  bool ok() const { return port_ > 0; }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return process_.pid(); }
  std::uintmax_t log_size() const {
    std::error_code error;
    const auto size = std::filesystem::file_size(log_, error);
    return error ? 0 : size;
  }

 private:
  std::string log_;
  e2e::ChildProcess process_;
  int port_ = -1;
};

struct LogCounts {
  std::uint64_t polls = 0, sends = 0, busy = 0;
};

// The request log's lines between two sizes of the file: the reader's polls and sends (by the first
// characters of its key, as the log writes them), and every request refused as busy.
LogCounts count_log(const std::string& path, std::uintmax_t from, std::uintmax_t to, const std::string& key) {
  LogCounts counts;
  std::ifstream file(path);
  file.seekg(static_cast<std::streamoff>(from));
  const std::string mark = " key=" + key.substr(0, 8);
  std::string line;
  for (std::uintmax_t at = from; at < to && std::getline(file, line); at += line.size() + 1) {
    const bool reader = line.find(mark) != std::string::npos;
    if (reader && line.starts_with("GET /v1/rc/inbox")) ++counts.polls;
    if (reader && line.starts_with("POST /v1/rc/send ")) ++counts.sends;
    if (line.find(" 503 ") != std::string::npos) ++counts.busy;
  }
  return counts;
}

// Whoever takes the row's inbox: the host program or the calibration's plain client.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual bool ok() const = 0;
  virtual const Peer& peer() const = 0;
  virtual double cpu_seconds() const = 0;
  // When each of the supporters' requests was shown, by name; those not shown by `deadline` are missing.
  virtual std::map<std::string, Clock::time_point> shown(std::size_t supporters, Clock::time_point deadline) = 0;
  // When each supporter's request was pushed out, by name, and how many requests were pushed out before
  // `flood_end`, from the host's events up to `deadline`; none for a reader that is no host.
  struct PushedOut {
    std::map<std::string, Clock::time_point> supporters;
    std::uint64_t in_flood = 0;
  };
  virtual PushedOut pushed_out(Clock::time_point, Clock::time_point) { return {}; }
  // Closes the host's input, as when its window closes, and waits for it to exit: how long that took, or
  // nothing when it did not within `limit` or there is no host.
  virtual std::optional<double> close_and_time_exit(std::chrono::seconds) { return std::nullopt; }
};

// The layer below the host: the meeting-point client's long poll in a loop, every message opened and dropped.
class PlainReader : public Reader {
 public:
  PlainReader(const std::string& address, std::map<Key32, std::string> supporters)
      : supporters_(std::move(supporters)) {
    client_ = registered_client(address);
    if (!client_) return;
    peer_ = peer_of(client_->identity());
    thread_ = std::thread([this] { poll(); });
  }
  ~PlainReader() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const override { return client_ != nullptr; }
  const Peer& peer() const override { return peer_; }
  double cpu_seconds() const override { return cpu_.load(); }
  std::map<std::string, Clock::time_point> shown(std::size_t supporters, Clock::time_point deadline) override {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return shown_.size() >= supporters; });
    return shown_;
  }

 private:
  void poll() {
    while (!stop_) {
      auto messages = client_->inbox(kCalibrationWait);
      cpu_ = thread_cpu_seconds();
      if (!messages) {
        std::this_thread::sleep_for(100ms);  // a failed poll is not repeated at once, as the host's is not
        continue;
      }
      for (const auto& message : *messages) {
        const auto supporter = supporters_.find(message.from_sign);
        if (supporter == supporters_.end()) continue;
        std::lock_guard lock(mutex_);
        shown_.emplace(supporter->second, Clock::now());
        changed_.notify_all();
      }
    }
  }

  const std::map<Key32, std::string> supporters_;
  std::shared_ptr<remote::MeetingPoint> client_;
  Peer peer_;
  std::atomic<bool> stop_{false};
  std::atomic<double> cpu_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Clock::time_point> shown_;
  std::thread thread_;
};

// A headless host program in a data folder of its own, hosting against the row's meeting point; its keys
// come from the meeting point's look-up of the ID it reports.
class HostReader : public Reader {
 public:
  HostReader(const std::string& program, const std::string& address, const std::string& data_home)
      : process_({program, {}, {{"DOVRA_REMOTE_SERVER", address}, {"XDG_DATA_HOME", data_home}}}) {
    if (!process_.ok() || !process_.write_line(R"({"id":1,"cmd":"host_start","args":{}})")) return;
    auto reply = process_.out().next([](std::string_view line) { return line.starts_with(R"({"id":1,)"); },
                                     e2e::after(30s));
    const json value = reply ? json::parse(reply->text, nullptr, false) : json();
    if (!value.is_object() || !value.value("ok", false) || !value["value"].is_object()) return;
    std::string id = value["value"].value("id", "");
    std::erase(id, ' ');  // shown in groups of three digits
    auto peer = look_up(address, id);
    if (!peer) return;
    peer_ = std::move(*peer);
    ok_ = true;
  }
  ~HostReader() override {
    // Input closed ends it as a closed window does; one that does not end soon is killed.
    process_.close_input();
    process_.wait_exit(e2e::after(20s));
  }
  std::optional<double> close_and_time_exit(std::chrono::seconds limit) override {
    const auto closed = Clock::now();
    process_.close_input();
    if (!process_.wait_exit(closed + limit)) return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - closed).count();
  }
  bool ok() const override { return ok_; }
  const Peer& peer() const override { return peer_; }
  double cpu_seconds() const override { return bench::cpu_seconds(process_.pid()); }
  std::map<std::string, Clock::time_point> shown(std::size_t supporters, Clock::time_point deadline) override {
    while (shown_.size() < supporters && read_event(deadline)) {
    }
    return shown_;
  }
  PushedOut pushed_out(Clock::time_point flood_end, Clock::time_point deadline) override {
    while (read_event(deadline)) {
    }
    PushedOut found;
    for (const auto& [id, at] : gone_) {
      found.in_flood += at < flood_end ? 1u : 0u;
      const auto name = ids_.find(id);
      if (name != ids_.end()) found.supporters.emplace(name->second, at);
    }
    return found;
  }

 private:
  // Takes the next request event, or one saying a request is gone; false when none came by `deadline`.
  bool read_event(Clock::time_point deadline) {
    const auto request = [](std::string_view text) {
      return text.find(R"("remote-request")") != text.npos || text.find(R"("remote-request-gone")") != text.npos;
    };
    auto line = process_.out().next(request, deadline);
    if (!line) return false;
    const json event = json::parse(line->text, nullptr, false);
    if (!event.is_object() || !event.contains("payload") || !event["payload"].is_object()) return true;
    const std::string id = event["payload"].value("request_id", "");
    if (event.value("event", "") == "remote-request-gone") {
      gone_.emplace_back(id, line->at);
      return true;
    }
    const std::string name = event["payload"].value("name", "");
    if (!name.starts_with("Supporter ")) return true;
    shown_.emplace(name, line->at);
    ids_.emplace(id, name);
    return true;
  }

  e2e::ChildProcess process_;
  Peer peer_;
  bool ok_ = false;
  std::map<std::string, Clock::time_point> shown_;              // the supporters', by name, the first time
  std::map<std::string, std::string> ids_;                      // the supporters' names by request id
  std::vector<std::pair<std::string, Clock::time_point>> gone_;  // every request pushed out, in order
};

struct RowFigures {
  double seconds = 0;
  std::uint64_t taken = 0, flood_full = 0;
  LogCounts log;
  std::vector<SupporterRun> supporters;
  std::vector<std::optional<double>> shown_after;  // from the first try, for each supporter
  // With --ordinary: for each supporter, when it was pushed out after its first try, and told after that.
  std::vector<std::optional<double>> pushed_after, told_after;
  std::uint64_t pushed_out = 0;  // requests pushed out during the flood
  std::optional<double> exit_seconds;  // with --exit-after
  double reader_cpu = 0, meeting_point_cpu = 0;
};

// The supporters' tries, one after another through the flood, each on a thread of its own.
std::vector<std::jthread> start_supporters(const Settings& settings, std::vector<Supporter>& supporters,
                                           const Peer& to, Clock::time_point start, Clock::time_point give_up) {
  std::vector<std::jthread> threads;
  const auto spacing = std::chrono::seconds(settings.seconds - settings.supporter_after) / settings.supporters;
  auto at = start + std::chrono::seconds(settings.supporter_after);
  for (auto& supporter : supporters) {
    threads.emplace_back([&supporter, &to, at, give_up, listens = settings.ordinary] {
      supporter.run = run_supporter(*supporter.client, supporter.name, to, at, give_up, listens);
    });
    at += spacing;
  }
  return threads;
}

// The flood against one reader, the supporters in the middle of it. The rates cover the flood alone; a
// supporter may go on trying after it.
RowFigures flood_row(const Settings& settings, MeetingPointRun& meeting_point, const std::string& log, Reader& reader,
                     std::vector<Supporter>& supporters) {
  RowFigures row;
  FloodCounts counts;
  std::latch ready(settings.senders + 1);
  const auto start = Clock::now() + 2s;  // the senders register meanwhile
  const auto end = start + std::chrono::seconds(settings.seconds);
  std::vector<std::jthread> senders;
  for (int i = 0; i < settings.senders; ++i)
    senders.emplace_back([&, i] {
      e2e::flood_sender({meeting_point.address(), reader.peer(), !settings.ordinary,
                         std::chrono::milliseconds(settings.gap_ms), start, end, settings.fresh_keys},
                        i, ready, counts);
    });
  ready.arrive_and_wait();
  std::this_thread::sleep_until(start);
  const double reader_cpu = reader.cpu_seconds(), meeting_point_cpu = cpu_seconds(meeting_point.pid());
  const auto log_from = meeting_point.log_size();
  auto supporting = start_supporters(settings, supporters, reader.peer(), start, end + kAfterFlood);
  for (auto& sender : senders) sender.join();
  row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  row.reader_cpu = reader.cpu_seconds() - reader_cpu;
  row.meeting_point_cpu = cpu_seconds(meeting_point.pid()) - meeting_point_cpu;
  row.log = count_log(log, log_from, meeting_point.log_size(), reader.peer().sign_text);
  row.taken = counts.taken.load();
  row.flood_full = counts.full.load();
  for (auto& supporter : supporting) supporter.join();
  const auto shown = reader.shown(supporters.size(), end + kAfterFlood);
  const auto pushed = reader.pushed_out(end, end + kAfterFlood);
  row.pushed_out = pushed.in_flood;
  const auto seconds = [](Clock::duration span) { return std::chrono::duration<double>(span).count(); };
  for (const auto& supporter : supporters) {
    const auto& run = supporter.run;
    row.supporters.push_back(run);
    const auto at = shown.find(supporter.name);
    row.shown_after.push_back(at != shown.end() && run.first_try ? std::optional(seconds(at->second - *run.first_try))
                                                                  : std::nullopt);
    const auto out = pushed.supporters.find(supporter.name);
    const bool was_pushed = out != pushed.supporters.end() && run.first_try;
    row.pushed_after.push_back(was_pushed ? std::optional(seconds(out->second - *run.first_try)) : std::nullopt);
    row.told_after.push_back(was_pushed && run.told ? std::optional(seconds(*run.told - out->second)) : std::nullopt);
  }
  if (settings.exit_after >= 0) {
    std::this_thread::sleep_until(std::max(Clock::now(), end + std::chrono::seconds(settings.exit_after)));
    row.exit_seconds = reader.close_and_time_exit(kExitLimit);
  }
  return row;
}

void print_header(const Settings& settings) {
  std::printf("%s flood%s: %d senders for %d s (a try each every %d ms at most), %d supporters from %d s "
              "trying every %.1f s; inbox of 32; %u processors\n",
              settings.ordinary ? "ordinary" : "unattended", settings.fresh_keys ? " from fresh keys" : "",
              settings.senders, settings.seconds, settings.gap_ms, settings.supporters, settings.supporter_after,
              std::chrono::duration<double>(kSupporterRetry).count(), std::thread::hardware_concurrency());
  if (settings.ordinary) {
    std::printf("%-36s %8s %12s %11s %12s  %-36s  %-15s  %s\n", "row", "taken/s", "pushed out/s", "its sends/s",
                "flood full/s", "each supporter: pushed out s, told s after", "load before", "load after");
    return;
  }
  std::printf("%-36s %8s %8s %11s %12s %5s %14s %15s %5s %8s  %-15s  %s\n", "row", "taken/s", "polls/s",
              "its sends/s", "flood full/s", "503s", "sup full/tries", "shown s med/max", "cpu%", "mp cpu%",
              "load before", "load after");
}

// The median and the longest of the supporters' times until shown; one never shown is the longest.
std::string shown_text(std::vector<std::optional<double>> shown) {
  std::sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a && (!b || *a < *b); });
  const auto text = [](const std::optional<double>& value) {
    char cell[16];
    if (value) std::snprintf(cell, sizeof cell, "%.2f", *value);
    return value ? std::string(cell) : std::string("never");
  };
  return shown.empty() ? "-" : text(shown[shown.size() / 2]) + "/" + text(shown.back());
}

// For each supporter: when it was pushed out after its first try, and when told after that.
std::string pushed_text(const RowFigures& row) {
  std::string text;
  for (std::size_t i = 0; i < row.pushed_after.size(); ++i) {
    char cell[48];
    if (!row.pushed_after[i]) {
      std::snprintf(cell, sizeof cell, "%snot pushed out", text.empty() ? "" : "; ");
    } else if (!row.told_after[i]) {
      std::snprintf(cell, sizeof cell, "%s%.2f, never", text.empty() ? "" : "; ", *row.pushed_after[i]);
    } else {
      std::snprintf(cell, sizeof cell, "%s%.2f, %.2f", text.empty() ? "" : "; ", *row.pushed_after[i], *row.told_after[i]);
    }
    text += cell;
  }
  return text;
}

void print_row(const Settings& settings, const std::string& name, const RowFigures& row, const std::string& before,
               const std::string& after) {
  const double s = row.seconds;
  if (settings.ordinary) {
    std::printf("%-36s %8.1f %12.1f %11.1f %12.1f  %-36s  %-15s  %s\n", name.c_str(),
                static_cast<double>(row.taken) / s, static_cast<double>(row.pushed_out) / s,
                static_cast<double>(row.log.sends) / s, static_cast<double>(row.flood_full) / s, pushed_text(row).c_str(),
                before.c_str(), after.c_str());
  } else {
    SupporterRun sum;
    for (const auto& run : row.supporters) {
      sum.tries += run.tries;
      sum.full += run.full;
      sum.busy += run.busy;
      sum.other += run.other;
    }
    const std::string supporter = std::to_string(sum.full) + "/" + std::to_string(sum.tries);
    std::printf("%-36s %8.1f %8.1f %11.1f %12.1f %5llu %14s %15s %5.1f %8.1f  %-15s  %s\n", name.c_str(),
                static_cast<double>(row.taken) / s, static_cast<double>(row.log.polls) / s,
                static_cast<double>(row.log.sends) / s, static_cast<double>(row.flood_full) / s,
                static_cast<unsigned long long>(row.log.busy), supporter.c_str(), shown_text(row.shown_after).c_str(),
                100 * row.reader_cpu / s, 100 * row.meeting_point_cpu / s, before.c_str(), after.c_str());
    if (sum.busy + sum.other > 0)
      std::printf("%-36s supporters' other refusals: %d busy, %d else\n", "", sum.busy, sum.other);
  }
  if (settings.exit_after >= 0) {
    if (row.exit_seconds) {
      std::printf("%-36s closed %d s after the flood: exited %.2f s later\n", "", settings.exit_after, *row.exit_seconds);
    } else {
      std::printf("%-36s closed %d s after the flood: not exited %lld s later\n", "", settings.exit_after,
                  static_cast<long long>(kExitLimit.count()));
    }
  }
  std::fflush(stdout);
}

// One row from a fresh meeting point to its end; `host` empty for the calibration row.
void run_row(const Settings& settings, const std::string& name, const std::string& host) {
  const std::string before = load_text();
  char folder[] = "/tmp/dovra-flood-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return;
  const std::string log = std::string(folder) + "/meeting-point.log";
  std::optional<RowFigures> row;
  {
    MeetingPointRun meeting_point(log);
    std::vector<Supporter> supporters;
    std::map<Key32, std::string> names;
    for (int i = 1; meeting_point.ok() && i <= settings.supporters; ++i) {
      Supporter supporter{"Supporter " + std::to_string(i), registered_client(meeting_point.address()), {}};
      if (!supporter.client) break;
      names.emplace(peer_of(supporter.client->identity()).sign, supporter.name);
      supporters.push_back(std::move(supporter));
    }
    // The host's way to the meeting point: straight, or through one that never answers its sends.
    std::optional<e2e::ChildProcess> holding;
    std::string host_address = meeting_point.address();
    if (settings.hold_refusals && !host.empty()) {
      holding.emplace(e2e::Command{"/usr/bin/python3", {kHoldSends, meeting_point.address()}, {}});
      auto first = holding->out().next(e2e::after(10s));
      host_address = first && first->text.starts_with(kListening) ? first->text.substr(std::strlen("listening on ")) : "";
    }
    std::unique_ptr<Reader> reader;
    if (supporters.size() == static_cast<std::size_t>(settings.supporters) && !host_address.empty())
      reader = host.empty() ? std::unique_ptr<Reader>(std::make_unique<PlainReader>(meeting_point.address(), names))
                            : std::make_unique<HostReader>(host, host_address, std::string(folder) + "/data");
    if (reader && reader->ok()) row = flood_row(settings, meeting_point, log, *reader, supporters);
  }
  std::filesystem::remove_all(folder);
  if (!row) {
    std::printf("%-36s failed to start\n", name.c_str());
    return;
  }
  print_row(settings, name, *row, before, load_text());
}

bool read_settings(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    bool* flag = arg == "--ordinary"         ? &settings.ordinary
                 : arg == "--fresh-keys"     ? &settings.fresh_keys
                 : arg == "--hold-refusals"  ? &settings.hold_refusals
                                             : nullptr;
    if (flag) {
      *flag = true;
      continue;
    }
    int* number = arg == "--senders"           ? &settings.senders
                  : arg == "--seconds"         ? &settings.seconds
                  : arg == "--supporter-after" ? &settings.supporter_after
                  : arg == "--gap-ms"          ? &settings.gap_ms
                  : arg == "--supporters"      ? &settings.supporters
                  : arg == "--exit-after"      ? &settings.exit_after
                                               : nullptr;
    if (number && i + 1 < argc) {
      *number = std::atoi(argv[++i]);
    } else if (!number && !arg.starts_with("--")) {
      settings.hosts.push_back(arg);
    } else {
      return false;
    }
  }
  return settings.senders > 0 && settings.senders <= 64 && settings.seconds > 0 && settings.seconds <= 600 &&
         settings.supporter_after >= 0 && settings.supporter_after < settings.seconds && settings.gap_ms >= 0 &&
         settings.supporters > 0 && settings.supporters <= 60;
}

}  // namespace
}  // namespace dovra::bench

int main(int argc, char** argv) {
  using namespace dovra::bench;
  Settings settings;
  if (!read_settings(argc, argv, settings)) {
    std::fputs("usage: dovra-unattended-flood-bench [--senders N] [--seconds S] [--supporter-after T] [--supporters K] "
               "[--gap-ms G] [--ordinary] [--fresh-keys] [--hold-refusals] [--exit-after E] "
               "[headless host program ...]\n",
               stderr);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // The hosts run without a display, and against the row's meeting point only.
  unsetenv("DISPLAY");
  print_header(settings);
  // A plain client refuses nothing and pushes nothing out: there is nothing to calibrate an ordinary flood by.
  if (!settings.ordinary) run_row(settings, "client alone (calibration)", "");
  for (const auto& host : settings.hosts) run_row(settings, "host " + std::filesystem::path(host).filename().string(), host);
  std::printf("load at the end: %s\n", load_text().c_str());
  return 0;
}
