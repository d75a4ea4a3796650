// home: failing-files
// A scan never holds the program: while it runs the window's commands answer, and a signal ends
// the program at once and cleanly, whatever the scan is doing. After a scan has recorded
// thousands of unreadable files, the journey scans again and sends SIGTERM while the scan runs;
// then a copy of the program, started on a copy of the data folder, gets SIGINT during its
// automatic scan, which first recalls the thousands of files it has stored. Each time the
// program ends with status 0, the run reads as stopped by the exit, and neither a database log nor
// a note of an unrecorded run is left. How long each end took is printed, not asserted: a loaded
// machine says little about it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { dataFolderOf, programPid, sideFiles, startInstance } from "../lib/instances.mjs";

const ACTIVE = ["queued", "running", "cancelling"];

// The newest run's status and the code of its last error, read beside the program; once the
// program has ended, from a copy (a read of a database in WAL mode leaves its log files beside it).
function newestRun(folder, { copy = false } = {}) {
  let file = path.join(folder, "index.sqlite3");
  if (copy) {
    const elsewhere = fs.mkdtempSync(path.join(process.env.HOME, "read-"));
    fs.copyFileSync(file, path.join(elsewhere, "index.sqlite3"));
    file = path.join(elsewhere, "index.sqlite3");
  }
  const line = execFileSync("sqlite3", ["-readonly", file,
    "SELECT status || '|' || coalesce(json_extract(payload_json, '$.errors[#-1].code'), '') " +
    "FROM processing_runs ORDER BY rowid DESC LIMIT 1"], { encoding: "utf8" }).trim();
  const [status, lastError] = line.split("|");
  return { status, lastError };
}

const notesIn = (folder) => fs.readdirSync(folder).filter((name) => name.startsWith("unrecorded-run-"));

// Waits, reading the index beside the program, until the newest run is under way.
async function untilScanning(folder, ended) {
  for (let tries = 0; tries < 4000; tries += 1) {
    if (ended()) throw new Error("the program ended before its scan was seen running");
    const { status } = newestRun(folder);
    if (status === "running") return;
    await new Promise((resolve) => setImmediate(resolve));
  }
  throw new Error("the scan was never seen running");
}

function assertEndedCleanly(folder, label) {
  assert.deepEqual(sideFiles(folder), [], `${label}: the databases' logs were left`);
  assert.deepEqual(notesIn(folder), [], `${label}: a note of an unrecorded run was left`);
  const ended = newestRun(folder, { copy: true });
  assert.ok(!ACTIVE.includes(ended.status), `${label}: the run still reads ${ended.status}`);
  // A scan that happened to end before the signal is recorded as it ended; one the signal
  // stopped reads as stopped by the exit.
  if (ended.status === "failed") assert.equal(ended.lastError, "application.task_interrupted", label);
  return ended.status === "failed" && ended.lastError === "application.task_interrupted";
}

export async function run(app) {
  const folder = dataFolderOf(process.env.XDG_DATA_HOME);
  await app.scanAll();
  const { failing_files: failing } = app.fixture.known;

  // The journey's own window: scan again and, while it runs, ask the window something and end it.
  await app.navigate("Sources");
  await app.click("Scan again");
  await untilScanning(folder, () => app.exitStatus() !== null);
  const asked = Date.now();
  const counts = await app.call("count_sessions_by_product");
  const answeredMs = Date.now() - asked;
  assert.ok(counts.ok, `the window answered during the scan: ${JSON.stringify(counts)}`);
  const pid = programPid(app);
  assert.ok(pid, "the program's process was not found");
  const signalled = Date.now();
  process.kill(pid, "SIGTERM");
  await app.waitFor(async () => app.exitStatus() !== null, "the program to end after SIGTERM during a scan");
  const sigtermMs = Date.now() - signalled;
  console.log(`  during the rescan of ${failing} unreadable files a command answered in ${answeredMs} ms; SIGTERM ended the program in ${sigtermMs} ms`);
  assert.equal(app.exitStatus(), 0);
  const first = assertEndedCleanly(folder, "SIGTERM");

  // A copy on the same store: its automatic scan starts by recalling every stored file.
  let stopped = first;
  for (let attempt = 0; attempt < 3 && (attempt === 0 || !stopped); attempt += 1) {
    const instance = startInstance(app, `rescan-${attempt}`, {
      prepare: (copy) => {
        for (const name of ["state.sqlite3", "index.sqlite3", "scan-authorized"]) {
          fs.copyFileSync(path.join(folder, name), path.join(copy, name));
        }
      },
    });
    let over = false;
    instance.ended.then(() => { over = true; });
    await untilScanning(instance.folder, () => over);
    const sent = Date.now();
    instance.child.kill("SIGINT");
    const { status, signal } = await instance.ended;
    const sigintMs = Date.now() - sent;
    console.log(`  a start's automatic scan over ${failing} stored unreadable files: SIGINT ended the program in ${sigintMs} ms`);
    assert.equal(signal, null, `killed by ${signal}: ${instance.errors()}`);
    assert.equal(status, 0, instance.errors());
    stopped = assertEndedCleanly(instance.folder, `SIGINT ${attempt}`) || stopped;
  }
  assert.ok(stopped, "no signal came while a scan ran");
}
