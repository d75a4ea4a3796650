#include "application/scanning/source_scanning.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "application/scanning/catalog_memo.hpp"
#include "application/scanning/session_indexing.hpp"
#include "application/scanning/source_parsing.hpp"
#include "domain/contracts/text_index.hpp"
#include "infrastructure/adapter_runtime/antigravity/catalog.hpp"
#include "infrastructure/adapter_runtime/claude_code/catalog.hpp"
#include "infrastructure/adapter_runtime/codex/preview.hpp"
#include "infrastructure/adapter_runtime/identity.hpp"
#include "infrastructure/adapter_runtime/source_paths.hpp"
#include "infrastructure/adapter_runtime/text.hpp"
#include "infrastructure/parsing/file.hpp"
#include "infrastructure/parsing/folder_faults.hpp"
#include "infrastructure/parsing/parsing_error.hpp"
#include "infrastructure/parsing/preview_memo.hpp"

namespace vellumry::application {

namespace fs = std::filesystem;
namespace runtime = infrastructure::adapter_runtime;
using contracts::AdapterProcessingReceipt;
using contracts::DetectionCandidate;
using contracts::ProcessingReference;
using contracts::Session;
using contracts::SessionId;
using contracts::SourceArtifact;
using contracts::StructuredError;
using contracts::TimestampMillis;
using infrastructure::parsing::ParsingLimits;

namespace {

std::string os_error_text(int error_number) { return std::strerror(error_number); }

// Whole milliseconds of a file time; absent before the epoch, saturating above 64 bits.
std::optional<TimestampMillis> millis_of(const struct timespec& time) {
  if (time.tv_sec < 0) return std::nullopt;
  __extension__ typedef unsigned __int128 Wide;
  const Wide millis = static_cast<Wide>(time.tv_sec) * 1000 + static_cast<Wide>(time.tv_nsec) / 1000000;
  if (millis > std::numeric_limits<TimestampMillis>::max()) {
    return std::numeric_limits<TimestampMillis>::max();
  }
  return static_cast<TimestampMillis>(millis);
}

// `location` is the listing's one id, which every artifact shares rather than holding a copy.
SourceArtifact catalog_artifact(LocalSource source, const contracts::SourceLocationId& location,
                                std::string relative_path, std::uint64_t byte_length,
                                TimestampMillis observed_at) {
  SourceArtifact artifact;
  artifact.source_artifact_id =
      runtime::catalog_artifact_id(adapter_id(source), location.as_str(), relative_path);
  artifact.source_location_id = location;
  artifact.relative_path = std::move(relative_path);
  artifact.byte_length = byte_length;
  artifact.observed_at = observed_at;
  return artifact;
}

std::unique_ptr<StructuredError> boxed(StructuredError error) {
  return std::make_unique<StructuredError>(std::move(error));
}
std::unique_ptr<StructuredError> boxed(std::optional<StructuredError> error) {
  return error ? boxed(std::move(*error)) : nullptr;
}

// One listed source file and the session it leads to, as the catalogue chooses between files:
// its artifact, session and snapshot lie beside it in the listing, at its index.
struct ListedSource {
  // The file is named after the session's own id (`<id>.jsonl`, a rollout whose name carries
  // it): of several files of one session it is the session's own transcript, the others being
  // files that merely share its id (a subagent's transcript carries its parent's).
  bool named_after_session = false;
  // The session id was read from the file (or kept from the session stored for it), not made
  // from the file's name or place: only such a file is sure to be that session.
  bool id_read = false;
  // Why the file's content could not be read; the listing then knows only its name and
  // metadata. The two errors are boxed: most files have neither, and a listing holds every file.
  std::unique_ptr<StructuredError> unreadable;
  // The file was read and names no session (emptied, cut inside its first record, or never a
  // transcript): the error every parse of it fails with, reported when its session keeps it.
  // Such a file tells nothing new of the session stored for it, and no parse of it can give rows.
  std::unique_ptr<StructuredError> session_missing;
  // Its source is not read this time (its content, or the folder holding it, could not be
  // read, or it names no session): what is stored for it stays.
  bool held = false;
  // Held, it keeps the session stored for its path, which no other held file of that session
  // displaces; a readable file of the session does.
  bool recalled = false;
  // Held, it was catalogued before without being any session's file: it was one of the other
  // files of a session kept, and stays so rather than become a session of its own.
  bool twin = false;
  // An AntiGravity conversation with no transcript (never written, or gone) and none held:
  // only its summary row tells its title and working directory, so what that row no longer
  // tells is not told, as a first scan would find it.
  bool without_transcript = false;
};

// What one product's listing gathers besides its sources: the warnings of the files and folders
// it left out, for the run's receipt, and the paths of those it could not read.
struct Listing {
  const fs::path& root;
  const contracts::SourceLocationId& location_id;
  // Each listed file, and at its index its artifact, its session and the file as the listing's
  // stat saw it (where the session's source is the file listed). Apart, the artifacts and
  // sessions are the catalogue's lists once the duplicates are left out, in the memory they
  // were made in: new lists for them would be memory touched for the first time, which costs
  // more than making them did.
  std::vector<ListedSource> sources;
  std::vector<SourceArtifact> artifacts;
  std::vector<Session> sessions;
  std::vector<std::optional<SourceSnapshot>> snapshots;
  std::vector<StructuredError> warnings;
  std::vector<std::string> unread_paths;

