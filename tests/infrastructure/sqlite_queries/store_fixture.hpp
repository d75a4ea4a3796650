// A fresh store in a temporary folder, with helpers that add sessions and messages through the
// repository and reach the tables directly where a test needs odd stored values.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "application/search/search_segment.hpp"
#include "domain/contracts/session.hpp"
#include "infrastructure/sqlite/database/database.hpp"
#include "infrastructure/sqlite/repository/repository.hpp"

namespace vellumry::test {

// Gives each test its own pair of database files and a repository over them. SetUp opens both
// files and builds the repository on that one database, so rows saved through the repository and
// SQL run by the helpers meet in the same store. A test usually saves a session first, then gives
// it segments, then searches or reads back. TearDown lets go of the store before deleting its
// folder.
struct SessionSpec {
  std::string id;
  std::string product = "codex";
  std::optional<std::string> working_directory;
  std::optional<std::uint64_t> created_at;
  std::optional<std::uint64_t> updated_at;
  std::optional<std::string> title;
};

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device seed;
    // Two random draws go into the name, so tests running at the same time do not share a folder.
    directory_ = std::filesystem::temp_directory_path() /
                 ("vellumry-queries-" + std::to_string(seed()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(directory_);
    auto opened = infrastructure::sqlite::SqliteDatabase::open(directory_ / "state.sqlite3",
                                                               directory_ / "index.sqlite3");
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    database_ = *opened;
    repository_ = std::make_shared<infrastructure::sqlite::SqliteRepository>(database_);
  }

  void TearDown() override {
    // Both pointers are dropped before the folder is removed, so the fixture no longer holds the
    // database files open.
    repository_.reset();
    database_.reset();
    // With an error code passed in, a failed removal does not throw and cannot fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  // An id outside the three known ones still gets a readable name: "other" becomes "other name".
  static std::string product_name(const std::string& product_id) {
    if (product_id == "claude_code") return "Claude Code";
    if (product_id == "antigravity") return "Antigravity";
    if (product_id == "codex") return "Codex";
    return product_id + " name";
  }

  // Returns the session as built here, not read back from the store. A failed save is recorded but
  // does not stop the test, since a fatal assertion cannot be used in a function that returns a
  // value.
  domain::contracts::Session add_session(const SessionSpec& spec) {
    domain::contracts::Session session;
    session.session_id = domain::contracts::SessionId(spec.id);
    session.source_product = {spec.product, product_name(spec.product)};
    session.title = spec.title;
    session.working_directory = spec.working_directory;
    session.created_at = spec.created_at;
    session.updated_at = spec.updated_at;
    auto saved = repository_->save_session(session);
    EXPECT_TRUE(saved.has_value()) << saved.error().to_string();
    return session;
  }

  // The revision is always "rev", which tests can compare with the stored source_revision.
  void set_segments(const domain::contracts::Session& session,
                    const std::vector<application::search::SearchSegment>& segments) {
    auto replaced = repository_->replace_session_segments(session, "rev", segments);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().to_string();
  }

  static application::search::SearchSegment segment(std::string id, std::uint64_t sequence,
                                                    domain::contracts::MessageRole role,
                                                    std::string body,
                                                    std::optional<std::uint64_t> created_at) {
    application::search::SearchSegment result;
    result.message_id = std::move(id);
    result.sequence = sequence;
    result.role = role;
    result.body = std::move(body);
    result.created_at = created_at;
    return result;
  }

  // Runs SQL on the store's own connection, under its lock.
  void execute(const std::string& sql) {
    auto guard = database_->connection();
    // A fatal failure leaves only this helper; the calling test carries on.
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE((**guard).execute(sql)) << sql << ": " << (**guard).error_message();
  }

  std::int64_t scalar(const std::string& sql) {
    auto guard = database_->connection();
    EXPECT_TRUE(guard.has_value());
    auto statement = (**guard).prepare(sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    EXPECT_EQ(statement->step(), infrastructure::sqlite::StepResult::Row);
    // A NULL in the first column reads as -999, so it stays distinct from a count of 0.
    return statement->int64_column(0).value_or(-999);
  }

  // Leaves the connection lock broken, as an operation that unwound through it would.
  void break_connection_lock() {
    try {
      auto guard = database_->connection();
      ASSERT_TRUE(guard.has_value());
      // Thrown while the guard is in scope, so the guard is destroyed during unwinding; the catch
      // below then lets the test continue.
      throw std::runtime_error("unwinding through the lock");
    } catch (const std::runtime_error&) {
    }
  }

  std::filesystem::path directory_;
  std::shared_ptr<infrastructure::sqlite::SqliteDatabase> database_;
  std::shared_ptr<infrastructure::sqlite::SqliteRepository> repository_;
};

}  // namespace vellumry::test
