// The batch export page: choose a range, preview it, pick a folder and start; then follow the
// backend's task every 700 ms and show its receipt. App mounts the page afresh each time it is
// shown, so the controls start over and the task list is read again.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { BackendClient } from "../shared/backend";
import { shownErrorText, shownFailure, type ShownError } from "../shared/errors";
import type { BatchExportPreview, BatchExportTask, ConflictPolicy } from "../shared/types";
import {
  BATCH_POLL_INTERVAL_MS,
  buildBatchFilter,
  isActiveTask,
  pickExportFolder,
  type ExportDateRange,
  type ExportFormat,
  type ExportSource,
} from "./batchFilter";
import { ExportPreviewPanel } from "./ExportPreviewPanel";
import { ExportRangePanel } from "./ExportRangePanel";
import { ExportReceiptPanel } from "./ExportReceiptPanel";

export interface BatchExportPageProps {
  desktop: boolean;
  displayFields: string[];
  onDisplayFieldsChange: (fields: string[]) => void;
}

function withTaskInFront(tasks: BatchExportTask[], task: BatchExportTask): BatchExportTask[] {
  return [task, ...tasks.filter((entry) => entry.task_id !== task.task_id)];
}

export function BatchExportPage({ desktop, displayFields, onDisplayFieldsChange }: BatchExportPageProps) {
  const { t } = useTranslation();
  const [source, setSource] = useState<ExportSource>("all");
  const [range, setRange] = useState<ExportDateRange>("all");
  const [format, setFormat] = useState<ExportFormat>("markdown");
  const [conflictPolicy, setConflictPolicy] = useState<ConflictPolicy>("keep_both");
  const [preview, setPreview] = useState<BatchExportPreview | null>(null);
  const [previewing, setPreviewing] = useState(false);
  const [tasks, setTasks] = useState<BatchExportTask[]>([]);
  const [currentTask, setCurrentTask] = useState<BatchExportTask | null>(null);
  const [error, setError] = useState<ShownError | null>(null);
  // Moves on whenever the preview is discarded, so a preview answered for the range the user has
  // since changed never comes back as the preview of the new range.
  const previewGeneration = useRef(0);

  const showError = (failure: unknown) => setError(shownFailure(failure));
  const currentActive = isActiveTask(currentTask);

  // Read the task list once; an export still running when the page opens is followed again.
  useEffect(() => {
    if (!desktop) return;
    let mounted = true;
    BackendClient.listBatchExports()
      .then((list) => {
        if (!mounted) return;
        setTasks(list);
        const running = list.find((task) => isActiveTask(task));
        if (running) setCurrentTask(running);
      })
      .catch((failure) => {
        if (mounted) showError(failure);
      });
    return () => {
      mounted = false;
    };
  }, [desktop]);

  // Follow the current task while it is active; every answer replaces it and restarts the wait.
  useEffect(() => {
    if (!currentTask || !isActiveTask(currentTask)) return;
    const taskId = currentTask.task_id;
    let mounted = true;
    const timer = setInterval(() => {
      BackendClient.getBatchExport(taskId)
        .then((answer) => {
          if (!mounted || !answer) return;
          setCurrentTask(answer);
          setTasks((list) => withTaskInFront(list, answer));
        })
        .catch((failure) => {
          if (mounted) showError(failure);
        });
    }, BATCH_POLL_INTERVAL_MS);
    return () => {
      mounted = false;
      clearInterval(timer);
    };
  }, [currentTask]);

  const filter = () => buildBatchFilter(source, range, format, displayFields);

  const runPreview = async () => {
    const generation = previewGeneration.current;
    setPreviewing(true);
    setError(null);
    try {
      const answer = await BackendClient.previewBatchExport(filter());
      if (generation === previewGeneration.current) setPreview(answer);
    } catch (failure) {
      showError(failure);
    } finally {
      setPreviewing(false);
    }
  };

  const start = async () => {
    if (!preview || preview.file_count <= 0) return;
    setError(null);
    try {
      const folder = await pickExportFolder();
      if (folder === undefined) return;
      const task = await BackendClient.startBatchExport(filter(), folder, conflictPolicy);
      setCurrentTask(task);
      setTasks((list) => withTaskInFront(list, task));
    } catch (failure) {
      showError(failure);
    }
  };

  const cancel = async () => {
    if (!currentTask || !isActiveTask(currentTask)) return;
    const taskId = currentTask.task_id;
    try {
      await BackendClient.cancelBatchExport(taskId);
      setCurrentTask((task) => (task && task.task_id === taskId ? { ...task, status: "cancelling" } : task));
    } catch (failure) {
      showError(failure);
    }
  };

  // A change of what would be exported makes the preview stale; the conflict policy does not.
  const discardingPreview =
    <T,>(set: (value: T) => void) =>
    (value: T) => {
      set(value);
      previewGeneration.current += 1;
      setPreview(null);
    };

  const displayedTask = currentTask ?? tasks[0] ?? null;

  return (
    <section className="export-page" aria-label={t("batchExport.title")}>
      <div className="export-heading">
        <h1>{t("batchExport.title")}</h1>
        <p>{t("batchExport.description")}</p>
      </div>
      {error !== null && (
        <div className="search-inline-error" role="alert">
          {shownErrorText(error)}
        </div>
      )}
      <div className="export-layout">
        <ExportRangePanel
          source={source}
          range={range}
          format={format}
          displayFields={displayFields}
          previewing={previewing}
          previewDisabled={!desktop || previewing || currentActive}
          onSourceChange={discardingPreview(setSource)}
          onRangeChange={discardingPreview(setRange)}
          onFormatChange={discardingPreview(setFormat)}
          onDisplayFieldsChange={discardingPreview(onDisplayFieldsChange)}
          onPreview={() => void runPreview()}
        />
        <ExportPreviewPanel
          preview={preview}
          conflictPolicy={conflictPolicy}
          startDisabled={!desktop || !preview || preview.file_count === 0 || currentActive}
          onConflictPolicyChange={setConflictPolicy}
          onStart={() => void start()}
        />
      </div>
      {displayedTask && (
        <ExportReceiptPanel
          task={displayedTask}
          active={displayedTask === currentTask && currentActive}
          onCancel={() => void cancel()}
        />
      )}
    </section>
  );
}
