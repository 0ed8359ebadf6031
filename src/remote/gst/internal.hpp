// What the GStreamer files of the peer share: owning handles on GObjects, the state the stack's callbacks
// reach (the hub), the per-channel event sink, and the constructors of channel, track and sender objects.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "remote/gst/channel_sink.hpp"
#include "remote/gst/sctp_acks.hpp"
#include "remote/gst/sdp.hpp"
#include "remote/webrtc.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"

namespace dovra::remote::gst {

// One reference on a GObject, released with the handle.
template <class T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns (a "transfer full" return).
  static GRef adopt(T* object) {
    GRef ref;
    ref.object_ = object;
    return ref;
  }
  // Adds a reference of its own ("transfer none").
  static GRef take(T* object) { return adopt(object ? static_cast<T*>(g_object_ref(object)) : nullptr); }
  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRef& operator=(GRef&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() {
    if (object_) g_object_unref(object_);
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

// A GError's text, the error released.
std::string take_error_text(GError* error, const char* fallback);

// What the stack's callbacks reach. `alive` turns false when the connection closes; after that no
// event is passed on. The mutex guards the fields only: handlers and GStreamer are called after it is
// released, so a handler may be running while the connection closes (see on_connection_notify).
struct Hub {
  explicit Hub(std::unique_ptr<ConnectionEvents> handler) : events(std::move(handler)) {}

  // The host's handler while the connection is alive, else none.
  std::shared_ptr<ConnectionEvents> handler() {
    std::lock_guard lock(mutex);
    return alive ? events : nullptr;
  }
  bool is_alive() {
    std::lock_guard lock(mutex);
    return alive;
  }
  // Keeps the sink to end it when the connection closes; false (and not kept) once the connection has
  // closed or the viewer is gone.
  bool keep(std::weak_ptr<ChannelSink> sink) {
    std::lock_guard lock(mutex);
    const bool open = alive && !viewer_gone;
    if (open) channels.push_back(std::move(sink));
    return open;
  }

  // The viewer is gone although webrtcbin still counts the connection up: its channels end and the
  // connection is reported failed. Once; nothing after the connection closed.
  void lose_viewer();
  // Turns true once the viewer's side of the connection is gone (see lose_viewer).
  runtime::WatchReceiver<bool> viewer_hung_up() const { return hung_up.subscribe(); }
  // The viewer just showed it is there: its connection came up or its RTCP came in.
  void heard_viewer() { last_report.store(runtime::Clock::now().time_since_epoch().count()); }
  // The viewer takes video, so it sends receiver reports about once a second from its connection on.
  void expect_reports() { reports_expected.store(true); }
  // True once a viewer that reports on video, having shown it is there, was silent for longer than its
  // silence limit.
  bool viewer_silent(runtime::Clock::time_point now) const;

  std::mutex mutex;  // guards the four fields below
  bool alive = true;
  bool viewer_gone = false;
  std::shared_ptr<ConnectionEvents> events;
  std::vector<std::weak_ptr<ChannelSink>> channels;
  // Clock ticks of the viewer's last sign of life; 0 until its connection came up.
  std::atomic<runtime::Clock::rep> last_report{0};
  std::atomic<bool> reports_expected{false};
  runtime::WatchSender<bool> hung_up{false};
  // What the viewer acknowledged of the bytes sent on the connection's channels.
  const std::shared_ptr<SctpAcks> acks = std::make_shared<SctpAcks>();
};

// Connects a handler whose user data is a shared handle on `owner`, released with the handler.
template <class Owner>
void connect_shared(gpointer instance, const char* signal, GCallback handler, std::shared_ptr<Owner> owner) {
  g_signal_connect_data(instance, signal, handler, new std::shared_ptr<Owner>(std::move(owner)),
                        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Owner>*>(data); },
                        GConnectFlags{});
}

// Hooks a channel's events into a new sink as soon as the stack announces it.
void attach_channel_sink(Hub& hub, GstWebRTCDataChannel* channel);
// The handle for a channel the viewer opened (its sink attached earlier, or now).
std::shared_ptr<DataChannel> make_data_channel(const std::shared_ptr<Hub>& hub, GstWebRTCDataChannel* channel);

// Counts the SCTP packets into `acks` from the moment webrtcbin makes its SCTP elements, and gives the ICE
// sockets a receive buffer large enough for a viewer sending at full speed.
void watch_transports(GstElement* pipeline, GstElement* webrtc, const std::shared_ptr<SctpAcks>& acks);

// Adds the sending chain of the screen track (appsrc, payloader, caps fix-up) and its transceiver, with
// the payload type and header extensions the offer has for it.
StackResult<AddedTrack> make_video_track(GstElement* pipeline, GstElement* webrtc, const VideoTrackSpec& spec,
                                         std::optional<std::uint8_t> offered_payload_type,
                                         const std::vector<HeaderExtension>& offered_extensions);

}  // namespace dovra::remote::gst
