#include "application/scanning/source_scanning.hpp"
#include "application/scanning/session_indexing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "application/agent_store_fixture.hpp"
#include "infrastructure/parsing/folder_faults.hpp"
#include "infrastructure/adapter_runtime/identity.hpp"

namespace vellumry::application {
namespace {

using contracts::ProcessingRun;
using contracts::ProcessingRunStatus;
using contracts::SessionId;
using testing::AgentStore;
using testing::OpenedStore;

using testing::kAllSources;
using testing::claude_id;
using testing::codex_id;
using testing::antigravity_id;


// The tool's summary database. In WAL mode, opening it carelessly leaves -wal and -shm files
// beside it.
void write_summary_database(const std::filesystem::path& path, const std::string& id, bool wal) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string sql =
      std::string(wal ? "PRAGMA journal_mode=WAL;" : "") +
      "CREATE TABLE conversation_summaries (conversation_id TEXT PRIMARY KEY, preview TEXT,"
      " workspace_uris TEXT, last_modified_time TEXT);"
      "INSERT INTO conversation_summaries VALUES ('" + id +
      "', 'Catalogue pass summary', '[\"file:///home/dev/p3\"]', '2025-03-03 08:00:09Z');";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// The codes and "relative_path" details of the run's errors, in order.
std::vector<std::string> error_paths(const ProcessingRun& run) {
  std::vector<std::string> listed;
  for (const contracts::StructuredError& error : run.errors) {
    const auto& details = error.details.get();
    listed.push_back(error.code + " " +
                     (details.contains("relative_path") ? details["relative_path"].get<std::string>() : ""));
  }
  return listed;
}

// Every scan test runs the pass both ways: every step of a session on the scan thread, and with
// workers parsing ahead of it; what the run, the index and the hooks see must not differ.
class ScanTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  AgentStore store;
  OpenedStore opened;
  std::shared_ptr<TaskManager> manager;
  std::atomic<int> parses{0};
  std::vector<std::string> parsed_keys;

  void SetUp() override {
    ASSERT_TRUE(opened.repository);
    manager = TaskManager::create(opened.repository);
  }
  void TearDown() override { manager->wait_for_idle(); }

  // One scan to its end; every parse that produced a session is counted.
  ProcessingRun scan(std::vector<LocalSource> products, bool tolerate, ScanHooks hooks = {}) {
    auto after_parse = std::move(hooks.after_parse);
    hooks.after_parse = [this, after_parse](const contracts::Session& session,
                                            const std::filesystem::path& path) {
      ++parses;
      parsed_keys.push_back(session.source_native_id.value_or(""));
      if (after_parse) after_parse(session, path);
    };
    hooks.indexing.parse_workers = GetParam();
    // What a scan reads is current for the next one only for files that had settled.
    if (!hooks.file_clock) hooks.file_clock = testing::clock_past_every_write;
    auto run = spawn_source_scan(*manager, "scan-all-sources-task", opened.repository,
                                 opened.repository, store.roots, std::move(products), tolerate,
                                 std::move(hooks));
    EXPECT_TRUE(run.has_value());
    manager->wait_for_idle();
    auto stored = opened.repository->get_run(run->processing_run_id);
    EXPECT_TRUE(stored && stored->has_value());
    return **stored;
  }
  ProcessingRun scan_all(ScanHooks hooks = {}) {
    return scan({kAllSources.begin(), kAllSources.end()}, true, std::move(hooks));
  }
  // A scan of every product while the Claude project "-home-dev-p2", the Codex day "2025/03/05"
  // and the AntiGravity conversation "g-two" cannot be read. The process runs as root in CI,
  // where permissions do not stop a read: the folders fail through the directory reader's seam
  // as a folder of mode 000 fails for a user.
  ProcessingRun scan_with_unreadable_folders() {
    infrastructure::parsing::ScopedFolderFault project(store.claude("-home-dev-p2"), EACCES);
    infrastructure::parsing::ScopedFolderFault day(store.codex("2025/03/05"), EACCES);
    infrastructure::parsing::ScopedFolderFault brain(store.roots.antigravity_root / "brain" / "g-two", EACCES);
    return scan_all();
  }

