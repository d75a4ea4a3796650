import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { i18n, i18nReady } from "../shared/i18n";
import type { Message, SessionView } from "../shared/types";
import { deferred, FakeShell, useFakeShell } from "../test/fakeShell";
import { firstPartPieces, LONG_TEXT_FIRST_PART, pieceEnds } from "./LongText";
import { SessionViewer, WINDOWED_LIST_MIN, type SessionViewerProps } from "./SessionViewer";
import { shellQuoted, toolValueSections } from "./toolValue";
import { evidenceLabel, formatJsonValue, messageTextLength } from "./viewerText";

beforeAll(async () => {
  await i18nReady;
  await i18n.changeLanguage("en");
});

const evidence = (line: number) => ({
  source_artifact_hash: "sha256:0123456789abcdef",
  locator: { type: "jsonl_line", line },
});

const message = (id: string, role: string, content: Message["content"], extra: Partial<Message> = {}): Message => ({
  message_id: id,
  role,
  created_at: 1_700_000_000_000,
  content,
  evidence: [evidence(7)],
  ...extra,
});

const text = (value: string) => ({ type: "text", text: value });

function sessionView(messages: Message[], extra: Partial<SessionView["observation"]> = {}): SessionView {
  return {
    session: {
      session_id: "session:1",
      source_product: { product_id: "codex", display_name: "Codex" },
      title: "Fix the parser",
      working_directory: "/home/me/app",
      created_at: 1_600_000_000_000,
      updated_at: null,
    },
    observation: {
      session_observation_id: "observation:1",
      parse_status: "complete",
      messages,
      adapter_id: "codex",
      adapter_version: "1.2.0",
      rule_version: "7",
      ...extra,
    },
  };
}

const conversation = [
  message("m1", "user", [text("How do I **parse** this?")]),
  message("m2", "assistant", [text("Like so."), { type: "tool_call", name: "read_file", arguments: { path: "a.rs" } }]),
  message("m3", "system", [text("You are a helpful assistant.")]),
];

let shell: FakeShell;
let restore: () => void;

beforeEach(() => {
  shell = new FakeShell();
  restore = useFakeShell(shell);
});

afterEach(() => {
  restore();
  vi.useRealTimers();
});

/** Opens a closed block as a click on its summary would. */
function openBlock(details: Element) {
  act(() => {
    (details as HTMLDetailsElement).open = true;
    details.dispatchEvent(new Event("toggle"));
  });
}

function renderViewer(view: SessionView, overrides: Partial<SessionViewerProps> = {}) {
  const props: SessionViewerProps = {
    view,
    desktop: true,
    isFavorite: false,
    favoriteUpdating: false,
    onToggleFavorite: vi.fn(),
    displayFields: ["user", "assistant"],
    onDisplayFieldsChange: vi.fn(),
    ...overrides,
  };
  return render(
    <I18nextProvider i18n={i18n}>
      <SessionViewer {...props} />
    </I18nextProvider>,
  );
}

