// Message text as GitHub-flavoured Markdown. Raw HTML stays text (react-markdown turns it into
// text without a raw-HTML plug-in), links leave the page without referrer or opener, and images
// are never fetched: a transcript must not make the interface load remote content.
import { memo, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";

const remarkPlugins = [remarkGfm];

const components: Components = {
  a({ href, children }) {
    if (!href) return <>{children}</>;
    return (
      <a href={href} target="_blank" rel="noreferrer noopener">
        {children}
      </a>
    );
  },
  img({ alt, src }) {
    const label: ReactNode = alt ? alt : typeof src === "string" && src !== "" ? src : "Image";
    return <span className="markdown-image-placeholder">{label}</span>;
  },
};

export const MarkdownView = memo(function MarkdownView({ text }: { text: string }) {
  return (
    <div className="markdown-content">
      <ReactMarkdown remarkPlugins={remarkPlugins} components={components}>
        {text}
      </ReactMarkdown>
    </div>
  );
});
