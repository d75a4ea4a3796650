// What a user sees, measured in the real window at the minimum, the default and a large size: the
// viewer header keeps its meta line and buttons inside the pane, progress bars paint their bar,
// receipt values sit beside their labels, chips keep apart from their texts, search labels stay on
// one line, another library page starts at its top, the single-export feedback shows, and an
// empty Until date shows no date.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { answerFileDialog, chooseFolder } from "../lib/dialogs.mjs";

const SIZES = [
  [840, 560],
  [1180, 760],
  [1600, 1000],
];

// The border box of the first element matching `selector` (inside `within` when given).
async function box(app, selector, within = null) {
  return app.waitFor(async () => app.script(
    `const root = arguments[1] ? document.querySelector(arguments[1]) : document;
     const element = root && root.querySelector(arguments[0]);
     if (!element) return false;
     const r = element.getBoundingClientRect();
     return {left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height,
             clipped: element.scrollWidth > element.clientWidth + 1};`, selector, within), `the box of ${selector}`);
}

// Boxes of every element matching `selector`.
async function boxes(app, selector) {
  return app.script(
    `return [...document.querySelectorAll(arguments[0])].map((element) => {
       const r = element.getBoundingClientRect();
       return {left: r.left, right: r.right, top: r.top, bottom: r.bottom, height: r.height};
     });`, selector);
}

// What the window shows inside the Until field, its border and the picker button left out: how
// many colours, and whether the only one is the field's own background (no text drawn at all).
async function untilFieldPixels(app) {
  const field = await app.script(
    `const input = document.querySelector('.filter-date input');
     const r = input.getBoundingClientRect();
     return {left: r.left, top: r.top, width: r.width, height: r.height, ratio: devicePixelRatio,
             background: getComputedStyle(input).backgroundColor};`);
  const file = path.join(app.workDir, "until-field.png");
  await app.screenshot(file);
  const inset = 4;
  const scale = (value) => Math.round(value * field.ratio);
  const crop = `${scale(field.width - 2 * inset - 20)}x${scale(field.height - 2 * inset)}+${scale(field.left + inset)}+${scale(field.top + inset)}`;
  const [colours, first] = execFileSync("convert", [file, "-crop", crop, "+repage", "-format",
    "%k rgb(%[fx:int(255*p{0,0}.r+0.5)], %[fx:int(255*p{0,0}.g+0.5)], %[fx:int(255*p{0,0}.b+0.5)])", "info:"],
  { encoding: "utf8" }).trim().split(/ (.*)/);
  return { colours: Number(colours), blank: Number(colours) === 1 && first === field.background };
}

// The library's list column (the search view keeps a hidden one of its own before it).
const LIST = '.session-column[aria-label="Conversation list"]';

const inside = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5;

async function checkViewerHeader(app, size) {
  const pane = await box(app, `.viewer-column[aria-label="Conversation viewer"]`);
  const meta = await box(app, ".viewer-meta");
  const count = await box(app, ".viewer-meta .message-count");
  const directory = await box(app, ".viewer-meta .working-directory");
  assert.ok(inside(count, meta) && inside(meta, pane), `${size}: the message count lies inside the meta line and the pane`);
  assert.ok(!count.clipped && count.width > 40, `${size}: the message count is whole (${count.width}px)`);
  assert.ok(directory.width >= 48, `${size}: the directory chip shows more than its first character (${directory.width}px)`);
  for (const label of ["Export conversation", "Conversation Word", "Add to favorites"]) {
    const button = await app.elementWithText(label, "button");
    const rect = await app.script("const r = arguments[0].getBoundingClientRect(); return {left: r.left, right: r.right};", button);
    assert.ok(inside(rect, pane), `${size}: "${label}" lies inside the viewer pane`);
  }
  const title = await box(app, ".viewer-title-group h2");
  assert.ok(title.width >= 150, `${size}: the title keeps ${title.width}px`);
}

async function checkSearchLabels(app, size) {
  for (const label of await boxes(app, ".search-hit-preview .search-answer > :first-child")) {
    assert.ok(label.height < 24, `${size}: a hit label wraps (${label.height}px high)`);
  }
}