  void reserve(std::size_t more) {
    sources.reserve(sources.size() + more);
    artifacts.reserve(artifacts.size() + more);
    sessions.reserve(sessions.size() + more);
    snapshots.reserve(snapshots.size() + more);
  }
  // A new listed file: its index.
  std::size_t add() {
    sources.emplace_back();
    artifacts.emplace_back();
    sessions.emplace_back();
    snapshots.emplace_back();
    return sources.size() - 1;
  }

  // A warning naming the left-out path below the root (lossy text).
  void warn(std::string_view relative_path, StructuredError warning) {
    warning.severity = contracts::ErrorSeverity::Warning;
    warning.with_detail("relative_path", relative_path);
    warnings.push_back(std::move(warning));
  }
  void skipped(infrastructure::parsing::SkippedSource skipped) {
    const auto below = runtime::path_below_root(root, skipped.path);
    // A name that is not UTF-8 was never stored, so only the others can stand for stored sources.
    if (below && runtime::is_valid_utf8(*below)) unread_paths.emplace_back(*below);
    warn(below ? runtime::lossy_utf8(*below) : runtime::lossy_path_text(skipped.path),
         std::move(skipped.reason));
  }
  infrastructure::parsing::SkippedSourceVisitor visitor() {
    return [this](infrastructure::parsing::SkippedSource left_out) { skipped(std::move(left_out)); };
  }
};

// The Codex root's rollouts: the worker lists them itself and previews each.
Result<void> list_codex(const ParsingLimits& limits, TimestampMillis observed_at, Listing& listing,
                        CatalogMemoView<runtime::codex::CodexSessionPreview>* memo) {
  auto files = infrastructure::parsing::list_regular_files(listing.root, limits, listing.visitor(),
                                                          memo ? memo->kept_files() : 0);
  // What stops the whole listing is the root's: what goes wrong below it is skipped and named.
  if (!files) return std::unexpected(std::move(files.error().with_detail("relative_path", runtime::kRootRelativePath)));
  listing.reserve(files->size());
  const std::string_view root_text = listing.root.native();
  for (infrastructure::parsing::ListedFile& listed_file : *files) {
    // Each listed path is let go once its source is made, so that the listing's paths and its
    // sources are not all held together.
    const std::string file = std::exchange(listed_file.path, {});
    if (runtime::file_extension(std::string_view(file)) != std::string_view("jsonl")) continue;
    const auto below = runtime::path_below_root(root_text, file);
    if (below && !runtime::is_valid_utf8(*below)) {
      listing.skipped({fs::path(file), infrastructure::parsing::parsing_error(
                                           infrastructure::parsing::ParsingFailure::SourcePathNotUtf8)});
      continue;
    }
    const std::string relative = below ? std::string(*below) : runtime::lossy_utf8(file);
    struct stat metadata {};
    if (listed_file.metadata) {
      metadata = listed_file.metadata->as_stat();
    } else if (::stat(file.c_str(), &metadata) != 0) {
      return std::unexpected(source_error("application.source_metadata_failed",
                                          "A Codex source file could not be inspected: " +
                                              os_error_text(errno))
                                 .with_detail("relative_path", relative));
    }
    // A rollout whose preview cannot be read is still catalogued; its error goes into the run.
    // Made in its place in the listing, which was sized for every file, rather than moved there.
    const std::size_t at = listing.add();
    ListedSource& listed = listing.sources[at];
    runtime::codex::CodexSessionPreview preview;
    const contracts::FileIdentity identity =
        infrastructure::parsing::file_identity(std::string_view(file), metadata);
    auto read = memo ? memo->recall(relative, identity) : std::nullopt;
    std::optional<StructuredError> failed;
    if (!read) {
      if (auto fresh = runtime::codex::read_rollout_preview(fs::path(file), limits)) {
        if (memo) memo->remember(relative, identity, *fresh);
        read = std::move(*fresh);
      } else {
        failed = std::move(fresh.error());
      }
    }
    if (read) {
      preview = std::move(*read);
      if (auto missing = runtime::codex::session_missing_error(preview)) {
        listed.session_missing = boxed(std::move(missing->with_detail("relative_path", relative)));
        listed.held = true;
      }
    } else {
      listed.unreadable = boxed(std::move(failed->with_detail("relative_path", relative)));
      listed.held = true;
    }

    Session& session = listing.sessions[at];
    if (preview.native_session_id) {
      session.session_id = runtime::scoped_session_id("codex_cli", "product_native_id",
                                                      {*preview.native_session_id});
      const std::size_t slash = file.rfind('/');
      const std::string_view name = std::string_view(file).substr(slash == std::string::npos ? 0 : slash + 1);
      listed.named_after_session = name.find(*preview.native_session_id) != std::string_view::npos;
      listed.id_read = true;
    } else {
      session.session_id = runtime::scoped_session_id(
          "codex_cli", "location_native_id", {source_location_id(LocalSource::Codex), relative});
    }
    session.source_product = product(LocalSource::Codex);
    session.source_native_id = relative;
    session.title = std::move(preview.title);
    session.working_directory = std::move(preview.working_directory);
    session.created_at = preview.created_at;
    session.updated_at = millis_of(metadata.st_mtim);
    listing.artifacts[at] = catalog_artifact(LocalSource::Codex, listing.location_id, relative,
                                             static_cast<std::uint64_t>(metadata.st_size), observed_at);
    listing.snapshots[at] = source_snapshot_of(metadata);
  }
  return {};
}

// The file name of a relative path without its last extension.
std::string_view file_stem(std::string_view relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    name = name.substr(0, dot);
  }
  return name;
}

Result<void> list_claude_code(const ParsingLimits& limits, TimestampMillis observed_at,
                              Listing& listing,
                              CatalogMemoView<runtime::claude_code::ClaudeCodeSessionPreview>* memo) {
  // Each entry becomes its listed source as it is made.
  auto take = [&](runtime::claude_code::ClaudeCodeCatalogEntry&& entry) {
    const std::size_t at = listing.add();
    ListedSource& listed = listing.sources[at];
    listed.named_after_session = file_stem(entry.relative_path) == entry.native_session_id;
    listed.id_read = entry.native_session_id_read;
    listed.held = entry.preview_error.has_value() || entry.session_missing.has_value();
    listed.unreadable = boxed(std::move(entry.preview_error));
    listed.session_missing = boxed(std::move(entry.session_missing));
    listing.artifacts[at] =
        catalog_artifact(LocalSource::ClaudeCode, listing.location_id, entry.relative_path,
                         entry.byte_length, observed_at);
    listing.snapshots[at] = SourceSnapshot{entry.byte_length, entry.updated_at, entry.identity};
    Session& session = listing.sessions[at];
    session.session_id = runtime::scoped_session_id("claude_code_jsonl", "product_native_id",
                                                    {entry.native_session_id});
    session.source_product = product(LocalSource::ClaudeCode);
    session.source_native_id = std::move(entry.relative_path);
    session.title = std::move(entry.title);
    session.working_directory = std::move(entry.working_directory);
    session.created_at = entry.created_at;
    session.updated_at = entry.updated_at;
  };
  const runtime::claude_code::CatalogEntrySink sink{
      [&listing](std::size_t count) { listing.reserve(count); }, take};
  return runtime::claude_code::discover_catalog_entries(listing.root, limits, listing.visitor(), memo, sink);
}

Result<void> list_antigravity(const ParsingLimits& limits, TimestampMillis observed_at,
                              Listing& listing,
                              CatalogMemoView<runtime::antigravity::AntigravitySessionPreview>* memo) {
  auto entries = runtime::antigravity::discover_catalog(listing.root, limits, listing.visitor(), memo);
  if (!entries) return std::unexpected(std::move(entries.error()));
  listing.reserve(entries->size());
  for (auto& entry : *entries) {
    const std::size_t at = listing.add();
    ListedSource& listed = listing.sources[at];
    listed.named_after_session = true;  // a conversation's file is always `<id>.db`
    listed.id_read = true;              // and its id is the conversation's own
    listed.held = entry.preview_error.has_value() || entry.session_missing.has_value() ||
                  std::ranges::find(listing.unread_paths,
                                    std::string(runtime::antigravity::kBrainFolder) + "/" +
                                        entry.conversation_id) != listing.unread_paths.end();
    listed.without_transcript = !entry.transcript_found && !listed.held;
    listed.unreadable = boxed(std::move(entry.preview_error));
    listed.session_missing = boxed(std::move(entry.session_missing));
    listing.artifacts[at] =
        catalog_artifact(LocalSource::Antigravity, listing.location_id, entry.relative_path,
                         entry.byte_length, observed_at);
    Session& session = listing.sessions[at];
    session.session_id = runtime::scoped_session_id("antigravity_cli", "product_native_id",
                                                    {entry.conversation_id});
    session.source_product = product(LocalSource::Antigravity);
    session.source_native_id = std::move(entry.conversation_id);
    session.title = std::move(entry.title);
    session.working_directory = std::move(entry.working_directory);
    session.updated_at = entry.updated_at;
  }
  return {};
}

// Whether `candidate` is the better file of one session than `kept`: a file that can be read
// first (it names the session inside, so it is surely that session's and its words can be
// indexed, while a held file can tell nothing new), then, among held files, the one that keeps
// the session stored for it (the session stays whole until a file of it can be read), then a
// file that names the session inside (one that only bears its name may be another project's
// file that names no session at all), then the file named after the session, then the later
// modification time; equal or absent times keep the first listed.
bool preferred_over(const ListedSource& candidate, const std::optional<TimestampMillis>& candidate_time,
                    const ListedSource& kept, const std::optional<TimestampMillis>& kept_time) {
  if (candidate.held != kept.held) return !candidate.held;
  if (candidate.recalled != kept.recalled) return candidate.recalled;
  if (candidate.id_read != kept.id_read) return candidate.id_read;
  if (candidate.named_after_session != kept.named_after_session) return candidate.named_after_session;
  return candidate_time && (!kept_time || *candidate_time > *kept_time);
}

// The catalogue's artifacts and sessions from what was listed. An id that repeats never fails the
// catalogue: the first artifact of an id is kept, and of the files of one session the preferred
// one. Every file left out is counted as a duplicate, which is no fault: a resumed conversation
// and a subagent's transcript share their session's id in every real history. Every file whose
// content could not be read is named in an error, whichever file its session kept; a file that
// names no session only when its session keeps it (beside another file of its session it is
// one more file that shares the session, as it was when first listed).
// The items first at `order`'s indexes, in that order, moved to the front of each of `lists` (one
// index space) by swaps, the others dropped. The indexes are distinct.
template <typename... Items>
void gather_in_place(std::span<const std::size_t> order, std::vector<Items>&... lists) {
  const std::size_t size = std::get<0>(std::forward_as_tuple(lists...)).size();
  // where[i]: the slot the item first at i is in now; first_at[s]: where the item in slot s was first.
  std::vector<std::size_t> where(size);
  std::vector<std::size_t> first_at(size);
  for (std::size_t index = 0; index < size; ++index) where[index] = first_at[index] = index;
  for (std::size_t slot = 0; slot < order.size(); ++slot) {
    const std::size_t from = where[order[slot]];
    if (from == slot) continue;
    (std::swap(lists[slot], lists[from]), ...);
    const std::size_t displaced = first_at[slot];
    where[displaced] = from;
    first_at[from] = displaced;
    where[order[slot]] = slot;
    first_at[slot] = order[slot];
  }
  (lists.erase(lists.begin() + static_cast<std::ptrdiff_t>(order.size()), lists.end()), ...);
}

void assemble_catalog(Listing& listing, SourceCatalog& catalog) {
  const std::vector<ListedSource>& listed = listing.sources;
  std::vector<SourceArtifact>& artifacts = listing.artifacts;
  std::vector<Session>& listed_sessions = listing.sessions;
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<bool> catalogued(listed.size(), false);
  // Beside the first file listed of each session id, the file of the session chosen so far.
  std::vector<std::size_t> chosen(listed.size(), kNone);
  std::size_t sessions = 0;
  {
    // Nothing moves in the listing while these look into it.
    const contracts::TextIndex artifact_ids(listed.size(), [&artifacts](std::size_t index) {
      return std::string_view(artifacts[index].source_artifact_id.as_str());
    });
    const contracts::TextIndex session_ids(listed.size(), [&listed_sessions](std::size_t index) {
      return std::string_view(listed_sessions[index].session_id.as_str());
    });
    for (std::size_t index = 0; index < listed.size(); ++index) {
      const ListedSource& source = listed[index];
      if (artifact_ids.first(artifacts[index].source_artifact_id.as_str()) != index) {
        contracts::add_saturating(catalog.duplicates, 1);
        continue;
      }
      catalogued[index] = true;
      if (source.twin) {
        contracts::add_saturating(catalog.duplicates, 1);
        continue;
      }
      std::size_t& kept = chosen[*session_ids.first(listed_sessions[index].session_id.as_str())];
      if (kept == kNone) {
        kept = index;
        ++sessions;
        continue;
      }
      contracts::add_saturating(catalog.duplicates, 1);
      if (preferred_over(source, listed_sessions[index].updated_at, listed[kept],
                         listed_sessions[kept].updated_at)) {
        kept = index;
      }
    }
  }
  // The catalogued artifacts keep their listing order, moved down over those left out.
  std::size_t artifact_count = 0;
  for (std::size_t index = 0; index < listed.size(); ++index) {
    if (!catalogued[index]) continue;
    if (artifact_count != index) artifacts[artifact_count] = std::move(artifacts[index]);
    ++artifact_count;
  }
  artifacts.erase(artifacts.begin() + static_cast<std::ptrdiff_t>(artifact_count), artifacts.end());
  catalog.artifacts = std::move(artifacts);
  // The catalogue's sessions are in ascending session id order.
  std::vector<std::size_t> kept_indexes;
  kept_indexes.reserve(sessions);
  for (const std::size_t index : chosen) {
    if (index != kNone) kept_indexes.push_back(index);
  }
  chosen = std::vector<std::size_t>();
  std::ranges::sort(kept_indexes, [&listed_sessions](std::size_t a, std::size_t b) {
    return listed_sessions[a].session_id < listed_sessions[b].session_id;
  });
  std::vector<bool> kept(listed.size(), false);
  for (const std::size_t index : kept_indexes) kept[index] = true;
  for (std::size_t index = 0; index < listed.size(); ++index) {
    if (!catalogued[index]) continue;
    if (listed[index].unreadable) {
      catalog.unreadable_files.push_back(std::move(*listed[index].unreadable));
      if (kept[index]) contracts::add_saturating(catalog.failed_sessions, 1);
    } else if (listed[index].session_missing && kept[index]) {
      catalog.unreadable_files.push_back(std::move(*listed[index].session_missing));
      contracts::add_saturating(catalog.failed_sessions, 1);
    }
  }
  for (const std::size_t index : kept_indexes) {
    if (listed[index].held) catalog.held_sessions.insert(listed_sessions[index].session_id);
  }
  gather_in_place(kept_indexes, listed_sessions, listing.snapshots);
  catalog.sessions = std::move(listed_sessions);
  catalog.listed_snapshots = std::move(listing.snapshots);
}

// Whether a listed file asks for what is stored under its location: a held file (its session,
// or whether it was catalogued before), or a readable one that no longer tells all it told.
bool needs_stored(const ListedSource& listed, const Session& session, LocalSource source) {
  if (!session.source_native_id || listed.without_transcript) return false;
  if (listed.held && source != LocalSource::Antigravity) return true;
  return listed.id_read && (!session.title || !session.working_directory ||
                            (!session.created_at && source != LocalSource::Antigravity));
}

// A file whose content could not be read, or that names no session, tells nothing new of its
// session, so it stays the session stored for it. A Claude Code transcript or Codex rollout is
// found by its path below the root and keeps that session whole: its id (the file's name or
// place would give another, moving the session and its rows away), title, working directory and
// times. One that no session is stored for but that was catalogued before was another file of a
// kept session, and stays one. An AntiGravity conversation keeps its id anyway and takes from
// the stored session what only its transcript tells (title, working directory) where the summary
// database has nothing, as long as a transcript is there: without one, no source holds what the
// stored session tells. Only a file that is gone, or whose readable content names another
// session, moves the session, or another file that can be read and names it (the catalogue then
// prefers that one, whose words can be indexed and which opens). A readable file that still names the session stored for it but no
// longer tells its title, working directory or start (a rollout cut after its metadata record, a
// transcript cut to a record without a time) has lost what told them, so it too keeps the stored
// ones (an AntiGravity conversation's start is never catalogued).
// What is stored under the location is read once and joined in memory, so the recall costs one
// read of the store however many files are held.
Result<void> recall_stored_sessions(repository::SessionRepository& stored, LocalSource source,
                                    Listing& listing) {
  bool needed = false;
  for (std::size_t index = 0; index < listing.sources.size() && !needed; ++index) {
    needed = needs_stored(listing.sources[index], listing.sessions[index], source);
  }
  if (!needed) return {};
  auto location = stored.get_stored_location(contracts::SourceLocationId(source_location_id(source)));
  if (!location) return std::unexpected(std::move(location.error()));
  // By source key the first in session id order, as one lookup by key would answer.
  std::unordered_map<std::string_view, const Session*> by_source_key;
  std::unordered_map<std::string_view, const Session*> by_id;
  for (const Session& kept : location->sessions) {
    by_id.emplace(kept.session_id.as_str(), &kept);
    if (kept.source_native_id) by_source_key.emplace(*kept.source_native_id, &kept);
  }
  std::unordered_set<std::string_view> artifacts;
  for (const contracts::SourceArtifactId& id : location->artifact_ids) artifacts.insert(id.as_str());

  for (std::size_t index = 0; index < listing.sources.size(); ++index) {
    ListedSource& listed = listing.sources[index];
    Session& session = listing.sessions[index];
    if (!needs_stored(listed, session, source)) continue;
    if (!listed.held || source == LocalSource::Antigravity) {
      const auto found = by_id.find(session.session_id.as_str());
      if (found == by_id.end() || found->second->source_native_id != session.source_native_id) continue;
      const Session& kept = *found->second;
      if (!session.title) session.title = kept.title;
      if (!session.working_directory) session.working_directory = kept.working_directory;
      if (!session.created_at && source != LocalSource::Antigravity) session.created_at = kept.created_at;
      continue;
    }
    const auto found = by_source_key.find(*session.source_native_id);
    if (found == by_source_key.end()) {
      listed.twin = artifacts.contains(listing.artifacts[index].source_artifact_id.as_str());
      continue;
    }
    const Session& kept = *found->second;
    session.session_id = kept.session_id;
    session.title = kept.title;
    session.working_directory = kept.working_directory;
    session.created_at = kept.created_at;
    session.updated_at = kept.updated_at;
    listed.id_read = true;
    listed.recalled = true;
  }
  return {};
}

}  // namespace

