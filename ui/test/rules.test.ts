// The rules behind the views that are plain arithmetic or naming: percentages, the note after a session,
// the download line, the line of requests, and the keys and caps of the chat panel's lists.
import { describe, expect, test } from "vitest";

import type { FileStatus, RemoteRequest } from "../src/bridge";
import { addFile, addLine, fileKey, fileState, kMaxFiles, kMaxLines, type Line } from "../src/chat/chat";
import { downloadText, endNote, kInitialState, percent, reduce, type Action } from "../src/main-view/state";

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

describe("the line of requests", () => {
  // Each event: "a" a request, "c<a" request c in place of its sender's older a, "-a" a is gone, "!a" the
  // person answers a, "." the timer for the end of the request on screen.
  const event = (step: string, now: number, waited = 0): Action => {
    if (step === ".") return { type: "prune", now };
    if (step.startsWith("!")) return { type: "answering", requestId: step.slice(1), now };
    if (step.startsWith("-")) return { type: "request-gone", requestId: step.slice(1), now };
    const [id, replaces] = step.split("<");
    const request = { request_id: id, name: "", waited_ms: waited, ...(replaces && { replaces }) };
    return { type: "request", request, now };
  };
  test.each([
    [["a", "b", "c<a"], ["c", "b"]], // the newer offer of the one on screen stays on screen
    [["a", "b", "c<b"], ["a", "c"]],
    [["a", "b", "c<a", "d<c"], ["d", "b"]],
    [["a", "c<x"], ["a", "c"]], // one the page never held: at the end
    [["a", "b", "-a", "c<a"], ["b", "c"]], // one already gone: at the end
    [["a", "b", "a<b"], ["a"]], // an id seen again still stands once
  ])("%o leaves %o", (steps, expected) => {
    const state = steps.reduce((before, step, at) => reduce(before, event(step, at)), kInitialState);
    expect(state.requests.map((request) => request.request_id)).toEqual(expected);
    expect(state.requests.every((request) => !("replaces" in request))).toBe(true);
  });

  test.each([
    // [events as [page time in ms, event, waited_ms at the back end], then each request in line as
    // [id, its first arrival at the back end, since when it is on screen]]
    [[[0, "a"]], [["a", 0, 0]]],
    // The screen is free from the answer, or from the request's going, on: the next has what is left of its
    // own 110 s from then, and comes on screen only with 10 s or more.
    [[[0, "a"], [1000, "b"], [101_000, "!a"]], [["b", 1000, 101_000]]],
    [[[0, "a"], [1000, "b"], [101_001, "!a"]], []],
    [[[0, "a"], [1000, "b"], [101_000, "-a"]], [["b", 1000, 101_000]]],
    [[[0, "a"], [1000, "b"], [101_001, "-a"]], []],
    // A request waiting behind another that is gone changes nothing on screen.
    [[[0, "a"], [1000, "b"], [105_000, "-b"], [106_000, "c"]], [["a", 0, 0], ["c", 106_000, undefined]]],
    // A timer that fired late: the screen was free at a's end, and c came on screen then.
    [[[0, "a"], [15_000, "c"], [120_000, "."]], [["c", 15_000, 110_000]]],
    [[[0, "a"], [15_000, "c"], [125_000, "."]], []],
    // A newer offer keeps its request's age, whatever it says it waited.
    [[[0, "a"], [5000, "a<a", 60_000]], [["a", 0, 0]]],
    // One the page does not hold (a reloaded page, one it dropped) is as old as the back end says.
    [[[70_000, "a<a", 60_000]], [["a", 10_000, 70_000]]],
    [[[70_000, "a<a", 100_001]], []],
    // Behind another it is judged when it comes forward: b has nothing left by then.
    [[[0, "a"], [50_000, "b", 50_000]], [["a", 0, 0], ["b", 0, undefined]]],
    [[[0, "a"], [50_000, "b", 50_000], [110_000, "."]], []],
  ] as [[number, string, number?][], [string, number, number?][]][])("%o leaves %o", (steps, expected) => {
    const state = steps.reduce((line, [now, step, waited]) => reduce(line, event(step, now, waited)), kInitialState);
    expect(state.requests.map((request) => [request.request_id, request.at, request.since])).toEqual(expected);
  });

  // The back end always says; the page still never ages a request by what is not a time, nor makes it younger
  // than new.
  const kNotATime = [{}, { waited_ms: undefined }, { waited_ms: NaN }, { waited_ms: Infinity }, { waited_ms: "5000" }];
  test.each([...kNotATime, { waited_ms: -5000 }])("a request with %o has waited 0 ms", (waited) => {
    const request = { request_id: "a", name: "", ...waited } as RemoteRequest;
    const state = reduce(kInitialState, { type: "request", request, now: 7000 });
    expect(state.requests.map((r) => [r.at, r.since])).toEqual([[7000, 7000]]);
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
