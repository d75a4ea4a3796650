import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { i18n, i18nReady } from "../shared/i18n";
import type { SearchHit, SessionView } from "../shared/types";
import { deferred, FakeShell, useFakeShell } from "../test/fakeShell";
import { highlightPieces, matchExcerpt } from "./HighlightedText";
import { isValidQuery, SEARCH_DELAY_MS } from "./searchQuery";
import { SearchView, type SearchViewProps } from "./SearchView";

beforeAll(async () => {
  await i18nReady;
  await i18n.changeLanguage("en");
});

const hit = (index: number, extra: Partial<SearchHit> = {}): SearchHit => ({
  session_id: `s${index}`,
  message_id: `m${index}`,
  role: "assistant",
  body: `Answer ${index} about parsing`,
  question: `Question ${index}`,
  created_at: Date.now(),
  session_title: `Session ${index}`,
  working_directory: "/w",
  source_product_id: "codex",
  source_product_name: "Codex",
  ...extra,
});

const viewOf = (sessionId: string): SessionView => ({
  session: {
    session_id: sessionId,
    source_product: { product_id: "codex", display_name: "Codex" },
    title: `Viewer ${sessionId}`,
    working_directory: null,
    updated_at: 1,
  },
  observation: {
    session_observation_id: `obs-${sessionId}`,
    parse_status: "complete",
    messages: [{ message_id: "m1", role: "assistant", content: [{ type: "text", text: "hello" }] }],
    adapter_id: "codex",
    adapter_version: "1",
    rule_version: "1",
  },
});

/** A backend holding `total` matching messages, paged as asked. */
function pagedSearch(total: number) {
  return (args: Record<string, unknown>) => {
    const query = args.query as { offset: number; limit: number };
    const end = Math.min(total, query.offset + query.limit);
    const items = Array.from({ length: Math.max(0, end - query.offset) }, (_, i) => hit(query.offset + i));
    return { items, offset: query.offset, limit: query.limit, total };
  };
}

let shell: FakeShell;
let restore: () => void;

beforeEach(() => {
  shell = new FakeShell({
    search_sessions: pagedSearch(95),
    get_session_view: (args) => viewOf(args.sessionId as string),
    is_session_favorite: () => true,
  });
  restore = useFakeShell(shell);
});

afterEach(() => {
  restore();
  vi.useRealTimers();
});

function renderSearch(overrides: Partial<SearchViewProps> = {}) {
  const props: SearchViewProps = {
    active: true,
    desktop: true,
    sessionCount: 10,
    scanGeneration: 0,
    favoriteUpdates: new Set(),
    displayFields: ["user", "assistant"],
    onDisplayFieldsChange: vi.fn(),
    onToggleFavorite: vi.fn(async () => true),
    onScan: vi.fn(),
    ...overrides,
  };
  const view = (given: SearchViewProps) => (
    <I18nextProvider i18n={i18n}>
      <SearchView {...given} />
    </I18nextProvider>
  );
  const { rerender } = render(view(props));
  rerenderSearch = (changes) => rerender(view({ ...props, ...changes }));
  return props;
}

/** Renders the view last rendered again with some properties changed. */
let rerenderSearch: (changes: Partial<SearchViewProps>) => void = () => undefined;

const type = (text: string) =>
  fireEvent.change(screen.getByRole("textbox", { name: "Search conversation history" }), { target: { value: text } });
const hitCount = () => document.querySelectorAll(".session-row").length;

describe("search queries", () => {
  it.each([
    ["ab", true],
    ["a", false],
    ["ab c", false],
    ["😀", false],
    ["😀😀", true],
    ["中文", true],
    ["   ", false],
    ["\u00a0ab\u3000cd\ufeff", true],
  ])("%j is a valid query: %s", (text, valid) => {
    expect(isValidQuery(text)).toBe(valid);
  });

  it("a short term shows the hint and sends nothing; blanks only show the guide", async () => {
    vi.useFakeTimers();
    renderSearch();
    type("ab c");
    expect(screen.getByText("Enter at least two characters in each keyword")).toBeInTheDocument();
    type("   ");
    expect(screen.queryByText("Enter at least two characters in each keyword")).toBeNull();
    expect(document.querySelector(".search-guide-empty")).not.toBeNull();
    // Well past the pause after which a valid query would have been sent.
    await act(async () => vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS * 5));
    expect(shell.callsOf("search_sessions")).toHaveLength(0);
  });

  it("without an index offers a scan; outside the shell it is disabled and nothing is searched", async () => {
    vi.useFakeTimers();
    const props = renderSearch({ sessionCount: 0, desktop: false });
    expect(screen.getByRole("button", { name: "Scan this computer" })).toBeDisabled();
    type("parsing");
    expect(screen.queryByRole("status")).toBeNull();
    // Well past the pause after which a valid query would have been sent.
    await act(async () => vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS * 5));
    expect(shell.callsOf("search_sessions")).toHaveLength(0);
    expect(props.onScan).not.toHaveBeenCalled();
  });
});

