// The peer connection over webrtcbin: building it from the settings (ICE servers, IPv4 bind addresses
// given to libnice), passing the stack's notifications to the host's handler, and the description steps
// as tasks that wait on webrtcbin's promises without holding a thread.
#include <nice/agent.h>
#include <nice/interfaces.h>

#include "remote/gst/internal.hpp"
#include "remote/gst/sdp.hpp"

namespace dovra::remote {
namespace gst {
namespace {

// A viewer whose video section was answered sends a receiver report about once a second (0.5 to 1.5 s
// apart) from its connection on, whether pictures come or not; six seconds without one is several reports
// lost in a row, which a viewer still there does not do.
constexpr std::chrono::seconds kViewerSilenceLimit{6};

using HubHandle = std::shared_ptr<Hub>;

Hub& hub_of(gpointer data) { return **static_cast<HubHandle*>(data); }

GatheringState gathering_state(GstWebRTCICEGatheringState state) {
  switch (state) {
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING: return GatheringState::Gathering;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE: return GatheringState::Complete;
    default: return GatheringState::New;
  }
}

PeerConnectionState connection_state(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::Closed;
    default: return PeerConnectionState::New;
  }
}

class GstRemoteTrack final : public RemoteTrack {
 public:
  explicit GstRemoteTrack(std::string kind) : kind_(std::move(kind)) {}
  std::string kind() const override { return kind_; }

 private:
  std::string kind_;
};

void on_gathering_notify(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (auto handler = hub_of(data).handler()) handler->on_gathering_state(gathering_state(state));
}

void on_connection_notify(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  Hub& hub = hub_of(data);
  auto handler = hub.handler();
  if (!handler) return;
  handler->on_connection_state(connection_state(state));
  // A close that came while this state was passed on reported closed first; closed must stay the last word.
  if (!hub.is_alive()) handler->on_connection_state(PeerConnectionState::Closed);
  // The connection coming up is the viewer's first sign of life: its first receiver report follows about
  // a second later, and a viewer gone before then is found silent like one gone later.
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) hub.heard_viewer();
  // webrtcbin does not end the channels of a failed connection itself.
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) hub.lose_viewer();
}

// Hooked before the channel can report anything, so that its open event and first messages are kept.
void on_prepare_data_channel(GstElement*, GstWebRTCDataChannel* channel, gboolean is_local, gpointer data) {
  if (is_local) return;
  Hub& hub = hub_of(data);
  if (hub.is_alive()) attach_channel_sink(hub, channel);
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  const HubHandle& hub = *static_cast<HubHandle*>(data);
  if (!hub->is_alive()) return;
  auto handle = make_data_channel(hub, channel);
  if (!handle) return;
  if (auto handler = hub->handler()) handler->on_data_channel(std::move(handle));
}

// The viewer's receiver reports (about one a second while it gets video) are the sign that it is there.
void on_ssrc_active(GstElement*, guint, guint, gpointer data) { hub_of(data).heard_viewer(); }

// Media from the viewer is never played: each incoming stream ends in a fakesink.
void on_pad_added(GstElement* webrtc, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  Hub& hub = hub_of(data);
  if (!hub.is_alive()) return;
  auto pipeline = GRef<GstObject>::adopt(gst_element_get_parent(webrtc));
  if (!pipeline) return;
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (!sink) return;
  g_object_set(sink, "async", FALSE, "sync", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipeline.get()), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
  (void)gst_pad_link(pad, sink_pad);
  gst_object_unref(sink_pad);
  std::string kind = "unknown";
  if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
    if (const gchar* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media")) kind = media;
    gst_caps_unref(caps);
  }
  if (auto handler = hub.handler()) handler->on_track(std::make_shared<GstRemoteTrack>(kind));
}

// Whether an element is the SCTP association's. A viewer that closes its connection without closing its
// channel aborts the association; webrtcbin 1.22 changes no state for that, and the SCTP encoder's error
// on the bus is the only trace of it.
bool is_sctp_element(GstObject* source) {
  if (!source || !GST_IS_ELEMENT(source)) return false;
  GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(source));
  if (!factory) return false;
  const std::string name = GST_OBJECT_NAME(factory);
  return name == "sctpenc" || name == "sctpdec";
}

// Nobody reads the bus; every message is dropped, after an error of the SCTP association was heeded. A
// sync handler that drops a message owns it: one kept holds its source element, and through the state
// changes every element posts, the whole pipeline with its threads and sockets.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && is_sctp_element(GST_MESSAGE_SRC(message)))
    hub_of(data).lose_viewer();
  gst_message_unref(message);
  return GST_BUS_DROP;
}

