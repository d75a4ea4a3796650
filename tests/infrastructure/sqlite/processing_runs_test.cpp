#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/sqlite/database/storage_error.hpp"
#include "infrastructure/sqlite/repository/processing_run_json.hpp"
#include "store_fixture.hpp"

namespace vellumry::infrastructure::sqlite::testing {
namespace {

using domain::contracts::JsonValue;
using domain::contracts::ProcessingRun;
using domain::contracts::ProcessingRunId;
using domain::contracts::ProcessingRunStatus;
using repo::CancelRequestOutcome;
using repo::ProcessingCheckpoint;
using S = ProcessingRunStatus;

ProcessingRun make_run(const std::string& id, ProcessingRunStatus status) {
  ProcessingRun run;
  run.processing_run_id = ProcessingRunId(id);
  run.status = status;
  run.started_at = 1000;
  return run;
}

class ProcessingRunsTest : public StoreTest {
 protected:
  std::string stored_columns(const std::string& id) {
    return query_store(*database, "SELECT status || ':' || cancel_requested || ':' || "
                                  "json_extract(payload_json, '$.status') FROM idx.processing_runs "
                                  "WHERE processing_run_id = '" + id + "'")
        .value_or("<none>");
  }
};

TEST_F(ProcessingRunsTest, SaveAndReadBack) {
  ProcessingRun run = make_run("boundary-1-2-1", S::Running);
  run.errors.push_back(storage_error("storage.x"));
  ASSERT_TRUE(repository->save_run(run));
  EXPECT_EQ(stored_columns("boundary-1-2-1"), "running:0:running");
  auto read = repository->get_run(run.processing_run_id);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, run);
  auto unknown = repository->get_run(ProcessingRunId("none"));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

struct CancelMappingCase {
  ProcessingRunStatus handed;
  ProcessingRunStatus stored;
};

class CancelMapping : public ProcessingRunsTest,
                      public ::testing::WithParamInterface<CancelMappingCase> {};

TEST_P(CancelMapping, SaveAfterCancelRespectsTheFlag) {
  ASSERT_TRUE(repository->save_run(make_run("r", S::Running)));
  auto outcome = repository->request_cancel(ProcessingRunId("r"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, CancelRequestOutcome::Requested);
  EXPECT_EQ(stored_columns("r"), "cancelling:1:cancelling");

  ProcessingRun handed = make_run("r", GetParam().handed);
  ASSERT_TRUE(repository->save_run(handed));
  const std::string stored(domain::contracts::to_string(GetParam().stored));
  EXPECT_EQ(stored_columns("r"), stored + ":1:" + stored);
  EXPECT_EQ(handed.status, GetParam().handed);  // the caller's record is not changed
  EXPECT_EQ(*repository->is_cancel_requested(ProcessingRunId("r")), true);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, CancelMapping,
    ::testing::Values(CancelMappingCase{S::Queued, S::Cancelling},
                      CancelMappingCase{S::Running, S::Cancelling},
                      CancelMappingCase{S::Succeeded, S::Cancelled},
                      CancelMappingCase{S::PartiallySucceeded, S::PartiallySucceeded},
                      CancelMappingCase{S::Failed, S::Failed},
                      CancelMappingCase{S::Cancelling, S::Cancelling},
                      CancelMappingCase{S::Cancelled, S::Cancelled}));

TEST_F(ProcessingRunsTest, RequestCancelOutcomes) {
  struct Case {
    std::string id;
    std::optional<ProcessingRunStatus> stored;  // absent: no row
    bool cancel_first;
    CancelRequestOutcome expected;
  };
  const std::vector<Case> cases{
      {"queued", S::Queued, false, CancelRequestOutcome::Requested},
      {"cancelling-no-flag", S::Cancelling, false, CancelRequestOutcome::Requested},
      {"succeeded", S::Succeeded, false, CancelRequestOutcome::AlreadyFinished},
      {"failed", S::Failed, false, CancelRequestOutcome::AlreadyFinished},
      {"cancelled", S::Cancelled, false, CancelRequestOutcome::AlreadyFinished},
      {"twice", S::Running, true, CancelRequestOutcome::AlreadyRequested},
      {"unknown", std::nullopt, false, CancelRequestOutcome::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.stored) {
      ASSERT_TRUE(repository->save_run(make_run(c.id, *c.stored)));
    }
    if (c.cancel_first) {
      ASSERT_TRUE(repository->request_cancel(ProcessingRunId(c.id)));
    }
    ASSERT_TRUE(exec_store(*database, "UPDATE idx.processing_runs SET updated_at_ms = 7"));
    auto outcome = repository->request_cancel(ProcessingRunId(c.id));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, c.expected);
    if (c.expected != CancelRequestOutcome::Requested && c.stored) {
      // Nothing was written: the update time is still the one set above.
      EXPECT_EQ(query_store(*database, "SELECT updated_at_ms FROM idx.processing_runs WHERE "
                                       "processing_run_id = '" + c.id + "'"),
                "7");
    }
  }
  EXPECT_EQ(*repository->is_cancel_requested(ProcessingRunId("unknown")), false);
  // A finished run whose cancel was requested earlier answers already_requested.
  ASSERT_TRUE(repository->save_run(make_run("twice", S::Succeeded)));
  EXPECT_EQ(stored_columns("twice"), "cancelled:1:cancelled");
  EXPECT_EQ(*repository->request_cancel(ProcessingRunId("twice")), CancelRequestOutcome::AlreadyRequested);
  EXPECT_EQ(repo::cancel_request_outcome_json(CancelRequestOutcome::AlreadyFinished),
            "\"already_finished\"");
}

TEST_F(ProcessingRunsTest, ListIncompleteRunsOldestFirstAndFailsOnABadPayload) {
  for (const auto& [id, status] : std::vector<std::pair<std::string, S>>{
           {"a", S::Running}, {"b", S::Succeeded}, {"c", S::Queued}, {"d", S::Cancelling}, {"e", S::Failed}}) {
    ASSERT_TRUE(repository->save_run(make_run(id, status)));
  }
  ASSERT_TRUE(exec_store(*database, "UPDATE idx.processing_runs SET updated_at_ms = CASE processing_run_id "
                                    "WHEN 'a' THEN 30 WHEN 'c' THEN 10 WHEN 'd' THEN 20 ELSE 0 END"));
  auto runs = repository->list_incomplete_runs();
  ASSERT_TRUE(runs);
  std::vector<std::string> ids;
  for (const auto& run : *runs) ids.push_back(run.processing_run_id.as_str());
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "d", "a"}));

  ASSERT_TRUE(exec_store(*database, "UPDATE idx.processing_runs SET payload_json = '{\"broken\":' "
                                    "WHERE processing_run_id = 'd'"));
  // A payload that does not decode is the index's damage: the index is set aside, and only the
  // runs that decode are carried into the new one.
  auto broken = repository->list_incomplete_runs();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "storage.index_database_damaged");
  runs = repository->list_incomplete_runs();
  ASSERT_TRUE(runs);
  ids.clear();
  for (const auto& run : *runs) ids.push_back(run.processing_run_id.as_str());
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a"}));
  // So does every other read of a payload.
  ASSERT_TRUE(exec_store(*database, "UPDATE idx.processing_runs SET payload_json = '{\"broken\":' "
                                    "WHERE processing_run_id = 'a'"));
  EXPECT_EQ(repository->request_cancel(ProcessingRunId("a")).error().code, "storage.index_database_damaged");
  ASSERT_TRUE(exec_store(*database, "UPDATE idx.processing_runs SET payload_json = '{\"broken\":' "
                                    "WHERE processing_run_id = 'c'"));
  EXPECT_EQ(repository->get_run(ProcessingRunId("c")).error().code, "storage.index_database_damaged");
  auto gone = repository->get_run(ProcessingRunId("c"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST_F(ProcessingRunsTest, CheckpointSequenceRules) {
  ASSERT_TRUE(repository->save_run(make_run("r", S::Running)));
  auto checkpoint = [](std::uint64_t sequence, int marker) {
    return ProcessingCheckpoint{ProcessingRunId("r"), "search_index_cursor",
                                JsonValue(nlohmann::json{{"marker", marker}}), sequence, 50};
  };
  struct Step {
    std::uint64_t sequence;
    bool expected_written;
    std::uint64_t stored_sequence;
  };
  const std::vector<Step> steps{{5, true, 5}, {3, false, 5}, {5, false, 5}, {6, true, 6}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.sequence);
    auto written = repository->save_checkpoint(checkpoint(step.sequence, static_cast<int>(step.sequence)));
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, step.expected_written);
    auto stored = repository->get_checkpoint(ProcessingRunId("r"), "search_index_cursor");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->sequence, step.stored_sequence);
    EXPECT_EQ((*stored)->payload.dump(), "{\"marker\":" + std::to_string(step.stored_sequence) + "}");
    EXPECT_EQ((*stored)->updated_at, 50u);
  }
  EXPECT_FALSE(*repository->get_checkpoint(ProcessingRunId("r"), "other"));

  auto too_large = repository->save_checkpoint(checkpoint(9223372036854775808ull, 1));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().code, "storage.checkpoint_sequence_too_large");
  auto orphan = repository->save_checkpoint(
      {ProcessingRunId("missing"), "k", JsonValue::object(), 1, 1});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().code, "storage.checkpoint_save_failed");
  auto late = repository->save_checkpoint(
      {ProcessingRunId("r"), "k", JsonValue::object(), 1, 9223372036854775808ull});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "storage.timestamp_out_of_range");
}