describe("search paging and ordering", () => {
  // 95 rows of buttons render slowly in jsdom on a busy machine: a longer time-out than the default.
  it("waits 120 ms, then pages 95 hits as 40, 80, 95 and drops the button", async () => {
    vi.useFakeTimers();
    renderSearch();
    type("  parsing ");
    expect(screen.getByRole("status", { name: "Searching" })).toBeInTheDocument();
    await act(async () => vi.advanceTimersByTime(119));
    expect(shell.callsOf("search_sessions")).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(1));
    expect(shell.callsOf("search_sessions")[0].args).toEqual({ query: { text: "parsing", offset: 0, limit: 40 } });
    vi.useRealTimers();
    await waitFor(() => expect(hitCount()).toBe(40));
    expect(screen.getByText("95 relevant results")).toBeInTheDocument();
    // Text queries: role queries over 80 rows of buttons are slow in jsdom.
    fireEvent.click(screen.getByText("Show more results"));
    await waitFor(() => expect(hitCount()).toBe(80));
    expect(shell.callsOf("search_sessions")[1].args).toEqual({ query: { text: "parsing", offset: 40, limit: 40 } });
    fireEvent.click(screen.getByText("Show more results"));
    await waitFor(() => expect(hitCount()).toBe(95));
    expect(screen.queryByText("Show more results")).toBeNull();
  }, 30_000);

  it("a page that repeats a hit already shown lists that message once", async () => {
    vi.useFakeTimers();
    // The index changed between the pages: the second one starts with the last hit of the first.
    shell.on("search_sessions", (args) => {
      const { offset } = args.query as { offset: number };
      const indices = offset === 0 ? [0, 1, 2] : [2, 3, 4];
      return { items: indices.map((index) => hit(index)), offset, limit: 40, total: 5 };
    });
    renderSearch();
    type("parsing");
    await act(async () => vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS));
    expect(hitCount()).toBe(3);
    fireEvent.click(screen.getByText("Show more results"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(shell.callsOf("search_sessions")[1].args).toEqual({ query: { text: "parsing", offset: 3, limit: 40 } });
    const titles = [...document.querySelectorAll(".session-row")].map((row) => row.querySelector("strong, h3")?.textContent);
    expect(hitCount()).toBe(5);
    expect(new Set(titles).size).toBe(5);
    expect(screen.queryByText("Show more results")).toBeNull();
  });

  it("never shows the late answer of an earlier search", async () => {
    const slow = deferred<unknown>();
    shell.on("search_sessions", (args) => {
      const text = (args.query as { text: string }).text;
      if (text === "pa") return slow.promise;
      return { items: [hit(2, { body: "fresh answer" })], offset: 0, limit: 40, total: 1 };
    });
    renderSearch();
    type("pa");
    await waitFor(() => expect(shell.callsOf("search_sessions")).toHaveLength(1));
    type("par");
    await screen.findByText("fresh answer");
    await act(async () => slow.resolve({ items: [hit(1, { body: "stale answer" })], offset: 0, limit: 40, total: 1 }));
    expect(screen.queryByText("stale answer")).toBeNull();
    expect(screen.getByText("1 relevant result")).toBeInTheDocument();
  });

  it("a failed search shows its text; a valid query without hits says so", async () => {
    shell.on("search_sessions", () => {
      throw { code: "storage.search_query_too_long", message: "x" };
    });
    renderSearch();
    type("parsing");
    expect(await screen.findByRole("alert")).toHaveTextContent("Search text cannot exceed 256 characters.");
    expect(screen.queryByText("No relevant results")).toBeNull();
    shell.on("search_sessions", () => ({ items: [], offset: 0, limit: 40, total: 0 }));
    type("parsings");
    const empty = await screen.findByText("No relevant results");
    expect(screen.queryByRole("alert")).toBeNull();
    // Another word would only narrow an empty list further: no such advice.
    expect(empty.parentElement!.textContent).toBe("No relevant results");
  });
});

