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

/** A browser without a profile on disk; each test makes its own contexts. */
export function launchChromium() {
  return chromium.launch({ executablePath: kChromiumPath, headless: true, args: kChromiumFlags });
}
