// The chat panel against a fake bridge: lines from both sides and their cap, sending and its failures,
// file rows with their statuses and the link that shows a received file.
import { fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, test } from "vitest";

import type { FileStatus } from "../src/bridge";
import { ChatPanel } from "../src/chat/ChatPanel";
import { LanguageProvider } from "../src/i18n/context";
import { platformOf } from "../src/platform";
import { advance, bridge } from "./setup";

function openPanel(userAgent = "X11; Linux x86_64") {
  return render(
    <LanguageProvider>
      <ChatPanel platform={platformOf(userAgent)} />
    </LanguageProvider>,
  );
}

const field = () => screen.getByRole("textbox") as HTMLInputElement;
const sendButton = () => screen.getByRole("button", { name: "Send" }) as HTMLButtonElement;
const bubbles = (container: Element) =>
  [...container.querySelectorAll(".bubble")].map((bubble) => `${bubble.classList[1]}: ${bubble.textContent}`);

async function type(text: string) {
  fireEvent.input(field(), { target: { value: text } });
  await advance();
}

describe("lines", () => {
  test("lines from them and from me, in order; the log is empty with a hint before", async () => {
    const { container } = openPanel();
    expect(screen.getByText("Messages with the person helping you appear here.")).toBeTruthy();
    bridge.emit("remote-chat", { from: "them", text: "hello\nsecond line" });
    await type("  hi there \n");
    fireEvent.submit(field().form!);
    await advance();
    expect(bridge.calls.at(-1)).toEqual({ command: "session_chat", args: { text: "hi there" } });
    expect(bubbles(container)).toEqual(["them: hello\nsecond line", "me: hi there"]);
    expect(field().value).toBe("");
    expect(screen.queryByText("Messages with the person helping you appear here.")).toBeNull();
  });

  test("the 201st line drops the oldest, whoever wrote it", async () => {
    const { container } = openPanel();
    for (let i = 0; i < 200; i++) bridge.emit("remote-chat", { from: "them", text: `line ${i}` });
    await type("mine");
    fireEvent.submit(field().form!);
    await advance();
    const shown = bubbles(container);
    expect(shown).toHaveLength(200);
    expect([shown[0], shown[199]]).toEqual(["them: line 1", "me: mine"]);
  });

  test.each(["", "   ", "\n\t "])("a message of %o sends nothing and Send stays disabled", async (text) => {
    openPanel();
    await type(text);
    expect(sendButton().disabled).toBe(true);
    fireEvent.submit(field().form!);
    await advance();
    expect(bridge.called("session_chat")).toEqual([]);
  });

  test("a failed send shows the translated text and keeps the message; a success clears both", async () => {
    localStorage.setItem("lang", "it");
    const { container } = openPanel();
    bridge.fail("session_chat", "No session is running.");
    await type("are you there?");
    fireEvent.submit(field().form!);
    await advance();
    expect(screen.getByRole("alert").textContent).toBe("Nessuna sessione in corso.");
    expect(field().value).toBe("are you there?");
    expect(bubbles(container)).toEqual([]);
    bridge.reply("session_chat", null);
    fireEvent.submit(field().form!);
    await advance();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(field().value).toBe("");
  });

  test("the field takes at most 4000 characters and says what it is for", () => {
    openPanel();
    expect(screen.getByRole("textbox", { name: "Message" })).toBe(field());
    expect(field().maxLength).toBe(4000);
    expect(field().placeholder).toBe("Write a message…");
  });
});

describe("files", () => {
  test("Send files… shows a failure in the panel and clears it on success", async () => {
    openPanel();
    bridge.fail("session_send_files", "No session is running.");
    fireEvent.click(screen.getByRole("button", { name: "Send files…" }));
    await advance();
    expect(screen.getByRole("alert").textContent).toBe("No session is running.");
    bridge.reply("session_send_files", null);
    fireEvent.click(screen.getByRole("button", { name: "Send files…" }));
    await advance();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  const rows = (container: Element) =>
    [...container.querySelectorAll(".file")].map((row) =>
      [...row.children].map((cell) => cell.textContent).join(" | "),
    );

  test("each row: direction, name with its tooltip, and one status", async () => {
    const { container } = openPanel();
    const events: FileStatus[] = [
      { dir: "in", done: true, name: "report.pdf", path: "/home/sam/Downloads/report.pdf" },
      { dir: "in", done: true, name: "report.pdf", path: "/home/sam/Downloads/report (1).pdf" },
      { dir: "in", done: true, name: "huge.iso", error: "too large" },
      { dir: "out", done: false, error: "", id: 2147483648, name: "a.png", sent: 1, size: 8 },
      { dir: "out", done: true, error: "", id: 2147483649, name: "b.txt", sent: 4, size: 4 },
      { dir: "out", done: true, error: "cancelled", id: 2147483650, name: "c.zip", sent: 1, size: 9 },
      { dir: "out", done: false, error: "", id: 2147483651, name: "empty", sent: 0, size: 0 },
    ];
    events.forEach((event) => bridge.emit("remote-file", event));
    await advance();
    expect(rows(container)).toEqual([
      "↓ | report.pdf | Show in Files",
      "↓ | report.pdf | Show in Files",
      "↓ | huge.iso | stopped",
      "↑ | a.png | 13%",
      "↑ | b.txt | sent",
      "↑ | c.zip | stopped",
      "↑ | empty | 100%",
    ]);
    expect(container.querySelector(".file-name")!.getAttribute("title")).toBe("report.pdf");
    bridge.emit("remote-file", { ...(events[3] as FileStatus & { dir: "out" }), sent: 4 });
    await advance();
    expect(rows(container).at(-1)).toBe("↑ | a.png | 50%");
    expect(rows(container)).toHaveLength(7);
  });

  test("the link shows a received file; a failure to do so is shown in the panel until one works", async () => {
    openPanel("Windows NT 10.0");
    bridge.fail("reveal", "Only received files are shown.");
    bridge.emit("remote-file", { dir: "in", done: true, name: "a.txt", path: "/d/a.txt" });
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "Show in File Explorer" }));
    await advance();
    expect(bridge.calls.at(-1)).toEqual({ command: "reveal", args: { path: "/d/a.txt" } });
    expect(screen.getByRole("alert").textContent).toBe("Only received files are shown.");
    bridge.reply("reveal", null);
    fireEvent.click(screen.getByRole("button", { name: "Show in File Explorer" }));
    await advance();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  test("the 31st file drops the oldest row", async () => {
    const { container } = openPanel();
    for (let id = 0; id <= 30; id++) {
      bridge.emit("remote-file", { dir: "out", done: true, error: "", id, name: `f${id}`, sent: 1, size: 1 });
    }
    await advance();
    const names = [...container.querySelectorAll(".file-name")].map((name) => name.textContent);
    expect([names.length, names[0], names[29]]).toEqual([30, "f1", "f30"]);
  });

  test("closing the panel ends its subscriptions", () => {
    const view = openPanel();
    expect(bridge.listeners()).toBe(2);
    view.unmount();
    expect(bridge.listeners()).toBe(0);
  });
});
