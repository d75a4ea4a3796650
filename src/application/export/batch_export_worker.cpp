// The work of a batch export: which sessions match, the size preview, and the worker that
// exports, names and writes one file per session and records each outcome in the task.
#include <limits>

#include "application/export/batch_export.hpp"
#include "application/export/batch_export_files.hpp"

namespace vellumry::application {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kLibraryPageSize = 100;
constexpr std::uint64_t kMarkdownBaseBytes = 512;
constexpr std::uint64_t kWordBaseBytes = 4608;
// A keep_both name taken by someone else between the check and the rename is looked for again
// this many times before the session fails.
constexpr int kKeepBothAttempts = 3;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

bool passes(const session_library::SessionSummary& session, const BatchExportFilter& filter) {
  if (filter.source_product_id && *filter.source_product_id != session.source_product_id) return false;
  const std::optional<contracts::TimestampMillis> time =
      session.updated_at ? session.updated_at : session.created_at;
  if (filter.updated_after && (!time || *time < *filter.updated_after)) return false;
  if (filter.updated_before && (!time || *time > *filter.updated_before)) return false;
  return true;
}

bool lists(const std::vector<ExportField>& fields, ExportField wanted) {
  for (ExportField field : fields) {
    if (field == wanted) return true;
  }
  return false;
}

// Whether the fields ask for anything beyond user and assistant text.
bool needs_source_parse(const std::optional<std::vector<ExportField>>& fields) {
  if (!fields) return false;
  for (ExportField field : *fields) {
    if (field != ExportField::User && field != ExportField::Assistant) return true;
  }
  return false;
}

// The bytes of segment text the export of this scope and these fields would carry.
std::uint64_t body_bytes(const std::vector<search::SearchSegment>& segments, ExportScope scope,
                         const std::optional<std::vector<ExportField>>& fields) {
  const bool user_listed = !fields || lists(*fields, ExportField::User);
  const bool assistant_listed = !fields || lists(*fields, ExportField::Assistant);
  std::uint64_t bytes = 0;
  for (const auto& segment : segments) {
    const bool is_user = segment.role == contracts::MessageRole::User;
    switch (scope) {
      case ExportScope::FullConversation:
        if (is_user ? user_listed : assistant_listed) bytes = saturating_add(bytes, segment.body.size());
        break;
      case ExportScope::QuestionAnswerPairs:
        if (!is_user && assistant_listed) {
          bytes = saturating_add(bytes, segment.body.size());
          if (segment.question) bytes = saturating_add(bytes, segment.question->size());
        }
        break;
      case ExportScope::PersonalOnly:
        if (is_user && user_listed) bytes = saturating_add(bytes, segment.body.size());
        break;
    }
  }
  return bytes;
}

// Cancelled: the cancel flag was seen before the file was written.
enum class OutcomeKind { Written, Skipped, Failed, Cancelled };

struct Outcome {
  OutcomeKind kind = OutcomeKind::Failed;
  ExportDataSource data_source = ExportDataSource::Indexed;
  std::uint64_t size = 0;
  contracts::StructuredError error;

  static Outcome failed(contracts::StructuredError error) {
    Outcome outcome;
    outcome.error = std::move(error);
    return outcome;
  }
};

void record(BatchExportManager& manager, const std::string& task_id,
            const session_library::SessionSummary& session, Outcome outcome) {
  // The failure names its session as the library lists it, so the receipt can show the title and
  // the agent instead of the id alone.
  if (outcome.kind == OutcomeKind::Failed) {
    outcome.error.with_detail("session_id", session.session_id.as_str());
    if (session.title) outcome.error.with_detail("session_title", *session.title);
    outcome.error.with_detail("source_product_id", session.source_product_id);
  }
  manager.update(task_id, [&](BatchExportTask& task) {
    ++task.completed_files;
    switch (outcome.kind) {
      case OutcomeKind::Written:
        ++task.succeeded;
        task.written_bytes = saturating_add(task.written_bytes, outcome.size);
        break;
      case OutcomeKind::Skipped:
        ++task.skipped;
        break;
      case OutcomeKind::Failed:
        ++task.failed;
        task.errors.push_back(std::move(outcome.error));
        return;
      case OutcomeKind::Cancelled:
        return;
    }
    if (outcome.data_source == ExportDataSource::Indexed) {
      ++task.indexed_sessions;
    } else {
      ++task.on_demand_sessions;
    }
  });
}

bool cancelled(const WorkerInput& input) {
  return input.cancel_flag->load(std::memory_order_relaxed);
}

contracts::StructuredError name_exhausted() {
  return export_error("application.batch_export_name_exhausted",
                      "A unique export file name could not be created");
}

}  // namespace

contracts::Result<std::vector<session_library::SessionSummary>> matching_sessions(
    session_library::SessionLibraryRepository& library, const BatchExportFilter& filter) {
  std::vector<session_library::SessionSummary> kept;
  std::uint64_t offset = 0;
  for (;;) {
    session_library::SessionListQuery query;
    query.offset = offset;
    query.limit = kLibraryPageSize;
    auto page = library.list_sessions(query);
    if (!page) return std::unexpected(std::move(page.error()));
    for (auto& item : page->items) {
      if (passes(item, filter)) kept.push_back(std::move(item));
    }
    // The store answers its effective limit (at least 1), so the walk always advances.
    offset = saturating_add(offset, std::max<std::uint64_t>(page->limit, 1));
    if (offset >= page->total || offset == std::numeric_limits<std::uint64_t>::max()) return kept;
  }
}

