import { act, fireEvent, render, screen } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { i18n, i18nReady } from "../shared/i18n";
import type { Message, SessionView } from "../shared/types";
import { MARKDOWN_UNIT, MESSAGE_FIRST_PART, plainPieces, splitMessageText, unitLength, WINDOW_UNIT, type TextUnit } from "./messageText";
import { FRAME_BUDGET } from "../shared/renderTurns";
import { MARKDOWN_WEIGHT_DIVISOR } from "./MessageText";
import { stubLayout } from "../test/layoutStubs";
import { SessionViewer } from "./SessionViewer";

beforeAll(async () => {
  await i18nReady;
  await i18n.changeLanguage("en");
});

afterEach(() => {
  vi.useRealTimers();
});

const logLine = (n: number) => `${String(n).padStart(7, "0")} 3f2a 91bc 0d4e 7a10 c3d2 8e9f 0011 aa55\n`;
const log = (lines: number) => Array.from({ length: lines }, (_, n) => logLine(n)).join("");
const paragraph = (n: number) => `Paragraph ${n} says **something** about the build.\n\n`;

/** What a unit shows, in order: Markdown as written, code and plain as their pieces. */
const unitText = (unit: TextUnit) => (unit.kind === "markdown" ? unit.text : unit.pieces.join(""));

describe("splitMessageText", () => {
  it.each([
    ["a text within one unit stays whole", "Some *short* text", ["markdown"]],
    ["exactly one unit stays whole", "x".repeat(MARKDOWN_UNIT), ["markdown"]],
    ["paragraphs are grouped into units", paragraph(0).repeat(1000), ["markdown", "markdown", "markdown"]],
    ["a long fenced block becomes code", `Here is the log:\n\n\`\`\`text\n${log(2000)}\`\`\`\n\nThat was it.`, ["markdown", "code", "markdown"]],
    ["a fence never closed runs to the end", `Log:\n\n~~~\n${log(2000)}`, ["markdown", "code"]],
    ["one line without breaks becomes plain text", "word ".repeat(10000), ["plain"]],
  ])("%s", (_name, text, kinds) => {
    const units = splitMessageText(text);
    expect(units.map((unit) => unit.kind)).toEqual(kinds);
    for (const unit of units) {
      if (unit.kind === "markdown") expect(unit.text.length).toBeLessThanOrEqual(MARKDOWN_UNIT);
    }
  });

  it("keeps every character: units of Markdown and plain text join back into the text", () => {
    const text = paragraph(1).repeat(800) + "word ".repeat(8000) + "\n\n" + paragraph(2).repeat(10);
    expect(splitMessageText(text).map(unitText).join("")).toBe(text);
  });

  it("gives a code unit the fence's content and language, and never splits at a blank line inside it", () => {
    const content = log(600) + "\n\n" + log(600);
    const [, code] = splitMessageText(`Intro\n\n\`\`\`bash  extra\n${content}\`\`\`\n`);
    expect(code).toMatchObject({ kind: "code", language: "bash" });
    expect(unitText(code)).toBe(content);
  });

  // Each case: a text grouped into units of a few lines, and the parts no unit may cut.
  const filler = (n: number) => `Paragraph ${n} before the part.\n\n`;
  const kept = (part: string): [string, string[]] => [filler(1) + filler(2) + part + "\n\n" + filler(3) + filler(4), [part]];
  const longList = (marker: (n: number) => string) => Array.from({ length: 900 }, (_, n) => `${marker(n)} item ${n} of a long loose list\n\n`).join("");
  it.each([
    ["a loose list", ...kept("- one\n\n- two\n\n- three")],
    ["a loose ordered list", ...kept("1. one\n\n2. two\n\n3) three")],
    ["a list item's next paragraph", ...kept("- one\n\n  goes on\n\n  and on\n- two")],
    ["a fence inside a list item, blank lines in it", ...kept("1. Run:\n\n   ```bash\n   make\n\n   make test\n   ```\n\n   Then look.")],
    ["indented code with blank lines", ...kept("    first line\n\n    second line\n\n\n    third")],
    ["a fence with blank lines", ...kept("```\nfirst\n\nsecond\n\n```")],
    ["a note's next paragraph", ...kept("[^1]: The note.\n\n    Its second paragraph.")],
    ["a table", ...kept("| a | b |\n| - | - |\n| 1 | 2 |\n| 3 | 4 |")],
  ])("units of a few lines keep whole %s", (_name, text, parts) => {
    const units = splitMessageText(text, 40);
    expect(units.map(unitText).join("")).toBe(text);
    expect(units.every((unit) => unit.kind === "markdown")).toBe(true);
    // The text is cut somewhere, only not inside the part.
    expect(units.length).toBeGreaterThan(2);
    for (const part of parts) expect(units.some((unit) => unitText(unit).includes(part)), part).toBe(true);
  });

  it.each([
    ["bullets", (_n: number) => "-"],
    ["numbers", (n: number) => `${n + 1}.`],
  ])("cuts a loose list longer than a unit only between its items (%s), each part a list", (_name, marker) => {
    const list = longList(marker);
    expect(list.length).toBeGreaterThan(MARKDOWN_UNIT);
    const units = splitMessageText(`Intro\n\n${list}`);
    expect(units.length).toBeGreaterThan(1);
    expect(units.map(unitText).join("")).toBe(`Intro\n\n${list}`);
    expect(units.every((unit) => unit.kind === "markdown")).toBe(true);
    for (const unit of units.slice(1)) expect(unitText(unit)).toMatch(/^(?:-|\d+\.) item \d+ /);
  });

  it.each([
    ["pieces end after a line break", "ab\ncd\nef", 4, ["ab\n", "cd\n", "ef"]],
    ["without a line break, after a space", "ab cd ef", 4, ["ab ", "cd ", "ef"]],
    ["with neither, at the size", "abcdefghij", 4, ["abcd", "efgh", "ij"]],
    ["a surrogate pair is never split", "abc\u{1F600}def", 4, ["abc", "\u{1F600}de", "f"]],
  ])("plain pieces: %s", (_name, text, size, pieces) => {
    expect(plainPieces(text, size)).toEqual(pieces);
  });
});

