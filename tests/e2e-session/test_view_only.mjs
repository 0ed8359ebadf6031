// View-only sessions: every decision word but "control" gives one, and in it the viewer's pointer,
// button, wheel and key messages reach nothing on the X server while chat still works.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { connectAndAnswer, kEventLimitMs, pageOf, startStage } from "./stage.mjs";

const kParked = { x: 700, y: 500 };

describe("a view-only session", () => {
  let stage;
  let viewer;
  let sessionEvents = 0;

  before(async () => {
    stage = await startStage({ width: 800, height: 600 });
    viewer = pageOf(stage);
    await stage.probe.run("quadrants 800 600");
    await stage.probe.run(`warp ${kParked.x} ${kParked.y}`);
    await stage.probe.run("watch");
  });

  after(async () => {
    await stage?.stop();
  });

  // Connects with `decision`, returns the "mode" message and the start event.
  async function session(decision) {
    await connectAndAnswer(stage, viewer, { name: `Word ${JSON.stringify(decision)}`, decision });
    const greeting = await viewer.messagesUntil(2);
    sessionEvents += 1;
    const events = await stage.host.waitEvents("remote-session", sessionEvents, kEventLimitMs);
    return { mode: greeting[1], started: events[sessionEvents - 1].payload };
  }

  async function hangUpAndWaitForTheEnd() {
    await viewer.hangUp();
    sessionEvents += 1;
    const events = await stage.host.waitEvents("remote-session", sessionEvents, kEventLimitMs);
    assert.equal(events[sessionEvents - 1].payload.active, false);
  }

  test("pointer, buttons, wheel and keys reach nothing", async () => {
    const { mode, started } = await session("view");
    assert.deepEqual(mode, { t: "mode", control: false });
    assert.equal(started.control, false);
    const messages = [
      { t: "move", x: 0.1, y: 0.1 },
      { t: "down", x: 0.5, y: 0.5, b: 0 },
      { t: "up", x: 0.5, y: 0.5, b: 0 },
      { t: "scroll", x: 0.5, y: 0.5, dx: 0, dy: 300 },
      { t: "key", code: "KeyA", down: true },
      { t: "key", code: "KeyA", down: false },
    ];
    for (const message of messages) assert.ok(await viewer.send(message));
    // The session handles messages in order: once the chat line after them is reported, they were handled.
    const chats = stage.host.events.filter((e) => e.event === "remote-chat").length;
    await viewer.send({ t: "chat", text: "marker" });
    const [marker] = (await stage.host.waitEvents("remote-chat", chats + 1, kEventLimitMs)).slice(chats);
    assert.equal(marker.payload.text, "marker");
    assert.deepEqual(await stage.probe.run("pointer"), kParked);
    assert.deepEqual((await stage.probe.run("events")).events, []);
    await hangUpAndWaitForTheEnd();
  });

  test("every word but \"control\" accepts view-only", async () => {
    for (const word of ["View", "CONTROL", "", "decline "]) {
      const { mode, started } = await session(word);
      assert.deepEqual(mode, { t: "mode", control: false }, JSON.stringify(word));
      assert.equal(started.control, false, JSON.stringify(word));
      await hangUpAndWaitForTheEnd();
    }
  });
});
