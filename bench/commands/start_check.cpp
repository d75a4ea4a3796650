// start-check --data DIR: what the background check of the databases costs a start of the store in
// DIR (filled by a scan or store-load), in CPU of the checking thread. Two starts in a row, each
// opening the store and running the check as the program's start does: the first at a time when
// every page check is due (its record dropped, as after an operation met damage), the second
// right after it, when nothing is due (target: at most 0.05 s of CPU on an index of a gigabyte).
// Beside them, in the same run, the page checks of both files as every start ran them before the
// index's became due only now and then. The full-text check is marked as passed first unless
// --full-text is given: it has a due date of its own, and costs many times the page checks.
// Each start's opening is measured too: it reads the state whole before the first answer.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "bench_registry.hpp"
#include "bench_util.hpp"
#include "infrastructure/sqlite/database/check.hpp"
#include "infrastructure/sqlite/database/database.hpp"
#include "infrastructure/sqlite/database/folder_lock.hpp"

namespace vellumry::bench {
namespace {

namespace fs = std::filesystem;
namespace sqlite = infrastructure::sqlite;

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", value);
  return text;
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct StartCheck {
  double open_cpu_seconds = 0;  // the opening, with its whole check of the state
  double cpu_seconds = 0;
  double wall_seconds = 0;
  sqlite::DatabaseCheckReport report;
};

std::string verdict(sqlite::CheckVerdict v) {
  return json_quote(v == sqlite::CheckVerdict::Sound     ? "sound"
                    : v == sqlite::CheckVerdict::Damaged ? "damaged"
                                                         : "unchecked");
}

std::string to_json(const StartCheck& start) {
  return "{\"open_cpu_seconds\":" + number(start.open_cpu_seconds) + ",\"cpu_seconds\":" +
         number(start.cpu_seconds) + ",\"wall_seconds\":" + number(start.wall_seconds) +
         ",\"state_check_seconds\":" + number(start.report.state_time.count()) +
         ",\"index_due\":" + json_quote(sqlite::to_string(start.report.index_due)) +
         ",\"full_text_due\":" + json_quote(sqlite::to_string(start.report.full_text_due)) +
         ",\"state\":" + verdict(start.report.state) + ",\"index\":" + verdict(start.report.index) +
         ",\"full_text\":" + verdict(start.report.full_text) + "}";
}

std::optional<StartCheck> start_and_check(const fs::path& data, std::string& error) {
  StartCheck start;
  const double open_cpu = thread_cpu_seconds();
  auto database = sqlite::SqliteDatabase::open(data / "state.sqlite3", data / "index.sqlite3");
  start.open_cpu_seconds = thread_cpu_seconds() - open_cpu;
  if (!database) {
    error = database.error().code;
    return std::nullopt;
  }
  Stopwatch watch;
  const double cpu = thread_cpu_seconds();
  start.report = sqlite::check_store(**database);
  start.cpu_seconds = thread_cpu_seconds() - cpu;
  start.wall_seconds = watch.seconds();
  (void)(*database)->close();
  return start;
}

int run_start_check(std::span<const std::string> args) {
  std::optional<fs::path> data;
  bool full_text = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data" && i + 1 < args.size()) {
      data = args[++i];
    } else if (args[i] == "--full-text") {
      full_text = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", args[i].c_str());
      return 2;
    }
  }
  if (!data) {
    std::fprintf(stderr, "usage: start-check --data DIR [--full-text]\n");
    return 2;
  }
  auto lock = sqlite::DataFolderLock::acquire(*data);
  if (!lock) {
    std::printf("{\"error\":%s}\n", json_quote(lock.error().code).c_str());
    return 1;
  }
  const fs::path index_path = *data / "index.sqlite3";
  std::string error;
  {
    // Opened and closed once first, so that both starts below find the files alike.
    auto opened = sqlite::SqliteDatabase::open(*data / "state.sqlite3", index_path);
    if (!opened) {
      std::printf("{\"error\":%s}\n", json_quote(opened.error().code).c_str());
      return 1;
    }
    (void)(*opened)->close();
  }
  if (!full_text) {
    if (const auto now = sqlite::now_millis_i64()) sqlite::record_full_text_check_pass(index_path, {*now, ""});
  }

  // Every page check of both files, as each start ran them before.
  Stopwatch every_watch;
  const double every_cpu = thread_cpu_seconds();
  const auto every = sqlite::check_database_files(*data / "state.sqlite3", index_path,
                                                  sqlite::kBackgroundCheckBusyTimeout, {},
                                                  [](const sqlite::DatabaseCheckReport&) { return false; });
  const double every_cpu_seconds = thread_cpu_seconds() - every_cpu;
  const double every_wall_seconds = every_watch.seconds();

  sqlite::make_page_check_due(index_path);
  const auto due = start_and_check(*data, error);
  const auto not_due = due ? start_and_check(*data, error) : std::nullopt;
  if (!due || !not_due) {
    std::printf("{\"error\":%s}\n", json_quote(error).c_str());
    return 1;
  }
  std::printf(
      "{\"index_bytes\":%llu,\"state_bytes\":%llu,\"every_start_before\":{\"cpu_seconds\":%s,\"wall_seconds\":%s,"
      "\"state\":%s,\"index\":%s},\"due_start\":%s,\"not_due_start\":%s,\"not_due_cpu_target_seconds\":0.05,"
      "\"not_due_within_target\":%s}\n",
      static_cast<unsigned long long>(fs::file_size(index_path)),
      static_cast<unsigned long long>(fs::file_size(*data / "state.sqlite3")), number(every_cpu_seconds).c_str(),
      number(every_wall_seconds).c_str(), verdict(every.state).c_str(), verdict(every.index).c_str(),
      to_json(*due).c_str(), to_json(*not_due).c_str(), not_due->cpu_seconds <= 0.05 ? "true" : "false");
  return 0;
}

const BenchCommandRegistration registration("start-check", "--data DIR [--full-text]", run_start_check);

}  // namespace
}  // namespace vellumry::bench
