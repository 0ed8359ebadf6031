#!/usr/bin/python3
"""The built page in WebKitGTK, the engine the app embeds, on a private Xvfb: served from a custom scheme
with the app's content security policy, with a fake bridge injected before the page's script, the main
view and the session bar must load without a script error or a policy violation, show what they show in
Chromium, and a click on the ID must copy it; text from the other computer must keep its own direction and
leave the page's words in order, as in Chromium; a sender offering again faster than the consent dialog's
wait must neither keep Decline from answering nor keep its request once the back end names the next, on a
clock the test moves; the consent dialog must show the request the back end last announced, however late
each announcement arrives, as in Chromium. Screenshots go to DOVRA_UI_SHOTS when it is set.

Usage: webkit_page.py DIST_DIR
"""
import json
import mimetypes
import os
import pathlib
import subprocess
import sys

def start_xvfb():
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=[write], stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as pipe:
        display = pipe.readline().strip()
    if not display:
        raise RuntimeError("Xvfb did not start")
    os.environ["DISPLAY"] = f":{display}"
    return xvfb


# GTK connects to the display when it is imported, so the private X server comes first.
XVFB = start_xvfb()

import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_version("Soup", "3.0")
from gi.repository import Gio, GLib, Gtk, Soup, WebKit2  # noqa: E402

CSP = ("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
       "connect-src 'self' ipc: http://ipc.localhost")
LIMIT_S = 30
HERE = pathlib.Path(__file__).resolve().parent

# The same fake bridge as the Chromium test, taken from its module so the two cannot drift apart.
FAKE_BRIDGE = (HERE / "fake-bridge.mjs").read_text().split("export function installFakeBridge", 1)[1]
FAKE_BRIDGE = "function installFakeBridge" + FAKE_BRIDGE
ERRORS = """
window.pageErrors = [];
window.addEventListener("error", (event) => window.pageErrors.push(String(event.message)));
window.addEventListener("unhandledrejection", (event) => window.pageErrors.push(String(event.reason)));
"""

# The same measurements of text order and of the box a text is painted in, and the same texts, as the
# Chromium test.
TEXT_ORDER = "function" + (HERE / "text-order.mjs").read_text().split("export function", 1)[1]
TEXT_BOX = "function" + (HERE / "text-box.mjs").read_text().split("export function", 1)[1]
HOSTILE = json.loads((HERE / "hostile-texts.json").read_text())
PEER_TEXTS = HOSTILE["texts"]
# The page's clock, moved only by the test, for the checks of waits and ages.
FAKE_CLOCK = "function" + (HERE / "fake-clock.mjs").read_text().split("export function", 1)[1]
# The same player of the back end's announcements, and the same rows, as the Chromium test.
PLAY_ANNOUNCEMENTS = "async function" + (HERE / "request-line.mjs").read_text().split("export async function", 1)[1]
REQUEST_LINE = json.loads((HERE / "request-line.json").read_text())
# The machine's interface font may draw each mark over the last; this one stacks them, as many do.
STACKING_FONT = "html { font-family: 'DejaVu Sans' }"

HOST = {"id": "482 915 306", "code": "7305 1948", "screen_allowed": True, "input_allowed": True}


