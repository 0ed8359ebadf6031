// The real application end to end: started through WebKitGTK's WebDriver on a private Xvfb against the
// local meeting point, with the browser test viewer as the supporter, and in further tabs as a stranger.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { after, before, test } from "node:test";

import { openViewer } from "../web-viewer/browser.mjs";
import { startMeetingPoint, withLimit } from "../web-viewer/processes.mjs";
import { pageOf, required } from "../e2e-session/stage.mjs";
import { startApp } from "./webdriver.mjs";

const kWidth = 1280;
const kHeight = 800;
// The program's own wait between telling the viewer and going.
const kExitNoticeMs = 500;
// The page's background in the dark scheme.
const kDarkPage = "#0f1117";
const kClosedReason = "the person at the other computer closed Dovra Remote";
// A stranger who knows the ID sends this many offers under the supporter's name, enough to take every
// place a request can wait in, one every so many milliseconds.
const kStrangerOffers = 8;
const kStrangerPaceMs = 125;
const shots = process.env.DOVRA_APP_SHOTS;

const text = (needle) => `return document.body.innerText.includes(${JSON.stringify(needle)})`;

// Clicks the button with this label once it is there and takes clicks: the consent dialog's buttons take
// none for a moment whenever a request comes on screen.
function press(app, label) {
  return app.until(`for (const b of document.querySelectorAll("button"))
      if (b.innerText.trim() === ${JSON.stringify(label)} && !b.disabled && b.getAttribute("aria-disabled") !== "true") {
        b.click();
        return true;
      }
    return false;`, `the "${label}" button, enabled`);
}

// Every run of the program the tests started, so that `after` stops those still running.
const runs = [];
let xvfb, meeting, windows, viewer, first;

// The viewer's last message is "bye" with this reason.
async function byeSeen(page, reason) {
  try {
    await page.page.waitForFunction((r) => {
      const last = window.dovraViewer.messages().at(-1);
      return last && last.t === "bye" && last.reason === r;
    }, reason, { timeout: 30_000 });
  } catch (error) {
    const last = (await page.messages()).slice(-3).map((m) => JSON.stringify(m).slice(0, 200));
    throw new Error(`${error.message}: no "bye" (${reason}) last; the viewer is ${JSON.stringify(await page.state())}, its last messages ${last}`);
  }
}

