// The root component: it holds every piece of state that more than one view needs, starts the
// start-up scan, polls the active run, and lays out the sidebar, the top bar and the current view.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { BatchExportPage } from "../export/BatchExportPage";
import { ConversationLibrary } from "../library/ConversationLibrary";
import { LIBRARY_PAGE_SIZE } from "../library/constants";
import { isQuickFilterSelected } from "../library/SidebarRecentSection";
import { SearchView } from "../search/SearchView";
import { SettingsPage } from "../settings/SettingsPage";
import { BackendClient, isActiveRun, type SessionListOptions } from "../shared/backend";
import { Icon } from "../shared/controls/Icon";
import { describeError } from "../shared/errors";
import { endOfLocalDay } from "../shared/format";
import { LanguageService } from "../shared/language";
import { PreferencesService, defaultDisplayFields, defaultUiPreferences } from "../shared/preferences";
import { isDesktopShell } from "../shared/shell";
import { ThemeService } from "../shared/theme";
import type {
  DisplayField,
  LanguagePreference,
  Page,
  ProcessingRun,
  SessionSummary,
  SessionView,
  SidebarRecentFilters,
  SidebarRecentMode,
  ThemePreference,
  WorkingDirectoryCount,
} from "../shared/types";
import { ProcessingReceipt } from "../sources/ProcessingReceipt";
import { SourcesPage } from "../sources/SourcesPage";
import { UpdateBadge } from "../updates/UpdateBadge";
import { UpdaterController } from "../updates/UpdaterController";
import { Sidebar } from "./Sidebar";
import type { ViewKey } from "./viewKeys";

export const POLL_INTERVAL_MS = 1200;

const emptyPage = (): Page<SessionSummary> => ({ items: [], offset: 0, limit: LIBRARY_PAGE_SIZE, total: 0 });

interface SidebarPreference {
  mode: SidebarRecentMode;
  limit: number;
}

/** Puts a run in front of the list; `replace` drops an older copy of the same run first. */
function withRunInFront(runs: ProcessingRun[], run: ProcessingRun, replace: boolean): ProcessingRun[] {
  const rest = replace ? runs.filter((entry) => entry.processing_run_id !== run.processing_run_id) : runs;
  return [run, ...rest];
}

