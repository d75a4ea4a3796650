// An index as an earlier version of the program left it, and a way to compare two indexes row
// for row whatever their pages.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "infrastructure/sqlite/database/handle.hpp"
#include "infrastructure/sqlite/database/schema.hpp"

namespace vellumry::infrastructure::sqlite::testing {

// Every row of every ordinary table of `schema` (FTS5's own tables included), each row as the
// SQL literals of its values, sorted.
inline std::map<std::string, std::vector<std::string>> table_contents(sqlite3* db, const std::string& schema) {
  std::map<std::string, std::vector<std::string>> contents;
  std::vector<std::string> tables;
  sqlite3_stmt* names = nullptr;
  const std::string list = "SELECT name FROM " + schema +
                           ".sqlite_schema WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%'";
  if (sqlite3_prepare_v2(db, list.c_str(), -1, &names, nullptr) == SQLITE_OK) {
    while (sqlite3_step(names) == SQLITE_ROW) {
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(names, 0)));
    }
  }
  sqlite3_finalize(names);
  for (const std::string& table : tables) {
    std::vector<std::string>& rows = contents[table];
    sqlite3_stmt* select = nullptr;
    const std::string sql = "SELECT * FROM " + schema + ".\"" + table + "\"";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select, nullptr) != SQLITE_OK) {
      rows.push_back("<unreadable>");
      continue;
    }
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(select)) == SQLITE_ROW) {
      std::string row;
      for (int column = 0; column < sqlite3_column_count(select); ++column) {
        sqlite3_value* value = sqlite3_column_value(select, column);
        row += std::to_string(sqlite3_value_type(value)) + ":";
        const auto* bytes = static_cast<const char*>(sqlite3_value_blob(value));
        row.append(bytes != nullptr ? bytes : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
        row += '\x1f';
      }
      rows.push_back(std::move(row));
    }
    if (step != SQLITE_DONE) rows.push_back("<unreadable>");
    sqlite3_finalize(select);
    std::sort(rows.begin(), rows.end());
  }
  return contents;
}

inline std::map<std::string, std::vector<std::string>> file_contents(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  std::map<std::string, std::vector<std::string>> contents;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    contents = table_contents(db, "main");
  }
  sqlite3_close_v2(db);
  return contents;
}

// Rows in every table of the index: long messages among them (overflow chains at 4 KiB pages),
// Chinese text, runs with their checkpoints; and favourites in the state database, some of
// whose sessions are in the index.
inline const char* const kIndexRows = R"sql(
INSERT INTO idx.source_locations VALUES
  ('loc:codex', 'codex', 'Codex', 'installed_application', 'Codex', 11),
  ('loc:claude', 'claude_code', 'Claude Code', 'installed_application', 'Claude Code', 12);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)
INSERT INTO idx.source_artifacts
  SELECT 'artifact:' || i, CASE i % 2 WHEN 0 THEN 'loc:codex' ELSE 'loc:claude' END,
         'sessions/' || i || '.jsonl', CASE WHEN i % 9 = 0 THEN NULL ELSE hex(randomblob(16)) END,
         i * 1000, i, i + 1 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)
INSERT INTO idx.sessions
  SELECT 'session:' || i, CASE i % 2 WHEN 0 THEN 'loc:codex' ELSE 'loc:claude' END,
         CASE i % 2 WHEN 0 THEN 'codex' ELSE 'claude_code' END,
         CASE i % 2 WHEN 0 THEN 'Codex' ELSE 'Claude Code' END,
         'native-' || i, 'title ' || i, '/home/dev/project-' || (i % 7), i * 10, i * 20,
         '["observation:' || i || '"]', 'revision-' || i, i * 30, i * 40, NULL FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 3999)
INSERT INTO idx.search_messages (session_id, message_id, sequence, role, body, created_at_ms)
  SELECT 'session:' || (i / 10 + 1), 'message-' || i, i % 10,
         CASE i % 2 WHEN 0 THEN 'user' ELSE 'assistant' END,
         'message m' || i || 'x 会话索引 ' || hex(randomblob(CASE WHEN i % 50 = 0 THEN 9000 ELSE 60 END)),
         CASE WHEN i % 3 = 0 THEN NULL ELSE i END FROM n;
INSERT INTO idx.processing_runs VALUES
  ('run:1', 'succeeded', 0, '{"processing_run_id":"run:1"}', 100),
  ('run:2', 'failed', 1, '{"processing_run_id":"run:2"}', 200);
INSERT INTO idx.processing_checkpoints VALUES
  ('run:1', 'cursor', 7, '{"completed":7}', 101), ('run:2', 'cursor', 3, '{"completed":3}', 201);
INSERT INTO main.favorites VALUES ('session:3', 1), ('session:77', 2), ('session:gone', 3);
)sql";

// A state database and an index as the program made them before indexes got pages of their
// own: the index schema created by the schema code in SQLite's default 4 KiB pages, in WAL,
// filled with kIndexRows. As that program never closed its store, everything written since
// the index was created is still in its write-ahead log.
inline void make_index_with_default_pages(const std::filesystem::path& state,
                                          const std::filesystem::path& index) {
  SqliteConnection connection;
  ASSERT_EQ(SqliteConnection::open(state.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, connection),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  ASSERT_TRUE(connection.execute("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL"));
  ASSERT_TRUE(create_state_schema(connection));
  auto attach = connection.prepare("ATTACH DATABASE ?1 AS idx");
  ASSERT_TRUE(attach && attach->bind_text(1, index.string()) && attach->run());
  attach.reset();
  ASSERT_TRUE(connection.execute("PRAGMA idx.journal_mode = WAL; PRAGMA wal_autocheckpoint = 0"));
  ASSERT_TRUE(create_index_schema(connection));
  ASSERT_TRUE(connection.execute(kIndexRows)) << connection.error_message();
}

}  // namespace vellumry::infrastructure::sqlite::testing
