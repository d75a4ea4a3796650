// The quick commands against a real store holding the fixture's five indexed sessions: what each
// answers, and the state its operation leaves behind.
#include "commands/sync_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "commands/command_fixture.hpp"

namespace vellumry::commands {
namespace {

using testing::Answer;
using testing::CommandHarness;
using testing::json;

// GoogleTest builds a new fixture object for each test, so every test starts with its own harness
// and its own scan. The counts expected below (five sessions, one past run, no favourites) rest on
// that start.
class SyncCommandsTest : public ::testing::Test {
 protected:
  CommandHarness harness;
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use a
    // repository that did not open. The check has to come before the scan, which needs the store.
    ASSERT_TRUE(harness.opened.repository);
    harness.scan_everything();
  }
  // Asks for a page of one item and takes its id, so it needs the sessions indexed by SetUp. On an
  // empty page the JSON value read here would be null, and converting it to a string would throw.
  std::string first_session_id() {
    Answer page = harness.call("list_sessions", R"({"query":{"limit":1}})");
    return page.value["items"][0]["session_id"].get<std::string>();
  }
};

// How an answer must look: resolved, and either equal to `exact` or checked by `check`.
struct LibraryCase {
  std::string_view command;
  std::string_view arguments;
  std::function<void(const json&)> check;
};

// Table-driven: each row is one command with its arguments and a check on the parsed answer. The
// rows run in order on one store, and none of them changes what a later row expects: the two
// cancels name tasks that do not exist.
TEST_F(SyncCommandsTest, LibraryCommandsAnswerTheStoresRecords) {
  const std::vector<LibraryCase> cases = {
      {"list_sessions", R"({"query":{}})",
       [](const json& page) {
         EXPECT_EQ(page["total"], 5);
         // An empty query is given a page size of 30, which the answer reports back in `limit`.
         // All five sessions fit in it, so `total` and the number of items agree here.
         EXPECT_EQ(page["limit"], 30);
         EXPECT_EQ(page["items"].size(), 5u);
         EXPECT_TRUE(page["items"][0]["message_count"].is_null());
       }},
      {"list_sessions", R"({"query":{"limit":0,"source_product_ids":["codex"]}})",
       [](const json& page) {
         // A limit of 0 is raised to 1 and not taken as "no items". `total` still counts both
         // codex sessions that match the filter, so it is not the length of the page.
         EXPECT_EQ(page["limit"], 1);
         EXPECT_EQ(page["total"], 2);
         EXPECT_EQ(page["items"][0]["source_product_id"], "codex");
       }},
      {"count_sessions_by_product", "{}",
       [](const json& counts) {
         // The counts per product, 1 + 2 + 2, add up to the total of five that the unfiltered list
         // gives.
         EXPECT_EQ(counts, json::parse(R"({"antigravity":1,"claude_code":2,"codex":2})"));
       }},
      {"list_working_directories", "{}",
       [](const json& directories) {
         ASSERT_TRUE(directories.is_array());
         ASSERT_FALSE(directories.empty());
         EXPECT_TRUE(directories[0].contains("working_directory"));
         EXPECT_TRUE(directories[0].contains("session_count"));
       }},
      {"count_favorite_sessions", "{}", [](const json& count) { EXPECT_EQ(count, 0); }},
      {"list_sidebar_recent_filters", R"({"limitPerKind":1})",
       [](const json& recents) {
         // The limit applies to each kind separately: with 1, the three agents are cut to one. The
         // two rows after this one pass 0 and 10 and both get all three agents, so 0 does not mean
         // an empty list.
         EXPECT_EQ(recents["agents"].size(), 1u);
         EXPECT_LE(recents["directories"].size(), 1u);
       }},
      {"list_sidebar_recent_filters", R"({"limitPerKind":0})",
       [](const json& recents) { EXPECT_EQ(recents["agents"].size(), 3u); }},
      {"list_sidebar_recent_filters", R"({"limitPerKind":10})",
       [](const json& recents) { EXPECT_EQ(recents["agents"].size(), 3u); }},
      {"list_recent_runs", "{}",
       [](const json& runs) {
         // The single run is the scan made by SetUp. The count is asserted before `runs[0]` is
         // read, since indexing an empty array would be invalid.
         ASSERT_EQ(runs.size(), 1u);
         EXPECT_EQ(runs[0]["kind"], "scan_source");
         EXPECT_EQ(runs[0]["status"], "succeeded");
       }},
      {"get_core_task", R"({"processingRunId":"boundary-0-0-0"})",
       [](const json& run) { EXPECT_TRUE(run.is_null()); }},
      {"cancel_core_task", R"({"processingRunId":"boundary-0-0-0"})",
       [](const json& outcome) { EXPECT_EQ(outcome, "not_found"); }},
      {"get_batch_export", R"({"taskId":"export-1-1"})", [](const json& task) { EXPECT_TRUE(task.is_null()); }},
      {"list_batch_exports", "{}", [](const json& tasks) { EXPECT_EQ(tasks, json::array()); }},
      {"cancel_batch_export", R"({"taskId":"export-1-1"})", [](const json& answer) { EXPECT_EQ(answer, false); }},
      {"get_ui_preferences", "{}",
       [](const json& preferences) {
         // Nothing has been saved yet, so this is the default record. The preferences test expects
         // the same values back for the keys an update leaves out.
         EXPECT_EQ(preferences, json::parse(R"({"language":"system","theme":"system","display_fields":["user","assistant"],"sidebar_recent_mode":"agents_and_directories","sidebar_recent_limit":3})"));
       }},
      {"get_updater_status", "{}",
       [](const json& snapshot) {
         EXPECT_EQ(snapshot["current_version"], "0.8.0");
         EXPECT_EQ(snapshot["installation_method"], "website");
         EXPECT_EQ(snapshot["phase"], "idle");
       }},
  };
  // The trace names the row in a failure message. An ASSERT inside a check returns from that
  // lambda only, so later rows still run; the ASSERT in this loop ends the whole test, because an
  // unresolved answer carries an error instead of the value that the check expects.
  for (const LibraryCase& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.arguments));
    Answer answer = harness.call(c.command, c.arguments);
    ASSERT_TRUE(answer.resolved) << answer.text;
    c.check(answer.value);
  }
}

