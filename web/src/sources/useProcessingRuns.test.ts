import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ProcessingRun } from "../shared/types";
import { FakeShell, useFakeShell } from "../test/fakeShell";
import { POLL_INTERVAL_MS, POLLED_RUN_ERRORS, useProcessingRuns, type ProcessingRunInputs } from "./useProcessingRuns";

const run = (status: ProcessingRun["status"], succeeded = 0): ProcessingRun => ({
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

beforeEach(() => {
  vi.useFakeTimers();
  shell = new FakeShell({ start_authorized_scan: () => ({ index_rebuilt: true, run: run("running") }) });
  restore = useFakeShell(shell);
});

afterEach(() => {
  restore();
  vi.useRealTimers();
});

function inputs(): ProcessingRunInputs {
  return {
    reloadLibrary: vi.fn(async () => undefined),
    refreshRuns: vi.fn(async () => undefined),
    putRunInFront: vi.fn(),
    onRunFinished: vi.fn(),
    onError: vi.fn(),
    clearError: vi.fn(),
  };
}

/** Lets the answers of the fake shell settle and the effects they cause run. */
const settle = () => act(async () => vi.advanceTimersByTimeAsync(0));
const pollOnce = () => act(async () => vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS));

describe("useProcessingRuns polling", () => {
  it("a null answer ends the polling, frees the scan and re-reads the runs", async () => {
    shell.on("get_core_task", () => null);
    const given = inputs();
    const { result } = renderHook(() => useProcessingRuns(given));
    await settle();
    expect(result.current.activeRun?.status).toBe("running");
    expect(result.current.indexPreparing).toBe(true);

    await pollOnce();
    expect(shell.callsOf("get_core_task")).toHaveLength(1);
    expect(result.current.activeRun).toBeNull();
    expect(result.current.indexPreparing).toBe(false);
    expect(given.refreshRuns).toHaveBeenCalledTimes(1);

    await pollOnce();
    await pollOnce();
    expect(shell.callsOf("get_core_task")).toHaveLength(1);
  });

  it("an answer with progress reloads the library and keeps polling; the finished one stops it", async () => {
    const answers = [run("running", 0), run("running", 2), run("succeeded", 2)];
    shell.on("get_core_task", () => answers.shift() ?? null);
    const given = inputs();
    const { result } = renderHook(() => useProcessingRuns(given));
    await settle();
    await pollOnce();
    expect(given.reloadLibrary).not.toHaveBeenCalled();
    await pollOnce();
    expect(given.reloadLibrary).toHaveBeenCalledTimes(1);
    await pollOnce();
    expect(given.reloadLibrary).toHaveBeenCalledTimes(2);
    expect(result.current.activeRun?.status).toBe("succeeded");
    await pollOnce();
    expect(shell.callsOf("get_core_task")).toHaveLength(3);
    expect(given.refreshRuns).not.toHaveBeenCalled();
  });

  it("a run that found the index damaged shows why, and the next scan shows the index being prepared", async () => {
    const damaged = {
      code: "storage.index_database_damaged",
      component: "storage",
      category: "storage",
      severity: "error",
      message: "ignored",
      retryable: false,
      details: { kept_file: "index.sqlite3.damaged-20261216T131131Z" },
      evidence: null,
    };
    shell.on("get_core_task", () => ({ ...run("failed"), errors: [damaged] }));
    shell.on("scan_all_sources", () => run("queued"));
    const given = inputs();
    const { result } = renderHook(() => useProcessingRuns(given));
    await settle();
    await pollOnce();
    expect(given.onError).toHaveBeenCalledWith(damaged);
    expect(result.current.indexPreparing).toBe(false);

    await act(async () => result.current.startScan("all"));
    expect(result.current.indexPreparing).toBe(true);
  });

  it("asks for the first errors of a running scan, and reads the last ones of a run that ended with more once", async () => {
    const error = (code: string) => ({
      code,
      component: "scan",
      category: "io",
      severity: "error",
      message: "m",
      retryable: false,
      details: {},
      evidence: null,
    });
    const all = Array.from({ length: 400 }, (_, n) => error(`scan.unreadable_${n}`));
    // The error that ended the run comes last, past what a poll carries.
    const damaged = error("storage.index_database_damaged");
    const stored = [{ ...run("running", 1), errors: all }, { ...run("failed", 1), errors: [...all, damaged] }];
    let at = 0;
    shell.on("get_core_task", (args) => {
      const record = stored[at];
      const { errorLimit: limit, errorOffset: offset = 0 } = args as { errorLimit?: number; errorOffset?: number };
      if (limit === undefined) throw "the poll never reads a run whole";
      return { ...record, errors: record.errors.slice(offset, offset + limit), error_count: record.errors.length };
    });
    const given = inputs();
    const { result } = renderHook(() => useProcessingRuns(given));
    await settle();
    await pollOnce();
    expect(shell.callsOf("get_core_task").map((call) => call.args)).toEqual([
      { processingRunId: "boundary-1-1-1", errorLimit: POLLED_RUN_ERRORS },
    ]);
    expect(result.current.activeRun?.errors).toHaveLength(POLLED_RUN_ERRORS);
    expect(result.current.activeRun?.error_count).toBe(all.length);
    expect(result.current.activeRun?.counts.succeeded).toBe(1);

    at = 1;
    await pollOnce();
    expect(shell.callsOf("get_core_task").map((call) => call.args)).toEqual([
      { processingRunId: "boundary-1-1-1", errorLimit: POLLED_RUN_ERRORS },
      { processingRunId: "boundary-1-1-1", errorLimit: POLLED_RUN_ERRORS },
      { processingRunId: "boundary-1-1-1", errorLimit: POLLED_RUN_ERRORS, errorOffset: all.length + 1 - POLLED_RUN_ERRORS },
    ]);
    expect(result.current.activeRun?.status).toBe("failed");
    // The run stays its first page with the count of all, as the receipt pages it.
    expect(result.current.activeRun?.errors).toEqual(all.slice(0, POLLED_RUN_ERRORS));
    expect(result.current.activeRun?.error_count).toBe(all.length + 1);
    expect(given.onError).toHaveBeenCalledWith(damaged);
    expect(given.onRunFinished).toHaveBeenCalledTimes(1);
    await pollOnce();
    expect(shell.callsOf("get_core_task")).toHaveLength(3);
  });

  it("a run that ended with no more errors than the poll carries is not read again", async () => {
    shell.on("get_core_task", () => ({ ...run("succeeded", 3), errors: [], error_count: 0 }));
    const given = inputs();
    renderHook(() => useProcessingRuns(given));
    await settle();
    await pollOnce();
    expect(shell.callsOf("get_core_task")).toHaveLength(1);
    expect(given.onRunFinished).toHaveBeenCalledTimes(1);
  });
});