TEST_F(ProcessingRunsTest, StoredCheckpointsThatCannotBeRead) {
  ASSERT_TRUE(repository->save_run(make_run("r", S::Running)));
  struct Case {
    std::string values;
    std::string code;
  };
  for (const auto& c : std::vector<Case>{{"-1, '{}', 0", "storage.checkpoint_sequence_invalid"},
                                         {"1, 'not json', 0", "storage.checkpoint_json_invalid"},
                                         {"1, '{}', -5", "storage.checkpoint_timestamp_invalid"},
                                         {"'x', '{}', 0", "storage.checkpoint_read_failed"}}) {
    SCOPED_TRACE(c.code);
    ASSERT_TRUE(exec_store(*database, "DELETE FROM idx.processing_checkpoints; "
                                      "INSERT INTO idx.processing_checkpoints VALUES ('r', 'k', " +
                                          c.values + ")"));
    // The index is damaged: set aside, with the run (which decodes) carried into the new one.
    auto read = repository->get_checkpoint(ProcessingRunId("r"), "k");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, "storage.index_database_damaged");
    read = repository->get_checkpoint(ProcessingRunId("r"), "k");
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->has_value());
  }
}


// The receipt reads a run's errors a page at a time from the stored payload, with the count of
// all; whatever the errors hold (brackets, commas and quotes in their texts), and in whichever
// form a run was stored.
// The program's end records an active run as failed in place: the stored payload is then exactly
// what a save of the ended run writes (its keys in order, every error's text as it was), and a
// run that had ended is left as it was. A save that would make an ended run active again (a
// task's write under way when the end came) keeps the end.
TEST_F(ProcessingRunsTest, TheEndOfAnActiveRunIsWrittenInPlaceAndAnEndedRunStaysEnded) {
  const auto exited = storage_error("application.task_interrupted", "stopped \"at\" exit \xE2\x80\x94 [{");
  const struct {
    ProcessingRunStatus stored;
    bool cancel_requested;
    bool ends;
  } cases[] = {
      {S::Queued, false, true},      {S::Running, false, true},   {S::Running, true, true},
      {S::Succeeded, false, false},  {S::PartiallySucceeded, false, false},
      {S::Failed, false, false},     {S::Cancelled, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "run-" + std::to_string(n++);
    SCOPED_TRACE(id + " " + std::string(domain::contracts::to_string(c.stored)) + (c.cancel_requested ? " cancel" : ""));
    ProcessingRun run = make_run(id, c.stored);
    run.progress.completed_units = 3;
    for (int i = 0; i < 3; ++i) {
      run.errors.push_back(storage_error("scan.e" + std::to_string(i), "a \"],[{\" b\\ \xE7\xB4\xA2")
                               .with_detail("relative_path", "dir/[" + std::to_string(i) + "].jsonl"));
    }
    ASSERT_TRUE(repository->save_run(run));
    if (c.cancel_requested) {
      ASSERT_TRUE(repository->request_cancel(run.processing_run_id));
    }
    auto before = repository->get_run(run.processing_run_id);
    ASSERT_TRUE(before && before->has_value());

    auto ended = repository->end_active_run(run.processing_run_id, 5000, exited);
    ASSERT_TRUE(ended) << ended.error().debug_string();
    EXPECT_EQ(*ended, c.ends);
    ProcessingRun expected = **before;
    if (c.ends) {
      expected.status = S::Failed;
      expected.finished_at = 5000;
      expected.errors.push_back(exited);
    }
    auto after = repository->get_run(run.processing_run_id);
    ASSERT_TRUE(after && after->has_value());
    EXPECT_EQ(**after, expected);
    EXPECT_EQ(query_store(*database, "SELECT payload_json FROM idx.processing_runs WHERE processing_run_id = '" + id + "'"),
              *processing_run_to_json(expected));
    EXPECT_EQ(query_store(*database, "SELECT status FROM idx.processing_runs WHERE processing_run_id = '" + id + "'"),
              std::string(domain::contracts::to_string(expected.status)));

    // A write of the run as running, begun before the end, lands after it: the end stays.
    ProcessingRun late = run.clone();
    late.status = S::Running;
    late.errors.clear();
    ASSERT_TRUE(repository->save_run(late));
    auto kept = repository->get_run(run.processing_run_id);
    ASSERT_TRUE(kept && kept->has_value());
    if (!domain::contracts::is_active(expected.status)) {
      EXPECT_EQ(**kept, expected) << "an ended run was made active again";
    }
  }
  auto unknown = repository->end_active_run(ProcessingRunId("none"), 5000, exited);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  // However many errors the run holds, they are all there, the end's last; the head reader and
  // the pages still find them.
  constexpr std::size_t kErrors = 100000;
  ProcessingRun large = make_run("run-large", S::Running);
  for (std::size_t i = 0; i < kErrors; ++i) {
    large.errors.push_back(storage_error("json_invalid", "Invalid JSON").with_detail("relative_path", "f" + std::to_string(i)));
  }
  ASSERT_TRUE(repository->save_run(large));
  auto ended = repository->end_active_run(large.processing_run_id, 6000, exited);
  ASSERT_TRUE(ended && *ended);
  auto page = repository->get_run_error_page(large.processing_run_id, kErrors - 1, 10);
  ASSERT_TRUE(page && page->has_value());
  EXPECT_EQ((*page)->error_count, kErrors + 1);
  ASSERT_EQ((*page)->run.errors.size(), 2u);
  EXPECT_EQ((*page)->run.errors[0], large.errors.back());
  EXPECT_EQ((*page)->run.errors[1], exited);
  EXPECT_EQ((*page)->run.status, S::Failed);
  EXPECT_EQ((*page)->run.finished_at, std::optional<domain::contracts::TimestampMillis>(6000));
  auto head = repository->get_run_with_first_errors(large.processing_run_id, 2);
  ASSERT_TRUE(head && head->has_value());
  EXPECT_EQ((*head)->status, S::Failed);
  EXPECT_EQ((*head)->errors.size(), 2u);
}

TEST_F(ProcessingRunsTest, ErrorsAreReadAPageAtATimeWithTheCountOfAll) {
  ProcessingRun run = make_run("scan-paged", S::PartiallySucceeded);
  run.counts.failed = 7;
  for (int i = 0; i < 7; ++i) {
    run.errors.push_back(storage_error("scan.e" + std::to_string(i), i % 2 == 0 ? "a \"],[{\" b\\" : "plain")
                             .with_detail("relative_path", "dir/[" + std::to_string(i) + "],{x}.jsonl"));
  }
  ASSERT_TRUE(repository->save_run(run));
  ASSERT_TRUE(repository->save_run(make_run("scan-clean", S::Succeeded)));
  struct Case {
    std::string id;
    std::size_t offset, limit;
    std::vector<int> codes;
    std::uint64_t count;
  };
  for (const Case& c : std::vector<Case>{{"scan-paged", 0, 3, {0, 1, 2}, 7},
                                         {"scan-paged", 2, 3, {2, 3, 4}, 7},
                                         {"scan-paged", 5, 10, {5, 6}, 7},
                                         {"scan-paged", 7, 10, {}, 7},
                                         {"scan-paged", 90, 10, {}, 7},
                                         {"scan-paged", 0, 0, {}, 7},
                                         {"scan-clean", 0, 50, {}, 0}}) {
    SCOPED_TRACE(c.id + " " + std::to_string(c.offset) + "+" + std::to_string(c.limit));
    auto page = repository->get_run_error_page(ProcessingRunId(c.id), c.offset, c.limit);
    ASSERT_TRUE(page && page->has_value()) << (page ? "" : page.error().code);
    EXPECT_EQ((*page)->error_count, c.count);
    ASSERT_EQ((*page)->run.errors.size(), c.codes.size());
    for (std::size_t i = 0; i < c.codes.size(); ++i) {
      EXPECT_EQ((*page)->run.errors[i], run.errors[static_cast<std::size_t>(c.codes[i])]);
    }
    ProcessingRun rest = (*page)->run.clone();
    rest.errors.clear();
    ProcessingRun expected = (c.id == "scan-paged" ? run : make_run(c.id, S::Succeeded)).clone();
    expected.errors.clear();
    EXPECT_EQ(rest, expected);
  }
  auto missing = repository->get_run_error_page(ProcessingRunId("none"), 0, 5);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // A payload whose errors are not where the writer puts them (a run in array form, with spaces)
  // is read whole and paged all the same; one that is not a run fails.
  auto array_form = query_store(*database, "SELECT json_array(json_extract(payload_json, '$.processing_run_id'), "
      "json_extract(payload_json, '$.schema_version'), json_extract(payload_json, '$.kind'), "
      "json_extract(payload_json, '$.status'), json_extract(payload_json, '$.progress'), "
      "json_extract(payload_json, '$.counts'), json_extract(payload_json, '$.started_at'), "
      "json_extract(payload_json, '$.finished_at'), json_extract(payload_json, '$.component_versions'), "
      "json_extract(payload_json, '$.inputs'), json_extract(payload_json, '$.outputs'), "
      "json_extract(payload_json, '$.external_data_transfers'), json_extract(payload_json, '$.errors')) "
      "FROM idx.processing_runs WHERE processing_run_id = 'scan-paged'");
  ASSERT_TRUE(array_form);
  ASSERT_TRUE(exec_store(*database, "UPDATE idx.processing_runs SET payload_json = '" + *array_form +
                                        "' WHERE processing_run_id = 'scan-paged'"));
  ASSERT_TRUE(repository->get_run(ProcessingRunId("scan-paged")).has_value()) << *array_form;
  {
    auto page = repository->get_run_error_page(ProcessingRunId("scan-paged"), 5, 10);
    ASSERT_TRUE(page && page->has_value());
    EXPECT_EQ((*page)->error_count, 7u);
    ASSERT_EQ((*page)->run.errors.size(), 2u);
    EXPECT_EQ((*page)->run.errors[1], run.errors[6]);
  }
  ASSERT_TRUE(exec_store(*database, "UPDATE idx.processing_runs SET payload_json = '{\"errors\":[{}]}' "
                                    "WHERE processing_run_id = 'scan-clean'"));
  auto broken = repository->get_run_error_page(ProcessingRunId("scan-clean"), 0, 5);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "storage.index_database_damaged");
}

