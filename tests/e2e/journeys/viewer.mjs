// Open a session: its title, message count, a tool call and an evidence line; the library's
// source and directory filters narrow the list.
import assert from "node:assert/strict";
import { By } from "selenium-webdriver";

export async function run(app) {
  const { known, counts, total } = app.fixture;
  await app.scanAll();
  await app.navigate("Conversations");
  await app.waitForText(`${total} local conversations`);

  await app.chooseOptions("Filter by source", ["Codex"]);
  await app.waitForText(`${counts.codex} local conversations`, "the source filter to apply");
  await app.chooseOptions("Filter by source", []);
  await app.waitForText(`${total} local conversations`, "the source filter to clear");
  await app.chooseOptions("Filter by directory", [known.cwd]);
  await app.waitForText("2 local conversations", "the directory filter to apply");

  await app.openSession(known.title);
  const meta = await app.textOf(".viewer-meta");
  assert.match(meta, /Claude Code/);
  assert.equal(await app.script("return document.querySelector('.viewer-meta .working-directory')?.getAttribute('title')"), known.cwd);
  // User and assistant messages only by default: the request and the closing answer.
  assert.equal(await app.textOf(".viewer-meta .message-count"), "2 / 4 messages");

  await app.chooseOptions("Display fields", ["User messages", "AI replies", "Work process", "Tool results", "Original evidence"]);
  await app.waitFor(async () => (await app.textOf(".viewer-meta .message-count")) === "4 messages", "every message to show");
  const cards = await app.driver.findElements(By.css(".session-viewer .messages > article"));
  assert.equal(cards.length, 4);
  await app.elementWithText(`Tool call · ${known.tool}`, "summary");
  const evidence = await app.script(
    "return [...document.querySelectorAll('.session-viewer details.evidence code')].map((code) => code.textContent)");
  assert.equal(evidence.length, 4, "every message names its evidence");
  assert.match(evidence[0], /^JSONL line \d+ · sha256:[0-9a-f]+…$/);
  await app.waitForText(known.english);
}
