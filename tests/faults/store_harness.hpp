// Starts of the program on a data folder and a home, as the shell makes them but with every
// thread of the start run in place (so that its check is over when the start returns), and what
// the two databases hold, read from the files once the store is closed.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "application/core_application.hpp"
#include "infrastructure/desktop_session/browser.hpp"
#include "infrastructure/desktop_session/oidc_config.hpp"
#include "infrastructure/desktop_session/secret_store.hpp"
#include "infrastructure/desktop_session/token_client.hpp"
#include "startup/fake_app.hpp"
#include "startup/restart.hpp"
#include "startup/setup_application.hpp"
#include "startup/store_check.hpp"

namespace vellumry::faults {

namespace fs = std::filesystem;
using application::CoreApplication;
using domain::contracts::ProcessingRun;
using domain::contracts::StructuredError;

class NoBrowser final : public infrastructure::desktop_session::BrowserOpener {
 public:
  domain::contracts::Result<void> open(std::string_view) override { return {}; }
};

// One start, alive until closed (the process's end).
class Start {
 public:
  // `steps`, when given, is told as each step of the start begins: the opening's steps, then
  // "check" as the store's check begins.
  Start(const fs::path& data, const fs::path& home, const infrastructure::sqlite::IndexPageSizeSeams& seams = {},
        std::function<void(std::string_view)> steps = {})
      : app_(std::make_shared<startup::testing::FakeApp>()), host_(data, home, app_) {
    startup::SetupDependencies deps;
    deps.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    deps.desktop_session = [] {
      namespace ds = infrastructure::desktop_session;
      return application::desktop_session::DesktopSessionService::with_recovery(
          ds::OidcConfig::from_issuer_setting(nullptr), std::make_shared<ds::secret_store::UnavailableSecretStore>(),
          std::nullopt, std::make_shared<ds::oidc::UnavailableTokenClient>(), std::make_shared<NoBrowser>());
    };
    deps.start_update_check = [](infrastructure::updater::UpdaterService, std::shared_ptr<shell::AppHandle>) {
      return true;
    };
    // In place: the check has ended, a dialog has been answered, when the start returns.
    deps.start_thread = [steps](std::string_view name,
                                std::function<void()> body) -> std::expected<void, std::string> {
      if (steps && name == startup::kStoreCheckThread) steps("check");
      body();
      return {};
    };
    deps.page_size_seams = seams;
    if (steps) {
      deps.opening_steps = [steps](infrastructure::sqlite::OpeningStep step) {
        steps(infrastructure::sqlite::to_string(step));
      };
    }
    result_ = startup::setup_application(host_, deps);
  }
  Start(const Start&) = delete;
  ~Start() { close(); }

  // The start's answer: none, or the text the shell reports before it ends the start.
  const std::expected<void, std::string>& result() const { return result_; }
  // The dialogs the start showed (a start that hands over to them has no core).
  std::vector<std::string> dialogs() { return app_->dialog_titles(); }
  std::vector<shell::MessageDialog> dialog_records() const { return app_->dialogs; }
  std::shared_ptr<CoreApplication> core() const { return host_.state().get<CoreApplication>(); }
  std::shared_ptr<startup::OpenStore> store() const { return host_.state().get<startup::OpenStore>(); }

  // A scan of every product to its end: the run as read back, or the refusal.
  domain::contracts::Result<ProcessingRun> scan() {
    auto run = core()->scan_all_sources();
    core()->task_manager()->wait_for_idle();
    if (!run) return run;
    auto read = core()->task_manager()->read_run(run->processing_run_id);
    if (!read) return std::unexpected(read.error());
    if (!read->has_value()) return std::unexpected(StructuredError("test.run_missing", "test",
                                                                   domain::contracts::ErrorCategory::Storage,
                                                                   "the run is not stored", false));
    return **read;
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    if (auto c = core()) {
      c->task_manager()->wait_for_idle();
      (void)c->batch_exports()->wait_for_idle_for(std::chrono::minutes(1));
    }
    if (auto s = store()) (void)s->close();
  }