// The progress of a run that gathers errors, saved as a scan saves it: the whole run each time,
// its errors grown since the last save.
class RunErrorRowsTest : public ProcessingRunsTest {
 protected:
  static ProcessingRun run_with_errors(const std::string& id, std::size_t count) {
    ProcessingRun run = make_run(id, S::Running);
    for (std::size_t i = 0; i < count; ++i) {
      run.errors.push_back(storage_error("parsing.json_invalid", "a \"],[{\" b\\ \xE7\xB4\xA2")
                               .with_detail("relative_path", "dir/[" + std::to_string(i) + "].jsonl"));
    }
    return run;
  }

  // Counts what the saves write into the run's row and into error rows, through triggers on the
  // store's own connection.
  void count_writes() {
    ASSERT_TRUE(exec_store(*database,
        "CREATE TEMP TABLE written (payload_bytes INTEGER NOT NULL, error_rows INTEGER NOT NULL);"
        "INSERT INTO written VALUES (0, 0);"
        "CREATE TEMP TRIGGER count_payload_insert AFTER INSERT ON idx.processing_runs BEGIN "
        "  UPDATE written SET payload_bytes = payload_bytes + length(new.payload_json); END;"
        "CREATE TEMP TRIGGER count_payload_update AFTER UPDATE ON idx.processing_runs BEGIN "
        "  UPDATE written SET payload_bytes = payload_bytes + length(new.payload_json); END;"
        "CREATE TEMP TRIGGER count_error_rows AFTER INSERT ON idx.processing_run_errors BEGIN "
        "  UPDATE written SET error_rows = error_rows + 1; END;"));
  }
  std::pair<std::uint64_t, std::uint64_t> written() {
    return {std::stoull(query_store(*database, "SELECT payload_bytes FROM written").value_or("0")),
            std::stoull(query_store(*database, "SELECT error_rows FROM written").value_or("0"))};
  }

