// A message's text in the reading pane. A text of any length opens without holding the page: it is
// rendered in units (see messageText), each when the page's render turns give it room, and a long
// text shows only its first part until its message is expanded. Shown whole, only the units near
// the visible area are in the page (see unitWindow); the others hold their room, empty.
import {
  createContext,
  memo,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import { MarkdownView, markdownIdPrefix } from "./MarkdownView";
import {
  MARKDOWN_UNIT,
  MESSAGE_FIRST_PART,
  plainPieces,
  TextCut,
  unitLength,
  WINDOW_UNIT,
  type TextUnit,
} from "./messageText";
import { renderBand, UnitLayout, type UnitAnchor } from "./unitWindow";
import { scrollParent } from "./WindowedMessages";
import { useRenderTurn } from "../shared/renderTurns";

/** Plain text costs a small share of what Markdown costs per code unit. */
const PLAIN_WEIGHT_DIVISOR = 8;
/**
 * Markdown is parsed by markdown-it and built into elements in about a quarter of the time the
 * frame's budget was measured with, so a frame takes four units of it: a long answer then needs a
 * quarter of the frames, which a loaded machine gives slowly.
 */
export const MARKDOWN_WEIGHT_DIVISOR = 4;

/** Rough height of rendered text per code unit, for the room a unit holds before it is laid out. */
const ESTIMATED_PX_PER_UNIT = 0.25;

function estimatedHeight(length: number): number {
  return Math.ceil(length * ESTIMATED_PX_PER_UNIT);
}

/**
 * Called by a unit's parts once their turn has come and they are in the page, so that the window
 * holding the unit measures it then: a turn is given in a later frame, outside the window's renders.
 */
const UnitRendered = createContext<(() => void) | null>(null);

function useReportRendered(turn: boolean) {
  const rendered = useContext(UnitRendered);
  useLayoutEffect(() => {
    if (turn) rendered?.();
  }, [turn, rendered]);
}

/**
 * Markdown once its turn has come; until then an empty block of about its height (`pendingHeight`
 * when its window knows better). Placing the waiting text itself would lay out every waiting unit
 * at once, megabytes for a long answer.
 */
const DeferredMarkdown = memo(function DeferredMarkdown({
  text,
  idPrefix,
  pendingHeight,
}: {
  text: string;
  idPrefix: string;
  pendingHeight?: number;
}) {
  const turn = useRenderTurn(Math.ceil(text.length / MARKDOWN_WEIGHT_DIVISOR));
  useReportRendered(turn);
  if (!turn) {
    const height = pendingHeight ?? estimatedHeight(text.length);
    return <div className="markdown-content markdown-pending" style={{ minHeight: `${height}px` }} />;
  }
  return <MarkdownView text={text} idPrefix={idPrefix} />;
});

/** One piece of plain text, placed once its turn has come. */
const Piece = memo(function Piece({ text, element }: { text: string; element: "pre" | "p" }) {
  const turn = useRenderTurn(Math.ceil(text.length / PLAIN_WEIGHT_DIVISOR));
  useReportRendered(turn);
  if (!turn) return null;
  return element === "pre" ? <pre>{text}</pre> : <p>{text}</p>;
});

/** The pieces of a code or plain unit, at most `limit` code units of them (at least one piece). */
function piecesWithin(pieces: readonly string[], limit: number): readonly string[] {
  if (limit === Infinity) return pieces;
  let count = 0;
  let length = 0;
  while (count < pieces.length && (count === 0 || length + pieces[count].length <= limit)) {
    length += pieces[count].length;
    count += 1;
  }
  return pieces.slice(0, count);
}

/**
 * A unit of the text. Memoised: the text grows by units, and a unit already placed is not rendered
 * again when the next ones arrive.
 */
const UnitView = memo(function UnitView({
  unit,
  shownLength,
  idPrefix,
  pendingHeight,
}: {
  unit: TextUnit;
  shownLength: number;
  idPrefix: string;
  pendingHeight?: number;
}) {
  if (unit.kind === "markdown") return <DeferredMarkdown text={unit.text} idPrefix={idPrefix} pendingHeight={pendingHeight} />;
  const pieces = piecesWithin(unit.pieces, shownLength);
  if (unit.kind === "code") {
    return (
      <div className="markdown-content">
        <div className={unit.language ? `message-code language-${unit.language}` : "message-code"}>
          {pieces.map((piece, index) => (
            <Piece key={index} text={piece} element="pre" />
          ))}
        </div>
      </div>
    );
  }
  return (
    <div className="markdown-content message-plain">
      {pieces.map((piece, index) => (
        <Piece key={index} text={piece} element="p" />
      ))}
    </div>
  );
});

/**
 * Quoted content: plain text in a block quotation, a long one in pieces, cut to its first part
 * until its message is expanded, like the message's own text.
 */
export function QuotedText({ text, expanded }: { text: string; expanded: boolean }) {
  const pieces = useMemo(() => plainPieces(text), [text]);
  const [wasExpanded, setWasExpanded] = useState(expanded);
  useEffect(() => {
    if (expanded) setWasExpanded(true);
  }, [expanded]);
  if (text.length <= MARKDOWN_UNIT) return <blockquote>{text}</blockquote>;
  const shown = piecesWithin(pieces, expanded || wasExpanded ? Infinity : MESSAGE_FIRST_PART);
  return (
    <blockquote className="message-plain">
      {shown.map((piece, index) => (
        <Piece key={index} text={piece} element="p" />
      ))}
    </blockquote>
  );
}

export interface MessageTextProps {
  text: string;
  /** Names the part within the page, for the ids its Markdown defines. */
  scope: string;
  /** Whether the message is shown in full; once it was, the text stays shown whole. */
  expanded: boolean;
}

/** The id prefix of a unit: the first keeps the prefix a whole text had, so its footnote links stay. */
function unitIdPrefix(scope: string, index: number): string {
  return markdownIdPrefix(index === 0 ? scope : `${scope}-${index}`);
}

/** Whether the column is the page's own scrolling. */
function isPage(column: HTMLElement): boolean {
  return column === document.scrollingElement || column === document.documentElement;
}

/**
 * Scrolls the column to `top` at once: the viewer's column scrolls smoothly when asked to, which
 * would animate a correction the user must not see.
 */
function scrollAtOnce(column: HTMLElement, top: number) {
  if (typeof column.scrollTo === "function") column.scrollTo({ top, behavior: "instant" });
  else column.scrollTop = top;
}

/** Where the scrolling column's visible area lies, in pixels from the top of `element`. */
function viewOver(element: HTMLElement, column: HTMLElement): { top: number; height: number } {
  const page = isPage(column);
  const columnTop = page ? 0 : column.getBoundingClientRect().top + column.clientTop;
  const height = page ? window.innerHeight : column.clientHeight;
  return { top: columnTop - element.getBoundingClientRect().top, height };
}

/**
 * The units of a text shown whole, only those near the visible area rendered. A unit rendered for
 * the first time is measured, and the units never rendered are estimated from those measured; when
 * a unit above the view's top edge changes its height, the column is scrolled by as much, so what
 * the user reads holds still.
 */
function WindowedUnits({ units, scope }: { units: readonly TextUnit[]; scope: string }) {
  const layout = useMemo(() => new UnitLayout(units.map(unitLength)), [units]);
  const box = useRef<HTMLDivElement>(null);
  const column = useRef<HTMLElement | null>(null);
  /** The unit at the view's top edge when the view last moved, and where it stood. */
  const anchor = useRef<UnitAnchor | null>(null);
  /** The column's scroll offset when the anchor was taken. */
  const anchoredAt = useRef<number | null>(null);
  const [range, setRange] = useState<readonly [number, number]>([0, 0]);
  /** The range in the page, for the room the spaces around it are given between renders. */
  const shown = useRef(range);
  shown.current = range;
  const spaceAbove = useRef<HTMLDivElement>(null);
  const spaceBelow = useRef<HTMLDivElement>(null);
  /** The room of the units before and after `range`, which are not in the page. */
  const spacesAround = useCallback(
    ([from, to]: readonly [number, number]): [number, number] => {
      if (from > to) return [layout.total(), 0];
      return [layout.top(from), layout.total() - layout.top(to + 1)];
    },
    [layout],
  );
  /** Gives the spaces their room now, as the units' measured heights have changed it. */
  const placeSpaces = useCallback(
    (around: readonly [number, number]) => {
      const [above, below] = spacesAround(around);
      if (spaceAbove.current) spaceAbove.current.style.height = `${above}px`;
      if (spaceBelow.current) spaceBelow.current.style.height = `${below}px`;
    },
    [spacesAround],
  );

  /** Takes the units in and near the view from where the column now stands. */
  const follow = useCallback(() => {
    const element = box.current;
    if (!element || !column.current) return;
    const view = viewOver(element, column.current);
    anchor.current = layout.anchorAt(view.top);
    anchoredAt.current = column.current.scrollTop;
    const next = layout.unitsWithin(...renderBand(view.top, view.height));
    setRange((current) => (current[0] === next[0] && current[1] === next[1] ? current : next));
  }, [layout]);

  /**
   * Measures the rendered units; where a height changed, the empty blocks take their new room and
   * the unit that was at the view's top edge is put back where it stood.
   */
  const measure = useCallback(() => {
    const element = box.current;
    const scroller = column.current;
    if (!element || !scroller) return;
    // Scrolled since the anchor was taken, and the scroll's event still to come (a browser may
    // send it frames later): the place to hold is where the view stands now, by the heights the
    // units held until this measure.
    if (scroller.scrollTop !== anchoredAt.current) {
      anchor.current = layout.anchorAt(viewOver(element, scroller).top);
      anchoredAt.current = scroller.scrollTop;
    }
    let changed = false;
    for (const slot of element.querySelectorAll<HTMLElement>(":scope > .message-unit-slot")) {
      // A unit whose Markdown still waits for its turn holds an estimate only.
      if (slot.querySelector(".markdown-pending")) continue;
      changed = layout.measure(Number(slot.dataset.unit), slot.offsetHeight) || changed;
    }
    if (!changed) return;
    placeSpaces(shown.current);
    const held = anchor.current;
    if (held) {
      const drift = layout.top(held.index) - viewOver(element, scroller).top - held.offset;
      if (Math.abs(drift) >= 1) scrollAtOnce(scroller, scroller.scrollTop + drift);
    }
    follow();
  }, [layout, follow, placeSpaces]);

  useLayoutEffect(() => {
    if (!box.current) return;
    column.current = scrollParent(box.current) ?? document.documentElement;
    follow();
  }, [follow]);
  // Every commit may have rendered a unit (or let one go, whose measured room a space now holds).
  useLayoutEffect(() => measure());

  // A unit's height changes with the column's width, fonts, or a piece laid out late; the column's
  // own size (a viewer shown again) changes which units are near its view.
  const latestMeasure = useRef(measure);
  latestMeasure.current = measure;
  const sizes = useRef<ResizeObserver | null | undefined>(undefined);
  const observeSizes = useCallback((element: HTMLElement | null) => {
    if (!element) return;
    if (sizes.current === undefined) {
      sizes.current = typeof ResizeObserver === "function" ? new ResizeObserver(() => latestMeasure.current()) : null;
    }
    sizes.current?.observe(element);
    return () => {
      sizes.current?.unobserve(element);
    };
  }, []);
  useEffect(() => () => sizes.current?.disconnect(), []);

  useEffect(() => {
    const scroller = column.current;
    if (!scroller) return;
    const target = isPage(scroller) ? window : scroller;
    target.addEventListener("scroll", follow, { passive: true });
    window.addEventListener("resize", follow);
    const unobserve = observeSizes(scroller);
    return () => {
      target.removeEventListener("scroll", follow);
      window.removeEventListener("resize", follow);
      unobserve?.();
    };
  }, [follow, observeSizes]);

  const [first, last] = range;
  const slots: ReactNode[] = [];
  for (let index = first; index <= last; index += 1) {
    slots.push(
      <div key={index} ref={observeSizes} className="message-unit-slot" data-unit={index}>
        <UnitView unit={units[index]} shownLength={Infinity} idPrefix={unitIdPrefix(scope, index)} pendingHeight={layout.height(index)} />
      </div>,
    );
  }
  const spaces = spacesAround(range);
  return (
    <UnitRendered.Provider value={measure}>
      <div ref={box} className="message-units" data-units={units.length}>
        <div ref={spaceAbove} className="message-unit-space" style={{ height: `${spaces[0]}px` }} />
        {slots}
        <div ref={spaceBelow} className="message-unit-space" style={{ height: `${spaces[1]}px` }} />
      </div>
    </UnitRendered.Provider>
  );
}

export function MessageText({ text, scope, expanded }: MessageTextProps) {
  const [wasExpanded, setWasExpanded] = useState(expanded);
  useEffect(() => {
    if (expanded) setWasExpanded(true);
  }, [expanded]);
  const whole = expanded || wasExpanded;
  const cut = useMemo(() => new TextCut(text), [text]);
  const units = useMemo(() => cut.units(), [cut]);
  const windowUnits = useMemo(() => (whole && units.length > 1 ? cut.units(WINDOW_UNIT) : null), [whole, units, cut]);
  if (windowUnits) return <WindowedUnits units={windowUnits} scope={scope} />;

  const shown: ReactNode[] = [];
  let room = whole ? Infinity : MESSAGE_FIRST_PART;
  for (let index = 0; index < units.length && room > 0; index += 1) {
    const unit = units[index];
    // A Markdown unit is shown whole or not at all: one that runs past the first part waits for
    // the message to be expanded.
    if (index > 0 && unit.kind === "markdown" && unitLength(unit) > room) break;
    const view = <UnitView key={index} unit={unit} shownLength={room} idPrefix={unitIdPrefix(scope, index)} />;
    // A unit of a split text is laid out on its own and only near the visible area.
    shown.push(
      units.length > 1 ? (
        <div key={index} className="message-unit" style={{ containIntrinsicBlockSize: `auto ${estimatedHeight(unitLength(unit))}px` }}>
          {view}
        </div>
      ) : (
        view
      ),
    );
    room -= unitLength(unit);
  }
  return <>{shown}</>;
}
