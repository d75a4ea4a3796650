// SessionRepository: where a scan writes the catalogue it found (source locations, their files
// and the sessions built from them), and where single records are read back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/contracts/error.hpp"
#include "domain/contracts/file_identity.hpp"
#include "domain/contracts/identity.hpp"
#include "domain/contracts/session.hpp"

namespace vellumry::application::repository {

using domain::contracts::Result;
using domain::contracts::Session;
using domain::contracts::SessionId;
using domain::contracts::SourceArtifact;
using domain::contracts::SourceArtifactId;
using domain::contracts::SourceLocationId;
using domain::contracts::SourceProduct;

enum class SourceLocationKind : std::uint8_t {
  InstalledApplication = 0,
  UserSelectedDirectory = 1,
  ExportArchive = 2,
  IndividualFile = 3,
};

// "installed_application", "user_selected_directory", "export_archive", "individual_file".
std::string_view to_string(SourceLocationKind kind);
// Exact, case-sensitive match of one of the four texts.
std::optional<SourceLocationKind> parse_source_location_kind(std::string_view text);

// One catalogued place where an agent tool keeps its sessions. No JSON form.
struct SourceLocation {
  SourceLocationId source_location_id;
  SourceProduct source_product;
  SourceLocationKind kind = SourceLocationKind::InstalledApplication;
  std::string display_name;
  friend bool operator==(const SourceLocation&, const SourceLocation&) = default;
};

// What is stored under one location: read in one pass by a catalogue that recalls, for files it
// cannot read, the sessions and files they were.
struct StoredLocation {
  std::vector<Session> sessions;                 // ascending session id
  std::vector<SourceArtifactId> artifact_ids;    // ascending
};

// One preview a catalogue read of one file below its location's root: the file's place and the
// identity it had, what it was read under, and what was read. A product keeps the fields its
// preview has; `flags` holds its yes-or-no facts, each product its own bits.
struct CatalogPreview {
  std::string relative_path;
  domain::contracts::FileIdentity identity;
  // The adapter code version, rule version and limits of the reading: a preview read by
  // another program is never taken. Shared: the previews of one reading share one text.
  domain::contracts::SharedText reader_version;
  std::optional<domain::contracts::TimestampMillis> created_at;
  std::optional<std::string> native_id;
  std::optional<std::string> title;
  std::optional<std::string> working_directory;
  std::uint32_t flags = 0;
  friend bool operator==(const CatalogPreview&, const CatalogPreview&) = default;
};

class SessionRepository {
 public:
  virtual ~SessionRepository() = default;

  // In one transaction: the location is upserted, its sessions not listed (and the product's
  // location-less sessions not listed) are deleted, its artifacts are replaced by the given
  // ones and the given sessions are upserted under it. On failure nothing changes.
  // `unread_paths` are relative paths the listing could not read: stored artifacts whose
  // relative path, and sessions whose `source_native_id`, is one of them or lies below one are
  // kept as they are, since the listing could not tell whether they are still there.
  virtual Result<void> replace_source_catalog(const SourceLocation& location,
                                              std::span<const SourceArtifact> artifacts,
                                              std::span<const Session> sessions,
                                              std::span<const std::string> unread_paths) = 0;
  virtual Result<void> save_source_location(const SourceLocation& location) = 0;
  virtual Result<void> save_source_artifact(const SourceArtifact& artifact) = 0;
  // A new row gets no location; an existing row keeps its location.
  virtual Result<void> save_session(const Session& session) = 0;
  virtual Result<std::optional<Session>> get_session(const SessionId& id) = 0;
  // Every session and artifact id stored under `location` (not the product's location-less
  // sessions). Read in bounded slices, the connection released between them, so that commands
  // waiting for the store are answered during the read of a large location; only a scan writes
  // a location's catalogue, and it is the one reading it.
  virtual Result<StoredLocation> get_stored_location(const SourceLocationId& location) = 0;
  // The previews kept for the files of `location`, ascending by relative path, read in slices as
  // above.
  virtual Result<std::vector<CatalogPreview>> get_catalog_previews(const SourceLocationId& location) = 0;
  // In one transaction: the previews of `forgotten` paths are removed and `changed` ones are
  // written over those of their paths.
  virtual Result<void> save_catalog_previews(const SourceLocationId& location,
                                             std::span<const CatalogPreview> changed,
                                             std::span<const std::string> forgotten) = 0;
  virtual Result<std::optional<SourceLocation>> get_source_location(const SourceLocationId& id) = 0;
  virtual Result<std::optional<SourceArtifact>> get_source_artifact(const SourceArtifactId& id) = 0;
};

}  // namespace vellumry::application::repository
