// vellumry-bench search --data DIR [--offset N] [--limit N] [--literal] [--pragma P]...
//                       [--repeat N] [--sqlite-bm25] [--grep-root ROOT] TEXT
// One search over the store in DIR, timed from the call to the answered page; the store is opened
// first, and that is timed apart (open_seconds: the data folder's lock and both databases).
// --repeat runs the search N times on the same open store and reports the median (for a
// profiler, which needs more than one search to see where a search's time goes). --sqlite-bm25
// times SQLite's own ranking of the text's match expression instead (sqlite_ranking.hpp; a
// full-text search only), the query the search's relevance pass is held against.
// --literal times SQLite's own evaluation of the count and page statements instead of the
// planned pass. --pragma runs "PRAGMA P" on the connection first, to try
// connection settings. --grep-root also times `grep -rc -F TEXT ROOT` over the raw source files
// and prints the ratio of the two times. --profile prints to stderr, after the runs, the time
// SQLite spent in each statement of the searches and how often it ran (its profile trace).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "bench_registry.hpp"
#include "bench_util.hpp"
#include "infrastructure/sqlite/database/database.hpp"
#include "infrastructure/sqlite/database/folder_lock.hpp"
#include "infrastructure/sqlite/search/plan.hpp"
#include "infrastructure/sqlite/search/query.hpp"
#include "sqlite_ranking.hpp"

namespace vellumry::bench {
namespace {

int run_search(std::span<const std::string> args) {
  std::optional<std::string> data;
  std::optional<std::string> text;
  std::optional<std::string> grep_root;
  std::vector<std::string> pragmas;
  std::uint64_t offset = 0;
  std::uint64_t limit = 40;
  std::uint64_t repeat = 1;
  auto strategy = infrastructure::sqlite::SearchStrategy::Planned;
  bool sqlite_bm25 = false;
  bool profile = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--data" && i + 1 < args.size()) {
      data = args[++i];
    } else if (arg == "--offset" && i + 1 < args.size()) {
      offset = std::stoull(args[++i]);
    } else if (arg == "--limit" && i + 1 < args.size()) {
      limit = std::stoull(args[++i]);
    } else if (arg == "--repeat" && i + 1 < args.size()) {
      repeat = std::max<std::uint64_t>(1, std::stoull(args[++i]));
    } else if (arg == "--grep-root" && i + 1 < args.size()) {
      grep_root = args[++i];
    } else if (arg == "--pragma" && i + 1 < args.size()) {
      pragmas.push_back(args[++i]);
    } else if (arg == "--profile") {
      profile = true;
    } else if (arg == "--sqlite-bm25") {
      sqlite_bm25 = true;
    } else if (arg == "--literal") {
      strategy = infrastructure::sqlite::SearchStrategy::Literal;
    } else if (!text) {
      text = arg;
    } else {
      std::fprintf(stderr, "unexpected argument: %s\n", arg.c_str());
      return 2;
    }
  }
  if (!data || !text) {
    std::fprintf(stderr, "usage: vellumry-bench search --data DIR [--offset N] [--limit N] "
                         "[--literal] [--pragma P]... [--repeat N] [--sqlite-bm25] [--grep-root ROOT] "
                         "TEXT\n");
    return 2;
  }
  const std::filesystem::path directory(*data);
  Stopwatch open_watch;
  auto lock = infrastructure::sqlite::DataFolderLock::acquire(directory);
  if (!lock) {
    std::printf("{\"total\":0,\"items\":0,\"seconds\":0,\"error\":%s}\n",
                json_quote(lock.error().code).c_str());
    return 1;
  }
  auto database = infrastructure::sqlite::SqliteDatabase::open(directory / "state.sqlite3",
                                                               directory / "index.sqlite3");
  if (!database) {
    std::printf("{\"total\":0,\"items\":0,\"seconds\":0,\"error\":%s}\n",
                json_quote(database.error().code).c_str());
    return 1;
  }

  const double open_seconds = open_watch.seconds();

