import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { i18n, i18nReady } from "../shared/i18n";
import { PreferencesService, copyOfDefaults } from "../shared/preferences";
import type { ProcessingRun, SessionSummary, SessionView } from "../shared/types";
import { deferred, FakeShell, useFakeShell } from "../test/fakeShell";
import { UpdaterController } from "../updates/UpdaterController";
import { App } from "./App";

beforeAll(async () => {
  await i18nReady;
  await i18n.changeLanguage("en");
});

const summary = (id: string, extra: Partial<SessionSummary> = {}): SessionSummary => ({
  session_id: id,
  source_product_id: "codex",
  source_product_name: "Codex",
  title: `Title ${id}`,
  working_directory: "/w",
  created_at: Date.now(),
  updated_at: Date.now(),
  is_favorite: false,
  ...extra,
});

const sessionView = (id: string, product = "codex"): SessionView => ({
  session: {
    session_id: id,
    source_product: { product_id: product, display_name: product },
    title: `Viewer ${id}`,
    working_directory: "/w",
    updated_at: Date.now(),
  },
  observation: {
    session_observation_id: `obs-${id}`,
    parse_status: "complete",
    messages: [],
    adapter_id: "codex",
    adapter_version: "1",
    rule_version: "1",
  },
});

const run = (status: ProcessingRun["status"], succeeded: number): ProcessingRun => ({
  processing_run_id: "boundary-1-1-1",
  kind: "scan_source",
  status,
  progress: { completed_units: 0, total_units: null },
  counts: { succeeded, failed: 0, skipped: 0, duplicates: 0, unknown: 0, missing_attachments: 0 },
  started_at: 1,
  finished_at: null,
  inputs: [],
  external_data_transfers: [],
  errors: [],
});

let shell: FakeShell;
let restore: () => void;
let favorites: Set<string>;
let items: SessionSummary[];

beforeEach(() => {
  PreferencesService.reset();
  favorites = new Set();
  items = [summary("a"), summary("b")];
  shell = new FakeShell({
    get_ui_preferences: () => copyOfDefaults(),
    start_authorized_scan: () => ({ index_rebuilt: false, run: null }),
    list_sessions: (args) => {
      const query = args.query as { favorite_only?: boolean; offset: number };
      const page = items
        .filter((item) => !query.favorite_only || favorites.has(item.session_id))
        .map((item) => ({ ...item, is_favorite: favorites.has(item.session_id) }));
      return { items: page, offset: query.offset, limit: 30, total: page.length };
    },
    list_recent_runs: () => [],
    take_store_notices: () => ({ checking: false, notices: [] }),
    count_sessions_by_product: () => ({ codex: items.length }),
    list_working_directories: () => [{ working_directory: "/w", session_count: items.length }],
    count_favorite_sessions: () => favorites.size,
    list_sidebar_recent_filters: () => ({ agents: [], directories: [] }),
    get_session_view: (args) => sessionView(args.sessionId as string),
    is_session_favorite: (args) => favorites.has(args.sessionId as string),
    set_session_favorite: (args) => {
      if (args.isFavorite) favorites.add(args.sessionId as string);
      else favorites.delete(args.sessionId as string);
      return null;
    },
    get_updater_status: () => ({ phase: "idle" }),
    "plugin:event|listen": () => 1,
    "plugin:event|unlisten": () => null,
  });
  restore = useFakeShell(shell);
});

afterEach(() => {
  restore();
  vi.useRealTimers();
});

function renderApp() {
  return render(
    <I18nextProvider i18n={i18n}>
      <App updater={new UpdaterController()} />
    </I18nextProvider>,
  );
}


