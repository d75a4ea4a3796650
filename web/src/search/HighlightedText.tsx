// A paragraph with every search term marked, and the part of a hit's text a card shows. Terms are
// matched literally and without regard to case in any script (Unicode case folding, as the index
// folds: É and é, Σ, σ and ς, the Kelvin sign and k); at one position the first term in the typed
// order wins.
import { Fragment, useMemo } from "react";
import { searchTerms } from "./searchQuery";

const patternCharacters = /[.*+?^${}()|[\]\\]/g;

/** One pattern matching any of the terms literally, folding case; null without a term. */
function termPattern(terms: readonly string[]): RegExp | null {
  if (terms.length === 0) return null;
  return new RegExp(`(${terms.map((term) => term.replace(patternCharacters, "\\$&")).join("|")})`, "giu");
}

/** A match this near the start is shown with the text from its beginning. */
const EXCERPT_NEAR_START = 40;
/** Text kept before a match further down, so it reads in context on the card's first lines. */
const EXCERPT_LEAD = 30;
/** How far back from the cut a word boundary is looked for. */
const EXCERPT_WORD_REACH = 15;
const ELLIPSIS = "…";

/**
 * The text a hit card shows: the card has room for its first few lines only, so when the first
 * match lies further down, the text from a little before it, after an ellipsis.
 */
export function matchExcerpt(text: string, query: string): string {
  const pattern = termPattern(searchTerms(query));
  if (!pattern) return text;
  const match = pattern.exec(text);
  if (!match || match.index <= EXCERPT_NEAR_START) return text;
  let start = match.index - EXCERPT_LEAD;
  const space = text.slice(Math.max(0, start - EXCERPT_WORD_REACH), start).search(/\s\S*$/u);
  if (space >= 0) start = Math.max(0, start - EXCERPT_WORD_REACH) + space + 1;
  else if (isLowSurrogate(text.charCodeAt(start))) start -= 1;
  return ELLIPSIS + text.slice(start).trimStart();
}

function isLowSurrogate(unit: number): boolean {
  return unit >= 0xdc00 && unit <= 0xdfff;
}

export function highlightPieces(text: string, query: string): { text: string; marked: boolean }[] {
  const pattern = termPattern(searchTerms(query));
  if (!pattern) return [{ text, marked: false }];
  // Split by a pattern with one group, the matches are the pieces at odd places.
  return text
    .split(pattern)
    .map((piece, index) => ({ text: piece, marked: index % 2 === 1 }))
    .filter((piece) => piece.text !== "");
}

export function HighlightedText({ text, query, className }: { text: string; query: string; className?: string }) {
  const pieces = useMemo(() => highlightPieces(text, query), [text, query]);
  return (
    <p className={className}>
      {pieces.map((piece, index) =>
        piece.marked ? (
          <mark key={`${piece.text}-${index}`}>{piece.text}</mark>
        ) : (
          <Fragment key={index}>{piece.text}</Fragment>
        ),
      )}
    </p>
  );
}
