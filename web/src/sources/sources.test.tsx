import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { i18n, i18nReady } from "../shared/i18n";
import type { ProcessingRun } from "../shared/types";
import { FakeShell, useFakeShell } from "../test/fakeShell";
import { stubLayout } from "../test/layoutStubs";
import {
  LISTED_RUN_ERRORS,
  ProcessingReceipt,
  RECEIPT_BUSY_RETRY_MS,
  RECEIPT_KEPT_PAGES,
  RECEIPT_PAGE_ERRORS,
} from "./ProcessingReceipt";
import { SourcesPage, type SourcesPageProps } from "./SourcesPage";

beforeAll(async () => {
  await i18nReady;
  await i18n.changeLanguage("en");
});

const run = (status: ProcessingRun["status"], extra: Partial<ProcessingRun> = {}): ProcessingRun => ({
  processing_run_id: "boundary-1700000000000000000-42-1",
  kind: "scan_source",
  status,
  progress: { completed_units: 50, total_units: 200 },
  counts: { succeeded: 12, failed: 2, skipped: 0, duplicates: 4, unknown: 3, missing_attachments: 1 },
  started_at: 1,
  finished_at: null,
  inputs: [],
  external_data_transfers: [],
  errors: [],
  ...extra,
});

function renderPage(overrides: Partial<SourcesPageProps> = {}) {
  const props: SourcesPageProps = {
    productCounts: {},
    runs: [],
    activeRun: null,
    desktop: true,
    onScan: vi.fn(),
    onCancel: vi.fn(),
    ...overrides,
  };
  const view = render(
    <I18nextProvider i18n={i18n}>
      <SourcesPage {...props} />
    </I18nextProvider>,
  );
  return { props, ...view };
}

const rowTexts = (container: HTMLElement) =>
  [...container.querySelectorAll(".source-row")].map((row) => [
    row.querySelector(".source-row-name")!.textContent,
    row.querySelector(".source-row-count")!.textContent,
    row.querySelector(".source-state")!.textContent,
  ]);

describe("SourcesPage", () => {
  it("before any scan: Not scanned, no index, 0 conversations everywhere and Start scan", () => {
    const { container, props } = renderPage();
    const card = container.querySelector(".sources-unified-card") as HTMLElement;
    expect(within(card).getByText("Not scanned")).toBeInTheDocument();
    expect(within(card).getByText("No local index yet")).toBeInTheDocument();
    expect(within(card).getByText("Cataloged 0 conversations · 3 parsers")).toBeInTheDocument();
    fireEvent.click(within(card).getByRole("button", { name: "Start scan" }));
    expect(props.onScan).toHaveBeenCalledWith("all");
    expect(rowTexts(container)).toEqual([
      ["Antigravity", "0 conversations", "Not scanned"],
      ["Claude Code", "0 conversations", "Not scanned"],
      ["Codex", "0 conversations", "Not scanned"],
    ]);
    expect(screen.getByText("~/.claude/projects")).toBeInTheDocument();
  });

  it("with 12 Codex sessions: Ready and Scan again; only the Codex row is ready", () => {
    const { container } = renderPage({ productCounts: { codex: 12 } });
    expect(screen.getByText("Local index ready")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Scan again" })).toBeEnabled();
    expect(rowTexts(container)).toEqual([
      ["Antigravity", "0 conversations", "Not scanned"],
      ["Claude Code", "0 conversations", "Not scanned"],
      ["Codex", "12 conversations", "Ready"],
    ]);
  });

  it.each([
    [{ completed_units: 50, total_units: 200 }, "25", "50 / 200 files", "25%"],
    [{ completed_units: 50, total_units: null }, "0", "50 / … files", "0%"],
  ])("a running scan at %j shows its progress", (progress, value, files, percent) => {
    renderPage({ activeRun: run("running", { progress }), productCounts: { codex: 3 } });
    expect(screen.getByRole("progressbar", { name: "Scan progress" })).toHaveAttribute("aria-valuenow", value);
    expect(screen.getByText(files)).toBeInTheDocument();
    expect(screen.getByText(percent)).toBeInTheDocument();
    expect(screen.getAllByText("Scanning")).toHaveLength(5);
  });

  it("a cancelling run still counts as scanning; outside the shell the scan is disabled", () => {
    const { props, unmount } = renderPage({ activeRun: run("cancelling") });
    expect(screen.getByRole("button", { name: "Scanning" })).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: "Cancel scan" }));
    expect(props.onCancel).toHaveBeenCalled();
    unmount();
    renderPage({ desktop: false, activeRun: run("succeeded") });
    expect(screen.getByRole("button", { name: "Start scan" })).toBeDisabled();
    expect(screen.queryByRole("progressbar")).toBeNull();
  });

  it("a scan past its estimated total shows 100%, not more", () => {
    const scanning = run("running", { progress: { completed_units: 210, total_units: 200 } });
    const { container } = renderPage({ activeRun: scanning, runs: [scanning] });
    expect(container.querySelector(".unified-card-progress-meta strong")!.textContent).toBe("100%");
    expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "100");
  });
});

