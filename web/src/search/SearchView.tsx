// The search view: full-text search over the message index, hits with the terms marked, and the
// hit's session open beside the list. It stays mounted for the whole run (App only hides it), so
// the query, the hits and the open session survive switching views.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Icon } from "../shared/controls/Icon";
import { SplitView } from "../shared/controls/SplitView";
import { ViewerError, ViewerLoading, ViewerPlaceholder } from "../shared/controls/ViewerPlaceholders";
import { BackendClient } from "../shared/backend";
import { sessionNotFound, shownErrorText, shownFailure, type ShownError } from "../shared/errors";
import { saveSessionMarkdown, saveSessionWord } from "../shared/singleExport";
import type { SearchHit, SessionView } from "../shared/types";
import { COPIED_FEEDBACK_MS, EXPORTED_FEEDBACK_MS, useTimedKey } from "../shared/useTimedKey";
import { SessionViewer } from "../viewer/SessionViewer";
import { openSessionView } from "../viewer/sessionMessages";
import { useSessionPresence } from "../viewer/useOpenSession";
import { SearchHitCard, type HitExportScope } from "./SearchHitCard";
import {
  copiesClippedText,
  copyKey,
  emptySearchResults,
  hasMoreSearchResults,
  hasQuestion,
  hitKey,
  isValidQuery,
  SEARCH_DELAY_MS,
  SEARCH_PAGE_SIZE,
  searchExportKey,
  withSearchPage,
  type SearchResults,
} from "./searchQuery";

export interface SearchViewProps {
  active: boolean;
  desktop: boolean;
  sessionCount: number;
  /** Counts the scans that have finished; each new value checks that the open session still exists. */
  scanGeneration: number;
  favoriteUpdates: ReadonlySet<string>;
  displayFields: string[];
  onDisplayFieldsChange: (fields: string[]) => void;
  onToggleFavorite: (sessionId: string, isFavorite: boolean) => Promise<boolean>;
  onScan: () => void;
}

/**
 * Writes the text to the clipboard. A text still to be read is handed over as a promise where the
 * page can do so, since a write that waits for it would no longer count as the user's click.
 */
async function writeClipboard(text: string | Promise<string>): Promise<void> {
  if (typeof navigator === "undefined" || !navigator.clipboard) {
    if (typeof text !== "string") text.catch(() => undefined);
    throw new Error("no clipboard");
  }
  if (typeof text !== "string" && typeof ClipboardItem === "function" && navigator.clipboard.write) {
    const blob = text.then((value) => new Blob([value], { type: "text/plain" }));
    await navigator.clipboard.write([new ClipboardItem({ "text/plain": blob })]);
    return;
  }
  await navigator.clipboard.writeText(await text);
}

