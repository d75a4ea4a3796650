// The processing receipt: one run's status, counts and structured errors, over a backdrop that
// closes it when pressed (a press inside the panel that ends on the backdrop does not), as does
// the Escape key.
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from "react";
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
/** Errors the receipt reads at a time, by their place among all the run's errors. */
export const RECEIPT_PAGE_ERRORS = 200;
/**
 * Pages of errors the receipt keeps once read, those nearest the view: a receipt of a hundred
 * thousand errors scrolled from end to end holds a few thousand of them, never all.
 */
export const RECEIPT_KEPT_PAGES = 20;
/** Rough height of an error's row before it is measured: a line each for its text, file and code. */
const ESTIMATED_ERROR_HEIGHT = 56;
/** Rows kept in the page beyond each edge of the panel's visible part. */
const ERROR_OVERSCAN = 8;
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

/** The rows of the list in the page: the first and the last, overscan included. */
export interface RowRange {
  first: number;
  last: number;
}

interface KeptPages {
  id: string | null;
  /** The pages read, by their number (offset / RECEIPT_PAGE_ERRORS). */
  pages: ReadonlyMap<number, readonly StructuredError[]>;
  /** The count of all errors as the last page read answered it. */
  count: number;
  /** Where a page that brought nothing ended the list, if one did. */
  end: number | null;
}

/** A read of a page that failed: the store busy (asked again shortly), or a failure to show. */
export interface PageFailure {
  key: string;
  busy: boolean;
  /** The read's error; null when the run was no longer stored. */
  failure: unknown;
}

const pageOf = (index: number) => Math.floor(index / RECEIPT_PAGE_ERRORS);

/** `pages` with `page` added, less the pages farthest from it beyond RECEIPT_KEPT_PAGES. */
function keptWith(
  pages: ReadonlyMap<number, readonly StructuredError[]>,
  page: number,
  errors: readonly StructuredError[],
): Map<number, readonly StructuredError[]> {
  const next = new Map(pages);
  next.set(page, errors);
  if (next.size <= RECEIPT_KEPT_PAGES) return next;
  const byDistance = [...next.keys()].sort((a, b) => Math.abs(b - page) - Math.abs(a - page));
  for (const far of byDistance.slice(0, next.size - RECEIPT_KEPT_PAGES)) next.delete(far);
  return next;
}

/**
 * The run's errors, read by their place: the list is as long as the run's count of errors from
 * the start, and the page of each row that comes into view is read when it does, one read at a
 * time, so a drag of the scroll bar to the end reads the last page and nothing between. The
 * first page is read at once. A run that carries all its errors is shown as it is; a running
 * scan's poll only raises the count, and a page that was short is read again once more of it
 * is in view.
 */
function useErrorPages(
  run: ProcessingRun | null,
  inView: RowRange | null,
): { errorAt: (index: number) => StructuredError | undefined; count: number; failure: PageFailure | null } {
  const [kept, setKept] = useState<KeptPages>({ id: null, pages: new Map(), count: 0, end: null });
  // A read under way; its end lets the next one (of another run, say) be asked for.
  const [reading, setReading] = useState(false);
  // The read that failed, not asked for again until its page leaves the view and comes back, or
  // the run has more to show; one the store was too busy for is asked again shortly.
  const [failed, setFailed] = useState<PageFailure | null>(null);
  const mounted = useRef(true);
  const id = run?.processing_run_id ?? null;
  const cut = run ? mayBeCut(run) : false;
  const current = kept.id === id ? kept : { id, pages: new Map<number, readonly StructuredError[]>(), count: 0, end: null };
  const raw = run ? Math.max(runErrorCount(run), current.count) : 0;
  const count = current.end === null ? raw : Math.min(raw, current.end);
  const carried = run?.errors ?? [];

  // Where the known rows of `page` end: those the run carries, then those its read brought.
  // Until a first page has answered, a run that may be cut may hold more errors than it says:
  // its first page is read.
  const unread = current.pages.size === 0 && current.end === null;
  const knownEnd = (page: number) => {
    const from = page * RECEIPT_PAGE_ERRORS;
    if (page === 0 && unread) return from;
    const read = current.pages.get(page);
    return Math.max(Math.min(carried.length, from + RECEIPT_PAGE_ERRORS), read ? from + read.length : from);
  };
  // The page to read next: the first one whose rows in view are not all known (the first page
  // before the list is drawn).
  let wanted: number | null = null;
  if (cut && count > 0) {
    const first = inView ? Math.min(inView.first, count - 1) : 0;
    const last = inView ? Math.min(inView.last, count - 1) : 0;
    for (let page = pageOf(first); page <= pageOf(last) && wanted === null; page += 1) {
      const needed = Math.min(last + 1, (page + 1) * RECEIPT_PAGE_ERRORS);
      if (knownEnd(page) < needed) wanted = page;
    }
  }
  const key = wanted === null ? null : `${id} ${wanted} ${count}`;

  useEffect(() => {
    if (failed && failed.key !== key) setFailed(null);
  }, [failed, key]);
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
    if (id === null || wanted === null || key === null || reading || failed?.key === key) return;
    setReading(true);
    const page = wanted;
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
        setKept((previous) => {
          const base = previous.id === id ? previous : { id, pages: new Map(), count: 0, end: null };
          const offset = page * RECEIPT_PAGE_ERRORS;
          // A page that brings nothing ends the list where it is.
          if (answer.errors.length === 0) return { ...base, end: offset };
          return {
            id,
            pages: keptWith(base.pages, page, answer.errors),
            count: runErrorCount({ ...answer, errors: [] }),
            end: null,
          };
        });
      }
    };
    BackendClient.getCoreTask(id, RECEIPT_PAGE_ERRORS, page * RECEIPT_PAGE_ERRORS).then(
      (answer) => done(answer),
      (failure: unknown) => done(null, failure ?? null),
    );
  }, [id, wanted, key, reading, failed]);

  const errorAt = (index: number) => {
    if (index < carried.length) return carried[index];
    return current.pages.get(pageOf(index))?.[index % RECEIPT_PAGE_ERRORS];
  };
  if (!run) return { errorAt, count: 0, failure: null };
  if (!cut) return { errorAt, count: runErrorCount(run), failure: null };
  // A failure of another run's read, or of a page no longer wanted, is not this list's.
  const failure = failed !== null && failed.key === key ? failed : null;
  return { errorAt, count, failure };
}

