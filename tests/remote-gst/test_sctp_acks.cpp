// Counting what the viewer acknowledged from SCTP packets: DATA chunks going out (bundled, padded,
// retransmitted, the channel's own control messages), SACKs coming in (partial, wrapping TSNs) and packets
// that are cut short or lie about their lengths.
#include <gtest/gtest.h>

#include "remote/gst/sctp_acks.hpp"

namespace dovra::remote::gst {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kBinary = 53;
constexpr std::uint32_t kControl = 50;

void put32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// The common header: ports, verification tag and checksum, none of which the count reads.
Bytes packet() { return Bytes(12, 0xab); }

void pad(Bytes& out) {
  while (out.size() % 4) out.push_back(0);
}

void data_chunk(Bytes& out, std::uint32_t tsn, std::size_t bytes, std::uint32_t protocol = kBinary) {
  out.push_back(0);
  out.push_back(0x03);  // a whole message
  put16(out, static_cast<std::uint16_t>(16 + bytes));
  put32(out, tsn);
  put16(out, 1);  // stream
  put16(out, 0);  // stream sequence number
  put32(out, protocol);
  out.insert(out.end(), bytes, 0x5a);
  pad(out);
}

void sack_chunk(Bytes& out, std::uint32_t cumulative) {
  out.push_back(3);
  out.push_back(0);
  put16(out, 16);
  put32(out, cumulative);
  put32(out, 1 << 20);  // receiver window
  put16(out, 0);        // gap blocks
  put16(out, 0);        // duplicate TSNs
}

Bytes data_packet(std::uint32_t tsn, std::size_t bytes, std::uint32_t protocol = kBinary) {
  Bytes out = packet();
  data_chunk(out, tsn, bytes, protocol);
  return out;
}

Bytes sack(std::uint32_t cumulative) {
  Bytes out = packet();
  sack_chunk(out, cumulative);
  return out;
}

// The count as read at a single instant, for the cases about what is counted: on a loaded machine the
// time between two calls must not pass for the viewer's silence.
class AtOneInstant {
 public:
  void sent(std::size_t bytes) { acks_.sent(bytes, kInstant); }
  void outgoing_packet(const Bytes& packet) { acks_.outgoing_packet(packet); }
  void incoming_packet(const Bytes& packet) { acks_.incoming_packet(packet, kInstant); }
  std::optional<std::uint64_t> unacknowledged() const { return acks_.unacknowledged(kInstant); }
  runtime::WatchReceiver<std::uint64_t> acknowledgements() const { return acks_.acknowledgements(); }

