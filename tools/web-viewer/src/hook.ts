// The page's API for tests (window.dovraViewer): connect without clicking, read the state and the received
// control messages, send any control message, hang up or drop the connection, and look at the decoded video.
import { Json } from "./envelope";
import { Page } from "./page";
import { ConnectOptions, Snapshot } from "./viewer";

export interface VideoStats {
  framesDecoded: number;
  framesReceived: number;
  frameWidth: number;
  frameHeight: number;
  bytesReceived: number;
  keyFramesDecoded: number;
}

export interface TestHook {
  connect(id: string, code: string, name: string, options?: ConnectOptions): Promise<Snapshot>;
  state(): Snapshot;
  messages(): Json[];
  sendInput(message: Json): boolean;
  hangUp(): void;
  dropConnection(): void;
  videoStats(): Promise<VideoStats | null>;
  sampleVideo(x: number, y: number, size?: number): { r: number; g: number; b: number } | null;
}

async function videoStats(connection: RTCPeerConnection | null): Promise<VideoStats | null> {
  if (!connection) return null;
  for (const report of (await connection.getStats()).values()) {
    if (report.type === "inbound-rtp" && report.kind === "video") {
      return {
        framesDecoded: report.framesDecoded ?? 0,
        framesReceived: report.framesReceived ?? 0,
        frameWidth: report.frameWidth ?? 0,
        frameHeight: report.frameHeight ?? 0,
        bytesReceived: report.bytesReceived ?? 0,
        keyFramesDecoded: report.keyFramesDecoded ?? 0,
      };
    }
  }
  return null;
}

// The mean colour of a size×size square of the current picture around (x, y), given as fractions.
function sampleVideo(video: HTMLVideoElement, x: number, y: number, size = 8) {
  if (video.videoWidth === 0 || video.videoHeight === 0) return null;
  const canvas = document.createElement("canvas");
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  const context = canvas.getContext("2d", { willReadFrequently: true })!;
  context.drawImage(video, 0, 0);
  const half = Math.floor(size / 2);
  const left = Math.min(Math.max(0, Math.round(x * canvas.width) - half), canvas.width - size);
  const top = Math.min(Math.max(0, Math.round(y * canvas.height) - half), canvas.height - size);
  const pixels = context.getImageData(Math.max(0, left), Math.max(0, top), size, size).data;
  const sum = [0, 0, 0];
  for (let i = 0; i < pixels.length; i += 4) for (let c = 0; c < 3; c++) sum[c] += pixels[i + c];
  const count = pixels.length / 4;
  return { r: Math.round(sum[0] / count), g: Math.round(sum[1] / count), b: Math.round(sum[2] / count) };
}

export function installTestHook(page: Page) {
  const video = document.getElementById("video") as HTMLVideoElement;
  const hook: TestHook = {
    connect: (id, code, name, options) => page.connect(id, code, name, options),
    state: () => page.viewer.current,
    messages: () => structuredClone(page.viewer.received),
    sendInput: (message) => page.viewer.sendInput(message),
    hangUp: () => page.viewer.hangUp(),
    dropConnection: () => page.viewer.dropConnection(),
    videoStats: () => videoStats(page.viewer.connection),
    sampleVideo: (x, y, size) => sampleVideo(video, x, y, size),
  };
  (window as unknown as { dovraViewer: TestHook }).dovraViewer = hook;
}
