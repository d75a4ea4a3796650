// The message list of a long session: only the cards near the visible area are in the page, so a
// session of thousands of messages opens, scrolls and closes without building every card. The
// scrolling element is the viewer's column, shared with the header above. Where each slot stands
// comes from a tree of partial sums of the slots' heights (estimated until a card is measured):
// placing, jumping and correcting cost about the same for 50,000 cards as for 500. Cards are
// measured by the page's resize observer once it has laid them out, all of a frame's at once,
// never by reading a size between two changes of the page.
import {
  createContext,
  forwardRef,
  memo,
  startTransition,
  useCallback,
  useEffect,
  useImperativeHandle,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import { flushSync } from "react-dom";
import type { Message } from "../shared/types";
import { layoutTop } from "../shared/layoutTop";
import { SlotHeights } from "./slotHeights";

/** Rough height of a card before it is measured: a short message with its meta line. */
const ESTIMATED_CARD_HEIGHT = 150;
/** Cards kept in the page beyond each edge of the visible area. */
const OVERSCAN = 6;
/**
 * New cards a change of place draws in one render: a step further (a jump, a dragged scroll bar)
 * draws those in view at once and the ones around them after, in work React may split.
 */
const DRAWN_AT_ONCE = OVERSCAN;
/** Keys that scroll the column: pressed, the user takes the scrolling back from a jump. */
const SCROLLING_KEYS = new Set(["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "]);
/**
 * A jump further than this many heights of the column is made at once: a smooth scroll there
 * would draw, and ask for the window of, every card on the way.
 */
const SMOOTH_JUMP_VIEWS = 2;
/** How near its target, in pixels, a smooth jump has arrived. */
const ARRIVED_PX = 1;

export interface WindowedMessagesHandle {
  /** Scrolls the message into view, centred; false when it is not in the list. */
  bringIntoView(messageId: string): boolean;
}

export interface WindowedMessagesProps {
  messages: readonly Message[];
  renderCard: (message: Message) => ReactNode;
  /** A key unique in the list, for its slot and its measured height; the message id by default. */
  keyOf?: (message: Message) => string | number;
  /**
   * The index of the message with the id, as `findIndex` finds it, or -1: a list made as it is
   * read can tell it without making every message.
   */
  indexOf?: (messages: readonly Message[], messageId: string) => number;
  /**
   * The key of the slot at the index, as `keyOf` gives it for its message: a list made as it is
   * read can tell it without making the message.
   */
  keyAt?: (messages: readonly Message[], index: number) => string | number;
  /**
   * Whether the list, when made, is to be brought to a message soon (an opening at a search hit):
   * it draws no card until that jump, or until this turns false, rather than the cards at its
   * top, which the jump would take away again.
   */
  jumpExpected?: boolean;
}

const byId = (message: Message) => message.message_id;
const findById = (messages: readonly Message[], messageId: string) =>
  messages.findIndex((message) => message.message_id === messageId);

/**
 * How a card in a slot draws what it has been waiting for (its message, come in a window): it
 * hands its drawing to this, which runs it when the slot's turn comes, and answers the cancel.
 * Outside a windowed list a card draws at once.
 */
export type DrawInSlot = (draw: () => void) => () => void;
const drawAtOnce: DrawInSlot = (draw) => {
  draw();
  return () => {};
};
export const SlotDrawing = createContext<DrawInSlot>(drawAtOnce);

/**
 * A slot's card, drawn again only when its message or the list's way of drawing cards changes:
 * the list is drawn again at every scroll and every card measured, while the cards stay the same.
 */
const SlotCard = memo(function SlotCard({
  message,
  renderCard,
}: {
  message: Message;
  renderCard: (message: Message) => ReactNode;
}) {
  return renderCard(message);
});

/** The nearest ancestor that scrolls vertically; the document's scrolling element otherwise. */
export function scrollParent(element: HTMLElement): HTMLElement | null {
  for (let node = element.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === "auto" || overflow === "scroll") return node;
  }
  return (document.scrollingElement as HTMLElement | null) ?? null;
}

interface SlotRange {
  first: number;
  last: number;
}
const NO_SLOTS: SlotRange = { first: 0, last: -1 };

