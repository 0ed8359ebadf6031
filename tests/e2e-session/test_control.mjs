// A control session end to end: the page's offer becomes a request, "control" connects it, the page gets
// the greeting in order and decodes the pattern painted on the host's screen, its pointer, button, wheel
// and key messages reach the X server, picture level and relay change the video's bitrate, a keyframe
// request brings a key frame, and chat crosses both ways.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { commandError, connectAndAnswer, kEventLimitMs, near, pageOf, pollUntil, startStage } from "./stage.mjs";

const kWidth = 800;
const kHeight = 600;
const kWhite = { r: 255, g: 255, b: 255 };
const kRed = { r: 255, g: 0, b: 0 };
const kBlue = { r: 0, g: 0, b: 255 };
const kBlack = { r: 0, g: 0, b: 0 };
const kGreen = { r: 0, g: 255, b: 0 };
// Long enough for the encoder's rate control to settle and for several seconds of pictures to count.
const kSettleMs = 1500;
const kMeasureMs = 4000;

// Where a pointer fraction lands on a screen of `size` pixels.
const pixel = (fraction, size) => Math.round(fraction * (size - 1));

describe("a control session", () => {
  let stage;
  let viewer;

  before(async () => {
    stage = await startStage({ width: kWidth, height: kHeight });
    viewer = pageOf(stage);
    await stage.probe.run(`quadrants ${kWidth} ${kHeight}`);
    await stage.probe.run("watch");
  });

  after(async () => {
    await stage?.stop();
  });

  test("\"control\" connects and the page is greeted in order", async (t) => {
    const { requestMs, openMs, answerMs } = await connectAndAnswer(stage, viewer, { name: "Helper", decision: "control" });
    t.diagnostic(`page start -> request at the host: ${requestMs} ms; answer -> channel open on the page: ` +
      `${openMs} ms; answer command done: ${answerMs} ms`);
    const greeting = (await viewer.messagesUntil(4)).slice(0, 4);
    assert.deepEqual(greeting.slice(0, 3), [
      { t: "hello", os: "linux" },
      { t: "mode", control: true },
      { t: "screen", w: kWidth, h: kHeight },
    ]);
    const displays = greeting[3];
    assert.equal(displays.t, "displays");
    assert.equal(displays.list.length, 1);
    assert.deepEqual({ w: displays.list[0].w, h: displays.list[0].h }, { w: kWidth, h: kHeight });
    assert.equal(displays.current, displays.list[0].id);

    const [started] = await stage.host.waitEvents("remote-session", 1, kEventLimitMs);
    assert.deepEqual(Object.entries(started.payload),
      Object.entries({ active: true, name: "Helper", control: true, reason: "", here: false }));
    assert.deepEqual(await stage.host.command("session_info"), { name: "Helper", control: true });
  });

  test("the pictures show what is on the screen, live", async () => {
    const quadrants = [[0.25, 0.25, kWhite], [0.75, 0.25, kRed], [0.25, 0.75, kBlue], [0.75, 0.75, kBlack]];
    const seen = async () => Promise.all(quadrants.map(([x, y]) => viewer.sample(x, y)));
    const first = await pollUntil(seen, (colours) => colours.every((c, i) => near(c, quadrants[i][2])));
    quadrants.forEach(([x, y, expected], i) => assert.ok(near(first[i], expected), `at ${x}, ${y}: ${JSON.stringify(first[i])}`));

    await stage.probe.run(`fill 0 0 ${kWidth / 2} ${kHeight / 2} 0 255 0`);
    const changed = await pollUntil(() => viewer.sample(0.25, 0.25), (c) => near(c, kGreen));
    assert.ok(near(changed, kGreen), JSON.stringify(changed));
  });

  test("pointer, buttons, wheel and keys reach the X server", async () => {
    await viewer.send({ t: "move", x: 0.25, y: 0.75 });
    const expectedPointer = { x: pixel(0.25, kWidth), y: pixel(0.75, kHeight) };
    assert.deepEqual(await pollUntil(() => stage.probe.run("pointer"),
      (p) => p.x === expectedPointer.x && p.y === expectedPointer.y), expectedPointer);

    const middle = { x: pixel(0.5, kWidth), y: pixel(0.5, kHeight) };
    const cases = [
      { what: "left button", send: [{ t: "down", x: 0.5, y: 0.5, b: 0 }, { t: "up", x: 0.5, y: 0.5, b: 0 }],
        events: [{ type: "button", down: true, button: 1, ...middle }, { type: "button", down: false, button: 1, ...middle }] },
      { what: "right button", send: [{ t: "down", x: 0.5, y: 0.5, b: 2 }, { t: "up", x: 0.5, y: 0.5, b: 2 }],
        events: [{ type: "button", down: true, button: 3, ...middle }, { type: "button", down: false, button: 3, ...middle }] },
      { what: "wheel down one notch", send: [{ t: "scroll", x: 0.5, y: 0.5, dx: 0, dy: 100 }],
        events: [{ type: "button", down: true, button: 5, ...middle }, { type: "button", down: false, button: 5, ...middle }] },
      { what: "key A", send: [{ t: "key", code: "KeyA", down: true }, { t: "key", code: "KeyA", down: false }],
        events: [{ type: "key", down: true, keycode: 38 }, { type: "key", down: false, keycode: 38 }] },
    ];
    for (const c of cases) {
      for (const message of c.send) assert.ok(await viewer.send(message), c.what);
      const seen = [];
      await pollUntil(async () => {
        seen.push(...(await stage.probe.run("events")).events);
        return seen;
      }, (events) => events.length >= c.events.length);
      assert.deepEqual(seen, c.events, c.what);
    }
  });

  test("a keyframe request brings a key frame", async () => {
    const decoded = async () => (await viewer.videoStats())?.keyFramesDecoded ?? 0;
    const before = await decoded();
    await viewer.send({ t: "keyframe" });
    assert.ok(await pollUntil(decoded, (k) => k > before) > before);
  });

  test("picture level and relay set the video's bitrate", async (t) => {
    // Noise over the whole screen: the encoder spends every bit it is allowed.
    await stage.probe.run(`noise ${kWidth} ${kHeight}`);
    const rate = async (message) => {
      await viewer.send(message);
      await new Promise((resolve) => setTimeout(resolve, kSettleMs));
      const start = await viewer.videoStats();
      await new Promise((resolve) => setTimeout(resolve, kMeasureMs));
      const end = await viewer.videoStats();
      return ((end.bytesReceived - start.bytesReceived) * 8) / (kMeasureMs / 1000);
    };
    const low = await rate({ t: "picture", level: 0 });
    const high = await rate({ t: "picture", level: 7 });
    const relayed = await rate({ t: "quality", relay: true });
    const direct = await rate({ t: "quality", relay: false });
    await stage.probe.run("noise 0 0");
    t.diagnostic(`bit/s received: level 0 ${low}, level 7 ${high}, relay ${relayed}, relay off ${direct}`);
    // 1.5 and 8 Mbit/s, 2 Mbit/s over a relay: the ratios leave room for the rate control's swings.
    assert.ok(low < 2_500_000, `level 0: ${low}`);
    assert.ok(high > 3 * low, `level 7 ${high} against level 0 ${low}`);
    assert.ok(relayed < high / 2 && relayed < 3_500_000, `relay ${relayed} against ${high}`);
    assert.ok(direct > 2 * relayed, `relay off ${direct} against relay ${relayed}`);
  });

  test("chat crosses both ways, trimmed, and an empty line goes nowhere", async () => {
    await viewer.send({ t: "chat", text: "   " });
    await viewer.send({ t: "chat", text: "  hello from the helper \n" });
    const [chat] = await stage.host.waitEvents("remote-chat", 1, kEventLimitMs);
    assert.deepEqual(Object.entries(chat.payload), Object.entries({ from: "them", text: "hello from the helper" }));

    const count = (await viewer.messages()).length;
    assert.equal(await stage.host.command("session_chat", { text: " hello from here\t" }), null);
    const messages = await viewer.messagesUntil(count + 1);
    assert.deepEqual(messages[count], { t: "chat", text: "hello from here" });
    assert.equal(await commandError(stage.host, "session_chat", { text: " \n " }), "a chat line is empty or too long");
  });
});
