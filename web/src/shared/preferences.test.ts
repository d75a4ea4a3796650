import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, FakeShell, useFakeShell } from "../test/fakeShell";
import { i18n } from "./i18n";
import { LanguageService, normalizeLocale } from "./language";
import { PreferencesService, copyOfDefaults } from "./preferences";
import { ThemeService } from "./theme";
import type { UiPreferences } from "./types";

let shell: FakeShell;
let restore: () => void;
let stored: UiPreferences;

beforeEach(() => {
  PreferencesService.reset();
  ThemeService.reset();
  LanguageService.reset();
  stored = copyOfDefaults();
  shell = new FakeShell({
    get_ui_preferences: () => structuredClone(stored),
    update_ui_preferences: (args) => {
      stored = structuredClone(args.preferences as UiPreferences);
      return null;
    },
    "plugin:os|locale": () => "zh-CN",
  });
  restore = useFakeShell(shell);
});
afterEach(() => restore());

describe("PreferencesService", () => {
  it("caches the first answer and writes the whole merged record", async () => {
    stored.theme = "dark";
    await PreferencesService.load();
    await PreferencesService.load();
    expect(shell.callsOf("get_ui_preferences")).toHaveLength(1);
    await PreferencesService.update({ sidebar_recent_limit: 5 });
    expect(shell.callsOf("update_ui_preferences")[0].args.preferences).toEqual({
      language: "system",
      theme: "dark",
      display_fields: ["user", "assistant"],
      sidebar_recent_mode: "agents_and_directories",
      sidebar_recent_limit: 5,
    });
  });

  it("a load that answers after a successful save does not bring the old record back", async () => {
    const slowLoad = deferred<UiPreferences>();
    let loads = 0;
    shell.on("get_ui_preferences", () => (++loads === 1 ? slowLoad.promise : structuredClone(stored)));
    const early = PreferencesService.load();
    await PreferencesService.update({ theme: "dark" });
    slowLoad.resolve(copyOfDefaults());
    expect((await early).theme).toBe("dark");
    expect((await PreferencesService.load()).theme).toBe("dark");
    await PreferencesService.update({ display_fields: ["tool_call"] });
    expect(stored).toMatchObject({ theme: "dark", display_fields: ["tool_call"] });
  });

  it("queues writes in call order so quick changes of two fields are both kept", async () => {
    const first = deferred<null>();
    let calls = 0;
    shell.on("update_ui_preferences", async (args) => {
      calls += 1;
      if (calls === 1) await first.promise;
      stored = structuredClone(args.preferences as UiPreferences);
      return null;
    });
    const theme = PreferencesService.update({ theme: "light" });
    const fields = PreferencesService.update({ display_fields: ["tool_call"] });
    await Promise.resolve();
    first.resolve(null);
    await Promise.all([theme, fields]);
    expect(stored.theme).toBe("light");
    expect(stored.display_fields).toEqual(["tool_call"]);
  });

  it("a failed write rejects, keeps the cache, and the queue goes on", async () => {
    shell.on("update_ui_preferences", () => {
      throw { code: "storage.write_failed", message: "no" };
    });
    await expect(PreferencesService.update({ theme: "dark" })).rejects.toMatchObject({ code: "storage.write_failed" });
    expect((await PreferencesService.load()).theme).toBe("system");
    shell.on("update_ui_preferences", () => null);
    await expect(PreferencesService.update({ theme: "light" })).resolves.toMatchObject({ theme: "light" });
  });

  it("a failed load caches nothing, so the next load asks again", async () => {
    shell.on("get_ui_preferences", () => {
      throw "Unknown service application";
    });
    await expect(PreferencesService.load()).rejects.toBe("Unknown service application");
    shell.on("get_ui_preferences", () => copyOfDefaults());
    await expect(PreferencesService.load()).resolves.toMatchObject({ theme: "system" });
    expect(shell.callsOf("get_ui_preferences")).toHaveLength(2);
  });

  it("outside the shell: defaults, changes kept in memory, no command sent", async () => {
    shell.desktop = false;
    await expect(PreferencesService.load()).resolves.toEqual(copyOfDefaults());
    await PreferencesService.update({ theme: "dark" });
    await expect(PreferencesService.load()).resolves.toMatchObject({ theme: "dark" });
    expect(shell.calls).toEqual([]);
  });
});

