// Source locations, source artifacts and sessions in the index database. A catalogue is replaced
// in one transaction: location upsert, stale sessions and artifacts deleted, the new and changed
// ones written; any failure rolls everything back.
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include "domain/contracts/identity_json.hpp"
#include "domain/contracts/text_index.hpp"
#include "infrastructure/adapter_runtime/identity.hpp"
#include "infrastructure/sqlite/database/operation.hpp"
#include "infrastructure/sqlite/database/schema.hpp"
#include "infrastructure/sqlite/repository/repository.hpp"
#include "infrastructure/sqlite/repository/segment_staging.hpp"

namespace vellumry::infrastructure::sqlite {

using domain::contracts::Session;
using domain::contracts::SessionId;
using domain::contracts::SourceArtifact;
using domain::contracts::SourceArtifactId;
using domain::contracts::SourceLocationId;
using repo::SourceLocation;

namespace {

// A location as it is already stored keeps its row: every scan names every location, and a
// rewritten row costs a whole index page in the log.
constexpr std::string_view kUpsertLocation =
    "INSERT INTO idx.source_locations "
    "(source_location_id, product_id, product_name, kind, display_name, updated_at_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(source_location_id) DO UPDATE SET product_id = excluded.product_id, "
    "product_name = excluded.product_name, kind = excluded.kind, "
    "display_name = excluded.display_name, updated_at_ms = excluded.updated_at_ms "
    "WHERE source_locations.product_id IS NOT excluded.product_id "
    "OR source_locations.product_name IS NOT excluded.product_name "
    "OR source_locations.kind IS NOT excluded.kind "
    "OR source_locations.display_name IS NOT excluded.display_name";

// A catalogue's artifact as the listing saw it: a row whose file is as stored keeps its row
// (and the time it was first observed so), so that a listing of unchanged files writes nothing.
constexpr std::string_view kCatalogArtifact =
    "INSERT INTO idx.source_artifacts (source_artifact_id, source_location_id, relative_path, "
    "content_hash, byte_length, observed_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(source_artifact_id) DO UPDATE SET source_location_id = excluded.source_location_id, "
    "relative_path = excluded.relative_path, content_hash = excluded.content_hash, "
    "byte_length = excluded.byte_length, observed_at_ms = excluded.observed_at_ms, "
    "updated_at_ms = excluded.updated_at_ms "
    "WHERE source_artifacts.source_location_id IS NOT excluded.source_location_id "
    "OR source_artifacts.relative_path IS NOT excluded.relative_path "
    "OR source_artifacts.content_hash IS NOT excluded.content_hash "
    "OR source_artifacts.byte_length IS NOT excluded.byte_length";

constexpr std::string_view kUpsertArtifact =
    "INSERT INTO idx.source_artifacts (source_artifact_id, source_location_id, relative_path, "
    "content_hash, byte_length, observed_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(source_artifact_id) DO UPDATE SET source_location_id = excluded.source_location_id, "
    "relative_path = excluded.relative_path, content_hash = excluded.content_hash, "
    "byte_length = excluded.byte_length, observed_at_ms = excluded.observed_at_ms, "
    "updated_at_ms = excluded.updated_at_ms";

Result<void> upsert_location(SqliteConnection& connection, const SourceLocation& location) {
  auto now = now_millis_i64();
  if (!now) return std::unexpected(now.error());
  auto upsert = connection.cached(kUpsertLocation);
  if (!upsert || !(*upsert)->bind_text(1, location.source_location_id.as_str()) ||
      !(*upsert)->bind_text(2, location.source_product.product_id) ||
      !(*upsert)->bind_text(3, location.source_product.display_name) ||
      !(*upsert)->bind_text(4, repo::to_string(location.kind)) ||
      !(*upsert)->bind_text(5, location.display_name) || !(*upsert)->bind_int64(6, *now) ||
      !(*upsert)->run()) {
    return fail("storage.source_location_save_failed");
  }
  return {};
}

Result<void> write_artifact(SqliteConnection& connection, const SourceArtifact& artifact,
                            std::string_view sql) {
  auto byte_length = timestamp_to_i64(artifact.byte_length);
  if (!byte_length) return std::unexpected(byte_length.error());
  auto observed_at = timestamp_to_i64(artifact.observed_at);
  if (!observed_at) return std::unexpected(observed_at.error());
  auto now = now_millis_i64();
  if (!now) return std::unexpected(now.error());
  auto insert = connection.cached(sql);
  if (!insert || !(*insert)->bind_text(1, artifact.source_artifact_id.as_str()) ||
      !(*insert)->bind_text(2, artifact.source_location_id.as_str()) ||
      !(*insert)->bind_text(3, artifact.relative_path) ||
      !(*insert)->bind_optional_text(4, artifact.content_hash) ||
      !(*insert)->bind_int64(5, *byte_length) || !(*insert)->bind_int64(6, *observed_at) ||
      !(*insert)->bind_int64(7, *now) || !(*insert)->run()) {
    return fail("storage.source_artifact_save_failed");
  }
  return {};
}

Result<std::optional<std::int64_t>> optional_time(const std::optional<std::uint64_t>& value) {
  if (!value) return std::optional<std::int64_t>();
  auto converted = timestamp_to_i64(*value);
  if (!converted) return std::unexpected(converted.error());
  return std::optional<std::int64_t>(*converted);
}

// Every column of a session but its storing time; a catalogue rewrites a row only when one of
// them differs, so that a listing of unchanged files writes nothing.
constexpr std::string_view kSessionUnchanged =
    " WHERE sessions.source_location_id IS NOT "
    "COALESCE(excluded.source_location_id, sessions.source_location_id) "
    "OR sessions.product_id IS NOT excluded.product_id "
    "OR sessions.product_name IS NOT excluded.product_name "
    "OR sessions.source_native_id IS NOT excluded.source_native_id "
    "OR sessions.title IS NOT excluded.title "
    "OR sessions.working_directory IS NOT excluded.working_directory "
    "OR sessions.created_at_ms IS NOT excluded.created_at_ms "
    "OR sessions.source_updated_at_ms IS NOT excluded.source_updated_at_ms "
    "OR sessions.observation_ids_json IS NOT excluded.observation_ids_json";

enum class SessionWrite { Always, WhenChanged };

Result<void> upsert_session(SqliteConnection& connection, const Session& session,
                            const SourceLocationId* location, SessionWrite when = SessionWrite::Always) {
  auto created_at = optional_time(session.created_at);
  if (!created_at) return std::unexpected(created_at.error());
  auto updated_at = optional_time(session.updated_at);
  if (!updated_at) return std::unexpected(updated_at.error());
  std::string observation_ids;
  try {
    observation_ids = domain::contracts::observation_ids_to_json_text(session.observation_ids);
  } catch (...) {
    return fail("storage.session_observation_ids_serialize_failed", kEncodeFailed);
  }
  auto now = now_millis_i64();
  if (!now) return std::unexpected(now.error());

  static const std::string kUpsert =
      "INSERT INTO idx.sessions (session_id, source_location_id, product_id, product_name, "
      "source_native_id, title, working_directory, created_at_ms, source_updated_at_ms, "
      "observation_ids_json, stored_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
      "ON CONFLICT(session_id) DO UPDATE SET "
      "source_location_id = COALESCE(excluded.source_location_id, sessions.source_location_id), "
      "product_id = excluded.product_id, product_name = excluded.product_name, "
      "source_native_id = excluded.source_native_id, title = excluded.title, "
      "working_directory = excluded.working_directory, created_at_ms = excluded.created_at_ms, "
      "source_updated_at_ms = excluded.source_updated_at_ms, "
      "observation_ids_json = excluded.observation_ids_json, stored_at_ms = excluded.stored_at_ms";
  static const std::string kUpsertWhenChanged = kUpsert + std::string(kSessionUnchanged);
  auto upsert = connection.cached(when == SessionWrite::Always ? kUpsert : kUpsertWhenChanged);
  const bool bound =
      upsert && (*upsert)->bind_text(1, session.session_id.as_str()) &&
      (location ? (*upsert)->bind_text(2, location->as_str()) : (*upsert)->bind_null(2)) &&
      (*upsert)->bind_text(3, session.source_product.product_id) &&
      (*upsert)->bind_text(4, session.source_product.display_name) &&
      (*upsert)->bind_optional_text(5, session.source_native_id) &&
      (*upsert)->bind_optional_text(6, session.title) &&
      (*upsert)->bind_optional_text(7, session.working_directory) &&
      (*upsert)->bind_optional_int64(8, *created_at) &&
      (*upsert)->bind_optional_int64(9, *updated_at) &&
      (*upsert)->bind_text(10, observation_ids) && (*upsert)->bind_int64(11, *now);
  if (!bound || !(*upsert)->run()) return fail("storage.session_save_failed");
  return {};
}

// A stored negative or NULL time reads as absent.
std::optional<std::uint64_t> stored_time(const std::optional<std::int64_t>& value) {
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

// A JSON array of the texts, for json_each.
template <typename Texts, typename Text>
Result<std::string> json_text_array(const Texts& texts, Text text_of) {
  try {
    domain::contracts::JsonTextWriter writer;
    writer.begin_array();
    for (const auto& item : texts) writer.string(text_of(item));
    writer.end_array();
    return std::move(writer).take();
  } catch (...) {
    return fail("storage.source_catalog_replace_failed");
  }
}

// Whether the path in `column` is one of the unread paths (a JSON array in `parameter`) or lies
// below one, compared by whole path components.
std::string below_unread_path(std::string_view column, std::string_view parameter) {
  const std::string path(column);
  return "EXISTS (SELECT 1 FROM json_each(" + std::string(parameter) + ") AS unread WHERE " +
         path + " = unread.value OR substr(" + path +
         ", 1, length(unread.value) + 1) = unread.value || '/')";
}


// What is stored of a location's artifacts, by id, read in slices as its sessions are. The texts
// are the row's own, valid while it is visited.
struct StoredArtifactFacts {
  std::string_view relative_path;
  std::optional<std::string_view> content_hash;
  std::optional<std::int64_t> byte_length;
};

// Each stored artifact of the location handed to `visit` as it is read, in row order: a row
// written again between slices under a new row id is met again, later.
Result<void> visit_stored_artifact_facts(
    SqliteDatabase& database, const SourceLocationId& location,
    const std::function<void(std::string_view id, const StoredArtifactFacts& facts)>& visit) {
  std::int64_t after = 0;
  for (bool more = true; more;) {
    auto slice = with_connection(database, "storage.source_artifact_read_failed",
                                 [&](SqliteConnection& connection) -> Result<bool> {
      // In the location index's own order (its rows end in the row id), so a slice reads its
      // rows and no more: ordered by id, every slice would sort the whole location again.
      auto select = connection.cached(
          "SELECT rowid, source_artifact_id, relative_path, content_hash, byte_length FROM "
          "idx.source_artifacts WHERE source_location_id = ?1 AND rowid > ?2 "
          "ORDER BY rowid LIMIT ?3");
      if (!select || !(*select)->bind_text(1, location.as_str()) || !(*select)->bind_int64(2, after) ||
          !(*select)->bind_int64(3, static_cast<std::int64_t>(kRecallSliceRows))) {
        return fail("storage.source_artifact_read_failed");
      }
      std::size_t rows = 0;
      for (;; ++rows) {
        const StepResult step = (*select)->step();
        if (step == StepResult::Done) break;
        if (step == StepResult::Error) return fail("storage.source_artifact_read_failed");
        auto row = (*select)->int64_column(0);
        auto id = (*select)->text_view_column(1);
        auto path = (*select)->text_view_column(2);
        const bool hashless = (*select)->is_null(3);
        auto hash = hashless ? std::optional<std::string_view>() : (*select)->text_view_column(3);
        auto length = (*select)->nullable_int64_column(4);
        if (!row || !id || !path || (!hashless && !hash) || !length) {
          return undecodable(connection, "storage.source_artifact_read_failed");
        }
        after = *row;
        visit(*id, StoredArtifactFacts{*path, hash, *length});
      }
      return rows == kRecallSliceRows;
    });
    if (!slice) return std::unexpected(std::move(slice.error()));
    more = *slice;
  }
  return {};
}

// One digest of everything a catalogue's replacement compares with the stored rows and writes
// from: the location, each artifact but the time it was listed (a stored row keeps the first),
// each session and the unread paths, in their order. Each text goes in behind its length and each
// optional value behind a mark of whether it is there, so no two catalogues read alike. They are
// written into a buffer handed to SHA-256 64 KiB at a time: a catalogue is some twenty short
// parts per file, and a digest call per part cost more than the digest.
class CatalogDigest {
 public:
  std::string of(const SourceLocation& location, std::span<const SourceArtifact> artifacts,
                 std::span<const Session> sessions, std::span<const std::string> unread_paths) {
    buffer_.reserve(kHandedOver + 4096);
    text("catalog-digest-1");
    text(location.source_location_id.as_str());
    text(location.source_product.product_id);
    text(location.source_product.display_name);
    text(repo::to_string(location.kind));
    text(location.display_name);
    number(artifacts.size());
    for (const SourceArtifact& artifact : artifacts) {
      text(artifact.source_artifact_id.as_str());
      text(artifact.source_location_id.as_str());
      text(artifact.relative_path);
      optional_text(artifact.content_hash);
      number(artifact.byte_length);
      hand_over_when_full();
    }
    number(sessions.size());
    for (const Session& session : sessions) {
      text(session.session_id.as_str());
      text(session.source_product.product_id);
      text(session.source_product.display_name);
      optional_text(session.source_native_id);
      optional_text(session.title);
      optional_text(session.working_directory);
      optional_number(session.created_at);
      optional_number(session.updated_at);
      number(session.observation_ids.size());
      for (const auto& observation : session.observation_ids) text(observation.as_str());
      hand_over_when_full();
    }
    number(unread_paths.size());
    for (const std::string& path : unread_paths) {
      text(path);
      hand_over_when_full();
    }
    digest_.add(buffer_);
    return digest_.finish("catalog:");
  }

 private:
  static constexpr std::size_t kHandedOver = 64 * 1024;
  // Seven bits a byte, the last byte's high bit clear.
  void number(std::uint64_t value) {
    for (; value >= 0x80; value >>= 7) buffer_.push_back(static_cast<char>((value & 0x7f) | 0x80));
    buffer_.push_back(static_cast<char>(value));
  }
  void text(std::string_view value) {
    number(value.size());
    buffer_.append(value);
  }
  void optional_text(const std::optional<std::string>& value) {
    buffer_.push_back(value ? '1' : '0');
    if (value) text(*value);
  }
  void optional_number(const std::optional<std::uint64_t>& value) {
    buffer_.push_back(value ? '1' : '0');
    if (value) number(*value);
  }
  // Every buffer handed over goes in behind its own length, so where it was cut tells nothing.
  void hand_over_when_full() {
    if (buffer_.size() < kHandedOver) return;
    digest_.add(buffer_);
    buffer_.clear();
  }

  std::string buffer_;
  adapter_runtime::StableDigest digest_;
};

// The digest the location's catalogue was last written from; none where the index has none (one
// dropped by a write since, a read that failed: each costs only the comparison with the stored
// rows), and none while a trigger that keeps the digests is missing. An index that cannot read
// its digests (an older one whose start could not add the table) keeps none: its catalogues are
// written as before.
struct StoredCatalogDigest {
  bool kept = false;
  std::optional<std::string> digest;
};
StoredCatalogDigest stored_catalog_digest(SqliteDatabase& database, const SourceLocationId& location) {
  auto stored = with_connection(database, "storage.source_catalog_replace_failed",
                                [&](SqliteConnection& connection) -> Result<StoredCatalogDigest> {
    static const std::string kSelect = "SELECT digest FROM idx.catalog_digests WHERE source_location_id = ?1 AND (" +
                                       std::string(kCatalogDigestTriggersCounted) + ") = " +
                                       std::to_string(kCatalogDigestTriggers);
    auto select = connection.cached(kSelect);
    if (!select || !(*select)->bind_text(1, location.as_str())) return fail("storage.source_catalog_replace_failed");
    const StepResult step = (*select)->step();
    if (step == StepResult::Error) return fail("storage.source_catalog_replace_failed");
    if (step == StepResult::Done) return StoredCatalogDigest{true, std::nullopt};
    auto text = (*select)->text_view_column(0);
    return StoredCatalogDigest{true, text ? std::optional<std::string>(*text) : std::nullopt};
  });
  return stored ? std::move(*stored) : StoredCatalogDigest{};
}

// Records that the location's rows are as the catalogue of `digest` leaves them.
bool save_catalog_digest(SqliteConnection& connection, const SourceLocationId& location,
                         const std::string& digest) {
  auto upsert = connection.cached(
      "INSERT INTO idx.catalog_digests (source_location_id, digest) VALUES (?1, ?2) "
      "ON CONFLICT(source_location_id) DO UPDATE SET digest = excluded.digest");
  return upsert && (*upsert)->bind_text(1, location.as_str()) && (*upsert)->bind_text(2, digest) &&
         (*upsert)->run();
}

// As session_of_row(row, first) == listed, with its error, reading the texts in place.
Result<bool> session_row_equals(SqliteStatement& row, int first, const Session& listed);
// As session_of_row(row, first), with its error, when only its decoding matters.
Result<void> decodable_session_row(SqliteStatement& row, int first);

bool same_artifact(const StoredArtifactFacts& stored, const SourceArtifact& listed) {
  return stored.relative_path == listed.relative_path && stored.content_hash == listed.content_hash &&
         stored.byte_length && *stored.byte_length >= 0 &&
         static_cast<std::uint64_t>(*stored.byte_length) == listed.byte_length;
}

}  // namespace

// The stored rows are read first, in slices that let commands in, and the transaction writes
// only the rows that differ from them (and deletes only when some stored row is not listed): a
// rescan of an unchanged home of 100,000 files holds the store for moments, not seconds. Only
// scans write a location's catalogue, one at a time, so the rows read stay as read until the
// transaction; each write still compares with the row it replaces.
Result<void> SqliteRepository::replace_source_catalog(const SourceLocation& location,
                                                      std::span<const SourceArtifact> artifacts,
                                                      std::span<const Session> sessions,
                                                      std::span<const std::string> unread_paths) {
  // A catalogue listed as the one the location's rows were last left by changes nothing: a
  // replacement is idempotent, and any other write to those rows since dropped the digest. A
  // group's staged segments still go in through the transaction below. An index that keeps no
  // digests is spared making one.
  const StoredCatalogDigest stored = stored_catalog_digest(*database_, location.source_location_id);
  const std::string digest =
      stored.kept ? CatalogDigest().of(location, artifacts, sessions, unread_paths) : std::string();
  if (stored.kept && stored.digest == digest && !database_->write_group_owned_here()) return {};
  const bool digest_to_save = stored.kept && stored.digest != digest;
  // A catalogue names each artifact once; a second row of one id is refused as a fresh insert of
  // it would be.
  const domain::contracts::TextIndex listed_artifacts(artifacts.size(), [artifacts](std::size_t index) {
    return std::string_view(artifacts[index].source_artifact_id.as_str());
  });
  if (listed_artifacts.has_repeats()) return fail("storage.source_artifact_save_failed");
  // The stored rows are compared as they are read, none of them held: each listed row is as
  // stored when the last stored row of its id (the later of a row met twice) equals it.
  const domain::contracts::TextIndex listed_sessions(sessions.size(), [sessions](std::size_t index) {
    return std::string_view(sessions[index].session_id.as_str());
  });
  std::vector<bool> session_as_stored(sessions.size(), false);
  bool stale_sessions = false;
  // Each stored row is compared where it is read, none of its texts copied.
  auto sessions_read = visit_stored_session_rows(location.source_location_id, [&](SqliteStatement& row) -> Result<void> {
    const auto id = row.text_view_column(1);
    if (!id) return decodable_session_row(row, 1);
    bool listed = false;
    Result<void> compared;
    listed_sessions.each(*id, [&](std::size_t index) {
      listed = true;
      if (!compared) return;
      auto same = session_row_equals(row, 1, sessions[index]);
      if (!same) {
        compared = std::unexpected(std::move(same.error()));
        return;
      }
      session_as_stored[index] = *same;
    });
    if (!listed) {
      stale_sessions = true;
      return decodable_session_row(row, 1);
    }
    return compared;
  });
  if (!sessions_read) return std::unexpected(std::move(sessions_read.error()));
  std::vector<const Session*> changed_sessions;
  for (std::size_t index = 0; index < sessions.size(); ++index) {
    if (!session_as_stored[index]) changed_sessions.push_back(&sessions[index]);
  }
  std::vector<bool> artifact_as_stored(artifacts.size(), false);
  bool stale_artifacts = false;
  auto artifacts_read = visit_stored_artifact_facts(
      *database_, location.source_location_id,
      [&](std::string_view id, const StoredArtifactFacts& facts) {
        const auto found = listed_artifacts.first(id);
        if (!found) {
          stale_artifacts = true;
          return;
        }
        artifact_as_stored[*found] = same_artifact(facts, artifacts[*found]);
      });
  if (!artifacts_read) return std::unexpected(std::move(artifacts_read.error()));
  std::vector<const SourceArtifact*> changed_artifacts;
  for (std::size_t index = 0; index < artifacts.size(); ++index) {
    if (!artifact_as_stored[index]) changed_artifacts.push_back(&artifacts[index]);
  }

  return with_connection(*database_, "storage.source_catalog_replace_failed",
                         [&](SqliteConnection& connection) -> Result<void> {
    SqliteTransaction transaction(connection);
    if (!transaction.begin()) return fail("storage.source_catalog_transaction_failed");
    const sqlite3_int64 changes_before = sqlite3_total_changes64(connection.handle());
    // Segments the calling thread's write group staged go in first, so that the sessions this
    // catalogue drops take their new rows with them, as they would have unstaged.
    if (database_->write_group_owned_here() && !apply_staged_segments(connection)) {
      return fail("storage.source_catalog_replace_failed");
    }
    if (auto now = now_millis_i64(); !now) return std::unexpected(now.error());
    if (auto saved = upsert_location(connection, location); !saved) return saved;

    auto unread = json_text_array(
        unread_paths, [](const std::string& path) { return std::string_view(path); });
    if (!unread) return std::unexpected(unread.error());

    // Sessions stored without a location are the product's too: the delete runs when any is.
    // Found through the location index, among the few rows without one: by the product's index
    // (the planner's choice without the unary plus) it would visit every session of the product.
    bool loose_sessions = false;
    {
      auto loose = connection.cached(
          "SELECT 1 FROM idx.sessions WHERE source_location_id IS NULL AND +product_id = ?1 LIMIT 1");
      if (!loose || !(*loose)->bind_text(1, location.source_product.product_id)) {
        return fail("storage.source_catalog_replace_failed");
      }
      const StepResult step = (*loose)->step();
      if (step == StepResult::Error) return fail("storage.source_catalog_replace_failed");
      loose_sessions = step == StepResult::Row;
    }
    if (stale_sessions || loose_sessions) {
      auto session_ids = json_text_array(
          sessions, [](const Session& session) { return session.session_id.as_str(); });
      if (!session_ids) return std::unexpected(session_ids.error());
      // What the listing could not read is not known to be gone, so it stays as stored.
      static const std::string kDeleteStale =
          "DELETE FROM idx.sessions WHERE (source_location_id = ?1 OR "
          "(source_location_id IS NULL AND product_id = ?2)) "
          "AND session_id NOT IN (SELECT value FROM json_each(?4)) "
          "AND NOT (source_native_id IS NOT NULL AND " +
          below_unread_path("sessions.source_native_id", "?3") + ")";
      auto delete_stale = connection.cached(kDeleteStale);
      if (!delete_stale || !(*delete_stale)->bind_text(1, location.source_location_id.as_str()) ||
          !(*delete_stale)->bind_text(2, location.source_product.product_id) ||
          !(*delete_stale)->bind_text(3, *unread) || !(*delete_stale)->bind_text(4, *session_ids) ||
          !(*delete_stale)->run()) {
        return fail("storage.source_catalog_replace_failed");
      }
    }
    if (stale_artifacts) {
      auto artifact_ids = json_text_array(artifacts, [](const SourceArtifact& artifact) {
        return artifact.source_artifact_id.as_str();
      });
      if (!artifact_ids) return std::unexpected(artifact_ids.error());
      static const std::string kDeleteArtifacts =
          "DELETE FROM idx.source_artifacts WHERE source_location_id = ?1 "
          "AND source_artifact_id NOT IN (SELECT value FROM json_each(?3)) AND NOT " +
          below_unread_path("source_artifacts.relative_path", "?2");
      auto delete_artifacts = connection.cached(kDeleteArtifacts);
      if (!delete_artifacts ||
          !(*delete_artifacts)->bind_text(1, location.source_location_id.as_str()) ||
          !(*delete_artifacts)->bind_text(2, *unread) ||
          !(*delete_artifacts)->bind_text(3, *artifact_ids) || !(*delete_artifacts)->run()) {
        return fail("storage.source_catalog_replace_failed");
      }
    }
    for (const SourceArtifact* artifact : changed_artifacts) {
      if (auto written = write_artifact(connection, *artifact, kCatalogArtifact); !written) return written;
    }
    for (const Session* session : changed_sessions) {
      if (auto written = upsert_session(connection, *session, &location.source_location_id,
                                        SessionWrite::WhenChanged);
          !written) {
        return written;
      }
    }
    // Written with the rows it stands for, when there are any, and failing with them. Where the
    // rows were as listed already, a digest that cannot be kept costs the next catalogue only
    // the comparison, so it is kept after the commit, and its failure is nobody's.
    const bool rows_written = sqlite3_total_changes64(connection.handle()) != changes_before;
    if (rows_written && digest_to_save && !save_catalog_digest(connection, location.source_location_id, digest)) {
      return fail("storage.source_catalog_replace_failed");
    }
    if (!transaction.commit()) return fail("storage.source_catalog_commit_failed");
    if (!rows_written && digest_to_save) {
      (void)save_catalog_digest(connection, location.source_location_id, digest);
    }
    return {};
  });
}

Result<void> SqliteRepository::save_source_location(const SourceLocation& location) {
  return with_connection(*database_, "storage.source_location_save_failed",
                         [&](SqliteConnection& connection) { return upsert_location(connection, location); });
}

Result<void> SqliteRepository::save_source_artifact(const SourceArtifact& artifact) {
  return with_connection(*database_, "storage.source_artifact_save_failed",
                         [&](SqliteConnection& connection) {
                           return write_artifact(connection, artifact, kUpsertArtifact);
                         });
}

Result<void> SqliteRepository::save_session(const Session& session) {
  return with_connection(*database_, "storage.session_save_failed",
                         [&](SqliteConnection& connection) {
                           return upsert_session(connection, session, nullptr);
                         });
}

namespace {

constexpr std::string_view kSessionColumns =
    "session_id, product_id, product_name, source_native_id, title, working_directory, "
    "created_at_ms, source_updated_at_ms, observation_ids_json";

// The session of a row of kSessionColumns, from its column `first` on.
Result<Session> session_of_row(SqliteStatement& row, int first = 0) {
  auto observation_text = row.text_column(first + 8);
  if (!observation_text) return undecodable(row, "storage.session_read_failed");
  auto observation_ids = domain::contracts::read_observation_ids(*observation_text);
  auto session_id = row.text_column(first + 0);
  auto product_id = row.text_column(first + 1);
  auto product_name = row.text_column(first + 2);
  auto native_id = row.nullable_text_column(first + 3);
  auto title = row.nullable_text_column(first + 4);
  auto directory = row.nullable_text_column(first + 5);
  auto created_at = row.nullable_int64_column(first + 6);
  auto updated_at = row.nullable_int64_column(first + 7);
  if (!observation_ids || !session_id || !product_id || !product_name || !native_id || !title ||
      !directory || !created_at || !updated_at) {
    return undecodable(row, "storage.session_read_failed");
  }
  Session session;
  session.session_id = SessionId(std::move(*session_id));
  session.source_product = {std::move(*product_id), std::move(*product_name)};
  session.source_native_id = std::move(*native_id);
  session.title = std::move(*title);
  session.working_directory = std::move(*directory);
  session.created_at = stored_time(*created_at);
  session.updated_at = stored_time(*updated_at);
  session.observation_ids = std::move(*observation_ids);
  return session;
}

Result<void> decodable_session_row(SqliteStatement& row, int first) {
  auto session = session_of_row(row, first);
  if (!session) return std::unexpected(std::move(session.error()));
  return {};
}

Result<bool> session_row_equals(SqliteStatement& row, int first, const Session& listed) {
  const auto session_id = row.text_view_column(first + 0);
  const auto product_id = row.text_view_column(first + 1);
  const auto product_name = row.text_view_column(first + 2);
  auto nullable_text = [&row](int column) -> std::optional<std::optional<std::string_view>> {
    if (row.is_null(column)) return std::optional<std::string_view>();
    auto text = row.text_view_column(column);
    if (!text) return std::nullopt;
    return std::optional<std::string_view>(*text);
  };
  const auto native_id = nullable_text(first + 3);
  const auto title = nullable_text(first + 4);
  const auto directory = nullable_text(first + 5);
  const auto created_at = row.nullable_int64_column(first + 6);
  const auto updated_at = row.nullable_int64_column(first + 7);
  if (!session_id || !product_id || !product_name || !native_id || !title || !directory ||
      !created_at || !updated_at) {
    return undecodable(row, "storage.session_read_failed");
  }
  // The views above stay valid: the ids below are read as text too.
  const auto observation_text = row.text_view_column(first + 8);
  if (!observation_text) return undecodable(row, "storage.session_read_failed");
  const auto observation_ids = domain::contracts::read_observation_ids(*observation_text);
  if (!observation_ids) return undecodable(row, "storage.session_read_failed");
  auto same_text = [](const std::optional<std::string_view>& stored, const std::optional<std::string>& text) {
    return stored.has_value() == text.has_value() && (!stored || *stored == *text);
  };
  return *session_id == listed.session_id.as_str() && *product_id == listed.source_product.product_id &&
         *product_name == listed.source_product.display_name && same_text(*native_id, listed.source_native_id) &&
         same_text(*title, listed.title) && same_text(*directory, listed.working_directory) &&
         stored_time(*created_at) == listed.created_at && stored_time(*updated_at) == listed.updated_at &&
         *observation_ids == listed.observation_ids;
}

// The stored session `id`, on a connection already held.
Result<std::optional<Session>> select_session(SqliteConnection& connection, const SessionId& id) {
  static const std::string kSelect =
      "SELECT " + std::string(kSessionColumns) + " FROM idx.sessions WHERE session_id = ?1";
  auto select = connection.cached(kSelect);
  if (!select || !(*select)->bind_text(1, id.as_str())) return fail("storage.session_read_failed");
  switch ((*select)->step()) {
    case StepResult::Done:
      return std::optional<Session>();
    case StepResult::Error:
      return fail("storage.session_read_failed");
    case StepResult::Row:
      break;
  }
  auto session = session_of_row(**select);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::optional<Session>(std::move(*session));
}

}  // namespace

Result<std::optional<Session>> SqliteRepository::get_session(const SessionId& id) {
  return with_connection(*database_, "storage.session_read_failed",
                         [&](SqliteConnection& connection) { return select_session(connection, id); });
}

// Each slice is one short hold of the connection: a command waiting for the store waits for
// one slice, not for the whole location (100,000 sessions take seconds to read). Slices follow
// the location index's own order (its rows end in the row id), so each reads only its rows;
// ordered by session id, every slice would sort the whole location again. The answer is put in
// id order once read; a row written again between slices under a new row id is met twice, and
// the later one stands.
Result<void> SqliteRepository::visit_stored_sessions(const SourceLocationId& location,
                                                   const std::function<void(Session&&)>& visit) {
  return visit_stored_session_rows(location, [&visit](SqliteStatement& row) -> Result<void> {
    auto session = session_of_row(row, 1);
    if (!session) return std::unexpected(std::move(session.error()));
    visit(std::move(*session));
    return {};
  });
}

Result<void> SqliteRepository::visit_stored_session_rows(
    const SourceLocationId& location, const std::function<Result<void>(SqliteStatement&)>& visit) {
  static const std::string kSelectSessions = "SELECT rowid, " + std::string(kSessionColumns) +
                                             " FROM idx.sessions WHERE source_location_id = ?1 "
                                             "AND rowid > ?2 ORDER BY rowid LIMIT ?3";
  std::int64_t after = 0;
  for (bool more = true; more;) {
    auto slice = with_connection(*database_, "storage.session_read_failed",
                                 [&](SqliteConnection& connection) -> Result<bool> {
      auto sessions = connection.cached(kSelectSessions);
      if (!sessions || !(*sessions)->bind_text(1, location.as_str()) || !(*sessions)->bind_int64(2, after) ||
          !(*sessions)->bind_int64(3, static_cast<std::int64_t>(kRecallSliceRows))) {
        return fail("storage.session_read_failed");
      }
      std::size_t rows = 0;
      for (;; ++rows) {
        const StepResult step = (*sessions)->step();
        if (step == StepResult::Done) break;
        if (step == StepResult::Error) return fail("storage.session_read_failed");
        auto row = (*sessions)->int64_column(0);
        if (!row) return fail("storage.session_read_failed");
        if (auto visited = visit(**sessions); !visited) return std::unexpected(std::move(visited.error()));
        after = *row;
      }
      return rows == kRecallSliceRows;
    });
    if (!slice) return std::unexpected(std::move(slice.error()));
    more = *slice;
  }
  return {};
}

Result<std::vector<Session>> SqliteRepository::stored_sessions(const SourceLocationId& location) {
  std::vector<Session> met;
  auto read = visit_stored_sessions(location, [&met](Session&& session) { met.push_back(std::move(session)); });
  if (!read) return std::unexpected(std::move(read.error()));
  // By id; of an id met twice, the later stands (the stable sort keeps the order they were met in).
  // Put in order where they were read, so that a location's sessions are held once.
  std::ranges::stable_sort(met, {}, &Session::session_id);
  std::size_t kept = 0;
  for (std::size_t index = 0; index < met.size(); ++index) {
    if (kept > 0 && met[kept - 1].session_id == met[index].session_id) {
      met[kept - 1] = std::move(met[index]);
    } else {
      if (kept != index) met[kept] = std::move(met[index]);
      ++kept;
    }
  }
  met.erase(met.begin() + static_cast<std::ptrdiff_t>(kept), met.end());
  return met;
}

Result<repo::StoredLocation> SqliteRepository::get_stored_location(const SourceLocationId& location) {
  repo::StoredLocation stored;
  auto sessions = stored_sessions(location);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  stored.sessions = std::move(*sessions);
  std::int64_t after = 0;
  for (bool more = true; more;) {
    auto slice = with_connection(*database_, "storage.source_artifact_read_failed",
                                 [&](SqliteConnection& connection) -> Result<bool> {
      auto artifacts = connection.cached(
          "SELECT rowid, source_artifact_id FROM idx.source_artifacts WHERE source_location_id = ?1 "
          "AND rowid > ?2 ORDER BY rowid LIMIT ?3");
      if (!artifacts || !(*artifacts)->bind_text(1, location.as_str()) || !(*artifacts)->bind_int64(2, after) ||
          !(*artifacts)->bind_int64(3, static_cast<std::int64_t>(kRecallSliceRows))) {
        return fail("storage.source_artifact_read_failed");
      }
      std::size_t rows = 0;
      for (;; ++rows) {
        const StepResult step = (*artifacts)->step();
        if (step == StepResult::Done) break;
        if (step == StepResult::Error) return fail("storage.source_artifact_read_failed");
        auto row = (*artifacts)->int64_column(0);
        auto id = (*artifacts)->text_column(1);
        if (!row || !id) return undecodable(connection, "storage.source_artifact_read_failed");
        after = *row;
        stored.artifact_ids.emplace_back(std::move(*id));
      }
      return rows == kRecallSliceRows;
    });
    if (!slice) return std::unexpected(std::move(slice.error()));
    more = *slice;
  }
  std::ranges::sort(stored.artifact_ids);
  const auto repeated = std::ranges::unique(stored.artifact_ids);
  stored.artifact_ids.erase(repeated.begin(), repeated.end());
  return stored;
}

Result<std::optional<SourceLocation>> SqliteRepository::get_source_location(const SourceLocationId& id) {
  return with_connection(*database_, "storage.source_location_read_failed",
                         [&](SqliteConnection& connection) -> Result<std::optional<SourceLocation>> {
    auto select = connection.cached(
        "SELECT source_location_id, product_id, product_name, kind, display_name "
        "FROM idx.source_locations WHERE source_location_id = ?1");
    if (!select || !(*select)->bind_text(1, id.as_str())) return fail("storage.source_location_read_failed");
    switch ((*select)->step()) {
      case StepResult::Done:
        return std::optional<SourceLocation>();
      case StepResult::Error:
        return fail("storage.source_location_read_failed");
      case StepResult::Row:
        break;
    }
    auto& row = **select;
    auto location_id = row.text_column(0);
    auto product_id = row.text_column(1);
    auto product_name = row.text_column(2);
    auto kind_text = row.text_column(3);
    auto display_name = row.text_column(4);
    if (!location_id || !product_id || !product_name || !kind_text || !display_name) {
      return undecodable(connection, "storage.source_location_read_failed");
    }
    auto kind = repo::parse_source_location_kind(*kind_text);
    if (!kind) return undecodable(connection, "storage.source_location_read_failed");
    return std::optional<SourceLocation>(SourceLocation{SourceLocationId(std::move(*location_id)),
                                                        {std::move(*product_id), std::move(*product_name)},
                                                        *kind,
                                                        std::move(*display_name)});
  });
}

Result<std::optional<SourceArtifact>> SqliteRepository::get_source_artifact(const SourceArtifactId& id) {
  return with_connection(*database_, "storage.source_artifact_read_failed",
                         [&](SqliteConnection& connection) -> Result<std::optional<SourceArtifact>> {
    auto select = connection.cached(
        "SELECT source_artifact_id, source_location_id, relative_path, content_hash, byte_length, "
        "observed_at_ms FROM idx.source_artifacts WHERE source_artifact_id = ?1");
    if (!select || !(*select)->bind_text(1, id.as_str())) return fail("storage.source_artifact_read_failed");
    switch ((*select)->step()) {
      case StepResult::Done:
        return std::optional<SourceArtifact>();
      case StepResult::Error:
        return fail("storage.source_artifact_read_failed");
      case StepResult::Row:
        break;
    }
    auto& row = **select;
    auto artifact_id = row.text_column(0);
    auto location_id = row.text_column(1);
    auto relative_path = row.text_column(2);
    auto content_hash = row.nullable_text_column(3);
    auto byte_length = row.int64_column(4);
    auto observed_at = row.int64_column(5);
    if (!artifact_id || !location_id || !relative_path || !content_hash || !byte_length || !observed_at) {
      return undecodable(connection, "storage.source_artifact_read_failed");
    }
    SourceArtifact artifact;
    artifact.source_artifact_id = SourceArtifactId(std::move(*artifact_id));
    artifact.source_location_id = SourceLocationId(std::move(*location_id));
    artifact.relative_path = std::move(*relative_path);
    artifact.content_hash = std::move(*content_hash);
    artifact.byte_length = *byte_length < 0 ? 0 : static_cast<std::uint64_t>(*byte_length);
    artifact.observed_at = *observed_at < 0 ? 0 : static_cast<std::uint64_t>(*observed_at);
    return std::optional<SourceArtifact>(std::move(artifact));
  });
}

}  // namespace vellumry::infrastructure::sqlite
