// The viewer's data channels over webrtcbin: events queued from the channel's announcement on (so that
// none is lost before the host reads them), binary sends, the send buffer's fill and closing.
#include <cstring>
#include <functional>

#include <asio/experimental/awaitable_operators.hpp>

#include "remote/gst/internal.hpp"

namespace dovra::remote::gst {

namespace {

using namespace asio::experimental::awaitable_operators;

// A viewer acknowledges a close within a round trip (tens of milliseconds on loopback); one that is gone
// never does, and the connection is then closed without it.
constexpr std::chrono::seconds kCloseWait{5};
// The viewer counts its channel closed only once its own stream reset is answered. webrtcbin reports the
// close when that reset arrives, and the answer leaves a moment later through the SCTP encoder's and the
// DTLS encoder's own threads; stopping the connection at once can drop it, and the viewer then sees its
// channel open until its ICE checks fail, half a minute later. A browser hangs up as soon as its channel
// closed, which shows the answer arrived; a viewer that does not is given this long for it.
constexpr std::chrono::seconds kAnswerDrain{2};
// How often a reader waiting for the viewer looks whether the viewer fell silent.
constexpr std::chrono::seconds kSilenceCheck{1};

// The key of the channel object's hookup, set between "prepare-data-channel" and "on-data-channel".
constexpr const char* kHookupKey = "dovra-channel-hookup";

using SinkHandle = std::shared_ptr<ChannelSink>;

ChannelSink& sink_of(gpointer data) { return **static_cast<SinkHandle*>(data); }

ChannelEvent message_event(bool binary, const void* bytes, std::size_t size) {
  ChannelEvent event{ChannelEvent::Kind::Message, binary, {}};
  if (size) {
    const auto* start = static_cast<const std::uint8_t*>(bytes);
    event.data.assign(start, start + size);
  }
  return event;
}

void on_open(GstWebRTCDataChannel*, gpointer data) { sink_of(data).push_open(); }

void on_close(GstWebRTCDataChannel*, gpointer data) {
  sink_of(data).push({ChannelEvent::Kind::Close, false, {}});
  sink_of(data).end();
}

void on_error(GstWebRTCDataChannel*, GError* error, gpointer data) {
  std::string text = error && error->message ? error->message : "data channel error";
  sink_of(data).push({ChannelEvent::Kind::Error, false, std::vector<std::uint8_t>(text.begin(), text.end())});
}

void on_message_string(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
  sink_of(data).push(message_event(false, text, text ? std::strlen(text) : 0));
}

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  gsize size = 0;
  const void* start = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
  sink_of(data).push(message_event(true, start, size));
}

void on_buffered_amount_low(GstWebRTCDataChannel*, gpointer data) {
  sink_of(data).push({ChannelEvent::Kind::BufferedAmountLow, false, {}});
}

// What hangs on a channel object from its announcement on: the sink its handlers share and the receiving
// end of its events, which waits there until the channel is handed to the host.
struct ChannelHookup {
  explicit ChannelHookup(runtime::Receiver<ChannelEvent> events, std::shared_ptr<ChannelSink> channel_sink)
      : sink(std::move(channel_sink)), receiver(std::move(events)) {}

  // The receiving end, once: nothing the second time.
  std::optional<runtime::Receiver<ChannelEvent>> take_receiver() {
    std::lock_guard lock(mutex);
    return std::exchange(receiver, std::nullopt);
  }

  SinkHandle sink;
  std::mutex mutex;  // guards receiver
  std::optional<runtime::Receiver<ChannelEvent>> receiver;
};

class GstDataChannel final : public DataChannel {
 public:
  GstDataChannel(GRef<GstWebRTCDataChannel> channel, runtime::Receiver<ChannelEvent> events, SinkHandle sink,
                 const std::shared_ptr<Hub>& hub)
      : channel_(std::move(channel)), events_(std::move(events)), sink_(std::move(sink)), ended_(sink_->ended()),
        hub_(hub), acks_(hub->acks) {}

  // While it waits, it looks every second whether the viewer fell silent; a silent viewer ends the
  // events like a closed channel.
  runtime::Task<std::optional<ChannelEvent>> next_event() override {
    for (;;) {
      if (auto event = events_.try_recv()) {
        sink_->taken(*event);
        co_return event;
      }
      if (events_.ended()) co_return std::nullopt;
      if (auto hub = hub_.lock(); hub && hub->viewer_silent(runtime::Clock::now())) hub->lose_viewer();
      // Neither side of the race takes an event, so the one that loses loses nothing.
      auto readable = events_.readable();
      auto checked = runtime::sleep_for(kSilenceCheck);
      (void)co_await (std::move(readable) || std::move(checked));
    }
  }