class Page:
    """One window with one web view showing the built page under `app://localhost/`."""

    def __init__(self, dist, scenario, width, height):
        self.dist = pathlib.Path(dist)
        context = WebKit2.WebContext.new()
        context.register_uri_scheme("app", self.serve)
        security = context.get_security_manager()
        security.register_uri_scheme_as_secure("app")
        security.register_uri_scheme_as_cors_enabled("app")
        content = WebKit2.UserContentManager()
        script = ERRORS + FAKE_BRIDGE + f"\ninstallFakeBridge({json.dumps(scenario)});"
        content.add_script(WebKit2.UserScript.new(script, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                                  WebKit2.UserScriptInjectionTime.START, None, None))
        self.view = WebKit2.WebView(web_context=context, user_content_manager=content)
        self.window = Gtk.OffscreenWindow()
        self.window.set_default_size(width, height)
        self.window.add(self.view)
        self.window.show_all()

    def serve(self, request):
        name = request.get_path().lstrip("/") or "index.html"
        file = (self.dist / name).resolve()
        if ".." in name.split("/") or not file.is_file():
            request.finish_error(GLib.Error.new_literal(Gio.io_error_quark(), "not found", Gio.IOErrorEnum.NOT_FOUND))
            return
        body = file.read_bytes()
        kind = mimetypes.guess_type(file.name)[0] or "application/octet-stream"
        response = WebKit2.URISchemeResponse.new(Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(body)), len(body))
        headers = Soup.MessageHeaders.new(Soup.MessageHeadersType.RESPONSE)
        # With headers set, the separate content type is not sent: it must be among them, or nosniff drops
        # the script and the style sheet without a word.
        headers.append("Content-Type", kind)
        headers.append("Content-Security-Policy", CSP)
        headers.append("X-Content-Type-Options", "nosniff")
        response.set_http_headers(headers)
        response.set_content_type(kind)
        request.finish_with_response(response)

    def load(self, query=""):
        loop = GLib.MainLoop()
        failure = []

        def changed(view, event):
            if event == WebKit2.LoadEvent.FINISHED:
                loop.quit()

        def failed(view, event, uri, error):
            failure.append(f"{uri}: {error.message}")

        handlers = [self.view.connect("load-changed", changed), self.view.connect("load-failed", failed)]
        self.view.load_uri(f"app://localhost/index.html{query}")
        GLib.timeout_add_seconds(LIMIT_S, loop.quit)
        loop.run()
        for handler in handlers:
            self.view.disconnect(handler)
        assert not failure, failure
        self.wait_for("document.getElementById('app')?.childElementCount > 0")

    def run(self, body):
        """Runs an async function body in the page and returns its JSON-able result."""
        result = {}
        loop = GLib.MainLoop()

        def done(view, task):
            try:
                value = view.call_async_javascript_function_finish(task)
                result["value"] = json.loads(value.to_json(0) or "null")
            except GLib.Error as error:
                result["error"] = error.message
            loop.quit()

        self.view.call_async_javascript_function(body, -1, None, None, None, None, done)
        GLib.timeout_add_seconds(LIMIT_S, loop.quit)
        loop.run()
        if "error" in result:
            raise AssertionError(f"script failed: {result['error']}\n{body}")
        if "value" not in result:
            raise AssertionError(f"script did not finish in {LIMIT_S} s:\n{body}")
        return result["value"]

    def wait_for(self, condition):
        self.run(f"""
            const deadline = Date.now() + {LIMIT_S * 1000 - 1000};
            while (!({condition})) {{
              if (Date.now() > deadline) throw new Error("no: " + {json.dumps(condition)});
              await new Promise((resolve) => (window.fakeClock?.real.setTimeout ?? setTimeout)(resolve, 20));
            }}
            return true;""")

    def emit(self, event, payload):
        self.run(f"window.fakeBridge.emit({json.dumps(event)}, {json.dumps(payload)}); return true;")

    def on_screen(self, request):
        """The back end's word that `request` (its request_id and name) is on screen, in the first turn."""
        self.run(f"window.fakeBridge.onScreen({json.dumps(request)}); return true;")

    def shows(self, text):
        self.wait_for(f"document.body.innerText.includes({json.dumps(text)})")

    def text_order(self, **where):
        return self.run(f"{TEXT_ORDER}\nreturn textOrder({json.dumps(where)});")

    def allow_control(self):
        """Clicks "Allow control" once the request on screen takes answers."""
        self.wait_for("document.querySelector('.dialog-buttons:not(.arming) .primary') !== null")
        self.run("document.querySelector('.dialog .primary').click(); return true;")

    def text_box(self, **where):
        return self.run(f"{TEXT_BOX}\nreturn textBox({json.dumps(where)});")

    def add_style(self, css):
        self.run(f"document.head.append(Object.assign(document.createElement('style'), {{ textContent: {json.dumps(css)} }}));"
                 " return true;")

    def problems(self):
        return self.run("return [...window.pageErrors, ...window.fakeBridge.violations];")

    def screenshot(self, name):
        shots = os.environ.get("DOVRA_UI_SHOTS")
        if not shots:
            return
        pathlib.Path(shots).mkdir(parents=True, exist_ok=True)
        loop = GLib.MainLoop()

        def done(view, task):
            view.get_snapshot_finish(task).write_to_png(os.path.join(shots, f"webkit-{name}.png"))
            loop.quit()

        self.view.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None, done)
        loop.run()

    def resize(self, width, height):
        # An offscreen window takes its default size as the size it asks for.
        self.window.set_default_size(width, height)
        self.window.resize(width, height)

    def close(self):
        self.window.destroy()