const message = (id: string, role: string, value: string): Message => ({
  message_id: id,
  role,
  created_at: 1_700_000_000_000,
  content: [{ type: "text", text: value }],
  evidence: [],
});

function renderSession(messages: Message[]) {
  const view: SessionView = {
    session: {
      session_id: "session:1",
      source_product: { product_id: "claude_code", display_name: "Claude Code" },
      title: "Big paste",
      working_directory: null,
      created_at: 1,
      updated_at: 1,
    },
    observation: {
      session_observation_id: "observation:1",
      parse_status: "complete",
      messages,
      adapter_id: "claude_code",
      adapter_version: "1",
      rule_version: "1",
    },
  };
  return render(
    <I18nextProvider i18n={i18n}>
      <SessionViewer view={view} desktop isFavorite={false} favoriteUpdating={false} onToggleFavorite={vi.fn()} />
    </I18nextProvider>,
  );
}

/** Advances frame by frame until `done`, answering how many frames it took. */
function framesUntil(done: () => boolean): number {
  let frames = 0;
  while (!done()) {
    act(() => {
      vi.advanceTimersToNextFrame();
    });
    frames += 1;
    if (frames > 10000) throw new Error("never done");
  }
  return frames;
}

describe("a long message in the viewer", () => {
  it("shows the first part of a pasted log, then all of it in pieces, never much at once", () => {
    vi.useFakeTimers();
    const pasted = log(8000);
    const { container } = renderSession([message("m1", "user", `Why does this fail?\n\n\`\`\`\n${pasted}\`\`\``)]);
    const codeText = () => [...container.querySelectorAll(".message-code pre")].map((pre) => pre.textContent).join("");
    expect(screen.getByText("Why does this fail?")).toBeInTheDocument();
    expect(codeText().length).toBeGreaterThan(0);
    expect(codeText().length).toBeLessThanOrEqual(MESSAGE_FIRST_PART);
    expect(pasted.startsWith(codeText())).toBe(true);

    fireEvent.click(screen.getByRole("button", { name: "Show full message" }));
    const lengths = [codeText().length];
    framesUntil(() => {
      lengths.push(codeText().length);
      return codeText().length === pasted.length;
    });
    expect(codeText()).toBe(pasted);
    // The log is three frames' worth of pieces: it arrives over at least three frames.
    expect(lengths.length).toBeGreaterThan(3);
    const steps = lengths.slice(1).map((length, index) => length - lengths[index]);
    // Plain pieces weigh an eighth of Markdown: one frame places at most a budget's worth of them.
    expect(Math.max(...steps)).toBeLessThanOrEqual(FRAME_BUDGET * 8 + 8192);
    expect(screen.getByRole("button", { name: "Collapse long message" })).toBeInTheDocument();
  });

  it("renders many medium messages as Markdown a frame's budget at a time, an empty block until then", () => {
    vi.useFakeTimers();
    // Long enough that thirty of them take several frames' budgets, four units to the budget.
    const body = paragraph(7).repeat(120);
    const messages = Array.from({ length: 30 }, (_, n) => message(`m${n}`, n % 2 ? "assistant" : "user", body));
    const { container } = renderSession(messages);
    const formatted = () => container.querySelectorAll(".markdown-content strong").length;
    const pending = () => container.querySelectorAll(".markdown-pending").length;
    const perMessage = 120;
    expect(formatted()).toBeGreaterThan(0);
    expect(formatted()).toBeLessThanOrEqual(perMessage * Math.ceil((FRAME_BUDGET * MARKDOWN_WEIGHT_DIVISOR) / body.length));
    expect(pending()).toBeGreaterThan(0);
    // A waiting unit holds none of its text: the page lays out only what has rendered.
    for (const block of container.querySelectorAll(".markdown-pending")) expect(block.textContent).toBe("");
    const frames = framesUntil(() => pending() === 0);
    expect(frames).toBeGreaterThan(1);
    expect(formatted()).toBe(perMessage * messages.length);
  });

  it("shows long quoted content in pieces too, whole once expanded", () => {
    vi.useFakeTimers();
    const quoted = log(4000);
    const { container } = renderSession([
      { ...message("m1", "user", ""), content: [{ type: "quoted_content", text: quoted }] },
    ]);
    const shownText = () => [...container.querySelectorAll("blockquote p")].map((p) => p.textContent).join("");
    expect(shownText().length).toBeLessThanOrEqual(MESSAGE_FIRST_PART);
    expect(quoted.startsWith(shownText())).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Show full message" }));
    framesUntil(() => shownText().length === quoted.length);
    expect(shownText()).toBe(quoted);
  });

  it("shows a long message without line breaks in pieces, whole once expanded", () => {
    vi.useFakeTimers();
    const words = "lorem ".repeat(60000);
    const { container } = renderSession([message("m1", "assistant", words)]);
    const shownText = () => [...container.querySelectorAll(".message-plain p")].map((p) => p.textContent).join("");
    expect(shownText().length).toBeLessThanOrEqual(MESSAGE_FIRST_PART);
    fireEvent.click(screen.getByRole("button", { name: "Show full message" }));
    framesUntil(() => shownText().length === words.length);
    expect(shownText()).toBe(words);
    expect(splitMessageText(words).map(unitLength)).toEqual([words.length]);
  });
});