  for (const auto& pragma : pragmas) {
    auto guard = (*database)->connection();
    if (!guard || !(**guard).execute("PRAGMA " + pragma)) {
      std::fprintf(stderr, "pragma failed: %s\n", pragma.c_str());
      return 2;
    }
  }

  if (sqlite_bm25) {
    auto plan = infrastructure::sqlite::plan_search({*text, offset, limit});
    if (!plan || plan->path != infrastructure::sqlite::SearchPath::FullText) {
      std::fprintf(stderr, "--sqlite-bm25 needs terms of three or more characters\n");
      return 2;
    }
    const std::string match = infrastructure::sqlite::fts_match_expression(plan->terms);
    std::vector<double> times;
    for (std::uint64_t run = 0; run < repeat; ++run) {
      auto seconds = time_sqlite_bm25(**database, match, offset);
      if (!seconds) {
        std::printf("{\"seconds\":0,\"error\":\"sqlite_bm25_failed\"}\n");
        return 1;
      }
      times.push_back(*seconds);
    }
    std::printf("{\"seconds\":%f,\"open_seconds\":%f,\"error\":null}\n", median(times),
                open_seconds);
    return 0;
  }

  // Statement text -> (nanoseconds, runs), from the profile trace.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> statements;
  if (profile) {
    auto guard = (*database)->connection();
    if (!guard) return 1;
    sqlite3_trace_v2(
        (**guard).handle(), SQLITE_TRACE_PROFILE,
        [](unsigned, void* out, void* statement, void* nanoseconds) {
          const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
          auto& entry = (*static_cast<std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>*>(
              out))[sql != nullptr ? sql : "?"];
          entry.first += *static_cast<sqlite3_int64*>(nanoseconds);
          ++entry.second;
          return 0;
        },
        &statements);
  }
  std::vector<double> times;
  domain::contracts::Result<infrastructure::sqlite::SearchPage> page =
      std::unexpected(domain::contracts::StructuredError());
  for (std::uint64_t run = 0; run < repeat; ++run) {
    Stopwatch watch;
    page = infrastructure::sqlite::search_messages(**database, {*text, offset, limit}, strategy);
    times.push_back(watch.seconds());
    if (!page) break;
  }
  const double seconds = median(times);
  if (profile) {
    std::vector<std::pair<std::uint64_t, std::string>> spent;
    for (const auto& [sql, entry] : statements) {
      spent.emplace_back(entry.first, std::to_string(entry.second) + " runs  " + sql.substr(0, 160));
    }
    std::sort(spent.rbegin(), spent.rend());
    for (const auto& [nanoseconds, line] : spent) {
      std::fprintf(stderr, "%9.3f ms per search  %s\n", static_cast<double>(nanoseconds) / 1e6 / static_cast<double>(repeat),
                   line.c_str());
    }
  }

  std::string line = "{\"total\":" + std::to_string(page ? page->total : 0) +
                     ",\"items\":" + std::to_string(page ? page->items.size() : 0) +
                     ",\"seconds\":" + std::to_string(seconds) +
                     ",\"open_seconds\":" + std::to_string(open_seconds) +
                     ",\"error\":" + (page ? std::string("null") : json_quote(page.error().code));
  if (grep_root) {
    const auto grep_seconds = time_process({"grep", "-rc", "-F", "--", *text, *grep_root}, 1);
    if (grep_seconds) {
      line += ",\"grep_seconds\":" + std::to_string(*grep_seconds) +
              ",\"grep_over_search\":" + std::to_string(*grep_seconds / std::max(seconds, 1e-9));
    } else {
      line += ",\"grep_seconds\":null,\"grep_over_search\":null";
    }
  }
  line += "}";
  std::printf("%s\n", line.c_str());
  return page ? 0 : 1;
}

const BenchCommandRegistration registration(
    "search",
    "--data DIR [--offset N] [--limit N] [--literal] [--pragma P]... [--repeat N] "
    "[--sqlite-bm25] [--grep-root ROOT] [--profile] TEXT",
    run_search);

}  // namespace
}  // namespace vellumry::bench
