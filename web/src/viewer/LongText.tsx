// Preformatted text that may be megabytes long (a tool's output): its first part is shown, and the
// rest on request, a few pieces per turn of the event loop, so the window never stalls on it. The
// text is laid out in small pieces, each skipped by the layout while it is out of sight.
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { i18n } from "../shared/i18n";

/** UTF-16 code units of a long text shown before "Show all". */
export const LONG_TEXT_FIRST_PART = 64 * 1024;
/** Code units per piece: a piece in sight is laid out in a few milliseconds. */
export const LONG_TEXT_PIECE = 8 * 1024;
/** Pieces added per frame of "Show all": 128 KiB, so 10 MB takes some eighty frames. */
const PIECES_PER_STEP = 16;

/**
 * Where the pieces of `text` end: every piece holds at most `size` code units and, where the text
 * has a line break inside that reach, ends after the last one, so pieces are whole lines. A piece
 * never ends between the two halves of a surrogate pair.
 */
export function pieceEnds(text: string, size: number = LONG_TEXT_PIECE): number[] {
  const ends: number[] = [];
  let start = 0;
  while (start < text.length) {
    let end = Math.min(text.length, start + size);
    if (end < text.length) {
      // Looked for within this piece only: a search back past its start would cross the whole
      // text again for every piece of a text without line breaks.
      let lineEnd = end - 1;
      while (lineEnd >= start && text.charCodeAt(lineEnd) !== 0x0a) lineEnd -= 1;
      if (lineEnd >= start) end = lineEnd + 1;
      else if (isHighSurrogate(text.charCodeAt(end - 1)) && end - 1 > start) end -= 1;
    }
    ends.push(end);
    start = end;
  }
  return ends;
}

function isHighSurrogate(unit: number): boolean {
  return unit >= 0xd800 && unit <= 0xdbff;
}

/**
 * Runs `step` once before the next frame, so each frame draws at most one step's pieces; answers
 * the cancel operation.
 */
function beforeNextFrame(step: () => void): () => void {
  if (typeof requestAnimationFrame === "function") {
    const frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }
  const timer = setTimeout(step, 0);
  return () => clearTimeout(timer);
}

const formatCount = (count: number) => count.toLocaleString(i18n.language);

/** How many pieces make up the first part: at least one, and none that passes the first part. */
export function firstPartPieces(ends: readonly number[], firstPart: number = LONG_TEXT_FIRST_PART): number {
  let count = 1;
  while (count < ends.length && ends[count] <= firstPart) count += 1;
  return count;
}

export function LongText({ text }: { text: string }) {
  const { t } = useTranslation();
  const ends = useMemo(() => pieceEnds(text), [text]);
  const [shownPieces, setShownPieces] = useState(() => firstPartPieces(ends));
  const [revealing, setRevealing] = useState(false);

  useEffect(() => {
    if (!revealing) return;
    if (shownPieces >= ends.length) {
      setRevealing(false);
      return;
    }
    return beforeNextFrame(() => setShownPieces((count) => Math.min(ends.length, count + PIECES_PER_STEP)));
  }, [revealing, shownPieces, ends.length]);

  const pieces = [];
  for (let index = 0; index < Math.min(shownPieces, ends.length); index += 1) {
    const start = index === 0 ? 0 : ends[index - 1];
    pieces.push(<pre key={index}>{text.slice(start, ends[index])}</pre>);
  }
  const whole = shownPieces >= ends.length;
  return (
    <>
      <div className="long-text">{pieces}</div>
      {!whole && (
        <div className="long-text-more">
          <span>
            {t("library.longTextShown", {
              shown: formatCount(ends[shownPieces - 1]),
              total: formatCount(text.length),
            })}
          </span>
          <button type="button" className="expand-button" disabled={revealing} onClick={() => setRevealing(true)}>
            {revealing ? t("library.longTextRevealing") : t("library.longTextShowAll")}
          </button>
        </div>
      )}
    </>
  );
}
