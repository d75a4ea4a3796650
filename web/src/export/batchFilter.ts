// The batch page's choices and the filter they build. The filter is built afresh at preview and
// again at start, so a relative date range is measured from the moment of each request.
import { shell } from "../shared/shell";
import type { BatchExportFilter, BatchExportTask } from "../shared/types";
import { isActiveRun } from "../shared/backend";

export type ExportSource = "all" | "antigravity" | "claude_code" | "codex";
export type ExportDateRange = "all" | "30_days" | "year";
export type ExportFormat = "markdown" | "word";

export const BATCH_POLL_INTERVAL_MS = 700;
const THIRTY_DAYS_MS = 30 * 24 * 60 * 60 * 1000;
const YEAR_MS = 365 * 24 * 60 * 60 * 1000;

export function buildBatchFilter(
  source: ExportSource,
  range: ExportDateRange,
  format: ExportFormat,
  displayFields: readonly string[],
  now: number = Date.now(),
): BatchExportFilter {
  let updatedAfter: number | null = null;
  if (range === "30_days") updatedAfter = now - THIRTY_DAYS_MS;
  else if (range === "year") updatedAfter = now - YEAR_MS;
  return {
    source_product_id: source === "all" ? null : source,
    updated_after: updatedAfter,
    updated_before: null,
    scope: "full_conversation",
    format,
    display_fields: [...displayFields],
  };
}

/** The folder chooser; anything but one path counts as cancelled. */
export async function pickExportFolder(): Promise<string | undefined> {
  const answer: unknown = await shell().chooseFolder();
  return typeof answer === "string" && answer !== "" ? answer : undefined;
}

export const isActiveTask = (task: BatchExportTask | null | undefined) => isActiveRun(task);

export function taskProgressPercent(task: Pick<BatchExportTask, "completed_files" | "total_files">): number {
  if (task.total_files <= 0) return 0;
  return Math.round((task.completed_files / task.total_files) * 100);
}
