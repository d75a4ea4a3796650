#include "infrastructure/sqlite/database/schema.hpp"

#include <sqlite3.h>

#include <span>
#include <string_view>

#include "infrastructure/sqlite/database/database.hpp"
#include "infrastructure/sqlite/database/storage_error.hpp"
#include "infrastructure/sqlite/repository/stored_body.hpp"

namespace vellumry::infrastructure::sqlite {

namespace {

constexpr std::string_view kStateScript = R"sql(
CREATE TABLE main.settings (
  key TEXT NOT NULL PRIMARY KEY,
  value_json TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
INSERT OR IGNORE INTO main.settings (key, value_json, updated_at_ms)
  VALUES ('conversation.display_fields', '["user","assistant"]', 0);
CREATE TABLE main.favorites (
  conversation_id TEXT NOT NULL PRIMARY KEY,
  favorited_at_ms INTEGER NOT NULL
);
CREATE INDEX main.favorites_favorited_at_idx ON favorites (favorited_at_ms DESC);
PRAGMA main.application_id = 1447841107;
PRAGMA main.user_version = 1;
)sql";

// Trigger bodies name their tables unqualified: SQLite resolves them in the trigger's own schema.
// Every session's replace is a transaction of its own and leaves one small FTS5 segment; merging
// eight segments at a time instead of four halves the merge work of a scan (measured with
// store-load) at the price of a few more segments for a search to read.
constexpr std::string_view kIndexScript = R"sql(
CREATE TABLE idx.source_locations (
  source_location_id TEXT NOT NULL PRIMARY KEY,
  product_id TEXT NOT NULL,
  product_name TEXT NOT NULL,
  kind TEXT NOT NULL,
  display_name TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE idx.source_artifacts (
  source_artifact_id TEXT NOT NULL PRIMARY KEY,
  source_location_id TEXT NOT NULL
    REFERENCES source_locations (source_location_id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,
  content_hash TEXT,
  byte_length INTEGER NOT NULL CHECK (byte_length >= 0),
  observed_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX idx.source_artifacts_location_idx ON source_artifacts (source_location_id);
CREATE TABLE idx.sessions (
  session_id TEXT NOT NULL PRIMARY KEY,
  source_location_id TEXT
    REFERENCES source_locations (source_location_id) ON DELETE CASCADE,
  product_id TEXT NOT NULL,
  product_name TEXT NOT NULL,
  source_native_id TEXT,
  title TEXT,
  working_directory TEXT,
  created_at_ms INTEGER,
  source_updated_at_ms INTEGER,
  observation_ids_json TEXT NOT NULL DEFAULT '[]',
  source_revision TEXT,
  indexed_at_ms INTEGER,
  stored_at_ms INTEGER NOT NULL,
  indexed_digest TEXT
);
CREATE INDEX idx.sessions_product_updated_idx
  ON sessions (product_id, source_updated_at_ms DESC, created_at_ms DESC);
CREATE INDEX idx.sessions_directory_idx
  ON sessions (working_directory) WHERE working_directory IS NOT NULL;
CREATE INDEX idx.sessions_source_location_idx ON sessions (source_location_id);
CREATE TABLE idx.processing_runs (
  processing_run_id TEXT NOT NULL PRIMARY KEY,
  status TEXT NOT NULL CHECK (status IN ('queued', 'running', 'succeeded',
    'partially_succeeded', 'failed', 'cancelling', 'cancelled')),
  cancel_requested INTEGER NOT NULL DEFAULT 0 CHECK (cancel_requested IN (0, 1)),
  payload_json TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX idx.processing_runs_status_idx ON processing_runs (status, updated_at_ms DESC);
CREATE TABLE idx.processing_checkpoints (
  processing_run_id TEXT NOT NULL
    REFERENCES processing_runs (processing_run_id) ON DELETE CASCADE,
  checkpoint_key TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  payload_json TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (processing_run_id, checkpoint_key)
);
CREATE TABLE idx.search_messages (
  message_rowid INTEGER PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions (session_id) ON DELETE CASCADE,
  message_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('user', 'assistant')),
  body TEXT NOT NULL,
  created_at_ms INTEGER,
  UNIQUE (session_id, message_id)
);
CREATE INDEX idx.search_messages_session_idx ON search_messages (session_id, sequence);
CREATE VIRTUAL TABLE idx.search_messages_fts USING fts5(
  body, content='search_messages', content_rowid='message_rowid', tokenize='trigram'
);
INSERT INTO idx.search_messages_fts (search_messages_fts, rank) VALUES ('automerge', 8);
)sql";

// The previews the catalogues read, by file (see catalog_previews.cpp). Older indexes lack the
// table and get it once (see add_catalog_previews); until then a catalogue simply reads every file.
constexpr std::string_view kCatalogPreviewsScript = R"sql(
CREATE TABLE IF NOT EXISTS idx.catalog_previews (
  source_location_id TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  device INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  byte_length INTEGER NOT NULL,
  modified_ns INTEGER NOT NULL,
  changed_ns INTEGER NOT NULL,
  reader_version TEXT NOT NULL,
  created_at_ms INTEGER,
  native_id TEXT,
  title TEXT,
  working_directory TEXT,
  flags INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (source_location_id, relative_path)
) WITHOUT ROWID;
)sql";

// The errors of active runs, one row each (see processing_run_errors.hpp). Older indexes lack the
// table and get it once (see add_run_errors); until then a run keeps its errors in its payload.
constexpr std::string_view kRunErrorsScript = R"sql(
CREATE TABLE IF NOT EXISTS idx.processing_run_errors (
  processing_run_id TEXT NOT NULL
    REFERENCES processing_runs (processing_run_id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  error_json TEXT NOT NULL,
  PRIMARY KEY (processing_run_id, ordinal)
) WITHOUT ROWID;
)sql";

// What each location's catalogue was last written from, as one digest (see sessions.cpp): a
// catalogue listed again as it was is then taken as stored without reading a row of it. Any
// write to a column a catalogue holds, by this build, another one or a hand, drops the digests
// of the locations the row was and is under (all of them for a session without one), in the
// write's own transaction, so a digest stands only for rows as that catalogue left them. Older
// indexes get the table and its triggers once (see add_catalog_digests).
constexpr std::string_view kCatalogDigestsScript = R"sql(
CREATE TABLE IF NOT EXISTS idx.catalog_digests (
  source_location_id TEXT NOT NULL PRIMARY KEY,
  digest TEXT NOT NULL
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS idx.catalog_digests_session_insert AFTER INSERT ON sessions BEGIN
  DELETE FROM catalog_digests
    WHERE new.source_location_id IS NULL OR source_location_id = new.source_location_id;
END;
CREATE TRIGGER IF NOT EXISTS idx.catalog_digests_session_delete AFTER DELETE ON sessions BEGIN
  DELETE FROM catalog_digests
    WHERE old.source_location_id IS NULL OR source_location_id = old.source_location_id;
END;
CREATE TRIGGER IF NOT EXISTS idx.catalog_digests_session_update
AFTER UPDATE OF session_id, source_location_id, product_id, product_name, source_native_id, title,
  working_directory, created_at_ms, source_updated_at_ms, observation_ids_json ON sessions BEGIN
  DELETE FROM catalog_digests
    WHERE old.source_location_id IS NULL OR new.source_location_id IS NULL
      OR source_location_id IN (old.source_location_id, new.source_location_id);
END;
CREATE TRIGGER IF NOT EXISTS idx.catalog_digests_artifact_insert AFTER INSERT ON source_artifacts BEGIN
  DELETE FROM catalog_digests WHERE source_location_id = new.source_location_id;
END;
CREATE TRIGGER IF NOT EXISTS idx.catalog_digests_artifact_delete AFTER DELETE ON source_artifacts BEGIN
  DELETE FROM catalog_digests WHERE source_location_id = old.source_location_id;
END;
CREATE TRIGGER IF NOT EXISTS idx.catalog_digests_artifact_update
AFTER UPDATE OF source_artifact_id, source_location_id, relative_path, content_hash, byte_length
ON source_artifacts BEGIN
  DELETE FROM catalog_digests
    WHERE source_location_id IN (old.source_location_id, new.source_location_id);
END;
CREATE TRIGGER IF NOT EXISTS idx.catalog_digests_location_insert AFTER INSERT ON source_locations BEGIN
  DELETE FROM catalog_digests WHERE source_location_id = new.source_location_id;
END;
CREATE TRIGGER IF NOT EXISTS idx.catalog_digests_location_delete AFTER DELETE ON source_locations BEGIN
  DELETE FROM catalog_digests WHERE source_location_id = old.source_location_id;
END;
CREATE TRIGGER IF NOT EXISTS idx.catalog_digests_location_update
AFTER UPDATE OF source_location_id, product_id, product_name, kind, display_name
ON source_locations BEGIN
  DELETE FROM catalog_digests
    WHERE source_location_id IN (old.source_location_id, new.source_location_id);
END;
)sql";

// Written with the tables, in their transaction: a file at this version has them all.
constexpr std::string_view kIndexVersionScript = R"sql(
PRAGMA idx.application_id = 1447841097;
PRAGMA idx.user_version = 1;
)sql";

// The full-text table is written through triggers, which also count in idx.search_upkeep the
// rows indexed and the rows deleted from the full-text index since it was last merged whole:
// FTS5 keeps a deleted row's entries, and a delete entry beside them, until the segment that
// holds them is merged into the oldest one (see search_upkeep.cpp). Older indexes get the table
// and these triggers once, counted from the rows they hold.
constexpr std::string_view kSearchTriggersScript = R"sql(
CREATE TABLE IF NOT EXISTS idx.search_upkeep (
  upkeep_id INTEGER PRIMARY KEY CHECK (upkeep_id = 1),
  indexed_rows INTEGER NOT NULL,
  deleted_rows INTEGER NOT NULL
);
INSERT OR IGNORE INTO idx.search_upkeep (upkeep_id, indexed_rows, deleted_rows)
  SELECT 1, COUNT(*), 0 FROM idx.search_messages;
DROP TRIGGER IF EXISTS idx.search_messages_insert;
DROP TRIGGER IF EXISTS idx.search_messages_delete;
DROP TRIGGER IF EXISTS idx.search_messages_update;
CREATE TRIGGER idx.search_messages_insert AFTER INSERT ON search_messages BEGIN
  INSERT INTO search_messages_fts (rowid, body) VALUES (new.message_rowid, new.body);
  UPDATE search_upkeep SET indexed_rows = indexed_rows + 1;
END;
CREATE TRIGGER idx.search_messages_delete AFTER DELETE ON search_messages BEGIN
  INSERT INTO search_messages_fts (search_messages_fts, rowid, body)
    VALUES ('delete', old.message_rowid, old.body);
  UPDATE search_upkeep SET indexed_rows = indexed_rows - 1, deleted_rows = deleted_rows + 1;
END;
CREATE TRIGGER idx.search_messages_update AFTER UPDATE ON search_messages BEGIN
  INSERT INTO search_messages_fts (search_messages_fts, rowid, body)
    VALUES ('delete', old.message_rowid, old.body);
  INSERT INTO search_messages_fts (rowid, body) VALUES (new.message_rowid, new.body);
  UPDATE search_upkeep SET deleted_rows = deleted_rows + 1;
END;
)sql";

struct SchemaSpec {
  std::string_view schema;
  std::span<const std::string_view> scripts;  // run in this order, in one transaction
  std::string_view create_failed_code;
  std::string_view unsupported_code;
  std::string_view unsupported_message;
};

constexpr std::string_view kStateScripts[] = {kStateScript};
// The tables an older index gets once are those of a new index, from the same scripts.
constexpr std::string_view kIndexScripts[] = {kIndexScript,        kCatalogPreviewsScript,
                                              kRunErrorsScript,    kCatalogDigestsScript,
                                              kIndexVersionScript, kSearchTriggersScript};

constexpr SchemaSpec kStateSchema{
    "main", kStateScripts, "storage.state_schema_create_failed",
    "storage.state_database_version_unsupported",
    "The application state database uses an unsupported schema version"};
constexpr SchemaSpec kIndexSchema{
    "idx", kIndexScripts, "storage.index_schema_create_failed",
    "storage.index_database_version_unsupported",
    "The rebuildable index database uses an unsupported schema version"};

// Runs the scripts only on a file at version 0. They are one transaction, so a script that
// stops half-way leaves nothing behind and the next start simply runs them again; the version
// is read again inside the transaction in case another process created the schema meanwhile.
Result<void> create_schema(SqliteConnection& connection, const SchemaSpec& spec) {
  auto version = connection.pragma_integer(spec.schema, "user_version");
  if (!version) {
    return std::unexpected(storage_error("storage.schema_version_read_failed", kSchemaInitFailed));
  }
  if (*version == kSchemaVersion) return {};
  if (*version != 0) {
    return std::unexpected(storage_error(spec.unsupported_code, spec.unsupported_message));
  }
  SqliteTransaction transaction(connection);
  if (!transaction.begin("BEGIN IMMEDIATE")) {
    return std::unexpected(storage_error(spec.create_failed_code, kSchemaInitFailed));
  }
  auto current = connection.pragma_integer(spec.schema, "user_version");
  if (!current) {
    return std::unexpected(storage_error("storage.schema_version_read_failed", kSchemaInitFailed));
  }
  if (*current == kSchemaVersion) return {};
  if (*current != 0) {
    return std::unexpected(storage_error(spec.unsupported_code, spec.unsupported_message));
  }
  for (const std::string_view script : spec.scripts) {
    if (!connection.execute(script)) {
      return std::unexpected(storage_error(spec.create_failed_code, kSchemaInitFailed));
    }
  }
  if (!transaction.commit()) return std::unexpected(storage_error(spec.create_failed_code, kSchemaInitFailed));
  return {};
}

// Two indexes that let a two-character search find its rows without reading every message: the
// last two characters of each body (where no trigram starts with the term), and the times, newest
// first, to put the rows found in order. Older indexes lack them and get them here once; a file of
// the same version without them is still read by every build, which simply scans.
constexpr std::string_view kSubstringIndexesScript = R"sql(
CREATE INDEX IF NOT EXISTS idx.search_messages_ending_idx
  ON search_messages (lower(substr(CAST(body AS TEXT), -2)));
CREATE INDEX IF NOT EXISTS idx.search_messages_time_idx
  ON search_messages (COALESCE(created_at_ms, 0) DESC);
)sql";

