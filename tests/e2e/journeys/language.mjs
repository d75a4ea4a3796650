// Switch the language to Simplified Chinese and back: every page and an open session read in
// the chosen language and show no translation key raw; role labels and badges of messages and of
// search hits are Chinese too.
import assert from "node:assert/strict";
import { Key } from "selenium-webdriver";
import { translationSections } from "../lib/translations.mjs";

const PAGES = {
  en: ["Search", "Conversations", "Export", "Sources", "Settings"],
  "zh-CN": ["搜索", "所有对话", "导出", "数据来源", "设置"],
};

async function visitAll(app, language, sections) {
  for (const page of PAGES[language]) {
    await app.navigate(page);
    await app.waitFor(async () => (await app.script("return document.querySelector('.sidebar .nav-item.active')?.innerText.trim()")) === page,
      `the page ${page}`);
    const raw = await app.rawKeys(sections);
    assert.deepEqual(raw, [], `raw keys on ${page}`);
  }
}

export async function run(app) {
  const { known } = app.fixture;
  const sections = translationSections();
  await app.scanAll();
  await app.navigate("Settings");
  await app.select("#language-select", "zh-CN");
  await app.waitFor(async () => (await app.script("return document.querySelector('.settings-heading h1').innerText")) === "设置",
    "the settings page in Chinese");
  await visitAll(app, "zh-CN", sections);
  await app.navigate("所有对话");
  await app.openSession(known.title);
  assert.deepEqual(await app.rawKeys(sections), [], "raw keys in the viewer");
  assert.match(await app.textOf(".viewer-meta .message-count"), /条消息$/);
  // The request and the closing answer: badge and label of each message's role.
  await app.eventually(() => app.script(
    `return [...document.querySelectorAll('.session-viewer .message-meta')].map((meta) =>
       [meta.querySelector('.role-badge')?.textContent, meta.querySelector('.role-badge + span')?.textContent]);`),
  (roles) => assert.deepEqual(roles, [["我", "我"], ["AI", "助手"]]), "the messages' roles in Chinese");

  await app.navigate("搜索");
  const input = await app.css(".search-input-shell input");
  await input.sendKeys(known.english);
  await app.waitFor(async () => (await app.script("return document.querySelectorAll('.session-list .search-role').length")) === known.english_hits,
    "the search hits");
  const badges = await app.script("return [...document.querySelectorAll('.session-list .search-role')].map((badge) => badge.textContent).sort()");
  assert.deepEqual(badges, ["助手", "我"]);
  const heights = await app.script("return [...document.querySelectorAll('.session-list .search-role')].map((badge) => badge.getBoundingClientRect().height)");
  assert.ok(heights.every((height) => height < 24), `a role badge wraps (${heights} px high)`);
  await input.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);

  await app.navigate("设置");
  await app.select("#language-select", "en");
  await app.waitFor(async () => (await app.script("return document.querySelector('.settings-heading h1').innerText")) === "Settings",
    "the settings page in English");
  await visitAll(app, "en", sections);
}
