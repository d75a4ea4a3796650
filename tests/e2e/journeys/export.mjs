// Export one session to Markdown and to Word, then a batch of every session: the files are on
// disk, the Word document is a well-formed package. Then the writes that must not happen: a file
// picked to open, a folder nobody picked, and the program's own and the agents' files, however a
// dialog reaches them. Every dialog is the real one, answered in its own window.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import crypto from "node:crypto";
import { answerFileDialog, answerNextFolderChoice, chooseFolder, openFile } from "../lib/dialogs.mjs";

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

const PROTECTED_TEXT = "Exports cannot be saved in Vellumry's data folder or in an agent's folder";

function digest(file) {
  return crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex");
}

// The shown error of the viewer's export, once it says `text`.
async function waitForExportError(app, text) {
  await app.waitFor(async () => (await app.bodyText()).includes(text), `the error "${text}"`);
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
  await answerNextFolderChoice(app, batch, () => app.click("Choose folder and start"));
  await app.waitForText("Export complete", "the batch export to finish");
  await app.waitForText(`${total} / ${total} files`);
  const files = fs.readdirSync(batch, { recursive: true }).filter((name) => name.endsWith(".md"));
  assert.equal(files.length, total, `files written: ${files.join(", ")}`);

  await refusedWrites(app, out);
}

// The folders the program made under the new home are the user's alone.
function assertPrivateFolders(home) {
  for (const folder of [".local", ".local/share", ".cache", ".local/share/com.vellumry.desktop"]) {
    assert.equal((fs.statSync(path.join(home, folder)).mode & 0o777).toString(8), "700", folder);
  }
}

async function refusedWrites(app, out) {
  const { known } = app.fixture;
  const home = process.env.HOME;
  assertPrivateFolders(home);
  const data = path.join(home, ".local", "share", "com.vellumry.desktop");
  const state = path.join(data, "state.sqlite3");
  const transcript = fs.readdirSync(path.join(home, ".claude", "projects"), { recursive: true })
    .map((name) => path.join(home, ".claude", "projects", name)).find((name) => name.endsWith(".jsonl"));
  const kept = { [state]: digest(state), [transcript]: digest(transcript) };
  const dataFiles = fs.readdirSync(data).sort();

  // A file picked in the open dialog is picked for reading: no write reaches it.
  const picked = path.join(out, "picked.md");
  fs.writeFileSync(picked, "kept");
  const opened = await openFile(app, picked);
  assert.deepEqual(opened, { ok: picked });
  const sessionId = (await app.call("list_sessions", { query: { offset: 0, limit: 1 } })).ok.items[0].session_id;
  const query = { session_id: sessionId, scope: "full_conversation", message_id: null };
  for (const [command, args] of [
    ["plugin:fs|write_text_file", { path: picked, contents: "overwritten" }],
    ["plugin:fs|write_file", { path: picked, contents: [111, 118, 101, 114] }],
    ["export_session", { query, path: picked }],
    ["export_session_word", { query, path: picked }],
  ]) {
    const reply = await app.call(command, args);
    assert.ok(reply.error !== undefined, `${command} to a file picked to open is refused: ${JSON.stringify(reply)}`);
  }
  assert.equal(fs.readFileSync(picked, "utf8"), "kept");

  // A batch export goes only into a folder picked for it in the folder chooser.
  const filter = { source_product_id: null, updated_after: null, updated_before: null, scope: "full_conversation", format: "markdown" };
  const unchosen = path.join(out, "unchosen");
  fs.mkdirSync(unchosen);
  for (const [folder, code] of [
    [unchosen, "application.batch_export_directory_not_chosen"],
    [path.dirname(transcript), "application.export_target_protected"],
    [data, "application.export_target_protected"],
  ]) {
    const reply = await app.call("start_batch_export", { request: { filter, output_directory: folder, conflict_policy: "overwrite" } });
    assert.equal(reply.error?.code, code, `${folder}: ${JSON.stringify(reply)}`);
  }
  assert.deepEqual(fs.readdirSync(unchosen), []);

  // The program's data folder and the agents' folders, named or reached through a link, are
  // refused in the save dialog's flow, before anything is written; in the folder chooser too.
  const link = path.join(out, "to-data");
  fs.symlinkSync(data, link);
  await app.navigate("Conversations");
  await app.openSession(known.title);
  for (const [button, target] of [
    ["Export conversation", path.join(data, "export.md")],
    ["Conversation Word", path.join(path.dirname(transcript), "export.docx")],
    ["Export conversation", path.join(link, "export.md")],
  ]) {
    await app.click(button);
    await answerFileDialog(app, target);
    await waitForExportError(app, PROTECTED_TEXT);
    assert.ok(!fs.existsSync(target), `${target} is not written`);
  }
  const refusedFolder = await chooseFolder(app, data);
  assert.equal(refusedFolder.error?.code, "application.export_target_protected", JSON.stringify(refusedFolder));
  await app.navigate("Export");
  await app.click("Preview export");
  await app.waitForText("Export preview", "the preview");
  await answerNextFolderChoice(app, link, () => app.click("Choose folder and start"));
  await app.waitForText(PROTECTED_TEXT, "the folder chooser's refusal");

  for (const [file, sum] of Object.entries(kept)) assert.equal(digest(file), sum, `${file} is unchanged`);
  assert.deepEqual(fs.readdirSync(data).sort(), dataFiles);
}
