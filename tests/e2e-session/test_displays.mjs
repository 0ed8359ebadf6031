// Two screens: the greeting lists both, choosing the other one switches the capture and the pointer to
// it and sends "screen" and "displays" again, and a choice of the current screen or of an id not in
// the list does nothing.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { connectAndAnswer, near, pageOf, pollUntil, startStage } from "./stage.mjs";

// DP-2 starts at the origin, so it is the primary screen and comes first although its id is larger.
const kMonitors = [{ name: "DP-2", x: 0, y: 0, w: 1000, h: 600 }, { name: "DP-1", x: 1000, y: 0, w: 600, h: 600 }];
const kList = [{ id: 2, w: 1000, h: 600 }, { id: 1, w: 600, h: 600 }];
const kRed = { r: 255, g: 0, b: 0 };
const kGreen = { r: 0, g: 255, b: 0 };

describe("a session on two screens", () => {
  let stage;
  let viewer;

  before(async () => {
    stage = await startStage({ width: 1600, height: 600, monitors: kMonitors });
    viewer = pageOf(stage);
    await stage.probe.run("fill 0 0 1000 600 255 0 0");
    await stage.probe.run("fill 1000 0 600 600 0 255 0");
    await stage.probe.run("warp 5 5");
    await connectAndAnswer(stage, viewer, { decision: "control" });
  });

  after(async () => {
    await stage?.stop();
  });

  test("the greeting lists both screens and shows the primary one", async () => {
    const greeting = (await viewer.messagesUntil(4)).slice(2, 4);
    assert.deepEqual(greeting, [{ t: "screen", w: 1000, h: 600 }, { t: "displays", list: kList, current: 2 }]);
    const centre = await pollUntil(() => viewer.sample(0.5, 0.5), (c) => near(c, kRed));
    assert.ok(near(centre, kRed), JSON.stringify(centre));
  });

  test("choosing the other screen switches to it; other choices do nothing", async () => {
    const count = (await viewer.messages()).length;
    // An id not in the list and the current screen first: had either done something, its messages would
    // come before those of the real switch.
    for (const id of [9, 2, 1]) assert.ok(await viewer.send({ t: "display", id }));
    const messages = await viewer.messagesUntil(count + 2);
    assert.deepEqual(messages.slice(count), [{ t: "screen", w: 600, h: 600 }, { t: "displays", list: kList, current: 1 }]);
    const centre = await pollUntil(() => viewer.sample(0.5, 0.5), (c) => near(c, kGreen));
    assert.ok(near(centre, kGreen), JSON.stringify(centre));

    // Pointer fractions now mean the chosen screen.
    await viewer.send({ t: "move", x: 0.5, y: 0.5 });
    const expected = { x: 1000 + Math.round(0.5 * 599), y: Math.round(0.5 * 599) };
    assert.deepEqual(await pollUntil(() => stage.probe.run("pointer"),
      (p) => p.x === expected.x && p.y === expected.y), expected);
    assert.equal((await viewer.messages()).length, count + 2);
  });
});
