// vellumry-bench search-suite --data DIR --home HOME [--runs N] [--grep-runs N] [--no-literal]
//                             [--no-vocabulary] [--pragma P]...
// A fixed set of searches (rare, common, two-character, multi-term, Chinese, no hit) over the
// store in DIR, and unless --no-vocabulary searches chosen from the index's own vocabulary by
// the share of messages holding them (search_vocabulary.hpp; printed with their shares before
// the table), so that a history the fixed words are missing from is measured by its own: a rare
// and a common word, a Chinese word, a rare and a common two-character term, a tie-heavy word
// (whose first page ends inside 1,000 or more rows of one score) with later pages of it too
// (offsets 40, 280, 1000 and about where its tie ends), the common word with the rare one and
// with an absent one, the common two-character term with the absent one. A store made with the
// generator's --old-ties holds a tie behind every newer message; its word is searched with later
// pages too (offsets 40, 1000 and where the tie ends).
// Each search is timed several times inside this process (the search call alone), in turns
// with its reference on the same open index: for a full-text search SQLite's own ranking of
// the same match expression and page ("SELECT rowid ... ORDER BY bm25(search_messages_fts)
// LIMIT 40 OFFSET k")
// and SQLite's own count of it, for a two-character search SQLite's own evaluation of the
// count and page statements (the literal strategy). Then as whole processes, in turns: the
// search (`vellumry-bench-search search --data DIR TEXT`, the search command linked alone, or
// this program's when that is missing: start, opening the databases, the search, exit), its
// reference as a process (`search --sqlite-bm25` or `search --literal`) and a search that runs
// no statement (start_ms); and `grep -rc -F TEXT` over the agent stores below HOME. Prints per
// query the medians, the total and the leasts it is held to:
//   - every search: at most 1.5x its reference plus 2 ms for reading the page's rows, which
//     SQLite's ranking (rowids only) does not read; a full-text search with no hits at most
//     1.5x SQLite's count of it; and its whole process at most 1.5x its reference's process
//     plus the same 2 ms;
//   - every term of three or more characters and fewer than 5,000 hits: grep takes at least 20x
//     the whole search process;
//   - some term of two characters (the substring path): at least 10x, whatever the hits.
// Unless --no-literal, each page is also compared with the literal strategy's page, which
// must be identical. --pragma runs "PRAGMA P" on the suite's connection and in every search
// process, to compare connection settings. Also timed: the first and the median open inside
// this process, and once more apart the process that runs no statement (start, lock, open,
// exit). A table goes to stderr, one JSON object to stdout.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_registry.hpp"
#include "bench_util.hpp"
#include "infrastructure/sqlite/database/database.hpp"
#include "infrastructure/sqlite/search/plan.hpp"
#include "infrastructure/sqlite/search/query.hpp"
#include "search_vocabulary.hpp"
#include "sqlite_ranking.hpp"

