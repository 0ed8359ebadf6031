// Transfer figures through a real session on loopback: the headless host on a private Xvfb, the local
// meeting point and the browser test viewer in headless Chromium. 256 MiB go host → viewer, then
// viewer → host; printed are MB/s each way (MB = 10^6 bytes, from the first piece's announcement to the
// end as the receiving side saw it), the host's peak RSS growth, CPU per MB, SCTP encoder full waits and
// the UDP datagrams dropped for a full receive buffer during each transfer.
// Usage: bench/transfer.sh [build folder] (through session_bench.sh, which sets the programs' paths and
// builds the page).
import { createHash } from "node:crypto";
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { connectAndAnswer, pageOf, startStage } from "../tests/e2e-session/stage.mjs";
import { udpReceiveDrops } from "./udp_drops.mjs";

// DOVRA_TRANSFER_MIB sets another size for a quick look.
const kSize = Number(process.env.DOVRA_TRANSFER_MIB || 256) << 20;
const kGoalRssMB = 20;

// Byte i of the generated file: the page's patternByte.
function patternBlock(at, length) {
  const block = Buffer.alloc(length);
  for (let i = 0; i < length; i++) block[i] = ((at + i) * 31 + Math.floor((at + i) / 4096)) & 0xff;
  return block;
}

function writePattern(file) {
  const fd = openSync(file, "w");
  const hash = createHash("sha256");
  for (let at = 0; at < kSize; at += 1 << 20) {
    const block = patternBlock(at, Math.min(1 << 20, kSize - at));
    writeSync(fd, block);
    hash.update(block);
  }
  closeSync(fd);
  return hash.digest("hex");
}

function kB(pid, field) {
  const line = readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith(`${field}:`));
  return Number(line.split(/\s+/)[1]);
}

// Starts a peak measurement of the host's resident memory: the peak is reset to the current size.
function rssWatch(pid) {
  writeFileSync(`/proc/${pid}/clear_refs`, "5");
  const start = kB(pid, "VmRSS");
  return () => (kB(pid, "VmHWM") - start) / 1024;
}

// The host's processor time so far, in seconds (user and system, all threads).
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// What changed in the encoder's counts between two readings.
function since(now, before) {
  return { waits: now.waits - before.waits, full: now.full - before.full };
}

// The host's SCTP encoder's waits for room in its stack's send buffer so far, from the debug log the host
// writes into `file`: every wait, and the full ones, those nothing ended before the encoder's own 100 ms
// timer (the link may stand idle meanwhile). A wait is its "Sent only" trace line; it ends at the next
// line the same thread writes.
function encoderWaits(file) {
  const counts = { waits: 0, full: 0 };
  if (!existsSync(file)) return counts;
  const waitingSince = new Map();
  for (const line of readFileSync(file, "utf8").split("\n")) {
    const fields = line.trim().split(/\s+/);
    if (fields.length < 4) continue;
    const [h, m, s] = fields[0].split(":").map(Number);
    const at = (h * 3600 + m * 60 + s) * 1000;
    const thread = fields[2];
    const started = waitingSince.get(thread);
    if (started !== undefined) {
      if (at - started >= 95) counts.full++;
      waitingSince.delete(thread);
    }
    if (line.includes("Sent only")) {
      counts.waits++;
      waitingSince.set(thread, at);
    }
  }
  return counts;
}

async function waitFor(page, fn, arg) {
  const handle = await page.waitForFunction(fn, arg, { timeout: 600_000, polling: 100 });
  return handle.jsonValue();
}

const root = mkdtempSync(path.join(tmpdir(), "dovra-transfer-"));
const home = path.join(root, "home");
mkdirSync(path.join(home, ".config"), { recursive: true });
mkdirSync(path.join(home, "Incoming"));
writeFileSync(path.join(home, ".config", "user-dirs.dirs"), 'XDG_DOWNLOAD_DIR="$HOME/Incoming"\n');
const source = path.join(root, "out.bin");
const expected = writePattern(source);

const gstLog = path.join(root, "gst.log");
const stage = await startStage({
  width: 640, height: 480,
  hostEnv: {
    HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"), XDG_CACHE_HOME: path.join(root, "cache"),
    // Only the SCTP encoder's trace, into a file: its line per packet costs the host a little time.
    GST_DEBUG: "sctpenc:7", GST_DEBUG_FILE: gstLog, GST_DEBUG_NO_COLOR: "1",
  },
});
try {
  const viewer = pageOf(stage);
  await connectAndAnswer(stage, viewer, { decision: "control" });
  const pid = stage.host.pid;

  let peak = rssWatch(pid);
  let cpu = cpuSeconds(pid);
  let waits = encoderWaits(gstLog);
  let drops = udpReceiveDrops();
  await stage.host.command("session_send_files", { paths: [source] });
  const down = await waitFor(viewer.page, () => {
    const file = window.dovraViewer.files().incoming.find((f) => f.name === "out.bin");
    return file && file.state !== "receiving" ? file : null;
  });
  const downRss = peak();
  const downCpu = cpuSeconds(pid) - cpu;
  const downWaits = since(encoderWaits(gstLog), waits);
  const downDrops = udpReceiveDrops() - drops;
  if (down.state !== "done" || down.received !== kSize) throw new Error(`host → viewer: ${JSON.stringify(down)}`);
  const downMBs = kSize / 1e6 / ((down.endedMs - down.startedMs) / 1000);

  peak = rssWatch(pid);
  cpu = cpuSeconds(pid);
  waits = encoderWaits(gstLog);
  drops = udpReceiveDrops();
  const id = await viewer.sendFile("in.bin", null, { patternSize: kSize });
  const up = await waitFor(viewer.page, (i) => {
    const file = window.dovraViewer.files().outgoing.find((f) => f.id === i);
    return file && (file.state === "saved" || file.state === "cancelled") ? file : null;
  }, id);
  const upRss = peak();
  const upCpu = cpuSeconds(pid) - cpu;
  const upWaits = since(encoderWaits(gstLog), waits);
  const upDrops = udpReceiveDrops() - drops;
  if (up.state !== "saved") throw new Error(`viewer → host: ${JSON.stringify(up)}`);
  const upMBs = kSize / 1e6 / ((up.endedMs - up.startedMs) / 1000);
  const saved = createHash("sha256").update(readFileSync(path.join(home, "Incoming", up.savedName))).digest("hex");
  if (saved !== expected) throw new Error("viewer → host: the saved file differs from what was sent");

  const line = (what, mbs, rss, cpuSec, encoder, dropped) =>
    `${what}: ${mbs.toFixed(1)} MB/s, host CPU ${(cpuSec * 1000 / (kSize / 1e6)).toFixed(1)} ms/MB, ` +
    `host peak RSS growth ${rss.toFixed(1)} MB (goal: under ${kGoalRssMB}), SCTP encoder waits ${encoder.waits}, full ones ${encoder.full} (goal: 0), ` +
    `UDP receive-buffer drops ${dropped}`;
  console.log(line(`${kSize >> 20} MiB host → Chromium viewer`, downMBs, downRss, downCpu, downWaits, downDrops));
  console.log(line(`${kSize >> 20} MiB Chromium viewer → host`, upMBs, upRss, upCpu, upWaits, upDrops));
} finally {
  await stage.stop();
  rmSync(root, { recursive: true, force: true });
}
