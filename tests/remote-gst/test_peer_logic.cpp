// The peer's own logic on stand-ins for the stack: the event handler's values and queues, the receive
// loop, the Peer's receiving and pacing answers, the wait for the channel to open, and the video track's
// payload-type learning.
#include <deque>
#include <mutex>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "remote/peer.hpp"

namespace dovra::remote {
namespace {

using namespace std::chrono_literals;
using Kind = ChannelEvent::Kind;

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A data channel whose events are scripted; the event stream ends after the script.
class ScriptedChannel final : public DataChannel {
 public:
  explicit ScriptedChannel(std::vector<ChannelEvent> script) : script_(script.begin(), script.end()) {}

  runtime::Task<std::optional<ChannelEvent>> next_event() override {
    std::lock_guard lock(mutex_);
    if (script_.empty()) co_return std::nullopt;
    ChannelEvent event = std::move(script_.front());
    script_.pop_front();
    co_return event;
  }
  StackResult<void> send(std::span<const std::uint8_t>) override { return {}; }
  StackResult<std::uint64_t> buffered_amount() override {
    if (buffered_) return *buffered_;
    return fail(std::string("no transport"));
  }
  runtime::Task<StackResult<void>> close() override { co_return StackResult<void>{}; }
  std::optional<std::string> fault() const override { return std::nullopt; }

  std::size_t unread() {
    std::lock_guard lock(mutex_);
    return script_.size();
  }

  std::optional<std::uint64_t> buffered_;