std::optional<GstWebRTCSDPType> sdp_type(const std::string& type) {
  if (type == "offer") return GST_WEBRTC_SDP_TYPE_OFFER;
  if (type == "pranswer") return GST_WEBRTC_SDP_TYPE_PRANSWER;
  if (type == "answer") return GST_WEBRTC_SDP_TYPE_ANSWER;
  if (type == "rollback") return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  return std::nullopt;
}

// "stun:host:3478" -> "stun://host:3478"; "turn:host:3478?transport=udp" with its user -> "turn://u:c@host:3478?...".
std::string stack_url(const std::string& url, const IceServer& server) {
  auto colon = url.find(':');
  std::string scheme = url.substr(0, colon);
  std::string rest = url.substr(colon + 1);
  if (scheme == "stun") return "stun://" + rest;
  gchar* user = g_uri_escape_string(server.username.c_str(), nullptr, FALSE);
  gchar* secret = g_uri_escape_string(server.credential.c_str(), nullptr, FALSE);
  std::string out = scheme + "://" + user + ":" + secret + "@" + rest;
  g_free(user);
  g_free(secret);
  return out;
}

void apply_ice_servers(GstElement* webrtc, const std::vector<IceServer>& servers) {
  bool stun_set = false;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      if (url.starts_with("stun:") && !stun_set) {
        // webrtcbin keeps a single STUN server.
        g_object_set(webrtc, "stun-server", stack_url(url, server).c_str(), nullptr);
        stun_set = true;
      } else if (url.starts_with("turn:") || url.starts_with("turns:")) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", stack_url(url, server).c_str(), &added);
      }
    }
  }
}

// The local addresses of one bind text: the wildcard stands for every interface of its family, loopback
// included (in a network with only loopback, gathering finds nothing else).
std::vector<std::string> bind_ips(const std::string& host) {
  bool any4 = host == "0.0.0.0";
  bool any6 = host == "::";
  if (!any4 && !any6) return {host};
  std::vector<std::string> out;
  GList* ips = nice_interfaces_get_local_ips(TRUE);
  for (GList* item = ips; item; item = item->next) {
    std::string ip = static_cast<const char*>(item->data);
    if ((ip.find(':') == std::string::npos) == any4) out.push_back(ip);
  }
  g_list_free_full(ips, g_free);
  return out;
}

StackResult<void> apply_bind_addresses(GstElement* webrtc, const std::vector<std::string>& binds) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return fail(std::string("webrtcbin has no ICE agent"));
  auto ice_ref = GRef<GstWebRTCICE>::adopt(ice);
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (!agent) return fail(std::string("the ICE agent has no libnice agent"));
  auto agent_ref = GRef<NiceAgent>::adopt(agent);
  g_object_set(ice, "ice-tcp", FALSE, nullptr);
  std::size_t added = 0;
  for (const auto& bind : binds) {
    auto colon = bind.rfind(':');
    if (colon == std::string::npos) return fail("bind address without a port: " + bind);
    std::string host = bind.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned long port = std::strtoul(bind.c_str() + colon + 1, nullptr, 10);
    if (port > 65535) return fail("bind address with a bad port: " + bind);
    if (port != 0) g_object_set(ice, "min-rtp-port", static_cast<guint>(port), "max-rtp-port", static_cast<guint>(port), nullptr);
    for (const auto& ip : bind_ips(host)) {
      NiceAddress address;
      nice_address_init(&address);
      if (nice_address_set_from_string(&address, ip.c_str()) && nice_agent_add_local_address(agent, &address)) ++added;
    }
  }
  if (!binds.empty() && added == 0) return fail(std::string("no local address to bind"));
  return {};
}

struct PromiseDeleter {
  void operator()(GstPromise* promise) const { gst_promise_unref(promise); }
};
using PromisePtr = std::unique_ptr<GstPromise, PromiseDeleter>;

