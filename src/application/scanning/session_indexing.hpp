// The indexing pass of a scan, split where threads may part: `prepare_session` does everything
// that needs no store (locating the source, inspecting it, comparing revisions, reading and
// parsing it) and may run on any thread; `SessionWriter` stores what it
// left, on the scan thread, in catalogue order. Run one after the other per session they are the
// sequential pass; the parsing pipeline runs many preparations ahead of one writer.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application/repository/search_repository.hpp"
#include "application/scanning/held_folders.hpp"
#include "application/scanning/source_scanning.hpp"
#include "application/search/search_segment.hpp"
#include "domain/contracts/error.hpp"
#include "domain/contracts/processing.hpp"
#include "domain/contracts/session.hpp"
#include "infrastructure/parsing/limits.hpp"

namespace vellumry::application {

// One catalogued session and what its product contributes to reading it.
struct SessionJob {
  LocalSource source = LocalSource::Codex;
  const contracts::DetectionCandidate* detection = nullptr;
  const contracts::Session* session = nullptr;
  // Its source file as the listing saw it, when the catalogue kept that (see SourceCatalog).
  const SourceSnapshot* listed = nullptr;
  // The catalogue could not read the session's source this time, or found it naming no session,
  // and has reported why: what is stored for it stays as it is.
  bool held = false;
  // Its catalogue's listing_started_ns.
  std::int64_t listing_started_ns = 0;
  // The pass's planning found the revision of `listed` stored: a look at its turn that finds the
  // file as listed settles it.
  bool listed_is_stored = false;
};

// A look at a session's source file: gone (or no longer a regular file), there but not
// inspectable (`failure` the errno), or there with its snapshot (or the error of taking it).
struct SourceSighting {
  enum class Presence { Gone, Uninspectable, There };
  Presence presence = Presence::Gone;
  int failure = 0;
  std::optional<Result<SourceSnapshot>> snapshot;  // when there
};
SourceSighting sight(const std::filesystem::path& path);
// The same file as far as a preparation goes: same presence, same snapshot (or both failed).
bool same_sighting(const SourceSighting& a, const SourceSighting& b);

// What preparing a session left for the writer.
struct PreparedSession {
  enum class Step {
    Keep,         // nothing to store: up to date, or a parse that gave nothing and said nothing
    Remove,       // the source is gone: its rows go
    Record,       // a trouble for the receipt; the rows stay
    FailedParse,  // as Record, and counted as a failed parse
    Store,        // parsed: stored once the file is seen unchanged
    End,          // `error` ends the scan
  };
  Step step = Step::Keep;
  std::optional<contracts::StructuredError> error;
  // An exception thrown while preparing, thrown again on the writer's thread.
  std::exception_ptr thrown;
  std::filesystem::path path;
  // The source's path below its product's root: every trouble recorded for the session names
  // the file by it ("relative_path").
  std::string relative_path;
  // How the source looked when it was prepared; absent when no file was looked at.
  std::optional<SourceSighting> seen;
  SourceSnapshot first;
  std::string revision;
  // Stored: the segments the index keeps of the parsed messages, made where the session was
  // parsed. A transcript is mostly tool output and bookkeeping, so sessions waiting for the
  // writer hold a small share of what their parse held.
  std::vector<search::SearchSegment> segments;
  // Stored: the digest of what the segments were made from, the parse's observation id (a
  // digest of the file's content hash, read with its bytes, and of the reader's versions). A
  // session whose rows were made from the same keeps them and takes the new revision.
  std::string digest;
  // Source bytes admitted for this session's read, in flight until it is stored.
  std::uint64_t bytes = 0;
};

// A session's stored revision as preparation sees it: a view of the text its holder keeps.
using StoredRevision = Result<std::optional<std::string_view>>;

// Unchanged sessions the indexing pass settles in a row before it asks again whether to go on.
inline constexpr std::size_t kUnchangedSessionsPerCancelAsk = 32;

// Where preparation meets its caller: the session's stored revision, asked for only when the
// source is there to compare with; and the admission of a read of `bytes` source bytes, which
// may wait, and answers false when the pass stopped meanwhile (nothing is read then). The
// revision's text is the caller's, held for the preparation: a copy of it for each look costs
// more than the comparison it serves.
struct PreparationSeams {
  std::function<StoredRevision()> stored_revision;
  std::function<bool(std::uint64_t bytes)> admit;
  // The pass's held folders, on the thread that owns them: the look at a session planned as
  // unchanged goes through them.
  HeldFolders* folders = nullptr;
};

PreparedSession prepare_session(const SessionJob& job, const LocalSourceRoots& roots,
                                const infrastructure::parsing::ParsingLimits& limits,
                                const ScanHooks& hooks, const PreparationSeams& seams);

// The writer's side of one session. Errors returned end the scan; the session's own troubles go
// into the receipt.
class SessionWriter {
 public:
  SessionWriter(repository::SearchRepository& search, const ScanHooks& hooks,
                contracts::AdapterProcessingReceipt& receipt)
      : search_(search), hooks_(hooks), receipt_(receipt) {}

  Result<void> store(const contracts::Session& session, PreparedSession& prepared);

 private:
  Result<void> record(contracts::StructuredError error, std::string_view relative_path,
                      bool failed_parse);

  repository::SearchRepository& search_;
  const ScanHooks& hooks_;
  contracts::AdapterProcessingReceipt& receipt_;
};

// "application.search_source_metadata_failed" with the system's text of `error_number`.
contracts::StructuredError search_metadata_error(int error_number);

// The indexing pass over the written catalogues, and the end of the run.
Result<void> run_indexing_pass(const TaskContext& task, repository::SearchRepository& search,
                               const LocalSourceRoots& roots, std::span<const SourceCatalog> catalogs,
                               std::uint64_t total, contracts::AdapterProcessingReceipt& receipt,
                               const infrastructure::parsing::ParsingLimits& limits,
                               const ScanHooks& hooks);

}  // namespace vellumry::application
