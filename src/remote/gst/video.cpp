// The screen track over webrtcbin: a send-only transceiver whose caps pin the payload type chosen from the
// offer, the header extensions under the offer's ids and the track's SSRC, fed by appsrc -> rtph264pay
// (which writes the extensions) -> capssetter, and the negotiated codecs read back from the agreed local
// description.
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>

#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtphdrext.h>

#include "remote/gst/internal.hpp"
#include "remote/gst/sdp.hpp"

namespace dovra::remote::gst {

namespace {

std::string mime_part(const std::string& mime, bool subtype) {
  auto slash = mime.find('/');
  if (slash == std::string::npos) return subtype ? "" : mime;
  return subtype ? mime.substr(slash + 1) : mime.substr(0, slash);
}

// The extensions the payloader writes: the transport-wide sequence number (which the viewer's
// "transport-cc" feedback reports on, packet by packet) and the media id. The RTP stream ids name simulcast layers
// and their repairs, which the host does not send, so they are agreed but have nothing to write.
constexpr std::string_view kWrittenExtensions[] = {kTransportWideCcUri, kMidUri};

// "extmap-4" fields: webrtcbin answers the extensions its codec preferences carry, and the payloader's
// caps must carry the same ones to fit the transceiver's pad.
std::string extmap_fields(const std::vector<HeaderExtension>& extensions) {
  std::string out;
  for (const auto& extension : extensions)
    out += ",extmap-" + std::to_string(extension.id) + "=(string)\"" + extension.uri + "\"";
  return out;
}

// The transceiver's caps: the offer's payload type for the codec, its format parameters (except
// level-asymmetry-allowed, which webrtcbin adds itself), its feedback types, the header extensions and
// the SSRC the packets use.
std::string transceiver_caps(const VideoTrackSpec& spec, std::uint8_t payload_type,
                             const std::vector<HeaderExtension>& extensions) {
  const CodecCapability& codec = spec.codec;
  std::string caps = "application/x-rtp,media=" + mime_part(codec.mime_type, false) +
                     ",encoding-name=" + mime_part(codec.mime_type, true) +
                     ",clock-rate=" + std::to_string(codec.clock_rate) + ",payload=" + std::to_string(payload_type);
  for (const char* key : {"packetization-mode", "profile-level-id"})
    if (auto value = fmtp_value(codec.fmtp, key)) caps += std::string(",") + key + "=(string)" + *value;
  for (const auto& feedback : codec.feedback) {
    std::string field = "rtcp-fb-" + feedback.type + (feedback.parameter.empty() ? "" : "-" + feedback.parameter);
    caps += "," + field + "=(boolean)true";
  }
  return caps + extmap_fields(extensions) + ",ssrc=(uint)" + std::to_string(spec.ssrc);
}

GstPad* find_transceiver_pad(GstElement* webrtc, GstWebRTCRTPTransceiver* transceiver) {
  GstPad* found = nullptr;
  GstIterator* pads = gst_element_iterate_sink_pads(webrtc);
  GValue item = G_VALUE_INIT;
  while (!found && gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
    auto* pad = GST_PAD(g_value_get_object(&item));
    GstWebRTCRTPTransceiver* owner = nullptr;
    g_object_get(pad, "transceiver", &owner, nullptr);
    if (owner == transceiver) found = GST_PAD(gst_object_ref(pad));
    if (owner) gst_object_unref(owner);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(pads);
  return found;
}

class GstRtpSender final : public RtpSender {
 public:
  GstRtpSender(GRef<GstElement> webrtc, GRef<GstWebRTCRTPTransceiver> transceiver)
      : webrtc_(std::move(webrtc)), transceiver_(std::move(transceiver)) {}

  StackResult<std::vector<NegotiatedCodec>> negotiated_codecs() override {
    if (!transceiver_) return std::vector<NegotiatedCodec>{};
    gchar* mid = nullptr;
    g_object_get(transceiver_.get(), "mid", &mid, nullptr);
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc_.get(), "current-local-description", &local, nullptr);
    std::vector<NegotiatedCodec> codecs;
    if (mid && local) {
      gchar* text = gst_sdp_message_as_text(local->sdp);
      codecs = negotiated_codecs_of(text, mid);
      g_free(text);
    }
    if (local) gst_webrtc_session_description_free(local);
    g_free(mid);
    return codecs;
  }

 private:
  GRef<GstElement> webrtc_;
  GRef<GstWebRTCRTPTransceiver> transceiver_;  // none when the offer had no matching entry
};

// The viewer's picture-loss and full-intra requests: the RTP session turns them into an upstream
// force-key-unit event, which the payloader passes up to the source's pad. The handler lives here, apart
// from the track, because the pad probe may still run while the track is let go.
class KeyframeRequests {
 public:
  void set(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  void requested() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) handler();
  }

