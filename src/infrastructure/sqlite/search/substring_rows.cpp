#include "infrastructure/sqlite/search/substring_rows.hpp"

#include <algorithm>
#include <iterator>

#include <sqlite3.h>

#include "infrastructure/adapter_runtime/text.hpp"
#include "infrastructure/sqlite/search/plan.hpp"

namespace vellumry::infrastructure::sqlite {
namespace {

// One row per instance of a term in the full-text index, in term order. A table of this
// connection only; it reads the index and holds nothing of its own.
constexpr std::string_view kVocabularySql =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.vellumry_trigram_instances"
    " USING fts5vocab(idx, search_messages_fts, instance)";

// One row per term of the full-text index, in term order.
constexpr std::string_view kTermsVocabularySql =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.vellumry_trigram_terms"
    " USING fts5vocab(idx, search_messages_fts, row)";

// Every trigram, and every instance of one, that starts with ?1 (?2 is ?1 with its last byte one
// higher).
constexpr std::string_view kLeadingTermsSql =
    "SELECT term FROM temp.vellumry_trigram_terms WHERE term >= ?1 AND term < ?2";
constexpr std::string_view kLeadingRowsSql =
    "SELECT doc FROM temp.vellumry_trigram_instances WHERE term >= ?1 AND term < ?2";

// The rows holding any of a few trigrams, each once and in order, found by the full-text index's
// own merge of their lists. SQLite checks each instance of the table above against both bounds
// as well, which costs more than the lists themselves; the merge's work grows with the number of
// trigrams times the rows, so it is taken only for a few.
constexpr std::string_view kMatchingRowsSql =
    "SELECT rowid FROM idx.search_messages_fts WHERE search_messages_fts MATCH ?1";
constexpr std::size_t kMostTrigramsMerged = 64;

// Up to this many rows holding a search's longer terms are tested one by one, without looking
// up its two-character terms at all: reading a few bodies costs less than the rows of a common
// pair of characters.
constexpr std::size_t kMostRowsTestedAlone = 1024;

// The rows whose body ends with the term: the one place no trigram starts with it. The
// expression is the index's own, so the index answers it.
constexpr std::string_view kEndingRowsSql =
    "SELECT message_rowid FROM idx.search_messages INDEXED BY search_messages_ending_idx"
    " WHERE lower(substr(CAST(body AS TEXT), -2)) = ?1";

constexpr std::string_view kBodySql = "SELECT body FROM idx.search_messages WHERE message_rowid = ?1";

// Newest first, then in stored order: the order of the index itself.
constexpr std::string_view kNewestSql =
    "SELECT message_rowid FROM idx.search_messages INDEXED BY search_messages_time_idx"
    " ORDER BY COALESCE(created_at_ms, 0) DESC, message_rowid ASC";

using Rows = std::vector<std::int64_t>;
using adapter_runtime::scalar_values;

// The weaker cover of a two-character term's characters.
TrigramCover pair_cover(const std::u32string& characters) {
  return std::min(trigram_character_cover(characters[0]), trigram_character_cover(characters[1]));
}

// Appends the rowid of every row stepped out of `statement` (its first column).
bool collect(SqliteStatement& statement, Rows& rows) {
  for (;;) {
    const int rc = sqlite3_step(statement.raw());
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) return false;
    rows.push_back(sqlite3_column_int64(statement.raw(), 0));
  }
}

void sort_unique(Rows& rows) {
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
}

// Every row where a trigram starts with `leading` (two characters as the vocabulary spells
// them), and every row whose body ends with `lowered` (the same two as lower() leaves them).
std::optional<Rows> term_rows(SqliteConnection& connection, const std::string& leading,
                              const std::string& lowered) {
  Rows rows;
  // A UTF-8 sequence never ends in 0xFF, so the byte can always be raised.
  std::string after = leading;
  after.back() = static_cast<char>(static_cast<unsigned char>(after.back()) + 1);
  std::vector<std::string> trigrams;
  {
    auto terms = connection.cached(kLeadingTermsSql);
    if (!terms || !(*terms)->bind_text(1, leading) || !(*terms)->bind_text(2, after)) return std::nullopt;
    for (;;) {
      const StepResult step = (*terms)->step();
      if (step == StepResult::Done) break;
      auto term = step == StepResult::Row ? (*terms)->text_column(0) : std::nullopt;
      if (!term) return std::nullopt;
      trigrams.push_back(std::move(*term));
      if (trigrams.size() > kMostTrigramsMerged) break;
    }
  }
  if (!trigrams.empty() && trigrams.size() <= kMostTrigramsMerged) {
    auto any = connection.cached(kMatchingRowsSql);
    if (!any || !(*any)->bind_text(1, fts_match_expression(trigrams, " OR ")) || !collect(**any, rows)) {
      return std::nullopt;
    }
  } else if (!trigrams.empty()) {
    if (!connection.execute(kVocabularySql)) return std::nullopt;
    auto range = connection.cached(kLeadingRowsSql);
    if (!range || !(*range)->bind_text(1, leading) || !(*range)->bind_text(2, after) || !collect(**range, rows)) {
      return std::nullopt;
    }
  }
  auto ending = connection.cached(kEndingRowsSql);
  if (!ending) return std::nullopt;
  if (!(*ending)->bind_text(1, lowered) || !collect(**ending, rows)) return std::nullopt;
  sort_unique(rows);
  return rows;
}

// `term` (two characters) as the trigram tokenizer folds it, spelled as the vocabulary spells
// the start of a trigram: the tokenizer is given the term and a space, which it leaves as it is,
// and answers one trigram. nullopt when the tokenizer cannot be reached or answers otherwise.
std::optional<std::string> folded_by_tokenizer(SqliteConnection& connection, const std::string& term) {
  fts5_api* api = nullptr;
  {
    auto lookup = connection.prepare("SELECT fts5(?1)");
    if (!lookup || sqlite3_bind_pointer(lookup->raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr) !=
                       SQLITE_OK) {
      return std::nullopt;
    }
    (void)lookup->step();
  }
  if (api == nullptr) return std::nullopt;
  void* context = nullptr;
  fts5_tokenizer module{};
  if (api->xFindTokenizer(api, "trigram", &context, &module) != SQLITE_OK) return std::nullopt;
  Fts5Tokenizer* tokenizer = nullptr;
  if (module.xCreate(context, nullptr, 0, &tokenizer) != SQLITE_OK || tokenizer == nullptr) return std::nullopt;
  struct Tokens {
    int count = 0;
    std::string first;
  } tokens;
  const std::string text = term + " ";
  const int rc = module.xTokenize(tokenizer, &tokens, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()),
                                  [](void* out, int, const char* token, int size, int, int) {
                                    auto* found = static_cast<Tokens*>(out);
                                    if (found->count++ == 0) found->first.assign(token, static_cast<std::size_t>(size));
                                    return SQLITE_OK;
                                  });
  module.xDelete(tokenizer);
  if (rc != SQLITE_OK || tokens.count != 1 || tokens.first.size() < 2 || tokens.first.back() != ' ') {
    return std::nullopt;
  }
  tokens.first.pop_back();
  return tokens.first;
}