async function startXvfb() {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${kWidth}x${kHeight}x24`, "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  const number = await withLimit(new Promise((resolve) => child.stdio[3].on("data", (d) => resolve(String(d).trim()))),
    20_000, "Xvfb start");
  return { display: `:${number}`, child };
}

// The tests' own X client (dovra-e2e-xwindows): one command line out, one JSON reply back.
async function startWindows() {
  const child = spawn(required("DOVRA_XWINDOWS"), [], { stdio: ["pipe", "pipe", "inherit"] });
  const pending = [];
  readline.createInterface({ input: child.stdout }).on("line", (line) => pending.shift()?.(JSON.parse(line)));
  const reply = () => new Promise((resolve) => pending.push(resolve));
  await withLimit(reply(), 10_000, "the X client's start");
  return {
    async run(command) {
      const answer = reply();
      child.stdin.write(`${command}\n`);
      const value = await withLimit(answer, 10_000, `X client ${command}`);
      if (value.error) throw new Error(`X client ${command}: ${value.error}`);
      return value;
    },
    stop: () => child.kill("SIGTERM"),
  };
}

async function pollUntil(probe, done, what, ms = 30_000) {
  const limit = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (done(value)) return value;
    if (Date.now() > limit) throw new Error(`${what}: not within ${ms} ms (last ${JSON.stringify(value)})`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// A Downloads folder of the run's own, named by folder settings of its own.
function ownDownloads() {
  const config = mkdtempSync(path.join(tmpdir(), "dovra-app-config-"));
  const downloads = path.join(config, "Downloads");
  mkdirSync(downloads);
  writeFileSync(path.join(config, "user-dirs.dirs"), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
  return { config, downloads };
}

// One run of the program with a data folder and a Downloads folder of its own (so an identity of its
// own), up to its ID.
async function openApp(extraEnv = {}) {
  const { config, downloads } = ownDownloads();
  const env = { ...process.env, DOVRA_REMOTE_SERVER: meeting.url, XDG_DATA_HOME: mkdtempSync(path.join(tmpdir(), "dovra-app-")),
    XDG_CONFIG_HOME: config, ...extraEnv };
  const app = await startApp(required("DOVRA_APP"), env);
  runs.push(app);
  await app.run(`window.__violations = []; document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective)); return true;`);
  const shown = await app.until(`const m = /YOUR ID\\n([0-9 ]{11})\\nSESSION CODE\\n([0-9 ]{9})/.exec(document.body.innerText); return m && [m[1], m[2]];`, "the ID", 60_000);
  const run = { app, hostInfo: { id: shown[0], code: shown[1] }, main: (await app.handles())[0], startToIdMs: Date.now() - app.began };
  run.page = pageOf({ hostInfo: run.hostInfo, viewer });
  run.window = (role = "main") => windows.run(`state ${app.pid()} ${role}`);
  run.downloads = () => readdirSync(downloads).sort();
  return run;
}

// The viewer starts a file and stops sending after a few pieces: the program holds its partial file.
async function fileUnderWay(run, page, name) {
  await page.sendFile(name, null, { patternSize: 500_000, stopAfterPieces: 3 });
  await pollUntil(() => run.downloads(), (l) => l.includes(`.${name}.part`), "the partial file");
}

// The viewer asks, the person allows control, and the program takes the session in: the viewer's channel
// opens a moment before, so the program's own main view is what says the session runs.
async function startSession(run, name, { beforeRequest = async () => {}, beforeAnswer = async () => {} } = {}) {
  const { app, page } = run;
  if (!["idle", "ended", "failed", "refused"].includes((await page.state()).state)) await page.hangUp();
  await beforeRequest();
  const connecting = page.connect(name);
  await app.until(text(name), "the consent dialog");
  await beforeAnswer();
  await press(app, "Allow control");
  await withLimit(connecting, 70_000, "the viewer's connection");
  await page.stateIs(["connected"], 70_000);
  await app.until(text(`${name} is controlling this PC`), "the session on the main view");
  return page;
}

// The driver's screenshot is the view's next frame, and a page painted on the processor draws none while
// nothing changes: until the picture has come, every frame adds or removes an outline no one can see.
const kNudge = `const root = document.documentElement;
  window.__shotNudge = () => {
    root.style.outline = root.style.outline ? "" : "1px solid rgba(0, 0, 0, 0.001)";
    window.__shotFrame = requestAnimationFrame(window.__shotNudge);
  };
  window.__shotNudge();
  return true;`;
const kStopNudge = `cancelAnimationFrame(window.__shotFrame); document.documentElement.style.outline = ""; return true;`;

async function saveShot(app, name) {
  if (!shots) return;
  // Two frames after the state the test waited for, the picture shows it.
  await app.run(`return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));`);
  await app.run(kNudge);
  try {
    writeFileSync(path.join(shots, `${name}.png`), Buffer.from(await app.screenshot(), "base64"));
  } finally {
    await app.run(kStopNudge);
  }
}

before(async () => {
  xvfb = await startXvfb();
  process.env.DISPLAY = xvfb.display;
  windows = await startWindows();
  meeting = await startMeetingPoint(required("DOVRA_MEETING_POINT"), required("DOVRA_WEB_VIEWER"));
  viewer = await openViewer(`${meeting.url}/`);
});

after(async () => {
  for (const run of runs) await run.stop();
  await viewer?.close();
  await meeting?.stop();
  windows?.stop();
  xvfb?.child.kill("SIGTERM");
});

test("the window shows the ID and the code, and its page loads within its content security policy", async () => {
  // Started in the dark theme on an empty screen (black), the window's margins show nothing but the
  // page's dark colour from its first frame on: not the toolkit's grey, not the web view's white.
  const seen = new Set();
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      for (const colour of (await windows.run("colours 5,5 435,5 5,560 435,560")).colours) seen.add(colour);
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  })();
  try {
    first = await openApp({ GTK_THEME: "Adwaita:dark" });
  } finally {
    sampling = false;
    await sampler;
  }
  assert.deepEqual([...seen].filter((colour) => colour !== "#000000"), [kDarkPage]);
  console.error(`figure: start to ID ${first.startToIdMs} ms (through WebDriver)`);
  assert.match(first.hostInfo.id, /^\d{3} \d{3} \d{3}$/);
  assert.match(first.hostInfo.code, /^\d{4} \d{4}$/);
  assert.deepEqual(await first.app.rect(), { x: 0, y: 0, width: 440, height: 660 });
  await saveShot(first.app, "main");
  // The console holds everything the page said from its first line on, refused loads among it; a load
  // refused on purpose shows that such a line reaches it.
  const before = first.app.console();
  await first.app.run(`const i = new Image(); i.src = "http://127.0.0.1:9/refused.png"; return true;`);
  await pollUntil(() => first.app.console(), (c) => c.includes("refused.png"), "the refused load in the console");
  assert.doesNotMatch(before, /Content Security Policy|Refused to/);
  await first.app.run(`window.__violations = []; return true;`);
});

test("Send files opens one file chooser at a time, modal to the main window", async () => {
  const { app } = first;
  const chooser = () => windows.run(`dialogs ${app.pid()} GtkFileChooserDialog`);
  // Two presses in a row, as a double click gives before the first chooser shows. Without a session each
  // call fails once its chooser answered.
  await app.run(`window.__chosen = [];
    for (let i = 0; i < 2; i++)
      window.dovra.invoke("session_send_files").then(() => window.__chosen.push("null"), (e) => window.__chosen.push(String(e?.message ?? e)));
    return true;`);
  const answered = () => app.run(`return window.__chosen.length`);
  const seen = await pollUntil(async () => ({ ...(await chooser()), answered: await answered() }),
    (d) => (d.count === 1 && d.answered === 1) || d.count > 1, "the file chooser and the second press's answer");
  assert.deepEqual(seen, { count: 1, owner: "main", modal: true, answered: 1 });
  await windows.run(`close ${app.pid()} GtkFileChooserDialog`);
  await app.until(`return window.__chosen.length === 2`, "the first press's answer");
  assert.deepEqual(await app.run(`return window.__chosen`), ["No session is running.", "No session is running."]);
  await pollUntil(chooser, (d) => d.count === 0, "the chooser gone");
});

test("a request raises the main window; consent, the session bar, chat both ways and the bar's End session", async () => {
  const page = await startSession(first, "Helper Ana", {
    // Another program's window in front, with the keyboard focus.
    beforeRequest: async () => {
      await windows.run("cover");
      assert.deepEqual(await first.window(), { found: true, top: false, focused: false });
    },
    beforeAnswer: async () => {
      const raised = await pollUntil(() => first.window(), (w) => w.top && w.focused, "the main window in front");
      assert.deepEqual(raised, { found: true, top: true, focused: true });
    },
  });
  const { app, main } = first;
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
  await saveShot(app, "sessionbar");

  await app.use(main);
  await page.send({ t: "chat", text: "hello from the helper" });
  await app.until(text("hello from the helper"), "the viewer's chat line");
  await app.run(`window.dovra.invoke("session_chat", { text: "  hi back  " }); return true;`);
  await page.page.waitForFunction(() => window.dovraViewer.messages().some((m) => m.t === "chat" && m.text === "hi back"),
    null, { timeout: 30_000 });
  await saveShot(app, "session");

  await app.use(bar);
  await press(app, "End session");
  await byeSeen(page, "the person at the other computer ended the session");
  await app.use(main);
  assert.deepEqual(await app.run(`return window.__violations`), []);
});

test("an exit request during a session tells the viewer and the program exits with 0", async () => {
  const page = await startSession(first, "Helper Bo");
  process.kill(first.app.pid(), "SIGTERM");
  await byeSeen(page, kClosedReason);
  assert.equal((await first.app.exited()).status, 0);
});

test("two programs side by side have two IDs; a close without a session exits at once with 0", async () => {
  const [one, two] = await Promise.all([openApp(), openApp()]);
  assert.notEqual(one.hostInfo.id, two.hostInfo.id);
  assert.equal((await one.window()).found, true);
  assert.equal((await two.window()).found, true);
  const closed = Date.now();
  await windows.run(`close ${two.app.pid()} main`);
  const { status, at } = await two.app.exited();
  assert.equal(status, 0);
  console.error(`figure: close without a session to exit ${at - closed} ms`);
  assert.equal(one.app.status(), null, "the other program runs on");
  first = one;
});

test("closing the main window during a session tells the viewer and exits with 0 half a second later", async () => {
  const page = await startSession(first, "Helper Cy");
  const closed = Date.now();
  await windows.run(`close ${first.app.pid()} main`);
  await byeSeen(page, kClosedReason);
  const { status, at } = await first.app.exited();
  assert.equal(status, 0);
  console.error(`figure: close during a session to exit ${at - closed} ms`);
  assert.ok(at - closed >= kExitNoticeMs, `the program went ${at - closed} ms after the close`);
});

// The exit does not wait for the session task, which owns the partial file: a second exit request within
// the half second finds no session and goes at once, before the task could notice its session's end.
test("a second exit request during the half second exits at once with 0 and leaves no partial file", async () => {
  const run = await openApp();
  const page = await startSession(run, "Helper Di");
  await fileUnderWay(run, page, "unfinished.bin");
  // Two signals of different kinds, so that neither merges into the other: two requests within a
  // millisecond, long before the session could have noticed its end.
  process.kill(run.app.pid(), "SIGTERM");
  process.kill(run.app.pid(), "SIGINT");
  assert.equal((await run.app.exited()).status, 0);
  assert.deepEqual(run.downloads(), []);
});

// What the person sees of the requests, read from the page as it shows them: each question the consent
// dialog puts on screen (a request that comes on screen gets buttons of its own that take no answer at
// first), with its heading, when it came, when its buttons began to take answers and when it left the
// screen; each click on the dialog's buttons; and apart, every "remote-request" the page heard, by name,
// with how long it had waited at the back end. A question already on screen when the watch begins (a
// reloaded page may show one before the watch is back) counts as come then, marked `already`.
const kWatchDialog = `const seen = { heard: [], shown: [], clicks: [] };
  window.__seen = seen;
  window.dovra.listen("remote-request", (r) => seen.heard.push({ name: r.name, at: Date.now(), waited: r.waited_ms }));
  let decline;
  const armed = () => {
    const last = seen.shown.at(-1);
    if (last && last.armedAt === null) last.armedAt = Date.now();
  };
  const left = () => {
    const last = seen.shown.at(-1);
    if (last && last.leftAt === null) last.leftAt = Date.now();
  };
  const look = () => {
    const dialog = document.querySelector("[role=alertdialog]");
    const button = (dialog && [...dialog.querySelectorAll("button")].find((b) => b.textContent.trim() === "Decline")) ?? null;
    const already = decline === undefined;
    if (button && button !== decline && (button.disabled || already)) {
      left();
      seen.shown.push({ heading: dialog.querySelector("h2").textContent, at: Date.now(),
        armedAt: button.disabled ? null : Date.now(), leftAt: null, already });
    } else if (button && !button.disabled) {
      armed();
    } else if (!button) {
      left();
    }
    decline = button;
  };
  new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  look();
  document.addEventListener("click", (e) => {
    const button = e.target.closest?.("[role=alertdialog] button");
    if (button) seen.clicks.push({ label: button.textContent.trim(), at: Date.now() });
  }, true);
  return true;`;

// A further tab of the viewer page, for a stranger.
async function viewerTab(tabs) {
  const tab = await viewer.page.context().newPage();
  tabs.push(tab);
  await tab.goto(`${meeting.url}/`);
  await tab.waitForFunction(() => "dovraViewer" in window, null, { timeout: 30_000 });
  return tab;
}

async function closeAll(app, tabs) {
  for (const tab of tabs) await tab.close().catch(() => {});
  if (app.status() === null) {
    process.kill(app.pid(), "SIGTERM");
    await app.exited();
  }
}

// The supporter's request is on screen when a stranger who knows the ID sends offer after offer under the
// same name, each from a fresh identity, until every place is taken. The person then clicks "Allow control"
// on the request the dialog shows, which must still be the supporter's.
test("offers under the supporter's name leave its request on screen, and Allow control answers the supporter", async () => {
  const name = "Helper Eve";
  const run = await openApp();
  const { app } = run;
  const tabs = [];
  try {
    for (let i = 0; i < kStrangerOffers; i++) await viewerTab(tabs);
    const strangers = tabs.map((tab) => pageOf({ hostInfo: run.hostInfo, viewer }, tab));
    const supporter = run.page;
    if (!["idle", "ended", "failed", "refused"].includes((await supporter.state()).state)) await supporter.hangUp();
    await app.run(kWatchDialog);
    // The attempts settle only with the answer, or when their tab closes.
    supporter.connect(name).catch(() => {});
    await app.until(text(name), "the supporter's request on screen");
    for (const stranger of strangers) {
      stranger.connect(name).catch(() => {});
      await new Promise((resolve) => setTimeout(resolve, kStrangerPaceMs));  // the stranger's pace
    }
    await app.until(`return window.__seen.heard.length === ${1 + kStrangerOffers}`, "every offer heard", 60_000);
    const { shown } = await app.run(`return window.__seen`);
    console.error(`figure: the dialog's request changed ${shown.length - 1} times under ${kStrangerOffers} stranger offers`);

    await press(app, "Allow control");
    const everyone = [supporter, ...strangers];
    const states = await pollUntil(() => Promise.all(everyone.map(async (page) => (await page.state()).state)),
      (all) => all.includes("connected"), "a viewer's control session", 70_000);
    const controller = states.indexOf("connected");
    console.error(`figure: "Allow control" gave the session to ${controller === 0 ? "the supporter" : `stranger ${controller}`}`);
    assert.equal(controller, 0, `the session went to stranger ${controller}; the viewers are ${JSON.stringify(states)}`);
    for (const [i, state] of states.slice(1).entries()) {
      assert.ok(["waiting", "refused"].includes(state), `stranger ${i + 1} is ${state}`);
    }
    await app.until(text(`${name} is controlling this PC`), "the session on the main view");
  } finally {
    await closeAll(app, tabs);
  }
});

