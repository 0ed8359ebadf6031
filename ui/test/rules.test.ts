// The rules behind the views that are plain arithmetic or naming: percentages, the note after a session,
// the download line, what the consent dialog shows, and the keys and caps of the chat panel's lists.
import { describe, expect, test } from "vitest";

import type { DialogShows, FileStatus } from "../src/bridge";
import { addFile, addLine, fileKey, fileState, kMaxFiles, kMaxLines, type Line } from "../src/chat/chat";
import { downloadText, endNote, kBackstopGraceMs, kInitialState, percent, reduce, type Action } from "../src/main-view/state";

describe("percent rounds halves up", () => {
  test.each([
    [1, 8, 13], // 12.5
    [3, 8, 38], // 37.5
    [1, 3, 33],
    [2, 3, 67],
    [1, 200, 1], // 0.5
    [1, 201, 0],
    [0, 5, 0],
    [5, 5, 100],
    [1_234_567, 2_469_134, 50],
    [4_294_967_297, 8_589_934_592, 50], // past 32 bits
  ])("%d of %d is %d", (part, whole, expected) => {
    expect(percent(part, whole)).toBe(expected);
  });
});

describe("the note after a session", () => {
  test.each([
    [true, "the person at the other computer ended the session", "You ended the session.", undefined],
    [false, "the session ended", "They ended the session.", undefined],
    [false, "", "They ended the session.", undefined],
    [false, "the session ended ", "The session ended: {reason}", { reason: "the session ended " }],
    [false, "the peer's channel closed", "The session ended: {reason}", { reason: "the peer's channel closed" }],
  ])("here %s, reason %o", (here, reason, key, args) => {
    expect(endNote({ here, reason })).toEqual(args ? { key, args } : { key });
  });
});

describe("the download line", () => {
  test.each([
    [{ done: 0, total: 0 }, { key: "Downloading the update…" }],
    [{ done: 500, total: null }, { key: "Downloading the update…" }],
    [{ done: 3_500_000, total: 8_000_000 }, { key: "Downloading the update… {p}%", args: { p: 44 } }],
    [{ done: 1, total: 200 }, { key: "Downloading the update… {p}%", args: { p: 1 } }],
  ])("%o", (download, expected) => {
    expect(downloadText(download)).toEqual(expected);
  });
});

describe("what the dialog shows", () => {
  // Each step at its page time: a word [seq, id or null, turn, left_ms], "!n" the person answers turn n, "."
  // the backstop's timer.
  type Word = [seq: number, id: string | null, turn?: number, left?: number];
  const action = (now: number, step: Word | string): Action => {
    if (step === ".") return { type: "backstop", now };
    if (typeof step === "string") return { type: "answering", turn: Number(step.slice(1)) };
    const [seq, id, turn = 0, left_ms = 0] = step;
    return { type: "on-screen", now, shows: { seq, on_screen: id === null ? null : { request_id: id, name: `Person ${id}`, turn, left_ms } } };
  };
  const shown = (steps: [number, Word | string][]) => {
    const { request } = steps.reduce((state, [now, step]) => reduce(state, action(now, step)), kInitialState);
    return request && [request.request_id, request.turn, request.until];
  };

  test.each([
    // [steps, then the dialog's [id, turn, until] or null]
    [[[0, [1, "a", 1, 110_000]]], ["a", 1, 111_000]],
    [[[0, [0, null]]], null], // a reply before anything changed
    // A word that is not newer came late: out of order, or a reply that crossed an event.
    [[[0, [2, "b", 2, 50_000]], [10, [1, "a", 1, 110_000]]], ["b", 2, 51_000]],
    [[[0, [2, "b", 2, 50_000]], [10, [2, "a", 1, 110_000]]], ["b", 2, 51_000]],
    [[[0, [1, "a", 1, 110_000]], [10, [2, null]]], null],
    [[[0, [2, null]], [10, [1, "a", 1, 110_000]]], null],
    // A rename keeps the turn; the backstop follows the newest word, later or sooner.
    [[[0, [1, "a", 1, 50_000]], [30_000, [2, "a", 1, 50_000]]], ["a", 1, 81_000]],
    [[[0, [1, "a", 1, 110_000]], [30_000, [2, "a", 1, 10_000]]], ["a", 1, 41_000]],
    // The person answered turn 1: a word about it written before the answer reached the back end shows
    // nothing; one about a later turn does, under the same id too.
    [[[0, [1, "a", 1, 110_000]], [5000, "!1"]], null],
    [[[0, [1, "a", 1, 110_000]], [5000, "!1"], [5010, [2, "a", 1, 105_000]]], null],
    [[[0, [1, "a", 1, 110_000]], [5000, "!1"], [5010, [2, "a", 1, 105_000]], [5020, [3, "b", 2, 80_000]]], ["b", 2, 86_020]],
    [[[0, [1, "a", 1, 110_000]], [5000, "!1"], [5020, [2, "a", 3, 110_000]]], ["a", 3, 116_020]],
    // The backstop closes only at its time, and only the request its time is for.
    [[[0, [1, "a", 1, 10_000]], [10_999, "."]], ["a", 1, 11_000]],
    [[[0, [1, "a", 1, 10_000]], [11_000, "."]], null],
    [[[0, [1, "a", 1, 10_000]], [5000, [2, "b", 2, 10_000]], [11_000, "."]], ["b", 2, 16_000]],
  ] as [[number, Word | string][], [string, number, number] | null][])("%o shows %o", (steps, expected) => {
    expect(shown(steps)).toEqual(expected);
  });

  test("an answer closes the dialog at once and the page is busy until its reply", () => {
    const state = [action(0, [1, "a", 1, 110_000]), action(5000, "!1")].reduce(reduce, kInitialState);
    expect([state.request, state.busy]).toEqual([null, true]);
  });

  test("a reply that is no word changes nothing", () => {
    const state = reduce(kInitialState, action(0, [3, "a", 1, 110_000]));
    expect(reduce(state, { type: "on-screen", shows: null, now: 10 })).toBe(state);
  });

  // The back end always says; the page still never keeps a request past its backstop by what is not a time,
  // nor closes it before now.
  test.each([undefined, NaN, Infinity, "5000", -5000])("left_ms %o gives the request the grace alone", (left) => {
    const shows = { seq: 1, on_screen: { request_id: "a", name: "", turn: 1, left_ms: left } } as DialogShows;
    expect(reduce(kInitialState, { type: "on-screen", shows, now: 7000 }).request?.until).toBe(7000 + kBackstopGraceMs);
  });
});

