// BackendClient: one stateless wrapper per command of the command surface. Wrappers hand back the
// bridge's promise as it is (no catching, retrying or time-outs); the few that must keep working in
// a plain browser answer fixed records there instead of calling.
import { isDesktopShell, shell, type Unlisten } from "./shell";
import type {
  BatchExportFilter,
  BatchExportPreview,
  BatchExportRequest,
  BatchExportTask,
  CancelRequestOutcome,
  ConflictPolicy,
  DesktopSessionSnapshot,
  ExportDocument,
  ExportScope,
  MessageWindow,
  Page,
  ProcessingRun,
  ProcessingRunStatus,
  SearchHit,
  SessionExportQuery,
  SessionListQuery,
  SessionSummary,
  SessionView,
  SessionViewOpening,
  SidebarRecentFilters,
  StartupScan,
  StoreNotices,
  UiPreferences,
  UpdaterSnapshot,
  WordExportDocument,
  WorkingDirectoryCount,
} from "./types";

export const activeRunStatuses: ReadonlySet<ProcessingRunStatus> = new Set<ProcessingRunStatus>([
  "queued",
  "running",
  "cancelling",
]);

export function isActiveRun(run: Pick<ProcessingRun, "status"> | null | undefined): boolean {
  return run != null && activeRunStatuses.has(run.status);
}

export const signedOutSession: DesktopSessionSnapshot = Object.freeze({
  state: "signed_out",
  email: null,
  error: null,
  login_timeout_ms: 0,
}) as DesktopSessionSnapshot;

export const unavailableUpdaterSnapshot: UpdaterSnapshot = Object.freeze({
  current_version: "",
  installation_method: "unavailable",
  phase: "idle",
  checked_at_ms: null,
  up_to_date: false,
  update: null,
  download_progress: null,
  error_code: null,
}) as UpdaterSnapshot;

export const emptySidebarRecents: SidebarRecentFilters = Object.freeze({
  agents: [],
  directories: [],
}) as unknown as SidebarRecentFilters;

export const UPDATER_STATUS_EVENT = "updater://status";

export interface SessionListOptions {
  sourceProductIds?: string[];
  workingDirectories?: string[];
  updatedUntil?: number | null;
  favoriteOnly?: boolean;
}

/** The `query` of list_sessions, keys in the order the command surface documents. */
export function buildSessionListQuery(
  offset: number,
  limit: number,
  options: SessionListOptions,
): SessionListQuery {
  const query: SessionListQuery = { offset, limit };
  if (options.sourceProductIds && options.sourceProductIds.length > 0) {
    query.source_product_ids = options.sourceProductIds;
  }
  if (options.workingDirectories && options.workingDirectories.length > 0) {
    query.working_directories = options.workingDirectories;
  }
  if (options.updatedUntil !== undefined) query.updated_until = options.updatedUntil;
  if (options.favoriteOnly) query.favorite_only = true;
  return query;
}

/** The `query` of both single-session exports; an empty field list still counts as given. */
export function buildExportQuery(
  sessionId: string,
  scope: ExportScope,
  messageId?: string | null,
  displayFields?: string[],
): SessionExportQuery {
  const query: SessionExportQuery = { session_id: sessionId, scope, message_id: messageId ?? null };
  if (displayFields !== undefined) query.display_fields = displayFields;
  return query;
}

function exportArgs(
  sessionId: string,
  scope: ExportScope,
  messageId: string | null | undefined,
  displayFields: string[] | undefined,
  path: string | undefined,
): Record<string, unknown> {
  const args: Record<string, unknown> = { query: buildExportQuery(sessionId, scope, messageId, displayFields) };
  if (path !== undefined) args.path = path;
  return args;
}

const call = <T,>(command: string, args: Record<string, unknown> = {}) => shell().invoke<T>(command, args);

/** Outside the shell, answer the fallback without a call. */
function inShellOr<T>(fallback: T, command: string, args: Record<string, unknown> = {}): Promise<T> {
  return isDesktopShell() ? call<T>(command, args) : Promise.resolve(fallback);
}

async function callForNothing(command: string): Promise<void> {
  if (!isDesktopShell()) return;
  await call(command);
}

