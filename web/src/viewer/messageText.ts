// How a message's text is cut for the reading pane. Markdown costs a few milliseconds per
// kilobyte to render, so a long text is split where Markdown allows it (at blank lines before a
// block of its own, never inside fenced code, a list or an indented part) into units of a bounded
// size; a fenced block or a paragraph too long for one unit
// is shown as plain text in pieces instead, which the layout takes without rendering Markdown.

/** Code units of Markdown rendered as one unit; also the share of one frame (see renderTurns). */
export const MARKDOWN_UNIT = 16 * 1024;
/** Code units of a long text shown before "Show full message". */
export const MESSAGE_FIRST_PART = 16 * 1024;
/**
 * Code units of Markdown grouped into one unit of a text shown whole, where only the units near the
 * view are rendered: two views or so of prose, so that reaching a new place renders little more
 * than the view needs (4 KiB units made a drag to the end render twice as much, at 4x CPU slowdown
 * a 370 ms task).
 */
export const WINDOW_UNIT = 2 * 1024;
/** Code units per piece of plain text. */
export const PLAIN_PIECE = 8 * 1024;

export type TextUnit =
  | { kind: "markdown"; text: string }
  /** A fenced block's content shown as preformatted pieces; `language` from its info string. */
  | { kind: "code"; pieces: string[]; language: string }
  /** A block without blank lines too long for Markdown (one huge paragraph or table), in pieces. */
  | { kind: "plain"; pieces: string[] };

interface Block {
  start: number;
  end: number;
  /** For a fenced block: where its content starts and ends, and its info string's first word. */
  fence?: { contentStart: number; contentEnd: number; language: string };
  /** Starts of the block's top-level list items that follow a blank line: where a list too long for one unit may be cut. */
  items: number[];
}

