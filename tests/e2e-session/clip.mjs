// Clipboard helpers of the end-to-end tests: xclip on the stage's display as an independent program that
// copies and pastes, and small PNG and BMP files made and read here, independently of the host's code.
import { spawn, spawnSync } from "node:child_process";
import zlib from "node:zlib";

const kCrcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = kCrcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// An 8-bit RGBA PNG of `rgba` (width * height * 4 bytes, rows from the top).
export function rgbaPng(width, height, rgba) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 6;
  const rows = [];
  for (let y = 0; y < height; y++) rows.push(Buffer.from([0]), Buffer.from(rgba.subarray(y * width * 4, (y + 1) * width * 4)));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", header),
    chunk("IDAT", zlib.deflateSync(Buffer.concat(rows))), chunk("IEND", Buffer.alloc(0))]);
}

// Pixels that do not compress: a PNG of about width * height * 4 bytes.
export function noisePng(width, height) {
  const rgba = Buffer.alloc(width * height * 4);
  let state = 12345;
  for (let i = 0; i < rgba.length; i++) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    rgba[i] = state >>> 24;
  }
  return rgbaPng(width, height, rgba);
}

// A 32-bit BI_RGB BMP file of `rgba` rows from the top, stored bottom-up or top-down, alpha as given.
export function bmp32(width, height, rgba, { topDown = false } = {}) {
  const file = Buffer.alloc(14 + 40 + width * height * 4);
  file.write("BM", 0, "latin1");
  file.writeUInt32LE(file.length, 2);
  file.writeUInt32LE(54, 10);
  file.writeUInt32LE(40, 14);
  file.writeInt32LE(width, 18);
  file.writeInt32LE(topDown ? -height : height, 22);
  file.writeUInt16LE(1, 26);
  file.writeUInt16LE(32, 28);
  for (let y = 0; y < height; y++) {
    const stored = topDown ? y : height - 1 - y;
    for (let x = 0; x < width; x++) {
      const from = (y * width + x) * 4;
      const to = 54 + (stored * width + x) * 4;
      file[to] = rgba[from + 2];
      file[to + 1] = rgba[from + 1];
      file[to + 2] = rgba[from];
      file[to + 3] = rgba[from + 3];
    }
  }
  return file;
}

// The pixels of a 24- or 32-bit BI_RGB BMP file as RGB rows from the top.
export function bmpPixels(file) {
  if (file.toString("latin1", 0, 2) !== "BM") throw new Error("not a BMP file");
  const offset = file.readUInt32LE(10);
  const width = file.readInt32LE(18);
  const height = file.readInt32LE(22);
  const bits = file.readUInt16LE(28);
  const rows = Math.abs(height);
  const rowBytes = Math.floor((width * bits + 31) / 32) * 4;
  const rgb = [];
  for (let y = 0; y < rows; y++) {
    const stored = height > 0 ? rows - 1 - y : y;
    for (let x = 0; x < width; x++) {
      const at = offset + stored * rowBytes + x * (bits / 8);
      rgb.push(file[at + 2], file[at + 1], file[at]);
    }
  }
  return { width, height: rows, bits, rgb };
}

// xclip owning the clipboard with `bytes` as `format`, in the foreground, until another owner takes it
// or `stop` ends it.
export function copyHere(format, bytes) {
  const child = spawn("xclip", ["-quiet", "-selection", "clipboard", "-t", format, "-i"], { stdio: ["pipe", "ignore", "ignore"] });
  const owner = { child };
  child.stdin.end(bytes);
  owner.stop = () => {
    if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
    const exited = new Promise((resolve) => child.once("exit", resolve));
    child.kill("SIGTERM");
    return exited;
  };
  return owner;
}

// What the clipboard holds as `format`, or null when it holds no such format.
export function pasteHere(format) {
  const result = spawnSync("xclip", ["-selection", "clipboard", "-o", "-t", format], { maxBuffer: 64 * 1024 * 1024 });
  return result.status === 0 ? result.stdout : null;
}