  bool indexed(const SessionId& id) {
    auto revision = opened.repository->indexed_revision(id);
    EXPECT_TRUE(revision.has_value());
    return revision && revision->has_value();
  }
  std::size_t segments(const SessionId& id) {
    auto rows = opened.repository->session_segments(id);
    EXPECT_TRUE(rows.has_value());
    return rows ? rows->size() : 0;
  }
  bool catalogued(const SessionId& id) {
    auto session = opened.repository->get_session(id);
    EXPECT_TRUE(session.has_value());
    return session && session->has_value();
  }
  int take_parses() { return parses.exchange(0); }
};

TEST_P(ScanTest, AScanOfAllSourcesIndexesEverythingAndLeavesTheAgentFoldersUntouched) {
  store.populate();
  write_summary_database(store.roots.antigravity_root / "conversation_summaries.db", "g-one", false);
  const auto before = testing::tree_fingerprint(store.home.path());

  ProcessingRun run = scan_all();

  EXPECT_EQ(testing::changed_paths(before, testing::tree_fingerprint(store.home.path())),
            std::vector<std::string>{});
  EXPECT_EQ(run.status, ProcessingRunStatus::Succeeded) << (run.errors.empty() ? "" : run.errors[0].debug_string());
  EXPECT_EQ(run.inputs, (std::vector<contracts::ProcessingReference>{{"source_product", "antigravity"},
                                                                     {"source_product", "claude_code"},
                                                                     {"source_product", "codex"}}));
  EXPECT_EQ(run.counts.succeeded, 5u);
  EXPECT_EQ(run.progress.completed_units, 5u);
  EXPECT_EQ(run.progress.total_units, 5u);
  EXPECT_EQ(run.progress.phase, "indexed");
  EXPECT_EQ(run.outputs, (std::vector<contracts::ProcessingReference>{
                             {"adapter_receipt", "local_source_catalog:multiple:1"}}));
  EXPECT_EQ(take_parses(), 5);
  for (const SessionId& id : {claude_id("c-one"), claude_id("c-two"), codex_id("x-one"),
                              codex_id("x-two"), antigravity_id("g-one")}) {
    EXPECT_TRUE(catalogued(id));
    EXPECT_TRUE(indexed(id));
    EXPECT_EQ(segments(id), 2u) << "user and assistant message";
  }
  auto summary = opened.repository->get_session(antigravity_id("g-one"));
  EXPECT_EQ((*summary)->title, "Catalogue pass summary");
  EXPECT_EQ((*summary)->working_directory, "/home/dev/p3");

  // The cursor before the last session: sequence n - 1, sorted keys.
  const SessionId last = std::max(codex_id("x-one"), codex_id("x-two"));
  auto cursor = opened.repository->get_checkpoint(run.processing_run_id, "search_index_cursor");
  ASSERT_TRUE(cursor && cursor->has_value());
  EXPECT_EQ((*cursor)->sequence, 4u);
  EXPECT_EQ((*cursor)->payload.dump(),
            R"({"completed":4,"session_id":")" + last.as_str() + R"(","total":5})");
}

// A plain read-only open of a WAL database creates "-wal" and "-shm" files beside it whenever the
// folder is writable; the agent's folder must stay as it was.
TEST_P(ScanTest, AWalModeSummaryDatabaseGetsNoFilesBesideIt) {
  store.populate();
  write_summary_database(store.roots.antigravity_root / "conversation_summaries.db", "g-one", true);
  const auto before = testing::tree_fingerprint(store.home.path());
  ProcessingRun run = scan_all();
  EXPECT_EQ(run.status, ProcessingRunStatus::Succeeded);
  EXPECT_EQ(testing::changed_paths(before, testing::tree_fingerprint(store.home.path())),
            std::vector<std::string>{});
}

TEST_P(ScanTest, AMissingRootEmptiesItsProductInAScanOfAllSources) {
  store.populate();
  ASSERT_EQ(scan_all().status, ProcessingRunStatus::Succeeded);
  std::filesystem::remove_all(store.roots.antigravity_root);

  ProcessingRun run = scan_all();

  EXPECT_EQ(run.status, ProcessingRunStatus::Succeeded);
  EXPECT_EQ(run.counts.succeeded, 4u);
  EXPECT_EQ(run.outputs.at(0).reference_id, "local_source_catalog:multiple:1");
  EXPECT_FALSE(catalogued(antigravity_id("g-one")));
  EXPECT_EQ(segments(antigravity_id("g-one")), 0u);
  auto location = opened.repository->get_source_location(
      contracts::SourceLocationId("source:antigravity-default"));
  ASSERT_TRUE(location && location->has_value()) << "the location row stays";
  EXPECT_EQ((*location)->display_name, "Antigravity 本地 Sessions");
  EXPECT_TRUE(indexed(claude_id("c-one")));
  EXPECT_TRUE(indexed(codex_id("x-two")));
}

TEST_P(ScanTest, AOneProductScanWithAMissingRootFailsAndWritesNothing) {
  store.populate();
  ASSERT_EQ(scan({LocalSource::ClaudeCode}, false).status, ProcessingRunStatus::Succeeded);
  std::filesystem::remove_all(store.roots.codex_root);

  ProcessingRun run = scan({LocalSource::Codex}, false);

  EXPECT_EQ(run.status, ProcessingRunStatus::Failed);
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_EQ(run.errors[0].code, "application.source_open_failed");
  EXPECT_EQ(run.errors[0].message, "Codex source could not be opened: No such file or directory");
  EXPECT_EQ(run.errors[0].component, "application");
  EXPECT_EQ(run.errors[0].category, contracts::ErrorCategory::Io);
  EXPECT_EQ(run.errors[0].details.get().value("relative_path", ""), ".") << "the root itself";
  EXPECT_TRUE(run.outputs.empty());
  auto location = opened.repository->get_source_location(contracts::SourceLocationId("source:codex-default"));
  ASSERT_TRUE(location.has_value());
  EXPECT_FALSE(location->has_value());
  auto cursor = opened.repository->get_checkpoint(run.processing_run_id, "search_index_cursor");
  EXPECT_FALSE(cursor->has_value());
  EXPECT_TRUE(indexed(claude_id("c-one")));
}

TEST_P(ScanTest, OnlyChangedSessionsAreParsedAgain) {
  store.populate();
  ASSERT_EQ(scan_all().status, ProcessingRunStatus::Succeeded);
  ASSERT_EQ(take_parses(), 5);

  ProcessingRun second = scan_all();
  EXPECT_EQ(second.status, ProcessingRunStatus::Succeeded);
  EXPECT_TRUE(second.errors.empty());
  EXPECT_EQ(second.progress.completed_units, 5u);
  EXPECT_EQ(take_parses(), 0) << "nothing changed, nothing parsed";

  // A touch (same content, new time) changes the revision of both kinds of transcript.
  testing::shift_mtime(store.claude("-home-dev-p1/c-one.jsonl"), 30);
  testing::shift_mtime(store.codex("2025/03/02/rollout-b.jsonl"), 30);
  parsed_keys.clear();
  EXPECT_EQ(scan_all().status, ProcessingRunStatus::Succeeded);
  EXPECT_EQ(take_parses(), 2);
  EXPECT_EQ(parsed_keys, (std::vector<std::string>{"-home-dev-p1/c-one.jsonl", "2025/03/02/rollout-b.jsonl"}));
}

TEST_P(ScanTest, AFileAppendedDuringItsParseIsDroppedWithAWarningAndParsedAgainNextTime) {
  store.populate();
  const std::string key = "2025/03/02/rollout-a.jsonl";
  ScanHooks appending;
  appending.after_parse = [&](const contracts::Session& session, const std::filesystem::path& path) {
    if (session.source_native_id == key) {
      testing::append_file(path, R"({"timestamp":"2025-03-02T09:00:09Z","type":"event_msg","payload":{}})" "\n");
      testing::shift_mtime(path, 5);  // coarse clocks may not move within one test
    }
  };

  ProcessingRun run = scan_all(appending);

  EXPECT_EQ(run.status, ProcessingRunStatus::PartiallySucceeded);
  EXPECT_EQ(run.counts.failed, 0u);
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_EQ(run.errors[0].code, "application.search_source_changed");
  EXPECT_EQ(run.errors[0].severity, contracts::ErrorSeverity::Warning);
  EXPECT_TRUE(run.errors[0].retryable);
  EXPECT_EQ(run.errors[0].message, "A conversation changed while its search index was being built");
  EXPECT_FALSE(indexed(codex_id("x-one")));
  EXPECT_EQ(segments(codex_id("x-one")), 0u);
  EXPECT_TRUE(indexed(codex_id("x-two")));
  take_parses();

  parsed_keys.clear();
  ProcessingRun next = scan_all();
  EXPECT_EQ(next.status, ProcessingRunStatus::Succeeded);
  EXPECT_EQ(parsed_keys, std::vector<std::string>{key});
  EXPECT_TRUE(indexed(codex_id("x-one")));
  EXPECT_EQ(segments(codex_id("x-one")), 2u);
}

TEST_P(ScanTest, VanishedSourcesLeaveTheIndex) {
  store.populate();
  ASSERT_EQ(scan_all().status, ProcessingRunStatus::Succeeded);

  // Gone before the scan: the catalogue drops the session with its rows.
  std::filesystem::remove(store.claude("-home-dev-p1/c-two.jsonl"));
  // Gone between the catalogue pass and its turn: its rows go, nothing is recorded.
  ScanHooks deleting;
  deleting.before_session = [&](const contracts::Session& session) {
    if (session.source_native_id == "-home-dev-p1/c-one.jsonl") {
      std::filesystem::remove(store.claude("-home-dev-p1/c-one.jsonl"));
    }
  };
  ProcessingRun run = scan({LocalSource::ClaudeCode}, false, deleting);

  EXPECT_EQ(run.status, ProcessingRunStatus::Succeeded);
  EXPECT_TRUE(run.errors.empty());
  EXPECT_EQ(run.outputs.at(0).reference_id, "claude_code_jsonl:claude-code-transcript-jsonl-v1:1.0.0");
  EXPECT_FALSE(catalogued(claude_id("c-two")));
  EXPECT_EQ(segments(claude_id("c-two")), 0u);
  EXPECT_TRUE(catalogued(claude_id("c-one")));
  EXPECT_FALSE(indexed(claude_id("c-one")));
  EXPECT_EQ(segments(claude_id("c-one")), 0u);
}

// A source that changes between the look at its turn and its read: gone by the read, it takes
// its rows with it and nothing is recorded, as a look that found it gone would have it; still
// there but no longer readable as a source (here put back as a link to a copy), it keeps the rows
// and revision of its last good read, and the run names it.
TEST_P(ScanTest, ASourceThatChangesBetweenTheLookAndTheReadGoesOnlyWhenItIsGone) {
  store.populate();
  ASSERT_EQ(scan({LocalSource::ClaudeCode}, false).status, ProcessingRunStatus::Succeeded);
  const std::string gone = "-home-dev-p1/c-one.jsonl";
  const std::string linked = "-home-dev-p1/c-two.jsonl";
  const auto revision = *opened.repository->indexed_revision(claude_id("c-two"));
  ASSERT_TRUE(revision.has_value());
  ASSERT_EQ(segments(claude_id("c-two")), 2u);
  testing::shift_mtime(store.claude(gone), 10);
  testing::shift_mtime(store.claude(linked), 10);

  std::mutex changed_mutex;
  std::set<std::string> changed;
  ScanHooks changing;
  changing.before_parse = [&](const contracts::Session& session, const std::filesystem::path& path, std::uint64_t) {
    const std::string key = session.source_native_id.value_or("");
    {
      std::lock_guard lock(changed_mutex);
      if (!changed.insert(key).second) return;
    }
    if (key == gone) std::filesystem::remove(path);
    if (key == linked) {
      const std::filesystem::path copy = store.home.path() / "c-two-copy.jsonl";
      std::filesystem::copy_file(path, copy);
      std::filesystem::remove(path);
      std::filesystem::create_symlink(copy, path);
    }
  };
  ProcessingRun run = scan({LocalSource::ClaudeCode}, false, changing);

  EXPECT_EQ(run.status, ProcessingRunStatus::PartiallySucceeded);
  EXPECT_EQ(run.counts.failed, 1u);
  EXPECT_EQ(error_paths(run), std::vector<std::string>{"source_symlink_rejected " + linked});
  EXPECT_FALSE(indexed(claude_id("c-one")));
  EXPECT_EQ(segments(claude_id("c-one")), 0u) << "the rows of a source gone stay";
  EXPECT_EQ(*opened.repository->indexed_revision(claude_id("c-two")), revision);
  EXPECT_EQ(segments(claude_id("c-two")), 2u) << "the rows of the last good read are lost";
}

// A session that was unchanged at the listing, changed at its turn after another session of
// its folder was looked at: each change is taken as it is then. A folder replaced by a copy
// keeps the session's rows (the copy holds the same text) rather than answering for the folder
// that was removed.
TEST_P(ScanTest, AnUnchangedSessionChangedAtItsTurnIsTakenAsItIsThen) {
  namespace fs = std::filesystem;
  const std::string folder = "-home-dev-p1";
  const std::string rewritten = "Rewritten at its turn.";
  auto rewrite = [&](const fs::path& path, const std::string& session) {
    testing::write_file(path, testing::claude_transcript(session, "How do I bound the reader?", rewritten));
  };
  auto replace_folder = [&](bool rewriting, const std::string& session, const std::string& name) {
    const fs::path copy = store.claude(folder + ".copy");
    fs::copy(store.claude(folder), copy, fs::copy_options::recursive);
    if (rewriting) rewrite(copy / name, session);
    fs::remove_all(store.claude(folder));
    fs::rename(copy, store.claude(folder));
  };
  struct Case {
    const char* change;
    std::function<void(const fs::path& path, const std::string& session, const std::string& name)> apply;
    bool kept;           // the session is indexed after the scan
    bool rewritten;      // its rows hold the text written at its turn
  };
  const std::vector<Case> cases = {
      {"rewritten in place", [&](const fs::path& path, const std::string& session, const std::string&) {
         rewrite(path, session);
       }, true, true},
      {"removed", [](const fs::path& path, const std::string&, const std::string&) { fs::remove(path); },
       false, false},
      {"replaced by a file renamed over it",
       [&](const fs::path& path, const std::string& session, const std::string&) {
         rewrite(path.string() + ".next", session);
         fs::rename(path.string() + ".next", path);
       }, true, true},
      {"its folder replaced by a copy",
       [&](const fs::path&, const std::string& session, const std::string& name) {
         replace_folder(false, session, name);
       }, true, false},
      {"its folder replaced by a copy with the file rewritten",
       [&](const fs::path&, const std::string& session, const std::string& name) {
         replace_folder(true, session, name);
       }, true, true},
  };
  store.populate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    testing::write_file(store.claude(folder + "/c-one.jsonl"),
                        testing::claude_transcript("c-one", "How do I bound the reader?", "Use the parsing limits."));
    testing::write_file(store.claude(folder + "/c-two.jsonl"),
                        testing::claude_transcript("c-two", "How do I bound the reader?", "Use the parsing limits."));
    ASSERT_EQ(scan({LocalSource::ClaudeCode}, false).status, ProcessingRunStatus::Succeeded);

    // Changed at the turn of the folder's second session, once the first was looked at.
    std::string changed;
    int seen = 0;
    ScanHooks changing;
    changing.before_session = [&](const contracts::Session& session) {
      const std::string key = session.source_native_id.value_or("");
      if (!key.starts_with(folder + "/") || ++seen != 2) return;
      changed = key.substr(folder.size() + 1);
      c.apply(store.claude(key), changed.substr(0, changed.find('.')), changed);
    };
    ProcessingRun run = scan({LocalSource::ClaudeCode}, false, changing);
    ASSERT_FALSE(changed.empty());
    EXPECT_EQ(run.status, ProcessingRunStatus::Succeeded);
    const SessionId id = claude_id(changed.substr(0, changed.find('.')));
    EXPECT_EQ(indexed(id), c.kept);
    auto rows = opened.repository->session_segments(id);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), c.kept ? 2u : 0u);
    const bool holds_rewrite = std::ranges::any_of(*rows, [&](const search::SearchSegment& row) {
      return row.body.find(rewritten) != std::string::npos;
    });
    EXPECT_EQ(holds_rewrite, c.rewritten);
  }
}

TEST_P(ScanTest, ACancelStopsBeforeTheNextSession) {
  store.populate();
  int seen = 0;
  ScanHooks cancelling;
  cancelling.before_session = [&](const contracts::Session&) {
    if (++seen != 2) return;
    auto active = opened.repository->list_incomplete_runs();
    ASSERT_TRUE(active && active->size() == 1);
    ASSERT_TRUE(opened.repository->request_cancel(active->front().processing_run_id).has_value());
  };

  // One source read at a time: a worker may read the session after the one being stored, never
  // further, and must stop waiting when the scan stops.
  cancelling.indexing.bytes_in_flight = 1;
  std::atomic<int> reads = 0;
  cancelling.before_parse = [&](const contracts::Session&, const std::filesystem::path&, std::uint64_t) {
    ++reads;
  };

  ProcessingRun run = scan_all(cancelling);

  EXPECT_EQ(run.status, ProcessingRunStatus::Cancelled);
  if (GetParam() == 0) {
    EXPECT_EQ(reads.load(), 1);
  } else {
    EXPECT_LE(reads.load(), 2);
  }
  EXPECT_TRUE(run.finished_at.has_value());
  EXPECT_EQ(run.progress.completed_units, 5u);
  EXPECT_EQ(run.progress.total_units, 5u);
  EXPECT_EQ(run.progress.phase, "indexed");
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(take_parses(), 1);
  EXPECT_TRUE(indexed(antigravity_id("g-one")));  // the first session, before the request
  for (const SessionId& id : {claude_id("c-one"), claude_id("c-two"), codex_id("x-one")}) {
    EXPECT_TRUE(catalogued(id)) << "catalogues are written before the first checkpoint";
    EXPECT_FALSE(indexed(id));
  }
  auto cursor = opened.repository->get_checkpoint(run.processing_run_id, "search_index_cursor");
  EXPECT_EQ((*cursor)->sequence, 1u);
}

// An exception on either side of the pass, the thread that parses or the one that stores, fails
// the run and nothing else.
TEST_P(ScanTest, AWorkerThatThrowsFailsItsRunAndNothingElse) {
  store.populate();
  for (const bool while_parsing : {true, false}) {
    SCOPED_TRACE(while_parsing ? "thrown while parsing" : "thrown before storing");
    ScanHooks throwing;
    if (while_parsing) {
      throwing.before_parse = [](const contracts::Session& session, const std::filesystem::path&,
                                 std::uint64_t) {
        if (session.source_native_id == "2025/03/02/rollout-a.jsonl") throw std::runtime_error("adapter blew up");
      };
    } else {
      throwing.after_parse = [](const contracts::Session&, const std::filesystem::path&) {
        throw std::runtime_error("adapter blew up");
      };
    }

    ProcessingRun run = scan_all(throwing);

    EXPECT_EQ(run.status, ProcessingRunStatus::Failed);
    ASSERT_FALSE(run.errors.empty());
    EXPECT_EQ(run.errors.back().code, "application.boundary_task_panicked");
    EXPECT_TRUE(run.finished_at.has_value());
    // The store is still usable: the next scan runs normally.
    EXPECT_EQ(scan_all().status, ProcessingRunStatus::Succeeded);
    // Forget the index so the next round parses everything again.
    for (const SessionId& id : {antigravity_id("g-one"), claude_id("c-one"), claude_id("c-two"),
                                codex_id("x-one"), codex_id("x-two")}) {
      ASSERT_TRUE(opened.repository->remove_session_segments(id).has_value());
    }
  }
}

