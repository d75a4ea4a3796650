// A paragraph with every search term marked. Terms are matched literally and case-insensitively;
// at one position the first term in the typed order wins.
import { Fragment, useMemo } from "react";
import { searchTerms } from "./searchQuery";

const patternCharacters = /[.*+?^${}()|[\]\\]/g;

export function highlightPieces(text: string, query: string): { text: string; marked: boolean }[] {
  const terms = searchTerms(query);
  if (terms.length === 0) return [{ text, marked: false }];
  const pattern = new RegExp(`(${terms.map((term) => term.replace(patternCharacters, "\\$&")).join("|")})`, "gi");
  const lowered = new Set(terms.map((term) => term.toLocaleLowerCase()));
  return text
    .split(pattern)
    .filter((piece) => piece !== "")
    .map((piece) => ({ text: piece, marked: lowered.has(piece.toLocaleLowerCase()) }));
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