LocalSourceRoots LocalSourceRoots::under_home(const fs::path& home,
                                              std::optional<std::string_view> claude_config_dir) {
  LocalSourceRoots roots;
  roots.codex_root = home / ".codex" / "sessions";
  roots.antigravity_root = home / ".gemini" / "antigravity-cli";
  roots.claude_code_root = (claude_config_dir && !claude_config_dir->empty())
                               ? fs::path(*claude_config_dir) / "projects"
                               : home / ".claude" / "projects";
  return roots;
}

ParsingLimits scan_parsing_limits() { return ParsingLimits{}; }

std::size_t default_parse_workers() {
  constexpr std::size_t kMostWorkers = 8;
  const std::size_t cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : std::min(cores - 1, kMostWorkers);
}

contracts::SourceProduct product(LocalSource source) {
  switch (source) {
    case LocalSource::Antigravity:
      return contracts::SourceProduct::antigravity();
    case LocalSource::ClaudeCode:
      return contracts::SourceProduct::claude_code();
    case LocalSource::Codex:
      break;
  }
  return contracts::SourceProduct::codex();
}

const fs::path& root_of(const LocalSourceRoots& roots, LocalSource source) {
  switch (source) {
    case LocalSource::Antigravity:
      return roots.antigravity_root;
    case LocalSource::ClaudeCode:
      return roots.claude_code_root;
    case LocalSource::Codex:
      break;
  }
  return roots.codex_root;
}

