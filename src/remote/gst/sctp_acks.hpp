// What the viewer has acknowledged of the bytes the host handed to a connection's data channels, read from
// the SCTP packets themselves: the TSNs and sizes of the DATA chunks going out, the cumulative TSN of the
// SACKs coming in. Apart from GStreamer, so that the packet reading is tested on its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>

#include "runtime/watch.hpp"

namespace dovra::remote::gst {

using Clock = std::chrono::steady_clock;

// The DATA chunks the host's SCTP stack sent and the viewer has not acknowledged yet are remembered one
// entry each; past this many, a new chunk joins the newest entry instead (freed a little later, when its
// last TSN is acknowledged), so that a stream of tiny messages cannot grow the list without end.
inline constexpr std::size_t kMaxTrackedChunks = 8192;
// A viewer acknowledges what it received within a round trip plus at most 200 ms of delayed SACK. When
// nothing was acknowledged for this long while bytes wait for it, the count is not to be trusted (packets
// of a layout it cannot read, or a viewer that stopped reading): it is then given as unknown, and senders
// fall back to the channel's own backlog, until the next acknowledgement.
inline constexpr std::chrono::milliseconds kAcknowledgementSilence{1000};

// One connection's count. `sent` and `unsent` come from the senders' threads, the packets from the SCTP
// elements' streaming threads; every call is short and never waits.
class SctpAcks {
 public:
  // A message of `bytes` is about to be handed to a channel; `unsent` takes it back when the channel
  // refused it.
  void sent(std::size_t bytes, Clock::time_point now = Clock::now()) {
    // The first byte to wait for an acknowledgement starts the silence; later ones do not restart it.
    if (pending_.fetch_add(static_cast<std::int64_t>(bytes)) <= 0) heard_at_.store(now.time_since_epoch().count());
  }
  void unsent(std::size_t bytes) { pending_.fetch_sub(static_cast<std::int64_t>(bytes)); }

  // One SCTP packet on its way to the viewer, before encryption.
  void outgoing_packet(std::span<const std::uint8_t> packet);
  // One SCTP packet from the viewer, after decryption.
  void incoming_packet(std::span<const std::uint8_t> packet, Clock::time_point now = Clock::now());

  // The bytes handed to the channels that the viewer has not acknowledged yet: those waiting in
  // webrtcbin, in the SCTP stack's send buffer and on their way. None while the viewer has been silent
  // for kAcknowledgementSilence with bytes waiting.
  std::optional<std::uint64_t> unacknowledged(Clock::time_point now = Clock::now()) const {
    const std::int64_t pending = pending_.load();
    if (pending <= 0) return 0;
    const Clock::time_point heard_at{Clock::duration(heard_at_.load())};
    if (now - heard_at >= kAcknowledgementSilence) return std::nullopt;
    return static_cast<std::uint64_t>(pending);
  }
  // Changes each time an acknowledgement freed bytes (its value: every byte acknowledged so far).
  runtime::WatchReceiver<std::uint64_t> acknowledgements() const { return acked_.subscribe(); }

 private:
  struct Chunk {
    std::uint32_t last_tsn;
    std::uint64_t bytes;  // user data of the messages' own bytes (the control protocol's are left out)
  };

  void record(std::uint32_t tsn, std::uint64_t bytes);
  // The bytes of every chunk up to and including `tsn`, forgotten.
  std::uint64_t release_through(std::uint32_t tsn);

  std::atomic<std::int64_t> pending_{0};
  // When the viewer last acknowledged something, or the first unacknowledged byte was sent if later.
  std::atomic<Clock::rep> heard_at_{0};
  std::mutex mutex_;  // guards the three fields below
  std::deque<Chunk> outstanding_;
  std::optional<std::uint32_t> newest_tsn_;
  std::uint64_t acked_total_ = 0;
  runtime::WatchSender<std::uint64_t> acked_{0};
};

}  // namespace dovra::remote::gst