def check_main_view(dist):
    page = Page(dist, {"app_version": "1.1.2", "host_start": HOST}, 440, 660)
    page.load()
    page.shows("Ready for a connection")
    # The copy goes through the engine's own clipboard, which only a secure page may use: the ID must arrive
    # there as one run of digits.
    page.run("document.querySelector('.secret').click(); return true;")
    page.wait_for("document.querySelector('.copied') !== null")
    copied = page.run("return await navigator.clipboard.readText();")
    assert copied == HOST["id"].replace(" ", ""), f"the clipboard holds {copied!r}"
    # The buttons as the dialog is put in the page, before any frame is drawn: none may take an answer yet.
    page.run("""
        window.buttonsOnArrival = null;
        new MutationObserver(() => {
          const buttons = document.querySelectorAll(".dialog-buttons button");
          if (buttons.length && window.buttonsOnArrival === null)
            window.buttonsOnArrival = [...buttons].map((button) => button.disabled);
        }).observe(document.body, { childList: true, subtree: true });
        return true;""")
    page.on_screen({"request_id": "cmVxdWVzdC0x", "name": "Alex Morgan"})
    page.shows("Alex Morgan wants to connect to this PC")
    arrival = page.run("return window.buttonsOnArrival;")
    assert arrival == [True, True, True], f"the buttons took answers as the request came: {arrival}"
    focus = page.run("return document.activeElement.getAttribute('role');")
    assert focus == "alertdialog", f"the dialog does not hold the focus: {focus}"
    page.wait_for("document.querySelector('.dialog-buttons:not(.arming)') !== null")
    page.screenshot("consent")
    page.allow_control()
    page.wait_for("document.querySelector('.dialog') === null")
    page.emit("remote-session", {"active": True, "name": "Alex Morgan", "control": True, "reason": "", "here": False})
    page.shows("Alex Morgan is controlling this PC")
    page.emit("remote-chat", {"from": "them", "text": "Hi! I can see your screen now. Could you open the printer settings?"})
    for i in range(12):
        page.emit("remote-chat", {"from": "them", "text": f"line {i}"})
    page.emit("remote-file", {"dir": "out", "done": False, "error": "", "id": 2147483648, "name": "a.png",
                              "sent": 1, "size": 8})
    page.shows("13%")
    layout = page.run("""
        const log = document.querySelector(".chat-log");
        return {
          scrolls: document.scrollingElement.scrollHeight > innerHeight,
          logAtEnd: Math.abs(log.scrollHeight - log.scrollTop - log.clientHeight) <= 1,
          cardRadius: getComputedStyle(document.querySelector(".status-card")).borderRadius,
          // The lines keep their height and the log scrolls; none is squeezed to make room for the others.
          squeezed: [...log.children].filter((line) => line.scrollHeight > line.clientHeight).length,
        };""")
    assert layout == {"scrolls": True, "logAtEnd": True, "cardRadius": "14px", "squeezed": 0}, layout
    page.screenshot("session")
    # A narrower window wraps the lines anew and makes them taller; this engine leaves the scroll position
    # where it was, so the page itself must keep the end in view.
    page.resize(320, 660)
    page.wait_for("innerWidth === 320")
    page.wait_for("(({ scrollHeight, scrollTop, clientHeight }) => scrollHeight - scrollTop - clientHeight <= 1)"
                  "(document.querySelector('.chat-log'))")
    problems = page.problems()
    page.close()
    return problems