TEST_P(ScanTest, AFailedParseIsCountedAndRecorded) {
  store.populate();
  testing::write_file(store.claude("-home-dev-p1/broken.jsonl"), "{\"type\":\"user\"\n");
  ProcessingRun run = scan({LocalSource::ClaudeCode}, false);
  EXPECT_EQ(run.status, ProcessingRunStatus::PartiallySucceeded);
  EXPECT_EQ(run.counts.failed, 1u);
  // The broken file is a failure, not an accepted session as well.
  EXPECT_EQ(run.counts.succeeded, 2u);
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_EQ(run.errors[0].code, "json_invalid");
  EXPECT_TRUE(indexed(claude_id("c-one")));
}

// However a file fails (cut inside a later record, garbage from its first line, emptied), the
// run counts it once, as failed: accepted and failed add up to the sessions catalogued.
TEST_P(ScanTest, AFailedFileIsNeverCountedAsAcceptedToo) {
  store.populate();
  const ProcessingRun clean = scan({LocalSource::ClaudeCode}, false);
  ASSERT_EQ(clean.counts.failed, 0u);
  const std::uint64_t sessions = clean.counts.succeeded;
  testing::write_file(store.claude("-home-dev-p1/broken.jsonl"), "{\"type\":\"user\"\n");
  testing::write_file(store.claude("-home-dev-p1/f00dfeed-0000-4000-8000-000000000001.jsonl"),
                      "{\"type\":\"user\",\"message\": not json\n");
  testing::write_file(store.claude("-home-dev-p1/f00dfeed-0000-4000-8000-000000000002.jsonl"), "");
  const ProcessingRun run = scan({LocalSource::ClaudeCode}, false);
  EXPECT_EQ(run.status, ProcessingRunStatus::PartiallySucceeded);
  EXPECT_EQ(run.counts.succeeded, sessions);
  EXPECT_GE(run.counts.failed, 2u);
  EXPECT_EQ(run.counts.failed, run.errors.size());
}

// A later read that fails, or that catches the file mid-change, must not cost the session what
// an earlier scan indexed: its rows and revision stay, the run says why, the next scan retries.
TEST_P(ScanTest, AReparseThatFailsKeepsWhatWasIndexedBefore) {
  store.populate();
  ASSERT_EQ(scan({LocalSource::ClaudeCode}, false).status, ProcessingRunStatus::Succeeded);
  auto revision_of = [&](const SessionId& id) {
    auto revision = opened.repository->indexed_revision(id);
    EXPECT_TRUE(revision.has_value());
    return revision ? revision->value_or("") : std::string();
  };
  const std::string one_before = revision_of(claude_id("c-one"));
  const std::string two_before = revision_of(claude_id("c-two"));
  ASSERT_FALSE(one_before.empty());

  testing::append_file(store.claude("-home-dev-p1/c-one.jsonl"), "{\"type\":\"user\"\n");
  testing::shift_mtime(store.claude("-home-dev-p1/c-one.jsonl"), 10);
  testing::shift_mtime(store.claude("-home-dev-p1/c-two.jsonl"), 10);
  ScanHooks appending;
  appending.after_parse = [&](const contracts::Session& session, const std::filesystem::path& path) {
    if (session.source_native_id == "-home-dev-p1/c-two.jsonl") testing::shift_mtime(path, 5);
  };
  ProcessingRun run = scan({LocalSource::ClaudeCode}, false, appending);

  EXPECT_EQ(run.status, ProcessingRunStatus::PartiallySucceeded);
  EXPECT_EQ(run.counts.failed, 1u);
  std::vector<std::string> named = error_paths(run);
  std::ranges::sort(named);
  EXPECT_EQ(named, (std::vector<std::string>{"application.search_source_changed -home-dev-p1/c-two.jsonl",
                                             "json_invalid -home-dev-p1/c-one.jsonl"}));
  for (const SessionId& id : {claude_id("c-one"), claude_id("c-two")}) {
    EXPECT_EQ(segments(id), 2u) << "the rows of the last good read stay";
  }
  EXPECT_EQ(revision_of(claude_id("c-one")), one_before);
  EXPECT_EQ(revision_of(claude_id("c-two")), two_before);

  // Mended: the next scan reads both again and indexes what is there now.
  testing::write_file(store.claude("-home-dev-p1/c-one.jsonl"),
                      testing::claude_transcript("c-one", "A mended question", "A mended answer"));
  parsed_keys.clear();
  EXPECT_EQ(scan({LocalSource::ClaudeCode}, false).status, ProcessingRunStatus::Succeeded);
  std::ranges::sort(parsed_keys);
  EXPECT_EQ(parsed_keys, (std::vector<std::string>{"-home-dev-p1/c-one.jsonl", "-home-dev-p1/c-two.jsonl"}));
  EXPECT_NE(revision_of(claude_id("c-one")), one_before);
  EXPECT_NE(revision_of(claude_id("c-two")), two_before);

  // A Codex rollout whose last record is being written (no line feed yet) keeps its messages.
  {
    const std::filesystem::path file = store.codex("2025/03/02/rollout-b.jsonl");
    ASSERT_EQ(scan({LocalSource::Codex}, false).status, ProcessingRunStatus::Succeeded);
    const auto messages_before = opened.repository->session_segments(codex_id("x-two"));
    ASSERT_TRUE(messages_before && !messages_before->empty());
    testing::append_file(file, R"({"timestamp":"2025-03-02T09:09:01Z","type":"response_item","payload":{"type":"mess)");
    testing::shift_mtime(file, 15);
    const ProcessingRun writing = scan({LocalSource::Codex}, false);
    EXPECT_EQ(writing.status, ProcessingRunStatus::Succeeded)
        << (writing.errors.empty() ? "" : writing.errors[0].debug_string());
    const auto messages_after = opened.repository->session_segments(codex_id("x-two"));
    ASSERT_TRUE(messages_after.has_value());
    EXPECT_EQ(*messages_after, *messages_before) << "a record being written costs the earlier messages";
  }

  // A Codex rollout whose preview still reads but whose parse stops at a cut record appended
  // after the last good read (then another record, or the end of the file): the session keeps
  // its messages and revision, the run names it.
  const std::string answer =
      R"({"timestamp":"2025-03-02T09:09:01Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Later."}]}})";
  const char* const cuts[] = {"{\"type\":\"response_item\",\n", "{\"type\":\"response_item\",\"payload\":{\n"};
  for (const bool more : {false, true}) {
    for (const char* cut_record : cuts) {
      SCOPED_TRACE(std::string(cut_record) + (more ? " then a record" : ""));
      const std::filesystem::path file = store.codex("2025/03/02/rollout-b.jsonl");
      testing::write_file(file, testing::codex_rollout("x-two", "Explain the cancel flag", "It is read at checkpoints."));
      testing::shift_mtime(file, 20);
      ASSERT_EQ(scan({LocalSource::Codex}, false).status, ProcessingRunStatus::Succeeded);
      const SessionId rollout = codex_id("x-two");
      const auto messages_before = opened.repository->session_segments(rollout);
      ASSERT_TRUE(messages_before && !messages_before->empty());
      const std::string rollout_before = revision_of(rollout);
      testing::append_file(file, std::string(cut_record) + (more ? answer + "\n" : ""));
      testing::shift_mtime(file, 30);
      const ProcessingRun cut = scan({LocalSource::Codex}, false);
      EXPECT_EQ(cut.status, ProcessingRunStatus::PartiallySucceeded);
      EXPECT_EQ(error_paths(cut), (std::vector<std::string>{"json_invalid 2025/03/02/rollout-b.jsonl"}));
      EXPECT_TRUE(catalogued(rollout)) << "its preview was readable";
      const auto messages_after = opened.repository->session_segments(rollout);
      ASSERT_TRUE(messages_after.has_value());
      EXPECT_EQ(*messages_after, *messages_before) << "the messages of the last good read stay";
      EXPECT_EQ(revision_of(rollout), rollout_before);
    }
  }
}

// A record that cannot be read past the part the preview reads fails the parse; the run names
// the file by its place in the agent's folder, not as the adapter saw it.
// A rescan that finds every session unchanged asks about a cancel only after every few of them,
// and still stops within that many sessions of the request.
TEST_P(ScanTest, ACancelStopsALongPassOfUnchangedSessions) {
  const std::size_t count = 4 * kUnchangedSessionsPerCancelAsk;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = "c-" + std::to_string(i);
    testing::write_file(store.claude("-home-dev-p1/" + id + ".jsonl"),
                        testing::claude_transcript(id, "Question " + id, "Answer " + id));
  }
  ASSERT_EQ(scan({LocalSource::ClaudeCode}, false).status, ProcessingRunStatus::Succeeded);

  std::size_t seen = 0;
  ScanHooks cancelling;
  cancelling.before_session = [&](const contracts::Session&) {
    if (++seen != 2) return;
    auto active = opened.repository->list_incomplete_runs();
    ASSERT_TRUE(active && active->size() == 1);
    ASSERT_TRUE(opened.repository->request_cancel(active->front().processing_run_id).has_value());
  };
  const int parses_before = parses.load();
  ProcessingRun run = scan({LocalSource::ClaudeCode}, false, cancelling);

  EXPECT_EQ(run.status, ProcessingRunStatus::Cancelled) << "sessions looked at: " << seen;
  EXPECT_LE(seen, 2 + kUnchangedSessionsPerCancelAsk);
  EXPECT_EQ(parses.load(), parses_before);
}

TEST_P(ScanTest, AFailedParseNamesTheFileBelowTheAgentsFolder) {
  store.populate();
  testing::append_file(store.codex("2025/03/02/rollout-b.jsonl"), "{\"type\":\"response_item\",\n");
  testing::append_file(store.antigravity_transcript_file("g-one"), "{\"step_index\":2,\n");

  ProcessingRun run = scan_all();

  EXPECT_EQ(run.status, ProcessingRunStatus::PartiallySucceeded);
  EXPECT_EQ(run.counts.failed, 2u);
  EXPECT_EQ(error_paths(run), (std::vector<std::string>{
                                  "json_invalid brain/g-one/.system_generated/logs/transcript.jsonl",
                                  "json_invalid 2025/03/02/rollout-b.jsonl"}));
  EXPECT_TRUE(catalogued(codex_id("x-two"))) << "its preview was readable";
  EXPECT_EQ((*opened.repository->get_session(codex_id("x-two")))->title, "Explain the cancel flag");
}

// Scanning while the agent writes: its last record has no line feed yet.
TEST_P(ScanTest, ATranscriptBeingWrittenKeepsItsIndexAndItsLastRecordComesNextTime) {
  store.populate();
  ASSERT_EQ(scan({LocalSource::ClaudeCode}, false).status, ProcessingRunStatus::Succeeded);
  const auto path = store.claude("-home-dev-p1/c-one.jsonl");
  const std::string record =
      R"({"type":"user","sessionId":"c-one","uuid":"u2","timestamp":"2025-03-01T10:01:00Z","message":{"role":"user","content":"And a second question"}})";
  testing::append_file(path, record.substr(0, 60));
  testing::shift_mtime(path, 10);

  ProcessingRun writing = scan({LocalSource::ClaudeCode}, false);
  EXPECT_EQ(writing.status, ProcessingRunStatus::Succeeded)
      << (writing.errors.empty() ? "" : writing.errors[0].debug_string());
  EXPECT_EQ(segments(claude_id("c-one")), 2u);

  testing::append_file(path, record.substr(60) + "\n");
  testing::shift_mtime(path, 10);
  EXPECT_EQ(scan({LocalSource::ClaudeCode}, false).status, ProcessingRunStatus::Succeeded);
  EXPECT_EQ(segments(claude_id("c-one")), 3u);
}

