// recent-runs: the library reload's list of recent runs on a store whose scans each recorded
// ERRORS file errors (a home of that many unreadable files): RUNS runs are saved through the
// real repository, then `list_recent_runs(10)` is timed (the median of five) with the size of its
// JSON answer, beside reading one whole run with `get_run`. DIR is a new or empty folder: one
// that holds a store is refused.
//   recent-runs DIR [RUNS=10] [ERRORS=100000]
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_registry.hpp"
#include "bench_util.hpp"
#include "domain/contracts/json_text.hpp"
#include "infrastructure/sqlite/data_folder_lock.hpp"
#include "infrastructure/sqlite/sqlite_database.hpp"
#include "infrastructure/sqlite/sqlite_repository.hpp"

namespace vellumry::bench {
namespace {

namespace fs = std::filesystem;
namespace c = domain::contracts;

// An error as a scan records one for an unreadable file: code, message and where.
c::StructuredError file_error(std::uint64_t n) {
  c::StructuredError error("claude_code.transcript_line_invalid", "claude_code", c::ErrorCategory::CorruptData,
                           "A transcript line is not valid JSON", false);
  error.with_detail("product_id", "claude_code");
  error.with_detail("relative_path",
                    "-home-dev-projects-unreadable/f00dfeed-0000-4000-8000-" + std::to_string(100000000000 + n) + ".jsonl");
  return error;
}

int run_recent_runs(std::span<const std::string> args) {
  if (args.empty()) {
    std::fprintf(stderr, "recent-runs: DIR is required\n");
    return 2;
  }
  const fs::path dir(args[0]);
  const std::uint64_t run_count = args.size() > 1 ? std::stoull(args[1]) : 10;
  const std::uint64_t error_count = args.size() > 2 ? std::stoull(args[2]) : 100000;
  if (auto fresh = take_fresh_store_folder(dir); !fresh) {
    std::fprintf(stderr, "recent-runs: %s\n", fresh.error().c_str());
    return 2;
  }
  auto lock = infrastructure::sqlite::DataFolderLock::acquire(dir);
  if (!lock) {
    std::fprintf(stderr, "recent-runs: %s\n", lock.error().to_string().c_str());
    return 1;
  }
  auto opened = infrastructure::sqlite::SqliteDatabase::open(dir / "state.sqlite3", dir / "index.sqlite3");
  if (!opened) {
    std::fprintf(stderr, "recent-runs: %s\n", opened.error().to_string().c_str());
    return 1;
  }
  infrastructure::sqlite::SqliteRepository repository(*opened);

  std::uint64_t payload_bytes = 0;
  for (std::uint64_t r = 0; r < run_count; ++r) {
    c::ProcessingRun run;
    run.processing_run_id = c::ProcessingRunId("boundary-" + std::to_string(r));
    run.status = c::ProcessingRunStatus::PartiallySucceeded;
    for (std::uint64_t n = 0; n < error_count; ++n) run.errors.push_back(file_error(n));
    payload_bytes += c::to_json_text(run).size();
    if (auto saved = repository.save_run(run); !saved) {
      std::fprintf(stderr, "recent-runs: %s\n", saved.error().to_string().c_str());
      return 1;
    }
  }

  std::vector<double> list_ms;
  std::size_t answer_bytes = 0;
  for (int i = 0; i < 5; ++i) {
    Stopwatch watch;
    auto runs = repository.list_recent_runs(10);
    if (!runs) {
      std::fprintf(stderr, "recent-runs: %s\n", runs.error().to_string().c_str());
      return 1;
    }
    answer_bytes = c::to_json_text(*runs).size();
    list_ms.push_back(watch.seconds() * 1000);
  }
  Stopwatch whole_watch;
  auto whole = repository.get_run(c::ProcessingRunId("boundary-0"));
  const double whole_ms = whole_watch.seconds() * 1000;
  if (!whole || !*whole) return 1;

  std::printf(
      "{\"bench\":\"recent-runs\",\"runs\":%llu,\"errors_per_run\":%llu,\"payload_bytes\":%llu,"
      "\"list_recent_runs_ms\":%.2f,\"answer_bytes\":%zu,\"get_run_ms\":%.2f,\"peak_rss_kb\":%llu}\n",
      static_cast<unsigned long long>(run_count), static_cast<unsigned long long>(error_count),
      static_cast<unsigned long long>(payload_bytes), median(list_ms), answer_bytes, whole_ms,
      static_cast<unsigned long long>(peak_rss_kb()));
  return 0;
}

const BenchCommandRegistration registration("recent-runs", "DIR [RUNS] [ERRORS]", run_recent_runs);

}  // namespace
}  // namespace vellumry::bench