const out = (id: number, more: Partial<FileStatus> = {}) =>
  ({ dir: "out", done: false, error: "", id, name: `f${id}`, sent: 0, size: 10, ...more }) as FileStatus;

describe("file rows", () => {
  test.each([
    [out(2147483648), "out-2147483648"],
    [{ dir: "in", done: true, name: "a.txt", path: "/home/sam/Downloads/a.txt" }, "in-a.txt-/home/sam/Downloads/a.txt"],
    [{ dir: "in", done: true, name: "a.txt", error: "too large" }, "in-a.txt-too large"],
    [{ dir: "in", done: true, name: "a.txt" }, "in-a.txt-"],
  ] as [FileStatus, string][])("key of %o is %s", (file, key) => {
    expect(fileKey(file)).toBe(key);
  });

  test.each([
    [out(1, { error: "cancelled", done: true }), "stopped"],
    [{ dir: "in", done: true, name: "a", error: "refused" }, "stopped"],
    [{ dir: "in", done: true, name: "a", path: "/d/a" }, "reveal"],
    [out(1, { done: true, sent: 10 }), "sent"],
    [out(1, { sent: 5, size: 8 }), 63],
    [out(1, { sent: 0, size: 0 }), 100],
    [out(1, { sent: 0, size: 0, done: true }), "sent"],
  ] as [FileStatus, unknown][])("status of %o is %o", (file, expected) => {
    expect(fileState(file)).toBe(expected);
  });

  test("a later event for a file replaces its row and moves it to the end", () => {
    let rows = addFile([], out(1));
    rows = addFile(rows, out(2));
    rows = addFile(rows, out(1, { sent: 5 }));
    expect(rows.map((row) => [row.key, row.dir === "out" && row.sent])).toEqual([
      ["out-2", 0],
      ["out-1", 5],
    ]);
  });

  test("the same name saved under two paths gives two rows", () => {
    const saved = (path: string): FileStatus => ({ dir: "in", done: true, name: "a.txt", path });
    expect(addFile(addFile([], saved("/d/a.txt")), saved("/d/a (1).txt"))).toHaveLength(2);
  });
});

describe("caps", () => {
  test("the 201st line drops the oldest", () => {
    let lines: Line[] = Array.from({ length: kMaxLines }, (_, i) => ({ from: "them" as const, text: `${i}` }));
    lines = addLine(lines, { from: "me", text: "new" });
    expect(lines).toHaveLength(200);
    expect([lines[0].text, lines[199].text]).toEqual(["1", "new"]);
  });

  test("the 31st file drops the oldest", () => {
    let rows = addFile([], out(0));
    for (let id = 1; id <= kMaxFiles; id++) rows = addFile(rows, out(id));
    expect(rows).toHaveLength(30);
    expect([rows[0].key, rows[29].key]).toEqual(["out-1", "out-30"]);
  });
});
