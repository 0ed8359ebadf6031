// Asking the computer for a full picture the way a browser does after losing one: a picture-loss
// request in the video's RTCP, sent through an encoded transform on the video receiver (the pictures
// themselves pass through it untouched).
const kWorkerSource = `
let transformer = null;
onrtctransform = (event) => {
  transformer = event.transformer;
  transformer.readable.pipeTo(transformer.writable);
  postMessage("ready");
};
onmessage = async () => {
  try {
    await transformer.sendKeyFrameRequest();
    postMessage("sent");
  } catch (error) {
    postMessage("failed: " + error);
  }
};`;

function nextMessage(worker: Worker): Promise<string> {
  return new Promise((resolve) => worker.addEventListener("message", (event) => resolve(String(event.data)), { once: true }));
}

export class KeyframeRequester {
  private worker: Worker | null = null;

  // Resolves with "sent", or with why no request could go out.
  async request(connection: RTCPeerConnection | null): Promise<string> {
    const receiver = connection?.getReceivers().find((r) => r.track.kind === "video");
    if (!receiver) return "no video receiver";
    if (!this.worker) {
      const url = URL.createObjectURL(new Blob([kWorkerSource], { type: "text/javascript" }));
      this.worker = new Worker(url);
      const ready = nextMessage(this.worker);
      receiver.transform = new RTCRtpScriptTransform(this.worker, {});
      await ready;
    }
    const answer = nextMessage(this.worker);
    this.worker.postMessage("request");
    return answer;
  }
}