// The errors of scan_with_unreadable_folders: each folder's warning, once (the AntiGravity
// conversation whose brain folder cannot be read is not tried again for its transcript).
const std::vector<std::string> kUnreadableFolderErrors{
    "source_read_dir brain/g-two", "source_read_dir -home-dev-p2", "source_read_dir 2025/03/05"};

// Names that differ only in bytes that are not UTF-8 share one lossy text, so they could never
// be told apart or opened again by it; one such file must not stop every scan.
TEST_P(ScanTest, FilesWhosePathsAreNotUtf8AreLeftOutWithAWarning) {
  store.populate();
  testing::write_file(store.claude("p/a\xfe.jsonl"), testing::claude_transcript("c-fe", "fe", "fe"));
  testing::write_file(store.claude("p/a\xff.jsonl"), testing::claude_transcript("c-ff", "ff", "ff"));
  testing::write_file(store.codex("2025/03/04/r\xff.jsonl"), testing::codex_rollout("x-ff", "ff", "ff"));
  store.add_antigravity("g\xff", "ff", "ff");

  ProcessingRun run = scan_all();

  EXPECT_EQ(run.status, ProcessingRunStatus::PartiallySucceeded);
  EXPECT_EQ(run.counts.failed, 0u);
  EXPECT_EQ(error_paths(run), (std::vector<std::string>{
                                  "source_path_not_utf8 conversations/g\uFFFD.db",
                                  "source_path_not_utf8 p/a\uFFFD.jsonl",
                                  "source_path_not_utf8 p/a\uFFFD.jsonl",
                                  "source_path_not_utf8 2025/03/04/r\uFFFD.jsonl"}));
  for (const contracts::StructuredError& warning : run.errors) {
    EXPECT_EQ(warning.severity, contracts::ErrorSeverity::Warning);
  }
  EXPECT_EQ(run.counts.succeeded, 5u);
  for (const SessionId& id : {claude_id("c-fe"), claude_id("c-ff"), codex_id("x-ff")}) {
    EXPECT_FALSE(catalogued(id));
  }
  for (const SessionId& id : {claude_id("c-one"), claude_id("c-two"), codex_id("x-one"),
                              codex_id("x-two"), antigravity_id("g-one")}) {
    EXPECT_TRUE(indexed(id));
  }
  EXPECT_EQ(scan_all().status, ProcessingRunStatus::PartiallySucceeded) << "and again next time";
}

// A subagent's transcript carries its parent's session id; written later, it must not hide the
// conversation it belongs to.
TEST_P(ScanTest, OfTheFilesOfOneSessionTheOneNamedAfterItIsIndexed) {
  store.populate();
  const std::string subagent = "-home-dev-p1/agent-7f3a.jsonl";
  testing::write_file(store.claude(subagent),
                      testing::claude_transcript("c-one", "A subagent's small task", "Done"));
  testing::shift_mtime(store.claude(subagent), 100);
  testing::write_file(store.codex("2025/03/02/rollout-2025-03-02-x-two.jsonl"),
                      testing::codex_rollout("x-two", "The named rollout", "Kept"));
  testing::shift_mtime(store.codex("2025/03/02/rollout-b.jsonl"), 100);

  ProcessingRun run = scan({LocalSource::ClaudeCode, LocalSource::Codex}, true);

  // Every real history has such files: they are counted, and no fault.
  EXPECT_EQ(run.status, ProcessingRunStatus::Succeeded);
  EXPECT_EQ(run.counts.duplicates, 2u);
  EXPECT_EQ(run.counts.failed, 0u);
  EXPECT_EQ(error_paths(run), std::vector<std::string>{});
  auto one = opened.repository->get_session(claude_id("c-one"));
  EXPECT_EQ((*one)->source_native_id, "-home-dev-p1/c-one.jsonl");
  EXPECT_EQ((*one)->title, "How do I bound the reader?");
  auto two = opened.repository->get_session(codex_id("x-two"));
  EXPECT_EQ((*two)->source_native_id, "2025/03/02/rollout-2025-03-02-x-two.jsonl");
  auto rows = opened.repository->session_segments(claude_id("c-one"));
  ASSERT_TRUE(rows && rows->size() == 2u);
  EXPECT_EQ((*rows)[0].body, "How do I bound the reader?");
}

// A file that only bears a session's name (it names no session inside, as any other project's
// notes may) must not hide the transcript that names that session as its own.
TEST_P(ScanTest, AFileNamedAfterASessionNeverDisplacesTheTranscriptThatNamesIt) {
  store.populate();
  testing::write_file(store.claude("-home-dev-p1/3f1c.jsonl"),
                      testing::claude_transcript("edge_cases", "The real edge cases", "Listed"));
  testing::write_file(store.claude("-home-dev-p9/edge_cases.jsonl"),
                      R"({"type":"summary","summary":"no session id here"})" "\n");
  testing::shift_mtime(store.claude("-home-dev-p9/edge_cases.jsonl"), 100);

  ProcessingRun run = scan({LocalSource::ClaudeCode}, false);

  EXPECT_EQ(run.status, ProcessingRunStatus::Succeeded) << error_paths(run).size();
  EXPECT_EQ(run.counts.duplicates, 1u);
  EXPECT_EQ(run.counts.failed, 0u);
  auto kept = opened.repository->get_session(claude_id("edge_cases"));
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ((*kept)->source_native_id, "-home-dev-p1/3f1c.jsonl");
  EXPECT_EQ((*kept)->title, "The real edge cases");
  EXPECT_EQ(segments(claude_id("edge_cases")), 2u);
}

// The file of each product that a rescan finds changed, and how it was stored.
struct HeldFile {
  const char* product;
  LocalSource source;
  std::string relative;  // below the product's root
  SessionId id;
  SessionId fallback;  // what its name or place alone would make of it
  std::string words;   // searchable in its rows
  std::string session_missing;  // the error of a file of the product that names no session
};

std::vector<HeldFile> held_files() {
  return {
      // Named otherwise than its session: without its content the name gives another id.
      {"claude_code renamed", LocalSource::ClaudeCode, "-home-dev-p1/renamed.jsonl",
       claude_id("c-renamed"), claude_id("renamed"), "renamed transcript words",
       "claude_code.session_id_missing"},
      // Named after its session: the id stays whatever the content, title and directory must too.
      {"claude_code named after its id", LocalSource::ClaudeCode, "-home-dev-p1/c-one.jsonl",
       claude_id("c-one"), claude_id("c-one"), "bound the reader", "claude_code.session_id_missing"},
      {"codex", LocalSource::Codex, "2025/03/02/rollout-a.jsonl", codex_id("x-one"),
       infrastructure::adapter_runtime::scoped_session_id(
           "codex_cli", "location_native_id", {"source:codex-default", "2025/03/02/rollout-a.jsonl"}),
       "failing test", "codex.session_metadata_missing"},
      {"antigravity", LocalSource::Antigravity, "brain/g-one/.system_generated/logs/transcript.jsonl",
       antigravity_id("g-one"), antigravity_id("g-one"), "catalogue pass",
       "antigravity.messages_missing"},
  };
}

// What a rescan may find in a file that is still there. None of it tells anything new of the
// session: the file cannot be opened, is past the size limit, holds bytes that are no JSON, or is
// readable and names no session at all.
enum class FileChange { Locked, TooLarge, GarbageFirstLine, Emptied, CutInFirstRecord, ForeignRecord };

struct FileChangeCase {
  FileChange change;
  const char* name;
  std::string code;  // of the error naming the file; empty: the product's `session_missing`
};

const std::vector<FileChangeCase> kFileChanges{
    {FileChange::Locked, "unreadable", "source_open"},
    {FileChange::TooLarge, "too large", "source_size_limit"},
    {FileChange::GarbageFirstLine, "garbage first line", "json_invalid"},
    {FileChange::Emptied, "emptied", ""},
    {FileChange::CutInFirstRecord, "cut inside its first record", ""},
    {FileChange::ForeignRecord, "a record of another tool", ""},
};

// Changes the file at `path`, whose content was `content`; a file that cannot be opened is one
// whose open fails through the readers' seam, since CI runs as root.
std::optional<infrastructure::parsing::ScopedFileFault> change_file(FileChange change,
                                                                    const std::filesystem::path& path,
                                                                    const std::string& content) {
  switch (change) {
    case FileChange::Locked:
      return std::optional<infrastructure::parsing::ScopedFileFault>(std::in_place, path, EACCES);
    case FileChange::TooLarge:
      std::filesystem::resize_file(path, scan_parsing_limits().max_source_bytes + 1);
      break;
    case FileChange::GarbageFirstLine:
      testing::write_file(path, "garbage, not JSON\n" + content);
      break;
    case FileChange::Emptied:
      testing::write_file(path, "");
      break;
    case FileChange::CutInFirstRecord:
      testing::write_file(path, content.substr(0, content.find('\n') / 2));
      break;
    case FileChange::ForeignRecord:
      testing::write_file(path, R"({"note":"a file another tool keeps here"})" "\n");
      break;
  }
  return std::nullopt;
}

// A file that a rescan finds changed in a way that tells nothing new of its session keeps that
// session as stored (its id, title, directory, times, rows, search hits and favourite), the run
// names the file, no session is made from its name or place, and once mended it is read again.
TEST_P(ScanTest, AFileThatNoLongerTellsItsSessionKeepsTheStoredOne) {
  store.populate();
  testing::write_file(store.claude("-home-dev-p1/renamed.jsonl"),
                      testing::claude_transcript("c-renamed", "renamed transcript words", "kept"));
  // Its working directory, which only the transcript tells.
  testing::write_file(
      store.antigravity_transcript_file("g-one"),
      R"({"step_index":0,"type":"USER_INPUT","content":"<USER_REQUEST>\nSummarise the catalogue pass\n</USER_REQUEST>\n<user_information>\n/home/dev/p3 -> p3\n</user_information>"})"
      "\n"
      R"({"step_index":1,"type":"PLANNER_RESPONSE","content":"It lists before it writes."})"
      "\n");
  for (const HeldFile& file : held_files()) {
    for (const FileChangeCase& change : kFileChanges) {
      SCOPED_TRACE(std::string(file.product) + ", " + change.name);
      ASSERT_EQ(scan_all().status, ProcessingRunStatus::Succeeded);
      auto before = opened.repository->get_session(file.id);
      ASSERT_TRUE(before && before->has_value());
      ASSERT_TRUE((*before)->title.has_value());
      ASSERT_TRUE((*before)->working_directory.has_value());
      const auto revision = *opened.repository->indexed_revision(file.id);
      const std::size_t rows = segments(file.id);
      ASSERT_GT(rows, 0u);
      ASSERT_TRUE(opened.repository->set_session_favorite(file.id, true).has_value());

      const std::filesystem::path path = root_of(store.roots, file.source) / file.relative;
      const std::string content = testing::read_file(path);
      auto locked = change_file(change.change, path, content);
      testing::shift_mtime(path, 10);
      take_parses();
      ProcessingRun run = scan_all();

      EXPECT_EQ(run.status, ProcessingRunStatus::PartiallySucceeded);
      EXPECT_EQ(run.counts.failed, 1u);
      EXPECT_EQ(run.counts.duplicates, 0u);
      EXPECT_EQ(error_paths(run), std::vector<std::string>{
                                      (change.code.empty() ? file.session_missing : change.code) +
                                      " " + file.relative});
      auto after = opened.repository->get_session(file.id);
      ASSERT_TRUE(after && after->has_value());
      EXPECT_EQ((*after)->title, (*before)->title);
      EXPECT_EQ((*after)->working_directory, (*before)->working_directory);
      EXPECT_EQ((*after)->created_at, (*before)->created_at);
      EXPECT_EQ((*after)->updated_at, (*before)->updated_at);
      EXPECT_EQ((*after)->source_native_id, (*before)->source_native_id);
      EXPECT_EQ(*opened.repository->indexed_revision(file.id), revision);
      EXPECT_EQ(segments(file.id), rows);
      EXPECT_TRUE(*opened.repository->is_session_favorite(file.id));
      if (file.fallback != file.id) {
        EXPECT_FALSE(catalogued(file.fallback));
      }
      auto hits = opened.repository->search(search::SearchQuery{file.words});
      ASSERT_TRUE(hits.has_value());
      EXPECT_EQ(hits->items.size(), 1u) << file.words;
      EXPECT_EQ(take_parses(), 0);
      for (const SessionId& other : {claude_id("c-two"), codex_id("x-two")}) {
        EXPECT_TRUE(indexed(other)) << "the rest is scanned as usual";
      }

      // Mended: the run is clean, and the session as it was.
      locked.reset();
      testing::write_file(path, content);
      testing::shift_mtime(path, 20);
      EXPECT_EQ(scan_all().status, ProcessingRunStatus::Succeeded);
      EXPECT_EQ(take_parses(), 1);
      EXPECT_EQ(segments(file.id), rows);
      EXPECT_EQ((*opened.repository->get_session(file.id))->title, (*before)->title);
    }
  }
}

