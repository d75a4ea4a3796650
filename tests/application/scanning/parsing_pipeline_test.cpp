// The indexing pass with workers parsing ahead of the scan thread: it must leave exactly what the
// pass on the scan thread alone leaves (the run as it goes and as it ends, the index), and it
// must keep the source bytes read and not yet stored within their bound.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "application/agent_store_fixture.hpp"
#include "application/progress_clocks.hpp"
#include "application/repository/search_repository.hpp"
#include "application/scanning/parsing_pipeline.hpp"
#include "application/scanning/source_scanning.hpp"
#include "infrastructure/adapter_runtime/identity.hpp"
#include "infrastructure/parsing/folder_faults.hpp"

namespace vellumry::application {
namespace {

namespace fs = std::filesystem;
using contracts::ProcessingRun;
using contracts::ProcessingRunStatus;
using contracts::SessionId;
using testing::AgentStore;
using testing::OpenedStore;

using testing::kAllSources;
using testing::claude_id;


// Every file of the home gets the same fixed time, so two homes built alike give the same
// revisions.
fs::file_time_type pinned_time(int offset_seconds) {
  return fs::file_time_type(std::chrono::seconds(1'740'000'000 + offset_seconds));
}

void pin_times(const fs::path& root, int offset_seconds = 0) {
  if (!fs::exists(root)) return;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) fs::last_write_time(entry.path(), pinned_time(offset_seconds));
  }
}

// A home of many small sessions with troubles mixed in: a transcript that is not JSON, a name
// that is not UTF-8, a second file of one session, a conversation whose transcript folder cannot
// be inspected.
void build_troubled_home(AgentStore& store) {
  store.populate();
  for (int i = 0; i < 12; ++i) {
    const std::string id = "c-many-" + std::to_string(i);
    testing::write_file(store.claude("-home-dev-p3/" + id + ".jsonl"),
                        testing::claude_transcript(id, "Question " + std::to_string(i), "Answer " + id));
  }
  for (int i = 0; i < 6; ++i) {
    const std::string id = "x-many-" + std::to_string(i);
    testing::write_file(store.codex("2025/03/07/rollout-" + id + ".jsonl"),
                        testing::codex_rollout(id, "Rollout question " + std::to_string(i), "Reply"));
  }
  testing::write_file(store.claude("-home-dev-p3/broken.jsonl"), "{\"type\":\"user\"\n");
  testing::write_file(store.claude("-home-dev-p3/a\xff.jsonl"), testing::claude_transcript("c-ff", "ff", "ff"));
  testing::write_file(store.claude("-home-dev-p1/agent-1.jsonl"),
                      testing::claude_transcript("c-one", "A subagent's task", "Done"));
  store.add_antigravity("g-two", "Unreadable", "Folder");
  store.add_antigravity("g-three", "Readable", "Folder");
  for (const fs::path& root : {store.roots.claude_code_root, store.roots.codex_root, store.roots.antigravity_root}) {
    pin_times(root);
  }
}

// What one scan shows: the run before each session, the run at its end, its last checkpoint,
// and the index of every session it met.
struct ScanRecord {
  struct Before {
    contracts::ProcessingProgress progress;
    contracts::ProcessingCounts counts;
    std::vector<contracts::StructuredError> errors;
    friend bool operator==(const Before&, const Before&) = default;
  };
  std::vector<std::string> sessions;
  std::vector<Before> before_each;
  std::vector<std::string> parsed;
  ProcessingRun run;
  std::string checkpoint;
  std::map<std::string, std::string> index;
  bool parsed_off_the_scan_thread = false;
};

std::string index_of(infrastructure::sqlite::SqliteRepository& repository, const SessionId& id) {
  auto revision = repository.indexed_revision(id);
  auto rows = repository.session_segments(id);
  if (!revision || !rows) return "unreadable";
  std::string text = revision->value_or("(none)");
  // The two passes read two copies of the home: the revision's last three fields (device,
  // inode, change time) name the copy's file, not what was read of it.
  for (int field = 0; field < 3 && revision->has_value(); ++field) text.resize(text.rfind(':'));
  for (const search::SearchSegment& row : *rows) {
    text += " | " + row.message_id + " " + std::to_string(row.sequence) + " " +
            std::to_string(static_cast<int>(row.role)) + " " + row.body;
  }
  return text;
}

// One scan of all sources of `store` into `opened`. When `disturbing`, the hooks change the home
// as a user might meanwhile: a transcript deleted before its turn, another appended to after its
// parse.
ScanRecord scan_recorded(OpenedStore& opened, AgentStore& store, std::size_t parse_workers,
                         std::uint64_t bytes_in_flight, bool disturbing) {
  ScanRecord record;
  ScanHooks hooks;
  // As if each scan ran long after the home was written: whether a file written just before had
  // settled would otherwise depend on how fast the test runs (such a file is read again).
  hooks.file_clock = testing::clock_past_every_write;
  hooks.indexing.parse_workers = parse_workers;
  hooks.indexing.bytes_in_flight = bytes_in_flight;
  hooks.indexing.group_sessions = 4;
  hooks.indexing.group_age = std::chrono::hours(1);
  std::thread::id scan_thread;
  std::mutex parse_threads_mutex;
  std::set<std::thread::id> parse_threads;
  hooks.before_session = [&](const contracts::Session& session) {
    scan_thread = std::this_thread::get_id();
    record.sessions.push_back(session.session_id.as_str());
    auto active = opened.repository->list_incomplete_runs();
    ASSERT_TRUE(active && active->size() == 1);
    const ProcessingRun& run = active->front();
    record.before_each.push_back({run.progress, run.counts, run.errors});
    if (disturbing && session.source_native_id == "-home-dev-p3/c-many-3.jsonl") {
      fs::remove(store.claude("-home-dev-p3/c-many-3.jsonl"));
    }
  };
  hooks.before_parse = [&](const contracts::Session&, const fs::path&, std::uint64_t) {
    std::lock_guard lock(parse_threads_mutex);
    parse_threads.insert(std::this_thread::get_id());
  };
  hooks.after_parse = [&](const contracts::Session& session, const fs::path& path) {
    record.parsed.push_back(session.source_native_id.value_or(""));
    if (disturbing && session.source_native_id == "2025/03/07/rollout-x-many-2.jsonl") {
      testing::append_file(path, R"({"timestamp":"2025-03-02T09:00:09Z","type":"event_msg","payload":{}})" "\n");
      fs::last_write_time(path, pinned_time(5));
    }
  };

  // Every progress call is written, so the run seen before each session is the same however
  // fast either scan goes.
  auto manager = TaskManager::create(opened.repository, start_detached_thread,
                                     testing::progress_written_every_call());
  std::optional<infrastructure::parsing::ScopedFolderFault> fault;
  fault.emplace(store.roots.antigravity_root / "brain" / "g-two", EACCES);
  auto started = spawn_source_scan(*manager, "scan-all-sources-task", opened.repository,
                                   opened.repository, store.roots, {kAllSources.begin(), kAllSources.end()}, true,
                                   hooks);
  EXPECT_TRUE(started.has_value());
  manager->wait_for_idle();
  fault.reset();
  parse_threads.erase(scan_thread);
  record.parsed_off_the_scan_thread = !parse_threads.empty();

  auto run = opened.repository->get_run(started->processing_run_id);
  EXPECT_TRUE(run && run->has_value());
  record.run = **run;
  auto checkpoint = opened.repository->get_checkpoint(started->processing_run_id, "search_index_cursor");
  if (checkpoint && checkpoint->has_value()) {
    record.checkpoint = std::to_string((*checkpoint)->sequence) + " " + (*checkpoint)->payload.get().dump();
  }
  for (const std::string& id : record.sessions) {
    record.index[id] = index_of(*opened.repository, SessionId(id));
  }
  return record;
}

void expect_same(const ScanRecord& sequential, const ScanRecord& pipelined) {
  EXPECT_EQ(sequential.sessions, pipelined.sessions);
  EXPECT_TRUE(sequential.before_each == pipelined.before_each) << "the run as it goes";
  EXPECT_EQ(sequential.parsed, pipelined.parsed);
  EXPECT_EQ(sequential.run.status, pipelined.run.status);
  EXPECT_EQ(sequential.run.progress, pipelined.run.progress);
  EXPECT_EQ(sequential.run.counts, pipelined.run.counts);
  EXPECT_EQ(sequential.run.outputs, pipelined.run.outputs);
  ASSERT_EQ(sequential.run.errors.size(), pipelined.run.errors.size());
  for (std::size_t i = 0; i < sequential.run.errors.size(); ++i) {
    EXPECT_EQ(sequential.run.errors[i], pipelined.run.errors[i]) << sequential.run.errors[i].debug_string();
  }
  EXPECT_EQ(sequential.checkpoint, pipelined.checkpoint);
  for (const auto& [id, index] : sequential.index) {
    EXPECT_EQ(index, pipelined.index.contains(id) ? pipelined.index.at(id) : "(missing)") << id;
  }
  EXPECT_EQ(sequential.index.size(), pipelined.index.size());
}

// The sequential pass is the reference: over a troubled home, then after changes, then with
// nothing changed, the pipelined pass (few bytes in flight, so reads wait for the writer) must
// leave the same runs, in the same order, and the same index.
// However fast the workers go, none prepares a session as far as `ahead` past the one the writer
// is taking: each session waiting holds a record, and a first scan of many small sessions held
// one for every session. The ring of records comes round many times here, and every session
// reaches the writer as its own.
TEST(ParsingPipelineTest, WorkersPrepareNoFurtherAheadOfTheWriterThanTheirBound) {
  constexpr std::size_t kCount = 2000;
  constexpr std::size_t kAhead = 16;
  std::mutex mutex;
  std::condition_variable prepared_one;
  std::size_t prepared = 0;
  std::size_t writer_at = 0;  // the session the writer is taking
  std::size_t furthest = 0;   // the furthest a worker got past it
  ParsingPipeline pipeline(
      kCount, 4, std::uint64_t{1} << 20,
      [&](std::size_t index, const std::function<bool(std::uint64_t)>&) {
        PreparedSession session;
        session.relative_path = std::to_string(index);
        std::lock_guard lock(mutex);
        ++prepared;
        furthest = std::max(furthest, index - writer_at);
        prepared_one.notify_all();
        return session;
      },
      {}, kAhead);
  {
    // The writer holds back until the workers have gone as far as they may.
    std::unique_lock lock(mutex);
    prepared_one.wait(lock, [&] { return prepared >= kAhead; });
  }
  for (std::size_t i = 0; i < kCount; ++i) {
    {
      std::lock_guard lock(mutex);
      writer_at = i;
    }
    ASSERT_EQ(pipeline.take(i).relative_path, std::to_string(i));
  }
  EXPECT_EQ(prepared, kCount);
  // Taking session i frees its record before the writer notes i + 1: a worker may then be at i + kAhead.
  EXPECT_LE(furthest, kAhead);
}

TEST(PipelinedScanTest, LeavesExactlyWhatTheSequentialPassLeaves) {
  AgentStore home_a;
  AgentStore home_b;
  build_troubled_home(home_a);
  build_troubled_home(home_b);
  OpenedStore store_a;
  OpenedStore store_b;
  ASSERT_TRUE(store_a.repository && store_b.repository);
  const std::uint64_t two_transcripts = 2 * fs::file_size(home_a.claude("-home-dev-p1/c-one.jsonl"));

  // Each round changes both homes alike before it scans.
  struct Round {
    std::function<void(AgentStore&)> change;
    bool disturbing;
  };
  const std::vector<Round> rounds = {
      {[](AgentStore&) {}, true},
      {[](AgentStore& home) {
         testing::write_file(home.claude("-home-dev-p3/c-many-3.jsonl"),
                             testing::claude_transcript("c-many-3", "Back again", "Welcome"));
         testing::write_file(home.claude("-home-dev-p3/broken.jsonl"),
                             testing::claude_transcript("c-mended", "Mended", "Now whole"));
         pin_times(home.roots.claude_code_root, 60);  // every Claude Code session is read again
       },
       false},
      {[](AgentStore&) {}, false},
  };
  ScanRecord previous;
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    rounds[round].change(home_a);
    rounds[round].change(home_b);
    const ScanRecord sequential = scan_recorded(store_a, home_a, 0, two_transcripts, rounds[round].disturbing);
    const ScanRecord pipelined = scan_recorded(store_b, home_b, 3, two_transcripts, rounds[round].disturbing);
    expect_same(sequential, pipelined);
    EXPECT_FALSE(sequential.parsed_off_the_scan_thread);
    EXPECT_EQ(sequential.run.status, ProcessingRunStatus::PartiallySucceeded);
    if (round < 2) {
      EXPECT_TRUE(pipelined.parsed_off_the_scan_thread);
      EXPECT_GT(sequential.parsed.size(), 10u);
    } else {
      EXPECT_TRUE(sequential.parsed.empty()) << "nothing changed, nothing parsed";
      // Nothing to write, nothing worth a cursor; the run says what the scan before said.
      EXPECT_EQ(sequential.checkpoint, "");
      EXPECT_FALSE(pipelined.parsed_off_the_scan_thread);
      EXPECT_EQ(sequential.run.counts, previous.run.counts);
      EXPECT_EQ(sequential.run.progress, previous.run.progress);
      ASSERT_EQ(sequential.run.errors.size(), previous.run.errors.size());
      for (std::size_t i = 0; i < previous.run.errors.size(); ++i) {
        EXPECT_EQ(sequential.run.errors[i], previous.run.errors[i]) << previous.run.errors[i].debug_string();
      }
    }
    previous = sequential;
  }
}

// The store, its answers passed through, except that no session's stored revision can be read.
class RevisionsUnreadable final : public repository::SearchRepository {
 public:
  explicit RevisionsUnreadable(std::shared_ptr<repository::SearchRepository> inner) : inner_(std::move(inner)) {}
  static contracts::StructuredError failure() {
    return contracts::StructuredError("storage.search_index_state_read_failed", "storage",
                                      contracts::ErrorCategory::Storage, "The revisions are unreadable", true);
  }
  contracts::Result<std::optional<std::string>> indexed_revision(const SessionId&) override {
    return std::unexpected(failure());
  }
  contracts::Result<std::vector<std::optional<std::string>>> indexed_revisions(std::span<const SessionId>) override {
    return std::unexpected(failure());
  }
  using repository::SearchRepository::replace_session_segments;
  contracts::Result<void> replace_session_segments(const contracts::Session& session, std::string_view revision,
                                                   search::SegmentSource& segments, std::string_view digest) override {
    return inner_->replace_session_segments(session, revision, segments, digest);
  }
  contracts::Result<bool> retake_indexed_revision(const SessionId& id, std::string_view revision,
                                                  std::string_view digest) override {
    return inner_->retake_indexed_revision(id, revision, digest);
  }
  contracts::Result<void> remove_session_segments(const SessionId& id) override {
    return inner_->remove_session_segments(id);
  }
  contracts::Result<session_library::Page<search::SearchHit>> search(const search::SearchQuery& query) override {
    return inner_->search(query);
  }
  contracts::Result<std::optional<search::SearchHit>> stored_hit(const SessionId& id,
                                                                 std::string_view message_id) override {
    return inner_->stored_hit(id, message_id);
  }
  contracts::Result<std::vector<search::SearchSegment>> session_segments(const SessionId& id) override {
    return inner_->session_segments(id);
  }
  contracts::Result<bool> merge_search_index_when_due() override { return inner_->merge_search_index_when_due(); }
  contracts::Result<void> begin_write_group() override { return inner_->begin_write_group(); }
  contracts::Result<void> commit_write_group() override { return inner_->commit_write_group(); }
  contracts::Result<void> end_write_group() override { return inner_->end_write_group(); }

