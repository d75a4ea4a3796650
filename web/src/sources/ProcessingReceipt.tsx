// The processing receipt: one run's status, counts and structured errors, over a backdrop that
// closes it when pressed (a press inside the panel that ends on the backdrop does not), as does
// the Escape key.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { BackendClient } from "../shared/backend";
import { Icon } from "../shared/controls/Icon";
import { productDisplayName } from "../shared/agents";
import { describeError, describeRunError, STORE_BUSY_CODE } from "../shared/errors";
import { i18n } from "../shared/i18n";
import { runStatusLabel } from "../shared/format";
import { FRAME_BUDGET, useOwnFrame, useRenderTurn } from "../shared/renderTurns";
import type { ProcessingRun, StructuredError } from "../shared/types";
import { configuredParsers } from "./configuredParsers";

/**
 * The errors a run in the list of recent runs, or the shell's poll of its active run, carries at
 * most (the backend keeps both small however many errors a run holds).
 */
export const LISTED_RUN_ERRORS = 50;
/** Errors the receipt reads at a time: the first page at once, the next as the list nears its end. */
export const RECEIPT_PAGE_ERRORS = 200;
/**
 * Errors rendered as one chunk, a frame's worth: a page arrives over four frames. Drawing a row
 * (its text made, laid out and painted) is costly enough that a whole page in one frame held the
 * window for hundreds of milliseconds on a busy machine.
 */
const ERROR_CHUNK = 50;
/** How far below the panel's visible part the list's end may be when the next page is read. */
const NEXT_PAGE_MARGIN = "600px";
/** How long a page the store was too busy to read waits before it is asked for again. */
export const RECEIPT_BUSY_RETRY_MS = 500;

/** The number of all the run's errors: as a page of them counted them, or those it carries. */
export function runErrorCount(run: Pick<ProcessingRun, "errors" | "error_count">): number {
  return Math.max(run.error_count ?? 0, run.errors?.length ?? 0);
}

/** Whether `run` may carry fewer errors than it holds. */
function mayBeCut(run: ProcessingRun): boolean {
  if (run.error_count !== undefined) return run.error_count > run.errors.length;
  return run.errors.length >= LISTED_RUN_ERRORS;
}

interface ErrorPages {
  id: string | null;
  errors: StructuredError[];
  count: number;
}

/** A read of a page that failed: the store busy (asked again shortly), or a failure to show. */
export interface PageFailure {
  key: string;
  busy: boolean;
  /** The read's error; null when the run was no longer stored. */
  failure: unknown;
}

/**
 * The run's errors a page at a time: the first page when the receipt opens, the next one each
 * time `wanted` says the list nears its end, one read at a time. A run that carries all its
 * errors is shown as it is; a running scan's poll only raises the count, so more pages are read
 * as the user scrolls and nothing is read again.
 */
function useErrorPages(
  run: ProcessingRun | null,
  wanted: boolean,
): { errors: StructuredError[]; count: number; failure: PageFailure | null } {
  const [pages, setPages] = useState<ErrorPages>({ id: null, errors: [], count: 0 });
  // A read under way; its end lets the next one (of another run, say) be asked for.
  const [reading, setReading] = useState(false);
  // The read that failed, not asked for again until the list's end leaves the view and comes back,
  // or the run has more to show; one the store was too busy for is asked again shortly.
  const [failed, setFailed] = useState<PageFailure | null>(null);
  const mounted = useRef(true);
  const id = run?.processing_run_id ?? null;
  const cut = run ? mayBeCut(run) : false;
  const current = pages.id === id ? pages : { id, errors: [], count: 0 };
  const count = run ? Math.max(runErrorCount(run), current.count) : 0;
  const loaded = current.errors.length;
  const first = loaded === 0;
  const key = `${id} ${loaded} ${count}`;
  useEffect(() => {
    if (!wanted) setFailed(null);
  }, [wanted]);
  useEffect(() => {
    if (!failed?.busy) return;
    const timer = setTimeout(() => setFailed((now) => (now === failed ? null : now)), RECEIPT_BUSY_RETRY_MS);
    return () => clearTimeout(timer);
  }, [failed]);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  useEffect(() => {
    if (id === null || !cut || reading || failed?.key === key) return;
    if (!first && (!wanted || loaded >= count)) return;
    setReading(true);
    const offset = loaded;
    const done = (answer: ProcessingRun | null, failure: unknown = null) => {
      if (!mounted.current) return;
      setReading(false);
      if (!answer) {
        const busy = (failure as { code?: unknown } | null)?.code === STORE_BUSY_CODE;
        setFailed({ key, busy, failure });
      } else {
        setFailed(null);
      }
      if (answer && answer.processing_run_id === id) {
        setPages((previous) => {
          const base = previous.id === id ? previous : { id, errors: [], count: 0 };
          // A page that no longer follows what is shown (the run changed meanwhile) is dropped.
          if (base.errors.length !== offset) return base;
          const errors = [...base.errors, ...answer.errors];
          // A page that brings nothing ends the list where it is.
          const count = answer.errors.length === 0 ? errors.length : runErrorCount({ ...answer, errors });
          return { id, errors, count };
        });
      }
    };
    BackendClient.getCoreTask(id, RECEIPT_PAGE_ERRORS, offset).then(
      (answer) => done(answer),
      (failure: unknown) => done(null, failure ?? null),
    );
  }, [id, cut, first, wanted, loaded, count, reading, failed, key]);
  if (!run) return { errors: [], count: 0, failure: null };
  if (!cut) return { errors: run.errors, count: runErrorCount(run), failure: null };
  // A failure of another run's read, or of a list since grown, is not this list's.
  const failure = failed !== null && failed.key.startsWith(`${id} ${loaded} `) ? failed : null;
  return { errors: loaded >= run.errors.length ? current.errors : run.errors, count, failure };
}

