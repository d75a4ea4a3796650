// EvidenceRef and EvidenceLocator: where in a source artifact a derived record was read from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "domain/contracts/identity.hpp"
#include "domain/contracts/json_text.hpp"
#include "domain/contracts/json_value.hpp"

namespace vellumry::domain::contracts {

struct EvidenceLocator;

namespace locator {
struct WholeArtifact {
  friend bool operator==(const WholeArtifact&, const WholeArtifact&) = default;
};
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
struct JsonPointer {
  std::string pointer;
  friend bool operator==(const JsonPointer&, const JsonPointer&) = default;
};
struct JsonlLine {
  std::uint64_t line = 0;
  friend bool operator==(const JsonlLine&, const JsonlLine&) = default;
};
struct SqliteRow {
  std::string table;
  std::string row_id;
  friend bool operator==(const SqliteRow&, const SqliteRow&) = default;
};
// Owns its nested locator; copying deep-copies the whole chain.
struct ArchiveMember {
  std::string member_path;
  std::unique_ptr<EvidenceLocator> nested;

  ArchiveMember() = default;
  ArchiveMember(std::string path, std::unique_ptr<EvidenceLocator> inner);
  ArchiveMember(const ArchiveMember& other);
  ArchiveMember(ArchiveMember&&) noexcept = default;
  ArchiveMember& operator=(const ArchiveMember& other);
  ArchiveMember& operator=(ArchiveMember&&) noexcept = default;
  ~ArchiveMember();
  friend bool operator==(const ArchiveMember& a, const ArchiveMember& b);
};
struct Opaque {
  std::string locator_type;
  std::string value;
  friend bool operator==(const Opaque&, const Opaque&) = default;
};
}  // namespace locator

// The seven addressing schemes, in declaration order (the variant index is the order).
struct EvidenceLocator {
  std::variant<locator::WholeArtifact, locator::ByteRange, locator::JsonPointer,
               locator::JsonlLine, locator::SqliteRow, locator::ArchiveMember, locator::Opaque>
      value;
  friend bool operator==(const EvidenceLocator&, const EvidenceLocator&) = default;
};

struct EvidenceRef {
  SessionObservationId session_observation_id;
  SourceArtifactId source_artifact_id;
  SharedText source_artifact_hash;
  EvidenceLocator locator;
  friend bool operator==(const EvidenceRef&, const EvidenceRef&) = default;
};

// The "type" tag of a locator: "whole_artifact", "byte_range", "json_pointer", "jsonl_line",
// "sqlite_row", "archive_member", "opaque".
std::string_view locator_type(const EvidenceLocator& locator);

// Compact JSON: a locator is an object whose first key is "type", then its fields in order
// (an absent `nested` as null); a reference lists its four fields in declaration order.
void write_json(JsonTextWriter& writer, const EvidenceLocator& locator);
void write_json(JsonTextWriter& writer, const EvidenceRef& reference);

// The same keys and values as a generic value (keys then sorted).
JsonValue to_json_value(const EvidenceLocator& locator);
JsonValue to_json_value(const EvidenceRef& reference);

// Strict readers over one JSON text: object or array form, unknown keys skipped, repeated or
// missing required keys refused, tags matched exactly.
JsonReadResult<EvidenceLocator> read_evidence_locator(std::string_view text);
JsonReadResult<EvidenceRef> read_evidence_ref(std::string_view text);

}  // namespace vellumry::domain::contracts
