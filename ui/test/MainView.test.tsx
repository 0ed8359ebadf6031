// The main view against a fake bridge with fake timers: the start of hosting and its retries, connection
// requests and their answers, the session and its end notes, new code, copy, permissions, updates,
// the footer and the platform's wordings.
import { act, fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, onTestFinished, test, vi } from "vitest";

import type { HostInfo, SessionStatus } from "../src/bridge";
import { LanguageProvider } from "../src/i18n/context";
import { kArmingMs } from "../src/main-view/ConsentDialog";
import { MainView } from "../src/main-view/MainView";
import { kLeastShownMs } from "../src/main-view/state";
import { platformOf } from "../src/platform";
import kRequestLine from "../../tests/ui/request-line.json";
import { advance, bridge } from "./setup";

const kLinux = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";
const kHost: HostInfo = { id: "482 915 306", code: "7305 1948", screen_allowed: true, input_allowed: true };
const kOffline = "No connection to the Dovra server. Check the internet connection; Dovra Remote keeps trying.";

async function openView({ host = kHost as HostInfo | null, userAgent = kLinux } = {}) {
  bridge.reply("app_version", "1.1.2");
  if (host) bridge.reply("host_start", host);
  const view = render(
    <LanguageProvider>
      <MainView platform={platformOf(userAgent)} />
    </LanguageProvider>,
  );
  await advance();
  return view;
}

/** A request as the back end tells of it: fresh unless it says how long it has waited there already. */
const request = (id: string, name = `Person ${id}`, replaces?: string, waited = 0) =>
  bridge.emit("remote-request", { request_id: id, name, waited_ms: waited, ...(replaces && { replaces }) });
const session = (status: Partial<SessionStatus>) =>
  bridge.emit("remote-session", { active: true, name: "Alex", control: true, reason: "", here: false, ...status });
const dialogTitle = () => screen.queryByRole("alertdialog")?.querySelector("h2")?.textContent ?? null;
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const kConsentButtons = ["Decline", "View only", "Allow control"];
const answers = () => bridge.calls.filter((call) => call.command === "answer").map((call) => call.args);
/** Lets time pass until the request on screen takes answers: its wait runs from the frame that shows it. */
async function untilArmed() {
  const waiting = () => document.querySelector<HTMLButtonElement>(".dialog-buttons button")?.disabled !== false;
  for (const deadline = Date.now() + 2 * kArmingMs; waiting(); await advance(10)) {
    if (Date.now() > deadline) throw new Error("the consent dialog's buttons never took an answer");
  }
}
/** Clicks a button of the consent dialog once the request on screen takes answers. */
async function answerWith(name: string) {
  await untilArmed();
  fireEvent.click(button(name));
  await advance();
}
/** Declines every request the dialog offers, one after another; the ids of those it showed, in order. */
async function declineAll(): Promise<string[]> {
  const shown: string[] = [];
  while (dialogTitle()) {
    shown.push(dialogTitle()!.split(" ")[1]);
    await answerWith("Decline");
  }
  return shown;
}

describe("opening the view", () => {
  test("subscribes, reads the version, starts hosting and checks for updates, in that order", async () => {
    await openView();
    expect(bridge.called()).toEqual(["app_version", "host_start", "update_check"]);
    expect(bridge.listeners()).toBe(5);
    expect(screen.getByText("482 915 306")).toBeTruthy();
    expect(screen.getByText("Ready for a connection")).toBeTruthy();
    expect(screen.getByText(/^Dovra Remote 1\.1\.2 · Dovra Group ·/)).toBeTruthy();
  });

  test("retries hosting every 5000 ms, showing the translated error, until it succeeds", async () => {
    localStorage.setItem("lang", "it");
    bridge.fail("host_start", kOffline);
    await openView({ host: null });
    expect(screen.getByText(/^Nessuna connessione al server Dovra/)).toBeTruthy();
    await advance(4999);
    expect(bridge.called("host_start")).toHaveLength(1);
    await advance(1);
    expect(bridge.called("host_start")).toHaveLength(2);
    bridge.reply("host_start", kHost);
    await advance(5000);
    expect(bridge.called("host_start")).toHaveLength(3);
    expect(screen.getByText("482 915 306")).toBeTruthy();
    expect(screen.queryByText(/Nessuna connessione/)).toBeNull();
    await advance(60_000);
    expect(bridge.called("host_start")).toHaveLength(3);
  });

  test("shows that it is connecting until the first answer", async () => {
    bridge.hold("host_start");
    await openView({ host: null });
    expect(screen.getByText("Connecting to the Dovra server…")).toBeTruthy();
  });

  test("a version that cannot be read leaves the footer without one", async () => {
    bridge.fail("app_version", "no");
    render(
      <LanguageProvider>
        <MainView platform={platformOf(kLinux)} />
      </LanguageProvider>,
    );
    await advance();
    expect(screen.getByText(/^Dovra Remote\s+· Dovra Group ·/)).toBeTruthy();
  });

  test("closing the view ends every subscription and timer", async () => {
    bridge.fail("host_start", kOffline);
    const view = await openView({ host: null });
    view.unmount();
    expect(bridge.listeners()).toBe(0);
    await advance(21_600_000);
    expect(bridge.called("host_start")).toHaveLength(1);
    expect(bridge.called("update_check")).toHaveLength(1);
  });

  test("closing the view stops listening for the window's focus", async () => {
    const view = await openView();
    view.unmount();
    window.dispatchEvent(new Event("focus"));
    await advance();
    expect(bridge.called("permissions")).toEqual([]);
  });
});

