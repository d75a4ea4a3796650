import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { i18n, i18nReady } from "../shared/i18n";
import type { Message, SessionView } from "../shared/types";
import { FakeShell, useFakeShell } from "../test/fakeShell";
import { SessionViewer, WINDOWED_LIST_MIN } from "./SessionViewer";

// The page lays nothing out here: the column is given a height and every card a measured one.
const COLUMN_HEIGHT = 800;
const CARD_HEIGHT = 100;

beforeAll(async () => {
  await i18nReady;
  await i18n.changeLanguage("en");
});

const message = (n: number, text = `Short message ${n}`): Message => ({
  message_id: `m${n}`,
  role: n % 2 ? "assistant" : "user",
  created_at: 1_700_000_000_000 + n,
  content: [{ type: "text", text }],
  evidence: [],
});

const view = (messages: Message[]): SessionView => ({
  session: {
    session_id: "session:many",
    source_product: { product_id: "claude_code", display_name: "Claude Code" },
    title: "Many",
    working_directory: null,
    created_at: 1,
    updated_at: 1,
  },
  observation: {
    session_observation_id: "observation:many",
    parse_status: "complete",
    messages,
    adapter_id: "claude_code",
    adapter_version: "1",
    rule_version: "1",
  },
});

let shell: FakeShell;
let restoreShell: () => void;
const restores: (() => void)[] = [];

/** Gives elements matching `selector` a fixed value of `property` for the test. */
function stubLayout(property: "clientHeight" | "offsetHeight", selector: string, value: number) {
  const own = Object.getOwnPropertyDescriptor(HTMLElement.prototype, property);
  const inherited = own ?? Object.getOwnPropertyDescriptor(Element.prototype, property);
  Object.defineProperty(HTMLElement.prototype, property, {
    configurable: true,
    get(this: HTMLElement) {
      return this.matches(selector) ? value : (inherited?.get?.call(this) ?? 0);
    },
  });
  restores.push(() => {
    if (own) Object.defineProperty(HTMLElement.prototype, property, own);
    else delete (HTMLElement.prototype as unknown as Record<string, unknown>)[property];
  });
}

beforeEach(() => {
  shell = new FakeShell();
  restoreShell = useFakeShell(shell);
  stubLayout("clientHeight", ".viewer-column", COLUMN_HEIGHT);
  stubLayout("offsetHeight", ".message-slot", CARD_HEIGHT);
});

afterEach(() => {
  restoreShell();
  while (restores.length > 0) restores.pop()!();
  vi.useRealTimers();
});

/** The viewer in a scrolling column whose scrolls take effect at once, as the page's would. */
function renderInColumn(messages: Message[], highlightedMessageId: string | null = null) {
  const utils = render(
    <I18nextProvider i18n={i18n}>
      <section className="viewer-column" style={{ overflowY: "auto" }}>
        <SessionViewer
          view={view(messages)}
          highlightedMessageId={highlightedMessageId}
          desktop
          isFavorite={false}
          favoriteUpdating={false}
          onToggleFavorite={vi.fn()}
        />
      </section>
    </I18nextProvider>,
  );
  const column = utils.container.querySelector(".viewer-column") as HTMLElement;
  let top = 0;
  Object.defineProperty(column, "scrollTop", {
    configurable: true,
    get: () => top,
    set: (value: number) => {
      top = value;
    },
  });
  // What the column holds: the list's height (nothing else is laid out here).
  Object.defineProperty(column, "scrollHeight", {
    configurable: true,
    get: () => parseFloat((column.querySelector(".message-window") as HTMLElement | null)?.style.height ?? "0"),
  });
  return { ...utils, column };
}

function scrollColumn(column: HTMLElement, top: number) {
  act(() => {
    column.scrollTop = top;
    column.dispatchEvent(new Event("scroll"));
  });
}

const cardIds = (root: Element) => [...root.querySelectorAll(".message-card")].map((card) => card.id);