/** What the list says where a page could not be read. */
function pageFailureText(failure: PageFailure, t: (key: string, options?: Record<string, unknown>) => string): string {
  if (failure.busy) return t("receipt.pageBusy");
  const reason = failure.failure === null ? t("receipt.runGone") : describeError(failure.failure);
  return t("receipt.pageUnreadable", { reason });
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
 * All the run's errors as one list of their whole length, of which only the rows near the
 * panel's visible part are in the page, each measured once laid out; a row whose page is not yet
 * read holds its place until it is. Each row says where it stands among all the run's errors, so
 * a reader of the page hears the whole list's length and not only the rows present.
 */
function WindowedErrors({
  count,
  errorAt,
  onRange,
}: {
  count: number;
  errorAt: (index: number) => StructuredError | undefined;
  /** Told the rows in the page each time they change. */
  onRange: (range: RowRange | null) => void;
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
    count,
    getScrollElement: () => panel,
    estimateSize: () => ESTIMATED_ERROR_HEIGHT,
    overscan: ERROR_OVERSCAN,
    scrollMargin,
  });
  const items = turn && panel ? virtualizer.getVirtualItems() : [];
  const first = items.length > 0 ? items[0].index : -1;
  const last = items.length > 0 ? items[items.length - 1].index : -1;
  useEffect(() => {
    onRange(first < 0 ? null : { first, last });
  }, [first, last, onRange]);

  if (!turn) return null;
  return (
    <div ref={listRef} className="receipt-error-window" role="list" style={{ height: `${virtualizer.getTotalSize()}px` }}>
      {items.map((item) => {
        const error = errorAt(item.index);
        return (
          <div
            key={item.key}
            ref={virtualizer.measureElement}
            data-index={item.index}
            className={error ? "receipt-error-row" : "receipt-error-row receipt-error-pending"}
            role="listitem"
            aria-setsize={count}
            aria-posinset={item.index + 1}
            aria-busy={error ? undefined : true}
            style={{ transform: `translateY(${item.start - scrollMargin}px)` }}
          >
            {error ? <ErrorRow error={error} /> : <span aria-hidden="true">…</span>}
          </div>
        );
      })}
    </div>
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
  const [inView, setInView] = useState<RowRange | null>(null);
  const onRange = useCallback((range: RowRange | null) => setInView(range), []);
  const { errorAt, count, failure } = useErrorPages(run, inView);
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
          <p className="receipt-error-count">{t("receipt.errorCount", { count })}</p>
          {failure && (
            <p className="receipt-page-failure" role="status">
              {pageFailureText(failure, t)}
            </p>
          )}
          <WindowedErrors key={run.processing_run_id} count={count} errorAt={errorAt} onRange={onRange} />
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
