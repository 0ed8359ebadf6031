// What the host looks at and tunes in webrtcbin's transports for bulk data: the SCTP packets between the
// SCTP and DTLS elements, counted so that large transfers pace on what the viewer acknowledged, and the
// receive buffer of the ICE sockets that bring the viewer's packets.
#include <sys/socket.h>

#include <nice/agent.h>

#include "remote/gst/internal.hpp"

namespace dovra::remote::gst {
namespace {

using AcksHandle = std::shared_ptr<SctpAcks>;

// The kernel's default (about 208 KiB) overflows while a viewer sends a file at full speed and the DTLS
// and SCTP threads fall behind for a moment; each dropped packet costs SCTP a retransmission and a halved
// window. The kernel caps the request at net.core.rmem_max.
constexpr int kIceReceiveBuffer = 4 << 20;
// Components of a stream: RTP, and RTCP when it is not multiplexed.
constexpr guint kMaxComponents = 2;

enum class Direction { Outgoing, Incoming };

template <Direction direction>
void count_buffer(SctpAcks& acks, GstBuffer* buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  const std::span<const std::uint8_t> packet(map.data, map.size);
  if constexpr (direction == Direction::Outgoing) {
    acks.outgoing_packet(packet);
  } else {
    acks.incoming_packet(packet);
  }
  gst_buffer_unmap(buffer, &map);
}

// Looks at each packet as it passes; never changes or holds it.
template <Direction direction>
GstPadProbeReturn on_packet(GstPad*, GstPadProbeInfo* info, gpointer data) {
  SctpAcks& acks = **static_cast<AcksHandle*>(data);
  if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
    count_buffer<direction>(acks, buffer);
  } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
    const guint count = gst_buffer_list_length(list);
    for (guint i = 0; i < count; ++i) count_buffer<direction>(acks, gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

template <Direction direction>
void probe_pad(GstElement* element, const char* pad_name, const AcksHandle& acks) {
  GstPad* pad = gst_element_get_static_pad(element, pad_name);
  if (!pad) return;
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    on_packet<direction>, new AcksHandle(acks),
                    [](gpointer data) { delete static_cast<AcksHandle*>(data); });
  gst_object_unref(pad);
}

// webrtcbin adds its SCTP elements once a description with a data channel is applied. The encoder's
// output and the decoder's input are plain SCTP packets, the DTLS layer being on their other side.
void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory) return;
  const std::string name = GST_OBJECT_NAME(factory);
  const AcksHandle& acks = *static_cast<AcksHandle*>(data);
  if (name == "sctpenc") probe_pad<Direction::Outgoing>(element, "src", acks);
  if (name == "sctpdec") probe_pad<Direction::Incoming>(element, "sink", acks);
}

// Once gathering ended every local socket of the stream exists.
void on_gathering_done(NiceAgent* agent, guint stream_id, gpointer) {
  for (guint component = 1; component <= kMaxComponents; ++component) {
    GPtrArray* sockets = nice_agent_get_sockets(agent, stream_id, component);
    if (!sockets) continue;
    for (guint i = 0; i < sockets->len; ++i) {
      // A buffer the kernel refuses leaves the default; nothing else depends on it.
      (void)g_socket_set_option(G_SOCKET(g_ptr_array_index(sockets, i)), SOL_SOCKET, SO_RCVBUF, kIceReceiveBuffer,
                                nullptr);
    }
    g_ptr_array_unref(sockets);
  }
}

void enlarge_receive_buffers(GstElement* webrtc) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return;
  auto ice_ref = GRef<GstWebRTCICE>::adopt(ice);
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (!agent) return;
  auto agent_ref = GRef<NiceAgent>::adopt(agent);
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), nullptr);
}

}  // namespace

void watch_transports(GstElement* pipeline, GstElement* webrtc, const std::shared_ptr<SctpAcks>& acks) {
  connect_shared(pipeline, "deep-element-added", G_CALLBACK(on_element_added), acks);
  enlarge_receive_buffers(webrtc);
}

}  // namespace dovra::remote::gst
