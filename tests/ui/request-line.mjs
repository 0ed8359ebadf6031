// What the consent dialog shows of requests nobody answers, watched in the engine itself on the page's fake
// clock: the checks in Chromium and in WebKitGTK share this one player and the rows of request-line.json.

/**
 * Runs in the page (Chromium's evaluate, WebKit's script) once fake-clock.mjs is installed there, so it may
 * use nothing from this module's scope. Hears each offer ([at ms, request_id, waited_ms, replaces?]) at its
 * time and moves the clock `watchMs`; resolves to each request the dialog showed, as [id, when it came on
 * screen, how long it stayed] in ms from the first offer. The dialog changes only in the task of a timer
 * or an offer, so the moment its title changes is read on the clock as that task left it.
 */
export async function playOffers({ offers, watchMs }) {
  const start = performance.now();
  const shown = [];
  let onScreen = null;
  const look = () => {
    const id = document.querySelector(".dialog h2")?.textContent.split(" ")[1] ?? null;
    if (id === onScreen) return;
    const at = performance.now() - start;
    if (onScreen !== null) shown[shown.length - 1][2] = at - shown[shown.length - 1][1];
    if (id !== null) shown.push([id, at, null]);
    onScreen = id;
  };
  const observer = new MutationObserver(look);
  observer.observe(document.body, { childList: true, subtree: true, characterData: true });
  for (const [at, id, waited, replaces] of offers) {
    const request = { request_id: id, name: `Person ${id}`, waited_ms: waited, ...(replaces && { replaces }) };
    setTimeout(() => window.fakeBridge.emit("remote-request", request), at);
  }
  await window.fakeClock.runFor(watchMs);
  observer.disconnect();
  return shown;
}
