// home: many-messages
// A session of 10,000 short messages keeps the window answering: only the cards near the visible
// area are in the page, while scrolling to its end, leaving it, jumping to a search hit far down,
// following that message's footnote and exporting it all still work.
import fs from "node:fs";
import path from "node:path";
import { answerFileDialog } from "../lib/dialogs.mjs";
import { hitCount, inView, runTimedCases, search } from "../lib/cases.mjs";

// The cards the session may hold in the page at once: the visible ones and a few around.
const MOUNTED_CARDS_BOUND = 200;
const LIBRARY_VIEWER = '.viewer-column[aria-label="Conversation viewer"]';
const SEARCH_VIEWER = ".search-split-view .viewer-column";
const mountedCards = (column) => `return document.querySelector('${column}').querySelectorAll('.message-card').length`;
const highlighted = `document.querySelector('${SEARCH_VIEWER} .message-card.highlighted')`;
// How far the hit's card may stray from where it first held still: rounding of its place.
const CARD_STILL_PX = 1;
// Holds back, from now until window.__holdWindows is false, the answer to every request for a
// window of messages but the one holding the text arguments[0]; window.__heldWindows lets them go.
const HOLD_WINDOWS = `
  const prototype = Object.getPrototypeOf(window.__VELLUMRY_BRIDGE__);
  window.__holdWindows = true;
  window.__heldWindows = [];
  window.__holdFor = arguments[0];
  if (!prototype.__holding) {
    const post = prototype.postMessage;
    prototype.__holding = true;
    prototype.postMessage = function (message) {
      const reply = post.call(this, message);
      if (message?.command !== "get_session_messages") return reply;
      // The shell's answer may come as a rejection that carries the reply's text.
      const pass = (text) => !window.__holdWindows || String(text instanceof Error ? text.message : text).includes(window.__holdFor);
      return reply.then(
        (text) => pass(text) ? text : new Promise((resolve) => window.__heldWindows.push(() => resolve(text))),
        (failure) => pass(failure) ? Promise.reject(failure)
          : new Promise((resolve, reject) => window.__heldWindows.push(() => reject(failure))));
    };
  }`;
// Follows, at every frame from now on, how far the card arguments[0] strays from where it stands
// now in the column arguments[1], in window.__cardTrack.
const TRACK_CARD = `
  const [card, column] = [arguments[0], document.querySelector(arguments[1])];
  const place = () => card.getBoundingClientRect().top - column.getBoundingClientRect().top;
  const track = { start: place(), furthest: 0, frames: 0, on: true };
  window.__cardTrack = track;
  const look = () => {
    if (!track.on) return;
    track.furthest = Math.max(track.furthest, Math.abs(place() - track.start));
    track.frames += 1;
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);`;

export async function run(app) {
  const { known } = app.fixture;
  const out = path.join(app.workDir, "exports");
  fs.mkdirSync(out);
  await app.scanAll();
  await app.navigate("Conversations");
  await app.chooseOptions("Filter by directory", ["/home/dev/projects/many"]);
  await runTimedCases(app, [
    {
      name: `open a session of ${known.many_messages} messages`,
      async run(check) {
        await app.openSession(known.many_title);
        await app.waitFor(async () => (await app.script(mountedCards(LIBRARY_VIEWER))) > 0, "the first cards");
        const mounted = await app.script(mountedCards(LIBRARY_VIEWER));
        console.log(`  ${mounted} cards in the page`);
        check(mounted <= MOUNTED_CARDS_BOUND, `${mounted} cards in the page at once`);
      },
    },
    {
      name: "scroll to its last message",
      async run(check) {
        const last = `Short message ${known.many_messages - 1} about the tide table.`;
        // Down to the end as dragging the scroll bar would, a step each time the page answers.
        await app.waitFor(async () => app.script(`
          const column = document.querySelector('${LIBRARY_VIEWER}');
          if (column.textContent.includes(arguments[0])) return true;
          column.scrollTop = column.scrollHeight;
          return false;`, last), "the last message", 120_000).catch((error) => check(false, error.message));
        const mounted = await app.script(mountedCards(LIBRARY_VIEWER));
        check(mounted <= MOUNTED_CARDS_BOUND, `${mounted} cards in the page at the end`);
      },
    },
    {
      name: "leave it for a short session",
      async run() {
        await app.openSession(known.many_neighbour_title);
      },
    },
    {
      name: "jump to a search hit far down the session and follow its footnote",
      async run(check) {
        await app.navigate("Search");
        await search(app, known.deep_term);
        await app.waitFor(async () => (await app.script(hitCount)) === 1, "the deep hit");
        // The cards around the hit come after it, whatever the machine's speed: their windows
        // are held until the hit's card has held still.
        await app.script(HOLD_WINDOWS, known.deep_term);
        await (await app.css(".session-list .session-row-main")).click();
        await app.waitFor(async () => app.script(inView(SEARCH_VIEWER, highlighted)), "the hit's card in view", 60_000)
          .catch((error) => check(false, error.message));
        // The card holds still where the jump put it while the cards around it arrive and are
        // measured: where it first held still for some frames, it stands once they all have.
        const card = await app.script(`return ${highlighted}`);
        await app.settled(card, "the hit's card");
        await app.script(TRACK_CARD, card, SEARCH_VIEWER);
        const held = await app.script("window.__holdWindows = false; const held = window.__heldWindows.splice(0); held.forEach((go) => go()); return held.length");
        await app.waitFor(async () => (await app.script(`return document.querySelector('${SEARCH_VIEWER}')
          .querySelectorAll('.message-arriving').length`)) === 0, "the cards around the hit to arrive");
        await app.settled(card, "the hit's card");
        const track = await app.script("window.__cardTrack.on = false; return window.__cardTrack");
        console.log(`  the hit's card moved at most ${track.furthest}px over ${track.frames} frames after it held still, ` +
          `${held} windows around it held back until then`);
        check(held > 0, "windows of the cards around the hit came after it");
        check(track.furthest <= CARD_STILL_PX, `the hit's card moved ${track.furthest}px while its neighbours arrived`);
        const link = await app.script(`return ${highlighted}?.querySelector('a[data-footnote-ref]') ?? null`);
        check(link, "the hit's card shows its footnote reference");
        if (!link) return;
        await app.clickSettled(link, "the hit's footnote reference");
        await app.waitFor(async () => app.script(inView(SEARCH_VIEWER, `${highlighted}?.querySelector('section[data-footnotes] li')`)),
          "the footnote in view").catch((error) => check(false, error.message));
      },
    },
    {
      name: "export the message far down",
      async run(check) {
        const file = path.join(out, "deep.md");
        const button = await app.script(`return [...(${highlighted}?.querySelectorAll('.message-export-actions button') ?? [])]
          .find((b) => b.textContent === 'Export message') ?? null`);
        check(button, "the hit's card offers its export");
        if (!button) return;
        // Its label turns to "Exporting…" and it is disabled once the click has started the save.
        await app.clickSettled(button, "the hit's export button");
        await app.waitFor(async () => app.script("return arguments[0].textContent !== 'Export message'", button),
          "the hit's export to start");
        await answerFileDialog(app, file);
        await app.waitFor(async () => fs.existsSync(file) && fs.readFileSync(file, "utf8").includes(known.deep_term),
          "the exported message").catch((error) => check(false, error.message));
      },
    },
  ]);
}
