// The desktop application's memory during a session: the program started through WebKit's WebDriver (the
// one way to answer its consent dialog without a person) on a private Xvfb, the local meeting point, and
// the browser test viewer as the supporter. Prints the PSS of the program and its web processes idle and
// once a controlled session has run for a few seconds.
// Usage: node bench/app_session.mjs BUILD_FOLDER VIEWER_PAGE_FOLDER
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { openViewer } from "../tests/web-viewer/browser.mjs";
import { startMeetingPoint, withLimit } from "../tests/web-viewer/processes.mjs";
import { pageOf } from "../tests/e2e-session/stage.mjs";
import { startApp } from "../tests/e2e-app/webdriver.mjs";

const [build, viewerPage] = process.argv.slice(2);
if (!build || !viewerPage) throw new Error("usage: app_session.mjs BUILD_FOLDER VIEWER_PAGE_FOLDER");
const kSettleMs = 5_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The process and every process below it, whichever of its threads started them.
function tree(pid) {
  const children = readdirSync(`/proc/${pid}/task`).flatMap((task) =>
    readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim().split(/\s+/).filter(Boolean));
  return [pid, ...children.flatMap((child) => tree(Number(child)))];
}

function pssMegabytes(pid) {
  let kb = 0;
  for (const each of tree(pid)) {
    const file = `/proc/${each}/smaps_rollup`;
    if (!existsSync(file)) continue;
    kb += Number(/^Pss:\s+(\d+)/m.exec(readFileSync(file, "utf8"))?.[1] ?? 0);
  }
  return Math.round(kb / 1024);
}

const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
  { stdio: ["ignore", "ignore", "ignore", "pipe"] });
const display = await withLimit(new Promise((resolve) => xvfb.stdio[3].on("data", (d) => resolve(String(d).trim()))),
  20_000, "Xvfb start");
process.env.DISPLAY = `:${display}`;
const meeting = await startMeetingPoint(path.join(build, "tools/meeting-point/dovra-meeting-point"), viewerPage);
let app, viewer;
try {
  app = await startApp(path.resolve(build, "app/dovra-remote"), {
    ...process.env, DOVRA_REMOTE_SERVER: meeting.url, XDG_DATA_HOME: mkdtempSync(path.join(tmpdir(), "dovra-bench-")),
  });
  const shown = await app.until(`const m = /YOUR ID\\n([0-9 ]{11})\\nSESSION CODE\\n([0-9 ]{9})/.exec(document.body.innerText); return m && [m[1], m[2]];`, "the ID", 60_000);
  await sleep(kSettleMs);
  const idle = pssMegabytes(app.pid());
  viewer = await openViewer(`${meeting.url}/`);
  const page = pageOf({ hostInfo: { id: shown[0], code: shown[1] }, viewer });
  const connecting = page.connect("Bench");
  await app.until(`return document.body.innerText.includes("Bench")`, "the consent dialog");
  await app.run(`for (const b of document.querySelectorAll("button")) if (b.innerText.trim() === "Allow control") { b.click(); return true; } return false;`);
  await withLimit(connecting, 70_000, "the viewer's connection");
  await app.until(`return document.body.innerText.includes("Bench is controlling")`, "the session", 70_000);
  await sleep(kSettleMs);
  const session = pssMegabytes(app.pid());
  console.log(`PSS under WebDriver, program and web processes: idle ${idle} MB, during a session ${session} MB (goal idle: under 180 MB)`);
} finally {
  await app?.stop();
  await viewer?.close();
  await meeting.stop();
  xvfb.kill("SIGTERM");
}