 private:
  std::mutex mutex_;
  std::deque<ChannelEvent> script_;
};

ChannelEvent message(std::string_view text, bool binary) { return {Kind::Message, binary, bytes_of(text)}; }

struct LoopResult {
  std::vector<Bytes> inbound;
  int opened = 0;
  bool open_queue_ended = false;
};

LoopResult run_loop(runtime::Runtime& rt, std::vector<ChannelEvent> script) {
  auto [opened_tx, opened_rx] = runtime::unbounded_queue<OpenNotice>();
  auto [inbound_tx, inbound_rx] = runtime::unbounded_queue<Bytes>();
  rt.block_on(receive_loop(std::make_shared<ScriptedChannel>(std::move(script)), std::move(opened_tx),
                           std::move(inbound_tx)));
  LoopResult result;
  while (auto item = inbound_rx.try_recv()) result.inbound.push_back(std::move(*item));
  while (opened_rx.try_recv()) ++result.opened;
  result.open_queue_ended = !rt.block_on(opened_rx.recv());
  return result;
}

TEST(ReceiveLoop, MessagesOfEitherKindReachTheInboundQueueUntilTheChannelCloses) {
  runtime::Runtime rt;
  struct Case {
    const char* name;
    std::vector<ChannelEvent> script;
    std::vector<Bytes> inbound;
    int opened;
  };
  const Case cases[] = {
      {"text and binary alike, an empty one included",
       {{Kind::Open, false, {}}, message("a", false), message("\x01\x02", true), message("", true)},
       {bytes_of("a"), bytes_of("\x01\x02"), {}},
       1},
      {"nothing after close is read",
       {{Kind::Open, false, {}}, message("kept", true), {Kind::Close, false, {}}, message("dropped", true)},
       {bytes_of("kept")},
       1},
      {"errors and buffer notices are passed over",
       {{Kind::Error, false, bytes_of("oops")}, {Kind::BufferedAmountLow, false, {}}, message("x", false)},
       {bytes_of("x")},
       0},
      {"close before open", {{Kind::Close, false, {}}}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopResult result = run_loop(rt, c.script);
    EXPECT_EQ(result.inbound, c.inbound);
    EXPECT_EQ(result.opened, c.opened);
    EXPECT_TRUE(result.open_queue_ended) << "the loop lets go of the open queue when it stops";
  }
}

TEST(ReceiveLoop, StopsWhenNobodyTakesMessagesAnyMore) {
  runtime::Runtime rt;
  auto channel = std::make_shared<ScriptedChannel>(std::vector<ChannelEvent>{message("1", true), message("2", true)});
  auto [opened_tx, opened_rx] = runtime::unbounded_queue<OpenNotice>();
  auto [inbound_tx, inbound_rx] = runtime::unbounded_queue<Bytes>();
  { auto gone = std::move(inbound_rx); }
  rt.block_on(receive_loop(channel, std::move(opened_tx), std::move(inbound_tx)));
  EXPECT_TRUE(rt.block_on(channel->next_event())) << "the second message was never asked for";
}

// Waits at most 5 s for `done` to hold.
template <class Done>
bool eventually(Done done) {
  for (auto deadline = runtime::Clock::now() + 5s; runtime::Clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(ReceiveLoop, AFullInboundQueueLeavesTheChannelUnreadUntilAMessageIsTaken) {
  runtime::Runtime rt;
  std::vector<ChannelEvent> script;
  for (const char* text : {"1", "2", "3", "4", "5"}) script.push_back(message(text, true));
  auto channel = std::make_shared<ScriptedChannel>(std::move(script));
  auto [opened_tx, opened_rx] = runtime::unbounded_queue<OpenNotice>();
  auto [inbound_tx, inbound_rx] = runtime::bounded_queue<Bytes>(2);
  auto loop = rt.spawn(receive_loop(channel, std::move(opened_tx), std::move(inbound_tx)));
  // Two queued and a third held by the loop, waiting for room.
  EXPECT_TRUE(eventually([&] { return channel->unread() == 2; }));
  EXPECT_EQ(inbound_rx.try_recv(), bytes_of("1"));
  EXPECT_TRUE(eventually([&] { return channel->unread() == 1; }));
  { auto gone = std::move(inbound_rx); }
  EXPECT_TRUE(loop.wait_finished(5s)) << "the loop ends once nobody takes its messages";
}

struct PeerParts {
  std::shared_ptr<ScriptedChannel> channel = std::make_shared<ScriptedChannel>(std::vector<ChannelEvent>{});
  runtime::WatchSender<PeerConnectionState> state{PeerConnectionState::Connected};
};

std::shared_ptr<Peer> make_peer(PeerParts& parts, runtime::Receiver<Bytes> inbound) {
  return std::make_shared<Peer>(nullptr, parts.channel, parts.state.subscribe(), std::move(inbound));
}

runtime::Task<void> abort_after(runtime::Task<std::optional<Bytes>> task, runtime::Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  (void)co_await (std::move(task) || runtime::sleep_for(limit));
}

TEST(PeerRecv, YieldsEveryMessageThenNoneForeverAndAnAbortedWaitLosesNothing) {
  runtime::Runtime rt;
  PeerParts parts;
  auto [tx, rx] = runtime::unbounded_queue<Bytes>();
  auto peer = make_peer(parts, std::move(rx));
  // A wait that is given up on must neither take a message nor keep the lock.
  rt.block_on(abort_after(peer->recv(), 50ms));
  ASSERT_TRUE(tx.try_send(bytes_of("first")));
  ASSERT_TRUE(tx.try_send(bytes_of("second")));
  { auto ended = std::move(tx); }
  EXPECT_EQ(rt.block_on(peer->recv()), bytes_of("first"));
  EXPECT_EQ(rt.block_on(peer->recv()), bytes_of("second"));
  EXPECT_FALSE(rt.block_on(peer->recv()));
  EXPECT_FALSE(rt.block_on(peer->recv()));
}

TEST(PeerBufferedAmount, ReportsTheStacksFigureAndZeroWhenItCannotSay) {
  runtime::Runtime rt;
  PeerParts parts;
  auto peer = make_peer(parts, runtime::unbounded_queue<Bytes>().second);
  parts.channel->buffered_ = 1'048'577;
  EXPECT_EQ(rt.block_on(peer->buffered_amount()), 1'048'577u);
  parts.channel->buffered_.reset();
  EXPECT_EQ(rt.block_on(peer->buffered_amount()), 0u);
}

TEST(PeerEventsHandler, FlagAndStateKeepTheLatestAndQueuesKeepOrderOrDropWhenUnread) {
  runtime::WatchSender<bool> gathered(false);
  runtime::WatchSender<PeerConnectionState> state(PeerConnectionState::New);
  auto gathered_rx = gathered.subscribe();
  auto state_rx = state.subscribe();
  auto [tracks_tx, tracks_rx] = runtime::unbounded_queue<std::shared_ptr<RemoteTrack>>();
  auto [channels_tx, channels_rx] = runtime::unbounded_queue<std::shared_ptr<DataChannel>>();
  PeerEvents events(std::move(gathered), std::move(state), std::move(tracks_tx), std::move(channels_tx));

  for (auto s : {GatheringState::Gathering, GatheringState::Complete, GatheringState::New,
                 GatheringState::Gathering, GatheringState::Complete})
    events.on_gathering_state(s);
  EXPECT_TRUE(gathered_rx.value()) << "the flag stays true once set";

  for (auto s : {PeerConnectionState::Connecting, PeerConnectionState::Connected, PeerConnectionState::Disconnected,
                 PeerConnectionState::Connected})
    events.on_connection_state(s);
  EXPECT_EQ(state_rx.value(), PeerConnectionState::Connected);

  auto first = std::make_shared<ScriptedChannel>(std::vector<ChannelEvent>{});
  auto second = std::make_shared<ScriptedChannel>(std::vector<ChannelEvent>{});
  events.on_data_channel(first);
  events.on_data_channel(second);
  EXPECT_EQ(channels_rx.try_recv(), std::shared_ptr<DataChannel>(first));
  EXPECT_EQ(channels_rx.try_recv(), std::shared_ptr<DataChannel>(second));

  // Once accept_offer let go of the receivers, handles are released at once.
  { auto gone = std::move(channels_rx); }
  { auto gone = std::move(tracks_rx); }
  auto late = std::make_shared<ScriptedChannel>(std::vector<ChannelEvent>{});
  events.on_data_channel(late);
  EXPECT_EQ(late.use_count(), 1);
}

TEST(WaitOpen, OpeningWinsAndAnEndedConnectionFailsAtOnce) {
  runtime::Runtime rt;
  enum class Setup { Notice, OpenQueueEnded, AlreadyFailed, ClosesLater, StateGone, Nothing, ConnectedOnly };
  struct Case {
    Setup setup;
    OpenOutcome expected;
  };
  const Case cases[] = {
      {Setup::Notice, OpenOutcome::Opened},         {Setup::OpenQueueEnded, OpenOutcome::Opened},
      {Setup::AlreadyFailed, OpenOutcome::NoPath},  {Setup::ClosesLater, OpenOutcome::NoPath},
      {Setup::StateGone, OpenOutcome::NoPath},      {Setup::Nothing, OpenOutcome::TimedOut},
      {Setup::ConnectedOnly, OpenOutcome::TimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.setup));
    auto [opened_tx, opened_rx] = runtime::unbounded_queue<OpenNotice>();
    std::optional<runtime::WatchSender<PeerConnectionState>> state(std::in_place, PeerConnectionState::Connecting);
    auto state_rx = state->subscribe();
    std::optional<runtime::Sender<OpenNotice>> opened(std::move(opened_tx));
    std::thread later;
    switch (c.setup) {
      case Setup::Notice: (void)opened->try_send(OpenNotice{}); break;
      case Setup::OpenQueueEnded: opened.reset(); break;
      case Setup::AlreadyFailed: state->send(PeerConnectionState::Failed); break;
      case Setup::ClosesLater:
        later = std::thread([&] {
          std::this_thread::sleep_for(50ms);
          state->send(PeerConnectionState::Closed);
        });
        break;
      case Setup::StateGone: state.reset(); break;
      case Setup::ConnectedOnly: state->send(PeerConnectionState::Connected); break;
      case Setup::Nothing: break;
    }
    auto started = runtime::Clock::now();
    // A long limit shows that the failures come at once; the time-outs get a short one.
    auto limit = c.expected == OpenOutcome::TimedOut ? 200ms : 30s;
    EXPECT_EQ(rt.block_on(wait_open(opened_rx, state_rx, limit)), c.expected);
    EXPECT_LT(runtime::Clock::now() - started, 5s);
    if (later.joinable()) later.join();
  }
}

// A sender whose agreed codecs are scripted, counting how often it is asked.
class ScriptedSender final : public RtpSender {
 public:
  StackResult<std::vector<NegotiatedCodec>> negotiated_codecs() override {
    ++asked;
    if (error) return fail(*error);
    return codecs;
  }
  std::vector<NegotiatedCodec> codecs;
  std::optional<std::string> error;
  int asked = 0;
};

class RecordingTrack final : public SampleTrack {
 public:
  StackResult<void> set_payload_type(std::uint8_t type) override {
    payload_types.push_back(type);
    return {};
  }
  StackResult<void> write_sample(std::span<const std::uint8_t> bytes, std::chrono::nanoseconds duration) override {
    if (write_error) return fail(*write_error);
    samples.emplace_back(bytes.begin(), bytes.end());
    durations.push_back(duration);
    return {};
  }
  void on_keyframe_request(std::function<void()>) override {}
  std::vector<std::uint8_t> payload_types;
  std::vector<Bytes> samples;
  std::vector<std::chrono::nanoseconds> durations;
  std::optional<std::string> write_error;
};

TEST(WriteVideoFrame, LearnsTheAgreedPayloadTypeOnceAndAsksAgainUntilThereIsOne) {
  runtime::Runtime rt;
  auto sender = std::make_shared<ScriptedSender>();
  auto track = std::make_shared<RecordingTrack>();
  VideoTrack video(track, sender, 7);
  const Bytes picture = bytes_of("\x00\x00\x00\x01\x65");

  struct Step {
    const char* name;
    std::vector<NegotiatedCodec> codecs;
    std::optional<std::string> sender_error;
    std::optional<std::string> write_error;
    std::string expected;  // empty: success
    int asked_total;
  };
  const Step steps[] = {
      {"nothing agreed", {}, std::nullopt, std::nullopt, "channel: the viewer accepted no H.264", 1},
      {"asked again", {}, std::nullopt, std::nullopt, "channel: the viewer accepted no H.264", 2},
      {"the stack cannot say", {}, "no transceiver", std::nullopt, "channel: no transceiver", 3},
      {"agreed at last", {{108, "video/H264"}, {109, "video/RTX"}}, std::nullopt, std::nullopt, "", 4},
      {"learned: not asked again", {{99, "video/H264"}}, std::nullopt, std::nullopt, "", 4},
      {"a write error passes through", {}, std::nullopt, "flushing", "channel: flushing", 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    sender->codecs = step.codecs;
    sender->error = step.sender_error;
    track->write_error = step.write_error;
    auto written = rt.block_on(write_video_frame(video, picture, 33ms));
    EXPECT_EQ(written.ok() ? std::string() : remote_error_text(written.error()), step.expected);
    EXPECT_EQ(sender->asked, step.asked_total);
  }
  EXPECT_EQ(track->payload_types, std::vector<std::uint8_t>{108});
  EXPECT_EQ(track->samples, (std::vector<Bytes>{picture, picture}));
  EXPECT_EQ(track->durations.front(), 33ms);
}

}  // namespace
}  // namespace dovra::remote