 private:
  std::shared_ptr<startup::testing::FakeApp> app_;
  mutable startup::testing::FakeHost host_;
  std::expected<void, std::string> result_;
  bool closed_ = false;
};

// Where the tests' folders go: a memory file system when it has room (the store syncs its files
// often, and a disk makes each case wait for it), else the temporary folder.
inline const fs::path& folder_base() {
  static const fs::path base = [] {
    std::error_code error;
    const auto space = fs::space("/dev/shm", error);
    if (!error && space.available > (1ULL << 30) && ::access("/dev/shm", W_OK) == 0) return fs::path("/dev/shm");
    return fs::temp_directory_path();
  }();
  return base;
}

// A folder of the test's own, removed at the end.
class Folder {
 public:
  explicit Folder(std::string_view name) {
    std::string pattern = (folder_base() / (std::string("vellumry-") + std::string(name) + "-XXXXXX")).string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void copy_folder(const fs::path& from, const fs::path& to) {
  std::error_code ignored;
  fs::remove_all(to, ignored);
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

// What the databases hold, as the user sees it: each session's facts and messages, and the
// favourites. Times of the store's own writes are left out; they differ from run to run.
struct StoreContents {
  std::map<std::string, std::string> sessions;  // session id -> facts and messages
  std::set<std::string> favourites;
  std::string state_check = "unread";
  std::string index_check = "unread";
  // Every table of both files, row by row: what no session reaches (a search row or an artifact
  // left without its session, a run left running) differs here. "file.table" -> its rows.
  std::map<std::string, std::string> tables;
  bool operator==(const StoreContents&) const = default;
};

inline std::string rows_of(sqlite3* db, const char* sql, std::map<std::string, std::string>* keyed,
                           std::set<std::string>* set) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
  int step = SQLITE_ROW;
  std::string first;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    std::string key = sqlite3_column_text(statement, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)) : "";
    std::string value;
    for (int column = 1; column < sqlite3_column_count(statement); ++column) {
      const auto* text = sqlite3_column_text(statement, column);
      value += text ? reinterpret_cast<const char*>(text) : "<null>";
      value += '\x1f';
    }
    if (first.empty()) first = key;
    if (keyed) (*keyed)[key] = value;
    if (set) set->insert(key);
  }
  const std::string answer = step == SQLITE_DONE ? first : std::string("error: ") + sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  return answer;
}

// Columns that hold the time of one of the store's own writes or a number it chose (the same
// content stored twice differs there): left out of a table's rows.
inline bool of_the_stores_own_writing(std::string_view column) {
  static constexpr std::string_view kColumns[] = {"updated_at_ms", "observed_at_ms", "indexed_at_ms",
                                                  "stored_at_ms", "favorited_at_ms", "message_rowid"};
  return std::find(std::begin(kColumns), std::end(kColumns), column) != std::end(kColumns);
}

// Every table of the database on `db` ("main" or an attached name) as sorted rows, under
// "`label`.table". The full-text index's own tables are read through what they must answer: no
// row of theirs without its message. Runs and checkpoints carry the run's id and times, which
// differ from one run to the next: what must hold of them is that no run is left active once
// the store is closed and no checkpoint is left without its run.
inline void read_tables(sqlite3* db, const std::string& label, std::map<std::string, std::string>& tables) {
  std::vector<std::string> names;
  {
    sqlite3_stmt* list = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name", -1, &list,
                           nullptr) != SQLITE_OK) {
      tables[label] = std::string("error: ") + sqlite3_errmsg(db);
      return;
    }
    while (sqlite3_step(list) == SQLITE_ROW) {
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
    }
    sqlite3_finalize(list);
  }
  auto rows = [&](const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      return std::string("error: ") + sqlite3_errmsg(db);
    }
    std::vector<std::string> lines;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      std::string line;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        if (of_the_stores_own_writing(sqlite3_column_name(statement, column))) continue;
        const auto* text = sqlite3_column_text(statement, column);
        line += std::string(sqlite3_column_name(statement, column)) + "=" +
                (text ? reinterpret_cast<const char*>(text) : "<null>") + '\x1f';
      }
      lines.push_back(std::move(line));
    }
    std::string answer = step == SQLITE_DONE ? "" : std::string("error: ") + sqlite3_errmsg(db) + "\n";
    sqlite3_finalize(statement);
    std::sort(lines.begin(), lines.end());
    for (const auto& line : lines) answer += line + "\n";
    return answer;
  };
  for (const std::string& name : names) {
    if (name.starts_with("sqlite_") || name.starts_with("search_messages_fts")) continue;
    // Kept readings of files only save reads: whether one is kept depends on how near the file's
    // last change the listing began, so two scans of the same home may keep different ones. A
    // wrong one shows in the next scan's catalogue, which is compared.
    if (name == "catalog_previews") continue;
    if (name == "processing_runs") {
      tables[label + ".processing_runs (active)"] =
          rows("SELECT processing_run_id, status FROM processing_runs WHERE status IN ('queued', 'running', "
               "'cancelling')");
    } else if (name == "processing_checkpoints") {
      tables[label + ".processing_checkpoints (without a run)"] =
          rows("SELECT processing_run_id, checkpoint_key FROM processing_checkpoints WHERE processing_run_id NOT IN "
               "(SELECT processing_run_id FROM processing_runs)");
    } else {
      tables[label + "." + name] = rows("SELECT * FROM \"" + name + "\"");
    }
  }
  if (std::find(names.begin(), names.end(), "search_messages_fts_docsize") != names.end()) {
    tables[label + ".search_messages_fts (without a message)"] =
        rows("SELECT id FROM search_messages_fts_docsize WHERE id NOT IN (SELECT message_rowid FROM search_messages)");
  }
}