/** A fence's marker and info string, at the first character of its line that is not indentation. */
const FENCE_OPENING = /(`{3,}|~{3,})([^\n]*)/y;
/** A list item's marker at the start of a line. */
const LIST_ITEM = /(?:[-+*]|\d{1,9}[.)])(?:[ \t\r]|$)/my;

/** Whether the code unit is indentation or the rest of a blank line: a space, a tab or a return. */
function isLineSpace(unit: number): boolean {
  return unit === 0x20 || unit === 0x09 || unit === 0x0d;
}

/** Where the line that starts at `start` ends, its line break included. */
function nextLineStart(text: string, start: number): number {
  const end = text.indexOf("\n", start);
  return end === -1 ? text.length : end + 1;
}

/** The start of the line that closes a fence opened with `marker`, searched from `from`. */
function closingFenceAt(text: string, marker: string, from: number): number {
  const closing = new RegExp(`^[ \\t]*${marker[0] === "`" ? "`" : "~"}{${marker.length},}[ \\t\\r]*$`, "gm");
  closing.lastIndex = from;
  const found = closing.exec(text);
  return found ? found.index : -1;
}

/** How the line at `start`, after a blank line, goes on from the text before it. */
function afterBlank(text: string, start: number): "block" | "item" | "continues" {
  const first = text.charCodeAt(start);
  // Another blank line (the last of the run decides), or an indented line: a list item's or a
  // note's next paragraph, or indented code, all of which belong to what came before.
  if (first === 0x20 || first === 0x09 || first === 0x0a || first === 0x0d) return "continues";
  LIST_ITEM.lastIndex = start;
  return LIST_ITEM.test(text) ? "item" : "block";
}

/**
 * The text's blocks in order, covering it whole: runs of lines up to a blank line followed by a
 * line that starts a block of its own, and fenced blocks from their opening to their closing line
 * (or to the end when never closed). A block never ends inside a fence, before an indented line
 * (which goes on with a list item, a note or indented code) or before the next item of a list; a
 * fence opened on an indented line (inside a list item) stays in its block. Only blank and fence
 * lines are looked at, by the regular-expression engine, so a text of megabytes is cut in a few
 * milliseconds.
 */
function blocksOf(text: string): Block[] {
  const blocks: Block[] = [];
  let blockStart = 0;
  let items: number[] = [];
  const close = (end: number) => {
    if (end > blockStart) blocks.push({ start: blockStart, end, items });
    blockStart = end;
    items = [];
  };
  // Line by line, each looked at up to its first character that is not indentation: a text of
  // megabytes is cut in a few milliseconds.
  let lineStart = 0;
  while (lineStart < text.length) {
    const next = nextLineStart(text, lineStart);
    let first = lineStart;
    while (first < next && isLineSpace(text.charCodeAt(first))) first += 1;
    const unit = text.charCodeAt(first);
    if (first >= next || unit === 0x0a) {
      if (next < text.length) {
        const after = afterBlank(text, next);
        if (after === "block") close(next);
        else if (after === "item") items.push(next);
      }
    } else if (unit === 0x60 || unit === 0x7e) {
      FENCE_OPENING.lastIndex = first;
      const found = FENCE_OPENING.exec(text);
      const marker = found?.[1];
      if (found && marker && !(marker[0] === "`" && found[2].includes("`"))) {
        const contentStart = next;
        const closing = closingFenceAt(text, marker, contentStart);
        const contentEnd = closing === -1 ? text.length : closing;
        const end = closing === -1 ? text.length : nextLineStart(text, closing);
        if (first === lineStart) {
          close(lineStart);
          const language = found[2].trim().split(/\s+/)[0] ?? "";
          blocks.push({ start: lineStart, end, fence: { contentStart, contentEnd, language }, items: [] });
          blockStart = end;
        }
        lineStart = end;
        continue;
      }
    }
    lineStart = next;
  }
  close(text.length);
  return blocks;
}

/**
 * A block too long for one unit cut between the items of its list, where it has such places: each
 * part keeps its items' numbers, so an ordered list goes on counting from one part to the next.
 */
function cutAtItems(block: Block): Block[] {
  if (block.fence || block.items.length === 0 || block.end - block.start <= MARKDOWN_UNIT) return [block];
  const parts: Block[] = [];
  let start = block.start;
  for (const item of block.items) {
    parts.push({ start, end: item, items: [] });
    start = item;
  }
  parts.push({ start, end: block.end, items: [] });
  return parts;
}

function isHighSurrogate(unit: number): boolean {
  return unit >= 0xd800 && unit <= 0xdbff;
}

/**
 * `text` cut into pieces of at most `size` code units, each ending after a line break where the
 * piece has one, else after a space, else anywhere but inside a surrogate pair.
 */
export function plainPieces(text: string, size: number = PLAIN_PIECE): string[] {
  const pieces: string[] = [];
  let start = 0;
  while (start < text.length) {
    let end = Math.min(text.length, start + size);
    if (end < text.length) {
      const window = text.slice(start, end);
      const lineBreak = window.lastIndexOf("\n");
      const space = lineBreak === -1 ? window.lastIndexOf(" ") : -1;
      if (lineBreak > 0) end = start + lineBreak + 1;
      else if (space > 0) end = start + space + 1;
      else if (isHighSurrogate(text.charCodeAt(end - 1)) && end - 1 > start) end -= 1;
    }
    pieces.push(text.slice(start, end));
    start = end;
  }
  return pieces;
}

/**
 * A message text's units, cut from its blocks, which are found once per text however many groupings
 * are asked for: a text of megabytes is cut for its first part when it opens and again, in smaller
 * units, when it is shown whole.
 */
export class TextCut {
  private blocks: readonly Block[] | null = null;

  constructor(readonly text: string) {}

  /**
   * The units of the text, in order. A text within one group stays whole, exactly as it was
   * rendered before; a longer one is grouped block by block into Markdown units of at most
   * `groupSize` (a block longer than that, up to `MARKDOWN_UNIT`, is a unit of its own), with
   * oversized fenced blocks as code and other oversized blocks as plain text.
   */
  units(groupSize: number = MARKDOWN_UNIT): TextUnit[] {
    const text = this.text;
    if (text.length <= groupSize) return [{ kind: "markdown", text }];
    this.blocks ??= blocksOf(text).flatMap(cutAtItems);
    const units: TextUnit[] = [];
    let groupStart = -1;
    let groupEnd = -1;
    const flush = () => {
      if (groupStart >= 0) units.push({ kind: "markdown", text: text.slice(groupStart, groupEnd) });
      groupStart = -1;
    };
    for (const block of this.blocks) {
      const length = block.end - block.start;
      if (length > MARKDOWN_UNIT) {
        flush();
        const fence = block.fence;
        if (fence) {
          units.push({
            kind: "code",
            pieces: plainPieces(text.slice(fence.contentStart, fence.contentEnd)),
            language: fence.language,
          });
        } else {
          units.push({ kind: "plain", pieces: plainPieces(text.slice(block.start, block.end)) });
        }
        continue;
      }
      if (groupStart >= 0 && block.end - groupStart > groupSize) flush();
      if (groupStart < 0) groupStart = block.start;
      groupEnd = block.end;
    }
    flush();
    return units;
  }
}

/** The units of a message text, in order (see `TextCut.units`). */
export function splitMessageText(text: string, groupSize: number = MARKDOWN_UNIT): TextUnit[] {
  return new TextCut(text).units(groupSize);
}

/** Code units a unit holds, as shown. */
export function unitLength(unit: TextUnit): number {
  if (unit.kind === "markdown") return unit.text.length;
  return unit.pieces.reduce((sum, piece) => sum + piece.length, 0);
}