// Works on the raw text of the answers, because the order of keys is a property of the text and
// comparing parsed objects need not notice a change in it.
TEST_F(SyncCommandsTest, RecordsKeepTheirKeysInDeclarationOrder) {
  EXPECT_EQ(harness.call("get_ui_preferences").text,
            R"({"language":"system","theme":"system","display_fields":["user","assistant"],"sidebar_recent_mode":"agents_and_directories","sidebar_recent_limit":3})");
  // `rfind(prefix, 0) == 0` means "starts with": the search may match at position 0 only. A prefix
  // is compared because the run id that follows differs between runs. The answer holds a run
  // object, not null, because the marker is present after SetUp.
  EXPECT_EQ(harness.call("start_authorized_scan").text.rfind(R"({"index_rebuilt":false,"run":{"processing_run_id":)", 0), 0u);
  EXPECT_EQ(harness.call("list_sessions", R"({"query":{"limit":1}})").text.rfind(R"({"items":[{"session_id":)", 0), 0u);
}

TEST_F(SyncCommandsTest, FavouritesAreSetCountedAndRemoved) {
  const std::string id = first_session_id();
  // The id is pasted into the JSON text without escaping, which works as long as ids hold no
  // quotes or backslashes. The other argument strings in these tests are built the same way.
  const std::string args = R"({"sessionId":")" + id + R"(","isFavorite":true})";
  EXPECT_EQ(harness.call("set_session_favorite", args).value, json(nullptr));
  // Marking the same session again succeeds and changes nothing: the count below is 1, not 2.
  EXPECT_EQ(harness.call("set_session_favorite", args).value, json(nullptr));
  EXPECT_EQ(harness.call("is_session_favorite", R"({"sessionId":")" + id + R"("})").value, json(true));
  EXPECT_EQ(harness.call("count_favorite_sessions").value, 1);
  Answer only = harness.call("list_sessions", R"({"query":{"favorite_only":true}})");
  ASSERT_EQ(only.value["items"].size(), 1u);
  EXPECT_EQ(only.value["items"][0]["is_favorite"], true);

  // An id the index does not hold is refused, and nothing is marked.
  Answer gone = harness.call("set_session_favorite", R"({"sessionId":"session:gone","isFavorite":true})");
  EXPECT_FALSE(gone.resolved);
  EXPECT_EQ(gone.value["code"], "storage.session_not_found") << gone.text;
  // Asking about an unknown id is not an error as setting it is; the answer is simply false.
  EXPECT_EQ(harness.call("is_session_favorite", R"({"sessionId":"session:gone"})").value, json(false));
  EXPECT_EQ(harness.call("count_favorite_sessions").value, 1);

  const std::string off = R"({"sessionId":")" + id + R"(","isFavorite":false})";
  EXPECT_EQ(harness.call("set_session_favorite", off).value, json(nullptr));
  // Removing a mark that is already gone succeeds too, and the count stays at 0.
  EXPECT_EQ(harness.call("set_session_favorite", off).value, json(nullptr));
  EXPECT_EQ(harness.call("count_favorite_sessions").value, 0);
}

