// A second copy of the program started while the first runs: it shows no window of its own, tells
// in the interface's language that Vellumry is already running, and quits with status 1 once the
// dialog is closed; the first copy goes on. The display's locale is C.UTF-8 throughout, so only
// the stored language can make the dialog Chinese.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { answerMessageDialog } from "../lib/dialogs.mjs";

const TITLES = { "zh-CN": "Vellumry 已在运行", en: "Vellumry is already running" };

async function startSecondCopy(app, language) {
  const env = { ...process.env };
  delete env.VELLUMRY_AUTOMATION;
  const second = spawn(app.binary, [], { env, stdio: "ignore" });
  const ended = once(second, "exit");
  await answerMessageDialog(app, TITLES[language]);
  const [status] = await ended;
  assert.equal(status, 1, `the second copy's exit status with the interface in ${language}`);
}

async function chooseLanguage(app, language, heading) {
  await app.select("#language-select", language);
  await app.waitFor(async () => (await app.script("return document.querySelector('.settings-heading h1').innerText")) === heading,
    `the settings page in ${language}`);
}

export async function run(app) {
  assert.equal(process.env.LANG, "C.UTF-8");
  await app.navigate("Settings");
  await chooseLanguage(app, "zh-CN", "设置");
  await startSecondCopy(app, "zh-CN");
  await chooseLanguage(app, "en", "Settings");
  await startSecondCopy(app, "en");

  // The first copy is unharmed and still answers.
  assert.equal(app.exitStatus(), null);
  const preferences = await app.call("get_ui_preferences");
  assert.equal(preferences.ok.language, "en");
}