def check_session_bar(dist):
    name = "Alexandra Konstantinopoulou-Vasilakopoulou from the regional support desk"
    page = Page(dist, {"session_info": {"name": name, "control": True}}, 460, 46)
    page.load("?sessionbar=1")
    page.shows("is controlling this PC")
    layout = page.run("""
        const name = document.querySelector(".bar-name");
        const words = document.querySelector(".bar-words");
        return {
          cut: name.scrollWidth > name.clientWidth,
          statusWhole: words.scrollWidth <= words.clientWidth
            && words.getBoundingClientRect().right <= document.querySelector(".bar-text").getBoundingClientRect().right,
          scrolls: document.scrollingElement.scrollHeight > innerHeight || document.scrollingElement.scrollWidth > innerWidth,
          background: getComputedStyle(document.body).backgroundColor,
        };""")
    assert layout == {"cut": True, "statusWhole": True, "scrolls": False, "background": "rgb(58, 13, 22)"}, layout
    page.screenshot("sessionbar")
    problems = page.problems()
    page.close()
    return problems


def check_text_from_the_other_side(dist):
    """Each text in the dialog, the status card, a chat line, a received file's name and the session bar."""
    problems = []
    wrong = {}
    for index, case in enumerate(PEER_TEXTS):
        text = case["text"]
        shown = {}
        page = Page(dist, {"app_version": "1.1.2", "host_start": HOST}, 440, 660)
        page.load()
        page.shows("Ready for a connection")
        page.on_screen({"request_id": "cGVlci0x", "name": text})
        page.wait_for("document.querySelector('.dialog-buttons:not(.arming)') !== null")
        shown["dialog"] = page.text_order(selector=".dialog h2", peer=text)
        page.screenshot(f"consent-peer-text-{index}")
        page.allow_control()
        page.emit("remote-session", {"active": True, "name": text, "control": True, "reason": "", "here": False})
        page.emit("remote-chat", {"from": "them", "text": text})
        page.emit("remote-file", {"dir": "in", "done": True, "name": f"{text}.txt", "path": "/home/sam/Downloads/a.txt"})
        page.wait_for("document.querySelector('.file') !== null")
        shown["card"] = page.text_order(selector=".status-title", peer=text)
        shown["chat"] = page.text_order(selector=".bubble.them", peer=text)
        shown["file"] = page.text_order(selector=".file", peer=f"{text}.txt")
        problems += page.problems()
        page.close()
        bar = Page(dist, {"session_info": {"name": text, "control": True}}, 460, 46)
        bar.load("?sessionbar=1")
        bar.wait_for("document.querySelector('.bar-name') !== null")
        shown["bar"] = bar.text_order(selector=".bar-text", peer=text)
        tooltip = bar.run("return document.querySelector('.bar-text').title;")
        shown["tooltip"] = bar.text_order(plain=tooltip, peer=text)
        problems += bar.problems()
        bar.close()
        as_sent = {"words": "in reading order", "apart": True, "starts": case["starts"]}
        off = {place: seen for place, seen in shown.items() if seen != as_sent}
        if off:
            wrong[case["case"]] = off
    assert wrong == {}, json.dumps(wrong, indent=1)
    return problems