TEST_F(SyncCommandsTest, PreferencesSaveTheWholeRecordWithDefaultsForMissingKeys) {
  // Every field is saved with a value other than its default. Without that, the second half of the
  // test could not tell a key reset to its default from one that kept its earlier value.
  harness.call("update_ui_preferences",
               R"({"preferences":{"language":"zh-CN","theme":"dark","display_fields":["user"],"sidebar_recent_mode":"none","sidebar_recent_limit":5}})");
  EXPECT_EQ(harness.call("get_ui_preferences").value["theme"], "dark");

  // Sends one known key and one unknown key. The unknown one is accepted and does not appear in
  // the record; the missing ones go back to defaults instead of keeping the first save, so the
  // theme turns from "dark" to "system" and the limit from 5 to 3.
  Answer saved = harness.call("update_ui_preferences", R"({"preferences":{"language":"en","extra":1}})");
  ASSERT_TRUE(saved.resolved) << saved.text;
  EXPECT_EQ(saved.value, json(nullptr));
  EXPECT_EQ(harness.call("get_ui_preferences").value,
            json::parse(R"({"language":"en","theme":"system","display_fields":["user","assistant"],"sidebar_recent_mode":"agents_and_directories","sidebar_recent_limit":3})"));
}

// Follows one scan through its states: queued, joined by two other scan commands, cancelling,
// cancelled, and then replaced by a new run. `harness.threads` holds the work back until
// `run_all`, which is what keeps the run queued while the other commands are tried.
TEST_F(SyncCommandsTest, ScansShareOneSlotAndWriteTheMarkerFirst) {
  std::filesystem::remove(harness.marker());
  Answer all = harness.call("scan_all_sources");
  ASSERT_TRUE(all.resolved);
  EXPECT_EQ(all.value["status"], "queued");
  ASSERT_EQ(all.value["inputs"].size(), 3u);
  EXPECT_EQ(all.value["inputs"][0], json::parse(R"({"reference_type":"source_product","reference_id":"antigravity"})"));

  // The marker is removed again so that the one found below must come from `scan_codex`. That
  // command writes it even though it joins a run that is already queued, and before any of the
  // scan's work has run.
  std::filesystem::remove(harness.marker());
  Answer codex = harness.call("scan_codex");
  // A scan of one product gets the id of the queued scan of all three; no second run is made while
  // the slot is taken.
  EXPECT_EQ(codex.value["processing_run_id"], all.value["processing_run_id"]);
  EXPECT_TRUE(std::filesystem::exists(harness.marker()));

  Answer startup = harness.call("start_authorized_scan");
  EXPECT_EQ(startup.value["index_rebuilt"], false);
  EXPECT_EQ(startup.value["run"]["processing_run_id"], all.value["processing_run_id"]);

  // Cancelling the queued scan, twice.
  const std::string id_args = R"({"processingRunId":")" + all.value["processing_run_id"].get<std::string>() + R"("})";
  // A cancel is a request and not the end of the run. The first call records it, the second
  // reports that it was already made, and the status stays "cancelling" until the held-back work
  // gets to run and ends as "cancelled".
  EXPECT_EQ(harness.call("cancel_core_task", id_args).value, "requested");
  EXPECT_EQ(harness.call("cancel_core_task", id_args).value, "already_requested");
  EXPECT_EQ(harness.call("get_core_task", id_args).value["status"], "cancelling");
  harness.threads.run_all();
  EXPECT_EQ(harness.call("get_core_task", id_args).value["status"], "cancelled");

  // After it ended, the same product starts a new run.
  Answer again = harness.call("scan_codex");
  // The slot was freed when the cancelled run ended, so a new id is given. This run has one input,
  // where the joined run had three, which shows it is a scan of codex alone.
  EXPECT_NE(again.value["processing_run_id"], all.value["processing_run_id"]);
  ASSERT_EQ(again.value["inputs"].size(), 1u);
  harness.threads.run_all();
  const std::string again_args = R"({"processingRunId":")" + again.value["processing_run_id"].get<std::string>() + R"("})";
  // A run that has ended cannot be cancelled; the answer says so and is not an error.
  EXPECT_EQ(harness.call("cancel_core_task", again_args).value, "already_finished");
}

