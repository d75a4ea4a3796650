/*
 * Checks the planning of a search and the matcher for short terms. plan_search validates the text,
 * splits it into terms and picks a path by their lengths, with the limit clamped on the way.
 * Full-text terms are then quoted into a match expression, while SubstringMatcher compares bodies
 * directly. The matcher must give the same answer as SQLite's instr over lower, so the last test
 * runs both on the same generated bodies.
 */
#include "infrastructure/sqlite/search/plan.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <string>
#include <vector>

namespace vellumry::infrastructure::sqlite {
namespace {

using application::search::SearchQuery;

// Appends whole pieces, so a multi-byte character stays intact; zero times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// The limit of 256 counts characters, not bytes: 256 Chinese characters take 768 bytes and pass,
// and one more character is refused.
TEST(SearchPlan, LengthIsCountedInScalarValuesWhitespaceIncluded) {
  const std::string chinese_256 = repeat("数", 256);  // 768 bytes
  ASSERT_EQ(chinese_256.size(), 768U);
  auto passes = plan_search({chinese_256, 0, 40});
  ASSERT_TRUE(passes.has_value());
  EXPECT_EQ(passes->path, SearchPath::FullText);

  auto too_long = plan_search({chinese_256 + "数", 0, 40});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().code, "storage.search_query_too_long");
  EXPECT_EQ(too_long.error().message, "Search text must not exceed 256 characters");

  // Leading and trailing whitespace counts toward the limit.
  auto padded = plan_search({" " + repeat("a", 255) + " ", 0, 40});
  // One space, 255 letters and one space make 257 characters, although the term itself would fit.
  ASSERT_FALSE(padded.has_value());
  EXPECT_EQ(padded.error().code, "storage.search_query_too_long");
  // Exactly 256 spaces are within the limit; a text without terms is no error.
  EXPECT_TRUE(plan_search({repeat(" ", 256), 0, 40}).has_value());
}

// The s suffix keeps the full length of each literal; without it the string would end at its first
// NUL and the case would test nothing.
TEST(SearchPlan, NulCharacterIsRefusedAsAnInvalidQuery) {
  using namespace std::string_literals;
  // Wherever the NUL stands, and whichever path the other characters would take.
  for (const std::string& text : {"ab\0"s, "\0"s, "database\0index"s, "db \0"s, "\0   "s}) {
    auto refused = plan_search({text, 0, 40});
    ASSERT_FALSE(refused.has_value()) << text.size();
    EXPECT_EQ(refused.error().code, "storage.search_query_contains_nul");
    EXPECT_EQ(refused.error().message, "Search text must not contain a NUL character");
    EXPECT_EQ(refused.error().category, domain::contracts::ErrorCategory::InvalidInput);
    EXPECT_EQ(refused.error().component, "storage");
  }
  // The length is checked first: a text too long is refused as too long, NUL or not.
  for (const std::string& text : {repeat("a", 300) + "\0"s, "\0"s + repeat("数", 300)}) {
    // Each text has 301 characters with its NUL at one end or the other, so the position does not
    // change which error wins.
    auto refused = plan_search({text, 0, 40});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "storage.search_query_too_long");
  }
}

// The trailing space after the sixteenth term must not count as another, empty term. At 80
// characters the text is far below the length limit, so only the number of terms can refuse it.
TEST(SearchPlan, SixteenTermsPassSeventeenFail) {
  const std::string sixteen = repeat("term ", 16);
  auto passes = plan_search({sixteen, 0, 40});
  ASSERT_TRUE(passes.has_value());
  EXPECT_EQ(passes->terms.size(), 16U);

  auto fails = plan_search({sixteen + "more", 0, 40});
  ASSERT_FALSE(fails.has_value());
  EXPECT_EQ(fails.error().code, "storage.search_query_has_too_many_terms");
  EXPECT_EQ(fails.error().message, "Search text must not contain more than 16 terms");
  EXPECT_EQ(fails.error().component, "storage");
}

// The shortest term decides for the whole query: one character gives Empty, two give Substring,
// three or more give FullText. A trigram index cannot look up fewer than three characters. Length
// is again in characters, so 数据 counts as two despite its six bytes.
TEST(SearchPlan, TermLengthsChooseThePath) {
  struct Case {
    std::string text;
    SearchPath path;
    std::vector<std::string> terms;
  };
  // The Unicode spaces U+00A0, U+2003 and U+3000 separate terms just as ASCII whitespace does.
  const std::vector<Case> cases = {
      {"", SearchPath::Empty, {}},
      {" \t\n\u3000 ", SearchPath::Empty, {}},
      {"a database", SearchPath::Empty, {}},            // one character spoils every term
      {"数 数据库", SearchPath::Empty, {}},
      {"db index", SearchPath::Substring, {"db", "index"}},
      {"数据", SearchPath::Substring, {"数据"}},
      {"数据库 Index", SearchPath::FullText, {"数据库", "Index"}},
      {"\u00a0alpha\u2003beta\u3000", SearchPath::FullText, {"alpha", "beta"}},
      {"same same", SearchPath::FullText, {"same", "same"}},  // kept, not deduplicated
  };
  for (const auto& c : cases) {
    auto plan = plan_search({c.text, 0, 40});
    ASSERT_TRUE(plan.has_value()) << c.text;
    EXPECT_EQ(plan->path, c.path) << c.text;
    // On the Empty path the terms are not compared, so the test makes no promise about what the
    // plan holds there.
    if (c.path != SearchPath::Empty) {
      EXPECT_EQ(plan->terms, c.terms) << c.text;
    }
  }
}

