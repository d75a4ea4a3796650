// GitHub-flavoured Markdown turned into React elements. markdown-it parses (raw HTML off, so any
// HTML a transcript holds stays text); its tokens are built into elements here, never into an
// HTML string placed in the page. Tables and strikethrough are markdown-it's own; task-list items
// and the footnotes' ids, links and labels are shaped as GitHub shows them.
import { createElement, type MouseEvent, type ReactNode } from "react";
import MarkdownIt from "markdown-it";
import type { Token } from "markdown-it";
import footnote from "markdown-it-footnote";

const parser = new MarkdownIt({ html: false, linkify: true });
parser.use(footnote);
// Inline notes (^[...]) are no GitHub Markdown.
parser.inline.ruler.disable("footnote_inline");
// Bare words with a dot ("setup.py") are no links; addresses with a scheme or "www." are.
parser.linkify.set({ fuzzyLink: false });
/** What follows "www." in a link: labels of a host, then a path, query or fragment. */
const WWW_REST = /^(?:[\p{L}\p{N}_-]+\.)*[\p{L}\p{N}_-]+(?:[/?#][^\s<]*)?/u;
/** Punctuation that ends a sentence rather than the address before it. */
const TRAILING_PUNCTUATION = /[.,:;!?"')*_~]+$/;
parser.linkify.add("www.", {
  validate(text, pos) {
    const rest = text.slice(pos).match(WWW_REST)?.[0] ?? "";
    return rest.replace(TRAILING_PUNCTUATION, "").length;
  },
  normalize(match) {
    match.url = `http://${match.url}`;
  },
});
// linkify-it looks for a link with regular expressions over large Unicode classes, which some
// engines (WebKit's among them) run slowly at every position of the text: about three quarters of
// the parse of plain prose. Every link it can find holds one of its schemes ("http:", "https:",
// "ftp:", "mailto:", "//"), "www." or, for a bare address, "@"; a text holding none of these is
// answered at once.
const LINK_HINT = /https?:|ftp:|mailto:|\/\/|www\.|@/i;
const linkifyTest = parser.linkify.test.bind(parser.linkify);
parser.linkify.test = (text: string) => LINK_HINT.test(text) && linkifyTest(text);
// Destinations are kept as written: the one check on them is `safeUrl`, when an element is made.
parser.validateLink = () => true;
parser.normalizeLink = (url) => url;

/** Schemes a link may leave the page for; anything else becomes a link without target. */
const SAFE_SCHEME = /^(?:https?|ircs?|mailto|xmpp)$/i;

/**
 * `url` when it is relative, a fragment or of a safe scheme, else "": a transcript must not make a
 * link that runs script or opens a local program.
 */
export function safeUrl(url: string): string {
  const colon = url.indexOf(":");
  if (colon === -1) return url;
  for (const stop of ["/", "?", "#"]) {
    const at = url.indexOf(stop);
    if (at !== -1 && at < colon) return url;
  }
  return SAFE_SCHEME.test(url.slice(0, colon)) ? url : "";
}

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

/** A token's attribute as text, "" when it has none. */
function attribute(token: Token, name: string): string {
  return String(token.attrGet(name) ?? "");
}

function linkElement(key: number, href: string, children: ReactNode[]): ReactNode {
  const url = safeUrl(href);
  if (url === "") return createElement("span", { key }, children);
  if (url.startsWith("#")) {
    return createElement("a", { key, href: url, onClick: (event: MouseEvent<HTMLAnchorElement>) => followInPageLink(event, url) }, children);
  }
  return createElement("a", { key, href: url, target: "_blank", rel: "noreferrer noopener" }, children);
}

/** An image is never fetched: its alternative text, else its address, stands in its place. */
function imagePlaceholder(key: number, token: Token): ReactNode {
  const alt = token.children ? parser.renderer.renderInlineAsText(token.children, parser.options, {}) : token.content;
  const src = safeUrl(attribute(token, "src"));
  return createElement("span", { key, className: "markdown-image-placeholder" }, alt !== "" ? alt : src !== "" ? src : "Image");
}

/** A task-list item's marker at the start of its text: "[ ] " or "[x] ". */
const TASK_MARKER = /^\[([ xX])\][ \t]/;

/** Ids of one message's footnotes, all under its prefix: every message numbers its notes from 1. */
class FootnoteIds {
  constructor(private readonly prefix: string) {}
  label(): string {
    return `${this.prefix}footnote-label`;
  }
  note(index: number): string {
    return `${this.prefix}fn-${index + 1}`;
  }
  reference(index: number, use: number): string {
    return use === 0 ? `${this.prefix}fnref-${index + 1}` : `${this.prefix}fnref-${index + 1}-${use + 1}`;
  }
}

/** An element being built: what it becomes once its children are known. */
interface Open {
  children: ReactNode[];
  close: (key: number, children: ReactNode[]) => ReactNode | ReactNode[];
}

const element =
  (type: string, props: Record<string, unknown> = {}) =>
  (key: number, children: ReactNode[]) =>
    createElement(type, { ...props, key }, children);

/** A hidden paragraph (a tight list's) adds its children to its parent. */
const transparent = (_key: number, children: ReactNode[]) => children;

function cellProps(token: Token): Record<string, unknown> {
  const align = attribute(token, "style").match(/text-align:(left|right|center)/)?.[1];
  return align ? { style: { textAlign: align } } : {};
}

/** The element a token opens (a token with nesting 1). */
function opening(token: Token, ids: FootnoteIds): Open["close"] {
  switch (token.type) {
    case "paragraph_open":
      return token.hidden ? transparent : element("p");
    case "bullet_list_open":
      return element("ul");
    case "ordered_list_open": {
      const start = Number(token.attrGet("start") ?? 1);
      return element("ol", start !== 1 && Number.isFinite(start) ? { start } : {});
    }
    case "th_open":
    case "td_open":
      return element(token.tag, cellProps(token));
    case "s_open":
      return element("del");
    case "footnote_block_open":
      return (key, children) =>
        createElement(
          "section",
          { key, className: "footnotes", "data-footnotes": true },
          createElement("h2", { key: 0, className: "sr-only", id: ids.label() }, "Footnotes"),
          createElement("ol", { key: 1 }, children),
        );
    case "footnote_open":
      return element("li", { id: ids.note((token.meta as { id: number }).id) });
    default:
      return element(token.tag || "span");
  }
}

/** The element of a token that holds no other (nesting 0), or null for one that shows nothing. */
function single(token: Token, key: number, ids: FootnoteIds): ReactNode {
  switch (token.type) {
    case "text":
      return token.content;
    case "softbreak":
      return "\n";
    case "hardbreak":
      return createElement("br", { key });
    case "code_inline":
      return createElement("code", { key }, token.content);
    case "code_block":
    case "fence": {
      const language = token.info.trim().split(/\s+/)[0];
      const code = createElement("code", language ? { className: `language-${language}` } : {}, token.content);
      return createElement("pre", { key }, code);
    }
    case "hr":
      return createElement("hr", { key });
    case "image":
      return imagePlaceholder(key, token);
    case "footnote_ref": {
      const { id, subId } = token.meta as { id: number; subId: number };
      const href = `#${ids.note(id)}`;
      return createElement(
        "sup",
        { key },
        createElement(
          "a",
          {
            href,
            id: ids.reference(id, subId),
            "data-footnote-ref": true,
            "aria-describedby": ids.label(),
            onClick: (event: MouseEvent<HTMLAnchorElement>) => followInPageLink(event, href),
          },
          String(id + 1),
        ),
      );
    }
    case "footnote_anchor": {
      const { id, subId } = token.meta as { id: number; subId: number };
      const href = `#${ids.reference(id, subId)}`;
      return [
        " ",
        createElement(
          "a",
          {
            key,
            href,
            className: "data-footnote-backref",
            "data-footnote-backref": true,
            "aria-label": `Back to reference ${id + 1}${subId > 0 ? `-${subId + 1}` : ""}`,
            onClick: (event: MouseEvent<HTMLAnchorElement>) => followInPageLink(event, href),
          },
          "↩",
          subId > 0 ? createElement("sup", { key: 1 }, String(subId + 1)) : null,
        ),
      ];
    }
    default:
      // Raw HTML cannot occur with HTML off; anything else unknown keeps its text.
      return token.content || null;
  }
}

/**
 * Builds `tokens` into elements. Tokens open and close elements in order, so one stack suffices;
 * an inline token's children are built the same way into the element that holds it.
 */
function build(tokens: readonly Token[], ids: FootnoteIds): ReactNode[] {
  const root: Open = { children: [], close: () => null };
  const stack: Open[] = [root];
  const add = (node: ReactNode | ReactNode[]) => {
    const into = stack[stack.length - 1].children;
    if (Array.isArray(node)) into.push(...node);
    else if (node !== null && node !== "") into.push(node);
  };
  for (let index = 0; index < tokens.length; index += 1) {
    const token = tokens[index];
    const key = stack[stack.length - 1].children.length;
    if (token.nesting === 1) {
      let close = token.type === "link_open" ? linkCloser(token) : opening(token, ids);
      if (token.type === "list_item_open") close = taskItem(tokens, index, close);
      stack.push({ children: [], close });
    } else if (token.nesting === -1) {
      const open = stack.length > 1 ? stack.pop()! : root;
      add(open.close(stack[stack.length - 1].children.length, open.children));
    } else if (token.type === "inline") {
      const children = build(token.children ?? [], ids);
      for (const child of children) add(child);
    } else {
      add(single(token, key, ids));
    }
  }
  return root.children;
}

function linkCloser(token: Token): Open["close"] {
  const href = attribute(token, "href");
  return (key, children) => linkElement(key, href, children);
}

/**
 * A list item that starts with a task marker: the marker is taken from its text and a checkbox,
 * shown but not changeable, takes its place.
 */
function taskItem(tokens: readonly Token[], index: number, close: Open["close"]): Open["close"] {
  const paragraph = tokens[index + 1];
  const inline = tokens[index + 2];
  const first = inline?.children?.[0];
  if (paragraph?.type !== "paragraph_open" || inline.type !== "inline" || first?.type !== "text") return close;
  const marker = first.content.match(TASK_MARKER);
  if (!marker) return close;
  first.content = first.content.slice(marker[0].length);
  const checked = marker[1] !== " ";
  const box = createElement("input", { key: "task", type: "checkbox", checked, disabled: true, readOnly: true });
  return (key, children) => {
    const first = children[0];
    // A loose item's text sits in a paragraph: the box goes at that paragraph's start.
    const [head, ...rest] = children;
    const withBox =
      first && typeof first === "object" && "type" in first && first.type === "p"
        ? [createElement("p", { key: 0 }, box, " ", (first.props as { children: ReactNode }).children), ...rest]
        : [box, " ", head, ...rest];
    return createElement("li", { key, className: "task-list-item" }, withBox);
  };
}

/** The elements of `markdown`, its footnotes' ids under `idPrefix`. */
export function markdownElements(markdown: string, idPrefix: string): ReactNode[] {
  return build(parser.parse(markdown, {}), new FootnoteIds(idPrefix));
}
