// The message list of a long session: only the cards near the visible area are in the page, each
// measured once laid out, so a session of thousands of messages opens, scrolls and closes without
// building every card. The scrolling element is the viewer's column, shared with the header above.
import {
  forwardRef,
  memo,
  useCallback,
  useEffect,
  useImperativeHandle,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import { elementScroll, useVirtualizer, type Virtualizer } from "@tanstack/react-virtual";
import type { Message } from "../shared/types";
import { layoutTop } from "../shared/layoutTop";

/** Rough height of a card before it is measured: a short message with its meta line. */
const ESTIMATED_CARD_HEIGHT = 150;
/** Cards kept in the page beyond each edge of the visible area. */
const OVERSCAN = 6;
/** Keys that scroll the column: pressed, the user takes the scrolling back from a jump. */
const SCROLLING_KEYS = new Set(["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "]);

export interface WindowedMessagesHandle {
  /** Scrolls the message into view, centred; false when it is not in the list. */
  bringIntoView(messageId: string): boolean;
}

export interface WindowedMessagesProps {
  messages: readonly Message[];
  renderCard: (message: Message) => ReactNode;
  /** A key unique in the list, for its slot and its measured height; the message id by default. */
  keyOf?: (message: Message) => string | number;
}

const byId = (message: Message) => message.message_id;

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

/**
 * Scrolls as asked, and at once where no smooth scroll is asked for: the column's own smooth
 * scrolling would otherwise animate the corrections made as cards above are measured.
 */
function scrollColumn(
  offset: number,
  options: { adjustments?: number; behavior?: ScrollBehavior },
  instance: Virtualizer<HTMLElement, Element>,
) {
  elementScroll(offset, { ...options, behavior: options.behavior === "smooth" ? "smooth" : "instant" }, instance);
}

export const WindowedMessages = forwardRef<WindowedMessagesHandle, WindowedMessagesProps>(function WindowedMessages(
  { messages, renderCard, keyOf = byId },
  ref,
) {
  const windowRef = useRef<HTMLDivElement>(null);
  const [scrollElement, setScrollElement] = useState<HTMLElement | null>(null);
  const [scrollMargin, setScrollMargin] = useState(0);
  // The list is made in steps, each a task of its own after a paint, so that none is long for a
  // session of tens of thousands of messages: the header shows first, then the slots are
  // counted and placed, then the cards near the top are drawn and measured.
  const [counted, setCounted] = useState(false);
  useEffect(() => setCounted(true), []);
  useEffect(() => {
    if (counted && windowRef.current) setScrollElement(scrollParent(windowRef.current));
  }, [counted]);

  // The list starts below the header, whose height can change (an error box, a wrapped title).
  useLayoutEffect(() => {
    const list = windowRef.current;
    if (!list || !scrollElement) return;
    const margin = layoutTop(list) - layoutTop(scrollElement) - scrollElement.clientTop;
    if (Math.abs(margin - scrollMargin) >= 1) setScrollMargin(Math.round(margin));
  });

  // Made once per list: the virtualizer looks up every key whenever a card's height changes.
  const keys = useMemo(() => messages.map(keyOf), [messages, keyOf]);
  const itemKey = useCallback((index: number) => keys[index], [keys]);
  const virtualizer = useVirtualizer<HTMLElement, Element>({
    count: counted ? messages.length : 0,
    getScrollElement: () => scrollElement,
    estimateSize: () => ESTIMATED_CARD_HEIGHT,
    overscan: OVERSCAN,
    scrollMargin,
    getItemKey: itemKey,
    scrollToFn: scrollColumn,
  });

  // The card a jump brought into view holds still until the user scrolls: the cards around it
  // arrive and are measured after it, and each one above it that grows or shrinks moves the
  // column by as much, where by default only cards wholly above the visible area would.
  const anchor = useRef<number | null>(null);
  /** Whether the held card has been in the page since the jump. */
  const anchorReached = useRef(false);
  /** A jump asked for before the list is made, made once it is; let go with the hold. */
  const pendingJump = useRef<number | null>(null);
  const hold = useCallback(
    (index: number | null) => {
      anchor.current = index;
      anchorReached.current = false;
      if (index === null) pendingJump.current = null;
      virtualizer.shouldAdjustScrollPositionOnItemSizeChange =
        index === null ? undefined : (item) => anchor.current !== null && item.index < anchor.current;
    },
    [virtualizer],
  );
  useEffect(() => {
    if (!scrollElement) return;
    const release = () => hold(null);
    // On the column itself, not on a card: its scroll bar.
    const onPointer = (event: PointerEvent) => {
      if (event.target === scrollElement) release();
    };
    const onKey = (event: KeyboardEvent) => {
      if (SCROLLING_KEYS.has(event.key)) release();
    };
    const options = { passive: true, capture: true };
    scrollElement.addEventListener("wheel", release, options);
    scrollElement.addEventListener("touchstart", release, options);
    scrollElement.addEventListener("pointerdown", onPointer, options);
    scrollElement.addEventListener("keydown", onKey, options);
    return () => {
      scrollElement.removeEventListener("wheel", release, options);
      scrollElement.removeEventListener("touchstart", release, options);
      scrollElement.removeEventListener("pointerdown", onPointer, options);
      scrollElement.removeEventListener("keydown", onKey, options);
    };
  }, [scrollElement, hold]);
  // Another list has other cards at the held place.
  useLayoutEffect(() => () => hold(null), [messages, hold]);
  // Scrolled away from the held card by other means (a link, a script), the column is no longer
  // the user's view of it.
  const items = virtualizer.getVirtualItems();
  useLayoutEffect(() => {
    const held = anchor.current;
    if (held === null) return;
    const shown = items.length > 0 && items[0].index <= held && held <= items[items.length - 1].index;
    if (shown) anchorReached.current = true;
    else if (anchorReached.current) hold(null);
  });

  const jump = useCallback(
    (index: number) => {
      hold(index);
      if (!scrollElement) {
        pendingJump.current = index;
        return;
      }
      pendingJump.current = null;
      virtualizer.scrollToIndex(index, { align: "center", behavior: "smooth" });
    },
    [hold, scrollElement, virtualizer],
  );
  useEffect(() => {
    if (scrollElement && pendingJump.current !== null) jump(pendingJump.current);
  }, [scrollElement, jump]);

  useImperativeHandle(
    ref,
    () => ({
      bringIntoView(messageId: string) {
        const index = messages.findIndex((message) => message.message_id === messageId);
        if (index < 0) return false;
        jump(index);
        return true;
      },
    }),
    [messages, jump],
  );

  const last = messages.length - 1;
  return (
    <div ref={windowRef} className="message-window" style={{ height: `${virtualizer.getTotalSize()}px` }}>
      {items.map((item) => (
        <div
          key={item.key}
          ref={virtualizer.measureElement}
          data-index={item.index}
          className={item.index < last ? "message-slot continues" : "message-slot"}
          style={{ transform: `translateY(${item.start - scrollMargin}px)` }}
        >
          <SlotCard message={messages[item.index]} renderCard={renderCard} />
        </div>
      ))}
    </div>
  );
});