describe("connection requests", () => {
  test("two requests: the dialog shows the first, then the second once the first is answered", async () => {
    await openView();
    request("a");
    request("b");
    await advance();
    expect(dialogTitle()).toBe("Person a wants to connect to this PC");
    await answerWith("Decline");
    expect(dialogTitle()).toBe("Person b wants to connect to this PC");
    expect(answers()).toEqual([{ requestId: "a", decision: "decline" }]);
  });

  test("a newer offer that crossed the person's answer does not bring the answered request back", async () => {
    await openView();
    request("a");
    request("b");
    await advance();
    await answerWith("Decline");
    // The back end renewed "a" before the answer reached it, and answered that newest offer.
    request("a", "Person a", "a");
    await advance();
    expect(dialogTitle()).toBe("Person b wants to connect to this PC");
    expect(await declineAll()).toEqual(["b"]);
    // Its sender's next offer is a new request.
    request("c");
    await advance();
    expect(dialogTitle()).toBe("Person c wants to connect to this PC");
  });

  test("answering removes the request at once; the buttons wait for the reply", async () => {
    await openView();
    const replies = bridge.hold("answer");
    request("a");
    request("b");
    await advance();
    await answerWith("View only");
    expect(dialogTitle()).toBe("Person b wants to connect to this PC");
    // Past the wait of the request now on screen: only the reply keeps the buttons from answering it.
    await advance(2 * kArmingMs);
    expect(kConsentButtons.map((name) => button(name).disabled)).toEqual([true, true, true]);
    replies[0].resolve(null);
    await advance();
    expect(kConsentButtons.map((name) => button(name).disabled)).toEqual([false, false, false]);
  });

  test.each([
    // [arrival times in ms, when to look, the requests still shown]
    [[0], 109_999, ["a"]],
    [[0], 110_000, []],
    [[0, 50_000], 110_000, ["b"]],
    [[0, 50_000], 160_000, []],
    // A request that arrives as the first one's time runs out finds it gone.
    [[0, 110_000], 110_000, ["b"]],
    [[0, 109_999], 109_999, ["a", "b"]],
  ])("arrivals %o, looked at %d ms: %o", async (arrivals, at, expected) => {
    await openView();
    const ids = ["a", "b"];
    let now = 0;
    for (const [index, arrival] of arrivals.entries()) {
      await advance(arrival - now);
      now = arrival;
      request(ids[index]);
      await advance();
    }
    await advance(at - now);
    const shown = await declineAll();
    expect(shown).toEqual(expected);
  });

  test.each([
    ["Allow control", "control", false, ["request_permission", "answer"]],
    ["Allow control", "control", true, ["answer"]],
    ["View only", "view", false, ["answer"]],
  ])("%s (%s) with input allowed %s asks for input first only when needed", async (label, decision, input, calls) => {
    await openView({ host: { ...kHost, input_allowed: input as boolean } });
    bridge.fail("request_permission", "refused");
    request("a");
    await advance();
    await answerWith(label as string);
    expect(bridge.called().filter((c) => c === "request_permission" || c === "answer")).toEqual(calls);
    expect(bridge.calls.at(-1)?.args).toEqual({ requestId: "a", decision });
  });

  test("a failed answer shows its translated text; the next success clears it", async () => {
    localStorage.setItem("lang", "ro");
    await openView();
    bridge.fail("answer", "That request waited too long. Ask them to connect again.");
    request("a");
    await advance();
    await answerWith("Permite controlul");
    expect(screen.getByRole("alert").textContent).toBe("Cererea a așteptat prea mult. Roagă-i să se conecteze din nou.");
    bridge.reply("answer", null);
    request("b");
    await advance();
    await answerWith("Refuză");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  test("the dialog names someone when the name is empty, and warns about permissions not granted", async () => {
    await openView({ host: { ...kHost, screen_allowed: false, input_allowed: false } });
    request("a", "");
    await advance();
    const dialog = screen.getByRole("alertdialog", { name: "Connection request" });
    expect(dialogTitle()).toBe("Someone wants to connect to this PC");
    expect(dialog.textContent).toContain("Allow Screen Recording first.");
    expect(dialog.textContent).toContain("macOS asks you to allow Dovra Remote in Accessibility");
    expect(dialog.textContent).not.toContain("Windows security prompts");
  });

  test("the dialog takes the focus; Escape does not answer", async () => {
    await openView();
    request("a");
    await advance();
    const dialog = screen.getByRole("alertdialog");
    expect(document.activeElement).toBe(dialog);
    fireEvent.keyDown(dialog, { key: "Escape" });
    await advance();
    expect(bridge.called("answer")).toEqual([]);
    expect(screen.getByRole("alertdialog")).toBeTruthy();
  });
});

describe("a request that has just come on screen", () => {
  /** Requests a and b in line, a on screen and taking answers. */
  async function aThenB() {
    request("a");
    request("b");
    await advance();
    await untilArmed();
  }

  test.each([
    // [how it came on screen, what brings it there, the request then shown]
    ["the dialog appears", async () => request("a"), "a"],
    [
      "the next in line, the last one answered",
      async () => {
        await aThenB();
        await answerWith("Decline");
      },
      "b",
    ],
    [
      "the next in line, the last one gone",
      async () => {
        await aThenB();
        bridge.emit("remote-request-gone", { request_id: "a" });
      },
      "b",
    ],
    [
      "the next in line, the last one expired",
      async () => {
        request("a");
        await advance(50_000);
        request("b");
        await advance(59_999);
        expect(dialogTitle()).toBe("Person a wants to connect to this PC");
        await advance(1);
      },
      "b",
    ],
    [
      // The back end drew an id it had already given: the new request is another sender's.
      "a new request under the id of the one on screen",
      async () => {
        request("a");
        await advance();
        await untilArmed();
        request("a");
      },
      "a",
    ],
    [
      "an id shown before, back on screen as a new request",
      async () => {
        await aThenB();
        request("a");
        await advance();
        await answerWith("Decline");
      },
      "a",
    ],
  ])("%s: no click answers it for a moment, then one does", async (_, bringOn, shown) => {
    await openView();
    await bringOn();
    await advance();
    const before = answers().length;
    const dialog = screen.getByRole("alertdialog");
    expect(dialogTitle()).toBe(`Person ${shown} wants to connect to this PC`);
    expect(document.activeElement).toBe(dialog);
    for (const wait of [0, 150]) {
      await advance(wait);
      expect(kConsentButtons.map((name) => button(name).disabled)).toEqual([true, true, true]);
      expect(dialog.querySelector(".arming")).not.toBeNull();
      fireEvent.click(button("Allow control"));
      await advance();
    }
    expect(answers().length).toBe(before);
    await advance(kArmingMs);
    expect(dialog.querySelector(".arming")).toBeNull();
    fireEvent.click(button("Allow control"));
    await advance();
    expect(answers().slice(before)).toEqual([{ requestId: shown, decision: "control" }]);
  });
});

describe("a sender that offers again and again", () => {
  /**
   * The sender of `id`, who first offered at `first`, offers again every `everyMs` ms, as the back end tells
   * it, until the test ends.
   */
  function offersAgain(id: string, first: number, everyMs: number) {
    let count = 0;
    const timer = setInterval(() => {
      count++;
      request(id, `Person ${id}`, id, performance.now() - first);
    }, everyMs);
    onTestFinished(() => clearInterval(timer));
    return () => count;
  }

  /**
   * Request k, offered again every `everyMs` ms from its first arrival, brought on screen, first waiting
   * behind b for two seconds when `behind`. Returns the time of k's first arrival and of its coming on
   * screen, and the count of its offers again.
   */
  async function kOnScreen(everyMs: number, behind: boolean) {
    await openView();
    if (behind) {
      request("b");
      await advance();
      await untilArmed();
    }
    request("k");
    const first = performance.now();
    const offers = offersAgain("k", first, everyMs);
    if (behind) {
      await advance(2 * kArmingMs);
      fireEvent.click(button("Decline"));
      expect(answers()).toEqual([{ requestId: "b", decision: "decline" }]);
    }
    await advance();
    expect(dialogTitle()).toBe("Person k wants to connect to this PC");
    return { first, shown: performance.now(), offers };
  }

  const kRows = [
    // [how often its sender offers again, in ms; whether it waited behind another request first]
    [500, false],
    [900, false],
    [500, true],
    [900, true],
  ] as const;

  test.each(kRows)("every %d ms (behind another: %s): Decline answers once its own wait is over", async (everyMs, behind) => {
    const { shown, offers } = await kOnScreen(everyMs, behind);
    const offeredBefore = offers();
    const answered = () => answers().some((answer) => (answer as { requestId: string }).requestId === "k");
    let tries = 0;
    for (; !answered() && performance.now() - shown <= 2 * kArmingMs; await advance(50)) {
      tries++;
      fireEvent.click(button("Decline"));
      await advance();
    }
    const after = performance.now() - shown;
    expect(answers().at(-1)).toEqual({ requestId: "k", decision: "decline" });
    expect(offers()).toBeGreaterThan(offeredBefore);
    expect(after).toBeGreaterThanOrEqual(kArmingMs);
    expect(after).toBeLessThanOrEqual(1200);
    expect(tries).toBeGreaterThan(kArmingMs / 50);
  });

  test.each(kRows)(
    "every %d ms (behind another: %s): it leaves 110 s after its first offer; the next comes forward with its own wait",
    async (everyMs, behind) => {
      const { first } = await kOnScreen(everyMs, behind);
      // Late enough to have more than the least time on screen left when k leaves.
      await advance(2 * kLeastShownMs);
      request("c");
      const earlier = answers().length;
      await advance(first + 110_000 - 1 - performance.now());
      expect(dialogTitle()).toBe("Person k wants to connect to this PC");
      await advance(1);
      expect(dialogTitle()).toBe("Person c wants to connect to this PC");
      for (const wait of [0, 150]) {
        await advance(wait);
        fireEvent.click(button("Decline"));
        await advance();
      }
      expect(answers().length).toBe(earlier);
      await answerWith("Decline");
      expect(answers().slice(earlier)).toEqual([{ requestId: "c", decision: "decline" }]);
      // Its sender's offers from then on are for a request the page no longer holds, and the back end says
      // they have waited past its time: it does not come back.
      expect(dialogTitle()).toBeNull();
      await advance(5 * kArmingMs);
      expect(dialogTitle()).toBeNull();
    },
  );

  test("a newer offer of the request on screen keeps its place, its armed buttons and the focus", async () => {
    await openView();
    request("a");
    request("b");
    await advance();
    await untilArmed();
    const decline = button("Decline");
    decline.focus();
    request("a", "Alexandra", "a");
    await advance();
    const disabled = kConsentButtons.map((name) => button(name).disabled);
    expect({ title: dialogTitle(), focus: document.activeElement, disabled }).toEqual({
      title: "Alexandra wants to connect to this PC",
      focus: decline,
      disabled: [false, false, false],
    });
    fireEvent.click(decline);
    await advance();
    expect(answers()).toEqual([{ requestId: "a", decision: "decline" }]);
    expect(dialogTitle()).toBe("Person b wants to connect to this PC");
  });

  test.each([
    ["forward", 3_600_000],
    ["back", -3_600_000],
  ])("the wall clock set an hour %s while a request is on screen changes nothing", async (_, jump) => {
    await openView();
    request("a");
    await advance(50_000);
    vi.setSystemTime(Date.now() + jump);
    request("b");
    await advance(59_999);
    expect(dialogTitle()).toBe("Person a wants to connect to this PC");
    await advance(1);
    expect(dialogTitle()).toBe("Person b wants to connect to this PC");
    await advance(50_000);
    expect(dialogTitle()).toBeNull();
  });
});

// The line of requests follows the back end's clock and rule: a request leaves 110 s after its sender's
// first offer, as long ago as the back end says, and none comes on screen with less than 10 s left.
describe("requests nobody answers", () => {
  type Offer = [at: number, id: string, waited: number, replaces?: string];
  type Shown = [id: string, from: number, stayed: number];

  /**
   * Hears each offer at its time and watches the dialog timer by timer (a request comes or goes only when
   * an offer is heard or a timer fires) for `watchMs`: each request it showed, when it came on screen and
   * how long it stayed, in ms from the first offer.
   */
  async function watchOffers(offers: Offer[], watchMs: number): Promise<Shown[]> {
    const start = performance.now();
    for (const [at, id, waited, replaces] of offers) setTimeout(() => request(id, `Person ${id}`, replaces, waited), at);
    const shown: Shown[] = [];
    const nextTimer = async () => void (await vi.advanceTimersToNextTimerAsync());
    for (let onScreen: string | null = null; ; await act(nextTimer)) {
      const id = dialogTitle()?.split(" ")[1] ?? null;
      const at = performance.now() - start;
      if (id !== onScreen && onScreen !== null) shown[shown.length - 1][2] = at - shown[shown.length - 1][1];
      if (id !== onScreen && id !== null) shown.push([id, at, NaN]);
      onScreen = id;
      if (at >= watchMs) return shown;
    }
  }

  const seconds = (ms: number) => `${ms / 1000} s`;

  test.each(kRequestLine.rows)("$case", async ({ case: label, offers, shown }) => {
    await openView();
    const seen = await watchOffers(offers as Offer[], kRequestLine.watchMs);
    const figures = seen.map(([id, from, stayed]) => `${id} from ${seconds(from)} for ${seconds(stayed)}`);
    console.log(`on screen, ${label}: ${figures.join(", ") || "none"}`);
    expect(seen).toEqual(shown);
  });
});

describe("requests the back end gave up", () => {
  test.each([
    // [requests in order of arrival, ids then said to be gone, the requests the dialog still offers]
    [["a", "b"], ["a"], ["b"]], // the one on screen: the dialog moves on
    [["a", "b"], ["b"], ["a"]],
    [["a"], ["a"], []], // the dialog closes
    [["a"], ["x"], ["a"]], // an id never offered changes nothing
    // An id offered again without "replaces": the old request leaves, the new one joins the end.
    [["a", "b", "a"], [], ["b", "a"]],
    // [id, the id it replaces]: its sender's newer offer keeps the older one's place, under either id.
    [["a", "b", ["a", "a"]], [], ["a", "b"]],
    [["a", "b", ["b", "b"], ["a", "a"]], [], ["a", "b"]],
    [["a", "b", ["c", "a"]], [], ["c", "b"]],
    [["a", "b", ["a", "a"]], ["a"], ["b"]],
    // One in place of a request the page no longer holds is new.
    [["a", ["b", "x"]], [], ["a", "b"]],
  ])("offered %o, gone %o: %o", async (offered, gone, expected) => {
    await openView();
    for (const offer of offered) {
      const [id, replaces] = [offer].flat();
      request(id, `Person ${id}`, replaces);
    }
    await advance();
    for (const id of gone) bridge.emit("remote-request-gone", { request_id: id });
    await advance();
    const shown = await declineAll();
    expect(shown).toEqual(expected);
    expect(bridge.called("answer").length).toBe(expected.length);
  });
});

describe("the session", () => {
  test("the chat hears a line and a file sent right behind the session's start", async () => {
    await openView();
    session({ name: "Alex" });
    // Only the render that the start causes, no frame: the back end's next events can come that soon.
    for (let i = 0; i < 5; i++) await Promise.resolve();
    bridge.emit("remote-chat", { from: "them", text: "right behind the start" });
    bridge.emit("remote-file", { dir: "in", done: true, name: "early.txt", path: "/d/early.txt" });
    await advance();
    expect(screen.getByText("right behind the start")).toBeTruthy();
    expect(screen.getByText("early.txt")).toBeTruthy();
  });

  test("shows the status card and chat during a session, and the ready row says so", async () => {
    await openView();
    session({ name: "Alex", control: false });
    await advance();
    expect(screen.getByRole("status").textContent).toContain("Alex is viewing this PC");
    expect(screen.getByText("In a session")).toBeTruthy();
    expect(screen.getByText("Messages with the person helping you appear here.")).toBeTruthy();
    expect(button("New code").disabled).toBe(true);
    fireEvent.click(button("End session"));
    expect(bridge.called("session_end")).toHaveLength(1);
    session({ control: true });
    await advance();
    expect(screen.getByRole("status").textContent).toContain("Alex is controlling this PC");
  });

  test.each([
    [{ here: true, reason: "the person at the other computer ended the session" }, "You ended the session."],
    [{ reason: "the session ended" }, "They ended the session."],
    [{ reason: "" }, "They ended the session."],
    [{ reason: "capture failed" }, "The session ended: capture failed"],
  ])("an end with %o shows %s", async (end, note) => {
    await openView();
    session({});
    await advance();
    session({ active: false, name: "", control: false, ...end });
    await advance();
    expect(screen.getByText(note)).toBeTruthy();
    expect(screen.queryByText("Alex is controlling this PC")).toBeNull();
    expect(screen.getByText("Ready for a connection")).toBeTruthy();
  });

  test("an end while no session is shown leaves the note; a new session clears it", async () => {
    await openView();
    session({});
    await advance();
    session({ active: false, here: true });
    await advance();
    session({ active: false, reason: "late repeat" });
    await advance();
    expect(screen.getByText("You ended the session.")).toBeTruthy();
    expect(screen.queryByText(/late repeat/)).toBeNull();
    session({});
    await advance();
    expect(screen.queryByText("You ended the session.")).toBeNull();
  });
});

describe("the ID card", () => {
  test("new code replaces ID and code and leaves an earlier error; a failure shows its text", async () => {
    await openView();
    bridge.fail("answer", "That request is no longer waiting.");
    request("a");
    await advance();
    await answerWith("Decline");
    const replies = bridge.hold("host_new_code");
    fireEvent.click(button("New code"));
    await advance();
    expect(button("New code").disabled).toBe(true);
    replies[0].resolve({ ...kHost, code: "1111 2222" });
    await advance();
    expect(screen.getByText("1111 2222")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("That request is no longer waiting.");
    expect(button("New code").disabled).toBe(false);
    bridge.fail("host_new_code", "End the session first.");
    fireEvent.click(button("New code"));
    await advance();
    expect(screen.getByRole("alert").textContent).toBe("End the session first.");
    expect(screen.getByText("1111 2222")).toBeTruthy();
  });

  test("hosting lost by itself shows the card without the ID until the back end has it back", async () => {
    await openView();
    bridge.emit("remote-hosting", { host: null, error: "" });
    await advance();
    expect(screen.queryByText("482 915 306")).toBeNull();
    expect(screen.queryByText("Ready for a connection")).toBeNull();
    expect(screen.getByText("Connecting to the Dovra server…")).toBeTruthy();
    bridge.emit("remote-hosting", { host: null, error: kOffline });
    await advance();
    expect(screen.getByText(kOffline)).toBeTruthy();
    bridge.emit("remote-hosting", { host: { ...kHost, code: "1111 2222" }, error: "" });
    await advance();
    expect(screen.getByText("1111 2222")).toBeTruthy();
    expect(screen.getByText("Ready for a connection")).toBeTruthy();
    expect(screen.queryByText(kOffline)).toBeNull();
    // The back end retries by itself: the page adds no retries of its own.
    expect(bridge.called("host_start")).toHaveLength(1);
  });

  test.each([
    ["482 915 306", "482915306"],
    ["7305 1948", "73051948"],
  ])("a click copies %s as %s and marks it copied for 1500 ms", async (shown, copied) => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await openView();
    fireEvent.click(screen.getByText(shown));
    await advance();
    expect(writeText).toHaveBeenCalledWith(copied);
    expect(screen.getAllByText("Copied")).toHaveLength(1);
    expect(screen.getByText(shown).title).toBe("Copy");
    await advance(1499);
    expect(screen.queryByText("Copied")).not.toBeNull();
    await advance(1);
    expect(screen.queryByText("Copied")).toBeNull();
  });

  test("a copy the clipboard refuses shows no mark", async () => {
    Object.defineProperty(navigator, "clipboard", {
      value: { writeText: () => Promise.reject(new Error("denied")) },
      configurable: true,
    });
    await openView();
    fireEvent.click(screen.getByText("482 915 306"));
    await advance();
    expect(screen.queryByText("Copied")).toBeNull();
  });
});

describe("permissions", () => {
  test("the section is absent while both are allowed; focus refreshes them once host is known", async () => {
    bridge.hold("host_start");
    render(
      <LanguageProvider>
        <MainView platform={platformOf(kLinux)} />
      </LanguageProvider>,
    );
    await advance();
    window.dispatchEvent(new Event("focus"));
    await advance();
    expect(bridge.called("permissions")).toEqual([]);
    expect(screen.queryByText("Allow on this Mac")).toBeNull();
  });

  test("a refresh on focus shows what is missing, and a later one hides the section", async () => {
    await openView();
    bridge.reply("permissions", { screen: false, input: true });
    window.dispatchEvent(new Event("focus"));
    await advance();
    expect(screen.getByText("Allow on this Mac")).toBeTruthy();
    expect(screen.getByText("!")).toBeTruthy();
    expect(screen.getByText("✓")).toBeTruthy();
    bridge.reply("permissions", { screen: true, input: true });
    window.dispatchEvent(new Event("focus"));
    await advance();
    expect(screen.queryByText("Allow on this Mac")).toBeNull();
  });

  test("allowing the screen asks, opens the settings when not granted, then offers a restart", async () => {
    await openView({ host: { ...kHost, screen_allowed: false, input_allowed: false } });
    expect(screen.getByText("–")).toBeTruthy();
    bridge.reply("request_permission", false);
    bridge.reply("permissions", { screen: false, input: false });
    fireEvent.click(screen.getAllByRole("button", { name: "Allow" })[0]);
    await advance();
    expect(bridge.calls.slice(-3)).toEqual([
      { command: "request_permission", args: { kind: "screen" } },
      { command: "open_settings", args: { kind: "screen" } },
      { command: "permissions", args: undefined },
    ]);
    expect(screen.getByText(/^Turn on Dovra Remote in System Settings/)).toBeTruthy();
    fireEvent.click(button("Restart Dovra Remote"));
    expect(bridge.called("relaunch")).toHaveLength(1);
    bridge.reply("request_permission", true);
    fireEvent.click(button("Allow"));
    await advance();
    expect(bridge.calls.slice(-2)).toEqual([
      { command: "request_permission", args: { kind: "input" } },
      { command: "permissions", args: undefined },
    ]);
  });

  test.each([
    // [request_permission's outcome, open_settings fails, the calls that follow a click on the input's "Allow"]
    [{ reply: true }, false, ["request_permission", "permissions"]],
    [{ reply: false }, false, ["request_permission", "open_settings", "permissions"]],
    [{ reply: null }, false, ["request_permission", "open_settings", "permissions"]],
    [{ fail: "not now" }, false, ["request_permission", "open_settings", "permissions"]],
    [{ fail: "not now" }, true, ["request_permission", "open_settings", "permissions"]],
  ])("a request answering %o (settings fail: %s) is followed by %o", async (outcome, settingsFail, calls) => {
    await openView({ host: { ...kHost, input_allowed: false } });
    if ("fail" in outcome) bridge.fail("request_permission", outcome.fail!);
    else bridge.reply("request_permission", outcome.reply);
    if (settingsFail) bridge.fail("open_settings", "no settings");
    bridge.reply("permissions", { screen: true, input: true });
    const before = bridge.calls.length;
    fireEvent.click(button("Allow"));
    await advance();
    expect(bridge.called().slice(before)).toEqual(calls);
    expect(screen.queryByText("Allow on this Mac")).toBeNull();
  });
});

describe("updates", () => {
  test("checks at start and every 6 hours; a failed check keeps the offer", async () => {
    bridge.reply("update_check", { version: "1.2.0", notes: "" });
    await openView();
    expect(screen.getByText("Version 1.2.0 is available.")).toBeTruthy();
    bridge.fail("update_check", "No connection to the update server.");
    await advance(21_599_999);
    expect(bridge.called("update_check")).toHaveLength(1);
    await advance(1);
    expect(bridge.called("update_check")).toHaveLength(2);
    expect(screen.getByText("Version 1.2.0 is available.")).toBeTruthy();
    bridge.reply("update_check", null);
    await advance(21_600_000);
    expect(screen.queryByText(/is available/)).toBeNull();
  });

  test("install shows the download and its progress; a failure brings the offer back with the error", async () => {
    bridge.reply("update_check", { version: "1.2.0", notes: "" });
    await openView();
    const installs = bridge.hold("update_install");
    fireEvent.click(button("Install and restart"));
    await advance();
    expect(bridge.calls.at(-1)).toEqual({ command: "update_install", args: { version: "1.2.0" } });
    expect(screen.getByText("Downloading the update…")).toBeTruthy();
    for (const [progress, text] of [
      [{ done: 1, total: 8 }, "Downloading the update… 13%"],
      [{ done: 10, total: null }, "Downloading the update…"],
      [{ done: 7_999_999, total: 8_000_000 }, "Downloading the update… 100%"],
    ] as const) {
      bridge.emit("update-progress", progress);
      await advance();
      expect(screen.getByRole("status").textContent).toBe(text);
    }
    installs[0].reject("The update's signature is not valid, so it was not installed.");
    await advance();
    expect(screen.getByRole("alert").textContent).toBe("The update's signature is not valid, so it was not installed.");
    expect(button("Install and restart").disabled).toBe(false);
  });

  test("install waits while a session runs", async () => {
    bridge.reply("update_check", { version: "1.2.0", notes: "" });
    await openView();
    session({});
    await advance();
    expect(button("Install and restart").disabled).toBe(true);
  });
});

describe("footer and language", () => {
  test("choosing a language switches every text at once and stores it", async () => {
    await openView();
    fireEvent.change(screen.getByRole("combobox", { name: "Language" }), { target: { value: "sq" } });
    await advance();
    expect(localStorage.getItem("lang")).toBe("sq");
    expect(document.documentElement.lang).toBe("sq");
    expect(screen.getByText("Gati për lidhje")).toBeTruthy();
    expect(screen.getByText("Lejo dikë të besuar t'ju ndihmojë në këtë kompjuter.")).toBeTruthy();
    expect(screen.getByRole("combobox", { name: "Gjuha" })).toBeTruthy();
    expect(screen.getAllByRole("option").map((option) => option.textContent)).toEqual([
      "English",
      "Shqip",
      "Italiano",
      "Română",
    ]);
  });

  test("a storage that refuses the choice still switches the language", async () => {
    await openView();
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    fireEvent.change(screen.getByRole("combobox", { name: "Language" }), { target: { value: "it" } });
    await advance();
    expect(screen.getByText("Pronto per una connessione")).toBeTruthy();
  });

  test.each([
    ["nothing is stored", () => {}],
    [
      "the storage cannot be read",
      () => {
        localStorage.setItem("lang", "ro");
        // A page whose storage is blocked throws on the first touch of it.
        vi.spyOn(window, "localStorage", "get").mockImplementation(() => {
          throw new DOMException("blocked", "SecurityError");
        });
      },
    ],
  ])("the browser's language is used when %s", async (_, arrange) => {
    arrange();
    vi.spyOn(navigator, "language", "get").mockReturnValue("it-CH");
    await openView();
    expect(screen.getByText("Pronto per una connessione")).toBeTruthy();
  });

  test("Licences opens the licence file; when nothing could, the error line says why", async () => {
    bridge.fail("open_licenses", "Nothing could open the file: xdg-open exited with status 3");
    await openView();
    fireEvent.click(button("Licences"));
    await advance();
    expect(bridge.called("open_licenses")).toHaveLength(1);
    expect(screen.getByRole("alert").textContent).toBe("Nothing could open the file: xdg-open exited with status 3");
  });
});

describe("platform", () => {
  test.each([
    [kLinux, true, false, "on this PC.", false],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", true, false, "on this PC.", true],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", false, true, "on this Mac.", false],
  ])("%s: class pc %s, drag strip %s, %s, Windows prompts %s", async (userAgent, pc, strip, tagline, prompts) => {
    const { container } = await openView({ userAgent });
    request("a");
    await advance();
    expect(container.querySelector("main")!.classList.contains("pc")).toBe(pc);
    expect(container.querySelector(".drag-strip") !== null).toBe(strip);
    expect(container.querySelector(".header p")!.textContent!.endsWith(tagline)).toBe(true);
    expect(screen.queryByText(/^Windows security prompts/) !== null).toBe(prompts);
  });
});
