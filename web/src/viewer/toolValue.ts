// How a tool's arguments or result read in the reading pane. Agents hand these over as JSON, and
// JSON writes a line break inside a string as "\n": a heredoc in a shell command, or a result given
// as content blocks ([{"type": "text", "text": ...}]), would then read as one escaped line. Such
// values are shown as their texts instead; every other value stays indented JSON. Exports are not
// concerned: they write the value as JSON.
import { formatJsonValue } from "./viewerText";

/** One shown piece of a value: a field's name (none for the value as a whole) and its text. */
export interface ToolValueSection {
  label: string | null;
  text: string;
}

type JsonObject = Record<string, unknown>;

const isObject = (value: unknown): value is JsonObject =>
  typeof value === "object" && value !== null && !Array.isArray(value);

const hasLineBreak = (text: string) => text.includes("\n") || text.includes("\r");

/** A content block as agents write them: an object with a "type" word. */
const isContentBlock = (value: unknown): value is JsonObject => isObject(value) && typeof value.type === "string";

const isTextBlock = (value: unknown): value is { type: "text"; text: string } =>
  isContentBlock(value) && value.type === "text" && typeof value.text === "string";

/**
 * The text of a text block, or of a list of content blocks holding at least one: each text block
 * as its text, any other block (an image, say) as its JSON, one block after the other. Null for
 * every other value.
 */
function contentBlocksText(value: unknown): string | null {
  if (isTextBlock(value)) return value.text;
  if (!Array.isArray(value) || value.length === 0 || !value.every(isContentBlock) || !value.some(isTextBlock)) {
    return null;
  }
  return value.map((block) => (isTextBlock(block) ? block.text : formatJsonValue(block))).join("\n");
}

/** Characters a shell reads as part of a word without quoting. */
const SHELL_PLAIN_WORD = /^[A-Za-z0-9_@%+=:,./-]+$/;

/**
 * A word as a POSIX shell would read it back as that one word: as it is when it needs no quoting,
 * else in single quotes, a single quote inside written as '\''.
 */
export function shellQuoted(word: string): string {
  if (SHELL_PLAIN_WORD.test(word)) return word;
  return `'${word.replace(/'/g, "'\\''")}'`;
}

/**
 * The text of one field when it holds line breaks that JSON would escape: a string, content
 * blocks, or a list of words of which one has a line break (a command given as its argument
 * list, as in ["bash", "-lc", "cat <<EOF\n…"], reads as the command line, each word quoted as a
 * shell needs it). Null otherwise.
 */
function fieldText(value: unknown): string | null {
  if (typeof value === "string") return value;
  const blocks = contentBlocksText(value);
  if (blocks !== null) return blocks;
  if (Array.isArray(value) && value.length > 0 && value.every((item) => typeof item === "string")) {
    return value.some(hasLineBreak) ? value.map(shellQuoted).join(" ") : null;
  }
  return null;
}

/**
 * A text that is JSON on one line with a line break hidden in one of its strings, as some agents
 * write a command's output ({"output": "a\nb", "metadata": {...}}), parsed; null for any other
 * text, which is shown as it stands (a tool's output that merely looks like JSON included).
 */
function compactJsonHidingLineBreaks(text: string): unknown {
  const trimmed = text.trim();
  if (hasLineBreak(trimmed) || !/^[[{]/.test(trimmed) || !/\\[nr]/.test(trimmed)) return null;
  try {
    const parsed: unknown = JSON.parse(trimmed);
    return isObject(parsed) || Array.isArray(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

function sectionsOf(value: unknown, parseText: boolean): ToolValueSection[] {
  if (typeof value === "string") {
    const parsed = parseText ? compactJsonHidingLineBreaks(value) : null;
    if (parsed !== null) {
      const sections = sectionsOf(parsed, false);
      // Only worth it where the texts came out: otherwise the output is shown as it was written.
      if (sections.length > 1 || sections[0].label !== null || sections[0].text !== formatJsonValue(parsed)) {
        return sections;
      }
    }
    return [{ label: null, text: value }];
  }
  const blocks = contentBlocksText(value);
  if (blocks !== null) return [{ label: null, text: blocks }];
  if (isObject(value)) {
    const fields = Object.entries(value);
    const texts = fields.map(([, field]) => fieldText(field));
    if (texts.some((text) => text !== null && hasLineBreak(text))) {
      return fields.map(([name, field], index) => ({ label: name, text: texts[index] ?? formatJsonValue(field) }));
    }
  }
  return [{ label: null, text: formatJsonValue(value) }];
}

/**
 * A tool call's arguments or a tool result as shown: one section, the value's text, for a string,
 * content blocks or a value without hidden line breaks (as indented JSON); for an object with a
 * field whose text has line breaks, one section per field, in the object's order.
 */
export function toolValueSections(value: unknown): ToolValueSection[] {
  return sectionsOf(value, true);
}
