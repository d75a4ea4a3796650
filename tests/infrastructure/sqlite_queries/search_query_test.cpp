#include "infrastructure/sqlite/search/query.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "application/search/hit_window.hpp"
#include "store_fixture.hpp"

namespace vellumry::test {
namespace {

using application::search::SearchHit;
using application::search::SearchQuery;
using domain::contracts::MessageRole;
using infrastructure::sqlite::search_messages;
using infrastructure::sqlite::SearchPage;
using infrastructure::sqlite::SearchStrategy;

constexpr auto kUser = MessageRole::User;
constexpr auto kAssistant = MessageRole::Assistant;

// The walks of the index of times (a count of its entries is no walk).
constexpr std::string_view kTimeWalk = "SELECT message_rowid FROM idx.search_messages INDEXED BY search_messages_time_idx";

class SearchQueryTest : public StoreFixture {
 protected:
  // The entries of the index of times that the walks of a search passed inside SQLite, whether or
  // not they came out of the statement (the steps of its scan, counted by SQLite).
  std::size_t walked_entries(const std::string& text, std::uint64_t offset) {
    std::size_t entries = 0;
    {
      auto guard = database_->connection();
      sqlite3_trace_v2(
          (**guard).handle(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE,
          [](unsigned event, void* out, void* statement, void*) {
            // Counted from each run's start to its end.
            auto* raw = static_cast<sqlite3_stmt*>(statement);
            const int steps = sqlite3_stmt_status(raw, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
            const char* sql = sqlite3_sql(raw);
            if (event == SQLITE_TRACE_PROFILE && sql != nullptr &&
                std::string_view(sql).find(kTimeWalk) != std::string_view::npos) {
              *static_cast<std::size_t*>(out) += static_cast<std::size_t>(steps);
            }
            return 0;
          },
          &entries);
    }
    EXPECT_TRUE(search_messages(*database_, {text, offset, 40}, SearchStrategy::Planned).has_value());
    auto guard = database_->connection();
    sqlite3_trace_v2((**guard).handle(), 0, nullptr, nullptr);
    return entries;
  }

  // Both strategies must agree on every answer; the test then checks the planned one.
  SearchPage search(const std::string& text, std::uint64_t offset = 0, std::uint64_t limit = 40) {
    const SearchQuery query{text, offset, limit};
    auto planned = search_messages(*database_, query, SearchStrategy::Planned);
    auto literal = search_messages(*database_, query, SearchStrategy::Literal);
    EXPECT_TRUE(planned.has_value()) << text << ": " << planned.error().to_string();
    EXPECT_TRUE(literal.has_value()) << text << ": " << literal.error().to_string();
    if (!planned || !literal) return {};
    EXPECT_EQ(*planned, *literal) << text << " offset " << offset << " limit " << limit;
    auto through_repository = repository_->search(query);
    EXPECT_TRUE(through_repository.has_value());
    if (through_repository) {
      EXPECT_EQ(*through_repository, *planned);
    }
    return *planned;
  }

  bool in_transaction() {
    auto guard = database_->connection();
    return guard.has_value() && (**guard).in_transaction();
  }

  // The statements the planned search of `text` ran, in order (from the connection's trace).
  std::vector<std::string> statements_of(const std::string& text, std::uint64_t offset = 0) {
    std::vector<std::string> statements;
    {
      auto guard = database_->connection();
      EXPECT_TRUE(guard.has_value());
      sqlite3_trace_v2(
          (**guard).handle(), SQLITE_TRACE_STMT,
          [](unsigned, void* out, void* statement, void*) {
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
            static_cast<std::vector<std::string>*>(out)->push_back(sql != nullptr ? sql : "");
            return 0;
          },
          &statements);
    }
    auto page = search_messages(*database_, {text, offset, 40}, SearchStrategy::Planned);
    EXPECT_TRUE(page.has_value());
    auto guard = database_->connection();
    sqlite3_trace_v2((**guard).handle(), 0, nullptr, nullptr);
    return statements;
  }

  // The rows the search's own statements handed out for the planned search of `text`, all
  // together (from the connection's trace): what it walked outside the index's own merging.
  std::size_t rows_read_by(const std::string& text) {
    std::size_t rows = 0;
    {
      auto guard = database_->connection();
      EXPECT_TRUE(guard.has_value());
      sqlite3_trace_v2(
          (**guard).handle(), SQLITE_TRACE_ROW,
          [](unsigned, void* out, void* statement, void*) {
            // FTS5's own statements over its tables (which name them 'idx'.'...', or have no
            // text) read the index's pages, not rows of the search.
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
            if (sql != nullptr && std::string_view(sql).starts_with("SELECT") &&
                std::string_view(sql).find("'idx'.") == std::string_view::npos) {
              ++*static_cast<std::size_t*>(out);
            }
            return 0;
          },
          &rows);
    }
    auto page = search_messages(*database_, {text, 0, 40}, SearchStrategy::Planned);
    EXPECT_TRUE(page.has_value());
    auto guard = database_->connection();
    sqlite3_trace_v2((**guard).handle(), 0, nullptr, nullptr);
    return rows;
  }

  // Whether the planned search read the times of the rows of a tie from the table.
  bool reads_tied_times(const std::string& text, std::uint64_t offset) {
    for (const auto& sql : statements_of(text, offset)) {
      if (sql.find("created_at_ms FROM idx.search_messages") != std::string::npos ||
          sql.find("s.created_at_ms, EXISTS") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  static bool scanned(const std::vector<std::string>& statements) {
    for (const auto& sql : statements) {
      if (sql.find("vellumry_contains_terms") != std::string::npos || sql.find("instr(") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  static std::vector<std::string> bodies(const SearchPage& page) {
    std::vector<std::string> result;
    for (const auto& hit : page.items) result.push_back(hit.body);
    return result;
  }
};

TEST_F(SearchQueryTest, FindsTwoAndThreeCharacterChineseTerms) {
  auto session = add_session({.id = "session:zh", .working_directory = "/proj", .title = "标题"});
  set_segments(session, {segment("m1", 1, kUser, "我们讨论数据库索引的设计", 1000),
                         segment("m2", 2, kAssistant, "好的，先看表结构", 2000)});

  const SearchPage two = search("数据");
  ASSERT_EQ(two.total, 1U);
  ASSERT_EQ(two.items.size(), 1U);
  EXPECT_EQ(two.items[0].message_id, "m1");

  const SearchPage three = search("数据库");
  ASSERT_EQ(three.total, 1U);
  const SearchHit& hit = three.items.at(0);
  EXPECT_EQ(hit.session_id, "session:zh");
  EXPECT_EQ(hit.sequence, 1U);
  EXPECT_EQ(hit.role, kUser);
  EXPECT_EQ(hit.created_at, 1000U);
  EXPECT_EQ(hit.session_title, "标题");
  EXPECT_EQ(hit.working_directory, "/proj");
  EXPECT_EQ(hit.source_product_id, "codex");
  EXPECT_EQ(hit.source_product_name, "Codex");

  EXPECT_EQ(search("表结").total, 1U);
  EXPECT_EQ(search("结构 表结").total, 1U);
  EXPECT_EQ(search("数据 表结").total, 0U);  // every term must occur in the same message
}

TEST_F(SearchQueryTest, TwoCharacterPathFoldsOnlyAsciiCase) {
  auto session = add_session({.id = "session:a"});
  set_segments(session, {segment("m1", 1, kUser, "Open the DB now", 10),
                         segment("m2", 2, kUser, "ÄÖ umlauts", 20),
                         segment("m3", 3, kUser, "äö lower umlauts", 30)});
  EXPECT_EQ(bodies(search("db")), std::vector<std::string>{"Open the DB now"});
  EXPECT_EQ(bodies(search("Db")), std::vector<std::string>{"Open the DB now"});
  EXPECT_EQ(bodies(search("ÄÖ")), std::vector<std::string>{"ÄÖ umlauts"});
  EXPECT_EQ(bodies(search("äö")), std::vector<std::string>{"äö lower umlauts"});
  // A two-letter term sends the longer ones down the substring path too.
  EXPECT_EQ(bodies(search("db OPEN")), std::vector<std::string>{"Open the DB now"});
  // The trigram path folds case as the tokenizer does.
  EXPECT_EQ(search("OPEN").total, 1U);
}

// A two-character term is looked up in the trigram vocabulary and in the index of bodies' last
// two characters, instead of a scan of every message; the rows are the scan's. Where the
// tokenizer folds a character that lower() does not (the Kelvin sign onto k, the long s onto s,
// É onto é, Д onto д) the rows found are tested.
TEST_F(SearchQueryTest, TwoCharacterTermsAreFoundThroughIndexesAsTheScanFindsThem) {
  auto session = add_session({.id = "session:i"});
  const std::vector<std::string> texts = {
      "use the db",  "db",         "DB",          "d",   "dbx and more", "o\u212A fine",  "ok then",
      "\u017Fo so", "so what",    "数据库索引",  "索引在前", "\u00C9a", "\u00E9a done", "c# db",
      "ends in ok",  "ok",         "Да, конечно", "ну да"};
  std::vector<application::search::SearchSegment> segments;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    segments.push_back(segment("m" + std::to_string(i), i, kUser, texts[i], 100 + i % 3));
  }
  set_segments(session, segments);

  const struct {
    std::string text;
    std::uint64_t total;
    bool indexed;
  } cases[] = {
      {"db", 5, true},      {"DB", 5, true},      {"ok", 3, true},   {"so", 2, true},
      {"索引", 2, true},    {"在前", 1, true},    {"索引 在前", 1, true}, {"db the", 1, true},
      {"ok db", 0, true},   {"c# db", 1, true},   {"xq", 0, true},   {"\u00E9a", 1, true},
      {"\u00C9a", 1, true},  {"да", 1, true},      {"Да", 1, true},   {"да ну", 1, true},
  };
  for (const auto& c : cases) {
    const std::string& text = c.text;
    EXPECT_EQ(search(text).total, c.total) << text;
    for (const std::uint64_t offset : {1, 2, 4}) search(text, offset, 1);
    EXPECT_EQ(!scanned(statements_of(text)), c.indexed) << text;
  }

  // Without the indexes (a file from a build before them) the scan answers alike.
  execute("DROP INDEX idx.search_messages_ending_idx");
  EXPECT_TRUE(scanned(statements_of("db")));
  EXPECT_EQ(search("db").total, 5U);
  execute("DROP INDEX idx.search_messages_time_idx");
  EXPECT_EQ(search("索引").total, 2U);
}

// Beyond 256 rows the page is put in order by walking the index of times, which stops
// once the page is full: equal times, missing times and a time that is no integer (ordered by
// SQLite's rules) come out as the literal statement orders them, at every depth.
TEST_F(SearchQueryTest, ManyTwoCharacterHitsAreOrderedByTheIndexOfTimes) {
  const auto fill = [&] {
    auto session = add_session({.id = "session:w"});
    std::vector<application::search::SearchSegment> segments;
    for (int i = 0; i < 2100; ++i) {
      std::optional<std::uint64_t> time;
      if (i % 5 != 0) time = 1000 + static_cast<std::uint64_t>(i % 37);
      segments.push_back(segment("m" + std::to_string(i), static_cast<std::uint64_t>(i), kUser,
                                 i % 3 == 0   ? "nothing here"
                                 : i % 2 == 0 ? "row " + std::to_string(i) + " of the db"
                                              : "db row " + std::to_string(i),
                                 time));
    }
    set_segments(session, segments);
    // Seventy trigrams start with "db" here: too many to merge, so their instances are read.
    auto many = add_session({.id = "session:many"});
    std::vector<application::search::SearchSegment> varied;
    for (int i = 0; i < 70; ++i) {
      const char32_t c = 0x4E00 + static_cast<char32_t>(i);
      const std::string ideograph = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                                     static_cast<char>(0x80 | (c & 0x3F))};
      varied.push_back(segment("v" + std::to_string(i), static_cast<std::uint64_t>(i), kUser, "xdb" + ideograph,
                               std::uint64_t{1000}));
    }
    set_segments(many, varied);
    // The newest row's time cannot be read into a hit; the pages after it are ordered with it.
    execute("UPDATE idx.search_messages SET created_at_ms = 5000.5 WHERE message_id = 'm7'");
  };
  fill();
  EXPECT_EQ(search("db", 1, 100).total, 1470U);
  EXPECT_FALSE(scanned(statements_of("db", 500)));
  EXPECT_EQ(search("row of", 1, 40).total, 700U);
  // The rows of the longer term are too many to test alone; they narrow those of the pair.
  EXPECT_EQ(search("db row", 1, 40).total, 1400U);
  for (const std::uint64_t offset : {1, 399, 1399}) search("db row", offset, 40);
  for (const std::uint64_t offset : {1, 40, 333, 960, 1469, 1470}) search("db", offset, 40);
  EXPECT_EQ(search("db b丁", 0, 40).total, 1U);
  // The first page meets the stored value that no longer decodes, whichever way it is found:
  // the index is set aside, and the next is filled again.
  for (const auto strategy : {SearchStrategy::Literal, SearchStrategy::Planned}) {
    auto failed = search_messages(*database_, {"db", 0, 40}, strategy);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "storage.index_database_damaged");
    fill();
  }
}

// Hundreds of identical messages score alike; the rows of the run that reach the page are put
// in order through the index of times, which stops once they are found. Equal times, missing
// times, a time that is no integer, a message whose session is gone, pages before, inside and
// across the end of the tied run, and an index without its index of times: every page is the
// literal statement's own.
TEST_F(SearchQueryTest, ManyHitsOfEqualRelevanceAreOrderedAsTheLiteralStatementOrdersThem) {
  for (int s = 0; s < 3; ++s) {
    auto session = add_session({.id = "session:tie" + std::to_string(s)});
    std::vector<application::search::SearchSegment> segments;
    for (int i = 0; i < 400; ++i) {
      const int n = s * 400 + i;
      std::optional<std::uint64_t> time;
      if (n % 7 != 0) time = 1000 + static_cast<std::uint64_t>((n * 7919) % 53);
      const std::string body = n % 50 == 0  ? "tests tests first, more relevant"
                               : n % 9 == 0 ? "Let me run the tests first, then the linker."
                                            : "Let me run the tests first.";
      segments.push_back(segment("m" + std::to_string(n), static_cast<std::uint64_t>(i),
                                 n % 2 ? kUser : kAssistant, body, time));
    }
    set_segments(session, segments);
  }
  auto gone = add_session({.id = "session:gone"});
  set_segments(gone, {segment("g1", 1, kUser, "Let me run the tests first.", 2000)});
  execute("PRAGMA foreign_keys = OFF; DELETE FROM idx.sessions WHERE session_id = 'session:gone';"
          " PRAGMA foreign_keys = ON");
  // Outside every page below, a time SQLite orders by its own rules.
  execute("UPDATE idx.search_messages SET created_at_ms = 0.5 WHERE message_id = 'm3'");

  const auto check = [&](const char* label) {
    const SearchPage whole = search("tests", 0, 100);
    EXPECT_EQ(whole.total, 1201U) << label;
    for (const std::uint64_t offset : {0, 1, 24, 39, 40, 300, 600, 1000, 1100, 1180, 1199, 1201}) {
      for (const std::uint64_t limit : {1, 40, 100}) search("tests", offset, limit);
    }
    for (const std::uint64_t offset : {0, 500, 1150}) search("run tests first.", offset, 40);
  };
  check("with the index of times");
  const auto walks_times = [&](std::uint64_t offset) {
    for (const auto& sql : statements_of("tests", offset)) {
      if (sql.find(kTimeWalk) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(walks_times(0));
  EXPECT_TRUE(walks_times(600));
  execute("DROP INDEX idx.search_messages_time_idx");
  check("without it");
}

// A tie older than thousands of other messages: walking the index of times from the newest
// would pass all of them before the first tied row, so the oldest end is walked too, in turns,
// and finds the tie at once; a tie among the newest messages is found from the newest end. A
// deeper page has the tied rows' times read instead, with no walk paid for first: the rows before
// it would be read all the same, to check that they are in the join. Every page is the literal
// statement's own.
TEST_F(SearchQueryTest, ATieAtEitherEndOfTheHistoryIsWalkedFromThatEnd) {
  constexpr std::size_t kNewer = 6000;
  std::vector<application::search::SearchSegment> newer;
  for (std::size_t i = 0; i < kNewer; ++i) {
    newer.push_back(segment("n" + std::to_string(i), i, kUser, "unrelated message " + std::to_string(i),
                            100000 + static_cast<std::uint64_t>(i)));
  }
  set_segments(add_session({.id = "session:newer"}), newer);
  std::vector<application::search::SearchSegment> old;
  for (int i = 0; i < 300; ++i) {
    old.push_back(segment("o" + std::to_string(i), static_cast<std::uint64_t>(i), kAssistant,
                          "Redeployed the staging build.", 1000 + static_cast<std::uint64_t>(i % 97)));
  }
  set_segments(add_session({.id = "session:old"}), old);
  std::vector<application::search::SearchSegment> recent;
  for (int i = 0; i < 300; ++i) {
    recent.push_back(segment("r" + std::to_string(i), static_cast<std::uint64_t>(i), kAssistant,
                             "Rebuilt the release image.", 200000 + static_cast<std::uint64_t>(i % 89)));
  }
  set_segments(add_session({.id = "session:recent"}), recent);

  const struct {
    const char* text;
    std::uint64_t offset;
    bool walked;
  } cases[] = {
      {"redeployed", 0, true},  {"redeployed", 150, false}, {"redeployed", 280, false},
      {"rebuilt", 0, true},     {"rebuilt", 150, false},    {"rebuilt", 280, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search(c.text, c.offset, 40).total, 300U) << c.text;
    const std::size_t entries = walked_entries(c.text, c.offset);
    EXPECT_EQ(reads_tied_times(c.text, c.offset), !c.walked) << c.text << " @" << c.offset;
    if (c.walked) {
      EXPECT_GT(entries, 0U) << c.text << " @" << c.offset;
      // Never through the newer messages to the old tie, nor through the old ones to the new.
      EXPECT_LT(entries, kNewer) << c.text << " @" << c.offset;
    } else {
      EXPECT_EQ(entries, 0U) << c.text << " @" << c.offset;
    }
  }
}

// A common tie spread over the whole history, as agents' stock replies are, each row on a table
// page of its own: reading every tied row's time reads as many pages, so a page that the newest or
// the oldest few percent of the tie hold is found by walking the index of times from that end,
// which stops once it has passed the page's rows; without the index the times are read, which
// checks the rows before the page for the join at once. Every page is the literal statement's
// own, a row whose session is gone left out before the page as the literal statement leaves it.
TEST_F(SearchQueryTest, ACommonTieSpreadOverTimeIsWalkedFromItsNearerEnd) {
  constexpr std::size_t kTieEvery = 97;  // rowids apart: no two tied rows share a table page
  constexpr std::size_t kTied = 300;
  std::vector<application::search::SearchSegment> segments;
  for (std::size_t i = 0; i < kTied * kTieEvery; ++i) {
    const std::string body = i % kTieEvery == 0 ? "Let me check the linker flags." : "unrelated message " + std::to_string(i);
    segments.push_back(segment("m" + std::to_string(i), i, i % 2 ? kUser : kAssistant, body,
                               1000 + static_cast<std::uint64_t>(i)));
  }
  set_segments(add_session({.id = "session:spread"}), segments);
  // The newest tied row's session is gone: the literal statement never shows it, so every page
  // after the first starts one row further into the tie.
  set_segments(add_session({.id = "session:gone"}),
               {segment("g1", 1, kUser, "Let me check the linker flags.", 1000 + kTied * kTieEvery)});
  execute("PRAGMA foreign_keys = OFF; DELETE FROM idx.sessions WHERE session_id = 'session:gone';"
          " PRAGMA foreign_keys = ON");
  const struct {
    std::uint64_t offset;
    std::size_t rows;  // the tied rows the nearer end passes: the page's and those beyond it
  } cases[] = {{0, 40}, {40, 80}, {250, 50}, {270, 30}};
  for (const auto& c : cases) {
    EXPECT_EQ(search("linker", c.offset, 40).items.size(), std::min<std::size_t>(40, kTied - c.offset));
    const std::size_t entries = walked_entries("linker", c.offset);
    EXPECT_FALSE(reads_tied_times("linker", c.offset)) << "@" << c.offset;
    EXPECT_GT(entries, 0U) << "@" << c.offset;
    // The nearer end's walk, and at most as much of the other's, taken in turns.
    EXPECT_LE(entries, 2 * c.rows * kTieEvery) << "@" << c.offset;
  }
  // Without the index of times every tied row's time is read, and whether it is in the join.
  execute("DROP INDEX idx.search_messages_time_idx");
  for (const auto& c : cases) search("linker", c.offset, 40);
  EXPECT_TRUE(reads_tied_times("linker", 40));
}

// A word in few messages or in none beside one in nearly every message: the search reads about
// as many rows as the words have together, not the rows of the common one, whether the terms go
// to the full-text index or some has two characters; the pages are SQLite's own at every offset.
TEST_F(SearchQueryTest, ARareOrAbsentTermKeepsTheRowsOfACommonOneUnread) {
  auto session = add_session({.id = "session:c"});
  std::vector<application::search::SearchSegment> segments;
  for (int i = 0; i < 600; ++i) {
    std::string body = "common words in message " + std::to_string(i);
    if (i % 150 == 7) body += " and a scarce one";
    segments.push_back(segment("m" + std::to_string(i), static_cast<std::uint64_t>(i), kUser, body,
                               1000 + static_cast<std::uint64_t>(i % 7)));
  }
  set_segments(session, segments);
  const struct {
    std::string text;
    std::uint64_t total;
  } cases[] = {
      {"common absent", 0}, {"absent common", 0}, {"common scarce", 4}, {"scarce common words", 4},
      {"co absent", 0},     {"absent co", 0},     {"co scarce", 4},     {"scarce co in", 4},
  };
  ASSERT_EQ(search("common").total, 600U);
  ASSERT_EQ(search("co").total, 600U);
  for (const auto& c : cases) {
    EXPECT_EQ(search(c.text).total, c.total) << c.text;
    for (const std::uint64_t offset : {1, 3, 4}) search(c.text, offset, 2);
    // The matches, their page rows and the few statements around them; never the 600.
    EXPECT_LE(rows_read_by(c.text), 5 * c.total + 8) << c.text;
  }
}

// A search whose caller has given it up (a newer search replaced it) stops where it stands and
// answers that, on both paths: before it began, or midway through the statements of a page. It
// leaves nothing behind: the index is not set aside, and the next search answers whole.
TEST_F(SearchQueryTest, AnAbandonedSearchStopsAndTheNextAnswersWhole) {
  auto session = add_session({.id = "session:abandoned"});
  std::vector<application::search::SearchSegment> segments;
  for (int i = 0; i < 600; ++i) {
    segments.push_back(segment("m" + std::to_string(i), static_cast<std::uint64_t>(i), kUser,
                               "the parser db row " + std::to_string(i), 1000 + static_cast<std::uint64_t>(i)));
  }
  set_segments(session, segments);
  for (const std::string text : {"parser", "db"}) {
    const SearchQuery query{text, 0, 40};
    const SearchPage whole = search(text);
    ASSERT_EQ(whole.total, 600U) << text;
    struct Case {
      const char* name;
      int answer_true_from;  // the ask from which `abandoned` says true; 0: never
    };
    for (const Case& c : {Case{"before it began", 1}, Case{"midway", 2}, Case{"never", 0}}) {
      int asked = 0;
      const std::function<bool()> abandoned = [&] { return c.answer_true_from != 0 && ++asked >= c.answer_true_from; };
      auto page = repository_->search(query, abandoned);
      if (c.answer_true_from == 0) {
        ASSERT_TRUE(page.has_value()) << text << " " << c.name << ": " << page.error().to_string();
        EXPECT_EQ(*page, whole) << text;
        continue;
      }
      ASSERT_FALSE(page.has_value()) << text << " " << c.name;
      EXPECT_EQ(page.error().code, "application.search_superseded") << text << " " << c.name;
      EXPECT_EQ(page.error().category, domain::contracts::ErrorCategory::Cancelled);
      // Midway means SQLite's machine asked while the page's statements ran.
      EXPECT_EQ(asked, c.answer_true_from) << text << " " << c.name;
      EXPECT_FALSE(in_transaction());
      EXPECT_EQ(search(text), whole) << text << " after " << c.name;
    }
  }
}

TEST_F(SearchQueryTest, OneCharacterTermAnswersAnEmptyPage) {
  auto session = add_session({.id = "session:a"});
  set_segments(session, {segment("m1", 1, kUser, "a database", 10)});
  const SearchPage page = search("a database", 7, 0);
  EXPECT_TRUE(page.items.empty());
  EXPECT_EQ(page.total, 0U);
  EXPECT_EQ(page.offset, 7U);
  EXPECT_EQ(page.limit, 1U);
}

TEST_F(SearchQueryTest, EmptyTextNeverTouchesTheDatabase) {
  break_connection_lock();
  for (const std::string text : {"", "   \t ", "x"}) {
    auto page = repository_->search({text, 3, 500});
    ASSERT_TRUE(page.has_value()) << text;
    EXPECT_EQ(*page, (SearchPage{{}, 3, 100, 0}));
  }
  auto locked = repository_->search({"abc", 0, 40});
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().code, "storage.database_lock_failed");
  // Validation still comes first.
  EXPECT_EQ(repository_->search({std::string(257, 'a'), 0, 40}).error().code,
            "storage.search_query_too_long");
  EXPECT_EQ(repository_->search({std::string("ab\0", 3), 0, 40}).error().code,
            "storage.search_query_contains_nul");
}

TEST_F(SearchQueryTest, QuoteInsideATermIsSearchedAsACharacter) {
  auto session = add_session({.id = "session:q"});
  set_segments(session, {segment("m1", 1, kUser, R"(she said "hello" twice)", 10),
                         segment("m2", 2, kUser, "hello without quotes", 20),
                         segment("m3", 3, kUser, "hello AND goodbye", 30)});
  EXPECT_EQ(bodies(search(R"("hello")")), std::vector<std::string>{R"(she said "hello" twice)"});
  EXPECT_EQ(search(R"(hel"lo)").total, 0U);
  EXPECT_EQ(search(R"(""")").total, 0U);
  // Query syntax means nothing inside a term: AND is a word to find, not an operator.
  EXPECT_EQ(bodies(search("hello AND")), std::vector<std::string>{"hello AND goodbye"});
  EXPECT_EQ(search("hello NEAR(").total, 0U);
  EXPECT_EQ(search(R"(o")").total, 1U);  // substring path, a quote as well
}

TEST_F(SearchQueryTest, SixteenTermsAreSearchedSeventeenRefused) {
  auto session = add_session({.id = "session:t"});
  std::string body;
  std::string sixteen;
  for (int i = 0; i < 16; ++i) {
    body += "word" + std::to_string(i) + " ";
    sixteen += "word" + std::to_string(i) + " ";
  }
  set_segments(session, {segment("m1", 1, kUser, body, 10)});
  EXPECT_EQ(search(sixteen).total, 1U);
  auto refused = repository_->search({sixteen + "word99", 0, 40});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "storage.search_query_has_too_many_terms");
}

TEST_F(SearchQueryTest, LimitsClampAndOffsetsPastTheEndKeepTheTotal) {
  auto session = add_session({.id = "session:l"});
  std::vector<application::search::SearchSegment> segments;
  for (int i = 0; i < 120; ++i) {
    segments.push_back(segment("m" + std::to_string(i), static_cast<std::uint64_t>(i), kUser,
                               "common text number " + std::to_string(i),
                               static_cast<std::uint64_t>(1000 + i)));
  }
  set_segments(session, segments);
  for (const std::string text : {"common", "co"}) {
    const SearchPage one = search(text, 0, 0);
    EXPECT_EQ(one.items.size(), 1U);
    EXPECT_EQ(one.limit, 1U);
    EXPECT_EQ(one.total, 120U);
    const SearchPage capped = search(text, 0, 500);
    EXPECT_EQ(capped.items.size(), 100U);
    EXPECT_EQ(capped.limit, 100U);
    const SearchPage tail = search(text, 110, 40);
    EXPECT_EQ(tail.items.size(), 10U);
    const SearchPage past = search(text, 500, 40);
    EXPECT_TRUE(past.items.empty());
    EXPECT_EQ(past.total, 120U);
    EXPECT_EQ(past.offset, 500U);
    const SearchPage huge = search(text, UINT64_MAX, 40);
    EXPECT_TRUE(huge.items.empty());
    EXPECT_EQ(huge.offset, UINT64_MAX);
    EXPECT_EQ(huge.total, 120U);
  }
}

TEST_F(SearchQueryTest, AssistantHitsCarryTheQuestionBeforeThem) {
  auto session = add_session({.id = "session:qa"});
  set_segments(session, {segment("a0", 1, kAssistant, "greeting reply", 5),
                         segment("u1", 2, kUser, "first question", 10),
                         segment("a1", 3, kAssistant, "first reply", 20),
                         segment("a2", 4, kAssistant, "second reply", 30),
                         segment("u2", 5, kUser, "next question", 40),
                         segment("a3", 6, kAssistant, "last reply", 50)});
  const SearchPage replies = search("reply");
  ASSERT_EQ(replies.total, 4U);
  std::map<std::string, std::optional<std::string>> questions;
  for (const auto& hit : replies.items) {
    EXPECT_EQ(hit.role, kAssistant);
    questions[hit.message_id] = hit.question;
  }
  EXPECT_EQ(questions["a0"], std::nullopt);
  EXPECT_EQ(questions["a1"], "first question");
  EXPECT_EQ(questions["a2"], "first question");
  EXPECT_EQ(questions["a3"], "next question");

  const SearchPage user = search("next question");
  ASSERT_EQ(user.items.size(), 1U);
  EXPECT_EQ(user.items[0].role, kUser);
  EXPECT_EQ(user.items[0].question, std::nullopt);
}

TEST_F(SearchQueryTest, HitsInLongMessagesCarryAWindowAroundTheMatch) {
  auto session = add_session({.id = "session:long"});
  const std::string filler(3 * 1024 * 1024, 'x');
  const std::string question = "Why does the needle break? " + std::string(1024 * 1024, 'q');
  set_segments(session, {segment("u1", 1, kUser, question, 10),
                         segment("a1", 2, kAssistant, filler + " the Needle sits here " + filler, 20),
                         segment("a2", 3, kAssistant, "a short needle answer", 30)});
  // The full-text path and the two-character path cut alike; ranking and totals stay as they were.
  for (const std::string text : {"needle", "ne sits"}) {
    const SearchPage page = search(text);
    ASSERT_FALSE(page.items.empty()) << text;
    for (const SearchHit& hit : page.items) {
      EXPECT_LE(hit.body.size(), application::search::kHitWindowBytes) << text << " " << hit.message_id;
      if (hit.message_id == "a1") {
        EXPECT_TRUE(hit.body_clipped);
        EXPECT_NE(hit.body.find("the Needle sits here"), std::string::npos) << text;
        ASSERT_TRUE(hit.question.has_value());
        EXPECT_TRUE(hit.question_clipped);
        EXPECT_EQ(hit.question->rfind("Why does the needle break?", 0), 0U);
      } else if (hit.message_id == "a2") {
        EXPECT_FALSE(hit.body_clipped);
        EXPECT_EQ(hit.body, "a short needle answer");
      }
    }
  }
  EXPECT_EQ(search("needle").total, 3U);
}

// The index folds case in every script, and so does the window of a long hit: the match is in
// what the answer carries, wherever in the message it stands.
TEST_F(SearchQueryTest, LongHitsInAnyScriptCarryTheirMatch) {
  std::string latin;
  while (latin.size() < 5 * 1024) latin += "lorem ipsum ";
  std::string wide;
  while (wide.size() < 5 * 1024) wide += "\u6F22\u5B57 ";
  const struct {
    const char* name;
    std::string stored;
    std::string term;
  } cases[] = {
      {"accented capitals", "\u00C9COLEZ\u00C9PHYR", "\u00E9colez\u00E9phyr"},
      {"Greek sigmas", "\u03A3\u039F\u03A6\u039F\u03A3", "\u03C3\u03BF\u03C6\u03BF\u03C2"},
      {"Cyrillic", "\u041F\u0420\u0418\u0412\u0415\u0422", "\u043F\u0440\u0438\u0432\u0435\u0442"},
      {"the Kelvin sign", "\u212AELVIN", "kelvin"},
      {"CJK", "\u6570\u636E\u5E93", "\u6570\u636E\u5E93"},
  };
  std::vector<application::search::SearchSegment> segments;
  std::uint64_t sequence = 0;
  for (const auto& c : cases) {
    for (const std::string* filler : {&latin, &wide}) {
      ++sequence;
      segments.push_back(segment("m" + std::to_string(sequence), sequence, kUser,
                                 *filler + c.stored + " " + *filler, 100 + sequence));
    }
  }
  set_segments(add_session({.id = "session:scripts"}), segments);
  for (const auto& c : cases) {
    const SearchPage page = search(c.term);
    EXPECT_EQ(page.total, 2U) << c.name;
    for (const SearchHit& hit : page.items) {
      EXPECT_TRUE(hit.body_clipped) << c.name;
      EXPECT_LE(hit.body.size(), application::search::kHitWindowBytes) << c.name;
      EXPECT_NE(hit.body.find(c.stored), std::string::npos) << c.name << " " << hit.message_id;
    }
  }
}

TEST_F(SearchQueryTest, HitsOfEqualRelevanceComeNewestFirstThenInStoredOrder) {
  auto first = add_session({.id = "session:1"});
  auto second = add_session({.id = "session:2"});
  // Identical bodies score the same; the time and then the stored row decide.
  set_segments(first, {segment("undated", 1, kUser, "same body text", std::nullopt),
                       segment("old", 2, kUser, "same body text", 100),
                       segment("new-a", 3, kUser, "same body text", 300)});
  set_segments(second, {segment("new-b", 1, kUser, "same body text", 300),
                        segment("mid", 2, kUser, "same body text", 200)});
  const std::vector<std::string> expected = {"new-a", "new-b", "mid", "old", "undated"};
  for (const std::string text : {"body", "bo"}) {
    const SearchPage page = search(text);
    std::vector<std::string> ids;
    for (const auto& hit : page.items) ids.push_back(hit.message_id);
    EXPECT_EQ(ids, expected) << text;
    EXPECT_EQ(page.items.back().created_at, std::nullopt);
  }
  // Pages cut through the tied run consistently.
  std::vector<std::string> paged;
  for (std::uint64_t offset = 0; offset < 5; offset += 2) {
    for (const auto& hit : search("body", offset, 2).items) paged.push_back(hit.message_id);
  }
  EXPECT_EQ(paged, expected);
}

TEST_F(SearchQueryTest, MoreRelevantHitsComeFirst) {
  auto session = add_session({.id = "session:r"});
  set_segments(session, {segment("weak", 1, kUser,
                                 "kernel mentioned once in a much longer message about many other "
                                 "unrelated subjects and words",
                                 900),
                         segment("strong", 2, kUser, "kernel kernel kernel", 100)});
  const SearchPage page = search("kernel");
  ASSERT_EQ(page.items.size(), 2U);
  EXPECT_EQ(page.items[0].message_id, "strong");  // older, but more relevant
}

TEST_F(SearchQueryTest, StoredOddValuesReadAsSpecified) {
  auto session = add_session({.id = "session:o"});
  set_segments(session, {segment("m1", 1, kUser, "negative time row", 10),
                         segment("m2", 2, kUser, "dated row", 20)});
  execute("UPDATE idx.search_messages SET created_at_ms = -5, sequence = -3 WHERE message_id = 'm1'");
  for (const std::string text : {"row", "ro"}) {
    const SearchPage page = search(text);
    ASSERT_EQ(page.items.size(), 2U) << text;
    EXPECT_EQ(page.items[0].message_id, "m2");
    EXPECT_EQ(page.items[1].created_at, std::nullopt);
    EXPECT_EQ(page.items[1].sequence, 0U);
  }
  // A time that is no integer cannot be read into a hit. Outside the page it orders the rows as
  // SQLite orders it, and nothing fails.
  execute("UPDATE idx.search_messages SET created_at_ms = 15.5 WHERE message_id = 'm2'");
  for (const std::string text : {"row", "ro"}) {
    EXPECT_EQ(search(text, 1, 1).items.at(0).message_id, "m1") << text;
  }
  // The page that holds it is no answer, whichever way the rows were found: the index is set
  // aside as damaged (and filled again here for the next way).
  for (const std::string text : {"row", "ro"}) {
    for (const auto strategy : {SearchStrategy::Planned, SearchStrategy::Literal}) {
      auto failed = search_messages(*database_, {text, 0, 40}, strategy);
      ASSERT_FALSE(failed.has_value()) << text;
      EXPECT_EQ(failed.error().code, "storage.index_database_damaged");
      set_segments(add_session({.id = "session:o"}), {segment("m1", 1, kUser, "negative time row", 10),
                                                      segment("m2", 2, kUser, "dated row", 20)});
      execute("UPDATE idx.search_messages SET created_at_ms = 15.5 WHERE message_id = 'm2'");
    }
  }
}

// The two-character scan tests bodies inside its statement through a function of the
// connection: it reads a stored blob as lower() would (the blob row is counted; it cannot be read
// into a hit, so the page starts after it), and without the function the search still answers,
// through SQLite's own evaluation.
TEST_F(SearchQueryTest, SubstringScanReadsAnyStoredBodyAndAnswersWithoutItsFunction) {
  auto session = add_session({.id = "session:b"});
  set_segments(session, {segment("m1", 1, kUser, "plain DB text", 10), segment("m2", 2, kUser, "x", 20),
                         segment("m3", 3, kUser, "y", 30)});
  execute("UPDATE idx.search_messages SET body = CAST('Blob dB body' AS BLOB) WHERE message_id = 'm2'");
  execute("UPDATE idx.search_messages SET body = X'' WHERE message_id = 'm3'");
  const auto after_the_blob = [&] {
    const SearchPage page = search("db", 1, 1);
    EXPECT_EQ(page.total, 2U);
    return bodies(page);
  };
  EXPECT_EQ(after_the_blob(), std::vector<std::string>{"plain DB text"});
  {
    auto guard = database_->connection();
    ASSERT_TRUE(guard.has_value());
    ASSERT_EQ(sqlite3_create_function_v2((**guard).handle(), "vellumry_contains_terms", 2, SQLITE_UTF8,
                                         nullptr, nullptr, nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  EXPECT_EQ(after_the_blob(), std::vector<std::string>{"plain DB text"});
}

TEST_F(SearchQueryTest, DatabaseFailuresCarryTheirCause) {
  auto session = add_session({.id = "session:f"});
  set_segments(session, {segment("m1", 1, kUser, "some text", 10)});
  execute("DROP TRIGGER idx.search_messages_insert; DROP TRIGGER idx.search_messages_delete;"
          "DROP TRIGGER idx.search_messages_update; DROP TABLE idx.search_messages_fts");
  for (const auto strategy : {SearchStrategy::Planned, SearchStrategy::Literal}) {
    auto failed = search_messages(*database_, {"text", 0, 40}, strategy);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "storage.search_query_failed");
    EXPECT_EQ(failed.error().message, "The local database operation failed");
    EXPECT_NE(failed.error().details.dump().find("cause"), std::string::npos);
    EXPECT_FALSE(in_transaction()) << "a failed search still ends its read transaction";
  }
  EXPECT_EQ(search("te").total, 1U);  // the substring path needs no full-text table
}

// A message whose session row is gone (written while foreign keys were off) is counted but
// never shown: the page statement's join drops it, and the pages after it move up. Both paths,
// the row tying with others or ranking alone, before the page, on it or after it.
TEST_F(SearchQueryTest, AMessageWithoutItsSessionIsCountedButNeverShown) {
  auto kept = add_session({.id = "session:kept"});
  auto gone = add_session({.id = "session:gone"});
  set_segments(kept, {segment("k1", 1, kUser, "orphan words here", 50),
                      segment("k2", 2, kUser, "orphan words here", 10),
                      segment("k3", 3, kUser, "orphan orphan", 30),
                      segment("k4", 4, kUser, "orphan in a much longer message than the others", 5)});
  set_segments(gone, {segment("g1", 1, kUser, "orphan words here", 40),
                      segment("g2", 2, kUser, "orphan orphan orphan", 20)});
  execute("PRAGMA foreign_keys = OFF; DELETE FROM idx.sessions WHERE session_id = 'session:gone';"
          " PRAGMA foreign_keys = ON");
  for (const std::string text : {"orphan", "or"}) {
    const SearchPage page = search(text);
    EXPECT_EQ(page.total, 6U) << text;
    EXPECT_EQ(page.items.size(), 4U) << text;
    for (std::uint64_t offset = 0; offset < 6; ++offset) {
      for (const std::uint64_t limit : {1, 2}) search(text, offset, limit);
    }
  }
}

// A search reads in a transaction of its own and ends it, whichever path answers; inside the
// scan's write group it reads in the group's transaction and leaves it open.
TEST_F(SearchQueryTest, ASearchEndsItsOwnReadTransactionAndNotAWriteGroups) {
  auto session = add_session({.id = "session:t"});
  set_segments(session, {segment("m1", 1, kUser, "snapshot words", 10)});
  for (const std::string text : {"snapshot", "sn", "nowhere"}) {
    (void)search(text);
    EXPECT_FALSE(in_transaction()) << text;
  }

  ASSERT_TRUE(repository_->begin_write_group());
  auto grouped = add_session({.id = "session:g"});
  set_segments(grouped, {segment("m2", 1, kUser, "snapshot in a group", 20)});
  EXPECT_EQ(search("snapshot").total, 1U) << "staged rows reach the index at the commit";
  // The two-character path answers from its indexes inside the group's transaction too.
  EXPECT_EQ(search("sn").total, 1U);
  EXPECT_FALSE(scanned(statements_of("sn")));
  ASSERT_TRUE(repository_->end_write_group()) << "the group's transaction went on to its commit";
  EXPECT_FALSE(in_transaction());
  EXPECT_EQ(search("snapshot").total, 2U);
}

// The planned pass against SQLite's own evaluation over a varied corpus: same rows, same order,
// same totals, at every offset. Some messages carry long filler before or after their words, so
// that where a term last occurs says little of a message's length: the pass then reads many
// sizes it could not rule out, and skips others.
TEST_F(SearchQueryTest, PlannedAndLiteralAgreeOnAVariedCorpus) {
  std::mt19937 random(20240611);
  const std::vector<std::string> words = {"alpha", "Beta", "gamma", "数据", "数据库", "索引",
                                          "ÄÖ",    "äö",   "db",    "DB",   "kernel", "k\"q"};
  const auto filler = [&] {
    std::string text;
    const int length = 10 + static_cast<int>(random() % 60);
    for (int w = 0; w < length; ++w) text += "filler" + std::to_string(random() % 9) + " ";
    return text;
  };
  for (int s = 0; s < 12; ++s) {
    auto session = add_session({.id = "session:" + std::to_string(s)});
    std::vector<application::search::SearchSegment> segments;
    for (int m = 0; m < 25; ++m) {
      std::string body;
      if (m % 7 == 3) body += filler();
      const int length = 1 + static_cast<int>(random() % 6);
      for (int w = 0; w < length; ++w) body += words[random() % words.size()] + " ";
      if (m % 5 == 1) body += filler();
      std::optional<std::uint64_t> time;
      if (random() % 4 != 0) time = 1000 + random() % 5;  // many equal times
      segments.push_back(segment("m" + std::to_string(m), static_cast<std::uint64_t>(m),
                                 random() % 2 ? kUser : kAssistant, body, time));
    }
    set_segments(session, segments);
  }
  const std::vector<std::string> texts = {"alpha", "beta", "数据库", "数据", "db", "ÄÖ",
                                          "alpha db", "gamma kernel", "k\"q", "数据 alpha",
                                          "alpha alpha", "gamma gam", "beta alpha kernel",
                                          "alpha kernel gamma beta", "db alpha kernel", "数据库 beta"};
  for (const auto& text : texts) {
    const SearchPage whole = search(text, 0, 100);
    EXPECT_GT(whole.total, 0U) << text;
    for (const std::uint64_t offset : {0, 1, 7, 39, 150}) {
      for (const std::uint64_t limit : {1, 5, 40}) search(text, offset, limit);
    }
  }
}

}  // namespace
}  // namespace vellumry::test
