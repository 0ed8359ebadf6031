// Figures of clipboard sync through a real session on loopback: the headless host on a private Xvfb, the
// viewer page in headless Chromium, xclip copying on the host's display. Prints the time from a 4 MB
// picture copied on the host to its last piece received by the viewer, for a PNG (sent as it is) and for
// a bitmap (converted to PNG first), each over several rounds. The pieces cross the data channel at its
// pace (the same as files), so the picture's time follows the transfer figures. Run it through
// bench/clipboard_figures.sh.
import { bmp32, copyHere, noisePng } from "../tests/e2e-session/clip.mjs";
import { connectAndAnswer, pageOf, startStage } from "../tests/e2e-session/stage.mjs";

const kRounds = 5;
const kSide = 1024;  // 1024 x 1024 pixels of noise: 4 MiB of RGBA, a PNG of about the same size

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function main() {
  const stage = await startStage({ width: 320, height: 240 });
  const owners = [];
  try {
    const viewer = pageOf(stage);
    await connectAndAnswer(stage, viewer, { decision: "control" });
    const png = noisePng(kSide, kSide);
    const rgba = Buffer.alloc(kSide * kSide * 4, 0x80);
    for (let i = 0; i < rgba.length; i += 7) rgba[i] = i & 0xff;
    const bmp = bmp32(kSide, kSide, rgba);
    for (const [name, format, bytes] of [["PNG", "image/png", png], ["BMP", "image/bmp", bmp]]) {
      const times = [];
      let pieces = 0;
      for (let round = 0; round < kRounds; round++) {
        const before = await viewer.page.evaluate(() => window.dovraViewer.pictureInfo()?.at ?? -1);
        const copiedAt = Date.now();
        owners.push(copyHere(format, bytes));
        await viewer.page.waitForFunction((at) => {
          const picture = window.dovraViewer.pictureInfo();
          return picture !== null && picture.at !== at;
        }, before, { timeout: 60_000, polling: 5 });
        const picture = await viewer.page.evaluate(() => window.dovraViewer.pictureInfo());
        pieces = picture.pieces.length;
        times.push(picture.at - copiedAt);
        await owners.pop().stop();
      }
      console.log(`clipboard ${name} of ${(bytes.length / 1048576).toFixed(2)} MiB copied here -> last of ${pieces} ` +
        `pieces at the viewer: median ${median(times)} ms (rounds: ${times.join(", ")} ms)`);
    }
  } finally {
    for (const owner of owners) await owner.stop();
    await stage.stop();
  }
}

await main();