describe("SessionViewer display fields", () => {
  it("shows only the chosen kinds, counts shown / total, and an evidence line only with evidence", () => {
    const { container } = renderViewer(sessionView(conversation));
    expect(screen.getByRole("heading", { name: "Fix the parser" })).toBeInTheDocument();
    expect(screen.getByText("2 / 3 messages")).toBeInTheDocument();
    expect(screen.getByText("Unknown time")).toBeInTheDocument();
    expect(screen.queryByText("You are a helpful assistant.")).toBeNull();
    // The tool call of the assistant message is filtered out of the card.
    expect(screen.queryByText(/Tool call/)).toBeNull();
    expect(container.querySelector(".evidence")).toBeNull();
    expect(screen.getByText("Parsed by codex 1.2.0 · Rule 7")).toBeInTheDocument();
  });

  it("with every field shows all messages, the tool call and the first evidence entry", () => {
    const all = ["user", "assistant", "tool_call", "tool_result", "system", "evidence", "unknown"];
    const { container } = renderViewer(sessionView(conversation), { displayFields: all });
    expect(screen.getByText("3 messages")).toBeInTheDocument();
    expect(screen.getByText("Tool call · read_file")).toBeInTheDocument();
    openBlock(container.querySelector(".tool-block")!);
    expect(container.querySelector(".tool-block pre")?.textContent).toBe('{\n  "path": "a.rs"\n}');
    const lines = [...container.querySelectorAll(".evidence code")].map((node) => node.textContent);
    expect(lines).toEqual(Array(3).fill("JSONL line 7 · sha256:01234…"));
  });

  it("with nothing shown says so; an incomplete parse warns", () => {
    renderViewer(sessionView(conversation, { parse_status: "partial" }), { displayFields: [] });
    expect(screen.getByText("No conversations match the filters")).toBeInTheDocument();
    expect(screen.getByText(/could not be identified reliably/)).toBeInTheDocument();
    expect(screen.getByText("Partially parsed")).toBeInTheDocument();
  });

  it.each([
    [900, false],
    [901, true],
  ])("a message of %d code units is collapsed: %s", (length, collapsed) => {
    const { container } = renderViewer(sessionView([message("m1", "user", [text("x".repeat(length))])]));
    expect(container.querySelector(".message-content")!.classList.contains("collapsed")).toBe(collapsed);
    expect(screen.queryByRole("button", { name: "Show full message" }) !== null).toBe(collapsed);
  });

  it("counts only the parts the display fields let through towards the collapse length", () => {
    const long = message("m1", "assistant", [
      text("short"),
      { type: "tool_result", result: "r" },
      { type: "quoted_content", text: "y".repeat(950) },
    ]);
    const { container } = renderViewer(sessionView([long]));
    const content = container.querySelector(".message-content")!;
    expect(content.classList.contains("collapsed")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Show full message" }));
    expect(content.classList.contains("collapsed")).toBe(false);
    expect(screen.getByRole("button", { name: "Collapse long message" })).toBeInTheDocument();
  });

  it("shows unknown roles and content types instead of dropping them", () => {
    const odd = message("m1", "narrator", [{ type: "unknown", source_type: "thinking", value: { a: 1 } }]);
    renderViewer(sessionView([odd]), { displayFields: ["unknown"] });
    expect(screen.getByText("?")).toBeInTheDocument();
    expect(screen.getByText("Unrecognized content · thinking")).toBeInTheDocument();
  });
});

describe("MarkdownView", () => {
  it("shows raw HTML as text, opens links outside the page and never loads images", () => {
    const markdown = 'Hi <b>bold</b> [site](https://example.com) ![diagram](https://x.test/a.png) ![](/b.png)';
    const { container } = renderViewer(sessionView([message("m1", "user", [text(markdown)])]));
    expect(container.querySelector(".markdown-content b")).toBeNull();
    expect(container.querySelector(".markdown-content")!.textContent).toContain("<b>bold</b>");
    const link = screen.getByRole("link", { name: "site" });
    expect(link).toHaveAttribute("target", "_blank");
    expect(link).toHaveAttribute("rel", "noreferrer noopener");
    expect(container.querySelector(".messages img")).toBeNull();
    const labels = [...container.querySelectorAll(".markdown-image-placeholder")].map((node) => node.textContent);
    expect(labels).toEqual(["diagram", "/b.png"]);
  });
});

describe("MarkdownView footnotes", () => {
  const footnoted = (id: string) => message(id, "assistant", [text(`Claim ${id}[^1].\n\n[^1]: Source of ${id}.`)]);

  it("keeps footnote links in the page, scrolls to the note and gives each message its own ids", () => {
    const scrolled: string[] = [];
    const original = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this.id);
    };
    try {
      const { container } = renderViewer(sessionView([footnoted("m/1"), footnoted("m.1")]));
      const references = [...container.querySelectorAll<HTMLAnchorElement>("a[data-footnote-ref]")];
      expect(references).toHaveLength(2);
      const ids = [...container.querySelectorAll("[id]")].map((node) => node.id);
      expect(new Set(ids).size).toBe(ids.length);
      for (const reference of references) {
        expect(reference).not.toHaveAttribute("target");
        const note = container.querySelector(`[id="${reference.getAttribute("href")!.slice(1)}"]`);
        expect(note).not.toBeNull();
        expect(fireEvent.click(reference)).toBe(false);
      }
      const notes = references.map((reference) => reference.getAttribute("href")!.slice(1));
      expect(scrolled).toEqual(notes);
      expect(container.querySelector(`[id="${notes[1]}"]`)!.textContent).toContain("Source of m.1");
    } finally {
      Element.prototype.scrollIntoView = original;
    }
  });

  it("finds the note in the viewer that holds the link when another viewer shows the same session", () => {
    const scrolledIn: (Element | null)[] = [];
    const original = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolledIn.push(this.closest(".session-viewer"));
    };
    try {
      // The search view keeps its own, hidden, viewer before the library's.
      const { container } = render(
        <I18nextProvider i18n={i18n}>
          <div hidden>
            <SessionViewer view={sessionView([footnoted("m1")])} desktop isFavorite={false} favoriteUpdating={false} onToggleFavorite={vi.fn()} />
          </div>
          <SessionViewer view={sessionView([footnoted("m1")])} desktop isFavorite={false} favoriteUpdating={false} onToggleFavorite={vi.fn()} />
        </I18nextProvider>,
      );
      const [hidden, shown] = [...container.querySelectorAll(".session-viewer")];
      fireEvent.click(shown.querySelector("a[data-footnote-ref]")!);
      expect(scrolledIn).toEqual([shown]);
      expect(scrolledIn[0]).not.toBe(hidden);
    } finally {
      Element.prototype.scrollIntoView = original;
    }
  });

  it("ignores a link whose fragment does not decode", () => {
    const { container } = renderViewer(sessionView([message("m1", "assistant", [text("A [jump](#%zz) and [ok](#%41).")])]));
    const [broken, fine] = [...container.querySelectorAll<HTMLAnchorElement>(".markdown-content a")];
    expect(broken.getAttribute("href")).toBe("#%zz");
    // React reports a throwing handler to the window rather than to the caller.
    const reported: unknown[] = [];
    const report = (event: ErrorEvent) => {
      reported.push(event.error);
      event.preventDefault();
    };
    window.addEventListener("error", report);
    try {
      expect(fireEvent.click(broken)).toBe(false);
      expect(fireEvent.click(fine)).toBe(false);
    } finally {
      window.removeEventListener("error", report);
    }
    expect(reported).toEqual([]);
  });
});