// Two hits for "parsing", the first of them open in the viewer.
async function openTheFirstOfTwoHits() {
  shell.on("search_sessions", pagedSearch(2));
  renderSearch();
  type("parsing");
  await waitFor(() => expect(hitCount()).toBe(2));
  fireEvent.click(screen.getByText("Session 0"));
  await screen.findByRole("heading", { name: "Viewer s0" });
}

describe("opening a hit", () => {
  it("opening a second hit while the first loads shows only the second, highlighted", async () => {
    const slowFirst = deferred<SessionView>();
    shell.on("get_session_view", (args) => (args.sessionId === "s0" ? slowFirst.promise : viewOf("s1")));
    shell.on("search_sessions", pagedSearch(2));
    const props = renderSearch();
    type("parsing");
    await waitFor(() => expect(hitCount()).toBe(2));
    const rows = document.querySelectorAll(".session-row");
    fireEvent.click(within(rows[0] as HTMLElement).getByText("Session 0"));
    fireEvent.click(within(rows[1] as HTMLElement).getByRole("button", { name: /View full conversation/ }));
    await screen.findByRole("heading", { name: "Viewer s1" });
    await act(async () => slowFirst.resolve(viewOf("s0")));
    expect(screen.queryByRole("heading", { name: "Viewer s0" })).toBeNull();
    expect(rows[1].classList.contains("selected")).toBe(true);
    expect(document.getElementById("message-m1")!.classList.contains("highlighted")).toBe(true);

    // The favourite flag came from is_session_favorite; a refused toggle puts it back.
    (props.onToggleFavorite as ReturnType<typeof vi.fn>).mockResolvedValueOnce(false);
    fireEvent.click(screen.getByRole("button", { name: "Remove from favorites" }));
    expect(props.onToggleFavorite).toHaveBeenCalledWith("s1", false);
    expect(await screen.findByRole("button", { name: "Remove from favorites" })).toBeInTheDocument();
  });

  it("a hit whose session is gone says so in place of the viewer, with no actions", async () => {
    shell.on("get_session_view", () => null);
    shell.on("search_sessions", pagedSearch(5));
    renderSearch();
    type("parsing");
    await waitFor(() => expect(hitCount()).toBe(5));
    fireEvent.click(screen.getByText("Session 3"));
    const notice = await screen.findByRole("alert");
    expect(notice).toHaveTextContent("This conversation is no longer in the local library. Scan again.");
    expect(notice.closest(".viewer-column")).not.toBeNull();
    expect(screen.queryByRole("button", { name: "Add to favorites" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Export conversation" })).toBeNull();
  });

  it("a failed open replaces the session shown before with the error", async () => {
    await openTheFirstOfTwoHits();
    shell.on("get_session_view", () => {
      throw { code: "application.antigravity_transcript_unavailable", message: "no transcript" };
    });
    const rows = document.querySelectorAll(".session-row");
    fireEvent.click(within(rows[1] as HTMLElement).getByText("Session 1"));
    const notice = await screen.findByRole("alert");
    expect(notice).toHaveTextContent("This Antigravity conversation has no readable transcript yet.");
    expect(notice.closest(".viewer-column")).not.toBeNull();
    expect(screen.queryByRole("heading", { name: "Viewer s0" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Export conversation" })).toBeNull();
    expect(rows[1].classList.contains("selected")).toBe(true);
  });

  it("after a scan the open session is asked for again; gone, the viewer says so", async () => {
    await openTheFirstOfTwoHits();
    // A scan that keeps it changes nothing.
    rerenderSearch({ scanGeneration: 1 });
    await waitFor(() => expect(shell.callsOf("open_session_view")).toHaveLength(2));
    expect(screen.getByRole("heading", { name: "Viewer s0" })).toBeInTheDocument();
    shell.on("get_session_view", () => null);
    rerenderSearch({ scanGeneration: 2 });
    expect(await screen.findByRole("alert")).toHaveTextContent("no longer in the local library");
    expect(screen.queryByRole("button", { name: "Add to favorites" })).toBeNull();
  });
});

describe("hit actions", () => {
  beforeEach(() => {
    shell.on("search_sessions", () => ({
      items: [hit(1), hit(2, { question: null }), hit(3, { role: "user", body: "my own words" })],
      offset: 0,
      limit: 40,
      total: 3,
    }));
  });

  it("labels answers and messages and offers pair actions only with a question", async () => {
    renderSearch();
    type("parsing");
    await waitFor(() => expect(hitCount()).toBe(3));
    const rows = [...document.querySelectorAll(".session-row")] as HTMLElement[];
    expect(within(rows[0]).getByText("My question")).toBeInTheDocument();
    expect(within(rows[0]).getAllByRole("button")).toHaveLength(8);
    expect(within(rows[1]).queryByText("My question")).toBeNull();
    expect(within(rows[1]).getByText("AI answer")).toBeInTheDocument();
    expect(within(rows[1]).queryByRole("button", { name: "Copy Q&A" })).toBeNull();
    expect(within(rows[2]).getByText("My message")).toBeInTheDocument();
  });

  it("copies the pair as five lines and shows Copied; a refused clipboard shows the copy failure", async () => {
    const writeText = vi.fn(async (_text: string) => undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    renderSearch();
    type("parsing");
    await waitFor(() => expect(hitCount()).toBe(3));
    const first = document.querySelectorAll(".session-row")[0] as HTMLElement;
    fireEvent.click(within(first).getByRole("button", { name: "Copy Q&A" }));
    await within(first).findByRole("button", { name: "Copied" });
    expect(writeText).toHaveBeenCalledWith("My question\nQuestion 1\n\nAI answer\nAnswer 1 about parsing");
    expect(within(first).getByRole("button", { name: "Copy message" })).toBeInTheDocument();

    writeText.mockRejectedValueOnce(new Error("denied"));
    fireEvent.click(within(first).getByRole("button", { name: "Copy message" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Copy failed.");
  });

  it("copies the whole message of a hit that carries only a window of it, read from the index", async () => {
    const writeText = vi.fn(async (_text: string) => undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const longAnswer = `${"x".repeat(5000)} parsing ${"y".repeat(5000)}`;
    const longQuestion = `The whole question ${"q".repeat(5000)}`;
    let stored: SearchHit | null = hit(1, { body: longAnswer, question: longQuestion });
    shell
      .on("search_sessions", () => ({
        items: [hit(1, { body: "… parsing yyy", body_clipped: true, question: "The whole", question_clipped: true })],
        offset: 0,
        limit: 40,
        total: 1,
      }))
      .on("get_search_hit", () => stored);
    renderSearch();
    type("parsing");
    await waitFor(() => expect(hitCount()).toBe(1));
    const row = document.querySelector(".session-row") as HTMLElement;
    fireEvent.click(within(row).getByRole("button", { name: "Copy Q&A" }));
    await within(row).findByRole("button", { name: "Copied" });
    expect(writeText).toHaveBeenLastCalledWith(`My question\n${longQuestion}\n\nAI answer\n${longAnswer}`);
    expect(shell.callsOf("get_search_hit")[0].args).toEqual({ sessionId: "s1", messageId: "m1" });
    // The transcript is not read again: what it holds now need not be what was indexed.
    expect(shell.callsOf("get_session_view")).toHaveLength(0);

    // The message is gone from the index: the copy fails rather than copying the window.
    stored = null;
    fireEvent.click(within(row).getByRole("button", { name: "Copy message" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Copy failed.");
    expect(writeText).toHaveBeenCalledTimes(1);
  });

  it("copies a hit that carries its whole text without asking the backend", async () => {
    const writeText = vi.fn(async (_text: string) => undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    renderSearch();
    type("parsing");
    await waitFor(() => expect(hitCount()).toBe(3));
    const first = document.querySelectorAll(".session-row")[0] as HTMLElement;
    fireEvent.click(within(first).getByRole("button", { name: "Copy message" }));
    await within(first).findByRole("button", { name: "Copied" });
    expect(writeText).toHaveBeenCalledWith("Answer 1 about parsing");
    expect(shell.callsOf("get_search_hit")).toHaveLength(0);
  });

  it("exports a pair without display fields and disables every export meanwhile", async () => {
    const saved = deferred<string | null>();
    shell
      .on("plugin:dialog|save", () => saved.promise)
      .on("export_session", () => ({ markdown: "" }));
    renderSearch();
    type("parsing");
    await waitFor(() => expect(hitCount()).toBe(3));
    const first = document.querySelectorAll(".session-row")[0] as HTMLElement;
    fireEvent.click(within(first).getByRole("button", { name: "Export Q&A" }));
    expect(await within(first).findByRole("button", { name: "Exporting…" })).toBeDisabled();
    for (const name of ["Export message", "Message Word"]) {
      for (const button of screen.getAllByRole("button", { name })) expect(button).toBeDisabled();
    }
    await act(async () => saved.resolve("/tmp/x.md"));
    await within(first).findByRole("button", { name: "Exported" });
    expect(shell.callsOf("plugin:dialog|save")[0].args).toMatchObject({ defaultPath: "Session 1-qa.md" });
    expect(shell.callsOf("export_session")[0].args).toEqual({
      query: { session_id: "s1", scope: "question_answer_pairs", message_id: "m1" },
      path: "/tmp/x.md",
    });
  });
});

describe("highlighting", () => {
  const marked = (text: string, query: string) =>
    highlightPieces(text, query)
      .filter((piece) => piece.marked)
      .map((piece) => piece.text);

  it.each([
    ["a+b and a.b then axb", "a+b a.b", ["a+b", "a.b"]],
    ["[x] (y)", "[x] (y)", ["[x]", "(y)"]],
    ["Parser parser PARSER", "parser", ["Parser", "parser", "PARSER"]],
    ["parsing", "pa par", ["pa"]],
    ["nothing here", "   ", []],
    ["\u00C9COLEZ\u00C9PHYR and \u00E9colez\u00E9phyr", "\u00E9colez\u00E9phyr", ["\u00C9COLEZ\u00C9PHYR", "\u00E9colez\u00E9phyr"]],
    ["\u03A3\u039F\u03A6\u039F\u03A3 \u03C3\u03BF\u03C6\u03BF\u03C2", "\u03C3\u03BF\u03C6\u03BF\u03C3", ["\u03A3\u039F\u03A6\u039F\u03A3", "\u03C3\u03BF\u03C6\u03BF\u03C2"]],
    ["\u041F\u0420\u0418\u0412\u0415\u0422 \u043C\u0438\u0440", "\u043F\u0440\u0438\u0432\u0435\u0442", ["\u041F\u0420\u0418\u0412\u0415\u0422"]],
    ["\u212Aelvin scale", "kelvin", ["\u212Aelvin"]],
    ["\u6570\u636E\u5E93\u7D22\u5F15", "\u6570\u636E\u5E93", ["\u6570\u636E\u5E93"]],
  ])("%j with %j marks %j", (text, query, expected) => {
    expect(marked(text, query)).toEqual(expected);
  });

  it("keeps the text whole", () => {
    expect(highlightPieces("parsing", "pa par").map((piece) => piece.text).join("")).toBe("parsing");
  });
});

describe("the part of a hit a card shows", () => {
  const filler = "The nightly build farm rotated its runners and drained the queue. ".repeat(6);
  it.each([
    ["a match near the start keeps the whole text", "Nebula view: the 星云 panel", "星云", "Nebula view: the 星云 panel"],
    ["no match keeps the whole text", filler, "zephyr", filler],
    ["a match further down starts a little before it, at a word", `${filler}Then the 星云 dashboard cleared.`, "星云", "…and drained the queue. Then the 星云 dashboard cleared."],
    ["the first match of any term counts", `${filler}alpha then beta`, "beta alpha", "…runners and drained the queue. alpha then beta"],
    ["text without spaces is cut by characters", `${"云".repeat(80)}星云${"云".repeat(5)}`, "星云", `…${"云".repeat(30)}星云${"云".repeat(5)}`],
    ["a cut never splits a surrogate pair", `${"😀".repeat(40)}星云`, "星云", `…${"😀".repeat(15)}星云`],
  ])("%s", (_name, text, query, excerpt) => {
    expect(matchExcerpt(text, query)).toBe(excerpt);
  });

  it("a card whose match lies far down shows it marked, near its start", async () => {
    shell.on("search_sessions", () => ({
      items: [hit(1, { body: `${filler}Then the 星云 dashboard cleared.`, question: null })],
      offset: 0,
      limit: 40,
      total: 1,
    }));
    renderSearch();
    type("星云");
    const mark = await screen.findByText("星云", { selector: "mark" });
    expect(mark.parentElement!.textContent).toBe("…and drained the queue. Then the 星云 dashboard cleared.");
  });
});