def check_text_inside_its_box(dist):
    """A letter under a long stack of marks is painted inside the box that shows it; a name's own marks are
    whole. This engine may draw a run of marks one over another rather than up the page, so whether a stack
    was cut is its own affair."""
    stacked = [(case["case"], "".join(piece if isinstance(piece, str) else piece[0] * piece[1] for piece in case["pieces"]),
                {"inside": True}) for case in HOSTILE["stacks"]]
    marked = [(case["case"], case["text"], {"inside": True, "cut": False}) for case in HOSTILE["marked"]]
    problems = []
    wrong = {}
    for index, (label, text, expected) in enumerate(stacked + marked):
        shown = {}
        page = Page(dist, {"app_version": "1.1.2", "host_start": HOST}, 440, 660)
        page.load()
        page.add_style(STACKING_FONT)
        page.shows("Ready for a connection")
        page.on_screen({"request_id": "dGFsbC0x", "name": text})
        page.wait_for("document.querySelector('.dialog h2') !== null")
        shown["dialog"] = page.text_box(selector=".dialog h2", text=text)
        page.allow_control()
        page.emit("remote-session", {"active": True, "name": text, "control": True, "reason": "", "here": False})
        for line in ["Hello there", text, "after"]:
            page.emit("remote-chat", {"from": "them", "text": line})
        for name in [f"{text}.txt", "other.txt"]:
            page.emit("remote-file", {"dir": "in", "done": True, "name": name, "path": f"/home/sam/Downloads/{name}"})
        page.wait_for("document.querySelectorAll('.file').length === 2")
        shown["card"] = page.text_box(selector=".status-title", text=text)
        shown["chat"] = page.text_box(selector=".bubble", text=text)
        shown["file"] = page.text_box(selector=".file-name", text=f"{text}.txt")
        page.screenshot(f"session-marks-{index}")
        problems += page.problems()
        page.close()
        bar = Page(dist, {"session_info": {"name": text, "control": True}}, 460, 46)
        bar.load("?sessionbar=1")
        bar.add_style(STACKING_FONT)
        bar.wait_for("document.querySelector('.bar-name') !== null")
        shown["bar"] = bar.text_box(selector=".bar-text", text=text)
        problems += bar.problems()
        bar.close()
        off = {place: seen for place, seen in shown.items() if {key: seen.get(key) for key in expected} != expected}
        if off:
            wrong[label] = off
    assert wrong == {}, json.dumps(wrong, indent=1)
    return problems


# A sender offering again faster than the consent dialog's wait, on the page's clock: as in Chromium, the back
# end says each newer offer of the request on screen in the same turn, which keeps its wait. Rows: how often
# it offers again, in ms, and whether its request first waits two seconds behind another.
OFFERS_AGAIN = [(500, False), (900, False), (500, True), (900, True)]
OFFERS_AGAIN_PAGE = """
const alex = { request_id: "YWxleC0x", name: "Alex Morgan" };
const sam = { request_id: "c2FtLTE", name: "Sam Lee" };
const lee = { request_id: "bGVlLTE", name: "Lee Park" };
const onScreen = (request, turn, leftMs) => window.fakeBridge.onScreen(request, turn, leftMs);
const title = () => document.querySelector(".dialog h2")?.textContent ?? "no dialog";
const answers = () => window.fakeBridge.calls.filter((call) => call.command === "answer").map((call) => call.args);
const click = (selector) => document.querySelector(`.dialog ${selector}`).click();
// How long the buttons wait, as the dialog on screen hands it to its waiting bar.
const arming = () => parseInt(document.querySelector(".dialog-buttons").style.getPropertyValue("--arming"), 10);
async function armed() {
  const limit = 2 * arming();
  for (let waited = 0; !document.querySelector(".dialog-buttons:not(.arming)"); waited += 100) {
    if (waited >= limit) throw new Error(`the buttons took no answer ${waited} ms after the request came`);
    await fakeClock.runFor(100);
  }
}
// Alex's request, offered again every `every` ms once on screen, brought there; the page's time of its first
// offer and its turn.
async function alexOnScreen() {
  if (behind) {
    onScreen(sam, 1);
    await fakeClock.runFor(0);
    await armed();
  }
  const first = performance.now();
  const turn = behind ? 2 : 1;
  if (behind) {
    await fakeClock.runFor(2000);
    click(".decline");
  }
  const left = () => first + 110000 - performance.now();
  onScreen(alex, turn, left());
  window.offeredAgain = 0;
  const timer = setInterval(() => {
    if (left() <= 0) return clearInterval(timer);
    window.offeredAgain++;
    onScreen(alex, turn, left());
  }, every);
  await fakeClock.runFor(0);
  if (title() !== "Alex Morgan wants to connect to this PC") throw new Error(`on screen: ${title()}`);
  return { first, turn };
}
async function decline() {
  await alexOnScreen();
  const shown = performance.now();
  const offered = window.offeredAgain;
  const wait = arming();
  let after = null;
  for (let tries = 0; after === null; tries++) {
    if (performance.now() - shown > 2 * wait) throw new Error(`${tries} tries, none answered`);
    click(".decline");
    if (answers().length > (behind ? 1 : 0)) after = performance.now() - shown;
    else await fakeClock.runFor(50);
  }
  return { answers: answers(), offeredMeanwhile: window.offeredAgain > offered, answeredInTime: after >= wait && after <= 1200 };
}
async function leave() {
  const { first, turn } = await alexOnScreen();
  setTimeout(() => onScreen(lee, turn + 1, 40000), first + 110000 - performance.now());
  const earlier = answers().length;
  await fakeClock.runFor(first + 110000 - 1 - performance.now());
  const seen = { before: title() };
  await fakeClock.runFor(1);
  seen.after = title();
  click(".primary");
  await fakeClock.runFor(150);
  click(".primary");
  seen.early = answers().slice(earlier);
  await armed();
  click(".primary");
  seen.armed = answers().slice(earlier);
  return seen;
}
"""