  // Compared as text, so that a failure shows where the runs differ.
  static std::string text_of(const ProcessingRun& run) { return *processing_run_to_json(run); }

  // Every reader answers for the stored run what `run` holds.
  void expect_reads_as(const ProcessingRun& run) {
    auto whole = repository->get_run(run.processing_run_id);
    ASSERT_TRUE(whole && whole->has_value()) << (whole ? "missing" : whole.error().code);
    EXPECT_EQ(text_of(**whole), text_of(run));
    const std::size_t n = run.errors.size();
    for (const std::size_t first : {std::size_t{0}, std::size_t{1}, n / 2, n, n + 5}) {
      SCOPED_TRACE("first " + std::to_string(first));
      auto head = repository->get_run_with_first_errors(run.processing_run_id, first);
      ASSERT_TRUE(head && head->has_value());
      ProcessingRun expected = run.clone();
      expected.errors.resize(std::min(first, n));
      EXPECT_EQ(text_of(**head), text_of(expected));
    }
    for (const auto& [offset, limit] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 3}, {0, n + 1}, {n / 2, 7}, {n - 1, 10}, {n, 5}, {n + 9, 5}, {3, 0}}) {
      SCOPED_TRACE("page " + std::to_string(offset) + "+" + std::to_string(limit));
      auto page = repository->get_run_error_page(run.processing_run_id, offset, limit);
      ASSERT_TRUE(page && page->has_value());
      const auto expected = repo::error_page_of(run.clone(), offset, limit);
      EXPECT_EQ((*page)->error_count, expected.error_count);
      EXPECT_EQ(text_of((*page)->run), text_of(expected.run));
    }
    if (domain::contracts::is_active(run.status)) {
      auto incomplete = repository->list_incomplete_runs();
      ASSERT_TRUE(incomplete);
      const auto listed = std::find_if(incomplete->begin(), incomplete->end(), [&](const ProcessingRun& r) {
        return r.processing_run_id == run.processing_run_id;
      });
      ASSERT_NE(listed, incomplete->end());
      EXPECT_EQ(text_of(*listed), text_of(run));
    }
  }

  std::string stored_payload(const std::string& id) {
    return query_store(*database, "SELECT payload_json FROM idx.processing_runs WHERE processing_run_id = '" + id + "'")
        .value_or("<none>");
  }
  std::string error_row_count(const std::string& id) {
    return query_store(*database,
                       "SELECT count(*) FROM idx.processing_run_errors WHERE processing_run_id = '" + id + "'")
        .value_or("<none>");
  }
};