/** Where the column stands, as last read: its scroll offset, the height it shows, where the list starts in it. */
interface ColumnPlace {
  top: number;
  height: number;
  margin: number;
}

/** The slots that cover the column's visible part, and `overscan` more on each side. */
function slotsInView(heights: SlotHeights, column: ColumnPlace, overscan: number): SlotRange {
  if (heights.count === 0) return NO_SLOTS;
  const top = column.top - column.margin;
  return {
    first: Math.max(0, heights.indexAt(top) - overscan),
    last: Math.min(heights.count - 1, heights.indexAt(top + column.height) + overscan),
  };
}

/** How many slots of `next` are not in `drawn`. */
function slotsNotIn(drawn: SlotRange, next: SlotRange): number {
  const overlap = Math.max(0, Math.min(drawn.last, next.last) - Math.max(drawn.first, next.first) + 1);
  return Math.max(0, next.last - next.first + 1) - overlap;
}

/**
 * The part of `next` drawn at once: all of it when it adds few cards to those drawn; else the
 * cards in view, with those already drawn next to them kept, so that none is made again.
 */
function slotsDrawnAtOnce(drawn: SlotRange, next: SlotRange, inView: SlotRange): SlotRange {
  if (slotsNotIn(drawn, next) <= DRAWN_AT_ONCE) return next;
  const keptFirst = Math.max(drawn.first, next.first);
  const keptLast = Math.min(drawn.last, next.last);
  if (keptFirst > keptLast || keptLast < inView.first - 1 || keptFirst > inView.last + 1) return inView;
  return { first: Math.min(inView.first, keptFirst), last: Math.max(inView.last, keptLast) };
}

const sameSlots = (a: SlotRange, b: SlotRange) => a.first === b.first && a.last === b.last;

/**
 * Scrolls as asked, at once where no smooth scroll is asked for: the column's own smooth
 * scrolling would otherwise animate the corrections made as cards are measured.
 */
function scrollColumn(element: HTMLElement, top: number, behavior: "smooth" | "instant") {
  if (typeof element.scrollTo === "function") element.scrollTo({ top, behavior });
  else element.scrollTop = top;
}

/** Where the list starts in the column's scrolled content. */
function listMargin(list: HTMLElement, column: HTMLElement): number {
  return Math.round(layoutTop(list) - layoutTop(column) - column.clientTop);
}

/** A slot's height as the resize observer gives it. */
function observedHeight(entry: ResizeObserverEntry): number {
  const box = entry.borderBoxSize?.[0];
  return Math.round(box ? box.blockSize : (entry.target as HTMLElement).offsetHeight);
}