SourceCatalog empty_catalog(LocalSource source) {
  SourceCatalog catalog;
  catalog.location.source_location_id = contracts::SourceLocationId(source_location_id(source));
  catalog.location.source_product = product(source);
  catalog.location.kind = repository::SourceLocationKind::InstalledApplication;
  catalog.location.display_name = catalog.location.source_product.display_name + " 本地 Sessions";
  catalog.source = source;
  return catalog;
}

StructuredError source_error(std::string_view code, std::string_view message) {
  return StructuredError(code, "application", contracts::ErrorCategory::Io, message, false);
}

std::vector<ProcessingReference> processing_inputs(std::span<const LocalSource> products) {
  std::vector<ProcessingReference> inputs;
  inputs.reserve(products.size());
  for (LocalSource source : products) {
    inputs.push_back(ProcessingReference{"source_product", product(source).product_id});
  }
  return inputs;
}

Result<SourceSnapshot> source_snapshot(const fs::path& path) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) return std::unexpected(search_metadata_error(errno));
  return source_snapshot_of(metadata);
}

SourceSnapshot source_snapshot_of(const struct stat& metadata) {
  return SourceSnapshot{static_cast<std::uint64_t>(metadata.st_size), millis_of(metadata.st_mtim),
                        infrastructure::parsing::file_identity(metadata)};
}

