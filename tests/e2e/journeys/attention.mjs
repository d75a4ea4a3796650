// home: trouble
// What needs the user's attention reads in their terms: the processing receipt names the file an
// error is about and closes on Escape; a batch export's failures name the session by title and
// agent, in the interface language; an untitled session exports under the heading the window
// shows. And the window itself: at the minimum size the icon-only sidebar keeps names and
// tooltips, and toggling a favourite never moves the conversation.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { By, Key } from "selenium-webdriver";
import { answerFileDialog, answerNextFolderChoice } from "../lib/dialogs.mjs";

// The library's viewer column (the search view keeps its own, hidden, in a split view of its class).
const VIEWER = '.content-grid:not(.search-split-view) > .viewer-column';

async function exportErrors(app) {
  return app.script(`return [...document.querySelectorAll('.export-errors p')].map((item) =>
    [...item.children].map((part) => part.textContent.trim()))`);
}

export async function run(app) {
  const { known } = app.fixture;
  await app.scanAll();

  // The receipt of the scan: the unreadable file is named; Escape closes it.
  await app.click("Processing receipt");
  await app.eventually(() => app.script(`return [...document.querySelectorAll('.receipt-errors .receipt-error-row')].map((item) => ({
      text: item.querySelector('strong')?.textContent ?? '', place: item.querySelector('.receipt-error-place')?.textContent ?? ''}))`),
  (items) => {
    const broken = items.find((item) => item.place.includes(known.broken_file));
    assert.ok(broken, `an error names ${known.broken_file}: ${JSON.stringify(items)}`);
    assert.equal(broken.text, "A source file contains invalid JSON.");
  }, "the receipt's errors");
  await app.driver.actions().sendKeys(Key.ESCAPE).perform();
  await app.waitFor(async () => (await app.script("return document.querySelectorAll('.receipt-panel').length")) === 0,
    "Escape to close the receipt");

  // A batch export of everything: the conversation without a transcript and the unreadable file
  // cannot be written.
  const folder = path.join(app.workDir, "batch");
  fs.mkdirSync(folder);
  await app.navigate("Export");
  await app.click("Preview export");
  await app.waitForText("Export preview", "the preview");
  await answerNextFolderChoice(app, folder, () => app.click("Choose folder and start"));
  await app.waitForText("Partially complete", "the batch export to finish");
  await (await app.css(".export-errors summary")).click();
  await app.eventually(() => exportErrors(app), (errors) => assert.deepEqual([...errors].sort(), [
    [`${known.orphan_title} · Antigravity`, "This Antigravity conversation has no readable transcript yet."],
    ["Untitled conversation · Claude Code", "A source file contains invalid JSON."],
  ]), "the export's failures");

  // An untitled session: the window and its export say "Untitled conversation".
  await app.navigate("Conversations");
  await app.chooseOptions("Filter by directory", [known.untitled_cwd]);
  await app.openSession("Untitled conversation");
  const exported = path.join(app.workDir, "untitled.md");
  await app.click("Export conversation");
  await answerFileDialog(app, exported);
  await app.waitFor(async () => fs.existsSync(exported) && fs.statSync(exported).size > 0, "the export to be written");
  assert.equal(fs.readFileSync(exported, "utf8").split("\n")[0], "# Untitled conversation");

  // Toggling the favourite keeps the conversation where it is, at each width.
  for (const [width, height] of [[1180, 760], [840, 560]]) {
    await app.resize(width, height);
    const top = () => app.script(`return document.querySelector(${JSON.stringify(VIEWER)} + ' .message-card').getBoundingClientRect().top`);
    const before = await top();
    await app.click("Add to favorites");
    await app.elementWithText("Remove from favorites", "button");
    assert.equal(await top(), before, `${width}x${height}: the conversation stays put when it becomes a favourite`);
    await app.click("Remove from favorites");
    await app.elementWithText("Add to favorites", "button");
    assert.equal(await top(), before, `${width}x${height}: and when it stops being one`);
  }

  // At the minimum size the sidebar shows icons only; each keeps its name and a tooltip.
  const entries = await app.driver.findElements(By.css(".sidebar > nav > .nav-item, .sidebar > .nav-item"));
  assert.ok(entries.length >= 5);
  for (const entry of entries) {
    const label = await app.script("return getComputedStyle(arguments[0].querySelector('.nav-item-label')).display", entry);
    assert.equal(label, "none", "the label is hidden at this size");
    const name = await entry.getAccessibleName();
    assert.ok(name.trim() !== "", "the entry has an accessible name");
    assert.equal(await entry.getAttribute("title"), name, `the entry ${name} has a tooltip`);
  }

  // The export failures read in the language chosen after they were listed.
  await app.resize(1180, 760);
  await app.navigate("Settings");
  await app.select("#language-select", "zh-CN");
  await app.navigate("导出");
  await app.eventually(() => exportErrors(app), (errors) => assert.deepEqual([...errors].sort(), [
    [`${known.orphan_title} · Antigravity`, "这个 Antigravity 对话还没有可读取的记录。"],
    ["未命名对话 · Claude Code", "来源文件中有无效的 JSON。"],
  ]), "the export's failures in Chinese");
}
