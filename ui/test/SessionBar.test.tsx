// The session bar against a fake bridge: it learns the session from session_info at once and from start
// events later, and ends the session from its button.
import { fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, test } from "vitest";

import { LanguageProvider } from "../src/i18n/context";
import { platformOf } from "../src/platform";
import { SessionBar } from "../src/session-bar/SessionBar";
import { advance, bridge } from "./setup";

async function openBar() {
  const view = render(
    <LanguageProvider>
      <SessionBar platform={platformOf("X11; Linux x86_64")} />
    </LanguageProvider>,
  );
  await advance();
  return view;
}

const text = () => screen.getByRole("status").querySelector(".bar-text")!.textContent;

describe("session bar", () => {
  test.each([
    [{ name: "Alex", control: true }, "Alex is controlling this PC"],
    [{ name: "Alex", control: false }, "Alex is viewing this PC"],
    [null, "Remote session"],
    [{ name: "", control: false }, "Remote session"],
  ])("session_info %o shows %s before any event", async (info, shown) => {
    bridge.reply("session_info", info);
    await openBar();
    expect(text()).toBe(shown);
  });

  test("start events set the text, end events are ignored, a failed session_info changes nothing", async () => {
    bridge.fail("session_info", "no");
    await openBar();
    expect(text()).toBe("Remote session");
    bridge.emit("remote-session", { active: true, name: "Sam", control: false, reason: "", here: false });
    await advance();
    expect(text()).toBe("Sam is viewing this PC");
    bridge.emit("remote-session", { active: false, name: "", control: false, reason: "the session ended", here: false });
    await advance();
    expect(text()).toBe("Sam is viewing this PC");
  });

  test("reads the stored language when it opens", async () => {
    localStorage.setItem("lang", "ro");
    bridge.reply("session_info", { name: "Alex", control: true });
    await openBar();
    expect(text()).toBe("Alex controlează acest PC");
    expect(screen.getByRole("button").textContent).toBe("Încheie sesiunea");
  });

  test("End session ends it; a failure is not shown", async () => {
    bridge.fail("session_end", "gone");
    const view = await openBar();
    fireEvent.click(screen.getByRole("button", { name: "End session" }));
    await advance();
    expect(bridge.called()).toEqual(["session_info", "session_end"]);
    view.unmount();
    expect(bridge.listeners()).toBe(0);
  });
});