// The candidates that hold every term, read as the scan reads them.
std::optional<Rows> tested(SqliteConnection& connection, const std::vector<std::string>& terms,
                           const Rows& candidates) {
  auto body = connection.cached(kBodySql);
  if (!body) return std::nullopt;
  SubstringMatcher matcher(terms);
  Rows rows;
  for (const std::int64_t rowid : candidates) {
    (*body)->reset();
    if (!(*body)->bind_int64(1, rowid)) return std::nullopt;
    const int rc = sqlite3_step((*body)->raw());
    if (rc == SQLITE_DONE) continue;  // in the full-text index but no longer stored
    if (rc != SQLITE_ROW) return std::nullopt;
    sqlite3_stmt* raw = (*body)->raw();
    if (sqlite3_column_type(raw, 0) == SQLITE_NULL) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(raw, 0));
    if (text == nullptr && size != 0) return std::nullopt;
    if (text != nullptr && matcher.matches(std::string_view(text, size))) rows.push_back(rowid);
  }
  return rows;
}

}  // namespace

TrigramCover trigram_character_cover(char32_t character) {
  if (character < 0x80) {
    // U+017F (long s) and U+212A (Kelvin sign) fold onto these two; lower() leaves them be.
    const char32_t lowered = character >= 'A' && character <= 'Z' ? character + 0x20 : character;
    return lowered == 's' || lowered == 'k' ? TrigramCover::Candidates : TrigramCover::Exact;
  }
  // Scripts without case: CJK symbols, kana, ideographs, Hangul syllables.
  const bool caseless = (character >= 0x3000 && character <= 0x30FF) ||
                        (character >= 0x3400 && character <= 0x4DBF) ||
                        (character >= 0x4E00 && character <= 0x9FFF) ||
                        (character >= 0xAC00 && character <= 0xD7A3);
  return caseless ? TrigramCover::Exact : TrigramCover::None;
}

