// The programs a browser test talks to: the local meeting point serving the viewer page, and the headless
// host driven by JSON lines. Both are stopped by the test that started them.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";

const kStartLimitMs = 10_000;

export function withLimit(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const exited = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGTERM");
  return exited;
}

// Forwards a program's standard error with a prefix, so a failing test shows what each side said; each
// line is also kept in `kept` when there is one.
function relay(stream, prefix, kept = null) {
  readline.createInterface({ input: stream }).on("line", (line) => {
    kept?.push(line);
    process.stderr.write(`${prefix}${line}\n`);
  });
}

export async function startMeetingPoint(binary, webFolder) {
  const child = spawn(binary, ["--web", webFolder], { stdio: ["ignore", "pipe", "pipe"] });
  relay(child.stderr, "[meeting point] ");
  const lines = readline.createInterface({ input: child.stdout });
  const first = new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`the meeting point exited with ${code}`)));
  });
  const line = await withLimit(first, kStartLimitMs, "meeting point start");
  const url = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line)?.[1];
  if (!url) throw new Error(`unexpected first line of the meeting point: ${line}`);
  return { url, stop: () => stopChild(child) };
}

// The headless host: events {"event","payload"} and replies {"id","ok","value"|"error"} on standard output,
// its standard error kept line by line in `log`, its process id in `pid`.
// `env` adds to the environment it gets (a private HOME for a test that receives files).
export async function startHost(binary, serverUrl, env = {}) {
  const dataHome = mkdtempSync(path.join(tmpdir(), "dovra-host-"));
  const child = spawn(binary, [], {
    stdio: ["pipe", "pipe", "pipe"],
    env: { ...process.env, ...env, DOVRA_REMOTE_SERVER: serverUrl, XDG_DATA_HOME: dataHome },
  });
  const log = [];
  relay(child.stderr, "[host] ", log);
  const events = [];
  // How many events of each name came, so that a wait for the 100,000th looks at one number.
  const counts = new Map();
  const waiters = new Set();
  const replies = new Map();
  let nextId = 1;
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      process.stderr.write(`[host stdout] ${line}\n`);
      return;
    }
    if ("event" in message) {
      events.push(message);
      counts.set(message.event, (counts.get(message.event) ?? 0) + 1);
      for (const waiter of waiters) waiter();
    } else if (replies.has(message.id)) {
      replies.get(message.id)(message);
      replies.delete(message.id);
    }
  });

  async function command(cmd, args = {}) {
    const id = nextId++;
    const reply = new Promise((resolve) => replies.set(id, resolve));
    child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
    const message = await withLimit(reply, 30_000, `host command ${cmd}`);
    if (!message.ok) throw new Error(`${cmd}: ${message.error}`);
    return message.value;
  }

  // Resolves with the events named `name` once there are `count` of them.
  function waitEvents(name, count, ms) {
    const matching = () => events.filter((e) => e.event === name);
    return withLimit(new Promise((resolve) => {
      const check = () => {
        if ((counts.get(name) ?? 0) >= count) {
          waiters.delete(check);
          resolve(matching());
        }
      };
      waiters.add(check);
      check();
    }), ms, `host event ${name}`);
  }

  async function stop() {
    child.stdin.end();
    await stopChild(child);
    rmSync(dataHome, { recursive: true, force: true });
  }

  return { command, waitEvents, events, log, stop, pid: child.pid };
}
