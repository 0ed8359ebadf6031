// A viewer that offers no H.264: the session connects without video and goes on (greeting, chat both
// ways), and the person can still end it.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { connectAndAnswer, kEventLimitMs, pageOf, startStage } from "./stage.mjs";

// Long enough for the video sender to have tried many pictures (the capture runs at 30 a second).
const kVideoTriesMs = 3000;

describe("a session whose viewer offers no H.264", () => {
  let stage;
  let viewer;

  before(async () => {
    stage = await startStage({ width: 640, height: 480 });
    viewer = pageOf(stage);
    await stage.probe.run("quadrants 640 480");
  });

  after(async () => {
    await stage?.stop();
  });

  test("connects, greets and chats without video", async () => {
    await connectAndAnswer(stage, viewer, { name: "No video", decision: "control", options: { withoutH264: true } });
    const greeting = await viewer.messagesUntil(4);
    assert.deepEqual(greeting.map((m) => m.t).slice(0, 4), ["hello", "mode", "screen", "displays"]);

    await new Promise((resolve) => setTimeout(resolve, kVideoTriesMs));
    const stats = await viewer.videoStats();
    assert.equal(stats?.framesDecoded ?? 0, 0, JSON.stringify(stats));
    assert.deepEqual(await stage.host.command("session_info"), { name: "No video", control: true });

    await viewer.send({ t: "chat", text: "can you hear me" });
    const [chat] = await stage.host.waitEvents("remote-chat", 1, kEventLimitMs);
    assert.equal(chat.payload.text, "can you hear me");
    const count = (await viewer.messages()).length;
    assert.equal(await stage.host.command("session_chat", { text: "yes" }), null);
    assert.deepEqual((await viewer.messagesUntil(count + 1))[count], { t: "chat", text: "yes" });
    assert.equal((await viewer.state()).state, "connected");

    assert.equal(await stage.host.command("session_end"), null);
    await viewer.stateIs(["ended"]);
  });
});
