// The browser's side of the WebRTC connection: one data channel for control messages and one receive-only
// video transceiver, with every candidate gathered into the offer before it is sent (no trickle).
export interface OfferedPeer {
  connection: RTCPeerConnection;
  channel: RTCDataChannel;
  // The JSON text of the offer's session description, as the host reads it.
  offerText: string;
}

// Gathering on loopback ends in well under a second; a STUN server that does not answer would hold it
// much longer, and the candidates found by then are enough to send.
const kGatheringLimitMs = 10_000;

function gatheringDone(connection: RTCPeerConnection): Promise<void> {
  return new Promise((resolve) => {
    if (connection.iceGatheringState === "complete") return resolve();
    const timer = setTimeout(finish, kGatheringLimitMs);
    function finish() {
      clearTimeout(timer);
      connection.removeEventListener("icegatheringstatechange", check);
      resolve();
    }
    function check() {
      if (connection.iceGatheringState === "complete") finish();
    }
    connection.addEventListener("icegatheringstatechange", check);
  });
}

export async function makeOffer(iceServers: RTCIceServer[] = [], { withoutH264 = false } = {}): Promise<OfferedPeer> {
  const connection = new RTCPeerConnection({ iceServers });
  const channel = connection.createDataChannel("control");
  channel.binaryType = "arraybuffer";
  const video = connection.addTransceiver("video", { direction: "recvonly" });
  if (withoutH264) {
    const codecs = RTCRtpReceiver.getCapabilities("video")?.codecs ?? [];
    video.setCodecPreferences(codecs.filter((codec) => codec.mimeType.toLowerCase() !== "video/h264"));
  }
  await connection.setLocalDescription(await connection.createOffer());
  await gatheringDone(connection);
  const local = connection.localDescription;
  if (!local) {
    connection.close();
    throw new Error("no local description");
  }
  return { connection, channel, offerText: JSON.stringify({ type: local.type, sdp: local.sdp }) };
}

export async function applyAnswer(connection: RTCPeerConnection, answerText: string): Promise<void> {
  const description = JSON.parse(answerText) as RTCSessionDescriptionInit;
  await connection.setRemoteDescription(description);
}