// jsdom lays nothing out: the column, the answer's units and their heights are laid out here. A
// unit rendered takes a height of its own, unlike the estimate its empty block held, by as much as
// twice or half of it (by its number), as a real page's would.
const COLUMN_HEIGHT = 800;
/** Where the answer's units start in the column: the header and the question above them. */
const UNITS_TOP = 300;
const renderedPxPerCodeUnit = (index: number) => [1, 0.5, 0.25][index % 3];
/** How much taller rendered text is than at first: a column made narrower wraps it into more lines. */
let renderedScale = 1;

/** The units whose rendered height has been asked for: those that have been in the page. */
const everLaidOut = new Set<number>();

/** The height of a part of the answer: a unit in the page by its text, a space by its room. */
function partHeight(part: HTMLElement): number {
  if (!part.matches(".message-unit-slot")) return parseFloat(part.style.height);
  const pending = part.querySelector<HTMLElement>(".markdown-pending");
  if (pending) return parseFloat(pending.style.minHeight);
  everLaidOut.add(Number(part.dataset.unit));
  return Math.round((part.textContent ?? "").length * renderedPxPerCodeUnit(Number(part.dataset.unit)) * renderedScale);
}

/** The session of one long answer in a scrolling column laid out as above. */
function renderAnswerInColumn(answer: string) {
  renderedScale = 1;
  everLaidOut.clear();
  const restores = [
    stubLayout("clientHeight", ".viewer-column", COLUMN_HEIGHT),
    stubLayout("offsetHeight", ".message-unit-slot", partHeight),
  ];
  const view: SessionView = {
    session: {
      session_id: "session:long",
      source_product: { product_id: "claude_code", display_name: "Claude Code" },
      title: "Long answer",
      working_directory: null,
      created_at: 1,
      updated_at: 1,
    },
    observation: {
      session_observation_id: "observation:long",
      parse_status: "complete",
      messages: [message("m0", "user", "Walk me through it"), message("m1", "assistant", answer)],
      adapter_id: "claude_code",
      adapter_version: "1",
      rule_version: "1",
    },
  };
  const utils = render(
    <I18nextProvider i18n={i18n}>
      <section className="viewer-column" style={{ overflowY: "auto" }}>
        <SessionViewer view={view} desktop isFavorite={false} favoriteUpdating={false} onToggleFavorite={vi.fn()} />
      </section>
    </I18nextProvider>,
  );
  const column = utils.container.querySelector(".viewer-column") as HTMLElement;
  const box = () => column.querySelector<HTMLElement>(".message-units")!;
  /** The answer's parts in order, each with where it lies below the column's content top. */
  const parts = () => {
    let at = UNITS_TOP;
    return [...box().children].map((element) => {
      const part = element as HTMLElement;
      const top = at;
      at += partHeight(part);
      return { part, top, bottom: at, unit: part.matches(".message-unit-slot") ? Number(part.dataset.unit) : null };
    });
  };
  const unitTop = (index: number) => parts().find((part) => part.unit === index)!.top;
  const end = () => parts().at(-1)!.bottom - COLUMN_HEIGHT;
  let top = 0;
  Object.defineProperty(column, "scrollTop", {
    configurable: true,
    get: () => top,
    set: (value: number) => {
      top = Math.max(0, value);
    },
  });
  const boxOf = HTMLElement.prototype.getBoundingClientRect;
  HTMLElement.prototype.getBoundingClientRect = function (this: HTMLElement) {
    if (!this.matches(".message-units")) return boxOf.call(this);
    return new DOMRect(0, UNITS_TOP - top, 800, parts().at(-1)!.bottom - UNITS_TOP);
  };
  restores.push(() => {
    HTMLElement.prototype.getBoundingClientRect = boxOf;
  });
  const scrollTo = (value: number) =>
    act(() => {
      column.scrollTop = value;
      column.dispatchEvent(new Event("scroll"));
    });
  /** The units in the page, by number. */
  const rendered = () => parts().flatMap((part) => (part.unit === null ? [] : [part.unit]));
  const meetsView = (part: { top: number; bottom: number }) => part.bottom > top && part.top < top + COLUMN_HEIGHT;
  /** The units in the page that meet the column's visible area. */
  const inView = () => parts().filter((part) => part.unit !== null && meetsView(part)).map((part) => part.unit!);
  /** Whether some of the visible area shows room of units not in the page. */
  const spaceInView = () => parts().some((part) => part.unit === null && part.bottom > part.top && meetsView(part));
  const settle = () => framesUntil(() => column.querySelectorAll(".markdown-pending").length === 0);
  const count = () => Number(box().dataset.units);
  return {
    ...utils, column, count, unitTop, end, scrollTo, rendered, inView, spaceInView, settle,
    restore: () => restores.forEach((undo) => undo()),
  };
}

