// Every failure becomes one line of display text here. Codes are translated ("errors." + code);
// the backend's English message is shown only for failures that carry no code. A failure that
// a full disk caused keeps its operation's code and says why in its details: it reads as a full
// disk whatever the code.
import { i18n } from "./i18n";
import type { StructuredError } from "./types";

/** The details a text may name: the file a damaged index was kept as. */
function namedDetails(details: unknown): Record<string, string> {
  if (details === null || typeof details !== "object") return {};
  const keptFile = (details as Record<string, unknown>).kept_file;
  return typeof keptFile === "string" ? { kept_file: keptFile } : {};
}

function isDiskFull(details: unknown): boolean {
  return details !== null && typeof details === "object" && (details as Record<string, unknown>).reason === "disk_full";
}

export function describeErrorCode(code: string, details?: unknown): string {
  if (isDiskFull(details)) return i18n.t("errors.diskFull");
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