// Emits a webrtcbin action with a promise and waits for its reply without holding a thread. The reply
// structure belongs to the returned promise.
template <class Emit>
runtime::Task<StackResult<PromisePtr>> call_with_promise(Emit emit) {
  auto [sender, receiver] = runtime::bounded_queue<bool>(1);
  PromisePtr promise(gst_promise_new_with_change_func(
      [](GstPromise*, gpointer data) { (void)static_cast<runtime::Sender<bool>*>(data)->try_send(true); },
      new runtime::Sender<bool>(std::move(sender)),
      [](gpointer data) { delete static_cast<runtime::Sender<bool>*>(data); }));
  emit(promise.get());
  (void)co_await receiver.recv();
  if (gst_promise_wait(promise.get()) != GST_PROMISE_RESULT_REPLIED)
    co_return fail(std::string("the WebRTC stack dropped the request"));
  const GstStructure* reply = gst_promise_get_reply(promise.get());
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    co_return fail(take_error_text(error, "the WebRTC stack refused the request"));
  }
  co_return std::move(promise);
}

struct DescriptionDeleter {
  void operator()(GstWebRTCSessionDescription* description) const { gst_webrtc_session_description_free(description); }
};
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionDeleter>;

StackResult<GstWebRTCSessionDescription*> to_stack_description(const SessionDescription& description) {
  auto type = sdp_type(description.type);
  if (!type) return fail("unsupported session description type: " + description.type);
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK)
    return fail(std::string("the session description does not parse"));
  return gst_webrtc_session_description_new(*type, sdp);
}

SessionDescription from_stack_description(const GstWebRTCSessionDescription* description) {
  gchar* text = gst_sdp_message_as_text(description->sdp);
  SessionDescription out{gst_webrtc_sdp_type_to_string(description->type), text ? text : ""};
  g_free(text);
  return out;
}

class GstPeerConnection final : public PeerConnection {
 public:
  GstPeerConnection(std::shared_ptr<Hub> hub, GRef<GstElement> pipeline, GRef<GstElement> webrtc)
      : hub_(std::move(hub)), pipeline_(std::move(pipeline)), webrtc_(std::move(webrtc)) {}
  ~GstPeerConnection() override { (void)close(); }

  runtime::Task<StackResult<void>> set_remote_description(SessionDescription description) override {
    if (description.type == "offer") {
      auto prepared = prepare_offer(description.sdp);
      if (!prepared) co_return fail(prepared.error());
      description.sdp = std::move(*prepared);
    }
    std::string sdp = description.sdp;
    auto applied = co_await apply_description("set-remote-description", std::move(description));
    if (!applied) co_return applied;
    std::lock_guard lock(mutex_);
    remote_sdp_ = std::move(sdp);
    co_return applied;
  }

  StackResult<AddedTrack> add_video_track(const VideoTrackSpec& spec) override {
    std::string remote;
    {
      std::lock_guard lock(mutex_);
      remote = remote_sdp_;
    }
    const auto payload_type = find_offered_payload_type(remote, spec.codec);
    const auto extensions = find_offered_extensions(remote, "video", spec.header_extensions);
    auto added = make_video_track(pipeline_.get(), webrtc_.get(), spec, payload_type, extensions);
    // A viewer that takes the video reports on it; one that takes none sends no reports to miss.
    if (added && payload_type) hub_->expect_reports();
    return added;
  }

  runtime::Task<StackResult<SessionDescription>> create_answer() override {
    auto replied = co_await call_with_promise([&](GstPromise* promise) {
      g_signal_emit_by_name(webrtc_.get(), "create-answer", nullptr, promise);
    });
    if (!replied) co_return fail(replied.error());
    const GstStructure* reply = gst_promise_get_reply(replied->get());
    GstWebRTCSessionDescription* answer = nullptr;
    if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    if (!answer) co_return fail(std::string("the WebRTC stack made no answer"));
    SessionDescription out = from_stack_description(answer);
    gst_webrtc_session_description_free(answer);
    out.sdp = without_unbacked_feedback(out.sdp);
    co_return out;
  }

  runtime::Task<StackResult<void>> set_local_description(SessionDescription description) override {
    co_return co_await apply_description("set-local-description", std::move(description));
  }

