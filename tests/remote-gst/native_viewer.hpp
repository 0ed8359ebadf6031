// A viewer written straight on GStreamer's webrtcbin, in the test process: it offers one data channel and a
// receive-only H.264 section like the browser does, counts the bytes of the host's messages and can send
// its own, paced the way the host paces its file pieces (GStreamer's SCTP encoder has the same flaw on
// this side). Without a browser in the way, the host's data path is the only limit on what crosses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nlohmann/json.hpp>

#include "remote/gst/internal.hpp"

namespace dovra::remote::test {

class NativeViewer {
 public:
  // Without `video`, the offer has the data channel alone: a viewer that takes no video owes the host no
  // reports on it, so a connection that carries no pictures is not found silent.
  explicit NativeViewer(bool video = true) {
    gst_init(nullptr, nullptr);
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    add_loopback_address();
    gst::watch_transports(pipeline_, webrtc_, acks_);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(on_gathering), this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    if (video) add_video_section();
    g_signal_emit_by_name(webrtc_, "create-data-channel", "files", nullptr, &channel_);
    if (channel_) {
      g_signal_connect(channel_, "on-message-data", G_CALLBACK(on_message), this);
      g_signal_connect(channel_, "on-buffered-amount-low", G_CALLBACK(on_buffered_low), this);
    }
  }
  NativeViewer(const NativeViewer&) = delete;
  NativeViewer& operator=(const NativeViewer&) = delete;
  ~NativeViewer() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (channel_) g_object_unref(channel_);
    gst_object_unref(pipeline_);
  }

  // The offer as the meeting point carries it, once gathering completed; empty when it failed.
  std::string offer(std::chrono::seconds limit) {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return {};
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(promise);
    if (!offer) return {};
    set_description("set-local-description", offer);
    gst_webrtc_session_description_free(offer);
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return gathered_; })) return {};
    lock.unlock();
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc_, "local-description", &local, nullptr);
    if (!local) return {};
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string sdp = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    return nlohmann::json{{"type", "offer"}, {"sdp", sdp}}.dump();
  }

  void answer(const std::string& sdp) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &message);
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
    set_description("set-remote-description", answer);
    gst_webrtc_session_description_free(answer);
  }

  // Waits until the host's messages came to at least `bytes`, at most `limit`; the bytes received.
  std::uint64_t wait_received(std::uint64_t bytes, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return received_ >= bytes; });
    return received_;
  }

  bool send(const std::string& message) {
    GBytes* bytes = g_bytes_new(message.data(), message.size());
    acks_->sent(message.size());
    const gboolean sent = gst_webrtc_data_channel_send_data_full(channel_, bytes, nullptr);
    g_bytes_unref(bytes);
    if (!sent) acks_->unsent(message.size());
    return sent;
  }

  // Waits, at most `limit`, until what the host has not acknowledged is down to `bytes` (or cannot be told);
  // false at the deadline. It looks every millisecond: a bench tool, not worth a wake-up of its own.
  bool wait_unacknowledged_at_most(std::uint64_t bytes, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (acks_->unacknowledged().value_or(0) > bytes) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Waits, at most `limit`, until the channel holds at most `bytes` unsent, as a browser's sender does with
  // its low-threshold event; false at the deadline.
  bool wait_buffered_at_most(std::uint64_t bytes, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    g_object_set(channel_, "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
    for (;;) {
      // The count is read before the look, so that the event of a drop right after the look still wakes.
      std::unique_lock lock(mutex_);
      const std::uint64_t seen = low_events_;
      lock.unlock();
      if (buffered_amount() <= bytes) return true;
      lock.lock();
      if (!changed_.wait_until(lock, deadline, [&] { return low_events_ != seen; })) return false;
    }
  }

  std::uint64_t buffered_amount() const {
    guint64 amount = 0;
    g_object_get(channel_, "buffered-amount", &amount, nullptr);
    return amount;
  }

 private:
  void add_video_section() {
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f");
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                          &transceiver);
    gst_caps_unref(caps);
    if (transceiver) gst_object_unref(transceiver);
  }

  // The test's network namespace has loopback and one address that leads nowhere; loopback is where the
  // host listens.
  void add_loopback_address() {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    NiceAddress address;
    nice_address_init(&address);
    nice_address_set_from_string(&address, "127.0.0.1");
    nice_agent_add_local_address(agent, &address);
    g_object_unref(agent);
    gst_object_unref(ice);
  }

  void set_description(const char* action, GstWebRTCSessionDescription* description) {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, action, description, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
  }

  static void on_gathering(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* self = static_cast<NativeViewer*>(data);
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    std::lock_guard lock(self->mutex_);
    self->gathered_ = true;
    self->changed_.notify_all();
  }

  static void on_message(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto* self = static_cast<NativeViewer*>(data);
    std::lock_guard lock(self->mutex_);
    self->received_ += bytes ? g_bytes_get_size(bytes) : 0;
    self->changed_.notify_all();
  }

  static void on_buffered_low(GstWebRTCDataChannel*, gpointer data) {
    auto* self = static_cast<NativeViewer*>(data);
    std::lock_guard lock(self->mutex_);
    ++self->low_events_;
    self->changed_.notify_all();
  }

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstWebRTCDataChannel* channel_ = nullptr;
  const std::shared_ptr<gst::SctpAcks> acks_ = std::make_shared<gst::SctpAcks>();
  std::mutex mutex_;  // guards the three fields below
  bool gathered_ = false;
  std::uint64_t received_ = 0;
  std::uint64_t low_events_ = 0;
  std::condition_variable changed_;
};

}  // namespace dovra::remote::test