std::string source_revision(const Session& catalogued, const SourceSnapshot& snapshot,
                            const DetectionCandidate& detection) {
  return std::to_string(catalogued.updated_at.value_or(0)) + ":" +
         std::to_string(snapshot.byte_length) + ":" +
         std::to_string(snapshot.modified_at.value_or(0)) + ":" + detection.adapter_code_version +
         ":" + detection.rule_version + ":" + std::to_string(snapshot.identity.device) + ":" +
         std::to_string(snapshot.identity.inode) + ":" + std::to_string(snapshot.identity.changed_ns);
}

std::string indexed_revision_at(std::string revision, const SourceSnapshot& snapshot, std::int64_t clock_ns) {
  if (settled_at(snapshot.identity, clock_ns)) return revision;
  // Every source revision ends in a number.
  return revision + ":unsettled";
}

Result<SourceCatalog> build_source_catalog(LocalSource source, const LocalSourceRoots& roots,
                                           const ParsingLimits& limits, bool tolerate_missing_roots,
                                           repository::SessionRepository* stored,
                                           std::optional<std::int64_t> listing_clock) {
  const fs::path& root = root_of(roots, source);
  struct stat metadata {};
  // lstat: a root that is a symbolic link exists here; the listing then refuses it.
  if (::lstat(root.c_str(), &metadata) != 0) {
    const int error_number = errno;
    if (error_number == ENOENT && tolerate_missing_roots) return empty_catalog(source);
    return std::unexpected(source_error("application.source_open_failed",
                                        product(source).display_name +
                                            " source could not be opened: " +
                                            os_error_text(error_number))
                               .with_detail("relative_path", runtime::kRootRelativePath));
  }
  SourceCatalog catalog = empty_catalog(source);
  const std::int64_t listing_started_ns = listing_clock ? *listing_clock : file_clock_now_ns();
  catalog.listing_started_ns = listing_started_ns;
  const TimestampMillis observed_at = contracts::now_millis();
  // The kept previews cost only speed: when they cannot be read, every file is read.
  std::vector<repository::CatalogPreview> kept;
  std::string reader_version;
  if (stored != nullptr) {
    auto detection = detection_for(source);
    auto previews = detection ? stored->get_catalog_previews(catalog.location.source_location_id)
                              : Result<std::vector<repository::CatalogPreview>>();
    if (detection && previews) {
      kept = std::move(*previews);
      reader_version = preview_reader_version(*detection, limits);
      catalog.previews_recalled = true;
    }
  }
  CatalogMemo memo(std::move(kept), std::move(reader_version), listing_started_ns);
  Listing listing{root, catalog.location.source_location_id, {}, {}, {}, {}, {}, {}};
  Result<void> listed;
  switch (source) {
    case LocalSource::ClaudeCode: {
      CatalogMemoView<runtime::claude_code::ClaudeCodeSessionPreview> view(memo);
      listed = list_claude_code(limits, observed_at, listing, catalog.previews_recalled ? &view : nullptr);
      break;
    }
    case LocalSource::Codex: {
      CatalogMemoView<runtime::codex::CodexSessionPreview> view(memo);
      listed = list_codex(limits, observed_at, listing, catalog.previews_recalled ? &view : nullptr);
      break;
    }
    case LocalSource::Antigravity: {
      CatalogMemoView<runtime::antigravity::AntigravitySessionPreview> view(memo);
      listed = list_antigravity(limits, observed_at, listing, catalog.previews_recalled ? &view : nullptr);
      break;
    }
  }
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (catalog.previews_recalled) {
    catalog.changed_previews = std::move(memo.changed);
    catalog.forgotten_previews = memo.release_forgotten();
  }
  if (stored != nullptr) {
    if (auto recalled = recall_stored_sessions(*stored, source, listing); !recalled) {
      return std::unexpected(std::move(recalled.error()));
    }
  }
  catalog.warnings = std::move(listing.warnings);
  catalog.unread_paths = std::move(listing.unread_paths);
  assemble_catalog(listing, catalog);
  return catalog;
}

