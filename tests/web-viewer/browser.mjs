// Headless Chromium for the browser tests, through playwright-core and the system's own Chromium, with
// the flags that keep it from any background traffic and a fresh profile for every run.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { chromium } from "playwright-core";

// The last two are for a network namespace that has only loopback: without them Chromium's candidate
// gathering never completes there, and every offer would wait for the page's gathering limit. Local
// addresses are then written plainly instead of as mDNS names, which a host on this machine cannot resolve.
const kChromiumFlags = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--allow-loopback-in-peer-connection",
  "--disable-features=WebRtcHideLocalIpsWithMdns",
];

// Opens the viewer page at `url` and waits until its test hook is there. The page's console goes to
// standard error with a prefix.
export async function openViewer(url, { width = 1280, height = 800 } = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), "dovra-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.DOVRA_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: kChromiumFlags,
    viewport: { width, height },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.on("console", (message) => process.stderr.write(`[page] ${message.text()}\n`));
  page.on("pageerror", (error) => process.stderr.write(`[page error] ${error.message}\n`));
  await page.goto(url);
  await page.waitForFunction(() => "dovraViewer" in window);
  async function close() {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
  return { page, close };
}
