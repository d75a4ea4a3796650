// home: huge-hits
// Search hits inside twelve messages of 2 MB keep the window answering: the answer carries a
// window of each message around its match, and opening a hit shows the whole message.
import { recordBridge, recordedBridge } from "./freeze.mjs";
import { hitCount, inView, runTimedCases, search } from "../lib/cases.mjs";

// The most one page of the hits may carry: a window of each message, never its whole text.
const HIT_REPLY_BOUND = 256 * 1024;
const SEARCH_VIEWER = ".search-split-view .viewer-column";

export async function run(app) {
  const { known } = app.fixture;
  await app.scanAll();
  await app.navigate("Search");
  await runTimedCases(app, [
    {
      name: `search ${known.huge_hits} hits in messages of ${known.huge_hit_bytes / 1e6} MB`,
      async run(check) {
        await recordBridge(app);
        await search(app, known.huge_hit_term);
        await app.waitFor(async () => (await app.script(hitCount)) === known.huge_hits, "the hits", 120_000);
        const replies = (await recordedBridge(app)).filter((call) => call.command === "search_sessions");
        const largest = Math.max(...replies.map((call) => call.replyLength ?? 0));
        console.log(`  the search answer: ${largest} characters`);
        check(largest <= HIT_REPLY_BOUND, `a search answer of ${largest} characters`);
        const marked = await app.script("return document.querySelector('.session-list .search-answer mark')?.textContent ?? null");
        check(marked === known.huge_hit_term, `the card marks the term: ${marked}`);
      },
    },
    {
      name: "open a hit",
      async run(check) {
        await (await app.css(".session-list .session-row-main")).click();
        const card = `document.querySelector('${SEARCH_VIEWER} .message-card.highlighted')`;
        await app.waitFor(async () => app.script(inView(SEARCH_VIEWER, card)), "the opened hit in view")
          .catch((error) => check(false, error.message));
      },
    },
  ]);
}
