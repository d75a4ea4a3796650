// The scan worker: the body of every scan task. It lists what each requested agent store holds
// (the catalogue pass, which writes nothing until every product is listed), writes each
// product's catalogue into the index, then brings the search index up to date session by
// session: a session whose source revision is unchanged is skipped, a changed one is parsed
// again and its user and assistant messages replace its search rows. The worker only reads the
// agents' folders, and reports only through its task's processing run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application/repository/session_repository.hpp"
#include "application/repository/search_repository.hpp"
#include "application/scanning/source_detection.hpp"
#include "application/scanning/task_manager.hpp"
#include "domain/contracts/error.hpp"
#include "domain/contracts/file_identity.hpp"
#include "domain/contracts/processing.hpp"
#include "domain/contracts/session.hpp"
#include "infrastructure/parsing/limits.hpp"

struct stat;

namespace vellumry::application {

// The three agent-store roots, resolved once at start-up. None is required to exist.
struct LocalSourceRoots {
  std::filesystem::path codex_root;        // ~/.codex/sessions
  std::filesystem::path antigravity_root;  // ~/.gemini/antigravity-cli
  std::filesystem::path claude_code_root;  // $CLAUDE_CONFIG_DIR/projects, else ~/.claude/projects

  // The usual places below `home`; `claude_config_dir` (the CLAUDE_CONFIG_DIR variable), when
  // present and not empty, replaces ~/.claude.
  static LocalSourceRoots under_home(const std::filesystem::path& home,
                                     std::optional<std::string_view> claude_config_dir = {});

