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
/** Long enough to recognise a title, short enough for every file system's name limit. */
const MAX_NAME_CODE_POINTS = 80;

const markdownFilter: SaveFilter = { name: "Markdown", extensions: ["md"] };
const wordFilter: SaveFilter = { name: "Word", extensions: ["docx"] };

/** Bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069): in a file name they
 * make a file manager show the name in another order than it has. */
const BIDI_CONTROLS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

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
  name = Array.from(name).slice(0, MAX_NAME_CODE_POINTS).join("");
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