 private:
  static constexpr Clock::time_point kInstant{};
  SctpAcks acks_;
};

// Messages of these sizes sent, one DATA chunk each from `first_tsn` on.
void send_messages(AtOneInstant& acks, std::uint32_t first_tsn, const std::vector<std::size_t>& sizes) {
  std::uint32_t tsn = first_tsn;
  for (auto size : sizes) {
    acks.sent(size);
    acks.outgoing_packet(data_packet(tsn++, size));
  }
}

TEST(SctpAcks, CumulativeAcknowledgementsFreeWhatTheyCoverAndWakeTheWaiters) {
  AtOneInstant acks;
  auto changes = acks.acknowledgements();
  send_messages(acks, 100, {1000, 301, 44000});
  acks.sent(500);  // handed over, still in the stack's queue: on no packet yet
  EXPECT_EQ(acks.unacknowledged(), 45801u);

  acks.incoming_packet(sack(101));
  EXPECT_EQ(acks.unacknowledged(), 44500u);
  EXPECT_EQ(changes.value(), 1301u);

  // The same acknowledgement again, or one behind it, frees nothing.
  auto later = acks.acknowledgements();
  acks.incoming_packet(sack(101));
  acks.incoming_packet(sack(99));
  EXPECT_EQ(acks.unacknowledged(), 44500u);
  EXPECT_EQ(later.value(), 1301u);

  acks.incoming_packet(sack(102));
  EXPECT_EQ(acks.unacknowledged(), 500u);
}

// Without an acknowledgement for a while, the count is unknown (and senders go by the backlog alone) until
// the next one; more bytes sent meanwhile do not make it fresh again.
TEST(SctpAcks, ACountTheViewerFellSilentOnIsUnknownUntilItsNextAcknowledgement) {
  SctpAcks acks;
  const Clock::time_point t0{};
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  const auto silence = static_cast<int>(kAcknowledgementSilence.count());

  EXPECT_EQ(acks.unacknowledged(at(50'000)), 0u) << "nothing waits, so there is nothing to hear";
  acks.sent(1000, at(0));
  acks.outgoing_packet(data_packet(1, 1000));
  acks.sent(2000, at(silence - 100));
  acks.outgoing_packet(data_packet(2, 2000));
  EXPECT_EQ(acks.unacknowledged(at(silence - 1)), 3000u);
  EXPECT_EQ(acks.unacknowledged(at(silence)), std::nullopt) << "later bytes must not restart the silence";

  acks.incoming_packet(sack(1), at(silence + 500));
  EXPECT_EQ(acks.unacknowledged(at(silence + 500)), 2000u);
  EXPECT_EQ(acks.unacknowledged(at(2 * silence + 499)), 2000u);
  EXPECT_EQ(acks.unacknowledged(at(2 * silence + 500)), std::nullopt);

  // A repeated acknowledgement frees nothing and is no sign that the count moves.
  acks.incoming_packet(sack(1), at(3 * silence));
  EXPECT_EQ(acks.unacknowledged(at(3 * silence)), std::nullopt);

  acks.incoming_packet(sack(2), at(4 * silence));
  EXPECT_EQ(acks.unacknowledged(at(10 * silence)), 0u);
  // The next byte after a quiet, fully acknowledged spell starts a silence of its own.
  acks.sent(10, at(20 * silence));
  EXPECT_EQ(acks.unacknowledged(at(20 * silence + 1)), 10u);
}

TEST(SctpAcks, BundledChunksRetransmissionsAndControlMessagesCountOnce) {
  AtOneInstant acks;
  acks.sent(101);
  acks.sent(7);
  Bytes bundled = packet();
  data_chunk(bundled, 7, 101);           // padded to the next four bytes
  data_chunk(bundled, 8, 12, kControl);  // the stack's own: never counted as sent
  data_chunk(bundled, 9, 7);
  acks.outgoing_packet(bundled);
  acks.outgoing_packet(data_packet(7, 101));  // a retransmission
  EXPECT_EQ(acks.unacknowledged(), 108u);

  acks.incoming_packet(sack(8));
  EXPECT_EQ(acks.unacknowledged(), 7u);
  // A SACK bundled behind another chunk in the viewer's packet.
  Bytes reply = packet();
  data_chunk(reply, 5000, 3);
  sack_chunk(reply, 9);
  acks.incoming_packet(reply);
  EXPECT_EQ(acks.unacknowledged(), 0u);
}

TEST(SctpAcks, TsnsWrapAround) {
  AtOneInstant acks;
  send_messages(acks, 0xfffffffeu, {10, 20, 30, 40});  // TSNs ...fe, ...ff, 0, 1
  acks.incoming_packet(sack(0xffffffffu));
  EXPECT_EQ(acks.unacknowledged(), 70u);
  acks.incoming_packet(sack(0));
  EXPECT_EQ(acks.unacknowledged(), 40u);
  acks.incoming_packet(sack(1));
  EXPECT_EQ(acks.unacknowledged(), 0u);
}

TEST(SctpAcks, DamagedPacketsAreReadNoFurtherThanTheyHold) {
  AtOneInstant acks;
  send_messages(acks, 1, {100});
  Bytes zero_length = packet();
  sack_chunk(zero_length, 1);
  zero_length[14] = zero_length[15] = 0;  // a chunk length of 0 would never move on
  Bytes too_long = sack(1);
  too_long[15] = 40;  // longer than the packet
  Bytes short_sack = packet();
  short_sack.insert(short_sack.end(), {3, 0, 0, 8, 0, 0, 0, 1});
  Bytes cut = sack(1);
  cut.resize(20);
  const std::vector<Bytes> damaged = {{}, Bytes(11, 0), zero_length, too_long, short_sack, cut};
  for (const auto& bytes : damaged) {
    acks.incoming_packet(bytes);
    acks.outgoing_packet(bytes);
    EXPECT_EQ(acks.unacknowledged(), 100u) << "packet of " << bytes.size() << " bytes";
  }
  // A DATA chunk too short for its header is not one.
  Bytes short_data = packet();
  short_data.insert(short_data.end(), {0, 3, 0, 8, 0, 0, 0, 2});
  acks.outgoing_packet(short_data);
  acks.incoming_packet(sack(2));
  EXPECT_EQ(acks.unacknowledged(), 0u);
}

TEST(SctpAcks, ChunksPastTheTrackingLimitAreFreedWithTheNewest) {
  AtOneInstant acks;
  const std::uint32_t count = kMaxTrackedChunks + 10;
  send_messages(acks, 1, std::vector<std::size_t>(count, 2));
  EXPECT_EQ(acks.unacknowledged(), 2u * count);
  acks.incoming_packet(sack(kMaxTrackedChunks - 1));
  EXPECT_EQ(acks.unacknowledged(), 2u * 11);
  // The last entry holds the eleven newest chunks; it goes only when the newest of them is acknowledged.
  acks.incoming_packet(sack(count - 1));
  EXPECT_EQ(acks.unacknowledged(), 2u * 11);
  acks.incoming_packet(sack(count));
  EXPECT_EQ(acks.unacknowledged(), 0u);
}

}  // namespace
}  // namespace dovra::remote::gst
