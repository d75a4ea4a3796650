// The per-session rows of the message index (idx.search_messages; the triggers keep the FTS table
// in step) and the session's index state (source_revision, indexed_at_ms in idx.sessions).
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "infrastructure/sqlite/database/operation.hpp"
#include "infrastructure/sqlite/repository/repository.hpp"
#include "infrastructure/sqlite/repository/segment_staging.hpp"
#include "infrastructure/sqlite/repository/stored_body.hpp"

namespace vellumry::infrastructure::sqlite {

using domain::contracts::MessageRole;
using domain::contracts::SessionId;
using search_records::SearchSegment;

namespace {

constexpr std::int64_t kMaxStored = std::numeric_limits<std::int64_t>::max();

// Where a session's rows and index state are written: the index itself, or, inside a write
// group, the group's staging tables (see segment_staging.hpp), which the group's commit writes
// into the index. Both take the same statements in the same order, so both fail alike.
struct SegmentTarget {
  std::string_view delete_rows;    // ?1 session id
  std::string_view insert_prefix;  // followed by the rows and `insert_suffix`
  std::string_view insert_suffix;
  std::string_view record_state;   // ?1 session id, ?2 revision, ?3 time, ?4 digest
  std::string_view clear_state;    // ?1 session id
};

// A repeated message id keeps its first segment: one odd transcript must not stop the scan. The
// session's rows were deleted first, so a conflict can only come from the list itself.
constexpr SegmentTarget kIndexTarget{
    "DELETE FROM idx.search_messages WHERE session_id = ?1",
    "INSERT INTO idx.search_messages (session_id, message_id, sequence, role, body, created_at_ms) VALUES ",
    " ON CONFLICT(session_id, message_id) DO NOTHING",
    "UPDATE idx.sessions SET source_revision = ?2, indexed_at_ms = ?3, indexed_digest = ?4 WHERE session_id = ?1",
    "UPDATE idx.sessions SET source_revision = NULL, indexed_at_ms = NULL, indexed_digest = NULL "
    "WHERE session_id = ?1"};

constexpr SegmentTarget kStagingTarget{
    "DELETE FROM temp.staged_segments WHERE session_id = ?1",
    "INSERT INTO temp.staged_segments (session_id, message_id, sequence, role, body, created_at_ms) VALUES ",
    "",
    "INSERT OR REPLACE INTO temp.staged_sessions (session_id, source_revision, indexed_at_ms, indexed_digest) "
    "VALUES (?1, ?2, ?3, ?4)",
    "INSERT OR REPLACE INTO temp.staged_sessions (session_id, source_revision, indexed_at_ms, indexed_digest) "
    "VALUES (?1, NULL, NULL, NULL)"};

// Segments are inserted many rows to a statement: the insert trigger feeds the full-text table,
// and FTS5 writes out its pending index at every statement that runs a trigger, so one statement
// per row would write one tiny index segment per message (about three times the cost).
constexpr std::size_t kMaxRowsPerInsert = 256;
constexpr int kColumnsPerRow = 5;  // ?1 is the session id, shared by every row

std::string insert_segments_sql(const SegmentTarget& target, std::size_t rows) {
  std::string sql(target.insert_prefix);
  for (std::size_t row = 0; row < rows; ++row) {
    const int first = 2 + static_cast<int>(row) * kColumnsPerRow;
    sql += row == 0 ? "(?1" : ", (?1";
    for (int column = 0; column < kColumnsPerRow; ++column) sql += ", ?" + std::to_string(first + column);
    sql += ")";
  }
  sql += target.insert_suffix;
  return sql;
}

struct SegmentRow {
  SearchSegment segment;
  std::int64_t sequence;
  std::optional<std::int64_t> created_at;
};

constexpr std::string_view kSegmentRows =
    "SELECT s.message_id, s.sequence, s.role, s.body, "
    "CASE WHEN s.role = 'assistant' THEN (SELECT q.body FROM idx.search_messages q "
    "WHERE q.session_id = s.session_id AND q.role = 'user' AND q.sequence < s.sequence "
    "ORDER BY q.sequence DESC, q.message_rowid DESC LIMIT 1) END AS question, "
    "s.created_at_ms FROM idx.search_messages s WHERE s.session_id = ?1 "
    "ORDER BY s.sequence ASC, s.message_rowid ASC";

bool delete_rows(SqliteConnection& connection, const SegmentTarget& target, const std::string& session_id) {
  auto remove = connection.cached(target.delete_rows);
  return remove && (*remove)->bind_text(1, session_id) && (*remove)->run();
}

const SegmentTarget& target_of(const SqliteDatabase& database) {
  return database.write_group_owned_here() ? kStagingTarget : kIndexTarget;
}

// The staging tables exist before the first write staged into them.
bool staging_ready(SqliteConnection& connection, const SegmentTarget& target) {
  return &target != &kStagingTarget || segment_staging_exists(connection) || create_segment_staging(connection);
}

// One stored row back into a segment; nullopt, noted as undecodable, when a column has the wrong
// type or the role is neither of the two stored.
std::optional<SearchSegment> segment_row(const SqliteStatement& row) {
  auto message_id = row.text_column(0);
  auto sequence = row.int64_column(1);
  auto role = row.text_column(2);
  auto body = row.text_column(3);
  auto question = row.nullable_text_column(4);
  auto created_at = row.nullable_int64_column(5);
  if (!message_id || !sequence || !role || !body || !question || !created_at ||
      (*role != "user" && *role != "assistant")) {
    row.note_index_value_undecodable();
    return std::nullopt;
  }
  SearchSegment segment;
  segment.message_id = std::move(*message_id);
  segment.sequence = *sequence < 0 ? 0 : static_cast<std::uint64_t>(*sequence);
  segment.role = *role == "user" ? MessageRole::User : MessageRole::Assistant;
  segment.body = std::move(*body);
  segment.question = std::move(*question);
  if (*created_at && **created_at >= 0) segment.created_at = static_cast<std::uint64_t>(**created_at);
  return segment;
}

}  // namespace

Result<std::optional<std::string>> SqliteRepository::indexed_revision(const SessionId& session_id) {
  return with_connection(*database_, "storage.search_index_state_read_failed",
                         [&](SqliteConnection& connection) -> Result<std::optional<std::string>> {
    auto select = connection.cached("SELECT source_revision FROM idx.sessions WHERE session_id = ?1");
    if (!select || !(*select)->bind_text(1, session_id.as_str())) {
      return fail("storage.search_index_state_read_failed");
    }
    switch ((*select)->step()) {
      case StepResult::Done:
        return std::optional<std::string>();
      case StepResult::Error:
        return fail("storage.search_index_state_read_failed");
      case StepResult::Row:
        break;
    }
    auto revision = (*select)->nullable_text_column(0);
    if (!revision) return undecodable(connection, "storage.search_index_state_read_failed");
    return std::move(*revision);
  });
}

Result<std::vector<std::optional<std::string>>> SqliteRepository::indexed_revisions(
    std::span<const SessionId> session_ids) {
  std::vector<std::string_view> asked;
  asked.reserve(session_ids.size());
  for (const SessionId& id : session_ids) asked.push_back(id.as_str());
  std::vector<std::optional<std::string>> revisions(session_ids.size());
  auto visited = visit_indexed_revisions(asked, [&](std::size_t place, std::optional<std::string_view> revision) {
    revisions[place] = revision ? std::optional<std::string>(*revision) : std::nullopt;
  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return revisions;
}

// The stored sessions are read once, in slices of rows in row order (a walk of the table, no
// lookup per session), and joined with the asked ids in memory through their places sorted by
// id: a command waiting for the store waits for one slice. Rows are only ever written by the
// pass asking, so a slice boundary splits nothing it could see change; a row rewritten meanwhile
// under a new row id is met again later, and the last one met answers.
Result<void> SqliteRepository::visit_indexed_revisions(
    std::span<const std::string_view> session_ids,
    const std::function<void(std::size_t, std::optional<std::string_view>)>& take) {
  constexpr std::int64_t kSliceRows = 2048;
  if (session_ids.empty()) return {};
  // Every place starts unindexed; the rows met then answer for theirs.
  for (std::size_t i = 0; i < session_ids.size(); ++i) take(i, std::nullopt);
  // The places by id (ties by place), so that the places of a row's id are one run among them.
  std::vector<std::size_t> by_id(session_ids.size());
  for (std::size_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
  const auto id_of = [&](std::size_t place) { return session_ids[place]; };
  if (!std::ranges::is_sorted(by_id, {}, id_of)) std::ranges::stable_sort(by_id, {}, id_of);
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  for (bool more = true; more;) {
    auto slice = with_connection(*database_, "storage.search_index_state_read_failed",
                                 [&](SqliteConnection& connection) -> Result<void> {
      auto select = connection.cached(
          "SELECT rowid, session_id, source_revision FROM idx.sessions WHERE rowid > ?1 "
          "ORDER BY rowid LIMIT ?2");
      if (!select || !(*select)->bind_int64(1, after) || !(*select)->bind_int64(2, kSliceRows)) {
        return fail("storage.search_index_state_read_failed");
      }
      std::int64_t rows = 0;
      for (;;) {
        switch ((*select)->step()) {
          case StepResult::Done:
            more = rows == kSliceRows;
            return {};
          case StepResult::Error:
            return fail("storage.search_index_state_read_failed");
          case StepResult::Row:
            break;
        }
        ++rows;
        auto rowid = (*select)->int64_column(0);
        auto id = (*select)->text_view_column(1);  // only looked up: no copy of every id
        if (!rowid || !id) return undecodable(connection, "storage.search_index_state_read_failed");
        after = *rowid;
        const auto places = std::ranges::equal_range(by_id, *id, {}, id_of);
        if (places.empty()) continue;
        std::optional<std::string_view> revision;  // NULL: not indexed
        if (!(*select)->is_null(2)) {
          revision = (*select)->text_view_column(2);
          if (!revision) return undecodable(connection, "storage.search_index_state_read_failed");
        }
        for (const std::size_t place : places) take(place, revision);
      }
    });
    if (!slice) return std::unexpected(std::move(slice.error()));
  }
  return {};
}

Result<bool> SqliteRepository::retake_indexed_revision(const SessionId& session_id, std::string_view revision,
                                                       std::string_view digest) {
  if (digest.empty()) return false;
  return with_connection(*database_, "storage.search_index_state_write_failed",
                         [&](SqliteConnection& connection) -> Result<bool> {
    // Staged in the open group, the session's state is the staged one; the pass stores each
    // session once, so that is never met, and such a session simply is indexed again.
    if (database_->write_group_owned_here() && segment_staging_exists(connection)) {
      auto staged = connection.cached("SELECT 1 FROM temp.staged_sessions WHERE session_id = ?1");
      if (!staged || !(*staged)->bind_text(1, session_id.as_str())) {
        return fail("storage.search_index_state_write_failed");
      }
      const StepResult found = (*staged)->step();
      if (found == StepResult::Error) return fail("storage.search_index_state_write_failed");
      if (found == StepResult::Row) return false;
    }
    auto update = connection.cached(
        "UPDATE idx.sessions SET source_revision = ?2 WHERE session_id = ?1 AND indexed_digest = ?3");
    if (!update || !(*update)->bind_text(1, session_id.as_str()) || !(*update)->bind_text(2, revision) ||
        !(*update)->bind_text(3, digest) || !(*update)->run()) {
      return fail("storage.search_index_state_write_failed");
    }
    return sqlite3_changes(connection.handle()) > 0;
  });
}

Result<void> SqliteRepository::replace_session_segments(const domain::contracts::Session& session,
                                                        std::string_view revision,
                                                        search_records::SegmentSource& segments,
                                                        std::string_view digest) {
  const std::string& session_id = session.session_id.as_str();
  return with_connection(*database_, "storage.search_index_write_failed",
                         [&](SqliteConnection& connection) -> Result<void> {
    const SegmentTarget& target = target_of(*database_);
    SqliteTransaction transaction(connection);
    if (!transaction.begin()) return fail("storage.search_index_transaction_failed");
    if (!staging_ready(connection, target)) return fail("storage.search_index_transaction_failed");
    if (!delete_rows(connection, target, session_id)) return fail("storage.search_index_replace_failed");

    // Rows are taken from the source one statement's worth at a time, so a long session is never
    // held whole. A failure after some rows went in rolls them back with the transaction.
    std::vector<SegmentRow> rows;
    rows.reserve(kMaxRowsPerInsert);
    const auto insert_rows = [&]() -> Result<void> {
      // Full chunks reuse one kept statement; the remainder is prepared for this call, so a
      // session of up to 256 messages is one statement and the cache never holds odd sizes.
      const std::size_t chunk = rows.size();
      std::optional<CachedStatement> kept;
      std::optional<SqliteStatement> once;
      SqliteStatement* insert = nullptr;
      if (chunk == kMaxRowsPerInsert) {
        kept = connection.cached(insert_segments_sql(target, chunk));
        if (kept) insert = &**kept;
      } else {
        once = connection.prepare(insert_segments_sql(target, chunk));
        if (once) insert = &*once;
      }
      if (insert == nullptr || !insert->bind_text(1, session_id)) {
        return fail("storage.search_index_write_failed");
      }
      SqliteStatement& statement = *insert;
      for (std::size_t row = 0; row < chunk; ++row) {
        const SegmentRow& r = rows[row];
        const int first = 2 + static_cast<int>(row) * kColumnsPerRow;
        const bool bound =
            statement.bind_text(first, r.segment.message_id) && statement.bind_int64(first + 1, r.sequence) &&
            statement.bind_text(first + 2, r.segment.role == MessageRole::User ? "user" : "assistant") &&
            statement.bind_text(first + 3, r.segment.body) &&
            statement.bind_optional_int64(first + 4, r.created_at);
        if (!bound) return fail("storage.search_index_write_failed");
      }
      if (!statement.run()) return fail("storage.search_index_write_failed");
      rows.clear();
      return {};
    };

    // Each segment is checked in order; a missing session row fails at the first insert, so it
    // is reported after the first segment's own checks, as a row-by-row insert would.
    bool first_segment = true;
    while (std::optional<SearchSegment> segment = segments.next()) {
      if (segment->role != MessageRole::User && segment->role != MessageRole::Assistant) {
        return fail("storage.search_role_not_allowed",
                    "Only user and assistant messages may enter the local search index");
      }
      std::optional<std::int64_t> created_at;
      if (segment->created_at) {
        auto converted = timestamp_to_i64(*segment->created_at);
        if (!converted) return std::unexpected(converted.error());
        created_at = *converted;
      }
      const std::int64_t sequence = segment->sequence > static_cast<std::uint64_t>(kMaxStored)
                                        ? kMaxStored
                                        : static_cast<std::int64_t>(segment->sequence);
      // The question travels with assistant segments for readers; it is never stored.
      segment->question.reset();
      if (auto stored = stored_body(segment->body)) segment->body = std::move(*stored);
      rows.push_back(SegmentRow{std::move(*segment), sequence, created_at});
      if (first_segment) {
        first_segment = false;
        auto exists = connection.cached("SELECT 1 FROM idx.sessions WHERE session_id = ?1");
        if (!exists || !(*exists)->bind_text(1, session_id)) return fail("storage.search_index_write_failed");
        const StepResult found = (*exists)->step();
        if (found != StepResult::Row) return fail("storage.search_index_write_failed");
      }
      if (rows.size() == kMaxRowsPerInsert) {
        if (auto inserted = insert_rows(); !inserted) return inserted;
      }
    }
    if (!rows.empty()) {
      if (auto inserted = insert_rows(); !inserted) return inserted;
    }

    auto now = now_millis_i64();
    if (!now) return std::unexpected(now.error());
    auto update = connection.cached(target.record_state);
    if (!update || !(*update)->bind_text(1, session_id) || !(*update)->bind_text(2, revision) ||
        !(*update)->bind_int64(3, *now) ||
        !(digest.empty() ? (*update)->bind_null(4) : (*update)->bind_text(4, digest)) || !(*update)->run()) {
      return fail("storage.search_index_state_write_failed");
    }
    if (!transaction.commit()) return fail("storage.search_index_commit_failed");
    return {};
  });
}

Result<void> SqliteRepository::remove_session_segments(const SessionId& session_id) {
  return with_connection(*database_, "storage.search_index_remove_failed",
                         [&](SqliteConnection& connection) -> Result<void> {
    const SegmentTarget& target = target_of(*database_);
    SqliteTransaction transaction(connection);
    if (!transaction.begin()) return fail("storage.search_index_transaction_failed");
    if (!staging_ready(connection, target)) return fail("storage.search_index_transaction_failed");
    if (!delete_rows(connection, target, session_id.as_str())) return fail("storage.search_index_remove_failed");
    auto update = connection.cached(target.clear_state);
    if (!update || !(*update)->bind_text(1, session_id.as_str()) || !(*update)->run()) {
      return fail("storage.search_index_remove_failed");
    }
    if (!transaction.commit()) return fail("storage.search_index_commit_failed");
    return {};
  });
}

Result<std::vector<SearchSegment>> SqliteRepository::session_segments(const SessionId& session_id) {
  return with_connection(*database_, "storage.search_result_invalid",
                         [&](SqliteConnection& connection) -> Result<std::vector<SearchSegment>> {
    auto select = connection.cached(kSegmentRows);
    if (!select || !(*select)->bind_text(1, session_id.as_str())) {
      return fail("storage.search_segments_read_failed");
    }
    std::vector<SearchSegment> segments;
    for (;;) {
      const StepResult step = (*select)->step();
      if (step == StepResult::Done) break;
      if (step == StepResult::Error) return fail("storage.search_result_invalid");
      auto segment = segment_row(**select);
      if (!segment) return fail("storage.search_result_invalid");
      segments.push_back(std::move(*segment));
    }
    return segments;
  });
}

Result<void> SqliteRepository::begin_write_group() {
  return database_->begin_write_group({}, apply_staged_segments);
}

Result<void> SqliteRepository::commit_write_group() { return database_->commit_write_group(); }

Result<void> SqliteRepository::end_write_group() { return database_->end_write_group(); }

}  // namespace vellumry::infrastructure::sqlite
