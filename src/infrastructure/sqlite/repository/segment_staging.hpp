// Where the search-segment writes of a write group go (see SqliteDatabase::begin_write_group):
// two TEMP tables of the connection hold each session's rows and index state as its replace or
// removal left them, and the group's commit writes them into the index with one statement per
// table. The full-text table is written through triggers, and FTS5 writes out its pending terms
// at every savepoint and every statement that may roll back on its own, so writing session by
// session would leave one small index segment per session to merge later; staged, a group of
// sessions becomes one segment. TEMP tables live in the connection's transaction: a rollback or
// a crash takes what was staged with it.
#pragma once

#include <string_view>

#include "infrastructure/sqlite/database/handle.hpp"

namespace vellumry::infrastructure::sqlite {

// The staging tables, kept for the connection's lifetime once made. Made by the first write
// staged on the connection (a group that stages nothing, as a rescan of an unchanged home, makes
// no temporary database); made inside a transaction that rolls back, they go with it and the next
// staged write makes them again.
inline constexpr std::string_view kStagedSegmentsTable = "temp.staged_segments";
inline constexpr std::string_view kStagedSessionsTable = "temp.staged_sessions";
[[nodiscard]] bool create_segment_staging(SqliteConnection& connection);
[[nodiscard]] bool segment_staging_exists(SqliteConnection& connection);

// Inside the group's transaction: replaces the stored rows and index state of every staged
// session by the staged ones, in staging order, and empties the staging tables; true at once
// when there are none.
[[nodiscard]] bool apply_staged_segments(SqliteConnection& connection);

}  // namespace vellumry::infrastructure::sqlite
