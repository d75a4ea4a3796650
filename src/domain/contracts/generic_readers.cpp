// Readers over an already parsed generic value: schema versions and capabilities inside rule
// packages, optional times inside command arguments.
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "domain/contracts/adapter.hpp"
#include "domain/contracts/identity_json.hpp"
#include "domain/contracts/schema.hpp"

namespace vellumry::domain::contracts {

namespace {

// A JSON integer from 0 to 65535; fractions (even 1.0), negatives and non-numbers fail.
JsonReadResult<std::uint16_t> u16_from(const nlohmann::json& value) {
  std::uint64_t number = 0;
  // Must come before the signed test, since is_number_integer is also true for unsigned values and
  // a very large one would turn negative as int64. The signed branch is for non-negative numbers
  // that were stored as signed.
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    number = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else {
    return std::unexpected(std::string("expected an integer from 0 to 65535"));
  }
  // Checked before the cast, which would wrap: 65535 passes, while 65536 would become 0.
  if (number > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(std::string("version number above 65535"));
  }
  return static_cast<std::uint16_t>(number);
}

// The order matters twice: it is the order of the array form, and capability_field uses the same
// indexes. A new capability needs an entry in both places.
constexpr std::array<std::string_view, 9> kCapabilityFields = {
    "message_roles",   "accurate_timestamps", "edit_history",
    "conversation_branches", "tool_calls", "attachments",
    "generated_files", "system_and_reasoning_content", "restorable_session_structure"};

// Returns a reference into `caps`, so the caller can assign through it.
CapabilitySupport& capability_field(AdapterCapabilities& caps, std::size_t index) {
  switch (index) {
    case 0: return caps.message_roles;
    case 1: return caps.accurate_timestamps;
    case 2: return caps.edit_history;
    case 3: return caps.conversation_branches;
    case 4: return caps.tool_calls;
    case 5: return caps.attachments;
    case 6: return caps.generated_files;
    case 7: return caps.system_and_reasoning_content;
    // Stands for index 8; callers stay below the size of kCapabilityFields, which is nine.
    default: return caps.restorable_session_structure;
  }
}

// Takes a name in two forms, "partial" or {"partial": null}.
JsonReadResult<CapabilitySupport> support_from(const nlohmann::json& value) {
  const std::string kAccepted = "expected one of \"complete\", \"partial\", \"unsupported\", \"unknown\"";
  std::string name;
  // The size test comes before begin() is used, as an empty object has no first entry. An object
  // with two keys or with a value other than null is refused.
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    return std::unexpected(kAccepted);
  }
  auto support = parse_capability_support(name);
  if (!support) return std::unexpected(kAccepted + ", found \"" + name + "\"");
  return *support;
}

}  // namespace

// Accepts [1, 2] or {"major": 1, "minor": 2}, both giving version 1.2. The array must have exactly
// two values, while other keys in an object are ignored.
JsonReadResult<SchemaVersion> read_schema_version(const JsonValue& generic) {
  const nlohmann::json& value = generic.get();
  SchemaVersion version;
  if (value.is_array()) {
    if (value.size() != 2) return std::unexpected(std::string("version array needs two values"));
    auto major = u16_from(value[0]);
    if (!major) return std::unexpected(major.error());
    auto minor = u16_from(value[1]);
    if (!minor) return std::unexpected(minor.error());
    return SchemaVersion{*major, *minor};
  }
  if (!value.is_object()) return std::unexpected(std::string("expected an object or an array"));
  const auto major = value.find("major");
  const auto minor = value.find("minor");
  // Both keys are looked for before either number is checked, so {"major": -1} is reported as a
  // missing "minor".
  if (major == value.end()) return std::unexpected(std::string("missing key \"major\""));
  if (minor == value.end()) return std::unexpected(std::string("missing key \"minor\""));
  auto major_value = u16_from(*major);
  if (!major_value) return std::unexpected(major_value.error());
  auto minor_value = u16_from(*minor);
  if (!minor_value) return std::unexpected(minor_value.error());
  return SchemaVersion{*major_value, *minor_value};
}

JsonReadResult<CapabilitySupport> read_capability_support(const JsonValue& value) {
  return support_from(value.get());
}

// Both forms must give all nine values; none is filled in from a default. The first failure ends
// the reading and returns no partial result.
JsonReadResult<AdapterCapabilities> read_adapter_capabilities(const JsonValue& generic) {
  const nlohmann::json& value = generic.get();
  AdapterCapabilities caps;
  if (value.is_array()) {
    if (value.size() != kCapabilityFields.size()) {
      return std::unexpected(std::string("capabilities array needs nine values"));
    }
    for (std::size_t i = 0; i < kCapabilityFields.size(); ++i) {
      auto support = support_from(value[i]);
      // The name is put in front because support_from doesn't know which field it reads: a bad
      // fifth value is reported as "tool_calls: expected one of ...".
      if (!support) return std::unexpected(std::string(kCapabilityFields[i]) + ": " + support.error());
      capability_field(caps, i) = *support;
    }
    return caps;
  }
  if (!value.is_object()) return std::unexpected(std::string("expected an object or an array"));
  for (std::size_t i = 0; i < kCapabilityFields.size(); ++i) {
    // Goes through the known names instead of the object's entries, so unknown keys are never
    // seen.
    const auto entry = value.find(kCapabilityFields[i]);
    if (entry == value.end()) {
      return std::unexpected("missing key \"" + std::string(kCapabilityFields[i]) + "\"");
    }
    auto support = support_from(*entry);
    if (!support) return std::unexpected(std::string(kCapabilityFields[i]) + ": " + support.error());
    capability_field(caps, i) = *support;
  }
  return caps;
}

std::expected<std::optional<TimestampMillis>, TimestampValueError> read_optional_timestamp(
    const JsonValue& generic) {
  const nlohmann::json& value = generic.get();
  // A null is a success that holds an empty optional, apart from the two failures below.
  if (value.is_null()) return std::optional<TimestampMillis>{};
  // Tested before the signed case so that values above the int64 maximum keep their size.
  if (value.is_number_unsigned()) return std::optional<TimestampMillis>(value.get<std::uint64_t>());
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    // A negative integer has the right type but no valid meaning, so -5 gives InvalidValue, while
    // "5" or 1.0 falls through to InvalidType.
    if (number < 0) return std::unexpected(TimestampValueError::InvalidValue);
    return std::optional<TimestampMillis>(static_cast<std::uint64_t>(number));
  }
  return std::unexpected(TimestampValueError::InvalidType);
}

}  // namespace vellumry::domain::contracts
