#include "infrastructure/sqlite/repository/stored_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infrastructure/sqlite/search/query.hpp"
#include "store_fixture.hpp"

namespace vellumry::test {
namespace {

using namespace std::string_literals;
using application::search::SearchQuery;
using domain::contracts::MessageRole;
using infrastructure::sqlite::search_messages;
using infrastructure::sqlite::SearchStrategy;
using infrastructure::sqlite::stored_body;

const std::string kReplacement = "\uFFFD";

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// The answer computed apart from the program: the bodies as written, each term found as a plain
// substring (ASCII letters folded). A term never holds a NUL, so where a NUL stood a term can
// neither be found nor be joined across it.
std::uint64_t reference_count(const std::vector<std::string>& bodies, const std::string& text) {
  std::uint64_t count = 0;
  for (const std::string& body : bodies) {
    bool all = true;
    for (const std::string& term : words_of(text)) {
      all = all && ascii_lower(body).find(ascii_lower(term)) != std::string::npos;
    }
    if (all) ++count;
  }
  return count;
}

class StoredBodyTest : public StoreFixture {
 protected:
  // The planned and literal totals of `text`, after checking that both give the same page.
  std::pair<std::uint64_t, std::uint64_t> totals(const std::string& text) {
    const SearchQuery query{text, 0, 100};
    auto planned = search_messages(*database_, query, SearchStrategy::Planned);
    auto literal = search_messages(*database_, query, SearchStrategy::Literal);
    EXPECT_TRUE(planned && literal) << text;
    if (!planned || !literal) return {0, 0};
    const auto rows = [](const infrastructure::sqlite::SearchPage& page) {
      std::vector<std::string> ids;
      for (const auto& hit : page.items) ids.push_back(hit.session_id + "/" + hit.message_id);
      return ids;
    };
    EXPECT_EQ(rows(*planned), rows(*literal)) << text;
    EXPECT_EQ(planned->items, literal->items) << text;
    return {planned->total, literal->total};
  }

  // Indexes one message per body in a session of its own.
  void index_bodies(const std::vector<std::string>& bodies) {
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      auto session = add_session({.id = "session:" + std::to_string(i)});
      set_segments(session, {segment("m", 1, MessageRole::User, bodies[i], 1000 + i)});
    }
  }

  // Writes a row as a build that stored bodies unchanged did: the body bound whole, NUL and all.
  void insert_raw(const std::string& session_id, const std::string& message_id, const std::string& body) {
    auto guard = database_->connection();
    ASSERT_TRUE(guard.has_value());
    auto insert = (**guard).prepare(
        "INSERT INTO idx.search_messages (session_id, message_id, sequence, role, body, created_at_ms)"
        " VALUES (?1, ?2, 1, 'user', ?3, 5)");
    ASSERT_TRUE(insert && insert->bind_text(1, session_id) && insert->bind_text(2, message_id) &&
                insert->bind_text(3, body) && insert->run());
  }

  void reopen() {
    repository_.reset();
    database_.reset();
    auto opened = infrastructure::sqlite::SqliteDatabase::open(directory_ / "state.sqlite3",
                                                               directory_ / "index.sqlite3");
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    database_ = *opened;
    repository_ = std::make_shared<infrastructure::sqlite::SqliteRepository>(database_);
  }

  std::string fts_integrity() {
    auto guard = database_->connection();
    if (!guard) return "no connection";
    if ((**guard).execute("INSERT INTO idx.search_messages_fts (search_messages_fts) VALUES ('integrity-check')")) {
      return "ok";
    }
    return (**guard).error_message();
  }
};

// NUL before, inside and after the searched words, and beside other controls and ill-formed
// bytes: every path answers what a plain substring search of the written text answers.
TEST_F(StoredBodyTest, EveryWordAroundANulIsFoundAlikeByEveryPath) {
  const std::vector<std::string> bodies = {
      "nul \0 zq after"s,         // the message that was seen: the words after the NUL were lost
      "\0leading zq"s,            // NUL before everything
      "zq\0after tail"s,          // NUL right after the two-character word, before the longer one
      "af\0ter split"s,           // NUL inside a word: neither half joins the other
      "trailing after zq\0"s,     // NUL at the very end
      "many \0\0\0 zq \0 after"s, // several, in a run and alone
      "bell \a esc \x1b[31m zq after \x7f del \u0085 nel"s,  // other controls split nothing
      "bad \xff\xfe bytes zq after \xe2\x82"s,                // nor do ill-formed sequences
      "odd \xe4" "b lead"s,  // a lead byte without its continuation, which the tokenizer reads as U+FFFD
      "Mixed Case ZQ AFTER",
      "nothing of either word here",
  };
  index_bodies(bodies);
  // Two-character (substring path), longer (full-text path) and mixed queries; words that stand
  // before and after the NULs, words the NUL cuts, and words that only a join across it would make.
  const std::vector<std::string> texts = {
      "zq",     "after", "tail",      "zq after", "after zq", "leading", "trailing zq", "af",
      "ter",    "after tail", "aft",  "ftersplit", "zqafter", "split ter", "esc", "31m",  "bytes",
      "del",    "nel zq", "ZQ",       "AfTeR",    "nul",      "zq zq",   "nothing either",
  };
  for (const std::string& text : texts) {
    const auto [planned, literal] = totals(text);
    const std::uint64_t expected = reference_count(bodies, text);
    EXPECT_EQ(planned, expected) << "planned: " << text;
    EXPECT_EQ(literal, expected) << "literal: " << text;
  }
  // The marks stored in place of NULs and ill-formed bytes are text like any other: searched for,
  // every path finds them where they stand.
  for (const auto& [text, expected] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"\uFFFDb", 1}, {"odd \uFFFDb", 1}, {"\uFFFD\uFFFD\uFFFD", 1}, {"\uFFFD\uFFFD zq", 2}}) {
    const auto [planned, literal] = totals(text);
    EXPECT_EQ(planned, expected) << "planned: " << text;
    EXPECT_EQ(literal, expected) << "literal: " << text;
  }
  EXPECT_EQ(fts_integrity(), "ok");
}

