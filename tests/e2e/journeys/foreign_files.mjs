// Files that are not databases of ours where the program keeps its own, as a user meets them:
// copies of the program beside the journey's own, each on a data folder of its own. A state file
// that an export was saved over asks, in the user's language, to quit or reset; the reset keeps
// the file aside under the name the dialog gives, and the window comes up with a new state. An
// index that is not ours (a FIFO, a Markdown file) is kept aside at once and the window comes up
// with a new one. Nothing is deleted.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { clickRightButton, windowTitled } from "../lib/dialogs.mjs";
import { sqlite, startInstance } from "../lib/instances.mjs";

const MARKDOWN = "# A conversation\n\nSaved as Markdown over the file.\n";

// Whether the program with process id `pid` shows a window titled "Vellumry".
function showsItsWindow(pid) {
  try {
    const found = execFileSync("xdotool", ["search", "--all", "--onlyvisible", "--pid", String(pid), "--name", "^Vellumry$"],
      { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
    return found.trim() !== "";
  } catch {
    return false;
  }
}

function keptAs(folder, prefix) {
  return fs.readdirSync(folder).filter((name) => name.startsWith(prefix) && !name.endsWith("-wal")).sort();
}

async function endsWith(instance, status) {
  const { status: ended, signal } = await instance.ended;
  assert.equal(signal, null, `ended by ${signal}: ${instance.errors()}`);
  assert.equal(ended, status, instance.errors());
}

export async function run(app) {
  // The state: the dialogs speak the locale's language (no state of ours says another; the
  // display's C library knows no other locale than C.UTF-8), the reset keeps the Markdown file
  // aside, and the restarted program shows its window.
  assert.equal(process.env.LANG, "C.UTF-8");
  const state = startInstance(app, "markdown-state", {
    prepare: (folder) => fs.writeFileSync(path.join(folder, "state.sqlite3"), MARKDOWN),
  });
  await windowTitled(app, "Local state cannot be opened safely");
  assert.equal(showsItsWindow(state.child.pid), false, "the window came up before the question was answered");
  await clickRightButton(app, "Local state cannot be opened safely");  // Reset local state and continue
  await clickRightButton(app, "Confirm resetting the local state");
  await app.waitFor(async () => showsItsWindow(state.child.pid), "the restarted program's window");
  const keptState = keptAs(state.folder, "state.sqlite3.replaced-");
  assert.equal(keptState.length, 1, fs.readdirSync(state.folder).join(", "));
  assert.equal(fs.readFileSync(path.join(state.folder, keptState[0]), "utf8"), MARKDOWN);
  assert.equal(sqlite(path.join(state.folder, "state.sqlite3"), "PRAGMA user_version"), "1");
  state.child.kill("SIGTERM");
  await endsWith(state, 0);

  // The index: no dialog, the window comes up, the file is kept aside as it was.
  const cases = [
    { name: "fifo-index", make: (file) => execFileSync("mkfifo", [file]), check: (kept) => assert.ok(fs.lstatSync(kept).isFIFO()) },
    { name: "markdown-index", make: (file) => fs.writeFileSync(file, MARKDOWN),
      check: (kept) => assert.equal(fs.readFileSync(kept, "utf8"), MARKDOWN) },
    // Another application's database at the version most applications count from.
    { name: "another-application-index",
      make: (file) => sqlite(file, "PRAGMA application_id=42; PRAGMA user_version=1; CREATE TABLE notes(x);"),
      check: (kept) => assert.equal(sqlite(kept, "PRAGMA application_id"), "42") },
  ];
  for (const c of cases) {
    const instance = startInstance(app, c.name, { prepare: (folder) => c.make(path.join(folder, "index.sqlite3")) });
    await app.waitFor(async () => showsItsWindow(instance.child.pid), `${c.name}: the program's window`);
    const kept = keptAs(instance.folder, "index.sqlite3.replaced-");
    assert.equal(kept.length, 1, `${c.name}: ${fs.readdirSync(instance.folder).join(", ")}`);
    c.check(path.join(instance.folder, kept[0]));
    assert.equal(sqlite(path.join(instance.folder, "index.sqlite3"), "PRAGMA user_version"), "1");
    instance.child.kill("SIGTERM");
    await endsWith(instance, 0);
  }

  // The journey's own program is untouched.
  assert.equal(app.exitStatus(), null);
}
