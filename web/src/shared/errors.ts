// Every failure becomes one line of display text here. Codes are translated ("errors." + code);
// the backend's English message is shown only for failures that carry no code. A failure that
// a full disk caused keeps its operation's code and says why in its details: it reads as a full
// disk whatever the code.
import { formatBytes } from "./format";
import { i18n } from "./i18n";
import type { StructuredError } from "./types";

/**
 * The details a text may name: the file a damaged database was kept as, and the room a page
 * move of the index needs and finds.
 */
function namedDetails(details: unknown): Record<string, string> {
  if (details === null || typeof details !== "object") return {};
  const { kept_file: keptFile, needed_bytes: needed, free_bytes: free } = details as Record<string, unknown>;
  const named: Record<string, string> = {};
  if (typeof keptFile === "string") named.kept_file = keptFile;
  if (typeof needed === "number") named.needed = formatBytes(needed);
  if (typeof free === "number") named.free = formatBytes(free);
  return named;
}

const STATE_DAMAGED_CODE = "storage.state_database_damaged";
const PAGE_MOVE_FAILED_CODE = "storage.index_page_size_migration_failed";

/** A text that depends on more than the code: what was kept, which step failed. */
function detailedText(code: string, details: unknown): string | null {
  if (details === null || typeof details !== "object") return null;
  const named = namedDetails(details);
  if (code === STATE_DAMAGED_CODE && named.kept_file) return i18n.t("errors.stateDatabaseDamagedKept", named);
  const step = (details as Record<string, unknown>).failed_step;
  if (code === PAGE_MOVE_FAILED_CODE && typeof step === "string" && i18n.exists(`errors.pageMove.${step}`)) {
    return `${i18n.t(`errors.${code}`)} ${i18n.t(`errors.pageMove.${step}`)}`;
  }
  return null;
}

function isDiskFull(details: unknown): boolean {
  return details !== null && typeof details === "object" && (details as Record<string, unknown>).reason === "disk_full";
}

export function describeErrorCode(code: string, details?: unknown): string {
  if (isDiskFull(details)) return i18n.t("errors.diskFull");
  const detailed = detailedText(code, details);
  if (detailed !== null) return detailed;
  const key = `errors.${code}`;
  if (i18n.exists(key)) return i18n.t(key, namedDetails(details));
  return i18n.t("errors.unknownWithCode", { code });
}

export function describeError(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure !== null && typeof failure === "object") {
    const { code, message, details } = failure as { code?: unknown; message?: unknown; details?: unknown };
    if (typeof code === "string" && code !== "") return describeErrorCode(code, details);
    if (isDiskFull(details)) return i18n.t("errors.diskFull");
    if (typeof message === "string") return message;
  }
  return i18n.t("errors.generic");
}

/** Errors kept inside run and task records: always by code, never the message. */
export function describeRunError(error: Pick<StructuredError, "code"> & Partial<Pick<StructuredError, "details">>): string {
  return describeErrorCode(error.code, error.details);
}

/**
 * A failure kept on screen. Its text is made each time it is drawn, so an error already shown
 * follows a change of the interface language; `textKey` is for the interface's own sentences.
 */
export type ShownError = { failure: unknown } | { textKey: string };

export const shownFailure = (failure: unknown): ShownError => ({ failure });

export function shownErrorText(error: ShownError): string {
  return "textKey" in error ? i18n.t(error.textKey) : describeError(error.failure);
}

/** What the viewer shows for a session that is no longer in the library. */
export const sessionNotFound: ShownError = { failure: { code: "application.session_not_found" } };

export const INDEX_DAMAGED_CODE = "storage.index_database_damaged";

/** The store's answer when a scan held it longer than a read of the window may wait; worth asking again. */
export const STORE_BUSY_CODE = "storage.database_busy";

export const isIndexDamage = (failure: unknown) =>
  failure !== null && typeof failure === "object" && (failure as { code?: unknown }).code === INDEX_DAMAGED_CODE;

/** Where the filling of a new index stands: no scan at it, one under way, or one that succeeded. */
export type IndexFillPhase = "none" | "running" | "done";

/**
 * The damaged-index notice, with advice that follows the scan filling the new index: to scan
 * again only while no scan has filled it.
 */
export function describeIndexDamage(failure: unknown, phase: IndexFillPhase): string {
  if (phase === "none") return describeError(failure);
  const details = (failure as { details?: unknown }).details;
  return i18n.t(phase === "running" ? "errors.indexDamagedFilling" : "errors.indexDamagedFilled", namedDetails(details));
}
