// A small client of WebKitGTK's WebDriver (W3C WebDriver over HTTP) that starts the real application in
// automation mode: one driver process and one session per application run.
import { spawn } from "node:child_process";
import net from "node:net";

import { withLimit } from "../web-viewer/processes.mjs";

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

export async function startApp(binary, env) {
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: ["ignore", "ignore", "inherit"], env });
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
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation"] } } },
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
    driverPid: driver.pid,
  };
  return app;
}