def check_offers_again(dist):
    problems = []
    wrong = {}
    alex_declined = {"requestId": "YWxleC0x", "decision": "decline"}
    sam_declined = {"requestId": "c2FtLTE", "decision": "decline"}
    expected = {
        "decline": {"offeredMeanwhile": True, "answeredInTime": True},
        "leave": {"before": "Alex Morgan wants to connect to this PC", "after": "Lee Park wants to connect to this PC",
                  "early": [], "armed": [{"requestId": "bGVlLTE", "decision": "control"}]},
    }
    for every, behind in OFFERS_AGAIN:
        for phase, want in expected.items():
            if phase == "decline":
                want = {**want, "answers": ([sam_declined] if behind else []) + [alex_declined]}
            page = Page(dist, {"app_version": "1.1.2", "host_start": HOST}, 440, 660)
            page.load()
            page.shows("Ready for a connection")
            page.run(f"{FAKE_CLOCK}\ninstallFakeClock(); return true;")
            seen = page.run(f"const every = {every}, behind = {json.dumps(behind)};\n{OFFERS_AGAIN_PAGE}\n"
                            f"try {{ return await {phase}(); }} catch (error) {{ return {{ error: error.message }}; }}")
            if seen != want:
                wrong[f"every {every} ms, behind another {behind}: {phase}"] = seen
            problems += page.problems()
            page.close()
    assert wrong == {}, json.dumps(wrong, indent=1)
    return problems


def check_announcements(dist):
    """The request the back end last announced is on screen, however late each announcement arrives, on a
    clock the test moves: each row and delay pattern, one page load each. A reload would take the player and
    the page's clock with it: the rows that reload play in Vitest."""
    problems = []
    wrong = {}
    page = Page(dist, {"app_version": "1.1.2", "host_start": HOST}, 440, 660)
    for row in REQUEST_LINE["rows"]:
        if "reload" in row:
            continue
        for delays in REQUEST_LINE["delays"]:
            page.load()
            page.shows("Ready for a connection")
            page.run(f"{FAKE_CLOCK}\ninstallFakeClock(); return true;")
            played = json.dumps({"row": row, "delays": delays, "watchMs": REQUEST_LINE["watchMs"]})
            seen = page.run(f"{PLAY_ANNOUNCEMENTS}\nreturn await playAnnouncements({played});")
            figures = ", ".join(f"{id} from {start} ms for {'the rest' if stayed is None else stayed}"
                                for id, start, stayed in seen["shown"])
            print(f"on screen, {row['case']}, delays {delays}: {figures or 'none'}")
            if seen["wrong"]:
                wrong[f"{row['case']}, delays {delays}"] = seen["wrong"]
            problems += page.problems()
    page.close()
    assert wrong == {}, "".join(f"\n{case}: {json.dumps(seen)}" for case, seen in wrong.items())
    return problems


def main():
    dist = sys.argv[1]
    try:
        passed = failed = 0
        for check in (check_main_view, check_session_bar, check_text_from_the_other_side, check_text_inside_its_box,
                      check_offers_again, check_announcements):
            try:
                problems = check(dist)
                assert problems == [], problems
                passed += 1
                print(f"ok: {check.__name__}")
            except AssertionError as error:
                failed += 1
                print(f"FAILED: {check.__name__}: {error}")
        print(f"{passed} passed, {failed} failed")
        return 1 if failed else 0
    finally:
        XVFB.terminate()
        XVFB.wait()


if __name__ == "__main__":
    sys.exit(main())