// A stranger who knows the ID offers again and again with one key, faster than the consent dialog's buttons
// wait before they take answers; the supporter offers just after the stranger's first offer and waits
// behind it. The person declines the stranger as soon as the dialog lets them, once a newer offer of the
// stranger's came in while its request was on screen; then the supporter's request comes on screen, and
// "Allow control" gives the session to the supporter. The stranger goes on offering all along: declined,
// it waits again at the end of the line.
const kReofferRows = [
  { everyMs: 500 },
  { everyMs: 900 },
];
const kStrangerName = "Stranger Sam";
const kSupporterName = "Helper Fay";

for (const { everyMs } of kReofferRows) {
  test(`a stranger offering again every ${everyMs} ms with one key is declined, and the supporter behind it gets control`, async () => {
    const run = await openApp();
    const { app } = run;
    const tabs = [];
    try {
      const stranger = pageOf({ hostInfo: run.hostInfo, viewer }, await viewerTab(tabs));
      const supporter = run.page;
      if (!["idle", "ended", "failed", "refused"].includes((await supporter.state()).state)) await supporter.hangUp();
      await app.run(kWatchDialog);
      const heardOf = (name) => `window.__seen.heard.filter((r) => r.name === ${JSON.stringify(name)}).length`;
      // The attempts settle only with the answer, or when their tab closes.
      stranger.connect(kStrangerName, { offerAgainEveryMs: everyMs }).catch(() => {});
      await stranger.stateIs(["waiting"]);
      supporter.connect(kSupporterName).catch(() => {});
      await app.until(`return ${heardOf(kSupporterName)} === 1 && ${heardOf(kStrangerName)} >= 2`,
        "the supporter's request and the stranger's newer offer heard");

      const declined = await press(app, "Decline").then(() => true, (error) => error);
      const seen = await app.run(`return window.__seen`);
      const first = seen.shown.find((s) => s.heading.includes(kStrangerName));
      const click = seen.clicks.find((c) => c.label === "Decline");
      const strangerShown = seen.shown.filter((s) => s.heading.includes(kStrangerName)).length;
      const offers = seen.heard.filter((r) => r.name === kStrangerName);
      const pace = offers.length > 1 ? Math.round((offers.at(-1).at - offers[0].at) / (offers.length - 1)) : null;
      console.error(`figure: stranger every ${everyMs} ms (heard every ${pace} ms): ` + (click
        ? `"Decline" taken ${click.at - first.at} ms after its request came on screen (its buttons took answers after ${first.armedAt - first.at} ms)`
        : `"Decline" took no click in ${first ? `${Date.now() - first.at} ms after the request came on screen` : "a run without the request on screen"}`) +
        `; the stranger's request came on screen ${strangerShown === 1 ? "once" : `${strangerShown} times`} under ${offers.length} offers`);
      assert.equal(declined, true, `the stranger's request took no "Decline": ${declined.message}`);
      assert.equal(seen.shown[0], first, `the first request on screen was "${seen.shown[0].heading}"`);
      assert.equal(strangerShown, 1, "the stranger's newer offers kept its request on screen as it was");
      await stranger.stateIs(["refused"]);

      await app.until(`return window.__seen.shown.at(-1).heading.includes(${JSON.stringify(kSupporterName)})`,
        "the supporter's request on screen");
      await press(app, "Allow control");
      // Whose requests the person saw up to that click: the stranger's newer offer after the Decline waits
      // behind the supporter's request, and may come on screen once that one is answered.
      const after = await app.run(`return window.__seen`);
      const allowed = after.clicks.find((c) => c.label === "Allow control");
      const whose = (s) => s.heading.includes(kStrangerName) ? "stranger" : s.heading.includes(kSupporterName) ? "supporter" : s.heading;
      assert.deepEqual(after.shown.filter((s) => s.at <= allowed.at).map(whose), ["stranger", "supporter"]);
      const states = await pollUntil(() => Promise.all([supporter, stranger].map(async (page) => (await page.state()).state)),
        (all) => all.includes("connected"), "a viewer's control session", 70_000);
      console.error(`figure: stranger every ${everyMs} ms: "Allow control" gave the session to ${states[0] === "connected" ? "the supporter" : "the stranger"}`);
      assert.deepEqual(states, ["connected", "refused"]);
      await app.until(text(`${kSupporterName} is controlling this PC`), "the session on the main view");
    } finally {
      await closeAll(app, tabs);
    }
  });
}

