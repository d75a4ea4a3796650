// The library and favourites views: filters, the page of sessions and the viewer beside them. All
// of its state lives in App; this component shows it and reports the user's actions.
import { useLayoutEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { productNames } from "../shared/agents";
import { FilterMultiSelect } from "../shared/controls/FilterMultiSelect";
import { SplitView } from "../shared/controls/SplitView";
import { ViewerError, ViewerLoading, ViewerPlaceholder } from "../shared/controls/ViewerPlaceholders";
import type { FilterOption } from "../shared/displayFields";
import type { ShownError } from "../shared/errors";
import { directoryTreeOrder, sortOptionsByCount } from "../shared/filterOrder";
import type { Page, SessionSummary, SessionView, WorkingDirectoryCount } from "../shared/types";
import { SessionViewer } from "../viewer/SessionViewer";
import { LIBRARY_PAGE_SIZE } from "./constants";
import { LibraryEmptyState } from "./LibraryEmptyState";
import { LibrarySessionRow } from "./LibrarySessionRow";
import { Pagination } from "./Pagination";
import { UntilDateField } from "./UntilDateField";

export interface ConversationLibraryProps {
  favoriteOnly: boolean;
  sessions: Page<SessionSummary>;
  productCounts: Record<string, number>;
  directories: WorkingDirectoryCount[];
  selectedSources: string[];
  selectedDirectories: string[];
  timeTo: string;
  selected: SessionView | null;
  selectedSessionId: string | null;
  selectedMessageId: string | null;
  selectedIsFavorite: boolean;
  favoriteUpdates: ReadonlySet<string>;
  viewerLoading: boolean;
  /** Why the chosen session cannot be shown, in place of the viewer. */
  openError: ShownError | null;
  desktop: boolean;
  preparing: boolean;
  displayFields: string[];
  onDisplayFieldsChange: (fields: string[]) => void;
  onSourcesChange: (sources: string[]) => void;
  onDirectoriesChange: (directories: string[]) => void;
  onTimeToChange: (timeTo: string) => void;
  onOpenSession: (sessionId: string) => void;
  onToggleFavorite: (sessionId: string, isFavorite: boolean) => Promise<boolean> | void;
  onScan: (scope: string) => void;
  onPageChange: (offset: number) => void;
}

export function ConversationLibrary(props: ConversationLibraryProps) {
  const { t } = useTranslation();
  const { sessions, favoriteOnly } = props;
  const headingRef = useRef<HTMLDivElement>(null);

  // Another page starts at its top, not where the list column was scrolled to on the last one;
  // before the new page is painted, so that no frame shows it scrolled.
  useLayoutEffect(() => {
    const column = headingRef.current?.closest(".session-column");
    if (column) column.scrollTop = 0;
  }, [sessions.offset]);

  const sourceOptions: FilterOption[] = Object.entries(props.productCounts).map(([id, count]) => ({
    value: id,
    label: productNames[id] ?? id,
    count,
    icon: id,
  }));
  const directoryOptions: FilterOption[] = props.directories.map((entry) => ({
    value: entry.working_directory,
    label: entry.working_directory,
    count: entry.session_count,
  }));
  const filtered =
    favoriteOnly || props.selectedSources.length > 0 || props.selectedDirectories.length > 0 || props.timeTo !== "";

  const list = (
    <>
      <div className="column-heading" ref={headingRef}>
        <h1>{favoriteOnly ? t("library.favoritesTitle") : t("library.title")}</h1>
        <p>
          {favoriteOnly
            ? t("library.favoriteConversationCount", { count: sessions.total })
            : t("library.localConversationCount", { count: sessions.total })}
        </p>
      </div>
      <div className="list-toolbar">
        <div className="list-filters">
          <div className="filter-row">
            <UntilDateField label={t("library.filterToLabel")} value={props.timeTo} onChange={props.onTimeToChange} />
            <FilterMultiSelect
              ariaLabel={t("library.filterSourceLabel")}
              allLabel={t("library.allSources")}
              manyLabel={t("library.selectedSourceCount", { count: props.selectedSources.length })}
              options={sourceOptions}
              selected={props.selectedSources}
              onChange={props.onSourcesChange}
              sortOptions={sortOptionsByCount}
            />
          </div>
          <div className="filter-row">
            <FilterMultiSelect
              ariaLabel={t("library.filterDirectoryLabel")}
              allLabel={t("library.allDirectories")}
              manyLabel={t("library.selectedDirectoryCount", { count: props.selectedDirectories.length })}
              options={directoryOptions}
              selected={props.selectedDirectories}
              onChange={props.onDirectoriesChange}
              sortOptions={directoryTreeOrder}
            />
          </div>
        </div>
      </div>
      {sessions.items.length > 0 ? (
        <div className="session-list">
          {sessions.items.map((session) => (
            <LibrarySessionRow
              key={session.session_id}
              session={session}
              selected={session.session_id === props.selectedSessionId}
              onClick={() => props.onOpenSession(session.session_id)}
            />
          ))}
        </div>
      ) : filtered ? (
        <div className="filtered-empty">
          <h2>{t("library.filteredEmptyTitle")}</h2>
          <p>{t("library.filteredEmptyDescription")}</p>
        </div>
      ) : (
        <LibraryEmptyState desktop={props.desktop} preparing={props.preparing} onScan={props.onScan} />
      )}
      {sessions.total > LIBRARY_PAGE_SIZE && <Pagination page={sessions} onChange={props.onPageChange} />}
    </>
  );

  let viewer;
  if (props.viewerLoading) viewer = <ViewerLoading />;
  else if (props.selected) {
    const open = props.selected;
    viewer = (
      <SessionViewer
        key={open.observation.session_observation_id}
        view={open}
        highlightedMessageId={props.selectedMessageId}
        desktop={props.desktop}
        isFavorite={props.selectedIsFavorite}
        favoriteUpdating={props.favoriteUpdates.has(open.session.session_id)}
        onToggleFavorite={() => void props.onToggleFavorite(open.session.session_id, !props.selectedIsFavorite)}
        displayFields={props.displayFields}
        onDisplayFieldsChange={props.onDisplayFieldsChange}
      />
    );
  } else if (props.openError) viewer = <ViewerError error={props.openError} />;
  else viewer = <ViewerPlaceholder />;

  return (
    <SplitView
      listLabel={t("library.listLabel")}
      list={list}
      viewerLabel={t("library.viewerLabel")}
      viewer={viewer}
    />
  );
}
