// What the consent dialog shows while the back end announces which request is on screen, each announcement
// on its own way to the page: the checks in Vitest, Chromium and WebKitGTK share this one player and the rows
// of request-line.json.

/**
 * Runs in the page (Chromium's evaluate, WebKit's script, Vitest's happy-dom) once a clock the player moves
 * is there (`window.fakeClock.runFor`), so it may use nothing from this module's scope. Plays one row with one
 * delay pattern for `watchMs`: the i-th announcement reaches the page `delays[i % delays.length]` ms after
 * the back end made it; an answer is clicked on the page the next slot's delay before it reaches the back
 * end; a reload (only where the harness offers `window.reloadPage(reply, delayMs)`) asks anew, and the reply,
 * written then, takes the next slot's delay too. At every moment when every announcement made so far has
 * reached the page and neither an answer nor a reply is on its way, the page must show the request the back
 * end last announced. Resolves to { shown: [id, when it came on screen, how long it stayed] in ms from the
 * start, wrong: [ms, what the page showed, what the back end said] }.
 */
export async function playAnnouncements({ row, delays, watchMs }) {
  const { announced, answers = [], reload } = row;
  const start = performance.now();
  const clock = () => performance.now() - start;
  const payload = ([, seq, key, turn, left]) => ({
    seq,
    on_screen: key === null ? null : { request_id: key, name: `Person ${key}`, turn, left_ms: left },
  });
  // The way of whatever goes at `at`: the pattern's slot of the next announcement the back end makes.
  const wayAt = (at) => delays[announced.filter(([made]) => made < at).length % delays.length];
  const arrivals = announced.map((announcement, slot) => announcement[0] + delays[slot % delays.length]);
  const clicks = answers.map(([at]) => at - wayAt(at));
  const replyAt = reload === undefined ? undefined : reload + wayAt(reload);

  // The page's side: each change of the request on screen, at the moment the task that made it left the clock.
  const seen = [[0, null]];
  const onScreen = () => document.querySelector(".dialog h2")?.textContent.split(" ")[1] ?? null;
  const look = () => onScreen() !== seen.at(-1)[1] && seen.push([clock(), onScreen()]);
  const observer = new MutationObserver(look);
  observer.observe(document.body, { childList: true, subtree: true, characterData: true });

  const wrong = [];
  // Answers first: one on no way at all is clicked before the announcement it causes arrives at once.
  answers.forEach(([at, key], index) =>
    setTimeout(() => {
      const decline = document.querySelector(".dialog .decline");
      if (onScreen() !== key || !decline || decline.disabled) wrong.push([clicks[index], onScreen(), `answer ${key}`]);
      else decline.click();
    }, clicks[index] - clock()),
  );
  announced.forEach((announcement, slot) =>
    setTimeout(() => window.fakeBridge.emit("remote-request-on-screen", payload(announcement)), arrivals[slot] - clock()),
  );
  if (reload === undefined) {
    await window.fakeClock.runFor(watchMs);
  } else {
    await window.fakeClock.runFor(reload);
    const [made, seq, key, turn, left] = announced.filter(([made]) => made <= reload).at(-1) ?? [0, 0, null];
    const reply = payload([made, seq, key, turn, key === null ? null : left - (reload - made)]);
    await window.reloadPage(reply, replyAt - reload);
    await window.fakeClock.runFor(watchMs - clock());
  }
  observer.disconnect();
  look();

  // The back end's side, judged at every moment either side changes.
  const latest = (list, t) => list.filter(([at]) => at <= t).at(-1);
  const moments = new Set([...arrivals, ...clicks, ...[...announced, ...answers, ...seen].map(([at]) => at)]);
  if (reload !== undefined) moments.add(reload).add(replyAt);
  for (const t of [...moments].sort((a, b) => a - b)) {
    const settled =
      announced.every(([made], slot) => made > t || arrivals[slot] <= t) &&
      answers.every(([at], index) => t < clicks[index] || t >= at) &&
      (reload === undefined || t < reload || t >= replyAt);
    const said = latest(announced, t)?.[2] ?? null;
    const shows = latest(seen, t)[1];
    if (settled && shows !== said) wrong.push([t, shows, said]);
  }
  const shown = [];
  seen.forEach(([at, id], index) => {
    if (index > 0 && seen[index - 1][1] !== null) shown.at(-1)[2] = at - shown.at(-1)[1];
    if (id !== null) shown.push([id, at, null]);
  });
  return { shown, wrong };
}
