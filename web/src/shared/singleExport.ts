// Single-session export: the user picks a file in the save dialog, and the backend renders the
// document and writes it to that file (within the same write scope as the shell's file plug-in).
// The document itself never comes to the page: a session of megabytes would hold the page while
// its text or its bytes were decoded and sent back. Callers disable the controls outside the
// shell; these operations do not check it themselves.
import { BackendClient } from "./backend";
import { shell, type SaveFilter } from "./shell";
import type { ExportDocument, ExportScope, WordExportDocument } from "./types";

export type SingleExportFormat = "markdown" | "word";

export interface SingleExportRequest {
  sessionId: string;
  messageId?: string | null;
  scope: ExportScope;
  title?: string | null;
  /** Left out by the search view, so the export query then carries no display_fields. */
  displayFields?: string[];
}

const FALLBACK_NAME = "conversation";
/** Long enough to recognise a title. */
const MAX_NAME_CODE_POINTS = 80;
/** 80 characters of three or four bytes each would pass the 255 bytes a Linux file name may have;
 * the title's text keeps at most this many bytes of UTF-8, as a batch export's file names do, so
 * the suffix and extension still fit. */
const MAX_NAME_BYTES = 200;

const markdownFilter: SaveFilter = { name: "Markdown", extensions: ["md"] };
const wordFilter: SaveFilter = { name: "Word", extensions: ["docx"] };

/** Bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069): in a file name they
 * make a file manager show the name in another order than it has. */
const BIDI_CONTROLS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

/** The bytes `char` (one code point, or a lone surrogate, which is sent as U+FFFD) takes in UTF-8. */
function utf8Length(char: string): number {
  const code = char.codePointAt(0)!;
  if (code < 0x80) return 1;
  if (code < 0x800) return 2;
  return code < 0x10000 ? 3 : 4;
}

/** The first whole characters of `chars` that fit in both limits. */
function cut(chars: string[]): string {
  let bytes = 0;
  let kept = 0;
  while (kept < chars.length && kept < MAX_NAME_CODE_POINTS) {
    bytes += utf8Length(chars[kept]);
    if (bytes > MAX_NAME_BYTES) break;
    kept += 1;
  }
  return chars.slice(0, kept).join("");
}

/** The file name the save dialog proposes, made from the session title. */
export function defaultExportFileName(
  title: string | null | undefined,
  scope: ExportScope,
  format: SingleExportFormat = "markdown",
): string {
  let name = title ? title : FALLBACK_NAME;
  name = Array.from(name)
    .filter((char) => char.codePointAt(0)! >= 32)
    .join("");
  name = name.replace(BIDI_CONTROLS, "");
  name = name.replace(/[\\/:*?"<>|]/g, "-");
  name = name.replace(/\s+/g, " ");
  name = name.replace(/[. ]+$/, "");
  name = name.trim();
  name = cut(Array.from(name));
  if (name === "") name = FALLBACK_NAME;
  if (scope === "question_answer_pairs") name += "-qa";
  else if (scope === "personal_only") name += "-personal";
  return name + (format === "word" ? ".docx" : ".md");
}

/**
 * Answers the written document (without its text), or nothing when the user cancelled the
 * dialog.
 */
export async function saveSessionMarkdown(request: SingleExportRequest): Promise<ExportDocument | undefined> {
  const path = await shell().chooseSaveFile(defaultExportFileName(request.title, request.scope), markdownFilter);
  if (path === null || path === undefined) return undefined;
  return BackendClient.exportSession(request.sessionId, request.scope, request.messageId, request.displayFields, path);
}

/**
 * Answers the written document (without its bytes), or nothing when the user cancelled the
 * dialog.
 */
export async function saveSessionWord(request: SingleExportRequest): Promise<WordExportDocument | undefined> {
  const path = await shell().chooseSaveFile(
    defaultExportFileName(request.title, request.scope, "word"),
    wordFilter,
  );
  if (path === null || path === undefined) return undefined;
  return BackendClient.exportSessionWord(
    request.sessionId,
    request.scope,
    request.messageId,
    request.displayFields,
    path,
  );
}