const product = (id: string) => ({ reference_type: "source_product", reference_id: id });

function renderReceipt(value: ProcessingRun | null) {
  const onClose = vi.fn();
  const view = render(
    <I18nextProvider i18n={i18n}>
      <ProcessingReceipt run={value} onClose={onClose} />
    </I18nextProvider>,
  );
  return { onClose, ...view };
}

// The error a scan records for the `n`th file it could not read.
const unreadableError = (n: number) => ({
  code: `scan.unreadable_${n}`,
  component: "scan",
  category: "io",
  severity: "error",
  message: "m",
  retryable: false,
  details: {},
  evidence: null,
});

// A get_core_task that answers pages of what `stored` holds, as the backend does.
const pagedRun = (stored: () => ProcessingRun) => (args: Record<string, unknown>) => {
  const record = stored();
  const { errorLimit: limit, errorOffset: offset = 0 } = args as { errorLimit?: number; errorOffset?: number };
  if (limit === undefined) throw "the receipt never reads a run whole";
  return { ...record, errors: record.errors.slice(offset, offset + limit), error_count: record.errors.length };
};
const pageArgs = (shell: FakeShell) =>
  shell.callsOf("get_core_task").map((call) => [call.args.errorOffset ?? 0, call.args.errorLimit]);
const rowsInPage = () => [...document.querySelectorAll<HTMLElement>(".receipt-error-row")];
const pendingRows = () => [...document.querySelectorAll<HTMLElement>(".receipt-error-pending")];
const codesInPage = () =>
  rowsInPage().map((row) => row.querySelector(".receipt-error-code")?.textContent ?? `pending ${row.getAttribute("aria-posinset")}`);
const placesInPage = () => rowsInPage().map((row) => Number(row.getAttribute("aria-posinset")));
// Advances frames, and lets the page reads answer, until the list is drawn with no row waiting
// for its page (or `frames` have passed: a page that cannot be read keeps its rows waiting).
async function settle(frames = 60) {
  for (let frame = 0; frame < frames; frame += 1) {
    await act(async () => {
      vi.advanceTimersToNextFrame();
    });
    if (rowsInPage().length > 0 && pendingRows().length === 0) return;
  }
}

// The page lays nothing out here: the panel is given a height, every row a measured one, and the
// panel a scroll position that its scrolls set.
const PANEL_HEIGHT = 600;
const ROW_HEIGHT = 50;
const layoutRestores: (() => void)[] = [];

