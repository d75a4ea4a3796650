// The backend's records as the interface reads them. Keys keep their snake_case JSON names; only
// the members some view reads are typed, the rest pass through untouched.

export type TimestampMillis = number;

export interface StructuredError {
  code: string;
  component: string;
  category: string;
  severity: string;
  message: string;
  retryable: boolean;
  details: Record<string, unknown>;
  evidence: EvidenceRef | null;
}

export interface EvidenceLocator {
  type: string;
  line?: number;
  [key: string]: unknown;
}

export interface EvidenceRef {
  session_observation_id?: string;
  source_artifact_id?: string;
  source_artifact_hash: string;
  locator: EvidenceLocator;
}

export interface Page<T> {
  items: T[];
  offset: number;
  limit: number;
  total: number;
}

export type ProcessingRunStatus =
  | "queued"
  | "running"
  | "succeeded"
  | "partially_succeeded"
  | "failed"
  | "cancelling"
  | "cancelled";

export interface ProcessingReference {
  reference_type: string;
  reference_id: string;
}

export interface ProcessingRun {
  processing_run_id: string;
  schema_version?: unknown;
  kind: string;
  status: ProcessingRunStatus;
  progress: { completed_units: number; total_units: number | null; [key: string]: unknown };
  counts: {
    succeeded: number;
    failed: number;
    skipped: number;
    duplicates: number;
    unknown: number;
    missing_attachments: number;
  };
  started_at: TimestampMillis | null;
  finished_at: TimestampMillis | null;
  component_versions?: unknown;
  inputs: ProcessingReference[];
  outputs?: unknown;
  external_data_transfers: unknown[];
  errors: StructuredError[];
  /** Present when `errors` is a page of them: the number of all the run's errors. */
  error_count?: number;
}

export interface StartupScan {
  index_rebuilt: boolean;
  run: ProcessingRun | null;
}

/** What the store has to tell beyond an operation's answer; `checking` while its check runs. */
export interface StoreNotices {
  checking: boolean;
  notices: StructuredError[];
}

export type CancelRequestOutcome = string;

export interface SessionSummary {
  session_id: string;
  source_product_id: string;
  source_product_name: string;
  title: string | null;
  working_directory: string | null;
  created_at: TimestampMillis | null;
  updated_at: TimestampMillis | null;
  is_favorite: boolean;
  attachment_count?: number | null;
  [key: string]: unknown;
}

export interface WorkingDirectoryCount {
  working_directory: string;
  session_count: number;
}

export interface RecentAgent {
  product_id: string;
  product_name: string;
  session_count: number;
  last_active_at?: TimestampMillis | null;
}

export interface RecentDirectory {
  working_directory: string;
  session_count: number;
  last_active_at?: TimestampMillis | null;
}

export interface SidebarRecentFilters {
  agents: RecentAgent[];
  directories: RecentDirectory[];
}

export interface SessionListQuery {
  offset: number;
  limit: number;
  source_product_ids?: string[];
  working_directories?: string[];
  updated_until?: number | null;
  favorite_only?: boolean;
}

export interface SourceProduct {
  product_id: string;
  display_name: string;
}

export type MessageRole = "user" | "assistant" | "system" | "tool" | "unknown" | (string & {});

export interface ContentPart {
  type: string;
  text?: string;
  attachment_id?: string;
  name?: string;
  arguments?: unknown;
  result?: unknown;
  source_type?: string | null;
  value?: unknown;
  [key: string]: unknown;
}

export interface Message {
  message_id: string;
  role: MessageRole;
  sequence?: number;
  branch_id?: string | null;
  created_at?: TimestampMillis | null;
  content: ContentPart[];
  evidence?: EvidenceRef[] | null;
  [key: string]: unknown;
}

export interface Session {
  session_id: string;
  source_product: SourceProduct;
  title: string | null;
  working_directory: string | null;
  created_at?: TimestampMillis | null;
  updated_at: TimestampMillis | null;
  [key: string]: unknown;
}

/** An observation's members other than its messages. */
export interface SessionObservationHead {
  session_observation_id: string;
  parse_status: string;
  adapter_id: string;
  adapter_version: string;
  rule_version: string;
  [key: string]: unknown;
}

export interface SessionObservation extends SessionObservationHead {
  messages: Message[];
}

export interface SessionView {
  session: Session;
  observation: SessionObservation;
}

/**
 * What the display fields read of a message, in a session's opening: its role, the types of its
 * content parts and the number of its evidence entries.
 */
export type MessageShape = [role: MessageRole, partTypes: string[], evidenceCount: number];

