// Message text as GitHub-flavoured Markdown. Raw HTML stays text (react-markdown turns it into
// text without a raw-HTML plug-in), links leave the page without referrer or opener, and images
// are never fetched: a transcript must not make the interface load remote content. Links to a
// place in the page (footnotes) stay in the page; the ids they point at carry the prefix of their
// message, because every message's footnotes are numbered from 1.
import { memo, type MouseEvent, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";

const remarkPlugins = [remarkGfm];

/**
 * Scrolls to the element an in-page link names, instead of navigating the page. The note is looked
 * up in the viewer that holds the link: the same session open in another, hidden, viewer carries
 * the same ids. A fragment that does not decode names nothing.
 */
function followInPageLink(event: MouseEvent<HTMLAnchorElement>, href: string) {
  event.preventDefault();
  let id: string;
  try {
    id = decodeURIComponent(href.slice(1));
  } catch {
    return;
  }
  const viewer = event.currentTarget.closest(".session-viewer") ?? document.body;
  elementWithId(viewer, id)?.scrollIntoView({ block: "center" });
}

/** The element inside `root` with the id `id`, or null. */
export function elementWithId(root: Element, id: string): Element | null {
  for (const element of root.querySelectorAll("[id]")) {
    if (element.id === id) return element;
  }
  return null;
}

const components: Components = {
  a({ node, href, children, target, rel, ...rest }) {
    if (!href) return <>{children}</>;
    if (href.startsWith("#")) {
      return (
        <a {...rest} href={href} onClick={(event) => followInPageLink(event, href)}>
          {children}
        </a>
      );
    }
    return (
      <a {...rest} href={href} target="_blank" rel="noreferrer noopener">
        {children}
      </a>
    );
  },
  img({ alt, src }) {
    const label: ReactNode = alt ? alt : typeof src === "string" && src !== "" ? src : "Image";
    return <span className="markdown-image-placeholder">{label}</span>;
  },
};

/**
 * An id prefix made only of characters that need no escaping in an id or a fragment; every other
 * character is written as its hexadecimal code between underscores, so distinct scopes stay distinct.
 */
export function markdownIdPrefix(scope: string): string {
  const safe = scope.replace(/[^A-Za-z0-9-]/g, (unit) => `_${unit.charCodeAt(0).toString(16)}_`);
  return `md-${safe}-`;
}

interface HastNode {
  type: string;
  properties?: Record<string, unknown>;
  children?: HastNode[];
}

/**
 * The footnote section's heading gets the fixed id "footnote-label" and every reference points at
 * it; give both the message's prefix too, so two messages with footnotes never share an id.
 */
function prefixFootnoteLabel(prefix: string) {
  const label = "footnote-label";
  return (tree: HastNode) => {
    const pending: HastNode[] = [tree];
    while (pending.length > 0) {
      const node = pending.pop()!;
      const properties = node.properties;
      if (properties) {
        if (properties.id === label) properties.id = prefix + label;
        const described = properties.ariaDescribedBy;
        if (Array.isArray(described)) {
          properties.ariaDescribedBy = described.map((entry) => (entry === label ? prefix + label : entry));
        }
      }
      if (node.children) pending.push(...node.children);
    }
  };
}

export const MarkdownView = memo(function MarkdownView({ text, idPrefix }: { text: string; idPrefix: string }) {
  return (
    <div className="markdown-content">
      <ReactMarkdown
        remarkPlugins={remarkPlugins}
        remarkRehypeOptions={{ clobberPrefix: idPrefix }}
        rehypePlugins={[[prefixFootnoteLabel, idPrefix]]}
        components={components}
      >
        {text}
      </ReactMarkdown>
    </div>
  );
});
