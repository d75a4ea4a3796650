// Text helpers of the reading pane: how long a message reads, how JSON values and evidence
// locations are written.
import { i18n } from "../shared/i18n";
import type { ContentPart, EvidenceRef } from "../shared/types";

/** Above this many UTF-16 code units of text a message is collapsed until expanded. */
export const LONG_MESSAGE_LENGTH = 900;
const EVIDENCE_HASH_PREFIX = 12;

const textPartTypes = new Set(["text", "quoted_content"]);

export function messageTextLength(parts: readonly ContentPart[]): number {
  let length = 0;
  for (const part of parts) {
    if (textPartTypes.has(part.type) && typeof part.text === "string") length += part.text.length;
  }
  return length;
}

export function formatJsonValue(value: unknown): string {
  if (value === undefined) return "";
  try {
    const text = JSON.stringify(value, null, 2);
    return text === undefined ? i18n.t("common.displayFailed") : text;
  } catch {
    return i18n.t("common.displayFailed");
  }
}

/**
 * A tool's argument, result or unknown value as the viewer shows it: a string as the text it is,
 * with its own line breaks; anything else as indented JSON.
 */
export function partValueText(value: unknown): string {
  return typeof value === "string" ? value : formatJsonValue(value);
}

export function evidenceLabel(evidence: EvidenceRef): string {
  const hash = (evidence.source_artifact_hash ?? "").slice(0, EVIDENCE_HASH_PREFIX);
  const locator = evidence.locator ?? { type: "opaque" };
  if (locator.type === "jsonl_line") {
    return i18n.t("evidence.jsonlLine", { line: String(locator.line ?? ""), hash });
  }
  return i18n.t("evidence.generic", { type: locator.type, hash });
}