// Runs `script` in one transaction when the index has no table `table` yet: what an older index
// lacks is added once. A failure leaves the index as it was, for a later start to try again.
void add_table_once(SqliteConnection& connection, std::string_view table, std::string_view script) {
  auto present = connection.prepare("SELECT COUNT(*) FROM idx.sqlite_schema WHERE type = 'table' AND name = ?1");
  if (!present || !present->bind_text(1, table) || present->step() != StepResult::Row ||
      present->int64_column(0) == 1) {
    return;
  }
  present.reset();
  SqliteTransaction transaction(connection);
  if (!transaction.begin("BEGIN IMMEDIATE") || !connection.execute(script)) return;
  (void)transaction.commit();
}

void add_run_errors(SqliteConnection& connection) {
  add_table_once(connection, "processing_run_errors", kRunErrorsScript);
}

void add_catalog_previews(SqliteConnection& connection) {
  add_table_once(connection, "catalog_previews", kCatalogPreviewsScript);
}

// Until an older index has the digests, every catalogue is compared with its rows, as before. An
// index that has the table but lacks a trigger (a hand dropped one) gets it back, and its digests
// go with it: a write since may not have dropped them.
void add_catalog_digests(SqliteConnection& connection) {
  auto present = connection.prepare(
      "SELECT (SELECT count(*) FROM idx.sqlite_schema WHERE type = 'table' AND name = 'catalog_digests'), "
      "(" + std::string(kCatalogDigestTriggersCounted) + ")");
  if (!present || present->step() != StepResult::Row) return;
  const auto table = present->int64_column(0);
  const auto triggers = present->int64_column(1);
  if (table == 1 && triggers == kCatalogDigestTriggers) return;
  present.reset();
  SqliteTransaction transaction(connection);
  if (!transaction.begin("BEGIN IMMEDIATE") || !connection.execute(kCatalogDigestsScript) ||
      !connection.execute("DELETE FROM idx.catalog_digests")) {
    return;
  }
  (void)transaction.commit();
}