export const WindowedMessages = forwardRef<WindowedMessagesHandle, WindowedMessagesProps>(function WindowedMessages(
  { messages, renderCard, keyOf = byId, indexOf = findById, keyAt, jumpExpected = false },
  ref,
) {
  const windowRef = useRef<HTMLDivElement>(null);
  const [scrollElement, setScrollElement] = useState<HTMLElement | null>(null);
  // The list is made in steps, each a task of its own after a paint, so that none is long for a
  // session of tens of thousands of messages: the header shows first, then the slots are
  // counted and placed, then the cards near the top are drawn and measured.
  const [counted, setCounted] = useState(false);
  useEffect(() => setCounted(true), []);
  useEffect(() => {
    if (counted && windowRef.current) setScrollElement(scrollParent(windowRef.current));
  }, [counted]);

  // Heights measured, by slot key, kept for the lists that follow (another choice of display
  // fields shows many of the same cards).
  const measuredByKey = useRef(new Map<string | number, number>());
  const heights = useMemo(() => {
    if (!counted) return null;
    const known = measuredByKey.current;
    const keyOfSlot = keyAt ?? ((list: readonly Message[], index: number) => keyOf(list[index]));
    const knownSize = known.size === 0 ? undefined : (index: number) => known.get(keyOfSlot(messages, index));
    return new SlotHeights(messages.length, ESTIMATED_CARD_HEIGHT, knownSize);
  }, [counted, messages, keyOf, keyAt]);
  const [range, setRange] = useState<SlotRange>(NO_SLOTS);
  /** The slots in the page, as last drawn: known before any other effect of a drawing looks. */
  const drawn = useRef<SlotRange>(NO_SLOTS);
  useLayoutEffect(() => {
    drawn.current = heights ? { first: range.first, last: Math.min(range.last, heights.count - 1) } : NO_SLOTS;
  });
  /** Counts the changes of the slots' heights: each draws the slots in their new places. */
  const [, setPlacings] = useState(0);
  const column = useRef<ColumnPlace>({ top: 0, height: 0, margin: 0 });

  // The card a jump brought into view holds still until the user scrolls: the cards around it
  // arrive and are measured after it, and each one above it that grows or shrinks moves the
  // column by as much, where otherwise only cards above the visible area would.
  const anchor = useRef<number | null>(null);
  /** Whether the held card has been in the page since the jump. */
  const anchorReached = useRef(false);
  /** Set while the list waits, undrawn, for the jump it was made for. */
  const awaitingJump = useRef(jumpExpected);
  /** A jump asked for before the list is made, made once it is; let go with the hold. */
  const pendingJump = useRef<number | null>(null);
  /** Where a smooth jump under way goes; corrections move it there instead of stopping it. */
  const smoothTarget = useRef<number | null>(null);
  /** Set while heights are being applied: the scrolls they cause are drawn with them. */
  const placing = useRef(false);
  /** Where the list last scrolled the column itself: the scroll event of it is the list's own. */
  const ownTop = useRef<number | null>(null);
  /**
   * Whether someone else (a scroll bar dragged, a script, the column's own smooth scrolling) is
   * moving the column by more than its height at a step: no correction is made then, as each
   * would stop that scroll where it stands.
   */
  const flying = useRef(false);
  const hold = useCallback((index: number | null) => {
    anchor.current = index;
    anchorReached.current = false;
    if (index === null) {
      pendingJump.current = null;
      smoothTarget.current = null;
      // The user has taken the column (or another list is shown): no jump is waited for.
      awaitingJump.current = false;
    }
  }, []);

  // What the handlers outside React (scrolls, the resize observer) work on.
  const live = useRef({ heights, scrollElement, messages, keyOf });
  useLayoutEffect(() => {
    live.current = { heights, scrollElement, messages, keyOf };
  });

  // The cards drawn after a jump's: each is laid out and painted in a frame of its own, those in
  // view first, nearest the held card first. A window that comes in one answer would otherwise
  // have every card of the view, and those around it, laid out in one frame, which a loaded
  // machine takes hundreds of milliseconds over.
  const waitingDraws = useRef<{ index: number; draw: () => void }[]>([]);
  const drawStep = useRef<(() => void) | null>(null);
  const drawNextWhenDue = useCallback(() => {
    if (drawStep.current !== null) return;
    const step = () => {
      drawStep.current = null;
      const queue = waitingDraws.current;
      const list = live.current.heights;
      if (queue.length === 0 || !list) return;
      const shown = slotsInView(list, column.current, 0);
      const centre = anchor.current ?? shown.first;
      const rank = (index: number) =>
        (index >= shown.first && index <= shown.last ? 0 : list.count) + Math.abs(index - centre);
      let next = 0;
      for (let at = 1; at < queue.length; at += 1) if (rank(queue[at].index) < rank(queue[next].index)) next = at;
      const [due] = queue.splice(next, 1);
      if (queue.length > 0) drawNextWhenDue();
      due.draw();
    };
    if (typeof requestAnimationFrame === "function") {
      const frame = requestAnimationFrame(step);
      drawStep.current = () => cancelAnimationFrame(frame);
    } else {
      const timer = setTimeout(step, 0);
      drawStep.current = () => clearTimeout(timer);
    }
  }, []);
  useEffect(
    () => () => {
      drawStep.current?.();
      drawStep.current = null;
      waitingDraws.current = [];
    },
    [],
  );
  /**
   * When the card of the slot draws what it waited for: the card a jump holds at once, the others
   * after it, a frame each; with no card held, those in view at once and those beyond the view at
   * the next frame.
   */
  const drawers = useRef(new Map<number, DrawInSlot>());
  const drawerOf = useCallback(
    (index: number): DrawInSlot => {
      let drawer = drawers.current.get(index);
      if (!drawer) {
        drawer = (draw) => {
          const held = anchor.current;
          if (held === index) return drawAtOnce(draw);
          if (held !== null) {
            const entry = { index, draw };
            waitingDraws.current.push(entry);
            drawNextWhenDue();
            return () => {
              waitingDraws.current = waitingDraws.current.filter((waiting) => waiting !== entry);
            };
          }
          const list = live.current.heights;
          const shown = list ? slotsInView(list, column.current, 0) : NO_SLOTS;
          if ((index >= shown.first && index <= shown.last) || typeof requestAnimationFrame !== "function") {
            return drawAtOnce(draw);
          }
          const frame = requestAnimationFrame(draw);
          return () => cancelAnimationFrame(frame);
        };
        drawers.current.set(index, drawer);
      }
      return drawer;
    },
    [drawNextWhenDue],
  );

  /**
   * Draws the slots that cover the column as it stands; at once when `sync`. Many new cards (a
   * jump) are drawn in two renders: those in view with this one, the rest after it.
   */
  const refresh = useCallback((sync: boolean) => {
    const list = live.current.heights;
    if (!list || awaitingJump.current) return;
    const next = slotsInView(list, column.current, OVERSCAN);
    const first = slotsDrawnAtOnce(drawn.current, next, slotsInView(list, column.current, 0));
    const show = (shown: SlotRange) => setRange((current) => (sameSlots(current, shown) ? current : shown));
    const update = () => show(first);
    if (sync) flushSync(update);
    else update();
    if (!sameSlots(first, next)) startTransition(() => show(next));
  }, []);

  /**
   * Takes the heights of measured slots ([index, height], in order) and moves the column by the
   * change of those above what it shows (above the held card while one is held), so that what
   * the user looks at stays where it is; then draws the slots in their new places.
   */
  const place = useCallback(
    (sizes: readonly (readonly [number, number])[], sync: boolean) => {
      const { heights: list, scrollElement: element, messages: shown, keyOf: keyFor } = live.current;
      if (!list || !element) return;
      const known = measuredByKey.current;
      const at = column.current;
      const viewTop = at.top - at.margin;
      let moved = 0;
      let changed = false;
      for (const [index, size] of sizes) {
        if (index < 0 || index >= list.count) continue;
        const key = keyFor(shown[index]);
        const firstMeasure = !known.has(key);
        known.set(key, size);
        const before = list.size(index);
        if (before === size) continue;
        const start = list.start(index);
        const held = anchor.current;
        // A card measured for the first time that starts above the view was an estimate the
        // user never saw; one measured again moves the view only if wholly above it.
        const above =
          held !== null ? index < held : firstMeasure ? start < viewTop + moved : start + before <= viewTop + moved;
        list.set(index, size);
        changed = true;
        if (above) moved += size - before;
      }
      if (!changed) {
        refresh(sync);
        return;
      }
      placing.current = true;
      try {
        if (moved !== 0 && !flying.current) {
          const target = smoothTarget.current;
          if (target !== null) {
            smoothTarget.current = target + moved;
            scrollColumn(element, target + moved, "smooth");
          } else {
            at.top = Math.max(0, at.top + moved);
            ownTop.current = at.top;
            scrollColumn(element, at.top, "instant");
          }
        }
      } finally {
        placing.current = false;
      }
      const update = () => {
        setPlacings((count) => count + 1);
        refresh(false);
      };
      if (sync) flushSync(update);
      else update();
    },
    [refresh],
  );

  // The resize observer measures the slots after the page has laid them out, before it paints;
  // where there is none, the slots are read once drawn.
  const observer = useRef<ResizeObserver | null | undefined>(undefined);
  const observed = useRef(new Set<Element>());
  const slotObserver = useCallback((): ResizeObserver | null => {
    if (observer.current === undefined) {
      observer.current =
        typeof ResizeObserver === "undefined"
          ? null
          : new ResizeObserver((entries) => {
              const { scrollElement: element, heights: list } = live.current;
              const listElement = windowRef.current;
              if (!element || !list || !listElement) return;
              // The page is laid out here: reading the column costs nothing.
              const at = column.current;
              at.top = element.scrollTop;
              at.height = element.clientHeight;
              at.margin = listMargin(listElement, element);
              const sizes: [number, number][] = [];
              for (const entry of entries) {
                const slot = entry.target as HTMLElement;
                if (slot.parentElement !== listElement || !slot.isConnected) continue;
                sizes.push([Number(slot.dataset.index), observedHeight(entry)]);
              }
              sizes.sort((a, b) => a[0] - b[0]);
              place(sizes, true);
            });
    }
    return observer.current;
  }, [place]);
  useEffect(
    () => () => {
      // Made again, watching every slot anew, if the list comes back (as a development build's
      // second mounting does).
      observer.current?.disconnect();
      observer.current = undefined;
      observed.current.clear();
    },
    [],
  );

  // Each drawing: the slots new in the page are measured, those gone are no longer watched.
  useLayoutEffect(() => {
    const list = windowRef.current;
    if (!list) return;
    const watcher = slotObserver();
    // The slots gone take their drawers with them.
    for (const index of drawers.current.keys()) if (index < drawn.current.first || index > drawn.current.last) drawers.current.delete(index);
    for (const slot of observed.current) {
      if (slot.parentElement !== list) {
        watcher?.unobserve(slot);
        observed.current.delete(slot);
      }
    }
    const fresh: HTMLElement[] = [];
    for (const slot of list.children) {
      if (observed.current.has(slot)) continue;
      observed.current.add(slot);
      if (watcher) watcher.observe(slot);
      else fresh.push(slot as HTMLElement);
    }
    if (fresh.length > 0) place(fresh.map((slot) => [Number(slot.dataset.index), Math.round(slot.offsetHeight)] as const), false);
  });

  // Once the column is known, and for each list: where it stands, and the slots it shows.
  useLayoutEffect(() => {
    const list = windowRef.current;
    if (!scrollElement || !heights || !list) return;
    column.current = {
      top: scrollElement.scrollTop,
      height: scrollElement.clientHeight,
      margin: listMargin(list, scrollElement),
    };
    refresh(false);
  }, [scrollElement, heights, refresh]);
  /** No jump comes after all (the message is not in the list): the list is drawn where it stands. */
  const drawWithoutJump = useCallback(() => {
    if (!awaitingJump.current) return;
    awaitingJump.current = false;
    refresh(false);
  }, [refresh]);
  useLayoutEffect(() => {
    if (!jumpExpected) drawWithoutJump();
  }, [jumpExpected, drawWithoutJump]);
  // The header above the list can change height (an error box, a wrapped title) when the viewer
  // draws it again; scrolling never does.
  useLayoutEffect(() => {
    const list = windowRef.current;
    if (!scrollElement || !list) return;
    const margin = listMargin(list, scrollElement);
    if (margin !== column.current.margin) {
      column.current.margin = margin;
      refresh(false);
    }
  }, [scrollElement, renderCard, refresh]);

  useEffect(() => {
    if (!scrollElement) return;
    const watcher = slotObserver();
    watcher?.observe(scrollElement);
    /** The frame that ends a fast scroll someone else makes. */
    let settling: number | null = null;
    const onScroll = () => {
      const top = scrollElement.scrollTop;
      const own = ownTop.current !== null && Math.abs(top - ownTop.current) <= ARRIVED_PX;
      ownTop.current = null;
      if (!own && smoothTarget.current === null) {
        flying.current = Math.abs(top - column.current.top) > column.current.height;
        // Over once a frame has gone by without a scroll: the next would have come before it.
        if (settling !== null) cancelAnimationFrame(settling);
        settling = null;
        if (flying.current && typeof requestAnimationFrame === "function") {
          settling = requestAnimationFrame(() => {
            settling = requestAnimationFrame(() => {
              settling = null;
              flying.current = false;
            });
          });
        }
      }
      column.current.top = top;
      const target = smoothTarget.current;
      if (target !== null && Math.abs(column.current.top - target) <= ARRIVED_PX) smoothTarget.current = null;
      refresh(!placing.current);
    };
    const onScrollEnd = () => {
      smoothTarget.current = null;
      flying.current = false;
    };
    const release = () => hold(null);
    // On the column itself, not on a card: its scroll bar.
    const onPointer = (event: PointerEvent) => {
      if (event.target === scrollElement) release();
    };
    const onKey = (event: KeyboardEvent) => {
      if (SCROLLING_KEYS.has(event.key)) release();
    };
    const options = { passive: true, capture: true };
    scrollElement.addEventListener("scroll", onScroll, { passive: true });
    scrollElement.addEventListener("scrollend", onScrollEnd, { passive: true });
    scrollElement.addEventListener("wheel", release, options);
    scrollElement.addEventListener("touchstart", release, options);
    scrollElement.addEventListener("pointerdown", onPointer, options);
    scrollElement.addEventListener("keydown", onKey, options);
    return () => {
      if (settling !== null) cancelAnimationFrame(settling);
      watcher?.unobserve(scrollElement);
      scrollElement.removeEventListener("scroll", onScroll);
      scrollElement.removeEventListener("scrollend", onScrollEnd);
      scrollElement.removeEventListener("wheel", release, options);
      scrollElement.removeEventListener("touchstart", release, options);
      scrollElement.removeEventListener("pointerdown", onPointer, options);
      scrollElement.removeEventListener("keydown", onKey, options);
    };
  }, [scrollElement, hold, refresh, slotObserver]);
  // Another list has other cards at the held place.
  useLayoutEffect(() => () => hold(null), [messages, hold]);
  // Scrolled away from the held card by other means (a link, a script), the column is no longer
  // the user's view of it.
  const count = heights ? heights.count : 0;
  const first = range.first;
  const last = Math.min(range.last, count - 1);
  useLayoutEffect(() => {
    const held = anchor.current;
    if (held === null) return;
    const shown = first <= held && held <= last;
    if (shown) anchorReached.current = true;
    else if (anchorReached.current) hold(null);
  });

  /** Brings the slot to the middle of the column: at once from afar, smoothly from near. */
  const jump = useCallback(
    (index: number, sync: boolean) => {
      hold(index);
      const { heights: list, scrollElement: element } = live.current;
      if (!list || !element || index >= list.count) {
        pendingJump.current = index;
        return;
      }
      pendingJump.current = null;
      awaitingJump.current = false;
      const at = column.current;
      const end = Math.max(0, element.scrollHeight - at.height);
      const centred = at.margin + list.start(index) + list.size(index) / 2 - at.height / 2;
      const target = Math.round(Math.min(end, Math.max(0, centred)));
      if (Math.abs(target - at.top) > SMOOTH_JUMP_VIEWS * at.height) {
        smoothTarget.current = null;
        flying.current = false;
        at.top = target;
        ownTop.current = target;
        scrollColumn(element, target, "instant");
        refresh(sync);
      } else {
        smoothTarget.current = target;
        flying.current = false;
        scrollColumn(element, target, "smooth");
      }
    },
    [hold, refresh],
  );
  useEffect(() => {
    if (scrollElement && heights && pendingJump.current !== null) jump(pendingJump.current, false);
  }, [scrollElement, heights, jump]);

  useImperativeHandle(
    ref,
    () => ({
      bringIntoView(messageId: string) {
        const index = indexOf(messages, messageId);
        if (index < 0) {
          drawWithoutJump();
          return false;
        }
        jump(index, true);
        return true;
      },
    }),
    [messages, indexOf, jump, drawWithoutJump],
  );

  const slots: ReactNode[] = [];
  if (heights) {
    for (let index = first; index <= last; index += 1) {
      const message = messages[index];
      slots.push(
        <div
          key={keyOf(message)}
          data-index={index}
          className={index < count - 1 ? "message-slot continues" : "message-slot"}
          style={{ transform: `translateY(${heights.start(index)}px)` }}
        >
          <SlotDrawing.Provider value={drawerOf(index)}>
            <SlotCard message={message} renderCard={renderCard} />
          </SlotDrawing.Provider>
        </div>,
      );
    }
  }
  return (
    <div ref={windowRef} className="message-window" style={{ height: `${heights ? heights.total() : 0}px` }}>
      {slots}
    </div>
  );
});
