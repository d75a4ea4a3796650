/*
 * Checks how stored sessions are listed through the repository and how a list query is read from
 * JSON text. A fixture writes five sessions and three favourite marks straight into the store by
 * SQL, so the rows can hold a negative time or no time at all. List queries run through a helper
 * that joins the returned ids into one string, which a table of cases compares along with the
 * total. The JSON cases need no store: they turn text into a query or a refusal.
 */
#include "store_fixture.hpp"

namespace vellumry::infrastructure::sqlite::testing {
namespace {

using library::SessionListQuery;

class SessionListTest : public StoreTest {
 protected:
  // The base set-up goes first because the insert needs the database it opens. s-c has no update
  // time, so its creation time of 700 places it first; s-d has neither time and comes last. The
  // mark for 'gone' belongs to no stored session and must not be listed or counted.
  void SetUp() override {
    StoreTest::SetUp();
    // id, product, directory, created, updated
    ASSERT_TRUE(exec_store(*database,
                           "INSERT INTO idx.sessions (session_id, product_id, product_name, working_directory, "
                           "created_at_ms, source_updated_at_ms, title, stored_at_ms) VALUES "
                           "('s-a', 'codex', 'Codex', '/p', 10, 500, 'A', 0),"
                           "('s-b', 'codex', 'Codex', '/q', 10, 500, NULL, 0),"  // ties with s-a
                           "('s-c', 'claude_code', 'Claude Code', '/p', 700, NULL, 'C', 0),"
                           "('s-d', 'antigravity', 'Antigravity', NULL, NULL, NULL, 'D', 0),"
                           "('s-e', 'claude_code', 'Claude Code', '/q', -4, 300, 'E', 0);"
                           "INSERT INTO favorites VALUES ('s-e', 50), ('s-a', 90), ('gone', 99);"));
  }

