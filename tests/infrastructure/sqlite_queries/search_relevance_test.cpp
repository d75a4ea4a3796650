#include "infrastructure/sqlite/search/relevance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "infrastructure/sqlite/search/plan.hpp"
#include "infrastructure/sqlite/search/query.hpp"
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

  // What score_matches answers for ranks [first, wanted): every match when `wanted` is
  // unbounded.
  std::pair<ScoreOutcome, std::vector<std::pair<std::int64_t, double>>> scored_rows(
      const std::vector<std::string>& terms, std::uint64_t first = 0,
      std::size_t wanted = std::numeric_limits<std::size_t>::max(), std::size_t* total_out = nullptr) {
    auto guard = database_->connection();
    EXPECT_TRUE(guard.has_value());
    std::vector<ScoredMatch> matches;
    std::size_t total = 0;
    const ScoreOutcome outcome = score_matches(**guard, terms, first, wanted, matches, total);
    if (total_out != nullptr) *total_out = total;
    if (outcome == ScoreOutcome::Scored && wanted == std::numeric_limits<std::size_t>::max()) {
      EXPECT_EQ(total, matches.size());
    }
    std::vector<std::pair<std::int64_t, double>> rows;
    for (const auto& match : matches) rows.emplace_back(match.rowid, match.score);
    return {outcome, rows};
  }
};

// Equal doubles, not equal printed digits: SQLite's printf does not round its 17th digit
// exactly. Dense matches (read by one range scan) and sparse ones (read row by row), one and several
// terms, a term twice, a term inside another, case, quotes, Chinese, no match, a common term
// beside a rare one and beside an absent one.
TEST_F(SearchRelevanceTest, ScoresEqualBm25BitForBit) {
  const std::vector<std::vector<std::string>> queries = {
      {"alpha"}, {"gamma"}, {"rare"}, {"alpha", "beta"}, {"alpha", "alpha"}, {"alph", "alphabet"},
      {"k\"q"},  {"数据库"}, {"rare", "kernel", "delta"}, {"nothing-here"}, {"alpha", "nothing-here"},
      {"rare", "alpha"}, {"gamma", "ALPHA", "gamma"}};
  for (const auto& terms : queries) {
    const auto expected = bm25_rows(terms);
    const auto [outcome, rows] = scored_rows(terms);
    EXPECT_EQ(outcome, ScoreOutcome::Scored) << fts_match_expression(terms);
    EXPECT_EQ(rows, expected) << fts_match_expression(terms);
  }
  EXPECT_EQ(bm25_rows({"rare"}).size(), 3U);
  EXPECT_GT(bm25_rows({"alpha"}).size(), 200U);
}

// Asked for the best few, the pass may skip the stored sizes of rows that cannot reach them, but
// never a row scoring at most the last one asked for, and it still counts every match.
TEST_F(SearchRelevanceTest, TheBestFewComeWithEveryRowThatCanReachThem) {
  const std::vector<std::vector<std::string>> queries = {
      {"alpha"}, {"gamma"}, {"rare"}, {"alpha", "beta"}, {"数据库"}, {"rare", "kernel"}};
  for (const auto& terms : queries) {
    const auto expected = bm25_rows(terms);
    std::vector<double> scores;
    for (const auto& [rowid, score] : expected) scores.push_back(score);
    std::sort(scores.begin(), scores.end());
    for (const std::size_t wanted : {1, 2, 5, 40, 400}) {
      std::size_t total = 0;
      const auto [outcome, rows] = scored_rows(terms, 0, wanted, &total);
      ASSERT_EQ(outcome, ScoreOutcome::Scored) << fts_match_expression(terms);
      EXPECT_EQ(total, expected.size()) << fts_match_expression(terms);
      const double last = scores[std::min(wanted, scores.size()) - 1];
      std::vector<std::pair<std::int64_t, double>> reaching;
      for (const auto& row : expected) {
        if (row.second <= last) reaching.push_back(row);
      }
      std::vector<std::pair<std::int64_t, double>> scored_reaching;
      for (const auto& row : rows) {
        EXPECT_TRUE(std::find(expected.begin(), expected.end(), row) != expected.end())
            << fts_match_expression(terms) << " row " << row.first;
        if (row.second <= last) scored_reaching.push_back(row);
      }
      EXPECT_EQ(scored_reaching, reaching) << fts_match_expression(terms) << " wanted " << wanted;
      if (wanted < 40 && expected.size() > 200) {
        EXPECT_LT(rows.size(), expected.size()) << "sizes are read only where they can matter";
      }
    }
    std::size_t total = 0;
    const auto [outcome, rows] = scored_rows(terms, expected.size(), 40, &total);
    EXPECT_EQ(outcome, ScoreOutcome::Scored);
    EXPECT_TRUE(rows.empty()) << "a page past the last match needs only the count";
    EXPECT_EQ(total, expected.size());
  }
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