// A file that still names its session but has lost what told its title, working directory and
// start (a rollout cut after its metadata record, a transcript left with records that say
// neither) keeps the stored ones; a session of another file, or one never stored, gets none.
TEST_P(ScanTest, AFileThatStillNamesItsSessionButNoLongerItsTitleKeepsTheStoredOne) {
  store.populate();
  ASSERT_EQ(scan_all().status, ProcessingRunStatus::Succeeded);
  struct Cut {
    std::filesystem::path path;
    std::string content;
    SessionId id;
  };
  const std::string rollout = testing::read_file(store.codex("2025/03/02/rollout-a.jsonl"));
  const std::vector<Cut> cuts{
      {store.codex("2025/03/02/rollout-a.jsonl"), rollout.substr(0, rollout.find('\n') + 1), codex_id("x-one")},
      {store.claude("-home-dev-p1/c-one.jsonl"), R"({"type":"system","sessionId":"c-one"})" "\n", claude_id("c-one")},
      // Cut to its first record, which carries the session id but no time.
      {store.claude("-home-dev-p1/c-two.jsonl"),
       R"({"type":"permission-mode","permissionMode":"default","sessionId":"c-two"})" "\n", claude_id("c-two")},
      {store.antigravity_transcript_file("g-one"),
       R"({"step_index":1,"type":"PLANNER_RESPONSE","content":"It lists before it writes."})" "\n",
       antigravity_id("g-one")},
  };
  std::map<SessionId, contracts::Session> before;
  for (const Cut& cut : cuts) {
    before[cut.id] = **opened.repository->get_session(cut.id);
    ASSERT_TRUE(before[cut.id].title.has_value());
    testing::write_file(cut.path, cut.content);
    testing::shift_mtime(cut.path, 10);
  }
  // Never stored: nothing to keep.
  testing::write_file(store.claude("-home-dev-p1/c-new.jsonl"), R"({"type":"system","sessionId":"c-new"})" "\n");

  scan_all();

  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.id.as_str());
    auto after = *opened.repository->get_session(cut.id);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->title, before[cut.id].title);
    EXPECT_EQ(after->working_directory, before[cut.id].working_directory);
    EXPECT_EQ(after->created_at, before[cut.id].created_at);
  }
  EXPECT_TRUE(before[claude_id("c-two")].created_at.has_value());
  auto fresh = *opened.repository->get_session(claude_id("c-new"));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->title.has_value());
  EXPECT_FALSE(fresh->working_directory.has_value());
  EXPECT_FALSE(fresh->created_at.has_value());
}

// An AntiGravity conversation whose transcript is not there is told only by its summary row:
// what that row no longer tells (its preview or workspace cleared, or the row deleted with the
// transcript) no source holds, and a rescan shows the conversation as a first scan of the same
// home does, rather than what it was once told.
TEST_P(ScanTest, AConversationWithoutATranscriptKeepsNothingItsSummaryNoLongerTells) {
  store.populate();
  for (const char* id : {"g-bare", "g-blank"}) {
    testing::write_file(store.roots.antigravity_root / "conversations" / (std::string(id) + ".db"), "not opened");
  }
  const std::filesystem::path summaries = store.roots.antigravity_root / "conversation_summaries.db";
  const auto change_summaries = [&](const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(summaries.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  change_summaries(
      "CREATE TABLE conversation_summaries (conversation_id TEXT PRIMARY KEY, preview TEXT,"
      " workspace_uris TEXT, last_modified_time TEXT);"
      "INSERT INTO conversation_summaries VALUES"
      " ('g-one', 'Summary of one', '[\"file:///home/dev/p3\"]', '2025-03-03 08:00:09Z'),"
      " ('g-bare', 'Summary of bare', '[\"file:///home/dev/p4\"]', '2025-03-03 08:00:10Z'),"
      " ('g-blank', 'Summary of blank', '[\"file:///home/dev/p5\"]', '2025-03-03 08:00:11Z');");
  ASSERT_EQ(scan_all().status, ProcessingRunStatus::Succeeded);
  for (const char* id : {"g-one", "g-bare", "g-blank"}) {
    auto first = *opened.repository->get_session(antigravity_id(id));
    ASSERT_TRUE(first && first->title && first->working_directory) << id;
  }

  struct Expected {
    const char* id;
    const char* change;
    std::optional<std::string> title;
    std::optional<std::string> working_directory;
  };
  const std::vector<Expected> expected{
      {"g-bare", "preview cleared", std::nullopt, "/home/dev/p4"},
      {"g-blank", "preview and workspace cleared", std::nullopt, std::nullopt},
      {"g-one", "row and transcript deleted", std::nullopt, std::nullopt},
  };
  change_summaries(
      "UPDATE conversation_summaries SET preview = NULL WHERE conversation_id = 'g-bare';"
      "UPDATE conversation_summaries SET preview = NULL, workspace_uris = NULL WHERE conversation_id = 'g-blank';"
      "DELETE FROM conversation_summaries WHERE conversation_id = 'g-one';");
  std::filesystem::remove(store.antigravity_transcript_file("g-one"));
  ProcessingRun rescan = scan_all();
  EXPECT_EQ(rescan.status, ProcessingRunStatus::Succeeded);

  // A first scan of the same home, into a store of its own.
  OpenedStore clean;
  ASSERT_TRUE(clean.repository);
  auto fresh = TaskManager::create(clean.repository);
  ScanHooks hooks;
  hooks.indexing.parse_workers = GetParam();
  auto first = spawn_source_scan(*fresh, "scan-all-sources-task", clean.repository, clean.repository,
                                 store.roots, {testing::kAllSources.begin(), testing::kAllSources.end()},
                                 true, std::move(hooks));
  ASSERT_TRUE(first.has_value());
  fresh->wait_for_idle();

  for (const Expected& e : expected) {
    SCOPED_TRACE(std::string(e.id) + ", " + e.change);
    auto kept = *opened.repository->get_session(antigravity_id(e.id));
    auto found = *clean.repository->get_session(antigravity_id(e.id));
    ASSERT_TRUE(kept.has_value());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(kept->title, e.title);
    EXPECT_EQ(kept->working_directory, e.working_directory);
    EXPECT_EQ(kept->title, found->title);
    EXPECT_EQ(kept->working_directory, found->working_directory);
    EXPECT_EQ(kept->created_at, found->created_at);
    EXPECT_EQ(kept->updated_at, found->updated_at);
    EXPECT_EQ(segments(antigravity_id(e.id)), clean.repository->session_segments(antigravity_id(e.id))->size());
  }
}

// Never read before, a file that names no session is listed by its name and named in the run,
// once, as its parse would be.
TEST_P(ScanTest, AFileThatNamesNoSessionFromTheFirstScanIsListedByItsNameAndReported) {
  store.populate();
  testing::write_file(store.claude("-home-dev-p1/empty.jsonl"), "");
  testing::write_file(store.codex("2025/03/02/rollout-empty.jsonl"), "");
  testing::write_file(store.antigravity_transcript_file("g-one"), "");

  ProcessingRun run = scan_all();

  EXPECT_EQ(run.status, ProcessingRunStatus::PartiallySucceeded);
  EXPECT_EQ(run.counts.failed, 3u);
  EXPECT_EQ(error_paths(run), (std::vector<std::string>{
                                  "antigravity.messages_missing brain/g-one/.system_generated/logs/transcript.jsonl",
                                  "claude_code.session_id_missing -home-dev-p1/empty.jsonl",
                                  "codex.session_metadata_missing 2025/03/02/rollout-empty.jsonl"}));
  EXPECT_TRUE(catalogued(claude_id("empty")));
  EXPECT_FALSE(indexed(claude_id("empty")));
  EXPECT_TRUE(catalogued(antigravity_id("g-one")));
  EXPECT_EQ(take_parses(), 4) << "the others";
  EXPECT_EQ(error_paths(scan_all()), error_paths(run)) << "and the same next time";
}

// A rollout whose response item comes before its session metadata is listed by its place and
// parsed, and its parse names the fault; it is no file that names no session.
TEST_P(ScanTest, ARolloutWithAResponseItemBeforeItsMetadataIsParsedAndNamed) {
  store.populate();
  const std::string relative = "2025/03/02/rollout-late-meta.jsonl";
  const std::string rollout = testing::codex_rollout("x-late", "A request first", "An answer");
  const std::size_t first_line = rollout.find('\n') + 1;
  const std::size_t second_line = rollout.find('\n', first_line) + 1;
  // The request, then the metadata, then the answer.
  testing::write_file(store.codex(relative), rollout.substr(first_line, second_line - first_line) +
                                                 rollout.substr(0, first_line) + rollout.substr(second_line));

  ProcessingRun run = scan({LocalSource::Codex}, false);

  EXPECT_EQ(run.status, ProcessingRunStatus::PartiallySucceeded);
  EXPECT_EQ(run.counts.failed, 1u);
  EXPECT_EQ(error_paths(run), std::vector<std::string>{"codex.session_metadata_out_of_order " + relative});
  const SessionId by_place = infrastructure::adapter_runtime::scoped_session_id(
      "codex_cli", "location_native_id", {"source:codex-default", relative});
  auto listed = *opened.repository->get_session(by_place);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->title, "A request first") << "the preview stops at the request";
  EXPECT_FALSE(indexed(by_place));
  EXPECT_FALSE(catalogued(codex_id("x-late")));
}

// Of the files of one session, one that the catalogue did not choose and that becomes unreadable
// or empty stays one more file of that session rather than become a session of its own; the
// chosen one that is emptied gives way to another file that names the session. (An AntiGravity
// conversation has one transcript, whatever its conversation files.)
TEST_P(ScanTest, OfTheFilesOfOneSessionAHeldOneStaysWhatItWas) {
  store.populate();
  const std::string subagent = "-home-dev-p1/agent-7f3a.jsonl";
  testing::write_file(store.claude(subagent),
                      testing::claude_transcript("c-one", "A subagent's small task", "Done"));
  const std::string named = "2025/03/02/rollout-2025-03-02-x-two.jsonl";
  testing::write_file(store.codex(named), testing::codex_rollout("x-two", "The named rollout", "Kept"));
  const SessionId subagent_fallback = claude_id("agent-7f3a");
  const SessionId twin_fallback = infrastructure::adapter_runtime::scoped_session_id(
      "codex_cli", "location_native_id", {"source:codex-default", "2025/03/02/rollout-b.jsonl"});
  const std::vector<LocalSource> products{LocalSource::ClaudeCode, LocalSource::Codex};
  ProcessingRun first = scan(products, true);
  ASSERT_EQ(first.status, ProcessingRunStatus::Succeeded);
  ASSERT_EQ(first.counts.duplicates, 2u);
  const auto one = *opened.repository->get_session(claude_id("c-one"));
  ASSERT_EQ(one->source_native_id, "-home-dev-p1/c-one.jsonl");
  const auto two = *opened.repository->get_session(codex_id("x-two"));
  ASSERT_EQ(two->source_native_id, named);

  // The files not chosen: one cannot be opened, one is emptied.
  for (const bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "twins unreadable" : "twins emptied");
    std::optional<infrastructure::parsing::ScopedFileFault> subagent_lock;
    std::optional<infrastructure::parsing::ScopedFileFault> twin_lock;
    const std::string subagent_content = testing::read_file(store.claude(subagent));
    const std::string twin_content = testing::read_file(store.codex("2025/03/02/rollout-b.jsonl"));
    if (locked) {
      subagent_lock.emplace(store.claude(subagent), EACCES);
      twin_lock.emplace(store.codex("2025/03/02/rollout-b.jsonl"), EACCES);
    } else {
      testing::write_file(store.claude(subagent), "");
      testing::write_file(store.codex("2025/03/02/rollout-b.jsonl"), "");
    }

    ProcessingRun run = scan(products, true);

    EXPECT_EQ(run.counts.duplicates, 2u);
    EXPECT_FALSE(catalogued(subagent_fallback));
    EXPECT_FALSE(catalogued(twin_fallback));
    if (locked) {
      EXPECT_EQ(run.status, ProcessingRunStatus::PartiallySucceeded);
      EXPECT_EQ(error_paths(run), (std::vector<std::string>{"source_open " + subagent,
                                                            "source_open 2025/03/02/rollout-b.jsonl"}));
    } else {
      EXPECT_EQ(run.status, ProcessingRunStatus::Succeeded) << "files that share a session are no fault";
    }
    EXPECT_EQ((*opened.repository->get_session(claude_id("c-one")))->title, one->title);
    EXPECT_EQ((*opened.repository->get_session(codex_id("x-two")))->source_native_id, named);
    testing::write_file(store.claude(subagent), subagent_content);
    testing::write_file(store.codex("2025/03/02/rollout-b.jsonl"), twin_content);
  }

  // The chosen files emptied while the others still name their sessions: the sessions move to
  // those, whose words are indexed, and the emptied files are the sessions' other files.
  ASSERT_EQ(scan(products, true).status, ProcessingRunStatus::Succeeded);
  testing::write_file(store.claude("-home-dev-p1/c-one.jsonl"), "");
  testing::write_file(store.codex(named), "");
  take_parses();

  ProcessingRun run = scan(products, true);

  EXPECT_EQ(run.status, ProcessingRunStatus::Succeeded);
  EXPECT_EQ(run.counts.duplicates, 2u);
  EXPECT_EQ(error_paths(run), std::vector<std::string>{});
  auto moved_one = *opened.repository->get_session(claude_id("c-one"));
  EXPECT_EQ(moved_one->source_native_id, subagent);
  EXPECT_EQ(moved_one->title, "A subagent's small task");
  auto moved_two = *opened.repository->get_session(codex_id("x-two"));
  EXPECT_EQ(moved_two->source_native_id, "2025/03/02/rollout-b.jsonl");
  EXPECT_EQ(moved_two->title, "Explain the cancel flag");
  EXPECT_EQ(take_parses(), 2);
  for (const char* words : {"subagent", "checkpoints"}) {
    auto hits = opened.repository->search(search::SearchQuery{words});
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(hits->items.size(), 1u) << words;
  }
  EXPECT_FALSE(catalogued(subagent_fallback));
}