TEST_F(SyncCommandsTest, NoMarkerMeansNoStartupScan) {
  std::filesystem::remove(harness.marker());
  Answer startup = harness.call("start_authorized_scan");
  ASSERT_TRUE(startup.resolved);
  // A missing marker is a normal answer with a null run, not a failure. The empty queue checked
  // next shows that no work was handed to a thread either.
  EXPECT_EQ(startup.value, json::parse(R"({"index_rebuilt":false,"run":null})"));
  EXPECT_TRUE(harness.threads.pending.empty());
}

// Unlike scans, probes do not share a slot: two started back to back, both before any work has
// run, get different ids.
TEST_F(SyncCommandsTest, EveryProbeIsANewRun) {
  Answer first = harness.call("start_core_task");
  Answer second = harness.call("start_core_task");
  EXPECT_EQ(first.value["kind"], "boundary_probe");
  EXPECT_EQ(first.value["status"], "queued");
  EXPECT_NE(first.value["processing_run_id"], second.value["processing_run_id"]);
  harness.threads.run_all();
  const std::string args = R"({"processingRunId":")" + first.value["processing_run_id"].get<std::string>() + R"("})";
  EXPECT_EQ(harness.call("get_core_task", args).value["status"], "succeeded");
}

// The poll of a running scan asks for its first errors only; the run keeps its counts, and without
// the limit the command answers every error as before.
TEST_F(SyncCommandsTest, ARunIsReadWithItsFirstErrorsWhenALimitIsGiven) {
  contracts::ProcessingRun run;
  run.processing_run_id = contracts::ProcessingRunId("scan-many-errors");
  // The run is written straight to the repository, with no task behind it. Its status therefore
  // stays Running for the whole test, and the polls read a record that nothing else is changing.
  run.status = contracts::ProcessingRunStatus::Running;
  run.counts.failed = 4000;
  run.progress.completed_units = 4000;
  for (int i = 0; i < 4000; ++i) {
    // The index is part of the code, so the first and last codes of a page show exactly which
    // slice was returned.
    run.errors.emplace_back("scan.file_unreadable_" + std::to_string(i), "scan", contracts::ErrorCategory::Io,
                            "The file could not be read", false);
  }
  ASSERT_TRUE(harness.opened.repository->save_run(run).has_value());
  // `limit` is the piece of JSON added after the run id, `errors` the expected length of the page
  // and `first` the index of its first error.
  struct Case {
    std::string_view limit;
    std::size_t errors;
    std::size_t first = 0;
  };
  // A limit above the count gives what there is: 9000 gives 4000. An offset of 3900 with a limit
  // of 200 leaves 100 errors, codes 3900 to 3999, and an offset equal to the count gives an empty
  // page. A null offset counts as 0. With a limit of 0 there are no errors in the page, but the
  // count of all is still given.
  for (const Case& c : std::vector<Case>{{"", 4000},
                                         {R"(,"errorLimit":50)", 50},
                                         {R"(,"errorLimit":0)", 0},
                                         {R"(,"errorLimit":9000)", 4000},
                                         {R"(,"errorLimit":200,"errorOffset":3900)", 100, 3900},
                                         {R"(,"errorLimit":200,"errorOffset":4000)", 0, 4000},
                                         {R"(,"errorLimit":50,"errorOffset":null)", 50}}) {
    SCOPED_TRACE(std::string(c.limit));
    Answer answer = harness.call("get_core_task", R"({"processingRunId":"scan-many-errors")" + std::string(c.limit) + "}");
    ASSERT_TRUE(answer.resolved) << answer.text;
    EXPECT_EQ(answer.value["status"], "running");
    EXPECT_EQ(answer.value["counts"]["failed"], 4000);
    EXPECT_EQ(answer.value["progress"]["completed_units"], 4000);
    ASSERT_EQ(answer.value["errors"].size(), c.errors);
    // An empty page has no first or last element, and `c.errors - 1` would wrap around, since the
    // type is unsigned.
    if (c.errors > 0) {
      EXPECT_EQ(answer.value["errors"][0]["code"], "scan.file_unreadable_" + std::to_string(c.first));
      EXPECT_EQ(answer.value["errors"][c.errors - 1]["code"], "scan.file_unreadable_" + std::to_string(c.first + c.errors - 1));
    }
    // A page says how many errors there are in all; the whole run is the run's own record.
    if (c.limit.empty()) {
      EXPECT_FALSE(answer.value.contains("error_count"));
    } else {
      EXPECT_EQ(answer.value["error_count"], 4000);
    }
  }
  // A negative offset is refused outright and not treated as 0. An unknown run, in contrast,
  // resolves to null, with or without a limit.
  EXPECT_FALSE(harness.call("get_core_task", R"({"processingRunId":"scan-many-errors","errorLimit":5,"errorOffset":-1})").resolved);
  EXPECT_TRUE(harness.call("get_core_task", R"({"processingRunId":"scan-none","errorLimit":50})").value.is_null());
  EXPECT_TRUE(harness.call("get_core_task", R"({"processingRunId":"scan-none"})").value.is_null());

  // Both the page and the whole run, which may be tens of megabytes, are read off the dispatching
  // thread.
  for (const auto& [limit, inline_answer] : std::vector<std::pair<std::string_view, bool>>{
           {R"(,"errorLimit":50)", false}, {"", false}}) {
    SCOPED_TRACE(std::string(limit));
    std::promise<std::thread::id> answered_on;
    auto thread = answered_on.get_future();
    // Goes to the dispatcher directly, because what matters here is the thread on which the
    // callback runs. The callback stores that thread's id in the promise, and the test thread
    // blocks on the future until it arrives.
    ASSERT_TRUE(harness.dispatcher->dispatch_command(
        "get_core_task",
        CommandArguments::json_text(R"({"processingRunId":"scan-many-errors")" + std::string(limit) + "}"),
        [&answered_on](CommandAnswer) { answered_on.set_value(std::this_thread::get_id()); }));
    ASSERT_EQ(thread.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // `inline_answer` is false in both rows, so the id must differ from that of the thread that
    // dispatched the command.
    EXPECT_EQ(thread.get() == std::this_thread::get_id(), inline_answer);
  }
}

TEST_F(SyncCommandsTest, BatchExportsStartAreFollowedAndRefused) {
  // "out" is a relative path. It is refused as an invalid directory, an error distinct from the
  // two refusals that follow for an absolute path.
  Answer relative = harness.call("start_batch_export",
                                 R"({"request":{"filter":{"scope":"full_conversation","format":"markdown"},"output_directory":"out","conflict_policy":"skip"}})");
  EXPECT_FALSE(relative.resolved);
  EXPECT_EQ(relative.value["code"], "application.batch_export_directory_invalid");

  application::testing::TempDir output;
  const std::string request = R"({"request":{"filter":{"source_product_id":"codex","scope":"full_conversation","format":"markdown"},"output_directory":")" +
                              output.path().string() + R"(","conflict_policy":"skip"}})";
  // A real folder is written only once the user picked it in the folder dialog, and never when
  // it holds protected files; a refusal starts no task and writes nothing.
  harness.files->protected_folders.insert(output.path().string());
  // The folder is put in both sets at once, so the answer shows that protection wins over having
  // been chosen. Clearing both sets then leaves the other reason alone: the folder was not chosen.
  harness.files->admitted_folders.insert(output.path().string());
  EXPECT_EQ(harness.call("start_batch_export", request).value["code"], "application.export_target_protected");
  harness.files->protected_folders.clear();
  harness.files->admitted_folders.clear();
  EXPECT_EQ(harness.call("start_batch_export", request).value["code"], "application.batch_export_directory_not_chosen");
  EXPECT_EQ(harness.call("list_batch_exports").value.size(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(output.path()));

  harness.files->admitted_folders.insert(output.path().string());
  Answer started = harness.call("start_batch_export", request);
  ASSERT_TRUE(started.resolved) << started.text;
  EXPECT_EQ(started.value["status"], "queued");
  // One file for each codex session in the fixture, of which there are two.
  EXPECT_EQ(started.value["total_files"], 2);
  const std::string id_args = R"({"taskId":")" + started.value["task_id"].get<std::string>() + R"("})";

  json task;
  // The export runs on a real thread and not in `harness.threads`, so the test polls every 10 ms
  // until the task succeeds or fails, for 10 seconds at most. `task` is declared outside the loop
  // so that the last state read can be checked and printed after a timeout.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < deadline;) {
    task = harness.call("get_batch_export", id_args).value;
    if (task["status"] == "succeeded" || task["status"] == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(task["status"], "succeeded") << task.dump();
  EXPECT_EQ(task["succeeded"], 2);
  EXPECT_EQ(harness.call("list_batch_exports").value.size(), 1u);
  // The task has already ended, so there is nothing to cancel and the answer is false.
  EXPECT_EQ(harness.call("cancel_batch_export", id_args).value, false);

  // Without the shell no folder counts as chosen.
  harness.dispatcher.emplace(DispatcherContext{harness.state, harness.runtime, harness.app, harness.browser, nullptr});
  Answer headless = harness.call("start_batch_export", request);
  EXPECT_FALSE(headless.resolved);
  // This refusal is a plain string, where the earlier ones are objects with a code. The list still
  // shows the one finished export: it outlives the change of dispatcher, and the refused request
  // added nothing to it.
  EXPECT_TRUE(headless.value.is_string()) << headless.text;
  EXPECT_EQ(harness.call("list_batch_exports").value.size(), 1u);
}

// The batch writes through the folder held when the shell admitted it: a link on the request's
// path re-pointed to an agent's folder right after the check leads no file there. A name that
// is no folder when the command comes (a dangling link) is still put to the check, so no batch
// starts on whatever the name leads to a moment later.
TEST_F(SyncCommandsTest, ABatchStartsOnlyOnTheFolderTheCheckHeld) {
  application::testing::TempDir root;
  const std::filesystem::path chosen = root.path() / "chosen";
  const std::filesystem::path agent = root.path() / "agent";
  const std::filesystem::path link = root.path() / "link";
  std::filesystem::create_directories(chosen);
  std::filesystem::create_directories(agent);
  // The link points to a folder that is never created, so the name exists but leads nowhere.
  std::filesystem::create_directory_symlink(root.path() / "missing", link);
  const std::string request = R"({"request":{"filter":{"source_product_id":"codex","scope":"full_conversation","format":"markdown"},"output_directory":")" +
                              link.string() + R"(","conflict_policy":"skip"}})";

  Answer dangling = harness.call("start_batch_export", request);
  EXPECT_FALSE(dangling.resolved);
  EXPECT_EQ(dangling.value["code"], "application.batch_export_directory_invalid");
  // The count of 1 shows that the dangling name did reach the check, even though the command ends
  // with an invalid directory.
  EXPECT_EQ(harness.files->admit_calls.load(), 1);
  EXPECT_EQ(harness.call("list_batch_exports").value.size(), 0u);

  // `remove` deletes the link itself and not what it points to, so the name can be reused for a
  // link to `chosen`.
  std::filesystem::remove(link);
  std::filesystem::create_directory_symlink(chosen, link);
  harness.files->admitted_folders.insert(link.string());
  // The hook runs once the folder has been admitted and swaps the link's target. If the export
  // opened the path again by name after that, its files would land in `agent`.
  harness.files->after_admit = [&] {
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(agent, link);
  };
  Answer started = harness.call("start_batch_export", request);
  ASSERT_TRUE(started.resolved) << started.text;
  const std::string id_args = R"({"taskId":")" + started.value["task_id"].get<std::string>() + R"("})";
  // Waits for the export to finish before the folders are looked at; counting files earlier could
  // catch it half done.
  EXPECT_TRUE(harness.core().batch_exports()->wait_for_idle_for(std::chrono::minutes(1)))
      << harness.call("get_batch_export", id_args).text;
  const json task = harness.call("get_batch_export", id_args).value;
  EXPECT_EQ(task["status"], "succeeded") << task.dump();
  EXPECT_EQ(task["succeeded"], 2);
  // Both files are in `chosen`, the folder the link led to when it was checked, and `agent` stays
  // empty although the link now points there.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(chosen), std::filesystem::directory_iterator()), 2);
  EXPECT_TRUE(std::filesystem::is_empty(agent));
}

