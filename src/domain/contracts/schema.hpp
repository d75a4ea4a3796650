// SchemaVersion: the layout version that every record the program creates carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "domain/contracts/json_text.hpp"

namespace vellumry::domain::contracts {

struct SchemaVersion {
  std::uint16_t major = 1;
  std::uint16_t minor = 0;

  // {1, 0}: the version of every run, receipt and observation created by this program.
  static constexpr SchemaVersion current() { return SchemaVersion{1, 0}; }

  friend bool operator==(const SchemaVersion&, const SchemaVersion&) = default;
};

// "1.0": major and minor in decimal joined by a dot (used inside identifiers).
std::string to_string(SchemaVersion version);

// {"major":M,"minor":m}
void write_json(JsonTextWriter& writer, SchemaVersion version);

// Object (keys in any order, unknown keys skipped, repeated keys refused) or [major, minor];
// both values integers from 0 to 65535.
JsonReadResult<SchemaVersion> read_schema_version(std::string_view text);
// Same rules over a generic value (rule-package documents); a generic value cannot repeat keys.
JsonReadResult<SchemaVersion> read_schema_version(const JsonValue& value);

}  // namespace vellumry::domain::contracts
