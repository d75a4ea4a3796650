// Batch export: one Markdown or Word file, in a folder the user picked, for every library session
// that matches a filter. BatchExportManager is the in-memory table of batch tasks (at most one
// active at a time) that the interface polls; the worker runs on the thread "batch-export-task",
// exports each matched session with the single-session exporter, names the file after the
// session's title, applies the conflict policy and writes each file under a temporary name that
// is then renamed into place, every step through the output folder's handle, held for the whole
// run. Tasks are never stored: the table is empty at every start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "application/export/export.hpp"
#include "application/repository/search_repository.hpp"
#include "application/repository/session_repository.hpp"
#include "application/session_library/session_library_repository.hpp"
#include "application/scanning/source_scanning.hpp"
#include "application/scanning/task_manager.hpp"
#include "domain/contracts/error.hpp"
#include "domain/contracts/held_folder.hpp"
#include "domain/contracts/identity.hpp"
#include "domain/contracts/json_text.hpp"
#include "domain/contracts/json_value.hpp"

namespace vellumry::application {

enum class BatchExportFormat { Markdown, Word };
enum class ExportConflictPolicy { Skip, KeepBoth, Overwrite };
// The first three are active, the other four final.
enum class BatchExportStatus {
  Queued,
  Running,
  Cancelling,
  Succeeded,
  PartiallySucceeded,
  Failed,
  Cancelled,
};

std::string_view to_string(BatchExportFormat format);        // "markdown", "word"
std::string_view to_string(ExportConflictPolicy policy);     // "skip", "keep_both", "overwrite"
std::string_view to_string(BatchExportStatus status);        // "queued", ...
bool is_active(BatchExportStatus status);

// Which sessions a batch takes and how each is rendered.
struct BatchExportFilter {
  std::optional<std::string> source_product_id;  // byte-for-byte match
  std::optional<contracts::TimestampMillis> updated_after;   // inclusive
  std::optional<contracts::TimestampMillis> updated_before;  // inclusive
  ExportScope scope = ExportScope::FullConversation;
  BatchExportFormat format = BatchExportFormat::Markdown;
  // Absent leaves the choice of content to the single-session exporter.
  std::optional<std::vector<ExportField>> display_fields;
  friend bool operator==(const BatchExportFilter&, const BatchExportFilter&) = default;
};

struct BatchExportRequest {
  BatchExportFilter filter;
  std::string output_directory;
  ExportConflictPolicy conflict_policy = ExportConflictPolicy::Skip;
  friend bool operator==(const BatchExportRequest&, const BatchExportRequest&) = default;
};

// The state of one task as the interface polls it.
struct BatchExportTask {
  std::string task_id;
  BatchExportStatus status = BatchExportStatus::Queued;
  BatchExportFilter filter;
  std::string output_directory;   // the request's text, unchanged
  std::uint64_t completed_files = 0;  // written, skipped or failed
  std::uint64_t total_files = 0;      // matched at creation; never changes
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t indexed_sessions = 0;    // written or skipped, built from the search index
  std::uint64_t on_demand_sessions = 0;  // written or skipped, built from a fresh parse
  std::uint64_t written_bytes = 0;
  std::optional<contracts::TimestampMillis> started_at;
  std::optional<contracts::TimestampMillis> finished_at;
  std::vector<contracts::StructuredError> errors;
  friend bool operator==(const BatchExportTask&, const BatchExportTask&) = default;
};

struct BatchExportPreview {
  std::uint64_t session_count = 0;
  std::uint64_t file_count = 0;
  std::uint64_t estimated_bytes = 0;
  std::uint64_t indexed_sessions = 0;
  std::uint64_t on_demand_sessions = 0;
  friend bool operator==(const BatchExportPreview&, const BatchExportPreview&) = default;
};

// JSON forms: keys in field order, every key written, absent values as null.
void write_json(contracts::JsonTextWriter& writer, BatchExportFormat format);
void write_json(contracts::JsonTextWriter& writer, BatchExportStatus status);
void write_json(contracts::JsonTextWriter& writer, const BatchExportFilter& filter);
void write_json(contracts::JsonTextWriter& writer, const BatchExportTask& task);
void write_json(contracts::JsonTextWriter& writer, const BatchExportPreview& preview);

// Readers: an object (unknown keys ignored, a repeated key refused, optional fields missing or
// null) or the array form in field order (a filter may leave off `display_fields`). An
// enumeration is its string or an object {"<value>": null}. The error is the reader's message.
std::expected<BatchExportRequest, std::string> batch_export_request_from_json_text(std::string_view text);
std::expected<BatchExportRequest, std::string> batch_export_request_from_json(const contracts::JsonValue& value);
std::expected<BatchExportFilter, std::string> batch_export_filter_from_json_text(std::string_view text);
std::expected<BatchExportFilter, std::string> batch_export_filter_from_json(const contracts::JsonValue& value);

// The system calls that write one batch file, replaceable so that tests can fail any of them with
// the error number they choose (a test run as root cannot be refused by permissions), choose the
// random part of a temporary file's name or change the folders between two calls. Names are
// single components, relative to the held output folder `folder`.
struct BatchFileCalls {
  std::function<std::string()> random_name_part;  // a fresh part for each temporary name
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write;  // as ::write
  std::function<int(int fd)> close;                                          // as ::close
  std::function<int(int folder, const char* name, int flags, mode_t mode)> open;  // as ::openat
  // Puts the finished temporary file `from` at `to`, both in `folder`; replacing what is there
  // only when asked. 0 or -1 with errno (EEXIST: without replacing, `to` exists).
  std::function<int(int folder, const char* from, const char* to, bool replace)> rename;
  // Swaps the finished temporary file `a` with the file `b` it replaces (renameat2's exchange).
  std::function<int(int folder, const char* a, const char* b)> exchange;
  std::function<int(int folder, const char* name)> unlink;  // as ::unlinkat
  // Random bytes from the kernel and the system's own calls.
  static BatchFileCalls standard();
};

// What the worker calls to build, render and write one file; replaceable so that tests can stand
// in for the exporter (a failing session, a cancel while one is being exported), refuse the
// thread or fail a write.
struct BatchExportServices {
  std::function<contracts::Result<ExportDocument>(repository::SessionRepository&,
                                                  repository::SearchRepository&,
                                                  const LocalSourceRoots&, const SessionExportQuery&)>
      export_session;
  std::function<contracts::Result<std::vector<std::uint8_t>>(std::string_view markdown)> render_docx;
  ThreadStarter start_thread;
  BatchFileCalls file_calls;

