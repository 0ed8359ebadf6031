// Where a text from the other computer is painted, measured in the engine itself: the checks that it keeps
// to its box in Chromium and in WebKitGTK share this one measurement.

/**
 * Runs in the page (Chromium's evaluate, WebKit's script), so it may use nothing from this module's scope.
 * Takes the last element matching `selector` whose text holds `text`, and each of its text nodes: the
 * node's letters reach as high and as low as the font draws them (a stack of marks far past its line),
 * measured on a canvas in the node's own font, and every ancestor whose overflow is not visible cuts them
 * to its padding box. Answers whether what is left stays inside the element's own box, and whether
 * anything was cut at all; both to within a pixel, since the engine rounds what it draws.
 */
export function textBox({ selector, text }) {
  const element = [...document.querySelectorAll(selector)].findLast((candidate) => candidate.textContent.includes(text));
  if (!element) return { missing: selector };
  const own = element.getBoundingClientRect();
  const context = document.createElement("canvas").getContext("2d");
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  let inside = true;
  let cut = false;
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.data.trim()) continue;
    context.font = getComputedStyle(node.parentElement).font;
    const metrics = context.measureText(node.data);
    // Everything that clips this node, from its own element out.
    let clip = { left: -Infinity, top: -Infinity, right: Infinity, bottom: Infinity };
    for (let at = node.parentElement; at; at = at.parentElement) {
      const style = getComputedStyle(at);
      if (style.overflowX === "visible" && style.overflowY === "visible") continue;
      const box = at.getBoundingClientRect();
      const left = box.left + at.clientLeft;
      const top = box.top + at.clientTop;
      clip = {
        left: Math.max(clip.left, left),
        top: Math.max(clip.top, top),
        right: Math.min(clip.right, left + at.clientWidth),
        bottom: Math.min(clip.bottom, top + at.clientHeight),
      };
    }
    const range = document.createRange();
    range.selectNodeContents(node);
    // Each line's box spans the font's height from the baseline; its letters may reach past it.
    for (const line of range.getClientRects()) {
      const baseline = line.top + metrics.fontBoundingBoxAscent;
      const ink = {
        left: line.left,
        right: line.right,
        top: baseline - metrics.actualBoundingBoxAscent,
        bottom: baseline + metrics.actualBoundingBoxDescent,
      };
      const painted = {
        left: Math.max(ink.left, clip.left),
        right: Math.min(ink.right, clip.right),
        top: Math.max(ink.top, clip.top),
        bottom: Math.min(ink.bottom, clip.bottom),
      };
      cut ||= painted.top > ink.top + 1 || painted.bottom < ink.bottom - 1;
      inside &&=
        painted.top >= own.top - 1 && painted.bottom <= own.bottom + 1 && painted.left >= own.left - 1 && painted.right <= own.right + 1;
    }
  }
  return { inside, cut };
}