TEST_F(SyncCommandsTest, TheDownloadPageOpensInTheBrowser) {
  Answer opened = harness.call("open_desktop_download_page");
  ASSERT_TRUE(opened.resolved);
  EXPECT_EQ(opened.value, json(nullptr));
  ASSERT_EQ(harness.browser->opened.size(), 1u);
  // The start of the address and a part of its path are checked, so other parts of it can change
  // without breaking this test.
  EXPECT_EQ(harness.browser->opened[0].rfind("https://", 0), 0u);
  EXPECT_NE(harness.browser->opened[0].find("/download/"), std::string::npos);

  harness.browser->fail = true;
  Answer failed = harness.call("open_desktop_download_page");
  EXPECT_FALSE(failed.resolved);
  EXPECT_EQ(failed.value["code"], "application.desktop_session_browser_open_failed");
}


// Holds the store's connection on a thread of its own, as a scan's long series of operations does,
// until let go.
struct Holder {
  // Two promises make the handshake: `held` tells the test that the connection is taken, and
  // `release` tells the thread to give it up.
  std::promise<void> held;
  std::promise<void> release;
  std::thread thread;
  explicit Holder(infrastructure::sqlite::SqliteDatabase& database) {
    thread = std::thread([this, &database] {
      auto guard = database.connection();
      held.set_value();
      release.get_future().wait();
    });
    // Without this wait the constructor could return before the thread has the connection, and the
    // commands that follow might find the store free.
    held.get_future().wait();
  }
  // Call it exactly once for each Holder. A second `set_value` throws, and destroying a thread
  // that was not joined ends the program. The join also means that the connection guard is gone
  // when this returns, so the next command finds the store free.
  void let_go() {
    release.set_value();
    thread.join();
  }
};

