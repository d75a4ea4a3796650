// vellumry-bench scan --home HOME --data DIR: one scan of all sources of a (generated) HOME into
// the store in DIR, as the program runs it: a task thread, the catalogue pass, the incremental
// indexing pass. Run it twice: the second run is the incremental case. Afterwards it measures the
// floors the scan is judged against, over the same files: a read loop in this process (reading
// every source once, a 1 MiB buffer at a time; `xargs cat` spends far more in the kernel than
// it reads), `sha256sum` (hashing them) and inserting the indexed texts into a bare FTS5 table,
// and prints the ratio of the case this run measures: "first" (nothing indexed before it;
// target 1.5x the read + sha256sum + FTS5 floor) or "incremental" (over an unchanged home, a
// start's rescan: target 0.1x the read loop), and peak memory against 4x the largest file plus
// 100 MB. Beside the read loop it times the listing walk (every folder read, every other entry
// stat'ed, nothing more), the part of a rescan no stored entry can spare it, and its ratio to the
// read loop. Peak memory is taken before the floors run. It also runs the check of both databases
// that every start of the program runs in the background, as a start would: the page checks
// (the state's and the index's integrity_check) always, FTS5's integrity-check only when due
// ("full_text_due" says whether and why), so that the process's time is a start's;
// --full-text-check runs it anyway and reports what the check costs a start with and without it.
// Beside each scan (and the baseline's) it reports what the process wrote ("writes": `wchar` and
// `write_bytes` of /proc/self/io, from the store's opening to its closing), and the index's size:
// a first scan may write 4x the index it leaves, a rescan of an unchanged home 1 MiB; the check's
// writes are reported beside it.
// --group-sessions N bounds a write group at N sessions instead of the program's own bound (its
// age and staged bytes bound it as in the program), to see what a bound costs in writes.
// Beside each scan it reports the process's CPU from the store's opening to its close
// ("cpu_seconds", every thread) and per listed file, and its context switches over that span
// ("context_switches": threads that wake one another for every session show there); --cpu-floor also measures what a rescan's CPU
// is judged against: the bare walk of the same roots (every folder read with getdents64, every
// other entry fstatat'ed by name, the least of five walks' CPU) plus the CPU of a scan of an empty
// home (the second of two into a fresh folder: a store's opening, a run, its close), and prints
// the rescan's ratio to that sum (target 4) and its peak memory against the largest file + 100 MB.
// --command-probe asks the store what a command asks (the count of sessions by product) every
// 10 ms during the scan and reports the slowest answer: a start's scan must never keep a
// command waiting a second.
//
// --baseline-home HOME2 then scans HOME2 into a fresh folder DIR/baseline-scan-XXXXXX and prints the
// scan's time against that one's ("baseline_ratio", target 2): a home of N empty transcripts
// (gen_agent_store.py --empty-files N), every one of which fails, against N valid two-message
// transcripts (--tiny-sessions N), shows what failing sessions cost beyond their parse.
// Every run prints the index's size and its full-text data's ("index_size"); --fresh-compare
// also scans the same HOME into a fresh folder DIR/fresh-scan-XXXXXX and prints both against
// that one's (target: the full-text data at most 1.3x), so that a round of changes between two
// runs (chmod -R, a copy that keeps times, messages appended) shows what re-indexing leaves:
//   vellumry-bench scan --home H --data D; chmod -R go-r H; vellumry-bench scan --home H --data D --fresh-compare
// --seconds-target S prints whether the scan took at most S seconds (100,000 empty transcripts:
// a minute). For example:
//   gen_agent_store.py H8 --empty-files 8000; gen_agent_store.py T8 --tiny-sessions 8000
//   vellumry-bench scan --home H8 --data D8 --no-floors --baseline-home T8
//   gen_agent_store.py H100 --empty-files 100000
//   vellumry-bench scan --home H100 --data D100 --no-floors --seconds-target 60
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "application/scanning/source_scanning.hpp"
#include "application/scanning/task_manager.hpp"
#include "bench_registry.hpp"
#include "bench_util.hpp"
#include "infrastructure/sqlite/database/check.hpp"
#include "infrastructure/sqlite/database/database.hpp"
#include "infrastructure/sqlite/database/folder_lock.hpp"
#include "infrastructure/sqlite/repository/repository.hpp"

