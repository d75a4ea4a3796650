import { Profiler } from "react";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { i18n, i18nReady } from "../shared/i18n";
import type { Message, SessionView, SessionViewOpening } from "../shared/types";
import { countDisplayFields, displayFieldOrder, filterMessagesByFields } from "../shared/displayFields";
import { FakeShell, openingOf, useFakeShell, windowOf } from "../test/fakeShell";
import { stubLayout } from "../test/layoutStubs";
import {
  FIRST_WINDOW,
  indexOfMessage,
  openSessionView,
  placeholderPosition,
  placeholderPositionAt,
  PLACEHOLDERS_PER_TASK,
  shownMessages,
  viewOfOpening,
  WINDOW,
} from "./sessionMessages";
import { SessionViewer, WINDOWED_LIST_MIN } from "./SessionViewer";

// The page lays nothing out here: the column is given a height and every card a measured one.
const COLUMN_HEIGHT = 800;
const CARD_HEIGHT = 100;
/** The list's estimate of a card not measured yet. */
const ESTIMATE = 150;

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

beforeEach(() => {
  shell = new FakeShell();
  restoreShell = useFakeShell(shell);
  restores.push(stubLayout("clientHeight", ".viewer-column", COLUMN_HEIGHT));
  restores.push(stubLayout("offsetHeight", ".message-slot", CARD_HEIGHT));
});

afterEach(() => {
  restoreShell();
  while (restores.length > 0) restores.pop()!();
  vi.useRealTimers();
});

/**
 * The viewer in a scrolling column whose scrolls take effect at once, as the page's would;
 * `onCommit` is called as each render of it is put in the page.
 */
function renderInColumn(messages: Message[] | SessionView, highlightedMessageId: string | null = null, onCommit = () => {}) {
  const tree = (shownView: SessionView, highlighted: string | null, displayFields?: string[]) => (
    <I18nextProvider i18n={i18n}>
      <Profiler id="viewer" onRender={onCommit}>
        <section className="viewer-column" style={{ overflowY: "auto" }}>
          <SessionViewer
            view={shownView}
            highlightedMessageId={highlighted}
            desktop
            isFavorite={false}
            favoriteUpdating={false}
            onToggleFavorite={vi.fn()}
            displayFields={displayFields}
          />
        </section>
      </Profiler>
    </I18nextProvider>
  );
  const utils = render(tree(Array.isArray(messages) ? view(messages) : messages, highlightedMessageId));
  /** Shows another view or highlight in the same column, as the host does. */
  const show = (shownView: SessionView, highlighted: string | null, displayFields?: string[]) =>
    utils.rerender(tree(shownView, highlighted, displayFields));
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
  return { ...utils, column, show };
}

function scrollColumn(column: HTMLElement, top: number) {
  act(() => {
    column.scrollTop = top;
    column.dispatchEvent(new Event("scroll"));
  });
}

/**
 * Lets the column scroll where the list asks, as the page does, at once and with its scroll
 * event; answers the asks, in order.
 */
function recordScrolls(column: HTMLElement): ScrollToOptions[] {
  const scrolls: ScrollToOptions[] = [];
  column.scrollTo = ((options: ScrollToOptions) => {
    scrolls.push(options);
    column.scrollTop = options.top ?? column.scrollTop;
    column.dispatchEvent(new Event("scroll"));
  }) as typeof column.scrollTo;
  return scrolls;
}

const cardIds = (root: Element) => [...root.querySelectorAll(".message-card")].map((card) => card.id);

/**
 * The page's resize observer; answers the function that delivers to the list, as the page does
 * once it has laid the page out, the sizes `heightOf` gives every element observed.
 */
function stubResizeObserver(onLaidOut: () => void = () => {}): (heightOf: (slot: HTMLElement) => number) => void {
  const observed = new Set<Element>();
  let callbacks: ResizeObserverCallback[] = [];
  class PageResizeObserver {
    constructor(callback: ResizeObserverCallback) {
      callbacks.push(callback);
    }
    observe(target: Element) {
      observed.add(target);
    }
    unobserve(target: Element) {
      observed.delete(target);
    }
    disconnect() {}
  }
  vi.stubGlobal("ResizeObserver", PageResizeObserver);
  restores.push(() => {
    vi.unstubAllGlobals();
    callbacks = [];
  });
  return (heightOf) => {
    onLaidOut();
    const entries = [...observed]
      .filter((target) => target.isConnected)
      .map((target) => {
        const blockSize = heightOf(target as HTMLElement);
        return { target, borderBoxSize: [{ blockSize, inlineSize: 600 }] } as unknown as ResizeObserverEntry;
      });
    act(() => {
      for (const callback of callbacks) callback(entries, {} as ResizeObserver);
    });
  };
}

/**
 * Watches what the list costs the page: a size or place read after the page changed and before
 * it was laid out again forces the page to lay itself out there and then; each slot's place set
 * is counted, and each slot put in the page. `laidOut()` says the page has been laid out (a
 * frame, a resize observer's delivery).
 */
