// A small client of WebKitGTK's WebDriver (W3C WebDriver over HTTP) that starts the real application in
// automation mode: one driver process and one session per application run. The driver starts the
// application through recorded_app.sh, which keeps its process id, its pages' console and its exit status.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, openSync, readFileSync, readSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";

import { withLimit } from "../web-viewer/processes.mjs";

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const kRecorder = path.join(import.meta.dirname, "recorded_app.sh");

// What the recorder keeps of one run, or null while it is not there yet.
function recorded(folder, name) {
  const file = path.join(folder, name);
  return existsSync(file) ? readFileSync(file, "utf8") : null;
}

// Passes the program's output on to standard error as it grows, so a failing test shows what it said.
function relay(folder, prefix) {
  let fd = null;
  const buffer = Buffer.alloc(65536);
  let rest = "";
  const timer = setInterval(() => {
    const file = path.join(folder, "console");
    if (fd === null && existsSync(file)) fd = openSync(file, "r");
    if (fd === null) return;
    for (let n; (n = readSync(fd, buffer)) > 0;) rest += buffer.toString("utf8", 0, n);
    const lines = rest.split("\n");
    rest = lines.pop();
    for (const line of lines) process.stderr.write(`${prefix}${line}\n`);
  }, 100);
  timer.unref();
}

let runs = 0;

export async function startApp(binary, env) {
  const port = await freePort();
  const record = mkdtempSync(path.join(tmpdir(), "dovra-app-run-"));
  const driver = spawn("WebKitWebDriver", [`--port=${port}`],
    { stdio: ["ignore", "ignore", "inherit"], env: { ...env, DOVRA_APP: binary, DOVRA_APP_RECORD: record } });
  relay(record, `[app ${++runs}] `);
  const base = `http://127.0.0.1:${port}`;
  async function request(method, path, body) {
    const reply = await fetch(base + path, {
      method, headers: { "content-type": "application/json" }, body: body ? JSON.stringify(body) : undefined,
    });
    const json = await reply.json();
    if (json.value?.error) throw new Error(`${method} ${path}: ${json.value.error}: ${json.value.message}`);
    return json.value;
  }
  const end = Date.now() + 20_000;
  for (;;) {
    try {
      await request("GET", "/status");
      break;
    } catch (error) {
      if (Date.now() > end) throw error;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
  const began = Date.now();
  const session = await withLimit(request("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: kRecorder, args: ["--automation"] } } },
  }), 60_000, "the application's start");
  const at = `/session/${session.sessionId}`;
  const app = {
    began,
    run: (script, args = []) => request("POST", `${at}/execute/sync`, { script, args }),
    // Polls a script until it returns something truthy.
    async until(script, what, ms = 30_000) {
      const limit = Date.now() + ms;
      for (;;) {
        const value = await app.run(script);
        if (value) return value;
        if (Date.now() > limit) throw new Error(`${what}: not within ${ms} ms`);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    },
    handles: () => request("GET", `${at}/window/handles`),
    use: (handle) => request("POST", `${at}/window`, { handle }),
    rect: () => request("GET", `${at}/window/rect`),
    screenshot: () => request("GET", `${at}/screenshot`),
    async stop() {
      await request("DELETE", at).catch(() => {});
      driver.kill("SIGTERM");
    },
    pid: () => Number(recorded(record, "pid")),
    console: () => recorded(record, "console") ?? "",
    // The exit status once the program has gone, else null.
    status: () => {
      const text = recorded(record, "status");
      return text === null ? null : Number(text);
    },
    // Waits for the program's end; its exit status and when it was seen (Date.now()).
    async exited(ms = 10_000) {
      const limit = Date.now() + ms;
      for (;;) {
        const status = app.status();
        if (status !== null) return { status, at: Date.now() };
        if (Date.now() > limit) throw new Error(`the program did not exit within ${ms} ms`);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    },
  };
  return app;
}
