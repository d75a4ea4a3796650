// store-load: fills a fresh store with N sessions of M user and assistant segments through the
// real repository calls (one catalogue write, then one segment replace per session, committed
// in write groups of --group sessions as a scan does; --group 1 commits every session), and
// loads the same texts into a bare FTS5 trigram table in one transaction on another file, so
// the index's own cost and the store's overhead can be compared in one run. DIR is a new or empty
// folder: one that holds a store is refused, never emptied.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "application/search/search_segment.hpp"
#include "bench_registry.hpp"
#include "bench_util.hpp"
#include "infrastructure/sqlite/data_folder_lock.hpp"
#include "infrastructure/sqlite/sqlite_database.hpp"
#include "infrastructure/sqlite/sqlite_repository.hpp"

namespace vellumry::bench {
namespace {

namespace fs = std::filesystem;
namespace c = domain::contracts;
using application::search::SearchSegment;

// The generated texts draw from these entries with equal chance. The Chinese ones are two or three
// characters long, so with a trigram index the two-character ones are covered only together with a
// neighbouring space or mark. Adding, removing or moving an entry changes every text drawn from
// the same seed.
constexpr const char* kWords[] = {
    "the", "function", "returns", "an", "error", "when", "file", "is", "missing", "please",
    "refactor", "this", "module", "so", "that", "tests", "pass", "again", "database", "index",
    "query", "timeout", "thread", "lock", "value", "struct", "parser", "line", "offset", "cache",
    "build", "cmake", "target", "link", "warning", "compile", "header", "include", "vector",
    "string", "optional", "expected", "session", "message", "assistant", "user", "search", "text",
    "我们", "需要", "修复", "这个", "问题", "数据库", "索引", "测试", "性能", "内存"};
constexpr const char* kCode[] = {
    "auto result = repository->list_sessions(query);",
    "if (!status.ok()) return status;",
    "SELECT id, body FROM messages WHERE session_id = ?1;",
    "std::vector<std::string> names = split(line, ',');",
    "for (const auto& entry : fs::directory_iterator(root)) {",
    "fn main() { println!(\"{}\", value); }"};

// Appends random pieces until the text holds at least `target_bytes`, so the last piece usually
// overshoots: with a target of 40, a text of 39 bytes that gets " function" ends at 48. Lengths
// are bytes, and a Chinese character counts as three. A target of 0 gives an empty text.
std::string sentence_text(std::mt19937_64& random, std::size_t target_bytes) {
  std::string text;
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  std::uniform_int_distribution<std::size_t> code(0, std::size(kCode) - 1);
  std::uniform_int_distribution<int> roll(0, 99);
  while (text.size() < target_bytes) {
    // Rolls 0 to 5 (6%) add a fenced code line, 6 to 11 (6%) end a sentence, and the other 88% add
    // a word.
    const int r = roll(random);
    if (r < 6) {
      text += "\n```\n";
      text += kCode[code(random)];
      text += "\n```\n";
    } else if (r < 12) {
      text += ". ";
    } else {
      if (!text.empty()) text += ' ';
      text += kWords[word(random)];
    }
  }
  return text;
}

// Looks for `name` and parses the argument after it; the first match wins. The scan stops one
// short of the end, so a name given last without a value counts as absent and the caller's default
// applies. std::stoull throws on text that does not start with a number or is too large, and
// nothing here catches it.
std::optional<std::uint64_t> number_arg(std::span<const std::string> args, std::string_view name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return std::stoull(args[i + 1]);
  }
  return std::nullopt;
}

std::optional<std::string> text_arg(std::span<const std::string> args, std::string_view name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return std::nullopt;
}

// Counts the write-ahead log with the main file, because committed pages may still be there. A
// file that does not exist sets `error` instead of throwing, and adds nothing.
std::uint64_t file_bytes(const fs::path& path) {
  std::error_code error;
  std::uint64_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    const auto size = fs::file_size(path.string() + suffix, error);
    if (!error) total += size;
  }
  return total;
}

// Both fields are -1 when the bare load failed; the ratios in run_store_load test for values above
// 0 and so come out as 0.
struct BareTimes {
  double seconds = 0;
  double cpu_seconds = 0;
};

