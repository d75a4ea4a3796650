// The processing receipt: one run's status, counts and structured errors, over a backdrop that
// closes it when pressed (a press inside the panel that ends on the backdrop does not), as does
// the Escape key.
import { memo, useEffect, useLayoutEffect, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { useTranslation } from "react-i18next";
import { BackendClient } from "../shared/backend";
import { Icon } from "../shared/controls/Icon";
import { productDisplayName } from "../shared/agents";
import { describeError, describeRunError, STORE_BUSY_CODE } from "../shared/errors";
import { i18n } from "../shared/i18n";
import { runStatusLabel } from "../shared/format";
import { layoutTop } from "../shared/layoutTop";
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
/** Rough height of an error's row before it is measured: a line each for its text, file and code. */
const ESTIMATED_ERROR_HEIGHT = 56;
/** Rows kept in the page beyond each edge of the panel's visible part. */
const ERROR_OVERSCAN = 8;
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
 * time the list's end comes near the view, one read at a time. `nearAt` is how many errors the
 * list showed when its end was last seen near, so an end seen before a page was appended asks for
 * nothing. A run that carries all its errors is shown as it is; a running scan's poll only raises
 * the count, so more pages are read as the user scrolls and nothing is read again.
 */
function useErrorPages(
  run: ProcessingRun | null,
  nearAt: number | null,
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
  const shown = !run ? [] : !cut || loaded < run.errors.length ? run.errors : current.errors;
  const wanted = nearAt === shown.length;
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
  if (!cut) return { errors: shown, count: runErrorCount(run), failure: null };
  // A failure of another run's read, or of a list since grown, is not this list's.
  const failure = failed !== null && failed.key.startsWith(`${id} ${loaded} `) ? failed : null;
  return { errors: shown, count, failure };
}

/** What the list says where a page could not be read. */
function pageFailureText(failure: PageFailure, t: (key: string, options?: Record<string, unknown>) => string): string {
  if (failure.busy) return t("receipt.pageBusy");
  const reason = failure.failure === null ? t("receipt.runGone") : describeError(failure.failure);
  return t("receipt.pageUnreadable", { reason });
}

/**
 * Whether `target` is within NEXT_PAGE_MARGIN of the visible part of the panel around it, as its
 * own observer says: what was seen of an element before it is nothing of this one.
 */
function useNearView(target: HTMLElement | null): boolean {
  const [seen, setSeen] = useState<{ target: HTMLElement | null; near: boolean }>({ target: null, near: false });
  useEffect(() => {
    if (!target || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver(
      (entries) => setSeen({ target, near: entries.some((entry) => entry.isIntersecting) }),
      {
        root: target.closest(".receipt-panel"),
        rootMargin: `0px 0px ${NEXT_PAGE_MARGIN} 0px`,
      },
    );
    observer.observe(target);
    return () => observer.disconnect();
  }, [target]);
  return seen.target === target && seen.near;
}

const ErrorRow = memo(function ErrorRow({ error }: { error: StructuredError }) {
  const place = errorPlace(error);
  return (
    <>
      <strong>{describeRunError(error)}</strong>
      {place !== null && (
        <p className="receipt-error-place" title={place}>
          {place}
        </p>
      )}
      <code className="receipt-error-code">{error.code}</code>
    </>
  );
});

/**
 * The errors listed so far, of which only the rows near the panel's visible part are in the page,
 * each measured once laid out: a page appended to a list of thousands costs what it costs to a
 * list of two hundred. Each row says where it stands among all the run's errors, so a reader of
 * the page hears the whole list's length and not only the rows present.
 */
function WindowedErrors({
  errors,
  count,
  onEnd,
  children,
}: {
  errors: readonly StructuredError[];
  count: number;
  /** Given the element at the list's end once the list is drawn: one not yet drawn would seem to end in view. */
  onEnd: (end: HTMLElement | null) => void;
  /** What follows the rows, above the list's end. */
  children?: ReactNode;
}) {
  const listRef = useRef<HTMLDivElement>(null);
  const [panel, setPanel] = useState<HTMLElement | null>(null);
  const [scrollMargin, setScrollMargin] = useState(0);
  // The list waits for the panel's own frame, as every costly render does.
  const turn = useRenderTurn(FRAME_BUDGET);

  useLayoutEffect(() => {
    if (turn && listRef.current) setPanel(listRef.current.closest<HTMLElement>(".receipt-panel"));
  }, [turn]);

  // The list starts below the run's counts; where exactly is known once the panel is laid out.
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list || !panel) return;
    const margin = layoutTop(list) - layoutTop(panel) - panel.clientTop;
    if (Math.abs(margin - scrollMargin) >= 1) setScrollMargin(Math.round(margin));
  });

  const virtualizer = useVirtualizer<HTMLElement, Element>({
    count: errors.length,
    getScrollElement: () => panel,
    estimateSize: () => ESTIMATED_ERROR_HEIGHT,
    overscan: ERROR_OVERSCAN,
    scrollMargin,
  });

  if (!turn) return null;
  return (
    <>
      <div ref={listRef} className="receipt-error-window" role="list" style={{ height: `${virtualizer.getTotalSize()}px` }}>
        {virtualizer.getVirtualItems().map((item) => (
          <div
            key={item.key}
            ref={virtualizer.measureElement}
            data-index={item.index}
            className="receipt-error-row"
            role="listitem"
            aria-setsize={count}
            aria-posinset={item.index + 1}
            style={{ transform: `translateY(${item.start - scrollMargin}px)` }}
          >
            <ErrorRow error={errors[item.index]} />
          </div>
        ))}
      </div>
      {children}
      {/* A new end for each length, saying which: the old one's observer may still say it is near,
          from before the rows appended above it were laid out, and ask for a page not reached. */}
      <div key={errors.length} className="receipt-errors-end" data-listed={errors.length} ref={onEnd} />
    </>
  );
}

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

function ReceiptBody({ run }: { run: ProcessingRun }) {
  const { t } = useTranslation();
  const transfers = run.external_data_transfers?.length ?? 0;
  const [end, setEnd] = useState<HTMLElement | null>(null);
  const nearEnd = useNearView(end);
  const { errors, count, failure } = useErrorPages(run, nearEnd && end ? Number(end.dataset.listed) : null);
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
          <WindowedErrors key={run.processing_run_id} errors={errors} count={count} onEnd={setEnd}>
            {failure && (
              <p className="receipt-page-failure" role="status">
                {pageFailureText(failure, t)}
              </p>
            )}
          </WindowedErrors>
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
