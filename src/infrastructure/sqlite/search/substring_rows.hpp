// The rows of a two-character search found through indexes instead of a scan of every message.
//
// The trigram index holds a two-character term wherever something follows it: every place "ab"
// occurs, except at a body's very end, starts a trigram "abX", and the index's terms are sorted,
// so the trigrams starting with "ab" are one range of its vocabulary. The end of a body is looked
// up in an index of each body's last two characters. Together they give every row holding the
// term. The tokenizer folds case with Unicode's tables and lower() only ASCII, so the range is
// exactly the term only where both agree on every character that can fold onto the term's own;
// elsewhere it gives candidates, which are tested as the scan tests them (and where the two fold
// the term itself differently, the tokenizer spells the range). Terms of three or more
// characters beside them are matched in the trigram index first, which holds every row they
// can be in: when those rows are few, they alone are tested, and none ends the search.
//
// The rows are then put in order by walking an index of their times, newest first, until the page
// is full. Any index that is missing, and any failure on the way, leaves the search to the scan,
// which answers (or fails) as before; what the connection met on the way, a damaged page among
// it, is still noted on the connection.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/sqlite/database/handle.hpp"

namespace vellumry::infrastructure::sqlite {

// What the trigram index can tell of a term of two characters, lower-cased as lower() does.
enum class TrigramCover {
  None,        // a character the index folds differently: the tokenizer spells it, rows tested
  Candidates,  // a superset, each row to be tested
  Exact,       // exactly the rows that hold the term
};

// The cover of one character, and of a whole two-character term (the weaker of its two).
TrigramCover trigram_character_cover(char32_t character);
TrigramCover trigram_cover(std::string_view lowered_term);

// The rowids (ascending, each once) of every row holding all of `terms` (as the search text has
// them), nullopt when the indexes cannot answer. Rows found only as candidates are read and
// tested as the scan tests them.
std::optional<std::vector<std::int64_t>> indexed_substring_rows(
    SqliteConnection& connection, const std::vector<std::string>& terms);

// The first `count` rows of `rows` (ascending rowids) ordered newest first, then by rowid, as
// the substring page orders them; nullopt when the index of times is missing or does not hold
// them all, or when `most_entries` entries of it were read before the count was reached.
std::optional<std::vector<std::int64_t>> newest_rows(
    SqliteConnection& connection, const std::vector<std::int64_t>& rows, std::size_t count,
    std::size_t most_entries = std::numeric_limits<std::size_t>::max());

}  // namespace vellumry::infrastructure::sqlite
