// Where a text from the other computer and the page's own words around it stand on screen, measured in the
// engine itself: the checks of its isolation in Chromium and in WebKitGTK share this one measurement.

/**
 * Runs in the page (Chromium's evaluate, WebKit's script), so it may use nothing from this module's scope.
 * Finds `peer` in the text of the element `selector` (the last one when several match), or in a plain
 * text laid out by itself when `plain` is given (an attribute's value, as a tooltip would show it).
 * Direction controls do not count when finding it, so the page may drop or add them. Answers whether the
 * words outside it stand in reading order (left to right, line by line), whether they keep clear of it on
 * the side their place in the sentence puts them, and on which side of it its first letter stands.
 */
export function textOrder({ selector, plain, peer }) {
  const controls = /[\u200e\u200f\u061c\u202a-\u202e\u2066-\u2069]/;
  let element;
  if (plain === undefined) {
    element = [...document.querySelectorAll(selector)].at(-1);
    if (!element) return { missing: selector };
  } else {
    element = document.createElement("div");
    element.style.cssText = "position: fixed; top: 0; left: 0; white-space: nowrap; font: 14px sans-serif";
    element.textContent = plain;
    document.body.append(element);
  }
  // The visible letters in logical order, each with its text node and offset.
  const letters = [];
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (let at = 0; at < node.data.length; at++) {
      if (!controls.test(node.data[at])) letters.push({ char: node.data[at], node, at });
    }
  }
  const text = letters.map((letter) => letter.char).join("");
  const wanted = [...peer].filter((char) => !controls.test(char)).join("");
  const start = text.indexOf(wanted);
  if (start < 0) {
    if (plain !== undefined) element.remove();
    return { missing: wanted, text };
  }
  const end = start + wanted.length;
  const box = (from, to) => {
    const range = document.createRange();
    range.setStart(letters[from].node, letters[from].at);
    range.setEnd(letters[to - 1].node, letters[to - 1].at + 1);
    return range.getBoundingClientRect();
  };
  const words = [];
  for (const match of text.matchAll(/\S+/g)) {
    const from = match.index;
    const to = from + match[0].length;
    if (to <= start || from >= end) words.push({ word: match[0], before: to <= start, rect: box(from, to) });
  }
  const name = box(start, end);
  const first = box(start, start + 1);
  const last = box(end - 1, end);
  if (plain !== undefined) element.remove();
  // -1, 0 or 1: whether `a` stands on a line above, on the same line as, or below `b`.
  const line = (a, b) => {
    const gap = a.top + a.height / 2 - (b.top + b.height / 2);
    return Math.abs(gap) < Math.min(a.height, b.height) / 2 ? 0 : Math.sign(gap);
  };
  const inOrder = words.every((word, i) => {
    if (i === 0) return true;
    const previous = words[i - 1].rect;
    const down = line(word.rect, previous);
    return down === 1 || (down === 0 && word.rect.left >= previous.right - 0.5);
  });
  const apart = words.every((word) => {
    const down = line(word.rect, name);
    if (word.before) return down === -1 || (down === 0 && word.rect.right <= name.left + 0.5);
    return down === 1 || (down === 0 && word.rect.left >= name.right - 0.5);
  });
  return {
    words: inOrder ? "in reading order" : words.map((word) => `${word.word}@${Math.round(word.rect.left)}`).join(" "),
    apart,
    starts: first.left + first.width / 2 > last.left + last.width / 2 ? "right" : "left",
  };
}
