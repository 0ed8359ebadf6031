// The real application end to end: started through WebKitGTK's WebDriver on a private Xvfb against the
// local meeting point, with the browser test viewer as the supporter.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { openViewer } from "../web-viewer/browser.mjs";
import { startMeetingPoint, withLimit } from "../web-viewer/processes.mjs";
import { pageOf, required } from "../e2e-session/stage.mjs";
import { startApp } from "./webdriver.mjs";

const kWidth = 1280;
const kHeight = 800;
const shots = process.env.DOVRA_APP_SHOTS;

const text = (needle) => `return document.body.innerText.includes(${JSON.stringify(needle)})`;
const click = (label) => `for (const b of document.querySelectorAll("button")) if (b.innerText.trim() === ${JSON.stringify(label)}) { b.click(); return true; } return false;`;

let xvfb, meeting, app, viewer, stage;

// The viewer's last message is "bye" with this reason.
async function byeSeen(page, reason) {
  await page.page.waitForFunction((r) => {
    const last = window.dovraViewer.messages().at(-1);
    return last && last.t === "bye" && last.reason === r;
  }, reason, { timeout: 30_000 });
}

async function startXvfb() {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${kWidth}x${kHeight}x24`, "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  const number = await withLimit(new Promise((resolve) => child.stdio[3].on("data", (d) => resolve(String(d).trim()))),
    20_000, "Xvfb start");
  return { display: `:${number}`, child };
}

async function saveShot(name) {
  if (!shots) return;
  writeFileSync(path.join(shots, `${name}.png`), Buffer.from(await app.screenshot(), "base64"));
}

before(async () => {
  xvfb = await startXvfb();
  process.env.DISPLAY = xvfb.display;
  meeting = await startMeetingPoint(required("DOVRA_MEETING_POINT"), required("DOVRA_WEB_VIEWER"));
  const env = { ...process.env, DOVRA_REMOTE_SERVER: meeting.url, XDG_DATA_HOME: mkdtempSync(path.join(tmpdir(), "dovra-app-")) };
  app = await startApp(required("DOVRA_APP"), env);
  await app.run(`window.__violations = []; document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective)); return true;`);
  viewer = await openViewer(`${meeting.url}/`);
});

after(async () => {
  await app?.stop();
  await viewer?.close();
  await meeting?.stop();
  xvfb?.child.kill("SIGTERM");
});

test("the window shows the ID and the code", async () => {
  const shown = await app.until(`const m = /YOUR ID\\n([0-9 ]{11})\\nSESSION CODE\\n([0-9 ]{9})/.exec(document.body.innerText); return m && [m[1], m[2]];`, "the ID");
  stage = { hostInfo: { id: shown[0], code: shown[1] }, viewer, main: (await app.handles())[0] };
  console.error(`figure: start to ID ${Date.now() - app.began} ms (through WebDriver)`);
  assert.match(shown[0], /^\d{3} \d{3} \d{3}$/);
  assert.match(shown[1], /^\d{4} \d{4}$/);
  assert.deepEqual(await app.rect(), { x: 0, y: 0, width: 440, height: 660 });
  await saveShot("main");
});

test("a request, consent, the session bar, chat both ways and the bar's End session", async () => {
  const page = pageOf(stage);
  const connecting = page.connect("Helper Ana");
  await app.until(text("Helper Ana"), "the consent dialog");
  assert.equal(await app.run(click("Allow control")), true);
  await withLimit(connecting, 70_000, "the viewer's connection");
  await page.stateIs(["connected"], 70_000);

  const main = stage.main;
  let bar;
  const limit = Date.now() + 30_000;
  while (!bar && Date.now() < limit) {
    bar = (await app.handles()).find((h) => h !== main);
    if (!bar) await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.ok(bar, "the session bar's window");
  await app.use(bar);
  await app.until(text("Helper Ana"), "the viewer's name on the bar");
  assert.deepEqual(await app.rect(), { x: (kWidth - 460) / 2, y: 34, width: 460, height: 46 });
  await saveShot("sessionbar");

  await app.use(main);
  await page.send({ t: "chat", text: "hello from the helper" });
  await app.until(text("hello from the helper"), "the viewer's chat line");
  await app.run(`window.dovra.invoke("session_chat", { text: "  hi back  " }); return true;`);
  await page.page.waitForFunction(() => window.dovraViewer.messages().some((m) => m.t === "chat" && m.text === "hi back"),
    null, { timeout: 30_000 });
  await saveShot("session");

  await app.use(bar);
  assert.equal(await app.run(click("End session")), true);
  await byeSeen(page, "the person at the other computer ended the session");
  await app.use(main);
  assert.deepEqual(await app.run(`return window.__violations`), []);
});

test("an exit request during a session tells the viewer and the program goes", async () => {
  const page = pageOf(stage);
  if ((await page.state()).state !== "ended") await page.hangUp();
  const connecting = page.connect("Helper Bo");
  await app.until(text("Helper Bo"), "the second consent dialog");
  await app.run(click("Allow control"));
  await withLimit(connecting, 70_000, "the viewer's second connection");
  await page.stateIs(["connected"], 70_000);
  const pid = Number(execFileSync("pgrep", ["-P", String(app.driverPid), "-f", "dovra-remote"]).toString().trim().split("\n")[0]);
  process.kill(pid, "SIGTERM");
  await byeSeen(page, "the person at the other computer closed Dovra Remote");
  const limit = Date.now() + 10_000;
  while (Date.now() < limit) {
    try {
      process.kill(pid, 0);
    } catch {
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail("the program did not exit");
});
