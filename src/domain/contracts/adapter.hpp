// The in-memory records that frame one adapter pass: the rule it runs under (DetectionCandidate),
// what it reports besides its sessions (AdapterProcessingReceipt) and the rule's declared
// capabilities. None of them is written as JSON; capabilities are read inside rule packages.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/contracts/error.hpp"
#include "domain/contracts/json_text.hpp"
#include "domain/contracts/schema.hpp"

namespace vellumry::domain::contracts {

// Counters of receipts and runs stop at 2^64-1 instead of wrapping.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}
constexpr void add_saturating(std::uint64_t& counter, std::uint64_t amount) {
  counter = saturating_add(counter, amount);
}

// Inserts `value` into the byte-ordered `sorted` list unless it is already there.
void insert_sorted_unique(std::vector<std::string>& sorted, std::string value);

enum class CapabilitySupport { Complete, Partial, Unsupported, Unknown };

std::string_view to_string(CapabilitySupport support);  // "complete", "partial", ...
std::optional<CapabilitySupport> parse_capability_support(std::string_view text);

struct AdapterCapabilities {
  CapabilitySupport message_roles = CapabilitySupport::Unknown;
  CapabilitySupport accurate_timestamps = CapabilitySupport::Unknown;
  CapabilitySupport edit_history = CapabilitySupport::Unknown;
  CapabilitySupport conversation_branches = CapabilitySupport::Unknown;
  CapabilitySupport tool_calls = CapabilitySupport::Unknown;
  CapabilitySupport attachments = CapabilitySupport::Unknown;
  CapabilitySupport generated_files = CapabilitySupport::Unknown;
  CapabilitySupport system_and_reasoning_content = CapabilitySupport::Unknown;
  CapabilitySupport restorable_session_structure = CapabilitySupport::Unknown;
  friend bool operator==(const AdapterCapabilities&, const AdapterCapabilities&) = default;
};

// From a generic value (rule packages are parsed into one first): an object with all nine keys
// (unknown keys skipped) or an array of exactly nine values in field order; each value one of the
// four strings, or a one-key object {"<value>": null}.
JsonReadResult<AdapterCapabilities> read_adapter_capabilities(const JsonValue& value);
JsonReadResult<CapabilitySupport> read_capability_support(const JsonValue& value);

struct DetectionCandidate {
  std::string adapter_id;
  std::string adapter_code_version;
  std::string rule_id;
  std::string rule_version;
  std::string format_version;
  std::vector<std::string> fingerprint_ids;
  std::vector<StructuredError> errors;
  AdapterCapabilities capabilities;
  std::uint8_t confidence = 100;
  friend bool operator==(const DetectionCandidate&, const DetectionCandidate&) = default;
};

struct AdapterProcessingReceipt {
  std::string product_id;
  std::string source_location_id;
  std::string adapter_id;
  std::string adapter_code_version;
  std::string rule_id;
  std::string rule_version;
  std::vector<std::string> source_native_ids;  // sorted, unique
  std::vector<std::string> content_hashes;     // sorted, unique
  std::vector<std::string> changed_sources;    // sorted, unique
  std::vector<StructuredError> errors;
  std::uint64_t discovered_files = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t failed = 0;
  std::uint64_t unknown = 0;
  std::uint64_t missing_attachments = 0;
  std::map<std::string, std::uint64_t, std::less<>> skipped_content;
  SchemaVersion schema_version = SchemaVersion::current();

  AdapterProcessingReceipt() = default;
  // Copies the two labels and the candidate's adapter id, code version, rule id, rule version and
  // errors; everything else starts empty or 0.
  AdapterProcessingReceipt(std::string_view product_label, std::string_view location_label,
                           const DetectionCandidate& candidate);

  void record_source_identity(std::string native_id, std::string content_hash);
  // Adds `count` to the reason's entry (created at 0), saturating.
  void record_skipped_content(std::string_view reason, std::uint64_t count);

  friend bool operator==(const AdapterProcessingReceipt&, const AdapterProcessingReceipt&) =
      default;
};

}  // namespace vellumry::domain::contracts