contracts::Result<BatchExportPreview> preview(session_library::SessionLibraryRepository& library,
                                              repository::SearchRepository& search,
                                              const BatchExportFilter& filter) {
  auto sessions = matching_sessions(library, filter);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  BatchExportPreview result;
  result.session_count = sessions->size();
  result.file_count = sessions->size();
  const std::uint64_t base =
      filter.format == BatchExportFormat::Word ? kWordBaseBytes : kMarkdownBaseBytes;
  const bool all_on_demand = needs_source_parse(filter.display_fields);
  for (const auto& session : *sessions) {
    auto segments = search.session_segments(session.session_id);
    if (!segments) return std::unexpected(std::move(segments.error()));
    if (all_on_demand || segments->empty()) {
      ++result.on_demand_sessions;
      result.estimated_bytes = saturating_add(result.estimated_bytes, base);
    } else {
      ++result.indexed_sessions;
      const std::uint64_t file = saturating_add(body_bytes(*segments, filter.scope, filter.display_fields), base);
      result.estimated_bytes = saturating_add(result.estimated_bytes, file);
    }
  }
  return result;
}

void run_batch_export(WorkerInput input) {
  BatchExportManager& manager = *input.manager;
  const BatchExportServices& services = manager.services();
  const BatchExportFilter& filter = input.request.filter;
  const ExportConflictPolicy policy = input.request.conflict_policy;

  manager.update(input.task_id, [](BatchExportTask& task) {
    task.status = BatchExportStatus::Running;
    task.started_at = contracts::now_millis();
  });

  BatchNames names;
  for (const auto& session : input.sessions) {
    if (cancelled(input)) {
      manager.finish_cancelled(input.task_id);
      return;
    }
    Outcome outcome = [&]() -> Outcome {
      SessionExportQuery query;
      query.session_id = session.session_id;
      query.scope = filter.scope;
      query.display_fields = filter.display_fields;
      auto document = services.export_session(*input.sessions_repository, *input.search_repository,
                                              input.roots, query);
      if (!document) return Outcome::failed(std::move(document.error()));

      Outcome done;
      done.data_source = document->data_source;
      const fs::path named = input.output_path / export_file_name(session.title, filter.scope, filter.format);
      // A name an earlier session of this batch was given goes to the next numbered one; the
      // policy is about files that were in the folder before. A name is given as soon as a
      // session tries it, whatever comes of it: a later session of the same title must not fail
      // again on what stood in the way of this one (a folder of that name, say).
      const auto unique = names.unique(named);
      if (!unique) return Outcome::failed(name_exhausted());
      const fs::path batch_name = *unique;
      names.give(batch_name);
      // What stands in the folder is looked up through its handle, as the files are written.
      const auto in_folder = [&](const fs::path& path) {
        return entry_exists(input.output_folder, path.filename().string());
      };
      const auto taken = [&](const fs::path& path) { return names.given(path) || in_folder(path); };
      fs::path target = batch_name;
      if (in_folder(target)) {
        if (policy == ExportConflictPolicy::Skip) {
          done.kind = OutcomeKind::Skipped;
          return done;
        }
        if (policy == ExportConflictPolicy::KeepBoth) {
          auto numbered = first_free_numbered_name(named, taken);
          if (!numbered) return Outcome::failed(name_exhausted());
          target = std::move(*numbered);
        }
      }

      std::vector<std::uint8_t> content;
      if (filter.format == BatchExportFormat::Word) {
        auto rendered = services.render_docx(document->markdown);
        if (!rendered) return Outcome::failed(std::move(rendered.error()));
        content = std::move(*rendered);
      } else {
        content.assign(document->markdown.begin(), document->markdown.end());
      }
      // Nothing of this session is written or counted once a cancel is seen.
      if (cancelled(input)) {
        done.kind = OutcomeKind::Cancelled;
        return done;
      }

      if (input.output_folder_check) {
        if (auto writable = input.output_folder_check(input.output_folder); !writable) {
          return Outcome::failed(std::move(writable.error()));
        }
      }

      // The folder may be moved while the file is written: it is asked again around the rename.
      std::function<contracts::Result<void>()> still_writable;
      if (input.output_folder_check) {
        still_writable = [&input] { return input.output_folder_check(input.output_folder); };
      }
      const bool replace = policy == ExportConflictPolicy::Overwrite;
      for (int attempt = 1;; ++attempt) {
        names.give(target);
        auto committed = write_through_temporary(input.output_folder, target, content, replace, services.file_calls,
                                                 still_writable);
        if (!committed) return Outcome::failed(std::move(committed.error()));
        if (*committed == CommitResult::Written) break;
        // The name was taken after it was found free: the policy decides again.
        if (policy == ExportConflictPolicy::Skip) {
          done.kind = OutcomeKind::Skipped;
          return done;
        }
        auto numbered = attempt < kKeepBothAttempts ? first_free_numbered_name(named, taken) : std::nullopt;
        if (!numbered) return Outcome::failed(name_exhausted());
        target = std::move(*numbered);
      }
      done.kind = OutcomeKind::Written;
      done.size = content.size();
      return done;
    }();
    if (outcome.kind == OutcomeKind::Cancelled) {
      manager.finish_cancelled(input.task_id);
      return;
    }
    record(manager, input.task_id, session, std::move(outcome));
  }

  manager.update(input.task_id, [](BatchExportTask& task) {
    task.status = task.failed == 0 ? BatchExportStatus::Succeeded : BatchExportStatus::PartiallySucceeded;
    task.finished_at = contracts::now_millis();
  });
}

}  // namespace vellumry::application
