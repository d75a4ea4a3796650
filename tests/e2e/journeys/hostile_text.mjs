// home: hostile
// What binary tool output and pasted terminal text bring: a NUL whose following words must be
// found (by a long word and by a two-character term), half an emoji in the search box refused
// in the user's language, and Markdown exports (single and batch) without raw controls, the batch
// file named without the title's bidirectional controls.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { answerFileDialog, answerNextFolderChoice } from "../lib/dialogs.mjs";

const SEARCH_BOX = 'input[aria-label="Search conversation history"]';
const SEARCH_BOX_ZH = 'input[aria-label="搜索历史对话"]';

// Sets the search box's text as the page's own input would (WebDriver cannot type half a
// character), so the interface sends exactly this text.
async function setSearchText(app, selector, text) {
  await app.css(selector);
  await app.script(
    `const input = document.querySelector(arguments[0]);
     Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, arguments[1]);
     input.dispatchEvent(new Event("input", { bubbles: true }));`,
    selector,
    text,
  );
}

async function hitCount(app) {
  return app.script("return document.querySelectorAll('.session-list .search-hit-preview').length");
}

// Bytes a terminal or grep would take for a control: C0 other than tab and line breaks, DEL, and
// the C1 controls in their UTF-8 form.
function rawControls(bytes) {
  const found = [];
  for (let i = 0; i < bytes.length; ++i) {
    const b = bytes[i];
    if ((b < 0x20 && b !== 0x09 && b !== 0x0a && b !== 0x0d) || b === 0x7f) found.push(i);
    if (b === 0xc2 && i + 1 < bytes.length && bytes[i + 1] >= 0x80 && bytes[i + 1] <= 0x9f) found.push(i);
  }
  return found;
}

const BIDI = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/;

export async function run(app) {
  const { known, total } = app.fixture;
  await app.scanAll();

  await app.navigate("Search");
  for (const text of [known.after_nul_word, known.after_nul_pair, `${known.after_nul_pair} ${known.after_nul_word}`]) {
    await setSearchText(app, SEARCH_BOX, text);
    await app.waitFor(async () => (await app.textOf(".column-heading p")) === "1 relevant result", `one hit for ${text}`);
    await app.waitFor(async () => (await hitCount(app)) === 1, `the hit of ${text}`);
  }

  // Half an emoji: refused with our own code, and said in the user's language.
  const refused = await app.call("search_sessions", { query: { text: "ab\ud83d" } });
  assert.equal(refused.error?.code, "application.argument_text_not_unicode", JSON.stringify(refused));
  await setSearchText(app, SEARCH_BOX, "ab\ud83d");
  await app.waitFor(async () => (await app.script("return document.querySelector('.search-inline-error')?.innerText ?? ''"))
    .includes("half of a character"), "the refusal in English");
  await app.navigate("Settings");
  await app.select("#language-select", "zh-CN");
  await app.navigate("搜索");
  await setSearchText(app, SEARCH_BOX_ZH, "cd\udc00");
  await app.waitFor(async () => (await app.script("return document.querySelector('.search-inline-error')?.innerText ?? ''"))
    .includes("半个字符"), "the refusal in Chinese");
  await app.navigate("设置");
  await app.select("#language-select", "en");

  const out = path.join(app.workDir, "exports");
  fs.mkdirSync(out);
  await app.navigate("Conversations");
  await app.openSession(known.hostile_title);
  const single = path.join(out, "hostile.md");
  await app.click("Export conversation");
  await answerFileDialog(app, single);
  await app.waitFor(async () => fs.existsSync(single) && fs.readFileSync(single, "utf8").includes(known.after_nul_word),
    "the single export to hold the words after the NUL");
  const singleBytes = fs.readFileSync(single);
  assert.deepEqual(rawControls(singleBytes), [], "raw controls in the single export");
  assert.ok(singleBytes.toString("utf8").includes("\ufffd[31mred alert"), "the escape sequence shown as a mark");

  const batch = path.join(out, "batch");
  fs.mkdirSync(batch);
  await app.navigate("Export");
  await app.click("Preview export");
  await app.waitForText("Export preview", "the preview");
  await answerNextFolderChoice(app, batch, () => app.click("Choose folder and start"));
  await app.waitForText("Export complete", "the batch export to finish");
  await app.waitForText(`${total} / ${total} files`);
  const names = fs.readdirSync(batch);
  assert.deepEqual(names.filter((name) => BIDI.test(name)), [], "bidirectional controls in file names");
  assert.ok(names.includes("evil Control notes.md"), `the hostile session's file among ${names.join(", ")}`);
  for (const name of names) {
    assert.deepEqual(rawControls(fs.readFileSync(path.join(batch, name))), [], `raw controls in ${name}`);
  }
}
