#include "application/scanning/session_indexing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "application/scanning/parsing_pipeline.hpp"
#include "application/scanning/source_parsing.hpp"
#include "infrastructure/adapter_runtime/antigravity/catalog.hpp"
#include "infrastructure/adapter_runtime/source_paths.hpp"
#include "infrastructure/adapter_runtime/text.hpp"
#include "infrastructure/parsing/folder_faults.hpp"

namespace vellumry::application {

namespace fs = std::filesystem;
namespace runtime = infrastructure::adapter_runtime;
using contracts::Session;
using contracts::SessionId;
using contracts::StructuredError;
using infrastructure::parsing::ParsingLimits;
using Step = PreparedSession::Step;
using Presence = SourceSighting::Presence;

namespace {

constexpr std::string_view kCursorCheckpointKey = "search_index_cursor";

contracts::JsonValue cursor_payload(std::uint64_t completed, const SessionId& session_id,
                                    std::uint64_t total) {
  nlohmann::json payload = nlohmann::json::object();
  payload["completed"] = completed;
  payload["session_id"] = session_id.as_str();
  payload["total"] = total;
  return contracts::JsonValue(std::move(payload));
}

StructuredError source_changed_warning() {
  StructuredError warning = source_error("application.search_source_changed",
                                         "A conversation changed while its search index was being built");
  warning.severity = contracts::ErrorSeverity::Warning;
  warning.retryable = true;
  return warning;
}

// The indexing pass's open write group: committed every `group_sessions` sessions, once the text
// it stages reaches `group_bytes`, or when it has been open for `group_age`; ended (committed) in every way the pass can end, an exception
// included, so no transaction outlives the scan.
class WriteGroup {
 public:
  WriteGroup(repository::SearchRepository& search, const IndexingSettings& settings)
      : search_(search), settings_(settings) {}
  WriteGroup(const WriteGroup&) = delete;
  WriteGroup& operator=(const WriteGroup&) = delete;
  ~WriteGroup() {
    if (active_) (void)search_.end_write_group();
  }

  Result<void> begin() {
    auto begun = search_.begin_write_group();
    active_ = begun.has_value();
    opened_ = std::chrono::steady_clock::now();
    return begun;
  }

  // After each session, of which the group staged `bytes`: commits when the group is full or old
  // enough.
  Result<void> session_done(std::uint64_t bytes) {
    ++sessions_;
    bytes_ = contracts::saturating_add(bytes_, bytes);
    if (sessions_ < settings_.group_sessions && bytes_ < settings_.group_bytes &&
        std::chrono::steady_clock::now() - opened_ < settings_.group_age) {
      return {};
    }
    sessions_ = 0;
    bytes_ = 0;
    auto committed = search_.commit_write_group();
    opened_ = std::chrono::steady_clock::now();
    return committed;
  }

  Result<void> end() {
    active_ = false;
    return search_.end_write_group();
  }

