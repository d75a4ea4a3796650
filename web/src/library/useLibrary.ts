// The library's shared state: the page of sessions with its filters, and the lists and counts that
// every reload fetches with it (recent runs, per-product counts, directories, favourites, sidebar
// recents). Only the latest reload applies its answers, and only the latest reports its failure.
import { useCallback, useEffect, useRef, useState } from "react";
import { BackendClient, type SessionListOptions } from "../shared/backend";
import { endOfLocalDay } from "../shared/format";
import { isDesktopShell } from "../shared/shell";
import type {
  Page,
  ProcessingRun,
  SessionSummary,
  SidebarRecentFilters,
  SidebarRecentMode,
  WorkingDirectoryCount,
} from "../shared/types";
import { LIBRARY_PAGE_SIZE } from "./constants";

export interface LibraryInputs {
  desktop: boolean;
  favoritesView: boolean;
  sidebarRecentMode: SidebarRecentMode;
  sidebarRecentLimit: number;
  /** Receives the sidebar recents a reload brought; a skipped request brings none. */
  setSidebarRecents: (recents: SidebarRecentFilters) => void;
  /** Called when a reload finds no favourite left. Must keep its identity across renders. */
  onFavoritesEmpty: () => void;
  /** Shows the failure of the first load and of input-driven reloads. Must keep its identity. */
  onError: (failure: unknown) => void;
}

const emptyPage = (): Page<SessionSummary> => ({ items: [], offset: 0, limit: LIBRARY_PAGE_SIZE, total: 0 });

/** Puts a run in front of the list; `replace` drops an older copy of the same run first. */
export function withRunInFront(runs: ProcessingRun[], run: ProcessingRun, replace: boolean): ProcessingRun[] {
  const rest = replace ? runs.filter((entry) => entry.processing_run_id !== run.processing_run_id) : runs;
  return [run, ...rest];
}

export function useLibrary(inputs: LibraryInputs) {
  const { desktop, favoritesView, sidebarRecentMode, sidebarRecentLimit, setSidebarRecents, onFavoritesEmpty, onError } =
    inputs;
  const [sessions, setSessions] = useState<Page<SessionSummary>>(emptyPage);
  const [productCounts, setProductCounts] = useState<Record<string, number>>({});
  const [directories, setDirectories] = useState<WorkingDirectoryCount[]>([]);
  const [favoriteCount, setFavoriteCount] = useState(0);
  const [runs, setRuns] = useState<ProcessingRun[]>([]);
  const [selectedSources, setSelectedSources] = useState<string[]>([]);
  const [selectedDirectories, setSelectedDirectories] = useState<string[]>([]);
  const [timeTo, setTimeTo] = useState("");
  const librarySequence = useRef(0);

  const reloadLibrary = useCallback(
    async (offset = 0): Promise<void> => {
      if (!isDesktopShell()) return;
      const sequence = ++librarySequence.current;
      const isCurrent = () => sequence === librarySequence.current;
      const options: SessionListOptions = {};
      if (selectedSources.length > 0) options.sourceProductIds = selectedSources;
      if (selectedDirectories.length > 0) options.workingDirectories = selectedDirectories;
      const until = endOfLocalDay(timeTo);
      if (until !== undefined) options.updatedUntil = until;
      if (favoritesView) options.favoriteOnly = true;
      let answers;
      try {
        answers = await Promise.all([
          BackendClient.listSessions(offset, LIBRARY_PAGE_SIZE, options),
          BackendClient.listRecentRuns(),
          BackendClient.countSessionsByProduct(),
          BackendClient.listWorkingDirectories(),
          BackendClient.countFavoriteSessions(),
          sidebarRecentMode === "none"
            ? Promise.resolve(null)
            : BackendClient.listSidebarRecentFilters(sidebarRecentLimit),
        ]);
      } catch (failure) {
        // A reload that a newer one has replaced has nothing left to say, not even its failure.
        if (!isCurrent()) return;
        throw failure;
      }
      if (!isCurrent()) return;
      const [page, recentRuns, counts, directoryCounts, favorites, recents] = answers;
      setSessions(page);
      setRuns(recentRuns);
      setProductCounts(counts);
      setDirectories(directoryCounts);
      setFavoriteCount(favorites);
      if (recents) setSidebarRecents(recents);
      if (favorites === 0) onFavoritesEmpty();
    },
    [
      selectedSources,
      selectedDirectories,
      timeTo,
      favoritesView,
      sidebarRecentMode,
      sidebarRecentLimit,
      setSidebarRecents,
      onFavoritesEmpty,
    ],
  );

  // Any change of the library's inputs reloads the first page; changes within one turn fold into
  // one reload. This also performs the first load.
  useEffect(() => {
    const timer = setTimeout(() => {
      reloadLibrary(0).catch(onError);
    }, 0);
    return () => clearTimeout(timer);
  }, [desktop, reloadLibrary, onError]);

  /** Reads the recent runs alone, for when the run being followed has gone. */
  const refreshRuns = useCallback(async (): Promise<void> => {
    if (!isDesktopShell()) return;
    setRuns(await BackendClient.listRecentRuns());
  }, []);

  const putRunInFront = useCallback((run: ProcessingRun, replace: boolean) => {
    setRuns((current) => withRunInFront(current, run, replace));
  }, []);

  /** The optimistic part of a favourite change: the row, the total in the favourites view, the count. */
  const showFavoriteChange = useCallback((sessionId: string, isFavorite: boolean, inFavorites: boolean) => {
    setSessions((page) => {
      if (inFavorites && !isFavorite) {
        // The total counts every favourite, also one listed on another page.
        const items = page.items.filter((item) => item.session_id !== sessionId);
        return { ...page, items, total: Math.max(0, page.total - 1) };
      }
      return {
        ...page,
        items: page.items.map((item) => (item.session_id === sessionId ? { ...item, is_favorite: isFavorite } : item)),
      };
    });
    setFavoriteCount((count) => (isFavorite ? count + 1 : Math.max(0, count - 1)));
  }, []);

  const clearFilters = useCallback(() => {
    setSelectedSources([]);
    setSelectedDirectories([]);
    setTimeTo("");
  }, []);

  return {
    sessions,
    productCounts,
    directories,
    favoriteCount,
    runs,
    selectedSources,
    selectedDirectories,
    timeTo,
    setSelectedSources,
    setSelectedDirectories,
    setTimeTo,
    clearFilters,
    reloadLibrary,
    refreshRuns,
    putRunInFront,
    showFavoriteChange,
  };
}

export type LibraryState = ReturnType<typeof useLibrary>;
