#include "infrastructure/sqlite/repository/segment_staging.hpp"

#include <sqlite3.h>

namespace vellumry::infrastructure::sqlite {

namespace {

// `source_revision` NULL is a staged removal. Staging order is `staged_rowid` order, so the
// rows reach the index in the order a session-by-session write would have inserted them.
constexpr std::string_view kCreateStaging =
    "CREATE TEMP TABLE IF NOT EXISTS staged_segments ("
    " staged_rowid INTEGER PRIMARY KEY, session_id TEXT NOT NULL, message_id TEXT NOT NULL,"
    " sequence INTEGER NOT NULL, role TEXT NOT NULL, body TEXT NOT NULL, created_at_ms INTEGER);"
    "CREATE INDEX IF NOT EXISTS temp.staged_segments_session_idx ON staged_segments (session_id);"
    "CREATE TEMP TABLE IF NOT EXISTS staged_sessions ("
    " session_id TEXT NOT NULL PRIMARY KEY, source_revision TEXT, indexed_at_ms INTEGER, indexed_digest TEXT)";

// A session that lost its row since it was staged gets no rows, as its cascading delete would
// have removed them; a repeated message id keeps its first segment, as a direct write does.
constexpr std::string_view kApplyStaging =
    "DELETE FROM idx.search_messages WHERE session_id IN (SELECT session_id FROM temp.staged_sessions);"
    "INSERT INTO idx.search_messages (session_id, message_id, sequence, role, body, created_at_ms)"
    " SELECT g.session_id, g.message_id, g.sequence, g.role, g.body, g.created_at_ms"
    " FROM temp.staged_segments g"
    " WHERE EXISTS (SELECT 1 FROM idx.sessions c WHERE c.session_id = g.session_id)"
    " ORDER BY g.staged_rowid ON CONFLICT(session_id, message_id) DO NOTHING;"
    "UPDATE idx.sessions SET source_revision = g.source_revision, indexed_at_ms = g.indexed_at_ms,"
    " indexed_digest = g.indexed_digest"
    " FROM temp.staged_sessions g WHERE sessions.session_id = g.session_id;"
    "DELETE FROM temp.staged_segments;"
    "DELETE FROM temp.staged_sessions";

}  // namespace

bool create_segment_staging(SqliteConnection& connection) {
  return connection.execute(kCreateStaging);
}

bool segment_staging_exists(SqliteConnection& connection) {
  // Both tables are made by one statement list, in one transaction: one stands for both.
  return sqlite3_table_column_metadata(connection.handle(), "temp", "staged_sessions", nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool apply_staged_segments(SqliteConnection& connection) {
  // Nothing was staged on this connection (or what was went with a rollback): nothing to apply.
  if (!segment_staging_exists(connection)) return true;
  return connection.execute(kApplyStaging);
}

}  // namespace vellumry::infrastructure::sqlite
