// The RTP packets that cross loopback as the receiving socket gets them, read off the interface: SRTP
// leaves an RTP header and its extensions in the clear. Reading the interface takes the raw-packet right,
// which the tests' own network namespace (scripts/isolated) gives.
#pragma once

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

namespace dovra::remote::test {

struct RtpPacket {
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t ssrc = 0;
  // One-byte header extensions (RFC 8285) by id; empty when the packet has none or another form.
  std::map<std::uint8_t, std::vector<std::uint8_t>> extensions;
};

inline std::uint16_t read16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t read32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{read16(b, at)} << 16 | read16(b, at + 2);
}

// An RTP packet in a UDP payload; RTCP (payload types 64 to 95 under RFC 5761's rule), STUN and DTLS are not.
inline std::optional<RtpPacket> parse_rtp(std::span<const std::uint8_t> udp) {
  if (udp.size() < 12 || udp[0] >> 6 != 2) return std::nullopt;
  RtpPacket packet{static_cast<std::uint8_t>(udp[1] & 0x7f), read16(udp, 2), read32(udp, 8), {}};
  if (packet.payload_type >= 64 && packet.payload_type <= 95) return std::nullopt;
  std::size_t at = 12 + 4 * std::size_t{udp[0] & 0x0fu};
  if (!(udp[0] & 0x10) || udp.size() < at + 4 || read16(udp, at) != 0xBEDE) return packet;
  std::size_t end = at + 4 + 4 * std::size_t{read16(udp, at + 2)};
  if (end > udp.size()) return std::nullopt;
  for (at += 4; at < end;) {
    std::uint8_t id = udp[at] >> 4;
    if (id == 0) {  // padding
      ++at;
      continue;
    }
    if (id == 15) break;
    std::size_t length = (udp[at] & 0x0fu) + 1u;
    if (at + 1 + length > end) return std::nullopt;
    packet.extensions[id].assign(udp.begin() + static_cast<std::ptrdiff_t>(at + 1),
                                 udp.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
    at += 1 + length;
  }
  return packet;
}

// Collects the RTP packets of one SSRC arriving on loopback from its making on.
class LoopbackCapture {
 public:
  explicit LoopbackCapture(std::uint32_t ssrc) : ssrc_(ssrc) {
    socket_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (socket_ < 0) return;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_IP);
    address.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(socket_);
      socket_ = -1;
      return;
    }
    reader_ = std::jthread([this](std::stop_token stop) { read(stop); });
  }
  ~LoopbackCapture() {
    reader_ = {};
    if (socket_ >= 0) ::close(socket_);
  }

  bool ok() const { return socket_ >= 0; }

  // Once `count` packets came, or at the deadline with those that came by then.
  std::vector<RtpPacket> wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, limit, [&] { return packets_.size() >= count; });
    return packets_;
  }

 private:
  void read(const std::stop_token& stop) {
    std::vector<std::uint8_t> buffer(65536);
    while (!stop.stop_requested()) {
      pollfd ready{socket_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;  // wakes to see the stop request
      sockaddr_ll from{};
      socklen_t from_size = sizeof from;
      auto got = ::recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      // Loopback shows each packet twice: leaving and arriving. The arriving copy is the one received.
      if (got <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      std::span<const std::uint8_t> ip(buffer.data(), static_cast<std::size_t>(got));
      if (ip.size() < 20 || ip[0] >> 4 != 4 || ip[9] != IPPROTO_UDP) continue;
      std::size_t header = 4 * std::size_t{ip[0] & 0x0fu};
      if (ip.size() < header + 8) continue;
      auto packet = parse_rtp(ip.subspan(header + 8));
      if (!packet || packet->ssrc != ssrc_) continue;
      {
        std::lock_guard lock(mutex_);
        packets_.push_back(std::move(*packet));
      }
      arrived_.notify_all();
    }
  }

  std::uint32_t ssrc_;
  int socket_ = -1;
  std::mutex mutex_;  // guards packets_
  std::condition_variable arrived_;
  std::vector<RtpPacket> packets_;
  std::jthread reader_;
};

}  // namespace dovra::remote::test
