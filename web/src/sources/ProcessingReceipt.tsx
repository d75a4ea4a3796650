// The processing receipt: one run's status, counts and structured errors, over a backdrop that
// closes it when pressed (a press inside the panel that ends on the backdrop does not), as does
// the Escape key.
import { memo, useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { BackendClient } from "../shared/backend";
import { Icon } from "../shared/controls/Icon";
import { productDisplayName } from "../shared/agents";
import { describeRunError } from "../shared/errors";
import { i18n } from "../shared/i18n";
import { runStatusLabel } from "../shared/format";
import { FRAME_BUDGET, useOwnFrame, useRenderTurn } from "../shared/renderTurns";
import type { ProcessingRun, StructuredError } from "../shared/types";
import { configuredParsers } from "./configuredParsers";

/**
 * The errors a run in the list of recent runs, or the shell's poll of its active run, carries at
 * most (the backend keeps both small however many errors a run holds); a run with this many is
 * read whole for the receipt.
 */
export const LISTED_RUN_ERRORS = 50;
/** Errors rendered as one chunk; a frame renders two chunks, so thousands arrive over frames. */
const ERROR_CHUNK = 100;

/**
 * The run the receipt shows: `run` itself, or, when it may be cut to its first errors, the whole
 * run once the backend has answered it (until then, `run`). A running scan is read again when a
 * poll shows it moved, one read at a time: a read of a run with many errors may outlast a poll.
 */
function useWholeRun(run: ProcessingRun | null): ProcessingRun | null {
  const [whole, setWhole] = useState<ProcessingRun | null>(null);
  const [reads, setReads] = useState(0);
  const reading = useRef(false);
  const readState = useRef<string | null>(null);
  const mounted = useRef(true);
  const id = run?.processing_run_id ?? null;
  const errorCount = run?.errors?.length ?? 0;
  const state = run ? `${run.status} ${run.progress.completed_units} ${JSON.stringify(run.counts)} ${errorCount}` : "";
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  useEffect(() => {
    const key = `${id} ${state}`;
    if (id === null || errorCount < LISTED_RUN_ERRORS || reading.current || readState.current === key) return;
    reading.current = true;
    readState.current = key;
    const done = (answer: ProcessingRun | null) => {
      reading.current = false;
      if (!mounted.current) return;
      if (answer) setWhole(answer);
      // Lets a change seen during the read ask again.
      setReads((n) => n + 1);
    };
    BackendClient.getCoreTask(id).then(done, () => done(null));
  }, [id, errorCount, state, reads]);
  if (!run) return null;
  if (whole && whole.processing_run_id === run.processing_run_id && whole.errors.length >= run.errors.length) {
    return { ...run, errors: whole.errors };
  }
  return run;
}

const ErrorChunk = memo(function ErrorChunk({ errors, first }: { errors: readonly StructuredError[]; first: number }) {
  const turn = useRenderTurn(FRAME_BUDGET / 2);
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
});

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
  const errors = run.errors ?? [];
  // Sliced once per error list, so a re-render of the receipt leaves its chunks as they are.
  const chunks = useMemo(() => errorChunks(errors), [errors]);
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
      {errors.length > 0 ? (
        <section className="receipt-errors">
          <h3>{t("receipt.attention")}</h3>
          {chunks.map((chunk) => (
            <ErrorChunk key={chunk.first} first={chunk.first} errors={chunk.errors} />
          ))}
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

export function ProcessingReceipt({ run: shownRun, onClose }: ProcessingReceiptProps) {
  const { t } = useTranslation();
  const run = useWholeRun(shownRun);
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