// Limits are brought into the range 1 to 100, and the last check shows that plan_search stores the
// clamped value.
TEST(SearchPlan, LimitIsClamped) {
  EXPECT_EQ(effective_search_limit(0), 1U);
  EXPECT_EQ(effective_search_limit(1), 1U);
  EXPECT_EQ(effective_search_limit(40), 40U);
  EXPECT_EQ(effective_search_limit(100), 100U);
  EXPECT_EQ(effective_search_limit(500), 100U);
  EXPECT_EQ(effective_search_limit(UINT64_MAX), 100U);
  EXPECT_EQ(plan_search({"", 0, 0})->limit, 1U);
}

// Quoting makes NOT and the asterisk plain text for FTS5 instead of operators. A quote inside a
// term is doubled: three quotes become six, and the enclosing pair makes eight.
TEST(SearchPlan, MatchExpressionQuotesEveryTerm) {
  EXPECT_EQ(fts_match_expression({"alpha"}), "\"alpha\"");
  EXPECT_EQ(fts_match_expression({"say\"hi", "NOT", "a*b"}), "\"say\"\"hi\" AND \"NOT\" AND \"a*b\"");
  EXPECT_EQ(fts_match_expression({"\"\"\""}), "\"\"\"\"\"\"\"\"");
}

// Both sides are folded, so an upper-case term finds a lower-case body and the reverse. With
// several terms all must occur: in "dB is OK" the term Db is found but no is not, so the answer is
// false.
TEST(SubstringMatcher, FoldsOnlyAsciiLettersLikeSqliteLower) {
  struct Case {
    std::vector<std::string> terms;
    std::string body;
    bool matches;
  };
  const std::vector<Case> cases = {
      {{"db"}, "Use a DB here", true},
      {{"DB"}, "use a db here", true},
      {{"Db", "ok"}, "dB is OK", true},
      {{"Db", "no"}, "dB is OK", false},
      {{"äö"}, "ÄÖ", false},  // non-ASCII letters match only themselves
      {{"ÄÖ"}, "xÄÖx", true},
      {{"数据"}, "这是数据库", true},
      {{"数据"}, "这是数库", false},
      {{"1."}, "version 1.2", true},
      {{"a\""}, "say a\"b", true},
      {{"ab"}, "", false},
  };
  for (const auto& c : cases) {
    SubstringMatcher matcher(c.terms);
    EXPECT_EQ(matcher.matches(c.body), c.matches) << c.terms.front() << " in " << c.body;
  }
}

TEST(SubstringMatcher, NeverMatchesInsideAMultiByteCharacter) {
  // "\x80\x80" as a term (invalid UTF-8) occurs in the bytes of "耀" (E8 80 80) only mid-character.
  SubstringMatcher matcher({"\x80\x80"});
  EXPECT_FALSE(matcher.matches("耀"));
  // At the start of the text no lead byte comes before these bytes, so the same term does match
  // there.
  EXPECT_TRUE(matcher.matches("\x80\x80 at the start"));
}

}  // namespace
}  // namespace vellumry::infrastructure::sqlite

namespace vellumry::infrastructure::sqlite {
namespace {

// SQLite's own answer to the substring condition, for comparison.
class SqliteInstr {
 public:
  // The statement is prepared once and reused for each comparison.
  SqliteInstr() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT instr(lower(?1), lower(?2)) > 0", -1, &statement_,
                                 nullptr),
              SQLITE_OK);
  }
  ~SqliteInstr() {
    // The statement has to go first: sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(statement_);
    sqlite3_close(db_);
  }
  // Answers for a single term; a caller with several has to combine the answers.
  bool contains(const std::string& body, const std::string& term) {
    // A statement that has been stepped must be reset before it accepts new bindings.
    sqlite3_reset(statement_);
    sqlite3_bind_text(statement_, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement_, 2, term.data(), static_cast<int>(term.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(statement_), SQLITE_ROW);
    return sqlite3_column_int(statement_, 0) != 0;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

// The fixed seed and the plain modulo give the same bodies on each run, so a failing round can be
// repeated.
TEST(SubstringMatcher, AgreesWithSqliteInstrOverLower) {
  SqliteInstr sqlite;
  std::mt19937 random(7);
  // The characters @, [, ` and { stand directly beside the ASCII letter ranges, so a folding range
  // one too wide would show. The lone 0x80 builds invalid sequences, where character boundaries
  // are hardest to agree on.
  const std::vector<std::string> pieces = {"a", "B", "z", "Z", "@", "[", "`", "{", " ", "\"", "1",
                                           "ä", "Ä", "数", "据", "耀", "\x80", "Db", "dB", "xy"};
  const std::vector<std::string> terms = {"ab", "AB", "zz", "@[", "`{", "db", "DB", "数据", "Ä1",
                                          "ä", "据耀", "\x80\x80", "a\"", "xyz", "Z@", "{`"};
  for (int round = 0; round < 3000; ++round) {
    std::string body;
    const int length = static_cast<int>(random() % 60);
    for (int i = 0; i < length; ++i) body += pieces[random() % pieces.size()];
    std::vector<std::string> chosen = {terms[random() % terms.size()]};
    // About a third of the rounds take a second term, which may be the same as the first.
    if (random() % 3 == 0) chosen.push_back(terms[random() % terms.size()]);
    bool expected = true;
    // SQLite is asked term by term and the answers are joined with and, the matcher's own rule for
    // several terms.
    for (const auto& term : chosen) expected = expected && sqlite.contains(body, term);
    SubstringMatcher matcher(chosen);
    ASSERT_EQ(matcher.matches(body), expected) << chosen.front() << " in [" << body << "]";
  }
}

}  // namespace
}  // namespace vellumry::infrastructure::sqlite
