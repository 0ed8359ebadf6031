// Clipboard sync end to end: xclip stands for the other programs on the host's display, the viewer page
// for the supporter. Text and pictures cross both ways in a control session, within their limits and in
// 30,720-byte pieces; what the viewer put there is not sent back; pictures written here read back in
// every format; bitmaps copied here arrive as one opaque PNG whichever way their rows run; a view-only
// session neither watches nor takes the clipboard.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { bmp32, bmpPixels, copyHere, noisePng, pasteHere, rgbaPng } from "./clip.mjs";
import { connectAndAnswer, kEventLimitMs, pageOf, pollUntil, startStage } from "./stage.mjs";

const kPieceBytes = 30_720;
// Twice the host's look at its clipboard (700 ms) and then some: long enough for a change it should not
// send to have been sent.
const kQuietMs = 2_000;

describe("clipboard sync", () => {
  let stage;
  let viewer;
  const owners = [];

  before(async () => {
    stage = await startStage({ width: 320, height: 240 });
    viewer = pageOf(stage);
  });

  after(async () => {
    for (const owner of owners) await owner.stop();
    await stage?.stop();
  });

  const call = (fn, arg) => viewer.page.evaluate(fn, arg);
  const clipboard = () => call(() => window.dovraViewer.clipboard());
  const clipboardMessages = async () => (await viewer.messages()).filter((m) => m.t === "clipboard" || m.t === "clipimage");
  const copy = (format, bytes) => {
    const owner = copyHere(format, bytes);
    owners.push(owner);
    return owner;
  };
  // Waits until the page holds a picture other than `previous` (compared by arrival time).
  async function nextPicture(previous) {
    await viewer.page.waitForFunction((at) => {
      const picture = window.dovraViewer.pictureInfo();
      return picture !== null && picture.at !== at;
    }, previous?.at ?? -1, { timeout: kEventLimitMs });
    return (await clipboard()).picture;
  }
  async function nextText(text) {
    await viewer.page.waitForFunction((t) => window.dovraViewer.clipboard().text === t, text, { timeout: kEventLimitMs });
  }
  // Looks for `kQuietMs` for clipboard messages beyond `count`; returns how many there are then.
  const quietAfter = async (count) =>
    (await pollUntil(clipboardMessages, (m) => m.length > count, kQuietMs)).length;
  const pasted = (format, expected) => pollUntil(() => pasteHere(format), (b) => b !== null && b.equals(expected));

  test("a control session sends text copied here, up to 60,000 bytes", async () => {
    await connectAndAnswer(stage, viewer, { decision: "control" });
    const longest = "\u00e9".repeat(30_000);
    copy("UTF8_STRING", Buffer.from("copied here \u2713"));
    await nextText("copied here \u2713");
    copy("UTF8_STRING", Buffer.from(longest));
    await nextText(longest);
    // One byte more: not sent; the next copy is the next message.
    copy("UTF8_STRING", Buffer.from(longest + "a"));
    assert.equal(await quietAfter(2), 2);
    copy("UTF8_STRING", Buffer.from("after it"));
    await nextText("after it");
    const texts = (await clipboardMessages()).map((m) => m.text);
    assert.deepEqual(texts.map((t) => Buffer.byteLength(t)), [15, 60_000, 8]);
  });

  test("the viewer's text goes on the clipboard here and is not sent back", async () => {
    const before = (await clipboardMessages()).length;
    assert.ok(await viewer.send({ t: "clipboard", text: "from the viewer \u263A" }));
    const expected = Buffer.from("from the viewer \u263A");
    assert.deepEqual(await pasted("UTF8_STRING", expected), expected);
    assert.deepEqual(await pasted("text/plain;charset=utf-8", expected), expected);
    assert.equal(await quietAfter(before), before, "the host sent the viewer's own text back");
  });

  test("a picture copied here arrives in 30,720-byte pieces", async () => {
    const previous = (await clipboard()).picture;
    const png = noisePng(100, 100);
    copy("image/png", png);
    const picture = await nextPicture(previous);
    assert.ok(Buffer.from(picture.png, "base64").equals(png));
    const whole = Math.floor(png.length / kPieceBytes);
    assert.deepEqual(picture.pieces, [...Array(whole).fill(kPieceBytes), png.length - whole * kPieceBytes]);
    assert.equal(picture.text, "");
  });

  test("a picture from the viewer reads back as PNG unchanged, as BMP over white, with its text", async () => {
    // An opaque red pixel, a blue one at alpha 128 and a transparent green one.
    const png = rgbaPng(3, 1, Buffer.from([255, 0, 0, 255, 0, 0, 255, 128, 0, 255, 0, 0]));
    const big = noisePng(120, 100);
    for (const [picture, text] of [[big, ""], [png, "caption"]]) {
      const sent = await call(([p, t]) => window.dovraViewer.sendClipboardPicture(p, t), [picture.toString("base64"), text]);
      assert.equal(sent, Math.max(1, Math.ceil(picture.length / kPieceBytes)));
      assert.deepEqual(await pasted("image/png", picture), picture);
    }
    assert.deepEqual(await pasted("UTF8_STRING", Buffer.from("caption")), Buffer.from("caption"));
    const bmp = bmpPixels(pasteHere("image/bmp"));
    assert.deepEqual({ width: bmp.width, height: bmp.height, bits: bmp.bits }, { width: 3, height: 1, bits: 24 });
    assert.deepEqual(bmp.rgb, [255, 0, 0, 127, 127, 255, 255, 255, 255]);
  });

  test("a 32-bit bitmap with all-zero alpha arrives opaque, the same PNG whichever way its rows run", async () => {
    const rgba = Buffer.from([255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 255, 255, 255, 0]);
    let previous = (await clipboard()).picture;
    const pngs = [];
    for (const topDown of [false, true]) {
      copy("image/bmp", bmp32(2, 2, rgba, { topDown }));
      previous = await nextPicture(previous);
      pngs.push(previous.png);
    }
    assert.equal(pngs[0], pngs[1]);
    const pixels = await call(() => window.dovraViewer.picturePixels());
    assert.deepEqual({ width: pixels.width, height: pixels.height }, { width: 2, height: 2 });
    assert.deepEqual(pixels.rgba, [255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255]);
  });

  test("a view-only session neither sends the clipboard nor takes the viewer's", async () => {
    const ended = stage.host.events.filter((e) => e.event === "remote-session").length + 1;
    await viewer.hangUp();
    await stage.host.waitEvents("remote-session", ended, kEventLimitMs);
    await connectAndAnswer(stage, viewer, { decision: "view" });
    const kept = Buffer.from("kept here");
    copy("UTF8_STRING", kept);
    assert.ok(await viewer.send({ t: "clipboard", text: "from a view-only viewer" }));
    const single = rgbaPng(1, 1, Buffer.from([1, 2, 3, 255]));
    assert.equal(await call(([p]) => window.dovraViewer.sendClipboardPicture(p, "x"), [single.toString("base64")]), 1);
    // The session handles messages in order: once a chat line after them is reported, they were handled.
    const chats = stage.host.events.filter((e) => e.event === "remote-chat").length;
    await viewer.send({ t: "chat", text: "marker" });
    await stage.host.waitEvents("remote-chat", chats + 1, kEventLimitMs);
    assert.deepEqual(pasteHere("UTF8_STRING"), kept);
    assert.equal(await quietAfter(0), 0);
  });
});