 private:
  std::shared_ptr<repository::SearchRepository> inner_;
};

// Stored revisions that cannot be read end the scan with that failure at the first session whose
// source is there to compare with, whether they were read one at a time or all at once ahead of
// the workers, and nothing indexed changes.
TEST(PipelinedScanTest, AFailureToReadTheStoredRevisionsEndsTheScanAtItsFirstSession) {
  for (const std::size_t workers : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE("parse workers " + std::to_string(workers));
    AgentStore home;
    for (int i = 0; i < 6; ++i) {
      const std::string id = "c-" + std::to_string(i);
      testing::write_file(home.claude("-home-dev-p1/" + id + ".jsonl"), testing::claude_transcript(id, "Q " + id, "A"));
    }
    OpenedStore opened;
    ASSERT_TRUE(opened.repository);
    auto manager = TaskManager::create(opened.repository);
    const std::array products = {LocalSource::ClaudeCode};
    auto scan = [&](std::shared_ptr<repository::SearchRepository> search) {
      ScanHooks hooks;
      hooks.file_clock = testing::clock_past_every_write;
      hooks.indexing.parse_workers = workers;
      auto started = spawn_source_scan(*manager, "claude-code-scan-task", opened.repository, std::move(search),
                                       home.roots, {products.begin(), products.end()}, false, hooks);
      EXPECT_TRUE(started.has_value());
      manager->wait_for_idle();
      auto run = opened.repository->get_run(started->processing_run_id);
      EXPECT_TRUE(run && run->has_value());
      return **run;
    };
    ASSERT_EQ(scan(opened.repository).status, ProcessingRunStatus::Succeeded);
    std::map<std::string, std::string> before;
    for (int i = 0; i < 6; ++i) {
      before[claude_id("c-" + std::to_string(i)).as_str()] = index_of(*opened.repository, claude_id("c-" + std::to_string(i)));
    }
    // One session changed, so a pass that took the failure for "nothing stored" would read it.
    testing::append_file(home.claude("-home-dev-p1/c-4.jsonl"), testing::claude_transcript("c-4", "More", "Yes"));

    const ProcessingRun failed = scan(std::make_shared<RevisionsUnreadable>(opened.repository));
    EXPECT_EQ(failed.status, ProcessingRunStatus::Failed);
    ASSERT_FALSE(failed.errors.empty());
    EXPECT_EQ(failed.errors.back().code, "storage.search_index_state_read_failed");
    EXPECT_EQ(failed.counts.failed, 0u);
    for (const auto& [id, index] : before) EXPECT_EQ(index_of(*opened.repository, SessionId(id)), index) << id;
  }
}

// A fake reader that keeps the first session's read open until the workers can go no further
// (all other reads begun, or one waiting for bytes), and counts the bytes begun and not yet
// stored. However the threads run, those bytes stay within the bound, or within the one larger
// file, read alone.
class BytesInFlight {
 public:
  BytesInFlight(std::string held_key, std::size_t sessions) : held_key_(std::move(held_key)), sessions_(sessions) {}