// A stranger offers again every 500 ms with one key for nearly the whole of its request's time, and nobody
// answers. Midway the page reloads and asks the back end what is on screen, which brings the request back
// with only what is left of its time: it leaves the screen 110 s after the
// stranger's first offer, as it would have without the reload, and nothing brings it back after that. The
// times are from the first offer as the back end took it: when the page heard of it, less how long it had
// waited there.
const kRequestKeptMs = 110_000;
const kReloadAtMs = 60_000;
// The stranger stops a little before the end: an offer the back end takes after the 110 s is a new request,
// with a time of its own, and would rightly come on screen.
const kStopOfferingAtMs = 108_000;
const kWatchedToMs = 125_000;
// How much later than the back end a loaded machine's page may hear of a request or take it off the screen.
const kLateMs = 5_000;
// A request gone well before its 110 s was aged by some other clock.
const kLeftEarliestMs = 100_000;

test("a stranger's request renewed every 500 ms with one key leaves the screen 110 s after its first offer, also when the page reloaded midway", async () => {
  const name = "Stranger Ned";
  const run = await openApp();
  const { app } = run;
  const tabs = [];
  try {
    const stranger = pageOf({ hostInfo: run.hostInfo, viewer }, await viewerTab(tabs));
    await app.run(kWatchDialog);
    // The attempt settles only with an answer, or when its tab closes.
    stranger.connect(name, { offerAgainEveryMs: 500 }).catch(() => {});
    const heard = await app.until(`return window.__seen.heard[0] ?? null`, "the stranger's request heard", 60_000);
    const firstOffer = heard.at - heard.waited;
    const since = (at) => at - firstOffer;
    const seconds = (at) => `${(since(at) / 1000).toFixed(1)} s`;
    const till = (ms) => new Promise((resolve) => setTimeout(resolve, Math.max(0, firstOffer + ms - Date.now())));
    const pace = (offers) => offers.length > 1 ? Math.round((offers.at(-1).at - offers[0].at) / (offers.length - 1)) : null;

    await till(kReloadAtMs);
    const before = await app.run(`return window.__seen`);
    await app.run(`window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;`);
    const reloaded = Date.now();
    // Scripts may fail while the page is replaced.
    await pollUntil(() => app.run(`return !window.__beforeReload && "dovra" in window`).catch(() => false), Boolean,
      "the reloaded page");
    await app.run(kWatchDialog);
    const back = await app.until(`return window.__seen.shown[0] ?? null`, "the request back on screen after the reload");
    const renewal = await app.until(`return window.__seen.heard[0] ?? null`, "a newer offer heard after the reload");

    await till(kStopOfferingAtMs);
    await stranger.hangUp();
    await till(kWatchedToMs);
    const after = await app.run(`return window.__seen`);

    const shown = after.shown[0];
    console.error(`figure: one key offering every 500 ms (heard every ${pace(before.heard)} ms before the reload, ` +
      `${pace(after.heard)} ms after): its request came on screen ${seconds(before.shown[0]?.at)} after its first offer; ` +
      `the page reloaded at ${seconds(reloaded)}, and the request was back on screen ${back.already ? "by" : "at"} ` +
      `${seconds(back.at)} (the first newer offer the page heard had waited ${(renewal.waited / 1000).toFixed(1)} s at the ` +
      `back end); it left the screen at ${shown.leftAt === null ? "no time" : seconds(shown.leftAt)}; the last newer offer ` +
      `was heard at ${seconds(after.heard.at(-1).at)}; ${after.shown.length - 1} more requests came on screen by ` +
      `${seconds(Date.now())}`);

    // Until the reload the newer offers kept the request on screen as it was.
    assert.equal(before.shown.length, 1, `before the reload the dialog showed ${JSON.stringify(before.shown)}`);
    assert.ok(before.shown[0].heading.includes(name), before.shown[0].heading);
    assert.equal(before.shown[0].leftAt, null, `the request left the screen at ${seconds(before.shown[0].leftAt)}`);
    // The reloaded page learns the request's age from the back end, not from when it heard of it.
    assert.ok(renewal.waited >= kReloadAtMs - kLateMs, `the first newer offer heard after the reload had waited ${renewal.waited} ms`);
    // The newer offers went on into the request's last seconds, where a renewal taken as new would show.
    assert.ok(since(after.heard.at(-1).at) >= kLeftEarliestMs, `the last newer offer was heard at ${seconds(after.heard.at(-1).at)}`);
    assert.equal(after.shown.length, 1, `after the reload the dialog showed ${JSON.stringify(after.shown)}`);
    assert.ok(shown.heading.includes(name), shown.heading);
    assert.notEqual(shown.leftAt, null, `the request was still on screen at ${seconds(Date.now())}`);
    assert.ok(since(shown.leftAt) >= kLeftEarliestMs && since(shown.leftAt) <= kRequestKeptMs + kLateMs,
      `the request left the screen at ${seconds(shown.leftAt)}, not about ${kRequestKeptMs / 1000} s after its first offer`);
  } finally {
    await closeAll(app, tabs);
  }
});