describe("a session of many messages", () => {
  it("keeps only the cards near the visible area in the page, and follows the scrolling", () => {
    const messages = Array.from({ length: 10_000 }, (_, n) => message(n));
    const { column } = renderInColumn(messages);
    const first = cardIds(column);
    expect(first[0]).toBe("message-m0");
    // A column's height of cards and a few around it, never thousands.
    expect(first.length).toBeGreaterThanOrEqual(COLUMN_HEIGHT / CARD_HEIGHT);
    expect(first.length).toBeLessThan(40);

    scrollColumn(column, 5000 * CARD_HEIGHT);
    const middle = cardIds(column);
    expect(middle.length).toBeLessThan(40);
    expect(middle).not.toContain("message-m0");
    // Cards far down the list, in order, are in the page now.
    const indexes = middle.map((id) => Number(id.slice("message-m".length)));
    expect(Math.min(...indexes)).toBeGreaterThan(1000);
    expect(indexes).toEqual([...indexes].sort((a, b) => a - b));
    expect(screen.getByText(`Short message ${indexes[0]}`)).toBeInTheDocument();
    // Every card of the list counts, though most are not in the page.
    const height = parseFloat((column.querySelector(".message-window") as HTMLElement).style.height);
    expect(height).toBeGreaterThanOrEqual(10_000 * CARD_HEIGHT);
  });

  it.each([
    ["at the threshold every card is in the page", WINDOWED_LIST_MIN, WINDOWED_LIST_MIN],
    ["above it only those near the visible area", 400, -1],
  ])("%s", (_name, count, expected) => {
    const { column } = renderInColumn(Array.from({ length: count }, (_, n) => message(n)));
    const shown = cardIds(column).length;
    if (expected >= 0) expect(shown).toBe(expected);
    else expect(shown).toBeLessThan(40);
  });

  it("brings a highlighted message far down into the page and centres it", () => {
    vi.useFakeTimers();
    const messages = Array.from({ length: 2000 }, (_, n) => message(n));
    const { column } = renderInColumn(messages, "m1500");
    const scrolls: ScrollToOptions[] = [];
    column.scrollTo = ((options: ScrollToOptions) => {
      scrolls.push(options);
      column.scrollTop = options.top ?? column.scrollTop;
      column.dispatchEvent(new Event("scroll"));
    }) as typeof column.scrollTo;
    expect(column.querySelector("#message-m1500")).toBeNull();

    act(() => {
      vi.advanceTimersByTime(80);
    });
    // Frames and the settling of the scroll, until the list has corrected its estimates.
    for (let frame = 0; frame < 100; frame += 1) {
      act(() => {
        vi.advanceTimersByTime(20);
      });
    }
    const card = column.querySelector("#message-m1500");
    expect(card).not.toBeNull();
    expect(card).toHaveClass("highlighted");
    expect(scrolls[0]).toMatchObject({ behavior: "smooth" });
    // Centred: the middle of the column falls on the card's slot.
    const slot = card!.closest(".message-slot") as HTMLElement;
    const slotTop = Number(/translateY\((-?[\d.]+)px\)/.exec(slot.style.transform)![1]);
    const middle = column.scrollTop + COLUMN_HEIGHT / 2;
    expect(middle).toBeGreaterThanOrEqual(slotTop);
    expect(middle).toBeLessThanOrEqual(slotTop + CARD_HEIGHT);
  });

  it("exports a message that came into the page by scrolling", async () => {
    shell.on("plugin:dialog|save", () => null);
    const messages = Array.from({ length: 1000 }, (_, n) => message(n));
    const { column } = renderInColumn(messages);
    scrollColumn(column, 700 * CARD_HEIGHT);
    const card = [...column.querySelectorAll(".message-card")].find((element) => Number(element.id.slice("message-m".length)) > 100);
    expect(card).toBeDefined();
    fireEvent.click(within(card as HTMLElement).getByRole("button", { name: "Export message" }));
    await vi.waitFor(() => expect(shell.callsOf("plugin:dialog|save")).toHaveLength(1));
  });
});
