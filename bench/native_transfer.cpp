// The host's own transfer capability, without a browser in the way: the host's connection code against a
// viewer written on GStreamer's webrtcbin, both in this process, on loopback, through the local meeting
// point. Rows each way: MB/s, the process's CPU per MB (host and peer together), UDP receive-buffer drops
// in the network namespace and the SCTP encoders' waits for room, with the full ones (the sending side's
// encoder: the host's one way, the peer's the other; the peer paces its own pieces like the host, so that
// its encoder's flaw does not hide the host's capability); each with the host as built ("after") and without
// its change ("before": pieces paced on the 1 MiB backlog alone; receive buffers at the kernel's default).
// Usage: scripts/isolated build/release/bench/dovra-transfer-native [MiB, default DOVRA_TRANSFER_MIB or 256]
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "remote-gst/encoder_waits.hpp"
#include "remote-gst/local_meeting_point.hpp"
#include "remote-gst/native_viewer.hpp"
#include "remote-host/ports.hpp"
#include "remote-host/sink.hpp"

namespace dovra::remote::test {
namespace {

using Clock = std::chrono::steady_clock;

// A file piece as it travels: 32,768 bytes in Base64 inside the "chunk" message.
constexpr std::size_t kPieceBytes = 43'720;
// What the test viewer and Chromium's row keep queued at most while sending.
constexpr std::uint64_t kPeerBacklog = 1 << 20;
constexpr double kGoalMBs = 30;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Datagrams the kernel dropped for a full socket receive buffer, in this network namespace so far.
std::uint64_t udp_receive_drops() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names;
  std::string line;
  while (std::getline(snmp, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream keys(names);
    std::istringstream values(line);
    std::string key;
    std::string value;
    while (keys >> key && values >> value)
      if (key == "RcvbufErrors") return std::strtoull(value.c_str(), nullptr, 10);
  }
  return 0;
}

std::string machine_load() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Calls `visit` with each UDP socket this process holds (the host's ICE sockets and the peer's).
template <typename Visit>
void for_each_udp_socket(Visit visit) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    struct stat info{};
    if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM) visit(fd);
  }
}

// The largest receive buffer among them, as the kernel counts it (twice what was asked).
int largest_udp_receive_buffer() {
  int largest = 0;
  for_each_udp_socket([&](int fd) {
    int size = 0;
    socklen_t length = sizeof size;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 && size > largest) largest = size;
  });
  return largest;
}

// Every UDP socket back at what a socket gets when nobody asks (net.core.rmem_default).
void default_udp_receive_buffers() {
  int size = 212'992;
  std::ifstream("/proc/sys/net/core/rmem_default") >> size;
  const int request = size / 2;  // the kernel doubles what it is asked
  for_each_udp_socket([&](int fd) { setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &request, sizeof request); });
}

// The host's channel with the peer's acknowledgements out of sight: wait_for_room then paces on the
// channel's backlog alone, as the host did before it read the SCTP packets.
class BlindChannel final : public remote_host::SessionChannel {
 public:
  explicit BlindChannel(std::shared_ptr<remote_host::SessionChannel> inner) : inner_(std::move(inner)) {}
  runtime::Task<Result<void, RemoteError>> send(std::span<const std::uint8_t> bytes) override {
    return inner_->send(bytes);
  }
  runtime::Task<std::optional<Bytes>> recv() override { return inner_->recv(); }
  std::optional<std::string> fault() const override { return inner_->fault(); }
  runtime::Task<std::uint64_t> buffered_amount() override { return inner_->buffered_amount(); }
  runtime::Task<void> close() override { return inner_->close(); }

 private:
  std::shared_ptr<remote_host::SessionChannel> inner_;
};

runtime::Task<bool> send_pieces(remote_host::SessionChannel& channel, std::size_t pieces) {
  const Bytes piece(kPieceBytes, 'A');
  for (std::size_t i = 0; i < pieces; ++i) {
    co_await remote_host::wait_for_room(channel);
    if (!co_await channel.send(piece)) co_return false;
  }
  co_return true;
}

runtime::Task<std::uint64_t> receive_bytes(remote_host::SessionChannel& channel, std::uint64_t total) {
  std::uint64_t received = 0;
  while (received < total) {
    auto message = co_await channel.recv();
    if (!message) break;
    received += message->size();
  }
  co_return received;
}

struct Mark {
  Clock::time_point time = Clock::now();
  double cpu = cpu_seconds();
  std::uint64_t drops = udp_receive_drops();
  int waits = 0;
  int full_waits = 0;
};

void print_row(std::size_t mib, const std::string& what, std::uint64_t bytes, const Mark& start,
               const SctpEncoderWaits& waits, const std::string& extra) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start.time).count();
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%zu MiB %s: %.1f MB/s (goal: at least %.0f), CPU of host and peer %.1f ms/MB, "
              "UDP receive-buffer drops %llu, SCTP encoder waits %d, full ones %d%s\n",
              mib, what.c_str(), mb / seconds, kGoalMBs,
              (cpu_seconds() - start.cpu) * 1000 / mb,
              static_cast<unsigned long long>(udp_receive_drops() - start.drops), waits.count() - start.waits,
              waits.full() - start.full_waits,
              extra.c_str());
  std::fflush(stdout);
}

