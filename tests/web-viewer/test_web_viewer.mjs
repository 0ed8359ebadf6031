// The browser viewer against the headless host through the local meeting point: the page's sealed offer
// reaches the host as one connection request under the page's name (an independent implementation of the
// envelope, the sealed box and the signed requests, checked by the host's own), the page refuses a code
// that belongs to another computer, and an offer asking for unattended access comes back refused.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { openViewer } from "./browser.mjs";
import { startHost, startMeetingPoint, withLimit } from "./processes.mjs";

const kEventLimitMs = 30_000;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must name the program or folder to test`);
  return value;
}

// A name that only arrives intact when both sides write and hash the body the same way: quotes, a
// reverse solidus, control characters, non-ASCII text and a character beyond U+FFFF.
const kTrickyName = 'Zoë "the helper" \\ 支援 😀\n\t\u0001 end';

describe("browser viewer and headless host", () => {
  let meeting;
  let host;
  let viewer;
  let hostInfo;

  before(async () => {
    meeting = await startMeetingPoint(required("DOVRA_MEETING_POINT"), required("DOVRA_WEB_VIEWER"));
    host = await startHost(required("DOVRA_HEADLESS"), meeting.url);
    hostInfo = await host.command("host_start");
    viewer = await openViewer(`${meeting.url}/`);
  });

  after(async () => {
    await viewer?.close();
    await host?.stop();
    await meeting?.stop();
  });

  const connect = (id, code, name, options) =>
    viewer.page.evaluate(([i, c, n, o]) => window.dovraViewer.connect(i, c, n, o), [id, code, name, options]);

  test("the page's offer becomes one connection request with the page's name", async () => {
    // The ID and code as the host shows them, with their blanks.
    const attempt = connect(hostInfo.id, hostInfo.code, kTrickyName);
    const [request] = await host.waitEvents("remote-request", 1, kEventLimitMs);
    assert.equal(request.payload.name, kTrickyName);
    assert.match(request.payload.request_id, /^[A-Za-z0-9+/]{12}$/);
    assert.equal((await viewer.page.evaluate(() => window.dovraViewer.state())).state, "waiting");
    await viewer.page.evaluate(() => window.dovraViewer.hangUp());
    assert.equal((await attempt).state, "ended");
  });

  test("an offer for unattended access is refused with the code off", async () => {
    // The page would wait two minutes for a reply, as long as a person may take; a refusal comes at once.
    const result = await withLimit(
      connect(hostInfo.id, hostInfo.code, "Unattended", { unattended: { password: "secret" } }),
      kEventLimitMs, "refusal");
    assert.equal(result.state, "refused");
    assert.deepEqual(result.refusal, {
      reason: "this computer only accepts sessions that the person at it accepts",
      code: "off",
    });
    // The host read its inbox past the first offer by now: a duplicate of it would have come before.
    assert.equal(host.events.filter((e) => e.event === "remote-request").length, 1);
  });

  test("the page stops before sending an offer the host should not get", async () => {
    const digits = hostInfo.code.replace(/\s/g, "");
    const otherCode = String((Number(digits) + 1) % 1e8).padStart(8, "0");
    const cases = [
      { what: "a code of another computer", id: hostInfo.id, code: otherCode,
        error: "the session code does not match this computer: check it with the person at it" },
      { what: "an ID of eight digits", id: "12345678", code: digits, error: "that is not an ID (9 digits)" },
      { what: "a code with a letter", id: hostInfo.id, code: "1234 567x", error: "that is not a session code (8 digits)" },
      { what: "an ID nobody registered", id: hostInfo.id.replace(/\d/g, (d) => String((Number(d) + 5) % 10)), code: digits,
        error: "meeting point (404): no computer is registered under that ID" },
    ];
    for (const c of cases) {
      const result = await connect(c.id, c.code, "Wrong", {});
      assert.equal(result.state, "failed", c.what);
      assert.equal(result.error, c.error, c.what);
    }
    assert.equal(host.events.filter((e) => e.event === "remote-request").length, 1);
  });
});
