// Headless Chromium for the browser tests, through playwright-core and the system's own Chromium, with the
// flags that keep it from any background traffic.
import { chromium } from "playwright-core";

// The last two are for a network namespace that has only loopback: without them Chromium's candidate
// gathering never completes there, and every offer would wait for the page's gathering limit. Local
// addresses are then written plainly instead of as mDNS names, which a host on this machine cannot resolve.
export const kChromiumFlags = [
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

export const kChromiumPath = process.env.DOVRA_CHROMIUM || "/usr/bin/chromium";

// How long a page may take to load, in place of Playwright's 30 s. The first page of a fresh browser
// waits for its renderer process to start, and on a machine busy with other tests that alone has taken
// longer than 30 s; the wait ends as soon as the page is there, so only a page that never loads costs this.
export const kPageLoadLimitMs = 120_000;

/** A browser without a profile on disk; each test makes its own contexts. */
export function launchChromium() {
  return chromium.launch({ executablePath: kChromiumPath, headless: true, args: kChromiumFlags });
}