  // A failed listing gives "<error>", which matches no expected list, and leaves total and limit
  // untouched. The page must echo the requested offset even when it lies past the end.
  std::string ids(const SessionListQuery& query, std::uint64_t* total = nullptr,
                  std::uint64_t* limit = nullptr) {
    auto page = repository->list_sessions(query);
    EXPECT_TRUE(page) << page.error().code;
    if (!page) return "<error>";
    if (total) *total = page->total;
    if (limit) *limit = page->limit;
    EXPECT_EQ(page->offset, query.offset);
    std::string out;
    for (const auto& item : page->items) out += (out.empty() ? "" : ",") + item.session_id.as_str();
    return out;
  }
};

TEST_F(SessionListTest, FiltersOrderingAndPaging) {
  struct Case {
    std::string name;
    SessionListQuery query;
    std::string expected;
    std::uint64_t total;
  };
  using Strings = std::vector<std::string>;
  // The order is newest first by update time, or creation time where that is absent, with ties by
  // id: 700, 500, 500, 300, none. The total counts matches before paging, so offset 99 returns no
  // items but still 5. An updated_until of 500 drops s-c at 700 and keeps s-d, which has no time
  // to compare.
  const std::vector<Case> cases{
      {"all_newest_first", {}, "s-c,s-a,s-b,s-e,s-d", 5},
      {"empty_product_list_is_no_filter", {0, 30, Strings{}, std::nullopt}, "s-c,s-a,s-b,s-e,s-d", 5},
      {"products", {0, 30, Strings{"codex", "antigravity"}}, "s-a,s-b,s-d", 3},
      {"directories", {0, 30, std::nullopt, Strings{"/q"}}, "s-b,s-e", 2},
      {"updated_until_inclusive", {0, 30, std::nullopt, std::nullopt, 500}, "s-a,s-b,s-e,s-d", 4},
      {"updated_until_capped", {0, 30, std::nullopt, std::nullopt, 18446744073709551615ull},
       "s-c,s-a,s-b,s-e,s-d", 5},
      {"favorites_by_time_marked", {0, 30, std::nullopt, std::nullopt, std::nullopt, true}, "s-a,s-e", 2},
      {"favorites_with_product", {0, 30, Strings{"claude_code"}, std::nullopt, std::nullopt, true}, "s-e", 1},
      {"offset", {3, 30}, "s-e,s-d", 5},
      {"offset_beyond_end", {99, 30}, "", 5},
      {"huge_offset", {18446744073709551615ull, 30}, "", 5},
      {"limit_zero_is_one", {0, 0}, "s-c", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t total = 0;
    EXPECT_EQ(ids(c.query, &total), c.expected);
    EXPECT_EQ(total, c.total);
  }
  // The page reports the limit it applied, held between 1 and 100: 0 becomes 1 and 500 becomes
  // 100.
  std::uint64_t limit = 0;
  ids({0, 0}, nullptr, &limit);
  EXPECT_EQ(limit, 1u);
  ids({0, 500}, nullptr, &limit);
  EXPECT_EQ(limit, 100u);
}

TEST_F(SessionListTest, SummaryFields) {
  auto page = repository->list_sessions({});
  ASSERT_TRUE(page);
  // Positions follow the unfiltered order s-c, s-a, s-b, s-e, s-d, so s-e is item 3.
  const auto& e = page->items[3];
  EXPECT_EQ(e.session_id.as_str(), "s-e");
  EXPECT_FALSE(e.created_at);  // stored negative
  EXPECT_EQ(e.updated_at, 300u);
  EXPECT_TRUE(e.is_favorite);
  EXPECT_FALSE(page->items[2].is_favorite);
  EXPECT_FALSE(page->items[2].title);
  EXPECT_EQ(page->items[0].source_product_name, "Claude Code");
  domain::contracts::JsonTextWriter writer;
  // s-d lacks a directory and both times, which shows that absent values are written as null and
  // not left out.
  library::write_json(writer, page->items[4]);
  EXPECT_EQ(writer.text(),
            R"({"session_id":"s-d","title":"D","working_directory":null,"source_product_id":"antigravity",)"
            R"("source_product_name":"Antigravity","created_at":null,"updated_at":null,)"
            R"("message_count":null,"attachment_count":null,"is_favorite":false})");
}

TEST_F(SessionListTest, UnreadableRowFailsTheWholeList) {
  // One undecodable value among five rows must fail the list; it is not read as absent the way the
  // negative time of s-e is.
  ASSERT_TRUE(exec_store(*database, "UPDATE idx.sessions SET created_at_ms = 'soon' WHERE session_id = 's-d'"));
  auto page = repository->list_sessions({});
  ASSERT_FALSE(page);
  // A value the store wrote that no longer decodes: the index is damaged and set aside.
  EXPECT_EQ(page.error().code, "storage.index_database_damaged");
}

TEST(SessionListQueryJson, ObjectAndArrayForms) {
  struct Case {
    std::string text;
    std::optional<SessionListQuery> expected;  // absent: refused
  };
  using Strings = std::vector<std::string>;
  // The array form fills the fields by position and refuses a seventh element, while the object
  // form passes over an unknown key but refuses a repeated one. Null is accepted for an optional
  // list, not for offset or favorite_only.
  const std::vector<Case> cases{
      {"{}", SessionListQuery{}},
      {R"({"offset":30,"limit":30,"source_product_ids":["codex"],"working_directories":null,)"
       R"("updated_until":5,"favorite_only":true,"extra":[1]})",
       SessionListQuery{30, 30, Strings{"codex"}, std::nullopt, 5, true}},
      {R"([1, 2])", SessionListQuery{1, 2}},
      {R"([0,30,null,null,null,false,7])", std::nullopt},
      {R"({"offset":1,"offset":2})", std::nullopt},
      {R"({"limit":-1})", std::nullopt},
      {R"({"limit":1.5})", std::nullopt},
      {R"({"offset":null})", std::nullopt},
      {R"({"favorite_only":null})", std::nullopt},
      {R"({"updated_until":-3})", std::nullopt},
      {R"({"source_product_ids":"codex"})", std::nullopt},
      {R"("query")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = library::session_list_query_from_json_text(c.text);
    // An assertion, because the comparison below dereferences the result.
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << (read ? "" : read.error());
    if (c.expected) {
      EXPECT_EQ(*read, *c.expected);
    }
  }
}

}  // namespace
}  // namespace vellumry::infrastructure::sqlite::testing
