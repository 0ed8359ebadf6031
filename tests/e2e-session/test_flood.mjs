// A viewer that floods the host with chat lines: every line is shown, in order, the session goes on, and
// the main window comes to the front at most once a second however many lines arrive. (The host's memory
// under the same flood is measured by bench/chat_flood.sh.)
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { connectAndAnswer, floodChat, pageOf, startStage } from "./stage.mjs";

const kLines = 100_000;
// The host shows every line as an event; under the sanitizer build that takes minutes, not seconds.
const kFloodLimitMs = 240_000;
const kRaised = "headless: show the main window";

describe("a viewer that floods the host with chat", () => {
  let stage;
  let viewer;

  before(async () => {
    stage = await startStage({ width: 640, height: 480 });
    viewer = pageOf(stage);
  });

  after(async () => {
    await stage?.stop();
  });

  test(`${kLines} chat lines are all shown in order and raise the window at most once a second`, async () => {
    await connectAndAnswer(stage, viewer, { name: "Flood", decision: "view" });
    await viewer.messagesUntil(4);
    const raisedBefore = stage.host.log.filter((line) => line === kRaised).length;
    const ms = await floodChat(stage, viewer, kLines, kFloodLimitMs);
    const raised = stage.host.log.filter((line) => line === kRaised).length - raisedBefore;
    process.stderr.write(`[figures] ${kLines} chat lines shown in ${ms} ms; the window was raised ${raised} times\n`);

    const chats = stage.host.events.filter((e) => e.event === "remote-chat");
    assert.equal(chats.length, kLines);
    const misplaced = chats.findIndex((e, i) => e.payload.text !== `line ${i}`);
    assert.equal(misplaced, -1, `line ${misplaced} is ${JSON.stringify(chats[misplaced]?.payload)}`);
    assert.ok(raised >= 1 && raised <= Math.ceil(ms / 1000) + 1, `raised ${raised} times in ${ms} ms`);
    assert.equal((await viewer.state()).state, "connected");
    assert.deepEqual(await stage.host.command("session_info"), { name: "Flood", control: false });
  });
});
