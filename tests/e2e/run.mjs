// Runs one journey against the real program: node run.mjs BINARY JOURNEY FIXTURE_JSON ARTIFACT_DIR
// JOURNEY is a name under journeys/ or the path of a journey file. Saves a screenshot of the
// window (and the program's output) under ARTIFACT_DIR when it fails.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { App } from "./lib/app.mjs";

const [binary, journey, fixtureFile, artifacts] = process.argv.slice(2);
if (!artifacts) {
  console.error("usage: node run.mjs BINARY JOURNEY FIXTURE_JSON ARTIFACT_DIR");
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const journeyFile = journey.includes("/") ? path.resolve(journey) : path.join(here, "journeys", `${journey}.mjs`);
const journeyName = path.basename(journeyFile, ".mjs");
const { run } = await import(journeyFile);
const fixture = JSON.parse(fs.readFileSync(fixtureFile, "utf8"));
const workDir = fs.mkdtempSync(path.join(process.env.HOME, "e2e-"));

// Every wait of a journey is bounded, but a call into the driver is not: should one go
// unanswered past its own bound (App.overdueCall), the journey reports where it stood and what
// the program and the driver wrote, and ends. A journey that is merely slow, each call answered
// in its time, is never ended here.
// What the journey is doing, also written where run_journey.sh reads it for its own note.
let phase;
const setPhase = (now) => {
  phase = now;
  if (process.env.VELLUMRY_E2E_PHASE_FILE) {
    try {
      fs.writeFileSync(process.env.VELLUMRY_E2E_PHASE_FILE, `${now}\n`);
    } catch {
      // The note then names the step before; nothing else depends on it.
    }
  }
};
setPhase("starting the program");
const printLogs = () => {
  for (const log of ["vellumry.log", "webdriver.log"]) {
    const file = path.join(workDir, log);
    if (fs.existsSync(file)) {
      fs.mkdirSync(artifacts, { recursive: true });
      fs.copyFileSync(file, path.join(artifacts, `${journeyName}-${log}`));
      console.error(`--- ${log} (last lines)\n${fs.readFileSync(file, "utf8").split("\n").slice(-40).join("\n")}`);
    }
  }
};
// The test began before this process did (run_journey.sh made the home and started the display):
// its limit counts from then.
const testStarted = Number(process.env.VELLUMRY_E2E_STARTED_AT_MS) || Date.now();
const sinceTestStart = () => Date.now() - testStarted;
const began = performance.now();
const inFlight = () => [...App.calls].map((call) => `${call.what}, ${Math.round((performance.now() - call.started) / 1000)} s`);
// The test's own time limit, when the caller names it: shortly before it, what the journey is
// doing is written out, since the limit ends it without a word. run_journey.sh writes the same
// note for the steps before this process; the one that comes first claims it.
const limitMs = Number(process.env.VELLUMRY_E2E_TIME_LIMIT_S ?? 0) * 1000;
const claimNote = () => {
  const file = process.env.VELLUMRY_E2E_NOTED_FILE;
  if (!file) return true;
  try {
    fs.closeSync(fs.openSync(file, "wx"));
    return true;
  } catch {
    return false;
  }
};
let noted = false;
const watchdog = setInterval(() => {
  const overdue = App.overdueCall();
  if (overdue) {
    console.error(`FAIL ${journeyName}: no answer for ${Math.round((performance.now() - overdue.started) / 1000)} s ` +
      `to the driver call ${overdue.what} while ${phase}`);
    printLogs();
    // The program goes with its display; the driver would keep listening.
    for (const driver of App.driverProcesses) driver.kill("SIGKILL");
    console.log("0 passed, 1 failed");
    process.exit(1);
  }
  if (limitMs > 0 && !noted && sinceTestStart() > limitMs - 20_000) {
    noted = true;
    if (!claimNote()) return;
    console.error(`${journeyName}: still running after ${Math.round(sinceTestStart() / 1000)} s of the test's ` +
      `${limitMs / 1000} s while ${phase}; driver calls in flight: ${inFlight().join("; ") || "none"}`);
    printLogs();
  }
}, 1000);
watchdog.unref();

let app;
let failure;
try {
  app = await App.start({ binary, workDir, fixture });
  setPhase("running the journey");
  await run(app);
} catch (error) {
  failure = error;
}
if (failure) {
  setPhase("saving the failure's screenshot");
  fs.mkdirSync(artifacts, { recursive: true });
  const shot = path.join(artifacts, `${journeyName}-failure.png`);
  try {
    if (app) await app.screenshot(shot);
    console.error(`screenshot: ${shot}`);
  } catch (error) {
    console.error(`no screenshot: ${error.message}`);
  }
  printLogs();
}
setPhase("stopping the program");
if (app) await app.stop();
clearInterval(watchdog);
if (failure) {
  console.error(`FAIL ${journeyName}: ${failure.stack ?? failure}`);
  console.log("0 passed, 1 failed");
  process.exit(1);
}
console.log(`PASS ${journeyName} in ${Math.round((performance.now() - began) / 1000)} s ` +
  `(${Math.round(sinceTestStart() / 1000)} s since the test began)`);
console.log("1 passed, 0 failed");
