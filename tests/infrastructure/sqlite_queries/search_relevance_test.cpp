#include "infrastructure/sqlite/search_relevance.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "infrastructure/sqlite/search_plan.hpp"
#include "infrastructure/sqlite/search_query.hpp"
#include "store_fixture.hpp"

namespace vellumry::test {
namespace {

using infrastructure::sqlite::fts_match_expression;
using infrastructure::sqlite::score_matches;
using infrastructure::sqlite::ScoredMatch;
using infrastructure::sqlite::ScoreOutcome;
using infrastructure::sqlite::search_messages;
using infrastructure::sqlite::SearchStrategy;

constexpr auto kUser = domain::contracts::MessageRole::User;

class SearchRelevanceTest : public StoreFixture {
 protected:
  // 300 messages of 1 to 40 words, the words repeating within a message; "rare" in three of them.
  void SetUp() override {
    StoreFixture::SetUp();
    std::mt19937 random(7);
    const std::vector<std::string> words = {"alpha", "Beta", "gamma", "数据库", "kernel", "k\"q",
                                            "alphabet", "delta", "ALPHA"};
    for (int s = 0; s < 6; ++s) {
      auto session = add_session({.id = "session:" + std::to_string(s)});
      std::vector<application::search::SearchSegment> segments;
      for (int m = 0; m < 50; ++m) {
        std::string body;
        const int length = 1 + static_cast<int>(random() % 40);
        for (int w = 0; w < length; ++w) body += words[random() % words.size()] + " ";
        if ((s == 0 && m == 3) || (s == 4 && m == 20) || (s == 5 && m == 49)) body += "rare";
        segments.push_back(segment("m" + std::to_string(m), static_cast<std::uint64_t>(m),
                                   kUser, body, 1000 + random() % 3));
      }
      set_segments(session, segments);
    }
  }



  // SQLite's own bm25() of every match, in rowid order.
  std::vector<std::pair<std::int64_t, double>> bm25_rows(const std::vector<std::string>& terms) {
    auto guard = database_->connection();
    EXPECT_TRUE(guard.has_value());
    auto statement = (**guard).prepare(
        "SELECT rowid, bm25(search_messages_fts) FROM idx.search_messages_fts"
        " WHERE search_messages_fts MATCH ?1 ORDER BY rowid");
    EXPECT_TRUE(statement.has_value());
    if (!statement) return {};
    const std::string match = fts_match_expression(terms);
    sqlite3_bind_text(statement->raw(), 1, match.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::pair<std::int64_t, double>> rows;
    while (sqlite3_step(statement->raw()) == SQLITE_ROW) {
      rows.emplace_back(sqlite3_column_int64(statement->raw(), 0),
                        sqlite3_column_double(statement->raw(), 1));
    }
    return rows;
  }

  std::pair<ScoreOutcome, std::vector<std::pair<std::int64_t, double>>> scored_rows(
      const std::vector<std::string>& terms) {
    auto guard = database_->connection();
    EXPECT_TRUE(guard.has_value());
    std::vector<ScoredMatch> matches;
    const ScoreOutcome outcome = score_matches(**guard, terms, matches);
    std::vector<std::pair<std::int64_t, double>> rows;
    for (const auto& match : matches) rows.emplace_back(match.rowid, match.score);
    return {outcome, rows};
  }
};

// Equal doubles, not equal printed digits: SQLite's printf does not round its 17th digit
// exactly. Dense matches (read by one range scan) and sparse ones (read row by row), one and several
// terms, a term twice, a term inside another, case, quotes, Chinese, no match.
TEST_F(SearchRelevanceTest, ScoresEqualBm25BitForBit) {
  const std::vector<std::vector<std::string>> queries = {
      {"alpha"}, {"gamma"}, {"rare"}, {"alpha", "beta"}, {"alpha", "alpha"}, {"alph", "alphabet"},
      {"k\"q"},  {"数据库"}, {"rare", "kernel", "delta"}, {"nothing-here"}};
  for (const auto& terms : queries) {
    const auto expected = bm25_rows(terms);
    const auto [outcome, rows] = scored_rows(terms);
    EXPECT_EQ(outcome, ScoreOutcome::Scored) << fts_match_expression(terms);
    EXPECT_EQ(rows, expected) << fts_match_expression(terms);
  }
  EXPECT_EQ(bm25_rows({"rare"}).size(), 3U);
  EXPECT_GT(bm25_rows({"alpha"}).size(), 200U);
}

// A match whose stored size is missing is left to SQLite, which finds the full-text index
// unsound: the planned search answers as SQLite's own evaluation does, that the index was
// damaged (and set aside, see damaged_index_test.cpp). Each strategy meets the damage on its
// own store.
class SearchRelevanceDamageTest : public SearchRelevanceTest,
                                  public ::testing::WithParamInterface<SearchStrategy> {};

TEST_P(SearchRelevanceDamageTest, AMissingStoredSizeLeavesTheAnswerToSqlite) {
  const std::int64_t rowid = scalar(
      "SELECT rowid FROM idx.search_messages_fts WHERE search_messages_fts MATCH 'rare' LIMIT 1");
  execute("DELETE FROM idx.search_messages_fts_docsize WHERE id = " + std::to_string(rowid));
  for (const std::string text : {"rare", "alpha"}) {
    EXPECT_EQ(scored_rows({text}).first, ScoreOutcome::Unavailable) << text;
  }
  auto answer = search_messages(*database_, {"rare", 0, 40}, GetParam());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, "storage.index_database_damaged");
}

INSTANTIATE_TEST_SUITE_P(Strategies, SearchRelevanceDamageTest,
                         ::testing::Values(SearchStrategy::Planned, SearchStrategy::Literal),
                         [](const auto& param_info) {
                           return param_info.param == SearchStrategy::Planned ? "planned" : "literal";
                         });

}  // namespace
}  // namespace vellumry::test
