// How sessions end and how answers fail: the person ending it (the page hears "bye" before its channel
// closes), the viewer closing its channel, a viewer gone without closing it (connection dropped, browser
// killed), and `answer` for a request that is not waiting, a decline and a request during a session.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { openViewer } from "../web-viewer/browser.mjs";
import { commandError, connectAndAnswer, kEventLimitMs, pageOf, startStage } from "./stage.mjs";

const kNotWaiting = "That request is no longer waiting.";

describe("ends of a session and failed answers", () => {
  let stage;
  let viewer;
  let second;

  before(async () => {
    stage = await startStage({ width: 640, height: 480 });
    viewer = pageOf(stage);
  });

  after(async () => {
    await second?.close();
    await stage?.stop();
  });

  const sessionEvents = () => stage.host.events.filter((e) => e.event === "remote-session").length;
  async function nextSessionEvent(before) {
    const events = await stage.host.waitEvents("remote-session", before + 1, kEventLimitMs);
    return events[before].payload;
  }
  // The request of the page's next offer, not answered.
  async function offer(page, name) {
    const before = stage.host.events.filter((e) => e.event === "remote-request").length;
    const attempt = page.connect(name);
    const requests = await stage.host.waitEvents("remote-request", before + 1, kEventLimitMs);
    return { request: requests[before].payload, attempt };
  }

  test("ended by the person here: bye first, then the channel closes", async () => {
    const started = sessionEvents();
    await connectAndAnswer(stage, viewer, { name: "First", decision: "control" });
    await nextSessionEvent(started);
    await viewer.messagesUntil(4);

    assert.equal(await stage.host.command("session_end"), null);
    const reason = "the person at the other computer ended the session";
    const ended = await nextSessionEvent(started + 1);
    assert.deepEqual(Object.entries(ended), Object.entries({ active: false, name: "", control: false, reason, here: true }));
    // The page closes its side only when its channel closes, and takes no message after that.
    const state = await viewer.stateIs(["ended"]);
    assert.equal(state.byeReason, reason);
    assert.deepEqual((await viewer.messages()).at(-1), { t: "bye", reason });

    assert.equal(await stage.host.command("session_info"), null);
    assert.equal(await stage.host.command("session_end"), null);
    assert.equal(await commandError(stage.host, "session_chat", { text: "anyone?" }), "No session is running.");
    assert.equal(sessionEvents(), started + 2);
  });

  test("ended by the viewer closing its channel", async () => {
    const started = sessionEvents();
    await connectAndAnswer(stage, viewer, { name: "Second", decision: "view" });
    await nextSessionEvent(started);
    await viewer.hangUp();
    const ended = await nextSessionEvent(started + 1);
    assert.deepEqual(ended, { active: false, name: "", control: false, reason: "the session ended", here: false });
    assert.equal(await stage.host.command("session_info"), null);
  });

  // A viewer that goes away without closing its channel: its page closes the peer connection, or its
  // browser is killed. Either ends the session here within 10 s.
  // The browser is killed as soon as the session runs, before its first receiver report.
  for (const way of ["drops its connection", "is killed"]) {
    test(`ended by a viewer that ${way}`, async () => {
      const doomed = await openViewer(`${stage.meeting.url}/`);
      try {
        const page = pageOf(stage, doomed.page);
        const started = sessionEvents();
        await connectAndAnswer(stage, page, { name: "Gone", decision: "view" });
        await nextSessionEvent(started);
        await page.messagesUntil(4);
        const gone = Date.now();
        if (way === "is killed") doomed.kill();
        else await page.dropConnection();
        const ended = await nextSessionEvent(started + 1);
        const ms = Date.now() - gone;
        process.stderr.write(`[figures] viewer ${way} -> session ended: ${ms} ms\n`);
        assert.deepEqual(ended, { active: false, name: "", control: false, reason: "the session ended", here: false });
        assert.ok(ms < 10_000, `the session ended ${ms} ms after the viewer went`);
        assert.equal(await stage.host.command("session_info"), null);
      } finally {
        await doomed.close().catch(() => {});
        // A session the host did not end must not reach into the next case.
        if ((await stage.host.command("session_info")) !== null) await stage.host.command("session_end");
      }
    });
  }

  test("answers that cannot be taken", async () => {
    assert.equal(await commandError(stage.host, "answer", { requestId: "AAAAAAAAAAAA", decision: "control" }), kNotWaiting);

    const { request, attempt } = await offer(viewer, "Declined");
    assert.equal(await stage.host.command("answer", { requestId: request.request_id, decision: "decline" }), null);
    const declined = await attempt;
    assert.equal(declined.state, "refused");
    assert.deepEqual(declined.refusal, { reason: "declined by the person at the computer", code: "" });
    // A request is used up by whatever its first answer did.
    for (const decision of ["control", "decline"]) {
      assert.equal(await commandError(stage.host, "answer", { requestId: request.request_id, decision }), kNotWaiting);
    }
  });

  test("a request during a session is refused and the session goes on", async () => {
    const started = sessionEvents();
    await connectAndAnswer(stage, viewer, { name: "Running", decision: "control" });
    await nextSessionEvent(started);

    second = await openViewer(`${stage.meeting.url}/`);
    const { request, attempt } = await offer(pageOf(stage, second.page), "Latecomer");
    assert.equal(await stage.host.command("answer", { requestId: request.request_id, decision: "control" }), null);
    const refused = await attempt;
    assert.equal(refused.state, "refused");
    assert.deepEqual(refused.refusal, { reason: "this computer is already in a session", code: "" });

    assert.deepEqual(await stage.host.command("session_info"), { name: "Running", control: true });
    const chats = stage.host.events.filter((e) => e.event === "remote-chat").length;
    await viewer.send({ t: "chat", text: "still here" });
    const [chat] = (await stage.host.waitEvents("remote-chat", chats + 1, kEventLimitMs)).slice(chats);
    assert.equal(chat.payload.text, "still here");
    assert.equal(sessionEvents(), started + 1);
    assert.equal((await viewer.state()).state, "connected");
  });
});