/** Scrolls the receipt's panel to `top` (its end when `top` is past it), as the user would. */
function scrollPanel(top: number) {
  const panel = document.querySelector<HTMLElement>(".receipt-panel")!;
  if (!Object.getOwnPropertyDescriptor(panel, "scrollTop")) {
    let now = 0;
    Object.defineProperty(panel, "scrollTop", { configurable: true, get: () => now, set: (value: number) => (now = value) });
  }
  const list = panel.querySelector<HTMLElement>(".receipt-error-window");
  const end = Math.max(0, parseFloat(list?.style.height ?? "0") - PANEL_HEIGHT);
  act(() => {
    panel.scrollTop = Math.min(top, end);
    panel.dispatchEvent(new Event("scroll"));
  });
}

describe("ProcessingReceipt", () => {
  beforeEach(() => {
    layoutRestores.push(stubLayout("clientHeight", ".receipt-panel", PANEL_HEIGHT));
    layoutRestores.push(stubLayout("offsetHeight", ".receipt-error-row", ROW_HEIGHT));
  });
  afterEach(() => {
    while (layoutRestores.length > 0) layoutRestores.pop()!();
  });

  it("shows the status, the seven rows and the run id; a clean run says so", () => {
    const { container } = renderReceipt(
      run("succeeded", { external_data_transfers: [{}, {}], inputs: [product("claude_code")] }),
    );
    expect(screen.getByText("Complete")).toBeInTheDocument();
    const rows = [...container.querySelectorAll("dl > div")].map((row) => [
      row.querySelector("dt")!.textContent,
      row.querySelector("dd")!.textContent,
    ]);
    expect(rows).toEqual([
      ["Task type", "Claude Code scan"],
      ["Conversations added", "12"],
      ["Damaged items", "2"],
      ["Duplicate files", "4"],
      ["Unknown records", "3"],
      ["Missing attachments", "1"],
      ["External transfer", "2"],
    ]);
    expect(screen.getByText("No structured errors")).toBeInTheDocument();
    expect(screen.getByText("boundary-1700000000000000000-42-1")).toBeInTheDocument();
  });

  it.each([
    ["en", ["codex"], "Codex scan"],
    ["en", ["antigravity"], "Antigravity scan"],
    ["en", ["antigravity", "claude_code", "codex"], "Scan of all sources"],
    ["en", [], "Source scan"],
    ["zh-CN", ["claude_code"], "Claude Code 扫描"],
    ["zh-CN", ["antigravity", "claude_code", "codex"], "全部来源扫描"],
    ["zh-CN", [], "来源扫描"],
  ])("in %s a scan of %j reads %s", async (language, products, label) => {
    await i18n.changeLanguage(language);
    try {
      const { container } = renderReceipt(run("succeeded", { inputs: products.map(product) }));
      expect(container.querySelector("dl > div dd")!.textContent).toBe(label);
    } finally {
      await i18n.changeLanguage("en");
    }
  });

  it("counts the duplicate files of a run in either language", async () => {
    await i18n.changeLanguage("zh-CN");
    try {
      const { container } = renderReceipt(run("succeeded"));
      const row = [...container.querySelectorAll("dl > div")].find(
        (candidate) => candidate.querySelector("dt")!.textContent === "重复文件",
      );
      expect(row?.querySelector("dd")!.textContent).toBe("4");
    } finally {
      await i18n.changeLanguage("en");
    }
  });

  it("lists errors by code with their translated text, never their message", async () => {
    const error = (code: string) => ({
      code,
      component: "application",
      category: "io",
      severity: "error",
      message: "backend words",
      retryable: false,
      details: {},
      evidence: null,
    });
    renderReceipt(
      run("partially_succeeded", {
        kind: "discover_sources",
        errors: [error("application.task_interrupted"), error("codex.something_new")],
      }),
    );
    expect(screen.getByText("discover_sources")).toBeInTheDocument();
    expect(screen.getByText("None")).toBeInTheDocument();
    expect(screen.getByText("Needs attention")).toBeInTheDocument();
    expect(await screen.findByText("The previous scan stopped when the app exited.")).toBeInTheDocument();
    expect(
      screen.getByText("The operation could not be completed (error code: codex.something_new)."),
    ).toBeInTheDocument();
    expect(screen.queryByText("backend words")).toBeNull();
  });

  it("lists all the run's errors from the start, reads the first page at once, and a drag to the end reads only the last page", async () => {
    const total = 30 * RECEIPT_PAGE_ERRORS;
    const all = Array.from({ length: total }, (_, n) => unreadableError(n));
    const shell = new FakeShell({ get_core_task: pagedRun(() => run("partially_succeeded", { errors: all })) });
    const restore = useFakeShell(shell);
    vi.useFakeTimers();
    // A panel's height of rows and the few kept beyond each edge, never a page's worth.
    const mostRows = PANEL_HEIGHT / ROW_HEIGHT + 20;
    try {
      renderReceipt(run("partially_succeeded", { errors: all.slice(0, LISTED_RUN_ERRORS) }));
      // The panel's frame lays out the panel alone; its errors come with the next.
      expect(screen.getByText("Needs attention")).toBeInTheDocument();
      expect(rowsInPage()).toHaveLength(0);
      // The first page is read at once, without a scroll.
      expect(pageArgs(shell)).toEqual([[0, RECEIPT_PAGE_ERRORS]]);
      await settle();
      expect(screen.getByText(`${total} errors`)).toBeInTheDocument();
      expect(codesInPage()[0]).toBe("scan.unreadable_0");
      expect(rowsInPage().length).toBeGreaterThanOrEqual(PANEL_HEIGHT / ROW_HEIGHT);
      expect(rowsInPage().length).toBeLessThanOrEqual(mostRows);

      // Dragged to the end at once: the last rows wait for their page, which alone is read.
      scrollPanel(Infinity);
      const last = rowsInPage().at(-1)!;
      expect(last).toHaveAttribute("aria-posinset", String(total));
      expect(last).toHaveAttribute("aria-setsize", String(total));
      await settle();
      expect(pageArgs(shell)).toEqual([
        [0, RECEIPT_PAGE_ERRORS],
        [total - RECEIPT_PAGE_ERRORS, RECEIPT_PAGE_ERRORS],
      ]);
      expect(codesInPage().at(-1)).toBe(`scan.unreadable_${total - 1}`);
      expect(rowsInPage().length).toBeLessThanOrEqual(mostRows);
      expect(within(screen.getByRole("list")).getAllByRole("listitem")).toEqual(rowsInPage());

      // Halfway down, the rows there, in order, from the page they stand in.
      const list = document.querySelector<HTMLElement>(".receipt-error-window")!;
      scrollPanel(parseFloat(list.style.height) / 2);
      await settle();
      const places = placesInPage();
      expect(Math.min(...places)).toBeGreaterThan(0.4 * total);
      expect(Math.max(...places)).toBeLessThan(0.6 * total);
      expect(places).toEqual(places.map((_, index) => places[0] + index));
      expect(codesInPage()).toEqual(places.map((place) => `scan.unreadable_${place - 1}`));
      // Only the pages of those rows were read for them.
      const halfway = pageArgs(shell).slice(2).map(([offset]) => Number(offset));
      expect(halfway.length).toBeGreaterThan(0);
      expect(halfway.length).toBeLessThanOrEqual(2);
      for (const offset of halfway) {
        expect(places.some((place) => place - 1 >= offset && place - 1 < offset + RECEIPT_PAGE_ERRORS)).toBe(true);
      }
    } finally {
      vi.useRealTimers();
      restore();
    }
  });

  it("keeps the pages nearest the view only: scrolled through every page and back, the first is read again", async () => {
    const total = (RECEIPT_KEPT_PAGES + 5) * RECEIPT_PAGE_ERRORS;
    const all = Array.from({ length: total }, (_, n) => unreadableError(n));
    const shell = new FakeShell({ get_core_task: pagedRun(() => run("partially_succeeded", { errors: all })) });
    const restore = useFakeShell(shell);
    vi.useFakeTimers();
    try {
      renderReceipt(run("partially_succeeded", { errors: all.slice(0, LISTED_RUN_ERRORS) }));
      await settle();
      const list = document.querySelector<HTMLElement>(".receipt-error-window")!;
      // Down half a page of rows at a time, each page read once, however the rows are measured.
      const stride = (RECEIPT_PAGE_ERRORS / 2) * ROW_HEIGHT;
      for (let step = 0; step < 4 * RECEIPT_KEPT_PAGES && !codesInPage().includes(`scan.unreadable_${total - 1}`); step += 1) {
        const panel = document.querySelector<HTMLElement>(".receipt-panel")!;
        scrollPanel(panel.scrollTop + stride);
        await settle();
      }
      expect(codesInPage()).toContain(`scan.unreadable_${total - 1}`);
      const readOnce = pageArgs(shell).map(([offset]) => offset);
      expect(new Set(readOnce).size).toBe(readOnce.length);
      expect(readOnce).toHaveLength(total / RECEIPT_PAGE_ERRORS);
      // Back at the top, past the errors the run carries: the first page was let go and is read again.
      scrollPanel(0);
      scrollPanel(LISTED_RUN_ERRORS * ROW_HEIGHT);
      await settle();
      expect(codesInPage()).toContain(`scan.unreadable_${LISTED_RUN_ERRORS + 5}`);
      expect(pageArgs(shell).at(-1)).toEqual([0, RECEIPT_PAGE_ERRORS]);
      expect(parseFloat(list.style.height)).toBeGreaterThan(0);
    } finally {
      vi.useRealTimers();
      restore();
    }
  });

  it("follows a running scan's polls without reading again; a short page in view is read again as the count grows", async () => {
    let stored = Array.from({ length: 300 }, (_, n) => unreadableError(n));
    const shell = new FakeShell({ get_core_task: pagedRun(() => run("running", { errors: stored })) });
    const restore = useFakeShell(shell);
    vi.useFakeTimers();
    try {
      const polled = (completed: number) =>
        run("running", {
          progress: { completed_units: completed, total_units: 200 },
          errors: stored.slice(0, LISTED_RUN_ERRORS),
          error_count: stored.length,
        });
      const shown = (value: ProcessingRun) => (
        <I18nextProvider i18n={i18n}>
          <ProcessingReceipt run={value} onClose={() => undefined} />
        </I18nextProvider>
      );
      const view = render(shown(polled(50)));
      await settle();
      expect(pageArgs(shell)).toEqual([[0, RECEIPT_PAGE_ERRORS]]);

      // Polls that moved, the count grown with them, read nothing while the new rows are far.
      stored = Array.from({ length: 450 }, (_, n) => unreadableError(n));
      view.rerender(shown(polled(80)));
      await settle();
      view.rerender(shown(polled(90)));
      await settle();
      expect(pageArgs(shell)).toHaveLength(1);
      expect(screen.getByText("450 errors")).toBeInTheDocument();

      scrollPanel(Infinity);
      await settle();
      expect(codesInPage().at(-1)).toBe("scan.unreadable_449");
      expect(pageArgs(shell)).toEqual([[0, RECEIPT_PAGE_ERRORS], [400, RECEIPT_PAGE_ERRORS]]);

      // At the end already, a poll that brings more errors reads the short page again.
      stored = Array.from({ length: 470 }, (_, n) => unreadableError(n));
      view.rerender(shown(polled(120)));
      await settle();
      scrollPanel(Infinity);
      await settle();
      expect(codesInPage().at(-1)).toBe("scan.unreadable_469");
      expect(pageArgs(shell).at(-1)).toEqual([400, RECEIPT_PAGE_ERRORS]);
      expect(pageArgs(shell)).toHaveLength(3);
    } finally {
      vi.useRealTimers();
      restore();
    }
  });

  it("a page that could not be read is said, in either language, and asked for again once its rows leave the view and come back", async () => {
    const all = Array.from({ length: 300 }, (_, n) => unreadableError(n));
    const cases: { language: string; failure: unknown; text: string }[] = [
      {
        language: "en",
        failure: { code: "storage.processing_run_read_failed", message: "m" },
        text: "The next errors could not be read: The scan status could not be read. Try again. Scroll up and down again to retry.",
      },
      {
        language: "en",
        failure: null,
        text: "The next errors could not be read: the run is no longer stored. Scroll up and down again to retry.",
      },
      {
        language: "zh-CN",
        failure: null,
        text: "后面的错误无法读取：该运行已不在存储中。 向上再向下滚动即可重试。",
      },
    ];
    for (const c of cases) {
      await i18n.changeLanguage(c.language);
      let failing = true;
      const answer = pagedRun(() => run("failed", { errors: all }));
      const shell = new FakeShell({
        get_core_task: (args) => {
          if ((args.errorOffset ?? 0) === 0 || !failing) return answer(args);
          if (c.failure === null) return null;
          throw c.failure;
        },
      });
      const restore = useFakeShell(shell);
      vi.useFakeTimers();
      try {
        const view = renderReceipt(run("failed", { errors: all.slice(0, LISTED_RUN_ERRORS), error_count: all.length }));
        await settle();
        scrollPanel(Infinity);
        await settle();
        expect(pendingRows().length).toBeGreaterThan(0);
        expect(screen.getByRole("status")).toHaveTextContent(c.text);
        // Not asked again while its rows stay where they are.
        await act(async () => {
          vi.advanceTimersByTime(10 * RECEIPT_BUSY_RETRY_MS);
        });
        expect(pageArgs(shell)).toHaveLength(2);
        // Up and down again: asked again, and shown.
        failing = false;
        scrollPanel(0);
        await settle();
        expect(screen.queryByRole("status")).toBeNull();
        scrollPanel(Infinity);
        await settle();
        expect(pageArgs(shell)).toHaveLength(3);
        expect(codesInPage().at(-1)).toBe("scan.unreadable_299");
        view.unmount();
      } finally {
        vi.useRealTimers();
        restore();
        await i18n.changeLanguage("en");
      }
    }
  });

  it("a page the store is too busy to read is asked for again shortly, and the list says why it waits", async () => {
    const all = Array.from({ length: 2 * RECEIPT_PAGE_ERRORS }, (_, n) => unreadableError(n));
    let busyAnswers = 2;
    const answer = pagedRun(() => run("running", { errors: all }));
    const shell = new FakeShell({
      get_core_task: (args) => {
        if ((args.errorOffset ?? 0) === RECEIPT_PAGE_ERRORS && busyAnswers > 0) {
          busyAnswers -= 1;
          throw { code: "storage.database_busy", message: "m", retryable: true };
        }
        return answer(args);
      },
    });
    const restore = useFakeShell(shell);
    vi.useFakeTimers();
    try {
      renderReceipt(run("running", { errors: all.slice(0, LISTED_RUN_ERRORS), error_count: all.length }));
      await settle();
      scrollPanel(Infinity);
      await settle(5);
      expect(screen.getByRole("status")).toHaveTextContent(
        "The local database is busy with a scan; the next errors follow when it is free.",
      );
      // Asked again after a moment, the rows still in view, until the store answers.
      for (let retry = 0; retry < 2; retry += 1) {
        await act(async () => {
          vi.advanceTimersByTime(RECEIPT_BUSY_RETRY_MS);
        });
      }
      await settle();
      expect(codesInPage().at(-1)).toBe(`scan.unreadable_${all.length - 1}`);
      expect(pageArgs(shell)).toEqual([
        [0, RECEIPT_PAGE_ERRORS],
        [200, RECEIPT_PAGE_ERRORS],
        [200, RECEIPT_PAGE_ERRORS],
        [200, RECEIPT_PAGE_ERRORS],
      ]);
      expect(screen.queryByRole("status")).toBeNull();
    } finally {
      vi.useRealTimers();
      restore();
    }
  });

  it("a receipt that turns to another run while a page is read reads the other run's first page then", async () => {
    const all = Array.from({ length: 300 }, (_, n) => unreadableError(n));
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => {
      release = resolve;
    });
    const answer = pagedRun(() => run("failed", { errors: all }));
    const shell = new FakeShell({
      get_core_task: async (args) => {
        if (args.processingRunId === "run-a") await held;
        return { ...(answer(args) as ProcessingRun), processing_run_id: String(args.processingRunId) };
      },
    });
    const restore = useFakeShell(shell);
    try {
      const shown = (id: string) => (
        <I18nextProvider i18n={i18n}>
          <ProcessingReceipt
            run={run("failed", { processing_run_id: id, errors: all.slice(0, LISTED_RUN_ERRORS), error_count: all.length })}
            onClose={() => undefined}
          />
        </I18nextProvider>
      );
      const view = render(shown("run-a"));
      await act(async () => undefined);
      view.rerender(shown("run-b"));
      await act(async () => undefined);
      expect(shell.callsOf("get_core_task").map((call) => call.args.processingRunId)).toEqual(["run-a"]);
      await act(async () => release());
      expect(shell.callsOf("get_core_task").map((call) => call.args.processingRunId)).toEqual(["run-a", "run-b"]);
      expect(await screen.findByText(`${all.length} errors`)).toBeInTheDocument();
    } finally {
      restore();
    }
  });

  it("a run with fewer errors than a listed run carries is shown as it is, without asking", () => {
    const shell = new FakeShell();
    const restore = useFakeShell(shell);
    renderReceipt(run("failed", { errors: [] }));
    expect(shell.callsOf("get_core_task")).toHaveLength(0);
    restore();
  });

  it("names the file of an error, under its agent when the error says which, and the agent's folder for the folder as a whole", async () => {
    const error = (code: string, details: Record<string, unknown>) => ({
      code,
      component: "parsing",
      category: "corrupt_data",
      severity: "error",
      message: "backend words",
      retryable: false,
      details,
      evidence: null,
    });
    const { container } = renderReceipt(
      run("partially_succeeded", {
        errors: [
          error("json_invalid", { relative_path: "-home-dev-broken/a.jsonl", product_id: "claude_code" }),
          error("jsonl_line_size_limit", { relative_path: "big.jsonl" }),
          error("application.task_interrupted", {}),
          error("source_read_dir", { relative_path: ".", product_id: "codex" }),
          error("source_open", { relative_path: ".", product_id: "antigravity" }),
          error("source_symlink_rejected", { relative_path: "." }),
        ],
      }),
    );
    await screen.findByText(i18n.t("errors.json_invalid"));
    const items = [...container.querySelectorAll(".receipt-errors .receipt-error-row")].map((item) => [
      item.querySelector("strong")?.textContent,
      item.querySelector(".receipt-error-place")?.textContent ?? null,
    ]);
    expect(items).toEqual([
      [i18n.t("errors.json_invalid"), "Claude Code · -home-dev-broken/a.jsonl"],
      [i18n.t("errors.jsonl_line_size_limit"), "big.jsonl"],
      ["The previous scan stopped when the app exited.", null],
      [i18n.t("errors.source_read_dir"), "Codex · ~/.codex/sessions"],
      [i18n.t("errors.source_open"), "Antigravity · ~/.gemini/antigravity-cli"],
      [i18n.t("errors.source_symlink_rejected"), null],
    ]);
  });

  it("closes on Escape", () => {
    const { onClose } = renderReceipt(run("running"));
    fireEvent.keyDown(document.body, { key: "Enter" });
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("closes on a press on the backdrop or the close button, not on a press inside the panel", () => {
    const { onClose, container } = renderReceipt(run("running"));
    fireEvent.mouseDown(screen.getByRole("complementary", { name: "Processing receipt" }));
    fireEvent.mouseUp(container.querySelector(".overlay")!);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(container.querySelector(".overlay")!);
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Close processing receipt" }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
