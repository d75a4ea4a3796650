// The processing run the window follows: the start-up scan, scans the user starts, their
// cancellation, and the poll of the active run every POLL_INTERVAL_MS until it is no longer active.
import { useCallback, useEffect, useRef, useState } from "react";
import { BackendClient, isActiveRun } from "../shared/backend";
import { isDesktopShell } from "../shared/shell";
import type { ProcessingRun, StructuredError } from "../shared/types";
import { LISTED_RUN_ERRORS, runErrorCount } from "./ProcessingReceipt";

export const POLL_INTERVAL_MS = 1200;
/**
 * The errors a poll of the active run asks for at most: a scan of many unreadable files gathers
 * tens of megabytes of them, which no poll should carry. The receipt reads them a page at a time.
 */
export const POLLED_RUN_ERRORS = LISTED_RUN_ERRORS;

interface Polled {
  run: ProcessingRun | null;
  /** The last errors of a run that ended with more than the poll carries: the one that ended it among them. */
  lastErrors: StructuredError[];
}

/**
 * The active run as a poll answers it, cut to its first errors and counting all; of a run that
 * has ended with more, its last errors are read once too.
 */
async function pollRun(id: string): Promise<Polled> {
  const run = await BackendClient.getCoreTask(id, POLLED_RUN_ERRORS);
  if (!run || isActiveRun(run) || runErrorCount(run) <= run.errors.length) return { run, lastErrors: [] };
  const offset = Math.max(run.errors.length, runErrorCount(run) - POLLED_RUN_ERRORS);
  const last = await BackendClient.getCoreTask(id, POLLED_RUN_ERRORS, offset).catch(() => null);
  return { run, lastErrors: last?.errors ?? [] };
}

/** The error of a run that found the index damaged: the store kept it aside and made a new one. */
export const INDEX_DAMAGED_CODE = "storage.index_database_damaged";

export interface ProcessingRunInputs {
  /** Reloads the library at an offset; called when a poll sees progress or the end of the run. */
  reloadLibrary: (offset?: number) => Promise<void>;
  /** Re-reads the recent runs; called when the followed run has gone from the store. */
  refreshRuns: () => Promise<void>;
  /** Puts a run in front of the recent runs; `replace` drops an older copy of it first. Stable. */
  putRunInFront: (run: ProcessingRun, replace: boolean) => void;
  /** Called once when a poll sees the followed run end. Stable. */
  onRunFinished: () => void;
  /** Shows a failure in the window's banner. Stable. */
  onError: (failure: unknown) => void;
  /** Clears the banner. Stable. */
  clearError: () => void;
}

export function useProcessingRuns(inputs: ProcessingRunInputs) {
  const { reloadLibrary, refreshRuns, putRunInFront, onRunFinished, onError, clearError } = inputs;
  const [activeRun, setActiveRun] = useState<ProcessingRun | null>(null);
  const [startupPending, setStartupPending] = useState(() => isDesktopShell());
  const [indexPreparing, setIndexPreparing] = useState(false);
  // Set when a run found the index damaged: the next scan fills the new index, and the library
  // says so as it does after the index was rebuilt at start.
  const indexReplaced = useRef(false);

  // The start-up scan, once, inside the shell only.
  useEffect(() => {
    if (!isDesktopShell()) return;
    let mounted = true;
    BackendClient.startAuthorizedScan()
      .then((startup) => {
        if (!mounted) return;
        setIndexPreparing(startup.index_rebuilt && isActiveRun(startup.run));
        const run = startup.run;
        if (run) {
          setActiveRun(run);
          putRunInFront(run, true);
        }
      })
      .catch((failure) => {
        if (mounted) onError(failure);
      })
      .finally(() => {
        if (mounted) setStartupPending(false);
      });
    return () => {
      mounted = false;
    };
  }, [putRunInFront, onError]);

  // Poll the active run; every answer (a new activeRun) restarts the wait.
  useEffect(() => {
    if (!activeRun || !isActiveRun(activeRun)) return;
    const current = activeRun;
    // Once an answer says the run ended, later ticks (a last read of the run may outlast one) and
    // their answers are ignored, so the end is handled once.
    let ended = false;
    const timer = setInterval(() => {
      if (ended) return;
      pollRun(current.processing_run_id)
        .then(({ run: answer, lastErrors }) => {
          if (ended) return;
          if (!answer) {
            // The run is gone from the store: stop following it and show the runs that remain.
            setActiveRun(null);
            setIndexPreparing(false);
            refreshRuns().catch(onError);
            return;
          }
          const changed = answer.counts.succeeded !== current.counts.succeeded || !isActiveRun(answer);
          if (!isActiveRun(answer)) ended = true;
          setActiveRun(answer);
          if (changed) reloadLibrary(0).catch(onError);
          if (!isActiveRun(answer)) {
            setIndexPreparing(false);
            const damaged = [...answer.errors, ...lastErrors].find((error) => error.code === INDEX_DAMAGED_CODE);
            indexReplaced.current = damaged !== undefined;
            if (damaged) onError(damaged);
            onRunFinished();
          }
        })
        .catch(onError);
    }, POLL_INTERVAL_MS);
    return () => {
      ended = true;
      clearInterval(timer);
    };
  }, [activeRun, reloadLibrary, refreshRuns, onRunFinished, onError]);

  const startScan = useCallback(
    async (product = "all"): Promise<void> => {
      clearError();
      try {
        let run: ProcessingRun;
        if (product === "all") run = await BackendClient.scanAllSources();
        else if (product === "antigravity") run = await BackendClient.scanAntigravity();
        else if (product === "claude_code") run = await BackendClient.scanClaudeCode();
        else run = await BackendClient.scanCodex();
        setActiveRun(run);
        setIndexPreparing(indexReplaced.current && isActiveRun(run));
        putRunInFront(run, false);
      } catch (failure) {
        onError(failure);
      }
    },
    [clearError, onError, putRunInFront],
  );

  // The store set the index aside by itself (its background check): the next scan fills a new one.
  const noteIndexReplaced = useCallback(() => {
    indexReplaced.current = true;
  }, []);

  const cancelActiveRun = useCallback(async (): Promise<void> => {
    if (!activeRun || !isActiveRun(activeRun)) return;
    const id = activeRun.processing_run_id;
    try {
      await BackendClient.cancelCoreTask(id);
      setActiveRun((run) => (run && run.processing_run_id === id ? { ...run, status: "cancelling" } : run));
    } catch (failure) {
      onError(failure);
    }
  }, [activeRun, onError]);

  return { activeRun, startupPending, indexPreparing, startScan, cancelActiveRun, noteIndexReplaced };
}
