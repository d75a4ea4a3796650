// Search in English and in Chinese (a phrase and a two-character term) and read the totals.
import assert from "node:assert/strict";
import { Key } from "selenium-webdriver";

async function search(app, text) {
  const input = await app.css('input[aria-label="Search conversation history"]');
  await input.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
  await input.sendKeys(text);
  await app.waitFor(async () => (await input.getAttribute("value")) === text, `the query "${text}"`);
}

async function total(app) {
  return app.textOf(".column-heading p");
}

export async function run(app) {
  const { known } = app.fixture;
  await app.scanAll();
  await app.navigate("Search");
  for (const [query, hits] of [[known.english, known.english_hits], [known.chinese, known.chinese_hits], [known.chinese.slice(0, 2), known.two_character_hits]]) {
    await search(app, query);
    const expected = `${hits} relevant result${hits === 1 ? "" : "s"}`;
    await app.waitFor(async () => (await total(app)) === expected, `"${expected}" for ${query}`);
    await app.waitFor(async () => (await app.script("return document.querySelectorAll('.session-list .search-hit-preview').length")) === hits, `the ${hits} hits of ${query}`);
  }
  await search(app, "qqzzxxnothing");
  await app.waitForText("No relevant results");
  assert.equal(await app.script("return document.querySelectorAll('.session-list .search-hit-preview').length"), 0);
}
