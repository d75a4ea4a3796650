// A message's text in the reading pane. A text of any length opens without holding the page: it is
// rendered in units (see messageText), each when the page's render turns give it room, and a long
// text shows only its first part until its message is expanded, after which the rest follows
// unit by unit. Once shown, the whole text stays in the page.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useState, type ReactNode } from "react";
import { MarkdownView, markdownIdPrefix } from "./MarkdownView";
import {
  MARKDOWN_UNIT,
  MESSAGE_FIRST_PART,
  plainPieces,
  splitMessageText,
  unitLength,
  type TextUnit,
} from "./messageText";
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
 * Markdown once its turn has come; until then an empty block of about its height. Placing the
 * waiting text itself would lay out every waiting unit at once, megabytes for a long answer.
 */
const DeferredMarkdown = memo(function DeferredMarkdown({ text, idPrefix }: { text: string; idPrefix: string }) {
  const turn = useRenderTurn(Math.ceil(text.length / MARKDOWN_WEIGHT_DIVISOR));
  if (!turn) {
    return <div className="markdown-content markdown-pending" style={{ minHeight: `${estimatedHeight(text.length)}px` }} />;
  }
  return <MarkdownView text={text} idPrefix={idPrefix} />;
});

/** One piece of plain text, placed once its turn has come. */
const Piece = memo(function Piece({ text, element }: { text: string; element: "pre" | "p" }) {
  const turn = useRenderTurn(Math.ceil(text.length / PLAIN_WEIGHT_DIVISOR));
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
const UnitView = memo(function UnitView({ unit, shownLength, idPrefix }: { unit: TextUnit; shownLength: number; idPrefix: string }) {
  if (unit.kind === "markdown") return <DeferredMarkdown text={unit.text} idPrefix={idPrefix} />;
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
 * The room the units not yet placed will take, empty. When its turn comes, after every unit placed
 * before it has had its own, it asks for the next units: placing all of a long text's units at once
 * would cost the pass that expands it in proportion to the text's length.
 */
function PendingUnits({ length, onTurn }: { length: number; onTurn: () => void }) {
  const turn = useRenderTurn(0);
  // Before the turn's render is done, so the next units ask for their turns in the same frame.
  useLayoutEffect(() => {
    if (turn) onTurn();
  }, [turn, onTurn]);
  return <div className="markdown-content markdown-pending" style={{ minHeight: `${estimatedHeight(length)}px` }} />;
}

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
  /** Whether the message is shown in full; once it was, the whole text stays rendered. */
  expanded: boolean;
}

/** Units of a text placed at once; the next ones follow as the render turns reach them. */
export const UNITS_PER_STEP = 4;

export function MessageText({ text, scope, expanded }: MessageTextProps) {
  const units = useMemo(() => splitMessageText(text), [text]);
  const [wasExpanded, setWasExpanded] = useState(expanded);
  const [placed, setPlaced] = useState(UNITS_PER_STEP);
  useEffect(() => {
    if (expanded) setWasExpanded(true);
  }, [expanded]);
  const placeMore = useCallback(() => setPlaced((count) => count + UNITS_PER_STEP), []);
  const whole = expanded || wasExpanded;

  const shown: ReactNode[] = [];
  let room = whole ? Infinity : MESSAGE_FIRST_PART;
  let index = 0;
  for (; index < units.length && index < placed && room > 0; index += 1) {
    const unit = units[index];
    // A Markdown unit is shown whole or not at all: one that runs past the first part waits for
    // the message to be expanded.
    if (index > 0 && unit.kind === "markdown" && unitLength(unit) > room) break;
    // The first unit keeps the prefix a whole text had, so its footnote links stay as they were.
    const idPrefix = markdownIdPrefix(index === 0 ? scope : `${scope}-${index}`);
    const view = <UnitView key={index} unit={unit} shownLength={room} idPrefix={idPrefix} />;
    // A unit of a split text is laid out on its own and only near the visible area, so a unit
    // that renders later does not lay the whole message out again.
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
  if (whole && index < units.length) {
    let rest = 0;
    for (let later = index; later < units.length; later += 1) rest += unitLength(units[later]);
    shown.push(<PendingUnits key={`pending-${placed}`} length={rest} onTurn={placeMore} />);
  }
  return <>{shown}</>;
}