namespace vellumry::bench {
namespace {

namespace fs = std::filesystem;
namespace sqlite = infrastructure::sqlite;

struct SuiteQuery {
  std::string label;
  std::string text;
  std::uint64_t offset = 0;  // of the page asked for
};

// Later pages of the tie-heavy word, beside its first: deeper into the tied rows, and the page
// about where they end.
constexpr std::uint64_t kLaterPages[] = {40, 280, 1000};

// Words of the corpus generators in bench/ (gen_agent_store.py, corpus_text.py and the
// product generators, in both kinds of prose), from thousands of hits down to none.
const SuiteQuery kQueries[] = {
    {"rare", "normalisation"},
    {"rare-phrase", "bounded reader"},
    {"common", "parser"},
    {"common-long", "transcript"},
    {"two-char", "索引"},
    {"two-char-ascii", "db"},
    {"two-char-rare", "边界"},
    {"multi-term", "cancel worker thread"},
    {"multi-mixed", "索引 search"},
    {"chinese", "数据库"},
    {"chinese-long", "持续集成"},
    {"no-hit", "zyxwvutsrq"},
    // The generator's --old-ties answer: one line in thousands of sessions older than every
    // other message, so that ordering the tie by time meets it only behind all of them.
    {"old-tie", "redeployed"},
};

// The fixed query whose later pages are measured too (deep into the tie, and where it ends).
constexpr std::string_view kOldTieLabel = "old-tie";
constexpr std::uint64_t kOldTieLaterPages[] = {40, 1000};

// Below this many hits a full-text search is held to 20x grep; above it, SQLite's own ranking
// of that many rows already takes longer than a twentieth of grep.
constexpr std::uint64_t kFewHits = 5000;
constexpr double kFewHitsOverGrep = 20;
constexpr double kTwoCharacterOverGrep = 10;
constexpr double kMostOverReference = 1.5;
// What reading the page's rows (bodies, questions, sessions) may add to the reference.
constexpr double kPageRowsMs = 2.0;

double milliseconds(double seconds) { return seconds * 1000.0; }

std::string fixed(double value, int digits = 1) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return buffer;
}

// `text` padded with spaces to `columns` columns of a terminal, where a character of three
// UTF-8 bytes (the Chinese of the queries) takes two columns.
std::string padded(std::string_view text, std::size_t columns) {
  std::size_t width = 0;
  for (const char byte : text) {
    const auto value = static_cast<unsigned char>(byte);
    if ((value & 0xC0) != 0x80) width += (value & 0xF0) == 0xE0 ? 2 : 1;
  }
  return std::string(text) + std::string(width < columns ? columns - width : 0, ' ');
}

std::string self_executable() {
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return "vellumry-bench";
  return std::string(buffer, static_cast<std::size_t>(length));
}

// The program timed as a whole search process: vellumry-bench-search beside this one (the
// search command without the other benchmarks' libraries), else this program.
std::string search_executable() {
  const std::string self = self_executable();
  const fs::path lean = fs::path(self).parent_path() / "vellumry-bench-search";
  std::error_code error;
  return fs::exists(lean, error) ? lean.string() : self;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one;
  file >> one;
  return one.empty() ? "0" : one;
}

std::optional<std::uint64_t> number_after(std::span<const std::string> args, std::size_t& i) {
  if (i + 1 >= args.size()) return std::nullopt;
  return std::stoull(args[++i]);
}

int run_search_suite(std::span<const std::string> args) {
  std::optional<fs::path> data;
  std::optional<fs::path> home;
  std::uint64_t runs = 7;
  std::uint64_t grep_runs = 3;
  bool compare_literal = true;
  bool choose_vocabulary = true;
  std::vector<std::string> pragmas;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data" && i + 1 < args.size()) {
      data = args[++i];
    } else if (args[i] == "--home" && i + 1 < args.size()) {
      home = args[++i];
    } else if (args[i] == "--runs") {
      runs = number_after(args, i).value_or(runs);
    } else if (args[i] == "--grep-runs") {
      grep_runs = number_after(args, i).value_or(grep_runs);
    } else if (args[i] == "--pragma" && i + 1 < args.size()) {
      pragmas.push_back(args[++i]);
    } else if (args[i] == "--no-literal") {
      compare_literal = false;
    } else if (args[i] == "--no-vocabulary") {
      choose_vocabulary = false;
    } else {
      std::fprintf(stderr, "unexpected argument: %s\n", args[i].c_str());
      return 2;
    }
  }
  if (!data || !home || runs == 0 || grep_runs == 0) {
    std::fprintf(stderr, "usage: vellumry-bench search-suite --data DIR --home HOME [--runs N] "
                         "[--grep-runs N] [--no-literal] [--no-vocabulary] [--pragma P]...\n");
    return 2;
  }
  const fs::path state = *data / "state.sqlite3";
  const fs::path index = *data / "index.sqlite3";
  std::vector<std::string> roots;
  for (const fs::path& root : {*home / ".claude" / "projects", *home / ".codex" / "sessions",
                               *home / ".gemini" / "antigravity-cli"}) {
    std::error_code error;
    if (fs::exists(root, error)) roots.push_back(root.string());
  }
  if (roots.empty()) {
    std::fprintf(stderr, "search-suite: no agent store below %s\n", home->c_str());
    return 2;
  }

  const std::string load_before = load_average();
  std::vector<double> opens;
  for (std::uint64_t run = 0; run < runs; ++run) {
    Stopwatch watch;
    auto opened = sqlite::SqliteDatabase::open(state, index);
    opens.push_back(watch.seconds());
    if (!opened) {
      std::printf("{\"error\":%s}\n", json_quote(opened.error().code).c_str());
      return 1;
    }
  }
  auto database = sqlite::SqliteDatabase::open(state, index);
  if (!database) {
    std::printf("{\"error\":%s}\n", json_quote(database.error().code).c_str());
    return 1;
  }
  for (const auto& pragma : pragmas) {
    auto guard = (*database)->connection();
    if (!guard || !(**guard).execute("PRAGMA " + pragma)) {
      std::fprintf(stderr, "search-suite: pragma failed: %s\n", pragma.c_str());
      return 2;
    }
  }

  std::vector<SuiteQuery> queries(std::begin(kQueries), std::end(kQueries));
  std::string vocabulary_json;
  if (choose_vocabulary) {
    const auto chosen = choose_vocabulary_queries(**database);
    std::fprintf(stderr, "chosen from the index's vocabulary:\n");
    for (const VocabularyQuery& query : chosen) {
      std::fprintf(stderr, "  %-16s %s %8llu messages (%s%%)  %s\n", query.label.c_str(),
                   padded(query.text, 26).c_str(), static_cast<unsigned long long>(query.messages),
                   fixed(query.share * 100, 2).c_str(), query.kind.c_str());
      queries.push_back({query.label, query.text});
      if (query.label.starts_with("v-ties")) {
        for (const std::uint64_t offset : kLaterPages) {
          if (offset < query.messages) queries.push_back({query.label + "@" + std::to_string(offset), query.text, offset});
        }
        if (query.tied > 60) {
          const std::uint64_t offset = query.tied - 20;
          queries.push_back({query.label + "@" + std::to_string(offset), query.text, offset});
        }
      }
      if (!vocabulary_json.empty()) vocabulary_json += ",";
      vocabulary_json += "{\"label\":" + json_quote(query.label) + ",\"text\":" + json_quote(query.text) +
                         ",\"kind\":" + json_quote(query.kind) +
                         ",\"messages\":" + std::to_string(query.messages) +
                         ",\"share\":" + fixed(query.share, 5) +
                         ",\"tied_at_page_end\":" + std::to_string(query.tied) + "}";
    }
    if (chosen.empty()) std::fprintf(stderr, "  none\n");
  }

  // The old tie's later pages, where the store holds it: the whole match is one tie, so its
  // total says where the tie ends.
  for (const SuiteQuery& query : std::vector<SuiteQuery>(queries)) {
    if (query.label != kOldTieLabel) continue;
    auto first = sqlite::search_messages(**database, {query.text, 0, 40});
    if (!first) continue;
    for (const std::uint64_t offset : kOldTieLaterPages) {
      if (offset < first->total) queries.push_back({query.label + "@" + std::to_string(offset), query.text, offset});
    }
    if (first->total > 60) {
      const std::uint64_t offset = first->total - 20;
      queries.push_back({query.label + "@" + std::to_string(offset), query.text, offset});
    }
  }

  const std::string self = search_executable();
  // The command line of a search process for `text`; with `reference`, of the process that runs
  // the search's reference instead (SQLite's own ranking of it, or its literal statements).
  const auto search_process = [&](const std::string& text, const char* reference = nullptr,
                                  std::uint64_t offset = 0) {
    std::vector<std::string> argv = {self, "search", "--data", data->string()};
    if (offset != 0) {
      argv.push_back("--offset");
      argv.push_back(std::to_string(offset));
    }
    if (reference != nullptr) argv.push_back(reference);
    for (const auto& pragma : pragmas) {
      argv.push_back("--pragma");
      argv.push_back(pragma);
    }
    argv.push_back(text);
    return argv;
  };
  std::fprintf(stderr, "whole processes: %s search\n", self.c_str());
  // A search of one character answers without a statement: start, lock, open and exit only.
  std::vector<double> floors;
  for (std::uint64_t run = 0; run < runs; ++run) {
    auto seconds = time_process(search_process("x"));
    if (!seconds) {
      std::fprintf(stderr, "search-suite: the search process failed\n");
      return 1;
    }
    floors.push_back(*seconds);
  }
  const double floor_ms = milliseconds(median(floors));
  std::string rows;
  std::fprintf(stderr, "%-16s %-26s %6s %9s %-7s %9s %6s %8s %10s %9s %8s %9s %6s  %-36s %s\n", "query",
               "text", "total", "search_ms", "ref", "ref_ms", "/ref", "count_ms", "process_ms",
               "ref_proc", "start_ms", "grep_ms", "grep/", "leasts", "literal");
  bool all_within = true;
  bool all_identical = true;
  for (const SuiteQuery& query : queries) {
    const application::search::SearchQuery request{query.text, query.offset, 40};
    auto plan = sqlite::plan_search(request);
    if (!plan) {
      std::printf("{\"error\":%s,\"query\":%s}\n", json_quote(plan.error().code).c_str(),
                  json_quote(query.text).c_str());
      return 1;
    }
    const bool full_text = plan->path == sqlite::SearchPath::FullText;
    const std::string match = sqlite::fts_match_expression(plan->terms);
    // The search and its reference are timed in turns, each going first every other run, so a
    // change of load or a warmer cache favours neither. SQLite's count goes with the ranking.
    std::vector<double> inside;
    std::vector<double> reference;
    std::vector<double> counts;
    std::optional<sqlite::SearchPage> page;
    std::optional<sqlite::SearchPage> literal_page;
    const auto failed = [&](const std::string& code) {
      std::printf("{\"error\":%s,\"query\":%s}\n", json_quote(code).c_str(), json_quote(query.text).c_str());
      return 1;
    };
    for (std::uint64_t run = 0; run < runs; ++run) {
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == (run % 2 == 0)) {
          Stopwatch watch;
          auto answered = sqlite::search_messages(**database, request);
          inside.push_back(watch.seconds());
          if (!answered) return failed(answered.error().code);
          page = std::move(*answered);
        } else if (full_text) {
          auto seconds = time_sqlite_bm25(**database, match, query.offset);
          auto counted = time_sqlite_count(**database, match);
          if (!seconds || !counted) return failed("sqlite_bm25_failed");
          reference.push_back(*seconds);
          counts.push_back(*counted);
        } else {
          Stopwatch watch;
          auto answered = sqlite::search_messages(**database, request, sqlite::SearchStrategy::Literal);
          reference.push_back(watch.seconds());
          if (!answered) return failed(answered.error().code);
          literal_page = std::move(*answered);
        }
      }
    }
    std::optional<bool> identical;
    if (compare_literal) {
      if (!literal_page) {
        auto literal = sqlite::search_messages(**database, request, sqlite::SearchStrategy::Literal);
        if (literal) literal_page = std::move(*literal);
      }
      identical = literal_page && *literal_page == *page;
      all_identical = all_identical && *identical;
    }
    // Each search process alternates with its reference's process and with one that runs no
    // statement (the start, reported): the load of a shared machine drifts.
    const char* reference_flag = full_text ? "--sqlite-bm25" : "--literal";
    std::vector<double> whole;
    std::vector<double> starts;
    std::vector<double> reference_processes;
    for (std::uint64_t run = 0; run < runs; ++run) {
      auto seconds = time_process(search_process(query.text, nullptr, query.offset));
      auto start = time_process(search_process("x"));
      auto referenced = time_process(search_process(query.text, reference_flag, query.offset));
      if (!seconds || !start || !referenced) {
        std::fprintf(stderr, "search-suite: a search process failed for %s\n", query.text.c_str());
        return 1;
      }
      whole.push_back(*seconds);
      starts.push_back(*start);
      reference_processes.push_back(*referenced);
    }
    std::vector<std::string> grep = {"grep", "-rc", "-F", "--", query.text};
    grep.insert(grep.end(), roots.begin(), roots.end());
    std::vector<double> grep_times;
    for (std::uint64_t run = 0; run < grep_runs; ++run) {
      auto seconds = time_process(grep, 1);
      if (!seconds) {
        std::fprintf(stderr, "search-suite: grep failed for %s\n", query.text.c_str());
        return 1;
      }
      grep_times.push_back(*seconds);
    }
    const double search_ms = milliseconds(median(inside));
    const double reference_ms = milliseconds(median(reference));
    const double count_ms = full_text ? milliseconds(median(counts)) : 0;
    const double process_ms = milliseconds(median(whole));
    const double start_ms = milliseconds(median(starts));
    const double reference_process_ms = milliseconds(median(reference_processes));
    const double grep_ms = milliseconds(median(grep_times));
    const double ratio = process_ms > 0 ? grep_ms / process_ms : 0;
    const double over_reference = reference_ms > 0 ? search_ms / reference_ms : 0;

    // The leasts this query is held to, each with whether it was met.
    std::vector<std::pair<std::string, bool>> leasts;
    leasts.emplace_back("1.5x ref+2", search_ms <= kMostOverReference * reference_ms + kPageRowsMs);
    if (full_text && page->total == 0) {
      leasts.emplace_back("1.5x count", search_ms <= kMostOverReference * count_ms);
    }
    leasts.emplace_back("proc 1.5x ref_proc+2",
                        process_ms <= kMostOverReference * reference_process_ms + kPageRowsMs);
    if (!full_text) {
      leasts.emplace_back("10x grep", ratio >= kTwoCharacterOverGrep);
    } else if (page->total < kFewHits) {
      leasts.emplace_back("20x grep", ratio >= kFewHitsOverGrep);
    }
    std::string leasts_text;
    std::string leasts_json;
    for (const auto& [least, met] : leasts) {
      all_within = all_within && met;
      leasts_text += (leasts_text.empty() ? "" : ", ") + least + (met ? "" : " MISSED");
      leasts_json += std::string(leasts_json.empty() ? "" : ",") + "{\"least\":" +
                     json_quote(least) + ",\"met\":" + (met ? "true" : "false") + "}";
    }
    const std::string literal_text = !identical ? "-" : *identical ? "same" : "DIFFERS";
    std::fprintf(stderr, "%-16s %s %6llu %9s %-7s %9s %5sx %8s %10s %9s %8s %9s %5sx  %-36s %s\n",
                 query.label.c_str(), padded(query.text, 26).c_str(),
                 static_cast<unsigned long long>(page->total), fixed(search_ms, 2).c_str(),
                 full_text ? "bm25" : "literal", fixed(reference_ms, 2).c_str(),
                 fixed(over_reference, 2).c_str(), full_text ? fixed(count_ms, 2).c_str() : "-",
                 fixed(process_ms).c_str(), fixed(reference_process_ms).c_str(), fixed(start_ms).c_str(),
                 fixed(grep_ms).c_str(), fixed(ratio).c_str(), leasts_text.c_str(), literal_text.c_str());
    if (!rows.empty()) rows += ",";
    rows += "{\"label\":" + json_quote(query.label) + ",\"text\":" + json_quote(query.text) +
            ",\"offset\":" + std::to_string(query.offset) +
            ",\"total\":" + std::to_string(page->total) +
            ",\"items\":" + std::to_string(page->items.size()) + ",\"search_ms\":" +
            fixed(search_ms, 3) + ",\"reference\":" + json_quote(full_text ? "sqlite_bm25" : "literal") +
            ",\"reference_ms\":" + fixed(reference_ms, 3) +
            ",\"search_over_reference\":" + fixed(over_reference, 3) +
            ",\"sqlite_count_ms\":" + (full_text ? fixed(count_ms, 3) : "null") +
            ",\"process_ms\":" + fixed(process_ms, 3) + ",\"process_start_ms\":" + fixed(start_ms, 3) +
            ",\"reference_process_ms\":" + fixed(reference_process_ms, 3) +
            ",\"grep_ms\":" + fixed(grep_ms, 3) +
            ",\"grep_over_process\":" + fixed(ratio, 2) + ",\"leasts\":[" + leasts_json +
            "],\"identical_to_literal\":" +
            (identical ? (*identical ? "true" : "false") : "null") + "}";
  }
  const double open_ms = milliseconds(median(opens));
  const double first_open_ms = milliseconds(opens.front());
  std::fprintf(stderr,
               "open_ms %s (first %s), process without a statement %s ms, load average %s before "
               "and %s after\n",
               fixed(open_ms, 2).c_str(), fixed(first_open_ms, 2).c_str(), fixed(floor_ms).c_str(),
               load_before.c_str(), load_average().c_str());
  std::printf("{\"runs\":%llu,\"grep_runs\":%llu,\"open_ms\":%s,\"first_open_ms\":%s,"
              "\"process_floor_ms\":%s,\"load_average_before\":%s,"
              "\"load_average_after\":%s,\"within_targets\":%s,\"identical_to_literal\":%s,"
              "\"vocabulary\":[%s],\"queries\":[%s]}\n",
              static_cast<unsigned long long>(runs), static_cast<unsigned long long>(grep_runs),
              fixed(open_ms, 3).c_str(), fixed(first_open_ms, 3).c_str(), fixed(floor_ms, 3).c_str(),
              load_before.c_str(), load_average().c_str(),
              all_within ? "true" : "false",
              compare_literal ? (all_identical ? "true" : "false") : "null", vocabulary_json.c_str(),
              rows.c_str());
  return 0;
}

const BenchCommandRegistration registration(
    "search-suite",
    "--data DIR --home HOME [--runs N] [--grep-runs N] [--no-literal] [--no-vocabulary] [--pragma P]...",
    run_search_suite);

}  // namespace
}  // namespace vellumry::bench
