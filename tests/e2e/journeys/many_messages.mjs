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
        await (await app.css(".session-list .session-row-main")).click();
        await app.waitFor(async () => app.script(inView(SEARCH_VIEWER, highlighted)), "the hit's card in view", 60_000)
          .catch((error) => check(false, error.message));
        const link = await app.script(`return ${highlighted}?.querySelector('a[data-footnote-ref]') ?? null`);
        check(link, "the hit's card shows its footnote reference");
        if (!link) return;
        await app.clickSteady(link, "the hit's footnote reference");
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
        await app.clickUntil(button, "the hit's export button",
          async () => app.script("return arguments[0].textContent !== 'Export message'", button));
        await answerFileDialog(app, file);
        await app.waitFor(async () => fs.existsSync(file) && fs.readFileSync(file, "utf8").includes(known.deep_term),
          "the exported message").catch((error) => check(false, error.message));
      },
    },
  ]);
}
