// A large transfer from the host to a viewer written on GStreamer itself, paced the way file pieces are:
// the host's SCTP encoder must never sleep out its full 100 ms on a send buffer that acknowledgements
// already emptied (nothing wakes it then but its timer). Its waits are counted from its own debug log;
// full ones the viewer caused, acknowledging nothing for that long, are shown but are not the sender's.
#include <thread>

#include "remote-gst/encoder_waits.hpp"
#include "remote-gst/fixtures.hpp"
#include "remote-gst/native_viewer.hpp"
#include "remote-host/ports.hpp"
#include "remote-host/sink.hpp"

namespace dovra::remote::test {
namespace {

using Clock = std::chrono::steady_clock;

// A file piece as it travels: 32,768 bytes in Base64 inside the "chunk" message.
constexpr std::size_t kPieceMessageBytes = 43'720;
constexpr std::size_t kPieces = 600;  // 26 MB: long enough for a sender that outruns SCTP to fill it often

// What send_files does for each piece: wait for room, then send. Counts the pieces that went out while the
// viewer had acknowledged nothing for a second, when the wait goes by the channel's backlog alone and may
// well fill the stack's buffer: none, unless the machine is loaded far past its cores.
runtime::Task<std::optional<int>> send_paced(remote_host::SessionChannel& channel) {
  const Bytes piece(kPieceMessageBytes, 'A');
  int unpaced = 0;
  for (std::size_t i = 0; i < kPieces; ++i) {
    co_await remote_host::wait_for_room(channel);
    if (!channel.unacknowledged()) ++unpaced;
    if (!co_await channel.send(piece)) co_return std::nullopt;
  }
  co_return unpaced;
}

TEST(NativeViewerTransfer, PiecesPacedOnAcknowledgementsNeverFillTheSctpSendBuffer) {
  SctpEncoderWaits waits;
  runtime::Runtime rt;
  LocalMeetingPoint meeting_point;
  NativeViewer viewer(false);  // no pictures cross, so no video section it would owe reports on
  const std::string offer = viewer.offer(20s);
  ASSERT_FALSE(offer.empty());
  auto accepted = start_accept(rt, local_config(), meeting_point.host, meeting_point.request(offer));
  auto reply = meeting_point.reply_within(kAnswerLimit);
  ASSERT_TRUE(reply && reply->kind == "answer");
  viewer.answer(json::parse(reply->body["sdp"].get<std::string>())["sdp"].get<std::string>());
  ASSERT_EQ(accepted.wait_for(30s), std::future_status::ready);
  auto result = accepted.get();
  ASSERT_TRUE(result.ok()) << remote_error_text(result.error());
  auto channel = remote_host::peer_channel(result->peer);
  ASSERT_TRUE(channel->unacknowledged().has_value()) << "the host cannot see the viewer's acknowledgements";
  auto acks = channel->acknowledgements();
  ASSERT_TRUE(acks.has_value());
  auto acknowledged = std::make_shared<runtime::WatchReceiver<std::uint64_t>>(std::move(*acks));
  waits.count_acknowledgements_by([acknowledged] { return acknowledged->value(); });

  const auto started = Clock::now();
  const std::optional<int> unpaced = rt.block_on(send_paced(*channel));
  ASSERT_TRUE(unpaced.has_value());
  const std::uint64_t total = kPieces * kPieceMessageBytes;
  EXPECT_EQ(viewer.wait_received(total, 120s), total);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf(
      "[ figures ] host -> native viewer: %.1f MB/s, %d SCTP encoder waits, %d full ones, %d of them stalled; "
      "%d pieces sent while the viewer was silent\n",
      total / 1e6 / seconds, waits.count(), waits.full(), waits.stalled(), *unpaced);
  // Pieces sent on the backlog alone may fill the stack's buffer as they should; the waits that follow say
  // nothing of the pacing then. The count coming down to nothing below shows it was read all along.
  if (*unpaced == 0) {
    EXPECT_EQ(waits.stalled(), 0);
  }
  // Everything arrived, so the count comes down to nothing once the viewer's last acknowledgements are back
  // (they may still be on their way, the last window's worth, on a loaded machine).
  const auto acknowledged_by = Clock::now() + 30s;
  while (channel->unacknowledged() != 0u && Clock::now() < acknowledged_by) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(channel->unacknowledged(), 0u);
  rt.block_on(result->peer->close());
}

}  // namespace
}  // namespace dovra::remote::test