function mockColourScheme(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    matches: dark,
    addEventListener: (_: string, listener: () => void) => listeners.add(listener),
    removeEventListener: (_: string, listener: () => void) => listeners.delete(listener),
  };
  vi.stubGlobal("matchMedia", () => query);
  window.matchMedia = (() => query) as never;
  return {
    set(next: boolean) {
      query.matches = next;
      for (const listener of listeners) listener();
    },
  };
}

describe("ThemeService", () => {
  afterEach(() => vi.unstubAllGlobals());
  const theme = () => document.documentElement.getAttribute("data-theme");

  it("follows the system scheme while the preference is system, not otherwise", async () => {
    const scheme = mockColourScheme(false);
    await ThemeService.init();
    expect(theme()).toBe("light");
    scheme.set(true);
    expect(theme()).toBe("dark");
    expect(document.documentElement.style.colorScheme).toBe("dark");
    await ThemeService.set("light");
    scheme.set(false);
    scheme.set(true);
    expect(theme()).toBe("light");
  });

  it("applies the stored theme at start and undoes a change whose save fails", async () => {
    mockColourScheme(false);
    stored.theme = "dark";
    await ThemeService.init();
    expect(theme()).toBe("dark");
    shell.on("update_ui_preferences", () => {
      throw "save refused";
    });
    await expect(ThemeService.set("light")).rejects.toBe("save refused");
    expect(ThemeService.preference()).toBe("dark");
    expect(theme()).toBe("dark");
  });
});

describe("LanguageService", () => {
  it.each([
    ["zh_CN", "zh-CN"],
    ["ZH", "zh-CN"],
    ["zh-Hans-CN", "zh-CN"],
    ["zh-SG", "zh-CN"],
    ["zh-TW", "en"],
    ["zh-HK", "en"],
    ["zh-Hant", "en"],
    ["en-GB", "en"],
    ["fr-FR", "en"],
    ["", "en"],
    [null, "en"],
  ])("normalizeLocale(%j) is %s", (tag, language) => {
    expect(normalizeLocale(tag)).toBe(language);
  });

  it("with the preference system the language follows the locale on refresh; with en it stays", async () => {
    shell.on("plugin:os|locale", () => "en-US");
    await LanguageService.init();
    expect(i18n.language).toBe("en");
    expect(document.documentElement.lang).toBe("en");
    shell.on("plugin:os|locale", () => "zh_CN.UTF-8");
    await LanguageService.refreshDetectedLocale();
    expect(i18n.language).toBe("zh-CN");
    expect(LanguageService.detectedLocale()).toBe("zh-CN");

    await LanguageService.set("en");
    expect(stored.language).toBe("en");
    shell.on("plugin:os|locale", () => "zh-CN");
    await LanguageService.refreshDetectedLocale();
    expect(i18n.language).toBe("en");
  });

  it("uses the stored preference at start and falls back to the browser when the query fails", async () => {
    stored.language = "zh-CN";
    shell.on("plugin:os|locale", () => {
      throw "Command plugin:os|locale not allowed by ACL";
    });
    await LanguageService.init();
    expect(LanguageService.preference()).toBe("zh-CN");
    expect(LanguageService.detectedLocale()).toBe(normalizeLocale(navigator.language));
    expect(i18n.language).toBe("zh-CN");
  });

  it("a failed save restores the previous preference and language", async () => {
    shell.on("plugin:os|locale", () => "zh-CN");
    await LanguageService.init();
    shell.on("update_ui_preferences", () => {
      throw "save refused";
    });
    await expect(LanguageService.set("en")).rejects.toBe("save refused");
    expect(LanguageService.preference()).toBe("system");
    expect(i18n.language).toBe("zh-CN");
  });
});
