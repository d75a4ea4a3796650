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

let app;
let failure;
try {
  app = await App.start({ binary, workDir, fixture });
  await run(app);
} catch (error) {
  failure = error;
}
if (failure) {
  fs.mkdirSync(artifacts, { recursive: true });
  const shot = path.join(artifacts, `${journey}-failure.png`);
  try {
    if (app) await app.screenshot(shot);
    console.error(`screenshot: ${shot}`);
  } catch (error) {
    console.error(`no screenshot: ${error.message}`);
  }
  for (const log of ["vellumry.log", "webdriver.log"]) {
    const file = path.join(workDir, log);
    if (fs.existsSync(file)) {
      fs.copyFileSync(file, path.join(artifacts, `${journey}-${log}`));
      console.error(`--- ${log} (last lines)\n${fs.readFileSync(file, "utf8").split("\n").slice(-40).join("\n")}`);
    }
  }
}
if (app) await app.stop();
if (failure) {
  console.error(`FAIL ${journey}: ${failure.stack ?? failure}`);
  console.log("0 passed, 1 failed");
  process.exit(1);
}
console.log(`PASS ${journey}`);
console.log("1 passed, 0 failed");