function watchLayout(column: HTMLElement) {
  const counts = { forced: 0, placed: 0, slotsAdded: [] as number[] };
  let changed = false;
  const undo: (() => void)[] = [];
  const wrap = (target: object, property: string, change: "get" | "set") => {
    let owner = target;
    while (!Object.getOwnPropertyDescriptor(owner, property)) owner = Object.getPrototypeOf(owner);
    const own = Object.getOwnPropertyDescriptor(owner, property)!;
    Object.defineProperty(target, property, {
      configurable: true,
      get(this: unknown) {
        if (change === "get" && changed) counts.forced += 1;
        return own.get!.call(this);
      },
      set(this: unknown, value: unknown) {
        if (change === "set") {
          changed = true;
          if (property === "transform") counts.placed += 1;
        }
        own.set!.call(this, value);
      },
    });
    undo.push(() => {
      if (owner === target) Object.defineProperty(target, property, own);
      else delete (target as Record<string, unknown>)[property];
    });
  };
  for (const property of ["offsetHeight", "offsetTop", "clientHeight"]) wrap(HTMLElement.prototype, property, "get");
  for (const property of ["scrollTop", "scrollHeight"]) wrap(column, property, "get");
  const style = Object.getPrototypeOf(document.createElement("div").style) as object;
  for (const property of ["transform", "height"]) wrap(style, property, "set");
  const node = Node.prototype as unknown as Record<string, (...args: unknown[]) => unknown>;
  for (const method of ["insertBefore", "appendChild", "removeChild"]) {
    const own = node[method];
    node[method] = function (this: Node, ...args: unknown[]) {
      changed = true;
      const added = args[0];
      if (method !== "removeChild" && added instanceof HTMLElement && added.classList.contains("message-slot")) {
        counts.slotsAdded.push(Number(added.dataset.index));
      }
      return own.apply(this, args);
    };
    undo.push(() => {
      node[method] = own;
    });
  }
  restores.push(() => {
    while (undo.length > 0) undo.pop()!();
  });
  return {
    counts,
    laidOut() {
      changed = false;
    },
    /** Answers the counts since the last call, and starts them again. */
    take() {
      const taken = { ...counts, slotsAdded: [...counts.slotsAdded] };
      Object.assign(counts, { forced: 0, placed: 0, slotsAdded: [] });
      return taken;
    },
  };
}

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
    const scrolls = recordScrolls(column);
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
    // From this far the column goes there at once: a smooth scroll would draw every card on the way.
    expect(scrolls[0]).toMatchObject({ behavior: "instant" });
    // Centred: the middle of the column falls on the card's slot.
    const slot = card!.closest(".message-slot") as HTMLElement;
    const slotTop = Number(/translateY\((-?[\d.]+)px\)/.exec(slot.style.transform)![1]);
    const middle = column.scrollTop + COLUMN_HEIGHT / 2;
    expect(middle).toBeGreaterThanOrEqual(slotTop);
    expect(middle).toBeLessThanOrEqual(slotTop + CARD_HEIGHT);
  });

  // The cards at the top, drawn and laid out only to be taken away by the jump, would cost a
  // slow machine a long frame.
  it.each([
    ["draws only the cards around a highlighted message far down", "m1500", 1500],
    ["draws its top once a highlighted message turns out not to be in it", "m-absent", 0],
  ])("opened at a message, %s", (_name, highlighted, landing) => {
    vi.useFakeTimers();
    const drawnSlots = new Set<number>();
    const { column } = renderInColumn(Array.from({ length: 2000 }, (_, n) => message(n)), highlighted, () => {
      for (const slot of document.querySelectorAll<HTMLElement>(".message-slot")) drawnSlots.add(Number(slot.dataset.index));
    });
    recordScrolls(column);
    act(() => {
      vi.advanceTimersByTime(80);
    });
    for (let frame = 0; frame < 20; frame += 1) {
      act(() => {
        vi.advanceTimersByTime(20);
      });
    }
    expect(drawnSlots.has(landing)).toBe(true);
    for (const index of drawnSlots) expect(Math.abs(index - landing)).toBeLessThan(40);
  });

  // A list made only once the highlight's jump was made (a change of fields brought the session
  // over the windowed length) is given no jump: it must not wait for one.
  it("made long by a change of fields after its highlight was shown, draws its cards", () => {
    vi.useFakeTimers();
    const session = view(Array.from({ length: 60 }, (_, n) => message(n)));
    const { container, show } = renderInColumn(session, null);
    show(session, "m2", ["user"]);
    act(() => {
      vi.advanceTimersByTime(200);
    });
    expect(container.querySelector(".message-window")).toBeNull();
    show(session, "m2", ["user", "assistant"]);
    for (let frame = 0; frame < 20; frame += 1) {
      act(() => {
        vi.advanceTimersByTime(20);
      });
    }
    expect(container.querySelector(".message-window")).not.toBeNull();
    expect(container.querySelectorAll(".message-slot").length).toBeGreaterThan(0);
  });

  it("scrolls smoothly to a highlighted message a screen or so away", () => {
    vi.useFakeTimers();
    const { column } = renderInColumn(Array.from({ length: 2000 }, (_, n) => message(n)), "m12");
    const scrolls = recordScrolls(column);
    act(() => {
      vi.advanceTimersByTime(80);
    });
    expect(scrolls[0]).toMatchObject({ behavior: "smooth" });
    expect(column.querySelector("#message-m12")).toHaveClass("highlighted");
  });

  describe("a jump across 50,000 messages", () => {
    const COUNT = 50_000;
    // A column's height of cards with the few kept on each side of it.
    const SLOTS_IN_PAGE = 30;
    it.each([
      ["to the end, as dragging the scroll bar there does", null],
      ["to a hit far down", `m${Math.floor(COUNT * 0.85)}`],
    ])("%s draws only the cards there, places each about once a step, and forces no layout", (_name, hit) => {
      vi.useFakeTimers();
      let watch: ReturnType<typeof watchLayout> | undefined;
      const deliver = stubResizeObserver(() => watch?.laidOut());
      const { column } = renderInColumn(
        Array.from({ length: COUNT }, (_, n) => message(n)),
        hit,
      );
      recordScrolls(column);
      deliver(() => CARD_HEIGHT);
      watch = watchLayout(column);
      const target = hit === null ? COUNT - 1 : Number(hit.slice(1));
      const steps: ReturnType<typeof watch.take>[] = [];
      for (let step = 0; step < 3; step += 1) {
        // A frame has gone by since the step before.
        watch.laidOut();
        if (hit === null) scrollColumn(column, column.scrollHeight - COLUMN_HEIGHT);
        else act(() => vi.advanceTimersByTime(step === 0 ? 80 : 20));
        deliver(() => CARD_HEIGHT);
        steps.push(watch.take());
      }
      expect(column.querySelector(`#message-m${target}`)).not.toBeNull();
      expect(steps[0].slotsAdded.length).toBeGreaterThan(0);
      steps.forEach((step, index) => {
        const at = `step ${index}: ${JSON.stringify({ ...step, slotsAdded: step.slotsAdded.length })}`;
        expect(step.forced, at).toBe(0);
        expect(step.placed, at).toBeLessThanOrEqual(2 * SLOTS_IN_PAGE);
        for (const added of step.slotsAdded) expect(Math.abs(added - target), at).toBeLessThan(SLOTS_IN_PAGE);
      });
    });
    // Each card drawn costs the page a few milliseconds on a slow machine: the twenty or so
    // around a jump's target, drawn in one render, are one long task.
    it.each([
      ["to the end", null],
      ["to a hit far down", `m${Math.floor(COUNT * 0.85)}`],
    ])("%s draws the cards in view with the jump, and those around them in a render after it", (_name, hit) => {
      vi.useFakeTimers();
      const deliver = stubResizeObserver();
      /** Each render put in the page: the column's place, and where each slot in the page stands. */
      const commits: { top: number; slots: Map<number, number> }[] = [];
      const { column } = renderInColumn(Array.from({ length: COUNT }, (_, n) => message(n)), hit, () => {
        const shown = document.querySelector<HTMLElement>(".viewer-column");
        if (!shown) return;
        const slots = new Map<number, number>();
        for (const slot of shown.querySelectorAll<HTMLElement>(".message-slot")) {
          slots.set(Number(slot.dataset.index), Number(/translateY\((-?[\d.]+)px\)/.exec(slot.style.transform)![1]));
        }
        commits.push({ top: shown.scrollTop, slots });
      });
      column.scrollTo = ((options: ScrollToOptions) => {
        column.scrollTop = options.top ?? column.scrollTop;
        column.dispatchEvent(new Event("scroll"));
      }) as typeof column.scrollTo;
      deliver(() => CARD_HEIGHT);
      commits.length = 0;
      if (hit === null) scrollColumn(column, column.scrollHeight - COLUMN_HEIGHT);
      else act(() => vi.advanceTimersByTime(80));
      const target = hit === null ? COUNT - 1 : Number(hit.slice(1));
      const landing = commits.find((commit) => commit.slots.has(target));
      const settled = commits.at(-1)!;
      expect(landing, "no render drew the target").toBeDefined();
      const at = `drawn with the jump: ${[...landing!.slots.keys()].join(",")}; in the end: ${[...settled.slots.keys()].join(",")}`;
      // No card is missing in the view the jump shows: the cards there are not measured yet, so
      // each stands at its estimated height.
      const inView = [...settled.slots].filter(([, top]) => top < landing!.top + COLUMN_HEIGHT && top + ESTIMATE > landing!.top);
      expect(inView.length, at).toBeGreaterThan(0);
      for (const [index] of inView) expect(landing!.slots.has(index), at).toBe(true);
      expect(landing!.slots.size, at).toBeLessThan(settled.slots.size);
    });
  });

  it("leaves a scroll someone else makes over many screens uncorrected while it is under way", () => {
    const deliver = stubResizeObserver();
    const { column } = renderInColumn(Array.from({ length: 2000 }, (_, n) => message(n)));
    const corrections = recordScrolls(column);
    // A smooth scroll (or a dragged scroll bar) a long way down: the cards it comes to, above
    // the view as well, are measured on the way; a correction would stop it where it stands.
    scrollColumn(column, 1000 * ESTIMATE);
    deliver(() => CARD_HEIGHT);
    scrollColumn(column, 1500 * ESTIMATE);
    deliver(() => CARD_HEIGHT);
    expect(corrections).toEqual([]);
    // Scrolled a little (as a wheel does), the cards measured above the view are made up for.
    scrollColumn(column, column.scrollTop - 3 * CARD_HEIGHT);
    deliver(() => 2 * CARD_HEIGHT);
    expect(corrections.length).toBeGreaterThan(0);
  });

  it("makes up for the cards measured above the view once a fast scroll has stopped", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    const deliver = stubResizeObserver();
    const { column } = renderInColumn(Array.from({ length: 2000 }, (_, n) => message(n)));
    const corrections = recordScrolls(column);
    scrollColumn(column, 1000 * ESTIMATE);
    deliver(() => CARD_HEIGHT);
    expect(corrections).toEqual([]);
    // Two frames without a scroll: the scroll bar has been let go, or the smooth scroll is over.
    act(() => {
      vi.advanceTimersByTime(40);
    });
    deliver(() => 2 * CARD_HEIGHT);
    expect(corrections.length).toBeGreaterThan(0);
  });

  describe("a jumped-to card while the cards around it are measured", () => {
    let deliver: (heightOf: (slot: HTMLElement) => number) => void;
    beforeEach(() => {
      deliver = stubResizeObserver();
    });

    /** Lets the jump's timer, frames and scroll settle. */
    const settle = () => {
      for (let frame = 0; frame < 100; frame += 1) {
        act(() => {
          vi.advanceTimersByTime(20);
        });
      }
    };

    function jumpTo(target: number) {
      vi.useFakeTimers();
      const messages = Array.from({ length: 2000 }, (_, n) => message(n));
      const { column } = renderInColumn(messages, `m${target}`);
      recordScrolls(column);
      act(() => {
        vi.advanceTimersByTime(80);
      });
      settle();
      const slotTop = () => {
        const slot = column.querySelector(`#message-m${target}`)!.closest(".message-slot") as HTMLElement;
        return Number(/translateY\((-?[\d.]+)px\)/.exec(slot.style.transform)![1]);
      };
      // Where the card stands in the column's visible area.
      const shownAt = () => slotTop() - column.scrollTop;
      return { column, slotTop, shownAt };
    }

    // Cards above the hit, wholly above the view and in it, come out taller or shorter than
    // first measured (placeholders whose messages arrive).
    it.each([
      ["grow", 180],
      ["shrink", 60],
    ])("keeps its place when the cards above it %s", (_change, height) => {
      const target = 1500;
      const { column, slotTop, shownAt } = jumpTo(target);
      const landed = shownAt();
      const placed = slotTop();
      expect(landed).toBeGreaterThan(0);
      expect(landed).toBeLessThan(COLUMN_HEIGHT);
      const above = [...column.querySelectorAll<HTMLElement>(".message-slot")].filter(
        (slot) => Number(slot.dataset.index) < target,
      );
      // Some of those measured lie in the view, above the card.
      expect(above.some((slot) => Number(/translateY\((-?[\d.]+)px\)/.exec(slot.style.transform)![1]) >= column.scrollTop)).toBe(true);
      deliver((slot) => (Number(slot.dataset.index) < target ? height : CARD_HEIGHT));
      settle();
      // The card stands lower or higher in the list, and where it was in the view.
      expect(Math.sign(slotTop() - placed)).toBe(Math.sign(height - CARD_HEIGHT));
      expect(shownAt()).toBe(landed);
    });

    it("is let go once the user scrolls", () => {
      const target = 1500;
      const { column, shownAt } = jumpTo(target);
      const landed = shownAt();
      act(() => {
        column.dispatchEvent(new Event("wheel"));
      });
      deliver((slot) => (Number(slot.dataset.index) < target ? 60 : CARD_HEIGHT));
      settle();
      // The column no longer follows the cards in the view above it: the card moves up by theirs.
      expect(shownAt()).toBeLessThan(landed);
    });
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

describe("a session opened in windows", () => {
  const many = (count: number) => Array.from({ length: count }, (_, n) => message(n));
  /**
   * A session of 1,000 messages opened, whose windows of messages are answered only when the test
   * calls `held.answer` (the last window asked for).
   */
  async function openWithWindowsHeld() {
    const whole = view(many(1000));
    shell.on("get_session_view", () => whole);
    const opened = (await openSessionView("session:many"))!;
    const held: { answer?: () => void } = {};
    shell.on("get_session_messages", (args) => new Promise((resolve) => {
      held.answer = () => resolve(windowOf(whole, Number(args.start), Number(args.count)));
    }));
    return { opened, held };
  }
  const windowCalls = () => shell.callsOf("get_session_messages").map((call) => [call.args.start, call.args.count]);

  it("opens with its first messages, then asks only for the windows the list comes near", async () => {
    const whole = view(many(10_000));
    shell.on("get_session_view", () => whole);
    const opened = (await openSessionView("session:many"))!;
    expect(shell.callsOf("open_session_view").map((call) => call.args.count)).toEqual([FIRST_WINDOW]);
    expect(opened.observation.messages).toHaveLength(10_000);
    const { column } = renderInColumn(opened);
    expect(screen.getByText("Short message 0")).toBeInTheDocument();
    expect(column.querySelectorAll(".message-arriving")).toHaveLength(0);
    expect(windowCalls()).toEqual([]);

    scrollColumn(column, 5000 * CARD_HEIGHT);
    expect(column.querySelectorAll(".message-arriving").length).toBeGreaterThan(0);
    await vi.waitFor(() => expect(column.querySelectorAll(".message-arriving")).toHaveLength(0));
    const indexes = cardIds(column).map((id) => Number(id.slice("message-m".length)));
    expect(Math.min(...indexes)).toBeGreaterThan(1000);
    for (const index of indexes) expect(screen.getByText(`Short message ${index}`)).toBeInTheDocument();
    // A window or two around the visible cards, each asked for once: never the whole session.
    const calls = windowCalls();
    expect(calls.length).toBeGreaterThan(0);
    expect(calls.length).toBeLessThanOrEqual(2);
    for (const [start, count] of calls) {
      expect(count).toBe(WINDOW);
      expect(Number(start)).toBeGreaterThan(indexes[0] - WINDOW);
    }
    expect(shell.callsOf("get_session_view")).toHaveLength(0);
  });

  it("draws a window's cards after the task its answer comes in, as work React may split", async () => {
    const { opened, held } = await openWithWindowsHeld();
    const { column } = renderInColumn(opened);
    scrollColumn(column, 500 * CARD_HEIGHT);
    await vi.waitFor(() => expect(held.answer).toBeDefined());
    const arriving = column.querySelectorAll(".message-arriving").length;
    expect(arriving).toBeGreaterThan(0);
    held.answer!();
    // The answer and everything it settles, within the task it came in.
    for (let turn = 0; turn < 20; turn += 1) await Promise.resolve();
    expect(column.querySelectorAll(".message-arriving")).toHaveLength(arriving);
    await vi.waitFor(() => expect(column.querySelectorAll(".message-arriving").length).toBeLessThan(arriving));
  });

  it("draws a window's cards in view first and those beyond the view a frame later", async () => {
    const { opened, held } = await openWithWindowsHeld();
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    const { column } = renderInColumn(opened);
    scrollColumn(column, 500 * CARD_HEIGHT);
    act(() => {
      vi.advanceTimersByTime(50);
    });
    await vi.waitFor(() => expect(held.answer).toBeDefined());
    const slots = () => [...column.querySelectorAll<HTMLElement>(".message-slot")];
    const shownAt = (slot: HTMLElement) => Number(/translateY\((-?[\d.]+)px\)/.exec(slot.style.transform)![1]) - column.scrollTop;
    const inView = (slot: HTMLElement) => shownAt(slot) + CARD_HEIGHT > 0 && shownAt(slot) < COLUMN_HEIGHT;
    const arriving = (slot: HTMLElement) => slot.querySelector(".message-arriving") !== null;
    expect(slots().filter(arriving).length).toBe(slots().length);
    held.answer!();
    // Tasks go by, no frame (vi.waitFor would move the frames on as well).
    for (let turn = 0; turn < 200 && slots().filter(inView).some(arriving); turn += 1) {
      await act(() => new Promise((resolve) => setTimeout(resolve, 5)));
    }
    expect(slots().filter(inView).filter(arriving)).toHaveLength(0);
    expect(slots().filter(inView).length).toBeGreaterThan(0);
    expect(slots().filter((slot) => !inView(slot) && arriving(slot)).length).toBeGreaterThan(0);
    act(() => {
      vi.advanceTimersByTime(16);
    });
    await vi.waitFor(() => expect(slots().filter(arriving)).toHaveLength(0));
  });

  it("after a jump draws the held card first once its window comes, then the cards around it a frame each, those in view first", async () => {
    const whole = view(many(1000));
    shell.on("get_session_view", () => whole);
    const target = 500;
    const opened = (await openSessionView("session:many", `m${target}`))!;
    const answers: (() => void)[] = [];
    shell.on("get_session_messages", (args) => new Promise((resolve) => {
      answers.push(() => resolve(windowOf(whole, Number(args.start), Number(args.count))));
    }));
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    const { column } = renderInColumn(opened, `m${target}`);
    recordScrolls(column);
    const tasks = async (done: () => boolean, turns = 200) => {
      for (let turn = 0; turn < turns && !done(); turn += 1) await act(() => new Promise((resolve) => setTimeout(resolve, 5)));
    };
    const slotAt = (index: number) => column.querySelector<HTMLElement>(`.message-slot[data-index="${index}"]`);
    await tasks(() => slotAt(target) !== null);
    // The cards there ask for their windows a frame or two after they are drawn.
    act(() => {
      vi.advanceTimersByTime(50);
    });
    await tasks(() => answers.length > 0);
    const slots = () => [...column.querySelectorAll<HTMLElement>(".message-slot")];
    const shownAt = (slot: HTMLElement) => Number(/translateY\((-?[\d.]+)px\)/.exec(slot.style.transform)![1]) - column.scrollTop;
    const inView = (slot: HTMLElement) => shownAt(slot) + CARD_HEIGHT > 0 && shownAt(slot) < COLUMN_HEIGHT;
    const drawn = () => slots().filter((slot) => !slot.querySelector(".message-arriving")).map((slot) => Number(slot.dataset.index));
    expect(drawn()).toEqual([]);
    const landed = shownAt(slotAt(target)!);
    for (const answer of answers.splice(0)) answer();
    // Tasks go by, no frame: only the held card draws.
    await tasks(() => drawn().length > 0);
    await tasks(() => false, 20);
    expect(drawn()).toEqual([target]);
    // Then one card a frame: each frame's layout holds one card.
    const order = [target];
    for (let frame = 0; frame < 40 && slots().some((slot) => slot.querySelector(".message-arriving")); frame += 1) {
      act(() => {
        vi.advanceTimersByTime(16);
      });
      await tasks(() => drawn().length > order.length);
      const added = drawn().filter((index) => !order.includes(index));
      expect(added.length, `frame ${frame}: ${added.join(",")}`).toBeLessThanOrEqual(1);
      order.push(...added);
    }
    expect(slots().filter((slot) => slot.querySelector(".message-arriving"))).toHaveLength(0);
    const viewed = new Set(slots().filter(inView).map((slot) => Number(slot.dataset.index)));
    const inViewFirst = order.slice(1, viewed.size);
    expect(viewed.size).toBeGreaterThan(2);
    expect(order.length).toBeGreaterThan(viewed.size);
    for (const index of inViewFirst) expect(viewed.has(index), `drawn in the order ${order.join(",")}`).toBe(true);
    // Nearest the held card first.
    const distances = inViewFirst.map((index) => Math.abs(index - target));
    expect(distances).toEqual([...distances].sort((a, b) => a - b));
    expect(shownAt(slotAt(target)!)).toBe(landed);
  });

  // A fast scroll passes places within one frame (a scroll bar dragged) or a frame apart (a
  // smooth scroll over thousands of cards, whose scroll step draws a place's cards before the
  // frame's callbacks run): only the last place's cards stay.
  it.each([
    ["within one frame", 0],
    ["a frame apart", 1],
  ])("asks nothing for the cards only flown past, %s", async (_, framesBetween) => {
    shell.on("get_session_view", () => view(many(10_000)));
    const opened = (await openSessionView("session:many"))!;
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    const { column } = renderInColumn(opened);
    for (const place of [3000, 4000, 5000, 6000]) {
      scrollColumn(column, place * CARD_HEIGHT);
      act(() => {
        vi.advanceTimersByTime(16 * framesBetween);
      });
    }
    act(() => {
      vi.advanceTimersByTime(100);
    });
    await vi.waitFor(() => expect(column.querySelectorAll(".message-arriving")).toHaveLength(0));
    const starts = windowCalls().map(([start]) => Number(start));
    expect(starts.length).toBeGreaterThan(0);
    const shownFirst = Number(cardIds(column)[0].slice("message-m".length));
    for (const start of starts) expect(start).toBeGreaterThan(shownFirst - WINDOW);
  });

  it("asks again for the cards a window cut short left waiting", async () => {
    const whole = view(many(500));
    shell.on("get_session_view", () => whole);
    const opened = (await openSessionView("session:many"))!;
    // Large messages: each window is cut short after its first.
    shell.on("get_session_messages", (args) => windowOf(whole, Number(args.start), 1));
    const { column } = renderInColumn(opened);
    scrollColumn(column, 300 * CARD_HEIGHT);
    await vi.waitFor(() => expect(column.querySelectorAll(".message-arriving")).toHaveLength(0), { timeout: 5000 });
    for (const id of cardIds(column)) expect(screen.getByText(`Short message ${id.slice("message-m".length)}`)).toBeInTheDocument();
  });

  it("brings a highlighted message far down into the page once its window has come", async () => {
    shell.on("get_session_view", () => view(many(2000)));
    // The opening says where the hit stands: the outline names no message.
    const opened = (await openSessionView("session:many", "m1500"))!;
    expect(shell.callsOf("open_session_view")[0].args).toEqual({ sessionId: "session:many", count: FIRST_WINDOW, messageId: "m1500" });
    const { column } = renderInColumn(opened, "m1500");
    recordScrolls(column);
    await vi.waitFor(() => expect(column.querySelector("#message-m1500")).toHaveClass("highlighted"), { timeout: 5000 });
    expect(within(column.querySelector("#message-m1500") as HTMLElement).getByText("Short message 1500")).toBeInTheDocument();
  });

  it("brings another hit of the shown session into view from the opening made for it", async () => {
    shell.on("get_session_view", () => view(many(3000)));
    const first = (await openSessionView("session:many", "m100"))!;
    const { column, show } = renderInColumn(first, "m100");
    recordScrolls(column);
    await vi.waitFor(() => expect(column.querySelector("#message-m100")).toHaveClass("highlighted"), { timeout: 5000 });
    // The host marks the next hit at once and shows its opening when it comes: the same
    // observation, so only that opening knows where the hit stands.
    vi.useFakeTimers();
    try {
      show(first, "m2900");
      // The view shown looks for the new hit, and cannot find it.
      act(() => vi.runOnlyPendingTimers());
    } finally {
      vi.useRealTimers();
    }
    expect(column.querySelector("#message-m2900")).toBeNull();
    const second = (await openSessionView("session:many", "m2900"))!;
    expect(second.observation.session_observation_id).toBe(first.observation.session_observation_id);
    show(second, "m2900");
    await vi.waitFor(() => expect(column.querySelector("#message-m2900")).toHaveClass("highlighted"), { timeout: 5000 });
  });

  it("counts and chooses by the display fields over the whole session before its windows come", async () => {
    const messages = many(3000).map((m, n) => (n % 3 === 2 ? { ...m, role: "tool", content: [{ type: "tool_result" }] } : m)) as Message[];
    shell.on("get_session_view", () => view(messages));
    const opened = (await openSessionView("session:many"))!;
    const { container, show } = renderInColumn(opened);
    // By default the users' and assistants' messages: every position but the tools' third.
    expect(container.querySelector(".message-count")).toHaveTextContent(/^2000 \/ 3000 messages$/);
    show(opened, null, ["user"]);
    // Users speak at the even positions that are not a tool's (0 and 4 of every 6).
    expect(container.querySelector(".message-count")).toHaveTextContent(/^1000 \/ 3000 messages$/);
    show(opened, null, ["tool_result"]);
    expect(container.querySelector(".message-count")).toHaveTextContent(/^1000 \/ 3000 messages$/);
    expect(windowCalls()).toEqual([]);
  });

  it("keeps the heights measured of an opening's placeholders when the display fields change", async () => {
    const messages = many(3000).map((m, n) => (n % 3 === 2 ? { ...m, role: "tool", content: [{ type: "tool_result" }] } : m)) as Message[];
    shell.on("get_session_view", () => view(messages));
    // Opened at a hit far down: the cards at the top are placeholders.
    const opened = (await openSessionView("session:many", "m2400"))!;
    const { column, show } = renderInColumn(opened);
    const tops = () =>
      [...column.querySelectorAll<HTMLElement>(".message-slot")].map((slot) => Number(/translateY\((-?[\d.]+)px\)/.exec(slot.style.transform)![1]));
    await vi.waitFor(() => expect(tops().length).toBeGreaterThan(2));
    show(opened, null, [...displayFieldOrder]);
    // The cards kept in the page are not measured again: each stands a measured card below the last.
    const shown = tops();
    expect(shown.length).toBeGreaterThan(2);
    expect(shown.slice(1).map((top, index) => top - shown[index])).toEqual(shown.slice(1).map(() => CARD_HEIGHT));
  });

  it("shows on the cards of a window that could not be had why", async () => {
    shell.on("get_session_view", () => view(many(500)));
    const opened = (await openSessionView("session:many"))!;
    shell.on("get_session_messages", () => {
      throw { code: "application.session_view_changed", message: "changed" };
    });
    const { column } = renderInColumn(opened);
    scrollColumn(column, 300 * CARD_HEIGHT);
    // Every card in the page settled: a card asks for its window a frame after it is drawn.
    await vi.waitFor(() => {
      expect(column.querySelectorAll(".message-unavailable").length).toBeGreaterThan(0);
      expect(column.querySelectorAll(".message-arriving")).toHaveLength(0);
    });
    expect(column.querySelector(".message-unavailable")).toHaveTextContent("This conversation has changed since it was opened.");
    // Each card's window was asked for once; a failed one is not asked for again and again.
    const asked = windowCalls().length;
    scrollColumn(column, 300 * CARD_HEIGHT + 10);
    expect(windowCalls().length).toBe(asked);
  });

  // A long session's placeholders, made in one task, are a long task on a slow machine; a short
  // one's view comes with its answer.
  it.each([
    ["a short session in the task of its answer", 500],
    ["a long one over tasks of a slice of its placeholders each", 5 * PLACEHOLDERS_PER_TASK + 1],
  ])("makes the view of %s", async (_name, count) => {
    const whole = view(many(count));
    shell.on("get_session_view", () => whole);
    vi.useFakeTimers();
    let opened: SessionView | null | undefined;
    void openSessionView("session:many").then((shown) => {
      opened = shown;
    });
    let tasks = 0;
    for (;;) {
      // What one task does: its promises settle before the next task.
      for (let turn = 0; turn < 50; turn += 1) await Promise.resolve();
      if (opened !== undefined || vi.getTimerCount() === 0) break;
      tasks += 1;
      vi.advanceTimersToNextTimer();
    }
    expect(opened!.observation.messages).toHaveLength(count);
    expect(tasks).toBe(Math.ceil(count / PLACEHOLDERS_PER_TASK) - 1);
    expect(placeholderPosition(opened!.observation.messages[count - 1])).toBe(count - 1);
  });

  it("chooses and counts messages by the outline as by the whole messages", () => {
    const kinds: Message[] = [
      { message_id: "u", role: "user", content: [{ type: "text", text: "q" }], evidence: [] },
      { message_id: "a", role: "assistant", content: [{ type: "text", text: "r" }, { type: "tool_call", name: "x" }], evidence: [{}, {}] as never },
      { message_id: "t", role: "assistant", content: [{ type: "tool_call", name: "y" }], evidence: [] },
      { message_id: "r", role: "tool", content: [{ type: "tool_result" }], evidence: [] },
      { message_id: "s", role: "system", content: [], evidence: [] },
      { message_id: "e", role: "user", content: [], evidence: [{}] as never },
      { message_id: "k", role: "narrator", content: [{ type: "unknown" }], evidence: [] },
    ];
    // Each shape twice, the first window holding some messages whole.
    const mixed = [...kinds, ...kinds.map((m) => ({ ...m, message_id: `${m.message_id}2` }))];
    const whole = view(mixed);
    // Openings with their messages at the start and in the middle (as at a hit).
    const atStart = openingOf(whole, 3);
    const inMiddle = { ...atStart, start: 5, messages: mixed.slice(5, 9) };
    for (const opening of [atStart, inMiddle]) {
      const outlined = viewOfOpening(opening);
      expect(countDisplayFields(outlined)).toEqual(countDisplayFields(whole));
      const selections = [["user"], ["assistant"], ["tool_call"], ["tool_result"], ["system"], ["evidence"], ["unknown"], ["user", "assistant"], []];
      // And every field, which shows every shape.
      selections.push([...displayFieldOrder]);
      for (const selection of selections) {
        // Placeholders have no ids: each shown message by its position in the session.
        const positions = (shown: Message[]) =>
          shown.map((m) => placeholderPosition(m) ?? mixed.findIndex((message) => message.message_id === m.message_id));
        expect(positions(shownMessages(outlined, selection)), `from ${opening.start}: ${selection}`).toEqual(
          positions(filterMessagesByFields(mixed, selection)),
        );
      }
    }
    // Every shape shown, and yet a part of an arrived message left out (the answer's tool call):
    // the arrived messages are still chosen as the fields choose them, the placeholders as they are.
    const talk = view([kinds[0], kinds[1], { ...kinds[0], message_id: "u2" }, { ...kinds[1], message_id: "a2" }]);
    const talkShown = shownMessages(viewOfOpening(openingOf(talk, 2)), ["user", "assistant"]);
    expect(talkShown.map((m) => m.content.map((part) => part.type))).toEqual([["text"], ["text"], ["text"], ["text", "tool_call"]]);
  });

  it("reads an opening's lists as the arrays of the messages they stand for, their placeholders made as they are read", () => {
    const kinds: Message[] = [
      { message_id: "u", role: "user", content: [{ type: "text", text: "q" }], evidence: [] },
      { message_id: "a", role: "assistant", content: [{ type: "text", text: "r" }, { type: "tool_call", name: "x" }], evidence: [] },
      { message_id: "r", role: "tool", content: [{ type: "tool_result" }], evidence: [] },
    ];
    const mixed = Array.from({ length: 12 }, (_, n) => ({ ...kinds[n % 3], message_id: `${kinds[n % 3].message_id}${n}` }));
    const whole = view(mixed);
    const atStart = openingOf(whole, 3);
    // A hit whose message is not among those that came: its placeholder takes its id.
    const withHit = { ...openingOf(whole, 3, "u9"), start: 4, messages: mixed.slice(4, 7) };
    const hitBefore = { ...openingOf(whole, 3, "a1"), start: 4, messages: mixed.slice(4, 7) };
    const cases: [string, SessionViewOpening, string | null][] = [
      ["at the start", atStart, null],
      ["a hit after those that came", withHit, "u9"],
      ["a hit before those that came", hitBefore, "a1"],
    ];
    const selections = [["user", "assistant"], ["user"], ["assistant"], [...displayFieldOrder]];
    for (const [name, opening, hit] of cases) {
      const outlined = viewOfOpening(opening, hit);
      const all = outlined.observation.messages;
      for (const selection of selections) {
        const shown = shownMessages(outlined, selection);
        const read = Array.from({ length: shown.length }, (_, index) => shown[index]);
        const where = `${name}: ${selection}`;
        // Each slot read again is the same message, and a placeholder the one of the opening's list.
        read.forEach((message, index) => {
          expect(shown[index], where).toBe(message);
          const position = placeholderPosition(message);
          if (position !== null) expect(all[position], where).toBe(message);
        });
        const fresh = () => shownMessages(viewOfOpening(opening, hit), selection);
        // A slot's placeholder position is had without making its message.
        const positions = fresh();
        expect(read.map((_, index) => placeholderPositionAt(positions, index)), where).toEqual(read.map(placeholderPosition));
        // Read by each array method first, before any slot of it was read one by one.
        expect([...fresh()], where).toEqual(read);
        expect(fresh().map((message) => message), where).toEqual(read);
        expect(fresh().filter(() => true), where).toEqual(read);
        expect(fresh().slice(1), where).toEqual(read.slice(1));
        expect(Object.keys(fresh()), where).toEqual(read.map((_, index) => String(index)));
        expect(Object.hasOwn(fresh(), read.length - 1), where).toBe(true);
        expect(Array.isArray(shown), where).toBe(true);
        expect(shown.length in shown, where).toBe(false);
        for (const id of [...mixed.map((message) => message.message_id), "", "none"]) {
          expect(indexOfMessage(shown, id), `${where}: ${id}`).toBe(read.findIndex((message) => message.message_id === id));
        }
      }
    }
  });
});
