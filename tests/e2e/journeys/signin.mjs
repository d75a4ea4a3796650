// A browser sign-in whose browser never appears: the account card says that Cancel ends the wait
// and after how long it ends by itself, in English and in Chinese, and Cancel ends it. The
// desktop's URL opener is the journeys' stand-in, so the authorization page is asked for and no
// window opens; the account service is never reached.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const WAIT_HINT = {
  en: "If no browser window opened, choose Cancel to stop waiting. The wait ends by itself after 10 min.",
  "zh-CN": "如果没有打开浏览器窗口，请点击“取消”停止等待。10 分钟后仍未完成将自动停止等待。",
};

// An unlocked keyring on the journey's session bus, as a desktop session has one.
function unlockKeyring() {
  execFileSync("sh", ["-c", "printf vellumry | gnome-keyring-daemon --unlock --components=secrets"], {
    stdio: ["ignore", "ignore", "ignore"],
  });
}

function openedAddresses() {
  const file = path.join(process.env.HOME, "opened-addresses");
  return fs.existsSync(file) ? fs.readFileSync(file, "utf8").split("\n").filter(Boolean) : [];
}

async function accountCard(app, title) {
  return app.script(
    "return [...document.querySelectorAll('.settings-card')].find((card) => card.querySelector('h2')?.textContent === arguments[0])?.innerText ?? ''",
    title,
  );
}

async function chooseLanguage(app, language, heading) {
  await app.select("#language-select", language);
  await app.waitFor(async () => (await app.script("return document.querySelector('.settings-heading h1').innerText")) === heading,
    `the settings page in ${language}`);
}

export async function run(app) {
  unlockKeyring();
  await app.navigate("Settings");
  await app.waitFor(async () => /Not signed in|Sign-in status unavailable/.test(await accountCard(app, "Account")),
    "the account card's state");
  if ((await accountCard(app, "Account")).includes("Sign-in status unavailable")) {
    // The keyring came up after the program had looked for it: the card asks again.
    await app.click("Retry");
    await app.waitFor(async () => (await accountCard(app, "Account")).includes("Not signed in"), "the keyring to be found");
  }

  await app.click("Sign in with browser");
  await app.waitFor(async () => (await accountCard(app, "Account")).includes(WAIT_HINT.en), "the wait and its end in English");
  assert.match(await accountCard(app, "Account"), /Waiting for the browser to finish signing in…/);
  await app.waitFor(async () => openedAddresses().length === 1, "the authorization page to be handed to the opener");
  assert.match(openedAddresses()[0], /^https:\/\/[^/]*vellumry\.example\/.*oauth\/authorize\/\?/);
  assert.equal((await app.call("get_desktop_session")).ok.state, "signing_in");

  await chooseLanguage(app, "zh-CN", "设置");
  await app.waitFor(async () => (await accountCard(app, "账户")).includes(WAIT_HINT["zh-CN"]), "the wait and its end in Chinese");
  assert.match(await accountCard(app, "账户"), /正在等待浏览器完成登录…/);

  await app.click("取消");
  await app.waitFor(async () => (await accountCard(app, "账户")).includes("未登录"), "the cancelled sign-in to end");
  const card = await accountCard(app, "账户");
  assert.ok(!card.includes("停止等待"), card);
  assert.equal((await app.call("get_desktop_session")).ok.error.code, "application.desktop_session_cancelled");
  assert.equal(openedAddresses().length, 1);
  await chooseLanguage(app, "en", "Settings");
}
