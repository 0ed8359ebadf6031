// The built page in headless Chromium, served under the app's content security policy with a fake bridge:
// every view state loads without a console error, a policy violation or a request outside its origin;
// the main view scrolls and the session bar does not; the consent dialog works from the keyboard and shows
// the request the back end last said is on screen, however late each word arrives; the wording follows the user agent;
// the other languages leave no English behind; text from the other computer keeps its own direction and
// leaves the page's words in order. Screenshots of each state, dark and light, and of the fullest states
// in each language go to DOVRA_UI_SHOTS.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { kPageLoadLimitMs, launchChromium } from "../support/browser/chromium.mjs";
import { installFakeBridge } from "./fake-bridge.mjs";
import { installFakeClock } from "./fake-clock.mjs";
import { playAnnouncements } from "./request-line.mjs";
import { servePage } from "./serve.mjs";
import { textBox } from "./text-box.mjs";
import { textOrder } from "./text-order.mjs";

const kDist = process.env.DOVRA_UI_DIST || path.resolve(import.meta.dirname, "../../ui/dist");
const kShots = process.env.DOVRA_UI_SHOTS;
const kMainSize = { width: 440, height: 660 };
const kBarSize = { width: 460, height: 46 };
const kLinux = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15";
const kWindows = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 Safari/537.36";
const kMac = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15";

const kHost = { id: "482 915 306", code: "7305 1948", screen_allowed: true, input_allowed: true };
const kReady = { app_version: "1.1.2", host_start: kHost };
const kUnsetHost = { ...kHost, screen_allowed: false, input_allowed: false };
const kName = "Alex Morgan";
const kLate = "That request waited too long. Ask them to connect again.";
const kLost = "the connection to the other computer was lost";
// How long the consent dialog's buttons wait before they take an answer, read from the dialog on screen,
// which hands it to the waiting bar's animation.
async function armingMs(page) {
  const value = await page.evaluate(() => document.querySelector(".dialog-buttons").style.getPropertyValue("--arming"));
  assert.match(value, /^\d+ms$/);
  return parseInt(value, 10);
}

// The back end's word that `request` is on screen in its `turn`, with `leftMs` to go (110 s unless said).
function onScreen(page, request, turn = 1, leftMs = undefined) {
  return page.evaluate(([r, t, l]) => window.fakeBridge.onScreen(r, t, l), [request, turn, leftMs]);
}

// Shows a request and waits until its buttons take answers.
async function request(page, request) {
  await onScreen(page, request);
  await page.locator(".dialog-buttons:not(.arming) button").first().waitFor();
}

// Works in every language: it finds the pieces by their place, not by their words.
async function startSession(page) {
  await emit(page, "remote-session", { active: true, name: kName, control: true, reason: "", here: false });
  await page.locator(".status-card").filter({ hasText: kName }).waitFor();
  await emit(page, "remote-chat", { from: "them", text: "Hi! I can see your screen now. Could you open the printer settings?" });
  await page.locator(".chat-form .field").fill("Sure, one moment.");
  await page.locator(".chat-form .field").press("Enter");
  await page.locator(".bubble.me").waitFor();
  await emit(page, "remote-chat", { from: "them", text: "Thanks. I'll switch the default printer for you." });
  const home = "/home/sam/Downloads";
  await emit(page, "remote-file", { dir: "in", done: true, name: "printer-driver-setup.deb", path: `${home}/printer-driver-setup.deb` });
  await emit(page, "remote-file", { dir: "out", done: true, error: "", id: 2147483648, name: "error.png", sent: 52_000, size: 52_000 });
  await emit(page, "remote-file", {
    dir: "out", done: false, error: "", id: 2147483649, name: "printer-log-2026-12-13-evening.txt", sent: 1_234_567, size: 2_469_134,
  });
}

// Each state a person meets in the main window, and how the test brings it about.
const kStates = [
  { name: "connecting", scenario: { ...kReady, host_start: "never" }, shows: "Connecting to the Dovra server…" },
  { name: "ready", scenario: kReady, shows: "Ready for a connection" },
  {
    name: "consent",
    scenario: kReady,
    act: (page) => request(page, { request_id: "c2VjcmV0LWlk", name: kName }),
    shows: `${kName} wants to connect to this PC`,
  },
  { name: "session", scenario: kReady, act: startSession, shows: "50%" },
  {
    name: "update",
    scenario: { ...kReady, update_check: { version: "1.2.0", notes: "" }, update_install: "never" },
    act: async (page) => {
      await page.getByRole("button", { name: "Install and restart" }).click();
      await emit(page, "update-progress", { done: 3_500_000, total: 8_000_000 });
    },
    shows: "Downloading the update… 44%",
  },
  {
    // The lines under the ID card together: an answer that failed, the note after a session, an offer.
    name: "lines",
    scenario: { ...kReady, update_check: { version: "1.2.0", notes: "" }, answer: { reject: kLate } },
    act: async (page) => {
      await onScreen(page, { request_id: "bGF0ZS0x", name: kName });
      await page.locator(".dialog .decline").click();
      await page.locator(".error.line").waitFor();
      await emit(page, "remote-session", { active: true, name: kName, control: false, reason: "", here: false });
      await page.locator(".status-card").waitFor();
      await emit(page, "remote-session", { active: false, name: "", control: false, reason: kLost, here: false });
    },
    shows: `The session ended: ${kLost}`,
  },
  {
    name: "permissions-mac",
    userAgent: kMac,
    scenario: { ...kReady, host_start: kUnsetHost, request_permission: false, permissions: { screen: false, input: false } },
    act: (page) => page.getByRole("button", { name: "Allow", exact: true }).first().click(),
    shows: "Turn on Dovra Remote in System Settings ▸ Privacy & Security ▸ Screen & System Audio Recording, then restart Dovra Remote.",
  },
  {
    name: "consent-mac",
    userAgent: kMac,
    scenario: { ...kReady, host_start: kUnsetHost },
    act: (page) => request(page, { request_id: "bWFjLTE", name: kName }),
    shows: `${kName} wants to connect to this Mac`,
  },
  {
    name: "consent-windows",
    userAgent: kWindows,
    scenario: kReady,
    act: (page) => request(page, { request_id: "d2luLTE", name: kName }),
    shows: "Windows security prompts (“Do you want to allow this app…”) can only be answered here, at this PC.",
  },
];