/** Every message of a session by position, as the index of its shape in a table of the distinct ones. */
export interface SessionOutline {
  shapes: MessageShape[];
  shape_of: number[];
}

/**
 * The first answer for a session opened in the viewer: the observation without its messages, an
 * outline of every message, where the message asked for stands (null when none was asked or it is
 * not there) and the messages from the first on, as many as were asked for.
 */
export interface SessionViewOpening {
  session: Session;
  observation: SessionObservationHead;
  message_count: number;
  outline: SessionOutline;
  message_position: number | null;
  start: number;
  messages: Message[];
}

/** Messages of an opened session from position `start` on; fewer than asked for when long. */
export interface MessageWindow {
  session_observation_id: string;
  start: number;
  messages: Message[];
}

export interface SearchQuery {
  text: string;
  offset: number;
  limit: number;
}

export interface SearchHit {
  session_id: string;
  message_id: string;
  role: "user" | "assistant" | (string & {});
  body: string;
  /** The latest preceding user message, for assistant hits. */
  question?: string | null;
  /** Whether `body` and `question` are only windows, around the match, of longer texts. */
  body_clipped?: boolean;
  question_clipped?: boolean;
  created_at: TimestampMillis | null;
  session_title: string | null;
  working_directory: string | null;
  source_product_id: string;
  source_product_name: string;
  sequence?: number;
  [key: string]: unknown;
}

export type ExportScope = "full_conversation" | "question_answer_pairs" | "personal_only";

export interface SessionExportQuery {
  session_id: string;
  scope: ExportScope;
  message_id: string | null;
  display_fields?: string[];
}

export interface ExportDocument {
  session_id: string;
  scope: ExportScope;
  data_source: string;
  markdown: string;
  segment_count: number;
}

export interface WordExportDocument {
  session_id: string;
  scope: ExportScope;
  data_source: string;
  bytes: number[];
  segment_count: number;
}

export interface BatchExportFilter {
  source_product_id?: string | null;
  updated_after?: number | null;
  updated_before?: number | null;
  scope: ExportScope;
  format: "markdown" | "word";
  display_fields?: string[] | null;
}

export interface BatchExportPreview {
  session_count: number;
  file_count: number;
  estimated_bytes: number;
  indexed_sessions: number;
  on_demand_sessions: number;
}

export type ConflictPolicy = "skip" | "keep_both" | "overwrite";

export interface BatchExportRequest {
  filter: BatchExportFilter;
  output_directory: string;
  conflict_policy: ConflictPolicy;
}

export type BatchExportStatus = ProcessingRunStatus;

export interface BatchExportTask {
  task_id: string;
  status: BatchExportStatus;
  filter: BatchExportFilter;
  output_directory: string;
  completed_files: number;
  total_files: number;
  succeeded: number;
  failed: number;
  skipped: number;
  indexed_sessions: number;
  on_demand_sessions: number;
  written_bytes: number;
  started_at: TimestampMillis | null;
  finished_at: TimestampMillis | null;
  errors: StructuredError[];
}

export type LanguagePreference = "system" | "zh-CN" | "en";
export type ThemePreference = "system" | "light" | "dark";
export type SidebarRecentMode = "none" | "agents" | "agents_and_directories" | "directories";
export type DisplayField =
  | "user"
  | "assistant"
  | "tool_call"
  | "tool_result"
  | "system"
  | "evidence"
  | "unknown";

export interface UiPreferences {
  language: LanguagePreference;
  theme: ThemePreference;
  display_fields: DisplayField[];
  sidebar_recent_mode: SidebarRecentMode;
  sidebar_recent_limit: number;
}

export type DesktopSessionState = "signed_out" | "signing_in" | "signed_in" | "unavailable";

export interface DesktopSessionSnapshot {
  state: DesktopSessionState;
  email: string | null;
  error: StructuredError | null;
  /** How long a browser sign-in waits for the browser before it ends by itself; 0 when unknown. */
  login_timeout_ms: number;
}

export type UpdaterPhase = "idle" | "checking" | "available" | "downloading" | "downloaded" | "installing";

export interface UpdateInfo {
  version: string;
  notes: string | null;
  notes_zh: string | null;
  size: number | null;
  [key: string]: unknown;
}

export interface DownloadProgress {
  downloaded_bytes: number;
  total_bytes: number | null;
}

export interface UpdaterSnapshot {
  current_version: string;
  /** "unavailable" exists only in the interface, for a page outside the shell. */
  installation_method: "built_in" | "website" | "unavailable";
  phase: UpdaterPhase;
  checked_at_ms: TimestampMillis | null;
  up_to_date: boolean;
  update: UpdateInfo | null;
  download_progress: DownloadProgress | null;
  error_code: string | null;
}
