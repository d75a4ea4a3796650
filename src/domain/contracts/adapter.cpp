/*
 * Builds and fills the receipt of an adapter pass and translates capability support to and from
 * its names. The receipt's identity lists go through insert_sorted_unique, which keeps them sorted
 * and free of duplicates, so the order of recording does not show in them.
 */
#include "domain/contracts/adapter.hpp"

#include <algorithm>
#include <array>

#include "domain/contracts/enum_names.hpp"

namespace vellumry::domain::contracts {

namespace {

// Indexed by the enumeration's value (Partial is 1, "partial"), so the order must follow its
// declaration.
constexpr std::array<std::string_view, 4> kSupportNames = {"complete", "partial", "unsupported",
                                                           "unknown"};

}  // namespace

void insert_sorted_unique(std::vector<std::string>& sorted, std::string value) {
  // std::string's ordering compares bytes as unsigned char, a prefix first.
  const auto position = std::lower_bound(sorted.begin(), sorted.end(), value);
  // The position is that of the first element not less than `value`, so an equal one can only be
  // here. Adding "b" to {"a", "c"} stops at "c" and inserts before it.
  if (position != sorted.end() && *position == value) return;
  sorted.insert(position, std::move(value));
}

std::string_view to_string(CapabilitySupport support) {
  return detail::enum_name(kSupportNames, support);
}
std::optional<CapabilitySupport> parse_capability_support(std::string_view text) {
  return detail::enum_from_name<CapabilitySupport>(kSupportNames, text);
}

AdapterProcessingReceipt::AdapterProcessingReceipt(std::string_view product_label,
                                                   std::string_view location_label,
                                                   const DetectionCandidate& candidate)
    : product_id(product_label),
      source_location_id(location_label),
      adapter_id(candidate.adapter_id),
      adapter_code_version(candidate.adapter_code_version),
      rule_id(candidate.rule_id),
      rule_version(candidate.rule_version),
      errors(candidate.errors) {}

void AdapterProcessingReceipt::record_source_identity(std::string native_id,
                                                      std::string content_hash) {
  // The lists are independent: two sources with the same content leave two ids but one hash, so
  // indexes do not pair up.
  insert_sorted_unique(source_native_ids, std::move(native_id));
  insert_sorted_unique(content_hashes, std::move(content_hash));
}

void AdapterProcessingReceipt::record_skipped_content(std::string_view reason,
                                                      std::uint64_t count) {
  // The map's transparent comparison lets the view be looked up directly; a string is built only
  // for a new reason.
  auto entry = skipped_content.find(reason);
  if (entry == skipped_content.end()) entry = skipped_content.emplace(std::string(reason), 0).first;
  add_saturating(entry->second, count);
}

}  // namespace vellumry::domain::contracts