TEST_F(StoredBodyTest, BodiesAreStoredWithoutNulAndAsValidText) {
  const struct {
    std::string name;
    std::string body;
    std::string stored;
  } cases[] = {
      {"nul", "nul \0 zq after"s, "nul " + kReplacement + " zq after"},
      {"nul_run_at_ends", "\0\0x\0"s, kReplacement + kReplacement + "x" + kReplacement},
      {"controls_kept", "a\x01\x1b\t\r\n\x7f\u0085b", "a\x01\x1b\t\r\n\x7f\u0085b"},
      {"ill_formed", "a\xff" "b\xe2\x82", "a" + kReplacement + "b" + kReplacement},
      {"lone_surrogate_bytes", "x\xed\xa0\xbdy", "x" + kReplacement + kReplacement + kReplacement + "y"},
      {"plain", "数据库 plain", "数据库 plain"},
      // Past the first eight bytes, where long runs of ASCII are passed over a word at a time.
      {"deep_in_ascii", "abcdefghijklmnopq\0rstuvwxyz012345\xffXYZ"s,
       "abcdefghijklmnopq" + kReplacement + "rstuvwxyz012345" + kReplacement + "XYZ"},
      {"long_clean_ascii", std::string(1000, 'a') + "\n\t" + std::string(9, 'b'),
       std::string(1000, 'a') + "\n\t" + std::string(9, 'b')},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto stored = stored_body(c.body);
    EXPECT_EQ(stored.value_or(c.body), c.stored) << c.name;
    EXPECT_EQ(stored.has_value(), c.body != c.stored) << c.name;
    auto session = add_session({.id = "session:" + c.name});
    set_segments(session, {segment("m", 1, MessageRole::User, c.body, 1)});
    auto read = repository_->session_segments(session.session_id);
    ASSERT_TRUE(read && read->size() == 1) << c.name;
    EXPECT_EQ(read->front().body, c.stored) << c.name;
  }
}

// An index written before bodies were stored this way holds rows with NULs, whose words after
// the NUL the full-text table never saw. The next start rewrites them once, and the words are
// found on every path.
TEST_F(StoredBodyTest, AnIndexHoldingNulBodiesIsRepairedOnceAtItsNextOpening) {
  auto old = add_session({.id = "session:old"});
  set_segments(old, {segment("m0", 0, MessageRole::User, "clean words kept", 1)});
  insert_raw("session:old", "m1", "nul \0 zq after"s);
  insert_raw("session:old", "m2", "zq\0 wick"s);
  execute("DELETE FROM idx.index_repairs");
  EXPECT_EQ(totals("after").second, 0U) << "the full-text table never saw the word after the NUL";

  reopen();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM idx.search_messages WHERE instr(body, char(0)) > 0"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM idx.index_repairs WHERE repair = 'stored_bodies'"), 1);
  EXPECT_EQ(fts_integrity(), "ok");
  for (const auto& [text, expected] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"after", 1}, {"zq", 2}, {"wick", 1}, {"zq wick", 1}, {"clean", 1}, {"kept zq", 0}}) {
    const auto [planned, literal] = totals(text);
    EXPECT_EQ(planned, expected) << text;
    EXPECT_EQ(literal, expected) << text;
  }
  auto segments = repository_->session_segments(old.session_id);
  ASSERT_TRUE(segments && segments->size() == 3);
  EXPECT_EQ((*segments)[1].body, "nul " + kReplacement + " zq after");
  EXPECT_EQ(scalar("SELECT source_revision = 'rev' FROM idx.sessions WHERE session_id = 'session:old'"), 1)
      << "the repair needs no new parse: the session stays up to date";

  // Recorded: a body written with a NUL after the repair (only an older build could) is left to
  // that build's index rather than looked for at every start.
  insert_raw("session:old", "m3", "late \0 row"s);
  reopen();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM idx.search_messages WHERE instr(body, char(0)) > 0"), 1);
}

}  // namespace
}  // namespace vellumry::test
