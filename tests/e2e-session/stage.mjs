// The stage of one end-to-end session test: a private Xvfb with the tests' X probe on it, the local
// meeting point, the headless host showing that Xvfb, and the viewer page in headless Chromium; plus the
// steps every test takes (connect and accept, wait for messages) with deadlines instead of sleeps.
import { spawn } from "node:child_process";
import readline from "node:readline";

import { openViewer } from "../web-viewer/browser.mjs";
import { startHost, startMeetingPoint, withLimit } from "../web-viewer/processes.mjs";

export const kEventLimitMs = 30_000;
// Answering includes gathering, the sealed answer's trip and the channel opening: three waits of the host.
const kAnswerLimitMs = 70_000;

export function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must name the program or folder to test`);
  return value;
}

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const exited = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGTERM");
  return exited;
}

// Xvfb on a display number it picks itself (-displayfd), one screen of width x height.
async function startXvfb(width, height) {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp",
    "-noreset"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  let text = "";
  const number = new Promise((resolve, reject) => {
    child.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(text.trim());
    });
    child.once("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  const display = `:${await withLimit(number, 20_000, "Xvfb start")}`;
  return { display, stop: () => stopChild(child) };
}

// The X probe (dovra-e2e-xprobe): one command line out, one JSON reply back.
async function startProbe(display) {
  const child = spawn(required("DOVRA_XPROBE"), [], {
    stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, DISPLAY: display },
  });
  const pending = [];
  readline.createInterface({ input: child.stdout }).on("line", (line) => pending.shift()?.(JSON.parse(line)));
  const reply = () => new Promise((resolve) => pending.push(resolve));
  await withLimit(reply(), 10_000, "X probe start");
  async function run(command) {
    const answer = reply();
    child.stdin.write(`${command}\n`);
    const value = await withLimit(answer, 10_000, `X probe ${command}`);
    if (value.error) throw new Error(`X probe ${command}: ${value.error}`);
    return value;
  }
  return { run, stop: () => stopChild(child) };
}

// Starts everything; `stop` ends it all, also after a partial start.
// `hostEnv` adds to the host's environment.
export async function startStage({ width = 800, height = 600, monitors = null, hostEnv = {} } = {}) {
  const stage = { width, height };
  const stops = [];
  stage.stop = async () => {
    for (const stop of stops.reverse()) await stop().catch(() => {});
  };
  try {
    const xvfb = await startXvfb(width, height);
    stops.push(xvfb.stop);
    stage.probe = await startProbe(xvfb.display);
    stops.push(stage.probe.stop);
    if (monitors) await stage.probe.run(`monitors ${monitors.map((m) => `${m.name} ${m.x} ${m.y} ${m.w} ${m.h}`).join(" ")}`);
    stage.meeting = await startMeetingPoint(required("DOVRA_MEETING_POINT"), required("DOVRA_WEB_VIEWER"));
    stops.push(stage.meeting.stop);
    // The host helper passes this process's environment on: that is how the host finds its screen.
    process.env.DISPLAY = xvfb.display;
    stage.host = await startHost(required("DOVRA_HEADLESS"), stage.meeting.url, hostEnv);
    stops.push(stage.host.stop);
    stage.hostInfo = await stage.host.command("host_start");
    stage.viewer = await openViewer(`${stage.meeting.url}/`);
    stops.push(stage.viewer.close);
  } catch (error) {
    await stage.stop();
    throw error;
  }
  return stage;
}

// The command's error text, or null when it succeeded.
export async function commandError(host, cmd, args) {
  try {
    await host.command(cmd, args);
    return null;
  } catch (error) {
    return error.message.replace(`${cmd}: `, "");
  }
}

// A page of the stage: the main one, or a second tab for a second viewer.
export function pageOf(stage, page = stage.viewer.page) {
  const call = (fn, arg) => page.evaluate(fn, arg);
  return {
    page,
    connect: (name, options = {}) => call(([i, c, n, o]) => window.dovraViewer.connect(i, c, n, o),
      [stage.hostInfo.id, stage.hostInfo.code, name, options]),
    state: () => call(() => window.dovraViewer.state()),
    messages: () => call(() => window.dovraViewer.messages()),
    send: (message) => call((m) => window.dovraViewer.sendInput(m), message),
    hangUp: () => call(() => window.dovraViewer.hangUp()),
    dropConnection: () => call(() => window.dovraViewer.dropConnection()),
    videoStats: () => call(() => window.dovraViewer.videoStats()),
    sample: (x, y) => call(([sx, sy]) => window.dovraViewer.sampleVideo(sx, sy, 8), [x, y]),
    sendFile: (name, base64, options = {}) => call(([n, b, o]) => window.dovraViewer.sendFile(n, b, o), [name, base64, options]),
    cancelFile: (id, reason) => call(([i, r]) => window.dovraViewer.cancelFile(i, r), [id, reason]),
    cancelIncomingFiles: (name, afterPieces, reason) =>
      call(([n, a, r]) => window.dovraViewer.cancelIncomingFiles(n, a, r), [name, afterPieces, reason]),
    files: () => call(() => window.dovraViewer.files()),
    fileContents: (id) => call((i) => window.dovraViewer.fileContents(i), id),
    requestKeyframe: () => call(() => window.dovraViewer.requestKeyframe()),
    // Waits until the page holds at least `count` control messages; returns them all.
    async messagesUntil(count, ms = kEventLimitMs) {
      await page.waitForFunction((n) => window.dovraViewer.messages().length >= n, count, { timeout: ms });
      return this.messages();
    },
    async stateIs(states, ms = kEventLimitMs) {
      try {
        await page.waitForFunction((s) => s.includes(window.dovraViewer.state().state), states, { timeout: ms });
      } catch (error) {
        const last = (await this.messages()).slice(-3);
        throw new Error(`${error.message}: waiting for ${states}; ${JSON.stringify(await this.state())}; last ${JSON.stringify(last)}`);
      }
      return this.state();
    },
  };
}

// The page offers, the host sees the request and answers it with `decision`; resolves once the page's
// channel is open, with the request and how long it took from the page's start to the request, and from
// the answer to the open channel and to the command's reply.
export async function connectAndAnswer(stage, viewer, { name = "Helper", decision = "control", options } = {}) {
  const before = stage.host.events.filter((e) => e.event === "remote-request").length;
  const began = Date.now();
  const attempt = viewer.connect(name, options);
  const requests = await stage.host.waitEvents("remote-request", before + 1, kEventLimitMs);
  const request = requests[before];
  const answered = Date.now();
  const requestMs = answered - began;
  const reply = stage.host.command("answer", { requestId: request.payload.request_id, decision });
  const settled = await withLimit(attempt, kAnswerLimitMs, "the page's connection attempt");
  if (settled.state !== "connecting" && settled.state !== "connected") {
    throw new Error(`the page did not connect: ${JSON.stringify(settled)}`);
  }
  await viewer.stateIs(["connected"], kAnswerLimitMs);
  const openMs = Date.now() - answered;
  await reply;
  return { request, requestMs, openMs, answerMs: Date.now() - answered };
}

// Polls `probe` until `done(value)` holds; returns the last value. For state outside the page and the
// host's lines, such as the X server's pointer.
export async function pollUntil(probe, done, ms = 10_000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (done(value) || Date.now() > end) return value;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Colours that went through H.264 and back come within this distance of what was painted.
export function near(colour, expected, tolerance = 48) {
  return colour !== null && ["r", "g", "b"].every((c) => Math.abs(colour[c] - expected[c]) <= tolerance);
}

// The page sends `count` chat lines "line 0", "line 1", ... as fast as its channel takes them (a full
// send buffer makes it wait a moment), and the host's "remote-chat" events for all of them are awaited.
// Resolves with the milliseconds from the first line to the last event.
export async function floodChat(stage, viewer, count, ms) {
  const before = stage.host.events.filter((e) => e.event === "remote-chat").length;
  const began = Date.now();
  await viewer.page.evaluate(async (lines) => {
    for (let i = 0; i < lines; i++) {
      for (;;) {
        try {
          if (!window.dovraViewer.sendInput({ t: "chat", text: `line ${i}` })) throw new Error("the channel is not open");
          break;
        } catch (error) {
          if (error.message === "the channel is not open") throw error;
          await new Promise((resolve) => setTimeout(resolve, 5));
        }
      }
    }
  }, count);
  await stage.host.waitEvents("remote-chat", before + count, ms);
  return Date.now() - began;
}