describe("a long answer shown whole", () => {
  const answer = Array.from({ length: 2000 }, (_, n) => paragraph(n)).join("");
  const lastWords = "Paragraph 1999 says";

  it("renders only the units near the view: at its top, at its end, and each on the way through", () => {
    vi.useFakeTimers();
    const shown = renderAnswerInColumn(answer);
    try {
      fireEvent.click(screen.getByRole("button", { name: "Show full message" }));
      shown.settle();
      const count = shown.count();
      expect(count).toBe(splitMessageText(answer, WINDOW_UNIT).length);
      expect(count).toBeGreaterThan(40);
      // A view and half a view each side: a unit or two of the fifty-odd.
      expect(shown.rendered()[0]).toBe(0);
      expect(shown.rendered().length).toBeLessThanOrEqual(2);
      expect(screen.getByText(/^Paragraph 0 says/)).toBeInTheDocument();
      expect(shown.column.textContent).not.toContain(lastWords);
      expect(shown.spaceInView()).toBe(false);

      // The scroll bar dragged to the end: the last unit renders, none between.
      shown.scrollTo(shown.end());
      shown.settle();
      shown.scrollTo(shown.end());
      shown.settle();
      expect(shown.column.textContent).toContain(lastWords);
      expect(shown.rendered().length).toBeLessThanOrEqual(3);
      expect(shown.rendered()).toContain(count - 1);
      expect(shown.spaceInView()).toBe(false);

      // Down the whole answer a view at a time: the view shows rendered units only, and only
      // those near it are in the page.
      shown.scrollTo(0);
      shown.settle();
      const ever = new Set<number>();
      let most = 0;
      for (let step = 0; shown.column.scrollTop < shown.end(); step += 1) {
        shown.scrollTo(Math.min(shown.end(), shown.column.scrollTop + COLUMN_HEIGHT));
        shown.settle();
        expect(shown.spaceInView(), `room of units not in the page in view at ${shown.column.scrollTop}`).toBe(false);
        const now = shown.rendered();
        now.forEach((index) => ever.add(index));
        most = Math.max(most, now.length);
        if (step > 10_000) throw new Error("never reached the end");
      }
      expect(ever.size).toBe(count);
      // The band of two views meets at most five units of half a view or more (the shortest here).
      expect(most).toBeLessThanOrEqual(5);
    } finally {
      shown.restore();
    }
  });

  it("holds what the user reads still when a unit above it renders taller or shorter than its room", () => {
    vi.useFakeTimers();
    const shown = renderAnswerInColumn(answer);
    try {
      fireEvent.click(screen.getByRole("button", { name: "Show full message" }));
      shown.settle();
      // Far down at once, to places where the unit above the first one in the page was never
      // rendered (a jump may pass through a unit or two before it settles).
      let checked = 0;
      for (const fraction of [0.8, 0.7, 0.6, 0.5, 0.4, 0.3, 0.2]) {
        shown.scrollTo(Math.round(shown.end() * fraction));
        shown.settle();
        const [held] = shown.rendered();
        expect(held, `a unit in the page at ${fraction}`).toBeDefined();
        if (everLaidOut.has(held - 1)) continue;
        checked += 1;
        // Up until the view's top is just inside the first unit in the page: the one above comes near.
        const target = shown.unitTop(held) + 50;
        const heldAt = shown.unitTop(held) - target;
        shown.scrollTo(target);
        shown.settle();
        expect(shown.rendered()).toContain(held - 1);
        expect(shown.rendered(), `unit ${held} at ${fraction} still in the page`).toContain(held);
        expect(shown.unitTop(held) - shown.column.scrollTop, `unit ${held} at ${fraction}`).toBe(heldAt);
      }
      expect(checked).toBeGreaterThanOrEqual(3);
    } finally {
      shown.restore();
    }
  });

  it("holds the place a scroll has reached before its event comes, when units change their height meanwhile", () => {
    vi.useFakeTimers();
    // The browser tells of a change of size through a ResizeObserver, here at the test's word.
    const observers: (() => void)[] = [];
    vi.stubGlobal(
      "ResizeObserver",
      class {
        constructor(private readonly callback: () => void) {
          observers.push(() => this.callback());
        }
        observe() {}
        unobserve() {}
        disconnect() {}
      },
    );
    const shown = renderAnswerInColumn(answer);
    try {
      fireEvent.click(screen.getByRole("button", { name: "Show full message" }));
      shown.settle();
      shown.scrollTo(Math.round(shown.end() / 2));
      shown.settle();
      // The user scrolls on; the page lays the text out again (the column got narrower) before
      // the scroll's event is sent.
      shown.column.scrollTop += 300;
      const [held] = shown.inView();
      const heldAt = shown.unitTop(held) - shown.column.scrollTop;
      renderedScale = 1.5;
      act(() => observers.forEach((notify) => notify()));
      act(() => {
        shown.column.dispatchEvent(new Event("scroll"));
      });
      shown.settle();
      expect(shown.unitTop(held) - shown.column.scrollTop).toBe(heldAt);
    } finally {
      shown.restore();
      vi.unstubAllGlobals();
    }
  });
});