  std::optional<SessionDescription> local_description() override {
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc_.get(), "local-description", &local, nullptr);
    if (!local) return std::nullopt;
    SessionDescription out = from_stack_description(local);
    gst_webrtc_session_description_free(local);
    return out;
  }

  StackResult<void> close() override {
    std::vector<std::weak_ptr<ChannelSink>> channels;
    std::shared_ptr<ConnectionEvents> handler;
    {
      std::lock_guard lock(hub_->mutex);
      if (!hub_->alive) return {};
      hub_->alive = false;
      handler = hub_->events;
      channels = std::move(hub_->channels);
    }
    handler->on_connection_state(PeerConnectionState::Closed);
    for (const auto& weak : channels)
      if (auto sink = weak.lock()) sink->end();
    if (gst_element_set_state(pipeline_.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
      return fail(std::string("stopping the WebRTC pipeline failed"));
    return {};
  }

 private:
  runtime::Task<StackResult<void>> apply_description(const char* action, SessionDescription description) {
    auto stack = to_stack_description(description);
    if (!stack) co_return fail(stack.error());
    // Owned by the frame: a task aborted, or destroyed with its runtime, during the wait frees it too.
    DescriptionPtr owned(*stack);
    auto replied = co_await call_with_promise(
        [&](GstPromise* promise) { g_signal_emit_by_name(webrtc_.get(), action, owned.get(), promise); });
    if (!replied) co_return fail(replied.error());
    co_return StackResult<void>{};
  }

  std::shared_ptr<Hub> hub_;
  GRef<GstElement> pipeline_;
  GRef<GstElement> webrtc_;
  std::mutex mutex_;
  std::string remote_sdp_;
};

void connect_hub(GstElement* pipeline, GstElement* webrtc, const std::shared_ptr<Hub>& hub) {
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  gst_bus_set_sync_handler(bus, on_bus_message, new HubHandle(hub),
                           [](gpointer data) { delete static_cast<HubHandle*>(data); });
  gst_object_unref(bus);
  if (auto rtpbin = GRef<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin")))
    connect_shared(rtpbin.get(), "on-ssrc-active", G_CALLBACK(on_ssrc_active), hub);
  connect_shared(webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_notify), hub);
  connect_shared(webrtc, "notify::connection-state", G_CALLBACK(on_connection_notify), hub);
  connect_shared(webrtc, "prepare-data-channel", G_CALLBACK(on_prepare_data_channel), hub);
  connect_shared(webrtc, "on-data-channel", G_CALLBACK(on_data_channel), hub);
  connect_shared(webrtc, "pad-added", G_CALLBACK(on_pad_added), hub);
  watch_transports(pipeline, webrtc, hub->acks);
}

}  // namespace

void Hub::lose_viewer() {
  std::vector<std::weak_ptr<ChannelSink>> ended;
  std::shared_ptr<ConnectionEvents> handler;
  {
    std::lock_guard lock(mutex);
    if (!alive || viewer_gone) return;
    viewer_gone = true;
    ended = std::move(channels);
    handler = events;
  }
  for (const auto& weak : ended)
    if (auto sink = weak.lock()) sink->end();
  handler->on_connection_state(PeerConnectionState::Failed);
  hung_up.send(true);
}

bool Hub::viewer_silent(runtime::Clock::time_point now) const {
  const auto last = last_report.load();
  if (!reports_expected.load() || last == 0) return false;
  return now - runtime::Clock::time_point(runtime::Clock::duration(last)) > kViewerSilenceLimit;
}

}  // namespace gst

StackResult<std::shared_ptr<PeerConnection>> new_peer_connection(const ConnectionSettings& settings,
                                                                 std::unique_ptr<ConnectionEvents> events) {
  using namespace gst;
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) return fail(take_error_text(error, "GStreamer does not start"));
  auto pipeline = GRef<GstElement>::adopt(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  GstElement* made = gst_element_factory_make("webrtcbin", nullptr);
  if (!made) return fail(std::string("the GStreamer element webrtcbin is missing"));
  auto webrtc = GRef<GstElement>::adopt(GST_ELEMENT(gst_object_ref_sink(made)));
  gst_util_set_object_arg(G_OBJECT(webrtc.get()), "bundle-policy", "max-bundle");
  gst_bin_add(GST_BIN(pipeline.get()), webrtc.get());

  apply_ice_servers(webrtc.get(), settings.ice_servers);
  if (auto bound = apply_bind_addresses(webrtc.get(), settings.bind_addresses); !bound) return fail(bound.error());

  auto hub = std::make_shared<Hub>(std::move(events));
  GstElement* running = pipeline.get();
  connect_hub(running, webrtc.get(), hub);
  // Made before starting, so that a failure to start still stops whatever did start.
  auto connection = std::make_shared<GstPeerConnection>(hub, std::move(pipeline), std::move(webrtc));
  if (gst_element_set_state(running, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail(std::string("starting the WebRTC pipeline failed"));
  return std::shared_ptr<PeerConnection>(std::move(connection));
}

}  // namespace dovra::remote