TEST_F(RunErrorRowsTest, ProgressSavesWriteEachErrorOnceWhateverTheRunHolds) {
  count_writes();
  constexpr int kSaves = 20;
  // The bytes of the run's row written by its progress saves, and the error rows, for a run that
  // gathers no error and for one that gathers many: the row's bytes must not grow with the errors.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> costs;
  for (const std::size_t per_save : {std::size_t{0}, std::size_t{500}}) {
    SCOPED_TRACE("errors per save " + std::to_string(per_save));
    // Ids of one length, so that the runs' rows differ in their errors alone.
    const std::string id = per_save == 0 ? "scan-few" : "scan-all";
    const auto before = written();
    ProcessingRun run = make_run(id, S::Running);
    for (int save = 0; save < kSaves; ++save) {
      run.progress.completed_units = static_cast<std::uint64_t>(save);
      const ProcessingRun more = run_with_errors(id, per_save);
      run.errors.insert(run.errors.end(), more.errors.begin(), more.errors.end());
      ASSERT_TRUE(repository->save_run(run));
    }
    const auto after = written();
    costs.emplace_back(after.first - before.first, after.second - before.second);
    EXPECT_EQ(costs.back().second, per_save * kSaves) << "each error is written once";
    expect_reads_as(run);
  }
  // The same progress (the units differ by no digit), so the same bytes; the errors' own bytes
  // are in the rows.
  EXPECT_EQ(costs[0].first, costs[1].first) << "the saves rewrote the errors in the run's row";

  // The end writes them into the payload once, where an ended run always kept them, and the rows
  // go: the stored form of an ended run is what it always was.
  ProcessingRun ended = repository->get_run(ProcessingRunId("scan-all"))->value();
  ended.status = S::PartiallySucceeded;
  ended.finished_at = 9000;
  ASSERT_TRUE(repository->save_run(ended));
  EXPECT_EQ(stored_payload("scan-all"), *processing_run_to_json(ended));
  EXPECT_EQ(error_row_count("scan-all"), "0");
  expect_reads_as(ended);
}

