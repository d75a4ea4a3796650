// A real store in a temporary folder filled with library sessions and their search segments, an
// output folder, and a stand-in exporter whose outcome each test can steer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "application/export/batch_export.hpp"
#include "infrastructure/sqlite/store_fixture.hpp"

namespace vellumry::application::testing {

namespace fs = std::filesystem;
namespace contracts = domain::contracts;
using infrastructure::sqlite::testing::StoreTest;

// A file that cannot be opened reads as an empty string, so comparing with "" does not prove that
// the file exists.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Hidden names are listed too, which is how a leftover temporary file is noticed. Subfolders are
// named but not entered.
inline std::set<std::string> folder_names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

inline contracts::Session make_session(std::string id, std::optional<std::string> title,
                                       std::string product = "codex",
                                       std::optional<contracts::TimestampMillis> created = std::nullopt,
                                       std::optional<contracts::TimestampMillis> updated = std::nullopt) {
  contracts::Session session;
  session.session_id = contracts::SessionId(std::move(id));
  // Any product other than "codex" gets the label "Claude Code", whatever its id.
  session.source_product = {product, product == "codex" ? "Codex" : "Claude Code"};
  session.title = std::move(title);
  session.created_at = created;
  session.updated_at = updated;
  return session;
}

inline search::SearchSegment segment(std::string message_id, std::uint64_t sequence,
                                     contracts::MessageRole role, std::string body) {
  search::SearchSegment out;
  out.message_id = std::move(message_id);
  out.sequence = sequence;
  out.role = role;
  out.body = std::move(body);
  return out;
}

// The services made here capture the fixture itself, so a worker must be done before the test ends
// and the fixture is destroyed.
class BatchExportTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The output folder is separate from dir, so listing it shows only what a test or a batch put
    // there.
    output = dir.path() / "out";
    fs::create_directory(output);
  }

  // Without segments only the session is saved, leaving the standard exporters no indexed text for
  // it. A failed ASSERT here returns from this helper only, and the test goes on.
  void add_session(const contracts::Session& session,
                   const std::vector<search::SearchSegment>& segments = {}) {
    ASSERT_TRUE(repository->save_session(session));
    if (!segments.empty()) {
      ASSERT_TRUE(repository->replace_session_segments(session, "rev", segments));
    }
  }

  // The stand-in exporter: "# {session id}\n"; a session id containing "broken" fails with
  // application.session_not_found, one containing "parsed" reports on_demand. `on_export`, when
  // set, runs first (with the session id) on the worker's thread.
  BatchExportServices fake_services(bool inline_thread = true) {
    BatchExportServices services;
    services.export_session = [this](repository::SessionRepository&, repository::SearchRepository&,
                                     const LocalSourceRoots&,
                                     const SessionExportQuery& query) -> contracts::Result<ExportDocument> {
      // The query is recorded before on_export runs and before the outcome is chosen, so failing
      // sessions are in the list as well. No lock guards it: with a real thread, read it after the
      // task has finished.
      queries.push_back(query);
      if (on_export) on_export(query.session_id.as_str());
      const std::string& id = query.session_id.as_str();
      // This check comes first, so an id containing both "broken" and "parsed" fails.
      if (id.find("broken") != std::string::npos) {
        return std::unexpected(contracts::StructuredError(
            "application.session_not_found", "application", contracts::ErrorCategory::InvalidInput,
            "The requested Session is not in the local library", false));
      }
      ExportDocument document;
      document.session_id = query.session_id;
      document.scope = query.scope;
      document.data_source =
          id.find("parsed") != std::string::npos ? ExportDataSource::OnDemand : ExportDataSource::Indexed;
      document.markdown = "# " + id + "\n";
      return document;
    };
    // fail_render is read at each call, so a test may still set it after the services have been
    // handed to a manager.
    services.render_docx = [this](std::string_view markdown) -> contracts::Result<std::vector<std::uint8_t>> {
      if (fail_render) {
        return std::unexpected(contracts::StructuredError(
            "application.word_render_failed", "application", contracts::ErrorCategory::Internal,
            "The Word document could not be rendered", false));
      }
      // The prefix tells rendered output from plain Markdown: "# s-1\n" becomes "DOCX:# s-1\n".
      std::string bytes = "DOCX:" + std::string(markdown);
      return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    };
    if (inline_thread) {
      // The whole batch runs inside the call that starts it, so once start returns, manager.get
      // already gives the final record and no waiting is needed.
      services.start_thread = [](const std::string&, std::function<void()> work) -> contracts::Result<void> {
        work();
        return {};
      };
    } else {
      services.start_thread = start_detached_thread;
    }
    return services;
  }

  BatchExportRequest request(ExportConflictPolicy policy = ExportConflictPolicy::Skip,
                             BatchExportFormat format = BatchExportFormat::Markdown) const {
    BatchExportRequest out;
    out.filter.format = format;
    out.output_directory = output.string();
    out.conflict_policy = policy;
    return out;
  }

  // The one repository fills all three repository parameters of spawn.
  contracts::Result<BatchExportTask> start(BatchExportManager& manager, BatchExportRequest req) {
    return manager.spawn(std::move(req), repository, repository, repository, LocalSourceRoots{});
  }

  // The final record of a task that runs on a real thread.
  BatchExportTask wait_final(BatchExportManager& manager, const std::string& task_id) {
    // The pauses add up to at least 4 seconds, 2000 times 2 ms. A lookup that fails is retried
    // just like a task that is still active.
    for (int i = 0; i < 2000; ++i) {
      auto task = manager.get(task_id);
      if (task && !is_active(task->status)) return *task;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and an empty record returned; the caller's own checks still run on it.
    ADD_FAILURE() << "task did not finish";
    return {};
  }

  fs::path output;
  std::vector<SessionExportQuery> queries;
  // Looked up at each export, so it can be set or cleared between runs. Clear it before anything
  // it refers to goes out of scope.
  std::function<void(const std::string&)> on_export;
  bool fail_render = false;
};

}  // namespace vellumry::application::testing
