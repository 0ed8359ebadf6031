// The main view against a fake bridge with fake timers: the start of hosting and its retries, connection
// requests and their answers, the session and its end notes, new code, copy, permissions, updates,
// the footer and the platform's wordings.
import { fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, onTestFinished, test, vi } from "vitest";

import type { DialogShows, HostInfo, SessionStatus } from "../src/bridge";
import { LanguageProvider } from "../src/i18n/context";
import { kArmingMs } from "../src/main-view/ConsentDialog";
import { MainView } from "../src/main-view/MainView";
import { platformOf } from "../src/platform";
import kRequestLine from "../../tests/ui/request-line.json";
import { playAnnouncements } from "../../tests/ui/request-line.mjs";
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

const onScreen: typeof bridge.onScreen = (...word) => bridge.onScreen(...word);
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

describe("opening the view", () => {
  test("subscribes, asks what is on screen, reads the version, starts hosting and checks for updates, in that order", async () => {
    await openView();
    expect(bridge.called()).toEqual(["request_on_screen", "app_version", "host_start", "update_check"]);
    expect(bridge.listeners()).toBe(4);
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
  test("an answer closes the dialog at once; the back end's next word shows the next request", async () => {
    await openView();
    onScreen("a");
    await advance();
    expect(dialogTitle()).toBe("Person a wants to connect to this PC");
    await answerWith("Decline");
    expect(dialogTitle()).toBeNull();
    expect(answers()).toEqual([{ requestId: "a", decision: "decline" }]);
    onScreen("b", 2);
    await advance();
    expect(dialogTitle()).toBe("Person b wants to connect to this PC");
  });

  test("a word about the answered request that crossed the answer does not bring it back", async () => {
    await openView();
    onScreen("a");
    await advance();
    await answerWith("Decline");
    // The back end renamed "a" by its sender's newer offer before the answer reached it.
    onScreen("a", 1, { name: "Alexandra" });
    await advance();
    expect(dialogTitle()).toBeNull();
    onScreen("b", 2);
    await advance();
    expect(dialogTitle()).toBe("Person b wants to connect to this PC");
    // The same id in a later turn is a request of its own.
    onScreen("a", 3);
    await advance();
    expect(dialogTitle()).toBe("Person a wants to connect to this PC");
  });

  test("answering removes the request at once; the buttons wait for the reply", async () => {
    await openView();
    const replies = bridge.hold("answer");
    onScreen("a");
    await advance();
    await answerWith("View only");
    onScreen("b", 2);
    await advance();
    expect(dialogTitle()).toBe("Person b wants to connect to this PC");
    // Past the wait of the request now on screen: only the reply keeps the buttons from answering it.
    await advance(2 * kArmingMs);
    expect(kConsentButtons.map((name) => button(name).disabled)).toEqual([true, true, true]);
    replies[0].resolve(null);
    await advance();
    expect(kConsentButtons.map((name) => button(name).disabled)).toEqual([false, false, false]);
  });

  // The back end says when a request leaves; the page's own close is a backstop, a second after the time
  // the back end's last word gave it, for a word that never comes.
  test.each([
    // [words as [page time in ms, left_ms], when to look, the request then shown]
    [[[0, 110_000]], 110_999, "a"],
    [[[0, 110_000]], 111_000, null],
    [[[0, 0]], 999, "a"],
    [[[0, 0]], 1000, null],
    // Each newer word sets the backstop anew, later or sooner.
    [[[0, 50_000], [30_000, 50_000]], 80_999, "a"],
    [[[0, 50_000], [30_000, 50_000]], 81_000, null],
    [[[0, 110_000], [30_000, 10_000]], 40_999, "a"],
    [[[0, 110_000], [30_000, 10_000]], 41_000, null],
  ])("words %o, looked at %d ms: %s", async (words, at, expected) => {
    await openView();
    let now = 0;
    for (const [when, left] of words) {
      await advance(when - now);
      now = when;
      onScreen("a", 1, { left_ms: left });
    }
    await advance(at - now);
    expect(dialogTitle()?.split(" ")[1] ?? null).toBe(expected);
  });

  test.each([
    ["Allow control", "control", false, ["request_permission", "answer"]],
    ["Allow control", "control", true, ["answer"]],
    ["View only", "view", false, ["answer"]],
  ])("%s (%s) with input allowed %s asks for input first only when needed", async (label, decision, input, calls) => {
    await openView({ host: { ...kHost, input_allowed: input as boolean } });
    bridge.fail("request_permission", "refused");
    onScreen("a");
    await advance();
    await answerWith(label as string);
    expect(bridge.called().filter((c) => c === "request_permission" || c === "answer")).toEqual(calls);
    expect(bridge.calls.at(-1)?.args).toEqual({ requestId: "a", decision });
  });

  test("a failed answer shows its translated text; the next success clears it", async () => {
    localStorage.setItem("lang", "ro");
    await openView();
    bridge.fail("answer", "That request waited too long. Ask them to connect again.");
    onScreen("a");
    await advance();
    await answerWith("Permite controlul");
    expect(screen.getByRole("alert").textContent).toBe("Cererea a așteptat prea mult. Roagă-i să se conecteze din nou.");
    bridge.reply("answer", null);
    onScreen("b", 2);
    await advance();
    await answerWith("Refuză");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  test("the dialog names someone when the name is empty, and warns about permissions not granted", async () => {
    await openView({ host: { ...kHost, screen_allowed: false, input_allowed: false } });
    onScreen("a", 1, { name: "" });
    await advance();
    const dialog = screen.getByRole("alertdialog", { name: "Connection request" });
    expect(dialogTitle()).toBe("Someone wants to connect to this PC");
    expect(dialog.textContent).toContain("Allow Screen Recording first.");
    expect(dialog.textContent).toContain("macOS asks you to allow Dovra Remote in Accessibility");
    expect(dialog.textContent).not.toContain("Windows security prompts");
  });

  test("the dialog takes the focus and leaves the view inert while it stands; Escape does not answer", async () => {
    await openView();
    const inert = () => document.querySelector("main")!.hasAttribute("inert");
    expect(inert()).toBe(false);
    onScreen("a");
    await advance();
    const dialog = screen.getByRole("alertdialog");
    expect(document.activeElement).toBe(dialog);
    expect(inert()).toBe(true);
    fireEvent.keyDown(dialog, { key: "Escape" });
    await advance();
    expect(bridge.called("answer")).toEqual([]);
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    onScreen(null);
    await advance();
    expect(inert()).toBe(false);
  });
});

// A page that loads or reloads asks the back end what is on screen, once it listens for changes.
describe("a page that loads while a request is on screen", () => {
  test("shows it for as long as the reply says it has left", async () => {
    bridge.reply("request_on_screen", {
      seq: 4,
      on_screen: { request_id: "a", name: "Person a", turn: 2, left_ms: 30_000 },
    });
    await openView();
    expect(dialogTitle()).toBe("Person a wants to connect to this PC");
    await advance(30_999);
    expect(dialogTitle()).toBe("Person a wants to connect to this PC");
    await advance(1);
    expect(dialogTitle()).toBeNull();
  });

  test.each([
    // [the reply's seq, the event's seq, the request then shown]: the newer word wins, whichever came first.
    [4, 5, "b"],
    [5, 4, "a"],
  ])("a reply with seq %d crossing an event with seq %d shows %s", async (replySeq, eventSeq, expected) => {
    const replies = bridge.hold("request_on_screen");
    await openView();
    bridge.emit("remote-request-on-screen", {
      seq: eventSeq,
      on_screen: { request_id: "b", name: "Person b", turn: 3, left_ms: 110_000 },
    });
    replies[0].resolve({ seq: replySeq, on_screen: { request_id: "a", name: "Person a", turn: 2, left_ms: 50_000 } });
    await advance();
    expect(dialogTitle()).toBe(`Person ${expected} wants to connect to this PC`);
  });

  test("a failed reply shows nothing and leaves the events to say", async () => {
    bridge.fail("request_on_screen", "not yet");
    await openView();
    expect(dialogTitle()).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
    onScreen("a");
    await advance();
    expect(dialogTitle()).toBe("Person a wants to connect to this PC");
  });
});

describe("a request that has just come on screen", () => {
  /** Request a on screen and taking answers. */
  async function aArmed() {
    onScreen("a");
    await advance();
    await untilArmed();
  }

  test.each([
    // [how it came on screen, what brings it there, the request then shown]
    ["the dialog appears", async () => onScreen("a"), "a"],
    [
      "the next, the last one answered",
      async () => {
        await aArmed();
        await answerWith("Decline");
        onScreen("b", 2);
      },
      "b",
    ],
    [
      "the next, in the place of the last one",
      async () => {
        await aArmed();
        onScreen("b", 2);
      },
      "b",
    ],
    [
      "the next, after the backstop closed the last one",
      async () => {
        onScreen("a", 1, { left_ms: 50_000 });
        await advance(50_999);
        expect(dialogTitle()).toBe("Person a wants to connect to this PC");
        await advance(1);
        expect(dialogTitle()).toBeNull();
        onScreen("b", 2);
      },
      "b",
    ],
    [
      // The back end drew an id it had already given: the new request is another sender's.
      "a new request under the id of the one on screen",
      async () => {
        await aArmed();
        onScreen("a", 2);
      },
      "a",
    ],
    [
      "an id shown before, back on screen in a new turn",
      async () => {
        await aArmed();
        onScreen("b", 2);
        await advance();
        await untilArmed();
        onScreen("a", 3);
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
   * The sender of `id`, on screen in `turn` since it first offered at `first`, offers again every `everyMs`
   * ms: the back end says so each time, with what its request has left, until its 110 s are over.
   */
  function offersAgain(id: string, turn: number, first: number, everyMs: number) {
    let count = 0;
    const timer = setInterval(() => {
      const left = first + 110_000 - performance.now();
      if (left <= 0) return clearInterval(timer);
      count++;
      onScreen(id, turn, { left_ms: left });
    }, everyMs);
    onTestFinished(() => clearInterval(timer));
    return () => count;
  }

  /**
   * Request k, offered again every `everyMs` ms once on screen, brought there, first waiting behind b for
   * two seconds when `behind`. Returns the time of k's first offer and of its coming on screen, its turn,
   * and the count of its offers again.
   */
  async function kOnScreen(everyMs: number, behind: boolean) {
    await openView();
    if (behind) {
      onScreen("b");
      await advance();
      await untilArmed();
    }
    const first = performance.now();
    const turn = behind ? 2 : 1;
    if (behind) {
      await advance(2 * kArmingMs);
      fireEvent.click(button("Decline"));
      expect(answers()).toEqual([{ requestId: "b", decision: "decline" }]);
    }
    onScreen("k", turn, { left_ms: first + 110_000 - performance.now() });
    const offers = offersAgain("k", turn, first, everyMs);
    await advance();
    expect(dialogTitle()).toBe("Person k wants to connect to this PC");
    return { first, shown: performance.now(), turn, offers };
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
    "every %d ms (behind another: %s): it stays until the back end says the next is on screen, which waits anew",
    async (everyMs, behind) => {
      const { first, turn } = await kOnScreen(everyMs, behind);
      setTimeout(() => onScreen("c", turn + 1, { left_ms: 40_000 }), first + 110_000 - performance.now());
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
      expect(dialogTitle()).toBeNull();
      await advance(5 * kArmingMs);
      expect(dialogTitle()).toBeNull();
    },
  );

  test("a newer offer of the request on screen keeps its armed buttons and the focus", async () => {
    await openView();
    onScreen("a");
    await advance();
    await untilArmed();
    const decline = button("Decline");
    decline.focus();
    onScreen("a", 1, { name: "Alexandra" });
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
  });

  test.each([
    ["forward", 3_600_000],
    ["back", -3_600_000],
  ])("the wall clock set an hour %s while a request is on screen moves no backstop", async (_, jump) => {
    await openView();
    onScreen("a");
    await advance(50_000);
    vi.setSystemTime(Date.now() + jump);
    await advance(60_999);
    expect(dialogTitle()).toBe("Person a wants to connect to this PC");
    await advance(1);
    expect(dialogTitle()).toBeNull();
  });
});

// What the back end announces of the request on screen (tests/ui/request-line.json), each announcement on
// its own way to the page, played by the player the browsers share; only here can the page reload.
describe("what the back end announces, on its way to the page", () => {
  type Row = (typeof kRequestLine.rows)[number];
  const seconds = (ms: number) => `${ms / 1000} s`;
  const cases = kRequestLine.rows.flatMap((row) => kRequestLine.delays.map((delays) => ({ row: row as Row, delays })));

  test.each(cases)("$row.case, delays $delays", async ({ row, delays }) => {
    let view = await openView();
    // Timer by timer, each render in its own moment, as in the browsers: no act to gather them.
    window.fakeBridge = { emit: (event, payload) => bridge.emit(event as "remote-request-on-screen", payload as DialogShows) };
    window.fakeClock = { runFor: (ms) => vi.advanceTimersByTimeAsync(ms).then(() => {}) };
    window.reloadPage = async (reply, delayMs) => {
      view.unmount();
      const replies = bridge.hold("request_on_screen");
      view = await openView();
      setTimeout(() => replies[0].resolve(reply), delayMs);
    };
    onTestFinished(() => {
      delete window.fakeBridge;
      delete window.fakeClock;
      delete window.reloadPage;
    });
    const { shown, wrong } = await playAnnouncements({ row, delays, watchMs: kRequestLine.watchMs });
    const figures = shown.map(([id, from, stayed]) => `${id} from ${seconds(from)} for ${stayed === null ? "the rest" : seconds(stayed)}`);
    console.log(`on screen, ${row.case}, delays ${delays}: ${figures.join(", ") || "none"}`);
    expect(wrong).toEqual([]);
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
    onScreen("a");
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
    onScreen("a");
    await advance();
    expect(container.querySelector("main")!.classList.contains("pc")).toBe(pc);
    expect(container.querySelector(".drag-strip") !== null).toBe(strip);
    expect(container.querySelector(".header p")!.textContent!.endsWith(tagline)).toBe(true);
    expect(screen.queryByText(/^Windows security prompts/) !== null).toBe(prompts);
  });
});