// The same texts into a bare trigram table, one transaction, one prepared statement.
BareTimes bare_fts_times(const fs::path& path, const std::vector<std::vector<SearchSegment>>& sessions) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return {-1, -1};
  // Setup stays outside the timed part. The CREATE needs a file without this table, which is why
  // run_store_load removes the earlier files first.
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                   "CREATE VIRTUAL TABLE bare USING fts5(body, tokenize='trigram');",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO bare (body) VALUES (?1)", -1, &insert, nullptr);
  Stopwatch watch;
  CpuStopwatch cpu;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const auto& segments : sessions) {
    for (const auto& segment : segments) {
      // SQLITE_STATIC makes SQLite read the body in place without a copy, so `sessions` must stay
      // alive and unchanged until the statement is bound again or finalized.
      sqlite3_bind_text(insert, 1, segment.body.data(), static_cast<int>(segment.body.size()), SQLITE_STATIC);
      sqlite3_step(insert);
      // A statement that has been stepped must be reset before the next bind is accepted.
      sqlite3_reset(insert);
    }
  }
  // The commit belongs inside the clocks: FTS5 holds back part of its index writes until then. The
  // times are read before the close, whose checkpoint is not counted.
  const bool committed = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  const BareTimes times{watch.seconds(), cpu.seconds()};
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return committed ? times : BareTimes{-1, -1};
}