// A scan holds the store for one operation after another: no command waits for it on the
// dispatching thread (the window's loop). A poll of a run of this process answers it as it was
// last written; every other command answers once the store is free, as it would have.
TEST_F(SyncCommandsTest, WhileTheStoreIsHeldTheDispatchingThreadNeverWaitsForIt) {
  harness.scan_everything();
  Answer listed = harness.call("list_sessions", R"({"query":{"offset":0,"limit":1}})");
  ASSERT_FALSE(listed.value["items"].empty());
  const std::string session = listed.value["items"][0]["session_id"].get<std::string>();
  // The probe is left queued, since `run_all` is not called until the end. It is the run of this
  // process whose last written state can be answered from memory.
  Answer probe = harness.call("start_core_task");
  ASSERT_TRUE(probe.resolved);
  const std::string ours = probe.value["processing_run_id"].get<std::string>();
  // This run is saved through the repository and was not started as a task here, so its polls have
  // to wait for the store.
  contracts::ProcessingRun earlier;
  earlier.processing_run_id = contracts::ProcessingRunId("scan-earlier");
  earlier.status = contracts::ProcessingRunStatus::Failed;
  for (int i = 0; i < 120; ++i) {
    earlier.errors.emplace_back("scan.e" + std::to_string(i), "scan", contracts::ErrorCategory::Io, "m", false);
  }
  ASSERT_TRUE(harness.opened.repository->save_run(earlier).has_value());

  auto& database = *harness.opened.repository->database();
  const auto poll = [&](std::string_view id) {
    return harness.call("get_core_task", R"({"processingRunId":")" + std::string(id) + R"(","errorLimit":50})");
  };
  Holder scan(database);
  struct Pending {
    std::string_view name;
    std::string args;
    std::future<CommandAnswer> answer;
  };
  std::vector<Pending> pending;
  for (auto [name, args] : std::vector<std::pair<std::string_view, std::string>>{
           {"list_sessions", R"({"query":{"offset":0,"limit":5}})"},
           {"count_sessions_by_product", "{}"},
           {"set_session_favorite", R"({"sessionId":")" + session + R"(","isFavorite":true})"},
           {"get_ui_preferences", "{}"},
           {"cancel_core_task", R"({"processingRunId":")" + ours + R"("})"},
           {"get_core_task", R"({"processingRunId":"scan-earlier","errorLimit":50,"errorOffset":100})"},
           {"get_core_task", R"({"processingRunId":"scan-earlier"})"}}) {
    // The promise is shared with the callback because the answer arrives long after this iteration
    // has ended. Its future is kept in `pending` together with the name and arguments, which later
    // pick the checks.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    pending.push_back({name, args, promise->get_future()});
    // Returns however long the store stays held.
    ASSERT_TRUE(harness.dispatcher->dispatch_command(name, CommandArguments::json_text(args),
                                                     [promise](CommandAnswer answer) { promise->set_value(answer); }));
  }
  // This poll has to be answered while the connection is held. If it waited for the store the test
  // would hang, because this same thread is the one that calls `let_go` further down.
  Answer remembered = poll(ours);
  ASSERT_TRUE(remembered.resolved) << remembered.text;
  EXPECT_EQ(remembered.value["status"], "queued");
  EXPECT_EQ(remembered.value["error_count"], 0);
  for (Pending& call : pending) {
    // A wait of zero seconds only looks: `timeout` means that no answer has come yet.
    EXPECT_EQ(call.answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << call.name << " answered while the store was held";
  }
  scan.let_go();
  // The waiting calls are checked in the order they were sent, but each has its own future, so
  // nothing is assumed about the order in which they finish.
  for (Pending& call : pending) {
    SCOPED_TRACE(std::string(call.name) + " " + call.args);
    ASSERT_EQ(call.answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    CommandAnswer answer = call.answer.get();
    ASSERT_TRUE(answer.resolved) << answer.json;
    const json value = json::parse(answer.json);
    if (call.name == "list_sessions") {
      EXPECT_FALSE(value["items"].empty());
    }
    if (call.name == "cancel_core_task") {
      EXPECT_EQ(value, "requested");
    }
    // A page carries `error_count` and a whole run does not, which tells the two polls of the same
    // run apart. With 120 errors and an offset of 100, 20 remain of the 50 asked for, starting at
    // "scan.e100".
    if (call.name == "get_core_task" && value.contains("error_count")) {
      EXPECT_EQ(value["error_count"], 120);
      ASSERT_EQ(value["errors"].size(), 20u);
      EXPECT_EQ(value["errors"][0]["code"], "scan.e100");
    } else if (call.name == "get_core_task") {
      EXPECT_EQ(value["errors"].size(), 120u);
    }
  }

  EXPECT_EQ(harness.call("is_session_favorite", R"({"sessionId":")" + session + R"("})").value, true);

  // The cancel recorded meanwhile shows in what is remembered.
  Holder again(database);
  Answer cancelled = poll(ours);
  EXPECT_EQ(cancelled.value["status"], "cancelling");
  again.let_go();
  EXPECT_EQ(poll(ours).value["status"], "cancelling");
  harness.threads.run_all();
}

// Only a run's first errors are remembered by this process. While the store is held, a page
// within them is answered from memory, and one past them fails "busy" (to be asked again), never
// an empty page beside the count of all; once the store is free every page holds its errors.
TEST_F(SyncCommandsTest, APagePastTheRememberedErrorsAnswersBusyWhileTheStoreIsHeld) {
  contracts::AdapterProcessingReceipt receipt;
  receipt.failed = 500;
  for (int i = 0; i < 500; ++i) {
    receipt.errors.emplace_back("scan.e" + std::to_string(i), "scan", contracts::ErrorCategory::Io, "m", false);
  }
  // The run is made by a task of this process, so part of it is remembered here. The task keeps a
  // reference to `receipt`, which is still alive when `run_all` executes it below.
  auto spawned = harness.core().task_manager()->spawn_with_inputs(
      contracts::ProcessingRunKind::ScanSource, "scan-task", {},
      [&receipt](application::TaskContext& context) -> contracts::Result<void> {
        return context.record_adapter_progress(receipt, 500, 500, true);
      });
  ASSERT_TRUE(spawned.has_value());
  harness.threads.run_all();
  const std::string id = spawned->processing_run_id.as_str();
  const auto page = [&](std::size_t offset) {
    return harness.call("get_core_task", R"({"processingRunId":")" + id + R"(","errorLimit":200,"errorOffset":)" +
                                             std::to_string(offset) + "}");
  };
  struct Case {
    std::size_t offset;
    bool busy_while_held;
    std::size_t errors;  // once answered
  };
  // Each page asks for 200 errors. Offset 0 needs errors 0 to 199, which are remembered; offset
  // 100 needs up to 299, which are not, so even a page that is partly remembered is busy. Offset
  // 400 has 100 left. Offset 500 is past the last error, so its empty page is correct and needs no
  // store.
  const Case cases[] = {{0, false, 200}, {100, true, 200}, {200, true, 200}, {400, true, 100}, {500, false, 0}};
  auto& database = *harness.opened.repository->database();
  Holder scan(database);
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + ", store held");
    Answer answer = page(c.offset);
    if (c.busy_while_held) {
      ASSERT_FALSE(answer.resolved) << answer.text;
      EXPECT_EQ(answer.value["code"], "storage.database_busy");
      // `retryable` tells the caller that the same request can succeed later, as the second loop
      // shows once the store is free.
      EXPECT_EQ(answer.value["retryable"], true);
    } else {
      ASSERT_TRUE(answer.resolved) << answer.text;
      EXPECT_EQ(answer.value["error_count"], 500);
      EXPECT_EQ(answer.value["errors"].size(), c.errors);
    }
  }
  scan.let_go();
  // The same offsets again with the store free: none is busy now, and each page that is not empty
  // starts at the error whose number is its offset.
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + ", store free");
    Answer answer = page(c.offset);
    ASSERT_TRUE(answer.resolved) << answer.text;
    EXPECT_EQ(answer.value["error_count"], 500);
    ASSERT_EQ(answer.value["errors"].size(), c.errors);
    if (c.errors > 0) {
      EXPECT_EQ(answer.value["errors"][0]["code"], "scan.e" + std::to_string(c.offset));
    }
  }
}

}  // namespace
}  // namespace vellumry::commands