  void install(ScanHooks& hooks) {
    hooks.before_parse = [this](const contracts::Session& session, const fs::path&, std::uint64_t bytes) {
      std::unique_lock lock(mutex_);
      if (bytes > largest_begun_alone_ && outstanding_ == 0) largest_begun_alone_ = bytes;
      outstanding_ += bytes;
      bytes_of_[session.source_native_id.value_or("")] = bytes;
      max_outstanding_ = std::max(max_outstanding_, outstanding_);
      ++begun_;
      changed_.notify_all();
      if (session.source_native_id == held_key_) {
        changed_.wait(lock, [this] { return begun_ == sessions_ || waits_ > 0; });
      }
    };
    hooks.after_parse = [this](const contracts::Session& session, const fs::path&) {
      std::lock_guard lock(mutex_);
      outstanding_ -= bytes_of_[session.source_native_id.value_or("")];
    };
    hooks.waiting_for_bytes = [this] {
      std::lock_guard lock(mutex_);
      ++waits_;
      changed_.notify_all();
    };
  }

  std::uint64_t max_outstanding() const { return max_outstanding_; }
  std::uint64_t largest_begun_alone() const { return largest_begun_alone_; }
  int waits() const { return waits_; }
  std::size_t begun() const { return begun_; }

 private:
  const std::string held_key_;
  const std::size_t sessions_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::uint64_t> bytes_of_;
  std::uint64_t outstanding_ = 0;
  std::uint64_t max_outstanding_ = 0;
  std::uint64_t largest_begun_alone_ = 0;
  std::size_t begun_ = 0;
  int waits_ = 0;
};

TEST(PipelinedScanTest, SourceBytesInFlightStayWithinTheirBound) {
  struct Case {
    const char* name;
    int large_index;  // this session's transcript is five times the others; -1: none
  };
  for (const Case& c : {Case{"equal transcripts", -1}, Case{"one larger than the bound", 2}}) {
    SCOPED_TRACE(c.name);
    AgentStore home;
    constexpr int kSessions = 8;
    for (int i = 0; i < kSessions; ++i) {
      const std::string id = "c-" + std::to_string(i);
      const std::string question(i == c.large_index ? 3000 : 300, 'q');
      testing::write_file(home.claude("-home-dev-p1/" + id + ".jsonl"), testing::claude_transcript(id, question, "a"));
    }
    const std::uint64_t transcript = fs::file_size(home.claude("-home-dev-p1/c-0.jsonl"));
    const std::uint64_t bound = 3 * transcript;
    // The catalogue holds sessions by id; the first one's read is held.
    std::vector<SessionId> ids;
    for (int i = 0; i < kSessions; ++i) ids.push_back(claude_id("c-" + std::to_string(i)));
    const auto first = std::ranges::min_element(ids);
    const std::string held = "-home-dev-p1/c-" + std::to_string(first - ids.begin()) + ".jsonl";

    OpenedStore opened;
    ASSERT_TRUE(opened.repository);
    BytesInFlight reader(held, kSessions);
    ScanHooks hooks;
    hooks.indexing.parse_workers = 4;
    hooks.indexing.bytes_in_flight = bound;
    reader.install(hooks);
    auto manager = TaskManager::create(opened.repository);
    const std::array products = {LocalSource::ClaudeCode};
    auto started = spawn_source_scan(*manager, "claude-code-scan-task", opened.repository, opened.repository,
                                     home.roots, {products.begin(), products.end()}, false, hooks);
    ASSERT_TRUE(started.has_value());
    manager->wait_for_idle();
    auto run = opened.repository->get_run(started->processing_run_id);
    ASSERT_TRUE(run && run->has_value());
    EXPECT_EQ((*run)->status, ProcessingRunStatus::Succeeded);

    EXPECT_EQ(reader.begun(), static_cast<std::size_t>(kSessions));
    EXPECT_GT(reader.waits(), 0) << "the reads ahead reached the bound";
    if (c.large_index < 0) {
      EXPECT_LE(reader.max_outstanding(), bound);
    } else {
      const std::uint64_t large = fs::file_size(home.claude("-home-dev-p1/c-" + std::to_string(c.large_index) + ".jsonl"));
      ASSERT_GT(large, bound);
      EXPECT_EQ(reader.largest_begun_alone(), large) << "the larger file was read alone";
      EXPECT_LE(reader.max_outstanding(), large);
    }
    for (const SessionId& id : ids) EXPECT_TRUE(opened.repository->indexed_revision(id)->has_value());
  }
}

}  // namespace
}  // namespace vellumry::application
