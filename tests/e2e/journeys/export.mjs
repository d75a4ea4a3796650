// Export one session to Markdown and to Word, then a batch of every session: the files are on
// disk, the Word document is a well-formed package. The save dialogs are answered in the real
// dialog window; the batch's folder choice is answered in the page (see answerNextFolderChoice).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { answerFileDialog, answerNextFolderChoice } from "../lib/dialogs.mjs";

// Checks with Python's strict parsers that every XML part of the package parses.
function assertWellFormedDocx(file) {
  const check = [
    "import sys, zipfile, xml.dom.minidom",
    "z = zipfile.ZipFile(sys.argv[1])",
    "assert z.testzip() is None",
    "names = z.namelist()",
    "assert '[Content_Types].xml' in names and 'word/document.xml' in names, names",
    "[xml.dom.minidom.parseString(z.read(n)) for n in names if n.endswith('.xml') or n.endswith('.rels')]",
    "print(xml.dom.minidom.parseString(z.read('word/document.xml')).documentElement.toxml()[:100000])",
  ].join("\n");
  return execFileSync("python3", ["-c", check, file], { encoding: "utf8" });
}

async function waitForFile(app, file) {
  await app.waitFor(async () => fs.existsSync(file) && fs.statSync(file).size > 0, `${file} to be written`);
}

export async function run(app) {
  const { known, total } = app.fixture;
  const out = path.join(app.workDir, "exports");
  fs.mkdirSync(out);
  await app.scanAll();
  await app.navigate("Conversations");
  await app.openSession(known.title);

  const markdown = path.join(out, "lighthouse.md");
  await app.click("Export conversation");
  await answerFileDialog(app, markdown);
  await waitForFile(app, markdown);
  await app.waitFor(async () => fs.readFileSync(markdown, "utf8").includes(known.english), "the Markdown to hold the session");
  assert.ok(fs.readFileSync(markdown, "utf8").includes(known.title));

  const word = path.join(out, "lighthouse.docx");
  await app.click("Conversation Word");
  await answerFileDialog(app, word);
  await waitForFile(app, word);
  await app.waitFor(async () => {
    try {
      return assertWellFormedDocx(word).includes(known.english);
    } catch {
      return false; // still being written
    }
  }, "a well-formed Word document holding the session");

  const batch = path.join(out, "batch");
  fs.mkdirSync(batch);
  await app.navigate("Export");
  await app.click("Preview export");
  await app.waitForText("Export preview", "the preview");
  await app.waitFor(async () => new RegExp(`^${total}\\b`).test(
    await app.script("return document.querySelector('.export-preview-stats')?.innerText.trim() ?? ''")),
  "the preview to count every session");
  await answerNextFolderChoice(app, batch);
  await app.click("Choose folder and start");
  await app.waitForText("Export complete", "the batch export to finish");
  await app.waitForText(`${total} / ${total} files`);
  const files = fs.readdirSync(batch, { recursive: true }).filter((name) => name.endsWith(".md"));
  assert.equal(files.length, total, `files written: ${files.join(", ")}`);
}
