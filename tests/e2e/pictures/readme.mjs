// The README's picture: the library beside an open conversation, its tool call shown, in the
// window's default size and the generated home (no real user's sessions). Written to the PNG
// file that VELLUMRY_PICTURE_FILE names; scripts/readme_picture.sh runs it.
import assert from "node:assert/strict";
import { By } from "selenium-webdriver";

const WINDOW = [1180, 760];

export async function run(app) {
  const file = process.env.VELLUMRY_PICTURE_FILE;
  assert.ok(file, "VELLUMRY_PICTURE_FILE names no file to write the picture to");
  const { known, total } = app.fixture;
  await app.resize(...WINDOW);
  await app.scanAll();
  await app.navigate("Conversations");
  await app.waitForText(`${total} local conversations`);
  await app.openSession(known.title);
  await app.chooseOptions("Display fields", ["User messages", "AI replies", "Work process", "Tool results"]);
  await app.eventually(async () => (await app.driver.findElements(By.css(".session-viewer .messages > article"))).length,
    (cards) => assert.equal(cards, 4), "every message's card");
  await app.elementWithText(`Tool call · ${known.tool}`, "summary");
  await app.waitForText(known.english);
  // The tool call and its result open, as a reader opens them.
  await app.script("document.querySelectorAll('.session-viewer .tool-block').forEach((block) => { block.open = true; })");
  await app.waitFor(async () => app.script(
    `const blocks = [...document.querySelectorAll('.session-viewer .tool-block')];
     return blocks.length === 2 && blocks.every((block) => block.querySelector('pre'));`), "the tool blocks to open");
  // Nothing still moving in the picture: the cards have kept their places for two frames.
  await app.waitFor(async () => app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const places = () => [...document.querySelectorAll('.session-viewer .messages > article')]
       .map((card) => card.getBoundingClientRect().top).join();
     const before = places();
     requestAnimationFrame(() => requestAnimationFrame(() => done(places() === before)));`), "the cards to hold still");
  await app.screenshot(file);
}