Result<void> scan_sources(const TaskContext& task, repository::SessionRepository& sessions,
                          repository::SearchRepository& search, const LocalSourceRoots& roots,
                          std::span<const LocalSource> products, bool tolerate_missing_roots,
                          const ScanHooks& hooks) {
  const ParsingLimits limits = scan_parsing_limits();

  // Catalogue pass: every product is listed before anything is written. A product whose listing
  // fails keeps its stored catalogue and index as they were and its error goes into the run;
  // the other products go on. Only when no product could be listed does the scan fail.
  std::vector<SourceCatalog> catalogs;
  catalogs.reserve(products.size());
  std::vector<StructuredError> catalog_errors;
  std::uint64_t total = 0;
  for (LocalSource source : products) {
    auto catalog = build_source_catalog(source, roots, limits, tolerate_missing_roots, &sessions,
                                        hooks.file_clock ? std::optional(hooks.file_clock()) : std::nullopt);
    if (!catalog) {
      // The store failing while the catalogue recalls what it holds is no product's fault: it ends
      // the scan, as it would when the catalogues are written.
      if (catalog.error().component == "storage") return std::unexpected(std::move(catalog.error()));
      // Named by its product whatever the scan, so that the error of the agent's folder as a
      // whole ("relative_path" ".") can show that folder.
      catalog_errors.push_back(std::move(catalog.error().with_detail("product_id", product(source).product_id)));
      continue;
    }
    total = contracts::saturating_add(total, catalog->sessions.size());
    catalogs.push_back(std::move(*catalog));
  }
  if (catalogs.empty() && !catalog_errors.empty()) {
    return std::unexpected(std::move(catalog_errors.front()));
  }

  // The receipt is labelled by what was asked for, whichever products could be listed.
  const LocalSource first = products.empty() ? LocalSource::Codex : products.front();
  auto receipt_detection = detection_for(first);
  if (!receipt_detection) return std::unexpected(std::move(receipt_detection.error()));
  AdapterProcessingReceipt receipt =
      products.size() == 1
          ? AdapterProcessingReceipt(product(first).product_id, source_location_id(first),
                                     *receipt_detection)
          : AdapterProcessingReceipt("multiple", "all_local_sources", *receipt_detection);
  if (products.size() != 1) {
    receipt.adapter_id = "local_source_catalog";
    receipt.rule_id = "multiple";
    receipt.rule_version = "1";
  }
  for (StructuredError& error : catalog_errors) receipt.errors.push_back(std::move(error));
  // Every catalogued session is accepted but those whose file failed, here or when it is parsed
  // (the indexing pass takes those off): a failed file is never counted as accepted as well.
  receipt.discovered_files = total;
  receipt.succeeded = total;
  for (const SourceCatalog& catalog : catalogs) {
    receipt.succeeded -= std::min(receipt.succeeded, catalog.failed_sessions);
  }
  // What the listings left out or could not read comes first, so the run shows it from its first
  // progress on.
  for (SourceCatalog& catalog : catalogs) {
    contracts::add_saturating(receipt.duplicates, catalog.duplicates);
    for (StructuredError& warning : catalog.warnings) receipt.errors.push_back(std::move(warning));
    catalog.warnings.clear();
    contracts::add_saturating(receipt.failed, catalog.unreadable_files.size());
    for (StructuredError& error : catalog.unreadable_files) receipt.errors.push_back(std::move(error));
    catalog.unreadable_files.clear();
  }

  for (SourceCatalog& catalog : catalogs) {
    auto written = sessions.replace_source_catalog(catalog.location, catalog.artifacts,
                                                   catalog.sessions, catalog.unread_paths);
    if (!written) return std::unexpected(std::move(written.error()));
    // Previews not kept cost the next listing one more read of their files, nothing else; a
    // store that cannot write fails the indexing that follows anyway.
    if (catalog.previews_recalled) {
      (void)sessions.save_catalog_previews(catalog.location.source_location_id,
                                           catalog.changed_previews, catalog.forgotten_previews);
    }
    catalog.changed_previews.clear();
    catalog.forgotten_previews.clear();
  }

  return run_indexing_pass(task, search, roots, catalogs, total, receipt, limits, hooks);
}

