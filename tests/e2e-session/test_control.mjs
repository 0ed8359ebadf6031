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
// The bitrate is taken over this much of the stream: with noise on the screen the host sends at most its
// bitrate plus one second's worth held over from before (its send budget), so a window of 4 s under a
// limit of R bit/s carries at most 1.25 R, and 1.5 Mbit/s, 2 Mbit/s and 4 Mbit/s and up stay apart.
const kWindowMs = 4000;
// A change reaches the stream after the channel, the session and the capture thread, and bytes the host
// had already encoded may still be on their way; on a loaded machine all of that takes its time, so the
// test waits for the stream to follow rather than measuring a fixed moment after the change.
const kFollowLimitMs = 45_000;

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

  // Waits until the video's bitrate over the last kWindowMs, as the page receives it, satisfies `holds`;
  // returns the rates seen (bit/s), the last one satisfying it unless the limit passed.
  async function rateUntil(holds) {
    const samples = [];
    const rates = [];
    const end = Date.now() + kFollowLimitMs;
    for (;;) {
      samples.push({ at: Date.now(), bytes: (await viewer.videoStats()).bytesReceived });
      while (samples.length > 2 && samples[samples.length - 1].at - samples[1].at >= kWindowMs) samples.shift();
      const first = samples[0];
      const last = samples[samples.length - 1];
      if (last.at - first.at >= kWindowMs) {
        rates.push(Math.round(((last.bytes - first.bytes) * 8 * 1000) / (last.at - first.at)));
        if (holds(rates[rates.length - 1]) || Date.now() > end) return rates;
      }
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  }

  test("picture level and relay set the video's bitrate", async (t) => {
    // Noise over the whole screen: the encoder spends every bit it is allowed. The session starts at
    // 4 Mbit/s; level 0 is 1.5 Mbit/s, level 7 (as 2) 8 Mbit/s, a relay caps it at 2 Mbit/s. A loaded
    // machine may encode less than a high limit allows, never more than a low one, so each step waits
    // for the stream to cross a line between the two limits, in the direction the change must take it.
    await stage.probe.run(`noise ${kWidth} ${kHeight}`);
    const steps = [
      { message: { t: "picture", level: 0 }, what: "level 0 brings it under 2.5 Mbit/s", holds: (r) => r < 2_500_000 },
      { message: { t: "picture", level: 7 }, what: "level 7 brings it over 3 Mbit/s", holds: (r) => r > 3_000_000 },
      { message: { t: "quality", relay: true }, what: "a relay brings it under 3 Mbit/s", holds: (r) => r < 3_000_000 },
      { message: { t: "quality", relay: false }, what: "no relay brings it over 3 Mbit/s", holds: (r) => r > 3_000_000 },
    ];
    // The first and the last windows, when there were many.
    const shown = (rates) => (rates.length > 6 ? [...rates.slice(0, 3), "...", ...rates.slice(-3)] : rates).join(", ");
    for (const step of steps) {
      assert.ok(await viewer.send(step.message), step.what);
      const rates = await rateUntil(step.holds);
      t.diagnostic(`${JSON.stringify(step.message)}: bit/s over ${kWindowMs} ms windows: ${shown(rates)}`);
      assert.ok(step.holds(rates[rates.length - 1]), `${step.what}: ${rates.length} windows: ${shown(rates)}`);
    }
    await stage.probe.run("noise 0 0");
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
