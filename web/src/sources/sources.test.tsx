import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { i18n, i18nReady } from "../shared/i18n";
import type { ProcessingRun } from "../shared/types";
import { FakeShell, useFakeShell } from "../test/fakeShell";
import { stubLayout } from "../test/layoutStubs";
import { LISTED_RUN_ERRORS, ProcessingReceipt, RECEIPT_BUSY_RETRY_MS, RECEIPT_PAGE_ERRORS } from "./ProcessingReceipt";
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
// How many errors the receipt says it lists ("X of N errors shown", or "N errors" once all are),
// in either language.
function listed(): number {
  const text = document.querySelector(".receipt-error-count")?.textContent ?? "";
  const forms = [/^(\d+) of \d+ errors shown/, /^(\d+) errors?$/, /^已显示 \d+ 个错误中的 (\d+) 个/, /^(\d+) 个错误$/];
  const match = forms.map((form) => form.exec(text)).find((found) => found !== null);
  return match ? Number(match[1]) : 0;
}
const rowsInPage = () => [...document.querySelectorAll<HTMLElement>(".receipt-error-row")];
// Advances frames until `count` errors are listed and the list is drawn; answers the counts seen
// frame by frame.
function framesUntil(count: number): number[] {
  const seen = [listed()];
  const drawn = () => document.querySelector(".receipt-errors-end") !== null;
  for (let frame = 0; (listed() < count || !drawn()) && frame < 1000; frame += 1) {
    act(() => {
      vi.advanceTimersToNextFrame();
    });
    seen.push(listed());
  }
  return seen;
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

// An IntersectionObserver the test moves: `show` says whether every observed element is in view;
// like the real one, it also tells a new observer at once what it sees.
function installFakeIntersectionObserver() {
  const previous = globalThis.IntersectionObserver;
  const observers = new Set<{ callback: IntersectionObserverCallback; targets: Element[] }>();
  let visible = false;
  const tell = (entry: { callback: IntersectionObserverCallback; targets: Element[] }) =>
    entry.callback(
      entry.targets.map((target) => ({ target, isIntersecting: visible }) as IntersectionObserverEntry),
      {} as IntersectionObserver,
    );
  class FakeObserver {
    private entry: { callback: IntersectionObserverCallback; targets: Element[] };
    constructor(callback: IntersectionObserverCallback) {
      this.entry = { callback, targets: [] };
      observers.add(this.entry);
    }
    observe(target: Element) {
      this.entry.targets.push(target);
      const entry = this.entry;
      queueMicrotask(() => {
        if (observers.has(entry)) tell(entry);
      });
    }
    disconnect() {
      observers.delete(this.entry);
    }
    unobserve() {}
    takeRecords() {
      return [];
    }
  }
  globalThis.IntersectionObserver = FakeObserver as unknown as typeof IntersectionObserver;
  return {
    show(now: boolean) {
      visible = now;
      for (const entry of observers) tell(entry);
    },
    /** From now on what is observed is out of view, though the observers so far are not told. */
    moveOut() {
      visible = false;
    },
    restore() {
      globalThis.IntersectionObserver = previous;
    },
  };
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

  it("reads a listed run's errors a page at a time as the list nears its end", async () => {
    const all = Array.from({ length: 450 }, (_, n) => unreadableError(n));
    const shell = new FakeShell({ get_core_task: pagedRun(() => run("partially_succeeded", { errors: all })) });
    const restore = useFakeShell(shell);
    const observer = installFakeIntersectionObserver();
    vi.useFakeTimers();
    try {
      renderReceipt(run("partially_succeeded", { errors: all.slice(0, LISTED_RUN_ERRORS) }));
      // The panel's frame lays out the panel alone; its errors come with the next.
      expect(screen.getByText("Needs attention")).toBeInTheDocument();
      expect(rowsInPage()).toHaveLength(0);
      act(() => {
        vi.advanceTimersToNextFrame();
      });
      expect(rowsInPage().length).toBeGreaterThan(0);
      expect(listed()).toBe(LISTED_RUN_ERRORS);
      // The first page is read at once, without a scroll.
      expect(pageArgs(shell)).toEqual([[0, RECEIPT_PAGE_ERRORS]]);
      await act(async () => undefined);
      framesUntil(RECEIPT_PAGE_ERRORS);
      expect(listed()).toBe(RECEIPT_PAGE_ERRORS);
      expect(screen.getByText(`${RECEIPT_PAGE_ERRORS} of ${all.length} errors shown; scroll for more`)).toBeInTheDocument();

      // The end of the list comes near: the next pages are read, one after the other, while it
      // stays near.
      await act(async () => observer.show(true));
      framesUntil(2 * RECEIPT_PAGE_ERRORS);
      await act(async () => undefined);
      framesUntil(all.length);
      expect(listed()).toBe(all.length);
      expect(pageArgs(shell)).toEqual([[0, RECEIPT_PAGE_ERRORS], [200, RECEIPT_PAGE_ERRORS], [400, RECEIPT_PAGE_ERRORS]]);
      scrollPanel(Infinity);
      expect(rowsInPage().at(-1)!.querySelector(".receipt-error-code")!.textContent).toBe(`scan.unreadable_${all.length - 1}`);
      expect(screen.getByText(`${all.length} errors`)).toBeInTheDocument();
      await act(async () => observer.show(true));
      expect(pageArgs(shell)).toHaveLength(3);
    } finally {
      vi.useRealTimers();
      observer.restore();
      restore();
    }
  });

  it("reads the next page only once the end of the list seen near the view is the one after the last page", async () => {
    const all = Array.from({ length: 600 }, (_, n) => unreadableError(n));
    const shell = new FakeShell({ get_core_task: pagedRun(() => run("partially_succeeded", { errors: all })) });
    const restore = useFakeShell(shell);
    const observer = installFakeIntersectionObserver();
    vi.useFakeTimers();
    try {
      renderReceipt(run("partially_succeeded", { errors: all.slice(0, LISTED_RUN_ERRORS) }));
      await act(async () => undefined);
      framesUntil(RECEIPT_PAGE_ERRORS);
      await act(async () => undefined);
      // The end comes near; the page it asks for moves the end out of view, as a page's rows do.
      await act(async () => {
        observer.show(true);
        observer.moveOut();
      });
      framesUntil(2 * RECEIPT_PAGE_ERRORS);
      for (let frame = 0; frame < 5; frame += 1) {
        await act(async () => {
          vi.advanceTimersToNextFrame();
        });
      }
      expect(listed()).toBe(2 * RECEIPT_PAGE_ERRORS);
      expect(pageArgs(shell)).toEqual([[0, RECEIPT_PAGE_ERRORS], [200, RECEIPT_PAGE_ERRORS]]);
      // Scrolled to the new end, the next page follows.
      await act(async () => observer.show(true));
      framesUntil(all.length);
      expect(listed()).toBe(all.length);
    } finally {
      vi.useRealTimers();
      observer.restore();
      restore();
    }
  });

  it("follows a running scan's polls without reading again; a page is read only as the list's end comes near", async () => {
    let stored = Array.from({ length: 300 }, (_, n) => unreadableError(n));
    const shell = new FakeShell({ get_core_task: pagedRun(() => run("running", { errors: stored })) });
    const restore = useFakeShell(shell);
    const observer = installFakeIntersectionObserver();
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
      await act(async () => undefined);
      framesUntil(RECEIPT_PAGE_ERRORS);
      expect(listed()).toBe(RECEIPT_PAGE_ERRORS);
      expect(pageArgs(shell)).toEqual([[0, RECEIPT_PAGE_ERRORS]]);

      // Polls that moved, the count grown with them, read nothing while the end is far.
      stored = Array.from({ length: 450 }, (_, n) => unreadableError(n));
      view.rerender(shown(polled(80)));
      await act(async () => undefined);
      view.rerender(shown(polled(90)));
      await act(async () => undefined);
      expect(pageArgs(shell)).toHaveLength(1);
      expect(screen.getByText(`${RECEIPT_PAGE_ERRORS} of 450 errors shown; scroll for more`)).toBeInTheDocument();

      await act(async () => observer.show(true));
      framesUntil(450);
      expect(listed()).toBe(450);
      expect(pageArgs(shell)).toEqual([[0, RECEIPT_PAGE_ERRORS], [200, RECEIPT_PAGE_ERRORS], [400, RECEIPT_PAGE_ERRORS]]);

      // At the end already, a poll that brings more errors reads just those.
      stored = Array.from({ length: 470 }, (_, n) => unreadableError(n));
      view.rerender(shown(polled(120)));
      await act(async () => undefined);
      framesUntil(470);
      expect(listed()).toBe(470);
      expect(pageArgs(shell).at(-1)).toEqual([450, RECEIPT_PAGE_ERRORS]);
    } finally {
      vi.useRealTimers();
      observer.restore();
      restore();
    }
  });

  it("a page that fails to come leaves what is shown, and is asked for again when the list's end comes near", async () => {
    const all = Array.from({ length: 300 }, (_, n) => unreadableError(n));
    let failing = false;
    const answer = pagedRun(() => run("failed", { errors: all }));
    const shell = new FakeShell({
      get_core_task: (args) => {
        if (failing) throw { code: "storage.processing_run_read_failed", message: "m" };
        return answer(args);
      },
    });
    const restore = useFakeShell(shell);
    const observer = installFakeIntersectionObserver();
    vi.useFakeTimers();
    try {
      renderReceipt(run("failed", { errors: all.slice(0, LISTED_RUN_ERRORS), error_count: all.length }));
      await act(async () => undefined);
      framesUntil(RECEIPT_PAGE_ERRORS);
      failing = true;
      await act(async () => observer.show(true));
      framesUntil(all.length);
      expect(listed()).toBe(RECEIPT_PAGE_ERRORS);
      failing = false;
      await act(async () => observer.show(false));
      await act(async () => observer.show(true));
      framesUntil(all.length);
      expect(listed()).toBe(all.length);
    } finally {
      vi.useRealTimers();
      observer.restore();
      restore();
    }
  });

  it("keeps only the rows near the view in the page, however many errors are listed; a page appended out of view adds none", async () => {
    const total = 30 * RECEIPT_PAGE_ERRORS;
    const all = Array.from({ length: total }, (_, n) => unreadableError(n));
    const shell = new FakeShell({ get_core_task: pagedRun(() => run("partially_succeeded", { errors: all })) });
    const restore = useFakeShell(shell);
    const observer = installFakeIntersectionObserver();
    vi.useFakeTimers();
    // A panel's height of rows and the few kept beyond each edge, never a page's worth.
    const mostRows = PANEL_HEIGHT / ROW_HEIGHT + 20;
    try {
      renderReceipt(run("partially_succeeded", { errors: all.slice(0, LISTED_RUN_ERRORS) }));
      await act(async () => undefined);
      framesUntil(RECEIPT_PAGE_ERRORS);
      const firstRows = rowsInPage();
      expect(firstRows.length).toBeGreaterThanOrEqual(PANEL_HEIGHT / ROW_HEIGHT);
      expect(firstRows.length).toBeLessThanOrEqual(mostRows);

      // The end is kept in view while the rows shown stay at the top: every page is appended.
      const list = document.querySelector(".receipt-error-window")!;
      const changed: MutationRecord[] = [];
      const changes = new MutationObserver((records) => changed.push(...records));
      changes.observe(list, { childList: true, subtree: true, characterData: true });
      await act(async () => observer.show(true));
      const rowsEachStep: number[] = [];
      for (let step = 0; listed() < total && step < 1000; step += 1) {
        await act(async () => undefined);
        act(() => {
          vi.advanceTimersToNextFrame();
        });
        rowsEachStep.push(rowsInPage().length);
      }
      expect(listed()).toBe(total);
      expect(screen.getByText(`${total} errors`)).toBeInTheDocument();
      expect(pageArgs(shell)).toHaveLength(total / RECEIPT_PAGE_ERRORS);
      expect(Math.max(...rowsEachStep)).toBeLessThanOrEqual(mostRows);
      // Nothing in the page changed for the pages appended below the view: the same rows remain.
      changed.push(...changes.takeRecords());
      expect(changed).toEqual([]);
      changes.disconnect();
      expect(rowsInPage()).toEqual(firstRows);

      // At the end of the list, the last errors, each saying where it stands among all of them.
      scrollPanel(Infinity);
      const lastRows = rowsInPage();
      expect(lastRows.length).toBeLessThanOrEqual(mostRows);
      const last = lastRows.at(-1)!;
      expect(last.querySelector(".receipt-error-code")!.textContent).toBe(`scan.unreadable_${total - 1}`);
      expect(last).toHaveAttribute("aria-posinset", String(total));
      expect(last).toHaveAttribute("aria-setsize", String(total));
      expect(within(screen.getByRole("list")).getAllByRole("listitem")).toEqual(lastRows);
      // Halfway down, the rows there, in order.
      scrollPanel(parseFloat((list as HTMLElement).style.height) / 2);
      const places = rowsInPage().map((row) => Number(row.getAttribute("aria-posinset")));
      expect(Math.min(...places)).toBeGreaterThan(0.4 * total);
      expect(Math.max(...places)).toBeLessThan(0.6 * total);
      expect(places).toEqual(places.map((_, index) => places[0] + index));
    } finally {
      vi.useRealTimers();
      observer.restore();
      restore();
    }
  });

  it("a page the store is too busy to read is asked for again shortly, and the list says why it waits", async () => {
    const all = Array.from({ length: 500 }, (_, n) => unreadableError(n));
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
    const observer = installFakeIntersectionObserver();
    vi.useFakeTimers();
    try {
      renderReceipt(run("running", { errors: all.slice(0, LISTED_RUN_ERRORS), error_count: all.length }));
      await act(async () => undefined);
      framesUntil(RECEIPT_PAGE_ERRORS);
      await act(async () => observer.show(true));
      expect(listed()).toBe(RECEIPT_PAGE_ERRORS);
      expect(screen.getByRole("status")).toHaveTextContent(
        "The local database is busy with a scan; the next errors follow when it is free.",
      );
      // Asked again after a moment, the end still in view, until the store answers.
      for (let retry = 0; retry < 2; retry += 1) {
        await act(async () => {
          vi.advanceTimersByTime(RECEIPT_BUSY_RETRY_MS);
        });
      }
      framesUntil(all.length);
      await act(async () => undefined);
      framesUntil(all.length);
      expect(listed()).toBe(all.length);
      expect(pageArgs(shell)).toEqual([
        [0, RECEIPT_PAGE_ERRORS],
        [200, RECEIPT_PAGE_ERRORS],
        [200, RECEIPT_PAGE_ERRORS],
        [200, RECEIPT_PAGE_ERRORS],
        [400, RECEIPT_PAGE_ERRORS],
      ]);
      expect(screen.queryByRole("status")).toBeNull();
    } finally {
      vi.useRealTimers();
      observer.restore();
      restore();
    }
  });

  it("a page that could not be read is said in the list, in either language", async () => {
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
      const answer = pagedRun(() => run("failed", { errors: all }));
      const shell = new FakeShell({
        get_core_task: (args) => {
          if ((args.errorOffset ?? 0) === 0) return answer(args);
          if (c.failure === null) return null;
          throw c.failure;
        },
      });
      const restore = useFakeShell(shell);
      const observer = installFakeIntersectionObserver();
      vi.useFakeTimers();
      try {
        const view = renderReceipt(run("failed", { errors: all.slice(0, LISTED_RUN_ERRORS), error_count: all.length }));
        await act(async () => undefined);
        framesUntil(RECEIPT_PAGE_ERRORS);
        await act(async () => observer.show(true));
        framesUntil(RECEIPT_PAGE_ERRORS + 1);
        expect(listed()).toBe(RECEIPT_PAGE_ERRORS);
        expect(screen.getByRole("status")).toHaveTextContent(c.text);
        // Not asked again while the end stays where it is.
        await act(async () => {
          vi.advanceTimersByTime(10 * RECEIPT_BUSY_RETRY_MS);
        });
        expect(pageArgs(shell)).toHaveLength(2);
        view.unmount();
      } finally {
        vi.useRealTimers();
        observer.restore();
        restore();
        await i18n.changeLanguage("en");
      }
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
      expect(await screen.findByText(`${RECEIPT_PAGE_ERRORS} of ${all.length} errors shown; scroll for more`)).toBeInTheDocument();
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
