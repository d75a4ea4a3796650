import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import { i18n, i18nReady } from "../i18n";
import { en } from "./en";
import { zhCN } from "./zh-CN";

type Table = { [key: string]: string | Table };

function flatten(table: Table, prefix = ""): Map<string, string> {
  const keys = new Map<string, string>();
  for (const [name, value] of Object.entries(table)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof value === "string") keys.set(key, value);
    else for (const [inner, text] of flatten(value, key)) keys.set(inner, text);
  }
  return keys;
}

const english = flatten(en as unknown as Table);
const chinese = flatten(zhCN as unknown as Table);
const sourceRoot = join(__dirname, "..", "..");

function sourceFiles(folder: string): string[] {
  return readdirSync(folder).flatMap((name: string) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return name === "test" ? [] : sourceFiles(path);
    return /\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

/** Keys written out in the sources: t("a.b"), i18n.t("a.b"), or a "section.key" label table entry. */
function keysUsedInSources(): Map<string, string> {
  const used = new Map<string, string>();
  const call = /\bt\(\s*["'`]([A-Za-z]+(?:\.[A-Za-z0-9_]+)+)["'`]/g;
  const table = /:\s*"((?:settings|library|search|common|export|batchExport|sources|nav|receipt|updates|status|date|evidence|errors|brand)\.[A-Za-z0-9_.]+)"/g;
  for (const file of sourceFiles(sourceRoot)) {
    if (file.includes("translations")) continue;
    const text = readFileSync(file, "utf8");
    for (const pattern of [call, table]) {
      for (const match of text.matchAll(pattern)) used.set(match[1], relative(sourceRoot, file));
    }
  }
  return used;
}

describe("translation tables", () => {
  it("hold the same keys, except the English-only plural forms", () => {
    const englishOnly = [...english.keys()].filter((key) => !chinese.has(key));
    expect(englishOnly.every((key) => key.endsWith("_other"))).toBe(true);
    expect(englishOnly.sort()).toEqual(
      [
        "library.attachmentCount_other",
        "library.favoriteConversationCount_other",
        "library.localConversationCount_other",
        "library.messageCount_other",
        "library.selectedDirectoryCount_other",
        "library.selectedSourceCount_other",
        "receipt.errorCount_other",
        "search.resultCount_other",
      ].sort(),
    );
    expect([...chinese.keys()].filter((key) => !english.has(key))).toEqual([]);
    expect(english.size).toBe(495);
    expect(chinese.size).toBe(487);
  });

  it("use the same placeholders in both languages", () => {
    const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
    for (const [key, text] of chinese) expect([key, placeholders(text)]).toEqual([key, placeholders(english.get(key)!)]);
  });

  it("have every key the sources write out, in both languages", () => {
    const used = keysUsedInSources();
    expect(used.size).toBeGreaterThan(40);
    const missing = [...used].filter(([key]) => !english.has(key) || !chinese.has(key)).map(([key, file]) => `${key} (${file})`);
    expect(missing).toEqual([]);
  });
});

describe("lookups", () => {
  it.each([
    ["en", 1, "1 relevant result"],
    ["en", 2, "2 relevant results"],
    ["en", 0, "0 relevant results"],
    ["zh-CN", 2, "找到 2 条相关内容"],
    ["zh-CN", 1, "找到 1 条相关内容"],
  ])("search.resultCount in %s with %d", async (language, count, text) => {
    await i18nReady;
    await i18n.changeLanguage(language);
    expect(i18n.t("search.resultCount", { count })).toBe(text);
  });

  it("date.daysAgo has one form; placeholders are not escaped", async () => {
    await i18n.changeLanguage("en");
    expect(i18n.t("date.daysAgo", { count: 5 })).toBe("5 days ago");
    expect(i18n.t("nav.recentDirectoryAria", { name: "a&b", path: "/x/<a&b>" })).toBe("Directory a&b, /x/<a&b>");
  });
});
