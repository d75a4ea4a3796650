#include "application/scanning/source_scanning.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "application/scanning/source_parsing.hpp"
#include "application/search/search_segment.hpp"
#include "infrastructure/adapter_runtime/antigravity/catalog.hpp"
#include "infrastructure/adapter_runtime/claude_code/catalog.hpp"
#include "infrastructure/adapter_runtime/codex/preview.hpp"
#include "infrastructure/adapter_runtime/identity.hpp"
#include "infrastructure/adapter_runtime/text.hpp"
#include "infrastructure/parsing/file.hpp"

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

constexpr std::string_view kCursorCheckpointKey = "search_index_cursor";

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

SourceArtifact catalog_artifact(LocalSource source, std::string relative_path,
                                std::uint64_t byte_length, TimestampMillis observed_at) {
  const std::string_view location = source_location_id(source);
  SourceArtifact artifact;
  artifact.source_artifact_id =
      runtime::catalog_artifact_id(adapter_id(source), location, relative_path);
  artifact.source_location_id = contracts::SourceLocationId(location);
  artifact.relative_path = std::move(relative_path);
  artifact.byte_length = byte_length;
  artifact.observed_at = observed_at;
  return artifact;
}

// The Codex root's rollouts: the worker lists them itself and previews each.
Result<void> list_codex(const fs::path& root, const ParsingLimits& limits,
                        TimestampMillis observed_at, std::vector<SourceArtifact>& artifacts,
                        std::vector<Session>& sessions) {
  auto files = infrastructure::parsing::discover_regular_files(root, limits);
  if (!files) return std::unexpected(std::move(files.error()));
  const std::string root_text = root.native();
  for (const fs::path& file : *files) {
    if (file.extension().native() != ".jsonl") continue;
    const std::string& native = file.native();
    std::string relative;
    if (native.size() > root_text.size() && native.starts_with(root_text) &&
        (root_text.ends_with('/') || native[root_text.size()] == '/')) {
      relative = runtime::lossy_utf8(std::string_view(native).substr(
          root_text.size() + (root_text.ends_with('/') ? 0 : 1)));
    } else {
      relative = runtime::lossy_utf8(native);
    }
    struct stat metadata {};
    if (::stat(file.c_str(), &metadata) != 0) {
      return std::unexpected(source_error(
          "application.source_metadata_failed",
          "A Codex source file could not be inspected: " + os_error_text(errno)));
    }
    // A preview that cannot be read is no error: the rollout is still catalogued.
    runtime::codex::CodexSessionPreview preview;
    if (auto read = runtime::codex::read_rollout_preview(file, limits)) preview = std::move(*read);

    Session session;
    if (preview.native_session_id) {
      session.session_id = runtime::scoped_session_id("codex_cli", "product_native_id",
                                                      {*preview.native_session_id});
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
    artifacts.push_back(catalog_artifact(LocalSource::Codex, relative,
                                         static_cast<std::uint64_t>(metadata.st_size), observed_at));
    sessions.push_back(std::move(session));
  }
  return {};
}

Result<void> list_claude_code(const fs::path& root, const ParsingLimits& limits,
                              TimestampMillis observed_at, std::vector<SourceArtifact>& artifacts,
                              std::vector<Session>& sessions) {
  auto entries = runtime::claude_code::discover_catalog(root, limits);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (auto& entry : *entries) {
    artifacts.push_back(
        catalog_artifact(LocalSource::ClaudeCode, entry.relative_path, entry.byte_length, observed_at));
    Session session;
    session.session_id = runtime::scoped_session_id("claude_code_jsonl", "product_native_id",
                                                    {entry.native_session_id});
    session.source_product = product(LocalSource::ClaudeCode);
    session.source_native_id = std::move(entry.relative_path);
    session.title = std::move(entry.title);
    session.working_directory = std::move(entry.working_directory);
    session.created_at = entry.created_at;
    session.updated_at = entry.updated_at;
    sessions.push_back(std::move(session));
  }
  return {};
}

Result<void> list_antigravity(const fs::path& root, const ParsingLimits& limits,
                              TimestampMillis observed_at, std::vector<SourceArtifact>& artifacts,
                              std::vector<Session>& sessions) {
  auto entries = runtime::antigravity::discover_catalog(root, limits);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (auto& entry : *entries) {
    artifacts.push_back(
        catalog_artifact(LocalSource::Antigravity, entry.relative_path, entry.byte_length, observed_at));
    Session session;
    session.session_id = runtime::scoped_session_id("antigravity_cli", "product_native_id",
                                                    {entry.conversation_id});
    session.source_product = product(LocalSource::Antigravity);
    session.source_native_id = std::move(entry.conversation_id);
    session.title = std::move(entry.title);
    session.working_directory = std::move(entry.working_directory);
    session.updated_at = entry.updated_at;
    sessions.push_back(std::move(session));
  }
  return {};
}

// One session per id, in ascending id order. Of two sessions with one id the later `updated_at`
// wins; equal or absent times keep the first listed.
std::vector<Session> deduplicate(std::vector<Session> listed) {
  std::map<SessionId, Session> by_id;
  for (Session& session : listed) {
    auto found = by_id.find(session.session_id);
    if (found == by_id.end()) {
      SessionId id = session.session_id;
      by_id.emplace(std::move(id), std::move(session));
      continue;
    }
    const auto& kept = found->second.updated_at;
    if (session.updated_at && (!kept || *session.updated_at > *kept)) {
      found->second = std::move(session);
    }
  }
  std::vector<Session> sessions;
  sessions.reserve(by_id.size());
  for (auto& [id, session] : by_id) sessions.push_back(std::move(session));
  return sessions;
}

bool names_regular_file(const fs::path& path) {
  struct stat metadata {};
  return ::stat(path.c_str(), &metadata) == 0 && S_ISREG(metadata.st_mode);
}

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

// Everything the indexing pass does for one session. Errors returned end the scan; the
// session's own troubles go into the receipt.
class SessionIndexer {
 public:
  SessionIndexer(repository::SearchRepository& search, const LocalSourceRoots& roots,
                 const ParsingLimits& limits, const ScanHooks& hooks,
                 AdapterProcessingReceipt& receipt)
      : search_(search), roots_(roots), limits_(limits), hooks_(hooks), receipt_(receipt) {}

  Result<void> index(LocalSource source, const DetectionCandidate& detection,
                     const Session& session) {
    if (!session.source_native_id) return remove(session.session_id);
    fs::path path;
    if (source == LocalSource::Antigravity) {
      auto transcript =
          runtime::antigravity::transcript_path(roots_.antigravity_root, *session.source_native_id);
      if (!transcript) return std::unexpected(std::move(transcript.error()));
      path = std::move(*transcript);
    } else {
      path = root_of(roots_, source) / *session.source_native_id;
    }
    if (!names_regular_file(path)) return remove(session.session_id);

    auto first = source_snapshot(path);
    if (!first) return remove_with(session.session_id, std::move(first.error()), false);
    std::string revision = source_revision(session, *first, detection);
    auto stored = search_.indexed_revision(session.session_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (stored->has_value() && **stored == revision) return {};

    auto parsed = parse_source_file(source, path, contracts::now_millis(), detection, limits_);
    if (!parsed) return remove_with(session.session_id, std::move(parsed.error()), true);
    if (!parsed->observation) {
      if (parsed->first_receipt_error) {
        return remove_with(session.session_id, std::move(*parsed->first_receipt_error), true);
      }
      return {};  // nothing parsed and nothing wrong: the earlier rows stay
    }
    if (hooks_.after_parse) hooks_.after_parse(session, path);

    auto second = source_snapshot(path);
    if (!second) return remove_with(session.session_id, std::move(second.error()), false);
    // The file moved under the parse: what was read may mix two versions, so nothing of it is
    // kept and the next scan reads it again.
    if (*second != *first) return remove_with(session.session_id, source_changed_warning(), false);

    const std::vector<search::SearchSegment> segments =
        search::searchable_segments(parsed->observation->messages);
    return search_.replace_session_segments(session, revision, segments);
  }

 private:
  Result<void> remove(const SessionId& id) { return search_.remove_session_segments(id); }

  Result<void> remove_with(const SessionId& id, StructuredError error, bool failed_parse) {
    if (auto removed = remove(id); !removed) return removed;
    if (failed_parse) contracts::add_saturating(receipt_.failed, 1);
    receipt_.errors.push_back(std::move(error));
    return {};
  }

  repository::SearchRepository& search_;
  const LocalSourceRoots& roots_;
  const ParsingLimits& limits_;
  const ScanHooks& hooks_;
  AdapterProcessingReceipt& receipt_;
};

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
  if (::stat(path.c_str(), &metadata) != 0) {
    return std::unexpected(source_error("application.search_source_metadata_failed",
                                        "A search source file could not be inspected: " +
                                            os_error_text(errno)));
  }
  return SourceSnapshot{static_cast<std::uint64_t>(metadata.st_size), millis_of(metadata.st_mtim)};
}

std::string source_revision(const Session& catalogued, const SourceSnapshot& snapshot,
                            const DetectionCandidate& detection) {
  return std::to_string(catalogued.updated_at.value_or(0)) + ":" +
         std::to_string(snapshot.byte_length) + ":" +
         std::to_string(snapshot.modified_at.value_or(0)) + ":" + detection.adapter_code_version +
         ":" + detection.rule_version;
}

Result<SourceCatalog> build_source_catalog(LocalSource source, const LocalSourceRoots& roots,
                                           const ParsingLimits& limits,
                                           bool tolerate_missing_roots) {
  const fs::path& root = root_of(roots, source);
  struct stat metadata {};
  // lstat: a root that is a symbolic link exists here; the listing then refuses it.
  if (::lstat(root.c_str(), &metadata) != 0) {
    const int error_number = errno;
    if (error_number == ENOENT && tolerate_missing_roots) return empty_catalog(source);
    return std::unexpected(source_error("application.source_open_failed",
                                        product(source).display_name +
                                            " source could not be opened: " +
                                            os_error_text(error_number)));
  }
  SourceCatalog catalog = empty_catalog(source);
  const TimestampMillis observed_at = contracts::now_millis();
  std::vector<Session> listed;
  Result<void> listing;
  switch (source) {
    case LocalSource::ClaudeCode:
      listing = list_claude_code(root, limits, observed_at, catalog.artifacts, listed);
      break;
    case LocalSource::Codex:
      listing = list_codex(root, limits, observed_at, catalog.artifacts, listed);
      break;
    case LocalSource::Antigravity:
      listing = list_antigravity(root, limits, observed_at, catalog.artifacts, listed);
      break;
  }
  if (!listing) return std::unexpected(std::move(listing.error()));
  catalog.sessions = deduplicate(std::move(listed));
  return catalog;
}

Result<void> scan_sources(const TaskContext& task, repository::SessionRepository& sessions,
                          repository::SearchRepository& search, const LocalSourceRoots& roots,
                          std::span<const LocalSource> products, bool tolerate_missing_roots,
                          const ScanHooks& hooks) {
  const ParsingLimits limits = scan_parsing_limits();

  // Catalogue pass: every product is listed before anything is written, so a failing product
  // leaves the store as it was.
  std::vector<SourceCatalog> catalogs;
  catalogs.reserve(products.size());
  std::uint64_t total = 0;
  for (LocalSource source : products) {
    auto catalog = build_source_catalog(source, roots, limits, tolerate_missing_roots);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    total = contracts::saturating_add(total, catalog->sessions.size());
    catalogs.push_back(std::move(*catalog));
  }

  auto receipt_detection = detection_for(catalogs.empty() ? LocalSource::Codex : catalogs[0].source);
  if (!receipt_detection) return std::unexpected(std::move(receipt_detection.error()));
  AdapterProcessingReceipt receipt =
      catalogs.size() == 1
          ? AdapterProcessingReceipt(product(catalogs[0].source).product_id,
                                     source_location_id(catalogs[0].source), *receipt_detection)
          : AdapterProcessingReceipt("multiple", "all_local_sources", *receipt_detection);
  if (catalogs.size() != 1) {
    receipt.adapter_id = "local_source_catalog";
    receipt.rule_id = "multiple";
    receipt.rule_version = "1";
  }
  receipt.discovered_files = total;
  receipt.succeeded = total;

  for (const SourceCatalog& catalog : catalogs) {
    auto written = sessions.replace_source_catalog(catalog.location, catalog.artifacts,
                                                   catalog.sessions);
    if (!written) return std::unexpected(std::move(written.error()));
  }

  // Indexing pass.
  SessionIndexer indexer(search, roots, limits, hooks, receipt);
  std::uint64_t completed = 0;
  bool cancelled = false;
  for (const SourceCatalog& catalog : catalogs) {
    auto detection = detection_for(catalog.source);
    if (!detection) return std::unexpected(std::move(detection.error()));
    for (const Session& session : catalog.sessions) {
      if (hooks.before_session) hooks.before_session(session);
      auto go_on = task.checkpoint(kCursorCheckpointKey, completed,
                                   cursor_payload(completed, session.session_id, total));
      if (!go_on) return std::unexpected(std::move(go_on.error()));
      if (!*go_on) {
        cancelled = true;
        break;
      }
      if (auto indexed = indexer.index(catalog.source, *detection, session); !indexed) {
        return indexed;
      }
      completed = contracts::saturating_add(completed, 1);
      if (auto progress = task.record_adapter_progress(receipt, completed, total, false); !progress) {
        return progress;
      }
    }
    if (cancelled) break;
  }
  return task.record_adapter_progress(receipt, total, total, true);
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
