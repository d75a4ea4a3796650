// The receipt of the followed (or latest) batch task: status, progress, counts and the errors of
// the sessions that could not be written, each named by its title and agent, its text from its code.
import { useTranslation } from "react-i18next";
import { productDisplayName } from "../shared/agents";
import { ProgressBar } from "../shared/controls/ProgressBar";
import { describeRunError } from "../shared/errors";
import { batchStatusLabel, formatBytes } from "../shared/format";
import { i18n } from "../shared/i18n";
import type { BatchExportTask, StructuredError } from "../shared/types";
import { taskProgressPercent } from "./batchFilter";

const detail = (error: StructuredError, key: string): string | null => {
  const value = error.details?.[key];
  return typeof value === "string" ? value : null;
};

/** The session a failure belongs to, as the library names it: its title and agent; null for none. */
export function errorSession(error: StructuredError): string | null {
  if (detail(error, "session_id") === null) return null;
  const title = detail(error, "session_title") || i18n.t("library.unnamed");
  const product = detail(error, "source_product_id");
  return product ? `${title} · ${productDisplayName(product)}` : title;
}

export function ExportReceiptPanel({
  task,
  active,
  onCancel,
}: {
  task: BatchExportTask;
  /** Whether this is the followed task and it is still active. */
  active: boolean;
  onCancel: () => void;
}) {
  const { t } = useTranslation();
  const percent = taskProgressPercent(task);
  const errors = task.errors ?? [];
  return (
    <section className="export-task-panel" aria-live="polite">
      <div className="export-task-heading">
        <span className={`run-status ${task.status}`}>{batchStatusLabel(task.status)}</span>
        <h2>{t("batchExport.receiptTitle")}</h2>
        <code title={task.output_directory}>{task.output_directory}</code>
        {active && (
          <button type="button" className="secondary-button danger" onClick={onCancel}>
            {t("batchExport.cancel")}
          </button>
        )}
      </div>
      <ProgressBar
        className="export-progress"
        label={t("batchExport.receiptTitle")}
        value={active ? Math.max(1, percent) : percent}
      />
      <div className="export-task-stats">
        <span>{t("batchExport.progress", { completed: task.completed_files, total: task.total_files })}</span>
        <span>{t("batchExport.succeeded", { count: task.succeeded })}</span>
        <span>{t("batchExport.skipped", { count: task.skipped })}</span>
        <span>{t("batchExport.failed", { count: task.failed })}</span>
        <span>{formatBytes(task.written_bytes)}</span>
      </div>
      {errors.length > 0 && (
        <details className="export-errors">
          <summary>{t("batchExport.errorCount", { count: errors.length })}</summary>
          {errors.map((error, index) => {
            const session = errorSession(error);
            return (
              <p key={index}>
                {session !== null && (
                  <strong className="export-error-session" title={detail(error, "session_id") ?? undefined}>
                    {session}
                  </strong>
                )}
                <span>{describeRunError(error)}</span>
              </p>
            );
          })}
        </details>
      )}
      <p className="export-memory-note">{t("batchExport.memoryNote")}</p>
    </section>
  );
}
