// A keyring that never answers does not keep the window from appearing: with a stand-in Secret
// Service that drops every call, the program starts, its window works, and the account card says,
// in English and in Chinese, that the keyring is not answering yet, offering nothing to press.
// (Were the window to wait for the keyring, the card would by then read "Sign-in status
// unavailable".) Once the stand-in is gone and a real keyring runs, the card follows the backend
// to its answer.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { App } from "../lib/app.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

// The journey's bus starts the real keyring daemon when a program first asks for it: the one
// that owns the name now (if any) is ended, so that the stand-in can take the name.
function endRunningSecretService() {
  let pid;
  try {
    const answer = execFileSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
      "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", "org.freedesktop.secrets"],
    { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
    pid = Number(/\(uint32 (\d+),\)/.exec(answer)?.[1]);
  } catch {
    return;  // nobody owns the name
  }
  if (pid > 0) process.kill(pid, "SIGTERM");
}

// GLib's Python bindings belong to the system interpreter.
async function startSilentSecretService() {
  const service = spawn("/usr/bin/python3", [path.join(here, "..", "lib", "silent_secret_service.py")],
    { stdio: ["ignore", "pipe", "inherit"] });
  let output = "";
  await new Promise((resolve, reject) => {
    service.stdout.on("data", (chunk) => {
      output += chunk;
      if (output.includes("ready")) resolve();
    });
    service.on("exit", (status) => reject(new Error(`the stand-in Secret Service ended with ${status}`)));
  });
  return service;
}

async function accountCard(app, title) {
  return app.script(
    "return [...document.querySelectorAll('.settings-card')].find((card) => card.querySelector('h2')?.textContent === arguments[0])?.innerText ?? ''",
    title,
  );
}

async function accountButtons(app) {
  return app.script(
    "return [...document.querySelectorAll('.settings-card')].find((card) => card.querySelector('h2')?.textContent === 'Account')?.querySelectorAll('button').length ?? -1",
  );
}

async function chooseLanguage(app, language, heading) {
  await app.select("#language-select", language);
  await app.waitFor(async () => (await app.script("return document.querySelector('.settings-heading h1').innerText")) === heading,
    `the settings page in ${language}`);
}

export async function run(first) {
  // The journey's first program found the bus's usual keyring; this one must meet the stand-in.
  await first.stop();
  await first.waitFor(async () => first.exitStatus() !== null, "the first program to end");
  endRunningSecretService();
  const silent = await first.waitFor(async () => {
    try {
      return await startSilentSecretService();
    } catch {
      return false;  // the ended daemon still held the name
    }
  }, "the stand-in Secret Service to own the name");
  let app;
  try {
    app = await App.start({ binary: first.binary, workDir: fs.mkdtempSync(path.join(process.env.HOME, "e2e-keyring-")), fixture: first.fixture });
    await app.navigate("Settings");
    await app.waitFor(async () => (await accountCard(app, "Account")).includes("The system keyring is not answering yet"),
      "the card to say that the keyring is not answering");
    const card = await accountCard(app, "Account");
    assert.match(card, /Sign-in becomes available as soon as it answers\./);
    assert.doesNotMatch(card, /Sign-in status unavailable|has not answered yet/);
    assert.equal(await accountButtons(app), 0);
    const session = (await app.call("get_desktop_session")).ok;
    assert.equal(session.state, "unavailable");
    assert.equal(session.error.code, "application.desktop_session_secret_store_not_answering");
    await chooseLanguage(app, "zh-CN", "设置");
    await app.waitFor(async () => (await accountCard(app, "账户")).includes("系统秘密存储尚未响应"), "the card in Chinese");
    await chooseLanguage(app, "en", "Settings");
    // The rest of the window works meanwhile.
    await app.navigate("Conversations");
    await app.navigate("Settings");

    // The stand-in goes and a real keyring comes: the bus fails the call the stand-in left
    // unanswered, and the start-up probe goes on to the real keyring ("Not signed in") or has
    // failed ("unavailable", which Retry mends). Either way the card follows without a reload.
    silent.kill("SIGTERM");
    await once(silent, "exit");
    execFileSync("sh", ["-c", "printf vellumry | gnome-keyring-daemon --unlock --components=secrets"], {
      stdio: ["ignore", "ignore", "ignore"],
    });
    await app.waitFor(async () => /Not signed in|Sign-in status unavailable/.test(await accountCard(app, "Account")),
      "the card to show the keyring's answer", 120_000);
    if ((await accountCard(app, "Account")).includes("Sign-in status unavailable")) await app.click("Retry");
    await app.waitFor(async () => (await accountCard(app, "Account")).includes("Not signed in"), "the keyring to be found");
  } finally {
    if (silent.exitCode === null) silent.kill("SIGTERM");
    if (app) await app.stop();
  }
}