 private:
  std::mutex mutex_;  // guards handler_, never held while it runs
  std::function<void()> handler_;
};

GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  // The name gst_video_event_is_force_key_unit looks for, without the video library for one test.
  if (event && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM && gst_event_has_name(event, "GstForceKeyUnit"))
    (*static_cast<std::shared_ptr<KeyframeRequests>*>(data))->requested();
  return GST_PAD_PROBE_OK;
}

void watch_keyframe_requests(GstElement* source, std::shared_ptr<KeyframeRequests> requests) {
  GstPad* pad = gst_element_get_static_pad(source, "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event,
                    new std::shared_ptr<KeyframeRequests>(std::move(requests)),
                    [](gpointer data) { delete static_cast<std::shared_ptr<KeyframeRequests>*>(data); });
  gst_object_unref(pad);
}

class GstSampleTrack final : public SampleTrack {
 public:
  GstSampleTrack(GRef<GstElement> webrtc, GRef<GstWebRTCRTPTransceiver> transceiver, GRef<GstElement> source,
                 GRef<GstElement> payloader, GRef<GstElement> fixup, GRef<GstRTPHeaderExtension> mid_extension,
                 std::shared_ptr<KeyframeRequests> keyframes)
      : webrtc_(std::move(webrtc)), transceiver_(std::move(transceiver)), source_(std::move(source)),
        payloader_(std::move(payloader)), fixup_(std::move(fixup)), mid_extension_(std::move(mid_extension)),
        keyframes_(std::move(keyframes)) {}

  void on_keyframe_request(std::function<void()> handler) override { keyframes_->set(std::move(handler)); }

  StackResult<void> set_payload_type(std::uint8_t payload_type) override {
    std::lock_guard lock(mutex_);
    if (!transceiver_) return fail(std::string("the track has no transceiver"));
    g_object_set(payloader_.get(), "pt", static_cast<guint>(payload_type), nullptr);
    if (linked_) return {};
    // The answer bound the transceiver to the offer's section; its sink pad and media id exist from then on.
    if (mid_extension_) {
      gchar* mid = nullptr;
      g_object_get(transceiver_.get(), "mid", &mid, nullptr);
      g_object_set(mid_extension_.get(), "mid", mid, nullptr);
      g_free(mid);
    }
    GstPad* sink = find_transceiver_pad(webrtc_.get(), transceiver_.get());
    if (!sink) return fail(std::string("the track's transceiver has no pad"));
    GstPad* source = gst_element_get_static_pad(fixup_.get(), "src");
    GstPadLinkReturn linked = gst_pad_link(source, sink);
    gst_object_unref(source);
    gst_object_unref(sink);
    if (linked != GST_PAD_LINK_OK)
      return fail(std::string("linking the track failed: ") + gst_pad_link_get_name(linked));
    linked_ = true;
    return {};
  }

  StackResult<void> write_sample(std::span<const std::uint8_t> bytes, std::chrono::nanoseconds duration) override {
    {
      std::lock_guard lock(mutex_);
      if (!linked_) return fail(std::string("the track has no payload type yet"));
    }
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration.count());
    // appsrc stamps the buffer with the pipeline's current running time (do-timestamp).
    GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(source_.get()), buffer);
    if (flow != GST_FLOW_OK) return fail(std::string("writing the sample failed: ") + gst_flow_get_name(flow));
    return {};
  }

 private:
  std::mutex mutex_;
  bool linked_ = false;
  GRef<GstElement> webrtc_;
  GRef<GstWebRTCRTPTransceiver> transceiver_;
  GRef<GstElement> source_;
  GRef<GstElement> payloader_;
  GRef<GstElement> fixup_;
  GRef<GstRTPHeaderExtension> mid_extension_;  // none when the answer agrees no media id extension
  std::shared_ptr<KeyframeRequests> keyframes_;
};

// A new element owned by the handle alone (its floating reference sunk); adding it to a bin adds the
// bin's own reference.
GRef<GstElement> make_element(const char* factory) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  return GRef<GstElement>::adopt(element ? GST_ELEMENT(gst_object_ref_sink(element)) : nullptr);
}