// How a file that held its session may stop telling anything of it.
enum class HeldChange { Locked, Emptied, Cut, NulBody };

// A file that holds its session holds it only while no readable file names that session: beside
// one (listed before or after it, there from the start or appearing at a later scan), the session
// moves to the readable file, whose words are indexed, and the held file is one more file of it.
TEST_P(ScanTest, AHeldFileGivesWayToAReadableFileOfItsSession) {
  struct Agent {
    const char* name;
    LocalSource source;
    std::string folder;  // below the root
    SessionId id;
    std::string (*content)(const std::string&, const std::string&, const std::string&);
    std::string native;
    std::string session_missing;
  };
  const std::vector<Agent> agents{
      {"claude_code", LocalSource::ClaudeCode, "-home-dev-p9/", claude_id("c-twin"), &testing::claude_transcript,
       "c-twin", "claude_code.session_id_missing"},
      {"codex", LocalSource::Codex, "2025/03/09/", codex_id("x-twin"), &testing::codex_rollout, "x-twin",
       "codex.session_metadata_missing"},
  };
  struct Change {
    HeldChange change;
    const char* name;
    std::string code;  // of the error naming the held file; empty: none once it is not kept
  };
  const std::vector<Change> changes{
      {HeldChange::Locked, "unreadable", "source_open"},
      {HeldChange::Emptied, "emptied", ""},
      {HeldChange::Cut, "cut inside its first record", ""},
      {HeldChange::NulBody, "its bytes all NUL", ""},
  };
  for (const Agent& agent : agents) {
    for (const Change& change : changes) {
      for (const bool held_first : {true, false}) {
        for (const bool twin_later : {false, true}) {
          SCOPED_TRACE(std::string(agent.name) + ", " + change.name + (held_first ? ", held file first" : ", held file last") +
                       (twin_later ? ", readable file at a later scan" : ", readable file there from the start"));
          AgentStore home;
          store.roots = home.roots;
          home.populate();
          const std::filesystem::path root = root_of(home.roots, agent.source);
          const std::string held = agent.folder + (held_first ? "a.jsonl" : "b.jsonl");
          const std::string readable = agent.folder + (held_first ? "b.jsonl" : "a.jsonl");
          const std::string held_content = agent.content(agent.native, "The first words", "First answer");
          testing::write_file(root / held, held_content);
          testing::shift_mtime(root / held, 600);  // the newer file: the one chosen first
          const auto write_readable = [&] {
            testing::write_file(root / readable, agent.content(agent.native, "Later zucchini words", "Fresh answer"));
          };
          if (!twin_later) write_readable();
          ASSERT_EQ(scan_all().status, ProcessingRunStatus::Succeeded);
          ASSERT_EQ((*opened.repository->get_session(agent.id))->source_native_id, held);
          ASSERT_TRUE(opened.repository->set_session_favorite(agent.id, true).has_value());

          std::optional<infrastructure::parsing::ScopedFileFault> locked;
          switch (change.change) {
            case HeldChange::Locked:
              locked.emplace(root / held, EACCES);
              break;
            case HeldChange::Emptied:
              testing::write_file(root / held, "");
              break;
            case HeldChange::Cut:
              testing::write_file(root / held, held_content.substr(0, held_content.find('\n') / 2));
              break;
            case HeldChange::NulBody:
              testing::write_file(root / held, std::string(held_content.size(), '\0'));
              break;
          }
          testing::shift_mtime(root / held, 900);
          if (twin_later) {
            // Nothing else names the session yet: it stays on its file, whole.
            ProcessingRun holding = scan_all();
            EXPECT_EQ(error_paths(holding),
                      std::vector<std::string>{(change.code.empty() ? agent.session_missing : change.code) + " " + held});
            auto kept = *opened.repository->get_session(agent.id);
            ASSERT_TRUE(kept.has_value());
            EXPECT_EQ(kept->source_native_id, held);
            EXPECT_EQ(kept->title, "The first words");
            EXPECT_GT(segments(agent.id), 0u);
            write_readable();
          }
          take_parses();

          ProcessingRun run = scan_all();

          EXPECT_EQ(run.counts.duplicates, 1u);
          EXPECT_EQ(error_paths(run), change.code.empty() ? std::vector<std::string>{}
                                                          : std::vector<std::string>{change.code + " " + held});
          auto moved = *opened.repository->get_session(agent.id);
          ASSERT_TRUE(moved.has_value());
          EXPECT_EQ(moved->source_native_id, readable);
          EXPECT_EQ(moved->title, "Later zucchini words");
          EXPECT_EQ(take_parses(), 1);
          EXPECT_TRUE(indexed(agent.id));
          auto hits = opened.repository->search(search::SearchQuery{"zucchini"});
          ASSERT_TRUE(hits.has_value());
          EXPECT_EQ(hits->items.size(), 1u) << "the readable file's words";
          EXPECT_TRUE(*opened.repository->is_session_favorite(agent.id));

          // Stable: the next scan finds nothing to do and keeps the session where it went.
          EXPECT_EQ(error_paths(scan_all()), error_paths(run));
          EXPECT_EQ((*opened.repository->get_session(agent.id))->source_native_id, readable);
          EXPECT_EQ(take_parses(), 0);
        }
      }
    }
  }
}

// The sessions of a store whose read of what a location holds fails.
class FailingRecall final : public repository::SessionRepository {
 public:
  explicit FailingRecall(std::shared_ptr<repository::SessionRepository> inner) : inner_(std::move(inner)) {}
  contracts::Result<void> replace_source_catalog(const repository::SourceLocation& location,
                                                 std::span<const contracts::SourceArtifact> artifacts,
                                                 std::span<const contracts::Session> sessions,
                                                 std::span<const std::string> unread_paths) override {
    ++catalogues_written;
    return inner_->replace_source_catalog(location, artifacts, sessions, unread_paths);
  }
  contracts::Result<void> save_source_location(const repository::SourceLocation& location) override {
    return inner_->save_source_location(location);
  }
  contracts::Result<void> save_source_artifact(const contracts::SourceArtifact& artifact) override {
    return inner_->save_source_artifact(artifact);
  }
  contracts::Result<void> save_session(const contracts::Session& session) override {
    return inner_->save_session(session);
  }
  contracts::Result<std::optional<contracts::Session>> get_session(const SessionId& id) override {
    return inner_->get_session(id);
  }
  contracts::Result<repository::StoredLocation> get_stored_location(const contracts::SourceLocationId&) override {
    return std::unexpected(contracts::StructuredError("storage.session_read_failed", "storage",
                                                      contracts::ErrorCategory::Storage, "disk I/O error", true));
  }
  contracts::Result<std::vector<repository::CatalogPreview>> get_catalog_previews(
      const contracts::SourceLocationId& location) override {
    return inner_->get_catalog_previews(location);
  }
  contracts::Result<void> save_catalog_previews(const contracts::SourceLocationId& location,
                                                std::span<const repository::CatalogPreview> changed,
                                                std::span<const std::string> forgotten) override {
    return inner_->save_catalog_previews(location, changed, forgotten);
  }
  contracts::Result<std::optional<repository::SourceLocation>> get_source_location(
      const contracts::SourceLocationId& id) override {
    return inner_->get_source_location(id);
  }
  contracts::Result<std::optional<contracts::SourceArtifact>> get_source_artifact(
      const contracts::SourceArtifactId& id) override {
    return inner_->get_source_artifact(id);
  }
  int catalogues_written = 0;

 private:
  std::shared_ptr<repository::SessionRepository> inner_;
};

// The store failing while a held file's session is recalled ends the scan with its error before
// any catalogue is written: no session is made from the file's name, none is dropped.
TEST_P(ScanTest, AStoreThatFailsToRecallAHeldFilesSessionEndsTheScanAndChangesNothing) {
  store.populate();
  ASSERT_EQ(scan_all().status, ProcessingRunStatus::Succeeded);
  testing::write_file(store.codex("2025/03/02/rollout-a.jsonl"), "");
  auto failing = std::make_shared<FailingRecall>(opened.repository);
  ScanHooks hooks;
  hooks.indexing.parse_workers = GetParam();
  auto started = spawn_source_scan(*manager, "scan-all-sources-task", failing, opened.repository, store.roots,
                                   {kAllSources.begin(), kAllSources.end()}, true, std::move(hooks));
  ASSERT_TRUE(started.has_value());
  manager->wait_for_idle();
  ProcessingRun run = **opened.repository->get_run(started->processing_run_id);

  EXPECT_EQ(run.status, ProcessingRunStatus::Failed);
  ASSERT_FALSE(run.errors.empty());
  EXPECT_EQ(run.errors.back().code, "storage.session_read_failed");
  EXPECT_EQ(failing->catalogues_written, 0);
  EXPECT_EQ((*opened.repository->get_session(codex_id("x-one")))->title, "Fix the failing test");
  EXPECT_TRUE(indexed(codex_id("x-one")));
}