describe("SessionViewer exports", () => {
  it("offers no exports on system messages, two on user and four on assistant messages", () => {
    const all = ["user", "assistant", "system"];
    const { container } = renderViewer(sessionView(conversation), { displayFields: all });
    const counts = [...container.querySelectorAll(".message-card")].map(
      (card) => card.querySelectorAll(".message-export-actions button").length,
    );
    expect(counts).toEqual([2, 4, 0]);
  });

  it("exports one message to Word: Exporting… on that button only, then Exported for 1600 ms", async () => {
    const document = deferred<unknown>();
    shell
      .on("plugin:dialog|save", () => "/tmp/out.docx")
      .on("export_session_word", () => document.promise);
    renderViewer(sessionView(conversation));
    const card = screen.getByText("Like so.").closest("article")!;
    fireEvent.click(within(card).getByRole("button", { name: "Message Word" }));
    expect(await within(card).findByRole("button", { name: "Exporting…" })).toBeDisabled();
    expect(screen.getAllByRole("button", { name: "Exporting…" })).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Export conversation" })).toBeDisabled();

    vi.useFakeTimers();
    await act(async () => document.resolve({ bytes: [] }));
    expect(within(card).getByRole("button", { name: "Exported" })).toBeEnabled();
    expect(shell.callsOf("plugin:dialog|save")[0].args).toEqual({
      defaultPath: "Fix the parser.docx",
      filters: [{ name: "Word", extensions: ["docx"] }],
    });
    expect(shell.callsOf("export_session_word")[0].args).toEqual({
      query: {
        session_id: "session:1",
        scope: "full_conversation",
        message_id: "m2",
        display_fields: ["user", "assistant"],
      },
      path: "/tmp/out.docx",
    });
    await act(async () => vi.advanceTimersToNextFrame());
    await act(async () => vi.advanceTimersByTime(1599));
    expect(within(card).getByRole("button", { name: "Exported" })).toBeInTheDocument();
    await act(async () => vi.advanceTimersByTime(1));
    expect(within(card).getByRole("button", { name: "Message Word" })).toBeInTheDocument();
  });

  it("a cancelled dialog sends nothing and shows nothing; a failure shows its text", async () => {
    shell.on("plugin:dialog|save", () => null);
    renderViewer(sessionView(conversation));
    fireEvent.click(screen.getByRole("button", { name: "Export conversation" }));
    await screen.findByRole("button", { name: "Export conversation" });
    await act(async () => undefined);
    expect(shell.callsOf("export_session")).toHaveLength(0);
    expect(screen.queryByRole("alert")).toBeNull();

    shell.on("plugin:dialog|save", () => "/tmp/a.md").on("export_session", () => {
      throw { code: "application.export_message_not_found", message: "gone" };
    });
    fireEvent.click(screen.getByRole("button", { name: "Export conversation" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(
      "The selected message is unavailable for this export scope.",
    );
    expect(screen.getByRole("button", { name: "Export conversation" })).toBeEnabled();
  });

  it("the favourite button holds room for its other label, so toggling keeps its width", () => {
    renderViewer(sessionView(conversation));
    const button = screen.getByRole("button", { name: "Add to favorites" });
    expect(button).toHaveAttribute("aria-pressed", "false");
    expect(button.querySelector(".favorite-label")).toHaveAttribute("data-reserve", "Remove from favorites");
    expect(button.textContent).toBe("Add to favorites");
  });

  it("outside the shell every export and the favourite button are disabled", () => {
    renderViewer(sessionView(conversation), { desktop: false });
    for (const name of ["Export conversation", "Conversation Word", "Export message", "Add to favorites"]) {
      for (const button of screen.getAllByRole("button", { name })) expect(button).toBeDisabled();
    }
  });
});

describe("the cards' labels", () => {
  afterEach(async () => {
    await act(() => i18n.changeLanguage("en"));
  });

  // The labels every card shows are looked up once per language: a change of language shows
  // the new ones on every card, in a short list and in a long one that keeps few cards in the page.
  it.each([
    ["a short list", 2],
    ["a long list", WINDOWED_LIST_MIN + 10],
  ])("follow the interface language in %s", async (_name, count) => {
    const messages = Array.from({ length: count }, (_, n) =>
      n % 2 ? message(`m${n}`, "assistant", [text(`Answer ${n}`)]) : message(`m${n}`, "user", [text(`Question ${n}`)]),
    );
    // In a scrolling column, as the page holds the viewer: a long list draws what is in view of it.
    const { container } = render(
      <I18nextProvider i18n={i18n}>
        <section style={{ overflowY: "auto" }}>
          <SessionViewer
            view={sessionView(messages)}
            desktop
            isFavorite={false}
            favoriteUpdating={false}
            onToggleFavorite={vi.fn()}
            displayFields={["user", "assistant", "evidence"]}
          />
        </section>
      </I18nextProvider>,
    );
    const answer = () => container.querySelector(".message-card.role-assistant") as HTMLElement;
    const shown = () => [
      answer().querySelector(".message-meta > span:not(.role-badge)")!.textContent,
      within(answer()).getAllByRole("button")[2].textContent,
      answer().querySelector("summary")!.textContent,
    ];
    expect(shown()).toEqual(["Assistant", "Export Q&A", "View original evidence"]);
    await act(() => i18n.changeLanguage("zh-CN"));
    expect(shown()).toEqual(["助手", "导出问答", "查看原始证据"]);
    await act(() => i18n.changeLanguage("en"));
    expect(shown()).toEqual(["Assistant", "Export Q&A", "View original evidence"]);
  });
});

describe("tool output", () => {
  const toolMessage = (parts: Message["content"]) => sessionView([message("m1", "assistant", parts)]);
  const all = ["user", "assistant", "tool_call", "tool_result"];

  it("is written out only once its block is opened; texts keep their line breaks, field by field", () => {
    const heredoc = "cat > notes.md <<'EOF'\n# Notes\n\"quoted\"\nEOF";
    const { container } = renderViewer(
      toolMessage([
        { type: "tool_call", name: "Bash", arguments: "ls -l\ncat notes" },
        { type: "tool_call", name: "Bash", arguments: { command: heredoc, description: "Write notes", timeout: 5 } },
        { type: "tool_result", result: "0000000 a\n0000001 b" },
        { type: "tool_result", result: [{ type: "text", text: "a\nb" }] },
        { type: "tool_result", result: { output: "x" } },
      ]),
      { displayFields: all },
    );
    const blocks = [...container.querySelectorAll(".tool-block")];
    expect(container.querySelectorAll(".tool-block pre")).toHaveLength(0);
    for (const block of blocks) openBlock(block);
    const shown = blocks.map((block) =>
      [...block.querySelectorAll(".tool-field-name, pre")].map((element) => element.textContent),
    );
    expect(shown).toEqual([
      ["ls -l\ncat notes"],
      ["command", heredoc, "description", "Write notes", "timeout", "5"],
      ["0000000 a\n0000001 b"],
      ["a\nb"],
      ['{\n  "output": "x"\n}'],
    ]);
  });

  it("a long output shows its first part, then all of it a few pieces per frame", () => {
    vi.useFakeTimers();
    const line = "0123456789abcdef".repeat(4) + "\n";
    const output = line.repeat(Math.ceil((LONG_TEXT_FIRST_PART * 40) / line.length));
    const { container } = renderViewer(toolMessage([{ type: "tool_result", result: output }]), { displayFields: all });
    openBlock(container.querySelector(".tool-block")!);
    const shownText = () => [...container.querySelectorAll(".long-text pre")].map((pre) => pre.textContent ?? "").join("");
    expect(shownText().length).toBeLessThanOrEqual(LONG_TEXT_FIRST_PART);
    expect(shownText().length).toBeGreaterThan(LONG_TEXT_FIRST_PART - line.length * 2);
    expect(output.startsWith(shownText())).toBe(true);
    expect(
      screen.getByText(`Showing the first ${shownText().length.toLocaleString("en")} of ${output.length.toLocaleString("en")} characters.`),
    ).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Show all" }));
    expect(screen.getByRole("button", { name: "Showing all…" })).toBeDisabled();
    const lengths = [shownText().length];
    while (screen.queryByRole("button", { name: "Showing all…" })) {
      act(() => {
        vi.advanceTimersToNextFrame();
      });
      lengths.push(shownText().length);
    }
    // Each frame adds a few pieces, never the whole text at once.
    expect(lengths.length).toBeGreaterThan(3);
    expect(shownText()).toBe(output);
    expect(screen.queryByRole("button", { name: "Show all" })).toBeNull();
  });

  it.each([
    ["short text: one piece", "abc", 4, [3]],
    ["exactly the size: one piece", "abcd", 4, [4]],
    ["pieces end after the last line break within reach", "ab\ncd\nef", 4, [3, 6, 8]],
    ["a line longer than a piece is cut at the size", "abcdefghij", 4, [4, 8, 10]],
    ["a surrogate pair is never split", "abc\u{1F600}def", 4, [3, 7, 8]],
    ["a line break before a piece is not reached back for", "a\nbcdefghij", 4, [2, 6, 10, 11]],
    ["empty text: no piece", "", 4, []],
  ])("piece ends: %s", (_name, value, size, ends) => {
    expect(pieceEnds(value, size)).toEqual(ends);
  });

  it.each([
    ["a first piece longer than the first part is still shown", [10], 4, 1],
    ["pieces up to the first part", [3, 6, 8, 12], 8, 3],
    ["a text within the first part is whole", [3, 6], 8, 2],
  ])("first part: %s", (_name, ends, firstPart, count) => {
    expect(firstPartPieces(ends, firstPart)).toBe(count);
  });
});

describe("tool values", () => {
  const whole = (text: string) => [{ label: null, text }];
  it.each<[string, unknown, { label: string | null; text: string }[]]>([
    ["a text block", [{ type: "text", text: "a\nb" }], whole("a\nb")],
    ["one block, not in a list", { type: "text", text: "a\nb" }, whole("a\nb")],
    [
      "text blocks beside an image: the image as JSON",
      [{ type: "text", text: "a" }, { type: "image", source: { type: "base64" } }, { type: "text", text: "b" }],
      whole('a\n{\n  "type": "image",\n  "source": {\n    "type": "base64"\n  }\n}\nb'),
    ],
    ["blocks without any text block stay JSON", [{ type: "image" }], whole('[\n  {\n    "type": "image"\n  }\n]')],
    ["a list that is not all blocks stays JSON", [{ type: "text", text: "a" }, 3], whole('[\n  {\n    "type": "text",\n    "text": "a"\n  },\n  3\n]')],
    ["an object without line breaks stays JSON", { command: "ls", n: 1 }, whole('{\n  "command": "ls",\n  "n": 1\n}')],
    [
      "a command given as its words reads as the command line",
      { command: ["bash", "-lc", "cat <<EOF\nhi\nEOF"], workdir: "/w" },
      [
        { label: "command", text: "bash -lc 'cat <<EOF\nhi\nEOF'" },
        { label: "workdir", text: "/w" },
      ],
    ],
    [
      "a field holding content blocks",
      { content: [{ type: "text", text: "x\ny" }], isError: false },
      [
        { label: "content", text: "x\ny" },
        { label: "isError", text: "false" },
      ],
    ],
    [
      "compact JSON text hiding line breaks, as a command's output",
      '{"output":"a\\nb","metadata":{"exit_code":0}}',
      [
        { label: "output", text: "a\nb" },
        { label: "metadata", text: '{\n  "exit_code": 0\n}' },
      ],
    ],
    ["JSON text without hidden line breaks stays as written", '{"name":"web"}', whole('{"name":"web"}')],
    ["text that is not JSON stays as written", "{not json \\n}", whole("{not json \\n}")],
    ["a number", 5, whole("5")],
    ["null", null, whole("null")],
    ["absent", undefined, whole("")],
  ])("%s", (_name, value, sections) => {
    expect(toolValueSections(value)).toEqual(sections);
  });

  it.each([
    ["a plain word stays as it is", "notes.txt", "notes.txt"],
    ["a word with blanks is quoted", "cat > notes.txt", "'cat > notes.txt'"],
    ["a single quote inside is closed, escaped and reopened", "<<'EOF'", "'<<'\\''EOF'\\'''"],
    ["an empty word stays a word", "", "''"],
    ["shell characters are quoted", "$HOME;*", "'$HOME;*'"],
  ])("a command word: %s", (_name, word, quoted) => {
    expect(shellQuoted(word)).toBe(quoted);
  });

  it("reads a Codex heredoc command as the line a shell runs", () => {
    const [command] = toolValueSections({ command: ["bash", "-lc", "cat > notes.txt <<'EOF'\nhi\nEOF"] });
    expect(command.text).toBe("bash -lc 'cat > notes.txt <<'\\''EOF'\\''\nhi\nEOF'");
  });
});

describe("viewer text helpers", () => {
  it("counts UTF-16 units of text and quoted parts only", () => {
    expect(messageTextLength([text("😀ab"), { type: "quoted_content", text: "cd" }, { type: "tool_call", text: "zz" }])).toBe(6);
  });

  it("writes JSON with two spaces, nothing for absent values, a marker for unwritable ones", () => {
    const circular: Record<string, unknown> = {};
    circular.self = circular;
    expect(formatJsonValue({ a: [1] })).toBe('{\n  "a": [\n    1\n  ]\n}');
    expect(formatJsonValue(undefined)).toBe("");
    expect(formatJsonValue(circular)).toBe("[Unable to display]");
    expect(formatJsonValue(10n)).toBe("[Unable to display]");
  });

  it("labels locators other than JSONL lines by their type", () => {
    expect(evidenceLabel({ source_artifact_hash: "abcdef0123456789", locator: { type: "sqlite_row" } })).toBe(
      "sqlite_row · abcdef012345…",
    );
  });
});