// The states where a longer wording could crowd or clip something, in each of the other languages.
const kTranslated = {
  ready: { scenario: kReady, shows: ".ready-row" },
  consent: { scenario: kReady, act: kStates[2].act, shows: "[role=alertdialog]" },
  session: { scenario: kReady, act: startSession, shows: ".file >> text=50%" },
  lines: { ...kStates.find((state) => state.name === "lines"), shows: ".note" },
};
// English wordings that must not be left on a translated page (the chat's own lines are English here).
const kEnglish = ["this PC", "Ready for", "Your ID", "Session code", "End session", "Decline", "View only", "Allow control",
  "Write a message", "Send", "Show in", "Licences", "is available", "The session ended", "That request"];

const kClockStart = Date.parse("2026-12-13T18:00:00Z");

const kColours = {
  dark: {
    page: "rgb(15, 17, 23)", text: "rgb(230, 233, 242)", surface: "rgb(23, 26, 36)", border: "rgb(42, 47, 66)",
    dim: "rgb(154, 163, 184)", accent: "rgb(56, 189, 248)", ok: "rgb(16, 185, 129)",
  },
  light: {
    page: "rgb(244, 246, 250)", text: "rgb(21, 25, 37)", surface: "rgb(255, 255, 255)", border: "rgb(216, 221, 232)",
    dim: "rgb(91, 100, 121)", accent: "rgb(2, 132, 199)", ok: "rgb(5, 150, 105)",
  },
};

function emit(page, event, payload) {
  return page.evaluate(([e, p]) => window.fakeBridge.emit(e, p), [event, payload]);
}