// A transcript that cannot be parsed any more keeps its title and working directory with its
// rows, and the run names it.
TEST_P(ScanTest, ATranscriptBrokenInTheMiddleKeepsItsTitleAndDirectory) {
  store.populate();
  const std::string relative = "-home-dev-p1/c-one.jsonl";
  ASSERT_EQ(scan({LocalSource::ClaudeCode}, false).status, ProcessingRunStatus::Succeeded);
  const auto revision = *opened.repository->indexed_revision(claude_id("c-one"));
  std::string text = testing::read_file(store.claude(relative));
  text.insert(text.find('\n') + 1, "{\"type\":\"user\",\"broken\n");
  testing::write_file(store.claude(relative), text);
  testing::shift_mtime(store.claude(relative), 10);

  ProcessingRun run = scan({LocalSource::ClaudeCode}, false);

  EXPECT_EQ(run.status, ProcessingRunStatus::PartiallySucceeded);
  EXPECT_EQ(run.counts.failed, 1u);
  EXPECT_EQ(error_paths(run), std::vector<std::string>{"json_invalid " + relative});
  auto session = opened.repository->get_session(claude_id("c-one"));
  ASSERT_TRUE(session && session->has_value());
  EXPECT_EQ((*session)->title, "How do I bound the reader?");
  EXPECT_EQ((*session)->working_directory, "/home/dev/p1");
  EXPECT_EQ(*opened.repository->indexed_revision(claude_id("c-one")), revision);
  EXPECT_EQ(segments(claude_id("c-one")), 2u);
}

// Never read before, an unreadable file is still listed by its name, and named in the run.
TEST_P(ScanTest, AFileUnreadableFromTheFirstScanIsListedByItsNameAndReported) {
  store.populate();
  const std::string relative = "-home-dev-p1/c-two.jsonl";
  infrastructure::parsing::ScopedFileFault locked(store.claude(relative), EACCES);
  ProcessingRun run = scan({LocalSource::ClaudeCode}, false);
  EXPECT_EQ(run.status, ProcessingRunStatus::PartiallySucceeded);
  EXPECT_EQ(run.counts.failed, 1u);
  EXPECT_EQ(error_paths(run), std::vector<std::string>{"source_open " + relative});
  EXPECT_EQ(run.errors[0].category, contracts::ErrorCategory::Permission);
  EXPECT_TRUE(catalogued(claude_id("c-two")));
  EXPECT_FALSE(indexed(claude_id("c-two")));
  EXPECT_TRUE(indexed(claude_id("c-one")));
}

TEST_P(ScanTest, AnUnreadableFolderIsSkippedWithAWarningAndEverythingElseIsIndexed) {
  store.populate();
  testing::write_file(store.claude("-home-dev-p2/c-three.jsonl"), testing::claude_transcript("c-three", "q", "a"));
  testing::write_file(store.codex("2025/03/05/rollout-c.jsonl"), testing::codex_rollout("x-three", "q", "a"));
  store.add_antigravity("g-two", "q", "a");
  const ProcessingRun run = scan_with_unreadable_folders();

  EXPECT_EQ(run.status, ProcessingRunStatus::PartiallySucceeded);
  EXPECT_EQ(error_paths(run), kUnreadableFolderErrors);
  ASSERT_EQ(run.errors.size(), 3u);
  EXPECT_EQ(run.errors[0].category, contracts::ErrorCategory::Permission);
  EXPECT_EQ(run.errors[0].severity, contracts::ErrorSeverity::Warning);
  for (const SessionId& id : {claude_id("c-one"), claude_id("c-two"), codex_id("x-one"),
                              codex_id("x-two"), antigravity_id("g-one")}) {
    EXPECT_TRUE(indexed(id));
  }
  EXPECT_FALSE(catalogued(claude_id("c-three")));
  EXPECT_FALSE(catalogued(codex_id("x-three")));
  EXPECT_TRUE(catalogued(antigravity_id("g-two"))) << "its conversation file is still there";
  EXPECT_FALSE(indexed(antigravity_id("g-two")));

  EXPECT_EQ(scan_all().status, ProcessingRunStatus::Succeeded) << "readable again: all of it";
  EXPECT_TRUE(indexed(claude_id("c-three")));
  EXPECT_TRUE(indexed(antigravity_id("g-two")));
}

// A folder that cannot be read for a while is no reason to forget what was indexed from it:
// its sessions keep their rows, revisions and search hits until it can be read again, and only
// sources that a readable folder no longer holds leave the index.
TEST_P(ScanTest, SessionsInAFolderThatCannotBeReadKeepTheirIndex) {
  store.populate();
  testing::write_file(store.claude("-home-dev-p2/c-three.jsonl"),
                      testing::claude_transcript("c-three", "hidden project words", "a"));
  testing::write_file(store.codex("2025/03/05/rollout-c.jsonl"),
                      testing::codex_rollout("x-three", "hidden rollout words", "a"));
  store.add_antigravity("g-two", "hidden brain words", "a");
  ASSERT_EQ(scan_all().status, ProcessingRunStatus::Succeeded);
  take_parses();
  const std::vector<SessionId> hidden{claude_id("c-three"), codex_id("x-three"), antigravity_id("g-two")};
  std::map<SessionId, std::optional<std::string>> revisions;
  for (const SessionId& id : hidden) revisions[id] = *opened.repository->indexed_revision(id);
  std::map<SessionId, std::optional<std::string>> titles;
  for (const SessionId& id : hidden) titles[id] = (*opened.repository->get_session(id))->title;
  ASSERT_TRUE(titles[antigravity_id("g-two")].has_value()) << "read from its transcript";
  std::filesystem::remove(store.claude("-home-dev-p1/c-one.jsonl"));
  std::filesystem::remove(store.codex("2025/03/02/rollout-a.jsonl"));

  const ProcessingRun run = scan_with_unreadable_folders();

  EXPECT_EQ(run.status, ProcessingRunStatus::PartiallySucceeded);
  EXPECT_EQ(error_paths(run), kUnreadableFolderErrors);
  for (const SessionId& id : hidden) {
    SCOPED_TRACE(id.as_str());
    EXPECT_TRUE(catalogued(id));
    EXPECT_EQ((*opened.repository->get_session(id))->title, titles[id]);
    EXPECT_EQ(*opened.repository->indexed_revision(id), revisions[id]);
    EXPECT_GT(segments(id), 0u);
  }
  for (std::string_view words : {"hidden project", "hidden rollout", "hidden brain"}) {
    auto hits = opened.repository->search(search::SearchQuery{std::string(words)});
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(hits->items.size(), 1u) << words;
  }
  EXPECT_EQ(take_parses(), 0);
  EXPECT_FALSE(catalogued(claude_id("c-one"))) << "its folder was read and it is not there";
  EXPECT_FALSE(catalogued(codex_id("x-one")));
  EXPECT_TRUE(indexed(claude_id("c-two")));

  // Readable again, with one of the hidden files gone meanwhile: now that is known.
  std::filesystem::remove(store.codex("2025/03/05/rollout-c.jsonl"));
  EXPECT_EQ(scan_all().status, ProcessingRunStatus::Succeeded);
  EXPECT_FALSE(catalogued(codex_id("x-three")));
  EXPECT_TRUE(indexed(claude_id("c-three")));
  EXPECT_EQ(take_parses(), 0) << "the kept revisions still match their files";
}

TEST_P(ScanTest, AFolderPathLongerThanPathMaxIsSkippedWithAWarning) {
  store.populate();
  testing::DeepFolder deep(store.roots.codex_root, 22, "rollout-deep.jsonl",
                           testing::codex_rollout("x-deep", "q", "a"));
  ASSERT_TRUE(deep.ok());

  ProcessingRun run = scan({LocalSource::Codex}, false);

  EXPECT_EQ(run.status, ProcessingRunStatus::PartiallySucceeded);
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_EQ(run.errors[0].code, "source_read_dir");
  EXPECT_EQ(run.errors[0].severity, contracts::ErrorSeverity::Warning);
  EXPECT_TRUE(indexed(codex_id("x-one")));
  EXPECT_TRUE(indexed(codex_id("x-two")));
  EXPECT_FALSE(catalogued(codex_id("x-deep")));
}

// A product whose catalogue fails as a whole (an unsafe name, a rejected root) keeps what it had
// and is reported; the others are scanned all the same.
TEST_P(ScanTest, AProductWhoseCatalogueFailsNeverStopsTheOthers) {
  store.populate();
  ASSERT_EQ(scan_all().status, ProcessingRunStatus::Succeeded);
  testing::write_file(store.roots.antigravity_root / "conversations" / "..db", "x");
  std::filesystem::rename(store.roots.codex_root, store.home.path() / "real-sessions");
  std::filesystem::create_directory_symlink(store.home.path() / "real-sessions", store.roots.codex_root);
  testing::write_file(store.claude("-home-dev-p1/c-three.jsonl"), testing::claude_transcript("c-three", "q", "a"));

  ProcessingRun run = scan_all();

  EXPECT_EQ(run.status, ProcessingRunStatus::PartiallySucceeded);
  ASSERT_EQ(run.errors.size(), 2u);
  EXPECT_EQ(run.errors[0].code, "antigravity.invalid_conversation_id");
  EXPECT_EQ(run.errors[0].details.get().value("product_id", ""), "antigravity");
  EXPECT_EQ(run.errors[0].details.get().value("relative_path", ""), "conversations/..db");
  EXPECT_EQ(run.errors[1].code, "source_symlink_rejected");
  EXPECT_EQ(run.errors[1].details.get().value("product_id", ""), "codex");
  EXPECT_EQ(run.errors[1].details.get().value("relative_path", ""), ".");
  EXPECT_EQ(run.outputs.at(0).reference_id, "local_source_catalog:multiple:1");
  EXPECT_TRUE(indexed(claude_id("c-three")));
  for (const SessionId& id : {antigravity_id("g-one"), codex_id("x-one"), codex_id("x-two")}) {
    EXPECT_TRUE(catalogued(id)) << "a failed catalogue leaves the stored one as it was";
    EXPECT_TRUE(indexed(id));
  }
}

// What makes a product's whole catalogue fail, and the file or folder below the agent's folder
// that the error names.
enum class ProductFault {
  SummaryNotSqlite, SummarySymlink, SummaryMissingColumn, SummaryUnreadable, ConversationsMissing,
  AntigravityRootUnreadable, ClaudeRootUnreadable, CodexRootUnreadable
};

struct ProductFaultCase {
  ProductFault fault;
  const char* name;
  LocalSource source;
  std::string code;
  std::string relative_path;
};

const std::vector<ProductFaultCase> kProductFaults{
    {ProductFault::SummaryNotSqlite, "summary database not SQLite", LocalSource::Antigravity,
     "sqlite_invalid", "conversation_summaries.db"},
    {ProductFault::SummarySymlink, "summary database a symbolic link", LocalSource::Antigravity,
     "source_not_regular_file", "conversation_summaries.db"},
    {ProductFault::SummaryMissingColumn, "summary database missing a column", LocalSource::Antigravity,
     "sqlite_unknown_column", "conversation_summaries.db"},
    {ProductFault::SummaryUnreadable, "summary database unreadable", LocalSource::Antigravity,
     "source_open", "conversation_summaries.db"},
    {ProductFault::ConversationsMissing, "conversations folder missing", LocalSource::Antigravity,
     "source_open", "conversations"},
    {ProductFault::AntigravityRootUnreadable, "AntiGravity root unreadable", LocalSource::Antigravity,
     "source_read_dir", "."},
    {ProductFault::ClaudeRootUnreadable, "Claude Code root unreadable", LocalSource::ClaudeCode,
     "source_read_dir", "."},
    {ProductFault::CodexRootUnreadable, "Codex root unreadable", LocalSource::Codex, "source_read_dir", "."},
};