// The interface asks the shell about a run, or the store's notices, once a poll interval (1200 ms,
// here a faked clock). The interval is set by an effect, which may run after the render a test has
// waited for, so a single move of the clock can come before there is an interval to fire: the
// clock is moved one interval at a time, each after a real moment for effects to run, until
// `command` has been asked `times` times in all, and never past the interval that asked it.
async function tickUntilAsked(command: string, times: number): Promise<void> {
  const asked = () => shell.callsOf(command).length;
  for (let intervals = 0; asked() < times; intervals += 1) {
    if (intervals === 100) throw new Error(`${command} asked ${asked()} of ${times} times after ${intervals} intervals`);
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 10));
    });
    if (asked() >= times) break;
    await act(async () => vi.advanceTimersByTime(1200));
  }
}
describe("App start-up and library load", () => {
  it("scans, then loads the library with its six requests", async () => {
    renderApp();
    await screen.findByText("Title a");
    expect(shell.callsOf("start_authorized_scan")).toHaveLength(1);
    for (const command of [
      "list_recent_runs",
      "count_sessions_by_product",
      "list_working_directories",
      "count_favorite_sessions",
    ]) {
      expect(shell.callsOf(command)).toHaveLength(1);
    }
    expect(shell.callsOf("list_sessions")[0].args).toEqual({ query: { offset: 0, limit: 30 } });
    expect(shell.callsOf("list_sidebar_recent_filters")[0].args).toEqual({ limitPerKind: 3 });
    expect(screen.getByRole("button", { name: "Processing receipt" })).toBeDisabled();
  });

  it("names every sidebar entry and gives it a tooltip, for the narrow window that shows icons only", async () => {
    favorites.add("a");
    renderApp();
    await screen.findByRole("button", { name: "Favorites" });
    const entries = [...document.querySelectorAll<HTMLButtonElement>(".sidebar .nav-item")];
    expect(entries.map((entry) => entry.getAttribute("aria-label"))).toEqual([
      "Search",
      "Conversations",
      "Favorites",
      "Export",
      "Sources",
      "Settings",
    ]);
    for (const entry of entries) expect(entry.title).toBe(entry.getAttribute("aria-label"));
  });

  it("outside the shell nothing is loaded and nothing is scanned", async () => {
    shell.desktop = false;
    renderApp();
    await screen.findByText("No local catalog yet");
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(shell.calls.filter((call) => !call.command.startsWith("get_ui"))).toEqual([]);
    expect(screen.getByRole("button", { name: "Scan this computer" })).toBeDisabled();
  });

  it("applies only the latest reload when answers arrive out of order", async () => {
    renderApp();
    await screen.findByText("Title a");
    const slow = deferred<unknown>();
    const answered: string[] = [];
    shell.on("list_sessions", async (args) => {
      const query = args.query as { source_product_ids?: string[] };
      if (!query.source_product_ids) {
        await slow.promise;
        answered.push("stale");
        return { items: [summary("stale")], offset: 0, limit: 30, total: 1 };
      }
      answered.push("fresh");
      return { items: [summary("fresh")], offset: 0, limit: 30, total: 1 };
    });
    // A directory filter starts one reload; a source filter starts a newer one before it answers.
    fireEvent.click(screen.getByRole("button", { name: "Filter by directory" }));
    fireEvent.click(screen.getByRole("checkbox"));
    await waitFor(() => expect(shell.callsOf("list_sessions")).toHaveLength(2));
    fireEvent.click(screen.getByRole("button", { name: "Filter by source" }));
    fireEvent.click(within(screen.getByRole("group", { name: "Filter by source" })).getByRole("checkbox"));
    await screen.findByText("Title fresh");
    await act(async () => slow.resolve(null));
    await waitFor(() => expect(answered).toEqual(["fresh", "stale"]));
    expect(screen.queryByText("Title stale")).toBeNull();
    expect(screen.getByText("Title fresh")).toBeInTheDocument();
  });

  it("a failed reload shows the error text and keeps the previous list", async () => {
    renderApp();
    await screen.findByText("Title a");
    shell.on("count_favorite_sessions", () => {
      throw { code: "storage.query_failed", message: "disk" };
    });
    fireEvent.click(screen.getByRole("button", { name: "Filter by source" }));
    fireEvent.click(screen.getByRole("checkbox"));
    expect(await screen.findByRole("alert")).toHaveTextContent("(error code: storage.query_failed)");
    expect(screen.getByText("Title a")).toBeInTheDocument();
  });
});