/** What the list says where a page could not be read. */
function pageFailureText(failure: PageFailure, t: (key: string, options?: Record<string, unknown>) => string): string {
  if (failure.busy) return t("receipt.pageBusy");
  const reason = failure.failure === null ? t("receipt.runGone") : describeError(failure.failure);
  return t("receipt.pageUnreadable", { reason });
}

/** Whether `target` is within NEXT_PAGE_MARGIN of the visible part of the panel around it. */
function useNearView(target: HTMLElement | null): boolean {
  const [near, setNear] = useState(false);
  useEffect(() => {
    // Until an observer of this element says otherwise, the end is not near.
    setNear(false);
    if (!target || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver((entries) => setNear(entries.some((entry) => entry.isIntersecting)), {
      root: target.closest(".receipt-panel"),
      rootMargin: `0px 0px ${NEXT_PAGE_MARGIN} 0px`,
    });
    observer.observe(target);
    return () => observer.disconnect();
  }, [target]);
  return near;
}

// A chunk whose errors are the same ones as before is left as it is: a new page makes a new list
// of all the errors shown, and re-rendering the thousands already there would hold the page.
function sameChunk(
  before: { errors: readonly StructuredError[]; first: number; onShown: unknown },
  after: { errors: readonly StructuredError[]; first: number; onShown: unknown },
): boolean {
  return (
    before.first === after.first &&
    before.onShown === after.onShown &&
    before.errors.length === after.errors.length &&
    before.errors.every((error, index) => error === after.errors[index])
  );
}

const ErrorChunk = memo(function ErrorChunk({
  errors,
  first,
  onShown,
}: {
  errors: readonly StructuredError[];
  first: number;
  onShown: (first: number) => void;
}) {
  const turn = useRenderTurn(FRAME_BUDGET);
  useEffect(() => {
    if (turn) onShown(first);
  }, [turn, first, onShown]);
  if (!turn) return null;
  return (
    <div className="receipt-error-chunk">
      {errors.map((error, index) => {
        const place = errorPlace(error);
        return (
          <div key={first + index}>
            <strong>{describeRunError(error)}</strong>
            {place !== null && (
              <p className="receipt-error-place" title={place}>
                {place}
              </p>
            )}
            <code className="receipt-error-code">{error.code}</code>
          </div>
        );
      })}
    </div>
  );
}, sameChunk);

export interface ProcessingReceiptProps {
  run: ProcessingRun | null;
  onClose: () => void;
}

/** What the run did, named from the products it was given; a kind without a label is shown as stored. */
export function runTaskLabel(run: Pick<ProcessingRun, "kind" | "inputs">): string {
  if (run.kind !== "scan_source") return run.kind;
  const products = (run.inputs ?? [])
    .filter((input) => input.reference_type === "source_product")
    .map((input) => input.reference_id);
  if (products.length === 0) return i18n.t("receipt.sourceScan");
  if (configuredParsers.every((parser) => products.includes(parser.id))) return i18n.t("receipt.allSourcesScan");
  const names = products.map((id) => productDisplayName(id)).join(", ");
  return i18n.t("receipt.productScan", { product: names });
}

/**
 * Where a scan error happened: the agent and the file under its folder, when the error says. An
 * error of the agent's folder as a whole ("." below it) names that folder.
 */
export function errorPlace(error: Pick<StructuredError, "details">): string | null {
  const path = error.details?.relative_path;
  const product = error.details?.product_id;
  const productId = typeof product === "string" && product !== "" ? product : null;
  const agent = productId ? productDisplayName(productId) : null;
  let file = typeof path === "string" && path !== "" ? path : null;
  if (file === ".") file = configuredParsers.find((parser) => parser.id === productId)?.path ?? null;
  if (file && agent) return `${agent} · ${file}`;
  return file ?? agent;
}

function errorChunks(errors: readonly StructuredError[]): { first: number; errors: readonly StructuredError[] }[] {
  const chunks = [];
  for (let first = 0; first < errors.length; first += ERROR_CHUNK) {
    chunks.push({ first, errors: errors.slice(first, first + ERROR_CHUNK) });
  }
  return chunks;
}

function ReceiptBody({ run }: { run: ProcessingRun }) {
  const { t } = useTranslation();
  const transfers = run.external_data_transfers?.length ?? 0;
  const [end, setEnd] = useState<HTMLElement | null>(null);
  const nearEnd = useNearView(end);
  const { errors, count, failure } = useErrorPages(run, nearEnd);
  // Sliced once per error list, so a re-render of the receipt leaves its chunks as they are.
  const chunks = useMemo(() => errorChunks(errors), [errors]);
  // Chunks take their turns over frames; the end of the list is looked at only once every chunk
  // is laid out, or a list not yet drawn would seem to end near the view and ask for more.
  const [shownChunks, setShownChunks] = useState(0);
  const onChunkShown = useCallback((first: number) => {
    setShownChunks((shown) => Math.max(shown, first / ERROR_CHUNK + 1));
  }, []);
  const allShown = shownChunks >= chunks.length;
  // The frame that shows the panel lays out the panel alone (its first showing sets several text
  // styles for the first time); the errors follow from the next frame on.
  useOwnFrame();
  const rows: [string, string | number][] = [
    [t("receipt.taskType"), runTaskLabel(run)],
    [t("receipt.accepted"), run.counts.succeeded],
    [t("receipt.damaged"), run.counts.failed],
    [t("receipt.duplicates"), run.counts.duplicates],
    [t("receipt.unknown"), run.counts.unknown],
    [t("receipt.missingAttachments"), run.counts.missing_attachments],
    [t("receipt.externalTransfer"), transfers === 0 ? t("common.none") : transfers],
  ];
  return (
    <div className="receipt-body">
      <span className={`run-status ${run.status}`}>
        <i />
        {runStatusLabel(run.status)}
      </span>
      <dl>
        {rows.map(([term, value]) => (
          <div key={term}>
            <dt>{term}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      {count > 0 ? (
        <section className="receipt-errors">
          <h3>{t("receipt.attention")}</h3>
          <p className="receipt-error-count">
            {errors.length < count
              ? t("receipt.errorsShown", { shown: errors.length, count })
              : t("receipt.errorCount", { count })}
          </p>
          {chunks.map((chunk) => (
            <ErrorChunk key={chunk.first} first={chunk.first} errors={chunk.errors} onShown={onChunkShown} />
          ))}
          {allShown && failure && (
            <p className="receipt-page-failure" role="status">
              {pageFailureText(failure, t)}
            </p>
          )}
          {allShown && <div className="receipt-errors-end" ref={setEnd} />}
        </section>
      ) : (
        <div className="receipt-ok">
          <Icon name="shield" />
          <span>{t("receipt.noErrors")}</span>
        </div>
      )}
      <code className="run-id">{run.processing_run_id}</code>
    </div>
  );
}

export function ProcessingReceipt({ run, onClose }: ProcessingReceiptProps) {
  const { t } = useTranslation();
  const onBackdrop = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) onClose();
  };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && !event.defaultPrevented) onClose();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div className="overlay" onMouseDown={onBackdrop}>
      <aside className="receipt-panel" aria-label={t("receipt.label")}>
        <header>
          <div>
            <span className="eyebrow">{t("receipt.eyebrow")}</span>
            <h2>{t("receipt.label")}</h2>
          </div>
          <button type="button" aria-label={t("receipt.closeLabel")} onClick={onClose}>
            ×
          </button>
        </header>
        {run ? (
          <ReceiptBody run={run} />
        ) : (
          <div className="receipt-body">
            <p>{t("receipt.empty")}</p>
          </div>
        )}
      </aside>
    </div>
  );
}
