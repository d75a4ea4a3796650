import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeShell, useFakeShell } from "../test/fakeShell";
import {
  BackendClient,
  signedOutSession,
  subscribeUpdaterStatus,
  unavailableUpdaterSnapshot,
} from "./backend";
import { describeError, describeRunError } from "./errors";
import { i18n, i18nReady } from "./i18n";

let shell: FakeShell;
let restore: () => void;

beforeEach(async () => {
  await i18nReady;
  await i18n.changeLanguage("en");
  shell = new FakeShell();
  restore = useFakeShell(shell);
});
afterEach(() => restore());

const lastArgs = (command: string) => shell.callsOf(command).at(-1)?.args;

describe("list_sessions query", () => {
  it.each([
    [{}, { offset: 0, limit: 30 }],
    [{ sourceProductIds: [], workingDirectories: [], favoriteOnly: false }, { offset: 0, limit: 30 }],
    [{ updatedUntil: 0 }, { offset: 0, limit: 30, updated_until: 0 }],
    [
      { sourceProductIds: ["codex"], workingDirectories: ["/w"], updatedUntil: 5, favoriteOnly: true },
      { offset: 0, limit: 30, source_product_ids: ["codex"], working_directories: ["/w"], updated_until: 5, favorite_only: true },
    ],
  ])("options %j send %j", async (options, query) => {
    shell.on("list_sessions", () => ({ items: [], offset: 0, limit: 30, total: 0 }));
    await BackendClient.listSessions(0, 30, options);
    const sent = lastArgs("list_sessions")!.query as Record<string, unknown>;
    expect(sent).toEqual(query);
    expect(Object.keys(sent)).toEqual(Object.keys(query));
  });
});

describe("argument shapes", () => {
  it("exports send message_id null without a message and an empty field list as given", async () => {
    shell.on("export_session", () => ({})).on("export_session_word", () => ({}));
    await BackendClient.exportSession("s1", "full_conversation");
    expect(lastArgs("export_session")).toEqual({
      query: { session_id: "s1", scope: "full_conversation", message_id: null },
    });
    await BackendClient.exportSessionWord("s1", "question_answer_pairs", "m2", []);
    expect(lastArgs("export_session_word")).toEqual({
      query: { session_id: "s1", scope: "question_answer_pairs", message_id: "m2", display_fields: [] },
    });
  });

  it("start_desktop_login sends an empty device name as null; other keys are camelCase", async () => {
    shell
      .on("start_desktop_login", () => signedOutSession)
      .on("set_session_favorite", () => null)
      .on("list_sidebar_recent_filters", () => ({ agents: [], directories: [] }))
      .on("start_batch_export", () => ({}));
    await BackendClient.startDesktopLogin("en", "");
    expect(lastArgs("start_desktop_login")).toEqual({ locale: "en", deviceName: null });
    await BackendClient.setSessionFavorite("s1", true);
    expect(lastArgs("set_session_favorite")).toEqual({ sessionId: "s1", isFavorite: true });
    await BackendClient.listSidebarRecentFilters();
    expect(lastArgs("list_sidebar_recent_filters")).toEqual({ limitPerKind: 3 });
    const filter = { scope: "full_conversation", format: "markdown" } as const;
    await BackendClient.startBatchExport(filter, "/out", "keep_both");
    expect(lastArgs("start_batch_export")).toEqual({
      request: { filter, output_directory: "/out", conflict_policy: "keep_both" },
    });
  });

  it("search sends text, offset and limit with their defaults", async () => {
    shell.on("search_sessions", () => ({ items: [], offset: 0, limit: 40, total: 0 }));
    await BackendClient.searchSessions("修改");
    expect(lastArgs("search_sessions")).toEqual({ query: { text: "修改", offset: 0, limit: 40 } });
  });
});

describe("outside the shell", () => {
  beforeEach(() => {
    shell.desktop = false;
  });

  it("fallback wrappers answer fixed records without calling", async () => {
    await expect(BackendClient.listSidebarRecentFilters()).resolves.toEqual({ agents: [], directories: [] });
    await expect(BackendClient.getUpdaterStatus()).resolves.toBe(unavailableUpdaterSnapshot);
    expect(unavailableUpdaterSnapshot.installation_method).toBe("unavailable");
    await expect(BackendClient.getDesktopSession()).resolves.toBe(signedOutSession);
    await expect(BackendClient.installUpdate()).resolves.toBeUndefined();
    await expect(BackendClient.cancelDesktopLogin()).resolves.toBeUndefined();
    const unlisten = await subscribeUpdaterStatus(() => undefined);
    await unlisten();
    expect(shell.calls).toEqual([]);
  });

  it("the other wrappers still call (and reject without a bridge)", async () => {
    await expect(BackendClient.listSessions()).rejects.toBeDefined();
    expect(shell.callsOf("list_sessions")).toHaveLength(1);
  });
});