// Puts `fault` in place; what is returned keeps an injected one alive (CI runs as root, where a
// mode of 000 stops no read).
struct InjectedFaults {
  std::optional<infrastructure::parsing::ScopedFileFault> file;
  std::optional<infrastructure::parsing::ScopedFolderFault> folder;
};
void inject(ProductFault fault, const AgentStore& store, InjectedFaults& faults) {
  const std::filesystem::path summary = store.roots.antigravity_root / "conversation_summaries.db";
  switch (fault) {
    case ProductFault::SummaryNotSqlite:
      testing::write_file(summary, "not a database at all, only text");
      break;
    case ProductFault::SummarySymlink:
      write_summary_database(store.home.path() / "elsewhere.db", "g-one", false);
      std::filesystem::create_symlink(store.home.path() / "elsewhere.db", summary);
      break;
    case ProductFault::SummaryMissingColumn: {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(summary.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE conversation_summaries (conversation_id TEXT, preview TEXT)",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(db);
      break;
    }
    case ProductFault::SummaryUnreadable:
      write_summary_database(summary, "g-one", false);
      faults.file.emplace(summary, EACCES);
      break;
    case ProductFault::ConversationsMissing:
      std::filesystem::remove_all(store.roots.antigravity_root / "conversations");
      break;
    case ProductFault::AntigravityRootUnreadable:
      faults.folder.emplace(store.roots.antigravity_root, EACCES);
      break;
    case ProductFault::ClaudeRootUnreadable:
      faults.folder.emplace(store.roots.claude_code_root, EACCES);
      break;
    case ProductFault::CodexRootUnreadable:
      faults.folder.emplace(store.roots.codex_root, EACCES);
      break;
  }
}

// An error that fails a product's whole catalogue names the file or folder it is about, by its
// path below the agent's folder ("." for the folder itself), as the error of one session's file
// does, and its product: in the run and its receipt of a scan of all sources, and in the failed
// run of that product.
TEST_P(ScanTest, AnErrorThatFailsAProductsCatalogueNamesItsFileOrFolder) {
  for (const ProductFaultCase& c : kProductFaults) {
    SCOPED_TRACE(c.name);
    AgentStore home;
    store.roots = home.roots;
    home.populate();
    ASSERT_EQ(scan_all().status, ProcessingRunStatus::Succeeded);
    InjectedFaults faults;
    inject(c.fault, home, faults);

    ProcessingRun all = scan_all();

    EXPECT_EQ(all.status, ProcessingRunStatus::PartiallySucceeded);
    ASSERT_EQ(all.errors.size(), 1u) << ::testing::PrintToString(error_paths(all));
    EXPECT_EQ(all.errors[0].code, c.code);
    EXPECT_EQ(all.errors[0].details.get().value("product_id", ""), product(c.source).product_id);
    EXPECT_EQ(all.errors[0].details.get().value("relative_path", ""), c.relative_path);
    EXPECT_TRUE(catalogued(c.source == LocalSource::Antigravity ? antigravity_id("g-one")
                           : c.source == LocalSource::ClaudeCode ? claude_id("c-one")
                                                                 : codex_id("x-one")))
        << "a catalogue that fails leaves the stored one";

    ProcessingRun alone = scan({c.source}, false);

    EXPECT_EQ(alone.status, ProcessingRunStatus::Failed);
    ASSERT_EQ(alone.errors.size(), 1u);
    EXPECT_EQ(alone.errors[0].code, c.code);
    EXPECT_EQ(alone.errors[0].details.get().value("relative_path", ""), c.relative_path);
    EXPECT_EQ(alone.errors[0].details.get().value("product_id", ""), product(c.source).product_id)
        << "so that the receipt can name the agent's folder";
  }
}

TEST_P(ScanTest, AnEmptyStoreWritesOneFinalProgressAndNoCheckpoint) {
  ProcessingRun run = scan_all();
  EXPECT_EQ(run.status, ProcessingRunStatus::Succeeded);
  EXPECT_EQ(run.progress.completed_units, 0u);
  EXPECT_EQ(run.progress.total_units, 0u);
  EXPECT_EQ(run.progress.phase, "indexed");
  auto cursor = opened.repository->get_checkpoint(run.processing_run_id, "search_index_cursor");
  EXPECT_FALSE(cursor->has_value());
}

INSTANTIATE_TEST_SUITE_P(ParseWorkers, ScanTest, ::testing::Values(0, 4),
                         [](const ::testing::TestParamInfo<std::size_t>& workers) {
                           return workers.param == 0 ? std::string("OnTheScanThread")
                                                     : "With" + std::to_string(workers.param) + "Workers";
                         });

// ---------------------------------------------------------------------------------------------
// The catalogue pass on its own

TEST(SourceCatalogTest, CodexRolloutsAreListedPreviewedAndDeduplicated) {
  AgentStore store;
  store.populate();
  // Same session id as rollout-a, modified later: it wins; both files stay artifacts.
  testing::write_file(store.codex("2025/03/03/rollout-a-copy.jsonl"),
                      testing::codex_rollout("x-one", "Fix the failing test again", "Done."));
  testing::shift_mtime(store.codex("2025/03/03/rollout-a-copy.jsonl"), 100);
  testing::write_file(store.codex("2025/03/03/UPPER.JSONL"), testing::codex_rollout("x-up", "a", "b"));
  testing::write_file(store.codex("2025/03/03/garbage.jsonl"), "not json\n");

  auto catalog = build_source_catalog(LocalSource::Codex, store.roots, scan_parsing_limits(), false);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().debug_string();
  EXPECT_EQ(catalog->artifacts.size(), 4u);  // a, b, a-copy, garbage; not notes.json or UPPER
  ASSERT_EQ(catalog->sessions.size(), 3u);
  for (std::size_t i = 1; i < catalog->sessions.size(); ++i) {
    EXPECT_LT(catalog->sessions[i - 1].session_id, catalog->sessions[i].session_id);
  }
  const SessionId garbage = infrastructure::adapter_runtime::scoped_session_id(
      "codex_cli", "location_native_id", {"source:codex-default", "2025/03/03/garbage.jsonl"});
  for (const contracts::Session& session : catalog->sessions) {
    EXPECT_EQ(session.source_product.product_id, "codex");
    if (session.session_id == codex_id("x-one")) {
      EXPECT_EQ(session.source_native_id, "2025/03/03/rollout-a-copy.jsonl");
      EXPECT_EQ(session.title, "Fix the failing test again");
      EXPECT_EQ(session.working_directory, "/home/dev/p2");
      EXPECT_TRUE(session.created_at.has_value());
    } else if (session.session_id == garbage) {
      EXPECT_FALSE(session.title.has_value());
      EXPECT_FALSE(session.created_at.has_value());
    } else {
      EXPECT_EQ(session.session_id, codex_id("x-two"));
    }
  }
  const contracts::SourceArtifact& first = catalog->artifacts[0];
  EXPECT_EQ(first.relative_path, "2025/03/02/rollout-a.jsonl");
  EXPECT_EQ(first.source_artifact_id,
            infrastructure::adapter_runtime::catalog_artifact_id("codex_cli", "source:codex-default",
                                                                 "2025/03/02/rollout-a.jsonl"));
  EXPECT_FALSE(first.content_hash.has_value());
  EXPECT_EQ(first.byte_length, std::filesystem::file_size(store.codex("2025/03/02/rollout-a.jsonl")));
}

TEST(SourceCatalogTest, RevisionsAndSnapshotsFollowTheFile) {
  AgentStore store;
  store.populate();
  const auto path = store.claude("-home-dev-p1/c-one.jsonl");
  auto first = source_snapshot(path);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->byte_length, std::filesystem::file_size(path));
  ASSERT_TRUE(first->modified_at.has_value());
  contracts::Session session;
  session.updated_at = 1700000000123;
  contracts::DetectionCandidate detection;
  detection.adapter_code_version = "1.0.0";
  detection.rule_version = "1.2.0";
  struct stat metadata {};
  ASSERT_EQ(::stat(path.c_str(), &metadata), 0);
  EXPECT_EQ(source_revision(session, *first, detection),
            "1700000000123:" + std::to_string(first->byte_length) + ":" +
                std::to_string(*first->modified_at) + ":1.0.0:1.2.0:" + std::to_string(metadata.st_dev) +
                ":" + std::to_string(metadata.st_ino) + ":" +
                std::to_string(metadata.st_ctim.tv_sec * 1000000000LL + metadata.st_ctim.tv_nsec));
  session.updated_at.reset();
  EXPECT_TRUE(source_revision(session, SourceSnapshot{7, std::nullopt}, detection) == "0:7:0:1.0.0:1.2.0:0:0:0");
  // A rewrite of the same length whose times were set back differs only in its change time.
  SourceSnapshot rewritten = *first;
  rewritten.identity.changed_ns += 1;
  EXPECT_NE(source_revision(session, rewritten, detection), source_revision(session, *first, detection));

  auto missing = source_snapshot(store.home.path() / "nothing-here.jsonl");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "application.search_source_metadata_failed");
  EXPECT_EQ(missing.error().message, "A search source file could not be inspected: No such file or directory");
}

TEST(SourceCatalogTest, ASymlinkedRootPassesTheOpenCheckAndTheListingRefusesIt) {
  AgentStore store;
  store.populate();
  std::filesystem::rename(store.roots.codex_root, store.home.path() / "real-sessions");
  std::filesystem::create_directory_symlink(store.home.path() / "real-sessions", store.roots.codex_root);
  auto catalog = build_source_catalog(LocalSource::Codex, store.roots, scan_parsing_limits(), false);
  ASSERT_FALSE(catalog.has_value());
  EXPECT_EQ(catalog.error().code, "source_symlink_rejected");
}

TEST(SourceCatalogTest, TheSmallOperations) {
  std::vector<LocalSource> products(kAllSources.begin(), kAllSources.end());
  EXPECT_EQ(processing_inputs(products),
            (std::vector<contracts::ProcessingReference>{{"source_product", "antigravity"},
                                                         {"source_product", "claude_code"},
                                                         {"source_product", "codex"}}));
  SourceCatalog empty = empty_catalog(LocalSource::ClaudeCode);
  EXPECT_EQ(empty.location.source_location_id.as_str(), "source:claude-code-default");
  EXPECT_EQ(empty.location.display_name, "Claude Code 本地 Sessions");
  EXPECT_EQ(empty.location.source_product, contracts::SourceProduct::claude_code());
  EXPECT_TRUE(empty.sessions.empty() && empty.artifacts.empty());
  contracts::StructuredError error = source_error("application.x", "message");
  EXPECT_EQ(error.component, "application");
  EXPECT_EQ(error.category, contracts::ErrorCategory::Io);
  EXPECT_FALSE(error.retryable);
  EXPECT_TRUE(error.details.is_object());

  auto roots = LocalSourceRoots::under_home("/home/u");
  EXPECT_EQ(roots.codex_root, "/home/u/.codex/sessions");
  EXPECT_EQ(roots.antigravity_root, "/home/u/.gemini/antigravity-cli");
  EXPECT_EQ(roots.claude_code_root, "/home/u/.claude/projects");
  EXPECT_EQ(LocalSourceRoots::under_home("/home/u", "/cfg").claude_code_root, "/cfg/projects");
  EXPECT_EQ(LocalSourceRoots::under_home("/home/u", "").claude_code_root, "/home/u/.claude/projects");
}

}  // namespace
}  // namespace vellumry::application
