/*
 * Ties each local source to its product id, display name and built-in rule package through one
 * constant table. Detection for a source loads its package and turns the first rule into a
 * candidate, without looking at any file on disk. A package that fails to load passes its error
 * on, and one without rules gets an error naming the product.
 */
#include "application/scanning/source_detection.hpp"

#include <string>

#include "infrastructure/adapter_runtime/builtin_rule_packages.hpp"
#include "infrastructure/adapter_runtime/rules.hpp"

namespace vellumry::application {

namespace contracts = domain::contracts;
namespace runtime = infrastructure::adapter_runtime;

namespace {

struct ProductEntry {
  std::string_view product_id;
  std::string_view display_name;
  // A function rather than the text itself, so the table can be constant while the text is fetched
  // only when asked for.
  std::string_view (*rule_package_text)();
};

// Indexed by the LocalSource byte.
constexpr std::array<ProductEntry, 3> kProducts = {{
    {"antigravity", "Antigravity", &runtime::antigravity_rule_package_text},
    {"claude_code", "Claude Code", &runtime::claude_code_rule_package_text},
    {"codex", "Codex", &runtime::codex_rule_package_text},
}};

// The index is not checked, so the enum's values must stay 0 to 2 in the table's order; a new
// source needs its row at the matching position.
const ProductEntry& entry(LocalSource source) {
  return kProducts[static_cast<std::size_t>(source)];
}

}  // namespace

std::string_view product_id(LocalSource source) { return entry(source).product_id; }
std::string_view display_name(LocalSource source) { return entry(source).display_name; }
std::string_view builtin_rule_package_text(LocalSource source) {
  return entry(source).rule_package_text();
}

contracts::Result<contracts::DetectionCandidate> detection_for(LocalSource source) {
  auto rule_set = runtime::load_builtin_rule_package(builtin_rule_package_text(source));
  if (!rule_set) return std::unexpected(std::move(rule_set.error()));
  // Must precede the `front()` below, which is undefined on an empty vector.
  if (rule_set->rules.empty()) {
    return std::unexpected(contracts::StructuredError(
        "application.adapter_rule_missing", "storage", contracts::ErrorCategory::Storage,
        "The built-in " + std::string(display_name(source)) + " rule is unavailable", false));
  }
  // Only the first rule counts; later ones are ignored. The rule set is local to this call, so its
  // strings can be moved out.
  runtime::AdapterRule& rule = rule_set->rules.front();
  contracts::DetectionCandidate candidate;
  candidate.adapter_id = std::move(rule.adapter_id);
  candidate.adapter_code_version = std::move(rule.adapter_code_version);
  candidate.rule_id = std::move(rule.rule_id);
  candidate.rule_version = std::move(rule.rule_version);
  candidate.format_version = std::move(rule.format_version);
  candidate.fingerprint_ids.reserve(rule.fingerprints.size());
  for (auto& fingerprint : rule.fingerprints) {
    candidate.fingerprint_ids.push_back(std::move(fingerprint.fingerprint_id));
  }
  candidate.capabilities = rule.capabilities;
  // A fixed value, not a measured one: nothing was compared with the fingerprints here.
  candidate.confidence = 100;
  return candidate;
}

}  // namespace vellumry::application