// Hands the payloader the agreed extensions it writes, under their agreed ids; returns the media id's,
// whose value is known only once the answer bound the transceiver to a section.
StackResult<GRef<GstRTPHeaderExtension>> add_written_extensions(GstElement* payloader,
                                                                const std::vector<HeaderExtension>& extensions) {
  GRef<GstRTPHeaderExtension> mid;
  for (const auto& extension : extensions) {
    if (std::find(std::begin(kWrittenExtensions), std::end(kWrittenExtensions), extension.uri) ==
        std::end(kWrittenExtensions))
      continue;
    GstRTPHeaderExtension* made = gst_rtp_header_extension_create_from_uri(extension.uri.c_str());
    if (!made) return fail("GStreamer has no element for the RTP header extension " + extension.uri);
    if (g_object_is_floating(made)) gst_object_ref_sink(made);
    auto owned = GRef<GstRTPHeaderExtension>::adopt(made);
    gst_rtp_header_extension_set_id(owned.get(), extension.id);
    g_signal_emit_by_name(payloader, "add-extension", owned.get());
    if (extension.uri == kMidUri) mid = std::move(owned);
  }
  return mid;
}

}  // namespace

StackResult<AddedTrack> make_video_track(GstElement* pipeline, GstElement* webrtc, const VideoTrackSpec& spec,
                                         std::optional<std::uint8_t> offered_payload_type,
                                         const std::vector<HeaderExtension>& offered_extensions) {
  GRef<GstWebRTCRTPTransceiver> transceiver;
  if (offered_payload_type) {
    GstCaps* caps = gst_caps_from_string(transceiver_caps(spec, *offered_payload_type, offered_extensions).c_str());
    if (!caps) return fail(std::string("the track's caps do not parse"));
    GstWebRTCRTPTransceiver* added = nullptr;
    g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, caps, &added);
    gst_caps_unref(caps);
    if (!added) return fail(std::string("adding the transceiver failed"));
    transceiver = GRef<GstWebRTCRTPTransceiver>::adopt(added);
    // Without it the plain "nack" feedback line is left out of the answer.
    g_object_set(transceiver.get(), "do-nack", TRUE, nullptr);
  }
  auto source = make_element("appsrc");
  auto payloader = make_element("rtph264pay");
  auto fixup = make_element("capssetter");
  if (!source || !payloader || !fixup) return fail(std::string("a GStreamer element is missing (appsrc, rtph264pay, capssetter)"));

  GstCaps* source_caps =
      gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline");
  g_object_set(source.get(), "caps", source_caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
               nullptr);
  gst_caps_unref(source_caps);
  g_object_set(payloader.get(), "config-interval", -1, "ssrc", static_cast<guint>(spec.ssrc), "pt",
               static_cast<guint>(offered_payload_type.value_or(spec.registered_payload_type)), nullptr);
  gst_util_set_object_arg(G_OBJECT(payloader.get()), "aggregate-mode", "zero-latency");
  // Only the extensions handed to it below: on its own it would make one for every extmap field it sees.
  g_object_set(payloader.get(), "auto-header-extension", FALSE, nullptr);
  auto mid_extension = add_written_extensions(payloader.get(), offered_extensions);
  if (!mid_extension) return fail(mid_extension.error());
  // The encoder's SPS announces profile-level-id 42c01f; the transceiver accepts only the capability's.
  // The extensions the payloader does not write are named all the same, or the caps would not fit.
  std::string fixed = "application/x-rtp" + extmap_fields(offered_extensions);
  if (auto profile = fmtp_value(spec.codec.fmtp, "profile-level-id")) fixed += ",profile-level-id=(string)" + *profile;
  GstCaps* fixup_caps = gst_caps_from_string(fixed.c_str());
  g_object_set(fixup.get(), "caps", fixup_caps, "join", TRUE, "replace", FALSE, nullptr);
  gst_caps_unref(fixup_caps);

  gst_bin_add_many(GST_BIN(pipeline), source.get(), payloader.get(), fixup.get(), nullptr);
  if (!gst_element_link_many(source.get(), payloader.get(), fixup.get(), nullptr))
    return fail(std::string("linking the track's elements failed"));
  for (GstElement* element : {source.get(), payloader.get(), fixup.get()}) gst_element_sync_state_with_parent(element);
  auto keyframes = std::make_shared<KeyframeRequests>();
  watch_keyframe_requests(source.get(), keyframes);

  auto webrtc_ref = GRef<GstElement>::take(webrtc);
  auto sender = std::make_shared<GstRtpSender>(GRef<GstElement>::take(webrtc),
                                               GRef<GstWebRTCRTPTransceiver>::take(transceiver.get()));
  auto track = std::make_shared<GstSampleTrack>(std::move(webrtc_ref), std::move(transceiver), std::move(source),
                                                std::move(payloader), std::move(fixup), std::move(*mid_extension),
                                                std::move(keyframes));
  return AddedTrack{std::move(track), std::move(sender)};
}

}  // namespace dovra::remote::gst