export const BackendClient = {
  getUiPreferences: () => call<UiPreferences>("get_ui_preferences"),
  updateUiPreferences: (preferences: UiPreferences) =>
    call<null>("update_ui_preferences", { preferences }),

  startAuthorizedScan: () => call<StartupScan>("start_authorized_scan"),
  scanAllSources: () => call<ProcessingRun>("scan_all_sources"),
  scanClaudeCode: () => call<ProcessingRun>("scan_claude_code"),
  scanCodex: () => call<ProcessingRun>("scan_codex"),
  scanAntigravity: () => call<ProcessingRun>("scan_antigravity"),
  /**
   * With `errorLimit`, the run carries at most that many of its errors, from `errorOffset` (0 when
   * not given) on, and `error_count`, the number of all of them.
   */
  getCoreTask: (processingRunId: string, errorLimit?: number, errorOffset?: number) =>
    call<ProcessingRun | null>(
      "get_core_task",
      errorLimit === undefined
        ? { processingRunId }
        : errorOffset === undefined
          ? { processingRunId, errorLimit }
          : { processingRunId, errorLimit, errorOffset },
    ),
  cancelCoreTask: (processingRunId: string) =>
    call<CancelRequestOutcome>("cancel_core_task", { processingRunId }),
  listRecentRuns: () => call<ProcessingRun[]>("list_recent_runs"),
  takeStoreNotices: () => call<StoreNotices>("take_store_notices"),

  listSessions: (offset = 0, limit = 30, options: SessionListOptions = {}) =>
    call<Page<SessionSummary>>("list_sessions", { query: buildSessionListQuery(offset, limit, options) }),
  countSessionsByProduct: () => call<Record<string, number>>("count_sessions_by_product"),
  listWorkingDirectories: () => call<WorkingDirectoryCount[]>("list_working_directories"),
  countFavoriteSessions: () => call<number>("count_favorite_sessions"),
  isSessionFavorite: (sessionId: string) => call<boolean>("is_session_favorite", { sessionId }),
  setSessionFavorite: (sessionId: string, isFavorite: boolean) =>
    call<null>("set_session_favorite", { sessionId, isFavorite }),
  listSidebarRecentFilters: (limitPerKind = 3) =>
    inShellOr<SidebarRecentFilters>(emptySidebarRecents, "list_sidebar_recent_filters", { limitPerKind }),

  getSessionView: (sessionId: string) => call<SessionView | null>("get_session_view", { sessionId }),
  /** `messageId`: a message whose position the opening should tell (a search hit's). */
  openSessionView: (sessionId: string, count: number, messageId: string | null = null) =>
    call<SessionViewOpening | null>("open_session_view", messageId === null ? { sessionId, count } : { sessionId, count, messageId }),
  getSessionMessages: (sessionId: string, observationId: string, start: number, count: number) =>
    call<MessageWindow>("get_session_messages", { sessionId, observationId, start, count }),
  searchSessions: (text: string, offset = 0, limit = 40) =>
    call<Page<SearchHit>>("search_sessions", { query: { text, offset, limit } }),
  /** The hit's message whole (body and question never cut to a window), read from the index. */
  getSearchHit: (sessionId: string, messageId: string) =>
    call<SearchHit | null>("get_search_hit", { sessionId, messageId }),

  // With `path` (the file just chosen in the save dialog) the backend writes the document there
  // and answers it without its content, so the document never passes through the page.
  exportSession: (
    sessionId: string,
    scope: ExportScope,
    messageId?: string | null,
    displayFields?: string[],
    path?: string,
  ) =>
    call<ExportDocument>("export_session", exportArgs(sessionId, scope, messageId, displayFields, path)),
  exportSessionWord: (
    sessionId: string,
    scope: ExportScope,
    messageId?: string | null,
    displayFields?: string[],
    path?: string,
  ) => call<WordExportDocument>("export_session_word", exportArgs(sessionId, scope, messageId, displayFields, path)),
  previewBatchExport: (filter: BatchExportFilter) => call<BatchExportPreview>("preview_batch_export", { filter }),
  startBatchExport: (filter: BatchExportFilter, outputDirectory: string, conflictPolicy: ConflictPolicy) => {
    const request: BatchExportRequest = {
      filter,
      output_directory: outputDirectory,
      conflict_policy: conflictPolicy,
    };
    return call<BatchExportTask>("start_batch_export", { request });
  },
  getBatchExport: (taskId: string) => call<BatchExportTask | null>("get_batch_export", { taskId }),
  listBatchExports: () => call<BatchExportTask[]>("list_batch_exports"),
  cancelBatchExport: (taskId: string) => call<boolean>("cancel_batch_export", { taskId }),

  getDesktopSession: () => inShellOr(signedOutSession, "get_desktop_session"),
  reloadDesktopSession: () => inShellOr(signedOutSession, "reload_desktop_session"),
  startDesktopLogin: (locale: string, deviceName?: string | null) =>
    inShellOr(signedOutSession, "start_desktop_login", { locale, deviceName: deviceName ? deviceName : null }),
  cancelDesktopLogin: () => callForNothing("cancel_desktop_login"),
  signOutDesktopSession: () => inShellOr(signedOutSession, "sign_out_desktop_session"),

  getUpdaterStatus: () => inShellOr(unavailableUpdaterSnapshot, "get_updater_status"),
  checkForUpdates: () => inShellOr(unavailableUpdaterSnapshot, "check_for_updates"),
  downloadUpdate: () => inShellOr(unavailableUpdaterSnapshot, "download_update"),
  installUpdate: () => callForNothing("install_update"),
  openDesktopDownloadPage: () => callForNothing("open_desktop_download_page"),
};

export type BackendClientType = typeof BackendClient;

/** Follows "updater://status"; outside the shell nothing is ever delivered. */
export async function subscribeUpdaterStatus(listener: (snapshot: UpdaterSnapshot) => void): Promise<Unlisten> {
  if (!isDesktopShell()) return async () => {};
  return shell().listen(UPDATER_STATUS_EVENT, (payload) => listener(payload as UpdaterSnapshot));
}
