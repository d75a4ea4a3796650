// Message text as GitHub-flavoured Markdown. Raw HTML stays text, links leave the page without
// referrer or opener, and images are never fetched: a transcript must not make the interface load
// remote content. Links to a place in the page (footnotes) stay in the page; the ids they point at
// carry the prefix of their message, because every message's footnotes are numbered from 1.
import { memo, useMemo } from "react";
import { markdownElements } from "./markdownElements";

export { elementWithId } from "./markdownElements";

/**
 * An id prefix made only of characters that need no escaping in an id or a fragment; every other
 * character is written as its hexadecimal code between underscores, so distinct scopes stay distinct.
 */
export function markdownIdPrefix(scope: string): string {
  const safe = scope.replace(/[^A-Za-z0-9-]/g, (unit) => `_${unit.charCodeAt(0).toString(16)}_`);
  return `md-${safe}-`;
}

export const MarkdownView = memo(function MarkdownView({ text, idPrefix }: { text: string; idPrefix: string }) {
  const elements = useMemo(() => markdownElements(text, idPrefix), [text, idPrefix]);
  return <div className="markdown-content">{elements}</div>;
});