describe("describeError", () => {
  it.each([
    ["a shell string", "Command plugin:dialog|message not allowed by ACL", "Command plugin:dialog|message not allowed by ACL"],
    ["a translated code", { code: "storage.search_query_too_long", message: "ignored" }, "Search text cannot exceed 256 characters."],
    ["an untranslated code", { code: "codex.something_new", message: "ignored" }, "The operation could not be completed (error code: codex.something_new)."],
    ["an empty code with a message", { code: "", message: "Backend sentence" }, "Backend sentence"],
    [
      "a full disk, whatever the code",
      { code: "storage.settings_write_failed", message: "ignored", details: { reason: "disk_full" } },
      "The disk holding the local data is full. Free up some space and try again.",
    ],
    ["another reason", { code: "storage.search_query_too_long", details: { reason: "other" } }, "Search text cannot exceed 256 characters."],
    [
      "a damaged index, naming the file kept",
      { code: "storage.index_database_damaged", details: { kept_file: "index.sqlite3.damaged-20261216T131131Z" } },
      "The local index was damaged. It was kept as index.sqlite3.damaged-20261216T131131Z in the data folder and a new index was made: scan again to fill it.",
    ],
    [
      "a damaged state database, naming the copy kept",
      { code: "storage.state_database_damaged", details: { kept_file: "state.sqlite3.damaged-20261216T131131Z" } },
      "The database of your favourites and settings is damaged: some favourites or settings may be unreadable or lost. Vellumry goes on with what it can still read and kept the file as it was as state.sqlite3.damaged-20261216T131131Z in the data folder.",
    ],
    [
      "a damaged state database with no copy",
      { code: "storage.state_database_damaged", details: {} },
      "The database of your favourites and settings is damaged: some favourites or settings may be unreadable or lost. Vellumry goes on with what it can still read.",
    ],
    [
      "a page move skipped for room",
      { code: "storage.index_page_size_migration_skipped", details: { needed_bytes: 3 * 1024 * 1024 * 1024, free_bytes: 512 * 1024 * 1024 } },
      "The local index keeps its earlier page size: moving it needs 3.0 GB free on the disk of the data folder and 512.0 MB are free. It is moved at a later start once there is room.",
    ],
    [
      "a page move that failed, with its step",
      { code: "storage.index_page_size_migration_failed", details: { failed_step: "not_writable" } },
      "The local index could not be moved to its new page size and is used as it was. The data folder does not accept new files; it is tried again once it does.",
    ],
    ["a script error", new Error("bridge missing"), "bridge missing"],
    ["null", null, "The operation could not be completed. Check the processing receipt."],
    ["a number", 42, "The operation could not be completed. Check the processing receipt."],
  ])("%s", (_name, failure, text) => {
    expect(describeError(failure)).toBe(text);
  });

  it("follows the interface language and never shows a run error's message", async () => {
    await i18n.changeLanguage("zh-CN");
    expect(describeError({ code: "application.desktop_session_cancelled" })).toBe("已取消浏览器登录。");
    expect(describeRunError({ code: "parsing.unknown" } as never)).toBe("操作未能完成（错误代码：parsing.unknown）。");
    expect(describeRunError({ code: "storage.session_save_failed", details: { reason: "disk_full" } })).toBe(
      "存放本地数据的磁盘已满。请释放一些空间后重试。",
    );
  });
});

describe("update-status subscription", () => {
  it("hands the listener each payload and unlistens on request", async () => {
    shell.on("plugin:event|listen", () => 1).on("plugin:event|unlisten", () => null);
    const seen: unknown[] = [];
    const unlisten = await subscribeUpdaterStatus((snapshot) => seen.push(snapshot.phase));
    shell.emit("updater://status", { ...unavailableUpdaterSnapshot, phase: "checking" });
    await unlisten();
    shell.emit("updater://status", { ...unavailableUpdaterSnapshot, phase: "idle" });
    expect(seen).toEqual(["checking"]);
    expect(shell.callsOf("plugin:event|unlisten")).toHaveLength(1);
  });
});