export function SearchView({
  active,
  desktop,
  sessionCount,
  scanGeneration,
  favoriteUpdates,
  displayFields,
  onDisplayFieldsChange,
  onToggleFavorite,
  onScan,
}: SearchViewProps) {
  const { t } = useTranslation();
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<SearchResults>(emptySearchResults);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<ShownError | null>(null);
  const [copiedKey, showCopied] = useTimedKey(COPIED_FEEDBACK_MS);
  const [exportingKey, setExportingKey] = useState<string | null>(null);
  const [exportedKey, showExported] = useTimedKey(EXPORTED_FEEDBACK_MS);
  const [selectedHit, setSelectedHit] = useState<SearchHit | null>(null);
  const [sessionView, setSessionView] = useState<SessionView | null>(null);
  const [isFavorite, setIsFavorite] = useState(false);
  const [viewerLoading, setViewerLoading] = useState(false);
  const [openError, setOpenError] = useState<ShownError | null>(null);

  const searchSequence = useRef(0);
  const openSequence = useRef(0);
  const searchTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const input = useRef<HTMLInputElement>(null);

  const trimmed = query.trim();
  const valid = isValidQuery(query);

  useEffect(() => {
    if (active) input.current?.focus();
  }, [active]);

  const cancelSearchTimer = () => {
    if (searchTimer.current !== null) clearTimeout(searchTimer.current);
    searchTimer.current = null;
  };

  useEffect(() => cancelSearchTimer, []);

  const runSearch = useCallback(async (text: string) => {
    const sequence = searchSequence.current;
    const isCurrent = () => sequence === searchSequence.current;
    try {
      const page = await BackendClient.searchSessions(text, 0, SEARCH_PAGE_SIZE);
      if (!isCurrent()) return;
      setResults(withSearchPage(emptySearchResults(), page));
      setError(null);
    } catch (failure) {
      if (isCurrent()) setError(shownFailure(failure));
    } finally {
      if (isCurrent()) setLoading(false);
    }
  }, []);

  /** The viewer column shows why the hit's session cannot be shown, with no actions. */
  const showCannotOpen = (reason: ShownError) => {
    setSessionView(null);
    setOpenError(reason);
  };

  useSessionPresence(sessionView, scanGeneration, () => showCannotOpen(sessionNotFound));

  const changeQuery = (next: string) => {
    searchSequence.current += 1;
    openSequence.current += 1;
    setQuery(next);
    setResults(emptySearchResults());
    setError(null);
    setSelectedHit(null);
    setSessionView(null);
    setOpenError(null);
    setViewerLoading(false);
    const searchable = desktop && isValidQuery(next);
    setLoading(searchable);
    cancelSearchTimer();
    if (searchable) {
      const text = next.trim();
      searchTimer.current = setTimeout(() => {
        searchTimer.current = null;
        void runSearch(text);
      }, SEARCH_DELAY_MS);
    }
  };

  const loadMore = async () => {
    if (trimmed === "" || loading) return;
    const sequence = ++searchSequence.current;
    const isCurrent = () => sequence === searchSequence.current;
    setLoading(true);
    const shown = results;
    try {
      const page = await BackendClient.searchSessions(trimmed, shown.fetched, shown.limit);
      if (!isCurrent()) return;
      setResults(withSearchPage(shown, page));
    } catch (failure) {
      if (isCurrent()) setError(shownFailure(failure));
    } finally {
      if (isCurrent()) setLoading(false);
    }
  };

  const openHit = async (hit: SearchHit) => {
    const sequence = ++openSequence.current;
    const isCurrent = () => sequence === openSequence.current;
    setSelectedHit(hit);
    setViewerLoading(true);
    setOpenError(null);
    setError(null);
    try {
      const [view, favorite] = await Promise.all([
        openSessionView(hit.session_id, hit.message_id),
        desktop ? BackendClient.isSessionFavorite(hit.session_id) : Promise.resolve(false),
      ]);
      if (!isCurrent()) return;
      if (view === null) showCannotOpen(sessionNotFound);
      else setSessionView(view);
      setIsFavorite(favorite);
    } catch (failure) {
      if (isCurrent()) showCannotOpen(shownFailure(failure));
    } finally {
      if (isCurrent()) setViewerLoading(false);
    }
  };

  const toggleFavorite = async () => {
    if (!sessionView) return;
    const previous = isFavorite;
    setIsFavorite(!previous);
    const accepted = await onToggleFavorite(sessionView.session.session_id, !previous);
    if (!accepted) setIsFavorite(previous);
  };

  const copy = async (hit: SearchHit, pair: boolean) => {
    const copiedText = (body: string, question: string | null | undefined) =>
      pair && hasQuestion(hit)
        ? `${t("search.myQuestion")}\n${question}\n\n${t("search.aiAnswer")}\n${body}`
        : body;
    // A hit carries only a window of a long message: the whole text comes from the index, where
    // the hit itself was read, whatever its transcript holds now.
    const text = copiesClippedText(hit, pair)
      ? BackendClient.getSearchHit(hit.session_id, hit.message_id).then((whole) => {
          if (!whole) throw new Error("message not found");
          return copiedText(whole.body, whole.question);
        })
      : copiedText(hit.body, hit.question);
    try {
      await writeClipboard(text);
      showCopied(copyKey(hit, pair));
    } catch {
      setError({ textKey: "search.copyFailed" });
    }
  };

  const exportHit = async (hit: SearchHit, scope: HitExportScope, word: boolean) => {
    const key = searchExportKey(hit, scope, word);
    setExportingKey(key);
    setError(null);
    const request = { sessionId: hit.session_id, messageId: hit.message_id, scope, title: hit.session_title };
    try {
      const document = word ? await saveSessionWord(request) : await saveSessionMarkdown(request);
      if (document) showExported(key);
    } catch (failure) {
      setError(shownFailure(failure));
    } finally {
      setExportingKey(null);
    }
  };

  let guide = null;
  if (trimmed === "" && sessionCount === 0) {
    guide = (
      <div className="search-empty-card">
        <Icon name="library" />
        <h2>{t("search.noIndexTitle")}</h2>
        <p>{t("search.noIndexDescription")}</p>
        <button type="button" className="primary-button" disabled={!desktop} onClick={onScan}>
          {t("library.scanThisComputer")}
        </button>
      </div>
    );
  } else if (trimmed === "") {
    guide = (
      <div className="search-guide-empty">
        <p>{t("search.description")}</p>
      </div>
    );
  } else if (valid && results.items.length === 0 && !loading && error === null) {
    guide = (
      <div className="filtered-empty">
        <h2>{t("search.noResults")}</h2>
      </div>
    );
  }

  const list = (
    <>
      <div className="column-heading">
        <h1>{t("search.title")}</h1>
        <p>
          {valid && results.total > 0 ? t("search.resultCount", { count: results.total }) : t("search.description")}
        </p>
      </div>
      <div className="list-toolbar search-toolbar">
        <div className="search-bar-container">
          <label className="search-input-shell">
            <Icon name="search" />
            <input
              ref={input}
              type="text"
              value={query}
              placeholder={t("search.placeholder")}
              aria-label={t("search.inputLabel")}
              onChange={(event) => changeQuery(event.target.value)}
            />
            {loading && <span className="search-spinner" role="status" aria-label={t("search.searching")} />}
            {query !== "" && !loading && (
              <button type="button" className="search-clear" aria-label={t("search.clear")} onClick={() => changeQuery("")}>
                ×
              </button>
            )}
          </label>
        </div>
        {error !== null && (
          <div className="search-inline-error" role="alert">
            {shownErrorText(error)}
          </div>
        )}
        {trimmed !== "" && !valid && <div className="search-type-more">{t("search.typeOneMore")}</div>}
      </div>
      <div className="session-list" aria-live="polite">
        {guide}
        {results.items.map((hit) => (
          <SearchHitCard
            key={hitKey(hit)}
            hit={hit}
            query={trimmed}
            selected={
              selectedHit !== null &&
              selectedHit.session_id === hit.session_id &&
              selectedHit.message_id === hit.message_id
            }
            desktop={desktop}
            copiedKey={copiedKey}
            exportingKey={exportingKey}
            exportedKey={exportedKey}
            onOpen={() => void openHit(hit)}
            onCopy={(pair) => void copy(hit, pair)}
            onExport={(scope, word) => void exportHit(hit, scope, word)}
          />
        ))}
        {valid && hasMoreSearchResults(results) && (
          <button type="button" className="search-load-more" disabled={loading} onClick={() => void loadMore()}>
            {loading ? t("search.searching") : t("search.loadMore")}
          </button>
        )}
      </div>
    </>
  );

  let viewer;
  if (viewerLoading) viewer = <ViewerLoading />;
  else if (sessionView && selectedHit) {
    viewer = (
      <SessionViewer
        key={sessionView.observation.session_observation_id}
        view={sessionView}
        highlightedMessageId={selectedHit.message_id}
        desktop={desktop}
        isFavorite={isFavorite}
        favoriteUpdating={favoriteUpdates.has(sessionView.session.session_id)}
        onToggleFavorite={() => void toggleFavorite()}
        displayFields={displayFields}
        onDisplayFieldsChange={onDisplayFieldsChange}
      />
    );
  } else if (openError && selectedHit) viewer = <ViewerError error={openError} />;
  else viewer = <ViewerPlaceholder />;

  return (
    <SplitView
      className="search-split-view"
      listLabel={t("search.title")}
      list={list}
      viewerLabel={active ? t("library.viewerLabel") : ""}
      viewer={viewer}
    />
  );
}