describe("the built page in Chromium", () => {
  let browser;
  let server;

  before(async () => {
    server = await servePage(kDist);
    browser = await launchChromium();
    if (kShots) mkdirSync(kShots, { recursive: true });
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  // Opens the page in a fresh context; `finish` asserts that nothing went wrong on the way and closes it.
  // With `clock`, the page's time stands still once it has loaded, and moves only as the test moves it.
  async function open({ scenario, query = "", scheme = "dark", size = kMainSize, userAgent = kLinux, lang, clock }) {
    const context = await browser.newContext({ viewport: size, colorScheme: scheme, userAgent });
    const page = await context.newPage();
    if (clock) await page.clock.install({ time: kClockStart });
    const problems = [];
    const outside = [];
    page.on("console", (message) => {
      if (message.type() === "error" || message.type() === "warning") problems.push(`${message.type()}: ${message.text()}`);
    });
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    page.on("request", (request) => {
      const url = request.url();
      if (!url.startsWith(`${server.url}/`) && !url.startsWith("data:")) outside.push(url);
    });
    await page.addInitScript(installFakeBridge, scenario);
    if (lang) await page.addInitScript((code) => localStorage.setItem("lang", code), lang);
    await page.goto(`${server.url}/${query}`, { timeout: kPageLoadLimitMs });
    if (clock) {
      await page.getByText("Dovra Remote 1.1.2").waitFor();
      await page.clock.pauseAt(kClockStart + 60_000);
    }
    const finish = async () => {
      const violations = await page.evaluate(() => window.fakeBridge.violations);
      await context.close();
      assert.deepEqual({ problems, violations, outside }, { problems: [], violations: [], outside: [] });
    };
    return { page, finish };
  }

  test("the build is one page, one hashed script and one hashed style sheet", () => {
    // Sorted by kind, not by name: the hashes decide the order of the names.
    const assets = readdirSync(path.join(kDist, "assets")).sort((a, b) => path.extname(a).localeCompare(path.extname(b)));
    assert.equal(assets.length, 2, assets.join(", "));
    assert.match(assets.join(" "), /^index-[\w-]{8,}\.css index-[\w-]{8,}\.js$/);
    const html = readFileSync(path.join(kDist, "index.html"), "utf8");
    assert.match(html, /<html lang="en">/);
    assert.match(html, /<meta charset="utf-8">/);
    assert.match(html, /<meta name="viewport" content="width=device-width, initial-scale=1">/);
    assert.match(html, /<title>Dovra Remote<\/title>/);
    assert.match(html, /<div id="app"><\/div>/);
    assert.equal(html.match(/<script\b/g).length, 1);
    assert.match(html, /<script type="module" [^>]*src="\.\/assets\/index-[\w-]+\.js"><\/script>/);
  });

  // One page per state: they share nothing but the browser, so a few load side by side.
  describe("every state, in both colour schemes and in each language", { concurrency: 4 }, () => {
    for (const scheme of ["dark", "light"]) {
      for (const state of kStates) {
        test(`${state.name} loads cleanly in ${scheme} colours`, async () => {
          const { page, finish } = await open({ scenario: state.scenario, scheme, userAgent: state.userAgent });
          await page.getByText("Dovra Remote 1.1.2").waitFor();
          await state.act?.(page);
          await page.getByText(state.shows, { exact: true }).waitFor();
          if (kShots) await page.screenshot({ path: path.join(kShots, `${state.name}-${scheme}.png`) });
          await finish();
        });
      }

      test(`the ${scheme} colours are the ones the system asks for`, async () => {
        const { page, finish } = await open({ scenario: kReady, scheme });
        await page.getByText("Ready for a connection").waitFor();
        const seen = await page.evaluate(() => {
          const style = (selector) => getComputedStyle(document.querySelector(selector));
          return {
            page: style("html").backgroundColor,
            text: style("html").color,
            surface: style(".card").backgroundColor,
            border: style(".card").borderTopColor,
            dim: style(".hint").color,
            accent: style(".ready-row .link").color,
            ok: style(".dot.ok").backgroundColor,
          };
        });
        assert.deepEqual(seen, kColours[scheme]);
        await finish();
      });

      test(`the session bar loads cleanly in ${scheme} colours`, async () => {
        const { page, finish } = await open({
          scenario: { session_info: { name: kName, control: true } },
          query: "?sessionbar=1",
          scheme,
          size: kBarSize,
        });
        await page.getByText(`${kName} is controlling this PC`).waitFor();
        if (kShots) await page.screenshot({ path: path.join(kShots, `sessionbar-${scheme}.png`) });
        await finish();
      });
    }

    for (const [lang, barText] of [
      ["sq", `${kName} po e kontrollon këtë kompjuter`],
      ["it", `${kName} sta controllando questo PC`],
      ["ro", `${kName} controlează acest PC`],
    ]) {
      for (const [name, state] of Object.entries(kTranslated)) {
        test(`${name} reads in ${lang} with no English left`, async () => {
          const { page, finish } = await open({ scenario: state.scenario, lang });
          await page.getByText("Dovra Remote 1.1.2").waitFor();
          await state.act?.(page);
          await page.locator(state.shows).first().waitFor();
          if (kShots) await page.screenshot({ path: path.join(kShots, `${name}-${lang}.png`) });
          const text = await page.evaluate(() => document.body.innerText);
          assert.deepEqual(kEnglish.filter((words) => text.includes(words)), []);
          await finish();
        });
      }

      test(`the session bar reads in ${lang}`, async () => {
        const { page, finish } = await open({
          scenario: { session_info: { name: kName, control: true } },
          query: "?sessionbar",
          size: kBarSize,
          lang,
        });
        await page.getByText(barText).waitFor();
        if (kShots) await page.screenshot({ path: path.join(kShots, `sessionbar-${lang}.png`) });
        await finish();
      });
    }
  });

  test("the main view scrolls when a session makes it taller than the window; the chat log keeps its end in view", async () => {
    const { page, finish } = await open({ scenario: { ...kReady, update_check: { version: "1.2.0", notes: "" } } });
    await page.getByText("Ready for a connection").waitFor();
    await startSession(page);
    // Where the log stands at the moment each line is put in it, before any frame is drawn: whoever looks at
    // a new line, a person or a test, must find it at the end.
    await page.evaluate(() => {
      const log = document.querySelector(".chat-log");
      window.logAtEnd = (element) => element.scrollHeight - element.scrollTop - element.clientHeight <= 1;
      window.logOnArrival = [];
      new MutationObserver(() => {
        window.logOnArrival.push({ overflows: log.scrollHeight > log.clientHeight, atEnd: logAtEnd(log) });
      }).observe(log, { childList: true });
    });
    for (let i = 0; i < 12; i++) await emit(page, "remote-chat", { from: "them", text: `line ${i}` });
    await page.getByText("line 11", { exact: true }).waitFor();
    const arrivals = await page.evaluate(() => window.logOnArrival);
    assert.deepEqual(
      arrivals.filter((arrival) => arrival.overflows && !arrival.atEnd).length,
      0,
      `the log was not at its end as these lines came: ${JSON.stringify(arrivals)}`,
    );
    assert.ok(arrivals.at(-1).overflows, "the log never had more lines than it shows");
    // The lines keep their height and the log scrolls; none is squeezed to make room for the others.
    const squeezed = await page.evaluate(() =>
      [...document.querySelectorAll(".bubble")].filter((line) => line.scrollHeight > line.clientHeight).map((line) => line.textContent),
    );
    assert.deepEqual(squeezed, []);
    // A narrower window wraps the long lines again and makes the log taller: the end stays in view.
    await page.setViewportSize({ width: 320, height: kMainSize.height });
    await page.waitForFunction(() => logAtEnd(document.querySelector(".chat-log")));
    // Scrolled back by the person, it stays where they put it when the window widens again.
    await page.locator(".chat-log").hover();
    await page.mouse.wheel(0, -200);
    await page.waitForFunction(() => !logAtEnd(document.querySelector(".chat-log")));
    await page.setViewportSize(kMainSize);
    await page.waitForFunction((width) => innerWidth === width, kMainSize.width);
    // Two frames: the size change is laid out, and its observers have run, in the first.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.equal(await page.evaluate(() => logAtEnd(document.querySelector(".chat-log"))), false);
    const before = await page.evaluate(() => ({ height: document.scrollingElement.scrollHeight, window: innerHeight }));
    assert.ok(before.height > before.window, `content ${before.height} px, window ${before.window} px`);
    await page.mouse.move(220, 400);
    await page.mouse.wheel(0, 2000);
    await page.waitForFunction(() => scrollY > 0);
    await finish();
  });

  // Wherever the page shows what the other computer sent (the name in the dialog, the status card and the
  // session bar and its tooltip, a chat line, a received file's name), the text reads as sent and the
  // page's words around it keep their order and their side of it.
  describe("text from the other computer stays in its place", { concurrency: 4 }, () => {
    const { texts } = JSON.parse(readFileSync(path.join(import.meta.dirname, "hostile-texts.json"), "utf8"));
    for (const [index, { case: label, text, starts }] of texts.entries()) {
      test(label, async () => {
        const shown = {};
        const main = await open({ scenario: kReady });
        const order = (selector, peer = text) => main.page.evaluate(textOrder, { selector, peer });
        await main.page.getByText("Ready for a connection").waitFor();
        await request(main.page, { request_id: "cGVlci0x", name: text });
        shown.dialog = await order(".dialog h2");
        if (kShots) await main.page.screenshot({ path: path.join(kShots, `consent-peer-text-${index}.png`) });
        await main.page.locator(".dialog .primary").click();
        await emit(main.page, "remote-session", { active: true, name: text, control: true, reason: "", here: false });
        await emit(main.page, "remote-chat", { from: "them", text });
        await emit(main.page, "remote-file", { dir: "in", done: true, name: `${text}.txt`, path: "/home/sam/Downloads/a.txt" });
        await main.page.locator(".file").waitFor();
        shown.card = await order(".status-title");
        shown.chat = await order(".bubble.them");
        shown.file = await order(".file", `${text}.txt`);
        await main.finish();

        const bar = await open({ scenario: { session_info: { name: text, control: true } }, query: "?sessionbar", size: kBarSize });
        await bar.page.locator(".bar-name").waitFor();
        shown.bar = await bar.page.evaluate(textOrder, { selector: ".bar-text", peer: text });
        const tooltip = await bar.page.locator(".bar-text").getAttribute("title");
        shown.tooltip = await bar.page.evaluate(textOrder, { plain: tooltip, peer: text });
        await bar.finish();

        const asSent = { words: "in reading order", apart: true, starts };
        assert.deepEqual(shown, { dialog: asSent, card: asSent, chat: asSent, file: asSent, bar: asSent, tooltip: asSent });
      });
    }
  });

  // Wherever the page shows what the other computer sent (the dialog's title, the status line, a chat line,
  // a file's name, the session bar), a letter with a long stack of marks is painted inside the box that
  // shows it, cut where it reaches past; a name's own marks are painted whole.
  describe("text from the other computer stays inside its box", { concurrency: 4 }, () => {
    const { stacks, marked } = JSON.parse(readFileSync(path.join(import.meta.dirname, "hostile-texts.json"), "utf8"));
    // The machine's interface font may draw each mark over the last; this one stacks them, as many do.
    const kStackingFont = `html { font-family: "DejaVu Sans" }`;
    const texts = [
      ...stacks.map(({ case: label, pieces }) => ({
        label,
        text: pieces.map((piece) => (typeof piece === "string" ? piece : piece[0].repeat(piece[1]))).join(""),
        shown: { inside: true, cut: true },
      })),
      ...marked.map(({ case: label, text }) => ({ label, text, shown: { inside: true, cut: false } })),
    ];
    for (const [index, { label, text, shown }] of texts.entries()) {
      test(label, async () => {
        const seen = {};
        const main = await open({ scenario: kReady });
        const box = (selector, peer = text) => main.page.evaluate(textBox, { selector, text: peer });
        await main.page.addStyleTag({ content: kStackingFont });
        await main.page.getByText("Ready for a connection").waitFor();
        await request(main.page, { request_id: "dGFsbC0x", name: text });
        seen.dialog = await box(".dialog h2");
        if (kShots) await main.page.screenshot({ path: path.join(kShots, `consent-marks-${index}.png`) });
        await main.page.locator(".dialog .primary").click();
        await emit(main.page, "remote-session", { active: true, name: text, control: true, reason: "", here: false });
        for (const line of ["Hello there", text, "after"]) await emit(main.page, "remote-chat", { from: "them", text: line });
        for (const name of [`${text}.txt`, "other.txt"]) {
          await emit(main.page, "remote-file", { dir: "in", done: true, name, path: `/home/sam/Downloads/${name}` });
        }
        await main.page.locator(".file").nth(1).waitFor();
        seen.card = await box(".status-title");
        seen.chat = await box(".bubble");
        seen.file = await box(".file-name", `${text}.txt`);
        if (kShots) await main.page.screenshot({ path: path.join(kShots, `session-marks-${index}.png`) });
        await main.finish();
        const bar = await open({ scenario: { session_info: { name: text, control: true } }, query: "?sessionbar", size: kBarSize });
        await bar.page.addStyleTag({ content: kStackingFont });
        await bar.page.locator(".bar-name").waitFor();
        seen.bar = await bar.page.evaluate(textBox, { selector: ".bar-text", text });
        if (kShots) await bar.page.screenshot({ path: path.join(kShots, `sessionbar-marks-${index}.png`) });
        await bar.finish();
        assert.deepEqual(seen, { dialog: shown, card: shown, chat: shown, file: shown, bar: shown });
      });
    }
  });

  // The languages whose wording is longest, and the viewing wording, where the name stands first.
  const kLongName = "Alexandra Konstantinopoulou-Vasilakopoulou from the regional support desk";
  for (const [lang, control, status] of [
    [undefined, false, " is viewing this PC"],
    [undefined, true, " is controlling this PC"],
    ["sq", true, " po e kontrollon këtë kompjuter"],
    ["it", true, " sta controllando questo PC"],
  ]) {
    test(`the session bar never scrolls and shortens a long name, never "${status.trim()}"`, async () => {
      const { page, finish } = await open({
        scenario: { session_info: { name: kLongName, control } },
        query: "?sessionbar",
        size: kBarSize,
        lang,
      });
      await page.locator(".bar-text").filter({ hasText: `${kLongName}${status}` }).waitFor();
      const layout = await page.evaluate(() => {
        const name = document.querySelector(".bar-name");
        const words = document.querySelector(".bar-words");
        const text = document.querySelector(".bar-text").getBoundingClientRect();
        const button = document.querySelector(".session-bar button").getBoundingClientRect();
        return {
          nameCut: name.scrollWidth > name.clientWidth,
          overflow: getComputedStyle(name).textOverflow,
          status: words.textContent,
          statusWhole: words.scrollWidth <= words.clientWidth && words.getBoundingClientRect().right <= text.right,
          page: getComputedStyle(document.documentElement).overflow + " " + getComputedStyle(document.body).overflow,
          buttonInside: button.right <= innerWidth && button.bottom <= innerHeight && button.top >= 0,
        };
      });
      assert.deepEqual(layout, {
        nameCut: true, overflow: "ellipsis", status, statusWhole: true, page: "hidden hidden", buttonInside: true,
      });
      if (kShots) await page.screenshot({ path: path.join(kShots, `sessionbar-long-${lang ?? "en"}-${control}.png`) });
      await page.mouse.move(100, 20);
      await page.mouse.wheel(0, 500);
      await page.mouse.wheel(500, 0);
      await page.keyboard.press("End");
      assert.deepEqual(await page.evaluate(() => [scrollX, scrollY]), [0, 0]);
      await page.locator(".session-bar button").click();
      const calls = await page.evaluate(() => window.fakeBridge.calls.map((call) => call.command));
      assert.deepEqual(calls, ["session_info", "session_end"]);
      await finish();
    });
  }

  test("the consent dialog's logo keeps its size beside a long name", async () => {
    const { page, finish } = await open({ scenario: kReady });
    await page.getByText("Ready for a connection").waitFor();
    await onScreen(page, { request_id: "bG9uZy0x", name: kLongName.repeat(3) });
    await page.getByRole("alertdialog").waitFor();
    const logo = await page.evaluate(() => {
      const box = document.querySelector(".dialog .logo").getBoundingClientRect();
      return { width: box.width, height: box.height };
    });
    assert.deepEqual(logo, { width: 34, height: 34 });
    if (kShots) await page.screenshot({ path: path.join(kShots, "consent-long-name.png") });
    await finish();
  });

  test("the consent dialog takes the focus, keeps Tab among its buttons and ignores Escape", async () => {
    const { page, finish } = await open({ scenario: kReady });
    await page.getByText("Ready for a connection").waitFor();
    // Where the focus is at the moment the dialog is put in the page, before any frame is drawn: a key
    // pressed then must already reach the dialog.
    await page.evaluate(() => {
      window.focusOnArrival = [];
      new MutationObserver(() => {
        if (document.querySelector("[role=alertdialog]") && window.focusOnArrival.length === 0)
          window.focusOnArrival.push(document.activeElement.getAttribute("role"));
      }).observe(document.body, { childList: true, subtree: true });
    });
    await onScreen(page, { request_id: "cmVxdWVzdC0x", name: kName });
    const dialog = page.getByRole("alertdialog", { name: "Connection request" });
    await dialog.waitFor();
    assert.deepEqual(await page.evaluate(() => window.focusOnArrival), ["alertdialog"]);
    await page.locator(".dialog-buttons:not(.arming) button").first().waitFor();
    const focused = () =>
      page.evaluate(() => {
        const element = document.activeElement;
        return { text: element.getAttribute("role") ?? element.textContent, outline: getComputedStyle(element).outlineStyle };
      });
    assert.equal((await focused()).text, "alertdialog");
    const order = [];
    for (const key of ["Tab", "Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab"]) {
      await page.keyboard.press(key);
      const { text, outline } = await focused();
      assert.notEqual(outline, "none", `focus on ${text} is not visible`);
      order.push(text);
    }
    assert.deepEqual(order, ["Decline", "View only", "Allow control", "Decline", "Allow control", "View only"]);
    await page.keyboard.press("Escape");
    assert.ok(await dialog.isVisible());
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    const answers = await page.evaluate(() => window.fakeBridge.calls.filter((call) => call.command === "answer"));
    assert.deepEqual(answers, [{ command: "answer", args: { requestId: "cmVxdWVzdC0x", decision: "view" } }]);
    await finish();
  });

  // However a request comes on screen, its buttons take no click for a moment: a click meant for what stood
  // there before, at once or 150 ms later, or a press that began before and ends after, answers nothing;
  // once the wait is over a click answers the request shown. The page's time moves only as the test says.
  describe("a request that has just come on screen takes no click for a moment", { concurrency: 4 }, () => {
    const alex = { request_id: "YWxleC0x", name: kName };
    const sam = { request_id: "c2FtLTE", name: "Sam Lee" };
    // The back end drew an id it had already given: another sender's request under the same id.
    const drawnTwice = { request_id: alex.request_id, name: "Sam Lee" };
    const show = (next, turn) => (page) => onScreen(page, next, turn);
    // The person answers the request on screen, and the back end then says the next one is.
    const answerFirst = async (page) => {
      await page.locator(".dialog .decline").click();
      await onScreen(page, sam, 2);
    };
    const allow = (page) => page.locator(".dialog .primary").boundingBox();
    // Moves the page's time until the buttons take answers: the wait runs from the frame that shows the request.
    const armed = async (page) => {
      const limit = 2 * (await armingMs(page));
      for (let waited = 0; (await page.locator(".dialog-buttons:not(.arming)").count()) === 0; waited += 100) {
        assert.ok(waited < limit, `the buttons took no answer ${waited} ms after the request came`);
        await page.clock.runFor(100);
      }
    };
    // Each press: how the pointer meets "Allow control" around the change.
    const clicks = async (page, change) => {
      await change(page);
      const { x, y } = await allow(page);
      await page.mouse.click(x + 5, y + 5);
      await page.clock.runFor(150);
      await page.mouse.click(x + 5, y + 5);
    };
    const pressedBefore = (releasedAfter) => async (page, change) => {
      const { x, y } = await allow(page);
      await page.mouse.move(x + 5, y + 5);
      await page.mouse.down();
      await change(page);
      if (releasedAfter) await armed(page);
      await page.mouse.up();
    };
    const pressedWhileWaiting = async (page, change) => {
      await change(page);
      const { x, y } = await allow(page);
      await page.mouse.move(x + 5, y + 5);
      await page.mouse.down();
      await armed(page);
      await page.mouse.up();
    };
    const cases = [
      { name: "the dialog appears, clicked at once and 150 ms later", change: show(alex), press: clicks, shown: alex },
      {
        name: "the dialog appears, pressed while it waits and released after",
        change: show(alex),
        press: pressedWhileWaiting,
        shown: alex,
      },
      {
        name: "the next, once the last one is answered, clicked at once and 150 ms later",
        before: [alex],
        change: answerFirst,
        answered: [{ requestId: alex.request_id, decision: "decline" }],
        press: clicks,
        shown: sam,
      },
      ...[
        ["clicked at once and 150 ms later", clicks],
        ["pressed before and released at once", pressedBefore(false)],
        ["pressed before and released after the wait", pressedBefore(true)],
      ].map(([how, press]) => ({
        name: `a new request under the id of the one on screen, ${how}`,
        before: [alex],
        change: show(drawnTwice, 2),
        press,
        shown: drawnTwice,
      })),
    ];
    for (const { name, before = [], change, answered = [], press, shown } of cases) {
      test(name, async () => {
        const { page, finish } = await open({ scenario: kReady, clock: true });
        const answers = () =>
          page.evaluate(() => window.fakeBridge.calls.filter((call) => call.command === "answer").map((call) => call.args));
        for (const [index, waiting] of before.entries()) await onScreen(page, waiting, index + 1);
        if (before.length) await armed(page);
        let earlier = (await answers()).length;
        await press(page, change);
        const seen = await page.evaluate(() => ({
          title: document.querySelector(".dialog h2")?.textContent ?? "no dialog",
          focus: document.activeElement.getAttribute("role"),
        }));
        assert.deepEqual({ seen, answers: (await answers()).slice(earlier) }, {
          seen: { title: `${shown.name} wants to connect to this PC`, focus: "alertdialog" },
          answers: answered,
        });
        await armed(page);
        earlier += answered.length;
        const { x, y } = await allow(page);
        await page.mouse.click(x + 5, y + 5);
        await page.waitForFunction(
          (count) => window.fakeBridge.calls.filter((call) => call.command === "answer").length > count,
          earlier,
        );
        assert.deepEqual((await answers()).slice(earlier), [{ requestId: shown.request_id, decision: "control" }]);
        await finish();
      });
    }

    test("the wait shows: the buttons look disabled and a bar fills them", async () => {
      const { page, finish } = await open({ scenario: kReady, clock: true });
      await onScreen(page, alex);
      const buttons = () =>
        page.evaluate(() =>
          [...document.querySelectorAll(".dialog-buttons button")].map((button) => ({
            disabled: button.disabled,
            opacity: getComputedStyle(button).opacity,
            bar: getComputedStyle(button, "::after").animationName,
          })),
        );
      assert.deepEqual(await buttons(), Array(3).fill({ disabled: true, opacity: "0.5", bar: "arming" }));
      // Still, at 40 % of the wait, for the picture.
      const still = (at) => document.getAnimations().forEach((bar) => (bar.pause(), (bar.currentTime = at)));
      await page.evaluate(still, 0.4 * (await armingMs(page)));
      if (kShots) await page.screenshot({ path: path.join(kShots, "consent-waiting.png") });
      await armed(page);
      assert.deepEqual(await buttons(), Array(3).fill({ disabled: false, opacity: "1", bar: "none" }));
      if (kShots) await page.screenshot({ path: path.join(kShots, "consent-armed.png") });
      await finish();
    });

    // A sender offering again faster than the wait, with one key: the back end says each newer offer of the
    // request on screen in the same turn, which keeps its wait, so Decline answers once that wait is over, by
    // mouse or by keyboard, and the request stays until the back end says the next is on screen. The offers
    // come from a timer in the page, on the page's clock.
    describe("a sender that offers again and again", { concurrency: 4 }, () => {
      const lee = { request_id: "bGVlLTE", name: "Lee Park" };
      const title = (page) => page.evaluate(() => document.querySelector(".dialog h2")?.textContent ?? "no dialog");
      const now = (page) => page.evaluate(() => performance.now());
      const answers = (page) =>
        page.evaluate(() => window.fakeBridge.calls.filter((call) => call.command === "answer").map((call) => call.args));
      // Alex's request, offered again every `everyMs` ms once on screen, brought there, first waiting two
      // seconds behind Sam's when `behind`; resolves to the page's time of its first offer and its turn.
      async function alexOnScreen(page, everyMs, behind) {
        if (behind) {
          await onScreen(page, sam);
          await armed(page);
        }
        const first = await now(page);
        const turn = behind ? 2 : 1;
        if (behind) {
          await page.clock.runFor(2000);
          await page.locator(".dialog .decline").click();
        }
        await page.evaluate(
          ([request, turn, first, everyMs]) => {
            const left = () => first + 110_000 - performance.now();
            window.fakeBridge.onScreen(request, turn, left());
            window.offeredAgain = 0;
            const timer = setInterval(() => {
              if (left() <= 0) return clearInterval(timer);
              window.offeredAgain++;
              window.fakeBridge.onScreen(request, turn, left());
            }, everyMs);
          },
          [alex, turn, first, everyMs],
        );
        assert.equal(await title(page), `${kName} wants to connect to this PC`);
        return { first, turn };
      }
      const tries = {
        clicks: async (page) => {
          const { x, y } = await page.locator(".dialog .decline").boundingBox();
          await page.mouse.click(x + 5, y + 5);
        },
        keys: async (page, count) => {
          await page.keyboard.press("Tab");
          await page.keyboard.press(count % 2 ? "Space" : "Enter");
        },
      };
      const rows = [500, 900].flatMap((everyMs) => [false, true].map((behind) => ({ everyMs, behind })));
      const named = ({ everyMs, behind }) => `every ${everyMs} ms${behind ? ", first behind another request" : ""}`;
      const alexDeclined = { requestId: alex.request_id, decision: "decline" };
      const samDeclined = { requestId: sam.request_id, decision: "decline" };

      for (const row of rows) {
        for (const how of Object.keys(tries)) {
          test(`${named(row)}: Decline answers by ${how} once the wait of its coming on screen is over`, async () => {
            const { page, finish } = await open({ scenario: kReady, clock: true });
            await alexOnScreen(page, row.everyMs, row.behind);
            const shown = await now(page);
            const offered = await page.evaluate(() => window.offeredAgain);
            const arming = await armingMs(page);
            let answeredAfter = null;
            for (let count = 0; answeredAfter === null; count++) {
              const after = (await now(page)) - shown;
              assert.ok(after <= 2 * arming, `${count} tries in ${after} ms, none answered`);
              await tries[how](page, count);
              if ((await answers(page)).length > (row.behind ? 1 : 0)) answeredAfter = after;
              else await page.clock.runFor(50);
            }
            const offeredMeanwhile = (await page.evaluate(() => window.offeredAgain)) - offered;
            assert.deepEqual(await answers(page), [...(row.behind ? [samDeclined] : []), alexDeclined]);
            assert.ok(offeredMeanwhile > 0, "no newer offer came while the buttons waited");
            assert.ok(answeredAfter >= arming && answeredAfter <= 1200, `answered after ${answeredAfter} ms`);
            await finish();
          });
        }

        test(`${named(row)}: it stays until the back end says the next is on screen, which waits anew`, async () => {
          const { page, finish } = await open({ scenario: kReady, clock: true });
          const { first, turn } = await alexOnScreen(page, row.everyMs, row.behind);
          await page.evaluate(
            ([lee, turn, at]) => setTimeout(() => window.fakeBridge.onScreen(lee, turn, 40_000), at - performance.now()),
            [lee, turn + 1, first + 110_000],
          );
          const earlier = (await answers(page)).length;
          await page.clock.runFor(first + 110_000 - 1 - (await now(page)));
          assert.equal(await title(page), `${kName} wants to connect to this PC`);
          await page.clock.runFor(1);
          assert.equal(await title(page), `${lee.name} wants to connect to this PC`);
          const { x, y } = await allow(page);
          await page.mouse.click(x + 5, y + 5);
          await page.clock.runFor(150);
          await page.mouse.click(x + 5, y + 5);
          assert.deepEqual((await answers(page)).slice(earlier), []);
          await armed(page);
          await page.mouse.click(x + 5, y + 5);
          assert.deepEqual((await answers(page)).slice(earlier), [{ requestId: lee.request_id, decision: "control" }]);
          await finish();
        });
      }

      for (const [way, jump] of [["forward", 3_600_000], ["back", -3_600_000]]) {
        test(`the wall clock set an hour ${way} while a request is on screen moves no backstop`, async () => {
          const { page, finish } = await open({ scenario: kReady, clock: true });
          await onScreen(page, alex);
          const first = await now(page);
          await page.clock.runFor(50_000);
          await page.clock.setSystemTime((await page.evaluate(() => Date.now())) + jump);
          // The back end's 110 s, and the page's second of grace after them.
          await page.clock.runFor(first + 111_000 - 1 - (await now(page)));
          assert.equal(await title(page), `${kName} wants to connect to this PC`);
          await page.clock.runFor(1);
          assert.equal(await title(page), "no dialog");
          await finish();
        });
      }
    });
  });

  // The page shows the request the back end last announced, each announcement on its own way to the page
  // (tests/ui/request-line.json, one page per row and delay pattern). The page's time moves only as the test
  // says. A reload would take the player and the page's clock with it: the rows that reload play in Vitest.
  describe("what the back end announces, on its way to the page", { concurrency: 4 }, () => {
    const { watchMs, delays: patterns, rows } = JSON.parse(readFileSync(path.join(import.meta.dirname, "request-line.json"), "utf8"));
    for (const row of rows.filter((row) => row.reload === undefined)) {
      for (const delays of patterns) {
        test(`${row.case}, delays ${delays}`, async () => {
          const { page, finish } = await open({ scenario: kReady });
          await page.getByText("Ready for a connection").waitFor();
          await page.evaluate(installFakeClock);
          const { shown, wrong } = await page.evaluate(playAnnouncements, { row, delays, watchMs });
          const figures = shown.map(([id, from, stayed]) => `${id} from ${from} ms for ${stayed ?? "the rest"}`);
          console.log(`on screen, ${row.case}, delays ${delays}: ${figures.join(", ") || "none"}`);
          assert.deepEqual(wrong, []);
          await finish();
        });
      }
    }
  });

  test("the wording and layout follow the user agent", async () => {
    const cases = [
      { userAgent: kLinux, pc: true, strip: false, tagline: "this PC.", prompts: false },
      { userAgent: kWindows, pc: true, strip: false, tagline: "this PC.", prompts: true },
      { userAgent: kMac, pc: false, strip: true, tagline: "this Mac.", prompts: false },
    ];
    for (const expected of cases) {
      const { page, finish } = await open({ scenario: kReady, userAgent: expected.userAgent });
      await page.getByText("Ready for a connection").waitFor();
      await onScreen(page, { request_id: "cmVxdWVzdC0y", name: "" });
      await page.getByRole("alertdialog").waitFor();
      const seen = await page.evaluate(() => ({
        pc: document.querySelector("main").classList.contains("pc"),
        strip: document.querySelector(".drag-strip") !== null,
        tagline: document.querySelector(".header p").textContent.split(" on ")[1],
        prompts: document.body.textContent.includes("Windows security prompts"),
      }));
      assert.deepEqual({ userAgent: expected.userAgent, ...seen }, expected);
      await finish();
    }
  });
});
