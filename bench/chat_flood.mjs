// The figures of bench/chat_flood.sh: the host's resident memory before a flood of chat lines, at its
// peak while the host shows them and once it has shown the last, against the goal of staying within
// 20 MB of where it started.
import { readFileSync } from "node:fs";

import { connectAndAnswer, floodChat, pageOf, startStage } from "../tests/e2e-session/stage.mjs";

const kLines = Number(process.env.DOVRA_FLOOD_LINES);
const kMiB = 1024 * 1024;

function rssOf(pid) {
  const line = readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmRSS:"));
  return Number(/(\d+)/.exec(line)[1]) * 1024;
}

const stage = await startStage({ width: 640, height: 480 });
try {
  const viewer = pageOf(stage);
  await connectAndAnswer(stage, viewer, { name: "Flood", decision: "view" });
  await viewer.messagesUntil(4);
  const start = rssOf(stage.host.pid);
  let peak = start;
  const sampler = setInterval(() => { peak = Math.max(peak, rssOf(stage.host.pid)); }, 100);
  const ms = await floodChat(stage, viewer, kLines, 600_000);
  clearInterval(sampler);
  const end = rssOf(stage.host.pid);
  const mib = (bytes) => (bytes / kMiB).toFixed(1);
  console.log(`${kLines} chat lines shown in ${ms} ms`);
  console.log(`host RSS: before ${mib(start)} MiB, peak ${mib(peak)} MiB, after ${mib(end)} MiB; ` +
    `grew ${mib(end - start)} MiB (goal: under 20 MB)`);
} finally {
  await stage.stop();
}
