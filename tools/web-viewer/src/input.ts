// Turns what the supporter does over the video into control messages: pointer positions as fractions of
// the shown picture (the video is letterboxed inside its element), buttons, wheel and keys.
import { Json } from "./envelope";

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

// The part of the element the picture covers when it is scaled to fit without cropping.
export function pictureBox(element: Box, videoWidth: number, videoHeight: number): Box {
  if (videoWidth <= 0 || videoHeight <= 0) return element;
  const scale = Math.min(element.width / videoWidth, element.height / videoHeight);
  const width = videoWidth * scale;
  const height = videoHeight * scale;
  return { left: element.left + (element.width - width) / 2, top: element.top + (element.height - height) / 2, width, height };
}

// The position as fractions of the picture, or null outside it.
export function pictureFraction(picture: Box, clientX: number, clientY: number): { x: number; y: number } | null {
  if (picture.width <= 0 || picture.height <= 0) return null;
  const x = (clientX - picture.left) / picture.width;
  const y = (clientY - picture.top) / picture.height;
  if (x < 0 || x > 1 || y < 0 || y > 1) return null;
  return { x, y };
}

// Wheel deltas in pixels whatever unit the browser reported them in.
const kPixelsPerLine = 40;
const kPixelsPerPage = 800;

export function wheelPixels(deltaX: number, deltaY: number, deltaMode: number): { dx: number; dy: number } {
  const scale = deltaMode === 1 ? kPixelsPerLine : deltaMode === 2 ? kPixelsPerPage : 1;
  return { dx: deltaX * scale, dy: deltaY * scale };
}

type Send = (message: Json) => void;

// Wires pointer, wheel and key events of the video element to `send`. Keys are taken while the element has
// the focus (a click gives it), and keys still held when it loses the focus are released.
export function attachInput(video: HTMLVideoElement, send: Send, enabled: () => boolean) {
  const held = new Set<string>();
  const at = (event: MouseEvent) =>
    pictureFraction(pictureBox(video.getBoundingClientRect(), video.videoWidth, video.videoHeight), event.clientX, event.clientY);

  let pendingMove: { x: number; y: number } | null = null;
  video.addEventListener("pointermove", (event) => {
    const position = enabled() ? at(event) : null;
    if (!position) return;
    // One move per frame is enough for the remote pointer; the rest would only queue up on the channel.
    if (!pendingMove) requestAnimationFrame(() => {
      if (pendingMove) send({ t: "move", ...pendingMove });
      pendingMove = null;
    });
    pendingMove = position;
  });
  for (const kind of ["down", "up"] as const) {
    video.addEventListener(kind === "down" ? "pointerdown" : "pointerup", (event) => {
      const position = enabled() ? at(event) : null;
      if (kind === "down") video.focus();
      if (!position) return;
      event.preventDefault();
      send({ t: kind, x: position.x, y: position.y, b: event.button });
    });
  }
  video.addEventListener("contextmenu", (event) => event.preventDefault());
  video.addEventListener("wheel", (event) => {
    const position = enabled() ? at(event) : null;
    if (!position) return;
    event.preventDefault();
    send({ t: "scroll", x: position.x, y: position.y, ...wheelPixels(event.deltaX, event.deltaY, event.deltaMode) });
  }, { passive: false });
  const key = (down: boolean) => (event: KeyboardEvent) => {
    if (!enabled() || !event.code) return;
    event.preventDefault();
    if (down) held.add(event.code);
    else held.delete(event.code);
    send({ t: "key", code: event.code, down });
  };
  video.addEventListener("keydown", key(true));
  video.addEventListener("keyup", key(false));
  video.addEventListener("blur", () => {
    for (const code of held) send({ t: "key", code, down: false });
    held.clear();
  });
}