// A chain of fresh keys, each offering once 10 s after the one before, and nobody answers: at 110 s the
// first leaves, and each next one has about the least time left a request may come on screen with, so that
// a few milliseconds on the way decide whether it does. Only the back end decides, and the page shows what
// it says: each request that comes on screen brings the window forward (the test covers it again each
// time), and the window never comes forward without a new request on the page's screen.
const kChainKeys = 4;
const kChainApartMs = 10_000;
// How long a raise may take to show in the window's state after the page showed its request.
const kRaiseShowsWithinMs = 3_000;

test("a chain of fresh keys 10 s apart, nobody answering: the dialog changes only as the window comes forward, each time with a new request", async () => {
  const run = await openApp();
  const { app } = run;
  const tabs = [];
  try {
    const keys = [];
    for (let i = 0; i < kChainKeys; i++) keys.push(pageOf({ hostInfo: run.hostInfo, viewer }, await viewerTab(tabs)));
    await app.run(kWatchDialog);
    const began = Date.now();
    const since = (at) => `${((at - began) / 1000).toFixed(1)} s`;
    // Offered beside the watch, which begins with the first.
    const offering = (async () => {
      for (const [i, key] of keys.entries()) {
        await new Promise((resolve) => setTimeout(resolve, Math.max(0, began + i * kChainApartMs - Date.now())));
        // Each attempt settles only when its tab closes.
        key.connect(`Chain ${i}`).catch(() => {});
      }
    })();
    const events = [];
    const covered = async () => {
      await windows.run("cover");
      await pollUntil(() => run.window(), (w) => !w.top, "the main window covered");
    };
    let seenShown = 0;
    const shownCount = () => app.run(`return window.__seen.shown.length`);
    await pollUntil(shownCount, (n) => n >= 1, "the first request on screen", 60_000);
    const end = began + (kChainKeys - 1) * kChainApartMs + kRequestKeptMs + kLateMs;
    while (Date.now() < end) {
      const inFront = (await run.window()).top;
      const seen = await app.run(`return window.__seen`);
      if (seen.shown.length > seenShown) {
        for (; seenShown < seen.shown.length; seenShown++) {
          const shown = seen.shown[seenShown];
          events.push(`${since(shown.at)} on screen: ${shown.heading}`);
          // The raise goes out just before the word that brings the request, so it shows by now or soon.
          const raised = await pollUntil(() => run.window(), (w) => w.top || Date.now() > shown.at + kRaiseShowsWithinMs,
            "a raise").then((w) => w.top);
          events.push(`${since(Date.now())} window ${raised ? "in front" : "still covered"}`);
          assert.ok(raised, `no raise with the request on screen: ${events.join("; ")}`);
        }
        await covered();
      } else if (inFront) {
        // In front with no new request on the page since it was covered: unless the request comes in a moment
        // (the raise goes out first), a raise the page did not show.
        const count = await pollUntil(shownCount, (n) => n > seenShown, "a new request with the raise", kRaiseShowsWithinMs)
          .catch(() => seenShown);
        if (count === seenShown) {
          events.push(`${since(Date.now())} window in front with no new request`);
          assert.fail(`a raise without a new request: ${events.join("; ")}`);
        }
      } else {
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
    await offering;
    const { shown } = await app.run(`return window.__seen`);
    console.error(`figure: chain of ${kChainKeys} keys ${kChainApartMs / 1000} s apart, nobody answering: ${events.join("; ")}; ` +
      `each shown for ${shown.map((s) => s.leftAt === null ? "?" : `${((s.leftAt - s.at) / 1000).toFixed(1)} s`).join(", ")}`);
    assert.ok(shown.length >= 1);
    for (const s of shown) {
      assert.notEqual(s.leftAt, null, `${s.heading} still on screen at the end`);
      assert.ok(s.leftAt - s.at >= 10_000 - kLateMs, `${s.heading} on screen only ${s.leftAt - s.at} ms`);
    }
  } finally {
    await closeAll(app, tabs);
  }
});
