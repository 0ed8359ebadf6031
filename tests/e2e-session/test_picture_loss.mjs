// A viewer that lost pictures asks for a new one in its RTCP (a picture-loss request, as a browser sends
// when it cannot decode): the host answers with a new IDR picture, as it does for a "keyframe" message.
// The screen stands still, so nothing else would bring one.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { connectAndAnswer, pageOf, pollUntil, startStage } from "./stage.mjs";

let stage;
let viewer;

before(async () => {
  stage = await startStage({ width: 640, height: 480 });
  viewer = pageOf(stage);
  await stage.probe.run("quadrants 640 480");
  await connectAndAnswer(stage, viewer, { decision: "view" });
});

after(async () => {
  await stage?.stop();
});

test("a picture-loss request from the page brings a new IDR picture", async () => {
  const keyFrames = async () => (await viewer.videoStats())?.keyFramesDecoded ?? 0;
  const first = await pollUntil(keyFrames, (k) => k > 0, 20_000);
  assert.ok(first > 0, "the first picture never arrived");
  for (let request = 1; request <= 3; request++) {
    const before = await keyFrames();
    assert.equal(await viewer.requestKeyframe(), "sent");
    const now = await pollUntil(keyFrames, (k) => k > before);
    assert.ok(now > before, `request ${request}: still ${now} key frames`);
  }
});
