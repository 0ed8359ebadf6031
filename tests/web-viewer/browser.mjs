// Headless Chromium for the browser tests, through playwright-core and the system's own Chromium, with
// the flags that keep it from any background traffic and a fresh profile for every run.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { chromium } from "playwright-core";

import { kChromiumFlags, kChromiumPath, kPageLoadLimitMs } from "../support/browser/chromium.mjs";

// Opens the viewer page at `url` and waits until its test hook is there. The page's console goes to
// standard error with a prefix.
export async function openViewer(url, { width = 1280, height = 800 } = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), "dovra-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: kChromiumPath,
    headless: true,
    args: kChromiumFlags,
    viewport: { width, height },
  });
  async function close() {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
  const page = context.pages()[0] ?? (await context.newPage());
  page.on("console", (message) => process.stderr.write(`[page] ${message.text()}\n`));
  page.on("pageerror", (error) => process.stderr.write(`[page error] ${error.message}\n`));
  try {
    await page.goto(url, { timeout: kPageLoadLimitMs });
    await page.waitForFunction(() => "dovraViewer" in window, null, { timeout: kPageLoadLimitMs });
  } catch (error) {
    // Nobody else holds the browser yet: left open, it would keep the test's process alive.
    await close().catch(() => {});
    throw error;
  }
  // Ends the browser at once, as a crash or a lost machine would: nothing more leaves it.
  function kill() {
    const pids = execFileSync("pgrep", ["-f", "--", `--user-data-dir=${profile}`]).toString().trim().split("\n");
    for (const pid of pids) process.kill(Number(pid), "SIGKILL");
  }
  return { page, close, kill };
}
