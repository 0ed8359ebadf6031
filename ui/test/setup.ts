// Shared by the view tests: fake timers and a fresh fake bridge for every test, and a way to let the
// page's promises and timers run up to a moment.
import { act, cleanup } from "@testing-library/preact";
import { afterEach, beforeEach, vi } from "vitest";

import { installFakeBridge, type FakeBridge } from "./bridge";

export let bridge: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers({ now: new Date("2026-12-13T18:00:00Z") });
  bridge = installFakeBridge();
  localStorage.clear();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.dovra;
});

/** Lets the page's pending promises settle and its timers run for `ms`, rendering what follows. */
export async function advance(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}
