import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { i18n, i18nReady } from "../shared/i18n";
import type { BatchExportPreview, BatchExportTask } from "../shared/types";
import { FakeShell, useFakeShell } from "../test/fakeShell";
import { advanceOncePolling } from "../test/pollTimers";
import { BatchExportPage, type BatchExportPageProps } from "./BatchExportPage";

beforeAll(async () => {
  await i18nReady;
  await i18n.changeLanguage("en");
});

const task = (status: BatchExportTask["status"], completed: number, extra: Partial<BatchExportTask> = {}): BatchExportTask => ({
  task_id: "batch-1",
  status,
  filter: { scope: "full_conversation", format: "markdown" },
  output_directory: "/home/me/exports",
  completed_files: completed,
  total_files: 20,
  succeeded: completed,
  failed: 0,
  skipped: 0,
  indexed_sessions: 20,
  on_demand_sessions: 0,
  written_bytes: 2048,
  started_at: 1,
  finished_at: null,
  errors: [],
  ...extra,
});

const preview = (files: number): BatchExportPreview => ({
  session_count: files,
  file_count: files,
  estimated_bytes: 1536,
  indexed_sessions: files,
  on_demand_sessions: 1,
});

let shell: FakeShell;
let restore: () => void;

beforeEach(() => {
  shell = new FakeShell({
    list_batch_exports: () => [],
    preview_batch_export: () => preview(4),
    "plugin:dialog|open": () => "/home/me/out",
    start_batch_export: () => task("queued", 0),
    cancel_batch_export: () => true,
  });
  restore = useFakeShell(shell);
});

afterEach(() => {
  restore();
  vi.useRealTimers();
});

function renderPage(overrides: Partial<BatchExportPageProps> = {}) {
  const props: BatchExportPageProps = {
    desktop: true,
    displayFields: ["user", "assistant"],
    onDisplayFieldsChange: vi.fn(),
    ...overrides,
  };
  return render(
    <I18nextProvider i18n={i18n}>
      <BatchExportPage {...props} />
    </I18nextProvider>,
  );
}

const progressValue = () => screen.getByRole("progressbar", { name: "Export receipt" }).getAttribute("aria-valuenow");