export async function run(app) {
  const { known, total } = app.fixture;
  await app.scanAll();

  // Sources: the chips keep apart from the headline and from each row's count.
  const chip = await box(app, ".unified-card-status-line .source-state");
  const headline = await box(app, ".unified-card-headline");
  assert.ok(headline.left - chip.right >= 6, `the Ready chip touches its headline (${headline.left - chip.right}px)`);
  const count = await box(app, ".source-row .source-row-count");
  const rowChip = await box(app, ".source-row .source-state");
  assert.ok(rowChip.left - count.right >= 6, `a row's count touches its chip (${rowChip.left - count.right}px)`);

  // The receipt: every value on the line of its label.
  await app.click("Processing receipt");
  await box(app, ".receipt-body dl");
  const cells = await app.eventually(() => app.script(
    `return [...document.querySelectorAll('.receipt-body dl > div')].map((cell) => {
       const term = cell.querySelector('dt').getBoundingClientRect();
       const value = cell.querySelector('dd').getBoundingClientRect();
       return [term.top, term.bottom, value.top, value.bottom];
     });`), (shown) => assert.equal(shown.length, 7), "every row of the receipt");
  for (const [termTop, termBottom, valueTop, valueBottom] of cells) {
    assert.ok(valueTop < termBottom && termTop < valueBottom, "a receipt value sits below its label");
  }
  await app.click("×");

  // The library at its smallest: an empty Until field shows no date (WebKit's placeholder is
  // today's date, which reads as a bound that is set), a chosen one does; and the empty field's
  // colour is fainter than a chosen one's.
  await app.navigate("Conversations");
  await app.resize(840, 560);
  await app.waitFor(async () => (await untilFieldPixels(app)).blank, "the empty Until field to show no date");
  const dateColour = () => app.script("return getComputedStyle(document.querySelector('.filter-date input')).color");
  const emptyColour = await dateColour();
  await app.script(
    `const input = document.querySelector('.filter-date input');
     Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '2099-12-31');
     input.dispatchEvent(new Event('input', {bubbles: true}));`);
  await app.waitFor(async () => (await dateColour()) !== emptyColour, "a chosen date to read brighter than an empty one");
  await app.waitFor(async () => (await untilFieldPixels(app)).colours > 4, "the chosen date to be drawn");
  const clearDate = `const input = document.querySelector('.filter-date input');
     Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '');
     input.dispatchEvent(new Event('input', {bubbles: true}));`;
  await app.script(clearDate);
  // On a loaded machine the page can miss the synthetic edit (the field kept 12/31/2099): while
  // the field still holds the date, the edit is made again.
  await app.waitFor(async () => {
    if ((await dateColour()) === emptyColour) return true;
    if ((await app.script("return document.querySelector('.filter-date input').value")) !== "") await app.script(clearDate);
    return false;
  }, "the date to clear");
  await app.waitFor(async () => (await untilFieldPixels(app)).blank, "the cleared Until field to show no date");

  // Another page starts at the top of the list column.
  await app.waitForText(`${total} local conversations`);
  await app.script(`document.querySelector(${JSON.stringify(LIST)}).scrollTop = 1e6`);
  await app.waitFor(async () => (await app.script(`return document.querySelector(${JSON.stringify(LIST)}).scrollTop`)) > 0,
    "the list to scroll down");
  await app.click("Next");
  await app.waitForText(`2 / ${Math.ceil(total / 30)}`, "the second page");
  await app.eventually(() => app.script(`return document.querySelector(${JSON.stringify(LIST)}).scrollTop`),
    (top) => assert.equal(top, 0), "the second page to start at its top");
  await app.click("Previous");
  await app.waitForText(`1 / ${Math.ceil(total / 30)}`, "the first page");

  // The viewer header and the search hits at each size.
  await app.openSession(known.title);
  for (const [width, height] of SIZES) {
    await app.resize(width, height);
    await checkViewerHeader(app, `${width}x${height}`);
  }
  await app.navigate("Search");
  const field = await app.css(".search-input-shell input");
  await field.sendKeys(known.english);
  await app.waitFor(async () => (await boxes(app, ".search-hit-preview")).length > 0, "a search hit");
  for (const [width, height] of SIZES) {
    await app.resize(width, height);
    await checkSearchLabels(app, `${width}x${height}`);
  }

  // A single export to Markdown: the file is written and "Exported" shows on its button.
  await app.navigate("Conversations");
  await app.openSession(known.title);
  const target = path.join(app.workDir, "single-export.md");
  await app.click("Export conversation");
  await answerFileDialog(app, target);
  await app.elementWithText("Exported", "button");
  assert.match(fs.readFileSync(target, "utf8"), new RegExp(known.english));

  // A batch export: every product named as the library names it; the bar is painted.
  await app.navigate("Export");
  await app.eventually(() => app.script(
    "return [...(document.querySelectorAll('.export-form-grid select')[0]?.options ?? [])].map((option) => option.textContent)"),
  (sources) => assert.deepEqual(sources.slice(1), ["Antigravity", "Claude Code", "Codex"]), "the sources to export from");
  // The batch is started through the bridge into a folder picked in the real folder chooser;
  // the page, opened again, shows the finished task's receipt.
  const folder = path.join(app.workDir, "batch");
  fs.mkdirSync(folder);
  assert.deepEqual(await chooseFolder(app, folder), { ok: folder });
  const filter = {
    source_product_id: null, updated_after: null, updated_before: null,
    scope: "full_conversation", format: "markdown", display_fields: ["user", "assistant"],
  };
  const started = await app.call("start_batch_export", {
    request: { filter, output_directory: folder, conflict_policy: "keep_both" },
  });
  assert.ok(started.ok, `the batch export starts: ${JSON.stringify(started)}`);
  await app.waitFor(async () => (await app.call("get_batch_export", { taskId: started.ok.task_id })).ok?.status === "succeeded",
    "the batch export to finish");
  await app.navigate("Settings");
  await app.navigate("Export");
  await app.waitForText(`${total} / ${total} files`, "the export receipt");
  await app.eventually(async () => [await box(app, ".export-progress"), await box(app, ".export-progress > i")],
    ([track, bar]) => assert.ok(bar.height > 0 && Math.abs(bar.width - track.width) <= 1,
      `the finished batch bar fills its track (${bar.width} of ${track.width}px)`), "the finished batch bar");
  assert.equal(fs.readdirSync(folder).length, total);
}
