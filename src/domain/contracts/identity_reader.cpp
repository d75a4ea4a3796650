// Strict text readers of the small value types: schema versions, observation-id lists and
// optional times.
#include <array>
#include <limits>

#include "domain/contracts/identity_json.hpp"
#include "domain/contracts/record_reader.hpp"

namespace vellumry::domain::contracts {

namespace detail {

namespace {

// Reads through the 64-bit reader and narrows afterwards, so signs, fractions and exponents are
// already refused there.
ReadStatus u16_into(JsonPullReader& reader, std::uint16_t& out) {
  auto value = reader.read_unsigned();
  if (!value) return std::unexpected(value.error());
  // Must come before the cast, which would turn 65536 into 0. The reader has already passed the
  // number, so the reported offset is the one just behind it.
  if (*value > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(reader.failure("version number above 65535"));
  }
  out = static_cast<std::uint16_t>(*value);
  return {};
}

}  // namespace

JsonReadResult<SchemaVersion> read_schema_version(JsonPullReader& reader, int depth) {
  // The lambdas capture nothing and get the reader and the record as arguments, which lets the
  // table be a compile-time constant. They ignore the depth, since a number nests nothing.
  static constexpr std::array<FieldSpec<SchemaVersion>, 2> kFields = {{
      {"major", true, [](JsonPullReader& r, SchemaVersion& v, int) { return u16_into(r, v.major); }},
      {"minor", true, [](JsonPullReader& r, SchemaVersion& v, int) { return u16_into(r, v.minor); }},
  }};
  SchemaVersion version;
  if (auto status = read_record(reader, depth, kFields, version); !status) {
    return std::unexpected(status.error());
  }
  return version;
}

}  // namespace detail

JsonReadResult<SchemaVersion> read_schema_version(std::string_view text) {
  return detail::read_whole_text<SchemaVersion>(
      text, [](detail::JsonPullReader& r, int d) { return detail::read_schema_version(r, d); });
}

std::string observation_ids_to_json_text(const std::vector<SessionObservationId>& ids) {
  return to_json_text(ids);
}

JsonReadResult<std::vector<SessionObservationId>> read_observation_ids(std::string_view text) {
  return detail::read_whole_text<std::vector<SessionObservationId>>(
      text,
      [](detail::JsonPullReader& r, int d) -> JsonReadResult<std::vector<SessionObservationId>> {
        // Filled element by element; on an error the partly filled list is dropped and only the
        // error is returned.
        std::vector<SessionObservationId> ids;
        auto status = detail::read_list(
            r, d, ids, [](detail::JsonPullReader& rr, int) -> JsonReadResult<SessionObservationId> {
              // Refuses null, numbers and other non-strings, so such an element gives an error and
              // not an empty id.
              auto id = rr.read_string();
              // Wrapped anew because the two results differ in their value type.
              if (!id) return std::unexpected(id.error());
              return SessionObservationId(std::move(*id));
            });
        if (!status) return std::unexpected(status.error());
        return ids;
      });
}

JsonReadResult<std::optional<TimestampMillis>> read_optional_timestamp(std::string_view text) {
  return detail::read_whole_text<std::optional<TimestampMillis>>(
      text,
      [](detail::JsonPullReader& r, int d) -> JsonReadResult<std::optional<TimestampMillis>> {
        std::optional<TimestampMillis> time;
        // Keeps malformed text apart from an absent time: the first comes back as an error, the
        // second as an empty optional.
        if (auto status = detail::read_optional(r, d, time, detail::read_u64); !status) {
          return std::unexpected(status.error());
        }
        return time;
      });
}

}  // namespace vellumry::domain::contracts
