// The browser's own ceiling for the transfer figures: two headless Chromium processes on loopback, one data
// channel between them, pieces of a file transfer's size (43,720-byte messages, the sender holding at most
// 1 MiB queued like the test viewer) each way; then the same with the file transfer's own "chunk" messages,
// read on arrival as the test viewer reads them, which is the receiving page's share of the host → viewer
// row. Printed beside the host's rows by bench/transfer.sh, in the same run and under the same load.
// MB = 10^6 bytes of content, from the first send to the last byte received.
// Usage: scripts/isolated node bench/browser_pair.mjs (DOVRA_TRANSFER_MIB sets another size).
import { launchChromium } from "../tests/support/browser/chromium.mjs";
import { udpReceiveDrops } from "./udp_drops.mjs";

const kSize = Number(process.env.DOVRA_TRANSFER_MIB || 256) << 20;
const kPiece = 43_720;

// Runs in each page: a connection whose gathering is waited for, so that no candidate exchange is needed.
async function describe(description) {
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.pc = pc;
  const opened = (channel) => {
    channel.binaryType = "arraybuffer";
    window.channel = channel;
    return channel.readyState === "open" ? Promise.resolve() : new Promise((done) => (channel.onopen = done));
  };
  if (description) {
    window.opened = new Promise((done) => (pc.ondatachannel = (event) => opened(event.channel).then(done)));
    await pc.setRemoteDescription(description);
  } else {
    window.opened = opened(pc.createDataChannel("files"));
  }
  await pc.setLocalDescription();
  if (pc.iceGatheringState !== "complete")
    await new Promise((done) => pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && done()));
  return pc.localDescription.toJSON();
}

// Runs in the receiving page: resolves once `size` bytes came. With `asViewer`, each message is a file
// piece read the way the test viewer reads one (text, JSON, Base64) and counts its decoded bytes.
function receive({ size, asViewer }) {
  window.received = new Promise((done) => {
    let got = 0;
    window.channel.onmessage = (event) => {
      if (asViewer) {
        const message = JSON.parse(new TextDecoder().decode(event.data));
        got += Uint8Array.fromBase64(message.data, { lastChunkHandling: "strict" }).length;
      } else {
        got += event.data.byteLength;
      }
      if (got >= size) done();
    };
  });
}

// Runs in the sending page: messages of `piece` bytes, or with `asViewer` the "chunk" messages of a file
// transfer (32 KiB each in Base64, 43,720 bytes in all), `size` bytes of content either way.
async function send({ size, piece, asViewer }) {
  const channel = window.channel;
  let bytes = new Uint8Array(piece).fill(65);
  let content = piece;
  if (asViewer) {
    content = 32768;
    const data = new Uint8Array(content).fill(65).toBase64();
    bytes = new TextEncoder().encode(JSON.stringify({ t: "chunk", id: 1, data }));
  }
  channel.bufferedAmountLowThreshold = 512 * 1024;
  for (let sent = 0; sent < size; sent += content) {
    if (channel.bufferedAmount > 1 << 20) await new Promise((done) => (channel.onbufferedamountlow = done));
    channel.send(asViewer || sent + piece <= size ? bytes : bytes.subarray(0, size - sent));
  }
}

async function transfer(from, to, asViewer) {
  await to.evaluate(receive, { size: kSize, asViewer });
  const drops = udpReceiveDrops();
  const started = performance.now();
  await from.evaluate(send, { size: kSize, piece: kPiece, asViewer });
  await to.evaluate(() => window.received);
  const mbs = kSize / 1e6 / ((performance.now() - started) / 1000);
  return `${mbs.toFixed(1)} MB/s, UDP receive-buffer drops ${udpReceiveDrops() - drops}`;
}

// A fresh pair each time, so that each first transfer is a fresh page's like the host's row (a page's
// second transfer runs faster).
async function pair(asViewer) {
  const browsers = [await launchChromium(), await launchChromium()];
  try {
    const [a, b] = await Promise.all(browsers.map((browser) => browser.newPage()));
    const offer = await a.evaluate(describe, null);
    const answer = await b.evaluate(describe, offer);
    await a.evaluate((description) => window.pc.setRemoteDescription(description), answer);
    await Promise.all([a.evaluate(() => window.opened), b.evaluate(() => window.opened)]);
    return [await transfer(a, b, asViewer), await transfer(b, a, asViewer)];
  } finally {
    await Promise.all(browsers.map((browser) => browser.close()));
  }
}

const [forth, back] = await pair(false);
console.log(`${kSize >> 20} MiB Chromium → Chromium: ${forth} (the browser's ceiling)`);
console.log(`${kSize >> 20} MiB Chromium → Chromium, back: ${back}`);
const [forthRead, backRead] = await pair(true);
console.log(`${kSize >> 20} MiB Chromium → Chromium, file pieces read as the viewer reads them: ${forthRead}`);
console.log(`${kSize >> 20} MiB Chromium → Chromium, file pieces read as the viewer reads them, back: ${backRead}`);
