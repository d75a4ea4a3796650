// Semantic Versioning 2.0.0: a strict parser and the precedence order, for the versions that
// rule packages declare. Strict means the text is exactly a version: no "v" prefix, no
// surrounding white space, no leading zeros in numbers, no empty identifiers.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumry::infrastructure::adapter_runtime {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::vector<std::string> build;        // dot-separated identifiers after "+"

  // The canonical text, which for a parsed version is the text it was parsed from.
  std::string to_string() const;

  // Equal when every part, build metadata included, is equal.
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// nullopt unless `text` is a valid version; numbers beyond 2^64-1 are refused.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: major, minor, patch numerically; a release above its pre-releases; pre-release
// identifiers one by one (numeric below alphanumeric, numeric numerically, alphanumeric by ASCII,
// a shorter list below a longer one it begins). Build metadata is ignored.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

// A total order consistent with ==: precedence first, then build metadata (none below some,
// then identifier by identifier), so that versions differing only in build metadata still
// have a definite order.
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace vellumry::infrastructure::adapter_runtime
