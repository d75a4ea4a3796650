// receipt-pages: the receipt's reads of a run that recorded ERRORS file errors (a scan of that
// many unreadable files): the run is saved through the real repository, then every page of 200
// errors is read with `get_run_error_page`, from the first to the last, as the receipt reads them
// when scrolled to the end. Prints the slowest and the median page and the time for all. DIR is a
// new or empty folder: one that holds a store is refused.
//   receipt-pages DIR [ERRORS=30000]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_registry.hpp"
#include "bench_util.hpp"
#include "domain/contracts/json_text.hpp"
#include "infrastructure/sqlite/database/database.hpp"
#include "infrastructure/sqlite/database/folder_lock.hpp"
#include "infrastructure/sqlite/repository/repository.hpp"

namespace vellumry::bench {
namespace {

namespace fs = std::filesystem;
namespace c = domain::contracts;

constexpr std::size_t kPage = 200;

c::StructuredError file_error(std::uint64_t n) {
  c::StructuredError error("claude_code.transcript_line_invalid", "claude_code", c::ErrorCategory::CorruptData,
                           "A transcript line is not valid JSON", false);
  error.with_detail("product_id", "claude_code");
  error.with_detail("relative_path",
                    "-home-dev-projects-unreadable/f00dfeed-0000-4000-8000-" + std::to_string(100000000000 + n) + ".jsonl");
  return error;
}

int run_receipt_pages(std::span<const std::string> args) {
  if (args.empty()) {
    std::fprintf(stderr, "receipt-pages: DIR is required\n");
    return 2;
  }
  const fs::path dir(args[0]);
  const std::uint64_t error_count = args.size() > 1 ? std::stoull(args[1]) : 30000;
  if (auto fresh = take_fresh_store_folder(dir); !fresh) {
    std::fprintf(stderr, "receipt-pages: %s\n", fresh.error().c_str());
    return 2;
  }
  auto lock = infrastructure::sqlite::DataFolderLock::acquire(dir);
  if (!lock) return 1;
  auto opened = infrastructure::sqlite::SqliteDatabase::open(dir / "state.sqlite3", dir / "index.sqlite3");
  if (!opened) {
    std::fprintf(stderr, "receipt-pages: %s\n", opened.error().to_string().c_str());
    return 1;
  }
  infrastructure::sqlite::SqliteRepository repository(*opened);
  c::ProcessingRun run;
  run.processing_run_id = c::ProcessingRunId("boundary-receipt");
  run.status = c::ProcessingRunStatus::PartiallySucceeded;
  for (std::uint64_t n = 0; n < error_count; ++n) run.errors.push_back(file_error(n));
  const std::size_t payload_bytes = c::to_json_text(run).size();
  if (auto saved = repository.save_run(run); !saved) return 1;

  std::vector<double> page_ms;
  Stopwatch all;
  for (std::size_t offset = 0; offset < error_count; offset += kPage) {
    Stopwatch watch;
    auto page = repository.get_run_error_page(run.processing_run_id, offset, kPage);
    page_ms.push_back(watch.seconds() * 1000);
    if (!page || !*page || (*page)->run.errors.empty()) {
      std::fprintf(stderr, "receipt-pages: the page at %zu could not be read\n", offset);
      return 1;
    }
  }
  const double all_ms = all.seconds() * 1000;
  std::printf(
      "{\"bench\":\"receipt-pages\",\"errors\":%llu,\"payload_bytes\":%zu,\"pages\":%zu,\"median_page_ms\":%.2f,"
      "\"slowest_page_ms\":%.2f,\"all_pages_ms\":%.1f}\n",
      static_cast<unsigned long long>(error_count), payload_bytes, page_ms.size(), median(page_ms),
      *std::max_element(page_ms.begin(), page_ms.end()), all_ms);
  return 0;
}

const BenchCommandRegistration registration("receipt-pages", "DIR [ERRORS]", run_receipt_pages);

}  // namespace
}  // namespace vellumry::bench
