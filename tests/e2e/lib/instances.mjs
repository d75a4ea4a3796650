// Further copies of the program beside the journey's own, each on a data folder of its own and
// without WebDriver, for what happens before and after a window: start-up dialogs, signals,
// restarts. Also the journey's own program, found among the driver's children.
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import path from "node:path";

function childrenOf(pid) {
  try {
    return execFileSync("ps", ["-o", "pid=", "--ppid", String(pid)], { encoding: "utf8" })
      .split("\n").map((line) => Number(line.trim())).filter(Boolean);
  } catch {
    return [];
  }
}

function commandOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0];
  } catch {
    return "";
  }
}

// The process id of the program that the journey's driver started (driver, launcher, program).
export function programPid(app) {
  for (const launcher of childrenOf(app.driverProcess.pid)) {
    for (const child of childrenOf(launcher)) {
      if (commandOf(child) === app.binary) return child;
    }
  }
  return null;
}

export function dataFolderOf(xdgDataHome) {
  return path.join(xdgDataHome, "com.vellumry.desktop");
}

// The database files in `folder` that are a log or an index of a log ("-wal", "-shm").
export function sideFiles(folder) {
  return fs.existsSync(folder) ? fs.readdirSync(folder).filter((name) => /-(wal|shm)$/.test(name)) : [];
}

// A copy of the program on a fresh data folder under the journey's home; `prepare(folder)` may
// write files into the folder before it starts.
export function startInstance(app, name, { prepare = () => {}, env = {} } = {}) {
  const xdgDataHome = fs.mkdtempSync(path.join(process.env.HOME, `${name}-`));
  const folder = dataFolderOf(xdgDataHome);
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  prepare(folder);
  const environment = { ...process.env, XDG_DATA_HOME: xdgDataHome, ...env };
  delete environment.VELLUMRY_AUTOMATION;
  const child = spawn(app.binary, [], { env: environment, stdio: ["ignore", "ignore", "pipe"] });
  let errors = "";
  child.stderr.on("data", (chunk) => { errors += chunk; });
  const ended = once(child, "exit").then(([status, signal]) => ({ status, signal }));
  return { child, folder, ended, errors: () => errors };
}

// Runs SQL on a database with the sqlite3 tool (a fixture, as another version would write it).
export function sqlite(file, sql) {
  return execFileSync("sqlite3", [file, sql], { encoding: "utf8" }).trim();
}