// What the integrity check does not look at: rows whose parent row is gone (a search row or an
// artifact left without its session or location) and full-text rows without their message.
// Empty when there are none, else each, after "; ".
inline std::string orphans_in(sqlite3* db) {
  std::string found;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA foreign_key_check", -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* table = sqlite3_column_text(statement, 0);
      const auto* parent = sqlite3_column_text(statement, 2);
      found += std::string("; a row of ") + (table ? reinterpret_cast<const char*>(table) : "?") + " without its " +
               (parent ? reinterpret_cast<const char*>(parent) : "?") + " row";
    }
  }
  sqlite3_finalize(statement);
  statement = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT count(*) FROM search_messages_fts_docsize WHERE id NOT IN "
                         "(SELECT message_rowid FROM search_messages)",
                         -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_int64(statement, 0) > 0) {
    found += "; " + std::to_string(sqlite3_column_int64(statement, 0)) + " full-text rows without their message";
  }
  sqlite3_finalize(statement);
  return found;
}

// A copy of a database with its log, to read without changing the original (a read of a log
// left by a process that ended writes the shared-memory file, and may copy the log back).
class ScratchCopy {
 public:
  explicit ScratchCopy(const fs::path& database) : folder_("scratch") {
    path_ = folder_.path() / database.filename();
    for (const char* suffix : {"", "-wal", "-journal"}) {
      const fs::path from = database.string() + suffix;
      std::error_code ignored;
      if (fs::exists(from)) fs::copy_file(from, path_.string() + suffix, ignored);
    }
  }
  const fs::path& path() const { return path_; }

 private:
  Folder folder_;
  fs::path path_;
};

