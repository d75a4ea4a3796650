// Searches chosen from an index's own vocabulary, so that the search suite measures any history
// by what its words are like instead of by words of the generators that a history may lack: a
// word of each kind is chosen by the share of messages that hold it, as the search finds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "infrastructure/sqlite/database/database.hpp"

namespace vellumry::bench {

struct VocabularyQuery {
  std::string label;
  std::string text;
  std::string kind;            // what was asked for, e.g. "word in 0.5-2% of messages"
  std::uint64_t messages = 0;  // messages holding the text, as SQLite's own statements count them
  double share = 0;            // of all messages
  std::uint64_t tied = 0;      // for the tie-heavy word: rows scoring exactly its 40th-best score
};

// The chosen searches, in a fixed order: a rare word (in 0.5-2% of the messages), a common one
// (15-40%), a Chinese word of three characters, a rare and a common term of two characters, a
// tie-heavy word (one whose 40th-best score, the first page's last, 1,000 rows or more share, as
// many identical short messages make it: their order is decided by time alone), the common word
// with the rare one, the common word with a word no message holds, and the common two-character
// term with that word. Words come from a sample of the stored messages; each
// share is then counted over every message (the full-text count for words, the substring count
// for two-character terms). Where a history has no word in a range, the counted candidate
// nearest it stands in, its kind saying so; a kind without any candidate is left out.
// Deterministic for one index.
std::vector<VocabularyQuery> choose_vocabulary_queries(infrastructure::sqlite::SqliteDatabase& database);

}  // namespace vellumry::bench