  friend bool operator==(const LocalSourceRoots&, const LocalSourceRoots&) = default;
};

// What the worker knows of a source file at one moment; equal snapshots mean "unchanged".
struct SourceSnapshot {
  std::uint64_t byte_length = 0;
  std::optional<contracts::TimestampMillis> modified_at;
  // The rest of what the metadata says: a rewrite of the same length whose time was set back
  // still moves the change time, and a replacement brings another inode.
  contracts::FileIdentity identity;
  friend bool operator==(const SourceSnapshot&, const SourceSnapshot&) = default;
};

// One product's catalogue as the catalogue pass found it.
struct SourceCatalog {
  repository::SourceLocation location;
  std::vector<contracts::SourceArtifact> artifacts;  // discovery order, one per id
  std::vector<contracts::Session> sessions;          // ascending session id, one per id
  // Beside each session (when as many): its source file as the listing saw it, where the
  // listing's stat was of that file. Only a hint for planning the indexing pass, which looks
  // at every file again at its turn.
  std::vector<std::optional<SourceSnapshot>> listed_snapshots;
  LocalSource source = LocalSource::Codex;
  // The file clock's reading when the listing began (see file_settling.hpp): a file not settled
  // then is indexed under a revision the next scan reads again.
  std::int64_t listing_started_ns = 0;
  // Files and folders the listing left out, each named by its "relative_path" detail, in the
  // order met; they go into the run's receipt as warnings.
  std::vector<contracts::StructuredError> warnings;
  // Files listed whose content could not be read, and files kept for their session that name
  // none, one error each naming the file by its "relative_path", in listing order; each counts
  // as a failed item of the run.
  std::vector<contracts::StructuredError> unreadable_files;
  // How many of those files are the kept file of a catalogued session: sessions the run counts
  // as failed, not as accepted.
  std::uint64_t failed_sessions = 0;
  // Files left out because another file of the same id was kept.
  std::uint64_t duplicates = 0;
  // Folders and files below the root that could not be read, relative to it: what was stored
  // from inside them stays, since their absence from the listing does not mean they are gone.
  std::vector<std::string> unread_paths;
  // Sessions whose source could not be read this time, or names no session, already reported:
  // the indexing pass leaves their rows and revision as they are.
  std::set<contracts::SessionId> held_sessions;
  // The previews this listing read and keeps for the next one, and the kept ones no file of it
  // took; written once the catalogue is. Nothing to write when the kept ones could not be read.
  bool previews_recalled = false;
  std::vector<repository::CatalogPreview> changed_previews;
  std::vector<std::string> forgotten_previews;
};


// The fixed limits of every scan and on-demand parse.
infrastructure::parsing::ParsingLimits scan_parsing_limits();

contracts::SourceProduct product(LocalSource source);
const std::filesystem::path& root_of(const LocalSourceRoots& roots, LocalSource source);
SourceCatalog empty_catalog(LocalSource source);
// Component "application", category "io", not retryable.
contracts::StructuredError source_error(std::string_view code, std::string_view message);
// One "source_product" reference per product, in list order: the inputs of a scan's run.
std::vector<contracts::ProcessingReference> processing_inputs(std::span<const LocalSource> products);

// Metadata of the file at `path`, following symbolic links.
Result<SourceSnapshot> source_snapshot(const std::filesystem::path& path);
// The snapshot a `stat` already taken of a source file says.
SourceSnapshot source_snapshot_of(const struct stat& metadata);
// "{catalogue updated_at}:{length}:{modified}:{adapter code version}:{rule version}:{device}:
// {inode}:{changed, in nanoseconds}".
std::string source_revision(const contracts::Session& catalogued, const SourceSnapshot& snapshot,
                            const contracts::DetectionCandidate& detection);
// The revision a session is indexed at when its source file was not settled at `clock_ns`: one
// that no source_revision equals, so that the next scan reads the file again.
std::string indexed_revision_at(std::string revision, const SourceSnapshot& snapshot, std::int64_t clock_ns);

// The catalogue of one product. A missing root gives the empty catalogue when tolerated. With
// `stored`, a file whose identity is the one a kept preview was read from is not opened (its
// kept preview is taken; see catalog_memo.hpp), and a file whose content cannot be read, or that names no session, stays the session
// stored for it (by its path below the root; an AntiGravity conversation by its id), with that
// session's id, title, working directory and times, or, catalogued before as another file of a
// session, stays such a file; without it such a file is known only by its name.
// `listing_started_ns`, for tests: the file clock's reading taken as the listing's start.
Result<SourceCatalog> build_source_catalog(LocalSource source, const LocalSourceRoots& roots,
                                           const infrastructure::parsing::ParsingLimits& limits,
                                           bool tolerate_missing_roots,
                                           repository::SessionRepository* stored = nullptr,
                                           std::optional<std::int64_t> listing_started_ns = std::nullopt);

// Parse workers for this machine: one thread fewer than its cores (the scan thread stores), at
// most 8; none on a single core.
std::size_t default_parse_workers();

// How the indexing pass batches its writes and spreads its reads. Sessions are stored in write
// groups (see SearchRepository::begin_write_group): a group is committed after this many sessions
// or once this long has passed since its first session, or once the text it stages (message ids
// and bodies) reaches `group_bytes`, whichever comes first. Fewer commits make the full-text index
// cheaper to write; a crash loses at most the open group, which the next scan indexes again. The
// staged rows wait in memory until the commit: the bytes bound them, the last session's beside.
// Every commit writes again the pages of the index it touches (each of 64 KiB), which for the keys
// of a session's messages are spread over the whole index: at 64 sessions or 250 ms a first scan
// wrote about 5x the index it made, at 256 or 1 s 3.5x. Small sessions fill a group by its age,
// not its count: at 256 a first scan of 20,000 two-message sessions committed 78 groups and wrote
// 6x its index, at 4096 2.6x. The commit of such a group takes about 0.2 s (14 ms at 256), which a
// command that comes during it waits; a group of 4.5 MiB of text took 0.6 s. Another thread's
// store operation commits the open group first, so the window never waits for a group to see what
// was indexed.
struct IndexingSettings {
  std::size_t group_sessions = 4096;
  std::chrono::milliseconds group_age{1000};
  std::uint64_t group_bytes = 32ULL * 1024 * 1024;
  // Threads that inspect, read and parse sessions ahead of the scan thread, which stores them in
  // catalogue order; 0 does every step of a session on the scan thread before the next begins.
  std::size_t parse_workers = default_parse_workers();
  // Source bytes read ahead and not yet stored; a larger file is read alone. Absent: 16 MiB
  // beside the largest catalogued file, so that a large transcript is read while the files
  // before it are stored.
  std::optional<std::uint64_t> bytes_in_flight;
};

// Seams into the indexing pass for tests.
struct ScanHooks {
  // On the scan thread, before the checkpoint of each session.
  std::function<void(const contracts::Session& session)> before_session;
  // On the thread that parses (with parse workers, one of them): the read of `bytes` bytes of
  // `source` was admitted and the adapter is about to run.
  std::function<void(const contracts::Session& session, const std::filesystem::path& source,
                     std::uint64_t bytes)>
      before_parse;
  // On the scan thread, once a session's parse gave messages and before the file is inspected
  // again and its rows are written.
  std::function<void(const contracts::Session& session, const std::filesystem::path& source)>
      after_parse;
  // On a parse worker that has to wait until the scan thread has stored enough sessions to bring
  // the bytes in flight under their bound.
  std::function<void()> waiting_for_bytes;
  // The file clock each listing takes as its start; absent: file_clock_now_ns().
  std::function<std::int64_t()> file_clock;
  IndexingSettings indexing;
};

// The scan worker. Nothing, or the error that ended the scan.
Result<void> scan_sources(const TaskContext& task, repository::SessionRepository& sessions,
                          repository::SearchRepository& search, const LocalSourceRoots& roots,
                          std::span<const LocalSource> products, bool tolerate_missing_roots,
                          const ScanHooks& hooks = {});

// The body of a scan task, owning what it needs for as long as the thread runs.
TaskBody scan_task_body(std::shared_ptr<repository::SessionRepository> sessions,
                        std::shared_ptr<repository::SearchRepository> search, LocalSourceRoots roots,
                        std::vector<LocalSource> products, bool tolerate_missing_roots,
                        ScanHooks hooks = {});

// Starts a scan task of `products` on the thread `thread_name` ("scan-all-sources-task",
// "claude-code-scan-task", ...). Answers the queued run.
Result<contracts::ProcessingRun> spawn_source_scan(
    TaskManager& manager, std::string thread_name,
    std::shared_ptr<repository::SessionRepository> sessions,
    std::shared_ptr<repository::SearchRepository> search, LocalSourceRoots roots,
    std::vector<LocalSource> products, bool tolerate_missing_roots, ScanHooks hooks = {});

}  // namespace vellumry::application
