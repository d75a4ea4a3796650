// The root component: it composes the shared state of the views (library, processing runs, the
// open session, favourites, preferences), keeps the current view and the error banner, and lays
// out the sidebar, the top bar and the current view.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { BatchExportPage } from "../export/BatchExportPage";
import { ConversationLibrary } from "../library/ConversationLibrary";
import { isQuickFilterSelected } from "../library/SidebarRecentSection";
import { useFavorites } from "../library/useFavorites";
import { useLibrary } from "../library/useLibrary";
import { SearchView } from "../search/SearchView";
import { SettingsPage } from "../settings/SettingsPage";
import { usePreferences } from "../settings/usePreferences";
import { isActiveRun } from "../shared/backend";
import { Icon } from "../shared/controls/Icon";
import {
  describeIndexDamage,
  isIndexDamage,
  shownErrorText,
  shownFailure,
  type IndexFillPhase,
  type ShownError,
} from "../shared/errors";
import { isDesktopShell } from "../shared/shell";
import type { SidebarRecentFilters } from "../shared/types";
import { ProcessingReceipt } from "../sources/ProcessingReceipt";
import { SourcesPage } from "../sources/SourcesPage";
import { useProcessingRuns } from "../sources/useProcessingRuns";
import { useStoreNotices } from "../sources/useStoreNotices";
import { UpdateBadge } from "../updates/UpdateBadge";
import { UpdaterController } from "../updates/UpdaterController";
import { useOpenSession } from "../viewer/useOpenSession";
import { Sidebar } from "./Sidebar";
import type { ViewKey } from "./viewKeys";