 private:
  repository::SearchRepository& search_;
  const IndexingSettings& settings_;
  bool active_ = false;
  std::size_t sessions_ = 0;
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point opened_;
};

// The sessions of all catalogues in pass order. A catalogue whose detection fails ends the list;
// the pass ends with that error when it reaches it.
struct PassPlan {
  std::vector<contracts::DetectionCandidate> detections;  // one per planned catalogue
  std::vector<SessionJob> jobs;
  std::vector<std::size_t> catalogue_ends;                // job index after each catalogue
  std::optional<StructuredError> detection_error;
};

PassPlan plan_pass(std::span<const SourceCatalog> catalogs) {
  PassPlan plan;
  plan.detections.reserve(catalogs.size());
  for (const SourceCatalog& catalog : catalogs) {
    auto detection = detection_for(catalog.source);
    if (!detection) {
      plan.detection_error = std::move(detection.error());
      break;
    }
    plan.detections.push_back(std::move(*detection));
  }
  std::size_t sessions = 0;
  for (std::size_t c = 0; c < plan.detections.size(); ++c) sessions += catalogs[c].sessions.size();
  plan.jobs.reserve(sessions);
  for (std::size_t c = 0; c < plan.detections.size(); ++c) {
    const SourceCatalog& catalog = catalogs[c];
    const bool listed = catalog.listed_snapshots.size() == catalog.sessions.size();
    for (std::size_t i = 0; i < catalog.sessions.size(); ++i) {
      const Session& session = catalog.sessions[i];
      const SourceSnapshot* snapshot =
          listed && catalog.listed_snapshots[i] ? &*catalog.listed_snapshots[i] : nullptr;
      plan.jobs.push_back(SessionJob{catalog.source, &plan.detections[c], &session, snapshot,
                                     catalog.held_sessions.contains(session.session_id),
                                     catalog.listing_started_ns});
    }
    plan.catalogue_ends.push_back(plan.jobs.size());
  }
  return plan;
}

// The bound of source bytes read ahead, when the settings leave it open: enough for a good run
// of small files beside the largest catalogued file, so that a large transcript is read while the
// small ones before it are stored (twice the largest would let two large ones swell memory past
// four times the largest file). A file above the bound is read alone.
std::uint64_t bytes_in_flight(const IndexingSettings& settings, std::span<const SourceCatalog> catalogs) {
  if (settings.bytes_in_flight) return *settings.bytes_in_flight;
  constexpr std::uint64_t kSmallFilesBytes = std::uint64_t{16} << 20;
  std::uint64_t largest = 0;
  for (const SourceCatalog& catalog : catalogs) {
    for (const contracts::SourceArtifact& artifact : catalog.artifacts) {
      largest = std::max(largest, artifact.byte_length);
    }
  }
  return contracts::saturating_add(kSmallFilesBytes, largest);
}

// The task context writes progress at most every so often; a pass that ends early (an error, an
// exception) writes what it held back, so that the run keeps the progress and errors of the
// last session handled, as it would had every session been written. On the normal end the
// final progress call has written everything and this writes nothing.
class UnwrittenProgressFlush {
 public:
  UnwrittenProgressFlush(const TaskContext& task, const contracts::AdapterProcessingReceipt& receipt)
      : task_(task), receipt_(receipt) {}
  UnwrittenProgressFlush(const UnwrittenProgressFlush&) = delete;
  UnwrittenProgressFlush& operator=(const UnwrittenProgressFlush&) = delete;
  ~UnwrittenProgressFlush() {
    // The pass is already ending with its own outcome; a store that refuses this write leaves the
    // run as last written, as a refused progress write does.
    try {
      (void)task_.flush_adapter_progress(receipt_);
    } catch (...) {
    }
  }

 private:
  const TaskContext& task_;
  const contracts::AdapterProcessingReceipt& receipt_;
};

// The stored revisions of the pass's sessions, read at once before any worker starts: their texts
// in one buffer, each session's a place in it (a result per session, each with room for an
// error, held several times the texts' own size through the pass).
class StoredRevisions {
 public:
  // A read that fails is met by each session at its turn, as a lookup of its own would meet it.
  void read(repository::SearchRepository& search, std::span<const SessionJob> jobs) {
    std::vector<std::string_view> ids;
    ids.reserve(jobs.size());
    for (const SessionJob& job : jobs) ids.push_back(job.session->session_id.as_str());
    places_.assign(jobs.size(), Place{});
    // Room for the usual revision of each ("{updated_at}:{length}:{modified}:...": about 90
    // bytes), so that the buffer is rarely copied while it fills.
    constexpr std::size_t kUsualRevisionBytes = 96;
    texts_.reserve(jobs.size() * kUsualRevisionBytes);
    auto read = search.visit_indexed_revisions(ids, [this](std::size_t at, std::optional<std::string_view> revision) {
      if (!revision) {
        places_[at] = Place{};
        return;
      }
      places_[at] = Place{texts_.size(), revision->size()};
      texts_.append(*revision);
    });
    if (!read) {
      failure_ = std::move(read.error());
      texts_ = {};
      places_ = {};
    }
    read_ = true;
  }

