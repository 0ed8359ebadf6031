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

// Numbers as the page holds them and as both sides write them before hashing: the host's own table
// (CanonicalJson.WritesNumbersInTheirShortestForm) gives the same texts.
const kNumbers = [
  [1.5e-7, "1.5e-7"], [1e21, "1e21"], [0.001, "1e-3"], [0.01, "0.01"], [0.5, "0.5"], [-0.25, "-0.25"],
  [1e-6, "1e-6"], [100, "100"], [123456, "123456"], [0.30000000000000004, "0.30000000000000004"],
  [5e-324, "5e-324"], [1.7976931348623157e308, "1.7976931348623157e308"], [2 ** 64, "18446744073709552000"],
  [1.2345678901234568e22, "1.2345678901234568e22"], [-0, "0"], [2 ** 63, "9223372036854775808"],
  [-(2 ** 63), "-9223372036854775808"], [-2.5e-300, "-2.5e-300"],
];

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
    // The ID and code as the host shows them, with their blanks; numbers in the body that only pass the
    // signature when both sides write them in the same shortest form.
    const attempt = connect(hostInfo.id, hostInfo.code, kTrickyName, { bodyExtra: { numbers: kNumbers.map(([n]) => n) } });
    const [request] = await host.waitEvents("remote-request", 1, kEventLimitMs);
    assert.equal(request.payload.name, kTrickyName);
    assert.match(request.payload.request_id, /^[A-Za-z0-9+/]{12}$/);
    assert.equal((await viewer.page.evaluate(() => window.dovraViewer.state())).state, "waiting");
    await viewer.page.evaluate(() => window.dovraViewer.hangUp());
    assert.equal((await attempt).state, "ended");
  });

  test("the page writes numbers in the form the host hashes", async () => {
    const written = await viewer.page.evaluate(
      (numbers) => numbers.map((n) => window.dovraViewer.canonical(JSON.stringify(n))), kNumbers.map(([n]) => n));
    assert.deepEqual(written, kNumbers.map(([, text]) => text));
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