// The digest of what a session's rows were indexed from (see search_segments.cpp), kept beside
// its revision. Older indexes lack the column and get it here once (adding a column rewrites no
// row; a session indexed before has none, and a changed identity reads it again). The index's
// writes name the column, so an index that cannot take it is not opened.
Result<void> add_indexed_digest(SqliteConnection& connection) {
  if (sqlite3_table_column_metadata(connection.handle(), "idx", "sessions", "indexed_digest", nullptr,
                                    nullptr, nullptr, nullptr, nullptr) == SQLITE_OK) {
    return {};
  }
  SqliteTransaction transaction(connection);
  if (!transaction.begin("BEGIN IMMEDIATE") ||
      !connection.execute("ALTER TABLE idx.sessions ADD COLUMN indexed_digest TEXT") || !transaction.commit()) {
    return std::unexpected(storage_error(kIndexSchema.create_failed_code, kSchemaInitFailed));
  }
  return {};
}

// Gives an older index the upkeep table and its triggers. A failure (a full disk, a busy file)
// costs only size: nothing merges the full-text index whole until a later start adds them.
void add_search_upkeep(SqliteConnection& connection) {
  add_table_once(connection, "search_upkeep", kSearchTriggersScript);
}

// Creates those indexes when either is missing. A failure (a full disk, a busy file) costs only
// speed: searches scan until a later start creates them.
void add_substring_indexes(SqliteConnection& connection) {
  auto present = connection.prepare(
      "SELECT COUNT(*) FROM idx.sqlite_schema WHERE type = 'index'"
      " AND name IN ('search_messages_ending_idx', 'search_messages_time_idx')");
  if (!present || present->step() != StepResult::Row || present->int64_column(0) == 2) return;
  present.reset();
  SqliteTransaction transaction(connection);
  if (!transaction.begin("BEGIN IMMEDIATE") || !connection.execute(kSubstringIndexesScript)) return;
  (void)transaction.commit();
}

}  // namespace

Result<void> create_state_schema(SqliteConnection& connection) {
  return create_schema(connection, kStateSchema);
}

Result<void> create_index_schema(SqliteConnection& connection, const std::function<void()>& before_repair) {
  auto created = create_schema(connection, kIndexSchema);
  if (created) {
    add_substring_indexes(connection);
    add_catalog_previews(connection);
    add_run_errors(connection);
    add_catalog_digests(connection);
    if (auto added = add_indexed_digest(connection); !added) return added;
    add_search_upkeep(connection);
    if (before_repair) before_repair();
    repair_stored_bodies(connection);
  }
  return created;
}

}  // namespace vellumry::infrastructure::sqlite