namespace vellumry::bench {
namespace {

namespace fs = std::filesystem;
namespace app = application;

struct SourceFiles {
  std::vector<fs::path> paths;
  std::uint64_t bytes = 0;
  std::uint64_t largest = 0;
  // Entries whose type or size could not be read, and folders that could not be listed: the
  // figures above leave them out, and the report says so.
  std::uint64_t unreadable = 0;
  std::optional<std::string> first_unreadable;
};

void note_unreadable(SourceFiles& files, const fs::path& path, const std::error_code& error) {
  ++files.unreadable;
  if (!files.first_unreadable) files.first_unreadable = path.string() + ": " + error.message();
}

// The files a scan may read: every regular file below the three roots.
SourceFiles list_source_files(const app::LocalSourceRoots& roots) {
  SourceFiles files;
  for (const fs::path& root : {roots.antigravity_root, roots.claude_code_root, roots.codex_root}) {
    std::error_code error;
    if (!fs::is_directory(root, error)) continue;
    auto it = fs::recursive_directory_iterator(root, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      const bool regular = it->is_regular_file(error);
      if (error) {
        note_unreadable(files, it->path(), error);
        error.clear();
        continue;
      }
      if (!regular) continue;
      const std::uintmax_t size = it->file_size(error);
      if (error) {  // the size would read as 2^64-1
        note_unreadable(files, it->path(), error);
        error.clear();
        continue;
      }
      files.paths.push_back(it->path());
      files.bytes += size;
      files.largest = std::max<std::uint64_t>(files.largest, size);
    }
    if (error) note_unreadable(files, root, error);  // the rest of this root is not listed
  }
  return files;
}

// Seconds to read every file of `paths` once, in this process, and the bytes read.
struct ReadLoop {
  double seconds = -1;
  std::uint64_t bytes = 0;
};

ReadLoop time_read_loop(const std::vector<fs::path>& paths) {
  constexpr std::size_t kBuffer = 1 << 20;
  std::vector<char> buffer(kBuffer);
  ReadLoop loop;
  Stopwatch watch;
  for (const fs::path& path : paths) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return {};
    for (;;) {
      const ssize_t got = ::read(descriptor, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      loop.bytes += static_cast<std::uint64_t>(got);
    }
    ::close(descriptor);
  }
  loop.seconds = watch.seconds();
  return loop;
}

// The least any listing of the roots can do: read every folder below them and stat every entry
// that is not a folder, nothing else (no path built, no entry kept, no store asked). A rescan that
// takes no file as unchanged without its stat pays at least this much; the read loop gets its
// files handed to it. The least of five walks, the page cache warm.
struct ListingWalk {
  double seconds = -1;
  std::uint64_t folders = 0;
  std::uint64_t entries = 0;  // stat'ed: files, links and whatever else is not a folder
};

void walk_folder(int folder, ListingWalk& walk) {
  std::vector<char> buffer(32 * 1024);
  for (;;) {
    const ssize_t got = ::getdents64(folder, buffer.data(), buffer.size());
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      bool is_folder = entry->d_type == DT_DIR;
      if (!is_folder) {
        struct stat metadata {};
        if (::fstatat(folder, name, &metadata, AT_SYMLINK_NOFOLLOW) != 0) continue;
        is_folder = S_ISDIR(metadata.st_mode);
        if (!is_folder) ++walk.entries;
      }
      if (!is_folder) continue;
      const int below = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (below < 0) continue;
      ++walk.folders;
      walk_folder(below, walk);
    }
  }
  ::close(folder);
}

ListingWalk time_listing_walk(const app::LocalSourceRoots& roots, bool by_cpu = false) {
  ListingWalk best;
  for (int round = 0; round < 5; ++round) {
    ListingWalk walk;
    Stopwatch watch;
    const CpuStopwatch cpu;
    for (const fs::path& root : {roots.antigravity_root, roots.claude_code_root, roots.codex_root}) {
      const int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (folder < 0) continue;
      ++walk.folders;
      walk_folder(folder, walk);
    }
    walk.seconds = by_cpu ? cpu.seconds() : watch.seconds();
    if (best.seconds < 0 || walk.seconds < best.seconds) best = walk;
  }
  return best;
}

// Seconds of `command` run by the shell over the NUL-separated list in `list`.
double time_over_files(const std::string& tool, const fs::path& list) {
  const std::string command = "xargs -0 " + tool + " < '" + list.string() + "' > /dev/null";
  Stopwatch watch;
  if (std::system(command.c_str()) != 0) return -1;
  return watch.seconds();
}

std::int64_t count(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  std::int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    value = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  return value;
}

std::string text(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  std::string value;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  sqlite3_finalize(statement);
  return value;
}

// Inserting every indexed body into a bare trigram FTS5 table in one transaction.
double time_bare_fts_insert(const fs::path& index, const fs::path& scratch) {
  fs::remove(scratch);
  sqlite3* db = nullptr;
  if (sqlite3_open(scratch.c_str(), &db) != SQLITE_OK) return -1;
  const std::string attach = "ATTACH DATABASE '" + index.string() + "' AS idx";
  double seconds = -1;
  if (sqlite3_exec(db, attach.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_exec(db, "CREATE VIRTUAL TABLE floor USING fts5(body, tokenize='trigram')", nullptr,
                   nullptr, nullptr) == SQLITE_OK) {
    Stopwatch watch;
    if (sqlite3_exec(db,
                     "BEGIN; INSERT INTO floor (body) SELECT body FROM idx.search_messages; COMMIT;",
                     nullptr, nullptr, nullptr) == SQLITE_OK) {
      seconds = watch.seconds();
    }
  }
  sqlite3_close(db);
  fs::remove(scratch);
  return seconds;
}

// What a scan may write: a first scan at most this many times the index it leaves (the index, its
// log, SQLite's temporary files and any copy together), a rescan of an unchanged home this many
// bytes.
constexpr double kFirstScanWritesPerIndexByte = 4;
constexpr double kRescanWritesBytes = 1024 * 1024;
// A rescan of an unchanged home may spend this many times the CPU of the bare walk of its roots
// plus an empty home's scan, and hold at most the largest file plus this many bytes.
constexpr double kRescanCpuPerFloor = 4;
constexpr std::uint64_t kRescanMemoryOverLargestFile = 100ULL * 1024 * 1024;

constexpr const char* kUsage =
    "--home HOME --data DIR [--no-floors] [--full-text-check] [--command-probe] [--parse-workers N] "
    "[--group-sessions N] [--baseline-home HOME2] [--seconds-target S] [--fresh-compare] [--cpu-floor]";

std::string number(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return buffer;
}

// The data folder created and taken with the same one-instance lock as the program: a scan must
// never share its store.
std::expected<infrastructure::sqlite::DataFolderLock, std::string> take_data_folder(const fs::path& data) {
  fs::create_directories(data);
  auto lock = infrastructure::sqlite::DataFolderLock::acquire(data);
  if (!lock) return std::unexpected(lock.error().code);
  return std::move(*lock);
}

// One scan of all sources of `home` into the store in the taken folder `data`, as the program
// runs it: its time and the finished run, or the code of the error that kept it from running.
struct TimedScan {
  double seconds = 0;
  domain::contracts::ProcessingRun run;
  // With --command-probe: how many times a command's read of the store (the library's count of
  // sessions by product) was answered during the scan, and the slowest answer.
  std::uint64_t probe_answers = 0;
  double probe_slowest_seconds = 0;
  // What the start's check decides from: the last process left the index's log with frames.
  bool unclean_end = false;
  // The process's write counters before the store was opened and after it was closed (its log
  // copied back into the index): what the scan cost in writes, the index, its log and SQLite's
  // temporary files together.
  IoCounters io_before;
  IoCounters io_after;
  // The process's CPU (every thread) over the same span, and its context switches.
  double cpu_seconds = 0;
  std::uint64_t context_switches = 0;
};

std::expected<TimedScan, std::string> timed_scan(const fs::path& home, const fs::path& data,
                                                 const app::ScanHooks& hooks, bool probe = false) {
  const IoCounters io_before = io_counters();
  const std::uint64_t switches_before = context_switches();
  const CpuStopwatch cpu;
  auto database = infrastructure::sqlite::SqliteDatabase::open(data / "state.sqlite3", data / "index.sqlite3");
  if (!database) return std::unexpected(database.error().code);
  const bool unclean_end = (*database)->index_log_held_frames_at_opening();
  const std::shared_ptr<infrastructure::sqlite::SqliteDatabase> store = *database;
  auto repository = std::make_shared<infrastructure::sqlite::SqliteRepository>(std::move(*database));
  const app::RunFailureNotes failure_notes(data);
  failure_notes.apply(*repository);
  auto manager = app::TaskManager::create(repository);
  manager->set_failure_notes(failure_notes);
  const app::LocalSourceRoots roots = app::LocalSourceRoots::under_home(home);

  Stopwatch watch;
  auto started = app::spawn_source_scan(*manager, "scan-all-sources-task", repository, repository,
                                        roots, {app::kLocalSources.begin(), app::kLocalSources.end()},
                                        true, hooks);
  if (!started) return std::unexpected(started.error().code);
  TimedScan timed;
  std::atomic<bool> scanning{true};
  std::thread prober;
  if (probe) {
    // A command every 10 ms, as a window that polls and a user who clicks would ask.
    prober = std::thread([&] {
      while (scanning) {
        Stopwatch answer;
        (void)repository->count_sessions_by_product();
        timed.probe_slowest_seconds = std::max(timed.probe_slowest_seconds, answer.seconds());
        ++timed.probe_answers;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  manager->wait_for_idle();
  timed.seconds = watch.seconds();
  scanning = false;
  if (prober.joinable()) prober.join();
  auto run = manager->read_run(started->processing_run_id);
  if (!run || !run->has_value()) return std::unexpected("run_unreadable");
  timed.run = std::move(**run);
  timed.unclean_end = unclean_end;
  // As the program's end closes it: the log's last frames are copied back and it is truncated.
  (void)store->close();
  timed.io_before = io_before;
  timed.io_after = io_counters();
  timed.cpu_seconds = cpu.seconds();
  timed.context_switches = context_switches() - switches_before;
  return timed;
}

// The index file's size and the bytes of its full-text data.
struct IndexSize {
  std::uint64_t file_bytes = 0;
  std::int64_t full_text_bytes = 0;
};

IndexSize index_size(const fs::path& data) {
  IndexSize size;
  std::error_code error;
  size.file_bytes = fs::file_size(data / "index.sqlite3", error);
  sqlite3* index = nullptr;
  if (sqlite3_open_v2((data / "index.sqlite3").c_str(), &index, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    size.full_text_bytes = count(index, "SELECT sum(length(block)) FROM search_messages_fts_data");
  }
  sqlite3_close(index);
  return size;
}

std::string index_size_json(const IndexSize& size) {
  return "{\"index_bytes\":" + std::to_string(size.file_bytes) +
         ",\"full_text_bytes\":" + std::to_string(size.full_text_bytes) + "}";
}

int run_scan(std::span<const std::string> args) {
  std::optional<fs::path> home;
  std::optional<fs::path> data;
  std::optional<fs::path> baseline_home;
  std::optional<double> seconds_target;
  bool floors = true;
  bool full_text_check = false;
  bool command_probe = false;
  bool fresh_compare = false;
  bool cpu_floor = false;
  app::ScanHooks hooks;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--home" && i + 1 < args.size()) home = args[++i];
    else if (args[i] == "--data" && i + 1 < args.size()) data = args[++i];
    else if (args[i] == "--no-floors") floors = false;
    else if (args[i] == "--full-text-check") full_text_check = true;
    else if (args[i] == "--command-probe") command_probe = true;
    else if (args[i] == "--fresh-compare") fresh_compare = true;
    else if (args[i] == "--cpu-floor") cpu_floor = true;
    else if (args[i] == "--parse-workers" && i + 1 < args.size()) {
      hooks.indexing.parse_workers = std::strtoul(args[++i].c_str(), nullptr, 10);
    }
    else if (args[i] == "--group-sessions" && i + 1 < args.size()) {
      hooks.indexing.group_sessions = std::max<std::size_t>(1, std::strtoul(args[++i].c_str(), nullptr, 10));
    }
    else if (args[i] == "--baseline-home" && i + 1 < args.size()) baseline_home = args[++i];
    else if (args[i] == "--seconds-target" && i + 1 < args.size()) {
      seconds_target = std::strtod(args[++i].c_str(), nullptr);
    }
    else {
      std::fprintf(stderr, "unknown argument %s\n", args[i].c_str());
      return 2;
    }
  }
  if (!home || !data) {
    std::fprintf(stderr, "usage: scan %s\n", kUsage);
    return 2;
  }
  auto lock = take_data_folder(*data);
  if (!lock) {
    std::printf("{\"error\":%s}\n", json_quote(lock.error()).c_str());
    return 1;
  }
  // Which case this run measures: nothing indexed yet is the first scan, else the incremental one.
  std::int64_t indexed_before = 0;
  // The store's own test: what it would not open (a FIFO, a folder) it replaces, and so counts
  // as nothing indexed.
  if (infrastructure::sqlite::openable_as_database(*data / "index.sqlite3")) {
    sqlite3* before = nullptr;
    if (sqlite3_open_v2((*data / "index.sqlite3").c_str(), &before, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      indexed_before = std::max<std::int64_t>(
          0, count(before, "SELECT count(*) FROM sessions WHERE source_revision IS NOT NULL"));
    }
    sqlite3_close(before);
  }
  const bool first_scan = indexed_before == 0;
  auto scanned = timed_scan(*home, *data, hooks, command_probe);
  if (!scanned) {
    std::printf("{\"error\":%s}\n", json_quote(scanned.error()).c_str());
    return 1;
  }
  const double seconds = scanned->seconds;
  const std::uint64_t rss = peak_rss_kb();
  const auto& finished = scanned->run;
  const app::LocalSourceRoots roots = app::LocalSourceRoots::under_home(*home);

  sqlite3* index = nullptr;
  sqlite3_open_v2((*data / "index.sqlite3").c_str(), &index, SQLITE_OPEN_READONLY, nullptr);
  const std::int64_t indexed = count(index, "SELECT count(*) FROM sessions WHERE source_revision IS NOT NULL");
  const std::int64_t segments = count(index, "SELECT count(*) FROM search_messages");
  const std::string largest_session = text(
      index,
      "SELECT s.session_id FROM sessions s JOIN source_artifacts a ON a.relative_path = s.source_native_id "
      "WHERE s.source_revision IS NOT NULL ORDER BY a.byte_length DESC LIMIT 1");
  sqlite3_close(index);

  const SourceFiles files = list_source_files(roots);
  std::string out = "{\"status\":" + json_quote(domain::contracts::to_string(finished.status)) +
                    ",\"sessions\":" + std::to_string(finished.counts.succeeded) +
                    ",\"indexed_sessions\":" + std::to_string(indexed) +
                    ",\"segments\":" + std::to_string(segments) +
                    ",\"failed\":" + std::to_string(finished.counts.failed) +
                    ",\"errors\":" + std::to_string(finished.errors.size()) +
                    ",\"bytes\":" + std::to_string(files.bytes) + ",\"seconds\":" + number(seconds) +
                    ",\"parse_workers\":" + std::to_string(hooks.indexing.parse_workers) +
                    ",\"peak_rss_kb\":" + std::to_string(rss);
  {
    // A first scan is judged against the index it leaves, a rescan of an unchanged home against
    // a fixed number of bytes.
    const IoCounters& before = scanned->io_before;
    const IoCounters& after = scanned->io_after;
    std::error_code size_error;
    const std::uintmax_t index_bytes = fs::file_size(*data / "index.sqlite3", size_error);
    out += ",\"writes\":" + io_delta_json(before, after) +
           ",\"index_bytes\":" + (size_error ? std::string("null") : std::to_string(index_bytes));
    if (before.known && after.known && !size_error) {
      const double written = static_cast<double>(after.wchar - before.wchar);
      if (first_scan) {
        const double ratio = index_bytes > 0 ? written / static_cast<double>(index_bytes) : 0;
        out += ",\"writes_to_index_ratio\":" + number(ratio) +
               ",\"writes_to_index_ratio_target\":" + number(kFirstScanWritesPerIndexByte) +
               ",\"within_writes_target\":" + (ratio <= kFirstScanWritesPerIndexByte ? "true" : "false");
      } else {
        out += ",\"writes_target_bytes\":" + std::to_string(static_cast<std::uint64_t>(kRescanWritesBytes)) +
               ",\"within_writes_target\":" + (written <= kRescanWritesBytes ? "true" : "false");
      }
    }
  }
  out += ",\"context_switches\":" + std::to_string(scanned->context_switches);
  out += ",\"cpu_seconds\":" + number(scanned->cpu_seconds) + ",\"cpu_us_per_file\":" +
         number(files.paths.empty() ? 0 : 1e6 * scanned->cpu_seconds / static_cast<double>(files.paths.size()));
  if (cpu_floor) {
    // Before anything else runs in this process: the walk's folders are as warm as the scan's.
    const ListingWalk walk = time_listing_walk(roots, true);
    std::string empty_name = (*data / "empty-home-scan-XXXXXX").string();
    const bool made = ::mkdtemp(empty_name.data()) != nullptr;
    const fs::path empty_root = empty_name;
    auto empty = [&]() -> std::expected<TimedScan, std::string> {
      if (!made) return std::unexpected("empty_home_folder_not_made");
      std::error_code error;
      fs::create_directories(empty_root / "home", error);
      auto empty_lock = take_data_folder(empty_root / "data");
      if (!empty_lock) return std::unexpected(empty_lock.error());
      // The first makes the store; the second is an empty home's rescan.
      auto first = timed_scan(empty_root / "home", empty_root / "data", hooks);
      if (!first) return first;
      return timed_scan(empty_root / "home", empty_root / "data", hooks);
    }();
    if (made) fs::remove_all(empty_root);
    if (!empty) {
      out += ",\"cpu_floor\":{\"error\":" + json_quote(empty.error()) + "}";
    } else {
      const double floor = walk.seconds + empty->cpu_seconds;
      const double ratio = floor > 0 ? scanned->cpu_seconds / floor : 0;
      const std::uint64_t memory_limit_kb = (files.largest + kRescanMemoryOverLargestFile) / 1024;
      out += ",\"cpu_floor\":{\"walk_cpu_seconds\":" + number(walk.seconds) +
             ",\"walk_entries\":" + std::to_string(walk.entries) +
             ",\"walk_folders\":" + std::to_string(walk.folders) +
             ",\"empty_home_scan_cpu_seconds\":" + number(empty->cpu_seconds) +
             ",\"floor_cpu_seconds\":" + number(floor) + ",\"cpu_ratio\":" + number(ratio) +
             ",\"cpu_ratio_target\":" + number(kRescanCpuPerFloor) +
             ",\"within_cpu_target\":" + (ratio <= kRescanCpuPerFloor ? "true" : "false") +
             ",\"memory_limit_kb\":" + std::to_string(memory_limit_kb) +
             ",\"within_memory_target\":" + (rss <= memory_limit_kb ? "true" : "false") + "}";
    }
  }
  if (command_probe) {
    out += ",\"command_probe\":{\"answers\":" + std::to_string(scanned->probe_answers) +
           ",\"slowest_seconds\":" + number(scanned->probe_slowest_seconds) + "}";
  }
  out += ",\"files\":" + std::to_string(files.paths.size()) +
         ",\"largest_file_bytes\":" + std::to_string(files.largest) +
         ",\"memory_limit_kb\":" + std::to_string((4 * files.largest + 100ULL * 1024 * 1024) / 1024) +
         ",\"largest_session_id\":" + json_quote(largest_session) +
         ",\"unreadable_files\":" + std::to_string(files.unreadable);
  if (files.first_unreadable) out += ",\"first_unreadable\":" + json_quote(*files.first_unreadable);
  if (!finished.errors.empty()) out += ",\"first_error\":" + json_quote(finished.errors.front().code);
  {
    // The check every start of the program runs in the background, over the store just scanned:
    // the page checks always, the full-text check when it is due. Both are timed here, and what a
    // start of this store decides is printed with the cost of a start each way.
    namespace sqlite = infrastructure::sqlite;
    const fs::path index_path = *data / "index.sqlite3";
    const auto last_pass = sqlite::read_full_text_check_record(index_path);
    std::optional<sqlite::FullTextCheckDue> due;
    const IoCounters check_io_before = io_counters();
    const auto checked = sqlite::check_database_files(
        *data / "state.sqlite3", index_path, sqlite::kBackgroundCheckBusyTimeout, {},
        [&](const sqlite::DatabaseCheckReport& pages) {
          due = sqlite::full_text_check_due({last_pass, scanned->unclean_end,
                                             pages.state == sqlite::CheckVerdict::Damaged ||
                                                 pages.index == sqlite::CheckVerdict::Damaged,
                                             "", std::chrono::system_clock::now()});
          return full_text_check || *due != sqlite::FullTextCheckDue::NotDue;
        });
    const IoCounters check_io_after = io_counters();
    if (!due) due = sqlite::FullTextCheckDue::PageDamage;  // the pages failed: no full-text check
    if (checked.full_text == sqlite::CheckVerdict::Sound) {
      if (const auto passed_at = infrastructure::sqlite::now_millis_i64()) {
        sqlite::record_full_text_check_pass(index_path, {*passed_at, ""});
      }
    }
    auto verdict = [](sqlite::CheckVerdict v) {
      return json_quote(v == sqlite::CheckVerdict::Sound ? "sound" : v == sqlite::CheckVerdict::Damaged ? "damaged" : "unchecked");
    };
    const double pages = (checked.state_time + checked.index_time).count();
    const double with_full_text = pages + checked.full_text_time.count();
    const bool runs_full_text = *due != sqlite::FullTextCheckDue::NotDue;
    out += ",\"integrity_check\":{\"index_bytes\":" + std::to_string(fs::file_size(index_path)) +
           ",\"state_integrity_check_seconds\":" + number(checked.state_time.count()) +
           ",\"index_integrity_check_seconds\":" + number(checked.index_time.count()) +
           ",\"full_text_check_seconds\":" + number(checked.full_text_time.count()) +
           ",\"full_text_due\":" + json_quote(sqlite::to_string(*due)) +
           ",\"full_text_last_passed_at_ms\":" +
           (last_pass ? std::to_string(last_pass->passed_at_ms) : std::string("null")) +
           ",\"start_check_seconds_with_full_text\":" + number(with_full_text) +
           ",\"start_check_seconds_without_full_text\":" + number(pages) +
           ",\"total_seconds\":" + number(runs_full_text ? with_full_text : pages) +
           // The full-text check runs on a copy of the index made beside it.
           ",\"writes\":" + io_delta_json(check_io_before, check_io_after) +
           ",\"state\":" + verdict(checked.state) + ",\"index\":" + verdict(checked.index) +
           ",\"full_text\":" + verdict(checked.full_text) + "}";
  }
  const IndexSize scanned_size = index_size(*data);
  out += ",\"index_size\":" + index_size_json(scanned_size);
  if (fresh_compare) {
    std::string fresh_name = (*data / "fresh-scan-XXXXXX").string();
    const bool made = ::mkdtemp(fresh_name.data()) != nullptr;
    const fs::path fresh_data = fresh_name;
    auto fresh = [&]() -> std::expected<IndexSize, std::string> {
      if (!made) return std::unexpected("fresh_folder_not_made");
      auto fresh_lock = take_data_folder(fresh_data);
      if (!fresh_lock) return std::unexpected(fresh_lock.error());
      auto fresh_scan = timed_scan(*home, fresh_data, hooks);
      if (!fresh_scan) return std::unexpected(fresh_scan.error());
      return index_size(fresh_data);
    }();
    if (made) fs::remove_all(fresh_data);
    if (!fresh) {
      out += ",\"fresh_index_size\":{\"error\":" + json_quote(fresh.error()) + "}";
    } else {
      auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
      const double full_text_ratio = ratio(static_cast<double>(scanned_size.full_text_bytes),
                                           static_cast<double>(fresh->full_text_bytes));
      out += ",\"fresh_index_size\":" + index_size_json(*fresh) + ",\"index_bytes_ratio\":" +
             number(ratio(static_cast<double>(scanned_size.file_bytes), static_cast<double>(fresh->file_bytes))) +
             ",\"full_text_bytes_ratio\":" + number(full_text_ratio) + ",\"full_text_bytes_ratio_target\":1.300" +
             ",\"within_full_text_target\":" + (full_text_ratio <= 1.3 ? "true" : "false");
    }
  }
  if (floors) {
    const fs::path list = *data / "bench-file-list";
    {
      std::ofstream listing(list, std::ios::binary);
      for (const fs::path& path : files.paths) listing << path.native() << '\0';
    }
    (void)time_read_loop(files.paths);  // warm the page cache alike for every floor
    const ReadLoop read = time_read_loop(files.paths);
    const double sha = time_over_files("sha256sum", list);
    fs::remove(list);
    const double fts = time_bare_fts_insert(*data / "index.sqlite3", *data / "bench-fts-floor.sqlite3");
    const ListingWalk walk = time_listing_walk(roots);
    const double walk_ratio = read.bytes > 0 && read.seconds > 0 ? walk.seconds / read.seconds : 0;
    const double first_floor = read.seconds + sha + fts;
    out += ",\"floors\":{\"read_loop_seconds\":" + number(read.seconds) +
           ",\"read_loop_bytes\":" + std::to_string(read.bytes) +
           ",\"listing_walk_seconds\":" + number(walk.seconds) +
           ",\"listing_walk_folders\":" + std::to_string(walk.folders) +
           ",\"listing_walk_entries\":" + std::to_string(walk.entries) +
           ",\"listing_walk_ratio\":" + number(walk_ratio) +
           ",\"sha256sum_seconds\":" + number(sha) + ",\"fts5_insert_seconds\":" + number(fts) +
           ",\"first_scan_floor_seconds\":" + number(first_floor) +
           ",\"incremental_floor_seconds\":" + number(read.seconds) + "}";
    const double floor = first_scan ? first_floor : read.seconds;
    const double ratio = floor > 0 ? seconds / floor : 0;
    const double target = first_scan ? 1.5 : 0.1;
    const double memory_ratio =
        static_cast<double>(rss) / static_cast<double>((4 * files.largest + 100ULL * 1024 * 1024) / 1024);
    out += ",\"case\":" + json_quote(first_scan ? "first" : "incremental") +
           ",\"ratio\":" + number(ratio) + ",\"ratio_target\":" + number(target) +
           ",\"memory_ratio\":" + number(memory_ratio) + ",\"memory_ratio_target\":1.000" +
           ",\"within_targets\":" + (ratio <= target && memory_ratio < 1 ? "true" : "false");
  }
  if (seconds_target) {
    out += ",\"seconds_target\":" + number(*seconds_target) +
           ",\"within_seconds_target\":" + (seconds <= *seconds_target ? "true" : "false");
  }
  if (baseline_home) {
    // After the peak memory of the scan measured was taken, and into a folder of its own, fresh
    // each time: the baseline is a first scan.
    // Made here, so that only a folder of this run's own is ever removed.
    std::string baseline_name = (*data / "baseline-scan-XXXXXX").string();
    const bool made = ::mkdtemp(baseline_name.data()) != nullptr;
    const fs::path baseline_data = baseline_name;
    auto baseline = [&]() -> std::expected<TimedScan, std::string> {
      if (!made) return std::unexpected("baseline_folder_not_made");
      auto baseline_lock = take_data_folder(baseline_data);
      if (!baseline_lock) return std::unexpected(baseline_lock.error());
      return timed_scan(*baseline_home, baseline_data, hooks);
    }();
    if (made) fs::remove_all(baseline_data);
    if (!baseline) {
      out += ",\"baseline\":{\"error\":" + json_quote(baseline.error()) + "}";
    } else {
      const double ratio = baseline->seconds > 0 ? seconds / baseline->seconds : 0;
      out += ",\"baseline\":{\"status\":" + json_quote(domain::contracts::to_string(baseline->run.status)) +
             ",\"sessions\":" + std::to_string(baseline->run.counts.succeeded) +
             ",\"errors\":" + std::to_string(baseline->run.errors.size()) +
             ",\"seconds\":" + number(baseline->seconds) +
             ",\"writes\":" + io_delta_json(baseline->io_before, baseline->io_after) + "}" +
             ",\"baseline_ratio\":" + number(ratio) + ",\"baseline_ratio_target\":2.000" +
             ",\"within_baseline_ratio_target\":" + (ratio <= 2 ? "true" : "false");
    }
  }
  out += "}";
  std::printf("%s\n", out.c_str());
  return finished.status == domain::contracts::ProcessingRunStatus::Failed ? 1 : 0;
}

const BenchCommandRegistration registration("scan", kUsage, run_scan);

}  // namespace
}  // namespace vellumry::bench
