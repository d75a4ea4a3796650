import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { MarkdownView } from "./MarkdownView";
import { safeUrl } from "./markdownElements";

const shown = (markdown: string) => render(<MarkdownView text={markdown} idPrefix="md-m1-" />).container;
const texts = (root: Element, selector: string) => [...root.querySelectorAll(selector)].map((node) => node.textContent);

describe("MarkdownView renders GitHub Markdown", () => {
  it.each<[string, string, (root: HTMLElement) => void]>([
    ["a table with aligned columns", "| name | size |\n|:-----|-----:|\n| a | 1 |\n| b | 22 |", (root) => {
      expect(texts(root, "table thead th")).toEqual(["name", "size"]);
      expect(texts(root, "table tbody td")).toEqual(["a", "1", "b", "22"]);
      expect(root.querySelector<HTMLElement>("tbody td:nth-child(2)")!.style.textAlign).toBe("right");
    }],
    ["strikethrough", "keep ~~drop~~ keep", (root) => {
      expect(texts(root, "del")).toEqual(["drop"]);
    }],
    ["a tight task list", "- [ ] open\n- [x] done\n- plain", (root) => {
      const boxes = [...root.querySelectorAll<HTMLInputElement>("li input[type=checkbox]")];
      expect(boxes.map((box) => [box.checked, box.disabled])).toEqual([[false, true], [true, true]]);
      expect(texts(root, "li")).toEqual([" open", " done", "plain"]);
      expect(root.querySelectorAll("li.task-list-item")).toHaveLength(2);
    }],
    ["a loose task list keeps its box in the paragraph", "- [X] first\n\n- [ ] second", (root) => {
      expect(root.querySelectorAll("li > p > input[type=checkbox]")).toHaveLength(2);
      expect(texts(root, "li > p")).toEqual([" first", " second"]);
    }],
    ["bare addresses with a scheme or www. become links, file names do not", "see https://x.test/a, www.example.org. and setup.py", (root) => {
      expect([...root.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href")])).toEqual([
        ["https://x.test/a", "https://x.test/a"],
        ["www.example.org", "http://www.example.org"],
      ]);
    }],
    // One a paragraph: each text is looked at alone, with no other link beside it.
    ["every kind of bare link is found", "a HTTPS://x.test/u\n\nc mailto:a@b.test\n\nd a.b@mail.test\n\ne //cdn.test/p\n\nf www.w.test", (root) => {
      expect([...root.querySelectorAll("a")].map((a) => a.getAttribute("href"))).toEqual([
        "HTTPS://x.test/u",
        "mailto:a@b.test",
        "mailto:a.b@mail.test",
        "//cdn.test/p",
        "http://www.w.test",
      ]);
    }],
    ["raw HTML blocks and inline HTML stay text", "<div onclick=x>\n<script>alert(1)</script>\n</div>\n\nInline <img src=x onerror=y> too", (root) => {
      expect(root.querySelector(".markdown-content :is(script, img, div)")).toBeNull();
      expect(root.textContent).toContain("<script>alert(1)</script>");
      expect(root.textContent).toContain("<img src=x onerror=y>");
    }],
    ["a link of an unsafe scheme shows its text without a link", "[run](javascript:alert(1)) [open](vscode://x)", (root) => {
      expect(root.querySelector("a")).toBeNull();
      expect(root.textContent).toBe("run open");
    }],
    ["fenced code keeps its language and text", "```ts\nconst a = 1 < 2;\n```", (root) => {
      expect(root.querySelector("pre > code.language-ts")!.textContent).toBe("const a = 1 < 2;\n");
    }],
    ["an ordered list keeps its start", "3. three\n4. four", (root) => {
      expect(root.querySelector("ol")!.getAttribute("start")).toBe("3");
    }],
    ["inline notes are no footnotes", "text ^[not a note]", (root) => {
      expect(root.querySelector("[data-footnotes]")).toBeNull();
      expect(root.textContent).toBe("text ^[not a note]");
    }],
  ])("%s", (_name, markdown, check) => {
    check(shown(markdown));
  });

  it("numbers footnotes under the prefix, links each reference and back, and labels the section", () => {
    const root = shown("One[^a], two[^b] and one again[^a].\n\n[^a]: First.\n[^b]: Second.");
    const references = [...root.querySelectorAll("a[data-footnote-ref]")];
    expect(references.map((a) => [a.textContent, a.getAttribute("href"), a.id])).toEqual([
      ["1", "#md-m1-fn-1", "md-m1-fnref-1"],
      ["2", "#md-m1-fn-2", "md-m1-fnref-2"],
      ["1", "#md-m1-fn-1", "md-m1-fnref-1-2"],
    ]);
    for (const reference of references) expect(reference.getAttribute("aria-describedby")).toBe("md-m1-footnote-label");
    expect(root.querySelector("section[data-footnotes] h2")!.id).toBe("md-m1-footnote-label");
    const notes = [...root.querySelectorAll("section[data-footnotes] li")];
    expect(notes.map((li) => li.id)).toEqual(["md-m1-fn-1", "md-m1-fn-2"]);
    const backs = [...root.querySelectorAll("a[data-footnote-backref]")].map((a) => a.getAttribute("href"));
    expect(backs).toEqual(["#md-m1-fnref-1", "#md-m1-fnref-1-2", "#md-m1-fnref-2"]);
    const ids = [...root.querySelectorAll("[id]")].map((node) => node.id);
    expect(ids.every((id) => id.startsWith("md-m1-"))).toBe(true);
  });
});

describe("safeUrl", () => {
  it.each([
    ["https://example.com/a", "https://example.com/a"],
    ["HTTP://EXAMPLE.COM", "HTTP://EXAMPLE.COM"],
    ["mailto:a@b.c", "mailto:a@b.c"],
    ["#fn-1", "#fn-1"],
    ["docs/a:b", "docs/a:b"],
    ["?q=a:b", "?q=a:b"],
    ["javascript:alert(1)", ""],
    ["JavaScript:alert(1)", ""],
    ["data:text/html,x", ""],
    ["file:///etc/passwd", ""],
    ["vbscript:x", ""],
  ])("%s -> %j", (url, expected) => {
    expect(safeUrl(url)).toBe(expected);
  });
});
