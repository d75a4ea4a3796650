// What a logout, a shutdown, Ctrl+C or a closed terminal sends closes the program as closing its
// window does: status 0, and no write-ahead log of the index or the state left beside the
// databases. The journey's own program gets SIGTERM after a scan has filled the index's log;
// copies of the program on data folders of their own get SIGINT and SIGHUP.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { dataFolderOf, programPid, sideFiles, startInstance } from "../lib/instances.mjs";

async function endedWith(app, instance, signal) {
  const { status, signal: killedBy } = await instance.ended;
  assert.equal(killedBy, null, `${signal}: the program was killed by ${killedBy}: ${instance.errors()}`);
  assert.equal(status, 0, `${signal}: ${instance.errors()}`);
}

export async function run(app) {
  const folder = dataFolderOf(process.env.XDG_DATA_HOME);
  await app.scanAll();
  assert.ok(sideFiles(folder).includes("index.sqlite3-wal"), "the scan wrote no log to close");
  const pid = programPid(app);
  assert.ok(pid, "the program's process was not found");
  process.kill(pid, "SIGTERM");
  await app.waitFor(async () => app.exitStatus() !== null, "the program to end after SIGTERM");
  assert.equal(app.exitStatus(), 0);
  assert.deepEqual(sideFiles(folder), [], "SIGTERM left the databases' logs");
  assert.ok(fs.statSync(path.join(folder, "index.sqlite3")).size > 0);

  for (const signal of ["SIGINT", "SIGHUP"]) {
    const instance = startInstance(app, signal.toLowerCase());
    // The store is open (its logs exist) and the page has saved nothing yet; either way the close
    // must leave none.
    await app.waitFor(async () => sideFiles(instance.folder).length > 0, `the ${signal} copy's open store`);
    instance.child.kill(signal);
    await endedWith(app, instance, signal);
    assert.deepEqual(sideFiles(instance.folder), [], `${signal} left the databases' logs`);
  }
}
