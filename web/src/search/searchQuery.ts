// What the search input means: its terms, whether they form a query worth sending, the keys
// that tie a hit's buttons to their feedback, and how the pages of hits add up.
import type { Page, SearchHit } from "../shared/types";

export const SEARCH_PAGE_SIZE = 40;
/** One request per pause in typing. */
export const SEARCH_DELAY_MS = 120;
/** Shorter terms match too much to be useful (the backend's trigram index needs two). */
const MIN_TERM_CODE_POINTS = 2;

/** JavaScript's \s is exactly the whitespace set of the search rules (Unicode spaces, BOM). */
export function searchTerms(text: string): string[] {
  return text
    .trim()
    .split(/\s+/)
    .filter((term) => term !== "");
}

export function isValidQuery(text: string): boolean {
  const terms = searchTerms(text);
  return terms.length > 0 && terms.every((term) => Array.from(term).length >= MIN_TERM_CODE_POINTS);
}

export const hitKey = (hit: Pick<SearchHit, "session_id" | "message_id">) => `${hit.session_id}:${hit.message_id}`;

export const copyKey = (hit: SearchHit, pair: boolean) => `${hitKey(hit)}:${pair}`;

export function searchExportKey(hit: SearchHit, scope: string, word: boolean): string {
  const key = `${hitKey(hit)}:${scope}`;
  return word ? `${key}:word` : key;
}

/** An assistant hit with a question offers the pair actions. */
export const hasQuestion = (hit: SearchHit) =>
  hit.role === "assistant" && typeof hit.question === "string" && hit.question !== "";

/** The hits shown, and how many rows the backend has handed out so far (the next offset). */
export interface SearchResults {
  items: SearchHit[];
  limit: number;
  total: number;
  fetched: number;
}

export const emptySearchResults = (): SearchResults => ({ items: [], limit: SEARCH_PAGE_SIZE, total: 0, fetched: 0 });

/**
 * The results with one more page after them. The index can change between two pages, so a page
 * may repeat a hit already shown: each message is listed once. A page that brings no rows ends
 * the paging.
 */
export function withSearchPage(results: SearchResults, page: Page<SearchHit>): SearchResults {
  const seen = new Set(results.items.map(hitKey));
  const fresh = page.items.filter((hit) => {
    const key = hitKey(hit);
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  const fetched = results.fetched + page.items.length;
  return {
    items: [...results.items, ...fresh],
    limit: page.limit,
    total: page.items.length === 0 ? fetched : page.total,
    fetched,
  };
}

export const hasMoreSearchResults = (results: SearchResults) => results.fetched < results.total;

/** Whether the answer carried only a window of the text that `pair` copies. */
export const copiesClippedText = (hit: SearchHit, pair: boolean) =>
  hit.body_clipped === true || (pair && hit.question_clipped === true);
