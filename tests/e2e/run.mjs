// Runs one journey against the real program: node run.mjs BINARY JOURNEY FIXTURE_JSON ARTIFACT_DIR
// Saves a screenshot of the window (and the program's output) under ARTIFACT_DIR when it fails.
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
const { run } = await import(path.join(here, "journeys", `${journey}.mjs`));
const fixture = JSON.parse(fs.readFileSync(fixtureFile, "utf8"));
const workDir = fs.mkdtempSync(path.join(process.env.HOME, "e2e-"));

// Every wait of a journey is bounded, but a call into the driver is not: should one never
// answer, the journey reports where it stood and what the program and the driver wrote, well
// before the test's own time limit ends it without a word.
const HUNG_MS = 200_000;
let phase = "starting the program";
const printLogs = () => {
  for (const log of ["vellumry.log", "webdriver.log"]) {
    const file = path.join(workDir, log);
    if (fs.existsSync(file)) {
      fs.mkdirSync(artifacts, { recursive: true });
      fs.copyFileSync(file, path.join(artifacts, `${journey}-${log}`));
      console.error(`--- ${log} (last lines)\n${fs.readFileSync(file, "utf8").split("\n").slice(-40).join("\n")}`);
    }
  }
};
const watchdog = setTimeout(() => {
  console.error(`FAIL ${journey}: no answer for ${HUNG_MS / 1000} s while ${phase}`);
  printLogs();
  // The program goes with its display; the driver would keep listening.
  for (const driver of App.driverProcesses) driver.kill("SIGKILL");
  console.log("0 passed, 1 failed");
  process.exit(1);
}, HUNG_MS);

let app;
let failure;
try {
  app = await App.start({ binary, workDir, fixture });
  phase = "running the journey";
  await run(app);
} catch (error) {
  failure = error;
}
if (failure) {
  phase = "saving the failure's screenshot";
  fs.mkdirSync(artifacts, { recursive: true });
  const shot = path.join(artifacts, `${journey}-failure.png`);
  try {
    if (app) await app.screenshot(shot);
    console.error(`screenshot: ${shot}`);
  } catch (error) {
    console.error(`no screenshot: ${error.message}`);
  }
  printLogs();
}
phase = "stopping the program";
if (app) await app.stop();
clearTimeout(watchdog);
if (failure) {
  console.error(`FAIL ${journey}: ${failure.stack ?? failure}`);
  console.log("0 passed, 1 failed");
  process.exit(1);
}
console.log(`PASS ${journey}`);
console.log("1 passed, 0 failed");