TaskBody scan_task_body(std::shared_ptr<repository::SessionRepository> sessions,
                        std::shared_ptr<repository::SearchRepository> search, LocalSourceRoots roots,
                        std::vector<LocalSource> products, bool tolerate_missing_roots,
                        ScanHooks hooks) {
  return [sessions = std::move(sessions), search = std::move(search), roots = std::move(roots),
          products = std::move(products), tolerate_missing_roots,
          hooks = std::move(hooks)](TaskContext& context) -> Result<void> {
    return scan_sources(context, *sessions, *search, roots, products, tolerate_missing_roots, hooks);
  };
}

Result<contracts::ProcessingRun> spawn_source_scan(
    TaskManager& manager, std::string thread_name,
    std::shared_ptr<repository::SessionRepository> sessions,
    std::shared_ptr<repository::SearchRepository> search, LocalSourceRoots roots,
    std::vector<LocalSource> products, bool tolerate_missing_roots, ScanHooks hooks) {
  std::vector<ProcessingReference> inputs = processing_inputs(products);
  return manager.spawn_with_inputs(
      contracts::ProcessingRunKind::ScanSource, std::move(thread_name), std::move(inputs),
      scan_task_body(std::move(sessions), std::move(search), std::move(roots), std::move(products),
                     tolerate_missing_roots, std::move(hooks)));
}

}  // namespace vellumry::application