  StackResult<void> send(std::span<const std::uint8_t> bytes) override {
    // webrtcbin 1.22 hands an empty message to SCTP as it is; the SCTP encoder fails on it and stops, which
    // ends the channel for every later message. Refused here instead, the channel goes on.
    if (bytes.empty()) return fail(std::string(kEmptyMessageText));
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GError* error = nullptr;
    // Counted before it is handed over: its acknowledgement may come before the call returns.
    acks_->sent(bytes.size());
    gboolean sent = gst_webrtc_data_channel_send_data_full(channel_.get(), data, &error);
    g_bytes_unref(data);
    if (!sent) {
      acks_->unsent(bytes.size());
      return fail(take_error_text(error, "the data channel refused the message"));
    }
    return {};
  }

  // What was sent before the channel ended is never acknowledged; nobody is to wait for it.
  std::optional<std::uint64_t> unacknowledged() override { return ended_.value() ? 0 : acks_->unacknowledged(); }
  std::optional<runtime::WatchReceiver<std::uint64_t>> acknowledgements() override {
    return acks_->acknowledgements();
  }

  StackResult<std::uint64_t> buffered_amount() override {
    guint64 amount = 0;
    g_object_get(channel_.get(), "buffered-amount", &amount, nullptr);
    return static_cast<std::uint64_t>(amount);
  }

  // The stream reset must reach the viewer before the connection goes, or it sees no close at all. A
  // second close changes nothing and waits for nothing.
  runtime::Task<StackResult<void>> close() override {
    if (closing_.exchange(true)) co_return StackResult<void>{};
    gst_webrtc_data_channel_close(channel_.get());
    runtime::WatchReceiver<bool> ended = ended_;
    auto won = co_await (ended.wait_until(std::identity{}) || runtime::sleep_for(kCloseWait));
    if (won.index() == 1) co_return fail(std::string("the data channel did not close in time"));
    if (auto hub = hub_.lock()) {
      runtime::WatchReceiver<bool> gone = hub->viewer_hung_up();
      hub.reset();  // the wait must not keep the connection's state alive
      (void)co_await (gone.wait_until(std::identity{}) || runtime::sleep_for(kAnswerDrain));
    }
    co_return StackResult<void>{};
  }

  std::optional<std::string> fault() const override {
    if (sink_->overrun()) return std::string(kChannelOverrunText);
    return std::nullopt;
  }

 private:
  GRef<GstWebRTCDataChannel> channel_;
  runtime::Receiver<ChannelEvent> events_;
  SinkHandle sink_;
  runtime::WatchReceiver<bool> ended_;
  std::weak_ptr<Hub> hub_;
  std::shared_ptr<SctpAcks> acks_;
  std::atomic<bool> closing_{false};
};

}  // namespace

std::string take_error_text(GError* error, const char* fallback) {
  std::string text = error && error->message && *error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

void attach_channel_sink(Hub& hub, GstWebRTCDataChannel* channel) {
  if (g_object_get_data(G_OBJECT(channel), kHookupKey)) return;
  auto [sender, receiver] = runtime::unbounded_queue<ChannelEvent>();
  auto sink = std::make_shared<ChannelSink>(std::move(sender));
  auto* hookup = new ChannelHookup(std::move(receiver), sink);
  // Two announcements of one channel may race here; the first to store its hookup wins.
  if (!g_object_replace_data(G_OBJECT(channel), kHookupKey, nullptr, hookup,
                             [](gpointer data) { delete static_cast<ChannelHookup*>(data); }, nullptr)) {
    delete hookup;
    return;
  }
  connect_shared(channel, "on-open", G_CALLBACK(on_open), sink);
  connect_shared(channel, "on-close", G_CALLBACK(on_close), sink);
  connect_shared(channel, "on-error", G_CALLBACK(on_error), sink);
  connect_shared(channel, "on-message-string", G_CALLBACK(on_message_string), sink);
  connect_shared(channel, "on-message-data", G_CALLBACK(on_message_data), sink);
  connect_shared(channel, "on-buffered-amount-low", G_CALLBACK(on_buffered_amount_low), sink);
  // A channel announced while its connection closes gets no events any more.
  if (!hub.keep(sink)) sink->end();
}

std::shared_ptr<DataChannel> make_data_channel(const std::shared_ptr<Hub>& hub, GstWebRTCDataChannel* channel) {
  attach_channel_sink(*hub, channel);
  auto* hookup = static_cast<ChannelHookup*>(g_object_get_data(G_OBJECT(channel), kHookupKey));
  if (!hookup) return nullptr;
  auto receiver = hookup->take_receiver();
  if (!receiver) return nullptr;  // already handed over once
  // The stack may announce a channel only once it is open, after its open event went by.
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) hookup->sink->push_open();
  return std::make_shared<GstDataChannel>(GRef<GstWebRTCDataChannel>::take(channel), std::move(*receiver),
                                          hookup->sink, hub);
}

}  // namespace dovra::remote::gst