// Reads a store's files (or kept copies) without changing them.
inline StoreContents read_store(const fs::path& state_file, const fs::path& index_file) {
  StoreContents contents;
  sqlite3* db = nullptr;
  const ScratchCopy state(state_file);
  const ScratchCopy index(index_file);
  if (fs::exists(state.path()) && sqlite3_open_v2(state.path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    contents.state_check = rows_of(db, "PRAGMA integrity_check", nullptr, nullptr);
    rows_of(db, "SELECT conversation_id FROM favorites", nullptr, &contents.favourites);
    read_tables(db, "state", contents.tables);
  }
  sqlite3_close_v2(db);
  db = nullptr;
  if (fs::exists(index.path()) && sqlite3_open_v2(index.path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    contents.index_check = rows_of(db, "PRAGMA integrity_check", nullptr, nullptr);
    if (contents.index_check == "ok") contents.index_check += orphans_in(db);
    rows_of(db,
            "SELECT s.session_id, s.product_id, s.source_native_id, s.title, s.working_directory, s.created_at_ms, "
            // A revision marked as read before its file settled depends on when the listing
            // ran, which differs between two scans of the same files; the next scan reads it again.
            "s.source_updated_at_ms, replace(s.source_revision, ':unsettled', ''), "
            "(SELECT group_concat(message_id || '=' || role || ':' || body, '|') FROM "
            "  (SELECT * FROM search_messages m WHERE m.session_id = s.session_id ORDER BY sequence, message_id)), "
            // Each message is found by its own words through the full-text index.
            "(SELECT count(*) FROM search_messages m WHERE m.session_id = s.session_id AND length(m.body) >= 3 AND "
            "  m.message_rowid NOT IN (SELECT rowid FROM search_messages_fts WHERE search_messages_fts MATCH "
            "  '\"' || replace(substr(m.body, 1, 12), '\"', '\"\"') || '\"'))"
            " FROM sessions s",
            &contents.sessions, nullptr);
    read_tables(db, "index", contents.tables);
  }
  sqlite3_close_v2(db);
  return contents;
}

inline StoreContents read_store(const fs::path& data) {
  return read_store(data / "state.sqlite3", data / "index.sqlite3");
}

inline std::string describe(const StoreContents& contents);
inline void PrintTo(const StoreContents& contents, std::ostream* out) { *out << describe(contents); }

inline std::string describe(const StoreContents& contents) {
  std::string text = "state " + contents.state_check + ", index " + contents.index_check + ", favourites {";
  for (const auto& f : contents.favourites) text += f + " ";
  text += "}, sessions:\n";
  for (const auto& [id, facts] : contents.sessions) text += "  " + id + " " + facts.substr(0, 160) + "\n";
  return text;
}

// What differs between two readings, in full.
inline std::string difference(const StoreContents& a, const StoreContents& b) {
  std::string text;
  if (a.state_check != b.state_check) text += "state check: " + a.state_check + " / " + b.state_check + "\n";
  if (a.index_check != b.index_check) text += "index check: " + a.index_check + " / " + b.index_check + "\n";
  if (a.favourites != b.favourites) text += "favourites differ\n";
  for (const auto& [id, facts] : a.sessions) {
    const auto found = b.sessions.find(id);
    if (found == b.sessions.end()) text += "only first: " + id + " " + facts + "\n";
    else if (found->second != facts) text += "differs: " + id + "\n  " + facts + "\n  " + found->second + "\n";
  }
  for (const auto& [id, facts] : b.sessions) {
    if (!a.sessions.contains(id)) text += "only second: " + id + " " + facts + "\n";
  }
  // Table by table, the rows only one side holds.
  std::set<std::string> names;
  for (const auto& [name, rows] : a.tables) names.insert(name);
  for (const auto& [name, rows] : b.tables) names.insert(name);
  for (const auto& name : names) {
    const auto in_a = a.tables.find(name);
    const auto in_b = b.tables.find(name);
    const std::string rows_a = in_a == a.tables.end() ? "<no table>\n" : in_a->second;
    const std::string rows_b = in_b == b.tables.end() ? "<no table>\n" : in_b->second;
    if (rows_a == rows_b) continue;
    auto lines = [](const std::string& rows) {
      std::set<std::string> set;
      std::size_t start = 0;
      while (start < rows.size()) {
        const std::size_t end = rows.find('\n', start);
        set.insert(rows.substr(start, end - start));
        start = end == std::string::npos ? rows.size() : end + 1;
      }
      return set;
    };
    const auto set_a = lines(rows_a);
    const auto set_b = lines(rows_b);
    text += "table " + name + " differs:\n";
    for (const auto& line : set_a) {
      if (!set_b.contains(line)) text += "  only first: " + line.substr(0, 300) + "\n";
    }
    for (const auto& line : set_b) {
      if (!set_a.contains(line)) text += "  only second: " + line.substr(0, 300) + "\n";
    }
  }
  return text;
}

// The copies the store kept beside a file it set aside ("index.sqlite3.damaged-...").
inline std::vector<fs::path> kept_copies(const fs::path& data, std::string_view database) {
  std::vector<fs::path> kept;
  if (!fs::exists(data)) return kept;
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(std::string(database) + ".damaged-") && !name.ends_with("-wal") && !name.ends_with("-shm") &&
        !name.ends_with("-journal")) {
      kept.push_back(entry.path());
    }
  }
  return kept;
}

// How many steps a test takes: the CI budget unless the long mode asks for more.
inline std::size_t step_budget(const char* variable, std::size_t ci) {
  if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
    if (std::string_view(value) == "all") return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(std::strtoull(value, nullptr, 10));
  }
  return ci;
}

}  // namespace vellumry::faults