TrigramCover trigram_cover(std::string_view lowered_term) {
  const auto characters = scalar_values(lowered_term);
  if (!characters || characters->size() != 2) return TrigramCover::None;
  return pair_cover(*characters);
}

std::optional<std::vector<std::int64_t>> indexed_substring_rows(
    SqliteConnection& connection, const std::vector<std::string>& terms) {
  struct Pair {
    std::string leading;  // as the vocabulary spells it
    std::string lowered;  // as lower() leaves it
    bool operator==(const Pair&) const = default;
  };
  std::vector<Pair> pairs;
  std::vector<std::string> longer;  // terms of three or more characters
  bool exact = true;
  for (const auto& term : terms) {
    const auto characters = scalar_values(term);
    if (!characters) return std::nullopt;
    if (characters->size() != 2) {
      exact = false;  // a longer term is tested on the candidates
      longer.push_back(term);
      continue;
    }
    Pair pair{fold_ascii_case(term), fold_ascii_case(term)};
    // Each character's cover folds its ASCII case itself.
    const TrigramCover cover = pair_cover(*characters);
    if (cover != TrigramCover::Exact) exact = false;
    if (cover == TrigramCover::None) {
      // A character the tokenizer folds and lower() does not (É, Д): the range holds every
      // spelling the tokenizer takes for one, and the rows are tested.
      auto folded = folded_by_tokenizer(connection, pair.lowered);
      if (!folded) return std::nullopt;
      pair.leading = std::move(*folded);
    }
    if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) pairs.push_back(std::move(pair));
  }
  if (pairs.empty() || !connection.execute(kTermsVocabularySql)) return std::nullopt;

  std::optional<Rows> rows;
  if (!longer.empty()) {
    // The tokenizer folds every letter that lower() folds, so a body holding a term as instr()
    // finds it holds it as the trigram index finds it too: the rows holding every longer term
    // hold every row of the search. With none, the rows of the pairs are never walked.
    Rows found;
    auto matching = connection.cached(kMatchingRowsSql);
    if (!matching || !(*matching)->bind_text(1, fts_match_expression(longer)) || !collect(**matching, found)) {
      return std::nullopt;
    }
    sort_unique(found);
    if (found.size() <= kMostRowsTestedAlone) return tested(connection, terms, found);
    rows = std::move(found);
  }
  for (const auto& pair : pairs) {
    auto found = term_rows(connection, pair.leading, pair.lowered);
    if (!found) return std::nullopt;
    if (!rows) {
      rows = std::move(*found);
    } else {
      Rows both;
      std::set_intersection(rows->begin(), rows->end(), found->begin(), found->end(),
                            std::back_inserter(both));
      *rows = std::move(both);
    }
    if (rows->empty()) break;
  }
  if (exact) return rows;
  return tested(connection, terms, *rows);
}

std::optional<std::vector<std::int64_t>> newest_rows(SqliteConnection& connection,
                                                     const std::vector<std::int64_t>& rows, std::size_t count,
                                                     std::size_t most_entries) {
  count = std::min(count, rows.size());
  Rows ordered;
  if (count == 0) return ordered;
  auto walk = connection.cached(kNewestSql);
  if (!walk) return std::nullopt;
  ordered.reserve(count);
  sqlite3_stmt* raw = (*walk)->raw();
  for (std::size_t entries = 0;; ++entries) {
    if (entries == most_entries) return std::nullopt;
    // Done before the page is full: the index does not hold every row.
    if (sqlite3_step(raw) != SQLITE_ROW) return std::nullopt;
    const std::int64_t rowid = sqlite3_column_int64(raw, 0);
    if (!std::binary_search(rows.begin(), rows.end(), rowid)) continue;
    ordered.push_back(rowid);
    if (ordered.size() == count) return ordered;
  }
}

}  // namespace vellumry::infrastructure::sqlite
