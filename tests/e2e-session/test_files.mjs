// Files both ways between the viewer page and the headless host, written into a Downloads folder inside
// the test's own folder (a private HOME whose folder settings name it): contents, names from the other
// side that try to leave the folder, refusals, damaged pieces, cancels either way, the session's end in
// the middle of a file, a view-only session, and the 4 GiB limit on sparse files nobody reads through.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { connectAndAnswer, kEventLimitMs, pageOf, pollUntil, startStage } from "./stage.mjs";

const kGiB4 = 4294967296;
const kViewOnlyText = "view only: the person at this computer did not allow control";

function makeFolders() {
  const root = mkdtempSync(path.join(tmpdir(), "dovra-files-"));
  const home = path.join(root, "home");
  const downloads = path.join(home, "Incoming");
  const outbox = path.join(root, "outbox");
  const cache = path.join(root, "cache");
  for (const folder of [path.join(home, ".config"), downloads, outbox, cache]) mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(home, ".config", "user-dirs.dirs"), 'XDG_DOWNLOAD_DIR="$HOME/Incoming"\n');
  return { root, home, downloads, outbox, cache };
}

describe("files in a session", () => {
  let stage;
  let viewer;
  let folders;
  let sessions = 0;

  const listing = () => readdirSync(folders.downloads).sort();
  const fileEvents = () => stage.host.events.filter((e) => e.event === "remote-file").map((e) => e.payload);

  // Waits until a "remote-file" event matches; returns it.
  async function fileEvent(matches) {
    const found = await pollUntil(async () => fileEvents().find(matches), (e) => e !== undefined, kEventLimitMs);
    assert.ok(found, "no matching remote-file event");
    return found;
  }

  // Waits until the page's file `id` going `dir` ("outgoing" or "incoming") reaches one of `states`.
  async function pageFile(dir, match, states) {
    const handle = await viewer.page.waitForFunction(([d, m, s]) => {
      const file = window.dovraViewer.files()[d].find((f) => (typeof m === "number" ? f.id === m : f.name === m));
      return file && s.includes(file.state) ? file : null;
    }, [dir, match, states], { timeout: kEventLimitMs });
    return handle.jsonValue();
  }

  async function listingBecomes(expected) {
    const seen = await pollUntil(async () => listing(), (l) => JSON.stringify(l) === JSON.stringify(expected));
    assert.deepEqual(seen, expected);
  }

  async function session(decision) {
    await connectAndAnswer(stage, viewer, { name: "Files", decision });
    sessions += 1;
    await stage.host.waitEvents("remote-session", sessions, kEventLimitMs);
  }

  async function endSession() {
    await viewer.hangUp();
    sessions += 1;
    const events = await stage.host.waitEvents("remote-session", sessions, kEventLimitMs);
    assert.equal(events[sessions - 1].payload.active, false);
  }

  before(async () => {
    folders = makeFolders();
    stage = await startStage({
      hostEnv: { HOME: folders.home, XDG_CONFIG_HOME: path.join(folders.home, ".config"), XDG_CACHE_HOME: folders.cache },
    });
    viewer = pageOf(stage);
    await session("control");
  });

  after(async () => {
    await stage?.stop();
    if (folders) rmSync(folders.root, { recursive: true, force: true });
  });

  test("the viewer's files are saved whole, an empty one and one over 1 MiB", async () => {
    const big = randomBytes(1_500_000);
    for (const [name, bytes] of [["empty.txt", Buffer.alloc(0)], ["big.bin", big]]) {
      const id = await viewer.sendFile(name, bytes.toString("base64"));
      const sent = await pageFile("outgoing", id, ["saved", "cancelled"]);
      assert.equal(sent.state, "saved", sent.reason);
      assert.equal(sent.savedName, name);
      const saved = await fileEvent((e) => e.dir === "in" && e.name === name);
      assert.deepEqual(saved, { dir: "in", done: true, name, path: path.join(folders.downloads, name) });
      assert.ok(readFileSync(path.join(folders.downloads, name)).equals(bytes), name);
    }
  });

  test("names from the other side stay inside the Downloads folder", async () => {
    writeFileSync(path.join(folders.downloads, "taken.txt"), "was here first");
    const before = listing();
    const cases = [
      ["../x", "x"], ["/etc/x", "x (2)"], ["a:b", "ab"], ["..", "file"], ["....", "file (2)"],
      ["taken.txt", "taken (2).txt"],
    ];
    for (const [sentName, savedName] of cases) {
      const id = await viewer.sendFile(sentName, Buffer.from(sentName).toString("base64"));
      const sent = await pageFile("outgoing", id, ["saved", "cancelled"]);
      assert.equal(sent.savedName, savedName, sentName);
      assert.equal(readFileSync(path.join(folders.downloads, savedName), "utf8"), sentName);
    }
    assert.deepEqual(listing(), [...before, ...cases.map(([, saved]) => saved)].sort());
    assert.equal(readFileSync(path.join(folders.downloads, "taken.txt"), "utf8"), "was here first");
    // Nothing anywhere else in the test's folder.
    assert.deepEqual(readdirSync(folders.root).sort(), ["cache", "home", "outbox"]);
    assert.deepEqual(readdirSync(folders.home).sort(), [".config", "Incoming"]);
  });

  test("the host's files reach the viewer whole, and each ends with a final report", async () => {
    const big = randomBytes(1_300_000);
    writeFileSync(path.join(folders.outbox, "nothing.txt"), "");
    writeFileSync(path.join(folders.outbox, "photo.raw"), big);
    await stage.host.command("session_send_files",
      { paths: [path.join(folders.outbox, "nothing.txt"), path.join(folders.outbox, "photo.raw")] });
    for (const [name, bytes] of [["nothing.txt", Buffer.alloc(0)], ["photo.raw", big]]) {
      const received = await pageFile("incoming", name, ["done", "cancelled"]);
      assert.equal(received.state, "done", received.reason);
      assert.ok(received.id >= 2147483648, `id ${received.id}`);
      assert.ok(Buffer.from(await viewer.fileContents(received.id), "base64").equals(bytes), name);
      const report = await fileEvent((e) => e.dir === "out" && e.name === name && e.done);
      assert.deepEqual(report, { dir: "out", done: true, error: "", id: received.id, name, sent: bytes.length,
        size: bytes.length });
    }
  });

  test("a ninth open file and an id of the host's range are refused", async () => {
    const before = listing();
    const open = [];
    for (let i = 1; i <= 8; i++) open.push(await viewer.sendFile(`open${i}`, null, { patternSize: 10, stopAfterPieces: 0 }));
    await listingBecomes([...before, ...open.map((_, i) => `.open${i + 1}.part`)].sort());
    for (const [name, options] of [["ninth", {}], ["high", { id: 2147483648 }]]) {
      const id = await viewer.sendFile(name, Buffer.from("x").toString("base64"), options);
      const refused = await pageFile("outgoing", id, ["cancelled", "saved"]);
      assert.equal(refused.reason, "too many files at once", name);
      await fileEvent((e) => e.dir === "in" && e.name === name && e.error === "too many files at once");
    }
    for (const id of open) await viewer.cancelFile(id, "");
    await listingBecomes(before);
    await fileEvent((e) => e.name === "open8" && e.error === "stopped by the sender");
  });

  test("a damaged piece fails the file on both sides and leaves nothing", async () => {
    const before = listing();
    const id = await viewer.sendFile("damaged.bin", null, { patternSize: 100_000, damagedPiece: 1 });
    const failed = await pageFile("outgoing", id, ["cancelled", "saved"]);
    assert.equal(failed.reason, "a damaged piece");
    await fileEvent((e) => e.name === "damaged.bin" && e.error === "a damaged piece");
    await listingBecomes(before);
  });

  test("either side cancels a file under way", async () => {
    const before = listing();
    const id = await viewer.sendFile("halfway.bin", null, { patternSize: 200_000, stopAfterPieces: 2 });
    await listingBecomes([...before, ".halfway.bin.part"].sort());
    await viewer.cancelFile(id, "");
    await fileEvent((e) => e.name === "halfway.bin" && e.error === "stopped by the sender");
    await listingBecomes(before);

    // The host's sparse 4 GiB file: the viewer stops it after its first piece.
    writeFileSync(path.join(folders.outbox, "exact.img"), "");
    truncateSync(path.join(folders.outbox, "exact.img"), kGiB4);
    await viewer.cancelIncomingFiles("exact.img", 1, "not now");
    await stage.host.command("session_send_files", { paths: [path.join(folders.outbox, "exact.img")] });
    const received = await pageFile("incoming", "exact.img", ["cancelled", "done"]);
    assert.equal(received.size, kGiB4);
    const report = await fileEvent((e) => e.dir === "out" && e.name === "exact.img" && e.done);
    assert.equal(report.error, "stopped");
    assert.ok(report.sent < 64 << 20, `sent ${report.sent}`);
    await pollUntil(() => viewer.messages(), (m) => m.some((x) => x.t === "filecancel" && x.id === received.id));
    assert.ok((await viewer.messages()).some((m) => m.t === "filecancel" && m.id === received.id && m.reason === "stopped"));
  });

  test("the 4 GiB limit: exactly 4 GiB starts, one byte more is refused both ways", async () => {
    writeFileSync(path.join(folders.outbox, "over.img"), "");
    truncateSync(path.join(folders.outbox, "over.img"), kGiB4 + 1);
    await stage.host.command("session_send_files", { paths: [path.join(folders.outbox, "over.img")] });
    const report = await fileEvent((e) => e.dir === "out" && e.name === "over.img");
    assert.equal(report.done, true);
    assert.equal(report.error, "the file is larger than 4 GB");
    assert.ok(!(await viewer.files()).incoming.some((f) => f.name === "over.img"));

    const before = listing();
    const exact = await viewer.sendFile("exact4g", null, { announcedSize: kGiB4, stopAfterPieces: 0 });
    await listingBecomes([...before, ".exact4g.part"].sort());
    await viewer.cancelFile(exact, "");
    await listingBecomes(before);
    const over = await viewer.sendFile("over4g", null, { announcedSize: kGiB4 + 1, stopAfterPieces: 0 });
    const refused = await pageFile("outgoing", over, ["cancelled"]);
    assert.equal(refused.reason, "the file is larger than 4 GB");
    assert.deepEqual(listing(), before);
  });

  test("the session's end in the middle of a file deletes its partial file", async () => {
    const before = listing();
    await viewer.sendFile("unfinished.bin", null, { patternSize: 500_000, stopAfterPieces: 3 });
    await listingBecomes([...before, ".unfinished.bin.part"].sort());
    await endSession();
    await listingBecomes(before);
  });

  test("a view-only session refuses the viewer's files and creates nothing", async () => {
    await session("view");
    const before = listing();
    const id = await viewer.sendFile("unwanted.txt", Buffer.from("no").toString("base64"));
    const refused = await pageFile("outgoing", id, ["cancelled", "saved"]);
    assert.equal(refused.reason, kViewOnlyText);
    await fileEvent((e) => e.name === "unwanted.txt" && e.error === kViewOnlyText);
    assert.deepEqual(listing(), before);
    // Files still go the other way.
    writeFileSync(path.join(folders.outbox, "note.txt"), "for you");
    await stage.host.command("session_send_files", { paths: [path.join(folders.outbox, "note.txt")] });
    const received = await pageFile("incoming", "note.txt", ["done", "cancelled"]);
    assert.equal(Buffer.from(await viewer.fileContents(received.id), "base64").toString(), "for you");
    await endSession();
  });
});
