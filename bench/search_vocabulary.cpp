#include "search_vocabulary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "infrastructure/sqlite/database/handle.hpp"
#include "infrastructure/sqlite/search/plan.hpp"

namespace vellumry::bench {
namespace {

namespace sqlite = infrastructure::sqlite;

// Messages read for the words: enough that a word in 0.5% of them is seen about twenty times.
constexpr std::int64_t kSampledMessages = 4000;
// Of each sampled message only its start is read: tool-sized bodies add few words.
constexpr std::size_t kSampledBytes = 64 * 1024;
// Words this short are mostly pieces of longer ones.
constexpr std::size_t kShortestWord = 4;
// Counted candidates per kind before giving up: the full-text count of a word is quick, the
// substring count of a pair of characters reads every message.
constexpr int kWordTries = 25;
constexpr int kPairTries = 4;

using Counts = std::map<std::string, std::int64_t>;  // messages of the sample holding each

// A sampled body this short that the sample holds more than once is a line agents repeat word
// for word ("Let me run the tests first."): its words are where natural ties are.
constexpr std::size_t kRepeatedBodyBytes = 200;

struct Sample {
  std::int64_t messages = 0;
  Counts words;          // ASCII words, lower-cased
  Counts short_bodies;   // sampled bodies of at most kRepeatedBodyBytes, by how often sampled
  Counts chinese_words;  // three ideographs in a row
  Counts pairs;          // two letters, or two ideographs, in a row
};

bool is_ascii_letter(char byte) { return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z'); }

// Whether a CJK unified ideograph (U+4E00 to U+9FFF, three bytes in UTF-8) starts at `at`.
bool ideograph_at(std::string_view text, std::size_t at) {
  if (at + 3 > text.size()) return false;
  const auto lead = static_cast<unsigned char>(text[at]);
  return lead >= 0xE4 && lead <= 0xE9 && (static_cast<unsigned char>(text[at + 1]) & 0xC0) == 0x80 &&
         (static_cast<unsigned char>(text[at + 2]) & 0xC0) == 0x80;
}

// Adds the words, Chinese words and pairs of one message, each once.
void take_words(std::string_view body, Sample& sample) {
  std::set<std::string> words;
  std::set<std::string> chinese;
  std::set<std::string> pairs;
  std::size_t at = 0;
  while (at < body.size()) {
    if (is_ascii_letter(body[at])) {
      std::size_t end = at;
      while (end < body.size() && is_ascii_letter(body[end])) ++end;
      const std::string word = sqlite::fold_ascii_case(body.substr(at, end - at));
      if (word.size() >= kShortestWord) words.insert(word);
      for (std::size_t i = 0; i + 2 <= word.size(); ++i) pairs.insert(word.substr(i, 2));
      at = end;
    } else if (ideograph_at(body, at)) {
      std::size_t end = at;
      while (ideograph_at(body, end)) end += 3;
      const std::string_view run = body.substr(at, end - at);
      for (std::size_t i = 0; i + 6 <= run.size(); i += 3) pairs.emplace(run.substr(i, 6));
      for (std::size_t i = 0; i + 9 <= run.size(); i += 3) chinese.emplace(run.substr(i, 9));
      at = end;
    } else {
      ++at;
    }
  }
  for (const auto& word : words) ++sample.words[word];
  for (const auto& word : chinese) ++sample.chinese_words[word];
  for (const auto& pair : pairs) ++sample.pairs[pair];
}

// Messages spread evenly over the stored rows.
Sample sample_messages(sqlite::SqliteConnection& connection) {
  Sample sample;
  auto bounds = connection.prepare("SELECT min(message_rowid), max(message_rowid) FROM idx.search_messages");
  if (!bounds || bounds->step() != sqlite::StepResult::Row) return sample;
  const auto low = bounds->int64_column(0);
  const auto high = bounds->int64_column(1);
  if (!low || !high) return sample;
  auto next = connection.prepare(
      "SELECT message_rowid, substr(body, 1, ?2) FROM idx.search_messages WHERE message_rowid >= ?1"
      " ORDER BY message_rowid LIMIT 1");
  if (!next) return sample;
  std::int64_t last = *low - 1;
  const double stride = static_cast<double>(*high - *low + 1) / static_cast<double>(kSampledMessages);
  for (std::int64_t i = 0; i < kSampledMessages; ++i) {
    const auto from = std::max(last + 1, *low + static_cast<std::int64_t>(stride * static_cast<double>(i)));
    next->reset();
    if (!next->bind_int64(1, from) || !next->bind_int64(2, static_cast<std::int64_t>(kSampledBytes)) ||
        next->step() != sqlite::StepResult::Row) {
      break;
    }
    const auto rowid = next->int64_column(0);
    const auto body = next->text_column(1);
    if (!rowid || !body) continue;
    last = *rowid;
    ++sample.messages;
    take_words(*body, sample);
    if (body->size() <= kRepeatedBodyBytes) ++sample.short_bodies[*body];
  }
  return sample;
}

std::optional<std::int64_t> count_of(sqlite::SqliteConnection& connection, std::string_view sql,
                                     const std::string& value) {
  auto statement = connection.prepare(sql);
  if (!statement || !statement->bind_text(1, value) || statement->step() != sqlite::StepResult::Row) {
    return std::nullopt;
  }
  return statement->int64_column(0);
}

// Messages holding `word` as the full-text search finds it.
std::optional<std::int64_t> word_messages(sqlite::SqliteConnection& connection, const std::string& word) {
  return count_of(connection,
                  "SELECT count(*) FROM idx.search_messages_fts WHERE search_messages_fts MATCH ?1",
                  sqlite::fts_match_expression({word}));
}

// Messages holding `pair` as the substring search finds it.
std::optional<std::int64_t> pair_messages(sqlite::SqliteConnection& connection, const std::string& pair) {
  return count_of(connection, "SELECT count(*) FROM idx.search_messages WHERE instr(lower(body), lower(?1)) > 0",
                  pair);
}

// Rows scoring exactly the 40th-best score of `word` (by SQLite's own bm25()); 0 when fewer
// rows hold it.
constexpr std::string_view kTiedAtPageEndSql =
    "WITH scored AS (SELECT bm25(search_messages_fts) AS score FROM idx.search_messages_fts"
    " WHERE search_messages_fts MATCH ?1)"
    " SELECT count(*) FROM scored WHERE score = (SELECT score FROM scored ORDER BY score LIMIT 1 OFFSET 39)";
// Rows sharing the first page's last score that make a word tie-heavy.
constexpr std::int64_t kTiedRows = 1000;
// Tie-heavy words chosen, and candidates counted for them (two full-text passes each).
constexpr std::size_t kTieHeavyWords = 3;
constexpr int kTieTries = 40;

// The words of the short bodies the sample holds more than once, the most repeated body first
// and each body's longest words first; each word once.
std::vector<std::string> repeated_line_words(const Sample& sample) {
  std::vector<std::pair<std::int64_t, std::string>> bodies;
  for (const auto& [body, seen] : sample.short_bodies) {
    if (seen > 1) bodies.emplace_back(-seen, body);
  }
  std::sort(bodies.begin(), bodies.end());
  std::vector<std::string> words;
  std::set<std::string> taken;
  for (const auto& [seen, body] : bodies) {
    Sample one;
    take_words(body, one);
    std::vector<std::string> own;
    for (const auto& [word, count] : one.words) own.push_back(word);
    std::stable_sort(own.begin(), own.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& word : own) {
      if (taken.insert(word).second) words.push_back(word);
    }
  }
  return words;
}

// Up to kTieHeavyWords words whose tie at the first page's end is kTiedRows or more: first the
// words of lines repeated word for word (natural ties, spread over the history as the lines
// are), then the commonest words of the sample. Else the counted word with the largest tie,
// marked as such. The first is labelled "v-ties", the others "v-ties-2" and on.
std::vector<VocabularyQuery> choose_tie_heavy(sqlite::SqliteConnection& connection, const Sample& sample,
                                              std::int64_t messages) {
  std::vector<VocabularyQuery> chosen;
  if (sample.messages == 0 || messages == 0) return chosen;
  std::vector<std::string> candidates = repeated_line_words(sample);
  std::vector<std::pair<std::int64_t, std::string>> ordered;
  for (const auto& [text, seen] : sample.words) ordered.emplace_back(-seen, text);
  std::sort(ordered.begin(), ordered.end());
  for (int i = 0; i < kWordTries && i < static_cast<int>(ordered.size()); ++i) {
    candidates.push_back(ordered[static_cast<std::size_t>(i)].second);
  }
  std::optional<VocabularyQuery> nearest;
  std::set<std::string> tried;
  int tries = 0;
  for (const std::string& text : candidates) {
    if (chosen.size() == kTieHeavyWords || tries == kTieTries) break;
    if (!tried.insert(text).second) continue;
    ++tries;
    const std::string match = sqlite::fts_match_expression({text});
    const auto tied = count_of(connection, kTiedAtPageEndSql, match);
    const auto counted = word_messages(connection, text);
    if (!tied || !counted) break;
    const std::string label = chosen.empty() ? "v-ties" : "v-ties-" + std::to_string(chosen.size() + 1);
    VocabularyQuery query{label, text, "word whose 40th-best score 1,000+ rows share",
                          static_cast<std::uint64_t>(*counted),
                          static_cast<double>(*counted) / static_cast<double>(messages),
                          static_cast<std::uint64_t>(*tied)};
    // A tie as large as one chosen is most likely the same rows, met through another word of the
    // same line (the old tie's question and answer share "staging").
    const bool same_tie = std::any_of(chosen.begin(), chosen.end(),
                                      [&](const VocabularyQuery& other) { return other.tied == query.tied; });
    if (*tied >= kTiedRows && !same_tie) {
      chosen.push_back(query);
    } else if (*tied < kTiedRows && (!nearest || query.tied > nearest->tied)) {
      nearest = query;
      nearest->kind += " (none found: the largest tie)";
    }
  }
  if (chosen.empty() && nearest) chosen.push_back(*nearest);
  return chosen;
}

struct Wanted {
  const char* label;
  const char* kind;
  double low;     // shares of all messages
  double high;
  double target;  // the share tried first
};

// How far a share lies outside [low, high], as a ratio's logarithm; 0 inside.
double distance_outside(double share, double low, double high) {
  if (share < low) return share > 0 ? std::log(low / share) : std::numeric_limits<double>::infinity();
  return share > high ? std::log(share / high) : 0;
}

// The candidate of `candidates` whose share of every message, counted by `counter`, lies in
// the wanted range, trying those whose share of the sample is nearest the target first. A
// history may have no word there (in one, each word is in nearly half the messages or in a few
// percent): then the counted candidate nearest the range, marked as such.
template <typename Counter>
std::optional<VocabularyQuery> choose(const Counts& candidates, const Sample& sample, std::int64_t messages,
                                      const Wanted& wanted, int tries, Counter counter) {
  if (sample.messages == 0 || messages == 0) return std::nullopt;
  std::vector<std::pair<double, std::string>> ordered;
  for (const auto& [text, seen] : candidates) {
    const double share = static_cast<double>(seen) / static_cast<double>(sample.messages);
    if (share < wanted.low / 2 || share > wanted.high * 1.5) continue;
    ordered.emplace_back(std::abs(std::log(share / wanted.target)), text);
  }
  std::sort(ordered.begin(), ordered.end());
  std::optional<VocabularyQuery> nearest;
  double nearest_distance = std::numeric_limits<double>::infinity();
  for (int i = 0; i < tries && i < static_cast<int>(ordered.size()); ++i) {
    const std::string& text = ordered[static_cast<std::size_t>(i)].second;
    const auto counted = counter(text);
    if (!counted) return std::nullopt;
    const double share = static_cast<double>(*counted) / static_cast<double>(messages);
    const VocabularyQuery query{wanted.label, text, wanted.kind, static_cast<std::uint64_t>(*counted), share};
    const double distance = distance_outside(share, wanted.low, wanted.high);
    if (distance == 0) return query;
    if (distance < nearest_distance) {
      nearest_distance = distance;
      nearest = query;
      nearest->kind += " (none found there: the nearest)";
    }
  }
  return nearest;
}

}  // namespace

std::vector<VocabularyQuery> choose_vocabulary_queries(sqlite::SqliteDatabase& database) {
  std::vector<VocabularyQuery> chosen;
  auto guard = database.connection();
  if (!guard) return chosen;
  sqlite::SqliteConnection& connection = **guard;
  auto all = connection.prepare("SELECT count(*) FROM idx.search_messages");
  if (!all || all->step() != sqlite::StepResult::Row) return chosen;
  const std::int64_t messages = all->int64_column(0).value_or(0);
  const Sample sample = sample_messages(connection);

  const auto words = [&](const std::string& text) { return word_messages(connection, text); };
  const auto pairs = [&](const std::string& text) { return pair_messages(connection, text); };
  const auto rare = choose(sample.words, sample, messages,
                           {"v-rare", "word in 0.5-2% of messages", 0.005, 0.02, 0.01}, kWordTries, words);
  const auto common = choose(sample.words, sample, messages,
                             {"v-common", "word in 15-40% of messages", 0.15, 0.40, 0.25}, kWordTries, words);
  const auto chinese = choose(sample.chinese_words, sample, messages,
                              {"v-chinese", "Chinese word of 3 characters", 0.005, 0.40, 0.05}, kWordTries, words);
  const auto rare_pair = choose(sample.pairs, sample, messages,
                                {"v-2c-rare", "2 characters in 0.5-2% of messages", 0.005, 0.02, 0.01},
                                kPairTries, pairs);
  const auto common_pair = choose(sample.pairs, sample, messages,
                                  {"v-2c-common", "2 characters in 15-40% of messages", 0.15, 0.40, 0.25},
                                  kPairTries, pairs);
  for (const auto& query : {rare, common, chinese, rare_pair, common_pair}) {
    if (query) chosen.push_back(*query);
  }
  for (auto& query : choose_tie_heavy(connection, sample, messages)) chosen.push_back(std::move(query));

  // A word no message holds: letters the generators never put together, longer until absent.
  std::string absent = "zyxwvutsrq";
  for (;;) {
    const auto counted = word_messages(connection, absent);
    if (!counted) return chosen;
    if (*counted == 0) break;
    absent += 'q';
  }
  const auto combined = [&](const char* label, const char* kind, const std::string& text) {
    const auto plan = sqlite::plan_search({text, 0, 40});
    if (!plan) return;
    std::optional<std::int64_t> counted;
    if (plan->path == sqlite::SearchPath::FullText) {
      counted = count_of(connection,
                         "SELECT count(*) FROM idx.search_messages_fts WHERE search_messages_fts MATCH ?1",
                         sqlite::fts_match_expression(plan->terms));
    } else {
      std::string sql = "SELECT count(*) FROM idx.search_messages WHERE 1";
      for (std::size_t i = 0; i < plan->terms.size(); ++i) {
        sql += " AND instr(lower(body), lower(?" + std::to_string(i + 1) + ")) > 0";
      }
      auto statement = connection.prepare(sql);
      bool bound = statement.has_value();
      for (std::size_t i = 0; bound && i < plan->terms.size(); ++i) {
        bound = statement->bind_text(static_cast<int>(i + 1), plan->terms[i]);
      }
      if (bound && statement->step() == sqlite::StepResult::Row) counted = statement->int64_column(0);
    }
    if (!counted || messages == 0) return;
    chosen.push_back({label, text, kind, static_cast<std::uint64_t>(*counted),
                      static_cast<double>(*counted) / static_cast<double>(messages)});
  };
  if (common && rare) combined("v-common+rare", "the common word and the rare one", common->text + " " + rare->text);
  if (common) combined("v-common+absent", "the common word and one no message holds", common->text + " " + absent);
  if (common_pair) {
    combined("v-2c+absent", "the common 2 characters and the absent word", common_pair->text + " " + absent);
  }
  return chosen;
}

}  // namespace vellumry::bench
