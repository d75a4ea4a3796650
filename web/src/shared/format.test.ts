import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { agentIconUrl, directoryLabel, normalizeAgentId, productDisplayName } from "./agents";
import {
  endOfLocalDay,
  formatBytes,
  formatDate,
  formatRelativeDay,
  roleBadgeLabel,
  roleLabel,
  runProgressPercent,
} from "./format";
import { i18n, i18nReady } from "./i18n";

beforeAll(async () => {
  await i18nReady;
  await i18n.changeLanguage("en");
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [512, "512 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1280, "1.3 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [1073741824, "1.0 GB"],
    [5 * 1073741824 * 1024, "5120.0 GB"],
  ])("%d bytes give %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("runProgressPercent", () => {
  const run = (completed: number, total: number | null) =>
    ({ progress: { completed_units: completed, total_units: total } }) as never;
  it.each([
    [run(1, 3), 33],
    [run(2, 3), 67],
    [run(1, 2), 50],
    [run(5, 0), 0],
    [run(5, null), 0],
    [run(12, 10), 100],
    [run(21, 20), 100],
    [null, 0],
  ])("%j gives %d", (given, percent) => {
    expect(runProgressPercent(given)).toBe(percent);
  });
});

describe("times", () => {
  const hour = 3_600_000;
  const now = new Date(2026, 2, 20, 9, 0).getTime();
  it.each([
    [now - 23 * hour, "Today"],
    [now + 5 * hour, "Today"],
    [now - 24 * hour, "Yesterday"],
    [now - 29 * 24 * hour, "29 days ago"],
    [now - 2 * 24 * hour, "2 days ago"],
  ])("relative day of %d is %s", (time, text) => {
    expect(formatRelativeDay(time, now)).toBe(text);
  });

  it("30 days and more is a month and day without year", () => {
    const text = formatRelativeDay(now - 30 * 24 * 3_600_000, now);
    expect(text).toBe("Feb 18");
  });

  it.each([[null], [undefined], [0]])("an absent time %s is Unknown time", (time) => {
    expect(formatRelativeDay(time)).toBe("Unknown time");
    expect(formatDate(time)).toBe("Unknown time");
  });

  it("formatDate writes year, short month and day", () => {
    expect(formatDate(new Date(2026, 2, 5, 12).getTime())).toBe("Mar 5, 2026");
  });

  it("dates follow a change of the interface language, the language before formatted first", async () => {
    const time = new Date(2026, 2, 5, 12).getTime();
    expect(formatDate(time)).toBe("Mar 5, 2026");
    await i18n.changeLanguage("zh-CN");
    try {
      expect(formatDate(time)).toBe("2026年3月5日");
    } finally {
      await i18n.changeLanguage("en");
    }
    expect(formatDate(time)).toBe("Mar 5, 2026");
  });

  describe("date formats made ahead", () => {
    afterEach(() => {
      vi.unstubAllGlobals();
      vi.useRealTimers();
    });

    it("are made once the page is idle, and again after a change of language: writing a time then makes none", async () => {
      vi.useFakeTimers();
      // A page that has made no date format yet.
      vi.resetModules();
      const fresh = await import("./format");
      const { i18n: freshI18n } = await import("./i18n");
      const Format = Intl.DateTimeFormat;
      let made = 0;
      vi.stubGlobal(
        "Intl",
        Object.create(Intl, {
          DateTimeFormat: {
            value: function (...args: ConstructorParameters<typeof Intl.DateTimeFormat>) {
              made += 1;
              return new Format(...args);
            },
          },
        }),
      );
      const time = new Date(2026, 2, 5, 12).getTime();
      const writeTimes = () => {
        fresh.formatDate(time);
        fresh.formatDateTime(time);
        fresh.formatRelativeDay(now - 40 * 24 * hour, now);
      };
      const ready = fresh.prepareDateFormatsWhenIdle();
      expect(made).toBe(0);
      await vi.runAllTimersAsync();
      await ready;
      expect(made).toBeGreaterThan(0);
      const ahead = made;
      writeTimes();
      expect(made).toBe(ahead);

      await freshI18n.changeLanguage(freshI18n.language === "en" ? "zh-CN" : "en");
      await vi.runAllTimersAsync();
      expect(made).toBeGreaterThan(ahead);
      const afterChange = made;
      writeTimes();
      expect(made).toBe(afterChange);
    });
  });

  it.each([
    ["2026-03-05", new Date(2026, 2, 5, 23, 59, 59, 999).getTime()],
    ["2026-12-31", new Date(2026, 11, 31, 23, 59, 59, 999).getTime()],
    ["2024-02-29", new Date(2024, 1, 29, 23, 59, 59, 999).getTime()],
  ])("endOfLocalDay of %s is the day's last millisecond", (text, expected) => {
    expect(endOfLocalDay(text)).toBe(expected);
  });

  it.each([["1969-06-01"], ["1900-01-01"], ["0001-01-01"]])("endOfLocalDay of %s before 1970 is the epoch", (text) => {
    expect(endOfLocalDay(text)).toBe(0);
  });

  it.each([[""], ["2026-xx-01"], ["2026-03"], [null], ["300000-01-01"]])("endOfLocalDay of %j is nothing", (text) => {
    expect(endOfLocalDay(text)).toBeUndefined();
  });
});

describe("agents and directories", () => {
  it.each([
    ["Claude Code", "claude_code", "/agent-icons/claude_code.svg"],
    ["claude-code", "claude_code", "/agent-icons/claude_code.svg"],
    ["  Antigravity ", "antigravity", "/agent-icons/antigravity.png"],
    ["chatgpt", "chatgpt", "/agent-icons/codex.svg"],
    ["omp_agent", "omp_agent", "/agent-icons/oh_my_pi.svg"],
    ["Some-New Agent", "some_new_agent", undefined],
    ["a.b - c", "a.b_c", undefined],
  ])("%j normalises to %s with icon %s", (id, normal, url) => {
    expect(normalizeAgentId(id)).toBe(normal);
    expect(agentIconUrl(id)).toBe(url);
  });

  it.each([
    ["codex", "  ", "Codex"],
    ["codex", " Codex CLI ", " Codex CLI "],
    ["mystery", null, "mystery"],
  ])("product %s named %j shows %j", (id, name, shown) => {
    expect(productDisplayName(id, name)).toBe(shown);
  });

  it.each([
    ["   ", ""],
    ["///", "/"],
    ["e:\\", "E:\\"],
    ["c:", "C:\\"],
    ["d:/", "D:\\"],
    ["\\\\server\\share\\", "share"],
    ["/home/me/work/app/", "app"],
    ["C:\\Users\\me\\code", "code"],
    ["word", "word"],
  ])("directoryLabel(%j) is %j", (path, label) => {
    expect(directoryLabel(path)).toBe(label);
  });
});

describe("role labels", () => {
  // Every role, and one a newer backend might send, reads in the interface's language.
  it.each([
    ["en", ["Me", "Assistant", "System", "Tool", "Unknown role", "Unknown role"], ["Me", "AI", "S", "T", "?", "?"]],
    ["zh-CN", ["我", "助手", "系统", "工具", "未知角色", "未知角色"], ["我", "AI", "系统", "工具", "?", "?"]],
  ])("in %s", async (language, labels, badges) => {
    await i18n.changeLanguage(language);
    const roles = ["user", "assistant", "system", "tool", "unknown", "narrator"];
    expect(roles.map(roleLabel)).toEqual(labels);
    expect(roles.map(roleBadgeLabel)).toEqual(badges);
    await i18n.changeLanguage("en");
  });
});
