// A fresh pair of database files in a temporary folder, and small helpers to look at them with a
// second connection the way an outside tool would.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "infrastructure/sqlite/database/database.hpp"
#include "infrastructure/sqlite/repository/repository.hpp"

namespace vellumry::infrastructure::sqlite::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vellumry-store-XXXXXX").string();
    path_ = fs::path(::mkdtemp(pattern.data()));
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs SQL on a file through its own connection; returns the first column of the first row.
inline std::optional<std::string> query_file(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::optional<std::string> result;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      int rc = sqlite3_step(statement);
      if (rc == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL) {
        result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      } else if (rc == SQLITE_DONE) {
        result = "";
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db);
  return result;
}

inline bool exec_file(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close_v2(db);
  return ok;
}

// Runs SQL on the store's own connection (main = state, idx = index).
inline bool exec_store(SqliteDatabase& database, const std::string& sql) {
  auto guard = database.connection();
  return guard && (*guard)->execute(sql);
}

inline std::optional<std::string> query_store(SqliteDatabase& database, const std::string& sql) {
  auto guard = database.connection();
  if (!guard) return std::nullopt;
  auto statement = (*guard)->prepare(sql);
  if (!statement) return std::nullopt;
  if (statement->step() != StepResult::Row) return std::string();
  if (statement->is_null(0)) return std::nullopt;
  if (auto number = statement->int64_column(0)) return std::to_string(*number);
  return statement->text_column(0);
}

// Drops the catalogue digests' table and triggers, as an index made before them lacks them;
// `schema` is "idx." on the store's connection and empty on the index file's own.
inline std::string drop_catalog_digests(const std::string& schema) {
  std::string sql;
  for (const char* table : {"session", "artifact", "location"}) {
    for (const char* write : {"insert", "delete", "update"}) {
      sql += "DROP TRIGGER " + schema + "catalog_digests_" + table + "_" + write + ";";
    }
  }
  return sql + "DROP TABLE " + schema + "catalog_digests;";
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SqliteDatabase::open(state_path(), index_path());
    ASSERT_TRUE(opened.has_value()) << opened.error().code;
    database = *opened;
    repository = std::make_shared<SqliteRepository>(database);
  }
  fs::path state_path() const { return dir.path() / "state.sqlite3"; }
  fs::path index_path() const { return dir.path() / "index.sqlite3"; }

  TempDir dir;
  std::shared_ptr<SqliteDatabase> database;
  std::shared_ptr<SqliteRepository> repository;
};

}  // namespace vellumry::infrastructure::sqlite::testing