export function App({ updater: givenUpdater }: { updater?: UpdaterController } = {}) {
  const { t } = useTranslation();
  const desktop = isDesktopShell();

  const [view, setView] = useState<ViewKey>("library");
  const [error, setError] = useState<ShownError | null>(null);
  const [scanGeneration, setScanGeneration] = useState(0);
  const [receiptOpen, setReceiptOpen] = useState(false);
  const [sidebarRecents, setSidebarRecents] = useState<SidebarRecentFilters | null>(null);
  const [updater] = useState(() => givenUpdater ?? new UpdaterController());

  const favoritesView = view === "favorites";
  const showError = useCallback((failure: unknown) => setError(shownFailure(failure)), []);
  // The damaged-index notice the store posted: its advice follows the scan that fills the new index.
  const storeDamage = useRef<unknown>(null);
  const [indexFill, setIndexFill] = useState<IndexFillPhase>("none");
  const showStoreNotice = useCallback(
    (notice: unknown) => {
      if (isIndexDamage(notice)) storeDamage.current = notice;
      showError(notice);
    },
    [showError],
  );
  const countFinishedScan = useCallback(() => setScanGeneration((count) => count + 1), []);
  const clearError = useCallback(() => setError(null), []);
  const leaveEmptyFavorites = useCallback(
    () => setView((current) => (current === "favorites" ? "library" : current)),
    [],
  );
  const showLibrary = useCallback(() => setView("library"), []);

  const preferences = usePreferences({ sidebarRecents, setSidebarRecents, onError: showError, clearError });
  const { displayFields, changeDisplayFields, sidebarRecentMode, sidebarRecentLimit } = preferences;
  const library = useLibrary({
    desktop,
    favoritesView,
    sidebarRecentMode,
    sidebarRecentLimit,
    setSidebarRecents,
    onFavoritesEmpty: leaveEmptyFavorites,
    onError: showError,
  });
  const { sessions, productCounts, runs, selectedSources, selectedDirectories, timeTo, reloadLibrary } = library;
  const processing = useProcessingRuns({
    reloadLibrary,
    refreshRuns: library.refreshRuns,
    putRunInFront: library.putRunInFront,
    onRunFinished: countFinishedScan,
    onError: showError,
    clearError,
  });
  const { activeRun, startScan, noteIndexReplaced } = processing;
  const indexReplacedByStore = useCallback(() => {
    noteIndexReplaced();
    reloadLibrary(0).catch(showError);
  }, [noteIndexReplaced, reloadLibrary, showError]);
  useStoreNotices({ onNotice: showStoreNotice, onIndexReplaced: indexReplacedByStore });
  const filling = processing.indexPreparing;
  const wasFilling = useRef(false);
  useEffect(() => {
    if (filling && !wasFilling.current) setIndexFill("running");
    else if (!filling && wasFilling.current) setIndexFill(activeRun?.status === "succeeded" ? "done" : "none");
    wasFilling.current = filling;
  }, [filling, activeRun]);
  const viewer = useOpenSession({
    rows: sessions.items,
    favoritesView,
    scanGeneration,
    onOpenedInLibrary: showLibrary,
    clearError,
  });
  const { selected, selectedIsFavorite, closeViewer } = viewer;
  const { favoriteUpdates, toggleFavorite } = useFavorites({
    favoritesView,
    showFavoriteChange: library.showFavoriteChange,
    reloadLibrary,
    openSessionId: viewer.selectedSessionId,
    openIsFavorite: selectedIsFavorite,
    setOpenIsFavorite: viewer.setSelectedIsFavorite,
    clearOpenSession: viewer.clearOpenSession,
    onError: showError,
  });

  // The update status subscription starts after the first render.
  useEffect(() => {
    updater.start().catch(showError);
    return () => {
      void updater.dispose();
    };
  }, [updater, showError]);

  const requestScan = (product = "all") => {
    setView("sources");
    if (!isActiveRun(activeRun)) void startScan(product);
  };

  const showAllConversations = () => {
    library.clearFilters();
    setView("library");
  };

  const showFavorites = () => {
    library.clearFilters();
    if (!selectedIsFavorite) closeViewer();
    setView("favorites");
  };

  const selectRecentAgent = (productId: string) => {
    if (selected?.session.source_product.product_id !== productId) closeViewer();
    library.setSelectedSources([productId]);
    library.setSelectedDirectories([]);
    library.setTimeTo("");
    setView("library");
  };

  const selectRecentDirectory = (path: string) => {
    if (selected?.session.working_directory !== path) closeViewer();
    library.setSelectedDirectories([path]);
    library.setSelectedSources([]);
    library.setTimeTo("");
    setView("library");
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
        preference={preferences.preference}
        detectedLocale={preferences.detectedLocale}
        onChange={preferences.changeLanguagePreference}
        theme={preferences.theme}
        onThemeChange={preferences.changeTheme}
        displayFields={displayFields}
        onDisplayFieldsChange={changeDisplayFields}
        sidebarRecentMode={sidebarRecentMode}
        onSidebarRecentModeChange={preferences.changeSidebarRecentMode}
        sidebarRecentLimit={sidebarRecentLimit}
        onSidebarRecentLimitChange={preferences.changeSidebarRecentLimit}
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
        onCancel={() => void processing.cancelActiveRun()}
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
        directories={library.directories}
        selectedSources={selectedSources}
        selectedDirectories={selectedDirectories}
        timeTo={timeTo}
        selected={selected}
        selectedSessionId={viewer.selectedSessionId}
        selectedMessageId={viewer.selectedMessageId}
        selectedIsFavorite={selectedIsFavorite}
        favoriteUpdates={favoriteUpdates}
        viewerLoading={viewer.viewerLoading}
        openError={viewer.openError}
        desktop={desktop}
        preparing={processing.startupPending || processing.indexPreparing}
        displayFields={displayFields}
        onDisplayFieldsChange={changeDisplayFields}
        onSourcesChange={library.setSelectedSources}
        onDirectoriesChange={library.setSelectedDirectories}
        onTimeToChange={library.setTimeTo}
        onOpenSession={(sessionId) => void viewer.openSession(sessionId)}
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
        favoriteCount={library.favoriteCount}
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
            <span>
              {"failure" in error && error.failure === storeDamage.current
                ? describeIndexDamage(error.failure, indexFill)
                : shownErrorText(error)}
            </span>
            <button type="button" onClick={clearError}>
              {t("common.close")}
            </button>
          </div>
        )}
        <div hidden={view !== "search"}>
          <SearchView
            active={view === "search"}
            desktop={desktop}
            sessionCount={sessionTotal}
            scanGeneration={scanGeneration}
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