  bool held() const { return read_; }

  StoredRevision at(std::size_t index) const {
    if (failure_) return std::unexpected(*failure_);
    const Place& place = places_[index];
    if (place.length == kNotIndexed) return std::optional<std::string_view>();
    return std::optional<std::string_view>(std::string_view(texts_).substr(place.offset, place.length));
  }

 private:
  static constexpr std::size_t kNotIndexed = static_cast<std::size_t>(-1);
  struct Place {
    std::size_t offset = 0;
    std::size_t length = kNotIndexed;
  };
  bool read_ = false;
  std::string texts_;
  std::vector<Place> places_;
  std::optional<StructuredError> failure_;
};

// Whether the session's source needs a read, as far as the listing's look at its file tells:
// the planning of the pass takes that look rather than a look of its own, since every session is
// looked at again at its turn, and one found changed then is read there. Nothing when the
// listing did not look at the session's source file (or the session is held, or its stored
// revision could not be read: those are settled at their turn).
std::optional<bool> reads_by_listing(const SessionJob& job, const StoredRevision& stored) {
  if (job.listed == nullptr || job.held || !job.session->source_native_id || !stored) return std::nullopt;
  const std::string revision = source_revision(*job.session, *job.listed, *job.detection);
  return !(stored->has_value() && **stored == revision);
}

}  // namespace

StructuredError search_metadata_error(int error_number) {
  return source_error("application.search_source_metadata_failed",
                      std::string("A search source file could not be inspected: ") +
                          std::strerror(error_number));
}

SourceSighting sight(const fs::path& path) {
  SourceSighting seen;
  struct stat metadata {};
  seen.failure = infrastructure::parsing::inspect_path(path, true, metadata);
  if (seen.failure == ENOENT || seen.failure == ENOTDIR || (seen.failure == 0 && !S_ISREG(metadata.st_mode))) {
    seen.presence = Presence::Gone;
  } else if (seen.failure != 0) {
    seen.presence = Presence::Uninspectable;
  } else {
    seen.presence = Presence::There;
    // The look's own metadata: a second stat would only tell the same.
    seen.snapshot = source_snapshot_of(metadata);
  }
  return seen;
}

bool same_sighting(const SourceSighting& a, const SourceSighting& b) {
  if (a.presence != b.presence || a.failure != b.failure) return false;
  if (a.presence != Presence::There) return true;
  if (a.snapshot->has_value() != b.snapshot->has_value()) return false;
  return !a.snapshot->has_value() || **a.snapshot == **b.snapshot;
}

PreparedSession prepare_session(const SessionJob& job, const LocalSourceRoots& roots,
                                const ParsingLimits& limits, const ScanHooks& hooks,
                                const PreparationSeams& seams) {
  const Session& session = *job.session;
  PreparedSession prepared;
  auto finish = [&prepared](Step kind, std::optional<StructuredError> error = std::nullopt) {
    prepared.step = kind;
    prepared.error = std::move(error);
    return std::move(prepared);
  };
  if (!session.source_native_id) return finish(Step::Remove);
  if (job.held) return finish(Step::Keep);
  // Planned as unchanged by the listing's look, the session is settled by a look at its turn that
  // finds the file as listed, by name in its held folder, with no path or revision made again.
  // Any other answer (a held folder's answer may be stale) is taken again by path below.
  if (job.listed_is_stored && seams.folders != nullptr && job.source != LocalSource::Antigravity &&
      !infrastructure::parsing::faults_installed()) {
    struct stat metadata {};
    const std::optional<int> failure =
        seams.folders->inspect(root_of(roots, job.source), *session.source_native_id, metadata);
    if (failure == 0 && S_ISREG(metadata.st_mode) && source_snapshot_of(metadata) == *job.listed) {
      return finish(Step::Keep);
    }
  }
  if (job.source == LocalSource::Antigravity) {
    auto transcript =
        runtime::antigravity::transcript_path(roots.antigravity_root, *session.source_native_id);
    if (!transcript) return finish(Step::End, std::move(transcript.error()));
    prepared.path = std::move(*transcript);
    const auto below = runtime::path_below_root(roots.antigravity_root, prepared.path);
    prepared.relative_path = below ? runtime::lossy_utf8(*below) : runtime::lossy_path_text(prepared.path);
  } else {
    prepared.path = root_of(roots, job.source) / *session.source_native_id;
    prepared.relative_path = *session.source_native_id;
  }
  // A source that is gone takes its rows with it; one that is there but cannot be read keeps
  // the rows and revision of its last good read, so the next scan tries again.
  prepared.seen = sight(prepared.path);
  switch (prepared.seen->presence) {
    case Presence::Gone:
      return finish(Step::Remove);
    case Presence::Uninspectable:
      return finish(Step::Record, search_metadata_error(prepared.seen->failure));
    case Presence::There:
      break;
  }
  const Result<SourceSnapshot>& first = *prepared.seen->snapshot;
  if (!first) return finish(Step::Record, first.error());
  prepared.first = *first;
  prepared.revision = source_revision(session, *first, *job.detection);
  const StoredRevision stored = seams.stored_revision();
  if (!stored) return finish(Step::End, stored.error());
  if (stored->has_value() && **stored == prepared.revision) return finish(Step::Keep);
  // A file written again later in the tick it was last written in could keep this identity: what
  // is read now is stored under a revision the next scan does not take as current.
  prepared.revision = indexed_revision_at(std::move(prepared.revision), *first, job.listing_started_ns);

  if (seams.admit) {
    if (!seams.admit(first->byte_length)) return finish(Step::Keep);
    prepared.bytes = first->byte_length;
  }
  if (hooks.before_parse) hooks.before_parse(session, prepared.path, first->byte_length);
  auto parsed = parse_source_file(job.source, prepared.path, contracts::now_millis(),
                                  *job.detection, limits);
  if (!parsed) {
    // Gone since the look, the source takes its rows with it, as the look would have had it;
    // one still there that cannot be read keeps the rows of its last good read.
    if (sight(prepared.path).presence == Presence::Gone) return finish(Step::Remove);
    return finish(Step::FailedParse, std::move(parsed.error()));
  }
  if (!parsed->observation) {
    // Nothing parsed and nothing wrong: the earlier rows stay.
    if (!parsed->first_receipt_error) return finish(Step::Keep);
    return finish(Step::FailedParse, std::move(parsed->first_receipt_error));
  }
  prepared.digest = parsed->observation->session_observation_id.as_str();
  prepared.segments = search::take_segments_to_store(parsed->observation->messages);
  return finish(Step::Store);
}

Result<void> SessionWriter::store(const Session& session, PreparedSession& prepared) {
  if (prepared.thrown) std::rethrow_exception(prepared.thrown);
  switch (prepared.step) {
    case Step::Keep:
      return {};
    case Step::Remove:
      return search_.remove_session_segments(session.session_id);
    case Step::Record:
      return record(std::move(*prepared.error), prepared.relative_path, false);
    case Step::FailedParse:
      return record(std::move(*prepared.error), prepared.relative_path, true);
    case Step::End:
      return std::unexpected(std::move(*prepared.error));
    case Step::Store:
      break;
  }
  if (hooks_.after_parse) hooks_.after_parse(session, prepared.path);
  // Moved under the parse, what was read may mix two versions: nothing of it is kept and the next
  // scan reads it again.
  auto second = source_snapshot(prepared.path);
  if (!second) return record(std::move(second.error()), prepared.relative_path, false);
  if (*second != prepared.first) return record(source_changed_warning(), prepared.relative_path, false);
  // A file whose metadata alone changed (a chmod, a copy that keeps its times, a hard link, a
  // device number that changed at a mount) keeps the rows it was indexed into.
  auto retaken = search_.retake_indexed_revision(session.session_id, prepared.revision, prepared.digest);
  if (!retaken) return std::unexpected(std::move(retaken.error()));
  if (*retaken) return {};
  search::SegmentListSource segments(prepared.segments);
  return search_.replace_session_segments(session, prepared.revision, segments, prepared.digest);
}

Result<void> SessionWriter::record(StructuredError error, std::string_view relative_path,
                                   bool failed_parse) {
  if (failed_parse) {
    contracts::add_saturating(receipt_.failed, 1);
    if (receipt_.succeeded > 0) --receipt_.succeeded;
  }
  // An adapter names the file relative to the file it was given; the user knows it by its place
  // in the agent's folder.
  error.with_detail("relative_path", relative_path);
  receipt_.errors.push_back(std::move(error));
  return {};
}

Result<void> run_indexing_pass(const TaskContext& task, repository::SearchRepository& search,
                               const LocalSourceRoots& roots, std::span<const SourceCatalog> catalogs,
                               std::uint64_t total, contracts::AdapterProcessingReceipt& receipt,
                               const ParsingLimits& limits, const ScanHooks& hooks) {
  PassPlan plan = plan_pass(catalogs);
  const IndexingSettings& settings = hooks.indexing;

  // Parsing ahead needs every stored revision before the first worker starts: a store read from
  // another thread would commit the writer's open group. One scan runs at a time, so nothing
  // changes them meanwhile but this pass, which writes each session once, after its read.
  StoredRevisions stored;
  if (settings.parse_workers > 0 && !plan.jobs.empty()) stored.read(search, plan.jobs);

  // Only the sessions that need a read are handed to the workers: one whose source is as its
  // stored revision says (or gone, held, not inspectable) is settled at its turn on this thread
  // for the cost of a look at its file, and a rescan of an unchanged home starts no worker. A
  // source that changes after this look is read at its turn on this thread.
  std::vector<std::size_t> read_jobs;             // job indexes the workers prepare, ascending
  std::vector<std::size_t> read_slot;             // job index -> its place in read_jobs, or none
  constexpr std::size_t kSettledHere = static_cast<std::size_t>(-1);
  if (stored.held()) {
    read_slot.assign(plan.jobs.size(), kSettledHere);
    for (std::size_t index = 0; index < plan.jobs.size(); ++index) {
      if (const std::optional<bool> reads = reads_by_listing(plan.jobs[index], stored.at(index))) {
        if (!*reads) {
          plan.jobs[index].listed_is_stored = true;
          continue;
        }
        read_slot[index] = read_jobs.size();
        read_jobs.push_back(index);
        continue;
      }
      bool reads = false;
      const PreparationSeams look{[&stored, index] { return stored.at(index); },
                                  [&reads](std::uint64_t) { return !(reads = true); }};
      (void)prepare_session(plan.jobs[index], roots, limits, hooks, look);
      if (!reads) continue;
      read_slot[index] = read_jobs.size();
      read_jobs.push_back(index);
    }
  }

  WriteGroup group(search, settings);
  if (auto begun = group.begin(); !begun) return begun;
  // Declared after everything its workers read, so that however the pass ends they have
  // stopped before any of it goes.
  std::unique_ptr<ParsingPipeline> pipeline;
  if (!read_jobs.empty()) {
    pipeline = std::make_unique<ParsingPipeline>(
        read_jobs.size(), settings.parse_workers, bytes_in_flight(settings, catalogs),
        [&](std::size_t slot, const std::function<bool(std::uint64_t)>& admit) {
          const std::size_t index = read_jobs[slot];
          const PreparationSeams seams{[&stored, index] { return stored.at(index); }, admit};
          return prepare_session(plan.jobs[index], roots, limits, hooks, seams);
        },
        hooks.waiting_for_bytes);
  }

  SessionWriter writer(search, hooks, receipt);
  const UnwrittenProgressFlush flush(task, receipt);
  HeldFolders folders;
  std::uint64_t completed = 0;
  bool cancelled = false;
  std::size_t unchanged_unasked = 0;
  std::size_t index = 0;
  for (std::size_t c = 0; c < plan.catalogue_ends.size() && !cancelled; ++c) {
    for (; index < plan.catalogue_ends[c]; ++index) {
      const SessionJob& job = plan.jobs[index];
      const Session& session = *job.session;
      if (hooks.before_session) hooks.before_session(session);
      const bool read_ahead = pipeline && read_slot[index] != kSettledHere;
      PreparedSession prepared;
      // Not read ahead, the session is first looked at: one that needs no read of its source is
      // settled by the look. A session found unchanged moves nothing worth a checkpoint, so
      // only the cancel is asked; every other saves the cursor first, in both passes alike.
      bool settled = false;
      std::optional<Result<std::optional<std::string>>> revision;
      auto stored_revision = [&]() -> StoredRevision {
        if (stored.held()) return stored.at(index);
        if (!revision) revision = search.indexed_revision(session.session_id);
        if (!*revision) return std::unexpected(revision->error());
        return **revision ? std::optional<std::string_view>(***revision) : std::nullopt;
      };
      if (!read_ahead) {
        bool reads = false;
        prepared = prepare_session(job, roots, limits, hooks,
                                   PreparationSeams{stored_revision,
                                                    [&reads](std::uint64_t) {
                                                      reads = true;
                                                      return false;
                                                    },
                                                    &folders});
        settled = !reads;
      }
      // An unchanged session costs a look at its file; asking the store about a cancel after
      // each would cost more than the look, so it is asked after every few of them in a row.
      Result<bool> go_on = true;
      if (settled && prepared.step == Step::Keep) {
        if (++unchanged_unasked >= kUnchangedSessionsPerCancelAsk) {
          unchanged_unasked = 0;
          go_on = task.go_on();
        }
      } else {
        unchanged_unasked = 0;
        go_on = task.checkpoint(kCursorCheckpointKey, completed,
                                cursor_payload(completed, session.session_id, total));
      }
      if (!go_on) return std::unexpected(std::move(go_on.error()));
      if (!*go_on) {
        cancelled = true;
        break;
      }
      if (!read_ahead && !settled) {
        prepared = prepare_session(job, roots, limits, hooks, PreparationSeams{stored_revision, {}, &folders});
      } else if (read_ahead) {
        prepared = pipeline->take(read_slot[index]);
        // Prepared ahead, the session holds only if its source is still as it was seen; else it
        // is prepared again now, at its turn, as the pass on the scan thread alone would.
        if (!prepared.thrown && prepared.seen && !same_sighting(*prepared.seen, sight(prepared.path))) {
          pipeline->stored(std::exchange(prepared.bytes, 0));
          prepared = prepare_session(job, roots, limits, hooks,
                                     PreparationSeams{[&] { return stored.at(index); }, {}});
        }
      }
      std::uint64_t staged_bytes = 0;  // what the group keeps of this session until its commit
      for (const search::SearchSegment& segment : prepared.segments) {
        staged_bytes = contracts::saturating_add(staged_bytes, segment.message_id.size() + segment.body.size());
      }
      auto written = writer.store(session, prepared);
      if (read_ahead) pipeline->stored(prepared.bytes);
      if (!written) return written;
      completed = contracts::saturating_add(completed, 1);
      if (auto progress = task.record_adapter_progress(receipt, completed, total, false); !progress) {
        return progress;
      }
      if (auto committed = group.session_done(staged_bytes); !committed) return committed;
    }
  }
  if (!cancelled && plan.detection_error) return std::unexpected(*plan.detection_error);
  // Workers stop after the session each is preparing; nothing they prepared is stored.
  pipeline.reset();
  if (auto ended = group.end(); !ended) return ended;
  // Everything is indexed by now; a merge that fails leaves the index larger, nothing else, and
  // the next pass tries it again.
  if (!cancelled) (void)search.merge_search_index_when_due();
  return task.record_adapter_progress(receipt, total, total, true);
}

}  // namespace vellumry::application
