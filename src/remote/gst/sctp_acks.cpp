// Reading DATA and SACK chunks out of SCTP packets (RFC 9260, I-DATA of RFC 8260) and counting what the
// viewer acknowledged. Only the fields needed are read; every length is checked against the packet first.
#include "remote/gst/sctp_acks.hpp"

namespace dovra::remote::gst {
namespace {

constexpr std::size_t kCommonHeader = 12;
constexpr std::size_t kChunkHeader = 4;
constexpr std::uint8_t kData = 0;
constexpr std::uint8_t kSack = 3;
constexpr std::uint8_t kNrSack = 16;
constexpr std::uint8_t kIData = 64;
constexpr std::size_t kDataHeader = 16;
constexpr std::size_t kIDataHeader = 20;
constexpr std::size_t kSackMinimum = 16;
// The data channel's own control messages (open, open-acknowledge) carry this payload protocol; the
// stack sends them itself, so they were never counted as sent.
constexpr std::uint32_t kControlProtocol = 50;
// I-DATA's flag for a message's first fragment, the only one that carries the payload protocol.
constexpr std::uint8_t kFirstFragment = 0x02;

std::uint32_t read32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
         std::uint32_t{bytes[at + 3]};
}

std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// TSNs wrap around: `a` comes at or before `b` when it is less than half the number space behind.
bool at_or_before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(b - a) >= 0; }

// Calls `each(type, flags, chunk)` for every whole chunk of the packet, the chunk's own length (without
// padding) from its header; stops at the first one that does not fit.
template <class Each>
void for_each_chunk(std::span<const std::uint8_t> packet, Each each) {
  std::size_t at = kCommonHeader;
  while (at + kChunkHeader <= packet.size()) {
    const std::size_t length = read16(packet, at + 2);
    if (length < kChunkHeader || length > packet.size() - at) return;
    each(packet[at], packet[at + 1], packet.subspan(at, length));
    at += (length + 3) & ~std::size_t{3};
  }
}

}  // namespace

void SctpAcks::outgoing_packet(std::span<const std::uint8_t> packet) {
  for_each_chunk(packet, [&](std::uint8_t type, std::uint8_t flags, std::span<const std::uint8_t> chunk) {
    std::size_t header = 0;
    std::optional<std::uint32_t> protocol;
    if (type == kData && chunk.size() >= kDataHeader) {
      header = kDataHeader;
      protocol = read32(chunk, 12);
    } else if (type == kIData && chunk.size() >= kIDataHeader) {
      header = kIDataHeader;
      if (flags & kFirstFragment) protocol = read32(chunk, 16);
    } else {
      return;
    }
    const bool control = protocol == kControlProtocol;
    record(read32(chunk, 4), control ? 0 : chunk.size() - header);
  });
}

void SctpAcks::incoming_packet(std::span<const std::uint8_t> packet, Clock::time_point now) {
  std::uint64_t freed = 0;
  for_each_chunk(packet, [&](std::uint8_t type, std::uint8_t, std::span<const std::uint8_t> chunk) {
    if ((type == kSack || type == kNrSack) && chunk.size() >= kSackMinimum) freed += release_through(read32(chunk, 4));
  });
  if (freed == 0) return;
  heard_at_.store(now.time_since_epoch().count());
  pending_.fetch_sub(static_cast<std::int64_t>(freed));
  std::uint64_t total = 0;
  {
    std::lock_guard lock(mutex_);
    total = acked_total_ += freed;
  }
  acked_.send(total);
}

void SctpAcks::record(std::uint32_t tsn, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // A TSN seen before is a retransmission: its bytes are already waiting for their acknowledgement.
  if (newest_tsn_ && at_or_before(tsn, *newest_tsn_)) return;
  newest_tsn_ = tsn;
  if (outstanding_.size() < kMaxTrackedChunks) {
    outstanding_.push_back({tsn, bytes});
    return;
  }
  outstanding_.back().last_tsn = tsn;
  outstanding_.back().bytes += bytes;
}

std::uint64_t SctpAcks::release_through(std::uint32_t tsn) {
  std::lock_guard lock(mutex_);
  std::uint64_t freed = 0;
  while (!outstanding_.empty() && at_or_before(outstanding_.front().last_tsn, tsn)) {
    freed += outstanding_.front().bytes;
    outstanding_.pop_front();
  }
  return freed;
}

}  // namespace dovra::remote::gst