describe("batch export preview and start", () => {
  it("a preview of 0 files leaves the start disabled; a format change hides the preview, the conflict policy does not", async () => {
    shell.on("preview_batch_export", () => preview(0));
    renderPage();
    fireEvent.click(screen.getByRole("button", { name: "Preview export" }));
    expect(await screen.findByRole("button", { name: "Choose folder and start" })).toBeDisabled();
    expect(shell.callsOf("preview_batch_export")[0].args).toEqual({
      filter: {
        source_product_id: null,
        updated_after: null,
        updated_before: null,
        scope: "full_conversation",
        format: "markdown",
        display_fields: ["user", "assistant"],
      },
    });
    shell.on("preview_batch_export", () => preview(4));
    fireEvent.click(screen.getByRole("button", { name: "Preview export" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Choose folder and start" })).toBeEnabled());
    expect(screen.getByText(/4 read from the local index; 1 will read source files/)).toBeInTheDocument();
    fireEvent.change(screen.getByRole("combobox", { name: "When a file already exists" }), { target: { value: "skip" } });
    expect(screen.getByRole("button", { name: "Choose folder and start" })).toBeInTheDocument();
    fireEvent.change(screen.getByRole("combobox", { name: "File format" }), { target: { value: "word" } });
    expect(screen.queryByRole("button", { name: "Choose folder and start" })).toBeNull();
    expect(screen.getByText(/No files are written yet/)).toBeInTheDocument();
  });

  it("a preview answered after the range changed is dropped, not shown for the new range", async () => {
    let answer: (value: BatchExportPreview) => void = () => undefined;
    shell.on("preview_batch_export", () => new Promise<BatchExportPreview>((resolve) => (answer = resolve)));
    renderPage();
    fireEvent.click(screen.getByRole("button", { name: "Preview export" }));
    await waitFor(() => expect(shell.callsOf("preview_batch_export")).toHaveLength(1));
    fireEvent.change(screen.getByRole("combobox", { name: "File format" }), { target: { value: "word" } });
    await act(async () => answer(preview(4)));
    expect(screen.getByRole("button", { name: "Preview export" })).toBeEnabled();
    expect(screen.queryByRole("button", { name: "Choose folder and start" })).toBeNull();
  });

  it("builds the filter again at start; a cancelled folder picker sends nothing", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(10_000_000_000);
    renderPage();
    fireEvent.change(screen.getByRole("combobox", { name: "Modified" }), { target: { value: "30_days" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Source" }), { target: { value: "codex" } });
    fireEvent.click(screen.getByRole("button", { name: "Preview export" }));
    const startButton = await screen.findByRole("button", { name: "Choose folder and start" });
    expect((shell.callsOf("preview_batch_export")[0].args.filter as { updated_after: number }).updated_after).toBe(
      10_000_000_000 - 2_592_000_000,
    );

    shell.on("plugin:dialog|open", () => null);
    fireEvent.click(startButton);
    await waitFor(() => expect(shell.callsOf("plugin:dialog|open")).toHaveLength(1));
    await act(async () => undefined);
    expect(shell.callsOf("start_batch_export")).toHaveLength(0);

    vi.setSystemTime(10_000_500_000);
    shell.on("plugin:dialog|open", () => "/home/me/out");
    fireEvent.click(startButton);
    await screen.findByText("Waiting to start");
    expect(shell.callsOf("start_batch_export")[0].args).toEqual({
      request: {
        filter: {
          source_product_id: "codex",
          updated_after: 10_000_500_000 - 2_592_000_000,
          updated_before: null,
          scope: "full_conversation",
          format: "markdown",
          display_fields: ["user", "assistant"],
        },
        output_directory: "/home/me/out",
        conflict_policy: "keep_both",
      },
    });
    expect(screen.getByRole("button", { name: "Preview export" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Choose folder and start" })).toBeDisabled();
  });

  it("a refused start shows the code's text", async () => {
    shell.on("start_batch_export", () => {
      throw { code: "application.batch_export_already_running", message: "busy" };
    });
    renderPage();
    fireEvent.click(screen.getByRole("button", { name: "Preview export" }));
    fireEvent.click(await screen.findByRole("button", { name: "Choose folder and start" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Another batch export is already running.");
  });

  it("names every product in the source list by its display name", () => {
    renderPage();
    const labels = Array.from(
      screen.getByRole("combobox", { name: "Source" }).querySelectorAll("option"),
      (option) => option.textContent,
    );
    expect(labels).toEqual(["All sources", "Antigravity", "Claude Code", "Codex"]);
  });

  it("outside the shell nothing is read and the preview is disabled", async () => {
    renderPage({ desktop: false });
    expect(screen.getByRole("button", { name: "Preview export" })).toBeDisabled();
    await act(async () => undefined);
    expect(shell.calls).toEqual([]);
  });
});

describe("following a batch task", () => {
  it("resumes a running task on opening, polls every 700 ms, cancels at once and stops when it ends", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    shell.on("list_batch_exports", () => [task("running", 0)]);
    const answers = [task("running", 7), task("cancelling", 8), task("cancelled", 8)];
    shell.on("get_batch_export", () => answers.shift() ?? null);
    renderPage();
    await screen.findByText("Exporting");
    expect(progressValue()).toBe("1");
    expect(screen.getByText("0 / 20 files")).toBeInTheDocument();

    await advanceOncePolling(699);
    expect(shell.callsOf("get_batch_export")).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(1));
    expect(shell.callsOf("get_batch_export")[0].args).toEqual({ taskId: "batch-1" });
    await waitFor(() => expect(progressValue()).toBe("35"));

    fireEvent.click(screen.getByRole("button", { name: "Cancel export" }));
    await screen.findByText("Cancelling");
    expect(shell.callsOf("cancel_batch_export")[0].args).toEqual({ taskId: "batch-1" });

    await act(async () => vi.advanceTimersByTime(700));
    await act(async () => vi.advanceTimersByTime(700));
    await screen.findByText("Cancelled");
    expect(screen.queryByRole("button", { name: "Cancel export" })).toBeNull();
    await act(async () => vi.advanceTimersByTime(2800));
    expect(shell.callsOf("get_batch_export")).toHaveLength(3);
  });

  it("a failed poll shows its text and the polling goes on", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    shell.on("list_batch_exports", () => [task("running", 1)]);
    let polls = 0;
    shell.on("get_batch_export", () => {
      polls += 1;
      if (polls === 1) throw "bridge hiccup";
      return task("running", 2);
    });
    renderPage();
    await screen.findByText("Exporting");
    await advanceOncePolling(700);
    expect(await screen.findByRole("alert")).toHaveTextContent("bridge hiccup");
    await act(async () => vi.advanceTimersByTime(700));
    await screen.findByText("2 / 20 files");
  });

  it("lists each task error by its session's title and agent, with the text of its code", async () => {
    const errors = [
      {
        code: "application.batch_export_write_failed",
        message: "disk full",
        details: { session_id: "session:abc", session_title: "Tide table notes", source_product_id: "claude_code" },
      },
      { code: "application.session_not_found", message: "gone", details: { session_id: "session:def", source_product_id: "codex" } },
      { code: "application.session_parse_empty", message: "empty source", details: {} },
    ];
    shell.on("list_batch_exports", () => [task("partially_succeeded", 20, { failed: 3, errors } as Partial<BatchExportTask>)]);
    const { container } = renderPage();
    await screen.findByText("Partially complete");
    expect(screen.getByText("3 items need attention")).toBeInTheDocument();
    const lines = () =>
      [...container.querySelectorAll(".export-errors p")].map((node) =>
        [...node.children].map((child) => child.textContent),
      );
    expect(lines()).toEqual([
      ["Tide table notes · Claude Code", i18n.t("errors.application.batch_export_write_failed")],
      ["Untitled conversation · Codex", "This conversation is no longer in the local library. Scan again."],
      [i18n.t("errors.application.session_parse_empty")],
    ]);
    expect(container.querySelector(".export-errors")!.textContent).not.toMatch(/session:|disk full/);
    // The texts follow the interface language.
    try {
      await act(async () => {
        await i18n.changeLanguage("zh-CN");
      });
      expect(lines()[1]).toEqual(["未命名对话 · Codex", "本地资料库中已没有这个对话，请重新扫描。"]);
    } finally {
      await act(async () => {
        await i18n.changeLanguage("en");
      });
    }
    expect(progressValue()).toBe("100");
    expect(screen.queryByRole("button", { name: "Cancel export" })).toBeNull();
  });
});