  // The real exporters, a detached thread and the system's file calls.
  static BatchExportServices standard();
};

class BatchExportManager;

// Asked before each file is written: whether the held output folder may still be written (it may
// have been moved into a folder nothing is written to since the batch started).
using OutputFolderCheck = std::function<contracts::Result<void>(const contracts::HeldFolder&)>;

// Everything the worker thread receives from spawn.
struct WorkerInput {
  BatchExportRequest request;
  std::string task_id;
  std::filesystem::path output_path;
  // The folder every file is written into, held for the whole run: `output_path` names it for
  // the batch's own bookkeeping of names only.
  contracts::HeldFolder output_folder;
  OutputFolderCheck output_folder_check;  // empty: the folder is not checked again
  std::vector<session_library::SessionSummary> sessions;
  std::shared_ptr<repository::SessionRepository> sessions_repository;
  std::shared_ptr<repository::SearchRepository> search_repository;
  LocalSourceRoots roots;
  std::shared_ptr<BatchExportManager> manager;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
};

class BatchExportManager : public std::enable_shared_from_this<BatchExportManager> {
 public:
  static std::shared_ptr<BatchExportManager> create(
      BatchExportServices services = BatchExportServices::standard());

  BatchExportManager(const BatchExportManager&) = delete;
  BatchExportManager& operator=(const BatchExportManager&) = delete;

  // Validates the folder, matches the sessions, registers a queued task and starts its worker.
  // Answers the record as registered; the worker may already have moved on. The worker writes
  // through `output_folder` (the folder the user chose, held since) when given, else through the
  // folder the request names, opened once here: either way its name is never looked up again.
  // `check` is asked before each file; a refusal is that session's error.
  contracts::Result<BatchExportTask> spawn(
      BatchExportRequest request, std::shared_ptr<repository::SessionRepository> sessions,
      std::shared_ptr<session_library::SessionLibraryRepository> library,
      std::shared_ptr<repository::SearchRepository> search, LocalSourceRoots roots,
      std::optional<contracts::HeldFolder> output_folder = std::nullopt, OutputFolderCheck check = {});

  std::optional<BatchExportTask> get(std::string_view task_id) const;
  // Every record, task id descending (byte order).
  std::vector<BatchExportTask> list() const;
  // True when the task was active and is now marked cancelling with its flag set.
  bool cancel(std::string_view task_id);
  // Applies `change` to the record under the table lock; an unknown id does nothing.
  void update(std::string_view task_id, const std::function<void(BatchExportTask&)>& change);
  void finish_cancelled(std::string_view task_id);

  const BatchExportServices& services() const { return services_; }

  // Blocks until every worker this manager started has ended and dropped what it held (for an
  // orderly shutdown and for tests).
  bool wait_for_idle_for(std::chrono::milliseconds timeout);

 private:
  struct TaskEntry {
    BatchExportTask task;
    std::shared_ptr<std::atomic<bool>> cancel_flag;
  };
  struct Workers {
    std::mutex mutex;
    std::condition_variable idle;
    std::uint64_t count = 0;
  };

  explicit BatchExportManager(BatchExportServices services);

  BatchExportServices services_;
  mutable std::mutex mutex_;  // the task-table lock
  std::map<std::string, TaskEntry, std::less<>> tasks_;
  std::atomic<std::uint64_t> next_sequence_{1};
  std::shared_ptr<Workers> workers_ = std::make_shared<Workers>();
};

// The library's sessions that pass the filter, in library order, read 100 at a time.
contracts::Result<std::vector<session_library::SessionSummary>> matching_sessions(
    session_library::SessionLibraryRepository& library, const BatchExportFilter& filter);

// The size of a batch before it starts, from the search index alone.
contracts::Result<BatchExportPreview> preview(session_library::SessionLibraryRepository& library,
                                              repository::SearchRepository& search,
                                              const BatchExportFilter& filter);

// The worker of one task; reports only through the task record.
void run_batch_export(WorkerInput input);

// The file name of one session: the title made safe for one path component, a scope suffix and
// the format's extension.
std::string export_file_name(const std::optional<std::string>& title, ExportScope scope,
                             BatchExportFormat format);

// component "application", invalid_input, not retryable, empty details.
contracts::StructuredError export_error(std::string_view code, std::string_view message);
// "application.batch_export_directory_invalid": the output directory is no existing absolute one.
contracts::StructuredError directory_invalid_error();
// export_error with the fixed write message, category io, retryable, details {"io_reason"}.
contracts::StructuredError io_error(std::string_view code, std::error_code error);

inline constexpr std::string_view kBatchExportThreadName = "batch-export-task";

}  // namespace vellumry::application