export function App({ updater: givenUpdater }: { updater?: UpdaterController } = {}) {
  const { t } = useTranslation();
  const desktop = isDesktopShell();

  const [view, setView] = useState<ViewKey>("library");
  const [sessions, setSessions] = useState<Page<SessionSummary>>(emptyPage);
  const [productCounts, setProductCounts] = useState<Record<string, number>>({});
  const [directories, setDirectories] = useState<WorkingDirectoryCount[]>([]);
  const [favoriteCount, setFavoriteCount] = useState(0);
  const [sidebarRecents, setSidebarRecents] = useState<SidebarRecentFilters | null>(null);
  const [runs, setRuns] = useState<ProcessingRun[]>([]);
  const [activeRun, setActiveRun] = useState<ProcessingRun | null>(null);
  const [selectedSources, setSelectedSources] = useState<string[]>([]);
  const [selectedDirectories, setSelectedDirectories] = useState<string[]>([]);
  const [timeTo, setTimeTo] = useState("");
  const [selected, setSelected] = useState<SessionView | null>(null);
  const [selectedSessionId, setSelectedSessionId] = useState<string | null>(null);
  const [selectedMessageId, setSelectedMessageId] = useState<string | null>(null);
  const [selectedIsFavorite, setSelectedIsFavorite] = useState(false);
  const [viewerLoading, setViewerLoading] = useState(false);
  const [favoriteUpdates, setFavoriteUpdates] = useState<ReadonlySet<string>>(() => new Set());
  const [startupPending, setStartupPending] = useState(desktop);
  const [indexPreparing, setIndexPreparing] = useState(false);
  const [receiptOpen, setReceiptOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [preference, setPreference] = useState<LanguagePreference>(() => LanguageService.preference());
  const [detectedLocale, setDetectedLocale] = useState(() => LanguageService.detectedLocale());
  const [theme, setTheme] = useState<ThemePreference>(() => ThemeService.preference());
  const [displayFields, setDisplayFields] = useState<string[]>(() => [...defaultDisplayFields]);
  const [sidebarRecentMode, setSidebarRecentMode] = useState<SidebarRecentMode>(
    defaultUiPreferences.sidebar_recent_mode,
  );
  const [sidebarRecentLimit, setSidebarRecentLimit] = useState(defaultUiPreferences.sidebar_recent_limit);

  const [updater] = useState(() => givenUpdater ?? new UpdaterController());

  // Kept outside rendering: the sequence counters that drop stale answers, the favourite changes
  // under way, and the preference generations with their last confirmed values.
  const librarySequence = useRef(0);
  const viewerSequence = useRef(0);
  const favoriteInFlight = useRef(new Set<string>());
  const displayFieldsGeneration = useRef(0);
  const confirmedDisplayFields = useRef<string[]>([...defaultDisplayFields]);
  const sidebarModeGeneration = useRef(0);
  const sidebarLimitGeneration = useRef(0);
  const confirmedSidebar = useRef<SidebarPreference>({
    mode: defaultUiPreferences.sidebar_recent_mode,
    limit: defaultUiPreferences.sidebar_recent_limit,
  });
  const sidebarRecentsRef = useRef<SidebarRecentFilters | null>(null);
  sidebarRecentsRef.current = sidebarRecents;
  const sidebarShown = useRef<SidebarPreference>({ mode: sidebarRecentMode, limit: sidebarRecentLimit });
  sidebarShown.current = { mode: sidebarRecentMode, limit: sidebarRecentLimit };

  const favoritesView = view === "favorites";
  const showError = useCallback((failure: unknown) => setError(describeError(failure)), []);

  const reloadLibrary = useCallback(
    async (offset = 0): Promise<void> => {
      if (!isDesktopShell()) return;
      const sequence = ++librarySequence.current;
      const options: SessionListOptions = {};
      if (selectedSources.length > 0) options.sourceProductIds = selectedSources;
      if (selectedDirectories.length > 0) options.workingDirectories = selectedDirectories;
      const until = endOfLocalDay(timeTo);
      if (until !== undefined) options.updatedUntil = until;
      if (favoritesView) options.favoriteOnly = true;
      const [page, recentRuns, counts, directoryCounts, favorites, recents] = await Promise.all([
        BackendClient.listSessions(offset, LIBRARY_PAGE_SIZE, options),
        BackendClient.listRecentRuns(),
        BackendClient.countSessionsByProduct(),
        BackendClient.listWorkingDirectories(),
        BackendClient.countFavoriteSessions(),
        sidebarRecentMode === "none"
          ? Promise.resolve(null)
          : BackendClient.listSidebarRecentFilters(sidebarRecentLimit),
      ]);
      if (sequence !== librarySequence.current) return;
      setSessions(page);
      setRuns(recentRuns);
      setProductCounts(counts);
      setDirectories(directoryCounts);
      setFavoriteCount(favorites);
      if (recents) setSidebarRecents(recents);
      if (favorites === 0) setView((current) => (current === "favorites" ? "library" : current));
    },
    [selectedSources, selectedDirectories, timeTo, favoritesView, sidebarRecentMode, sidebarRecentLimit],
  );

  // Any change of the library's inputs reloads the first page; changes within one turn fold into
  // one reload. This also performs the first load.
  useEffect(() => {
    const timer = setTimeout(() => {
      reloadLibrary(0).catch(showError);
    }, 0);
    return () => clearTimeout(timer);
  }, [desktop, reloadLibrary, showError]);

  // The start-up scan, once, inside the shell only.
  useEffect(() => {
    if (!isDesktopShell()) return;
    let mounted = true;
    BackendClient.startAuthorizedScan()
      .then((startup) => {
        if (!mounted) return;
        setIndexPreparing(startup.index_rebuilt && isActiveRun(startup.run));
        const run = startup.run;
        if (run) {
          setActiveRun(run);
          setRuns((current) => withRunInFront(current, run, true));
        }
      })
      .catch((failure) => {
        if (mounted) showError(failure);
      })
      .finally(() => {
        if (mounted) setStartupPending(false);
      });
    return () => {
      mounted = false;
    };
  }, [showError]);

  // Poll the active run; every answer (a new activeRun) restarts the wait.
  useEffect(() => {
    if (!activeRun || !isActiveRun(activeRun)) return;
    const current = activeRun;
    const timer = setInterval(() => {
      BackendClient.getCoreTask(current.processing_run_id)
        .then((answer) => {
          if (!answer) return;
          const changed = answer.counts.succeeded !== current.counts.succeeded || !isActiveRun(answer);
          setActiveRun(answer);
          if (!isActiveRun(answer)) setIndexPreparing(false);
          if (changed) reloadLibrary(0).catch(showError);
        })
        .catch(showError);
    }, POLL_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [activeRun, reloadLibrary, showError]);

  // The update status subscription starts after the first render.
  useEffect(() => {
    updater.start().catch(showError);
    return () => {
      void updater.dispose();
    };
  }, [updater, showError]);

  // Stored display fields and sidebar settings, unless the user changed them first.
  useEffect(() => {
    PreferencesService.load()
      .then((record) => {
        if (displayFieldsGeneration.current === 0 && record.display_fields) {
          setDisplayFields([...record.display_fields]);
          confirmedDisplayFields.current = [...record.display_fields];
        }
        if (sidebarModeGeneration.current === 0 && record.sidebar_recent_mode) {
          setSidebarRecentMode(record.sidebar_recent_mode);
          confirmedSidebar.current = { ...confirmedSidebar.current, mode: record.sidebar_recent_mode };
        }
        if (sidebarLimitGeneration.current === 0 && record.sidebar_recent_limit) {
          setSidebarRecentLimit(record.sidebar_recent_limit);
          confirmedSidebar.current = { ...confirmedSidebar.current, limit: record.sidebar_recent_limit };
        }
      })
      .catch(() => undefined);
  }, []);

  // The system locale is checked again whenever the window regains focus or the browser says so.
  useEffect(() => {
    const refresh = () => {
      LanguageService.refreshDetectedLocale()
        .then(() => setDetectedLocale(LanguageService.detectedLocale()))
        .catch(() => undefined);
    };
    window.addEventListener("focus", refresh);
    window.addEventListener("languagechange", refresh);
    return () => {
      window.removeEventListener("focus", refresh);
      window.removeEventListener("languagechange", refresh);
    };
  }, []);

  const closeViewerState = () => {
    setSelected(null);
    setSelectedSessionId(null);
    setSelectedMessageId(null);
  };

  const closeViewer = useCallback(() => {
    viewerSequence.current += 1;
    closeViewerState();
    setViewerLoading(false);
  }, []);

  const openSession = async (sessionId: string, messageId: string | null = null): Promise<void> => {
    const sequence = ++viewerSequence.current;
    const isCurrent = () => sequence === viewerSequence.current;
    const startedInFavorites = favoritesView;
    setError(null);
    setSelectedSessionId(sessionId);
    setSelectedMessageId(messageId);
    const row = sessions.items.find((item) => item.session_id === sessionId);
    if (row) setSelectedIsFavorite(row.is_favorite);
    setViewerLoading(true);
    try {
      const [sessionView, favorite] = await Promise.all([
        BackendClient.getSessionView(sessionId),
        isDesktopShell() ? BackendClient.isSessionFavorite(sessionId) : Promise.resolve(row?.is_favorite ?? false),
      ]);
      if (!isCurrent()) return;
      setSelected(sessionView);
      setSelectedIsFavorite(favorite);
      if (!startedInFavorites) setView("library");
    } catch (failure) {
      if (isCurrent()) showError(failure);
    } finally {
      if (isCurrent()) setViewerLoading(false);
    }
  };

  const publishFavoriteUpdates = () => setFavoriteUpdates(new Set(favoriteInFlight.current));

  const toggleFavorite = async (sessionId: string, isFavorite: boolean): Promise<boolean> => {
    if (!isDesktopShell() || favoriteInFlight.current.has(sessionId)) return false;
    favoriteInFlight.current.add(sessionId);
    publishFavoriteUpdates();
    const isOpen = selectedSessionId === sessionId;
    const previousSelectedFavorite = selectedIsFavorite;
    const inFavorites = favoritesView;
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
    if (isOpen) setSelectedIsFavorite(isFavorite);
    setFavoriteCount((count) => (isFavorite ? count + 1 : Math.max(0, count - 1)));
    try {
      await BackendClient.setSessionFavorite(sessionId, isFavorite);
      if (inFavorites && !isFavorite && isOpen) closeViewerState();
      await reloadLibrary(0);
      return true;
    } catch (failure) {
      if (isOpen) setSelectedIsFavorite(previousSelectedFavorite);
      showError(failure);
      await reloadLibrary(0).catch(showError);
      return false;
    } finally {
      favoriteInFlight.current.delete(sessionId);
      publishFavoriteUpdates();
    }
  };

  const startScan = async (product = "all"): Promise<void> => {
    setError(null);
    try {
      let run: ProcessingRun;
      if (product === "all") run = await BackendClient.scanAllSources();
      else if (product === "antigravity") run = await BackendClient.scanAntigravity();
      else if (product === "claude_code") run = await BackendClient.scanClaudeCode();
      else run = await BackendClient.scanCodex();
      setActiveRun(run);
      setRuns((current) => withRunInFront(current, run, false));
    } catch (failure) {
      showError(failure);
    }
  };

  const requestScan = (product = "all") => {
    setView("sources");
    if (!isActiveRun(activeRun)) void startScan(product);
  };

  const cancelActiveRun = async (): Promise<void> => {
    if (!activeRun || !isActiveRun(activeRun)) return;
    const id = activeRun.processing_run_id;
    try {
      await BackendClient.cancelCoreTask(id);
      setActiveRun((run) => (run && run.processing_run_id === id ? { ...run, status: "cancelling" } : run));
    } catch (failure) {
      showError(failure);
    }
  };

  const clearFilters = () => {
    setSelectedSources([]);
    setSelectedDirectories([]);
    setTimeTo("");
  };

  const showAllConversations = () => {
    clearFilters();
    setView("library");
  };

  const showFavorites = () => {
    clearFilters();
    if (!selectedIsFavorite) closeViewer();
    setView("favorites");
  };

  const selectRecentAgent = (productId: string) => {
    if (selected?.session.source_product.product_id !== productId) closeViewer();
    setSelectedSources([productId]);
    setSelectedDirectories([]);
    setTimeTo("");
    setView("library");
  };

  const selectRecentDirectory = (path: string) => {
    if (selected?.session.working_directory !== path) closeViewer();
    setSelectedDirectories([path]);
    setSelectedSources([]);
    setTimeTo("");
    setView("library");
  };

  const changeLanguagePreference = async (next: LanguagePreference) => {
    setError(null);
    const shown = preference;
    setPreference(next);
    try {
      await LanguageService.set(next);
      setDetectedLocale(LanguageService.detectedLocale());
    } catch (failure) {
      setPreference(shown);
      showError(failure);
    }
  };

  const changeTheme = async (next: ThemePreference) => {
    setError(null);
    const shown = theme;
    setTheme(next);
    try {
      await ThemeService.set(next);
    } catch (failure) {
      setTheme(shown);
      showError(failure);
    }
  };

  const changeDisplayFields = async (next: string[]) => {
    setError(null);
    setDisplayFields(next);
    const generation = ++displayFieldsGeneration.current;
    try {
      await PreferencesService.update({ display_fields: next as DisplayField[] });
      confirmedDisplayFields.current = next;
    } catch (failure) {
      if (generation !== displayFieldsGeneration.current) return;
      setDisplayFields(confirmedDisplayFields.current);
      showError(failure);
    }
  };

  const changeSidebarRecentMode = async (mode: SidebarRecentMode) => {
    setError(null);
    setSidebarRecentMode(mode);
    const generation = ++sidebarModeGeneration.current;
    const isCurrent = () => generation === sidebarModeGeneration.current;
    try {
      await PreferencesService.update({ sidebar_recent_mode: mode });
      confirmedSidebar.current = { ...confirmedSidebar.current, mode };
      if (isDesktopShell() && mode !== "none" && !sidebarRecentsRef.current) {
        const recents = await BackendClient.listSidebarRecentFilters(sidebarShown.current.limit);
        if (isCurrent()) setSidebarRecents(recents);
      }
    } catch (failure) {
      if (!isCurrent()) return;
      setSidebarRecentMode(confirmedSidebar.current.mode);
      showError(failure);
    }
  };

  const changeSidebarRecentLimit = async (limit: number) => {
    setError(null);
    setSidebarRecentLimit(limit);
    const generation = ++sidebarLimitGeneration.current;
    const isCurrent = () => generation === sidebarLimitGeneration.current;
    try {
      await PreferencesService.update({ sidebar_recent_limit: limit });
      confirmedSidebar.current = { ...confirmedSidebar.current, limit };
      if (isDesktopShell() && sidebarShown.current.mode !== "none") {
        const recents = await BackendClient.listSidebarRecentFilters(limit);
        if (isCurrent()) setSidebarRecents(recents);
      }
    } catch (failure) {
      if (!isCurrent()) return;
      setSidebarRecentLimit(confirmedSidebar.current.limit);
      showError(failure);
    }
  };

  const quickFilters = {
    mode: sidebarRecentMode,
    limit: sidebarRecentLimit,
    data: sidebarRecents,
    selectedSources,
    selectedDirectories,
    timeTo,
    activeSection: view,
  };
  const receiptRun = activeRun ?? runs[0] ?? null;
  const sessionTotal = Object.values(productCounts).reduce((sum, count) => sum + count, 0);

  let page = null;
  if (view === "settings") {
    page = (
      <SettingsPage
        preference={preference}
        detectedLocale={detectedLocale}
        onChange={changeLanguagePreference}
        theme={theme}
        onThemeChange={changeTheme}
        displayFields={displayFields}
        onDisplayFieldsChange={changeDisplayFields}
        sidebarRecentMode={sidebarRecentMode}
        onSidebarRecentModeChange={changeSidebarRecentMode}
        sidebarRecentLimit={sidebarRecentLimit}
        onSidebarRecentLimitChange={changeSidebarRecentLimit}
        updater={updater}
      />
    );
  } else if (view === "sources") {
    page = (
      <SourcesPage
        productCounts={productCounts}
        runs={runs}
        activeRun={activeRun}
        desktop={desktop}
        onScan={(product) => void startScan(product ?? "all")}
        onCancel={() => void cancelActiveRun()}
      />
    );
  } else if (view === "export") {
    page = (
      <BatchExportPage desktop={desktop} displayFields={displayFields} onDisplayFieldsChange={changeDisplayFields} />
    );
  } else if (view === "library" || view === "favorites") {
    page = (
      <ConversationLibrary
        favoriteOnly={favoritesView}
        sessions={sessions}
        productCounts={productCounts}
        directories={directories}
        selectedSources={selectedSources}
        selectedDirectories={selectedDirectories}
        timeTo={timeTo}
        selected={selected}
        selectedSessionId={selectedSessionId}
        selectedMessageId={selectedMessageId}
        selectedIsFavorite={selectedIsFavorite}
        favoriteUpdates={favoriteUpdates}
        viewerLoading={viewerLoading}
        desktop={desktop}
        preparing={startupPending || indexPreparing}
        displayFields={displayFields}
        onDisplayFieldsChange={changeDisplayFields}
        onSourcesChange={setSelectedSources}
        onDirectoriesChange={setSelectedDirectories}
        onTimeToChange={setTimeTo}
        onOpenSession={(sessionId) => void openSession(sessionId)}
        onToggleFavorite={toggleFavorite}
        onScan={requestScan}
        onPageChange={(offset) => {
          reloadLibrary(offset).catch(showError);
        }}
      />
    );
  }

  return (
    <main className="app-shell">
      <Sidebar
        view={view}
        favoriteCount={favoriteCount}
        quickFilterSelected={isQuickFilterSelected(quickFilters)}
        quickFilters={quickFilters}
        onNavigate={setView}
        onShowAllConversations={showAllConversations}
        onShowFavorites={showFavorites}
        onSelectAgent={selectRecentAgent}
        onSelectDirectory={selectRecentDirectory}
      />
      <section className="workspace">
        <header className="topbar">
          <button
            type="button"
            className="receipt-button"
            disabled={!receiptRun}
            onClick={() => setReceiptOpen(true)}
          >
            <Icon name="receipt" />
            <span>{t("receipt.button")}</span>
          </button>
          <UpdateBadge controller={updater} />
        </header>
        {error !== null && (
          <div className="error-banner" role="alert">
            <Icon name="warning" />
            <span>{error}</span>
            <button type="button" onClick={() => setError(null)}>
              {t("common.close")}
            </button>
          </div>
        )}
        <div hidden={view !== "search"}>
          <SearchView
            active={view === "search"}
            desktop={desktop}
            sessionCount={sessionTotal}
            favoriteUpdates={favoriteUpdates}
            displayFields={displayFields}
            onDisplayFieldsChange={changeDisplayFields}
            onToggleFavorite={toggleFavorite}
            onScan={() => requestScan("all")}
          />
        </div>
        {page}
      </section>
      {receiptOpen && <ProcessingReceipt run={receiptRun} onClose={() => setReceiptOpen(false)} />}
    </main>
  );
}