int run_store_load(std::span<const std::string> args) {
  const auto data = text_arg(args, "--data");
  const std::uint64_t session_count = number_arg(args, "--sessions").value_or(1000);
  const std::uint64_t message_count = number_arg(args, "--messages").value_or(40);
  // At least 1, since the load loop divides by it: --group 0 behaves as --group 1.
  const std::uint64_t group_sessions = std::max<std::uint64_t>(1, number_arg(args, "--group").value_or(64));
  if (!data) {
    std::fprintf(stderr, "store-load: --data DIR is required\n");
    return 2;
  }
  const fs::path dir(*data);
  if (auto fresh = take_fresh_store_folder(dir); !fresh) {
    std::fprintf(stderr, "store-load: %s\n", fresh.error().c_str());
    return 2;
  }
  auto lock = infrastructure::sqlite::DataFolderLock::acquire(dir);
  if (!lock) {
    std::fprintf(stderr, "store-load: %s\n", lock.error().to_string().c_str());
    return 1;
  }
  // The bare table's file is this command's own, from an earlier run into the same folder.
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(dir / (std::string("bare-fts.sqlite3") + suffix), ignored);

  // Texts and records are built before any clock starts.
  std::mt19937_64 random(20240601);
  std::uniform_int_distribution<std::size_t> user_length(40, 400);
  std::uniform_int_distribution<std::size_t> assistant_length(200, 1600);
  std::vector<c::Session> sessions;
  // segments[s] belongs to sessions[s]. Everything stays in memory for both loads and so counts in
  // peak_rss_kb: the defaults make 40,000 segments averaging a little over 560 bytes, about 22 MB
  // of text.
  std::vector<std::vector<SearchSegment>> segments(session_count);
  std::uint64_t text_bytes = 0;
  std::uint64_t segment_total = 0;
  for (std::uint64_t s = 0; s < session_count; ++s) {
    c::Session session;
    session.session_id = c::SessionId("session:" + std::to_string(s));
    session.source_product = c::SourceProduct::codex();
    session.source_native_id = "rollout-" + std::to_string(s) + ".jsonl";
    session.title = "Session " + std::to_string(s);
    session.working_directory = "/home/user/project-" + std::to_string(s % 17);
    session.created_at = 1700000000000ull + s * 1000;
    session.updated_at = *session.created_at + 500;
    sessions.push_back(session);
    for (std::uint64_t m = 0; m < message_count; ++m) {
      const bool user = m % 2 == 0;
      SearchSegment segment;
      // Message ids start again at 0 in each session, so they are unique only together with the
      // session id.
      segment.message_id = "message:" + std::to_string(m);
      segment.sequence = m;
      segment.role = user ? c::MessageRole::User : c::MessageRole::Assistant;
      segment.body = sentence_text(random, user ? user_length(random) : assistant_length(random));
      segment.created_at = *session.created_at + m;
      // Counted before the move below, after which the body's size can no longer be relied on.
      text_bytes += segment.body.size();
      ++segment_total;
      segments[s].push_back(std::move(segment));
    }
  }

  auto opened = infrastructure::sqlite::SqliteDatabase::open(dir / "state.sqlite3", dir / "index.sqlite3");
  if (!opened) {
    std::fprintf(stderr, "store-load: %s\n", opened.error().to_string().c_str());
    return 1;
  }
  // `opened` is not moved from, because the checkpoint after the load still needs it.
  infrastructure::sqlite::SqliteRepository repository(*opened);
  const application::repository::SourceLocation location{
      c::SourceLocationId("source:codex-default"), c::SourceProduct::codex(),
      application::repository::SourceLocationKind::InstalledApplication, "Codex"};

  Stopwatch catalogue_watch;
  // Timed apart from the segments, so that load_seconds compares with a bare table that has no
  // catalogue.
  if (auto written = repository.replace_source_catalog(location, {}, sessions, {}); !written) {
    std::fprintf(stderr, "store-load: %s\n", written.error().to_string().c_str());
    return 1;
  }
  const double catalogue_seconds = catalogue_watch.seconds();

  Stopwatch load_watch;
  CpuStopwatch load_cpu;
  const auto report = [](const domain::contracts::StructuredError& error) {
    std::fprintf(stderr, "store-load: %s\n", error.to_string().c_str());
    return 1;
  };
  if (auto begun = repository.begin_write_group(); !begun) return report(begun.error());
  for (std::uint64_t s = 0; s < session_count; ++s) {
    auto replaced = repository.replace_session_segments(sessions[s], "revision", segments[s]);
    if (!replaced) return report(replaced.error());
    // With 1000 sessions in groups of 64 this commits 15 times, the last after session 960; the
    // remaining 40 are left to end_write_group, which is inside the clocks too.
    if ((s + 1) % group_sessions == 0) {
      if (auto committed = repository.commit_write_group(); !committed) return report(committed.error());
    }
  }
  if (auto ended = repository.end_write_group(); !ended) return report(ended.error());
  const double load_seconds = load_watch.seconds();
  const double load_cpu_seconds = load_cpu.seconds();
  {
    auto guard = (*opened)->connection();
    // Moves the index's log into its main file and cuts the log to zero bytes, so that file_bytes
    // does not count a page twice. It runs after the clocks have stopped.
    if (guard) (void)(*guard)->execute("PRAGMA idx.wal_checkpoint(TRUNCATE)");
  }
  const std::uint64_t index_bytes = file_bytes(dir / "index.sqlite3");

  const BareTimes bare = bare_fts_times(dir / "bare-fts.sqlite3", segments);
  const std::uint64_t bare_bytes = file_bytes(dir / "bare-fts.sqlite3");
  // Bare time over store time: 2 s against 4 s gives 0.5, meaning the store ran at half the bare
  // table's speed.
  const double ratio = load_seconds > 0 && bare.seconds > 0 ? bare.seconds / load_seconds : 0;
  const double cpu_ratio =
      load_cpu_seconds > 0 && bare.cpu_seconds > 0 ? bare.cpu_seconds / load_cpu_seconds : 0;

  // A failed bare load shows here as -1 seconds with ratios of 0, and the command still returns 0.
  // A megabyte is 1e6 bytes.
  std::printf(
      "{\"sessions\":%llu,\"group_sessions\":%llu,\"segments\":%llu,\"text_bytes\":%llu,\"seconds\":%.3f,"
      "\"index_bytes\":%llu,\"catalogue_seconds\":%.3f,\"bare_fts_seconds\":%.3f,"
      "\"bare_fts_bytes\":%llu,\"throughput_ratio\":%.3f,\"cpu_seconds\":%.3f,"
      "\"bare_fts_cpu_seconds\":%.3f,\"cpu_throughput_ratio\":%.3f,\"index_bytes_per_text_byte\":%.2f,"
      "\"text_mb_per_second\":%.2f,\"peak_rss_kb\":%llu}\n",
      static_cast<unsigned long long>(session_count), static_cast<unsigned long long>(group_sessions),
      static_cast<unsigned long long>(segment_total),
      static_cast<unsigned long long>(text_bytes), load_seconds,
      static_cast<unsigned long long>(index_bytes), catalogue_seconds, bare.seconds,
      static_cast<unsigned long long>(bare_bytes), ratio, load_cpu_seconds, bare.cpu_seconds,
      cpu_ratio,
      text_bytes > 0 ? static_cast<double>(index_bytes) / static_cast<double>(text_bytes) : 0.0,
      load_seconds > 0 ? static_cast<double>(text_bytes) / 1e6 / load_seconds : 0.0,
      static_cast<unsigned long long>(peak_rss_kb()));
  return 0;
}

// Constructing this object enters the command in the table that main searches by name; main passes
// on only the arguments after that name.
const BenchCommandRegistration registration(
    "store-load", "--data DIR [--sessions N] [--messages M] [--group G]", run_store_load);

}  // namespace
}  // namespace vellumry::bench
