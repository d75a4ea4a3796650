// Switch the language to Simplified Chinese and back: every page and an open session read in
// the chosen language and show no translation key raw.
import assert from "node:assert/strict";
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

  await app.navigate("设置");
  await app.select("#language-select", "en");
  await app.waitFor(async () => (await app.script("return document.querySelector('.settings-heading h1').innerText")) === "Settings",
    "the settings page in English");
  await visitAll(app, "en", sections);
}