describe("the Until filter", () => {
  it("a day before 1970 asks for sessions up to the epoch and raises no banner", async () => {
    let answered = 0;
    shell.on("list_sessions", (args) => {
      answered += 1;
      const query = args.query as { updated_until?: number };
      // The shell refuses a negative time as an argument that does not decode.
      if (query.updated_until !== undefined && query.updated_until < 0) {
        throw "invalid args `query` for command `list_sessions`: invalid value: integer";
      }
      return { items: [summary("a")], offset: 0, limit: 30, total: 1 };
    });
    const { container } = renderApp();
    await screen.findByText("Title a");
    const before = answered;
    fireEvent.change(container.querySelector('.filter-date input[type="date"]')!, { target: { value: "1965-04-02" } });
    await waitFor(() => expect(answered).toBe(before + 1));
    // Let the reload's answers, or its failure, reach the screen.
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(shell.callsOf("list_sessions").at(-1)?.args).toEqual({ query: { offset: 0, limit: 30, updated_until: 0 } });
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("opening sessions", () => {
  it("opening A and then B before A answers shows only B", async () => {
    renderApp();
    await screen.findByText("Title a");
    const slowA = deferred<SessionView>();
    shell.on("get_session_view", (args) => (args.sessionId === "a" ? slowA.promise : sessionView("b")));
    fireEvent.click(screen.getByText("Title a"));
    fireEvent.click(screen.getByText("Title b"));
    await screen.findByRole("heading", { name: "Viewer b" });
    await act(async () => slowA.resolve(sessionView("a")));
    expect(screen.queryByRole("heading", { name: "Viewer a" })).toBeNull();
    expect(screen.getByRole("heading", { name: "Viewer b" })).toBeInTheDocument();
  });

  it("a session no longer in the index says so in place of the viewer", async () => {
    shell.on("get_session_view", () => null);
    renderApp();
    fireEvent.click(await screen.findByText("Title a"));
    const notice = await screen.findByRole("alert");
    expect(notice).toHaveTextContent("This conversation is no longer in the local library. Scan again.");
    expect(notice.closest(".viewer-column")).not.toBeNull();
    expect(screen.queryByRole("button", { name: "Add to favorites" })).toBeNull();
  });

  it("a failed open clears the viewer and shows the error in its place, with no actions", async () => {
    renderApp();
    fireEvent.click(await screen.findByText("Title a"));
    await screen.findByRole("heading", { name: "Viewer a" });
    shell.on("get_session_view", () => {
      throw { code: "application.antigravity_transcript_unavailable", message: "no transcript" };
    });
    fireEvent.click(screen.getByText("Title b"));
    const notice = await screen.findByRole("alert");
    expect(notice).toHaveTextContent("This Antigravity conversation has no readable transcript yet.");
    expect(notice.closest(".viewer-column")).not.toBeNull();
    expect(document.querySelector(".error-banner")).toBeNull();
    expect(screen.queryByRole("heading", { name: "Viewer a" })).toBeNull();
    for (const name of ["Add to favorites", "Export conversation", "Conversation Word"]) {
      expect(screen.queryByRole("button", { name })).toBeNull();
    }
    expect(screen.getByText("Title b").closest(".session-row")!.classList.contains("selected")).toBe(true);
    // The next open that works shows its session again.
    shell.on("get_session_view", (args) => sessionView(args.sessionId as string));
    fireEvent.click(screen.getByText("Title a"));
    await screen.findByRole("heading", { name: "Viewer a" });
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("when a finished scan has removed the open session, the viewer says so", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    renderApp();
    fireEvent.click(await screen.findByText("Title a"));
    await screen.findByRole("heading", { name: "Viewer a" });
    const answers = [run("running", 0), run("succeeded", 1)];
    shell.on("scan_all_sources", () => run("queued", 0));
    shell.on("get_core_task", () => answers.shift() ?? null);
    shell.on("get_session_view", () => null);
    fireEvent.click(screen.getByRole("button", { name: "Sources" }));
    fireEvent.click(await screen.findByRole("button", { name: /Start scan|Scan again/ }));
    await waitFor(() => expect(shell.callsOf("scan_all_sources")).toHaveLength(1));
    await screen.findByRole("button", { name: "Cancel scan" });
    await tickUntilAsked("get_core_task", 1);
    await tickUntilAsked("get_core_task", 2);
    await waitFor(() => expect(shell.callsOf("open_session_view")).toHaveLength(2));
    fireEvent.click(screen.getByRole("button", { name: "Conversations" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("no longer in the local library");
    expect(screen.queryByRole("button", { name: "Export conversation" })).toBeNull();
  });
});

describe("the error banner", () => {
  it("an error already shown follows a change of language", async () => {
    renderApp();
    await screen.findByText("Title a");
    shell.on("count_favorite_sessions", () => {
      throw { code: "storage.session_list_failed", message: "The local database operation failed" };
    });
    fireEvent.click(screen.getByRole("button", { name: "Filter by source" }));
    fireEvent.click(screen.getByRole("checkbox"));
    const banner = await screen.findByRole("alert");
    const english = banner.textContent;
    try {
      await act(async () => {
        await i18n.changeLanguage("zh-CN");
      });
      expect(banner.textContent).not.toBe(english);
      expect(banner.textContent).toContain(i18n.t("errors.storage.session_list_failed"));
    } finally {
      await act(async () => {
        await i18n.changeLanguage("en");
      });
    }
  });
});

describe("favourites", () => {
  it("unfavouriting the last favourite in the favourites view closes the viewer and returns to the library", async () => {
    favorites.add("a");
    renderApp();
    fireEvent.click(await screen.findByRole("button", { name: "Favorites" }));
    await screen.findByText("1 favorite conversation");
    fireEvent.click(screen.getByText("Title a"));
    const star = await screen.findByRole("button", { name: "Remove from favorites" });
    fireEvent.click(star);
    await waitFor(() => expect(screen.queryByRole("button", { name: "Favorites" })).toBeNull());
    await screen.findByRole("heading", { name: "Conversations" });
    expect(screen.queryByRole("heading", { name: "Viewer a" })).toBeNull();
    expect(shell.callsOf("set_session_favorite")[0].args).toEqual({ sessionId: "a", isFavorite: false });
  });

  it("unfavouriting an open favourite that lies on another favourites page still lowers the total at once", async () => {
    favorites.add("a");
    favorites.add("b");
    renderApp();
    fireEvent.click(await screen.findByText("Title a"));
    await screen.findByRole("heading", { name: "Viewer a" });
    // The favourites page shown holds only b; a is counted in the total but listed elsewhere.
    shell.on("list_sessions", (args) => {
      const query = args.query as { favorite_only?: boolean; offset: number };
      const page = query.favorite_only
        ? [summary("b", { is_favorite: true })]
        : items.map((item) => ({ ...item, is_favorite: favorites.has(item.session_id) }));
      return { items: page, offset: query.offset, limit: 30, total: query.favorite_only ? favorites.size : page.length };
    });
    fireEvent.click(screen.getByRole("button", { name: "Favorites" }));
    await screen.findByText("2 favorite conversations");
    const saving = deferred<null>();
    shell.on("set_session_favorite", () => saving.promise);
    fireEvent.click(screen.getByRole("button", { name: "Remove from favorites" }));
    expect(await screen.findByText("1 favorite conversation")).toBeInTheDocument();
    await act(async () => saving.resolve(null));
  });

  it("a refused favourite change shows its error, ignores a second click meanwhile, and reloads", async () => {
    renderApp();
    fireEvent.click(await screen.findByText("Title a"));
    const refusal = deferred<null>();
    shell.on("set_session_favorite", () => refusal.promise);
    const star = await screen.findByRole("button", { name: "Add to favorites" });
    fireEvent.click(star);
    expect(await screen.findByRole("button", { name: "Remove from favorites" })).toBeDisabled();
    const reloadsBefore = shell.callsOf("list_sessions").length;
    await act(async () => refusal.reject({ code: "storage.session_favorite_failed", message: "x" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("The favorite could not be updated. Try again.");
    expect(await screen.findByRole("button", { name: "Add to favorites" })).toBeEnabled();
    expect(shell.callsOf("set_session_favorite")).toHaveLength(1);
    await waitFor(() => expect(shell.callsOf("list_sessions").length).toBe(reloadsBefore + 1));
  });
});

describe("polling the active run", () => {
  it("reloads the library only when the run's succeeded count changes or it finishes", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    shell.on("start_authorized_scan", () => ({ index_rebuilt: true, run: run("running", 0) }));
    const answers = [run("running", 0), run("running", 3), run("succeeded", 3)];
    shell.on("get_core_task", () => answers.shift() ?? null);
    renderApp();
    await screen.findByText("Title a");
    await waitFor(() => expect(screen.getByRole("button", { name: "Processing receipt" })).toBeEnabled());
    const loads = () => shell.callsOf("list_sessions").length;
    const initial = loads();

    await tickUntilAsked("get_core_task", 1);
    expect(loads()).toBe(initial);

    await tickUntilAsked("get_core_task", 2);
    await waitFor(() => expect(loads()).toBe(initial + 1));

    await tickUntilAsked("get_core_task", 3);
    await waitFor(() => expect(loads()).toBe(initial + 2));

    await act(async () => vi.advanceTimersByTime(2400));
    expect(shell.callsOf("get_core_task")).toHaveLength(3);
  });
});

describe("what the store found by itself", () => {
  const notice = (code: string, details: Record<string, unknown>) => ({
    code,
    component: "storage",
    category: "storage",
    severity: "error",
    message: "ignored",
    retryable: false,
    details,
    evidence: null,
  });

  it("asks while the check runs, shows what it found once, and reloads the library when the index was made anew", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const answers = [
      { checking: true, notices: [notice("storage.index_page_size_migration_failed", { failed_step: "check" })] },
      { checking: true, notices: [] },
      {
        checking: false,
        notices: [notice("storage.index_database_damaged", { kept_file: "index.sqlite3.damaged-20261216T131131Z" })],
      },
    ];
    shell.on("take_store_notices", () => answers.shift() ?? { checking: false, notices: [] });
    renderApp();
    await screen.findByText("Title a");
    expect(await screen.findByRole("alert")).toHaveTextContent(
      "The local index could not be moved to its new page size and is used as it was. Its copy did not hold every row",
    );
    const loads = shell.callsOf("list_sessions").length;

    await tickUntilAsked("take_store_notices", 2);
    await tickUntilAsked("take_store_notices", 3);
    await waitFor(() => expect(screen.getByRole("alert")).toHaveTextContent("It was kept as index.sqlite3.damaged-20261216T131131Z"));
    await waitFor(() => expect(shell.callsOf("list_sessions").length).toBe(loads + 1));

    // The check has ended: no more questions.
    await act(async () => vi.advanceTimersByTime(6000));
    expect(shell.callsOf("take_store_notices")).toHaveLength(3);
  });

  it("drops the advice to scan again once the scan that fills the new index has done so", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const kept = { kept_file: "index.sqlite3.damaged-20261216T131131Z" };
    shell
      .on("take_store_notices", () => ({ checking: false, notices: [notice("storage.index_database_damaged", kept)] }))
      .on("start_authorized_scan", () => ({ index_rebuilt: true, run: run("running", 0) }));
    const answers = [run("running", 2), run("succeeded", 3)];
    shell.on("get_core_task", () => answers.shift() ?? null);
    renderApp();
    const banner = await screen.findByRole("alert");
    await waitFor(() => expect(banner).toHaveTextContent("a new index was made: the scan under way fills it."));
    expect(banner).not.toHaveTextContent("scan again");

    await tickUntilAsked("get_core_task", 1);
    await tickUntilAsked("get_core_task", 2);
    await waitFor(() => expect(screen.getByRole("alert")).toHaveTextContent("a new index was made and filled by the scan."));
    expect(screen.getByRole("alert")).toHaveTextContent("It was kept as index.sqlite3.damaged-20261216T131131Z");
  });

  it("names a damaged database of favourites and settings as such, with the copy kept", async () => {
    shell.on("take_store_notices", () => ({
      checking: false,
      notices: [notice("storage.state_database_damaged", { kept_file: "state.sqlite3.damaged-20261216T131131Z" })],
    }));
    renderApp();
    const banner = await screen.findByRole("alert");
    expect(banner).toHaveTextContent("The database of your favourites and settings is damaged");
    expect(banner).toHaveTextContent("state.sqlite3.damaged-20261216T131131Z");
  });
});

describe("preferences shown by App", () => {
  it("takes stored values at start, except a sidebar limit of 0", async () => {
    shell.on("get_ui_preferences", () => ({
      ...copyOfDefaults(),
      display_fields: ["tool_call"],
      sidebar_recent_mode: "agents",
      sidebar_recent_limit: 0,
    }));
    renderApp();
    await screen.findByText("Title a");
    await waitFor(() =>
      expect(shell.callsOf("list_sidebar_recent_filters").at(-1)?.args).toEqual({ limitPerKind: 3 }),
    );
    fireEvent.click(screen.getByText("Title a"));
    expect(await screen.findByRole("button", { name: "Display fields" })).toHaveTextContent(
      "Work process (tool calls)",
    );
  });

  it("an older display-field save that fails after a newer change is silent", async () => {
    renderApp();
    fireEvent.click(await screen.findByText("Title a"));
    await screen.findByRole("heading", { name: "Viewer a" });
    const firstSave = deferred<null>();
    let saves = 0;
    shell.on("update_ui_preferences", () => (++saves === 1 ? firstSave.promise : null));
    fireEvent.click(screen.getByRole("button", { name: "Display fields" }));
    const group = screen.getByRole("group", { name: "Display fields" });
    fireEvent.click(within(group).getByRole("checkbox", { name: /Tool results/ }));
    fireEvent.click(within(group).getByRole("checkbox", { name: /System prompt/ }));
    await act(async () => firstSave.reject("save refused"));
    await waitFor(() => expect(saves).toBe(2));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("button", { name: "Display fields" })).toHaveTextContent("4 fields selected");
    expect(shell.callsOf("update_ui_preferences").at(-1)?.args).toMatchObject({
      preferences: { display_fields: ["user", "assistant", "tool_result", "system"] },
    });
  });
});
