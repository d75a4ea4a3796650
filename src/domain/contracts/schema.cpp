/*
 * Gives a schema version its two written forms: dotted text, and a JSON object holding both
 * numbers.
 */
#include "domain/contracts/schema.hpp"

namespace vellumry::domain::contracts {

std::string to_string(SchemaVersion version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor);
}

void write_json(JsonTextWriter& writer, SchemaVersion version) {
  writer.begin_object();
  writer.key("major").number(version.major);
  writer.key("minor").number(version.minor);
  writer.end_object();
}

}  // namespace vellumry::domain::contracts