struct Session {
  runtime::Runtime& rt;
  NativeViewer& viewer;
  std::shared_ptr<remote_host::SessionChannel> channel;
  const SctpEncoderWaits& waits;
  std::size_t mib;
  std::size_t pieces;
};

bool host_to_peer(Session& s, remote_host::SessionChannel& channel, const std::string& what) {
  const std::uint64_t before = s.viewer.wait_received(0, 0s);
  const std::uint64_t total = s.pieces * kPieceBytes;
  Mark start{.waits = s.waits.count(), .full_waits = s.waits.full()};
  if (!s.rt.block_on(send_pieces(channel, s.pieces))) return false;
  if (s.viewer.wait_received(before + total, 600s) < before + total) return false;
  print_row(s.mib, what, total, start, s.waits, "");
  return true;
}

bool peer_to_host(Session& s, const std::string& what) {
  const std::uint64_t total = s.pieces * kPieceBytes;
  const std::string piece(kPieceBytes, 'B');
  Mark start{.waits = s.waits.count(), .full_waits = s.waits.full()};
  auto received = std::async(std::launch::async, [&] { return s.rt.block_on(receive_bytes(*s.channel, total)); });
  std::size_t sent = 0;
  while (sent < s.pieces && s.viewer.wait_buffered_at_most(kPeerBacklog, 60s) &&
         s.viewer.wait_unacknowledged_at_most(remote_host::kUnacknowledgedBytes, 60s) && s.viewer.send(piece))
    ++sent;
  // A stalled transfer ends the connection, and with it the wait for messages.
  if (sent < s.pieces || received.wait_for(600s) != std::future_status::ready) {
    std::fprintf(stderr, "the peer sent %zu of %zu pieces, %llu bytes unsent\n", sent, s.pieces,
                 static_cast<unsigned long long>(s.viewer.buffered_amount()));
    s.rt.block_on(s.channel->close());
    return false;
  }
  if (const std::uint64_t got = received.get(); got < total) {
    std::fprintf(stderr, "the host received %llu of %llu bytes: %s\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(total), s.channel->fault().value_or("channel closed").c_str());
    return false;
  }
  print_row(s.mib, what, total, start, s.waits,
            ", largest UDP receive buffer " + std::to_string(largest_udp_receive_buffer() >> 10) + " KiB");
  return true;
}

std::optional<AcceptedOffer> connect(runtime::Runtime& rt, LocalMeetingPoint& meeting_point, NativeViewer& viewer) {
  const std::string offer = viewer.offer(20s);
  if (offer.empty()) return std::nullopt;
  auto accepted = start_accept(rt, local_config(), meeting_point.host, meeting_point.request(offer));
  auto reply = meeting_point.reply(25);
  if (!reply || reply->kind != "answer") return std::nullopt;
  viewer.answer(nlohmann::json::parse(reply->body["sdp"].get<std::string>())["sdp"].get<std::string>());
  if (accepted.wait_for(30s) != std::future_status::ready) return std::nullopt;
  auto result = accepted.get();
  if (!result.ok()) {
    std::fprintf(stderr, "no connection: %s\n", remote_error_text(result.error()).c_str());
    return std::nullopt;
  }
  return std::move(*result);
}

int run(std::size_t mib) {
  SctpEncoderWaits waits;
  runtime::Runtime rt;
  LocalMeetingPoint meeting_point;
  NativeViewer viewer(false);  // no pictures cross, so no video section to report on
  auto accepted = connect(rt, meeting_point, viewer);
  if (!accepted) return 1;
  Session s{rt, viewer, remote_host::peer_channel(accepted->peer), waits, mib, ((mib << 20) + kPieceBytes - 1) / kPieceBytes};
  std::printf("Host against a native GStreamer peer, load %s\n", machine_load().c_str());
  BlindChannel blind(s.channel);
  const bool done = host_to_peer(s, *s.channel, "host → native peer") &&
                    host_to_peer(s, blind, "host → native peer, before: paced on the 1 MiB backlog alone") &&
                    peer_to_host(s, "native peer → host") && (default_udp_receive_buffers(), true) &&
                    peer_to_host(s, "native peer → host, before: receive buffers at the kernel's default");
  std::printf("load after the native rows %s\n", machine_load().c_str());
  rt.block_on(accepted->peer->close());
  if (!done) std::fprintf(stderr, "a native transfer did not complete\n");
  return done ? 0 : 1;
}

}  // namespace
}  // namespace dovra::remote::test

int main(int argc, char** argv) {
  const char* size = argc > 1 ? argv[1] : std::getenv("DOVRA_TRANSFER_MIB");
  const std::size_t mib = size ? std::strtoull(size, nullptr, 10) : 256;
  return dovra::remote::test::run(mib == 0 ? 256 : mib);
}