TEST_F(RunErrorRowsTest, ARunReadsTheSameThroughEveryWayItsErrorsMayBeStored) {
  ProcessingRun run = run_with_errors("scan-ways", 9);
  // The errors in rows, as a scan's saves leave them.
  ASSERT_TRUE(repository->save_run(run));
  EXPECT_EQ(error_row_count("scan-ways"), "9");
  EXPECT_EQ(stored_payload("scan-ways"), *processing_run_to_json(run.without_errors()));
  expect_reads_as(run);

  // A list shorter than the rows (not how a scan saves) replaces them.
  ProcessingRun fewer = run.clone();
  fewer.errors.resize(4);
  ASSERT_TRUE(repository->save_run(fewer));
  EXPECT_EQ(error_row_count("scan-ways"), "4");
  expect_reads_as(fewer);
  ASSERT_TRUE(repository->save_run(run));
  expect_reads_as(run);

  // An active run stored with its errors in its payload (an older build's) and more after them
  // in rows: read in that order, and a later save stores every error once, in rows.
  ASSERT_TRUE(exec_store(*database, "UPDATE idx.processing_runs SET payload_json = '" +
                                        *processing_run_to_json(fewer) + "' WHERE processing_run_id = 'scan-ways';"
                                        "DELETE FROM idx.processing_run_errors WHERE ordinal < 4;"
                                        "UPDATE idx.processing_run_errors SET ordinal = ordinal - 4;"));
  expect_reads_as(run);
  ASSERT_TRUE(repository->save_run(run));
  EXPECT_EQ(error_row_count("scan-ways"), "9");
  expect_reads_as(run);

  // Under a cancel the payload is written again, still without the errors.
  ASSERT_TRUE(repository->request_cancel(run.processing_run_id));
  ProcessingRun cancelling = run.clone();
  cancelling.status = S::Cancelling;
  expect_reads_as(cancelling);
  ASSERT_TRUE(repository->save_run(run));
  expect_reads_as(cancelling);
  EXPECT_EQ(error_row_count("scan-ways"), "9");

  // The program's end: the rows, then the end's error, into the payload, none decoded again.
  const auto exited = storage_error("application.task_interrupted", "stopped \"at\" exit");
  auto ended = repository->end_active_run(run.processing_run_id, 7000, exited);
  ASSERT_TRUE(ended && *ended) << (ended ? "not active" : ended.error().code);
  ProcessingRun failed = cancelling.clone();
  failed.status = S::Failed;
  failed.finished_at = 7000;
  failed.errors.push_back(exited);
  EXPECT_EQ(stored_payload("scan-ways"), *processing_run_to_json(failed));
  EXPECT_EQ(error_row_count("scan-ways"), "0");
  expect_reads_as(failed);
}

TEST_F(RunErrorRowsTest, AnIndexWithoutTheTableKeepsEveryErrorInThePayload) {
  ASSERT_TRUE(exec_store(*database, "DROP TABLE idx.processing_run_errors"));
  ProcessingRun run = run_with_errors("scan-old-index", 6);
  ASSERT_TRUE(repository->save_run(run));
  EXPECT_EQ(stored_payload("scan-old-index"), *processing_run_to_json(run));
  expect_reads_as(run);
  const auto exited = storage_error("application.task_interrupted", "stopped");
  ASSERT_TRUE(repository->end_active_run(run.processing_run_id, 7000, exited));
  run.status = S::Failed;
  run.finished_at = 7000;
  run.errors.push_back(exited);
  expect_reads_as(run);
}

}  // namespace
}  // namespace vellumry::infrastructure::sqlite::testing
