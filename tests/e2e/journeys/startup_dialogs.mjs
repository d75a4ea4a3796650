// The start-up dialogs about the databases, as a user meets them: copies of the program beside the
// journey's own, each on a data folder of its own. The locale is C.UTF-8 throughout, so the
// dialogs speak English unless the state database says Chinese. A newer version's state
// database asks to quit or reset (the reset button in the same place in both dialogs: a user who
// clicks there twice resets), a state database of another application asks the same; quitting
// or cancelling changes no file. A confirmed reset restarts the program in the same process under
// its own name, and SIGTERM then closes it as the window's close would.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { answerMessageDialog, clickRightButton } from "../lib/dialogs.mjs";
import { sideFiles, sqlite, startInstance } from "../lib/instances.mjs";

const STATE_IDENTITY = 1447841107;

// A state database as a newer version writes it; with `language`, its stored interface language.
function newerState(language) {
  return (folder) => {
    const settings = language
      ? `CREATE TABLE settings(key TEXT PRIMARY KEY, value_json TEXT NOT NULL);
         INSERT INTO settings VALUES ('appearance.language', '"${language}"');`
      : "";
    sqlite(path.join(folder, "state.sqlite3"),
      `PRAGMA journal_mode=WAL; PRAGMA application_id=${STATE_IDENTITY}; PRAGMA user_version=999;
       CREATE TABLE kept_by_the_newer_version(x); ${settings}`);
  };
}

// Another application's database at the state's place, at the version most applications count
// from.
function foreignState(folder) {
  sqlite(path.join(folder, "state.sqlite3"), "PRAGMA application_id=42; PRAGMA user_version=1; CREATE TABLE t(x);");
}

// What the fixture's files hold (the program may add its lock file and, beside a refused index,
// a new state database of its own).
function digest(folder, names = fs.readdirSync(folder).sort()) {
  return names.map((name) => {
    const file = path.join(folder, name);
    return `${name}:${fs.existsSync(file) ? crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex") : "gone"}`;
  });
}

// The database's user_version, or null while the program holds it locked (it is making it).
function userVersionOnceFree(file) {
  try {
    return sqlite(file, "PRAGMA user_version");
  } catch (error) {
    if (/database is locked|database is busy/.test(String(error.stderr ?? error.message))) return null;
    throw error;
  }
}

async function endsWith(instance, status) {
  const { status: ended, signal } = await instance.ended;
  assert.equal(signal, null, `ended by ${signal}: ${instance.errors()}`);
  assert.equal(ended, status, instance.errors());
}

export async function run(app) {
  assert.equal(process.env.LANG, "C.UTF-8");

  // Quit, and cancel, each in the language the user reads; nothing is changed.
  const cases = [
    { name: "newer-en", prepare: newerState(null),
      answer: async () => {
        await clickRightButton(app, "Local state cannot be opened safely");  // Reset local state and continue
        await answerMessageDialog(app, "Confirm resetting the local state");  // Enter: Cancel
      } },
    { name: "newer-zh", prepare: newerState("zh-CN"),
      answer: () => answerMessageDialog(app, "无法安全打开本地状态") },  // Enter: quit
    { name: "foreign-state", prepare: foreignState,
      answer: () => answerMessageDialog(app, "Local state cannot be opened safely") },  // Enter: quit
  ];
  for (const c of cases) {
    let names;
    let before;
    const instance = startInstance(app, c.name, {
      prepare: (folder) => {
        c.prepare(folder);
        names = fs.readdirSync(folder).sort();
        before = digest(folder, names);
      },
    });
    await c.answer();
    await endsWith(instance, 1);
    assert.deepEqual(digest(instance.folder, names), before, `${c.name}: a file of the fixture changed`);
    assert.deepEqual(sideFiles(instance.folder), [], `${c.name}: files were left beside the databases`);
  }

  // The reset, clicked twice in the same place: the program starts again in the same process,
  // under its own name, with a new state database.
  const reset = startInstance(app, "reset", { prepare: newerState(null) });
  await clickRightButton(app, "Local state cannot be opened safely");
  await clickRightButton(app, "Confirm resetting the local state");
  const state = path.join(reset.folder, "state.sqlite3");
  await app.waitFor(async () => fs.existsSync(state) && userVersionOnceFree(state) === "1",
    "the restarted program's new state database");
  await app.waitFor(async () => sideFiles(reset.folder).length > 0, "the restarted program's open store");
  assert.equal(reset.child.exitCode, null, "the process ended instead of restarting");
  assert.equal(fs.readFileSync(`/proc/${reset.child.pid}/comm`, "utf8").trim(), path.basename(app.binary));

  reset.child.kill("SIGTERM");
  await endsWith(reset, 0);
  assert.deepEqual(sideFiles(reset.folder), [], "SIGTERM left the databases' logs");
  assert.equal(sqlite(state, "PRAGMA user_version"), "1");

  // The journey's own program is untouched.
  assert.equal(app.exitStatus(), null);
}
