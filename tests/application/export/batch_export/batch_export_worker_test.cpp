/*
 * Runs whole batches against a real session store and a temporary output folder, with exporter,
 * renderer and file calls replaceable through the services. Sessions are matched first, newest
 * first, and then exported, named and written one by one, so the timestamps given to sessions
 * decide who gets a name first and where errors land in the list. Most tests run the batch inside
 * start and read the task straight after. The cancel tests store the work and call it themselves,
 * and the last test uses a real thread because an exception must be stopped there.
 */
#include <unistd.h>

#include <cerrno>
#include <map>

#include "application/export/batch_export_files.hpp"
#include "batch_export_fixture.hpp"

namespace vellumry::application::testing {
namespace {

using contracts::MessageRole;
using infrastructure::sqlite::testing::exec_store;
using infrastructure::sqlite::testing::write_file;

// Joins the ids with commas in the order received, so one string comparison checks both membership
// and order.
std::string ids(const std::vector<session_library::SessionSummary>& sessions) {
  std::string out;
  for (const auto& s : sessions) out += (out.empty() ? "" : ",") + s.session_id.as_str();
  return out;
}

TEST_F(BatchExportTest, MatchingWalksEveryPageAndAppliesInclusiveBounds) {
  // 250 dated sessions (three library pages), one with neither time, one with only a creation time.
  ASSERT_TRUE(exec_store(*database,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
                         "INSERT INTO idx.sessions (session_id, product_id, product_name, created_at_ms, "
                         "source_updated_at_ms, title, stored_at_ms) SELECT printf('s%03d', i), "
                         "CASE WHEN i % 2 = 0 THEN 'codex' ELSE 'claude_code' END, 'P', 0, i * 10, NULL, 0 FROM n;"
                         "INSERT INTO idx.sessions (session_id, product_id, product_name, created_at_ms, "
                         "source_updated_at_ms, stored_at_ms) VALUES ('undated', 'codex', 'Codex', NULL, NULL, 0),"
                         "('created-only', 'codex', 'Codex', 1005, NULL, 0);"));
  // An empty filter leaves nothing out, not even the session without times: 250 + 2 = 252.
  auto all = matching_sessions(*repository, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 252u);
  EXPECT_EQ(all->front().session_id.as_str(), "s250");  // library order, newest first

  struct Case {
    std::string name;
    BatchExportFilter filter;
    std::string expected;
  };
  auto bounded = [](std::optional<std::string> product, std::optional<std::uint64_t> after,
                    std::optional<std::uint64_t> before) {
    BatchExportFilter filter;
    filter.source_product_id = std::move(product);
    filter.updated_after = after;
    filter.updated_before = before;
    return filter;
  };
  // Session i was updated at i * 10, so 990 and 1010 are exactly s099 and s101, and both are kept.
  // The session with only a creation time falls back to it and lands at 1005, between s101 and
  // s100. The dated sessions have creation time 0, so matching on that instead of the update time
  // would lose them under a lower bound. "Codex" is the product's name, not its id, and matches
  // nothing.
  const std::vector<Case> cases{
      {"both_bounds_inclusive", bounded(std::nullopt, 990, 1010), "s101,created-only,s100,s099"},
      {"product_and_bound", bounded("codex", 2460, std::nullopt), "s250,s248,s246"},
      {"product_is_exact", bounded("Codex", std::nullopt, std::nullopt), ""},
      {"undated_left_out_with_any_bound", bounded(std::nullopt, std::nullopt, 20), "s002,s001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto matched = matching_sessions(*repository, c.filter);
    ASSERT_TRUE(matched);
    EXPECT_EQ(ids(*matched), c.expected);
  }
}

TEST_F(BatchExportTest, PreviewEstimatesFromTheSegmentsAlone) {
  auto question = segment("m2", 2, MessageRole::Assistant, "answer");  // 6 bytes
  // This text is 20 bytes long. If it were counted, the question and answer case would add 26
  // bytes instead of 11.
  question.question = "ignored by the store";
  add_session(make_session("indexed", "A", "codex", 1, 100),
              {segment("m1", 1, MessageRole::User, "hello"), question});  // user 5 bytes
  // Without segments this session still adds one file and its base size, and counts as on demand.
  add_session(make_session("bare", "B", "codex", 1, 50));

  struct Case {
    std::string name;
    ExportScope scope;
    BatchExportFormat format;
    std::optional<std::vector<ExportField>> fields;
    BatchExportPreview expected;
  };
  using F = std::vector<ExportField>;
  // The store gives the assistant segment the user body "hello" as its question.
  const std::vector<Case> cases{
      {"full_markdown", ExportScope::FullConversation, BatchExportFormat::Markdown, std::nullopt,
       {2, 2, 512 + 11 + 512, 1, 1}},
      {"full_word", ExportScope::FullConversation, BatchExportFormat::Word, std::nullopt,
       {2, 2, 4608 + 11 + 4608, 1, 1}},
      {"qa_counts_question", ExportScope::QuestionAnswerPairs, BatchExportFormat::Markdown, std::nullopt,
       {2, 2, 512 + 11 + 512, 1, 1}},
      {"personal_counts_user", ExportScope::PersonalOnly, BatchExportFormat::Markdown, std::nullopt,
       {2, 2, 512 + 5 + 512, 1, 1}},
      {"only_assistant_listed", ExportScope::FullConversation, BatchExportFormat::Markdown, F{ExportField::Assistant},
       {2, 2, 512 + 6 + 512, 1, 1}},
      {"empty_fields_count_base", ExportScope::FullConversation, BatchExportFormat::Markdown, F{},
       {2, 2, 1024, 1, 1}},
      {"other_field_parses_every_session", ExportScope::FullConversation, BatchExportFormat::Markdown,
       F{ExportField::User, ExportField::Assistant, ExportField::ToolCall}, {2, 2, 1024, 0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchExportFilter filter;
    filter.scope = c.scope;
    filter.format = c.format;
    filter.display_fields = c.fields;
    auto result = preview(*repository, *repository, filter);
    ASSERT_TRUE(result) << result.error().code;
    EXPECT_EQ(*result, c.expected);
  }
  // When no session matches, the preview is a success with every number at zero, not an error.
  BatchExportFilter none;
  none.source_product_id = "antigravity";
  EXPECT_EQ(preview(*repository, *repository, none), BatchExportPreview{});
}

TEST_F(BatchExportTest, WritesOneFilePerSessionWithCountsAndTheQuery) {
  // The slash can't stand in a file name and becomes a dash, and a session without a title is
  // called "conversation". The question and answer scope adds "-qa" to both names.
  add_session(make_session("s-a", "First / one", "codex", 1, 300));
  add_session(make_session("s-parsed", std::nullopt, "codex", 1, 200));
  auto manager = BatchExportManager::create(fake_services());
  auto req = request();
  req.filter.scope = ExportScope::QuestionAnswerPairs;
  req.filter.display_fields = std::vector<ExportField>{ExportField::User};
  auto started = start(*manager, req);
  ASSERT_TRUE(started) << started.error().code;
  // By now the batch has already ended, yet the returned copy still says Queued, because it was
  // taken at registration. Current state has to be read through get.
  EXPECT_EQ(started->status, BatchExportStatus::Queued);  // the copy as registered

  auto task = manager->get(started->task_id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, BatchExportStatus::Succeeded);
  EXPECT_EQ(task->total_files, 2u);
  EXPECT_EQ(task->completed_files, 2u);
  EXPECT_EQ(task->succeeded, 2u);
  EXPECT_EQ(task->indexed_sessions, 1u);
  EXPECT_EQ(task->on_demand_sessions, 1u);
  // The total is the sum of the file contents, 6 + 11 = 17 bytes.
  EXPECT_EQ(task->written_bytes, std::string("# s-a\n# s-parsed\n").size());
  EXPECT_TRUE(task->started_at && task->finished_at);
  EXPECT_EQ(folder_names(output), (std::set<std::string>{"First - one-qa.md", "conversation-qa.md"}));
  EXPECT_EQ(read_file(output / "First - one-qa.md"), "# s-a\n");
  // One query is made per session, and the newer s-a comes first. It has no message id, and the
  // filter's scope and fields are handed on unchanged.
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].scope, ExportScope::QuestionAnswerPairs);
  EXPECT_EQ(queries[0].message_id, std::nullopt);
  EXPECT_EQ(queries[0].display_fields, req.filter.display_fields);
}

TEST_F(BatchExportTest, WordFilesAreRenderedAndARenderFailureIsTheSessionsError) {
  add_session(make_session("s-a", "Doc", "codex", 1, 300));
  auto manager = BatchExportManager::create(fake_services());
  auto started = start(*manager, request(ExportConflictPolicy::Skip, BatchExportFormat::Word));
  ASSERT_TRUE(started);
  EXPECT_EQ(read_file(output / "Doc.docx"), "DOCX:# s-a\n");

  // Rendering comes before the target is touched, so even under Overwrite a failed render leaves
  // the earlier document as it was. The batch reports partial success although its only session
  // failed.
  fail_render = true;
  auto again = start(*manager, request(ExportConflictPolicy::Overwrite, BatchExportFormat::Word));
  ASSERT_TRUE(again);
  auto task = manager->get(again->task_id);
  EXPECT_EQ(task->status, BatchExportStatus::PartiallySucceeded);
  ASSERT_EQ(task->errors.size(), 1u);
  EXPECT_EQ(task->errors[0].code, "application.word_render_failed");
  EXPECT_EQ(read_file(output / "Doc.docx"), "DOCX:# s-a\n");
}

TEST_F(BatchExportTest, ConflictPolicies) {
  add_session(make_session("s-x", "x", "codex", 1, 300));
  struct Case {
    std::string name;
    ExportConflictPolicy policy;
    std::set<std::string> files;
    std::uint64_t succeeded, skipped;
    std::string old_file;
  };
  // The old file holds the plain name and a second one holds number 2. Skip writes nothing,
  // Overwrite replaces only the plain name, and KeepBoth tries the plain name, then 2, and settles
  // on 3. A skipped session still counts as completed, so completed_files is 1 in all three cases.
  const std::vector<Case> cases{
      {"skip_leaves_the_file", ExportConflictPolicy::Skip, {"x.md", "x (2).md"}, 0, 1, "old"},
      {"overwrite_replaces", ExportConflictPolicy::Overwrite, {"x.md", "x (2).md"}, 1, 0, "# s-x\n"},
      {"keep_both_numbers", ExportConflictPolicy::KeepBoth, {"x.md", "x (2).md", "x (3).md"}, 1, 0, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is rebuilt for each case, since files left by the previous policy would count as
    // conflicts for the next.
    fs::remove_all(output);
    fs::create_directory(output);
    write_file(output / "x.md", "old");
    write_file(output / "x (2).md", "two");
    auto manager = BatchExportManager::create(fake_services());
    auto started = start(*manager, request(c.policy));
    ASSERT_TRUE(started);
    auto task = manager->get(started->task_id);
    EXPECT_EQ(task->status, BatchExportStatus::Succeeded);
    EXPECT_EQ(task->succeeded, c.succeeded);
    EXPECT_EQ(task->skipped, c.skipped);
    EXPECT_EQ(task->completed_files, 1u);
    EXPECT_EQ(task->indexed_sessions, 1u);  // a skipped session was exported all the same
    EXPECT_EQ(folder_names(output), c.files);
    EXPECT_EQ(read_file(output / "x.md"), c.old_file);
    EXPECT_EQ(read_file(output / "x (2).md"), "two");
  }
}

TEST_F(BatchExportTest, AFailingSessionIsRecordedAndTheBatchGoesOn) {
  add_session(make_session("s-broken", "Broken", "codex", 1, 500));
  add_session(make_session("s-x", "x", "claude_code", 1, 400));
  add_session(make_session("s-y", "y", "codex", 1, 300));
  // Together with x.md this takes every name up to number 10000, which is where the search for a
  // free name gives up. s-x therefore fails with name_exhausted instead of searching on without
  // end.
  for (int n = 2; n <= 10000; ++n) write_file(output / ("x (" + std::to_string(n) + ").md"), "");
  write_file(output / "x.md", "old");
  auto manager = BatchExportManager::create(fake_services());
  auto started = start(*manager, request(ExportConflictPolicy::KeepBoth));
  ASSERT_TRUE(started);
  auto task = manager->get(started->task_id);
  EXPECT_EQ(task->status, BatchExportStatus::PartiallySucceeded);
  EXPECT_EQ(task->completed_files, 3u);
  EXPECT_EQ(task->failed, 2u);
  EXPECT_EQ(task->succeeded, 1u);
  EXPECT_EQ(task->indexed_sessions, 1u);  // failed sessions count no data source
  // Errors keep the order in which sessions were processed: s-broken at 500, then s-x at 400. s-y
  // at 300 is still written after both.
  ASSERT_EQ(task->errors.size(), 2u);
  EXPECT_EQ(task->errors[0].code, "application.session_not_found");
  // Each failure names its session as the library lists it: id, title and agent.
  EXPECT_EQ(task->errors[0].details.dump(),
            R"({"session_id":"s-broken","session_title":"Broken","source_product_id":"codex"})");
  EXPECT_EQ(task->errors[1].code, "application.batch_export_name_exhausted");
  EXPECT_EQ(task->errors[1].details.dump(),
            R"({"session_id":"s-x","session_title":"x","source_product_id":"claude_code"})");
  EXPECT_EQ(read_file(output / "y.md"), "# s-y\n");
}

TEST_F(BatchExportTest, EverySessionFailingStillEndsPartiallySucceeded) {
  add_session(make_session("s-broken", "Broken", "codex", 1, 500));
  add_session(make_session("s-w", std::nullopt, "codex", 1, 400));
  BatchExportServices services = fake_services();
  // Replaces only the write call, and reports a full disk the way the system call does, with -1
  // and errno. s-broken fails earlier, in the export, so the write error is the second entry.
  services.file_calls.write = [](int, const void*, std::size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  auto manager = BatchExportManager::create(services);
  auto started = start(*manager, request());
  auto task = manager->get(started->task_id);
  // Even with no file written the task does not end as Failed. Failures of single sessions lead to
  // PartiallySucceeded, and the failed count has to be read to learn that nothing came out.
  EXPECT_EQ(task->status, BatchExportStatus::PartiallySucceeded);
  EXPECT_EQ(task->failed, 2u);
  ASSERT_EQ(task->errors.size(), 2u);
  EXPECT_EQ(task->errors[1].code, "application.batch_export_write_failed");
  // The raw string needs its own delimiter because the text itself contains a closing parenthesis
  // followed by a quote, which would end a plain one early.
  EXPECT_EQ(task->errors[1].details.dump(),
            R"j({"io_reason":"No space left on device (os error 28)","session_id":"s-w",)j"
            R"j("source_product_id":"codex"})j");  // an untitled session has no title entry
  EXPECT_TRUE(folder_names(output).empty());  // no temporary file is left behind
}

// Every untitled session is "conversation.md": within one batch a later one takes the next
// numbered name, whatever the policy, and each written session leaves its own file.
TEST_F(BatchExportTest, NamesAreUniqueWithinABatch) {
  // The times fall as i grows, so s-1 is the newest, is handled first and gets the plain name, and
  // s-6 gets number 6.
  for (int i = 1; i <= 6; ++i) {
    add_session(make_session("s-" + std::to_string(i), std::nullopt, "codex", 1, 1000 - i));
  }
  const std::set<std::string> six{"conversation.md",     "conversation (2).md", "conversation (3).md",
                                  "conversation (4).md", "conversation (5).md", "conversation (6).md"};
  // The folder starts empty, so the policies have nothing to decide and must agree. If a name used
  // by this batch counted as an ordinary conflict, Overwrite would leave one file holding s-6, and
  // Skip would write one session and skip five.
  for (auto policy : {ExportConflictPolicy::Overwrite, ExportConflictPolicy::Skip, ExportConflictPolicy::KeepBoth}) {
    SCOPED_TRACE(std::string(to_string(policy)));
    fs::remove_all(output);
    fs::create_directory(output);
    auto manager = BatchExportManager::create(fake_services());
    auto started = start(*manager, request(policy));
    ASSERT_TRUE(started);
    auto task = manager->get(started->task_id);
    EXPECT_EQ(task->status, BatchExportStatus::Succeeded);
    EXPECT_EQ(task->succeeded, 6u);
    EXPECT_EQ(task->skipped, 0u);
    EXPECT_EQ(folder_names(output), six);
    EXPECT_EQ(read_file(output / "conversation.md"), "# s-1\n");
    EXPECT_EQ(read_file(output / "conversation (6).md"), "# s-6\n");
  }
}

// The policy still decides about the files that were there before the batch.
TEST_F(BatchExportTest, ThePolicyDecidesOnlyAboutFilesFromBeforeTheBatch) {
  for (int i = 1; i <= 3; ++i) {
    add_session(make_session("s-" + std::to_string(i), std::nullopt, "codex", 1, 1000 - i));
  }
  struct Case {
    ExportConflictPolicy policy;
    std::uint64_t succeeded, skipped;
    std::map<std::string, std::string> files;
  };
  // Before the batch the plain name and number 3 exist. Under Skip, s-1 meets the plain name and
  // is skipped, s-2 finds number 2 free, and s-3 meets number 3 and is skipped. Under KeepBoth,
  // s-1 moves on to 2, s-2 passes 2 (used by the batch) and 3 (existing) to reach 4, and s-3 gets
  // 5.
  const std::vector<Case> cases{
      {ExportConflictPolicy::Skip, 1, 2,
       {{"conversation.md", "old"}, {"conversation (2).md", "# s-2\n"}, {"conversation (3).md", "three"}}},
      {ExportConflictPolicy::Overwrite, 3, 0,
       {{"conversation.md", "# s-1\n"}, {"conversation (2).md", "# s-2\n"}, {"conversation (3).md", "# s-3\n"}}},
      {ExportConflictPolicy::KeepBoth, 3, 0,
       {{"conversation.md", "old"},
        {"conversation (2).md", "# s-1\n"},
        {"conversation (3).md", "three"},
        {"conversation (4).md", "# s-2\n"},
        {"conversation (5).md", "# s-3\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.policy)));
    fs::remove_all(output);
    fs::create_directory(output);
    write_file(output / "conversation.md", "old");
    write_file(output / "conversation (3).md", "three");
    auto manager = BatchExportManager::create(fake_services());
    auto started = start(*manager, request(c.policy));
    ASSERT_TRUE(started);
    auto task = manager->get(started->task_id);
    EXPECT_EQ(task->succeeded, c.succeeded);
    EXPECT_EQ(task->skipped, c.skipped);
    std::map<std::string, std::string> files;
    // Comparing contents along with names shows which session ended up in which file, which the
    // counts alone can't tell.
    for (const auto& name : folder_names(output)) files[name] = read_file(output / name);
    EXPECT_EQ(files, c.files);
  }
}

// A name the batch tried is taken whatever came of it: a folder where the file would go fails
// one session, and the next session of that title takes the next numbered name instead of
// failing on the same folder again.
TEST_F(BatchExportTest, ANameThatFailedIsNotTriedAgainByTheNextSession) {
  constexpr int kSessions = 8;
  for (int i = 1; i <= kSessions; ++i) {
    add_session(make_session("s-" + std::to_string(i), "Same title", "codex", 1, 1000 - i));
  }
  struct Case {
    std::string name;
    ExportConflictPolicy policy;
    std::vector<std::string> folders;
    std::uint64_t succeeded, skipped, failed;
    // The session written to each numbered name, by number (1: the plain name).
    std::map<int, int> written;
  };
  // A file can't replace a folder, so under Overwrite s-1 fails at the plain name and s-2 goes on
  // to number 2. With a second folder at number 3, s-3 fails as well and s-4 takes 4. Skip treats
  // the folder as an existing entry, so s-1 is skipped, not failed. KeepBoth steps around it: s-1
  // gets 2 and the rest shift by one, up to s-8 at 9.
  const std::vector<Case> cases{
      {"overwrite_folder", ExportConflictPolicy::Overwrite, {"Same title.md"}, 7, 0, 1,
       {{2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}}},
      {"overwrite_two_folders", ExportConflictPolicy::Overwrite, {"Same title.md", "Same title (3).md"}, 6, 0, 2,
       {{2, 2}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}}},
      {"skip_folder", ExportConflictPolicy::Skip, {"Same title.md"}, 7, 1, 0,
       {{2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}}},
      {"keep_both_folder", ExportConflictPolicy::KeepBoth, {"Same title.md"}, 8, 0, 0,
       {{2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {7, 6}, {8, 7}, {9, 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(output);
    fs::create_directory(output);
    for (const auto& folder : c.folders) fs::create_directory(output / folder);
    auto manager = BatchExportManager::create(fake_services());
    auto started = start(*manager, request(c.policy));
    ASSERT_TRUE(started);
    auto task = manager->get(started->task_id);
    EXPECT_EQ(task->completed_files, static_cast<std::uint64_t>(kSessions));
    EXPECT_EQ(task->succeeded, c.succeeded);
    EXPECT_EQ(task->skipped, c.skipped);
    EXPECT_EQ(task->failed, c.failed);
    EXPECT_EQ(task->status, c.failed == 0 ? BatchExportStatus::Succeeded : BatchExportStatus::PartiallySucceeded);
    for (const auto& error : task->errors) EXPECT_EQ(error.code, "application.batch_export_commit_failed");
    std::map<int, int> written;
    for (const auto& name : folder_names(output)) {
      if (fs::is_directory(output / name)) continue;
      // std::stoi stops at the first character that is not a digit, so "3).md" gives 3. The same
      // holds for the session number in the content, where "3" is followed by a newline.
      const int number = name == "Same title.md" ? 1 : std::stoi(name.substr(std::string("Same title (").size()));
      const std::string content = read_file(output / name);
      written[number] = std::stoi(content.substr(std::string("# s-").size()));
    }
    EXPECT_EQ(written, c.written);
    // The folders must still be there and empty, so neither an export nor a temporary file may
    // have been moved into them.
    for (const auto& folder : c.folders) EXPECT_TRUE(fs::is_empty(output / folder));
  }
}

TEST_F(BatchExportTest, ACancelDuringAnExportStopsBeforeThatFileIsWritten) {
  for (const char* id : {"s-1", "s-2", "s-3"}) {
    // The last character of the id sets the time: '1' is 49, which gives 851, then 850 and 849.
    // The sessions are thus exported in the order s-1, s-2, s-3.
    add_session(make_session(id, std::string(id), "codex", 1, 900 - static_cast<unsigned char>(id[2])));
  }
  std::shared_ptr<BatchExportManager> manager;
  std::string task_id;
  // The hook refers to manager and task_id before either has a value. That works because both are
  // assigned before pending() runs the batch. The cancel arrives from inside the export, so the
  // manager must be able to take it while a session is being processed.
  on_export = [&](const std::string& id) {
    if (id == "s-2") {
      EXPECT_TRUE(manager->cancel(task_id));
    }
  };
  // The task id is only known once spawn returns; a deferred start lets the test learn it first.
  std::function<void()> pending;
  BatchExportServices services = fake_services();
  services.start_thread = [&](const std::string&, std::function<void()> work) -> contracts::Result<void> {
    pending = std::move(work);
    return {};
  };
  manager = BatchExportManager::create(services);
  auto started = start(*manager, request());
  ASSERT_TRUE(started);
  task_id = started->task_id;
  pending();
  auto task = manager->get(task_id);
  EXPECT_EQ(task->status, BatchExportStatus::Cancelled);
  // s-2 was exported but counts nowhere, because the cancel is noticed between export and write.
  // s-1 was finished before it and keeps both its file and its count.
  EXPECT_EQ(task->completed_files, 1u);
  EXPECT_EQ(task->succeeded, 1u);
  EXPECT_TRUE(task->finished_at);
  EXPECT_EQ(folder_names(output), (std::set<std::string>{"s-1.md"}));
  EXPECT_EQ(queries.size(), 2u);  // s-3 is never touched
}

TEST_F(BatchExportTest, ACancelBeforeTheWorkerStartsShowsCancellingThenEndsCancelled) {
  add_session(make_session("s-1", "one", "codex", 1, 100));
  std::function<void()> pending;
  BatchExportServices services = fake_services();
  // Keeps the work without running it, so the task stays queued for as long as the test needs.
  services.start_thread = [&](const std::string&, std::function<void()> work) -> contracts::Result<void> {
    pending = std::move(work);
    return {};
  };
  auto manager = BatchExportManager::create(services);
  auto started = start(*manager, request());
  ASSERT_TRUE(started);
  auto second = start(*manager, request());  // the first is still queued
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "application.batch_export_already_running");
  EXPECT_TRUE(manager->cancel(started->task_id));
  EXPECT_TRUE(manager->cancel(started->task_id));  // cancelling is still active
  // Cancelling a queued task does not end it at once. It stays in Cancelling, and still blocks new
  // tasks, until the worker runs and settles it as Cancelled without exporting any session.
  EXPECT_EQ(manager->get(started->task_id)->status, BatchExportStatus::Cancelling);
  pending();
  EXPECT_EQ(manager->get(started->task_id)->status, BatchExportStatus::Cancelled);
  EXPECT_FALSE(manager->cancel(started->task_id));
  EXPECT_TRUE(folder_names(output).empty());
  EXPECT_TRUE(queries.empty());
}

TEST_F(BatchExportTest, AThrowingExporterEndsTheTaskFailedAndTheProcessLivesOn) {
  add_session(make_session("s-1", "one", "codex", 1, 100));
  // A real thread matters here: an exception leaving a thread's function ends the whole process,
  // so the worker has to catch it and turn it into an error on the task.
  BatchExportServices services = fake_services(false);
  services.export_session = [](repository::SessionRepository&, repository::SearchRepository&,
                               const LocalSourceRoots&, const SessionExportQuery&) -> contracts::Result<ExportDocument> {
    throw std::runtime_error("boom");
  };
  auto manager = BatchExportManager::create(services);
  auto started = start(*manager, request());
  ASSERT_TRUE(started);
  auto task = wait_final(*manager, started->task_id);
  EXPECT_EQ(task.status, BatchExportStatus::Failed);
  EXPECT_TRUE(task.finished_at);
  ASSERT_EQ(task.errors.size(), 1u);
  EXPECT_EQ(task.errors[0].code, "application.batch_export_worker_panicked");
  EXPECT_EQ(task.errors[0].category, contracts::ErrorCategory::Internal);
  // The manager must become idle after an exception too, or the failed batch would block later
  // ones.
  EXPECT_TRUE(manager->wait_for_idle_for(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace vellumry::application::testing
